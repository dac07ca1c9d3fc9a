// Command APDU exchange on a slot: ENVELOPE chaining of extended commands,
// 6AA6 repetition, 61xx fetching, the single repetition of a command the
// token reports as lost (6FFA, 6FFB, 6FFF), and of one refused for a login
// the card lost, once the holder's own login verified it again.
#include "transport/devslot_state.h"
#include "transport/secure_channel.h"
#include "transport/transport_internal.h"
#include "transport/usb_device.h"

#include <string.h>

#include <atomic>
#include <vector>

namespace {

constexpr uint32_t kCardStatusBase = 0xE0610000u;
constexpr KvResult kRepeatAsked = 0xE0616AA6u;
constexpr KvResult kLoginWanted = 0xE0616982u;

std::atomic<PFN_DevSlotLoginKeeper> g_loginKeeper{nullptr};
// Set while this thread's keeper runs: its own commands are not kept again.
thread_local bool t_keeping = false;

// Whether the holder's own login verified the card again for a command the
// card refused for want of one.
bool LoginKeptFor(uint32_t slotId)
{
    const PFN_DevSlotLoginKeeper keeper = g_loginKeeper.load();
    if (!keeper || t_keeping)
        return false;
    t_keeping = true;
    const KvResult rc = keeper(slotId);
    t_keeping = false;
    return rc == 0;
}
constexpr uint32_t kPieceMax = 255;
constexpr uint32_t kHeaderLen = 5;
// Room for answers whose data the caller does not collect.
constexpr uint32_t kDropRoom = 0x10000;

bool IsMoreData(KvResult rc) { return (rc & 0xFFFFFF00u) == (kCardStatusBase | 0x6100u); }

// Answers whose data belongs to the collected response.
bool CarriesData(KvResult rc) { return rc == 0 || rc == kRepeatAsked || IsMoreData(rc); }

class ApduExchange {
public:
    ApduExchange(const ApduSenderContext &ctx, uint8_t *response, uint32_t capacity)
        : ctx_(ctx), response_(response), capacity_(capacity)
    {
    }

    // Sends one command; with collect, its answer data goes after what was
    // already collected, otherwise it is dropped.
    KvResult Send(const uint8_t *command, uint32_t length, bool collect)
    {
        if (collect && response_) {
            uint32_t room = capacity_ - collected_;
            uint32_t n = room;
            KvResult rc =
                ctx_.transmit(ctx_.handle, ctx_.transportMode, command, length, response_ + collected_, &n);
            if (CarriesData(rc) && n <= room)
                collected_ += n;
            return rc;
        }
        if (drop_.empty())
            drop_.resize(kDropRoom);
        uint32_t n = kDropRoom;
        return ctx_.transmit(ctx_.handle, ctx_.transportMode, command, length, drop_.data(), &n);
    }

    uint32_t Collected() const { return collected_; }

private:
    const ApduSenderContext &ctx_;
    uint8_t *response_;
    uint32_t capacity_;
    uint32_t collected_ = 0;
    std::vector<uint8_t> drop_;
};

// Sends an extended-length command as ENVELOPE pieces of at most 255 bytes,
// then the empty ENVELOPE whose answer is the command's answer.
KvResult SendChained(ApduExchange &exchange, const uint8_t *command, uint32_t length)
{
    uint8_t piece[kHeaderLen + kPieceMax] = {0x00, 0xC2, 0x00, 0x00, 0x00};
    for (uint32_t offset = 0; offset < length; offset += kPieceMax) {
        uint32_t n = length - offset < kPieceMax ? length - offset : kPieceMax;
        piece[4] = (uint8_t)n;
        memcpy(piece + kHeaderLen, command + offset, n);
        KvResult rc = exchange.Send(piece, kHeaderLen + n, false);
        if (rc != 0)
            return rc;
    }
    piece[4] = 0;
    return exchange.Send(piece, kHeaderLen, true);
}

} // namespace

KvResult DevApduSend(const ApduSenderContext *ctx, const uint8_t *command, uint32_t commandLen,
                     uint8_t *response, uint32_t *ioRespLen)
{
    if (!ctx || !ctx->transmit || (!command && commandLen))
        return KV_ERR_DEV_PARAM;
    bool collect = response && ioRespLen;
    uint32_t capacity = collect ? *ioRespLen : 0;
    if (ioRespLen)
        *ioRespLen = 0;
    ApduExchange exchange(*ctx, collect ? response : nullptr, capacity);

    KvResult rc;
    if (commandLen >= 7 && ctx->chaining == 1 && command[4] == 0)
        rc = SendChained(exchange, command, commandLen);
    else
        rc = exchange.Send(command, commandLen, true);

    uint32_t rounds = 0;
    static const uint8_t kRepeat[kHeaderLen] = {0x00, 0xA6, 0x00, 0x00, 0x08};
    while (rc == kRepeatAsked) {
        if (++rounds > KV_APDU_MAX_ROUNDS)
            return KV_ERR_DEV_READ;
        rc = exchange.Send(kRepeat, sizeof(kRepeat), true);
    }
    while (IsMoreData(rc)) {
        if (++rounds > KV_APDU_MAX_ROUNDS)
            return KV_ERR_DEV_READ;
        uint8_t getResponse[kHeaderLen] = {0x00, 0xC0, 0x00, 0x00, (uint8_t)(rc & 0xFFu)};
        rc = exchange.Send(getResponse, sizeof(getResponse), true);
    }
    if (rc == 0 && collect)
        *ioRespLen = exchange.Collected();
    return rc;
}

