// Signature verification on the host with a caller's public key; the token
// is not touched.
#include "drivers/type2/type2_keys_internal.h"

using namespace kv::type2;

namespace {

constexpr uint32_t kRsaBlockMax = 512;
constexpr uint32_t kSm2Len = 32;
constexpr uint32_t kDigestMax = 64;
constexpr uint32_t kDigestInfoMax = 19;

// Both RSA paths pass through this first. The list of lengths keeps byteLen within VerifyRawRsa's
// kRsaBlockMax buffer, so a new key size must change both.
bool RsaKeyUsable(const BlkAsymKeyTag *key)
{
    uint32_t k = key->byteLen;
    return (k == 128 || k == 256 || k == 512) && key->body.rsa.pubExpLen >= 1 && key->body.rsa.pubExpLen <= 4;
}

KvResult VerifyRsa(const BlkAsymKeyTag *key, const uint8_t *data, uint32_t len, const uint8_t *sig,
                   uint32_t sigLen)
{
    // Every nonzero answer of KvRsaVerify becomes KV_ERR_VERIFY, so a caller cannot tell a bad
    // signature from a failed computation.
    const BlkAsymRsaBody &r = key->body.rsa;
    return KvRsaVerify(key->byteLen, r.modulus, r.pubExp, r.pubExpLen, data, len, sig, sigLen) == 0
               ? 0
               : KV_ERR_VERIFY;
}

// A raw block: the public operation's last bytes are the data. Any signature
// other than one of the key's length is refused, whatever its content.
KvResult VerifyRawRsa(const BlkAsymKeyTag *key, const uint8_t *data, uint32_t len, const uint8_t *sig,
                      uint32_t sigLen)
{
    uint32_t k = key->byteLen;
    // KvRsaEnc is given no length for sig, so it must be exactly k bytes. A len above k would
    // start the comparison before block, and a len of 0 would match whatever the signature.
    if (sigLen != k || len > k || len == 0)
        return KV_ERR_VERIFY;
    uint8_t block[kRsaBlockMax];
    const BlkAsymRsaBody &r = key->body.rsa;
    if (KvRsaEnc(k, r.modulus, r.pubExp, r.pubExpLen, sig, block) != 0)
        return KV_ERR_VERIFY;
    return memcmp(block + k - len, data, len) == 0 ? 0 : KV_ERR_VERIFY;
}

KvResult VerifySm2(const BlkAsymKeyTag *key, const uint8_t *digest, const uint8_t *sig, uint32_t sigLen)
{
    // The signature is two 32-byte halves, handed on as bare pointers, so any length but 64 is
    // refused before either is read.
    if (sigLen != 2 * kSm2Len)
        return KV_ERR_VERIFY;
    return KvSm2Verify(key->body.sm2.x, key->body.sm2.y, digest, sig, sig + kSm2Len) == 0 ? 0 : KV_ERR_VERIFY;
}

// The digest of the record's data: from its chaining state when one is given,
// else for an SM2 key with useZ behind the signer's Z value.
KvResult DigestOf(const BlkAsymKeyTag *key, const Type2VerifyDataParam *p, uint8_t *digest,
                  uint32_t *digestLen)
{
    uint32_t block = 0, state = 0;
    // KvHashFinal is not told the size of digest, so a hash longer than the caller's kDigestMax
    // bytes is refused here.
    if (KvHashGetParam(p->hashAlg, &block, &state, digestLen) != 0 || *digestLen == 0 ||
        *digestLen > kDigestMax)
        return KV_T2_ERR_ARG;
    // Null data is accepted only with a length of 0. The userIdLen limit keeps the copy into id
    // within bounds.
    if ((!p->data && p->len) || p->userIdLen > KV_T2_USER_ID_MAX)
        return KV_T2_ERR_ARG;
    BlkHashCtxTag *h = nullptr;
    KvResult rc = KvHashInit(&h, nullptr, p->hashAlg);
    if (rc != 0)
        return rc;
    // A chaining state takes precedence: with one given, useZ and the user id have no effect on
    // the digest.
    if (p->midState) {
        rc = KvHashSetMidValue(h, p->midState, p->midCount);
    } else if (key->algorithm == KV_ASYM_ALG_SM2 && p->useZ == 1) {
        // The extra zeroed byte keeps the id terminated even at full length, since KvSm2GetZa
        // takes no length.
        char id[KV_T2_USER_ID_MAX + 1] = {};
        memcpy(id, p->userId, p->userIdLen);
        uint8_t z[kSm2Len];
        rc = KvSm2GetZa(id, key->body.sm2.x, key->body.sm2.y, z);
        if (rc == 0)
            rc = KvHashUpdate(h, z, sizeof(z));
    }
    if (rc == 0 && p->len)
        rc = KvHashUpdate(h, p->data, p->len);
    if (rc == 0)
        rc = KvHashFinal(h, digest);
    // Once KvHashInit has succeeded, later failures only set rc and fall through, so the context
    // is released on every path.
    KvHashRelease(h);
    return rc;
}

} // namespace

