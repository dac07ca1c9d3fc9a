// The card-side entries of the type-1 hook block: secure transmit, the
// device identifier, the challenge loop, the capability query, the card form
// of PINs and the authentication, change and key-update cryptograms.
#include "fat_internal.h"

#include <atomic>
#include <string.h>

namespace {

constexpr uint32_t kHashSm3 = 0x80000006u;
constexpr uint32_t kSymm3Des2 = 2u;
constexpr uint32_t kSymmSm4 = 0x400u;

// While this is null, PIN encoding takes the serial through SerialFromCache. It is atomic because
// a source may be set while another thread is encoding a PIN.
std::atomic<PFN_T1SerialSource> g_serialSource{nullptr};

KvResult SerialFromCache(uint32_t slot, uint8_t *serial, uint32_t *len)
{
    return FatCmdGetSerialNo(slot, serial, len);
}

// The challenge of entries 8, 9 and 11: through entry 3, secure.
KvResult Challenge(uint32_t slot, uint8_t *out, uint32_t count)
{
    // An empty entry 3 ends the cryptogram builders with KV_ERR_INVALID_DATA before they write to
    // the command buffer.
    PFN_T1GetChallenge get = Type1Hook<PFN_T1GetChallenge>(3);
    return get ? get(slot, 1, out, count) : KV_ERR_INVALID_DATA;
}

} // namespace

void Type1SetSerialSource(PFN_T1SerialSource source) { g_serialSource.store(source); }

KvResult Type1HookTransmit(uint32_t slot, const uint8_t *apdu, uint32_t len, uint8_t *reply,
                           uint32_t *replyLen)
{
    return DevSlotTransmit(slot, kTransmitSecureSm2, apdu, len, reply, replyLen);
}

KvResult Type1HookReadDevAttr(uint32_t slot, uint8_t *buffer, uint32_t *len)
{
    // Five header bytes and 0x0E = 14 data bytes make 19; the twelve bytes after BD 0C are zero
    // through the initialiser.
    uint8_t cmd[19] = {0x80, 0x33, 0x00, 0x00, 0x0E, 0xBD, 0x0C};
    // Tag, length byte and an identifier of up to 255 bytes; the caller's
    // buffer decides how much of it is taken.
    uint8_t reply[2 + 255 + 2] = {};
    uint32_t replyLen = sizeof(reply);
    KvResult rc = DevSlotTransmit(slot, kTransmitPlain, cmd, sizeof(cmd), reply, &replyLen);
    if (rc != 0)
        return rc;
    // The length test comes first, so replyLen - 2 cannot wrap. An empty identifier, or one that
    // claims more bytes than arrived, is refused.
    if (replyLen <= 2 || reply[1] == 0 || reply[1] > replyLen - 2)
        return KV_ERR_T1_REPLY;
    return KvGetReturnData(reply + 2, reply[1], buffer, len);
}

// Fills the buffer piece by piece. On failure the pieces already copied stay in it, so the caller
// must not use the buffer unless the result is 0.
KvResult Type1HookGetChallenge(uint32_t slot, uint32_t secure, uint8_t *buffer, uint32_t count)
{
    if (count == 0)
        return KV_ERR_SLOT_PARAM;
    if (!buffer)
        return KV_ERR_PARAM;
    for (uint32_t done = 0; done < count;) {
        uint32_t left = count - done;
        uint8_t cmd[7] = {0x00, 0x84, 0x00, 0x00};
        uint32_t cmdLen, ask;
        // For count 2100 the first command asks for 2048, the next for 32 of the remaining 52, and
        // the last again for 32, of which 20 are used. A remainder of 2047 or less goes in short
        // commands of 8, 16 or 32 bytes.
        if (left > 2047) {
            ask = 2048;
            FatPutExtLen(cmd, 4, ask);
            cmdLen = 7;
        } else {
            ask = left >= 32 ? 32 : left <= 8 ? 8 : left <= 16 ? 16 : 32;
            cmd[4] = (uint8_t)ask;
            cmdLen = 5;
        }
        uint8_t piece[2048];
        uint32_t got = ask;
        KvResult rc = secure ? FatSendSecure(slot, cmd, cmdLen, piece, &got)
                             : DevSlotTransmit(slot, kTransmitPlain, cmd, cmdLen, piece, &got);
        if (rc == 0 && got != ask)
            rc = KV_ERR_T1_REPLY; // fewer random bytes than asked would leave a gap
        uint32_t take = left < ask ? left : ask;
        if (rc == 0)
            memcpy(buffer + done, piece, take);
        // Wiped before the result is looked at, so random bytes do not stay on the stack after a
        // failure either.
        KvMemSafeClear(piece, ask);
        if (rc != 0)
            return rc;
        done += take;
    }
    return 0;
}

