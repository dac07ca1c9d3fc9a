#include "ManagerFactory.h"

#include "Application.h"
#include "Cert.h"
#include "Config.h"
#include "CryptDevice.h"
#include "DeviceManager.h"
#include "ManagerTool.h"

#include <new>

namespace korvane {

namespace {

CManagerFactory *s_pSingletonFactory = nullptr;
CManagerFactory::MainToolManagerMaker s_pMainToolManagerMaker = nullptr;

// A new object with the caller's reference.
template <typename T> T *Referenced(T *object)
{
    if (object)
        object->AddRef();
    return object;
}

} // namespace

// Made without a lock: the first call happens on the main thread at start-up,
// before any other thread asks for it.
IManagerFactory *IManagerFactory::GetInstance()
{
    if (!s_pSingletonFactory)
        s_pSingletonFactory = Referenced(new (std::nothrow) CManagerFactory());
    return s_pSingletonFactory;
}

CManagerFactory::CManagerFactory() {}

IObject *CManagerFactory::GetSingletonCertStore(IConfig *) { return nullptr; }

IObject *CManagerFactory::GetSingletonNotificationManager(IConfig *) { return nullptr; }

// The factory holds no reference to its singletons: each call adds the
// caller's. A singleton whose last reference goes forgets itself here, so
// a later call makes a new one instead of handing out a deleted object.
IDeviceManager *CManagerFactory::GetSingletonDeviceManager(IConfig *config)
{
    if (!m_pDeviceManager)
        m_pDeviceManager = new (std::nothrow) CDeviceManager(config);
    return Referenced(m_pDeviceManager);
}

// The program's main window derives from CMainToolManager; the model's own
// class serves where no window is made.
IMainToolManager *CManagerFactory::GetSingletonMainToolManager(IConfig *config)
{
    if (!m_pMainToolManager)
        m_pMainToolManager = s_pMainToolManagerMaker ? s_pMainToolManagerMaker(config)
                                                     : new (std::nothrow) CMainToolManager(config);
    return Referenced(m_pMainToolManager);
}

void CManagerFactory::SetMainToolManagerMaker(MainToolManagerMaker maker) { s_pMainToolManagerMaker = maker; }

void CManagerFactory::ForgetSingleton(IObject *object)
{
    if (!s_pSingletonFactory)
        return;
    if (s_pSingletonFactory->m_pDeviceManager &&
        static_cast<IObject *>(s_pSingletonFactory->m_pDeviceManager) == object)
        s_pSingletonFactory->m_pDeviceManager = nullptr;
    if (s_pSingletonFactory->m_pMainToolManager &&
        static_cast<IObject *>(s_pSingletonFactory->m_pMainToolManager) == object)
        s_pSingletonFactory->m_pMainToolManager = nullptr;
}

IConfig *CManagerFactory::CreateConfig(uint32_t language)
{
    IConfig *config = Referenced(new (std::nothrow) CConfig(KvConfigData(), KvConfigDataLen()));
    if (config)
        config->SetLanguage(language);
    return config;
}

ICert *CManagerFactory::CreateCert(ICryptDevice *device, uint32_t cnt, uint32_t keySpec)
{
    return Referenced(new (std::nothrow) CCert(device, cnt, keySpec));
}

ICryptDevice *CManagerFactory::CreateDevice(uint32_t slot, IDeviceManager *manager)
{
    return Referenced(new (std::nothrow) CCryptDevice(slot, manager, 1));
}

IApplication *CManagerFactory::CreateApp(ICryptDevice *device, uint32_t app)
{
    return Referenced(new (std::nothrow) CApplication(device, app));
}

} // namespace korvane
