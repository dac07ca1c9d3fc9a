// Key pairs of a container: generation in the token and the export of the
// public keys as GM/T 0016 blobs.
#include "skf/skf_app_common.h"
#include "skf/skf_functions.h"
#include "skf/skf_hooks.h"

#include "kvslotclient.h"

#include <string.h>

namespace {

// Generates RSA and SM2 key pairs inside a container and hands out their public keys as blobs.
// Both generations check the container handle and then the arguments, and meet in one shared
// routine, where the policy hook and the key-use check must succeed before the token makes a key.
// Export reads a key that already exists and runs neither of them. The call lock filled in by the
// handle check goes to SkfExit on every later way out.
typedef KvResult (*PFN_SkfHookEccKeyGenCheck)(HCONTAINER container, ULONG keySpec, ULONG algId,
                                              SkfEccPublicBlob *blob);

constexpr uint32_t kSlotAlgRsa = 1;
constexpr uint32_t kSlotAlgSm2 = 2;
constexpr uint32_t kSm2Bits = 256;
// Container information marks SM2 as 1, while key generation takes 1 for RSA and 2 for SM2, so the
// two sets of codes must not be mixed.
constexpr uint32_t kKeyAlgSm2 = 1;
constexpr uint32_t kRsaBlobSize = sizeof(SkfRsaPublicBlob);
constexpr uint32_t kEccBlobSize = sizeof(SkfEccPublicBlob);
constexpr ULONG kAcceptedEccIds[] = {0x00020100, 0x00020200, 0x00020400, 0x00020800};

bool SpecValid(ULONG spec) { return spec == kSkfSpecExchange || spec == kSkfSpecSign; }

bool EccIdValid(ULONG algId)
{
    for (ULONG id : kAcceptedEccIds)
        if (id == algId)
            return true;
    return false;
}

// Steps shared by both generations once the arguments are checked: the
// policy hook, the key-use check, the generation and the public key as blob.
KvResult Generate(const SkfCntRec &cnt, uint32_t spec, uint32_t alg, uint32_t bits, uint32_t blobAlg,
                  void *blob)
{
    PFN_SkfHookKeyGenPolicy policyHook = g_blkSkfHook.SkfHookKeyGenPolicy;
    if (!policyHook)
        return KV_ERR_INVALID_DATA;
    uint32_t policy = 0;
    // Runs first because the policy it yields is an argument of the generation.
    KvResult rc = policyHook(cnt.slotId, cnt.slotApp, cnt.slotCnt, spec, alg, bits, &policy);
    if (rc == 0)
        rc = SkfKeyUsePreCheck(cnt.slotId, cnt.slotApp, kSkfUseKeyGen);
    if (rc == 0)
        rc = XSlotCntGenKey(cnt.slotCnt, spec, alg, bits, policy, nullptr);
    if (rc)
        return rc;
    BlkAsymKeyTag key;
    memset(&key, 0, sizeof(key));
    rc = XSlotCntReadPubKey2(cnt.slotCnt, spec, &key);
    if (rc == 0)
        rc = SkfKeyToBlob(&key, blobAlg, 0, blob);
    // Reached on failure too, so a partly read key does not stay on the stack.
    KvMemSafeClear(&key, sizeof(key));
    return rc;
}

} // namespace

ULONG KvSKF_Ex_GenRSAKeyPair(HCONTAINER hContainer, ULONG ulKeySpec, ULONG ulBitsLen, SkfRsaPublicBlob *pBlob)
{
    static const char kOp[] = "KvSKF_Ex_GenRSAKeyPair";
    uint32_t callLock = 0;
    SkfCntRec *cnt = nullptr;
    KvResult rc = SkfCheckCntForUse(SkfHandleValue(hContainer), &cnt, &callLock);
    // rc is tested first, so a bad handle is reported ahead of bad arguments.
    if (rc == 0 && (!SpecValid(ulKeySpec) || (ulBitsLen != 1024 && ulBitsLen != 2048) || !pBlob))
        rc = KV_SAR_INVALID_PARAM;
    if (rc == 0)
        rc = Generate(*cnt, ulKeySpec, kSlotAlgRsa, ulBitsLen, KV_SKF_BLOB_RSA, pBlob);
    return SkfExit(kOp, rc, &callLock);
}

ULONG KvSKF_GenRSAKeyPair(HCONTAINER hContainer, ULONG ulBitsLen, SkfRsaPublicBlob *pBlob)
{
    return KvSKF_Ex_GenRSAKeyPair(hContainer, kSkfSpecSign, ulBitsLen, pBlob);
}