KvResult Type1HookQueryAttr(uint32_t slot, uint8_t *buffer, uint32_t len)
{
    if (len > 256)
        return KV_ERR_T1_ABSENT;
    // Only this count decides the answer: the command's own result is not examined, and a query
    // that leaves it 0 reports the attribute as absent.
    uint32_t present = 0;
    FatCmdQueryAttr(slot, 0x868E, (uint16_t)len, buffer, &present);
    return present ? 0 : KV_ERR_T1_ABSENT;
}

// The form is the second half of SM3(PIN, serial) encrypted with SM4 under the first half. It
// depends on the token's serial, so one PIN gives different forms on tokens with different
// serials. Its 16 bytes are the length the authentication and change builders insist on. An empty
// PIN is accepted and hashes the serial alone.
KvResult Type1HookEncodePin(uint32_t slot, const uint8_t *pin, uint32_t len, uint8_t *out, uint32_t *outLen)
{
    if (len > 64 || (len && !pin) || !outLen)
        return KV_ERR_PARAM;
    uint8_t work[256];
    uint8_t serial[32];
    uint32_t serialLen = sizeof(serial);
    PFN_T1SerialSource source = g_serialSource.load();
    KvResult rc = (source ? source : SerialFromCache)(slot, serial, &serialLen);
    if (rc != 0)
        return rc;
    uint8_t h[32], form[16];
    if (len)
        memcpy(work, pin, len);
    // At most 64 PIN bytes and a serial buffer of 32 make 96, within the 256 of work.
    memcpy(work + len, serial, serialLen);
    // KvHashData is judged by the digest length it returns, not by a KvResult: anything but 32
    // counts as failure.
    if (KvHashData(kHashSm3, work, len + serialLen, h) != 32) {
        rc = KV_ERR_GENERAL;
    } else {
        uint32_t formLen = sizeof(form);
        rc = KvSymmEncEcb(kSymmSm4, h, h + 16, 16, form, &formLen);
        if (rc == 0)
            rc = KvGetReturnData(form, 16, out, outLen);
    }
    KvMemSafeClear(work, sizeof(work));
    KvMemSafeClear(h, sizeof(h));
    KvMemSafeClear(form, sizeof(form));
    return rc;
}

KvResult Type1HookCopyPin(uint32_t, const uint8_t *pin, uint32_t len, uint8_t *out, uint32_t *outLen)
{
    return KvGetReturnData(pin, len, out, outLen);
}

// Derives a one-time key from the PIN form and the challenge, then encrypts the challenge's first
// half with it. On input cmdLen holds the room in cmd; it becomes 13 (5 header bytes and 8 of
// cryptogram) only on success.
KvResult Type1HookBuildAuthCmd(uint32_t slot, uint32_t ref, const uint8_t *pin, uint32_t len, uint8_t *cmd,
                               uint32_t *cmdLen)
{
    if (!pin || len != 16 || !cmd || !cmdLen || *cmdLen < 13)
        return KV_ERR_PARAM;
    uint8_t c[16], q[16], k[16];
    KvResult rc = Challenge(slot, c, sizeof(c));
    if (rc == 0) {
        // The key input is the challenge's second half followed by its complement, so the half
        // encrypted below is not the half that made the key.
        memcpy(q, c + 8, 8);
        for (int i = 0; i < 8; ++i)
            q[8 + i] = (uint8_t)~c[8 + i];
        uint32_t n = sizeof(k);
        rc = KvSymmEncEcb(kSymm3Des2, pin, q, 16, k, &n);
    }
    if (rc == 0) {
        uint32_t n = 8;
        FatPutHead(cmd, 0x80, 0x82, 0x00, (uint8_t)ref);
        cmd[4] = 0x08;
        rc = KvSymmEncEcb(kSymm3Des2, k, c, 8, cmd + 5, &n);
        if (rc == 0)
            *cmdLen = 13;
    }
    KvMemSafeClear(c, sizeof(c));
    KvMemSafeClear(q, sizeof(q));
    KvMemSafeClear(k, sizeof(k));
    return rc;
}

// Unlike entry 8, no key is derived: 16 challenge bytes and 16 host random bytes are encrypted
// with SM4 directly under the PIN form, giving 5 + 32 = 37 bytes.
KvResult Type1HookBuildAuthCmd2(uint32_t slot, uint32_t ref, const uint8_t *pin, uint32_t len, uint8_t *cmd,
                                uint32_t *cmdLen)
{
    if (!pin || len != 16 || !cmd || !cmdLen || *cmdLen < 37)
        return KV_ERR_PARAM;
    uint8_t block[32];
    KvResult rc = Challenge(slot, block, 16);
    if (rc == 0)
        rc = KvGetRand(block + 16, 16);
    if (rc == 0) {
        uint32_t n = 32;
        FatPutHead(cmd, 0x80, 0x82, 0x00, (uint8_t)ref);
        cmd[4] = 32;
        rc = KvSymmEncEcb(kSymmSm4, pin, block, 32, cmd + 5, &n);
        if (rc == 0)
            *cmdLen = 37;
    }
    KvMemSafeClear(block, sizeof(block));
    return rc;
}

