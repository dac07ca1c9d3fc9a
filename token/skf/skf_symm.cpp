// Encryption and decryption with a session key. Every operation runs in the
// token except ECB encryption with a key whose host-cipher flag is set: that
// runs in the host with the key's copy, the record keeping a partial block
// between updates.
#include "skf/skf_functions.h"
#include "skf/skf_host_crypto.h"

#include "kvslotclient.h"

#include <string.h>

namespace {

constexpr uint32_t kSlotModeEcb = 0;
constexpr uint32_t kDecrypt = 0, kEncrypt = 1;

// The choice rests on two fields that KvSKF_SetSymmKey fills, so init, update and final of one
// encryption all take the same path. Decryption does not ask here and runs in the token even for a
// host-cipher key.
bool HostPath(const SkfSKeyRec &key) { return key.hostCipher == 1 && key.cipherMode == kSlotModeEcb; }

// *key is written only on success. callLock has to go to SkfExit on the failure path too, as the
// callers do.
KvResult CheckKey(HANDLE hKey, SkfSKeyRec **key, uint32_t *callLock)
{
    void *found = nullptr;
    KvResult rc = SkfCheckKind(SkfHandleValue(hKey), kSkfSessionKey, true, &found, callLock);
    if (rc == 0)
        *key = static_cast<SkfSKeyRec *>(found);
    return rc;
}

// A zero length succeeds without calling the cipher, because HostUpdate and HostWhole may have no
// whole blocks left to encrypt. Callers pass whole blocks, so the output is as long as the input
// and outLen is dropped.
KvResult HostEncrypt(const SkfSKeyRec &key, const uint8_t *in, uint32_t len, uint8_t *out)
{
    uint32_t outLen = len;
    return len ? KvSymmEncEcb(key.symmAlg, key.key, in, len, out, &outLen) : 0;
}

// The PKCS#5 block of the last partial bytes (count below the block length).
KvResult PadBlock(const uint8_t *tail, uint32_t count, uint32_t blockLen, uint8_t *block)
{
    // A count of 0 gives a full block of padding; with 16-byte blocks, 13 bytes are followed by
    // three bytes of value 3.
    uint32_t padded = blockLen;
    KvResult rc = KvPadding(tail, count, KV_PAD_PKCS7, blockLen, block, &padded);
    return rc == KV_OK && padded == blockLen ? 0 : KV_SAR_INVALID_PARAM;
}

ULONG Init(const char *op, HANDLE hKey, const SkfBlockCipherParam &param, uint32_t direction)
{
    // The IV length is checked before the handle is looked up and bounds the memcpy into op2
    // below.
    if (param.paddingType > 1 || param.ivLen > kSkfMaxIvLen)
        return SkfExit(op, KV_SAR_INVALID_PARAM, nullptr);
    uint32_t callLock = 0;
    SkfSKeyRec *key = nullptr;
    KvResult rc = CheckKey(hKey, &key, &callLock);
    if (rc)
        return SkfExit(op, rc, &callLock);
    // Bytes left by an operation that was never finished would otherwise be encrypted in front of
    // the new data.
    KvMemSafeClear(key->partial, sizeof(key->partial));
    key->partialLen = 0;
    // The flag is kept in the record because the later encrypt and final calls are not given the
    // padding type.
    key->padding = param.paddingType != 0;
    // Host ECB needs no token operation and ignores the IV, so the cleared partial block and the
    // padding flag are its whole state.
    if (direction == kEncrypt && HostPath(*key))
        return SkfExit(op, 0, &callLock);
    BlkSKeyOpParamTag op2;
    memset(&op2, 0, sizeof(op2));
    op2.u4Alg = key->symmAlg;
    op2.u4Direction = direction;
    op2.u4Mode = key->cipherMode;
    op2.u4Padding = key->padding;
    op2.u4IvLen = param.ivLen;
    memcpy(op2.au1Iv, param.iv, param.ivLen);
    return SkfExit(op, XSlotSKeyOperationInit(key->slotKey, &op2, nullptr), &callLock);
}

// Token path of a one-call operation: update with the whole input, then
// final into the rest of the buffer.
KvResult TokenWhole(const SkfSKeyRec &key, const uint8_t *in, uint32_t len, uint8_t *out, uint32_t *outLen)
{
    // written carries the room into the update and the number of bytes produced out of it.
    uint32_t capacity = *outLen, written = capacity;
    KvResult rc = XSlotSKeyOperationUpdate(key.slotKey, in, len, out, &written);
    if (rc)
        return rc;
    // Without this test the subtraction below would wrap round and offer the final a huge room.
    if (written > capacity)
        return KV_SAR_BUFFER_TOO_SMALL;
    uint32_t last = capacity - written;
    rc = XSlotSKeyOperationFinal(key.slotKey, out + written, &last);
    if (rc == 0)
        *outLen = written + last;
    return rc;
}

// Between calls partialLen stays below the block length b. Example with b = 16, 5 bytes held and
// 30 new ones: d = 35 / 16 * 16 = 32, t = 11 completes the held block, rest = 19, direct = 16, and
// 3 bytes are held for the next call.
KvResult HostUpdate(SkfSKeyRec &key, const uint8_t *in, uint32_t len, uint8_t *out, uint32_t *outLen)
{
    uint32_t b = 0;
    KvResult rc = SkfKeyBlockLen(key.symmAlg, &b);
    if (rc)
        return rc;
    uint32_t c = key.partialLen;
    // The sum is taken in 64 bits, since a length near the 32-bit limit plus the held bytes would
    // wrap.
    uint64_t d64 = (uint64_t(len) + c) / b * b;
    if (d64 > UINT32_MAX)
        return KV_SAR_INVALID_PARAM;
    uint32_t d = uint32_t(d64);
    // A length query, like a short buffer below, returns before the record is touched, so the
    // caller can repeat the call with the same input.
    if (!out) {
        *outLen = d;
        return 0;
    }
    if (*outLen < d) {
        *outLen = d;
        return KV_SAR_BUFFER_TOO_SMALL;
    }
    uint32_t t = b - c < len ? b - c : len;
    memcpy(key.partial + c, in, t);
    // The input did not fill a block: it is now held in full and there is no output, which agrees
    // with d being 0.
    if (c + t < b) {
        key.partialLen = c + t;
        *outLen = 0;
        return 0;
    }
    rc = HostEncrypt(key, key.partial, b, out);
    if (rc)
        return rc;
    // From here the input no longer needs the record: its whole blocks are encrypted straight from
    // the caller's buffer, behind the first output block.
    uint32_t rest = len - t, direct = rest / b * b;
    rc = HostEncrypt(key, in + t, direct, out + b);
    if (rc)
        return rc;
    // The held bytes and their count are replaced only after both encryptions succeeded; on an
    // earlier failure partialLen still has its old value.
    KvMemSafeClear(key.partial, sizeof(key.partial));
    key.partialLen = rest - direct;
    memcpy(key.partial, in + t + direct, key.partialLen);
    *outLen = b + direct;
    return 0;
}

KvResult HostFinal(SkfSKeyRec &key, uint8_t *out, uint32_t *outLen)
{
    // KvSKF_EncryptFinal passes the pointer on unchecked, so the null case is caught here.
    if (!outLen)
        return KV_SAR_INDATA_LEN;
    uint32_t b = 0;
    KvResult rc = SkfKeyBlockLen(key.symmAlg, &b);
    if (rc)
        return rc;
    uint8_t block[sizeof(key.partial)];
    uint32_t length = key.partialLen;
    // With padding the final output is exactly one block, even when nothing is held. Without
    // padding any held byte is an error, and the remaining case has length 0 and produces nothing.
    if (key.padding) {
        rc = PadBlock(key.partial, key.partialLen, b, block);
        length = b;
    } else if (key.partialLen % b) {
        rc = KV_SAR_INDATA_LEN;
    } else {
        memcpy(block, key.partial, length);
    }
    // A null out is a length query: it skips the encryption and keeps the held bytes for the real
    // call.
    if (rc == 0 && out && length) {
        if (*outLen < length)
            rc = KV_SAR_BUFFER_TOO_SMALL;
        else
            rc = HostEncrypt(key, block, length, out);
        // A buffer that was too small leaves the held bytes in place, so the final can be repeated
        // with a larger one.
        if (rc == 0) {
            KvMemSafeClear(key.partial, sizeof(key.partial));
            key.partialLen = 0;
        }
    }
    // Both a success and a short buffer report the length; other errors leave the caller's value
    // alone.
    if (rc == 0 || rc == KV_SAR_BUFFER_TOO_SMALL)
        *outLen = length;
    // The block holds plain text and is wiped on failure as well.
    KvMemSafeClear(block, sizeof(block));
    return rc;
}

// The room in out is not checked here; KvSKF_Encrypt has compared it with the full output length.
// With b = 16 and padding, 37 bytes give body = 32 and r = 5, so 48 bytes come out. The record's
// partial block is not used.
KvResult HostWhole(const SkfSKeyRec &key, uint32_t b, const uint8_t *in, uint32_t len, uint8_t *out,
                   uint32_t *outLen)
{
    uint32_t r = len % b, body = len - r;
    if (!key.padding && r)
        return KV_SAR_INVALID_PARAM;
    KvResult rc = HostEncrypt(key, in, body, out);
    if (rc || !key.padding) {
        if (rc == 0)
            *outLen = body;
        return rc;
    }
    uint8_t block[sizeof(key.partial)];
    // When r is 0 this still adds a whole block of padding, which the caller's length calculation
    // includes.
    rc = PadBlock(in + body, r, b, block);
    if (rc == 0)
        rc = HostEncrypt(key, block, b, out + body);
    KvMemSafeClear(block, sizeof(block));
    if (rc == 0)
        *outLen = body + b;
    return rc;
}

} // namespace

