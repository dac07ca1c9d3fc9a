// Signing and decryption with a container's private keys.
#include "drivers/type2/type2_keys_internal.h"

using namespace kv::type2;

namespace {

constexpr uint32_t kSm3Len = 32;
constexpr uint32_t kSm2MinCipher = 97; // X, Y, the hash and at least one cipher byte
constexpr uint32_t kPlainRsaPathMax = 256;
constexpr uint32_t kRsaBlockMax = 512;
constexpr uint32_t kDigestInfoMax = 19;

// The open container and its private half of the key type, which must hold a key.
KvResult PrivateHalf(uint32_t slot, uint32_t app, uint32_t cnt, uint32_t keyType, CntScope *s,
                     Type2CntHalf **out)
{
    KvResult rc = BeginCnt(slot, app, cnt, s);
    if (rc != 0)
        return rc;
    Type2CntHalf &h = HalfOf(s->cnt, keyType);
    if (!h.held)
        return KV_T2_ERR_NO_KEY;
    *out = &h;
    return 0;
}

KvResult SignSm2(uint32_t slot, CntScope &s, uint32_t keyType, uint32_t hashAlg, const uint8_t *data,
                 uint32_t len, uint8_t *sig, uint32_t *sigLen)
{
    if (hashAlg != KV_HASH_SM3 || !data || len != kSm3Len)
        return KV_T2_ERR_ARG;
    if (s.ctx->mode == 1 || keyType != 2)
        return Type2CmdTlvSign(slot, s.AppId(), s.CntId(), keyType, nullptr, 0, data, len, sig, sigLen);
    return Type2CmdSm2Sign(slot, s.AppId(), s.CntId(), data, sig, sigLen);
}

// The k-byte block the private key signs: a raw block (hash id 0x800000FF)
// right-aligned as given, else the data (behind its DigestInfo unless it is
// already encoded) in PKCS#1 type-1 padding.
KvResult RsaBlock(uint32_t hashAlg, const uint8_t *data, uint32_t len, uint32_t encoded, uint32_t k,
                  uint8_t *block)
{
    if (hashAlg == KV_HASH_HELD_STATE) {
        if (len > k)
            return KV_T2_ERR_ARG;
        memset(block, 0, k - len);
        memcpy(block + k - len, data, len);
        return 0;
    }
    uint8_t input[kRsaBlockMax];
    uint32_t prefix = encoded ? 0 : KvHashGetOid(hashAlg, nullptr);
    if (prefix > kDigestInfoMax || len > k - prefix)
        return KV_T2_ERR_ARG;
    if (prefix)
        KvHashGetOid(hashAlg, input);
    memcpy(input + prefix, data, len);
    uint32_t outLen = k;
    KvResult rc = KvPadding(input, prefix + len, KV_PAD_PKCS1_TYPE1, k, block, &outLen);
    return rc != 0 || outLen != k ? KV_T2_ERR_ARG : 0;
}

KvResult SignRsa(uint32_t slot, CntScope &s, const Type2CntHalf &h, uint32_t keyType, uint32_t hashAlg,
                 const uint8_t *data, uint32_t len, uint32_t encoded, uint8_t *sig, uint32_t *sigLen)
{
    BlkAsymKeyTag pub;
    CachedPublic(h, &pub);
    uint32_t k = pub.byteLen;
    if (k == 0 || k > kRsaBlockMax || (!data && len))
        return KV_T2_ERR_ARG;
    uint8_t block[kRsaBlockMax];
    KvResult rc = RsaBlock(hashAlg, data, len, encoded, k, block);
    if (rc != 0)
        return rc;
    uint32_t pathHash = hashAlg == KV_HASH_HELD_STATE ? KV_HASH_SHA1 : hashAlg;
    if (keyType == 1 || s.ctx->mode == 1 || pathHash == KV_HASH_MD5_SHA1 || pathHash == KV_HASH_MD5 ||
        k > kPlainRsaPathMax)
        return Type2CmdTlvPrivOp(slot, s.AppId(), s.CntId(), keyType, block, k, sig, sigLen);
    return Type2CmdRsaSign(slot, s.AppId(), s.CntId(), pathHash, block, k, sig, sigLen);
}

} // namespace

namespace kv {
namespace type2 {

KvResult DrvCntSignHash(uint32_t slot, uint32_t app, uint32_t cnt, uint32_t keyType, uint32_t hashAlg,
                        const uint8_t *data, uint32_t len, uint32_t encoded, uint8_t *sig, uint32_t *sigLen)
{
    if (!sigLen)
        return KV_T2_ERR_ARG;
    // Any key type but 2 names the exchange key, for the half and for the card alike.
    keyType = keyType == 2 ? 2 : 1;
    CntScope s;
    Type2CntHalf *h = nullptr;
    KvResult rc = PrivateHalf(slot, app, cnt, keyType, &s, &h);
    if (rc != 0)
        return rc;
    if (h->isSm2 == 1)
        return SignSm2(slot, s, keyType, hashAlg, data, len, sig, sigLen);
    if (h->isSm2 == 0)
        return SignRsa(slot, s, *h, keyType, hashAlg, data, len, encoded, sig, sigLen);
    return KV_T2_ERR_UNSUPPORTED;
}

KvResult DrvCntDec(uint32_t slot, uint32_t app, uint32_t cnt, uint32_t keyType, uint32_t, const uint8_t *in,
                   uint32_t len, uint8_t *out, uint32_t *outLen)
{
    if ((keyType != 1 && keyType != 2) || !in || !len || !outLen)
        return KV_T2_ERR_ARG;
    CntScope s;
    Type2CntHalf *h = nullptr;
    KvResult rc = PrivateHalf(slot, app, cnt, keyType, &s, &h);
    if (rc != 0)
        return rc;
    if (h->isSm2 == 0)
        return Type2CmdTlvPrivOp(slot, s.AppId(), s.CntId(), keyType, in, len, out, outLen);
    if (h->isSm2 != 1)
        return KV_T2_ERR_UNSUPPORTED;
    // The cipher length is what follows X, Y and the hash: it must be at least one byte.
    if (len < kSm2MinCipher)
        return KV_T2_ERR_ARG;
    return Type2CmdTlvSm2Decrypt(slot, s.AppId(), s.CntId(), keyType, h->keyLen, in, len, out, outLen);
}

} // namespace type2
} // namespace kv
