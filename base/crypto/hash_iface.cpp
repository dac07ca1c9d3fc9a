// Hash contexts by identifier: incremental hashing, chaining-state export and
// import, one-shot digests and the DigestInfo prefixes.
#include <string.h>

#include "crypto/bytes.h"
#include "crypto/hash_table.h"
#include "kvbase.h"

using kv::crypto::FindHashAlg;
using kv::crypto::HashAlg;
using kv::crypto::HeldStateLength;

namespace {

// Identifier of a context that cannot hash: no primitive behind it.
bool CanHash(const HashAlg *alg) { return alg != nullptr && alg->update != nullptr; }

// Exports the chaining state and puts the context back on it.
void ExportState(BlkHashCtxTag *pCtx, const HashAlg *alg, uint8_t *pu1Out, uint64_t *pu8Count)
{
    // getIv may destroy the context it reads: the MD5 export wipes it. Loading the exported state
    // and count straight back lets the caller go on hashing after an export. pu1Out therefore has
    // to be a real buffer of the state length, since it is also the source of the reload.
    alg->getIv(pCtx->pu1State, pu1Out, pu8Count);
    alg->setIv(pCtx->pu1State, pu1Out, *pu8Count);
}

} // namespace

extern "C" {

// Creates a context that the caller owns and gives back through KvHashRelease. With pu1State the
// hash starts from that chaining state instead of the standard one, with a byte count of 0. *ppCtx
// is written only on success.
KvResult KvHashInit(BlkHashCtxTag **ppCtx, const uint8_t *pu1State, uint32_t u4AlgId)
{
    if (ppCtx == nullptr)
        return KV_ERR_PARAM;
    const HashAlg *alg = FindHashAlg(u4AlgId);
    // The combined MD5 and SHA-1 identifier has no setIv behind it, so a starting state for it is
    // refused. Without one it still gets a context, which serves for length queries but is turned
    // down by update and final.
    bool refused = alg == nullptr || (pu1State != nullptr && u4AlgId == KV_HASH_MD5_SHA1);
    if (refused)
        return KV_ERR_PARAM;
    void *mem = nullptr;
    if (KvMemAlloc(&mem, nullptr, sizeof(BlkHashCtxTag)) != KV_OK)
        return KV_ERR_NO_MEMORY;
    auto *ctx = static_cast<BlkHashCtxTag *>(mem);
    ctx->u4AlgId = u4AlgId;
    // Identifiers without primitives have a null init and keep just their identifier here. For the
    // others init has to run before setIv, because setIv replaces the chaining state and count but
    // not settings such as the SHA-3 rate.
    if (alg->init != nullptr) {
        alg->init(ctx->pu1State);
        if (pu1State != nullptr)
            alg->setIv(ctx->pu1State, pu1State, 0);
    }
    *ppCtx = ctx;
    return KV_OK;
}

KvResult KvHashUpdate(BlkHashCtxTag *pCtx, const uint8_t *pu1Data, uint32_t u4Len)
{
    if (pCtx == nullptr || pu1Data == nullptr)
        return KV_ERR_PARAM;
    // An empty update succeeds before the identifier is looked up, but the data pointer must still
    // be non-null.
    if (u4Len == 0)
        return KV_OK;
    const HashAlg *alg = FindHashAlg(pCtx->u4AlgId);
    if (!CanHash(alg))
        return KV_ERR_PARAM;
    alg->update(pCtx->pu1State, pu1Data, u4Len);
    return KV_OK;
}

KvResult KvHashFinal(BlkHashCtxTag *pCtx, uint8_t *pu1Out)
{
    if (pCtx == nullptr || pu1Out == nullptr)
        return KV_ERR_PARAM;
    const HashAlg *alg = FindHashAlg(pCtx->u4AlgId);
    if (!CanHash(alg))
        return KV_ERR_PARAM;
    alg->final(pCtx->pu1State, pu1Out);
    return KV_OK;
}

KvResult KvHashRelease(BlkHashCtxTag *pCtx)
{
    if (pCtx == nullptr)
        return KV_ERR_PARAM;
    // The state area may hold key material (HMAC pads), so it is wiped.
    kv::crypto::Wipe(pCtx, sizeof *pCtx);
    // KvMemFree takes the address of a pointer, so it gets a local copy.
    void *mem = pCtx;
    KvMemFree(&mem);
    return KV_OK;
}

// Exports the chaining state without a capacity check: for a hashing identifier pu1Out must hold
// the full state length, and *pu4Len receives the number of bytes hashed so far, not the length
// written. For the held state pu4Len is mandatory and goes to KvGetReturnData with the stored
// length.
KvResult KvHashGetMidValue(BlkHashCtxTag *pCtx, uint8_t *pu1Out, uint32_t *pu4Len)
{
    if (pCtx == nullptr || pu1Out == nullptr)
        return KV_ERR_PARAM;
    if (pCtx->u4AlgId == KV_HASH_HELD_STATE) {
        if (pu4Len == nullptr)
            return KV_ERR_PARAM;
        uint32_t held = HeldStateLength(pCtx);
        return KvGetReturnData(pCtx->pu1State + 4, held, pu1Out, pu4Len);
    }
    const HashAlg *alg = FindHashAlg(pCtx->u4AlgId);
    if (!CanHash(alg))
        return KV_ERR_PARAM;
    uint64_t count = 0;
    ExportState(pCtx, alg, pu1Out, &count);
    if (pu4Len != nullptr)
        *pu4Len = static_cast<uint32_t>(count);
    return KV_OK;
}

KvResult KvHashGetMidValueChecked(BlkHashCtxTag *pCtx, uint8_t *pu1Out, uint32_t *pu4OutLen,
                                  uint32_t *pu4Count)
{
    if (pCtx == nullptr || pu4OutLen == nullptr)
        return KV_ERR_PARAM;
    const HashAlg *alg = FindHashAlg(pCtx->u4AlgId);
    if (alg == nullptr)
        return KV_ERR_PARAM;
    if (pCtx->u4AlgId == KV_HASH_HELD_STATE) {
        uint32_t held = HeldStateLength(pCtx);
        KvResult rv = KvGetReturnData(pCtx->pu1State + 4, held, pu1Out, pu4OutLen);
        if (rv == KV_OK && pu4Count != nullptr && pu1Out != nullptr)
            *pu4Count = held;
        return rv;
    }
    if (!CanHash(alg))
        return KV_ERR_PARAM;
    // A null buffer asks for the length and leaves the context and *pu4Count alone. The length is
    // that of the state, not the digest: 64 for SHA-384, whose digest has 48 bytes.
    if (pu1Out == nullptr) {
        *pu4OutLen = alg->u4State;
        return KV_OK;
    }
    if (*pu4OutLen < alg->u4State) {
        *pu4OutLen = alg->u4State;
        return KV_ERR_BUFFER_TOO_SMALL;
    }
    uint64_t count = 0;
    ExportState(pCtx, alg, pu1Out, &count);
    *pu4OutLen = alg->u4State;
    if (pu4Count != nullptr)
        *pu4Count = static_cast<uint32_t>(count);
    return KV_OK;
}

// u4Count has two meanings: for the held state it is the length of pu1State in bytes, for a hash
// it is the number of message bytes already absorbed.
KvResult KvHashSetMidValue(BlkHashCtxTag *pCtx, const uint8_t *pu1State, uint32_t u4Count)
{
    if (pCtx == nullptr || pu1State == nullptr)
        return KV_ERR_PARAM;
    if (pCtx->u4AlgId == KV_HASH_HELD_STATE) {
        // The limit keeps the 4-byte length and the data inside the state area, which the
        // static_assert beside the table checks.
        if (u4Count > KV_HASH_HELD_STATE_MAX)
            return KV_ERR_DATA_LENGTH;
        memcpy(pCtx->pu1State, &u4Count, 4);
        memcpy(pCtx->pu1State + 4, pu1State, u4Count);
        return KV_OK;
    }
    const HashAlg *alg = FindHashAlg(pCtx->u4AlgId);
    if (!CanHash(alg))
        return KV_ERR_PARAM;
    alg->setIv(pCtx->pu1State, pu1State, u4Count);
    return KV_OK;
}

KvResult KvHashGetParam(uint32_t u4AlgId, uint32_t *pu4BlockLen, uint32_t *pu4StateLen,
                        uint32_t *pu4DigestLen)
{
    // KvHashGetInfo works on a context, so a temporary one is made and released whatever the query
    // returns.
    BlkHashCtxTag *ctx = nullptr;
    KvResult rv = KvHashInit(&ctx, nullptr, u4AlgId);
    if (rv != KV_OK)
        return rv;
    rv = KvHashGetInfo(ctx, pu4BlockLen, pu4StateLen, pu4DigestLen);
    KvHashRelease(ctx);
    return rv;
}

uint32_t KvHashData(uint32_t u4AlgId, const uint8_t *pu1Data, uint32_t u4Len, uint8_t *pu1Out)
{
    // The return value is the digest length, and 0 means failure. An empty message counts as a
    // failure here, so its digest has to be made through a context.
    if (u4Len == 0 || pu1Data == nullptr || pu1Out == nullptr)
        return 0;
    const HashAlg *alg = FindHashAlg(u4AlgId);
    if (!CanHash(alg))
        return 0;
    // Same size and alignment as the state area of a context, so that a primitive's context can
    // live on the stack without an allocation.
    alignas(16) uint8_t state[sizeof(BlkHashCtxTag::pu1State)];
    alg->init(state);
    alg->update(state, pu1Data, u4Len);
    alg->final(state, pu1Out);
    kv::crypto::Wipe(state, alg->u4CtxSize);
    return alg->u4Digest;
}

uint32_t KvHashGetOid(uint32_t u4AlgId, uint8_t *pu1Out)
{
    const HashAlg *alg = FindHashAlg(u4AlgId);
    if (alg == nullptr || alg->pu1Oid == nullptr)
        return 0;
    // A null buffer just asks for the length, for example 19 for SHA-256. A result of 0 means the
    // identifier is unknown or has no prefix.
    if (pu1Out != nullptr)
        memcpy(pu1Out, alg->pu1Oid, alg->u4OidLen);
    return alg->u4OidLen;
}

} // extern "C"
