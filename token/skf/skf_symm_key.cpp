// A session key from the caller's plain key bytes (SKF_SetSymmKey): a token
// object, and a host copy that ECB encryption uses instead of the token when
// the product's device-authentication profile asks for it.
#include "skf/skf_functions.h"
#include "skf/skf_host_crypto.h"

#include "kvslotclient.h"

#include <string.h>

namespace {

constexpr uint32_t kSlotModeEcb = 0;
constexpr uint32_t kKeySourcePlain = 1;
constexpr uint32_t kKeyPartNone = 0;
constexpr uint32_t kTokenKind1 = 1;

} // namespace

// The cipher type must pass the SKF layer's check and also be known to the crypto library; a
// failure of the latter becomes KV_SAR_NOT_SUPPORTED. blockLen may be null when only the check
// matters, as in KvSKF_Decrypt.
KvResult SkfKeyBlockLen(uint32_t slotAlg, uint32_t *blockLen)
{
    KvResult rc = SkfCheckCipherType(slotAlg, nullptr);
    if (rc)
        return rc;
    return KvSymmGetInfo(slotAlg, blockLen, nullptr) == KV_OK ? 0 : KV_SAR_NOT_SUPPORTED;
}

ULONG KvSKF_SetSymmKey(DEVHANDLE hDev, BYTE *pbKey, ULONG ulAlgID, HANDLE *phKey)
{
    static const char kOp[] = "KvSKF_SetSymmKey";
    if (!pbKey || !phKey)
        return SkfExit(kOp, KV_SAR_INVALID_PARAM, nullptr);
    uint32_t callLock = 0;
    SkfDevRec *dev = nullptr;
    uint64_t device = SkfHandleValue(hDev);
    KvResult rc = SkfCheckDevHandle(device, true, KV_SKF_WAIT_FOREVER, &dev, &callLock);
    if (rc)
        return SkfExit(kOp, rc, &callLock);
    BlkTokenInfoTag info;
    memset(&info, 0, sizeof(info));
    info.u4Size = KV_TOKEN_INFO_SIZE;
    info.u4Version = KV_TOKEN_INFO_VERSION;
    rc = XSlotGetTokenInfo(dev->slotId, &info);
    // The type is taken out before the wipe, and the wipe comes before the result test so that it
    // happens on failure too.
    uint32_t tokenKind = info.u4TokenType;
    KvMemSafeClear(&info, sizeof(info));
    if (rc)
        return SkfExit(kOp, rc, &callLock);

    SkfSKeyRec rec;
    // Zeroing also starts the key with no padding and no held bytes, the state that an encryption
    // without an init finds.
    memset(&rec, 0, sizeof(rec));
    uint32_t keyAlg = 0, keyLen = 0;
    rc = SkfSgdSymmToKeyAlg(ulAlgID, &keyAlg);
    if (rc == 0)
        rc = KvSymmGetInfo(keyAlg, nullptr, &keyLen) == KV_OK ? 0 : KV_SAR_NOT_SUPPORTED;
    if (rc == 0)
        rc = SkfSgdSymmToSlot(ulAlgID, &rec.symmAlg, &rec.cipherMode);
    // The caller passes no key length: it follows from the algorithm, and pbKey must hold that
    // many bytes. The bound protects the copy into rec.key below.
    if (rc == 0 && (keyLen == 0 || keyLen > sizeof(rec.key)))
        rc = KV_SAR_NOT_SUPPORTED;
    if (rc)
        return SkfExit(kOp, rc, &callLock);
    rec.device = device;
    rec.slotId = dev->slotId;
    rec.keyLen = keyLen;
    memcpy(rec.key, pbKey, keyLen);
    const SkfDevAuthProfile *profile = SkfGetDevAuthProfile();
    // The profile's flag is taken over only for a kind-1 token, the profile's own algorithm and
    // ECB mode; otherwise it is 0 and encryption stays in the token.
    rec.hostCipher =
        profile && tokenKind == kTokenKind1 && ulAlgID == profile->algorithm && rec.cipherMode == kSlotModeEcb
            ? profile->hostCipher
            : 0;

    BlkSKeyParamTag param;
    memset(&param, 0, sizeof(param));
    param.u4Size = KV_SKEY_PARAM_SIZE;
    param.u4Kind = kKeySourcePlain;
    param.u4KeySpec = kKeyPartNone;
    param.u4Alg = rec.symmAlg;
    param.u4Mode = rec.cipherMode;
    rc = XSlotSKeyImport(dev->slotId, &param, rec.key, keyLen, &rec.slotKey);
    uint64_t handle = 0;
    if (rc == 0) {
        rc = SkfRegisterHandle(kSkfSessionKey, &rec, &handle);
        // Without a handle nobody could reach the imported token key again, so it is destroyed
        // here; the registration's error is still what the caller gets.
        if (rc)
            XSlotSKeyDestroy(rec.slotKey);
    }
    // The local record holds the plain key, so it is wiped whether or not the import worked. The
    // earlier exits leave before the key is copied in.
    KvMemSafeClear(&rec, sizeof(rec));
    if (rc == 0)
        *phKey = SkfHandleOf(handle);
    return SkfExit(kOp, rc, &callLock);
}
