// MACs with a session key in the token (CBC-MAC), through a MAC handle that
// shares the key's token object.
#include "skf/skf_functions.h"
#include "skf/skf_host_crypto.h"

#include "kvslotclient.h"

#include <string.h>

namespace {

// Computes CBC-MACs inside the token, either in one call or piece by piece. KvSKF_MacInit starts a
// MAC-mode operation on the session key's token object and registers a record that carries that
// object and the session key's handle. The other entry points get the record back through
// CheckMac: KvSKF_Mac feeds and finishes at once, while KvSKF_MacUpdate and KvSKF_MacFinal split
// the two steps. The record holds no running MAC value; the operation lives under slotKey, so
// updates must reach it in data order and before the final.
constexpr uint32_t kSlotModeMac = 4;
constexpr uint32_t kTokenKind2 = 2;
constexpr uint32_t kMacResultMax = 256;
// The largest block of the layer's ciphers; update scratch rounds up to it.
constexpr uint32_t kMaxBlock = 32;

// Sets mac only on success, so a caller tests the result before it uses the record. Callers hand
// callLock on to SkfExit even when this check fails.
KvResult CheckMac(HANDLE hMac, SkfMacRec **mac, uint32_t *callLock)
{
    void *found = nullptr;
    KvResult rc = SkfCheckKind(SkfHandleValue(hMac), kSkfMac, true, &found, callLock);
    if (rc == 0)
        *mac = static_cast<SkfMacRec *>(found);
    return rc;
}

// An update whose intermediate output goes to a scratch buffer as long as
// the input rounded up to a block, wiped and freed afterwards.
KvResult UpdateIntoScratch(uint64_t slotKey, const uint8_t *data, uint32_t len)
{
    // The sum is taken in 64 bits because a length near the 32-bit limit would otherwise wrap to a
    // tiny buffer. An input of 33 bytes gives (33 + 31) / 32 * 32 = 64, and one of 32 stays 32.
    uint64_t size = (uint64_t(len) + kMaxBlock - 1) / kMaxBlock * kMaxBlock;
    // Empty input rounds to 0; one block is allocated all the same, so the update still gets a
    // real buffer.
    if (size == 0)
        size = kMaxBlock;
    // Lengths above 4294967264 round up to 2^32, which a 32-bit size can't carry.
    if (size > UINT32_MAX)
        return KV_SAR_INVALID_PARAM;
    void *scratch = nullptr;
    if (KvMemAlloc(&scratch, nullptr, uint32_t(size)) != KV_OK)
        return KV_SAR_MEMORY;
    uint32_t outLen = uint32_t(size);
    KvResult rc = XSlotSKeyOperationUpdate(slotKey, data, len, scratch, &outLen);
    KvMemSafeClear(scratch, uint32_t(size));
    KvMemFree(&scratch);
    return rc;
}

} // namespace

// The token operation starts first and the handle is registered second, so phMac is written only
// when both have succeeded.
ULONG KvSKF_MacInit(HANDLE hKey, SkfBlockCipherParam *pMacParam, HANDLE *phMac)
{
    static const char kOp[] = "KvSKF_MacInit";
    // The IV length is bounded here because it later sizes the copy into param.au1Iv.
    if (!pMacParam || !phMac || pMacParam->ivLen > kSkfMaxIvLen)
        return SkfExit(kOp, KV_SAR_INVALID_PARAM, nullptr);
    uint32_t callLock = 0;
    void *found = nullptr;
    uint64_t keyHandle = SkfHandleValue(hKey);
    KvResult rc = SkfCheckKind(keyHandle, kSkfSessionKey, true, &found, &callLock);
    if (rc)
        return SkfExit(kOp, rc, &callLock);
    const SkfSKeyRec *key = static_cast<const SkfSKeyRec *>(found);
    if (key->cipherMode != kSlotModeMac) {
        // Type-2 tokens compute MACs only with keys made for the MAC mode.
        BlkTokenInfoTag info;
        memset(&info, 0, sizeof(info));
        info.u4Size = KV_TOKEN_INFO_SIZE;
        info.u4Version = KV_TOKEN_INFO_VERSION;
        rc = XSlotGetTokenInfo(key->slotId, &info);
        // Taken out before the wipe of info, since the comparison below still needs it.
        uint32_t tokenKind = info.u4TokenType;
        KvMemSafeClear(&info, sizeof(info));
        if (rc == 0 && tokenKind == kTokenKind2)
            rc = KV_SAR_NOT_SUPPORTED;
        if (rc)
            return SkfExit(kOp, rc, &callLock);
    }
    BlkSKeyOpParamTag param;
    memset(&param, 0, sizeof(param));
    param.u4Alg = key->symmAlg;
    param.u4Direction = 1;
    param.u4Mode = kSlotModeMac;
    param.u4IvLen = pMacParam->ivLen;
    memcpy(param.au1Iv, pMacParam->iv, pMacParam->ivLen);
    rc = XSlotSKeyOperationInit(key->slotKey, &param, nullptr);
    if (rc)
        return SkfExit(kOp, rc, &callLock);
    SkfMacRec rec;
    memset(&rec, 0, sizeof(rec));
    // The key's handle is kept beside its slotKey so that KvSKF_Mac can look the key up again for
    // its algorithm.
    rec.sessionKey = keyHandle;
    rec.device = key->device;
    rec.application = key->application;
    rec.container = key->container;
    rec.slotId = key->slotId;
    rec.slotKey = key->slotKey;
    uint64_t handle = 0;
    rc = SkfRegisterHandle(kSkfMac, &rec, &handle);
    if (rc == 0)
        *phMac = SkfHandleOf(handle);
    return SkfExit(kOp, rc, &callLock);
}