ULONG KvSKF_EncryptInit(HANDLE hKey, SkfBlockCipherParam EncryptParam)
{
    return Init("KvSKF_EncryptInit", hKey, EncryptParam, kEncrypt);
}

ULONG KvSKF_DecryptInit(HANDLE hKey, SkfBlockCipherParam DecryptParam)
{
    return Init("KvSKF_DecryptInit", hKey, DecryptParam, kDecrypt);
}

ULONG KvSKF_Encrypt(HANDLE hKey, BYTE *pbData, ULONG ulDataLen, BYTE *pbEncryptedData, ULONG *pulEncryptedLen)
{
    static const char kOp[] = "KvSKF_Encrypt";
    if (!pbData || !pulEncryptedLen)
        return SkfExit(kOp, KV_SAR_INVALID_PARAM, nullptr);
    uint32_t callLock = 0;
    SkfSKeyRec *key = nullptr;
    KvResult rc = CheckKey(hKey, &key, &callLock);
    uint32_t b = 0;
    if (rc == 0)
        rc = SkfKeyBlockLen(key->symmAlg, &b);
    if (rc)
        return SkfExit(kOp, rc, &callLock);
    uint32_t r = ulDataLen % b;
    // Rounded up to whole blocks, plus one more when padding is on and the data already ends on a
    // block boundary. With b = 16, 37 bytes need 48; 32 bytes need 48 with padding and 32 without.
    uint64_t d = (uint64_t(ulDataLen) + b - 1) / b * b + (r == 0 && key->padding ? b : 0);
    if (d > UINT32_MAX)
        return SkfExit(kOp, KV_SAR_INVALID_PARAM, &callLock);
    if (!pbEncryptedData) {
        *pulEncryptedLen = uint32_t(d);
        return SkfExit(kOp, 0, &callLock);
    }
    // Tested before any encryption, because HostWhole does not check the room and the token would
    // have taken the update before its final ran short.
    if (*pulEncryptedLen < d) {
        *pulEncryptedLen = uint32_t(d);
        return SkfExit(kOp, KV_SAR_BUFFER_TOO_SMALL, &callLock);
    }
    rc = HostPath(*key) ? HostWhole(*key, b, pbData, ulDataLen, pbEncryptedData, pulEncryptedLen)
                        : TokenWhole(*key, pbData, ulDataLen, pbEncryptedData, pulEncryptedLen);
    return SkfExit(kOp, rc, &callLock);
}

