// Session keys of a container: a key unwrapped by the container's exchange
// key, keys the token makes and hands out wrapped to a public key, a key
// made in the host, a key the container already holds, and the export of a
// key's host copy wrapped to a caller's public key.
#include "skf/skf_app_common.h"
#include "skf/skf_functions.h"
#include "skf/skf_hooks.h"
#include "skf/skf_host_crypto.h"

#include "kvslotclient.h"

#include <stdlib.h>
#include <string.h>

#include <memory>

namespace {

// Turns requests for session keys into key records of a container. A call that makes or finds a
// key checks the container handle, maps the algorithm id with KeyShape, gets the key through the
// token or from host random bytes, and passes a record to Register, which gives the caller a
// handle. A record refers to a key in the token through slotKey, holds a host copy in key and
// keyLen, or both. The two exports by handle work from the host copy alone. Once a handle was
// checked, callLock goes to SkfExit on each way out.
constexpr uint32_t kKeySourceWrapped = 2;
constexpr uint32_t kKeyPartExchange = 1;
constexpr uint32_t kTokenKind1 = 1;
constexpr uint32_t kUnwrapCapacity = 256;
constexpr uint32_t kSm2WrapExtra = 165; // raw ciphertext of L bytes is L + 96; room as the Part gives it

KvResult CheckCnt(HCONTAINER hContainer, SkfCntRec **cnt, uint32_t *callLock)
{
    void *found = nullptr;
    KvResult rc = SkfCheckKind(SkfHandleValue(hContainer), kSkfContainer, true, &found, callLock);
    if (rc == 0)
        *cnt = static_cast<SkfCntRec *>(found);
    return rc;
}

// The Slot algorithm, mode and key length of a GM/T symmetric id.
KvResult KeyShape(ULONG algId, uint32_t *alg, uint32_t *mode, uint32_t *keyLen)
{
    uint32_t keyAlg = 0, len = 0;
    KvResult rc = SkfSgdSymmToKeyAlg(algId, &keyAlg);
    // Lengths of 0 or above 32 are refused, since key in SkfSKeyRec holds 32 bytes and
    // KvSKF_Ex_GenerateKey fills it by this length with no test of its own.
    if (rc == 0)
        rc = KvSymmGetInfo(keyAlg, nullptr, &len) == KV_OK && len > 0 && len <= 32 ? 0 : KV_SAR_NOT_SUPPORTED;
    if (rc == 0)
        rc = SkfSgdSymmToSlot(algId, alg, mode);
    if (rc == 0 && keyLen)
        *keyLen = len;
    return rc;
}

// A key record of the container with algorithm and mode.
SkfSKeyRec KeyOf(const SkfCntRec &cnt, uint32_t alg, uint32_t mode)
{
    SkfSKeyRec rec;
    // Zeroing leaves keyLen at 0, which marks a record without a host copy, and keeps stray stack
    // bytes out of the padding that the registry copies along.
    memset(&rec, 0, sizeof(rec));
    rec.device = cnt.device;
    rec.application = cnt.application;
    rec.container = cnt.handle;
    rec.slotId = cnt.slotId;
    rec.symmAlg = alg;
    rec.cipherMode = mode;
    return rec;
}

// Registers the record (wiped afterwards) and hands out its handle.
KvResult Register(SkfSKeyRec *rec, HANDLE *phKey)
{
    uint64_t handle = 0;
    KvResult rc = SkfRegisterHandle(kSkfSessionKey, rec, &handle);
    // Wiped whether or not registration worked, as the registry keeps its own copy. Callers must
    // not read the record after this.
    KvMemSafeClear(rec, sizeof(*rec));
    if (rc == 0)
        *phKey = SkfHandleOf(handle);
    return rc;
}

// Import and find share these values, so KvSKF_Ex_GetSessionKey asks for a key in the same terms
// KvSKF_ImportSessionKey gave the token.
BlkSKeyParamTag WrappedAttributes(uint32_t alg, uint32_t mode)
{
    BlkSKeyParamTag param;
    memset(&param, 0, sizeof(param));
    param.u4Size = KV_SKEY_PARAM_SIZE;
    param.u4Kind = kKeySourceWrapped;
    param.u4KeySpec = kKeyPartExchange;
    param.u4Alg = alg;
    param.u4Mode = mode;
    return param;
}

KvResult TokenKind(uint32_t slotId, uint32_t *kind)
{
    BlkTokenInfoTag info;
    memset(&info, 0, sizeof(info));
    info.u4Size = KV_TOKEN_INFO_SIZE;
    info.u4Version = KV_TOKEN_INFO_VERSION;
    KvResult rc = XSlotGetTokenInfo(slotId, &info);
    *kind = info.u4TokenType;
    KvMemSafeClear(&info, sizeof(info));
    return rc;
}

// The wrapped key as the container's key reads it (hook entry 12); *out is
// freed with free().
KvResult ConvertWrapped(const SkfCntRec &cnt, const BlkSKeyParamTag &param, const uint8_t *data, uint32_t len,
                        uint8_t **out, uint32_t *outLen)
{
    // The attribute check is optional, but without the converting hook the import ends with
    // KV_ERR_INVALID_DATA.
    if (PFN_SkfHookSKeyAttrCheck check = g_blkSkfHook.SkfHookSKeyAttrCheck) {
        KvResult rc = check(cnt.slotId, cnt.slotApp, cnt.slotCnt, &param);
        if (rc)
            return rc;
    }
    PFN_SkfHookCntWrappedKey convert = g_blkSkfHook.SkfHookCntWrappedKey;
    if (!convert)
        return KV_ERR_INVALID_DATA;
    return convert(cnt.slotId, cnt.slotApp, cnt.slotCnt, &param, data, len, out, outLen);
}

} // namespace

