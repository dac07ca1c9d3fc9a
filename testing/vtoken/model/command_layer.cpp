/*
 * Takes each APDU through the conventions that sit before the card. Execute collects ENVELOPE
 * pieces, serves follow-up fetches and gives the rest to RunCommand, which picks the secure
 * channel or ToCard. A finished reply goes through Deliver, which may leave its tail in rest_ for
 * NextPiece; a deferred one is tracked in deferred_ until PollDeferred hands out its final answer.
 * A command that reaches RunCommand discards what an earlier one left in either place.
 */
#include "model/command_layer.h"

#include <algorithm>

namespace vt {

namespace {

bool HeaderIs(const Bytes &apdu, uint8_t cla, uint8_t ins)
{
    return apdu.size() >= 4 && apdu[0] == cla && apdu[1] == ins && apdu[2] == 0 && apdu[3] == 0;
}

Outcome AnswerOf(Bytes b)
{
    Outcome o;
    o.answer = std::move(b);
    return o;
}

} // namespace

Outcome CommandLayer::Execute(const Bytes &apdu, size_t maxAnswer)
{
    // Two bytes go to the status word, so a floor of 3 keeps maxAnswer - 2 at one data byte or
    // more and stops it from wrapping below zero.
    maxAnswer = std::max<size_t>(maxAnswer, 3);
    if (HeaderIs(apdu, 0x00, 0xC2)) {
        // A piece without data marks the end of the envelope, either as a bare header or with a
        // zero length byte.
        bool last = apdu.size() == 4 || (apdu.size() == 5 && apdu[4] == 0);
        if (last) {
            Bytes command;
            // The swap empties envelope_ before the command runs, so the next piece starts a new
            // envelope.
            command.swap(envelope_);
            if (command.empty())
                return AnswerOf(SwOnly(0x6700));
            return RunCommand(command, maxAnswer);
        }
        // Four-byte APDUs were taken as the end marker above, so apdu[4] exists here. A length
        // byte of 0x10 calls for 21 bytes in all.
        if (apdu.size() != 5u + apdu[4]) {
            trace_.Problem("envelope piece with a wrong length");
            envelope_.clear();
            return AnswerOf(SwOnly(0x6700));
        }
        // The limit is tested before the piece is added, and the collected part is dropped too, so
        // the host has to start over.
        if (envelope_.size() + apdu[4] > kMaxEnvelope) {
            trace_.Problem("envelope too long");
            envelope_.clear();
            return AnswerOf(SwOnly(0x6A80));
        }
        envelope_.insert(envelope_.end(), apdu.begin() + 5, apdu.end());
        return AnswerOf(SwOnly(0x9000));
    }
    // Anything other than an ENVELOPE abandons a half-collected one.
    envelope_.clear();

    if (apdu.size() == 5 && HeaderIs(apdu, 0x00, 0xC0)) {
        if (deferred_.active)
            return PollDeferred(maxAnswer);
        if (split_ == Split::GetResponse)
            return NextPiece(std::min(splitChunk_, maxAnswer - 2), 0x6100);
        return AnswerOf(SwOnly(0x6985));
    }
    // Outside a repeat split this header has no special meaning and goes on as an ordinary
    // command.
    if (apdu.size() == 5 && HeaderIs(apdu, 0x00, 0xA6) && split_ == Split::Repeat)
        return NextPiece(std::min(splitChunk_, maxAnswer - 2), 0x6AA6);
    return RunCommand(apdu, maxAnswer);
}

Outcome CommandLayer::RunCommand(const Bytes &apdu, size_t maxAnswer)
{
    split_ = Split::None;
    rest_.clear();
    if (deferred_.active) {
        trace_.Problem("new command drops a deferred answer");
        DropDeferred();
    }
    // Without a prefix the fault answers whatever comes next, wrappers included.
    if (!faults_.HasPrefix(Fault::sw) && faults_.Take(Fault::sw)) {
        trace_.Command(apdu);
        return AnswerOf(SwOnly(static_cast<uint16_t>(faults_.Value(Fault::sw))));
    }
    trace_.Command(apdu);
    // Inner commands of a wrapper come back through gate_ into ToCard with unwrapped set. A plain
    // command passes false because it has already been traced above.
    CardReply reply = SecureChannel::Handles(apdu) ? secure_.Process(apdu, gate_) : ToCard(apdu, false);
    if (reply.deferred) {
        deferred_ = Deferred();
        deferred_.active = true;
        deferred_.interim = reply.interim;
        // An interim code of 0 means there is none to report, so the first poll goes straight to
        // the card.
        deferred_.interimReported = reply.interim == 0;
        return PollDeferred(maxAnswer);
    }
    Bytes answer = std::move(reply.data);
    PushSw(answer, reply.sw);
    return Deliver(std::move(answer), maxAnswer);
}

CardReply CommandLayer::ToCard(const Bytes &apdu, bool unwrapped)
{
    if (unwrapped)
        trace_.Command(apdu, true);
    // Tested here and not in RunCommand so that the prefix is compared with the unwrapped command.
    // The card does not run a command that is answered this way.
    if (faults_.HasPrefix(Fault::sw) && faults_.TakeFor(Fault::sw, apdu)) {
        CardReply r;
        r.sw = static_cast<uint16_t>(faults_.Value(Fault::sw));
        return r;
    }
    // A card tells commands that came inside the secure channel apart.
    CardReply reply = unwrapped ? card_->ProcessWrapped(apdu) : card_->Process(apdu);
    if (faults_.TakeFor(Fault::lost_answer, apdu))
        faults_.Set(Fault::xfer_timeout, -1, 0);
    if (faults_.TakeFor(Fault::held_answer, apdu))
        faults_.Set(Fault::xfer_held, -1, 0);
    return reply;
}

void CommandLayer::DropDeferred()
{
    // Read before the reset. Once done is set the card has already finished its operation, so it
    // is not told to drop it.
    bool cardWaits = deferred_.active && !deferred_.done;
    deferred_ = Deferred();
    if (cardWaits)
        card_->DropPending();
}

// Expects the status word as the last two bytes of answer, so answer must hold at least two.
Outcome CommandLayer::Deliver(Bytes answer, size_t maxAnswer)
{
    uint16_t sw = static_cast<uint16_t>(answer[answer.size() - 2] << 8 | answer.back());
    answer.resize(answer.size() - 2);
    size_t chunk = 0;
    Split mode = Split::None;
    // The order decides which fault count is used up: split61 is left alone when split6aa6 fires,
    // and oversize is spent only on an answer that really exceeds the frame.
    if (faults_.Take(Fault::split6aa6)) {
        mode = Split::Repeat;
        chunk = std::max<uint32_t>(faults_.Value(Fault::split6aa6), 1);
    } else if (faults_.Take(Fault::split61)) {
        mode = Split::GetResponse;
        chunk = std::max<uint32_t>(faults_.Value(Fault::split61), 1);
    } else if (answer.size() + 2 > maxAnswer && !faults_.Take(Fault::oversize)) {
        mode = Split::GetResponse;
        chunk = maxAnswer - 2;
    }
    if (mode == Split::None || answer.size() <= chunk) {
        PushSw(answer, sw);
        return AnswerOf(std::move(answer));
    }
    split_ = mode;
    splitChunk_ = chunk;
    rest_ = std::move(answer);
    restSw_ = sw;
    return NextPiece(std::min(chunk, maxAnswer - 2), mode == Split::Repeat ? 0x6AA6 : 0x6100);
}

Outcome CommandLayer::NextPiece(size_t chunk, uint16_t moreSw)
{
    chunk = std::max<size_t>(chunk, 1);
    size_t n = std::min(chunk, rest_.size());
    Bytes piece(rest_.begin(), rest_.begin() + static_cast<long>(n));
    rest_.erase(rest_.begin(), rest_.begin() + static_cast<long>(n));
    // The real status word goes out only with the last piece. Clearing split_ makes a further GET
    // RESPONSE end in 6985.
    if (rest_.empty()) {
        split_ = Split::None;
        PushSw(piece, restSw_);
    } else if (moreSw == 0x6100) {
        // SW2 gives the bytes left, or 0 when they exceed 255. With 600 bytes in chunks of 256,
        // the pieces end in 6100 (344 left), 6158 (88 left) and then the final status word.
        PushSw(piece, static_cast<uint16_t>(0x6100 | (rest_.size() > 255 ? 0 : rest_.size())));
    } else {
        PushSw(piece, moreSw);
    }
    return AnswerOf(std::move(piece));
}

Outcome CommandLayer::PollDeferred(size_t maxAnswer)
{
    Outcome o;
    if (!deferred_.active) {
        o.answer = SwOnly(0x6985);
        return o;
    }
    // An answer stored by Complete comes first, even before an interim code not yet reported.
    if (deferred_.done) {
        Bytes final = std::move(deferred_.final);
        deferred_ = Deferred();
        // The floor is applied again because a transport may call this directly, without going
        // through Execute.
        return Deliver(std::move(final), std::max<size_t>(maxAnswer, 3));
    }
    if (!deferred_.interimReported) {
        deferred_.interimReported = true;
        o.kind = Outcome::Interim;
        o.code = deferred_.interim;
        return o;
    }
    PendingStep step = card_->PollPending();
    if (step.kind == PendingStep::Interim) {
        o.kind = Outcome::Interim;
        o.code = step.code;
        return o;
    }
    if (step.kind == PendingStep::Final) {
        deferred_ = Deferred();
        Bytes final = std::move(step.reply.data);
        PushSw(final, step.reply.sw);
        return Deliver(std::move(final), std::max<size_t>(maxAnswer, 3));
    }
    o.kind = Outcome::Busy;
    return o;
}

bool CommandLayer::Complete(uint16_t sw, const Bytes &data)
{
    if (!deferred_.active || deferred_.done)
        return false;
    // The card settles the operation now, but the answer only waits in deferred_.final until the
    // next poll fetches it.
    CardReply reply = card_->FinishPending(sw, data);
    deferred_.final = std::move(reply.data);
    PushSw(deferred_.final, reply.sw);
    deferred_.done = true;
    return true;
}

bool CommandLayer::SetInterim(uint8_t code)
{
    if (!deferred_.active || deferred_.done)
        return false;
    deferred_.interim = code;
    deferred_.interimReported = false;
    return true;
}

void CommandLayer::PowerLoss()
{
    envelope_.clear();
    rest_.clear();
    split_ = Split::None;
    // Besides clearing the local state, this tells a card that is still waiting to drop its
    // operation.
    DropDeferred();
    secure_.Forget();
}

} // namespace vt
