// Signing with a container's private key: from data hashed in the token,
// from a digest or DigestInfo the caller made, and from a hash handle.
// SKF_RSASignData and SKF_ECCSignData call the Slot API directly and ask for
// the user PIN in a dialog when none is cached.
#include "skf/skf_sign.h"

#include "skf/skf_app_common.h"
#include "skf/skf_functions.h"
#include "skf/skf_hooks.h"

#include "kvslot.h"
#include "kvslotclient.h"

#include <string.h>

namespace {

constexpr ULONG kRsaSha1 = 0x00010002;
constexpr ULONG kRsaSha256 = 0x00010004;
constexpr ULONG kSm2Sm3 = 0x00020201;
constexpr uint32_t kKeyAlgRsa = 0;
constexpr uint32_t kKeyAlgSm2 = 1;
constexpr uint32_t kEccBlobSize = sizeof(SkfEccSignatureBlob);
constexpr uint32_t kSm2Raw = 64;
constexpr uint32_t kSm2Half = 32;
constexpr uint32_t kSignRoom = 1024;
constexpr uint32_t kEccSignRoom = 256;
constexpr uint32_t kRsaPadding = 11;
// The longest raw value a type-1 card signs.
constexpr uint32_t kType1RawMax = 244;
constexpr uint32_t kPinUser = 1;
constexpr uint32_t kUiModeDialog = 1;
constexpr uint32_t kUiOperationSign = 3;
// The Slot API's answer for data or a finish given to a finished hash object.
constexpr KvResult kSlotHashFinished = 0xE060300B;

// A Slot hash object released when it goes out of scope; direct says whether
// it was made through the Slot API itself or its client.
class SlotHash {
public:
    explicit SlotHash(bool direct) : direct_(direct) {}
    ~SlotHash() { Released(0); }
    // Releases the object now, while the call still holds the token (once
    // it let go, the release would wait for whichever program took it), and
    // passes the call's result on.
    KvResult Released(KvResult rc)
    {
        if (made_)
            direct_ ? SlotHashRelease(hash_) : XSlotHashRelease(hash_);
        made_ = false;
        return rc;
    }
    SlotHash(const SlotHash &) = delete;
    SlotHash &operator=(const SlotHash &) = delete;
    KvResult Init(uint32_t slotId, uint32_t hashId)
    {
        KvResult rc = direct_ ? SlotHashInit(slotId, hashId, &hash_) : XSlotHashInit(slotId, hashId, &hash_);
        made_ = rc == 0;
        return rc;
    }
    uint32_t Handle() const { return hash_; }

private:
    bool direct_;
    bool made_ = false;
    uint32_t hash_ = 0;
};

// r and s of a raw 64-byte SM2 signature into the blob's right-aligned fields.
void PutEccSignature(const uint8_t *raw, SkfEccSignatureBlob *blob)
{
    memset(blob, 0, sizeof(*blob));
    memcpy(blob->r + sizeof(blob->r) - kSm2Half, raw, kSm2Half);
    memcpy(blob->s + sizeof(blob->s) - kSm2Half, raw + kSm2Half, kSm2Half);
}

// The signing checks of the signing-from-data functions, then the cached user
// PIN or, without one, the PIN dialog for the application holding the key.
KvResult SignPrecheck(const SkfCntRec &cnt, uint32_t hashId, uint32_t slotHash)
{
    KvResult rc = SkfHookCheckSignOp(cnt.slotId, cnt.slotApp, cnt.slotCnt, kSkfSpecSign, hashId, slotHash);
    if (rc)
        return rc;
    if (SkfHookCachePinVerify(cnt.slotId, cnt.slotApp, kSkfUseSign) == 0)
        return 0;
    BlkUiVerifyModeTag mode = {kUiModeDialog, kUiOperationSign};
    return SlotUiVerifyPin(cnt.slotApp, kPinUser, &mode);
}

// A raw value in the PKCS#1 type-1 block of the key's size, in place: a
// type-2 token signs a block of the key's size as it is given, a type-1 card
// takes the value out of it and pads it the same way again.
KvResult PadRawValue(uint8_t *data, uint32_t *len, uint32_t keyBytes)
{
    uint8_t block[kSkfSignDataMax];
    uint32_t blockLen = keyBytes;
    if (keyBytes > sizeof(block) ||
        KvPadding(data, *len, KV_PAD_PKCS1_TYPE1, keyBytes, block, &blockLen) != 0 || blockLen != keyBytes)
        return KV_SAR_INVALID_PARAM;
    memcpy(data, block, blockLen);
    *len = blockLen;
    KvMemSafeClear(block, sizeof(block));
    return 0;
}

// The signing algorithm must fit the container's signature key.
bool KeyFits(const BlkCntKeyInfoTag &key, uint32_t keyType, uint32_t hashId)
{
    if (key.u4Alg == kKeyAlgRsa)
        return keyType == KV_ASYM_RSA;
    if (key.u4Alg == kKeyAlgSm2)
        return keyType == KV_ASYM_SM2 && hashId == KV_HASH_SM3;
    return false;
}

} // namespace