// A hook converts the caller's wrapped key and the token imports the outcome into the container.
// From the conversion on, failures fall through to the end instead of returning, because the
// record and the converted buffer have to be wiped whatever the result.
ULONG KvSKF_ImportSessionKey(HCONTAINER hContainer, ULONG ulAlgId, BYTE *pbWrapedData, ULONG ulWrapedLen,
                             HANDLE *phKey)
{
    static const char kOp[] = "KvSKF_ImportSessionKey";
    if (ulWrapedLen == 0 || !pbWrapedData || !phKey)
        return KV_SAR_INVALID_PARAM;
    uint32_t callLock = 0;
    SkfCntRec *cnt = nullptr;
    KvResult rc = SkfCheckCntForUse(SkfHandleValue(hContainer), &cnt, &callLock);
    if (rc)
        return SkfExit(kOp, rc, &callLock);
    BlkCntInfoTag info;
    memset(&info, 0, sizeof(info));
    // Nothing in info is read later; the call ends the import early if the token cannot report on
    // the container.
    rc = XSlotCntGetInfo(cnt->slotCnt, &info);
    uint32_t alg = 0, mode = 0;
    if (rc == 0)
        rc = KeyShape(ulAlgId, &alg, &mode, nullptr);
    if (rc)
        return SkfExit(kOp, rc, &callLock);
    BlkSKeyParamTag param = WrappedAttributes(alg, mode);
    uint8_t *converted = nullptr;
    uint32_t convertedLen = 0;
    rc = ConvertWrapped(*cnt, param, pbWrapedData, ulWrapedLen, &converted, &convertedLen);
    SkfSKeyRec rec = KeyOf(*cnt, alg, mode);
    uint32_t kind = 0;
    if (rc == 0)
        rc = TokenKind(cnt->slotId, &kind);
    if (rc == 0 && kind == kTokenKind1) {
        // Type-1 tokens unwrap in the host: the key becomes the host copy.
        uint8_t plain[kUnwrapCapacity];
        uint32_t plainLen = sizeof(plain);
        // The check precedes each use of the private key, so a type-1 import makes it twice: here
        // for the decryption, below for the import into the token.
        rc = SkfKeyUsePreCheck(cnt->slotId, cnt->slotApp, kSkfUsePrivateKey);
        if (rc == 0)
            rc = XSlotCntDec(cnt->slotCnt, kKeyPartExchange, 1, converted, convertedLen, plain, &plainLen);
        // plain has room for 256 bytes but the record for 32: a 48-byte result is refused, a
        // 16-byte one is copied with keyLen 16.
        if (rc == 0 && plainLen > sizeof(rec.key))
            rc = KV_SAR_INVALID_PARAM;
        if (rc == 0) {
            memcpy(rec.key, plain, plainLen);
            rec.keyLen = plainLen;
        }
        KvMemSafeClear(plain, sizeof(plain));
    }
    if (rc == 0)
        rc = SkfKeyUsePreCheck(cnt->slotId, cnt->slotApp, kSkfUsePrivateKey);
    if (rc == 0)
        rc = XSlotSKeyImport(cnt->slotCnt, &param, converted, convertedLen, &rec.slotKey);
    if (rc == 0)
        rc = Register(&rec, phKey);
    // Covers the paths that fail before Register and its wipe, when key may already hold the host
    // copy.
    KvMemSafeClear(&rec, sizeof(rec));
    // Runs after a failure too, so the hook must leave converted either null or pointing to a
    // malloc block.
    if (converted) {
        KvMemSafeClear(converted, convertedLen);
        free(converted);
    }
    return SkfExit(kOp, rc, &callLock);
}

