// Closing handles: SKF_CloseHandle for the handles without a close function
// of their own, and the cascades of the device, application and container
// closes with the token objects their records hold.
#include "skf/skf_frame.h"
#include "skf/skf_functions.h"
#include "skf/skf_registry.h"

#include "kvslotclient.h"

#include <vector>

namespace {

// What the records under one handle hold in the token.
struct SlotObjects {
    uint64_t parent;
    uint32_t parentKind;
    std::vector<uint32_t> hashes;
    std::vector<uint64_t> keys;
};

void CollectHash(const void *record, void *context)
{
    const SkfHashRec *r = static_cast<const SkfHashRec *>(record);
    SlotObjects *objects = static_cast<SlotObjects *>(context);
    if (objects->parentKind == kSkfDevice && r->device == objects->parent && r->slotHash)
        objects->hashes.push_back(r->slotHash);
}

void CollectKey(const void *record, void *context)
{
    const SkfSKeyRec *r = static_cast<const SkfSKeyRec *>(record);
    SlotObjects *objects = static_cast<SlotObjects *>(context);
    uint64_t parent = objects->parentKind == kSkfDevice        ? r->device
                      : objects->parentKind == kSkfApplication ? r->application
                                                               : r->container;
    if (parent == objects->parent && r->slotKey)
        objects->keys.push_back(r->slotKey);
}

// Whether the device behind the handle is still the token in its slot.
bool SameTokenConnected(uint64_t device)
{
    void *found = nullptr;
    if (SkfFindRecord(device, &found))
        return false;
    const SkfDevRec *dev = static_cast<const SkfDevRec *>(found);
    uint64_t current = 0;
    return SkfReadInstanceId(dev->slotId, &current) == 0 && current == dev->instanceId;
}

} // namespace

KvResult SkfCloseRecordsReleasing(uint64_t handle)
{
    uint64_t device = 0;
    KvResult rc = SkfResolveHandle(handle, nullptr, &device);
    if (rc)
        return rc;
    uint32_t kind = SkfHandleKindOf(handle);
    if (kind > kSkfContainer)
        return KV_SAR_INVALID_HANDLE;
    // The objects are released outside the list mutex (it is never held
    // across a token command); the caller holds the slot lock.
    if (SameTokenConnected(device)) {
        SlotObjects objects{handle, kind, {}, {}};
        SkfForEachRecord(kSkfHash, CollectHash, &objects);
        SkfForEachRecord(kSkfSessionKey, CollectKey, &objects);
        for (uint32_t hash : objects.hashes)
            XSlotHashRelease(hash);
        for (uint64_t key : objects.keys)
            XSlotSKeyDestroy(key);
    }
    switch (kind) {
    case kSkfDevice:
        return SkfCloseDevRecords(handle);
    case kSkfApplication:
        return SkfCloseAppRecords(handle);
    default:
        return SkfCloseCntRecords(handle);
    }
}

KvResult SkfCloseHandle(uint64_t handle)
{
    static const char kOp[] = "SkfCloseHandle";
    uint32_t kind = SkfHandleKindOf(handle);
    // Devices, applications and containers have close functions of their own.
    if (kind <= kSkfContainer)
        return SkfExit(kOp, KV_SAR_INVALID_HANDLE, nullptr);
    uint32_t callLock = 0;
    void *record = nullptr;
    KvResult rc = SkfCheckHandle(handle, true, &record, &callLock);
    // The token of a replaced device may hold objects of the same numbers
    // for other connections: the handle goes on the host alone.
    bool tokenReplaced = rc == KV_SAR_DEVICE_REMOVED;
    if (tokenReplaced)
        rc = SkfFindRecord(handle, &record);
    if (rc)
        return SkfExit(kOp, rc, &callLock);
    switch (kind) {
    case kSkfHash: {
        SkfHashRec *hash = static_cast<SkfHashRec *>(record);
        if (hash->slotHash && !tokenReplaced)
            XSlotHashRelease(hash->slotHash);
        hash->slotHash = 0;
        rc = SkfDeleteRecord(handle);
        break;
    }
    case kSkfSessionKey: {
        // A key made in the host alone has no token object to destroy.
        uint64_t slotKey = static_cast<SkfSKeyRec *>(record)->slotKey;
        rc = slotKey && !tokenReplaced ? XSlotSKeyDestroy(slotKey) : 0;
        if (rc == 0)
            rc = SkfDeleteMacsOfKey(handle);
        if (rc == 0)
            rc = SkfDeleteRecord(handle);
        break;
    }
    default: // MAC and agreement records hold no token object of their own.
        rc = SkfDeleteRecord(handle);
        break;
    }
    return SkfExit(kOp, rc, &callLock);
}

ULONG KvSKF_CloseHandle(HANDLE hHandle)
{
    return SkfExit("KvSKF_CloseHandle", SkfCloseHandle(SkfHandleValue(hHandle)), nullptr);
}
