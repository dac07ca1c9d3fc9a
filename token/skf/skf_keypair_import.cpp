// Key pairs that arrive enveloped become a container's exchange key. Type-2
// tokens take the envelope nearly as it comes. Type-1 tokens take only their
// own forms, so the host opens the envelope with the token's keys (the
// container's signature key unwraps the symmetric key, a token session key
// decrypts the private key) and wraps the private key again under a fresh
// random key; the private key is in host memory only within the call.
#include "skf/skf_app_common.h"
#include "skf/skf_functions.h"
#include "skf/skf_hooks.h"
#include "skf/skf_host_crypto.h"

#include "kvslotclient.h"

#include <string.h>

namespace {

using SkfEnvelopeParams = BlkEnvelopedKeyTag;

constexpr uint32_t kSpecExchange = 1;
constexpr uint32_t kSpecSign = 2;
constexpr uint32_t kAsymPadded = 1;
constexpr uint32_t kTokenKind1 = 1, kTokenKind2 = 2;
constexpr uint32_t kKeySourcePlain = 1;
constexpr uint32_t kDecrypt = 0, kEncrypt = 1;
constexpr uint32_t kSlotModeEcb = 0, kSlotModeCbc = 1;
// Algorithm codes of the envelopes a type-1 token takes.
constexpr uint32_t kEnvFlatSm2 = 0, kEnv3DesEcb = 1, kEnvSm4Ecb = 8;
// An RSA envelope whose encrypted private key is longer than this carries
// key form 1 (RSA-2048), else 0.
constexpr uint32_t kRsaForm1Above = 872;
constexpr uint32_t kMaxPrivateDer = 1420;
constexpr uint32_t kMaxSymmKey = 32;
constexpr uint32_t kMaxBlock = 16;
constexpr uint32_t kRewrapKey3Des = 24, kRewrapKeySm4 = 16;
constexpr uint32_t kMaxWrappedKey = 512; // an RSA-4096 signature key
constexpr uint32_t kSm2RawHead = 96;
// An envelope's SM2 ciphertext holds a symmetric key or, in the flat form,
// an SM2 private value or key pair: never more than this.
constexpr uint32_t kMaxEnvelopeCipher = 128;
constexpr uint32_t kSm2PrivateLen = 32;

// A plain session key of the token, destroyed when it goes out of scope.
class PlainKey {
public:
    PlainKey() = default;
    ~PlainKey()
    {
        if (key_)
            XSlotSKeyDestroy(key_);
    }
    PlainKey(const PlainKey &) = delete;
    PlainKey &operator=(const PlainKey &) = delete;

