// The per-call part of the frame: the call's slot lock and the checks of the
// handle a function is given.
#include "skf/skf_frame.h"
#include "skf/skf_registry.h"

#include "kvslot.h"
#include "kvslotclient.h"

#include <string.h>

namespace {

constexpr uint32_t kCallLockHeld = 1;
constexpr uint32_t kMaxSlots = 32;

} // namespace

KvResult SkfSlotLock(uint32_t slotId, uint32_t timeoutMs, uint32_t *callLock)
{
    if (!callLock)
        return KV_SAR_INVALID_PARAM;
    if (*callLock & kCallLockHeld)
        return 0;
    KvResult rc = XSlotLockTimeout(slotId, timeoutMs);
    if (rc == 0)
        *callLock = slotId << 24 | kCallLockHeld;
    return rc;
}

KvResult SkfSlotUnlock(uint32_t *callLock)
{
    if (!callLock)
        return KV_SAR_INVALID_PARAM;
    if (*callLock & kCallLockHeld)
        XSlotUnlock(*callLock >> 24);
    *callLock = 0;
    return 0;
}

KvResult SkfReadInstanceId(uint32_t slotId, uint64_t *id)
{
    uint8_t bytes[8] = {};
    uint32_t len = sizeof(bytes);
    KvResult rc = XSlotGetParamEx(slotId, kSlotParamInstanceId, bytes, &len, 0);
    if (rc == 0)
        memcpy(id, bytes, sizeof(bytes));
    return rc;
}

namespace {

// The instance id of a slot this thread holds, read from the held slot; the
// Slot API's parameter read when it holds another one.
KvResult HeldInstanceId(uint32_t slotId, uint64_t *id)
{
    uint8_t bytes[8];
    if (SlotHeldInstanceId(slotId, bytes) != 0)
        return SkfReadInstanceId(slotId, id);
    memcpy(id, bytes, sizeof(bytes));
    return 0;
}

// A token pulled since the last rescan is taken in once the call holds its
// slot, so that the call answers that the device is gone rather than what
// this process kept of it or what its commands meet. Only hot-plug events
// that arrived since make a rescan; a holder's rescan waits for no token
// another program holds (a new one is attached by a later rescan).
void RescanIfDue()
{
    if (!SlotRescanDue())
        return;
    uint32_t ids[kMaxSlots], count = kMaxSlots;
    XSlotList(1, ids, &count);
}

KvResult CheckWithTimeout(uint64_t handle, bool checkDevice, uint32_t timeoutMs, void **record,
                          uint32_t *callLock)
{
    uint32_t slotId = 0;
    uint64_t device = 0;
    KvResult rc = SkfResolveHandle(handle, &slotId, &device);
    if (rc)
        return rc;
    const bool held = callLock && (*callLock & kCallLockHeld);
    rc = SkfSlotLock(slotId, timeoutMs, callLock);
    // The slot has no token: the one connected was pulled and has not come
    // back (a token that came back is another instance, found below).
    if (rc == KV_ERR_SLOT_BAD_SLOT)
        return KV_SAR_DEVICE_REMOVED;
    if (rc)
        return rc;
    if (!held)
        RescanIfDue();
    // The record may have gone while this call waited for the slot.
    void *found = nullptr;
    if (SkfFindRecord(handle, &found))
        return KV_SAR_INVALID_HANDLE;
    if (checkDevice) {
        void *dev = found;
        if (device != handle && (SkfHandleKindOf(device) != kSkfDevice || SkfFindRecord(device, &dev)))
            return KV_SAR_INVALID_HANDLE;
        const SkfDevRec *devRec = static_cast<const SkfDevRec *>(dev);
        if (devRec->slotId != slotId)
            return KV_SAR_INVALID_HANDLE;
        uint64_t current = 0;
        rc = HeldInstanceId(slotId, &current);
        if (rc)
            return rc;
        if (current != devRec->instanceId)
            return KV_SAR_DEVICE_REMOVED;
        // A token pulled while this thread held it keeps its context until
        // the thread lets go; nothing of it, cached or not, is answered.
        if (SlotHeldTokenGone(slotId))
            return KV_SAR_DEVICE_REMOVED;
    }
    if (record)
        *record = found;
    return 0;
}

} // namespace

KvResult SkfCheckHandle(uint64_t handle, bool checkDevice, void **record, uint32_t *callLock)
{
    return CheckWithTimeout(handle, checkDevice, KV_SKF_WAIT_FOREVER, record, callLock);
}

KvResult SkfCheckDevHandle(uint64_t device, bool checkDevice, uint32_t timeoutMs, SkfDevRec **record,
                           uint32_t *callLock)
{
    if (SkfHandleKindOf(device) != kSkfDevice)
        return KV_SAR_INVALID_HANDLE;
    void *found = nullptr;
    KvResult rc = CheckWithTimeout(device, checkDevice, timeoutMs, &found, callLock);
    if (rc == 0 && record)
        *record = static_cast<SkfDevRec *>(found);
    return rc;
}
