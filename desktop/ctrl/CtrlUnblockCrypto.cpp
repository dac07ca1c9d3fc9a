// The texts and the secure-messaging command of the remote unblock.
#include "ctrl_unblock.h"

#include "kv_build_settings.h"

#include <string.h>

namespace {

constexpr uint32_t kBlock = 16;
constexpr uint32_t kMacSize = 4;
// CtrlBuildSecureUnblock appends a one-byte length right after these six bytes.
constexpr uint8_t kSecureUnblockHead[] = {0x84, 0x16, 0x00, 0x01, 0x00, 0x00};
// Base64 of the longest output: an SM2 ciphertext of the longest message.
constexpr uint32_t kTextRoom = (KV_UNBLOCK_MAX_MESSAGE + KV_UNBLOCK_SM2_OVERHEAD + 2) / 3 * 4 + 1;

} // namespace

// Lays out the PIN as a length byte, a zero byte, the PIN, then 0x80 and zeros up to a multiple of
// 16. A 6-byte PIN uses 8 bytes and gives 16, with 0x80 at index 8. *pu4BlockLen is the room on
// entry and the block's length on success; a failure leaves it unchanged.
KvResult CtrlBuildPinBlock(const char *pszPin, uint32_t u4PinLen, uint8_t *pu1Block, uint32_t *pu4BlockLen)
{
    if ((pszPin == nullptr && u4PinLen != 0) || pu1Block == nullptr || pu4BlockLen == nullptr)
        return KV_ERR_PARAM;
    if (u4PinLen > 0xFF)
        return KV_ERR_UNLOCK;
    uint32_t used = 2 + u4PinLen;
    uint32_t total = used;
    // A 14-byte PIN fills one block exactly, so a second block is added to hold the 0x80 marker.
    if (used == kBlock)
        total = 2 * kBlock;
    else if (used % kBlock != 0)
        total = (used / kBlock + 1) * kBlock;
    if (total > KV_UNBLOCK_PIN_BLOCK_ROOM || total > *pu4BlockLen)
        return KV_ERR_UNLOCK;
    memset(pu1Block, 0, total);
    pu1Block[0] = static_cast<uint8_t>(u4PinLen);
    if (u4PinLen != 0)
        memcpy(pu1Block + 2, pszPin, u4PinLen);
    // With a 30-byte PIN used and total are both 32: no marker is written, as it would land past
    // the block.
    if (total > used)
        pu1Block[used] = 0x80;
    *pu4BlockLen = total;
    return KV_OK;
}

KvResult CtrlUnblockSmKey(uint8_t pu1Key[16])
{
    // sizeof counts the terminator, so 9 here means the 8 characters hashed below.
    static_assert(sizeof(KV_UNBLOCK_SM_CONSTANT) == 9, "the secure-messaging constant has 8 characters");
    uint8_t digest[20];
    if (KvHashData(KV_HASH_SHA1, reinterpret_cast<const uint8_t *>(KV_UNBLOCK_SM_CONSTANT), 8, digest) !=
        sizeof(digest))
        return KV_ERR_PARAM;
    // The key is the first 16 of the digest's 20 bytes.
    memcpy(pu1Key, digest, 16);
    KvMemSafeClear(digest, sizeof(digest));
    return KV_OK;
}

