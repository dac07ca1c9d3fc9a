// SM2 key agreement in the token: the sponsor's agreement data and key, and
// the responder's data and key in one step. The agreed key stays in the
// token; the session-key handle refers to it.
#include "skf/skf_app_common.h"
#include "skf/skf_functions.h"
#include "skf/skf_host_crypto.h"

#include "kvslotclient.h"

#include <string.h>

#include <memory>

namespace {

// Counted in bytes: a 16-byte ID passes IdLengthOk, while lengths 0 and 33 are refused as invalid
// parameters before any slot is locked.
constexpr uint32_t kMaxIdLen = 32;
constexpr uint32_t kRoleSponsor = 1;

bool IdLengthOk(ULONG len) { return len >= 1 && len <= kMaxIdLen; }

// Both public keys of a peer as key records.
KvResult PeerKeys(const SkfEccPublicBlob *pub, const SkfEccPublicBlob *tmp, BlkAsymKeyTag *pubKey,
                  BlkAsymKeyTag *tmpKey)
{
    KvResult rc = SkfBlobToKey(pub, KV_SKF_BLOB_SM2, 0, pubKey);
    // The temporary key is converted only if the long-term one succeeded, and the first error is
    // returned. After a failure the records may be unfilled, so callers test the result before
    // handing either key to the token.
    return rc ? rc : SkfBlobToKey(tmp, KV_SKF_BLOB_SM2, 0, tmpKey);
}

// Ties a key that already exists in the token to a new session-key handle. *phKey is written only
// when registration succeeds, so a caller's variable keeps its old value on failure.
KvResult RegisterKey(uint64_t device, uint64_t application, uint64_t container, uint32_t slotId, uint32_t alg,
                     uint32_t mode, uint64_t slotKey, HANDLE *phKey)
{
    SkfSKeyRec rec;
    memset(&rec, 0, sizeof(rec));
    rec.device = device;
    rec.application = application;
    rec.container = container;
    rec.slotId = slotId;
    rec.symmAlg = alg;
    rec.cipherMode = mode;
    rec.slotKey = slotKey;
    uint64_t handle = 0;
    KvResult rc = SkfRegisterHandle(kSkfSessionKey, &rec, &handle);
    if (rc == 0)
        *phKey = SkfHandleOf(handle);
    return rc;
}

} // namespace

ULONG KvSKF_GenerateAgreementDataWithECC(HCONTAINER hContainer, ULONG ulAlgId,
                                         SkfEccPublicBlob *pTempECCPubKeyBlob, BYTE *pbID, ULONG ulIDLen,
                                         HANDLE *phAgreementHandle)
{
    static const char kOp[] = "KvSKF_GenerateAgreementDataWithECC";
    // These tests come before the handle check, so a bad argument is answered without waiting for
    // the slot. No lock is held yet, hence the nullptr given to SkfExit.
    if (!pbID || !pTempECCPubKeyBlob || !IdLengthOk(ulIDLen) || !phAgreementHandle)
        return SkfExit(kOp, KV_SAR_INVALID_PARAM, nullptr);
    uint32_t callLock = 0;
    SkfCntRec *cnt = nullptr;
    // Success leaves the slot locked and noted in callLock, which the returns below hand to
    // SkfExit. cnt is set only on success, so it must not be read before rc has been tested.
    KvResult rc = SkfCheckCntForUse(SkfHandleValue(hContainer), &cnt, &callLock);
    SkfAgreementRec rec;
    memset(&rec, 0, sizeof(rec));
    // Runs after the container check, so a stale handle is reported ahead of an unknown algorithm.
    if (rc == 0)
        rc = SkfSgdSymmToSlot(ulAlgId, &rec.symmAlg, &rec.cipherMode);
    if (rc)
        return SkfExit(kOp, rc, &callLock);
    // The second half of the exchange receives only the agreement handle, so what it needs of the
    // container, algorithm and mode is copied into the record by value.
    rec.device = cnt->device;
    rec.application = cnt->application;
    rec.container = cnt->handle;
    rec.slotId = cnt->slotId;
    std::unique_ptr<BlkAsymKeyTag> tmp(new BlkAsymKeyTag);
    memset(tmp.get(), 0, sizeof(*tmp));
    rc = XSlotSm2KeyAgreeGenData(cnt->slotCnt, kRoleSponsor, rec.symmAlg, rec.cipherMode, pbID, ulIDLen,
                                 tmp.get(), &rec.slotAgreement);
    // The temporary public key reaches the caller's blob before the handle is registered. If
    // registration fails, the blob is already filled but *phAgreementHandle is untouched, so only
    // the return code tells whether the output counts.
    if (rc == 0)
        rc = SkfKeyToBlob(tmp.get(), KV_SKF_BLOB_SM2, 0, pTempECCPubKeyBlob);
    uint64_t handle = 0;
    if (rc == 0)
        rc = SkfRegisterHandle(kSkfAgreement, &rec, &handle);
    if (rc == 0)
        *phAgreementHandle = SkfHandleOf(handle);
    return SkfExit(kOp, rc, &callLock);
}

