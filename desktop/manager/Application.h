// One opened application of a token.
#pragma once

#include "Object.h"

namespace korvane {

class CApplication : public IApplication, public CObject {
public:
    // Holds a reference to the device for its lifetime.
    CApplication(ICryptDevice *device, uint32_t app);

    uint32_t GetAppHandle() override;
    KvResult GetAppName(uint8_t *buffer, uint32_t *length) override;
    ICryptDevice *GetDevice() override;

protected:
    ~CApplication() override;

private:
    ICryptDevice *m_pDevice;
    uint32_t m_u4AppHandle;
    char m_szName[33];
};

} // namespace korvane
