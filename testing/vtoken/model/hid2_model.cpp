#include "model/hid2_model.h"

#include <algorithm>

namespace vt {

namespace {

constexpr uint8_t kReportId = 0x21;
constexpr uint8_t kMore = 0x20;
constexpr uint8_t kBusyOrError = 0xC3;
constexpr uint8_t kRepeat = 0xC4;
constexpr uint8_t kNothingPending = 0xFE;

Bytes Report(uint8_t control, const uint8_t *data, size_t n)
{
    Bytes r(Hid2Model::kReport, 0);
    r[0] = kReportId;
    r[1] = control;
    r[2] = static_cast<uint8_t>(n);
    std::copy(data, data + n, r.begin() + 3);
    return r;
}

} // namespace

int Hid2Model::SetReport(uint16_t value, const Bytes &data)
{
    (void)value;
    ctx_.trace.Frame(true, data);
    if (data.size() < 3 || data[0] != kReportId) {
        ctx_.trace.Problem("type-2 report without id 0x21");
        return LIBUSB_ERROR_PIPE;
    }
    uint8_t control = data[1];
    size_t n = data[2];
    if (n > kPiece || n > data.size() - 3 || (control & 0xD0) != 0) {
        ctx_.trace.Problem("type-2 report with a bad length or control byte");
        receiving_ = false;
        return LIBUSB_ERROR_PIPE;
    }
    uint8_t counter = control & 0x0F;
    bool more = (control & kMore) != 0;
    // Counter 0 starts a command (the host restarts after a failed piece),
    // except where the counter wrapped after sixteen pieces.
    bool wrapped = receiving_ && expected_ == 0 && !incoming_.empty();
    if (counter == 0 && !wrapped) {
        incoming_.clear();
        receiving_ = true;
        expected_ = 0;
        if (!more && n == 0) { // status request
            receiving_ = false;
            waiting_ = false;
            stream_ = ctx_.card->StatusBytes();
            streaming_ = true;
            counter_ = 0;
            return static_cast<int>(data.size());
        }
    } else if (!receiving_ || counter != expected_) {
        ctx_.trace.Problem("type-2 piece out of order");
        receiving_ = false;
        return static_cast<int>(data.size());
    }
    incoming_.insert(incoming_.end(), data.begin() + 3, data.begin() + 3 + static_cast<long>(n));
    expected_ = static_cast<uint8_t>((counter + 1) & 0x0F);
    if (incoming_.size() > CommandLayer::kMaxEnvelope) {
        ctx_.trace.Problem("type-2 command too long");
        receiving_ = false;
        incoming_.clear();
        return static_cast<int>(data.size());
    }
    if (!more) {
        receiving_ = false;
        if (ctx_.faults.Take(Fault::repeat)) {
            repeatAsked_ = true;
            streaming_ = false;
            waiting_ = false;
        } else {
            RunCommand(incoming_);
        }
    }
    return static_cast<int>(data.size());
}

void Hid2Model::RunCommand(const Bytes &apdu)
{
    repeatAsked_ = false;
    TakeOutcome(ctx_.commands.Execute(apdu, kMaxAnswer));
}

void Hid2Model::TakeOutcome(const Outcome &o)
{
    waiting_ = o.kind != Outcome::Answer;
    hasInterim_ = o.kind == Outcome::Interim;
    interim_ = o.code;
    streaming_ = o.kind == Outcome::Answer;
    stream_ = o.answer;
    counter_ = 0;
}

Bytes Hid2Model::NextPiece()
{
    size_t n = std::min(kPiece, stream_.size());
    bool more = stream_.size() > n;
    uint8_t counter = counter_;
    if (ctx_.faults.Take(Fault::hid2_counter))
        counter = static_cast<uint8_t>((counter + 5) & 0x0F);
    uint8_t control = static_cast<uint8_t>((more ? kMore : 0) | counter);
    if (ctx_.faults.Take(Fault::hid2_control))
        control = static_cast<uint8_t>(0x40 | counter);
    Bytes r = Report(control, stream_.data(), n);
    if (ctx_.faults.Take(Fault::hid2_length))
        r[2] = 62;
    stream_.erase(stream_.begin(), stream_.begin() + static_cast<long>(n));
    counter_ = static_cast<uint8_t>((counter_ + 1) & 0x0F);
    streaming_ = more;
    return r;
}

int Hid2Model::GetReport(uint16_t value, size_t length, Bytes &out)
{
    (void)value;
    if (repeatAsked_) {
        repeatAsked_ = false;
        out = Report(kRepeat, nullptr, 0);
    } else if (ctx_.faults.Take(Fault::busy)) {
        out = Report(kBusyOrError, nullptr, 0);
    } else if (streaming_) {
        out = NextPiece();
    } else if (hasInterim_) {
        hasInterim_ = false;
        out = Report(kBusyOrError, &interim_, 1);
    } else if (waiting_) {
        TakeOutcome(ctx_.commands.PollDeferred(kMaxAnswer));
        if (streaming_) {
            out = NextPiece();
        } else if (hasInterim_) {
            hasInterim_ = false;
            out = Report(kBusyOrError, &interim_, 1);
        } else {
            out = Report(kBusyOrError, nullptr, 0);
        }
    } else {
        out = Report(kBusyOrError, &kNothingPending, 1);
    }
    if (out.size() > length)
        out.resize(length);
    ctx_.trace.Frame(false, out);
    return static_cast<int>(out.size());
}

void Hid2Model::PowerLoss()
{
    incoming_.clear();
    receiving_ = false;
    stream_.clear();
    streaming_ = false;
    waiting_ = false;
    hasInterim_ = false;
    repeatAsked_ = false;
}

} // namespace vt
