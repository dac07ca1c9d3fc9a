// Commands in the secure channel: the session is set up when missing (or
// agreed in the other cipher family), then the command goes out enciphered in
// a wrapper and the answer comes back enciphered.
#include "transport/secure_channel.h"

#include "kvbase.h"
#include "transport/transport_internal.h"

#include <string.h>

#include <new>

namespace {

// An enciphered answer of up to 4112 bytes can still arrive here; one longer than 4096 is then
// turned down by the length check in OpenAnswer.
constexpr uint32_t kWrappedAnswerRoom = 4112;
constexpr uint32_t kPlainAnswerMax = 4096;
constexpr uint32_t kCardStatusBase = 0xE0610000u;

// Selects the cipher family: SM4 with 16-byte blocks for this mode, two-key 3DES with 8-byte
// blocks for both RSA modes.
bool IsSm4Mode(uint32_t mode) { return mode == kTransmitSecureSm2; }

// A heap buffer wiped and freed on every path.
class SecretBuffer {
public:
    // The allocation does not throw, so each user must test Get() for null before touching the
    // buffer.
    explicit SecretBuffer(uint32_t size) : data_(new (std::nothrow) uint8_t[size]), size_(size) {}
    ~SecretBuffer()
    {
        if (data_)
            KvMemSafeClear(data_, size_);
        delete[] data_;
    }
    // A copy would wipe and free the same memory twice.
    SecretBuffer(const SecretBuffer &) = delete;
    SecretBuffer &operator=(const SecretBuffer &) = delete;
    uint8_t *Get() const { return data_; }

private:
    uint8_t *data_;
    uint32_t size_;
};

KvResult SetUp(const ApduSenderContext &ctx, uint32_t mode, DeviceSlotSession &session)
{
    // Both flags drop before the exchanges start, so a setup that fails halfway leaves the session
    // marked as down and the next command starts setup afresh.
    session.flags &= ~(KV_SLOT_SESSION_UP | KV_SLOT_SESSION_SM4);
    KvResult rc;
    if (mode == kTransmitSecureRsa)
        rc = kv::secure::SetupRsaTwoExchanges(ctx, session);
    else if (mode == kTransmitSecureRsaLong)
        rc = kv::secure::SetupRsaOneExchange(ctx, session);
    else
        rc = kv::secure::SetupSm2(ctx, session);
    // The family is recorded along with the up flag because the next call compares it with its own
    // mode before reusing the key.
    if (rc == KV_OK)
        session.flags |= KV_SLOT_SESSION_UP | (IsSm4Mode(mode) ? KV_SLOT_SESSION_SM4 : 0u);
    return rc;
}

// Deciphers [q][data][SW1][SW2][q bytes] and hands out the data.
KvResult OpenAnswer(uint32_t mode, const DeviceSlotSession &session, const uint8_t *cipher,
                    uint32_t cipherLen, uint8_t *response, uint32_t capacity, uint32_t *ioRespLen)
{
    uint32_t block = IsSm4Mode(mode) ? 16 : 8;
    // ECB works on whole blocks only. A length of zero passes this test and is caught by the next
    // one.
    if (cipherLen % block != 0)
        return KV_ERR_SECURE_BLOCKS;
    if (cipherLen < 3 || cipherLen > kPlainAnswerMax)
        return KV_ERR_SECURE_INCONSISTENT;
    SecretBuffer plain(kPlainAnswerMax);
    if (!plain.Get())
        return KV_ERR_DEV_NO_MEMORY;
    uint32_t plainLen = kPlainAnswerMax;
    if (KvSymmDecEcb(IsSm4Mode(mode) ? KV_SYMM_SM4 : KV_SYMM_3DES_2KEY, session.sessionKey, cipher, cipherLen,
                     plain.Get(), &plainLen) != KV_OK ||
        plainLen != cipherLen)
        return KV_ERR_SECURE_INCONSISTENT;
    // q counts the filler bytes after the status word. With 8 plain bytes and q = 3, dataLen is 8
    // - 3 - 3 = 2: data at offsets 1 and 2, status word at 3 and 4, filler at 5 to 7.
    uint32_t q = plain.Get()[0];
    // The length is at least 3 here, so the subtraction cannot wrap; a q that is too large would
    // make dataLen wrap below.
    if (plainLen - 3 < q)
        return KV_ERR_SECURE_INCONSISTENT;
    uint32_t dataLen = plainLen - 3 - q;
    const uint8_t *data = plain.Get() + 1;
    // A caller without a buffer or length still gets the status word as result; the data is
    // dropped. Data is also handed out when the status word is an error.
    if (response && ioRespLen) {
        if (dataLen > capacity)
            return KV_ERR_BUFFER_TOO_SMALL;
        memcpy(response, data, dataLen);
        *ioRespLen = dataLen;
    }
    // The status word is big-endian. 69 82 becomes 0x6982 and is returned as 0xE0616982; 0x9000
    // becomes KV_OK.
    uint32_t sw = (uint32_t)data[dataLen] << 8 | data[dataLen + 1];
    return sw == 0x9000 ? KV_OK : (kCardStatusBase | sw);
}

KvResult SendWrapped(const ApduSenderContext &ctx, uint32_t mode, const DeviceSlotSession &session,
                     const uint8_t *command, uint32_t length, uint8_t *response, uint32_t capacity,
                     uint32_t *ioRespLen)
{
    uint32_t block = IsSm4Mode(mode) ? 16 : 8;
    // The outer remainder turns a full block of padding into none. A 5-byte command gets 3 bytes
    // for 3DES and 11 for SM4; a 16-byte command gets 0 with either.
    uint32_t pad = (block - length % block) % block;
    uint32_t cipherLen = length + pad;
    // The 8 extra bytes are the pad count field and the session id, which travel in clear ahead of
    // the ciphertext. The sum must fit the two length bytes of the long header.
    uint32_t n = cipherLen + 8;
    if (n > 0xFFFF)
        return KV_ERR_DEV_PARAM;

    // Header (5 or 7 bytes), 00 00 00 p, session id, ciphertext.
    uint32_t headerLen = n < 256 ? 5 : 7;
    uint32_t wrapperLen = headerLen + n;
    SecretBuffer wrapper(wrapperLen);
    // An empty command gets one byte only so that the allocation is not of size zero; it is
    // refused at the encryption step.
    SecretBuffer plain(cipherLen ? cipherLen : 1);
    if (!wrapper.Get() || !plain.Get())
        return KV_ERR_DEV_NO_MEMORY;
    uint8_t *w = wrapper.Get();
    static const uint8_t kWrapperHeader[4] = {0x80, 0x33, 0x53, 0x4D};
    memcpy(w, kWrapperHeader, 4);
    if (headerLen == 5) {
        w[4] = (uint8_t)n;
    } else {
        // A zero here marks the extended form, with the length in the next two bytes. For n = 264
        // they are 01 08.
        w[4] = 0;
        w[5] = (uint8_t)(n >> 8);
        w[6] = (uint8_t)n;
    }
    uint8_t *body = w + headerLen;
    body[0] = body[1] = body[2] = 0;
    // The pad count goes outside the ciphertext, so an aligned command needs no marker block.
    body[3] = (uint8_t)pad;
    // The id is copied in its memory order, without byte swapping.
    memcpy(body + 4, &session.sessionId, 4);
    if (length)
        memcpy(plain.Get(), command, length);
    if (pad) {
        plain.Get()[length] = 0x80;
        memset(plain.Get() + length + 1, 0, pad - 1);
    }
    uint32_t outLen = cipherLen;
    if (cipherLen == 0 ||
        KvSymmEncEcb(IsSm4Mode(mode) ? KV_SYMM_SM4 : KV_SYMM_3DES_2KEY, session.sessionKey, plain.Get(),
                     cipherLen, body + 8, &outLen) != KV_OK ||
        outLen != cipherLen)
        return KV_ERR_DEV_PARAM;

    SecretBuffer answer(kWrappedAnswerRoom);
    if (!answer.Get())
        return KV_ERR_DEV_NO_MEMORY;
    uint32_t answerLen = kWrappedAnswerRoom;
    KvResult rc = DevApduSend(&ctx, w, wrapperLen, answer.Get(), &answerLen);
    if (rc != KV_OK) {
        // The token refused the wrapper (unknown session, bad block, gone):
        // report a lost session so the caller sets up again and resends.
        if ((rc & 0x6A80u) == 0x6A80u)
            return KV_ERR_DEV_SESSION_LOST;
        return rc;
    }
    return OpenAnswer(mode, session, answer.Get(), answerLen, response, capacity, ioRespLen);
}

} // namespace

