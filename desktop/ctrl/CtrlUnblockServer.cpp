// The server side of the remote PIN unblock and of the server key change,
// computed in software: the server unblock text, the signature over the
// token's message and the signed key-change record.
#include "ctrl_unblock.h"

#include <string.h>

namespace {

constexpr uint32_t kServerInfoSize = 16;
constexpr uint32_t kPrivateKeySize = 32;
constexpr uint32_t kPointSize = 64;
constexpr uint32_t kVersionSize = 4;
// The key text: the new key's X and Y, then the two signing private keys.
constexpr uint32_t kKeyTextSize = kPointSize + 2 * kPrivateKeySize;
constexpr uint32_t kRecordSize = kVersionSize + kPointSize + 2 * KV_UNBLOCK_SIG_SIZE;

// Copies a text into the caller's buffer without a terminator.
KvResult ReturnBase64(const uint8_t *data, uint32_t len, char *out, uint32_t *outLen)
{
    uint32_t pos = 0;
    KvResult rv = CtrlPutBase64(data, len, out, *outLen, &pos, false);
    if (rv == KV_OK)
        *outLen = pos;
    return rv;
}

} // namespace

KvResult KvCtrlGenSrvUnblockInfo(char *pszOut)
{
    if (pszOut == nullptr)
        return KV_ERR_PARAM;
    uint8_t info[kServerInfoSize];
    KvResult rv = KvGetRand(info, sizeof(info));
    if (rv != KV_OK)
        return rv;
    uint32_t room = (kServerInfoSize + 2) / 3 * 4;
    return ReturnBase64(info, sizeof(info), pszOut, &room);
}

KvResult KvCtrlAuthInfoSignature(const char *szEncInfo, uint32_t u4EncInfoLen, const uint8_t *pu1PriKey,
                                 uint32_t u4PriKeyLen, char *pszOut, uint32_t *pu4Len)
{
    if (pu1PriKey == nullptr || u4PriKeyLen != kPrivateKeySize || pszOut == nullptr || pu4Len == nullptr)
        return KV_ERR_PARAM;
    uint8_t cipher[KV_UNBLOCK_MAX_MESSAGE + KV_UNBLOCK_SM2_OVERHEAD];
    uint32_t cipherLen = 0;
    KvResult rv = CtrlTakeBase64(szEncInfo, u4EncInfoLen, cipher, sizeof(cipher), &cipherLen);
    if (rv != KV_OK)
        return rv;
    uint8_t message[KV_UNBLOCK_MAX_MESSAGE];
    uint32_t messageLen = sizeof(message);
    rv = KvSm2Dec(pu1PriKey, cipher, cipherLen, message, &messageLen);
    if (rv != KV_OK)
        return rv;
    uint8_t signature[KV_UNBLOCK_SIG_SIZE];
    uint32_t signatureLen = sizeof(signature);
    rv = KvSm2SignMsg(pu1PriKey, message, messageLen, signature, &signatureLen);
    KvMemSafeClear(message, sizeof(message));
    if (rv != KV_OK)
        return rv;
    return ReturnBase64(signature, signatureLen, pszOut, pu4Len);
}

KvResult KvCtrlGenSrvChangePubKeyInfo(const char *szRand, uint32_t u4RandLen, const char *szVersion,
                                      uint32_t u4VersionLen, const char *szKey, uint32_t u4KeyLen,
                                      char *pszOut, uint32_t *pu4Len)
{
    if (pszOut == nullptr || pu4Len == nullptr)
        return KV_ERR_PARAM;
    uint8_t key[KV_UNBLOCK_MAX_KEY_TEXT];
    uint32_t keyLen = 0;
    uint8_t challenge[KV_UNBLOCK_MAX_CHALLENGE];
    uint32_t challengeLen = 0;
    uint8_t version[KV_UNBLOCK_MAX_VERSION];
    uint32_t versionLen = 0;
    KvResult rv = CtrlTakeBase64(szKey, u4KeyLen, key, sizeof(key), &keyLen);
    if (rv == KV_OK)
        rv = CtrlTakeBase64(szRand, u4RandLen, challenge, sizeof(challenge), &challengeLen);
    if (rv == KV_OK)
        rv = CtrlTakeBase64(szVersion, u4VersionLen, version, sizeof(version), &versionLen);
    // A key text without both private keys or a version under 4 bytes cannot
    // be read as the record needs.
    if (rv == KV_OK && (keyLen < kKeyTextSize || versionLen < kVersionSize))
        rv = KV_ERR_PARAM;
    if (rv != KV_OK) {
        KvMemSafeClear(key, sizeof(key));
        return rv;
    }
    const uint8_t *point = key;
    const uint8_t *firstSigner = key + kPointSize;
    const uint8_t *secondSigner = firstSigner + kPrivateKeySize;

    // data = challenge, version, X, Y, then the first signature for the second.
    uint8_t data[KV_UNBLOCK_MAX_CHALLENGE + kVersionSize + kPointSize + KV_UNBLOCK_SIG_SIZE];
    uint32_t dataLen = 0;
    memcpy(data, challenge, challengeLen);
    dataLen += challengeLen;
    memcpy(data + dataLen, version, kVersionSize);
    dataLen += kVersionSize;
    memcpy(data + dataLen, point, kPointSize);
    dataLen += kPointSize;
    uint8_t record[kRecordSize];
    memcpy(record, version, kVersionSize);
    memcpy(record + kVersionSize, point, kPointSize);
    uint8_t *firstSig = record + kVersionSize + kPointSize;
    uint8_t *secondSig = firstSig + KV_UNBLOCK_SIG_SIZE;
    uint32_t sigLen = KV_UNBLOCK_SIG_SIZE;
    rv = KvSm2SignMsg(firstSigner, data, dataLen, firstSig, &sigLen);
    if (rv == KV_OK) {
        memcpy(data + dataLen, firstSig, KV_UNBLOCK_SIG_SIZE);
        dataLen += KV_UNBLOCK_SIG_SIZE;
        sigLen = KV_UNBLOCK_SIG_SIZE;
        rv = KvSm2SignMsg(secondSigner, data, dataLen, secondSig, &sigLen);
    }
    KvMemSafeClear(key, sizeof(key));
    if (rv != KV_OK)
        return rv;
    return ReturnBase64(record, sizeof(record), pszOut, pu4Len);
}