    KvResult Import(uint32_t owner, uint32_t alg, uint32_t mode, const uint8_t *key, uint32_t len)
    {
        BlkSKeyParamTag param;
        memset(&param, 0, sizeof(param));
        param.u4Size = KV_SKEY_PARAM_SIZE;
        param.u4Kind = kKeySourcePlain;
        param.u4Alg = alg;
        param.u4Mode = mode;
        alg_ = alg;
        mode_ = mode;
        return XSlotSKeyImport(owner, &param, key, len, &key_);
    }
    // One whole operation over in (update, then final) into out of capacity
    // bytes. CBC runs under an all-zero IV.
    KvResult Run(uint32_t direction, bool padding, const uint8_t *in, uint32_t len, uint8_t *out,
                 uint32_t capacity, uint32_t *outLen)
    {
        uint32_t block = 0;
        KvResult rc = SkfKeyBlockLen(alg_, &block);
        if (rc)
            return rc;
        BlkSKeyOpParamTag param;
        memset(&param, 0, sizeof(param));
        param.u4Alg = alg_;
        param.u4Direction = direction;
        param.u4Mode = mode_;
        param.u4Padding = padding ? 1 : 0;
        param.u4IvLen = mode_ == kSlotModeCbc ? block : 0;
        rc = XSlotSKeyOperationInit(key_, &param, nullptr);
        uint32_t done = capacity;
        if (rc == 0)
            rc = XSlotSKeyOperationUpdate(key_, in, len, out, &done);
        if (rc == 0 && done > capacity)
            rc = KV_SAR_BUFFER_TOO_SMALL;
        uint32_t rest = capacity - (rc == 0 ? done : 0);
        if (rc == 0)
            rc = XSlotSKeyOperationFinal(key_, out + done, &rest);
        if (rc == 0)
            *outLen = done + rest;
        return rc;
    }

private:
    uint64_t key_ = 0;
    uint32_t alg_ = 0;
    uint32_t mode_ = 0;
};

KvResult TokenKind(uint32_t slotId, uint32_t *kind)
{
    BlkTokenInfoTag info;
    memset(&info, 0, sizeof(info));
    info.u4Size = KV_TOKEN_INFO_SIZE;
    info.u4Version = KV_TOKEN_INFO_VERSION;
    KvResult rc = XSlotGetTokenInfo(slotId, &info);
    *kind = info.u4TokenType;
    KvMemSafeClear(&info, sizeof(info));
    if (rc == 0 && *kind != kTokenKind1 && *kind != kTokenKind2)
        rc = KV_SAR_INVALID_PARAM;
    return rc;
}

// The length a DER element at the start of der claims for itself (header
// included), read only from the len bytes there are; 0 when too short.
uint32_t DerElementLength(const uint8_t *der, uint32_t len)
{
    if (len < 4)
        return 0;
    if (der[1] == 0x82)
        return 4 + (uint32_t(der[2]) << 8 | der[3]);
    if (der[1] == 0x81)
        return 3 + der[2];
    return 2 + der[1];
}

// The import every path ends with: the exchange key from the envelope,
// unwrapped by the signature key.
KvResult Install(const SkfCntRec &cnt, const SkfEnvelopeParams &envelope, BlkAsymKeyTag *publicKey)
{
    KvResult rc = SkfKeyUsePreCheck(cnt.slotId, cnt.slotApp, kSkfUseEnvelopeImport);
    if (rc == 0)
        rc = XSlotCntEnvImportAsymKey2(cnt.slotCnt, kSpecExchange, kSpecSign, &envelope, publicKey);
    return rc;
}

// Type-1 RSA envelope: opens it in the host and wraps the private key again
// under a three-key 3DES key that the signature key wraps.
KvResult RsaRewrap(const SkfCntRec &cnt, ULONG symmAlg, const uint8_t *wrapped, uint32_t wrappedLen,
                   const uint8_t *encrypted, uint32_t encryptedLen)
{
    uint32_t alg = 0, mode = 0, keyAlg = 0, block = 0, keyLen = 0;
    KvResult rc = SkfSgdSymmToSlot(symmAlg, &alg, &mode);
    if (rc == 0)
        rc = SkfSgdSymmToKeyAlg(symmAlg, &keyAlg);
    if (rc == 0)
        rc = KvSymmGetInfo(keyAlg, &block, &keyLen) == KV_OK && block && keyLen ? 0 : KV_SAR_NOT_SUPPORTED;
    // The private key is decrypted into a buffer of fixed size.
    if (rc == 0 && (encryptedLen > kMaxPrivateDer || encryptedLen % block != 0))
        rc = KV_SAR_INDATA_LEN;
    if (rc == 0)
        rc = SkfKeyUsePreCheck(cnt.slotId, cnt.slotApp, kSkfUsePrivateKey);
    if (rc)
        return rc;

    uint8_t k[kMaxSymmKey], p[kMaxPrivateDer], k2[kRewrapKey3Des];
    uint8_t e[kMaxPrivateDer + kMaxBlock], w[kMaxWrappedKey];
    uint32_t kLen = sizeof(k), pLen = 0, eLen = 0, wLen = sizeof(w);
    rc = XSlotCntDec(cnt.slotCnt, kSpecSign, kAsymPadded, wrapped, wrappedLen, k, &kLen);
    if (rc == 0 && kLen != keyLen)
        rc = KV_SAR_INVALID_PARAM;
    {
        PlainKey session;
        if (rc == 0)
            rc = session.Import(cnt.slotCnt, alg, mode, k, kLen);
        if (rc == 0)
            rc = session.Run(kDecrypt, false, encrypted, encryptedLen, p, sizeof(p), &pLen);
    }
    // The DER private key runs as far as its own length says, within what
    // was decrypted.
    uint32_t derLen = rc == 0 ? DerElementLength(p, pLen) : 0;
    if (rc == 0 && derLen == 0)
        rc = KV_SAR_INDATA_LEN;
    if (rc == 0 && derLen < pLen)
        pLen = derLen;
    if (rc == 0)
        rc = KvGetRand(k2, sizeof(k2));
    if (rc == 0)
        rc = XSlotCntEnc(cnt.slotCnt, kSpecSign, kAsymPadded, k2, sizeof(k2), w, &wLen);
    if (rc == 0 && wLen > sizeof(w))
        rc = KV_SAR_BUFFER_TOO_SMALL;
    {
        PlainKey rewrap;
        if (rc == 0)
            rc = rewrap.Import(cnt.slotCnt, KV_SYMM_3DES_3KEY, kSlotModeEcb, k2, sizeof(k2));
        if (rc == 0)
            rc = rewrap.Run(kEncrypt, true, p, pLen, e, sizeof(e), &eLen);
    }
    KvMemSafeClear(k, sizeof(k));
    KvMemSafeClear(k2, sizeof(k2));
    KvMemSafeClear(p, sizeof(p));
    if (rc == 0) {
        SkfEnvelopeParams envelope;
        memset(&envelope, 0, sizeof(envelope));
        envelope.u4Selector = kEnv3DesEcb;
        envelope.u4Kind = eLen > kRsaForm1Above ? 1 : 0;
        envelope.pu1SessionKey = w;
        envelope.u4SessionKeyLen = wLen;
        envelope.pu1PriKey = e;
        envelope.u4PriKeyLen = eLen;
        rc = Install(cnt, envelope, nullptr);
    }
    KvMemSafeClear(e, sizeof(e));
    return rc;
}

// Type-1 SM2 envelope under a symmetric key: opens it in the host and wraps
// the private value again under a fresh SM4 key.
KvResult EccRewrap(const SkfCntRec &cnt, const SkfEnvelopedKeyBlob &blob, const uint8_t *raw, uint32_t rawLen,
                   BlkAsymKeyTag *publicKey)
{
    uint32_t alg = 0, mode = 0, keyAlg = 0, keyLen = 0;
    KvResult rc = SkfSgdSymmToSlot(blob.symmAlgId, &alg, &mode);
    if (rc == 0)
        rc = SkfSgdSymmToKeyAlg(blob.symmAlgId, &keyAlg);
    if (rc == 0)
        rc = KvSymmGetInfo(keyAlg, nullptr, &keyLen) == KV_OK && keyLen ? 0 : KV_SAR_NOT_SUPPORTED;
    if (rc == 0)
        rc = SkfKeyUsePreCheck(cnt.slotId, cnt.slotApp, kSkfUsePrivateKey);
    if (rc)
        return rc;

    uint8_t k[kMaxSymmKey], d[kSm2PrivateLen + kMaxBlock], k2[kRewrapKeySm4];
    uint8_t e[kSm2PrivateLen], w[kSm2RawHead + kMaxEnvelopeCipher];
    uint32_t kLen = sizeof(k), dLen = 0, eLen = 0, wLen = sizeof(w);
    rc = XSlotCntDec(cnt.slotCnt, kSpecSign, kAsymPadded, raw, rawLen, k, &kLen);
    if (rc == 0 && kLen != keyLen)
        rc = KV_SAR_INVALID_PARAM;
    {
        PlainKey session;
        if (rc == 0)
            rc = session.Import(cnt.slotCnt, alg, mode, k, kLen);
        if (rc == 0)
            rc = session.Run(kDecrypt, false,
                             blob.encryptedPriKey + sizeof(blob.encryptedPriKey) - kSm2PrivateLen,
                             kSm2PrivateLen, d, sizeof(d), &dLen);
    }
    if (rc == 0 && dLen != kSm2PrivateLen)
        rc = KV_SAR_INDATA_LEN;
    if (rc == 0)
        rc = KvGetRand(k2, sizeof(k2));
    {
        PlainKey rewrap;
        if (rc == 0)
            rc = rewrap.Import(cnt.slotCnt, KV_SYMM_SM4, kSlotModeEcb, k2, sizeof(k2));
        if (rc == 0)
            rc = rewrap.Run(kEncrypt, false, d, dLen, e, sizeof(e), &eLen);
    }
    if (rc == 0)
        rc = XSlotCntEnc(cnt.slotCnt, kSpecSign, kAsymPadded, k2, sizeof(k2), w, &wLen);
    if (rc == 0 && wLen > sizeof(w))
        rc = KV_SAR_BUFFER_TOO_SMALL;
    KvMemSafeClear(k, sizeof(k));
    KvMemSafeClear(k2, sizeof(k2));
    KvMemSafeClear(d, sizeof(d));
    if (rc == 0) {
        SkfEnvelopeParams envelope;
        memset(&envelope, 0, sizeof(envelope));
        envelope.u4Selector = kEnvSm4Ecb;
        envelope.u4Kind = KV_ENVELOPE_KIND_SM2;
        envelope.pu1SessionKey = w;
        envelope.u4SessionKeyLen = wLen;
        envelope.pu1PriKey = e;
        envelope.u4PriKeyLen = eLen;
        rc = Install(cnt, envelope, publicKey);
    }
    KvMemSafeClear(e, sizeof(e));
    return rc;
}

} // namespace

