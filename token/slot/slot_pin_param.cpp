// SlotSetParamEx ids 3 (forget the cached PINs) and 8 (fingerprint
// verification, whose value the PIN cache keeps).
#include "slot_pin.h"

#include <string.h>

// Clearing goes straight to SlotCachePinClr; a fingerprint check runs the driver inside
// SlotWithCtx and caches the value it returns for the user kind only.
KvResult SlotParamClearPins(uint32_t handle) { return SlotCachePinClr(handle); }

KvResult SlotParamFingerprint(uint32_t handle, uint32_t arg)
{
    KvResult rc = SlotPreCall(handle, arg);
    if (rc != KV_OK)
        return rc;
    uint32_t slot = SlotHandleSlot(handle), app = SlotHandleApp(handle);
    return SlotWithCtx(slot, [&](BlkSlotCtxTag *ctx) -> KvResult {
        void *attr = nullptr;
        KvResult result = SlotGetDrvAttr(slot, &attr);
        if (result != KV_OK)
            return result;
        // The top byte is the kind and the low byte the finger: 0x05000002 gives kind 5, finger 2.
        // Bits 8 to 23 are ignored.
        uint32_t kind = arg >> 24, finger = arg & 0xFFu;
        if (kind != kPinUserFp && kind != kPinAdminFp)
            return KV_ERR_SLOT_PARAM;
        uint8_t value[64] = {};
        uint32_t len = sizeof(value);
        result = SLOT_DRV(ctx, DrvFpVerify, app, kind, finger, value, &len);
        // An admin match is never cached, and a failed store does not change the result.
        if (kind == kPinUserFp) {
            if (SlotIsWrongPin(result))
                SLOT_DRV(ctx, DrvRefreshInfo, uint32_t(kPinUserFp), 0u);
            else if (result == KV_OK && len > 0 && len <= sizeof(value))
                SlotPinCacheStore(ctx, app, kPinUserFp, value, len);
        }
        KvMemSafeClear(value, sizeof(value));
        return result;
    });
}
