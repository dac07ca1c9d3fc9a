// The PIN commands of the hook block and the driver's unblock command: the
// PIN key K(x), the challenge from the token, the cryptogram and the MAC.
// Every key, block, challenge and cryptogram is wiped before returning.
#include "drivers/type2/type2_cache_internal.h"
#include "drivers/type2/type2_ops.h"

using namespace kv::type2;

namespace {

constexpr uint32_t kChangeBlockMax = 32;  // the change command's plain block
constexpr uint32_t kUnblockBlockMax = 64; // the unblock command's plain block
// The general limit for a PIN passed in. A new PIN sent as text also has to fit its plain block in
// PinBlock, which lowers the limit to 29 bytes for a change and 61 for an unblock.
constexpr uint32_t kPinMax = 64;

// Secrets of one command, wiped when the builder leaves.
struct Secrets {
    uint8_t key[16];
    uint8_t iv[16];
    uint8_t block[kUnblockBlockMax];
    uint8_t cipher[kUnblockBlockMax];
    ~Secrets() { KvMemSafeClear(this, sizeof(*this)); }
};

// The 16-byte MAC vector: 8 bytes of challenge from the token, 8 zero bytes.
KvResult Challenge(uint32_t slot, uint8_t iv[16])
{
    // Only 8 bytes are requested from the token, so clearing all 16 first is what makes the second
    // half zero. Stale stack bytes there would change every MAC computed with this vector.
    memset(iv, 0, 16);
    return Type2GetRandom(slot, 0, iv, 8);
}

KvResult Ecb(const uint8_t key[16], const uint8_t *in, uint32_t len, uint8_t *out)
{
    // outLen goes in as the room and comes back as the length written. The callers pass whole
    // 16-byte blocks, so a result of any other length than len is refused before it reaches a
    // command.
    uint32_t outLen = len;
    KvResult rc = KvSymmEncEcb(KV_SYMM_SM4, key, in, len, out, &outLen);
    return rc != 0 ? rc : outLen == len ? 0 : KV_ERR_INVALID_DATA;
}

// out may lie directly behind data: the builders write the MAC at the end of the same command
// buffer that it covers.
KvResult Mac(const uint8_t key[16], const uint8_t iv[16], const uint8_t *data, uint32_t len, uint8_t out[4])
{
    uint32_t outLen = 4;
    KvResult rc = KvSymmMac(KV_SYMM_SM4, key, iv, data, len, out, &outLen);
    return rc != 0 ? rc : outLen == 4 ? 0 : KV_ERR_INVALID_DATA;
}

// Length, PIN, 80, zeros to the next block; 0 when it does not fit max.
uint32_t PinBlock(const uint8_t *pin, uint32_t len, uint8_t *block, uint32_t max)
{
    // A 6-byte PIN uses 9 bytes and gets a 16-byte block, 13 bytes fill 16 exactly, and 14 need
    // 32. With a max of 32, 29 bytes still fit, while 30 round up to 48 and give 0. An empty PIN
    // still yields 16, so 0 can only mean that it does not fit.
    uint32_t used = 2 + len + 1;
    uint32_t size = (used + 15) / 16 * 16;
    if (size > max)
        return 0;
    memset(block, 0, size);
    block[0] = uint8_t(len), block[1] = uint8_t(len >> 8);
    if (len)
        memcpy(block + 2, pin, len);
    block[2 + len] = 0x80;
    return size;
}

// The card id (bytes 7-8) of an application handle; 255 is the device.
KvResult CardId(uint32_t slot, uint32_t app, uint16_t *id)
{
    Type2DrvContext *ctx = nullptr;
    Type2AppRecord *rec = nullptr;
    KvResult rc = BeginApp(slot, app, &ctx, nullptr, &rec);
    if (rc != 0)
        return rc;
    if (!rec)
        return KV_T2_ERR_NOT_OPEN;
    *id = uint16_t(rec->appId);
    return 0;
}

bool PinOk(const uint8_t *pin, uint32_t len) { return len <= kPinMax && (pin || len == 0); }

} // namespace

