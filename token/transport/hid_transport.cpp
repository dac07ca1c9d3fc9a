// HID transport: the type-1 size-classed report protocol with its optional
// transport-level encryption, and the type-2 64-byte report protocol.
#include "transport/devslot.h"
#include "transport/transport_internal.h"

#include <ctype.h>
#include <string.h>
#include <vector>

namespace kv {
namespace transport {

namespace {

// Bounds one read or one write of a report, not a whole exchange, which may take many of them.
constexpr uint32_t kReportTimeoutMs = 3000;
constexpr int kWriteRetries = 3;
// Counts the repeats after the first read, so a silent token is read 12 times: up to about 36
// seconds at 3000 ms each.
constexpr int kTimeoutReadRetries = 11;
constexpr uint32_t kRetryWaitMs = 10;

// Type-1 protocol.
constexpr uint8_t kHid1ReceiveId = 0x33;
// Equals Hid1LengthOfId(0x33) = 256 * 51 - 9712, the longest report that Hid1Payload accepts; the
// answer buffers rely on the two staying in step.
constexpr uint32_t kHid1ReceiveLength = 3344;
constexpr uint8_t kHid1MaxId = 0x33;
constexpr uint8_t kFramePlain = 4;
constexpr uint8_t kFrameStatus = 8;
constexpr uint8_t kFrameSession = 32;
constexpr uint8_t kFrameEncrypted = 36;
constexpr uint32_t kRsaBytes = 128;
constexpr uint8_t kStatusBusy = 0x60;
constexpr uint8_t kStatusDone = 0x00;
constexpr uint8_t kStatusAnswerReady = 0xC0;
constexpr uint8_t kStillWorking = 0x86;
constexpr uint8_t kUnknownFrameType = 0xFF;
constexpr uint32_t kSessionKeyLen = 16;

// Type-2 protocol.
constexpr uint8_t kHid2ReportId = 0x21;
constexpr uint32_t kHid2ReportLen = 64;
// A 64-byte report less its three leading bytes: report id, control byte and piece length.
constexpr uint32_t kHid2PieceMax = 61;
constexpr uint8_t kHid2More = 0x20;
constexpr uint8_t kHid2Busy = 0xC3;
constexpr uint8_t kHid2Repeat = 0xC4;
constexpr uint32_t kHid2BusyWaitMs = 50;
constexpr uint32_t kHid2RepeatWaitMs = 1000;

const uint8_t kGetResponse[5] = {0x00, 0xC0, 0x00, 0x00, 0x00};

KvResult WriteReport(KvUsb::IKvUsbDevice *device, const uint8_t *report, uint32_t length)
{
    return device->Write(report, length, kReportTimeoutMs);
}

KvResult ReadReport(KvUsb::IKvUsbDevice *device, uint8_t *report, uint32_t *ioLength)
{
    return device->Read(report, ioLength, kReportTimeoutMs);
}

bool TimedOut(uint32_t start, uint32_t waitMs)
{
    // Elapsed time is compared strictly: with a waitMs of 100, 100 ms is still in time and 101 is
    // not.
    return waitMs != kWaitUnlimited && KvOsGetTickCount() - start > waitMs;
}

// Reads one report; a USB time-out is tried again after 10 ms.
KvResult ReadWithRetries(HidTransportHandle *handle, uint8_t *report, uint32_t length)
{
    KvResult rc = KV_OK;
    for (int retry = 0; retry <= kTimeoutReadRetries; ++retry) {
        if (retry)
            TransportSleep(kRetryWaitMs);
        // Set anew for each try, because the reader may change it. The length read is not handed
        // back, so callers must preset the buffer to make a short report recognizable.
        uint32_t got = length;
        rc = handle->reader(handle->device, report, &got);
        // Once the library ends, a token that does not answer is not waited
        // for again: the exit is not kept for half a minute.
        if (rc != KV_ERR_DEV_USB_TIMEOUT || DevSlotLibraryEnding())
            return rc;
    }
    return rc;
}

KvResult WriteWithRetries(HidTransportHandle *handle, const uint8_t *report, uint32_t length,
                          int *retriesLeft)
{
    for (;;) {
        // The retry budget belongs to the caller and is not refilled here, so several writes of
        // one exchange share it.
        KvResult rc = handle->writer(handle->device, report, length);
        if (rc == KV_OK || *retriesLeft <= 0 || DevSlotLibraryEnding())
            return rc;
        --*retriesLeft;
        TransportSleep(kRetryWaitMs);
    }
}

// ---- Type-1 frames ----

class Hid1Frame {
public:
    // Frame type and payload; report id and padding follow from the length.
    KvResult Set(uint8_t type, const uint8_t *payload, uint32_t payloadLen)
    {
        Hid1Geometry g;
        if (!Hid1GeometryFor(payloadLen, &g))
            return KV_ERR_DEV_PARAM;
        // Clears the old content first, so payload must not point into this frame. A 5-byte
        // payload gives report id 1, padding 0 and 8 bytes in all; an 8-byte one gives id 2,
        // padding 5 and 16 bytes.
        bytes_.assign(g.length, 0);
        bytes_[0] = g.reportId;
        bytes_[1] = static_cast<uint8_t>(g.padding);
        bytes_[2] = type;
        if (payloadLen)
            memcpy(&bytes_[3], payload, payloadLen);
        return KV_OK;
    }
    ~Hid1Frame()
    {
        // The frame may carry a command in plain form, so its bytes are wiped before the memory is
        // given back.
        if (!bytes_.empty())
            Wipe(bytes_.data(), bytes_.size());
    }
    // Valid only after a successful Set; before that there are no bytes to read.
    uint8_t Type() const { return bytes_[2]; }
    const uint8_t *Data() const { return bytes_.data(); }
    uint32_t Size() const { return static_cast<uint32_t>(bytes_.size()); }

private:
    std::vector<uint8_t> bytes_;
};

// Encrypts data under the session: [g][session id][ciphertext].
KvResult SealPayload(const HidTransportHandle *handle, const uint8_t *data, uint32_t length,
                     std::vector<uint8_t> &payload)
{
    // Pads to whole 8-byte cipher blocks: 5 bytes become 8 with 3 added (80 00 00), while 8 bytes
    // stay as they are. Empty data still gets one full block. The count added goes into
    // payload[0], as the receiver can't tell padding from data otherwise.
    uint32_t padded = (length + 7) / 8 * 8;
    if (padded == 0)
        padded = 8;
    uint32_t added = padded - length;
    payload.assign(5 + padded, 0);
    payload[0] = static_cast<uint8_t>(added);
    memcpy(&payload[1], &handle->sessionId, 4);
    memcpy(&payload[5], data, length);
    if (added)
        payload[5 + length] = 0x80;
    uint32_t outLen = padded;
    return KvSymmEncEcb(KV_SYMM_3DES_2KEY, handle->sessionKey, &payload[5], padded, &payload[5], &outLen);
}

KvResult BuildCommandFrame(HidTransportHandle *handle, bool encrypted, const uint8_t *command,
                           uint32_t length, Hid1Frame &frame)
{
    // A null command stands for a status request, which has its own frame type and is never
    // encrypted.
    if (!command)
        return frame.Set(kFrameStatus, nullptr, 0);
    if (!encrypted)
        return frame.Set(kFramePlain, command, length);
    // A wait command keeps its payload readable, because Hid1ReportExchange must recognize it to
    // leave it unsent. The encrypted type is still set, so that a later fetch of the answer is
    // sealed too.
    if (IsWaitCommand(command, length, nullptr))
        return frame.Set(kFrameEncrypted, command, length);
    std::vector<uint8_t> payload;
    KvResult rc = SealPayload(handle, command, length, payload);
    if (rc == KV_OK)
        rc = frame.Set(kFrameEncrypted, payload.data(), static_cast<uint32_t>(payload.size()));
    Wipe(payload.data(), static_cast<uint32_t>(payload.size()));
    return rc;
}

// Checks the report id and padding of an answer; payload = bytes 3 .. L-p-1.
KvResult Hid1Payload(const uint8_t *report, uint32_t *payloadLen)
{
    uint8_t id = report[0];
    if (id == 0 || id > kHid1MaxId)
        return KV_ERR_DEV_BAD_FRAME;
    // The id alone fixes the report length, at most 3344 here, so the payload computed below stays
    // inside the receive buffer.
    uint32_t length = Hid1LengthOfId(id);
    uint32_t padding = report[1];
    // Both tests are needed: id 1 means 8 bytes and allows a padding of up to 7, but with the 3
    // leading bytes only 5 fits, which leaves an empty payload.
    if (padding > Hid1MaxPadding(id) || padding + 3 > length)
        return KV_ERR_DEV_BAD_FRAME;
    *payloadLen = length - padding - 3;
    return KV_OK;
}

// Sends a frame and collects the answer report (Part of one exchange: the
// busy and status frames of the token are handled here).
KvResult Hid1ReportExchange(HidTransportHandle *handle, Hid1Frame &frame, uint8_t *answer)
{
    // Taken once for the whole exchange, so the busy answers add up against one limit.
    uint32_t start = KvOsGetTickCount();
    int retriesLeft = kWriteRetries;
    for (;;) {
        uint32_t waitMs = kWaitUnlimited;
        // Recovers the payload length from the frame: 16 bytes with padding 5 hold 16 - 5 - 3 = 8.
        uint32_t payloadLen = frame.Size() - frame.Data()[1] - 3;
        // A wait command is not written to the token. It only sets waitMs and goes on reading the
        // token's reports; any other frame waits without limit.
        bool send =
            !(payloadLen == kWaitCommandLen && IsWaitCommand(frame.Data() + 3, kWaitCommandLen, &waitMs));
        if (send) {
            KvResult rc = WriteWithRetries(handle, frame.Data(), frame.Size(), &retriesLeft);
            if (rc != KV_OK)
                return rc;
        }
        bool resend = false;
        while (!resend) {
            handle->receiveReportId = kHid1ReceiveId;
            // Cleared before each read, since the length read is unknown here; otherwise the tail
            // of an earlier report could pass as part of this one.
            memset(answer, 0, kHid1ReceiveLength);
            answer[0] = handle->receiveReportId;
            KvResult rc = ReadWithRetries(handle, answer, kHid1ReceiveLength);
            if (rc != KV_OK)
                return rc;
            // Frame type 0 is the token's progress report and stays in this loop. Anything else
            // ends the exchange and is judged by the caller; an id of 0 fails there in
            // Hid1Payload.
            if (answer[0] == 0 || answer[2] != 0)
                return KV_OK;
            uint32_t payloadLen = 0;
            if (Hid1Payload(answer, &payloadLen) != KV_OK)
                return KV_ERR_DEV_BAD_FRAME;
            switch (answer[7]) {
            // Byte 5 gives the unit of the pause in byte 6: with unit 2, a value of 2 sleeps 2100
            // ms; with unit 3, a value of 20 sleeps 100 ms. Other units read again at once.
            case kStatusBusy:
                if (answer[5] == 2)
                    TransportSleep(answer[6] * 1000u + 100u);
                else if (answer[5] == 3)
                    TransportSleep(answer[6] * 5u);
                // Checked after the pause, so an exchange can overrun its limit by the length of
                // one pause.
                if (TimedOut(start, waitMs))
                    return KV_ERR_DEV_BUSY_TIMEOUT;
                break;
            case kStatusDone:
                // 0x86 means reading on; any other byte becomes the low byte of the error, which
                // is how OffersNoSession sees 0xFF.
                if (answer[6] != kStillWorking)
                    return KV_ERR_DEV_TOKEN_STATUS | answer[6];
                break;
            // The answer has to be fetched with a command of its own. It replaces the frame,
            // keeping a plain exchange plain and a sealed one sealed, and the outer loop then
            // sends it. After a wait command this also lifts the time limit.
            case kStatusAnswerReady: {
                KvResult built =
                    frame.Type() == kFramePlain
                        ? frame.Set(kFramePlain, kGetResponse, sizeof(kGetResponse))
                        : BuildCommandFrame(handle, true, kGetResponse, sizeof(kGetResponse), frame);
                if (built != KV_OK)
                    return built;
                // The new frame is a separate write, so it starts with a full retry budget.
                retriesLeft = kWriteRetries;
                resend = true;
                break;
            }
            default:
                break;
            }
        }
    }
}

// Whether the token answered the session request that it offers no session:
// a status word refusing it as an instruction, class or function the token
// does not know, or the status of a frame type it does not know. A time-out,
// a USB error, a malformed answer or any other status says nothing of it.
bool OffersNoSession(KvResult exchanged, const uint8_t *answer)
{
    if (exchanged == (KV_ERR_DEV_TOKEN_STATUS | kUnknownFrameType))
        return true;
    // Only a plain frame holding nothing but a status word counts, read high byte first: 6D 00
    // gives 0x6D00. A longer answer ending in the same word does not.
    uint32_t payloadLen = 0;
    if (exchanged != KV_OK || Hid1Payload(answer, &payloadLen) != KV_OK || answer[2] != kFramePlain ||
        payloadLen != 2)
        return false;
    const uint16_t sw = static_cast<uint16_t>(answer[3] << 8 | answer[4]);
    return sw == 0x6D00 || sw == 0x6E00 || sw == 0x6A81;
}

// Asks the token for a transport session. Fails with the USB error of the
// exchange, or KV_ERR_DEV_BAD_FRAME for any answer that is not a session;
// *offersNone tells the token's answer that it offers none.
KvResult Hid1OpenSession(HidTransportHandle *handle, bool *offersNone)
{
    *offersNone = false;
    // Kept in one struct so that a single Wipe clears every part of the private key.
    struct RsaKey {
        uint8_t n[128], e[4], d[128], p[64], q[64], dp[64], dq[64], qinv[64];
    } key;
    KvResult rc = KvRsaGen(1024, key.n, key.e, key.d, key.p, key.q, key.dp, key.dq, key.qinv);
    std::vector<uint8_t> answer(kHid1ReceiveLength);
    if (rc == KV_OK) {
        // The request is a zero byte and the 128-byte modulus. The private parts stay here to
        // decrypt the answer.
        uint8_t payload[1 + kRsaBytes];
        payload[0] = 0;
        memcpy(payload + 1, key.n, kRsaBytes);
        Hid1Frame frame;
        rc = frame.Set(kFrameSession, payload, sizeof(payload));
        if (rc == KV_OK)
            rc = MapExchangeFailure(Hid1ReportExchange(handle, frame, answer.data()));
        *offersNone = OffersNoSession(rc, answer.data());
        // The caller's command never went out: a status the token gave the
        // session request is not handed on as the command's.
        if ((rc & 0xFFFF0000u) == KV_ERR_CARD_SW_BASE)
            rc = KV_ERR_DEV_BAD_FRAME;
    }
    // The answer must be of the session type and hold at least 129 bytes: one leading byte and one
    // 128-byte RSA block.
    uint32_t payloadLen = 0;
    if (rc == KV_OK && (Hid1Payload(answer.data(), &payloadLen) != KV_OK || answer[2] != kFrameSession ||
                        payloadLen < 1 + kRsaBytes))
        rc = KV_ERR_DEV_BAD_FRAME;
    if (rc == KV_OK) {
        uint8_t plain[kRsaBytes];
        // The ciphertext starts at byte 4, after the three report bytes and the leading payload
        // byte.
        rc = KvRsaDec(kRsaBytes, key.p, key.q, key.dp, key.dq, key.qinv, &answer[4], plain);
        if (rc == KV_OK) {
            // The session sits in the last 20 bytes of the decrypted block: the id in 108 to 111,
            // the key in 112 to 127. The handle is touched only once decryption has succeeded.
            memcpy(&handle->sessionId, plain + 108, 4);
            memcpy(handle->sessionKey, plain + 112, kSessionKeyLen);
        }
        Wipe(plain, sizeof(plain));
    }
    // There is no early return above, so the answer and the key are wiped after a failure as well.
    Wipe(answer.data(), kHid1ReceiveLength);
    Wipe(&key, sizeof(key));
    return rc;
}

// Takes the response out of an answer report by its frame type.
KvResult Hid1Parse(HidTransportHandle *handle, const uint8_t *report, uint8_t *response, uint32_t *ioRespLen)
{
    uint32_t d = 0;
    if (Hid1Payload(report, &d) != KV_OK)
        return KV_ERR_DEV_BAD_FRAME;
    const uint8_t *payload = report + 3;
    switch (report[2]) {
    case kFramePlain: {
        // The last two payload bytes are the status word: 7 bytes mean 5 of data. An empty or
        // 1-byte payload can't hold one.
        if (d < 2)
            return KV_ERR_DEV_BAD_FRAME;
        // A failed copy takes precedence over the status word, so a response that does not fit is
        // not reported as a success of the token.
        KvResult rc = CopyAnswer(payload, d - 2, response, ioRespLen);
        return rc != KV_OK ? rc : StatusWordResult(payload[d - 2], payload[d - 1]);
    }
    case kFrameStatus:
        // A status answer carries no status word, so the whole payload is the response.
        return CopyAnswer(payload, d, response, ioRespLen);
    case kFrameEncrypted: {
        // The least valid size is 13: 5 leading bytes and one cipher block. The session id must
        // match the bytes SealPayload would send, so an answer from another session is refused
        // before decryption.
        if (d < 13 || (d - 5) % 8 != 0 || memcmp(payload + 1, &handle->sessionId, 4) != 0)
            return KV_ERR_DEV_BAD_FRAME;
        uint32_t cipherLen = d - 5;
        uint32_t added = payload[0];
        // Ensures that at least the status word remains, so used - 2 below can't go under zero: of
        // 8 bytes, 6 added leave exactly 2, while 7 are refused.
        if (added + 1 >= cipherLen)
            return KV_ERR_DEV_BAD_FRAME;
        std::vector<uint8_t> plain(cipherLen);
        uint32_t plainLen = cipherLen;
        KvResult rc = KvSymmDecEcb(KV_SYMM_3DES_2KEY, handle->sessionKey, payload + 5, cipherLen,
                                   plain.data(), &plainLen);
        if (rc == KV_OK) {
            // Example: 16 decrypted bytes with 4 added leave 12, which are 10 of data and the
            // status word at 10 and 11.
            uint32_t used = cipherLen - added; // data and status word
            rc = CopyAnswer(plain.data(), used - 2, response, ioRespLen);
            if (rc == KV_OK)
                rc = StatusWordResult(plain[used - 2], plain[used - 1]);
        }
        Wipe(plain.data(), cipherLen);
        return rc;
    }
    case 0:
    case kFrameSession:
        return KV_ERR_DEV_BAD_FRAME;
    default:
        return KV_ERR_DEV_FRAME_TYPE;
    }
}

KvResult Hid1Exchange(HidTransportHandle *handle, bool encrypt, const uint8_t *command, uint32_t length,
                      uint8_t *response, uint32_t *ioRespLen)
{
    // Status requests go out unsealed whatever the mode, and so does everything once plainFallback
    // is set.
    bool sealed = command && encrypt && !handle->plainFallback;
    // The session is opened at the first sealed exchange and kept in the handle; an id of 0 means
    // there is none.
    if (sealed && handle->sessionId == 0) {
        bool offersNone = false;
        KvResult opened = Hid1OpenSession(handle, &offersNone);
        if (opened != KV_OK) {
            handle->sessionId = 0;
            Wipe(handle->sessionKey, sizeof(handle->sessionKey));
            // Only a token that said it offers no session gets its commands
            // plain, from now on; any other failure fails this exchange, and
            // the next one asks again.
            if (!offersNone)
                return opened;
            handle->plainFallback = 1;
            sealed = false;
        }
    }
    Hid1Frame frame;
    KvResult rc = BuildCommandFrame(handle, sealed, command, length, frame);
    if (rc != KV_OK)
        return rc;
    std::vector<uint8_t> answer(kHid1ReceiveLength);
    rc = MapExchangeFailure(Hid1ReportExchange(handle, frame, answer.data()));
    if (rc == KV_OK)
        rc = Hid1Parse(handle, answer.data(), response, ioRespLen);
    Wipe(answer.data(), kHid1ReceiveLength);
    // This status drops the session, so the next sealed exchange asks for a new one. The current
    // command is not repeated; its error goes back to the caller.
    if (encrypt && (rc & 0xFFFF) == 0x6FFB && rc != KV_OK) {
        handle->sessionId = 0;
        Wipe(handle->sessionKey, sizeof(handle->sessionKey));
    }
    return rc;
}

// ---- Type-2 reports ----

KvResult Hid2Send(HidTransportHandle *handle, const uint8_t *command, uint32_t length, int *retriesLeft)
{
    uint8_t report[kHid2ReportLen];
    // A retry sends the command again from its first piece with the counter at 0, since the token
    // would otherwise see a gap or a doubled piece.
    for (;;) {
        KvResult rc = KV_OK;
        uint32_t offset = 0;
        uint8_t counter = 0;
        // Runs at least once, so a status request of length 0 still sends one empty report.
        do {
            uint32_t piece = length - offset > kHid2PieceMax ? kHid2PieceMax : length - offset;
            memset(report, 0, sizeof(report));
            report[0] = kHid2ReportId;
            // The low four bits count the pieces and wrap after 16; 0x20 marks that more follow.
            // 130 bytes go out as 61, 61 and 8 with control bytes 0x20, 0x21 and 0x02.
            report[1] = static_cast<uint8_t>((counter & 0x0F) | (offset + piece < length ? kHid2More : 0));
            report[2] = static_cast<uint8_t>(piece);
            if (piece)
                memcpy(report + 3, command + offset, piece);
            rc = handle->writer(handle->device, report, sizeof(report));
            offset += piece;
            ++counter;
        } while (rc == KV_OK && offset < length);
        if (rc == KV_OK || *retriesLeft <= 0 || DevSlotLibraryEnding())
            return rc;
        --*retriesLeft;
        TransportSleep(kRetryWaitMs);
    }
}

KvResult Hid2Exchange(HidTransportHandle *handle, const uint8_t *command, uint32_t length, uint8_t *response,
                      uint32_t *ioRespLen)
{
    if (!handle->writer || !handle->reader)
        return KV_ERR_DEV_NO_DEVICE;
    uint32_t start = KvOsGetTickCount();
    uint32_t waitMs = kWaitUnlimited;
    bool waitOnly = IsWaitCommand(command, length, &waitMs);
    if (!waitOnly)
        waitMs = kWaitUnlimited;
    // The answer never holds more than the response and its status word.
    uint32_t capacity = *ioRespLen + (command ? 2 : 0);
    std::vector<uint8_t> collected;
    int retriesLeft = kWriteRetries;
    bool send = !waitOnly;
    for (;;) {
        // For a wait command nothing is written, even when the token asks for a repeat; the loop
        // just reads again.
        if (send && !waitOnly) {
            KvResult rc = Hid2Send(handle, command, command ? length : 0, &retriesLeft);
            if (rc != KV_OK)
                return rc;
        }
        send = false;
        // A repeat starts the answer afresh, so pieces collected before it are dropped and the
        // counter check begins anew.
        collected.clear();
        bool complete = false;
        uint8_t lastControl = 0;
        bool firstPiece = true;
        while (!complete && !send) {
            // Preset to the report id and zeros, because the length read is not known. A read that
            // fills in nothing looks like an empty last piece and ends as a bad frame.
            uint8_t report[kHid2ReportLen] = {kHid2ReportId};
            KvResult rc = ReadWithRetries(handle, report, sizeof(report));
            if (rc != KV_OK)
                return rc;
            uint8_t control = report[1];
            uint8_t pieceLen = report[2];
            if (report[0] != kHid2ReportId)
                return KV_ERR_DEV_BAD_FRAME;
            // Leaves the inner loop without a complete answer, so the outer one sends the whole
            // command again after a second.
            if (control == kHid2Repeat && pieceLen == 0) {
                TransportSleep(kHid2RepeatWaitMs);
                send = true;
                continue;
            }
            if (pieceLen > kHid2PieceMax)
                return KV_ERR_DEV_BAD_FRAME;
            // Busy reports carry no data and do not advance the counter. Only a wait command has a
            // limit here.
            if (control == kHid2Busy && pieceLen == 0) {
                TransportSleep(kHid2BusyWaitMs);
                if (TimedOut(start, waitMs))
                    return KV_ERR_DEV_BUSY_TIMEOUT;
                continue;
            }
            if (control == kHid2Busy && pieceLen == 1)
                return KV_ERR_DEV_TOKEN_STATUS | report[3];
            // From the second piece on the counter must step by one.
            if (!firstPiece && (control & 0x0F) != ((lastControl + 1) & 0x0F))
                return KV_ERR_DEV_BAD_FRAME;
            firstPiece = false;
            // Tested before the insert, so a token that keeps sending pieces can't grow the buffer
            // past the caller's room and the status word.
            if (collected.size() + pieceLen > capacity)
                return KV_ERR_DEV_BAD_FRAME;
            collected.insert(collected.end(), report + 3, report + 3 + pieceLen);
            lastControl = control;
            if ((control & 0xF0) == kHid2More)
                continue;
            // A high half of 0x20 means more pieces and 0 the last one. Other values are refused,
            // including a busy code with an unexpected length.
            if ((control & 0xF0) != 0)
                return KV_ERR_DEV_BAD_FRAME;
            complete = true;
        }
        if (complete)
            break;
    }
    if (collected.size() < 2)
        return KV_ERR_DEV_BAD_FRAME;
    uint32_t size = static_cast<uint32_t>(collected.size());
    // A status request returns all collected bytes, though it too needs at least two; a command
    // has its status word split off.
    if (!command)
        return CopyAnswer(collected.data(), size, response, ioRespLen);
    KvResult rc = CopyAnswer(collected.data(), size - 2, response, ioRespLen);
    return rc != KV_OK ? rc : StatusWordResult(collected[size - 2], collected[size - 1]);
}

// ---- TransportOps ----

SharedTransport g_hid = {KV_TRANSPORT_HID, KV_USB_CLASS_HID, nullptr};

bool HiddenCompositeInterface(KvUsb::IKvUsbDevice *device)
{
    // Matches every interface except number 0 on devices with 0xFD in bits 8 to 15 of GetVidPid,
    // so interface 0 of such a device is never matched.
    return ((device->GetVidPid() >> 8) & 0xFF) == 0xFD && device->GetInterfaceNumber() != 0;
}

KvResult HidInit(void) { return SharedInit(g_hid); }
KvResult HidRelease(void) { return SharedRelease(g_hid); }
KvResult HidEnumerate(PFN_DevEnumCallback callback)
{
    return SharedEnumerate(g_hid, callback, HiddenCompositeInterface);
}

bool ContainsNoCase(const char *text, const char *part)
{
    size_t n = strlen(part);
    for (const char *p = text; *p; ++p) {
        size_t i = 0;
        // Only the text is lowered, so part must be given in lower case. The test of p[i] stops at
        // the end of the text.
        while (i < n && p[i] && tolower(static_cast<unsigned char>(p[i])) == part[i])
            ++i;
        if (i == n)
            return true;
    }
    return false;
}

KvResult HidOpen(const char *name, uint32_t tokenType, void **outHandle)
{
    if (!g_hid.manager)
        return KV_ERR_DEV_NOT_STARTED;
    if (!name || !outHandle)
        return KV_ERR_DEV_PARAM;
    if (!ContainsNoCase(name, "vid_") || !ContainsNoCase(name, "pid_"))
        return KV_ERR_DEV_PARAM;
    KvUsb::IKvUsbDevice *device = nullptr;
    KvResult rc = SharedFind(g_hid, name, &device);
    if (rc != KV_OK)
        return rc;
    // The caller owns the handle until HidClose, which releases the device and deletes the handle.
    auto *handle = new HidTransportHandle;
    HidHandleInit(handle, device, tokenType);
    *outHandle = handle;
    return KV_OK;
}

KvResult HidCheckPresent(void *h)
{
    if (!g_hid.manager)
        return KV_ERR_DEV_NOT_STARTED;
    auto *handle = static_cast<HidTransportHandle *>(h);
    if (!handle || !handle->device)
        return KV_ERR_DEV_NO_DEVICE;
    return SharedCheckPresent(g_hid, handle->device);
}

KvResult HidClose(void *h)
{
    auto *handle = static_cast<HidTransportHandle *>(h);
    if (!handle || !handle->device)
        return KV_ERR_DEV_NO_DEVICE;
    handle->device->LetGo();
    handle->device->Release();
    // Clears the session key before the memory is freed. The pointer must not be used after this
    // call.
    Wipe(handle, sizeof(*handle));
    delete handle;
    return KV_OK;
}

KvResult HidTransmit(void *h, uint32_t mode, const uint8_t *command, uint32_t commandLen, uint8_t *response,
                     uint32_t *ioRespLen)
{
    auto *handle = static_cast<HidTransportHandle *>(h);
    if (!handle || !handle->device || !ioRespLen)
        return KV_ERR_DEV_PARAM;
    KvUsb::IKvUsbDevice *device = handle->device;
    // The extra reference keeps the device object alive until the Release below, even if another
    // reference is dropped during the exchange.
    device->AddRef();
    // The device is open for one exchange at a time; Close is called only if Open succeeded, while
    // the reference is given back either way.
    KvResult rc = device->Open();
    if (rc == KV_OK) {
        rc = HidExchange(handle, mode, command, commandLen, response, ioRespLen);
        device->Close();
    }
    device->Release();
    return rc;
}

KvResult HidStatus(void *h, uint8_t *response, uint32_t *ioRespLen)
{
    return HidTransmit(h, 0, nullptr, 0, response, ioRespLen);
}

KvResult HidHold(void *h)
{
    auto *handle = static_cast<HidTransportHandle *>(h);
    return handle && handle->device ? handle->device->Hold() : KV_ERR_DEV_PARAM;
}

KvResult HidLetGo(void *h)
{
    auto *handle = static_cast<HidTransportHandle *>(h);
    if (!handle || !handle->device)
        return KV_ERR_DEV_PARAM;
    handle->device->LetGo();
    return KV_OK;
}

} // namespace

// Finds the smallest report that holds n payload bytes and the 3 leading ones. Lengths grow in
// steps of 8 up to 272, 64 up to 528, 128 up to 1040 and 256 beyond, with the ids running on
// through 34, 38 and 42. For n = 270 the total is 273, so x is 64, the id 35, the length 336 and
// the padding 63.
bool Hid1GeometryFor(uint32_t n, Hid1Geometry *out)
{
    uint32_t t = n + 3;
    uint32_t x, id, length;
    if (t <= 272) {
        length = (t + 7) / 8 * 8;
        id = length / 8;
    } else if (t <= 528) {
        x = (n - 269 + 63) / 64 * 64;
        id = 34 + x / 64;
        length = 272 + x;
    } else if (t <= 1040) {
        x = (n - 525 + 127) / 128 * 128;
        id = 38 + x / 128;
        length = 528 + x;
    } else {
        x = (n - 1037 + 255) / 256 * 256;
        id = 42 + x / 256;
        length = 1040 + x;
    }
    // The id has to fit the single byte it takes in the report, which caps the length at 55568.
    if (id > 0xFF || length < t)
        return false;
    out->reportId = static_cast<uint8_t>(id);
    out->length = length;
    out->padding = length - t;
    return true;
}

// Inverse of Hid1GeometryFor; the two must change together. Id 35 gives 64 * 35 - 1904 = 336, id
// 43 gives 256 * 43 - 9712 = 1296.
uint32_t Hid1LengthOfId(uint8_t r)
{
    if (r <= 34)
        return 8u * r;
    if (r <= 38)
        return 64u * r - 1904;
    if (r <= 42)
        return 128u * r - 4336;
    return 256u * r - 9712;
}

// The limit is one less than the step of the size class, since more padding would mean that a
// shorter report had fitted. Above id 42 the step is 256, and the one-byte padding field can't
// exceed 255 anyway.
uint32_t Hid1MaxPadding(uint8_t r)
{
    if (r <= 34)
        return 7;
    if (r <= 38)
        return 63;
    if (r <= 42)
        return 127;
    return 0xFFFFFFFFu;
}

void HidHandleInit(HidTransportHandle *handle, KvUsb::IKvUsbDevice *device, uint32_t tokenType)
{
    // Zeroing leaves session id 0 and no plain fallback, so the first sealed exchange asks for a
    // session. Fields set before this call are lost, and no reference to the device is taken.
    memset(handle, 0, sizeof(*handle));
    handle->device = device;
    handle->tokenType = tokenType;
    handle->writer = WriteReport;
    handle->reader = ReadReport;
}

KvResult HidExchange(HidTransportHandle *handle, uint32_t mode, const uint8_t *command, uint32_t commandLen,
                     uint8_t *response, uint32_t *ioRespLen)
{
    if (!handle || !handle->device || !ioRespLen)
        return KV_ERR_DEV_PARAM;
    // An empty command is treated as a null one, so it becomes a status request on either
    // protocol.
    if (command && commandLen == 0)
        command = nullptr;
    // Any mode but 0 asks for sealing. Hid1Exchange maps its own exchange failures, which is why
    // only the type-2 result is mapped here.
    if (handle->tokenType == 1)
        return Hid1Exchange(handle, mode != 0, command, commandLen, response, ioRespLen);
    // Type-2 tokens never get a sealed exchange: every mode goes plain.
    return MapExchangeFailure(Hid2Exchange(handle, command, commandLen, response, ioRespLen));
}

void HidTransportOps(TransportOps *ops)
{
    // The functions that take a void pointer expect a handle made by HidOpen and not yet given to
    // HidClose.
    ops->Init = HidInit;
    ops->Release = HidRelease;
    ops->Enumerate = HidEnumerate;
    ops->Open = HidOpen;
    ops->CheckPresent = HidCheckPresent;
    ops->Close = HidClose;
    ops->Transmit = HidTransmit;
    ops->Status = HidStatus;
    ops->Hold = HidHold;
    ops->LetGo = HidLetGo;
}

} // namespace transport
} // namespace kv
