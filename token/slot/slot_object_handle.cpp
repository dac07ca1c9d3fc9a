// Object handles of the token object store (type-2 tokens): class in bits
// 28-31, application index in bits 20-27, object number below.
#include "kvslot.h"

namespace {

constexpr uint32_t kTokenType2 = 2;
constexpr uint32_t kTokenObjectClassBits = 0x90000000u;

} // namespace

KvResult SlotObjectGetHandle(uint32_t app, uint32_t cls, uint32_t number, uint32_t *obj)
{
    BlkSlotCtxTag *ctx = nullptr;
    KvResult rc = SlotAcquireWait(SlotHandleSlot(app), &ctx);
    if (rc != KV_OK)
        return rc;
    if (!obj)
        rc = KV_ERR_SLOT_PARAM;
    else if (ctx->u4TokenType != kTokenType2)
        rc = KV_ERR_SLOT_NOT_SUPPORTED;
    else if (cls != KV_SLOT_OBJ_CLASS_TOKEN)
        rc = KV_ERR_SLOT_PARAM;
    else
        *obj = number | kTokenObjectClassBits | SlotHandleApp(app) << 20;
    SlotRelease(ctx);
    return rc;
}

KvResult SlotObjectParseHandle(uint32_t slot, uint32_t obj, uint32_t *cls, uint32_t *number, uint32_t *app)
{
    BlkSlotCtxTag *ctx = nullptr;
    KvResult rc = SlotAcquireWait(slot, &ctx);
    if (rc != KV_OK)
        return rc;
    uint32_t c = obj >> 28, n = obj;
    if (ctx->u4TokenType != kTokenType2) {
        rc = KV_ERR_SLOT_NOT_SUPPORTED;
    } else if (obj & 0x80000000u) {
        // Only token objects of class 9 have bit 31 set.
        if (c == 9) {
            c = KV_SLOT_OBJ_CLASS_TOKEN;
            n = obj & 0x0FFFFFFFu;
        } else {
            rc = KV_ERR_SLOT_PARAM;
        }
    } else if ((c == 0 || c == 4) && (obj & 0x10000u)) {
        c += 0x8000;
    }
    // Each result is written only when asked for.
    if (rc == KV_OK) {
        if (cls)
            *cls = c;
        if (number)
            *number = n;
        if (app)
            *app = SlotMakeAppHandle(slot, (obj >> 20) & 0xFFu);
    }
    SlotRelease(ctx);
    return rc;
}
