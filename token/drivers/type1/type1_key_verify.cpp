// Signature checks on the host with a caller's public key (the token is not
// touched), and temporary key pairs made by the card.
#include "type1_keyref.h"

namespace {

// An SM2 signature is two 32-byte halves back to back, so only 64 bytes over a 32-byte digest can
// match.
constexpr uint32_t kSm2Digest = 32, kSm2Half = 32;

} // namespace

// Malformed arguments or key fields give KV_ERR_SLOT_PARAM, while a digest or signature of
// unusable length counts as a failed check, KV_ERR_VERIFY.
KvResult Type1DrvVerifySignHash(uint32_t, const BlkAsymKeyTag *key, uint32_t, const uint8_t *digest,
                                uint32_t len, const uint8_t *sig, uint32_t sigLen)
{
    if (!key || (len && !digest) || (sigLen && !sig))
        return KV_ERR_SLOT_PARAM;
    if (key->algorithm == KV_ASYM_ALG_RSA) {
        // The lengths come from the caller's record, so they are bounded before the modulus and
        // exponent are read by them.
        if (key->byteLen == 0 || key->byteLen > sizeof(key->body.rsa.modulus) ||
            key->body.rsa.pubExpLen == 0 || key->body.rsa.pubExpLen > 4)
            return KV_ERR_SLOT_PARAM;
        // With a 2048-bit key byteLen is 256, so a 128-byte signature fails here without any RSA
        // work.
        if (sigLen != key->byteLen || len == 0)
            return KV_ERR_VERIFY;
        return KvRsaVerify(key->byteLen, key->body.rsa.modulus, key->body.rsa.pubExp, key->body.rsa.pubExpLen,
                           digest, len, sig, sigLen);
    }
    if (key->algorithm == KV_ASYM_ALG_SM2) {
        if (len != kSm2Digest || sigLen != 2 * kSm2Half)
            return KV_ERR_VERIFY;
        return KvSm2Verify(key->body.sm2.x, key->body.sm2.y, digest, sig, sig + kSm2Half);
    }
    return KV_ERR_SLOT_NOT_SUPPORTED;
}

// The check itself runs in a hook chosen by key algorithm; hashObject must point to a
// BlkT1SignParamTag, as the cast below relies on it.
KvResult Type1DrvVerifySignData(uint32_t, const BlkAsymKeyTag *key, void *hashObject, const uint8_t *sig,
                                uint32_t sigLen)
{
    if (!key || !hashObject)
        return KV_ERR_SLOT_PARAM;
    // Entry 0 marks an algorithm with no verify hook.
    uint32_t entry = key->algorithm == KV_ASYM_ALG_RSA ? 15 : key->algorithm == KV_ASYM_ALG_SM2 ? 16 : 0;
    if (entry == 0)
        return KV_ERR_SLOT_NOT_SUPPORTED;
    PFN_T1Verify verify = Type1Hook<PFN_T1Verify>(entry);
    if (!verify)
        return KV_ERR_INVALID_DATA;
    return verify(nullptr, key, static_cast<const BlkT1SignParamTag *>(hashObject), sig, sigLen);
}

KvResult Type1DrvGenTempAsymKey(uint32_t slot, uint32_t alg, uint32_t bits, BlkAsymKeyTag *key)
{
    BlkZuzEvaroCtxTag *ctx = nullptr;
    // The context is fetched only so that a slot without one fails before the card is asked.
    KvResult rc = Type1GetCtx(slot, &ctx);
    if (rc != 0)
        return rc;
    if (!key)
        return KV_ERR_SLOT_PARAM;
    uint8_t code = 0x01;
    // RSA sizes other than 1024 and 4096, such as 2048, get 0x30; other algorithms keep 0x01.
    if (alg == KV_ASYM_ALG_RSA)
        code = bits == 1024 ? 0x10 : bits == 4096 ? 0x38 : 0x30;
    return FatCmdGenKey(slot, 0, 0, code, 0, key);
}
