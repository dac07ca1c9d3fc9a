// Device authentication: the authentication itself, the plain key change and
// the vendor key change that builds the secured command type-2 tokens expect.
#include "skf/skf_app_common.h"
#include "skf/skf_functions.h"

#include "kvslotclient.h"

#include <stdlib.h>
#include <string.h>

#include <algorithm>

namespace {

// Authenticates to the device and replaces its authentication key, which the Slot layer treats as
// a PIN of kind kSkfSlotPinDevAuth. The plain change passes on a zero-padded key or a prepared
// payload. The vendor change builds that payload itself: Cryptogram encrypts the new key under the
// old one, CommandMac authenticates header and cryptogram, and the two are sent joined. Cryptogram
// must run first, because its output and length go into the MAC. Key material copied into host
// buffers is wiped once used.
constexpr uint32_t kDevKeyMin = 6;
constexpr uint32_t kDevKeyMax = 16;
constexpr uint32_t kDevKeyPayload = 36; // a prepared type-2 key-change payload
constexpr uint32_t kNewKeyLen = 16;
constexpr uint32_t kMacLen = 4;
constexpr uint32_t kChallengeLen = 8;
constexpr uint32_t kSKeyPlainDevice = 1;
constexpr uint32_t kOpModeEcb = 0;
constexpr uint32_t kOpModeMac = 4;
constexpr uint32_t kOpEncrypt = 1;
constexpr uint32_t kAlgSsf33 = 0x100;
constexpr uint32_t kAlgSm1 = 0x200;
constexpr uint32_t kAlgSm4 = 0x400;
constexpr uint8_t kHeaderCla = 0x84;
constexpr uint8_t kHeaderIns = 0x12;
constexpr size_t kHeaderLen = 7;
constexpr size_t kMaxBlock = 16;

// A plain session key of the device, destroyed when it goes out of scope.
class DeviceKey {
public:
    DeviceKey() = default;
    // A handle of 0 means that no key was imported. In Cryptogram and CommandMac the object ends
    // before the function returns, so the token key is destroyed while the outer call still has
    // its callLock.
    ~DeviceKey()
    {
        if (key_)
            XSlotSKeyDestroy(key_);
    }
    // A copy would destroy the same token key twice.
    DeviceKey(const DeviceKey &) = delete;
    DeviceKey &operator=(const DeviceKey &) = delete;
    // Reads 16 bytes from key whatever the algorithm, which is why KvSKF_Ex_ChangeDevAuthKey
    // insists on that key length first. Use an object for one import only: a second would
    // overwrite the handle of the first key.
    KvResult Import(uint32_t slotId, uint32_t alg, uint32_t mode, const uint8_t *key)
    {
        BlkSKeyParamTag param;
        memset(&param, 0, sizeof(param));
        param.u4Size = KV_SKEY_PARAM_SIZE;
        param.u4Kind = kSKeyPlainDevice;
        param.u4Alg = alg;
        param.u4Mode = mode;
        return XSlotSKeyImport(slotId, &param, key, kNewKeyLen, &key_);
    }
    uint64_t Handle() const { return key_; }

private:
    uint64_t key_ = 0;
};

// Runs one whole operation of key over data (a multiple of the block).
// *finalAt is where the output of the final step begins.
KvResult RunOperation(uint64_t key, const BlkSKeyOpParamTag &param, const uint8_t *data, uint32_t len,
                      uint8_t *out, uint32_t capacity, uint32_t *outLen, uint32_t *finalAt)
{
    KvResult rc = XSlotSKeyOperationInit(key, &param, nullptr);
    if (rc)
        return rc;
    // done goes in as the room available and comes back as the bytes produced.
    uint32_t done = capacity;
    rc = XSlotSKeyOperationUpdate(key, data, len, out, &done);
    if (rc)
        return rc;
    // Must come before the subtraction below, which would otherwise wrap and offer the final step
    // a huge room.
    if (done > capacity)
        return KV_ERR_BUFFER_TOO_SMALL;
    uint32_t rest = capacity - done;
    rc = XSlotSKeyOperationFinal(key, out + done, &rest);
    if (rc == 0) {
        *outLen = done + rest;
        *finalAt = done;
    }
    return rc;
}

// Pads with 0x80 and zero bytes to a multiple of the block into a new buffer.
KvResult PadIso(const uint8_t *data, uint32_t len, uint32_t block, uint8_t **out, uint32_t *outLen)
{
    // The first KvPadding call has no buffer and only asks for the padded length; the second fills
    // the buffer. On success the caller owns it and hands it to WipeFree.
    uint32_t padded = 0;
    KvResult rc = KvPadding(data, len, KV_PAD_ISO7816, block, nullptr, &padded);
    if (rc)
        return rc;
    uint8_t *buffer = static_cast<uint8_t *>(calloc(1, padded));
    if (!buffer)
        return KV_ERR_NO_MEMORY;
    rc = KvPadding(data, len, KV_PAD_ISO7816, block, buffer, &padded);
    if (rc) {
        free(buffer);
        return rc;
    }
    *out = buffer;
    *outLen = padded;
    return 0;
}

void WipeFree(uint8_t *buffer, uint32_t len)
{
    if (buffer) {
        KvMemSafeClear(buffer, len);
        free(buffer);
    }
}

// SM1 and SM4 trade the values 0 and 2 depending on the major hardware version in bits 16 to 23.
// With hwVersion 0x00020100 the major is 2, giving 2 for SM1 and 0 for SM4; with major 1 it is the
// other way round. The DES family passes SkfCheckCipherType but is refused here.
KvResult HeaderP2(uint32_t alg, uint32_t hwVersion, uint8_t *p2)
{
    uint32_t major = (hwVersion >> 16) & 0xFF;
    switch (alg) {
    case kAlgSsf33:
        *p2 = 1;
        return 0;
    case kAlgSm1:
        *p2 = major <= 1 ? 0 : 2;
        return 0;
    case kAlgSm4:
        *p2 = major <= 1 ? 2 : 0;
        return 0;
    default:
        return KV_SAR_INVALID_PARAM;
    }
}

// The cryptogram of the new key under the old one: ECB of 10 00 || new key,
// padded with 80 00...
KvResult Cryptogram(uint32_t slotId, uint32_t alg, uint32_t block, const uint8_t *oldKey,
                    const uint8_t *newKey, uint8_t *out, uint32_t capacity, uint32_t *outLen)
{
    // The plaintext is 2 + 16 = 18 bytes, which padding brings to 32 for a 16-byte block and to 24
    // for an 8-byte one.
    uint8_t plain[2 + kNewKeyLen] = {0x10, 0x00};
    memcpy(plain + 2, newKey, kNewKeyLen);
    uint8_t *padded = nullptr;
    uint32_t paddedLen = 0;
    KvResult rc = PadIso(plain, sizeof(plain), block, &padded, &paddedLen);
    // The padded copy is all that's needed from here on, so the first copy of the new key is wiped
    // before the early return below.
    KvMemSafeClear(plain, sizeof(plain));
    if (rc)
        return rc;
    DeviceKey key;
    rc = key.Import(slotId, alg, kOpModeEcb, oldKey);
    if (rc == 0) {
        BlkSKeyOpParamTag op;
        memset(&op, 0, sizeof(op));
        op.u4Alg = alg;
        op.u4Direction = kOpEncrypt;
        op.u4Mode = kOpModeEcb;
        uint32_t finalAt = 0;
        rc = RunOperation(key.Handle(), op, padded, paddedLen, out, capacity, outLen, &finalAt);
    }
    WipeFree(padded, paddedLen);
    return rc;
}

// The first 4 bytes of the MAC over the command header and the cryptogram,
// chained from the token's challenge.
KvResult CommandMac(uint32_t slotId, uint32_t alg, uint32_t block, uint8_t p2, const uint8_t *oldKey,
                    const uint8_t *cryptogram, uint32_t cryptogramLen, uint8_t mac[kMacLen])
{
    // The last header byte counts the MAC as well, though it is not computed yet: 32 bytes of
    // cryptogram give 36, or 0x24. It has to be in place now because the MAC covers the header.
    uint8_t input[kHeaderLen + kDevKeyPayload] = {
        kHeaderCla, kHeaderIns, 0x00, p2, 0x00, 0x00, uint8_t(cryptogramLen + kMacLen)};
    // Keeps the copy below inside input, which has 36 bytes left after the header.
    if (cryptogramLen > sizeof(input) - kHeaderLen)
        return KV_SAR_INVALID_PARAM;
    memcpy(input + kHeaderLen, cryptogram, cryptogramLen);
    uint8_t *padded = nullptr;
    uint32_t paddedLen = 0;
    // With a 16-byte block, 7 + 32 = 39 bytes are padded to 48.
    KvResult rc = PadIso(input, uint32_t(kHeaderLen + cryptogramLen), block, &padded, &paddedLen);
    if (rc)
        return rc;
    DeviceKey key;
    uint8_t challenge[kChallengeLen] = {};
    rc = key.Import(slotId, alg, kOpModeMac, oldKey);
    if (rc == 0)
        rc = XSlotGenRand(slotId, challenge, sizeof(challenge));
    if (rc == 0) {
        BlkSKeyOpParamTag op;
        memset(&op, 0, sizeof(op));
        op.u4Alg = alg;
        op.u4Direction = kOpEncrypt;
        op.u4Mode = kOpModeMac;
        // The IV is one block long but the challenge only 8 bytes. For a 16-byte block the other 8
        // are the zeros left by the memset.
        op.u4IvLen = block;
        memcpy(op.au1Iv, challenge, sizeof(challenge));
        uint8_t out[2 * kMaxBlock + 64] = {};
        uint32_t outLen = 0, finalAt = 0;
        rc = RunOperation(key.Handle(), op, padded, paddedLen, out, sizeof(out), &outLen, &finalAt);
        // The MAC is the output of the final step (the last block when the
        // token gave everything from the update).
        if (rc == 0 && outLen < kMacLen)
            rc = KV_ERR_DATA_LENGTH;
        // If the update returned 32 bytes and the final step 16, finalAt is 32 and the MAC is
        // taken from there. If the update returned all 48, the final step left nothing, so the
        // last block at 48 - 16 = 32 is used. Output shorter than a block is read from its start.
        if (rc == 0)
            memcpy(mac,
                   outLen - finalAt >= kMacLen ? out + finalAt : out + (outLen >= block ? outLen - block : 0),
                   kMacLen);
        KvMemSafeClear(out, sizeof(out));
    }
    WipeFree(padded, paddedLen);
    return rc;
}

} // namespace