ULONG KvSKF_ImportRSAKeyPair(HCONTAINER hContainer, ULONG ulSymAlgId, BYTE *pbWrappedKey,
                             ULONG ulWrappedKeyLen, BYTE *pbEncryptedData, ULONG ulEncryptedDataLen)
{
    static const char kOp[] = "KvSKF_ImportRSAKeyPair";
    if (!pbWrappedKey || (ulWrappedKeyLen != 128 && ulWrappedKeyLen != 256) || !pbEncryptedData ||
        ulEncryptedDataLen == 0)
        return KV_SAR_INVALID_PARAM;
    uint32_t callLock = 0;
    SkfCntRec *cnt = nullptr;
    KvResult rc = SkfCheckCntForUse(SkfHandleValue(hContainer), &cnt, &callLock);
    uint32_t kind = 0;
    if (rc == 0)
        rc = TokenKind(cnt->slotId, &kind);
    if (rc)
        return SkfExit(kOp, rc, &callLock);
    if (kind == kTokenKind1) {
        rc = RsaRewrap(*cnt, ulSymAlgId, pbWrappedKey, ulWrappedKeyLen, pbEncryptedData, ulEncryptedDataLen);
        return SkfExit(kOp, rc, &callLock);
    }
    SkfEnvelopeParams envelope;
    memset(&envelope, 0, sizeof(envelope));
    rc = SkfSgdSymmToEnvAlg(ulSymAlgId, &envelope.u4Selector);
    envelope.u4Kind = ulEncryptedDataLen > kRsaForm1Above ? 1 : 0;
    envelope.pu1SessionKey = pbWrappedKey;
    envelope.u4SessionKeyLen = ulWrappedKeyLen;
    envelope.pu1PriKey = pbEncryptedData;
    envelope.u4PriKeyLen = ulEncryptedDataLen;
    if (rc == 0)
        rc = Install(*cnt, envelope, nullptr);
    return SkfExit(kOp, rc, &callLock);
}

