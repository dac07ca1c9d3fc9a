// What the user does on the token while an operation waits for confirmation.
// A test sets a script per operation name ("wait,busy:1500,confirm"); an
// operation with a script starts pending with its waiting code (the card's,
// or one the script sets), and every poll of the pending answer takes the
// next step: "wait" reports the still-waiting code once, "status:90XX" the
// interim code XX once, "busy:MS" keeps the token busy for MS ms, "confirm",
// "cancel", "timeout" and "wrong" or "wrongpin" (a wrong PIN entered on the
// token) end it. After the last step the token stays busy until the test's
// control command ends it. The waiting codes, the still-waiting code and the
// status words of cancel and time-out belong to the card, not to the engine.
#pragma once

#include "model/card.h"

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace vt {

struct ConfirmStep {
    enum Kind { Wait, Status, Busy, Confirm, Cancel, Timeout, Wrong } kind = Confirm;
    uint32_t ms = 0;  // Busy
    uint8_t code = 0; // Status
};

// "wait,busy:1500,confirm" into steps; false on an unknown word;
// "mismatch" (a finger that does not match) is another word for "wrong".
bool ParseConfirmScript(const std::string &text, std::vector<ConfirmStep> &out);

struct ConfirmCodes {
    uint8_t stillWaiting = 0;
    uint16_t cancelled = 0;
    uint16_t timedOut = 0;
};

// How a confirmed operation ends; the card applies it and answers.
enum class ConfirmEvent { Confirm, Wrong };

class ConfirmEngine {
public:
    using Finish = std::function<CardReply(ConfirmEvent)>;

    explicit ConfirmEngine(ConfirmCodes codes) : codes_(codes) {}

    // An empty script makes the operation answer at once again; waitingCode 0
    // keeps the card's own waiting code.
    void SetScript(const std::string &op, const std::vector<ConfirmStep> &steps, uint8_t waitingCode = 0);
    bool Scripted(const std::string &op) const { return scripts_.count(op) != 0; }
    void ClearScripts()
    {
        scripts_.clear();
        waiting_.clear();
    }

    // Starts the operation: the deferred reply that reports waitingCode.
    // Without a script for op the operation follows fallback.
    CardReply Start(const std::string &op, uint8_t waitingCode, Finish finish,
                    const std::vector<ConfirmStep> &fallback = {});
    bool Pending() const { return active_; }
    const std::string &PendingOp() const { return op_; }

    PendingStep Poll();
    // A control command ends the operation: 9000 confirms, the card's
    // cancel and time-out words end it unapplied, others go out as given.
    CardReply End(uint16_t sw, const Bytes &data);
    // The card's cancel command: true when an operation was ended (also one
    // that the cancel command itself just dropped).
    bool Cancel();
    // A new command or a power loss drops the operation unapplied.
    void Drop();
    // Called at the start of each command: whether the previous pending
    // operation was dropped by this very command.
    bool TakeDropped();

private:
    PendingStep FinalOf(CardReply reply);

    ConfirmCodes codes_;
    std::map<std::string, std::vector<ConfirmStep>> scripts_;
    std::map<std::string, uint8_t> waiting_;
    bool active_ = false;
    bool dropped_ = false;
    std::string op_;
    std::vector<ConfirmStep> steps_;
    size_t next_ = 0;
    bool busyStarted_ = false;
    std::chrono::steady_clock::time_point busyUntil_;
    Finish finish_;
};

} // namespace vt