ULONG KvSKF_EncryptUpdate(HANDLE hKey, BYTE *pbData, ULONG ulDataLen, BYTE *pbEncryptedData,
                          ULONG *pulEncryptedLen)
{
    static const char kOp[] = "KvSKF_EncryptUpdate";
    uint32_t callLock = 0;
    SkfSKeyRec *key = nullptr;
    KvResult rc = CheckKey(hKey, &key, &callLock);
    if (rc)
        return SkfExit(kOp, rc, &callLock);
    // This test follows the handle check, so a bad handle is reported first and the exit has to
    // pass callLock.
    if (!pbData || !pulEncryptedLen)
        return SkfExit(kOp, KV_SAR_INVALID_PARAM, &callLock);
    rc = HostPath(*key)
             ? HostUpdate(*key, pbData, ulDataLen, pbEncryptedData, pulEncryptedLen)
             : XSlotSKeyOperationUpdate(key->slotKey, pbData, ulDataLen, pbEncryptedData, pulEncryptedLen);
    return SkfExit(kOp, rc, &callLock);
}

ULONG KvSKF_EncryptFinal(HANDLE hKey, BYTE *pbEncryptedData, ULONG *pulEncryptedDataLen)
{
    static const char kOp[] = "KvSKF_EncryptFinal";
    uint32_t callLock = 0;
    SkfSKeyRec *key = nullptr;
    KvResult rc = CheckKey(hKey, &key, &callLock);
    if (rc)
        return SkfExit(kOp, rc, &callLock);
    rc = HostPath(*key) ? HostFinal(*key, pbEncryptedData, pulEncryptedDataLen)
                        : XSlotSKeyOperationFinal(key->slotKey, pbEncryptedData, pulEncryptedDataLen);
    return SkfExit(kOp, rc, &callLock);
}

