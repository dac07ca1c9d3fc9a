// A test card whose answers the test sets: an ordered list of rules, each
// matching a command prefix. The rules are the card's non-volatile state.
#pragma once

#include "model/card.h"

#include <string>
#include <vector>

namespace vt {

struct ScriptRule {
    Bytes prefix; // matches every command that starts with it
    Bytes data;   // response data
    uint16_t sw = 0x9000;
    bool echo = false;    // response data = the command's data field
    uint32_t pattern = 0; // response data = this many bytes 00 01 02 ...
    bool defer = false;   // answer later; interim code below
    uint8_t interim = 0;
    int times = -1; // how often the rule still applies (-1: always)
};

class ScriptCard : public Card {
public:
    CardReply Process(const Bytes &apdu) override;
    Bytes SaveState() const override;
    bool LoadState(const Bytes &state) override;

    void AddRule(const ScriptRule &rule) { rules_.push_back(rule); }
    void ClearRules() { rules_.clear(); }
    const std::vector<ScriptRule> &Rules() const { return rules_; }

    // Command data field of a short or extended APDU (empty when none).
    static Bytes CommandData(const Bytes &apdu);

private:
    std::vector<ScriptRule> rules_;
};

} // namespace vt
