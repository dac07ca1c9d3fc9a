// Hashing on the card (80 CC 06 start, 07 data, 08 the digest). The card
// names each algorithm by one byte, 0xC0 + the short hash id (1 MD5, 2 SHA-1,
// 3 SHA-256, 4 SHA-384, 5 SHA-512, 6 SM3), so no two share a byte. The card
// keeps one hash: the hash word's bits 16-31 may carry a tag of the caller's
// hash object, so that two hashes of one id in one process are told apart;
// data for a hash the card no longer keeps is refused unsent.
#include "type1_card_states.h"
#include "type1_skeys.h"

namespace {

constexpr uint32_t kMaxShortId = 15;
constexpr uint32_t kMaxInitData = 255;

uint32_t ShortId(uint32_t hashWord) { return hashWord & 0xFFFF; }

KvResult HashByte(uint32_t hashWord, uint8_t *p2)
{
    if (ShortId(hashWord) > kMaxShortId)
        return KV_ERR_T1_SKEY_PARAM;
    *p2 = (uint8_t)(0xC0 + ShortId(hashWord));
    return 0;
}

// Digest length of the short ids this system knows; 0 for the others.
uint32_t DigestLen(uint32_t hashWord)
{
    static const uint8_t lengths[] = {0, 16, 20, 32, 48, 64, 32};
    const uint32_t id = ShortId(hashWord);
    return id < sizeof(lengths) ? lengths[id] : 0;
}

// The card still keeps the hash this caller started; when it does not, this
// process forgets it and the card's answer to such data is given.
KvResult OwnHash(uint32_t slot, uint32_t hashWord)
{
    BlkZuzEvaroCtxTag *ctx = nullptr;
    KvResult rc = Type1GetCtx(slot, &ctx);
    if (rc != 0)
        return rc;
    if (ctx->u4HashWord == hashWord && Type1CardOwns(ctx, kT1CardHash, ctx->u2HashStart))
        return 0;
    if (ctx->u4HashWord == hashWord) {
        ctx->u4HashWord = 0;
        ctx->u2HashStart = 0;
    }
    return KV_ERR_T1_NOT_STARTED;
}

void ForgetHash(uint32_t slot)
{
    BlkZuzEvaroCtxTag *ctx = nullptr;
    if (Type1GetCtx(slot, &ctx) == 0) {
        ctx->u4HashWord = 0;
        ctx->u2HashStart = 0;
    }
}

} // namespace

KvResult Type1DrvHashInit(uint32_t slot, uint32_t hashId, const uint8_t *data, uint32_t len)
{
    uint8_t p2 = 0;
    KvResult rc = HashByte(hashId, &p2);
    if (rc == 0 && (len > kMaxInitData || (len && !data)))
        rc = KV_ERR_T1_SKEY_PARAM;
    BlkZuzEvaroCtxTag *ctx = nullptr;
    if (rc == 0)
        rc = Type1GetCtx(slot, &ctx);
    if (rc != 0)
        return rc;
    // The start replaces whatever hash the card kept, also when it fails.
    ctx->u2HashStart = Type1CardStart(ctx, kT1CardHash);
    ctx->u4HashWord = hashId;
    if ((rc = FatCmdHashInit(slot, p2, data, len)) != 0) {
        ctx->u4HashWord = 0;
        ctx->u2HashStart = 0;
    }
    return rc;
}

KvResult Type1DrvHashUpdate(uint32_t slot, uint32_t hashId, const uint8_t *data, uint32_t len, uint8_t *out,
                            uint32_t *outLen)
{
    (void)out;
    uint8_t p2 = 0;
    KvResult rc = HashByte(hashId, &p2);
    if (rc == 0 && len && !data)
        rc = KV_ERR_T1_SKEY_PARAM;
    if (rc == 0)
        rc = OwnHash(slot, hashId);
    if (rc == 0)
        rc = FatCmdHashUpdate(slot, p2, data, len);
    if (outLen)
        *outLen = 0;
    return rc;
}

KvResult Type1DrvHashFinal(uint32_t slot, uint32_t hashId, const uint8_t *data, uint32_t len, uint8_t *digest,
                           uint32_t *digestLen)
{
    uint8_t p2 = 0;
    KvResult rc = HashByte(hashId, &p2);
    if (rc == 0 && (!digestLen || (len && !data)))
        rc = KV_ERR_T1_SKEY_PARAM;
    if (rc != 0)
        return rc;
    // The card answers the digest once: a size query or a short buffer is
    // answered before the final command is sent.
    const uint32_t need = DigestLen(hashId);
    if (!digest || *digestLen < need) {
        *digestLen = need;
        return digest ? KV_ERR_T1_SKEY_SHORT : 0;
    }
    if ((rc = OwnHash(slot, hashId)) != 0)
        return rc;
    rc = FatCmdHashFinal(slot, p2, data, len, digest, digestLen);
    // The card's hash is over, whatever it answered.
    ForgetHash(slot);
    return rc;
}
