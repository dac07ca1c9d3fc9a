// Signing with a container's private key on the card: the sign mode of a key,
// a digest signed by the card, and signing with confirmation on the token
// through hook entry 14.
#include "type1_keyref.h"

namespace {

constexpr uint8_t kSignAsGiven = 0x80;
constexpr uint32_t kMaxHash = 244;

// The card's signing byte of a key algorithm byte and a hash id.
// clang-format off
#define TYPE1_SIGN_CODES(X) \
    X(KV_T1_KEY_ALG_RSA, 0x80000002u, 0) \
    X(KV_T1_KEY_ALG_RSA, 0x80000003u, 1) \
    X(KV_T1_KEY_ALG_RSA, 0x80000004u, 2) \
    X(KV_T1_KEY_ALG_RSA, 0x80000005u, 3) \
    X(KV_T1_KEY_ALG_RSA, 0x80000001u, 4) \
    X(KV_T1_KEY_ALG_RSA, 0x80000007u, 5) \
    X(KV_T1_KEY_ALG_RSA, 0x800000FFu, 127) \
    X(KV_T1_KEY_ALG_SM2, 0x80000006u, 6) \
    X(KV_T1_KEY_ALG_SM2, 0x80000003u, 7)
// clang-format on

struct SignCode {
    uint8_t alg;
    uint32_t hashId;
    uint8_t code;
};
#define TYPE1_SIGN_CODE(alg, hashId, code) {alg, hashId, code},
constexpr SignCode kSignCodes[] = {TYPE1_SIGN_CODES(TYPE1_SIGN_CODE)};
#undef TYPE1_SIGN_CODE

KvResult SignCodeOf(uint8_t alg, uint32_t hashId, uint8_t *code)
{
    for (const SignCode &c : kSignCodes)
        if (c.alg == alg && c.hashId == hashId) {
            *code = c.code;
            return 0;
        }
    return KV_ERR_SLOT_PARAM;
}

KvResult PrivateKeyOf(uint32_t slot, uint32_t app, uint32_t cnt, uint32_t spec, BlkT1KeyRefTag *ref)
{
    BlkZuzEvaroCtxTag *ctx = nullptr;
    KvResult rc = Type1AppCtx(slot, app, &ctx);
    return rc != 0 ? rc : Type1KeyRefPrivate(ctx, cnt, spec, ref);
}

} // namespace

KvResult Type1DrvCntGetSignMode(uint32_t slot, uint32_t app, uint32_t cnt, uint32_t spec, uint32_t *mode)
{
    BlkZuzEvaroCtxTag *ctx = nullptr;
    BlkT1KeyRefTag ref = {};
    KvResult rc = Type1AppCtx(slot, app, &ctx);
    if (rc != 0 || (rc = Type1KeyRefPublic(ctx, cnt, spec, &ref)) != 0)
        return rc;
    if (!mode)
        return KV_ERR_SLOT_PARAM;
    if (ctx->u4CapFlag != 1)
        return KV_ERR_SLOT_NOT_SUPPORTED;
    uint32_t second = 0;
    if ((rc = FatCmdGetSignMode(slot, ref.u2PubRef, nullptr, &second)) != 0)
        return rc;
    *mode = second;
    return 0;
}

KvResult Type1DrvCntSignHash(uint32_t slot, uint32_t app, uint32_t cnt, uint32_t spec, uint32_t hashAlg,
                             const uint8_t *hash, uint32_t len, uint32_t flags, uint8_t *sig,
                             uint32_t *sigLen)
{
    BlkT1KeyRefTag ref = {};
    uint8_t code = 0;
    KvResult rc = PrivateKeyOf(slot, app, cnt, spec, &ref);
    if (rc != 0 || (rc = SignCodeOf(ref.u1Alg, hashAlg, &code)) != 0)
        return rc;
    if (len > kMaxHash)
        return KV_ERR_T1_PARAM;
    if ((len && !hash) || !sig || !sigLen)
        return KV_ERR_SLOT_PARAM;
    if (flags & 1)
        code |= kSignAsGiven;
    const uint32_t room = *sigLen;
    if ((rc = FatCmdSign(slot, ref.u2PriRef, code, hash, len, sig, sigLen)) != 0)
        return rc;
    // A card that keeps the signature answers the sign command with no data.
    if (*sigLen == 0) {
        *sigLen = room;
        rc = FatCmdSignResult(slot, sig, sigLen);
    }
    return rc;
}

KvResult Type1DrvCntSignTokenHash(uint32_t slot, uint32_t app, uint32_t cnt, uint32_t spec, void *hashCtx,
                                  uint32_t, uint32_t)
{
    BlkT1KeyRefTag ref = {};
    uint8_t code = 0;
    KvResult rc = PrivateKeyOf(slot, app, cnt, spec, &ref);
    if (rc != 0)
        return rc;
    auto *request = static_cast<BlkT1TokenSignTag *>(hashCtx);
    if (!request || !request->pParam || !request->pu1Sig || !request->pu4SigLen)
        return KV_ERR_SLOT_PARAM;
    if ((rc = SignCodeOf(ref.u1Alg, request->pParam->u4HashAlgId, &code)) != 0)
        return rc;
    PFN_T1SignConfirm sign = Type1Hook<PFN_T1SignConfirm>(14);
    if (!sign)
        return KV_ERR_INVALID_DATA;
    return sign(slot, ref.u2PriRef, ref.u1Alg, code, request->pParam, request->pu1Sig, request->pu4SigLen);
}