namespace kv {
namespace type2 {

KvResult DrvVerifySignHash(uint32_t, const BlkAsymKeyTag *key, uint32_t hashAlg, const uint8_t *digest,
                           uint32_t len, const uint8_t *sig, uint32_t sigLen)
{
    if (!key || !digest || !sig)
        return KV_T2_ERR_ARG;
    if (key->algorithm == KV_ASYM_ALG_RSA) {
        if (!RsaKeyUsable(key))
            return KV_T2_ERR_ARG;
        // hashAlg serves only to choose the raw comparison. Otherwise the caller's bytes go to
        // KvRsaVerify as given, with no prefix added, unlike in DrvVerifySignData.
        if (hashAlg == KV_HASH_HELD_STATE)
            return VerifyRawRsa(key, digest, len, sig, sigLen);
        return VerifyRsa(key, digest, len, sig, sigLen);
    }
    if (key->algorithm == KV_ASYM_ALG_SM2) {
        if (key->byteLen != kSm2Len || len != kSm2Len)
            return KV_T2_ERR_ARG;
        return VerifySm2(key, digest, sig, sigLen);
    }
    return KV_T2_ERR_UNSUPPORTED;
}

KvResult DrvVerifySignData(uint32_t, const BlkAsymKeyTag *key, void *param, const uint8_t *sig,
                           uint32_t sigLen)
{
    if (!key || !param || !sig)
        return KV_T2_ERR_ARG;
    if (key->algorithm != KV_ASYM_ALG_RSA && key->algorithm != KV_ASYM_ALG_SM2)
        return KV_T2_ERR_UNSUPPORTED;
    const Type2VerifyDataParam *p = static_cast<const Type2VerifyDataParam *>(param);
    uint8_t digest[kDigestMax];
    uint32_t digestLen = 0;
    KvResult rc = DigestOf(key, p, digest, &digestLen);
    if (rc != 0)
        return rc;
    if (key->algorithm == KV_ASYM_ALG_SM2) {
        // The digest's length is known only after hashing: a 20-byte hash, for instance, is
        // refused here.
        if (key->byteLen != kSm2Len || digestLen != kSm2Len)
            return KV_T2_ERR_ARG;
        return VerifySm2(key, digest, sig, sigLen);
    }
    if (!RsaKeyUsable(key))
        return KV_T2_ERR_ARG;
    if (sigLen != key->byteLen)
        return KV_ERR_VERIFY;
    uint8_t info[kDigestInfoMax + kDigestMax];
    // The first call only asks for the prefix length, which is checked before the second writes
    // it. A 19-byte prefix and a 32-byte digest give 51 bytes of the 83 in info.
    uint32_t prefix = KvHashGetOid(p->hashAlg, nullptr);
    if (prefix > kDigestInfoMax)
        return KV_T2_ERR_ARG;
    KvHashGetOid(p->hashAlg, info);
    memcpy(info + prefix, digest, digestLen);
    return VerifyRsa(key, info, prefix + digestLen, sig, sigLen);
}

} // namespace type2
} // namespace kv
