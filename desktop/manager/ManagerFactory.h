// The process-wide factory of every model object and the keeper of the
// singletons. Singletons are never destroyed by it.
#pragma once

#include "Object.h"

namespace korvane {

class CManagerFactory : public IManagerFactory, public CObject {
public:
    CManagerFactory();

    IObject *GetSingletonCertStore(IConfig *config) override;
    IDeviceManager *GetSingletonDeviceManager(IConfig *config) override;
    IMainToolManager *GetSingletonMainToolManager(IConfig *config) override;
    IObject *GetSingletonNotificationManager(IConfig *config) override;
    IConfig *CreateConfig(uint32_t language) override;
    ICert *CreateCert(ICryptDevice *device, uint32_t cnt, uint32_t keySpec) override;
    ICryptDevice *CreateDevice(uint32_t slot, IDeviceManager *manager) override;
    IApplication *CreateApp(ICryptDevice *device, uint32_t app) override;

    // Called by a singleton's destructor.
    static void ForgetSingleton(IObject *object);

    // What makes the main tool manager: the program's main window; the
    // model's own class when none is set (programs without windows).
    using MainToolManagerMaker = IMainToolManager *(*)(IConfig *config);
    static void SetMainToolManagerMaker(MainToolManagerMaker maker);

protected:
    ~CManagerFactory() override {}

private:
    IObject *m_pCertStore = nullptr;
    IDeviceManager *m_pDeviceManager = nullptr;
    IMainToolManager *m_pMainToolManager = nullptr;
    IObject *m_pNotificationManager = nullptr;
};

} // namespace korvane
