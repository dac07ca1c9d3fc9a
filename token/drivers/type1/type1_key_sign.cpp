// Signing with a container's private key on the card: the card's signing
// codes, the sign mode of a key, a digest signed by the card, and signing
// with confirmation on the token through hook entry 14.
#include "type1_keyref.h"

#include <string.h>

namespace {

constexpr uint8_t kSignAsGiven = 0x80;
constexpr uint32_t kMaxHash = 244;
constexpr uint32_t kRawBlock = 0x800000FFu;
constexpr uint32_t kMaxBlock = 512; // RSA-4096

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

struct PrivateKey {
    uint16_t ref; // 0x9000 + n
    uint8_t alg;  // block algorithm byte
};

KvResult PrivateKeyOf(uint32_t slot, uint32_t app, uint32_t cnt, uint32_t spec, PrivateKey *key)
{
    BlkZuzEvaroCtxTag *ctx = nullptr;
    KvResult rc = Type1AppCtx(slot, app, &ctx);
    return rc != 0 ? rc : Type1ResolvePrivateKey(ctx, cnt, spec, &key->ref, &key->alg);
}

// A raw value that is itself a whole PKCS#1 type-1 block of the key's size
// (how CKM_RSA_X_509, and CKM_RSA_PKCS of data that is no DigestInfo, reach
// the card): the card pads what it signs, so it gets the data inside the
// block, and its padding makes the same block again. Other values stay as
// they are; *dataLen 0 means "not such a block".
KvResult DataOfWholeBlock(uint32_t slot, uint32_t app, uint32_t cnt, uint32_t spec, const uint8_t *value,
                          uint32_t len, uint8_t *data, uint32_t *dataLen)
{
    const uint32_t room = *dataLen;
    *dataLen = 0;
    if (len < 11 || value[0] != 0x00 || value[1] != 0x01)
        return 0;
    BlkZuzEvaroCtxTag *ctx = nullptr;
    BlkAsymKeyTag key;
    KvResult rc = Type1AppCtx(slot, app, &ctx);
    if (rc == 0)
        rc = Type1ReadContainerPubKey(ctx, cnt, spec, &key);
    if (rc != 0)
        return rc;
    if (key.algorithm != KV_ASYM_ALG_RSA || key.byteLen != len || len > kMaxBlock)
        return 0;
    // The padding removal writes up to the block's length.
    uint8_t whole[kMaxBlock];
    uint32_t got = 0;
    if (KvPaddingRemove(value, len, KV_PAD_PKCS1_TYPE1, len, whole, &got) == 0 && got <= room) {
        memcpy(data, whole, got);
        *dataLen = got;
    }
    return 0;
}

} // namespace

KvResult Type1SignCode(uint8_t keyAlg, uint32_t hashId, uint8_t *code)
{
    for (const SignCode &c : kSignCodes)
        if (c.alg == keyAlg && c.hashId == hashId) {
            *code = c.code;
            return 0;
        }
    return KV_ERR_SLOT_PARAM;
}

KvResult Type1DrvCntGetSignMode(uint32_t slot, uint32_t app, uint32_t cnt, uint32_t spec, uint32_t *mode)
{
    BlkZuzEvaroCtxTag *ctx = nullptr;
    uint32_t n = 0;
    KvResult rc = Type1AppCtx(slot, app, &ctx);
    if (rc != 0 || (rc = Type1ResolveKeySlot(ctx, cnt, spec, KV_T1_KB_PUB, nullptr, &n)) != 0)
        return rc;
    if (!mode)
        return KV_ERR_SLOT_PARAM;
    if (ctx->u4CapFlag != 1)
        return KV_ERR_SLOT_NOT_SUPPORTED;
    uint32_t second = 0;
    if ((rc = FatCmdGetSignMode(slot, KV_T1_PUB_FILE(n), nullptr, &second)) != 0)
        return rc;
    *mode = second;
    return 0;
}

KvResult Type1DrvCntSignHash(uint32_t slot, uint32_t app, uint32_t cnt, uint32_t spec, uint32_t hashAlg,
                             const uint8_t *hash, uint32_t len, uint32_t flags, uint8_t *sig,
                             uint32_t *sigLen)
{
    PrivateKey key = {};
    uint8_t code = 0;
    KvResult rc = PrivateKeyOf(slot, app, cnt, spec, &key);
    if (rc != 0 || (rc = Type1SignCode(key.alg, hashAlg, &code)) != 0)
        return rc;
    if ((len && !hash) || !sig || !sigLen)
        return KV_ERR_SLOT_PARAM;
    uint8_t inner[kMaxHash];
    uint32_t innerLen = sizeof(inner);
    if (hashAlg == kRawBlock) {
        if ((rc = DataOfWholeBlock(slot, app, cnt, spec, hash, len, inner, &innerLen)) != 0)
            return rc;
        if (innerLen > 0) {
            hash = inner;
            len = innerLen;
        }
    }
    if (len > kMaxHash)
        return KV_ERR_T1_PARAM;
    if (flags & 1)
        code |= kSignAsGiven;
    const uint32_t room = *sigLen;
    if ((rc = FatCmdSign(slot, key.ref, code, hash, len, sig, sigLen)) != 0)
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
    PrivateKey key = {};
    uint8_t code = 0;
    KvResult rc = PrivateKeyOf(slot, app, cnt, spec, &key);
    if (rc != 0)
        return rc;
    auto *request = static_cast<BlkT1TokenSignTag *>(hashCtx);
    if (!request || !request->pParam || !request->pu1Sig || !request->pu4SigLen)
        return KV_ERR_SLOT_PARAM;
    if ((rc = Type1SignCode(key.alg, request->pParam->u4HashAlgId, &code)) != 0)
        return rc;
    PFN_T1SignConfirm sign = Type1Hook<PFN_T1SignConfirm>(14);
    if (!sign)
        return KV_ERR_INVALID_DATA;
    return sign(slot, key.ref, key.alg, code, request->pParam, request->pu1Sig, request->pu4SigLen);
}