ULONG KvSKF_SignData(ULONG ulAlgID, HCONTAINER hContainer, BYTE *pbData, ULONG ulDataLen, BYTE *pbSignature,
                     ULONG *pulSignLen)
{
    static const char kOp[] = "KvSKF_SignData";
    if ((ulAlgID != kRsaSha1 && ulAlgID != kRsaSha256 && ulAlgID != kSm2Sm3) || ulDataLen == 0 || !pbData ||
        !pulSignLen)
        return SkfExit(kOp, KV_SAR_INVALID_PARAM, nullptr);
    uint32_t callLock = 0;
    SkfCntRec *cnt = nullptr;
    KvResult rc = SkfCheckCntForUse(SkfHandleValue(hContainer), &cnt, &callLock);
    BlkCntInfoTag info;
    memset(&info, 0, sizeof(info));
    if (rc == 0)
        rc = XSlotCntGetInfo(cnt->slotCnt, &info);
    uint32_t keyType = 0, hashId = 0;
    if (rc == 0)
        rc = SkfSgdSignAlgToSlot(ulAlgID, &keyType, &hashId);
    if (rc == 0 && !KeyFits(info.blkSignKey, keyType, hashId))
        rc = KV_SAR_INVALID_PARAM;
    if (rc)
        return SkfExit(kOp, rc, &callLock);
    bool sm2 = keyType == KV_ASYM_SM2;

    SlotHash hash(false);
    rc = hash.Init(cnt->slotId, hashId);
    if (rc == 0)
        rc = XSlotHashData(hash.Handle(), pbData, ulDataLen, 1);
    uint32_t sigLen = 0;
    if (rc == 0)
        rc = XSlotCntSignHash(cnt->slotCnt, kSkfSpecSign, hash.Handle(), nullptr, &sigLen);
    if (rc)
        return SkfExit(kOp, hash.Released(rc), &callLock);
    const uint32_t needed = sm2 ? kEccBlobSize : sigLen;
    if (!pbSignature || *pulSignLen < needed) {
        *pulSignLen = needed;
        return SkfExit(kOp, hash.Released(pbSignature ? KV_SAR_BUFFER_TOO_SMALL : 0), &callLock);
    }
    if (PFN_SkfHookSignCheck check = g_blkSkfHook.SkfHookSignData) {
        rc = check(cnt->slotId, cnt->slotApp, cnt->slotCnt, kSkfSpecSign, hashId, hash.Handle());
        if (rc)
            return SkfExit(kOp, hash.Released(rc), &callLock);
    }
    uint8_t signature[kSignRoom] = {};
    sigLen = sizeof(signature);
    rc = XSlotCntSignHash(cnt->slotCnt, kSkfSpecSign, hash.Handle(), signature, &sigLen);
    if (rc == 0 && sm2 && sigLen < kSm2Raw)
        rc = KV_SAR_INVALID_PARAM;
    if (rc == 0 && sm2) {
        PutEccSignature(signature, reinterpret_cast<SkfEccSignatureBlob *>(pbSignature));
        *pulSignLen = kEccBlobSize;
    } else if (rc == 0) {
        if (*pulSignLen < sigLen || sigLen > sizeof(signature)) {
            *pulSignLen = sigLen;
            rc = KV_SAR_BUFFER_TOO_SMALL;
        } else {
            memcpy(pbSignature, signature, sigLen);
            *pulSignLen = sigLen;
        }
    }
    return SkfExit(kOp, hash.Released(rc), &callLock);
}

