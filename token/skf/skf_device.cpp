// The device functions: listing and naming tokens, connecting and
// disconnecting, state, information, label, the exclusive lock and raw
// commands.
#include "skf/skf_device.h"

#include "skf/skf_frame.h"
#include "skf/skf_functions.h"
#include "skf/skf_registry.h"

#include "kvslot.h"
#include "kvslotclient.h"

#include <string.h>

namespace {

constexpr char kDevPrefix[] = "KVTOKEN";
constexpr size_t kDevPrefixLen = sizeof(kDevPrefix) - 1;
constexpr size_t kDevNameLen = kDevPrefixLen + 8;
constexpr uint32_t kNameStep = 16;
constexpr size_t kLabelMax = 32;
constexpr uint32_t kMaxSlots = 32;

bool IsHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

KvResult ListSlots(uint32_t presentOnly, uint32_t *ids, uint32_t *count)
{
    *count = kMaxSlots;
    return XSlotList(presentOnly, ids, count);
}

// Whether the slot holds a present token; a failed listing is returned.
KvResult SlotPresent(uint32_t slotId, bool *present)
{
    uint32_t ids[kMaxSlots], count = 0;
    KvResult rc = ListSlots(1, ids, &count);
    if (rc)
        return rc;
    *present = false;
    for (uint32_t i = 0; i < count && i < kMaxSlots; ++i)
        *present = *present || ids[i] == slotId;
    return 0;
}

} // namespace

bool SkfParseDevName(const char *name, uint32_t *slotId)
{
    if (!name || strncmp(name, kDevPrefix, kDevPrefixLen) != 0)
        return false;
    char digits[9] = {};
    for (size_t i = 0; i < 8; ++i) {
        if (!IsHexDigit(name[kDevPrefixLen + i]))
            return false;
        digits[i] = name[kDevPrefixLen + i];
    }
    uint8_t bytes[4] = {};
    if (KvAsc2Hex(digits, bytes) != sizeof(bytes))
        return false;
    uint32_t id = uint32_t(bytes[0]) << 24 | uint32_t(bytes[1]) << 16 | uint32_t(bytes[2]) << 8 | bytes[3];
    *slotId = id;
    return true;
}

ULONG KvSKF_EnumDev(BOOL bPresent, LPSTR szNameList, ULONG *pulSize)
{
    static const char kOp[] = "KvSKF_EnumDev";
    KvResult rc = SkfLibInit();
    if (rc)
        return SkfExit(kOp, rc, nullptr);
    if (!pulSize)
        return SkfExit(kOp, KV_SAR_INVALID_PARAM, nullptr);
    uint32_t ids[kMaxSlots], count = 0;
    rc = ListSlots(bPresent ? 1 : 0, ids, &count);
    if (rc)
        return SkfExit(kOp, rc, nullptr);
    if (count > kMaxSlots)
        count = kMaxSlots;
    if (count == 0) {
        *pulSize = 0;
        return SkfExit(kOp, 0, nullptr);
    }
    ULONG needed = kNameStep * count + 1;
    if (!szNameList) {
        *pulSize = needed;
        return SkfExit(kOp, 0, nullptr);
    }
    if (*pulSize < needed) {
        *pulSize = needed;
        return SkfExit(kOp, KV_SAR_BUFFER_TOO_SMALL, nullptr);
    }
    memset(szNameList, 0, needed);
    *pulSize = needed;
    for (uint32_t i = 0; i < count; ++i)
        KvStrPrintf(szNameList + kNameStep * i, kNameStep, "KVTOKEN%08X", ids[i]);
    return SkfExit(kOp, 0, nullptr);
}