ULONG KvSKF_DevAuth(DEVHANDLE hDev, BYTE *pbAuthData, ULONG ulLen)
{
    static const char kOp[] = "KvSKF_DevAuth";
    if (!pbAuthData || ulLen == 0)
        return SkfExit(kOp, KV_SAR_INVALID_PARAM, nullptr);
    uint32_t callLock = 0;
    SkfDevRec *dev = nullptr;
    KvResult rc = SkfCheckDevHandle(SkfHandleValue(hDev), true, KV_SKF_WAIT_FOREVER, &dev, &callLock);
    // The data is binary despite the cast to char; ulLen, not a terminator, marks its end.
    if (rc == 0)
        rc = XSlotVerifyPin(dev->slotId, kSkfSlotPinDevAuth, reinterpret_cast<const char *>(pbAuthData),
                            ulLen);
    return SkfExit(kOp, rc, &callLock);
}

ULONG KvSKF_ChangeDevAuthKey(DEVHANDLE hDev, BYTE *pbKeyValue, ULONG ulKeyLen)
{
    static const char kOp[] = "KvSKF_ChangeDevAuthKey";
    if (!pbKeyValue)
        return SkfExit(kOp, KV_SAR_INVALID_PARAM, nullptr);
    // Lengths 6 to 16 are plain keys and 36 is a finished payload of 32 bytes of cryptogram and 4
    // of MAC; 17, for example, is refused. This also keeps the copy below within key.
    if ((ulKeyLen < kDevKeyMin || ulKeyLen > kDevKeyMax) && ulKeyLen != kDevKeyPayload)
        return SkfExit(kOp, KV_SAR_PIN_LEN_RANGE, nullptr);
    uint32_t callLock = 0;
    SkfDevRec *dev = nullptr;
    KvResult rc = SkfCheckDevHandle(SkfHandleValue(hDev), true, KV_SKF_WAIT_FOREVER, &dev, &callLock);
    if (rc)
        return SkfExit(kOp, rc, &callLock);
    // Shorter keys are padded with zero bytes to 16.
    uint8_t key[kDevKeyPayload] = {};
    // A 6-byte key is sent as 16 bytes, while a 36-byte payload keeps its length.
    uint32_t len = std::max<uint32_t>(kDevKeyMax, ulKeyLen);
    memcpy(key, pbKeyValue, ulKeyLen);
    rc =
        XSlotChangePin(dev->slotId, kSkfSlotPinDevAuth, nullptr, 0, reinterpret_cast<const char *>(key), len);
    KvMemSafeClear(key, sizeof(key));
    return SkfExit(kOp, rc, &callLock);
}