ULONG KvSKF_RSASignData(HCONTAINER hContainer, BYTE *pbData, ULONG ulDataLen, BYTE *pbSignature,
                        ULONG *pulSignLen)
{
    static const char kOp[] = "SKF_RSASignDataTolven";
    if (!hContainer || !pbData || !pulSignLen || ulDataLen == 0 || ulDataLen > kSkfSignDataMax)
        return SkfExit(kOp, KV_SAR_INVALID_PARAM, nullptr);
    uint8_t data[kSkfSignDataMax];
    memcpy(data, pbData, ulDataLen);
    uint32_t dataLen = ulDataLen;
    uint32_t hashId = SkfDigestInfoStrip(data, &dataLen);

    uint32_t callLock = 0;
    SkfCntRec *cnt = nullptr;
    KvResult rc = SkfCheckCntForUse(SkfHandleValue(hContainer), &cnt, &callLock);
    BlkCntInfoTag info;
    memset(&info, 0, sizeof(info));
    if (rc == 0)
        rc = SlotCntGetInfo(cnt->slotCnt, &info);
    if (rc == 0 && info.blkSignKey.u4Bits / 8 < dataLen + kRsaPadding)
        rc = KV_SAR_INVALID_PARAM;
    // The type-1 card pads what it signs and takes no longer raw value.
    uint32_t kind = 0;
    if (rc == 0 && hashId == KV_HASH_HELD_STATE && dataLen > kType1RawMax)
        rc = SkfTokenKind(cnt->slotId, &kind);
    if (rc == 0 && kind == kSkfTokenKind1)
        rc = KV_SAR_INVALID_PARAM;
    if (rc == 0 && hashId == KV_HASH_HELD_STATE)
        rc = PadRawValue(data, &dataLen, info.blkSignKey.u4Bits / 8);
    uint8_t record[kSkfHashRecordSize];
    if (rc == 0)
        rc = SkfHashValueRecord(hashId, data, dataLen, record);
    SlotHash hash(true);
    if (rc == 0)
        rc = hash.Init(cnt->slotId, hashId);
    if (rc == 0)
        rc = SlotHashSetValue(hash.Handle(), record);
    // A length query neither checks nor asks for the PIN, and neither does a
    // buffer too short for the signature.
    uint32_t needed = 0;
    if (rc == 0)
        rc = SlotCntSignHash(cnt->slotCnt, kSkfSpecSign, hash.Handle(), nullptr, &needed);
    const bool sign = rc == 0 && pbSignature && *pulSignLen >= needed;
    if (rc == 0 && !sign) {
        *pulSignLen = needed;
        rc = pbSignature ? KV_SAR_BUFFER_TOO_SMALL : 0;
    }
    if (sign)
        rc = SignPrecheck(*cnt, hashId, hash.Handle());
    if (sign && rc == 0)
        rc = SlotCntSignHash(cnt->slotCnt, kSkfSpecSign, hash.Handle(), pbSignature, pulSignLen);
    KvMemSafeClear(data, sizeof(data));
    KvMemSafeClear(record, sizeof(record));
    return SkfExit(kOp, hash.Released(rc), &callLock);
}

ULONG KvSKF_ECCSignData(HCONTAINER hContainer, BYTE *pbData, ULONG ulDataLen, SkfEccSignatureBlob *pSignature)
{
    static const char kOp[] = "SKF_ECCSignDataTolven";
    if (!hContainer || !pbData || !pSignature || ulDataLen != kSm2Half)
        return SkfExit(kOp, KV_SAR_INVALID_PARAM, nullptr);
    uint32_t callLock = 0;
    SkfCntRec *cnt = nullptr;
    KvResult rc = SkfCheckCntForUse(SkfHandleValue(hContainer), &cnt, &callLock);
    SlotHash hash(true);
    if (rc == 0)
        rc = hash.Init(cnt->slotId, KV_HASH_SM3);
    // The caller has hashed Z and the message already.
    if (rc == 0)
        rc = SlotHashSetValue(hash.Handle(), pbData);
    if (rc == 0)
        rc = SignPrecheck(*cnt, KV_HASH_SM3, hash.Handle());
    uint8_t raw[kEccSignRoom] = {};
    uint32_t rawLen = sizeof(raw);
    if (rc == 0)
        rc = SlotCntSignHash(cnt->slotCnt, kSkfSpecSign, hash.Handle(), raw, &rawLen);
    if (rc == 0 && rawLen != kSm2Raw)
        rc = KV_SAR_INVALID_PARAM;
    if (rc == 0)
        PutEccSignature(raw, pSignature);
    return SkfExit(kOp, hash.Released(rc), &callLock);
}

namespace {

// The container and hash handles of a sign-hash call under one call lock.
KvResult CheckSignHash(HCONTAINER hContainer, HANDLE hHash, SkfCntRec **cnt, SkfHashRec **hash,
                       uint32_t *callLock)
{
    KvResult rc = SkfCheckCntForUse(SkfHandleValue(hContainer), cnt, callLock);
    if (rc)
        return rc;
    uint64_t handle = SkfHandleValue(hHash);
    if (SkfHandleKindOf(handle) != kSkfHash)
        return KV_SAR_INVALID_HANDLE;
    void *found = nullptr;
    rc = SkfCheckHandle(handle, true, &found, callLock);
    if (rc == 0)
        *hash = static_cast<SkfHashRec *>(found);
    return rc;
}

// Finishes the hash of a handle whose owner has not called SKF_DigestFinal:
// the Slot API signs only finished objects. A pending Z is the last input;
// an object finished already is taken as it is.
KvResult FinishHash(SkfHashRec *hash)
{
    if (hash->zPending) {
        KvResult rc = XSlotHashData(hash->slotHash, hash->z, sizeof(hash->z), 1);
        if (rc == 0)
            hash->zPending = 0;
        return rc;
    }
    KvResult rc = XSlotHashData(hash->slotHash, nullptr, 0, 1);
    return rc == kSlotHashFinished ? 0 : rc;
}

// The digest of a finished hash handle that already holds Z, set as a
// finished value on a fresh SM3 object: signing the handle's own object would
// put Z of the default identity in front of the data once more.
KvResult FinishedDigestObject(SkfHashRec *hash, SlotHash *fresh)
{
    uint8_t digest[kSm2Half];
    uint32_t digestLen = sizeof(digest);
    KvResult rc = XSlotHashGetValue(hash->slotHash, digest, &digestLen);
    if (rc == 0 && digestLen != sizeof(digest))
        rc = KV_SAR_INVALID_PARAM;
    if (rc == 0)
        rc = fresh->Init(hash->slotId, KV_HASH_SM3);
    if (rc == 0)
        rc = XSlotHashSetValue(fresh->Handle(), digest);
    return rc;
}

} // namespace

