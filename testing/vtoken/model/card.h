// The card behind a virtual token: command APDU in, response out. A card may
// leave an answer for later (on-token confirmation, fingerprint): it returns
// a deferred reply with an interim code, and the test completes it through
// the control interface. Command-set emulations implement this interface.
#pragma once

#include "model/bytes.h"

namespace vt {

struct CardReply {
    Bytes data;
    uint16_t sw = 0x9000;
    bool deferred = false; // the answer comes later; data/sw are ignored
    uint8_t interim = 0;   // interim code reported while deferred (0: none)
};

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
    // Volatile state (login, selection) is lost.
    virtual void PowerLoss() {}
    // Non-volatile state, kept in the card file across service restarts.
    virtual Bytes SaveState() const { return {}; }
    virtual bool LoadState(const Bytes &) { return true; }
};

} // namespace vt