ULONG KvSKF_ImportECCKeyPair(HCONTAINER hContainer, SkfEnvelopedKeyBlob *pEnvelopedKeyBlob)
{
    static const char kOp[] = "KvSKF_ImportECCKeyPair";
    const SkfEnvelopedKeyBlob *blob = pEnvelopedKeyBlob;
    // The private value is the last ulBits/8 bytes of a 64-byte field, and
    // the cipher blob carries at most a key pair.
    if (!blob || blob->bits != kSkfEccBits || blob->cipherBlob.cipherLen == 0 ||
        blob->cipherBlob.cipherLen > kMaxEnvelopeCipher)
        return SkfExit(kOp, KV_SAR_INVALID_PARAM, nullptr);
    uint32_t callLock = 0;
    SkfCntRec *cnt = nullptr;
    KvResult rc = SkfCheckCntForUse(SkfHandleValue(hContainer), &cnt, &callLock);
    uint32_t kind = 0;
    if (rc == 0)
        rc = TokenKind(cnt->slotId, &kind);
    if (rc)
        return SkfExit(kOp, rc, &callLock);

    const uint32_t cipherLen = blob->cipherBlob.cipherLen;
    uint8_t raw[kSm2RawHead + kMaxEnvelopeCipher];
    uint32_t rawLen = sizeof(raw);
    BlkAsymKeyTag publicKey;
    memset(&publicKey, 0, sizeof(publicKey));
    if (kind == kTokenKind1 && blob->symmAlgId == 0) {
        // The SM2 ciphertext carries the private key itself: x || y || C || hash.
        memcpy(raw, blob->cipherBlob.x + 32, 32);
        memcpy(raw + 32, blob->cipherBlob.y + 32, 32);
        memcpy(raw + 64, blob->cipherBlob.cipher, cipherLen);
        memcpy(raw + 64 + cipherLen, blob->cipherBlob.hash, 32);
        SkfEnvelopeParams envelope;
        memset(&envelope, 0, sizeof(envelope));
        envelope.u4Selector = kEnvFlatSm2;
        envelope.u4Kind = KV_ENVELOPE_KIND_SM2;
        envelope.pu1PriKey = raw;
        envelope.u4PriKeyLen = cipherLen + kSm2RawHead;
        rc = Install(*cnt, envelope, nullptr);
    } else {
        rc = SkfEccBlobToCipher(&blob->cipherBlob, raw, &rawLen);
        if (rc == 0)
            rc = SkfBlobToKey(&blob->pubKey, KV_SKF_BLOB_SM2, 0, &publicKey);
        if (rc == 0 && kind == kTokenKind1) {
            rc = EccRewrap(*cnt, *blob, raw, rawLen, &publicKey);
        } else if (rc == 0) {
            SkfEnvelopeParams envelope;
            memset(&envelope, 0, sizeof(envelope));
            rc = SkfSgdSymmToEnvAlg(blob->symmAlgId, &envelope.u4Selector);
            envelope.u4Kind = KV_ENVELOPE_KIND_SM2;
            envelope.pu1SessionKey = raw;
            envelope.u4SessionKeyLen = rawLen;
            envelope.pu1PriKey = blob->encryptedPriKey + sizeof(blob->encryptedPriKey) - kSm2PrivateLen;
            envelope.u4PriKeyLen = kSm2PrivateLen;
            if (rc == 0)
                rc = Install(*cnt, envelope, &publicKey);
        }
    }
    KvMemSafeClear(raw, sizeof(raw));
    return SkfExit(kOp, rc, &callLock);
}