namespace kv {
namespace type2 {

// The key is the first 16 of the 20 SHA-1 bytes. x may be null when len is 0, since the hash is
// then given the address of kEmpty. On failure key is left unwritten.
KvResult PinKey(const uint8_t *x, uint32_t len, uint8_t key[16])
{
    uint8_t digest[20];
    static const uint8_t kEmpty = 0;
    uint32_t n = KvHashData(KV_HASH_SHA1, len ? x : &kEmpty, len, digest);
    if (n != sizeof(digest)) {
        KvMemSafeClear(digest, sizeof(digest));
        return KV_ERR_INVALID_DATA;
    }
    memcpy(key, digest, 16);
    KvMemSafeClear(digest, sizeof(digest));
    return 0;
}

// cmd carries no size, so the caller must provide room for the longest result: 9 bytes of head, 64
// of cryptogram and 4 of MAC, 77 in all. cmdLen is set only on success, though cmd may already be
// partly filled when the MAC fails.
KvResult BuildUnblockPin(uint32_t slot, uint16_t appId, const uint8_t *soPin, uint32_t soLen,
                         const uint8_t *newPin, uint32_t newLen, uint8_t *cmd, uint32_t *cmdLen)
{
    if (!cmd || !cmdLen || !PinOk(soPin, soLen) || !PinOk(newPin, newLen))
        return KV_T2_ERR_ARG;
    Secrets s;
    uint32_t blockLen = PinBlock(newPin, newLen, s.block, kUnblockBlockMax);
    if (blockLen == 0)
        return KV_T2_ERR_ARG;
    KvResult rc = PinKey(soPin, soLen, s.key);
    if (rc == 0)
        rc = Ecb(s.key, s.block, blockLen, s.cipher);
    // The challenge comes last, so no other call on the slot falls between it and the finished
    // command.
    if (rc == 0)
        rc = Challenge(slot, s.iv);
    if (rc != 0)
        return rc;
    uint32_t n = 0;
    // The length byte counts the application id, the cryptogram and the MAC. A 6-byte PIN gives 2
    // + 16 + 4 = 22, and the command is 7 + 22 = 29 bytes long.
    const uint8_t head[] = {
        0x84, 0x1A, 0x00, 0x00, 0x00, 0x00, uint8_t(2 + blockLen + 4), uint8_t(appId >> 8), uint8_t(appId)};
    memcpy(cmd, head, sizeof(head));
    n = sizeof(head);
    memcpy(cmd + n, s.cipher, blockLen);
    n += blockLen;
    if ((rc = Mac(s.key, s.iv, cmd, n, cmd + n)) != 0)
        return rc;
    *cmdLen = n + 4;
    return 0;
}

} // namespace type2
} // namespace kv

