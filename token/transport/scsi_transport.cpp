// Mass-storage transport: bulk-only wrappers around vendor command blocks
// and the three command protocols chosen by token type.
#include "transport/devslot.h"
#include "transport/transport_internal.h"

#include <string.h>
#include <vector>

namespace kv {
namespace transport {

namespace {

// Length that SendWrapper demands of a command block; Type1Block and Type2Block zero this many
// bytes before filling them, so unused tail bytes go out as 0.
constexpr uint32_t kBlockLen = 16;
constexpr uint32_t kCbwLen = 31;
constexpr uint32_t kCswLen = 13;
// Direction flag of the command wrapper for a data phase towards the host; ScsiWrappedWrite passes
// 0x00 instead.
constexpr uint8_t kDataIn = 0x80;

// Type-1 block protocol.
constexpr uint32_t kType1TimeoutSec = 5;
constexpr uint32_t kType1AnswerMax = 4096;
// Counts the tries after the first, so 3 allows four in all; kType2Attempts counts the first try
// too and reaches the same four.
constexpr int kType1Retries = 3;
constexpr uint8_t kType1OpSend = 0x04;
constexpr uint8_t kType1OpReceive = 0xC0;
constexpr uint8_t kType1OpStatus = 0x08;
// Largest gap between the declared and the received length that is still judged in place; a wider
// one makes Type1Protocol start another round.
constexpr uint32_t kType1LengthSlack = 7;
constexpr uint32_t kType1RefetchWaitMs = 10;

// Type-2 block protocol.
constexpr uint32_t kType2TimeoutSec = 60;
constexpr uint32_t kType2AnswerMax = 65536;
// 65536 less the three header bytes, so a full frame stays within 65536 bytes.
constexpr uint32_t kType2CommandMax = 65533;
constexpr int kType2Attempts = 4;
constexpr uint8_t kType2Marker = 0x12;

// Writes the low byte first whatever the host's byte order: 4096 (0x00001000) becomes 00 10 00 00.
void PutLe32(uint8_t *p, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// Writes the wrapper; the data phase and the status wrapper follow.
KvResult SendWrapper(ScsiTransportHandle *handle, uint32_t timeoutMs, const uint8_t *block, uint32_t blockLen,
                     uint32_t transferLen, uint8_t flags, uint8_t tag[4])
{
    if (blockLen != kBlockLen || !block)
        return KV_ERR_DEV_PARAM;
    // The tag is handed back to the caller, which needs it to match the status wrapper. If no
    // random bytes can be had, nothing has been sent yet.
    KvResult rc = KvGetRand(tag, 4);
    if (rc != KV_OK)
        return rc;
    uint8_t cbw[kCbwLen] = {'U', 'S', 'B', 'C'};
    memcpy(cbw + 4, tag, 4);
    // Must equal the length of the data phase that follows: the wrapped calls pass dataLen when
    // writing and the buffer's room when reading.
    PutLe32(cbw + 8, transferLen);
    cbw[12] = flags;
    cbw[13] = 0;
    cbw[14] = kBlockLen;
    memcpy(cbw + 15, block, kBlockLen);
    return handle->device->Write(cbw, kCbwLen, timeoutMs);
}

KvResult ReadStatusWrapper(ScsiTransportHandle *handle, uint32_t timeoutMs, const uint8_t tag[4])
{
    uint8_t csw[kCswLen + 1];
    uint32_t got = kCswLen;
    KvResult rc = handle->device->Read(csw, &got, timeoutMs);
    if (rc != KV_OK)
        return rc;
    // The echoed tag ties the wrapper to the command just sent, so one left over from an earlier
    // transfer is refused.
    if (got != kCswLen || memcmp(csw, "USBS", 4) != 0 || memcmp(csw + 4, tag, 4) != 0)
        return KV_ERR_DEV_PIPE;
    return KV_OK;
}

// ---- Type-1 block protocol ----

void Type1Block(uint8_t op, uint16_t length, uint8_t block[kBlockLen])
{
    memset(block, 0, kBlockLen);
    block[0] = 0xFF;
    memcpy(block + 1, "KVKEY", 5);
    block[6] = op;
    block[7] = static_cast<uint8_t>(length >> 8);
    block[8] = static_cast<uint8_t>(length);
}

// Sends the command, then polls with receive blocks until an answer arrives. The outer loop is a
// full round of send and read, the inner one only reads again. A null command with length 0 asks
// for the status and returns the raw answer without looking for a status word.
KvResult Type1Protocol(ScsiTransportHandle *handle, const uint8_t *command, uint32_t length,
                       uint8_t *response, uint32_t *ioRespLen)
{
    if ((command && length == 0) || (!command && length != 0))
        return KV_ERR_DEV_PARAM;
    // The block has only 16 bits for the length, so a larger value would be cut by the cast below.
    if (length > 0xFFFF)
        return KV_ERR_DEV_PARAM;
    uint32_t waitMs = kWaitUnlimited;
    // A wait command is not sent to the token; it only goes on reading, with waitMs as the limit
    // on busy answers.
    bool waitOnly = IsWaitCommand(command, length, &waitMs);
    std::vector<uint8_t> answer(kType1AnswerMax);
    uint8_t block[kBlockLen];
    // Declared outside the loop, so failed sends add up over all rounds, whereas readRetries
    // starts afresh in each round.
    int sendRetries = kType1Retries;
    int refetches = kType1Retries;
    for (;;) {
        uint64_t start = KvOsGetTickCount64();
        if (command && !waitOnly) {
            Type1Block(kType1OpSend, static_cast<uint16_t>(length), block);
            if (handle->wrappedWrite(handle, kType1TimeoutSec, block, kBlockLen, command, length) != KV_OK) {
                if (sendRetries-- <= 0 || DevSlotLibraryEnding())
                    return KV_ERR_DEV_GAVE_UP;
                continue;
            }
            // Only a wait command keeps a limit; after a real send, busy answers are polled
            // without one.
            waitMs = kWaitUnlimited;
        }
        if (command)
            Type1Block(kType1OpReceive, kType1AnswerMax, block);
        else
            Type1Block(kType1OpStatus, 0, block);
        int readRetries = kType1Retries;
        bool refetch = false;
        for (;;) {
            // Set again before each read because the call overwrites it with the length received.
            uint32_t got = kType1AnswerMax;
            if (handle->wrappedRead(handle, kType1TimeoutSec, block, kBlockLen, answer.data(), &got) !=
                KV_OK) {
                if (readRetries-- <= 0 || DevSlotLibraryEnding())
                    return KV_ERR_DEV_GAVE_UP;
                continue;
            }
            if (!command)
                return CopyAnswer(answer.data(), got, response, ioRespLen);
            const uint8_t *a = answer.data();
            // Ten bytes starting 01 00 00 are a state report, not data. Read as a length, 01 00
            // would declare 256 bytes, which ten received bytes could not hold, so no well-formed
            // answer is mistaken for it.
            if (got == 10 && a[0] == 0x01 && a[1] == 0x00 && a[2] == 0x00) {
                // Byte 7 selects the outcome: 0x00 is an error with byte 6 as its low part (05
                // gives 0xE0619005), 0x60 means still busy, and other values end the command with
                // an empty answer.
                if (a[7] == 0x00)
                    return KV_ERR_DEV_TOKEN_STATUS | a[6];
                if (a[7] != 0x60) {
                    *ioRespLen = 0;
                    return KV_OK;
                }
                // Byte 5 chooses the unit of the pause in byte 6: with 2, a value of 3 sleeps 3100
                // ms; with 3, a value of 20 sleeps 100 ms. Other values read again at once.
                if (a[5] == 2)
                    TransportSleep(a[6] * 1000u + 100u);
                else if (a[5] == 3)
                    TransportSleep(a[6] * 5u);
                // Checked after the pause, so the call can overrun the limit by up to one sleep
                // and one read.
                if (waitMs != kWaitUnlimited && KvOsGetTickCount64() - start > waitMs)
                    return KV_ERR_DEV_BUSY_TIMEOUT;
                continue;
            }
            if (got <= 1) {
                *ioRespLen = 0;
                return KV_OK;
            }
            // The first two bytes are the length of data plus status word, high byte first. These
            // two values are tested before the length check because they are status codes standing
            // in its place.
            uint32_t e = static_cast<uint32_t>(a[0]) << 8 | a[1];
            if (e == 0x6FFA || e == 0x6FFB)
                return KV_ERR_CARD_SW_BASE | e;
            // Example: 00 06, four data bytes, 90 00 gives e = 6 and expected = 8. With 8 to 15
            // bytes received the answer is used, with 1 to 7 missing it is a bad frame, and with
            // 16 or more it is fetched again.
            uint32_t expected = e + 2;
            uint32_t difference = got > expected ? got - expected : expected - got;
            if (difference > kType1LengthSlack) {
                refetch = true;
                break;
            }
            // The declared length must cover the status word and what arrived.
            if (e < 2 || expected > got)
                return KV_ERR_DEV_BAD_FRAME;
            // The data lies between the length field and the status word. Since expected <= got,
            // a[e + 1] is still within the received bytes.
            KvResult rc = CopyAnswer(a + 2, e - 2, response, ioRespLen);
            return rc != KV_OK ? rc : StatusWordResult(a[e], a[e + 1]);
        }
        // The next round starts at the top, so a command that is not a wait command is sent again
        // as well.
        if (refetch) {
            if (refetches-- <= 0)
                return KV_ERR_DEV_GAVE_UP;
            TransportSleep(kType1RefetchWaitMs);
        }
    }
}

// ---- Type-2 block protocol ----

void Type2Block(uint8_t op, uint8_t block[kBlockLen])
{
    memset(block, 0, kBlockLen);
    block[0] = 0xFE;
    block[1] = op;
    if (op != 0xFF)
        memcpy(block + 2, "GMCAPIDFS", 9);
}

// Frames both directions as marker, 16-bit length with the high byte first, then the body. Unlike
// Type1Protocol it has no busy polling: one good read settles the result, and a failure of either
// transfer is reported as KV_ERR_DEV_GAVE_UP.
KvResult Type2Protocol(ScsiTransportHandle *handle, const uint8_t *command, uint32_t length,
                       uint8_t *response, uint32_t *ioRespLen)
{
    if ((command && length == 0) || (!command && length != 0))
        return KV_ERR_DEV_PARAM;
    if (length > kType2CommandMax)
        return KV_ERR_DEV_PARAM;
    uint8_t block[kBlockLen];
    // For a wait command the send is skipped and only the read below takes place.
    if (command && !IsWaitCommand(command, length, nullptr)) {
        std::vector<uint8_t> out(length + 3);
        out[0] = kType2Marker;
        out[1] = static_cast<uint8_t>(length >> 8);
        out[2] = static_cast<uint8_t>(length);
        memcpy(&out[3], command, length);
        Type2Block(0x01, block);
        KvResult rc = KV_ERR_DEV_GAVE_UP;
        // Once the library ends, a token that does not answer is not tried again.
        for (int attempt = 0;
             attempt < kType2Attempts && rc != KV_OK && (attempt == 0 || !DevSlotLibraryEnding()); ++attempt)
            rc = handle->wrappedWrite(handle, kType2TimeoutSec, block, kBlockLen, out.data(),
                                      static_cast<uint32_t>(out.size()));
        if (rc != KV_OK)
            return KV_ERR_DEV_GAVE_UP;
    }
    Type2Block(command ? 0x02 : 0xFF, block);
    std::vector<uint8_t> answer(kType2AnswerMax);
    uint32_t got = 0;
    KvResult rc = KV_ERR_DEV_GAVE_UP;
    for (int attempt = 0;
         attempt < kType2Attempts && rc != KV_OK && (attempt == 0 || !DevSlotLibraryEnding()); ++attempt) {
        // Restored for each attempt, since a failed read may have changed it.
        got = kType2AnswerMax;
        rc = handle->wrappedRead(handle, kType2TimeoutSec, block, kBlockLen, answer.data(), &got);
    }
    if (rc != KV_OK)
        return KV_ERR_DEV_GAVE_UP;
    if (got < 3 || answer[0] != kType2Marker)
        return KV_ERR_DEV_GAVE_UP;
    uint32_t l = static_cast<uint32_t>(answer[1]) << 8 | answer[2];
    // The length must match exactly, with no slack. This also keeps l within the buffer, as got is
    // at most its size.
    if (got != l + 3)
        return KV_ERR_DEV_GAVE_UP;
    if (!command) {
        if (l == 0)
            return KV_ERR_DEV_BAD_FRAME;
        return CopyAnswer(&answer[3], l, response, ioRespLen);
    }
    if (l < 2)
        return KV_ERR_DEV_BAD_FRAME;
    // Example: 12 00 04 AA BB 90 00 has l = 4, so two bytes are copied and the status word is
    // taken from offsets 5 and 6.
    rc = CopyAnswer(&answer[3], l - 2, response, ioRespLen);
    return rc != KV_OK ? rc : StatusWordResult(answer[3 + l - 2], answer[3 + l - 1]);
}

// Takes the place of a protocol for token type 5, so that ScsiTransmit finds a non-null pointer
// and the caller gets KV_ERR_NOT_SUPPORTED rather than a parameter error.
KvResult RefusingProtocol(ScsiTransportHandle *, const uint8_t *, uint32_t, uint8_t *, uint32_t *)
{
    return KV_ERR_NOT_SUPPORTED;
}

// ---- TransportOps ----

SharedTransport g_scsi = {KV_TRANSPORT_MSD, KV_USB_CLASS_MSD, nullptr};

KvResult ScsiInit(void) { return SharedInit(g_scsi); }
KvResult ScsiRelease(void) { return SharedRelease(g_scsi); }
KvResult ScsiEnumerate(PFN_DevEnumCallback callback) { return SharedEnumerate(g_scsi, callback, nullptr); }

// Only finds the device and binds it to a new handle; the device itself is opened for each
// ScsiTransmit. The caller owns the handle and must end it with ScsiClose.
KvResult ScsiOpen(const char *name, uint32_t tokenType, void **outHandle)
{
    if (!g_scsi.manager)
        return KV_ERR_DEV_NOT_STARTED;
    if (!name || !outHandle)
        return KV_ERR_DEV_PARAM;
    KvUsb::IKvUsbDevice *device = nullptr;
    KvResult rc = SharedFind(g_scsi, name, &device);
    if (rc != KV_OK)
        return rc;
    auto *handle = new ScsiTransportHandle;
    ScsiHandleInit(handle, device, tokenType);
    *outHandle = handle;
    return KV_OK;
}

KvResult ScsiCheckPresent(void *h)
{
    if (!g_scsi.manager)
        return KV_ERR_DEV_NOT_STARTED;
    auto *handle = static_cast<ScsiTransportHandle *>(h);
    if (!handle || !handle->device)
        return KV_ERR_DEV_PARAM;
    return SharedCheckPresent(g_scsi, handle->device);
}

KvResult ScsiClose(void *h)
{
    auto *handle = static_cast<ScsiTransportHandle *>(h);
    if (!handle || !handle->device)
        return KV_ERR_DEV_PARAM;
    // Ends a hold that may still be in force, which has to happen before the reference is given
    // up.
    handle->device->LetGo();
    handle->device->Release();
    delete handle;
    return KV_OK;
}

// Opens the device around a single protocol run; the mode is ignored. The extra reference spans
// Open to Close and is dropped on the failure path too, while Close runs only after a successful
// Open.
KvResult ScsiTransmit(void *h, uint32_t, const uint8_t *command, uint32_t commandLen, uint8_t *response,
                      uint32_t *ioRespLen)
{
    auto *handle = static_cast<ScsiTransportHandle *>(h);
    if (!handle || !handle->device || !handle->wrappedWrite || !handle->wrappedRead || !handle->protocol ||
        !ioRespLen)
        return KV_ERR_DEV_PARAM;
    KvUsb::IKvUsbDevice *device = handle->device;
    device->AddRef();
    KvResult rc = device->Open();
    if (rc == KV_OK) {
        rc = handle->protocol(handle, command, commandLen, response, ioRespLen);
        device->Close();
    }
    device->Release();
    return rc;
}

KvResult ScsiStatus(void *h, uint8_t *response, uint32_t *ioRespLen)
{
    // A null command of length 0 is how both block protocols recognise a status request.
    return ScsiTransmit(h, 0, nullptr, 0, response, ioRespLen);
}

KvResult ScsiHold(void *h)
{
    auto *handle = static_cast<ScsiTransportHandle *>(h);
    return handle && handle->device ? handle->device->Hold() : KV_ERR_DEV_PARAM;
}

KvResult ScsiLetGo(void *h)
{
    auto *handle = static_cast<ScsiTransportHandle *>(h);
    if (!handle || !handle->device)
        return KV_ERR_DEV_PARAM;
    handle->device->LetGo();
    return KV_OK;
}

} // namespace

// Runs command wrapper, data and status wrapper in that order, stopping at the first failure. Each
// transfer gets the full timeout, so 5 seconds can add up to about 15.
KvResult ScsiWrappedWrite(ScsiTransportHandle *handle, uint32_t timeoutSec, const uint8_t *block,
                          uint32_t blockLen, const uint8_t *data, uint32_t dataLen)
{
    uint32_t timeoutMs = timeoutSec * 1000;
    uint8_t tag[4];
    KvResult rc = SendWrapper(handle, timeoutMs, block, blockLen, dataLen, 0x00, tag);
    if (rc == KV_OK && dataLen)
        rc = handle->device->Write(data, dataLen, timeoutMs);
    if (rc == KV_OK)
        rc = ReadStatusWrapper(handle, timeoutMs, tag);
    return rc;
}

KvResult ScsiWrappedRead(ScsiTransportHandle *handle, uint32_t timeoutSec, const uint8_t *block,
                         uint32_t blockLen, uint8_t *buffer, uint32_t *ioLength)
{
    if (!ioLength)
        return KV_ERR_DEV_PARAM;
    uint32_t timeoutMs = timeoutSec * 1000;
    uint8_t tag[4];
    // *ioLength is the room at this point and goes into the wrapper as the transfer length; the
    // Read below replaces it with what arrived.
    KvResult rc = SendWrapper(handle, timeoutMs, block, blockLen, *ioLength, kDataIn, tag);
    if (rc == KV_OK)
        rc = handle->device->Read(buffer, ioLength, timeoutMs);
    if (rc == KV_OK)
        rc = ReadStatusWrapper(handle, timeoutMs, tag);
    return rc;
}

void ScsiHandleInit(ScsiTransportHandle *handle, KvUsb::IKvUsbDevice *device, uint32_t tokenType)
{
    handle->device = device;
    handle->tokenType = tokenType;
    handle->wrappedWrite = ScsiWrappedWrite;
    handle->wrappedRead = ScsiWrappedRead;
    // Types 2 and 5 are the exceptions; every other token type, unknown ones included, speaks the
    // type-1 protocol.
    handle->protocol = tokenType == 2 ? Type2Protocol : tokenType == 5 ? RefusingProtocol : Type1Protocol;
}

void ScsiTransportOps(TransportOps *ops)
{
    ops->Init = ScsiInit;
    ops->Release = ScsiRelease;
    ops->Enumerate = ScsiEnumerate;
    ops->Open = ScsiOpen;
    ops->CheckPresent = ScsiCheckPresent;
    ops->Close = ScsiClose;
    ops->Transmit = ScsiTransmit;
    ops->Status = ScsiStatus;
    ops->Hold = ScsiHold;
    ops->LetGo = ScsiLetGo;
}

} // namespace transport
} // namespace kv
