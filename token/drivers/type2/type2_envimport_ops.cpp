// Key pairs imported in envelopes: a symmetric key wrapped under one of the
// container's key pairs, and the private key enciphered under that key.
#include "drivers/type2/type2_creation.h"
#include "drivers/type2/type2_keys_internal.h"
#include "slot/kvslotapi.h"

using namespace kv::type2;

namespace {

// The envelope's symmetric algorithm (record value 1-8) as the host's id.
// clang-format off
#define KV_T2_ENVELOPE_ALGS(X) \
    X(1, KV_SYMM_3DES_3KEY) \
    X(2, KV_SYMM_3DES_2KEY) \
    X(3, KV_SYMM_SSF33) \
    X(4, KV_SYMM_SM1) \
    X(5, KV_SYMM_AES128) \
    X(6, KV_SYMM_AES192) \
    X(7, KV_SYMM_AES256) \
    X(8, KV_SYMM_SM4)
// clang-format on

constexpr uint32_t kCbcFlag = 0x80000000u;
constexpr uint32_t kKindRsa1024 = 0, kKindRsa2048 = 1, kKindRsa4096 = 2;
constexpr uint32_t kSm2CipherHead = 96; // X, Y and the hash before the cipher bytes
constexpr uint32_t kSm2PrivMax = 64;

uint32_t EnvelopeSymmId(uint32_t value)
{
    switch (value) {
#define KV_T2_ENV_CASE(v, id) \
    case v:                   \
        return id;
        KV_T2_ENVELOPE_ALGS(KV_T2_ENV_CASE)
#undef KV_T2_ENV_CASE
    default:
        return 0;
    }
}

// The card's algorithm word of an envelope: CBC (from a zero IV) when bit 31
// of the record's value is set, else ECB.
uint32_t EnvelopeCardAlg(uint32_t value)
{
    uint32_t id = EnvelopeSymmId(value & ~kCbcFlag);
    return id ? Type2MapCipherId(id, (value & kCbcFlag) ? 1 : 0) : 0;
}

uint32_t RsaBitsOfKind(uint32_t kind)
{
    return kind == kKindRsa1024 ? 1024 : kind == kKindRsa2048 ? 2048 : kind == kKindRsa4096 ? 4096 : 0;
}

// The SM2 envelope record: the public key and the wrapped key (X || Y || HASH
// || cipher) go in as GM/T 0016 blobs.
KvResult BuildSm2Envelope(const BlkEnvelopedKeyTag *env, const BlkAsymKeyTag *pub, uint32_t cardAlg,
                          Type2EnvelopedKey *out)
{
    if (!pub || pub->algorithm != KV_ASYM_ALG_SM2 || pub->byteLen != 32)
        return KV_T2_ERR_ARG;
    uint32_t wrappedLen = env->u4SessionKeyLen;
    // A cipher shorter than one byte would make its length underflow.
    if (!env->pu1SessionKey || wrappedLen <= kSm2CipherHead || wrappedLen - kSm2CipherHead > KV_T2_SKEY_MAX)
        return KV_T2_ERR_ARG;
    if (!env->pu1PriKey || env->u4PriKeyLen == 0 || env->u4PriKeyLen > kSm2PrivMax)
        return KV_T2_ERR_ARG;
    memset(out, 0, sizeof(*out));
    out->version = 1;
    out->symmAlg = cardAlg;
    out->bits = pub->byteLen * 8;
    memcpy(out->encPrivKey, env->pu1PriKey, env->u4PriKeyLen);
    if (SkfKeyToBlob(pub, KV_SKF_BLOB_SM2, 0, &out->pub) != 0 ||
        SkfEccCipherToBlob(env->pu1SessionKey, wrappedLen, &out->wrapped.blob) != 0)
        return KV_T2_ERR_ARG;
    return 0;
}

// A given RSA public key must be the one the envelope announces.
bool RsaPublicFits(const BlkAsymKeyTag *pub, uint32_t bits)
{
    return !pub || (pub->algorithm == KV_ASYM_ALG_RSA && pub->byteLen == bits / 8 &&
                    pub->body.rsa.pubExpLen >= 1 && pub->body.rsa.pubExpLen <= 4);
}

} // namespace

