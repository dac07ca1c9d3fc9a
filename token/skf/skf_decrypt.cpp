// Decryption with a container's private key: RSA PKCS#1 v1.5 and SM2.
#include "skf/skf_app_common.h"
#include "skf/skf_functions.h"
#include "skf/skf_hooks.h"

#include "kvslotclient.h"

#include <stdlib.h>
#include <string.h>

namespace {

// Decrypts with a private key that stays in the token's container. Both main calls check the
// container handle, let PrivatePart choose the signing or exchange key, compare its algorithm, run
// the key-use pre-check and then call XSlotCntDec. RSA output passes through a host buffer so that
// its length can be compared with the caller's, whereas an SM2 blob is first flattened to raw
// ciphertext. The two Ex calls only forward.
constexpr uint32_t kKeyAlgRsa = 0;
constexpr uint32_t kKeyAlgSm2 = 1;
constexpr uint32_t kRsaRoom = 256;
constexpr uint32_t kDecryptPlain = 1;
constexpr KvResult kNoMemory = 0xE060310Bu;

// The container's key part for the flag, present with its private key.
KvResult PrivatePart(const SkfCntRec &cnt, BOOL signFlag, BlkCntKeyInfoTag *part, uint32_t *spec)
{
    BlkCntInfoTag info;
    memset(&info, 0, sizeof(info));
    KvResult rc = XSlotCntGetInfo(cnt.slotCnt, &info);
    if (rc)
        return rc;
    *spec = (signFlag & 0xFF) ? kSkfSpecSign : kSkfSpecExchange;
    *part = SkfKeyPart(info, *spec);
    // A part that holds just the public half is refused here, before any decryption is tried.
    return (part->u4Flags & KV_CNT_KEY_PRIVATE) ? 0 : KV_SAR_KEY_NOT_FOUND;
}

} // namespace

ULONG KvSKF_RSADecrypt(HCONTAINER hContainer, BOOL bSignFlag, BYTE *pbIn, ULONG ulInLen, BYTE *pbOut,
                       ULONG *pulOutLen)
{
    static const char kOp[] = "KvSKF_RSADecrypt";
    if (!pbIn || !pulOutLen || (ulInLen != 128 && ulInLen != 256))
        return SkfExit(kOp, KV_SAR_INVALID_PARAM, nullptr);
    uint32_t callLock = 0;
    SkfCntRec *cnt = nullptr;
    KvResult rc = SkfCheckCntForUse(SkfHandleValue(hContainer), &cnt, &callLock);
    BlkCntKeyInfoTag part = {};
    uint32_t spec = 0;
    if (rc == 0)
        rc = PrivatePart(*cnt, bSignFlag, &part, &spec);
    // The input must be exactly one modulus long: a 2048-bit key takes 256 bytes, so a 128-byte
    // input is refused for it.
    if (rc == 0 && (part.u4Alg != kKeyAlgRsa || ulInLen != part.u4Bits / 8))
        rc = KV_SAR_KEY_INFO_TYPE;
    if (rc == 0)
        rc = SkfKeyUsePreCheck(cnt->slotId, cnt->slotApp, kSkfUsePrivateKey);
    // As large as the longest input accepted, and a PKCS#1 plaintext is shorter than its modulus.
    // Going through this buffer means the caller's memory is written only once the result is known
    // to fit.
    uint8_t plain[kRsaRoom] = {};
    uint32_t n = sizeof(plain);
    if (rc == 0)
        rc = XSlotCntDec(cnt->slotCnt, spec, kDecryptPlain, pbIn, ulInLen, plain, &n);
    if (rc == 0 && n > sizeof(plain))
        rc = KV_ERR_DATA_LENGTH;
    if (rc == 0) {
        // With a null pbOut the call only reports the length, but the token has still decrypted,
        // since n is known only afterwards. The length is also stored when the buffer is too
        // small, so the caller can retry with the right size.
        if (pbOut && *pulOutLen < n)
            rc = KV_ERR_BUFFER_TOO_SMALL;
        else if (pbOut)
            memcpy(pbOut, plain, n);
        *pulOutLen = n;
    }
    // No return lies between the declaration of plain and this line, so the plaintext is wiped on
    // failure too. Keep it that way when adding checks.
    KvMemSafeClear(plain, sizeof(plain));
    return SkfExit(kOp, rc, &callLock);
}

