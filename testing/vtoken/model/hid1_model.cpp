#include "model/hid1_model.h"

#include "model/token_crypto.h"

namespace vt {

namespace {

size_t RoundUp(size_t v, size_t m) { return (v + m - 1) / m * m; }

const Bytes kGetResponse = {0x00, 0xC0, 0x00, 0x00, 0x00};

// Status codes the token reports in a status frame.
constexpr uint8_t kStatusBusy = 0x60;
constexpr uint8_t kStatusReady = 0xC0;
constexpr uint8_t kStillWorking = 0x86;
constexpr uint8_t kNothingPending = 0xFE;
constexpr uint8_t kBadFrame = 0xFF;

} // namespace

Hid1Layout Hid1LayoutFor(size_t n)
{
    size_t t = n + 3;
    size_t length;
    size_t id;
    if (t <= 272) {
        length = RoundUp(t, 8);
        id = length / 8;
    } else if (t <= 528) {
        length = 272 + RoundUp(n - 269, 64);
        id = 34 + (length - 272) / 64;
    } else if (t <= 1040) {
        length = 528 + RoundUp(n - 525, 128);
        id = 38 + (length - 528) / 128;
    } else {
        length = 1040 + RoundUp(n - 1037, 256);
        id = 42 + (length - 1040) / 256;
    }
    return {static_cast<uint8_t>(id), length, length - t};
}

Bytes Hid1Frame(uint8_t frameType, const Bytes &payload)
{
    Hid1Layout layout = Hid1LayoutFor(payload.size());
    Bytes frame(layout.length, 0);
    frame[0] = layout.reportId;
    frame[1] = static_cast<uint8_t>(layout.padding);
    frame[2] = frameType;
    std::copy(payload.begin(), payload.end(), frame.begin() + 3);
    return frame;
}

Hid1Model::Reply Hid1Model::Status(uint8_t b5, uint8_t b6, uint8_t b7) { return {0, {0, 0, b5, b6, b7}}; }

int Hid1Model::SetReport(uint16_t value, const Bytes &data)
{
    ctx_.trace.Frame(true, data);
    if (data.size() < 3 || data[1] > data.size() - 3) {
        ctx_.trace.Problem("type-1 report too short for its padding count");
        return LIBUSB_ERROR_PIPE;
    }
    if ((value & 0xFF) != data[0])
        ctx_.trace.Problem("type-1 report id differs from the request value");
    Bytes payload(data.begin() + 3, data.end() - data[1]);
    switch (data[2]) {
    case 4:
        if (announced_ && payload == kGetResponse) {
            reply_ = std::move(announced_);
            announced_.reset();
        } else {
            session_.reset();
            RunCommand(payload);
        }
        break;
    case 8:
        reply_ = Reply{8, ctx_.card->StatusBytes()};
        break;
    case 32:
        KeySetup(payload);
        break;
    case 36:
        EncryptedCommand(payload);
        break;
    default:
        ctx_.trace.Problem("unknown type-1 frame type");
        reply_ = Status(0, kBadFrame, 0x00);
        break;
    }
    return static_cast<int>(data.size());
}

void Hid1Model::RunCommand(const Bytes &apdu)
{
    announced_.reset();
    TakeOutcome(ctx_.commands.Execute(apdu, MaxAnswer()));
}

void Hid1Model::TakeOutcome(const Outcome &o)
{
    waiting_ = false;
    switch (o.kind) {
    case Outcome::Answer:
        reply_ = AnswerReply(o.answer);
        break;
    case Outcome::Interim:
        reply_ = Status(0, o.code, 0x00);
        waiting_ = true;
        break;
    case Outcome::Busy:
        reply_.reset();
        waiting_ = true;
        break;
    }
}

Hid1Model::Reply Hid1Model::AnswerReply(const Bytes &answer)
{
    if (!session_)
        return {4, answer};
    auto key = keys_.find(*session_);
    if (key == keys_.end())
        return {4, SwOnly(0x6FFB)};
    size_t pad = (8 - answer.size() % 8) % 8;
    Bytes plain = answer;
    for (size_t i = 0; i < pad; ++i)
        plain.push_back(i == 0 ? 0x80 : 0x00);
    Bytes cipher;
    if (!Des3Ecb(key->second, plain, true, cipher))
        return {4, SwOnly(0x6F00)};
    Bytes payload{static_cast<uint8_t>(pad)};
    payload.insert(payload.end(), session_->begin(), session_->end());
    payload.insert(payload.end(), cipher.begin(), cipher.end());
    return {36, payload};
}

void Hid1Model::KeySetup(const Bytes &payload)
{
    session_.reset();
    if (ctx_.faults.Take(Fault::refuse_keysetup)) {
        reply_ = ctx_.faults.Value(Fault::refuse_keysetup) == 1 ? Status(0, kBadFrame, 0x00)
                                                                : Reply{4, SwOnly(0x6D00)};
        return;
    }
    if (payload.size() != 129 || payload[0] != 0) {
        ctx_.trace.Problem("key setup without a 128-byte modulus");
        reply_ = Reply{4, SwOnly(0x6A80)};
        return;
    }
    Bytes block(128, 0);
    for (size_t i = 1; i < 108; ++i)
        block[i] = ctx_.random.Byte();
    Bytes id = ctx_.random.Fill(4);
    Bytes key = ctx_.random.Fill(16);
    std::copy(id.begin(), id.end(), block.begin() + 108);
    std::copy(key.begin(), key.end(), block.begin() + 112);
    Bytes modulus(payload.begin() + 1, payload.end());
    Bytes cipher;
    if (!RsaRawPublic(modulus, 65537, block, cipher)) {
        ctx_.trace.Problem("key setup modulus refused");
        reply_ = Reply{4, SwOnly(0x6A80)};
        return;
    }
    if (keys_.size() >= kMaxSessions) {
        keys_.erase(keyOrder_.front());
        keyOrder_.pop_front();
    }
    if (keys_.emplace(id, key).second)
        keyOrder_.push_back(id);
    Bytes answer{0};
    answer.insert(answer.end(), cipher.begin(), cipher.end());
    reply_ = Reply{32, answer};
    if (ctx_.faults.Take(Fault::lost_keysetup))
        ctx_.faults.Set(Fault::xfer_timeout, -1, 0);
}

void Hid1Model::EncryptedCommand(const Bytes &payload)
{
    session_.reset();
    if (payload.size() < 5) {
        ctx_.trace.Problem("encrypted frame without identifier");
        reply_ = Reply{4, SwOnly(0x6FFB)};
        return;
    }
    Bytes id(payload.begin() + 1, payload.begin() + 5);
    auto key = keys_.find(id);
    if (key == keys_.end()) {
        reply_ = Reply{4, SwOnly(0x6FFB)};
        return;
    }
    Bytes cipher(payload.begin() + 5, payload.end());
    Bytes plain;
    uint8_t pad = payload[0];
    if (cipher.empty() || !Des3Ecb(key->second, cipher, false, plain) || pad > plain.size()) {
        ctx_.trace.Problem("encrypted frame with a bad length or padding");
        reply_ = Reply{4, SwOnly(0x6A80)};
        return;
    }
    plain.resize(plain.size() - pad);
    session_ = id;
    if (announced_ && plain == kGetResponse) {
        reply_ = std::move(announced_);
        announced_.reset();
        return;
    }
    RunCommand(plain);
}

int Hid1Model::GetReport(uint16_t value, size_t length, Bytes &out)
{
    (void)value;
    Reply reply;
    if (ctx_.faults.Take(Fault::busy)) {
        uint32_t v = ctx_.faults.Value(Fault::busy);
        reply = v ? Status(static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v), kStatusBusy)
                  : Status(3, 1, kStatusBusy);
    } else if (ctx_.faults.Take(Fault::still_working)) {
        reply = Status(0, kStillWorking, 0x00);
    } else if (reply_) {
        if ((reply_->type == 4 || reply_->type == 36) && ctx_.faults.Take(Fault::answer_ready)) {
            announced_ = std::move(reply_);
            reply = Status(0, 0, kStatusReady);
        } else {
            reply = std::move(*reply_);
        }
        reply_.reset();
    } else if (waiting_) {
        Outcome o = ctx_.commands.PollDeferred(MaxAnswer());
        TakeOutcome(o);
        if (reply_) {
            reply = std::move(*reply_);
            reply_.reset();
        } else {
            reply = Status(3, 1, kStatusBusy);
        }
    } else {
        reply = Status(0, kNothingPending, 0x00);
    }

    if (reply.type == 36 && ctx_.faults.Take(Fault::hid1_ident))
        reply.payload[1] ^= 0xFF;
    out = Hid1Frame(reply.type, reply.payload);
    if (ctx_.faults.Take(Fault::hid1_padding))
        out[1] = static_cast<uint8_t>(out.size() - 2);
    if (ctx_.faults.Take(Fault::hid1_id0))
        out[0] = 0;
    if (ctx_.faults.Take(Fault::hid1_id_big))
        out[0] = 52;
    if (ctx_.faults.Take(Fault::hid1_frame_type))
        out[2] = 0x55;
    if (out.size() > length)
        out.resize(length);
    ctx_.trace.Frame(false, out);
    return static_cast<int>(out.size());
}

void Hid1Model::PowerLoss()
{
    reply_.reset();
    announced_.reset();
    waiting_ = false;
    session_.reset();
    keys_.clear();
    keyOrder_.clear();
}

} // namespace vt