KvResult Type1HookBuildExtAuthCmd(uint32_t, uint32_t ref, const uint8_t *data, uint32_t len, uint8_t *cmd,
                                  uint32_t *cmdLen)
{
    // The limit of 255 is tested first, which keeps 5 + len from overflowing and lets len fit the
    // single length byte.
    if (len > 255 || (len && !data) || !cmd || !cmdLen || *cmdLen < 5 + len)
        return KV_ERR_PARAM;
    FatPutHead(cmd, 0x00, 0x82, 0x00, (uint8_t)ref);
    cmd[4] = (uint8_t)len;
    if (len)
        memcpy(cmd + 5, data, len);
    *cmdLen = 5 + len;
    return 0;
}

// Builds 5 header bytes, the new form encrypted in 16 and a 4-byte MAC, 25 in all. The key for
// both comes from the old form and the challenge, so the command proves knowledge of the old PIN
// without carrying it.
KvResult Type1HookBuildChangeCmd(uint32_t, uint32_t ref, const uint8_t *oldForm, uint32_t oldLen,
                                 const uint8_t *newForm, uint32_t newLen, uint8_t *cmd, uint32_t *cmdLen,
                                 const uint8_t *challenge, uint32_t challengeLen)
{
    if (!challenge || challengeLen != 8)
        return KV_ERR_DATA_LENGTH;
    if (!oldForm || oldLen != 16 || !newForm || newLen != 16 || !cmd || !cmdLen || *cmdLen < 25)
        return KV_ERR_PARAM;
    uint8_t q[16], k[16];
    memcpy(q, challenge, 8);
    for (int i = 0; i < 8; ++i)
        q[8 + i] = (uint8_t)~challenge[i];
    uint32_t n = sizeof(k);
    KvResult rc = KvSymmEncEcb(kSymm3Des2, oldForm, q, 16, k, &n);
    if (rc == 0) {
        n = 16;
        rc = KvSymmEncEcb(kSymm3Des2, k, newForm, 16, cmd + 5, &n);
    }
    if (rc == 0) {
        n = 4;
        // The MAC runs over the encrypted form, not the clear one, and does not cover the header,
        // which is written afterwards.
        rc = KvSymmMac(kSymm3Des2, k, q, cmd + 5, 16, cmd + 21, &n);
    }
    if (rc == 0) {
        FatPutHead(cmd, 0x80, 0x24, 0x00, (uint8_t)ref);
        cmd[4] = 20;
        *cmdLen = 25;
    } else {
        // A failed step may leave part of the cryptogram behind; the room for these 25 bytes was
        // checked above.
        KvMemSafeClear(cmd, 25);
    }
    KvMemSafeClear(q, sizeof(q));
    KvMemSafeClear(k, sizeof(k));
    return rc;
}

KvResult Type1HookBuildChangeKeyCmd(uint32_t slot, uint32_t ref, const uint8_t *oldForm, uint32_t oldLen,
                                    const uint8_t *newForm, uint32_t newLen, uint8_t *cmd, uint32_t *cmdLen)
{
    uint8_t c[8];
    KvResult rc = Challenge(slot, c, sizeof(c));
    if (rc != 0)
        return rc;
    // The cryptogram comes from entry 20 of the block, so replacing that entry changes this
    // command too. The forms and the buffer are checked there, after the challenge has been
    // fetched.
    PFN_T1BuildChangeCmd build = Type1Hook<PFN_T1BuildChangeCmd>(20);
    rc = build ? build(slot, ref, oldForm, oldLen, newForm, newLen, cmd, cmdLen, c, sizeof(c))
               : KV_ERR_INVALID_DATA;
    KvMemSafeClear(c, sizeof(c));
    return rc;
}

KvResult Type1HookBuildKeyUpdateCmd(uint32_t, uint32_t, const uint8_t *data, uint32_t len, uint8_t *cmd,
                                    uint32_t *cmdLen)
{
    if (len > 255 || (len && !data) || !cmd || !cmdLen || *cmdLen < 5 + len)
        return KV_ERR_PARAM;
    // Data of exactly 16 bytes goes out with class 80, any other length, 0 included, with class
    // 84. The reference argument is ignored; P2 is fixed at 08.
    FatPutHead(cmd, len == 16 ? 0x80 : 0x84, 0x12, 0x00, 0x08);
    cmd[4] = (uint8_t)len;
    if (len)
        memcpy(cmd + 5, data, len);
    *cmdLen = 5 + len;
    return 0;
}
