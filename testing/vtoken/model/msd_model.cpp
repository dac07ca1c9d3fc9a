#include "model/msd_model.h"

#include <algorithm>
#include <cstring>

namespace vt {

namespace {

const uint8_t kType1Block[] = {0xFF, 'K', 'V', 'K', 'E', 'Y'};
const uint8_t kType2Name[] = {'G', 'M', 'C', 'A', 'P', 'I', 'D', 'F', 'S'};
constexpr uint8_t kOpCommand = 0x04;
constexpr uint8_t kOpAnswer = 0xC0;
constexpr uint8_t kOpStatus = 0x08;
constexpr uint8_t kMarker = 0x12;
constexpr uint8_t kNothingPending = 0xFE;

bool IsType2Block(const Bytes &cb, uint8_t op)
{
    return cb[0] == 0xFE && cb[1] == op && std::memcmp(cb.data() + 2, kType2Name, sizeof kType2Name) == 0;
}

Bytes StatusFrame(uint8_t unit, uint8_t count, uint8_t code)
{
    return {0x01, 0x00, 0x00, 0x00, 0x00, unit, count, code, 0x00, 0x00};
}

} // namespace

int MsdModel::BulkOut(const Bytes &data)
{
    ctx_.trace.Frame(true, data);
    while (in_.size() > kMaxQueued) {
        ctx_.trace.Problem("mass-storage answers not collected; oldest dropped");
        in_.pop_front();
    }
    if (expectData_) {
        Cbw cbw = std::move(*expectData_);
        expectData_.reset();
        if (data.size() != cbw.length)
            ctx_.trace.Problem("mass-storage data phase of another length than announced");
        CommandOut(cbw, data);
        return static_cast<int>(data.size());
    }
    if (data.size() != 31 || std::memcmp(data.data(), "USBC", 4) != 0 || data[14] != 16) {
        ctx_.trace.Problem("malformed command block wrapper");
        return LIBUSB_ERROR_PIPE;
    }
    Cbw cbw;
    cbw.tag.assign(data.begin() + 4, data.begin() + 8);
    cbw.length = data[8] | (data[9] << 8) | (data[10] << 16) | (static_cast<uint32_t>(data[11]) << 24);
    cbw.in = (data[12] & 0x80) != 0;
    cbw.block.assign(data.begin() + 15, data.end());
    if (cbw.in)
        CommandIn(cbw);
    else if (cbw.length > 0 && cbw.length <= kMaxData)
        expectData_ = std::move(cbw);
    else
        CommandOut(cbw, {});
    return static_cast<int>(data.size());
}

void MsdModel::QueueStatus(const Bytes &tag, uint8_t status)
{
    Bytes csw{'U', 'S', 'B', 'S'};
    csw.insert(csw.end(), tag.begin(), tag.end());
    if (ctx_.faults.Take(Fault::csw_tag))
        csw[4] ^= 0xFF;
    csw.insert(csw.end(), {0, 0, 0, 0, status});
    in_.push_back(std::move(csw));
}

void MsdModel::RunCommand(const Bytes &apdu)
{
    Outcome o = ctx_.commands.Execute(apdu, MaxAnswer());
    waiting_ = o.kind != Outcome::Answer;
    answer_.reset();
    if (o.kind != Outcome::Busy)
        answer_ = std::move(o);
}

void MsdModel::CommandOut(const Cbw &cbw, const Bytes &data)
{
    const Bytes &cb = cbw.block;
    bool ok = false;
    if (!typeTwo_ && std::memcmp(cb.data(), kType1Block, sizeof kType1Block) == 0 && cb[6] == kOpCommand) {
        ok = !data.empty();
        if (ok)
            RunCommand(data);
    } else if (typeTwo_ && IsType2Block(cb, 0x01)) {
        ok = data.size() >= 3 && data[0] == kMarker &&
             (static_cast<size_t>(data[1]) << 8 | data[2]) == data.size() - 3;
        if (ok)
            RunCommand(Bytes(data.begin() + 3, data.end()));
    }
    if (!ok)
        ctx_.trace.Problem("mass-storage command block or data not understood");
    QueueStatus(cbw.tag, ok ? 0 : 1);
}

Bytes MsdModel::Type1Answer(const Outcome &o)
{
    if (o.kind == Outcome::Interim)
        return StatusFrame(0, o.code, 0x00);
    const Bytes &a = o.answer;
    if (a.size() == 2 && a[0] == 0x6F && (a[1] == 0xFA || a[1] == 0xFB))
        return a;
    Bytes out{static_cast<uint8_t>(a.size() >> 8), static_cast<uint8_t>(a.size())};
    out.insert(out.end(), a.begin(), a.end());
    if (ctx_.faults.Take(Fault::msd1_extra))
        out.resize(out.size() + ctx_.faults.Value(Fault::msd1_extra), 0);
    return out;
}

Bytes MsdModel::Type2Answer(const Bytes &answer) const
{
    Bytes out(answer.size() + 3);
    out[0] = kMarker;
    out[1] = static_cast<uint8_t>(answer.size() >> 8);
    out[2] = static_cast<uint8_t>(answer.size());
    std::copy(answer.begin(), answer.end(), out.begin() + 3);
    return out;
}

void MsdModel::CommandIn(const Cbw &cbw)
{
    const Bytes &cb = cbw.block;
    Bytes data;
    if (!typeTwo_ && std::memcmp(cb.data(), kType1Block, sizeof kType1Block) == 0 && cb[6] == kOpAnswer) {
        if (ctx_.faults.Take(Fault::busy)) {
            uint32_t v = ctx_.faults.Value(Fault::busy);
            data = v ? StatusFrame(static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v), 0x60)
                     : StatusFrame(3, 1, 0x60);
        } else if (!answer_ && waiting_) {
            Outcome o = ctx_.commands.PollDeferred(MaxAnswer());
            waiting_ = o.kind != Outcome::Answer;
            data = o.kind == Outcome::Busy ? StatusFrame(3, 1, 0x60) : Type1Answer(o);
        } else if (answer_) {
            data = Type1Answer(*answer_);
            answer_.reset();
        } else {
            data = StatusFrame(0, kNothingPending, 0x00);
        }
    } else if (!typeTwo_ && std::memcmp(cb.data(), kType1Block, sizeof kType1Block) == 0 &&
               cb[6] == kOpStatus) {
        data = ctx_.card->StatusBytes();
    } else if (typeTwo_ && IsType2Block(cb, 0x02)) {
        if (answer_ && answer_->kind == Outcome::Answer) {
            data = Type2Answer(answer_->answer);
            answer_.reset();
        } else if (waiting_) {
            heldTag_ = cbw.tag; // the data phase waits for the answer
            return;
        } else {
            data = Type2Answer(SwOnly(0x6985));
        }
    } else if (typeTwo_ && cb[0] == 0xFE && cb[1] == 0xFF) {
        data = Type2Answer(ctx_.card->StatusBytes());
    } else {
        ctx_.trace.Problem("mass-storage command block not understood");
        QueueStatus(cbw.tag, 1);
        return;
    }
    in_.push_back(std::move(data));
    QueueStatus(cbw.tag, 0);
}

int MsdModel::BulkIn(size_t maxLength, Bytes &out)
{
    if (in_.empty() && heldTag_) {
        Outcome o = ctx_.commands.PollDeferred(MaxAnswer());
        if (o.kind != Outcome::Answer)
            return kNothingYet;
        waiting_ = false;
        answer_.reset();
        in_.push_back(Type2Answer(o.answer));
        QueueStatus(*heldTag_, 0);
        heldTag_.reset();
    }
    if (in_.empty())
        return kNothingYet;
    Bytes m = std::move(in_.front());
    in_.pop_front();
    if (m.size() > maxLength)
        return LIBUSB_ERROR_OVERFLOW;
    out = std::move(m);
    ctx_.trace.Frame(false, out);
    return 0;
}

void MsdModel::PowerLoss()
{
    expectData_.reset();
    in_.clear();
    answer_.reset();
    waiting_ = false;
    heldTag_.reset();
}

} // namespace vt