ULONG KvSKF_Ex_GenECCKeyPair(HCONTAINER hContainer, ULONG ulKeySpec, ULONG ulAlgId, SkfEccPublicBlob *pBlob)
{
    static const char kOp[] = "KvSKF_Ex_GenECCKeyPair";
    // This optional check sees the caller's raw values, before the handle, the key spec or even a
    // null pBlob has been tested. Its table field is a void pointer, so a function placed there
    // must match the cast type exactly.
    if (auto check = reinterpret_cast<PFN_SkfHookEccKeyGenCheck>(g_blkSkfHook.SkfHookEccKeyGenCheck)) {
        KvResult rc = check(hContainer, ulKeySpec, ulAlgId, pBlob);
        if (rc)
            return SkfExit(kOp, rc, nullptr);
    }
    uint32_t callLock = 0;
    SkfCntRec *cnt = nullptr;
    KvResult rc = SkfCheckCntForUse(SkfHandleValue(hContainer), &cnt, &callLock);
    if (rc == 0 && (!SpecValid(ulKeySpec) || !EccIdValid(ulAlgId) || !pBlob))
        rc = KV_SAR_INVALID_PARAM;
    // ulAlgId is not passed on: each accepted id yields the same kind of key, SM2 with 256 bits.
    if (rc == 0)
        rc = Generate(*cnt, ulKeySpec, kSlotAlgSm2, kSm2Bits, KV_SKF_BLOB_SM2, pBlob);
    return SkfExit(kOp, rc, &callLock);
}

ULONG KvSKF_GenECCKeyPair(HCONTAINER hContainer, ULONG ulAlgId, SkfEccPublicBlob *pBlob)
{
    return KvSKF_Ex_GenECCKeyPair(hContainer, kSkfSpecSign, ulAlgId, pBlob);
}

// Works in two calls: with a null pbBlob it only reports the size, and with a buffer it writes the
// blob. A buffer that is too small also gets the needed size back.
ULONG KvSKF_ExportPublicKey(HCONTAINER hContainer, BOOL bSignFlag, BYTE *pbBlob, ULONG *pulBlobLen)
{
    static const char kOp[] = "KvSKF_ExportPublicKey";
    if (!pulBlobLen)
        return SkfExit(kOp, KV_SAR_INVALID_PARAM, nullptr);
    uint32_t callLock = 0;
    SkfCntRec *cnt = nullptr;
    KvResult rc = SkfCheckCntHandle(SkfHandleValue(hContainer), true, &cnt, &callLock);
    BlkCntInfoTag info;
    memset(&info, 0, sizeof(info));
    if (rc == 0)
        rc = XSlotCntGetInfo(cnt->slotCnt, &info);
    if (rc)
        return SkfExit(kOp, rc, &callLock);
    // Only a low byte of exactly 1 selects the signature key here.
    uint32_t spec = (bSignFlag & 0xFF) == 1 ? kSkfSpecSign : kSkfSpecExchange;
    // For example, a bSignFlag of 0x101 leads to the signature key, while 0x100 or 2 leads to the
    // exchange key.
    const BlkCntKeyInfoTag &part = SkfKeyPart(info, spec);
    // Tested before the size query, so asking for the size of an absent key fails as well.
    if (!(part.u4Flags & KV_CNT_KEY_PUBLIC))
        return SkfExit(kOp, KV_SAR_KEY_NOT_FOUND, &callLock);
    // Any algorithm code other than SM2 is handled as RSA, in the size here and in the blob form
    // below.
    bool sm2 = part.u4Alg == kKeyAlgSm2;
    uint32_t size = sm2 ? kEccBlobSize : kRsaBlobSize;
    if (!pbBlob) {
        *pulBlobLen = size;
        return SkfExit(kOp, 0, &callLock);
    }
    if (*pulBlobLen < size) {
        *pulBlobLen = size;
        return SkfExit(kOp, KV_SAR_BUFFER_TOO_SMALL, &callLock);
    }
    BlkAsymKeyTag key;
    memset(&key, 0, sizeof(key));
    rc = XSlotCntReadPubKey2(cnt->slotCnt, spec, &key);
    if (rc == 0)
        rc = SkfKeyToBlob(&key, sm2 ? KV_SKF_BLOB_SM2 : KV_SKF_BLOB_RSA, 0, pbBlob);
    // After a failed read or conversion the caller's length keeps its old value.
    if (rc == 0)
        *pulBlobLen = size;
    KvMemSafeClear(&key, sizeof(key));
    return SkfExit(kOp, rc, &callLock);
}