ULONG KvSKF_ConnectDev(LPSTR szName, DEVHANDLE *phDev)
{
    static const char kOp[] = "KvSKF_ConnectDev";
    KvResult rc = SkfLibInit();
    if (rc)
        return SkfExit(kOp, rc, nullptr);
    uint32_t slotId = 0;
    if (!szName || !phDev || strlen(szName) != kDevNameLen || !SkfParseDevName(szName, &slotId))
        return SkfExit(kOp, KV_SAR_INVALID_PARAM, nullptr);
    bool present = false;
    rc = SlotPresent(slotId, &present);
    if (rc)
        return SkfExit(kOp, rc, nullptr);
    if (!present)
        return SkfExit(kOp, KV_SAR_NO_SUCH_DEVICE, nullptr);
    SkfDevRec rec = {};
    rec.slotId = slotId;
    rc = SkfReadInstanceId(slotId, &rec.instanceId);
    if (rc)
        return SkfExit(kOp, rc, nullptr);
    uint64_t handle = 0;
    rc = SkfRegisterHandle(kSkfDevice, &rec, &handle);
    if (rc == 0)
        *phDev = SkfHandleOf(handle);
    return SkfExit(kOp, rc, nullptr);
}

ULONG KvSKF_DisConnectDev(DEVHANDLE hDev)
{
    static const char kOp[] = "KvSKF_DisConnectDev";
    uint32_t callLock = 0;
    uint64_t device = SkfHandleValue(hDev);
    SkfDevRec *dev = nullptr;
    KvResult rc = SkfCheckDevHandle(device, false, KV_SKF_WAIT_FOREVER, &dev, &callLock);
    // The handle of a token that was pulled goes on the host alone.
    if (rc == KV_SAR_DEVICE_REMOVED) {
        void *found = nullptr;
        rc = SkfFindRecord(device, &found);
        dev = static_cast<SkfDevRec *>(found);
    }
    uint32_t slotId = rc == 0 ? dev->slotId : 0;
    // The levels this thread locked through the handle go with it; a lock
    // taken through another handle of the token stays.
    uint32_t levels = rc == 0 ? SkfTakeDevLockLevels(device) : 0;
    if (rc == 0)
        rc = SkfCloseRecordsReleasing(device);
    for (; levels; levels--)
        XSlotUnlock(slotId);
    return SkfExit(kOp, rc, &callLock);
}

ULONG KvSKF_GetDevState(LPSTR szDevName, ULONG *pulDevState)
{
    static const char kOp[] = "KvSKF_GetDevState";
    KvResult rc = SkfLibInit();
    if (rc)
        return SkfExit(kOp, rc, nullptr);
    uint32_t slotId = 0;
    if (!szDevName || !pulDevState || !SkfParseDevName(szDevName, &slotId))
        return SkfExit(kOp, KV_SAR_INVALID_PARAM, nullptr);
    bool present = false;
    rc = SlotPresent(slotId, &present);
    if (rc == 0)
        *pulDevState = present ? 1 : 0;
    return SkfExit(kOp, rc, nullptr);
}

ULONG KvSKF_GetDevInfo(DEVHANDLE hDev, SkfDevInfo *pDevInfo)
{
    static const char kOp[] = "KvSKF_GetDevInfo";
    uint32_t callLock = 0;
    SkfDevRec *dev = nullptr;
    KvResult rc = SkfCheckDevHandle(SkfHandleValue(hDev), true, KV_SKF_WAIT_FOREVER, &dev, &callLock);
    if (rc)
        return SkfExit(kOp, rc, &callLock);
    if (!pDevInfo)
        return SkfExit(kOp, KV_SAR_INVALID_PARAM, &callLock);
    BlkTokenInfoTag info;
    memset(&info, 0, sizeof(info));
    info.u4Size = KV_TOKEN_INFO_SIZE;
    info.u4Version = KV_TOKEN_INFO_VERSION;
    rc = XSlotGetTokenInfo(dev->slotId, &info);
    if (rc == 0)
        SkfFillDevInfo(info, pDevInfo);
    KvMemSafeClear(&info, sizeof(info));
    return SkfExit(kOp, rc, &callLock);
}