ULONG KvSKF_Ex_RSAPrvKeyDecrypt(HCONTAINER hContainer, BYTE *pbIn, ULONG ulInLen, BYTE *pbOut,
                                ULONG *pulOutLen)
{
    // A flag of 0 selects the exchange key.
    return KvSKF_RSADecrypt(hContainer, 0, pbIn, ulInLen, pbOut, pulOutLen);
}

ULONG KvSKF_ECCDecrypt(HCONTAINER hContainer, BOOL bSignFlag, SkfEccCipherBlob *pCipherText,
                       BYTE *pbPlainText, ULONG *pulPlainTextLen)
{
    static const char kOp[] = "KvSKF_ECCDecrypt";
    if (!pulPlainTextLen || !pCipherText)
        return SkfExit(kOp, KV_SAR_INVALID_PARAM, nullptr);
    uint32_t callLock = 0;
    SkfCntRec *cnt = nullptr;
    KvResult rc = SkfCheckCntForUse(SkfHandleValue(hContainer), &cnt, &callLock);
    BlkCntKeyInfoTag part = {};
    uint32_t spec = 0;
    if (rc == 0)
        rc = PrivatePart(*cnt, bSignFlag, &part, &spec);
    if (rc == 0 && part.u4Alg != kKeyAlgSm2)
        rc = KV_SAR_KEY_INFO_TYPE;
    if (rc)
        return SkfExit(kOp, rc, &callLock);
    uint32_t cipherLen = pCipherText->cipherLen;
    // In SM2 the cipher part is as long as the plaintext, so a length query is answered from the
    // blob, without the pre-check or a decryption.
    if (!pbPlainText) {
        *pulPlainTextLen = cipherLen;
        return SkfExit(kOp, 0, &callLock);
    }
    // For a 256-bit key this is 96 bytes for x, y and hash plus the cipher: 112 for 16 cipher
    // bytes. The 64-bit sum can't wrap before it is compared with the 32-bit limit.
    uint64_t rawSize = 3ull * (part.u4Bits / 8) + cipherLen;
    if (rawSize > UINT32_MAX)
        return SkfExit(kOp, KV_SAR_INVALID_PARAM, &callLock);
    uint32_t rawLen = uint32_t(rawSize);
    uint8_t *raw = static_cast<uint8_t *>(malloc(rawLen ? rawLen : 1));
    if (!raw)
        return SkfExit(kOp, kNoMemory, &callLock);
    // rawLen goes in as the buffer's capacity and comes back as the bytes written, which is the
    // length the token is given.
    rc = SkfEccBlobToCipher(pCipherText, raw, &rawLen);
    if (rc == 0)
        rc = SkfKeyUsePreCheck(cnt->slotId, cnt->slotApp, kSkfUsePrivateKey);
    if (rc == 0)
        rc = XSlotCntDec(cnt->slotCnt, spec, kDecryptPlain, raw, rawLen, pbPlainText, pulPlainTextLen);
    // Uses rawSize, the allocated size, because rawLen may have been changed by the conversion.
    KvMemSafeClear(raw, uint32_t(rawSize));
    free(raw);
    return SkfExit(kOp, rc, &callLock);
}

ULONG KvSKF_Ex_PrvKeyDecrypt(HCONTAINER hContainer, BOOL bSignFlag, SkfEccCipherBlob *pCipherText,
                             BYTE *pbPlainText, ULONG *pulPlainTextLen)
{
    return KvSKF_ECCDecrypt(hContainer, bSignFlag, pCipherText, pbPlainText, pulPlainTextLen);
}