namespace kv {
namespace type2 {

KvResult DrvCntEnvImportAsymKey(uint32_t slot, uint32_t app, uint32_t cnt, uint32_t keyType, uint32_t usage,
                                const BlkEnvelopedKeyTag *env, BlkAsymKeyTag *pub)
{
    if ((keyType != 1 && keyType != 2) || !env)
        return KV_T2_ERR_ARG;
    CntScope s;
    KvResult rc = BeginCnt(slot, app, cnt, &s);
    if (rc == 0)
        rc = Type2CreationStep(s.ctx, s.app, s.cnt->name, s.cnt, 0, keyType);
    if (rc != 0)
        return rc;
    uint32_t cardAlg = EnvelopeCardAlg(env->u4Selector);
    bool sm2 = env->u4Kind == KV_ENVELOPE_KIND_SM2;
    uint32_t bits = sm2 ? 256 : RsaBitsOfKind(env->u4Kind);
    if (!cardAlg || !bits)
        return KV_T2_ERR_ARG;
    if ((rc = CheckFamily(s.cnt, keyType, sm2 ? 1 : 0)) != 0)
        return rc;
    if (sm2) {
        Type2EnvelopedKey record;
        if ((rc = BuildSm2Envelope(env, pub, cardAlg, &record)) != 0)
            return rc;
        rc = SettleBeforeAdding(slot, &s);
        if (rc == 0 && keyType == 2)
            rc = Type2CmdImportEnvSm2Tlv(slot, s.AppId(), s.CntId(), keyType, usage, cardAlg, &record);
        else if (rc == 0)
            rc = Type2CmdImportEnvSm2(slot, s.AppId(), s.CntId(), KV_SKF_BLOB_SM2, cardAlg, &record);
        KvMemSafeClear(&record, sizeof(record));
    } else {
        if (!RsaPublicFits(pub, bits) || !env->pu1SessionKey || !env->pu1PriKey)
            return KV_T2_ERR_ARG;
        if ((rc = SettleBeforeAdding(slot, &s)) != 0)
            return rc;
        if (bits == 4096 || keyType == 2)
            rc = Type2CmdImportEnvRsaTlv(slot, s.AppId(), s.CntId(), keyType, usage, cardAlg,
                                         env->pu1SessionKey, env->u4SessionKeyLen, bits, env->pu1PriKey,
                                         env->u4PriKeyLen);
        else
            rc = Type2CmdImportEnvRsa(slot, s.AppId(), s.CntId(), cardAlg, env->pu1SessionKey,
                                      env->u4SessionKeyLen, bits, env->pu1PriKey, env->u4PriKeyLen);
    }
    if (rc != 0)
        return rc;
    BlkAsymKeyTag key;
    memset(&key, 0, sizeof(key));
    if (pub)
        memcpy(&key, pub, KV_ASYM_PUBLIC_PART_SIZE);
    else if ((rc = Type2CmdExportPubKey(slot, s.AppId(), s.CntId(), keyType, &key)) != 0)
        return rc;
    if (key.algorithm == KV_ASYM_ALG_SM2)
        memset(key.body.sm2.d, 0, sizeof(key.body.sm2.d));
    if (key.byteLen != bits / 8)
        return KV_T2_ERR_ANSWER; // the card holds a key of another size than the envelope announced
    RecordKey(s.cnt, keyType, &key, 1);
    if (sm2 && (rc = Sm2CtxPut(s.ctx, app, cnt, keyType)) != 0)
        return rc;
    return Type2PublishChange(s.ctx, KV_T2_CHANGE_CONTENT);
}

} // namespace type2
} // namespace kv
