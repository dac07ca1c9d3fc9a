/*
 * Plays the token end of CCID bulk traffic: BulkOut checks one host message, handles it at once
 * and queues the response, and BulkIn hands out the oldest queued one. An APDU goes through
 * Command to the command layer, whose unready results become 90 60. The host's GET RESPONSE then
 * polls again, or releases a finished answer parked in held_.
 */
#include "model/ccid_model.h"

namespace vt {

namespace {

constexpr uint8_t kXfrBlock = 0x6F;
constexpr uint8_t kIccPowerOn = 0x62;
constexpr uint8_t kDataBlock = 0x80;
constexpr uint8_t kCommandFailed = 0x40;
constexpr uint8_t kBadLength = 0x01;
constexpr uint8_t kUnsupported = 0x00;
const Bytes kGetResponse = {0x00, 0xC0, 0x00, 0x00, 0x00};

uint32_t Le32(const Bytes &b, size_t at)
{
    // The top byte is cast first because shifting a promoted int by 24 would overflow from 0x80
    // up.
    return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (static_cast<uint32_t>(b[at + 3]) << 24);
}

} // namespace

void CcidModel::Queue(uint8_t seq, const Bytes &data, uint8_t status, uint8_t error)
{
    uint32_t n = static_cast<uint32_t>(data.size());
    if (ctx_.faults.Take(Fault::ccid_length_off))
        ++n;
    Bytes m{kDataBlock,
            static_cast<uint8_t>(n),
            static_cast<uint8_t>(n >> 8),
            static_cast<uint8_t>(n >> 16),
            static_cast<uint8_t>(n >> 24),
            0,
            seq,
            status,
            error,
            0};
    m.insert(m.end(), data.begin(), data.end());
    if (out_.size() >= kMaxQueued) {
        ctx_.trace.Problem("CCID answers not collected; oldest dropped");
        out_.pop_front();
    }
    out_.push_back(std::move(m));
}

int CcidModel::BulkOut(const Bytes &data)
{
    ctx_.trace.Frame(true, data);
    // Bytes 1 to 4 and 6 are read below, so a shorter message stops here and gets no queued
    // response.
    if (data.size() < 10) {
        ctx_.trace.Problem("CCID message shorter than its header");
        return LIBUSB_ERROR_PIPE;
    }
    uint8_t seq = data[6];
    switch (data[0]) {
    case kIccPowerOn:
        Queue(seq, ctx_.card->Atr());
        break;
    case kXfrBlock:
        // A 5-byte APDU makes a 15-byte message, so its length field must say 5.
        if (Le32(data, 1) != data.size() - 10) {
            ctx_.trace.Problem("CCID length field differs from the message");
            Queue(seq, {}, kCommandFailed, kBadLength);
        } else {
            Command(seq, Bytes(data.begin() + 10, data.end()));
        }
        break;
    default:
        ctx_.trace.Problem("CCID message type not supported");
        Queue(seq, {}, kCommandFailed, kUnsupported);
        break;
    }
    return static_cast<int>(data.size());
}

void CcidModel::Command(uint8_t seq, const Bytes &apdu)
{
    const Bytes moreTime = SwOnly(0x9060);
    Outcome o;
    // With ccid_9060 armed twice, the command and the first GET RESPONSE get 90 60, and the second
    // GET RESPONSE gets the answer.
    if (held_ && apdu == kGetResponse) {
        if (ctx_.faults.Take(Fault::ccid_9060)) {
            Queue(seq, moreTime);
        } else {
            Queue(seq, *held_);
            held_.reset();
        }
        return;
    }
    held_.reset();
    if (ctx_.commands.DeferredPending() && apdu == kGetResponse)
        o = ctx_.commands.PollDeferred(kMaxAnswer);
    else
        o = ctx_.commands.Execute(apdu, kMaxAnswer);
    // Busy and Interim look the same to the host here, as the interim code is not passed on.
    if (o.kind != Outcome::Answer) {
        Queue(seq, moreTime);
    } else if (ctx_.faults.Take(Fault::ccid_9060)) {
        held_ = o.answer;
        Queue(seq, moreTime);
    } else {
        Queue(seq, o.answer);
    }
}

int CcidModel::BulkIn(size_t maxLength, Bytes &out)
{
    if (out_.empty())
        return kNothingYet;
    Bytes m = std::move(out_.front());
    out_.pop_front();
    if (m.size() > maxLength)
        return LIBUSB_ERROR_OVERFLOW;
    out = std::move(m);
    ctx_.trace.Frame(false, out);
    return 0;
}

void CcidModel::PowerLoss()
{
    // Responses and a held answer from before the power loss must not reach a later read.
    out_.clear();
    held_.reset();
}

} // namespace vt