// The sponsor's second half, run once the responder's public keys have arrived. Algorithm and mode
// come from the agreement record, so they cannot differ from those given to
// KvSKF_GenerateAgreementDataWithECC.
ULONG KvSKF_GenerateKeyWithECC(HANDLE hAgreementHandle, SkfEccPublicBlob *pECCPubKeyBlob,
                               SkfEccPublicBlob *pTempECCPubKeyBlob, BYTE *pbID, ULONG ulIDLen,
                               HANDLE *phKeyHandle)
{
    static const char kOp[] = "KvSKF_GenerateKeyWithECC";
    if (!pECCPubKeyBlob || !pTempECCPubKeyBlob || !pbID || !phKeyHandle || !IdLengthOk(ulIDLen))
        return SkfExit(kOp, KV_SAR_INVALID_PARAM, nullptr);
    uint32_t callLock = 0;
    void *found = nullptr;
    KvResult rc = SkfCheckKind(SkfHandleValue(hAgreementHandle), kSkfAgreement, true, &found, &callLock);
    if (rc)
        return SkfExit(kOp, rc, &callLock);
    // The cast relies on kSkfAgreement having been asked for in the check above; another kind
    // would have a different record layout.
    const SkfAgreementRec *agreement = static_cast<const SkfAgreementRec *>(found);
    std::unique_ptr<BlkAsymKeyTag> pub(new BlkAsymKeyTag), tmp(new BlkAsymKeyTag);
    rc = PeerKeys(pECCPubKeyBlob, pTempECCPubKeyBlob, pub.get(), tmp.get());
    uint64_t slotKey = 0;
    if (rc == 0)
        rc = XSlotSm2KeyAgreeGenKey(agreement->slotAgreement, pbID, ulIDLen, pub.get(), tmp.get(), &slotKey);
    // The session key takes over the device, application and container noted in the agreement, so
    // its record names the same owners as the agreement's.
    if (rc == 0)
        rc = RegisterKey(agreement->device, agreement->application, agreement->container, agreement->slotId,
                         agreement->symmAlg, agreement->cipherMode, slotKey, phKeyHandle);
    return SkfExit(kOp, rc, &callLock);
}

ULONG KvSKF_GenerateAgreementDataAndKeyWithECC(HANDLE hContainer, ULONG ulAlgId,
                                               SkfEccPublicBlob *pSponsorECCPubKeyBlob,
                                               SkfEccPublicBlob *pSponsorTempECCPubKeyBlob,
                                               SkfEccPublicBlob *pTempECCPubKeyBlob, BYTE *pbID,
                                               ULONG ulIDLen, BYTE *pbSponsorID, ULONG ulSponsorIDLen,
                                               HANDLE *phKeyHandle)
{
    static const char kOp[] = "KvSKF_GenerateAgreementDataAndKeyWithECC";
    // The order matters: both sponsor blobs are tested for null before their bitLen is read. A
    // blob of another key size is refused here, before the slot is locked.
    if (!pSponsorECCPubKeyBlob || !pSponsorTempECCPubKeyBlob ||
        pSponsorECCPubKeyBlob->bitLen != kSkfEccBits || pSponsorTempECCPubKeyBlob->bitLen != kSkfEccBits ||
        !pTempECCPubKeyBlob || !pbID || !pbSponsorID || !phKeyHandle || !IdLengthOk(ulIDLen) ||
        !IdLengthOk(ulSponsorIDLen))
        return SkfExit(kOp, KV_SAR_INVALID_PARAM, nullptr);
    uint32_t alg = 0, mode = 0;
    // Needs no token, so an unknown algorithm is answered before the slot is waited for; here it
    // therefore wins over a bad container handle.
    KvResult rc = SkfSgdSymmToSlot(ulAlgId, &alg, &mode);
    if (rc)
        return SkfExit(kOp, rc, nullptr);
    uint32_t callLock = 0;
    SkfCntRec *cnt = nullptr;
    rc = SkfCheckCntForUse(SkfHandleValue(hContainer), &cnt, &callLock);
    if (rc)
        return SkfExit(kOp, rc, &callLock);
    std::unique_ptr<BlkAsymKeyTag> pub(new BlkAsymKeyTag), tmp(new BlkAsymKeyTag), own(new BlkAsymKeyTag);
    memset(own.get(), 0, sizeof(*own));
    rc = PeerKeys(pSponsorECCPubKeyBlob, pSponsorTempECCPubKeyBlob, pub.get(), tmp.get());
    uint64_t slotKey = 0;
    // The sponsor's ID goes first and the caller's own second. SM2 derives the key from both
    // identities in a fixed order, so swapping two different IDs would give a key the sponsor does
    // not share.
    if (rc == 0)
        rc = XSlotSm2KeyAgreeGenDataAndKey(cnt->slotCnt, kRoleSponsor, alg, mode, pbSponsorID, ulSponsorIDLen,
                                           pbID, ulIDLen, pub.get(), tmp.get(), own.get(), &slotKey);
    // Held locally until the temporary public key has been written as a blob. The caller thus
    // never receives a key handle without the public key the sponsor needs to reach the same key.
    HANDLE handle = nullptr;
    if (rc == 0)
        rc =
            RegisterKey(cnt->device, cnt->application, cnt->handle, cnt->slotId, alg, mode, slotKey, &handle);
    if (rc == 0)
        rc = SkfKeyToBlob(own.get(), KV_SKF_BLOB_SM2, 0, pTempECCPubKeyBlob);
    if (rc == 0)
        *phKeyHandle = handle;
    return SkfExit(kOp, rc, &callLock);
}