KvResult CtrlBuildSecureUnblock(const uint8_t pu1AppId[2], const char *pszPin, uint32_t u4PinLen,
                                const uint8_t pu1Challenge[KV_UNBLOCK_CHALLENGE_SIZE], uint8_t *pu1Cmd,
                                uint32_t *pu4CmdLen)
{
    if (pu1AppId == nullptr || pu1Challenge == nullptr || pu1Cmd == nullptr || pu4CmdLen == nullptr)
        return KV_ERR_PARAM;
    uint8_t block[KV_UNBLOCK_PIN_BLOCK_ROOM];
    uint32_t blockLen = sizeof(block);
    KvResult rv = CtrlBuildPinBlock(pszPin, u4PinLen, block, &blockLen);
    if (rv != KV_OK)
        return rv;
    // The length covers the application id, the encrypted block and the MAC: a 6-byte PIN gives 2
    // + 16 + 4 = 22, and 29 bytes with the 7 before it.
    const uint32_t lc = 2 + blockLen + kMacSize;
    const uint32_t head = sizeof(kSecureUnblockHead) + 1;
    // Checked before the first write to pu1Cmd, which also keeps the wipe on failure within the
    // caller's buffer.
    if (lc > 0xFF || head + lc > *pu4CmdLen) {
        KvMemSafeClear(block, sizeof(block));
        return KV_ERR_UNLOCK;
    }
    uint8_t key[16];
    // A failure here is carried in rv: the cipher and MAC calls are skipped, and the shared
    // cleanup below still runs.
    rv = CtrlUnblockSmKey(key);
    uint8_t *cursor = pu1Cmd;
    memcpy(cursor, kSecureUnblockHead, sizeof(kSecureUnblockHead));
    cursor += sizeof(kSecureUnblockHead);
    *cursor++ = static_cast<uint8_t>(lc);
    *cursor++ = pu1AppId[0];
    *cursor++ = pu1AppId[1];
    uint32_t encLen = blockLen;
    if (rv == KV_OK)
        rv = KvSymmEncEcb(KV_SYMM_SM4, key, block, blockLen, cursor, &encLen);
    cursor += blockLen;
    uint8_t iv[kBlock] = {};
    // The challenge starts the IV, so the MAC depends on it.
    memcpy(iv, pu1Challenge, KV_UNBLOCK_CHALLENGE_SIZE);
    uint32_t macLen = kMacSize;
    // The MAC covers everything written so far, ciphertext included, so it has to come after the
    // encryption.
    if (rv == KV_OK)
        rv = KvSymmMac(KV_SYMM_SM4, key, iv, pu1Cmd, static_cast<uint32_t>(cursor - pu1Cmd), cursor, &macLen);
    KvMemSafeClear(key, sizeof(key));
    KvMemSafeClear(block, sizeof(block));
    if (rv != KV_OK) {
        KvMemSafeClear(pu1Cmd, head + lc);
        return rv;
    }
    *pu4CmdLen = head + lc;
    return KV_OK;
}

KvResult CtrlTakeBase64(const char *pszText, uint32_t u4Len, uint8_t *pu1Out, uint32_t u4Max,
                        uint32_t *pu4OutLen)
{
    if (pu1Out == nullptr || pu4OutLen == nullptr)
        return KV_ERR_PARAM;
    if (pszText == nullptr || u4Len == 0)
        return KV_ERR_UNLOCK;
    uint32_t count = 0;
    // The first pass has no output buffer and only yields the size, so nothing is written until it
    // is known to fit u4Max.
    if (KvBase64DecodeEx(pszText, u4Len, nullptr, &count) != KV_OK || count == 0 || count > u4Max)
        return KV_ERR_UNLOCK;
    if (KvBase64DecodeEx(pszText, u4Len, pu1Out, &count) != KV_OK)
        return KV_ERR_UNLOCK;
    *pu4OutLen = count;
    return KV_OK;
}

KvResult CtrlPutText(const char *pszText, char *pszOut, uint32_t u4Room, uint32_t *pu4Pos, bool bTerminate)
{
    // A position beyond the room would make the unsigned subtraction below wrap.
    if (pszText == nullptr || pszOut == nullptr || pu4Pos == nullptr || *pu4Pos > u4Room)
        return KV_ERR_PARAM;
    size_t len = strlen(pszText);
    if (len + (bTerminate ? 1 : 0) > u4Room - *pu4Pos)
        return KV_ERR_UNLOCK;
    memcpy(pszOut + *pu4Pos, pszText, len);
    *pu4Pos += static_cast<uint32_t>(len);
    // The position stays on the terminator, so a following append overwrites it.
    if (bTerminate)
        pszOut[*pu4Pos] = '\0';
    return KV_OK;
}

KvResult CtrlPutBase64(const uint8_t *pu1Data, uint32_t u4Len, char *pszOut, uint32_t u4Room,
                       uint32_t *pu4Pos, bool bTerminate)
{
    char text[kTextRoom];
    // Using >= keeps a byte for the terminator; 64 bytes of data, for example, become 88
    // characters.
    if (pu1Data == nullptr || u4Len == 0 || (u4Len + 2) / 3 * 4 >= sizeof(text))
        return KV_ERR_PARAM;
    if (KvBase64Encode(pu1Data, u4Len, text, sizeof(text)) == 0)
        return KV_ERR_PARAM;
    return CtrlPutText(text, pszOut, u4Room, pu4Pos, bTerminate);
}