ULONG KvSKF_Decrypt(HANDLE hKey, BYTE *pbEncryptedData, ULONG ulEncryptedLen, BYTE *pbData, ULONG *pulDataLen)
{
    static const char kOp[] = "KvSKF_Decrypt";
    if (!pbEncryptedData || !pulDataLen)
        return SkfExit(kOp, KV_SAR_INVALID_PARAM, nullptr);
    uint32_t callLock = 0;
    SkfSKeyRec *key = nullptr;
    KvResult rc = CheckKey(hKey, &key, &callLock);
    // Only the algorithm check is wanted here, so no block length is asked for.
    if (rc == 0)
        rc = SkfKeyBlockLen(key->symmAlg, nullptr);
    if (rc)
        return SkfExit(kOp, rc, &callLock);
    // The size query's length is what the call needs: the token has taken
    // the update by the time its final could find the rest too short.
    if (!pbData || *pulDataLen < ulEncryptedLen) {
        *pulDataLen = ulEncryptedLen;
        return SkfExit(kOp, pbData ? KV_SAR_BUFFER_TOO_SMALL : 0, &callLock);
    }
    // On success the caller's length becomes the sum of what update and final wrote, replacing the
    // room it passed in.
    return SkfExit(kOp, TokenWhole(*key, pbEncryptedData, ulEncryptedLen, pbData, pulDataLen), &callLock);
}

ULONG KvSKF_DecryptUpdate(HANDLE hKey, BYTE *pbEncryptedData, ULONG ulEncryptedLen, BYTE *pbData,
                          ULONG *pulDataLen)
{
    static const char kOp[] = "KvSKF_DecryptUpdate";
    if (!pbEncryptedData || !pulDataLen)
        return SkfExit(kOp, KV_SAR_INVALID_PARAM, nullptr);
    uint32_t callLock = 0;
    SkfSKeyRec *key = nullptr;
    KvResult rc = CheckKey(hKey, &key, &callLock);
    // There is no host branch: a host-cipher key also decrypts in the token, and the record's
    // partial block plays no part.
    if (rc == 0)
        rc = XSlotSKeyOperationUpdate(key->slotKey, pbEncryptedData, ulEncryptedLen, pbData, pulDataLen);
    return SkfExit(kOp, rc, &callLock);
}

ULONG KvSKF_DecryptFinal(HANDLE hKey, BYTE *pbDecryptedData, ULONG *pulDecryptedDataLen)
{
    static const char kOp[] = "KvSKF_DecryptFinal";
    if (!pulDecryptedDataLen)
        return SkfExit(kOp, KV_SAR_INVALID_PARAM, nullptr);
    uint32_t callLock = 0;
    SkfSKeyRec *key = nullptr;
    KvResult rc = CheckKey(hKey, &key, &callLock);
    if (rc == 0)
        rc = XSlotSKeyOperationFinal(key->slotKey, pbDecryptedData, pulDecryptedDataLen);
    return SkfExit(kOp, rc, &callLock);
}