// The token makes the key and writes it to pbData wrapped to pPubKey. The record gets slotKey but
// no key bytes, so the exports by handle refuse the new handle.
ULONG KvSKF_RSAExportSessionKey(HCONTAINER hContainer, ULONG ulAlgId, SkfRsaPublicBlob *pPubKey, BYTE *pbData,
                                ULONG *pulDataLen, HANDLE *phSessionKey)
{
    static const char kOp[] = "KvSKF_RSAExportSessionKey";
    if (!pbData || !pPubKey || !pulDataLen || !phSessionKey)
        return SkfExit(kOp, KV_SAR_INVALID_PARAM, nullptr);
    // Checked before the token makes a key: the call is made again with the
    // length given back.
    if (*pulDataLen < pPubKey->bitLen / 8) {
        *pulDataLen = pPubKey->bitLen / 8;
        // A 2048-bit key needs 256 bytes. No handle has been checked yet, so there is no callLock
        // to pass.
        return SkfExit(kOp, KV_SAR_BUFFER_TOO_SMALL, nullptr);
    }
    uint32_t callLock = 0;
    SkfCntRec *cnt = nullptr;
    KvResult rc = CheckCnt(hContainer, &cnt, &callLock);
    uint32_t alg = 0, mode = 0;
    if (rc == 0)
        rc = KeyShape(ulAlgId, &alg, &mode, nullptr);
    if (rc)
        return SkfExit(kOp, rc, &callLock);
    std::unique_ptr<BlkAsymKeyTag> key(new BlkAsymKeyTag);
    rc = SkfBlobToKey(pPubKey, KV_SKF_BLOB_RSA, 0, key.get());
    SkfSKeyRec rec = KeyOf(*cnt, alg, mode);
    if (rc == 0)
        rc = XSlotSKeyCreate(cnt->slotCnt, alg, mode, key.get(), pbData, pulDataLen, &rec.slotKey);
    if (rc == 0)
        rc = Register(&rec, phSessionKey);
    return SkfExit(kOp, rc, &callLock);
}

