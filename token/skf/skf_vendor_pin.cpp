// KvClearCachePin: the Slot API forgets the user PIN (and the fingerprint
// verification) it cached for an application.
#include "skf/skf_app_common.h"
#include "skf/skf_registry.h"
#include "skf/skf_vendor.h"

#include "kvslot.h"

uint32_t KvClearCachePin(HANDLE hApplication)
{
    uint64_t handle = SkfHandleValue(hApplication);
    if (SkfHandleKindOf(handle) != kSkfApplication)
        return KV_SAR_INVALID_HANDLE;
    uint32_t callLock = 0;
    void *found = nullptr;
    KvResult rc = SkfCheckHandle(handle, true, &found, &callLock);
    if (rc) {
        SkfSlotUnlock(&callLock);
        return SkfMapStatus(rc);
    }
    // The Slot API's status goes back as it is, not as a SAR code.
    rc = SlotCachePinClr(static_cast<SkfAppRec *>(found)->slotApp);
    SkfSlotUnlock(&callLock);
    return rc;
}
