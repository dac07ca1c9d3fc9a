// The card behind a virtual token: command APDU in, response out. A card may
// leave an answer for later (on-token confirmation, fingerprint): it returns
// a deferred reply with an interim code; while the answer is pending the
// command layer asks the card at every poll what the token shows, and the
// test's control commands (complete, cancel, expire) reach the card as the
// operation's final event. Command-set emulations implement this interface.
#pragma once

#include "model/bytes.h"

#include <map>
#include <string>

namespace vt {

struct CardReply {
    Bytes data;
    uint16_t sw = 0x9000;
    bool deferred = false; // the answer comes later; data/sw are ignored
    uint8_t interim = 0;   // interim code reported while deferred (0: none)
};

// An answer carrying only a status word.
inline CardReply Sw(uint16_t sw)
{
    CardReply r;
    r.sw = sw;
    return r;
}

// What a pending operation shows at one poll.
struct PendingStep {
    enum Kind { Busy, Interim, Final } kind = Busy;
    uint8_t code = 0; // Interim
    CardReply reply;  // Final
};

using ControlArgs = std::map<std::string, std::string>;

class Card {
public:
    virtual ~Card() = default;
    virtual CardReply Process(const Bytes &apdu) = 0;
    // A command that arrived inside the secure channel; cards that refuse
    // some commands on the plain path tell the two apart.
    virtual CardReply ProcessWrapped(const Bytes &apdu) { return Process(apdu); }
    // Answer to reset returned on CCID power-on.
    virtual Bytes Atr() const { return {0x3B, 0x02, 0x14, 0x50}; }
    // Bytes answered to a transport status request.
    virtual Bytes StatusBytes() const { return {0x4B, 0x56, 0x00, 0x01}; }
    // Volatile state (login, selection, a pending operation) is lost.
    virtual void PowerLoss() {}
    // Non-volatile state, kept in the card file across service restarts.
    virtual Bytes SaveState() const { return {}; }
    virtual bool LoadState(const Bytes &) { return true; }
    // Raised on every change of the non-volatile state, so that a large card
    // is serialised only when it changed; 0 means "not counted" and the
    // service then compares whole states.
    virtual uint64_t ChangeCount() const { return 0; }

    // The token the card sits in: its USB ids and the service's device id.
    virtual void SetIdentity(uint16_t vid, uint16_t pid, uint32_t deviceId)
    {
        (void)vid, (void)pid, (void)deviceId;
    }
    // Card-specific control operation ("card id=N op=NAME ..."): "ok" and
    // lines, or "error: why".
    virtual std::string Control(const std::string &op, const ControlArgs &args)
    {
        (void)op, (void)args;
        return "error: this card has no control operations";
    }

    // A deferred answer is pending: the card's say at one poll. By default
    // the answer stays busy until a control command ends it.
    virtual PendingStep PollPending() { return {}; }
    // A control command ends the pending answer with sw and data; the card
    // returns the answer that goes out (it may apply its operation first).
    virtual CardReply FinishPending(uint16_t sw, const Bytes &data)
    {
        CardReply r;
        r.data = data;
        r.sw = sw;
        return r;
    }
    // The pending answer was dropped by a new command (called before that
    // command reaches the card) or by a power loss.
    virtual void DropPending() {}
};

} // namespace vt