ULONG KvSKF_GetDevInfoP0(DEVHANDLE hDev, SkfDevInfoP0 *pDevInfo)
{
    static const char kOp[] = "KvSKF_GetDevInfoP0";
    if (!hDev || !pDevInfo)
        return SkfExit(kOp, KV_SAR_INVALID_PARAM, nullptr);
    SkfDevInfo info;
    ULONG rc = KvSKF_GetDevInfo(hDev, &info);
    if (rc == 0)
        SkfDevInfoToP0(info, pDevInfo);
    return SkfExit(kOp, rc, nullptr);
}

ULONG KvSKF_SetLabel(DEVHANDLE hDev, LPSTR szLabel)
{
    static const char kOp[] = "KvSKF_SetLabel";
    if (!szLabel || strnlen(szLabel, kLabelMax + 1) > kLabelMax)
        return SkfExit(kOp, KV_SAR_NAME_LEN, nullptr);
    uint32_t callLock = 0;
    SkfDevRec *dev = nullptr;
    KvResult rc = SkfCheckDevHandle(SkfHandleValue(hDev), true, KV_SKF_WAIT_FOREVER, &dev, &callLock);
    if (rc == 0)
        rc = XSlotChangeLabel(dev->slotId, szLabel);
    return SkfExit(kOp, rc, &callLock);
}

ULONG KvSKF_LockDev(DEVHANDLE hDev, ULONG ulTimeOut)
{
    static const char kOp[] = "KvSKF_LockDev";
    uint32_t callLock = 0;
    uint64_t device = SkfHandleValue(hDev);
    // With a time-out the token is claimed against every program within it,
    // or the answer is busy; without one the first card command under the
    // lock claims it, waiting as long as the lock would have.
    KvResult rc = SkfCheckDevHandle(device, true, ulTimeOut, nullptr, &callLock);
    // A lock the layer's tear-down would not know of is given back at once.
    if (rc == 0 && !SkfNoteDevLock(device))
        rc = KV_SAR_NOT_INITIALIZED;
    // The program's own: it stays held while a person types at a dialog of
    // a call under it.
    if (rc == 0)
        SlotHoldForProgram(callLock >> 24);
    // Held on success: the slot stays locked for this thread until
    // SKF_UnlockDev, or SKF_DisConnectDev of the same handle.
    if (rc == 0)
        callLock = 0;
    return SkfExit(kOp, rc, &callLock);
}

ULONG KvSKF_UnlockDev(DEVHANDLE hDev)
{
    static const char kOp[] = "KvSKF_UnlockDev";
    uint32_t slotId = 0;
    bool held = false;
    KvResult rc = SkfNoteDevUnlock(SkfHandleValue(hDev), &slotId, &held);
    if (rc == 0 && held)
        XSlotUnlock(slotId);
    return SkfExit(kOp, rc, nullptr);
}

ULONG KvSKF_Transmit(DEVHANDLE hDev, BYTE *pbCommand, ULONG ulCommandLen, BYTE *pbData, ULONG *pulDataLen)
{
    static const char kOp[] = "KvSKF_Transmit";
    uint32_t slotId = 0;
    uint64_t device = SkfHandleValue(hDev);
    KvResult rc = SkfHandleKindOf(device) == kSkfDevice ? SkfResolveHandle(device, &slotId, nullptr)
                                                        : KV_SAR_INVALID_HANDLE;
    if (rc)
        return SkfExit(kOp, rc, nullptr);
    if (!pbCommand || !pbData || !pulDataLen)
        return SkfExit(kOp, KV_SAR_INVALID_PARAM, nullptr);
    rc = XSlotSendApdu(slotId, pbCommand, ulCommandLen, pbData, pulDataLen);
    // The slot has no token: the one connected was pulled (also while this
    // thread holds it).
    if (rc == KV_ERR_SLOT_BAD_SLOT || (rc != 0 && SlotHeldTokenGone(slotId)))
        rc = KV_SAR_DEVICE_REMOVED;
    return SkfExit(kOp, rc, nullptr);
}