KvResult Type2HookBuildVerifyPin(uint32_t slot, uint32_t app, uint32_t pinType, const uint8_t *pin,
                                 uint32_t len, uint8_t *cmd, uint32_t *cmdLen)
{
    if (pinType != 1 && pinType != 2 && pinType != 5)
        return KV_T2_ERR_PARAM;
    if (!cmd || !cmdLen || !PinOk(pin, len))
        return KV_T2_ERR_ARG;
    uint16_t id = 0;
    KvResult rc = CardId(slot, app, &id);
    if (rc != 0)
        return rc;
    Secrets s;
    // The card id was looked up before this point, so the challenge is the last thing taken from
    // the token before the command is sent.
    if ((rc = Challenge(slot, s.iv)) != 0 || (rc = PinKey(pin, len, s.key)) != 0)
        return rc;
    memset(s.block, 0, 16);
    if (pinType == 5) {
        memcpy(s.block, s.iv, 8);
    } else {
        // The same layout PinBlock produces, with the challenge in place of the PIN: length 8 low
        // byte first, the 8 bytes, 80, then five zeros. Type 5 encrypts the bare challenge
        // followed by zeros.
        s.block[0] = 0x08;
        memcpy(s.block + 2, s.iv, 8);
        s.block[10] = 0x80;
    }
    if ((rc = Ecb(s.key, s.block, 16, s.cipher)) != 0)
        return rc;
    // The length 0x12 is 18: two bytes at cmd[7] and the 16-byte cryptogram. There is no MAC,
    // because the encrypted challenge itself shows knowledge of the PIN key.
    const uint8_t head[] = {
        0x80, uint8_t(pinType == 5 ? 0x33 : 0x18), 0x00, uint8_t(pinType == 1 ? 1 : 0), 0x00, 0x00, 0x12};
    memcpy(cmd, head, sizeof(head));
    if (pinType == 5)
        cmd[7] = 0xE1, cmd[8] = 0x10;
    else
        cmd[7] = uint8_t(id >> 8), cmd[8] = uint8_t(id);
    memcpy(cmd + 9, s.cipher, 16);
    *cmdLen = 25;
    return 0;
}

KvResult Type2HookBuildChangePin(uint32_t slot, uint32_t app, uint32_t pinType, const uint8_t *oldPin,
                                 uint32_t oldLen, const uint8_t *newPin, uint32_t newLen, uint8_t *cmd,
                                 uint32_t *cmdLen)
{
    if (pinType != 1 && pinType != 2 && pinType != 5)
        return KV_T2_ERR_PARAM;
    if (!cmd || !cmdLen || !PinOk(oldPin, oldLen) || !PinOk(newPin, newLen))
        return KV_T2_ERR_ARG;
    Secrets s;
    uint32_t blockLen = 16;
    // Type 5 sends the key derived from the new PIN, always 16 bytes, so the PIN's length does not
    // matter here. The other types send the PIN itself and need the padded block.
    if (pinType == 5) {
        KvResult rc = PinKey(newPin, newLen, s.block);
        if (rc != 0)
            return rc;
    } else if ((blockLen = PinBlock(newPin, newLen, s.block, kChangeBlockMax)) == 0) {
        return KV_T2_ERR_ARG; // a longer PIN would overrun the block
    }
    uint16_t id = 0;
    KvResult rc = CardId(slot, app, &id);
    if (rc != 0 || (rc = PinKey(oldPin, oldLen, s.key)) != 0 ||
        (rc = Ecb(s.key, s.block, blockLen, s.cipher)) != 0 || (rc = Challenge(slot, s.iv)) != 0)
        return rc;
    // A 14-byte new PIN gives a 32-byte block, a length byte of 38 and a command of 45 bytes, the
    // longest this builder makes.
    const uint8_t head[] = {uint8_t(pinType == 5 ? 0x80 : 0x84),
                            uint8_t(pinType == 5 ? 0x33 : 0x16),
                            0x00,
                            uint8_t(pinType == 1 ? 1 : 0),
                            0x00,
                            0x00,
                            uint8_t(blockLen + 6)};
    memcpy(cmd, head, sizeof(head));
    if (pinType == 5)
        cmd[7] = 0xE2, cmd[8] = 0x14;
    else
        cmd[7] = uint8_t(id >> 8), cmd[8] = uint8_t(id);
    memcpy(cmd + 9, s.cipher, blockLen);
    // For type 5 the MAC covers the cryptogram alone; for the others it covers the command from
    // its first byte, so head and id must be in place before this call.
    rc = pinType == 5 ? Mac(s.key, s.iv, s.cipher, blockLen, cmd + 9 + blockLen)
                      : Mac(s.key, s.iv, cmd, 9 + blockLen, cmd + 9 + blockLen);
    if (rc != 0)
        return rc;
    *cmdLen = 9 + blockLen + 4;
    return 0;
}