// With a null pbMacData the call only reports the MAC length: no data reaches the token, so the
// caller can repeat the call with a buffer.
ULONG KvSKF_Mac(HANDLE hMac, BYTE *pbData, ULONG ulDataLen, BYTE *pbMacData, ULONG *pulMacLen)
{
    static const char kOp[] = "KvSKF_Mac";
    if (!pbData || !pulMacLen)
        return SkfExit(kOp, KV_SAR_INVALID_PARAM, nullptr);
    uint32_t callLock = 0;
    SkfMacRec *mac = nullptr;
    KvResult rc = CheckMac(hMac, &mac, &callLock);
    if (rc)
        return SkfExit(kOp, rc, &callLock);
    void *found = nullptr;
    // The session key has to pass its own check again here, because its algorithm gives the block
    // length, which is both the length reported and the least room required.
    rc = SkfCheckKind(mac->sessionKey, kSkfSessionKey, true, &found, &callLock);
    uint32_t b = 0;
    if (rc == 0)
        rc = SkfKeyBlockLen(static_cast<const SkfSKeyRec *>(found)->symmAlg, &b);
    if (rc)
        return SkfExit(kOp, rc, &callLock);
    if (!pbMacData) {
        *pulMacLen = b;
        return SkfExit(kOp, 0, &callLock);
    }
    // Checked before the data goes in: the MAC would be lost with the final.
    if (*pulMacLen < b) {
        *pulMacLen = b;
        return SkfExit(kOp, KV_SAR_BUFFER_TOO_SMALL, &callLock);
    }
    rc = UpdateIntoScratch(mac->slotKey, pbData, ulDataLen);
    // The final writes to this local buffer, and the caller's buffer is filled only after the
    // final has succeeded and its length has been checked.
    uint8_t result[kMacResultMax];
    uint32_t resultLen = sizeof(result);
    if (rc == 0)
        rc = XSlotSKeyOperationFinal(mac->slotKey, result, &resultLen);
    if (rc == 0)
        rc = resultLen <= sizeof(result) ? KvGetReturnData(result, resultLen, pbMacData, pulMacLen)
                                         : KV_SAR_FAIL;
    KvMemSafeClear(result, sizeof(result));
    return SkfExit(kOp, rc, &callLock);
}

// A null pbData is refused even with length 0, while a zero length with a valid pointer still goes
// to the token.
ULONG KvSKF_MacUpdate(HANDLE hMac, BYTE *pbData, ULONG ulDataLen)
{
    static const char kOp[] = "KvSKF_MacUpdate";
    if (!pbData)
        return SkfExit(kOp, KV_SAR_INVALID_PARAM, nullptr);
    uint32_t callLock = 0;
    SkfMacRec *mac = nullptr;
    KvResult rc = CheckMac(hMac, &mac, &callLock);
    if (rc == 0)
        rc = UpdateIntoScratch(mac->slotKey, pbData, ulDataLen);
    return SkfExit(kOp, rc, &callLock);
}

// Unlike KvSKF_Mac, this passes the caller's buffer and length straight to the token's final, so a
// null buffer or a short length is answered there. The MAC handle stays registered afterwards.
ULONG KvSKF_MacFinal(HANDLE hMac, BYTE *pbMacData, ULONG *pulMacDataLen)
{
    static const char kOp[] = "KvSKF_MacFinal";
    if (!pulMacDataLen)
        return SkfExit(kOp, KV_SAR_INVALID_PARAM, nullptr);
    uint32_t callLock = 0;
    SkfMacRec *mac = nullptr;
    KvResult rc = CheckMac(hMac, &mac, &callLock);
    if (rc == 0)
        rc = XSlotSKeyOperationFinal(mac->slotKey, pbMacData, pulMacDataLen);
    return SkfExit(kOp, rc, &callLock);
}
