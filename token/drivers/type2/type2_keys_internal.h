// Helpers shared by the key-pair operations: the container an operation works
// on, its two key halves, the key-algorithm family rule and the per-process
// SM2 encryption contexts.
#pragma once

#include "drivers/type2/type2_cache_internal.h"
#include "drivers/type2/type2_ops.h"

#define KV_T2_ERR_FAMILY 0xE060310Du     // the container's other key is of the other family
#define KV_T2_ERR_NO_SM2_CTX 0xE0600008u // no SM2 encryption context for the container
#define KV_T2_ERR_SM2_REST 0xE0600019u   // final part of an SM2 encryption begun earlier

namespace kv {
namespace type2 {

// The container of an operation and the handles it was reached by.
struct CntScope {
    Type2DrvContext *ctx = nullptr;
    Type2AppRecord *app = nullptr;
    Type2CntRecord *cnt = nullptr;
    uint32_t appHandle = 0;
    uint32_t cntHandle = 0;
    uint16_t AppId() const { return uint16_t(app->appId); }
    uint16_t CntId() const { return uint16_t(cnt->cntId); }
};
KvResult BeginCnt(uint32_t slot, uint32_t app, uint32_t cnt, CntScope *out);
// Called just before the card command that adds a certificate or key to the
// container: a whole change left unfinished (a deletion of container parts)
// is made first, so that whoever would finish it later deletes nothing this
// change adds; the container is read again when that change took from it.
// (Refusals come before it: they send nothing.)
KvResult SettleBeforeAdding(uint32_t slot, CntScope *s);

inline Type2CntHalf &HalfOf(Type2CntRecord *r, uint32_t keyType) { return keyType == 2 ? r->sign : r->exch; }
inline uint32_t KeyCachedBit(uint32_t keyType)
{
    return keyType == 2 ? KV_T2_CNT_SIGN_KEY : KV_T2_CNT_EXCH_KEY;
}
inline uint32_t CertCachedBit(uint32_t keyType)
{
    return keyType == 2 ? KV_T2_CNT_SIGN_CERT : KV_T2_CNT_EXCH_CERT;
}
// The key-object kinds of a half: certificate, public key, private key.
inline uint8_t CertKind(uint32_t keyType) { return keyType == 2 ? 6 : 3; }
inline uint8_t PubKind(uint32_t keyType) { return keyType == 2 ? 4 : 1; }
inline uint8_t PrivKind(uint32_t keyType) { return keyType == 2 ? 5 : 2; }

// Both keys of a container belong to one family: a new key of the family
// isSm2 may go into the half keyType only when the other half is empty or of
// the same family.
KvResult CheckFamily(const Type2CntRecord *r, uint32_t keyType, uint8_t isSm2);
// Records a key the card now holds in half keyType: presence, length,
// family and the cached public key.
void RecordKey(Type2CntRecord *r, uint32_t keyType, const BlkAsymKeyTag *pub, uint32_t held);
// The half's cached public key as a full record (zeroed beyond the public part).
void CachedPublic(const Type2CntHalf &h, BlkAsymKeyTag *key);

// SM2 encryption contexts: 288-byte elements {application handle, container
// handle, key type, multi-part state}, matched by the first two words.
struct Sm2Ctx {
    uint32_t app;
    uint32_t cnt;
    uint32_t keyType;
    BlkSm2EncCtxTag state;
};
static_assert(sizeof(Sm2Ctx) <= KV_T2_SM2CTX_ELEMENT, "SM2 context element");
// A fresh context for the container, replacing the one it has.
KvResult Sm2CtxPut(Type2DrvContext *ctx, uint32_t app, uint32_t cnt, uint32_t keyType);
// The container's context (stored in the list), or NULL.
Sm2Ctx *Sm2CtxFind(Type2DrvContext *ctx, uint32_t app, uint32_t cnt);
void Sm2CtxDrop(Type2DrvContext *ctx, uint32_t app, uint32_t cnt);

} // namespace type2
} // namespace kv
