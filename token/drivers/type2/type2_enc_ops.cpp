// Encryption on the host with a container's cached public key: raw or
// PKCS#1 type-2 RSA, and SM2 in one or several parts.
#include "drivers/type2/type2_keys_internal.h"

using namespace kv::type2;

namespace {

// C1 is the 64-byte curve point and C3 the 32-byte hash; C2, the rest of an SM2 ciphertext, is as
// long as the plaintext.
constexpr uint32_t kC1 = 64, kC3 = 32;
constexpr uint32_t kRsaBlockMax = 512;

KvResult EncryptRsa(const BlkAsymKeyTag &key, uint32_t raw, const uint8_t *in, uint32_t len, uint8_t *out,
                    uint32_t *outLen)
{
    uint32_t k = key.byteLen;
    // Bounds k before anything is put into block, which holds kRsaBlockMax bytes.
    if (k == 0 || k > kRsaBlockMax)
        return KV_T2_ERR_ARG;
    if (!out || *outLen < k)
        return KvGetReturnData(nullptr, k, out, outLen);
    uint8_t block[kRsaBlockMax];
    if (raw) {
        // Raw input is the whole RSA block, so it must be exactly as long as the modulus; nothing
        // is filled up here.
        if (len != k || !in)
            return KV_T2_ERR_ARG;
        memcpy(block, in, k);
    } else {
        uint32_t blockLen = k;
        if ((!in && len) || KvPadding(in, len, KV_PAD_PKCS1_TYPE2, k, block, &blockLen) != 0 || blockLen != k)
            return KV_T2_ERR_ARG;
    }
    const BlkAsymRsaBody &r = key.body.rsa;
    KvResult rc = KvRsaEnc(k, r.modulus, r.pubExp, r.pubExpLen, block, out);
    // Comes before rc is looked at, so the plaintext block is wiped whether or not the RSA call
    // succeeded.
    KvMemSafeClear(block, sizeof(block));
    if (rc != 0)
        return rc;
    *outLen = k;
    return 0;
}

// The part state lives in the container's Sm2Ctx and carries over from call to call. The final
// part of a message in several parts fills out and *outLen and still returns KV_T2_ERR_SM2_REST.
KvResult EncryptSm2(Type2DrvContext *ctx, uint32_t app, uint32_t cnt, const BlkAsymKeyTag &key,
                    uint32_t final, const uint8_t *in, uint32_t len, uint8_t *out, uint32_t *outLen)
{
    Sm2Ctx *c = Sm2CtxFind(ctx, app, cnt);
    if (!c)
        return KV_T2_ERR_NO_SM2_CTX;
    bool started = c->state.started != 0;
    // For 10 bytes: 106 as a whole message, 74 as the first of several parts, 10 in the middle, 42
    // as the last. The sum is 64 bits wide so that a len near the 32-bit limit cannot wrap.
    uint64_t need = uint64_t(len) + (final ? (started ? kC3 : kC1 + kC3) : (started ? 0 : kC1));
    if (need > 0xFFFFFFFFu)
        return KV_T2_ERR_ARG;
    // Returns before the state is touched, so the same part can be given again with a larger
    // buffer.
    if (!out || *outLen < need)
        return KvGetReturnData(nullptr, uint32_t(need), out, outLen);
    uint32_t got = *outLen;
    // A message in one part is encrypted whole, in the C1 || C3 || C2 layout.
    KvResult rc = final && !started ? KvSm2Enc(key.body.sm2.x, key.body.sm2.y, in, len, out, &got)
                                    : KvSm2EncEx(key.body.sm2.x, key.body.sm2.y, final ? 1 : 0, &c->state, in,
                                                 len, out, &got);
    // After the final part or a failure the next call begins a new message.
    if (final || rc != 0)
        memset(&c->state, 0, sizeof(c->state));
    if (rc != 0)
        return rc;
    *outLen = got;
    // The earlier parts are the caller's: their final part cannot be reordered here.
    return final && started ? KV_T2_ERR_SM2_REST : 0;
}

} // namespace

namespace kv {
namespace type2 {

// raw matters for RSA keys only and final for SM2 keys only; the key's algorithm picks the path.
KvResult DrvCntEnc(uint32_t slot, uint32_t app, uint32_t cnt, uint32_t keyType, uint32_t final, uint32_t raw,
                   const uint8_t *in, uint32_t len, uint8_t *out, uint32_t *outLen)
{
    if ((keyType != 1 && keyType != 2) || !outLen)
        return KV_T2_ERR_ARG;
    CntScope s;
    KvResult rc = BeginCnt(slot, app, cnt, &s);
    if (rc != 0)
        return rc;
    BlkAsymKeyTag key;
    memset(&key, 0, sizeof(key));
    if ((rc = Type2CntReadPubKey(s.ctx, app, cnt, s.cnt, keyType, &key)) != 0)
        return rc;
    if (key.algorithm == KV_ASYM_ALG_RSA)
        return EncryptRsa(key, raw, in, len, out, outLen);
    if (key.algorithm == KV_ASYM_ALG_SM2)
        return EncryptSm2(s.ctx, app, cnt, key, final, in, len, out, outLen);
    return KV_T2_ERR_UNSUPPORTED;
}

} // namespace type2
} // namespace kv
