// HMAC (RFC 2104) over any hashing identifier, in context and one-shot form.
#include <string.h>

#include "crypto/bytes.h"
#include "crypto/hash_table.h"
#include "kvbase.h"

// Two running hashes, both owned by this context. The inner one has absorbed the inner pad and
// takes the message; the outer one has absorbed the outer pad and waits for the inner digest.
// Preparing both at the start means the key need not be kept.
struct BlkHmacCtxTag {
    BlkHashCtxTag *pInner;
    BlkHashCtxTag *pOuter;
};

namespace {

constexpr uint32_t kMaxBlock = 144; // the largest block (SHA3-224's rate)
// Size of the digest buffers below; the longest digests in the hash table, those of the 512-bit
// hashes, fill it exactly.
constexpr uint32_t kMaxDigest = 64;

// The HMAC key K: the key itself up to the block length, else its digest;
// empty for a NULL or empty key.
KvResult HmacKeyConvert(const uint8_t *pu1Key, uint32_t u4KeyLen, uint32_t u4AlgId, uint32_t u4Block,
                        uint8_t *pu1Out, uint32_t *pu4OutLen)
{
    // An empty key is valid and gives pads made purely of 0x36 and 0x5C.
    if (pu1Key == nullptr || u4KeyLen == 0) {
        *pu4OutLen = 0;
        return KV_OK;
    }
    // With SHA-256 and its 64-byte block, a 64-byte key is used as it is, while a 65-byte key is
    // replaced by its 32-byte digest.
    if (u4KeyLen <= u4Block)
        return KvGetReturnData(pu1Key, u4KeyLen, pu1Out, pu4OutLen);
    uint8_t digest[kMaxDigest];
    uint32_t n = KvHashData(u4AlgId, pu1Key, u4KeyLen, digest);
    // A length of 0 from KvHashData means that the identifier cannot hash.
    KvResult rv = n == 0 ? KV_ERR_PARAM : KvGetReturnData(digest, n, pu1Out, pu4OutLen);
    kv::crypto::Wipe(digest, sizeof digest);
    return rv;
}

// Inner and outer pads of the key, each u4Block bytes.
KvResult MakePads(uint32_t u4AlgId, const uint8_t *pu1Key, uint32_t u4KeyLen, uint32_t u4Block,
                  uint8_t *pu1Ipad, uint8_t *pu1Opad)
{
    uint8_t k[kMaxBlock];
    // Goes in as the capacity of k and comes back as the length of the converted key.
    uint32_t kLen = sizeof k;
    KvResult rv = HmacKeyConvert(pu1Key, u4KeyLen, u4AlgId, u4Block, k, &kLen);
    if (rv == KV_OK) {
        for (uint32_t i = 0; i < u4Block; ++i) {
            // Zero-extends the key to the block. A 3-byte key with a 64-byte block leaves 0x36 and
            // 0x5C in positions 3 to 63 of the pads.
            uint8_t b = i < kLen ? k[i] : 0;
            pu1Ipad[i] = b ^ 0x36;
            pu1Opad[i] = b ^ 0x5C;
        }
    }
    kv::crypto::Wipe(k, sizeof k);
    return rv;
}

// Hash of the concatenation of two parts in a temporary context.
KvResult Hmac2Msg(uint32_t u4AlgId, const uint8_t *pu1First, uint32_t u4FirstLen, const uint8_t *pu1Second,
                  uint32_t u4SecondLen, uint8_t *pu1Out)
{
    BlkHashCtxTag *ctx = nullptr;
    KvResult rv = KvHashInit(&ctx, nullptr, u4AlgId);
    if (rv != KV_OK)
        return rv;
    rv = KvHashUpdate(ctx, pu1First, u4FirstLen);
    if (rv == KV_OK)
        rv = KvHashUpdate(ctx, pu1Second, u4SecondLen);
    if (rv == KV_OK)
        rv = KvHashFinal(ctx, pu1Out);
    // Runs after a failed step too, so the temporary context neither leaks nor keeps pad bytes.
    KvHashRelease(ctx);
    return rv;
}

// Reads the length from the inner context, since the HMAC context stores no identifier. It stays 0
// if the query fails.
uint32_t DigestLength(const BlkHmacCtxTag *pCtx)
{
    uint32_t digest = 0;
    KvHashGetInfo(pCtx->pInner, nullptr, nullptr, &digest);
    return digest;
}

} // namespace