KvResult DevSlotSecureTransmit(DeviceSlotLocal *local, DeviceSlotRecord *shared, uint32_t mode,
                               const uint8_t *command, uint32_t commandLen, uint8_t *response,
                               uint32_t *ioRespLen)
{
    if (mode != kTransmitSecureRsa && mode != kTransmitSecureRsaLong && mode != kTransmitSecureSm2)
        return KV_ERR_DEV_PARAM;
    if (!local || !shared || (!command && commandLen))
        return KV_ERR_DEV_PARAM;
    // The room is read before the length is zeroed, so the early error returns report no data.
    uint32_t capacity = ioRespLen ? *ioRespLen : 0;
    if (ioRespLen)
        *ioRespLen = 0;
    TransportOps ops;
    KvResult rc = DevSlotGetOps(shared->transportType, &ops);
    if (rc != KV_OK)
        return rc;
    ApduSenderContext ctx = {ops.Transmit, (SlotFlags(*shared) & KV_SLOT_CHAINING) ? 1u : 0u, local->handle,
                             kTransmitPlain};

    DeviceSlotSession &session = local->session;
    bool up = (session.flags & KV_SLOT_SESSION_UP) != 0;
    // Both RSA modes count as one family, so changing between them keeps the session; changing to
    // or from SM2 sets up a new one.
    bool sameFamily = ((session.flags & KV_SLOT_SESSION_SM4) != 0) == IsSm4Mode(mode);
    if (!up || !sameFamily) {
        rc = SetUp(ctx, mode, session);
        // Setup errors are folded into one code, but a token that is gone stays distinguishable.
        if (rc != KV_OK)
            return rc == KV_ERR_DEV_TOKEN_GONE ? rc : KV_ERR_SECURE_SETUP;
    }

    // Wait commands go out unwrapped, even in a secure mode. The length was zeroed above and must
    // hold the room again, since DevApduSend takes it from there.
    if (kv::transport::IsWaitCommand(command, commandLen, nullptr)) {
        if (ioRespLen)
            *ioRespLen = capacity;
        return DevApduSend(&ctx, command, commandLen, response, ioRespLen);
    }
    return SendWrapped(ctx, mode, session, command, commandLen, response, capacity, ioRespLen);
}
