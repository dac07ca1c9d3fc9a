// Named data files on a token, addressed by the token's serial number and the
// file's name; the slot id alone serves as the Slot API's handle.
#include "ctrl_internal.h"
#include "kvslotclient.h"

#include <string.h>

namespace {

// Access rights of new files, in the order the Slot API takes them.
constexpr uint32_t kReadRights = 0x10;
constexpr uint32_t kWriteRights = 0x01;

// A file of a token found by name and used by its id within one hold of the
// slot: between two holds another program may delete the file and make one
// that takes its id. The file calls show no dialog, so the hold waits for
// no person.
template <typename Use> KvResult WithFile(const char *szSn, const char *szName, Use use)
{
    if (szName == nullptr)
        return KV_ERR_PARAM;
    uint32_t slot = 0;
    KvResult rv = CtrlFindSlotBySn(szSn, &slot);
    if (rv != KV_OK || (rv = XSlotLock(slot)) != KV_OK)
        return rv;
    uint32_t fileId = 0;
    rv = XSlotFileFindEx(slot, szName, &fileId);
    if (rv == KV_OK)
        rv = use(slot, fileId);
    XSlotUnlock(slot);
    return rv;
}

} // namespace

KvResult KvCtrlFileCreate(const char *szSn, const char *szName, uint32_t u4Size, const char *szPin)
{
    if (szName == nullptr || szPin == nullptr)
        return KV_ERR_PARAM;
    uint32_t slot = 0;
    KvResult rv = CtrlFindSlotBySn(szSn, &slot);
    if (rv != KV_OK)
        return rv;
    rv = XSlotVerifyPin(slot, KV_CTRL_PIN_SO, szPin, static_cast<uint32_t>(strlen(szPin)));
    if (rv != KV_OK)
        return rv;
    uint32_t fileId = 0;
    return XSlotFileCreateViaNameEx(slot, szName, u4Size, kReadRights, kWriteRights, &fileId);
}

KvResult KvCtrlFileRead(const char *szSn, const char *szName, uint32_t u4Offset, uint32_t u4Len,
                        uint8_t *pu1Out)
{
    if (pu1Out == nullptr && u4Len != 0)
        return KV_ERR_PARAM;
    return WithFile(szSn, szName, [&](uint32_t slot, uint32_t fileId) {
        return XSlotFileRead(slot, fileId, pu1Out, u4Offset, u4Len);
    });
}

KvResult KvCtrlFileWrite(const char *szSn, const char *szName, uint32_t u4Offset, uint32_t u4Len,
                         const uint8_t *pu1Data)
{
    if (pu1Data == nullptr && u4Len != 0)
        return KV_ERR_PARAM;
    return WithFile(szSn, szName, [&](uint32_t slot, uint32_t fileId) {
        return XSlotFileWrite(slot, fileId, pu1Data, u4Offset, u4Len);
    });
}

KvResult KvCtrlFileDelete(const char *szSn, const char *szName)
{
    return WithFile(szSn, szName,
                    [](uint32_t slot, uint32_t fileId) { return XSlotFileDelete(slot, fileId); });
}

KvResult KvCtrlFileList(const char *szSn, char *pszList, uint32_t *pu4Len)
{
    if (pu4Len == nullptr)
        return KV_ERR_PARAM;
    uint32_t slot = 0;
    KvResult rv = CtrlFindSlotBySn(szSn, &slot);
    if (rv != KV_OK)
        return rv;
    return XSlotFileEnumName(slot, pszList, pu4Len);
}