ULONG KvSKF_ECCExportSessionKey(HCONTAINER hContainer, ULONG ulAlgId, SkfEccPublicBlob *pPubKey,
                                SkfEccCipherBlob *pData, HANDLE *phSessionKey)
{
    static const char kOp[] = "KvSKF_ECCExportSessionKey";
    uint32_t callLock = 0;
    SkfCntRec *cnt = nullptr;
    KvResult rc = CheckCnt(hContainer, &cnt, &callLock);
    uint32_t alg = 0, mode = 0, keyLen = 0;
    if (rc == 0)
        rc = KeyShape(ulAlgId, &alg, &mode, &keyLen);
    // Tested after the container handle, so a bad handle is reported ahead of a null pointer, and
    // before pPubKey is first used.
    if (rc == 0 && (!pData || !pPubKey || !phSessionKey))
        rc = KV_SAR_INVALID_PARAM;
    if (rc)
        return SkfExit(kOp, rc, &callLock);
    std::unique_ptr<BlkAsymKeyTag> key(new BlkAsymKeyTag);
    rc = SkfBlobToKey(pPubKey, KV_SKF_BLOB_SM2, 0, key.get());
    // The token keeps the key: the record has no host copy to export.
    SkfSKeyRec rec = KeyOf(*cnt, alg, mode);
    uint8_t raw[32 + kSm2WrapExtra];
    // KeyShape caps keyLen at 32, so the length offered cannot exceed raw: a 16-byte key offers
    // 181 of its 197 bytes.
    uint32_t rawLen = keyLen + kSm2WrapExtra;
    if (rc == 0)
        rc = XSlotSKeyCreate(cnt->slotCnt, alg, mode, key.get(), raw, &rawLen, &rec.slotKey);
    // The length is tested before the conversion reads raw, and the blob is filled before
    // Register, so a ciphertext that does not convert leaves the caller without a handle.
    if (rc == 0)
        rc = rawLen <= sizeof(raw) ? SkfEccCipherToBlob(raw, rawLen, pData) : KV_SAR_FAIL;
    if (rc == 0)
        rc = Register(&rec, phSessionKey);
    return SkfExit(kOp, rc, &callLock);
}

// The key comes from KvGetRand and is not sent to the token, so slotKey stays 0. The container
// only supplies the slot id and the parent handles, which let the close cascades find the record.
ULONG KvSKF_Ex_GenerateKey(HCONTAINER hContainer, ULONG ulAlgId, HANDLE *phKey)
{
    static const char kOp[] = "KvSKF_Ex_GenerateKey";
    if (!phKey)
        return SkfExit(kOp, KV_SAR_INVALID_PARAM, nullptr);
    uint32_t callLock = 0;
    SkfCntRec *cnt = nullptr;
    KvResult rc = CheckCnt(hContainer, &cnt, &callLock);
    uint32_t alg = 0, mode = 0, keyLen = 0;
    if (rc == 0)
        rc = KeyShape(ulAlgId, &alg, &mode, &keyLen);
    if (rc)
        return SkfExit(kOp, rc, &callLock);
    // Only a host copy: such a key is for the two exports by handle.
    SkfSKeyRec rec = KeyOf(*cnt, alg, mode);
    rec.keyLen = keyLen;
    rc = KvGetRand(rec.key, keyLen);
    if (rc == 0)
        rc = Register(&rec, phKey);
    KvMemSafeClear(&rec, sizeof(rec));
    return SkfExit(kOp, rc, &callLock);
}

// Finds a key the container holds by its algorithm and mode. Each successful call registers a
// further handle, even for the same key.
ULONG KvSKF_Ex_GetSessionKey(HCONTAINER hContainer, ULONG ulAlgId, HANDLE *phKey)
{
    static const char kOp[] = "KvSKF_Ex_GetSessionKey";
    if (!phKey)
        return KV_SAR_INVALID_PARAM;
    uint32_t callLock = 0;
    SkfCntRec *cnt = nullptr;
    KvResult rc = CheckCnt(hContainer, &cnt, &callLock);
    if (rc)
        return SkfExit(kOp, rc, &callLock);
    BlkCntInfoTag info;
    memset(&info, 0, sizeof(info));
    rc = XSlotCntGetInfo(cnt->slotCnt, &info);
    uint32_t alg = 0, mode = 0;
    if (rc == 0)
        rc = KeyShape(ulAlgId, &alg, &mode, nullptr);
    if (rc)
        return SkfExit(kOp, rc, &callLock);
    BlkSKeyParamTag param = WrappedAttributes(alg, mode);
    if (PFN_SkfHookSKeyAttrCheck check = g_blkSkfHook.SkfHookSKeyAttrCheck)
        rc = check(cnt->slotId, cnt->slotApp, cnt->slotCnt, &param);
    SkfSKeyRec rec = KeyOf(*cnt, alg, mode);
    if (rc == 0)
        rc = XSlotSKeyFind(cnt->slotCnt, &param, &rec.slotKey);
    if (rc == 0)
        rc = Register(&rec, phKey);
    return SkfExit(kOp, rc, &callLock);
}

