/*
 * Answers questions about one opened application: the handle is kept here, while names are asked
 * from the token at each call. The device reference taken in the constructor is held until the
 * destructor.
 */
#include "Application.h"

#include "SlotApi.h"

#include <string.h>

namespace korvane {

CApplication::CApplication(ICryptDevice *device, uint32_t app) : m_pDevice(device), m_u4AppHandle(app)
{
    memset(m_szName, 0, sizeof(m_szName));
    if (m_pDevice)
        m_pDevice->AddRef();
}

CApplication::~CApplication()
{
    KvMemSafeClear(m_szName, sizeof(m_szName));
    SafeRelease(m_pDevice);
}

uint32_t CApplication::GetAppHandle() { return m_u4AppHandle; }

ICryptDevice *CApplication::GetDevice()
{
    // The caller gets a reference of its own and has to release it.
    if (m_pDevice)
        m_pDevice->AddRef();
    return m_pDevice;
}

KvResult CApplication::GetAppName(uint8_t *buffer, uint32_t *length)
{
    if (!m_pDevice)
        return KV_ERR_NOT_FOUND;
    BlkTokenInfoTag info;
    memset(&info, 0, sizeof(info));
    KvResult rc = m_pDevice->GetTokenInfo(&info);
    if (rc != KV_OK)
        return rc;
    // A token with one application answers its whole name list.
    if (info.u4TokenType == 1)
        return SlotAppEnum(m_pDevice->GetSlotId(), reinterpret_cast<char *>(buffer), length);
    BlkAppInfoTag app;
    memset(&app, 0, sizeof(app));
    rc = SlotAppGetInfo(m_u4AppHandle, &app);
    if (rc != KV_OK)
        return rc;
    // strnlen keeps the read inside szName even without a terminator.
    return KvGetReturnData(app.szName, uint32_t(strnlen(app.szName, sizeof(app.szName))), buffer, length);
}

} // namespace korvane
