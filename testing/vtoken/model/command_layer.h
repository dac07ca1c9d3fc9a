// Command-level conventions in front of the card, the same on every
// transport: ENVELOPE reassembly, answers split with 61xx (GET RESPONSE) or
// 6AA6 (repeat), injected status words, and deferred answers. A deferred
// answer (also of a wrapped command) stays pending: every poll asks the card,
// the test's control commands end it, and its final answer goes out plain.
#pragma once

#include "model/card.h"
#include "model/faults.h"
#include "model/secure_channel.h"
#include "model/trace.h"

namespace vt {

struct Outcome {
    enum Kind { Answer, Busy, Interim } kind = Answer;
    Bytes answer;     // response data || SW1 SW2 (Answer)
    uint8_t code = 0; // interim code (Interim)
};

class CommandLayer {
public:
    // Largest reassembled ENVELOPE command.
    static constexpr size_t kMaxEnvelope = 65544;

    CommandLayer(Card &card, Faults &faults, Trace &trace)
        : card_(&card), faults_(faults), trace_(trace), secure_(faults), gate_(*this)
    {
    }

    void SetCard(Card &card) { card_ = &card; }

    // Runs one command APDU. maxAnswer is the largest answer (data + SW) the
    // transport frame carries; longer answers go out in 61xx pieces.
    Outcome Execute(const Bytes &apdu, size_t maxAnswer);

    bool DeferredPending() const { return deferred_.active; }
    // While a deferred answer is outstanding: its final answer, a newly set
    // interim code (reported once), or busy.
    Outcome PollDeferred(size_t maxAnswer);
    // Test control: final event of the card's pending operation (the card
    // decides the answer), a new interim code. False when nothing waits.
    bool Complete(uint16_t sw, const Bytes &data);
    bool SetInterim(uint8_t code);

    // Power loss: every volatile convention state is dropped.
    void PowerLoss();

private:
    // What the secure channel hands the inner commands of wrappers to.
    class Gate : public Card {
    public:
        explicit Gate(CommandLayer &layer) : layer_(layer) {}
        CardReply Process(const Bytes &apdu) override { return layer_.ToCard(apdu, true); }

    private:
        CommandLayer &layer_;
    };

    // The command as the card sees it: traced when unwrapped, a prefixed
    // status-word fault applied, then the card.
    CardReply ToCard(const Bytes &apdu, bool unwrapped);
    void DropDeferred();
    Outcome Deliver(Bytes answer, size_t maxAnswer);
    Outcome NextPiece(size_t chunk, uint16_t moreSw);
    Outcome RunCommand(const Bytes &apdu, size_t maxAnswer);

    Card *card_;
    Faults &faults_;
    Trace &trace_;
    SecureChannel secure_;
    Gate gate_;
    Bytes envelope_;
    // Data still to be fetched with GET RESPONSE or repeat, and the final SW.
    Bytes rest_;
    uint16_t restSw_ = 0x9000;
    enum class Split { None, GetResponse, Repeat } split_ = Split::None;
    size_t splitChunk_ = 0;
    struct Deferred {
        bool active = false;
        bool done = false;
        uint8_t interim = 0;
        bool interimReported = true;
        Bytes final;
    } deferred_;
};

} // namespace vt