// Pads and encrypts the host copy without the token. With pbData null the length is answered
// before hKey is looked at, so a size query also succeeds for a key that cannot be exported.
ULONG KvSKF_Ex_RSAExportSessionKeyByHandle(HANDLE hKey, SkfRsaPublicBlob *pPubKey, BYTE *pbData,
                                           ULONG *pulDataLen)
{
    static const char kOp[] = "KvSKF_Ex_RSAExportSessionKeyByHandle";
    if (!pPubKey || !pulDataLen || (pPubKey->bitLen != 1024 && pPubKey->bitLen != 2048))
        return SkfExit(kOp, KV_SAR_INVALID_PARAM, nullptr);
    // Only 1024 and 2048 bits get this far, so n is 128 or 256 and padded has room for the block.
    uint32_t n = pPubKey->bitLen / 8;
    if (!pbData) {
        *pulDataLen = n;
        return 0;
    }
    if (*pulDataLen < n)
        return SkfExit(kOp, KV_SAR_BUFFER_TOO_SMALL, nullptr);
    uint32_t callLock = 0;
    void *found = nullptr;
    KvResult rc = SkfCheckKind(SkfHandleValue(hKey), kSkfSessionKey, true, &found, &callLock);
    if (rc)
        return SkfExit(kOp, rc, &callLock);
    const SkfSKeyRec *key = static_cast<const SkfSKeyRec *>(found);
    // A key the token keeps has no bytes here to wrap.
    if (key->keyLen == 0)
        return SkfExit(kOp, KV_SAR_NOT_SUPPORTED, &callLock);
    uint8_t padded[256];
    uint32_t paddedLen = n;
    // The padding fills the block: a 16-byte key in 256 bytes leaves 237 for filler beside the
    // three fixed bytes.
    rc = KvPadding(key->key, key->keyLen, KV_PAD_PKCS1_TYPE2, n, padded, &paddedLen);
    // The modulus sits at the end of its array, so for 1024 bits the last 128 bytes are taken.
    if (rc == 0)
        rc = KvRsaEnc(n, pPubKey->modulus + sizeof(pPubKey->modulus) - n, pPubKey->publicExponent,
                      sizeof(pPubKey->publicExponent), padded, pbData);
    // padded holds the key in the clear, so it is wiped before the result is looked at.
    KvMemSafeClear(padded, sizeof(padded));
    if (rc == 0)
        *pulDataLen = n;
    return SkfExit(kOp, rc, &callLock);
}

// Unlike KvSKF_ECCExportSessionKey this makes no key and no handle: it encrypts the stored host
// copy, so repeated calls export the same key.
ULONG KvSKF_Ex_ECCExportSessionKeyByHandle(HANDLE hKey, SkfEccPublicBlob *pPubKey, SkfEccCipherBlob *pData)
{
    static const char kOp[] = "KvSKF_Ex_ECCExportSessionKeyByHandle";
    if (!pPubKey || !pData || pPubKey->bitLen != kSkfEccBits)
        return SkfExit(kOp, KV_SAR_INVALID_PARAM, nullptr);
    uint32_t callLock = 0;
    void *found = nullptr;
    KvResult rc = SkfCheckKind(SkfHandleValue(hKey), kSkfSessionKey, true, &found, &callLock);
    if (rc)
        return SkfExit(kOp, rc, &callLock);
    const SkfSKeyRec *key = static_cast<const SkfSKeyRec *>(found);
    // Keys from the two token-made exports and from KvSKF_Ex_GetSessionKey have keyLen 0; going on
    // would wrap an empty key.
    if (key->keyLen == 0)
        return SkfExit(kOp, KV_SAR_NOT_SUPPORTED, &callLock);
    return SkfExit(kOp, SkfEccEncryptToBlob(pPubKey, key->key, key->keyLen, pData), &callLock);
}
