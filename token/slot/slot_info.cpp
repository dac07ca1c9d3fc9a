// Slot information, the dialog context of a slot and the session-object
// compare.
#include "kvslot.h"
#include "transport/devslot.h"

#include <string.h>

KvResult SlotGetInfo(uint32_t slot, BlkSlotInfoTag *info)
{
    // A listing reads it: a token another program keeps from this one yet is
    // not waited for.
    BlkSlotCtxTag *ctx = nullptr;
    KvResult rc = SlotAcquireListed(slot, &ctx);
    if (rc != KV_OK)
        return rc;
    uint32_t flags = 0, size = sizeof(flags);
    rc = DevSlotGetProp(slot, kSlotPropFlags, &flags, &size);
    if (rc == KV_OK && !info)
        rc = KV_ERR_SLOT_PARAM;
    if (rc == KV_OK) {
        size = sizeof(info->szDevName);
        rc = DevSlotGetProp(slot, kSlotPropName, info->szDevName, &size);
    }
    if (rc == KV_OK) {
        info->u4Reserved = 0;
        info->u4Flags = flags;
    }
    SlotRelease(ctx);
    return rc;
}

KvResult SlotGetUiContext(uint32_t slot, uint32_t app, uint32_t kind, struct BlkUiRequestCtxTag *out)
{
    BlkSlotCtxTag *ctx = nullptr;
    KvResult rc = SlotAcquireWait(slot, &ctx);
    if (rc != KV_OK)
        return rc;
    rc = SLOT_DRV(ctx, DrvGetUiContext, app, kind, out);
    SlotRelease(ctx);
    return rc;
}

KvResult SlotGetDevUiContext(uint32_t slot, uint32_t kind, struct BlkUiRequestCtxTag *out)
{
    return SlotGetUiContext(slot, 0, kind, out);
}

int32_t SlotObjCompare(const void *stored, const void *key)
{
    uint32_t a, b;
    memcpy(&a, stored, sizeof(a));
    memcpy(&b, key, sizeof(b));
    return a == b ? 0 : a > b ? 1 : -1;
}