namespace {

KvResult SendPlain(uint32_t index, uint32_t mode, const uint8_t *command, uint32_t commandLen,
                   uint8_t *response, uint32_t *ioRespLen)
{
    DeviceSlotLocal *local = nullptr;
    DeviceSlotRecord *record = nullptr;
    DevSlotGetRecords(index + 1, &local, &record);
    if (!record)
        return KV_ERR_DEV_NO_DEVICE;
    TransportOps ops;
    KvResult rc = DevSlotGetOps(record->transportType, &ops);
    if (rc != 0)
        return rc;
    ApduSenderContext ctx = {ops.Transmit, (SlotFlags(*record) & KV_SLOT_CHAINING) ? 1u : 0u, local->handle,
                             mode};
    rc = DevApduSend(&ctx, command, commandLen, response, ioRespLen);
    if (rc == KV_ERR_DEV_TOKEN_GONE)
        SlotFlagsClear(*record, KV_SLOT_OPEN);
    return rc;
}

KvResult SendSecure(uint32_t slotId, uint32_t mode, const uint8_t *command, uint32_t commandLen,
                    uint8_t *response, uint32_t *ioRespLen)
{
    DeviceSlotLocal *local = nullptr;
    DeviceSlotRecord *record = nullptr;
    DevSlotGetRecords(slotId, &local, &record);
    if (!local || !record)
        return KV_ERR_DEV_NO_DEVICE;
    return DevSlotSecureTransmit(local, record, mode, command, commandLen, response, ioRespLen);
}

// One command on a slot whose device is held for it, sent again once when
// the token asks for it.
KvResult SendRepeatable(uint32_t slotId, DeviceSlotLocal *local, uint32_t mode, const uint8_t *command,
                        uint32_t commandLen, uint8_t *response, uint32_t *ioRespLen)
{
    KvResult rc = 0;
    uint32_t capacity = ioRespLen ? *ioRespLen : 0;

    bool repeated = false, loginKept = false;
    for (;;) {
        if (ioRespLen)
            *ioRespLen = capacity;
        if (mode == kTransmitPlain || mode == kTransmitPlainSession)
            rc = SendPlain(slotId - 1, mode, command, commandLen, response, ioRespLen);
        else if (mode >= kTransmitSecureRsa && mode <= kTransmitSecureSm2)
            rc = SendSecure(slotId, mode, command, commandLen, response, ioRespLen);
        else
            rc = KV_ERR_DEV_PARAM;
        if (rc == KV_ERR_DEV_TOKEN_GONE || rc == KV_ERR_DEV_PARAM)
            return rc;

        // The card ends a login on another program's command; the command
        // it refused ran nothing, so it is sent again once the login is back.
        if (rc == kLoginWanted && !loginKept && !kv::devslot::EndingRefusesExchange()) {
            loginKept = true;
            if (LoginKeptFor(slotId))
                continue;
            return rc;
        }

        uint32_t sw = rc & 0xFFFFu;
        if (rc != 0 && (sw == 0x6FFB || sw == 0x6FFF)) {
            local->session.flags &= ~KV_SLOT_SESSION_UP;
            if (kv::transport::IsWaitCommand(command, commandLen, nullptr))
                return rc;
        } else if (rc == 0 || sw != 0x6FFA) {
            return rc;
        }
        if (repeated || kv::devslot::EndingRefusesExchange())
            return rc;
        repeated = true;
    }
}

} // namespace

KvResult DevSlotTransmit(uint32_t slotId, uint32_t mode, const uint8_t *command, uint32_t commandLen,
                         uint8_t *response, uint32_t *ioRespLen)
{
    DeviceSlotLocal *local = nullptr;
    KvResult rc = DevSlotGetRecords(slotId, &local, nullptr);
    if (rc != 0)
        return rc;
    if (!local->handle || kv::devslot::SlotGone(*local))
        return KV_ERR_DEV_NO_DEVICE;
    rc = kv::devslot::HoldDeviceForExchange(slotId - 1);
    if (rc != 0)
        return rc;
    KvUsb::UsbTakeTimedOut();
    rc = SendRepeatable(slotId, local, mode, command, commandLen, response, ioRespLen);
    // A transfer that timed out may come back under another code (a failed
    // secure-channel setup answers its own).
    const bool timedOut = KvUsb::UsbTakeTimedOut() || rc == KV_ERR_DEV_USB_TIMEOUT;
    kv::devslot::NoteExchangeResult(rc);
    // A token that let a command time out while the library stops or ends
    // is sent no other: the stop waits for no further card read of it. The
    // stop of the caller's interface alone leaves it to the other interfaces.
    if (rc != 0 && timedOut && kv::devslot::LibraryItselfEnding())
        __atomic_store_n(&local->gone, 1u, __ATOMIC_RELEASE);
    return rc;
}

void DevSlotSetLoginKeeper(PFN_DevSlotLoginKeeper keeper) { g_loginKeeper.store(keeper); }