ULONG KvSKF_RSASignHash(HCONTAINER hContainer, BOOL bSignFlag, HANDLE hHash, BYTE *pbSignature,
                        ULONG *pulSignLen)
{
    static const char kOp[] = "KvSKF_RSASignHash";
    if (!pulSignLen)
        return SkfExit(kOp, KV_SAR_INVALID_PARAM, nullptr);
    uint32_t callLock = 0;
    SkfCntRec *cnt = nullptr;
    SkfHashRec *hash = nullptr;
    KvResult rc = CheckSignHash(hContainer, hHash, &cnt, &hash, &callLock);
    if (rc)
        return SkfExit(kOp, rc, &callLock);
    uint32_t spec = (bSignFlag & 0xFF) ? kSkfSpecSign : kSkfSpecExchange;
    uint32_t length = 0;
    rc = FinishHash(hash);
    if (rc == 0)
        rc = XSlotCntSignHash(cnt->slotCnt, spec, hash->slotHash, nullptr, &length);
    if (rc == 0 && pbSignature && *pulSignLen < length) {
        *pulSignLen = length;
        return SkfExit(kOp, KV_SAR_BUFFER_TOO_SMALL, &callLock);
    }
    if (rc == 0 && pbSignature) {
        if (PFN_SkfHookSignCheck check = g_blkSkfHook.SkfHookSignHash)
            rc = check(cnt->slotId, cnt->slotApp, cnt->slotCnt, spec, hash->hashAlg, hash->slotHash);
        if (rc == 0) {
            length = *pulSignLen;
            rc = XSlotCntSignHash(cnt->slotCnt, spec, hash->slotHash, pbSignature, &length);
        }
    }
    if (rc == 0)
        *pulSignLen = length;
    return SkfExit(kOp, rc, &callLock);
}

ULONG KvSKF_ECCSignHash(HCONTAINER hContainer, BOOL bSignFlag, HANDLE hHash, SkfEccSignatureBlob *pSignature)
{
    static const char kOp[] = "KvSKF_ECCSignHash";
    if (!pSignature)
        return SkfExit(kOp, KV_SAR_INVALID_PARAM, nullptr);
    uint32_t callLock = 0;
    SkfCntRec *cnt = nullptr;
    SkfHashRec *hash = nullptr;
    KvResult rc = CheckSignHash(hContainer, hHash, &cnt, &hash, &callLock);
    if (rc)
        return SkfExit(kOp, rc, &callLock);
    uint32_t spec = (bSignFlag & 0xFF) ? kSkfSpecSign : kSkfSpecExchange;
    SlotHash fresh(false);
    uint32_t slotHash = hash->slotHash;
    rc = FinishHash(hash);
    if (rc == 0 && hash->withZ) {
        rc = FinishedDigestObject(hash, &fresh);
        slotHash = fresh.Handle();
    }
    uint32_t length = 0;
    if (rc == 0)
        rc = XSlotCntSignHash(cnt->slotCnt, spec, slotHash, nullptr, &length);
    if (rc == 0) {
        if (PFN_SkfHookSignCheck check = g_blkSkfHook.SkfHookSignHash)
            rc = check(cnt->slotId, cnt->slotApp, cnt->slotCnt, spec, hash->hashAlg, slotHash);
    }
    uint8_t raw[kEccSignRoom] = {};
    uint32_t rawLen = sizeof(raw);
    if (rc == 0)
        rc = XSlotCntSignHash(cnt->slotCnt, spec, slotHash, raw, &rawLen);
    // On failure the blob's content has no meaning; a short answer is not
    // read past its end.
    if (rc == 0 && rawLen < kSm2Raw)
        rc = KV_SAR_INVALID_PARAM;
    if (rc == 0)
        PutEccSignature(raw, pSignature);
    return SkfExit(kOp, fresh.Released(rc), &callLock);
}