ULONG KvSKF_Ex_ChangeDevAuthKey(DEVHANDLE hDev, BYTE *pbOldKey, ULONG ulOldKeyLen, BYTE *pbNewKey,
                                ULONG ulNewKeyLen)
{
    static const char kOp[] = "KvSKF_Ex_ChangeDevAuthKey";
    if (!pbOldKey || !pbNewKey)
        return SkfExit(kOp, KV_SAR_INVALID_PARAM, nullptr);
    if (ulOldKeyLen != kNewKeyLen || ulNewKeyLen != kNewKeyLen)
        return SkfExit(kOp, KV_SAR_PIN_LEN_RANGE, nullptr);
    uint32_t callLock = 0;
    SkfDevRec *dev = nullptr;
    KvResult rc = SkfCheckDevHandle(SkfHandleValue(hDev), true, KV_SKF_WAIT_FOREVER, &dev, &callLock);
    if (rc)
        return SkfExit(kOp, rc, &callLock);
    BlkTokenInfoTag info;
    rc = SkfTokenInfo(dev->slotId, &info);
    if (rc)
        return SkfExit(kOp, rc, &callLock);
    // The secured command is built for this token type alone; others are turned away before any
    // key is imported.
    if (info.u4TokenType != kSkfTokenKind2)
        return SkfExit(kOp, KV_SAR_NOT_SUPPORTED, &callLock);
    // The low eight bits are dropped: 0x00020000 becomes 0x200, which HeaderP2 knows as SM1.
    uint32_t alg = info.u4DevAuthAlg >> 8, block = 0, keyLen = 0;
    rc = SkfCheckCipherType(alg, nullptr);
    if (rc == 0)
        rc = KvSymmGetInfo(alg, &block, &keyLen);
    if (rc)
        return SkfExit(kOp, rc, &callLock);
    if (keyLen != kNewKeyLen)
        return SkfExit(kOp, KV_SAR_PIN_LEN_RANGE, &callLock);
    uint8_t p2 = 0;
    rc = HeaderP2(alg, info.u4HwVersion, &p2);
    // A block of 0 would divide by zero in the size below, and kMaxBlock is what the MAC output
    // buffer is sized for.
    if (rc || block == 0 || block > kMaxBlock)
        return SkfExit(kOp, rc ? rc : KV_SAR_INVALID_PARAM, &callLock);

    // The padding adds at least one byte, hence the + 1 after the division. A 16-byte block gives
    // 16 * (18 / 16 + 1) + 4 = 36, and an 8-byte block 8 * (18 / 8 + 1) + 4 = 28.
    uint32_t payloadSize = block * ((2 + kNewKeyLen) / block + 1) + kMacLen;
    uint8_t *payload = static_cast<uint8_t *>(calloc(1, payloadSize));
    if (!payload)
        return SkfExit(kOp, KV_ERR_NO_MEMORY, &callLock);
    uint32_t cryptogramLen = 0;
    // The capacity leaves out the last 4 bytes, so the MAC always has room directly behind the
    // cryptogram.
    rc = Cryptogram(dev->slotId, alg, block, pbOldKey, pbNewKey, payload, payloadSize - kMacLen,
                    &cryptogramLen);
    if (rc == 0)
        rc = CommandMac(dev->slotId, alg, block, p2, pbOldKey, payload, cryptogramLen,
                        payload + cryptogramLen);
    // The old key isn't passed as a PIN; it has served as the key for both the cryptogram and the
    // MAC.
    if (rc == 0)
        rc = XSlotChangePin(dev->slotId, kSkfSlotPinDevAuth, nullptr, 0,
                            reinterpret_cast<const char *>(payload), cryptogramLen + kMacLen);
    WipeFree(payload, payloadSize);
    return SkfExit(kOp, rc, &callLock);
}
