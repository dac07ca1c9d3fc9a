// What the responder answers: per request kind a queue of scripted answers,
// and the knobs of the session service (refused starts, a reply delay, a
// hold that keeps every reply back until the test lets it go).
#pragma once

#include "control_text.h"
#include "kvdialog_protocol.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace dlg {

struct ScriptAnswer {
    uint32_t status = UI_STATUS_CANCELLED;
    // Record bytes written over the reply: (record offset, bytes).
    std::vector<std::pair<uint32_t, std::vector<uint8_t>>> patches;
    uint32_t running = 0;     // "running" replies of an asynchronous dialog before its status
    bool failStart = false;   // an asynchronous start answers status 1
    bool plain = false;       // the reply is sent unenciphered
    bool exitAtFinal = false; // the responder exits instead of answering the final status
    int64_t times = 1;        // uses left; -1 for ever
};

class Script {
public:
    // Applies one control command; false with a reason for a bad one.
    bool Apply(const ControlLine &line, std::string *error);
    // The next answer for a kind: the scripted one, else the default.
    ScriptAnswer Next(uint32_t kind);
    bool TakeRefusal();
    // A session start answered with a name that has no NUL in its field.
    bool TakeBadName();
    uint32_t DelayMs();
    // How long a responder whose files left the folder stays before it exits.
    uint32_t LingerMs();
    // Returns once no hold of the session replies (of the main-session
    // replies with main) is set, or stop is.
    void WaitWhileHeld(const std::atomic<bool> &stop, bool main = false);

    void SetControlled(bool controlled) { m_controlled = controlled; }

private:
    std::mutex m_mutex;
    std::map<uint32_t, std::deque<ScriptAnswer>> m_answers;
    uint32_t m_refusals = 0;
    uint32_t m_badNames = 0;
    uint32_t m_delayMs = 0;
    uint32_t m_lingerMs = 0;
    bool m_held = false;
    bool m_mainHeld = false;
    std::condition_variable m_released;
    bool m_controlled = false;
};

// Writes the answer's patches and status into a reply record.
void ApplyAnswer(const ScriptAnswer &answer, tagBlkUiParam *reply);

} // namespace dlg
