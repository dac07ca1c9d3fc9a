// The container scope of the key-pair operations, the family rule, the key
// bookkeeping of a half and the SM2 encryption contexts.
#include "drivers/type2/type2_keys_internal.h"

namespace kv {
namespace type2 {

// Leads a key-pair operation to its container and keeps the two key halves and the SM2 contexts in
// order. BeginCnt fills the scope that SettleBeforeAdding may fill again, so record pointers taken
// from it earlier must not be used after settling. CheckFamily reads what RecordKey wrote for the
// other half. SM2 contexts live in a list of the driver context, one for each application and
// container pair.
KvResult BeginCnt(uint32_t slot, uint32_t app, uint32_t cnt, CntScope *out)
{
    KvResult rc = BeginApp(slot, app, &out->ctx, nullptr, &out->app);
    if (rc == 0)
        rc = Type2CntGet(out->ctx, out->app, cnt, &out->cnt);
    out->appHandle = app;
    out->cntHandle = cnt;
    return rc;
}

KvResult SettleBeforeAdding(uint32_t slot, CntScope *s)
{
    KvResult rc = Type2JournalSettleForChange(s->ctx, s->app);
    // Zero loadFlags mean nothing of the record is loaded any more; the kept handles lead to it
    // again and refresh the scope's pointers.
    if (rc == 0 && s->cnt->loadFlags == 0)
        rc = BeginCnt(slot, s->appHandle, s->cntHandle, s);
    return rc;
}

KvResult CheckFamily(const Type2CntRecord *r, uint32_t keyType, uint8_t isSm2)
{
    const Type2CntHalf &other = keyType == 2 ? r->exch : r->sign;
    bool used = other.present || other.held || other.certPresent;
    // A half marked 0xFF does not block: only a known, different family does. With an exchange key
    // of isSm2 0, a signing key of isSm2 1 is refused.
    if (used && other.isSm2 != 0xFF && other.isSm2 != isSm2)
        return KV_T2_ERR_FAMILY;
    return 0;
}

void RecordKey(Type2CntRecord *r, uint32_t keyType, const BlkAsymKeyTag *pub, uint32_t held)
{
    Type2CntHalf &h = HalfOf(r, keyType);
    h.present = 1;
    h.held = held ? 1 : 0;
    h.keyLen = uint16_t(pub->byteLen);
    h.isSm2 = pub->algorithm == KV_ASYM_ALG_SM2 ? 1 : 0;
    memcpy(h.pub, pub, sizeof(h.pub));
    r->loadFlags |= KeyCachedBit(keyType);
}

void CachedPublic(const Type2CntHalf &h, BlkAsymKeyTag *key)
{
    memset(key, 0, sizeof(*key));
    memcpy(key, h.pub, sizeof(h.pub));
}

namespace {

// Returns 0 on a match; the 8 bytes are app and cnt, so the key type plays no part.
int32_t SameCnt(const void *stored, const void *key) { return memcmp(stored, key, 8) == 0 ? 0 : 1; }

} // namespace

Sm2Ctx *Sm2CtxFind(Type2DrvContext *ctx, uint32_t app, uint32_t cnt)
{
    if (!ctx->sm2Ctx)
        return nullptr;
    uint32_t key[2] = {app, cnt};
    void *found = nullptr;
    if (KvListFind(ctx->sm2Ctx, key, &found) != 0)
        return nullptr;
    return static_cast<Sm2Ctx *>(found);
}

KvResult Sm2CtxPut(Type2DrvContext *ctx, uint32_t app, uint32_t cnt, uint32_t keyType)
{
    if (!ctx->sm2Ctx)
        return KV_T2_ERR_ARG;
    // Dropping first leaves one context per container, whatever its key type was.
    Sm2CtxDrop(ctx, app, cnt);
    uint8_t elem[KV_T2_SM2CTX_ELEMENT] = {};
    Sm2Ctx fresh = {};
    fresh.app = app, fresh.cnt = cnt, fresh.keyType = keyType;
    memcpy(elem, &fresh, sizeof(fresh));
    return KvListAdd(ctx->sm2Ctx, elem);
}

void Sm2CtxDrop(Type2DrvContext *ctx, uint32_t app, uint32_t cnt)
{
    uint32_t key[2] = {app, cnt};
    ListDropIf(ctx->sm2Ctx, SameCnt, key);
}

} // namespace type2
} // namespace kv
