// The token object store and the ids behind handles.
#include "slot_storage.h"

using namespace slotstore;

namespace {

// Lists, filters, creates, reads, writes and deletes token objects, and turns handles into key
// pair, container, slot and application ids. Each call hands WithApp a function that receives the
// slot context and the application index, checks its arguments there and then passes the work to
// the driver through SLOT_DRV. Nothing is kept here between calls; the objects live behind the
// driver. The class check admits 0 to 4 plus 0x8000 and 0x8004, the two values
// SlotObjectParseHandle makes from classes 0 and 4.
bool ObjectClassOk(uint32_t cls) { return cls <= 4 || cls == 0x8000 || cls == 0x8004; }

} // namespace

KvResult SlotObjectList(uint32_t app, uint32_t selector, uint32_t *handles, uint32_t *count)
{
    return WithApp(app, [&](BlkSlotCtxTag *ctx, uint32_t appIndex) -> KvResult {
        if (!count)
            return KV_ERR_SLOT_PARAM;
        // n goes in as the room of the local array and comes back as the driver's count, so the
        // size of the caller's buffer never reaches the driver.
        uint32_t local[kMaxListIds] = {}, n = kMaxListIds;
        KvResult r = SLOT_DRV(ctx, DrvObjectList, appIndex, selector, local, &n);
        if (r != KV_OK)
            return r;
        // The clamp keeps the copy inside local: a driver count of kMaxListIds + 3 is handed on as
        // kMaxListIds.
        return KvGetReturnCount(local, n < kMaxListIds ? n : kMaxListIds, handles, count, sizeof(uint32_t));
    });
}

KvResult SlotObjectFilter(uint32_t app, uint32_t selector, uint32_t *ids, uint32_t *count)
{
    return WithApp(app, [&](BlkSlotCtxTag *ctx, uint32_t appIndex) -> KvResult {
        if (!ids || !count)
            return KV_ERR_SLOT_PARAM;
        // The driver filters the caller's list in place; the count it gives
        // back never grows the list.
        uint32_t capacity = *count;
        KvResult r = SLOT_DRV(ctx, DrvObjectFilter, appIndex, selector, ids, count);
        if (r == KV_OK && *count > capacity)
            *count = capacity;
        return r;
    });
}

KvResult SlotObjectCreate(uint32_t app, uint32_t cls, uint32_t arg, uint32_t *obj)
{
    return WithApp(app, [&](BlkSlotCtxTag *ctx, uint32_t appIndex) -> KvResult {
        return ObjectClassOk(cls) ? SLOT_DRV(ctx, DrvObjectCreate, appIndex, cls, arg, obj)
                                  : KV_ERR_SLOT_PARAM;
    });
}

KvResult SlotObjectRead(uint32_t app, uint32_t obj, void *buffer, uint32_t *len)
{
    return WithApp(app, [&](BlkSlotCtxTag *ctx, uint32_t appIndex) -> KvResult {
        return len ? SLOT_DRV(ctx, DrvObjectRead, appIndex, obj, static_cast<uint8_t *>(buffer), len)
                   : KV_ERR_SLOT_PARAM;
    });
}

KvResult SlotObjectWrite(uint32_t app, uint32_t obj, const void *data, uint32_t len)
{
    return WithApp(app, [&](BlkSlotCtxTag *ctx, uint32_t appIndex) -> KvResult {
        if (!data || len == 0)
            return KV_ERR_SLOT_PARAM;
        return SLOT_DRV(ctx, DrvObjectWrite, appIndex, obj, static_cast<const uint8_t *>(data), len);
    });
}

KvResult SlotObjectDelete(uint32_t app, uint32_t obj)
{
    return WithApp(app, [&](BlkSlotCtxTag *ctx, uint32_t appIndex) {
        return SLOT_DRV(ctx, DrvObjectDelete, appIndex, obj);
    });
}

KvResult SlotObjectGetKeyPairId(uint32_t cnt, uint32_t selector, uint32_t *id1, uint32_t *id2, uint32_t *id3)
{
    return WithApp(cnt, [&](BlkSlotCtxTag *ctx, uint32_t appIndex) -> KvResult {
        // Selector 0 is accepted on type-2 tokens only; 1 and 2 pass on every token type.
        if (!(selector == 1 || selector == 2 || (selector == 0 && ctx->u4TokenType == kTokenType2)))
            return KV_ERR_SLOT_PARAM;
        // The driver fills locals, so the caller's ids stay untouched on failure and each of the
        // three pointers may be null.
        uint32_t a = 0, b = 0, c = 0;
        KvResult r = SLOT_DRV(ctx, DrvObjectGetKeyPairId, appIndex, SlotHandleCnt(cnt), selector, &a, &b, &c);
        if (r != KV_OK)
            return r;
        if (id1)
            *id1 = a;
        if (id2)
            *id2 = b;
        if (id3)
            *id3 = c;
        return KvResult(KV_OK);
    });
}

KvResult SlotObjectGetCntHandle(uint32_t app, uint32_t obj, uint32_t *cnt, uint32_t *second)
{
    return WithApp(app, [&](BlkSlotCtxTag *ctx, uint32_t appIndex) -> KvResult {
        uint32_t index = 0, word = 0;
        KvResult r = SLOT_DRV(ctx, DrvObjectGetCntHandle, appIndex, obj, &index, &word);
        if (r != KV_OK)
            return r;
        // Only the low 16 bits of app enter the new handle: 0x00050102 contributes 0x0102, and
        // index names the container.
        if (cnt)
            *cnt = SlotMakeCntHandle(app & 0xFFFFu, index);
        if (second)
            *second = word;
        return KvResult(KV_OK);
    });
}

KvResult SlotGetIdViaHandle(uint32_t handle, uint32_t kind, uint32_t wanted, uint32_t *id)
{
    return WithApp(handle, [&](BlkSlotCtxTag *ctx, uint32_t appIndex) -> KvResult {
        // kind serves only this check: kind 0 may ask for the slot id (0) or application id (1),
        // while the container id (2) needs kind 1.
        if (!id || kind > 1 || wanted > 2 || (kind == 0 && wanted == 2))
            return KV_ERR_PARAM;
        switch (wanted) {
        case 0:
            *id = ctx->u4SlotId;
            return KV_OK;
        case 1:
            // A driver without this entry is answered with KV_ERR_INVALID_DATA before any call;
            // the container branch does the same.
            if (!ctx->blkDrv.DrvAppGetId)
                return KV_ERR_INVALID_DATA;
            return SLOT_DRV(ctx, DrvAppGetId, appIndex, id);
        default:
            if (!ctx->blkDrv.DrvCntGetId)
                return KV_ERR_INVALID_DATA;
            return SLOT_DRV(ctx, DrvCntGetId, appIndex, SlotHandleCnt(handle), id);
        }
    });
}
