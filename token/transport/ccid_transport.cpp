// CCID transport: one XfrBlock per command, GET RESPONSE while the card asks
// for more time, power-on for the status request.
#include "transport/devslot.h"
#include "transport/transport_internal.h"

#include <string.h>

namespace kv {
namespace transport {

namespace {

// Counts whole exchanges, each starting with the first write; rounds in which the card asks for
// more time use none of them up.
constexpr int kAttempts = 4;
constexpr uint32_t kTransferTimeoutMs = 5000;
const uint8_t kGetResponse[5] = {0x00, 0xC0, 0x00, 0x00, 0x00};

// While manager is null, open and presence checks answer KV_ERR_DEV_NOT_STARTED.
SharedTransport g_ccid = {KV_TRANSPORT_CCID, KV_USB_CLASS_CCID, nullptr};

KvResult CcidInit(void) { return SharedInit(g_ccid); }
KvResult CcidRelease(void) { return SharedRelease(g_ccid); }
KvResult CcidEnumerate(PFN_DevEnumCallback callback) { return SharedEnumerate(g_ccid, callback, nullptr); }

// The handle is the device object itself, with one reference.
KvResult CcidOpen(const char *name, uint32_t, void **outHandle)
{
    if (!g_ccid.manager)
        return KV_ERR_DEV_NOT_STARTED;
    if (!name || !outHandle)
        return KV_ERR_DEV_PARAM;
    KvUsb::IKvUsbDevice *device = nullptr;
    KvResult rc = SharedFind(g_ccid, name, &device);
    // On failure *outHandle stays untouched; on success the caller owns the reference until
    // CcidClose.
    if (rc == KV_OK)
        *outHandle = device;
    return rc;
}

KvResult CcidCheckPresent(void *h)
{
    if (!g_ccid.manager)
        return KV_ERR_DEV_NOT_STARTED;
    if (!h)
        return KV_ERR_DEV_PARAM;
    return SharedCheckPresent(g_ccid, static_cast<KvUsb::IKvUsbDevice *>(h));
}

KvResult CcidClose(void *h)
{
    if (!h)
        return KV_ERR_DEV_PARAM;
    // The claim ends before the reference is dropped, since Release may free the object.
    static_cast<KvUsb::IKvUsbDevice *>(h)->LetGo();
    static_cast<KvUsb::IKvUsbDevice *>(h)->Release();
    return KV_OK;
}

// Opens the device for this one exchange; the mode argument is ignored.
KvResult CcidTransmit(void *h, uint32_t, const uint8_t *command, uint32_t commandLen, uint8_t *response,
                      uint32_t *ioRespLen)
{
    auto *device = static_cast<KvUsb::IKvUsbDevice *>(h);
    if (!device || !ioRespLen)
        return KV_ERR_DEV_PARAM;
    // The extra reference keeps the object alive until Close has returned.
    device->AddRef();
    KvResult rc = device->Open();
    if (rc == KV_OK) {
        rc = CcidExchange(device, command, commandLen, response, ioRespLen);
        device->Close();
    }
    device->Release();
    return rc;
}

KvResult CcidStatus(void *h, uint8_t *response, uint32_t *ioRespLen)
{
    // Without a command, CcidExchange writes zero bytes and returns the answer whole, with no
    // status word split off.
    return CcidTransmit(h, 0, nullptr, 0, response, ioRespLen);
}

KvResult CcidHold(void *h) { return h ? static_cast<KvUsb::IKvUsbDevice *>(h)->Hold() : KV_ERR_DEV_PARAM; }

KvResult CcidLetGo(void *h)
{
    if (!h)
        return KV_ERR_DEV_PARAM;
    static_cast<KvUsb::IKvUsbDevice *>(h)->LetGo();
    return KV_OK;
}

} // namespace

KvResult CcidExchange(KvUsb::IKvUsbDevice *device, const uint8_t *command, uint32_t commandLen,
                      uint8_t *response, uint32_t *ioRespLen)
{
    if (!device || !ioRespLen)
        return KV_ERR_DEV_PARAM;
    // An empty command must count as none, or the last two bytes of the answer would be cut off as
    // a status word.
    if (command && commandLen == 0)
        command = nullptr;
    uint32_t waitMs = kWaitUnlimited;
    const uint8_t *first = command;
    uint32_t firstLen = commandLen;
    // A wait command is not sent itself: GET RESPONSE goes out in its place, and waitMs bounds the
    // polling.
    if (IsWaitCommand(command, commandLen, &waitMs)) {
        first = kGetResponse;
        firstLen = sizeof(kGetResponse);
    } else {
        waitMs = kWaitUnlimited;
    }
    uint8_t answer[KvUsb::kMaxTransfer];
    KvResult failure = KV_OK;
    // Once the library ends, a token that does not answer is not tried again.
    for (int attempt = 0; attempt < kAttempts && (attempt == 0 || !DevSlotLibraryEnding()); ++attempt) {
        // Each attempt restarts the clock, so the wait limit applies per attempt.
        uint32_t start = KvOsGetTickCount();
        failure = device->Write(first, first ? firstLen : 0, kTransferTimeoutMs);
        if (failure != KV_OK) {
            failure = KV_ERR_DEV_WRITE;
            continue;
        }
        for (;;) {
            // Read overwrites got with the answer length, so the room is set anew each round.
            uint32_t got = sizeof(answer);
            if (device->Read(answer, &got, kTransferTimeoutMs) != KV_OK) {
                failure = KV_ERR_DEV_READ;
                break;
            }
            // Too short for a status word: this ends the call at once, without another attempt.
            if (got < 2)
                return KV_ERR_DEV_PIPE;
            if (!command)
                return CopyAnswer(answer, got, response, ioRespLen);
            uint8_t sw1 = answer[got - 2], sw2 = answer[got - 1];
            // The limit is tested only after an answer: with waitMs 3000, one at 3000 ms is polled
            // again, one at 3001 ms gives the time-out.
            if (sw1 == 0x90 && sw2 == 0x60) {
                // The card asks for more time; its interim data is dropped.
                if (waitMs != kWaitUnlimited && KvOsGetTickCount() - start > waitMs)
                    return KV_ERR_DEV_BUSY_TIMEOUT;
                if (device->Write(kGetResponse, sizeof(kGetResponse), kTransferTimeoutMs) != KV_OK) {
                    failure = KV_ERR_DEV_WRITE;
                    break;
                }
                continue;
            }
            // For 01 02 90 00, got is 4: two data bytes are copied and 90 00 becomes the result. A
            // failed copy takes precedence over the status word.
            KvResult rc = CopyAnswer(answer, got - 2, response, ioRespLen);
            return rc != KV_OK ? rc : StatusWordResult(sw1, sw2);
        }
    }
    // Reached only after a failed write or read, so failure holds the last attempt's error, never
    // KV_OK.
    return failure;
}

void CcidTransportOps(TransportOps *ops)
{
    ops->Init = CcidInit;
    ops->Release = CcidRelease;
    ops->Enumerate = CcidEnumerate;
    ops->Open = CcidOpen;
    ops->CheckPresent = CcidCheckPresent;
    ops->Close = CcidClose;
    ops->Transmit = CcidTransmit;
    ops->Status = CcidStatus;
    ops->Hold = CcidHold;
    ops->LetGo = CcidLetGo;
}

} // namespace transport
} // namespace kv