extern "C" {

// Builds both hashes and feeds them their pads. A non-null pu1State replaces the standard starting
// state of both the inner and the outer hash. The caller owns the result and releases it with
// KvHmacRelease; *ppCtx is written only on success.
KvResult KvHmacInit(uint32_t u4AlgId, const uint8_t *pu1State, const uint8_t *pu1Key, uint32_t u4KeyLen,
                    BlkHmacCtxTag **ppCtx)
{
    if (ppCtx == nullptr)
        return KV_ERR_PARAM;
    void *mem = nullptr;
    if (KvMemAlloc(&mem, nullptr, sizeof(BlkHmacCtxTag)) != KV_OK)
        return KV_ERR_NO_MEMORY;
    auto *ctx = static_cast<BlkHmacCtxTag *>(mem);
    uint8_t ipad[kMaxBlock], opad[kMaxBlock];
    uint32_t block = 0;
    KvResult rv = KvHashInit(&ctx->pInner, pu1State, u4AlgId);
    if (rv == KV_OK)
        rv = KvHashInit(&ctx->pOuter, pu1State, u4AlgId);
    if (rv == KV_OK)
        rv = KvHashGetInfo(ctx->pInner, &block, nullptr, nullptr);
    if (rv == KV_OK)
        rv = MakePads(u4AlgId, pu1Key, u4KeyLen, block, ipad, opad);
    // The pad is exactly one block, so the message starts on a block boundary. An identifier that
    // has lengths but no primitives gets no further than this update.
    if (rv == KV_OK)
        rv = KvHashUpdate(ctx->pInner, ipad, block);
    if (rv == KV_OK)
        rv = KvHashUpdate(ctx->pOuter, opad, block);
    // The pads reveal the key by a single xor, so they are wiped on success and failure alike.
    kv::crypto::Wipe(ipad, sizeof ipad);
    kv::crypto::Wipe(opad, sizeof opad);
    if (rv != KV_OK) {
        KvHmacRelease(ctx);
        return rv;
    }
    *ppCtx = ctx;
    return KV_OK;
}

KvResult KvHmacUpdate(BlkHmacCtxTag *pCtx, const uint8_t *pu1Data, uint32_t u4Len)
{
    if (pCtx == nullptr || pu1Data == nullptr)
        return KV_ERR_PARAM;
    // The message goes to the inner hash alone; the outer one stays as KvHmacInit left it until
    // KvHmacFinal.
    return KvHashUpdate(pCtx->pInner, pu1Data, u4Len);
}

KvResult KvHmacFinal(BlkHmacCtxTag *pCtx, uint8_t *pu1Out, uint32_t *pu4OutLen)
{
    if (pCtx == nullptr || pu4OutLen == nullptr)
        return KV_ERR_PARAM;
    uint32_t digest = DigestLength(pCtx);
    // The length query and the refusal of a short buffer both return before either hash is
    // finished, so the caller can call again with a larger buffer.
    if (pu1Out == nullptr) {
        *pu4OutLen = digest;
        return KV_OK;
    }
    if (*pu4OutLen < digest) {
        *pu4OutLen = digest;
        return KV_ERR_BUFFER_TOO_SMALL;
    }
    uint8_t inner[kMaxDigest], outer[kMaxDigest];
    KvResult rv = KvHashFinal(pCtx->pInner, inner);
    // The outer hash already holds its pad, so adding the inner digest completes its input. Both
    // hashes are finished afterwards, and another message needs a new context.
    if (rv == KV_OK)
        rv = KvHashUpdate(pCtx->pOuter, inner, digest);
    if (rv == KV_OK)
        rv = KvHashFinal(pCtx->pOuter, outer);
    if (rv == KV_OK) {
        memcpy(pu1Out, outer, digest);
        *pu4OutLen = digest;
    }
    kv::crypto::Wipe(inner, sizeof inner);
    kv::crypto::Wipe(outer, sizeof outer);
    return rv;
}

KvResult KvHmacOperation(BlkHmacCtxTag *pCtx, const uint8_t *pu1Data, uint32_t u4Len, uint8_t *pu1Out,
                         uint32_t *pu4OutLen)
{
    // With a null output the call is a length query, so the data is not absorbed and can be passed
    // again in the real call.
    if (pu1Out != nullptr) {
        KvResult rv = KvHmacUpdate(pCtx, pu1Data, u4Len);
        if (rv != KV_OK)
            return rv;
    }
    return KvHmacFinal(pCtx, pu1Out, pu4OutLen);
}

KvResult KvHmacRelease(BlkHmacCtxTag *pCtx)
{
    if (pCtx == nullptr)
        return KV_OK;
    if (pCtx->pInner != nullptr)
        KvHashRelease(pCtx->pInner);
    if (pCtx->pOuter != nullptr)
        KvHashRelease(pCtx->pOuter);
    void *mem = pCtx;
    KvMemFree(&mem);
    return KV_OK;
}

// One-shot form that works from the pads directly, without an HMAC context. Unlike KvHmacUpdate it
// refuses an empty message.
KvResult KvHmac(uint32_t u4AlgId, const uint8_t *pu1Key, uint32_t u4KeyLen, const uint8_t *pu1Data,
                uint32_t u4Len, uint8_t *pu1Out, uint32_t *pu4OutLen)
{
    if (u4Len == 0 || pu1Data == nullptr || pu4OutLen == nullptr)
        return KV_ERR_PARAM;
    uint32_t block = 0, digest = 0;
    KvResult rv = KvHashGetParam(u4AlgId, &block, nullptr, &digest);
    if (rv != KV_OK)
        return rv;
    if (pu1Out == nullptr) {
        *pu4OutLen = digest;
        return KV_OK;
    }
    if (*pu4OutLen < digest) {
        *pu4OutLen = digest;
        return KV_ERR_BUFFER_TOO_SMALL;
    }
    uint8_t ipad[kMaxBlock], opad[kMaxBlock], inner[kMaxDigest], mac[kMaxDigest];
    rv = MakePads(u4AlgId, pu1Key, u4KeyLen, block, ipad, opad);
    // With SHA-256 the first call hashes 64 + u4Len bytes and the second 64 + 32 = 96 bytes.
    if (rv == KV_OK)
        rv = Hmac2Msg(u4AlgId, ipad, block, pu1Data, u4Len, inner);
    if (rv == KV_OK)
        rv = Hmac2Msg(u4AlgId, opad, block, inner, digest, mac);
    if (rv == KV_OK)
        rv = KvGetReturnData(mac, digest, pu1Out, pu4OutLen);
    kv::crypto::Wipe(ipad, sizeof ipad);
    kv::crypto::Wipe(opad, sizeof opad);
    kv::crypto::Wipe(inner, sizeof inner);
    kv::crypto::Wipe(mac, sizeof mac);
    return rv;
}

} // extern "C"
