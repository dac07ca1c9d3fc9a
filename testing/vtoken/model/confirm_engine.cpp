/*
 * Plays the user's part in an operation that waits for confirmation. Start copies the script
 * stored for the operation, or a fallback, and returns a deferred reply; Poll then works through
 * the steps until one of them ends it. End and Cancel finish it from outside, and Drop abandons it
 * but leaves a mark for Cancel or TakeDropped. The finish callback runs only for a confirm or
 * wrong step, or for a plain 9000 given to End.
 */
#include "model/confirm_engine.h"

#include <sstream>

namespace vt {

// Empty text yields no steps and true, which SetScript takes as removing the script. On false, out
// may hold the steps read so far.
bool ParseConfirmScript(const std::string &text, std::vector<ConfirmStep> &out)
{
    static const std::pair<const char *, ConfirmStep::Kind> kWords[] = {
        {"wait", ConfirmStep::Wait},      {"confirm", ConfirmStep::Confirm},
        {"cancel", ConfirmStep::Cancel},  {"timeout", ConfirmStep::Timeout},
        {"wrong", ConfirmStep::Wrong},    {"wrongpin", ConfirmStep::Wrong},
        {"mismatch", ConfirmStep::Wrong},
    };
    out.clear();
    std::stringstream in(text);
    std::string word;
    while (std::getline(in, word, ',')) {
        ConfirmStep step;
        if (word.compare(0, 5, "busy:") == 0) {
            std::string ms = word.substr(5);
            // At most six digits, so up to 999999 ms, which std::stoul converts without throwing.
            if (ms.empty() || ms.size() > 6 || ms.find_first_not_of("0123456789") != std::string::npos)
                return false;
            step.kind = ConfirmStep::Busy;
            step.ms = static_cast<uint32_t>(std::stoul(ms));
        } else if (word.compare(0, 7, "status:") == 0) {
            // An interim status 90XX: only its low byte travels.
            std::string sw = word.substr(7);
            if (sw.size() != 4 || sw.compare(0, 2, "90") != 0 ||
                sw.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
                return false;
            step.kind = ConfirmStep::Status;
            step.code = static_cast<uint8_t>(std::stoul(sw.substr(2), nullptr, 16));
        } else {
            bool known = false;
            for (const auto &w : kWords) {
                if (word == w.first) {
                    step.kind = w.second;
                    known = true;
                }
            }
            if (!known)
                return false;
        }
        out.push_back(step);
        // Tested after the push: 64 steps pass and the 65th fails.
        if (out.size() > 64)
            return false;
    }
    return true;
}

void ConfirmEngine::SetScript(const std::string &op, const std::vector<ConfirmStep> &steps,
                              uint8_t waitingCode)
{
    // Erased first so that a waiting code from an earlier script does not outlive it. A running
    // operation keeps its own copy of the steps and is not affected.
    waiting_.erase(op);
    if (steps.empty()) {
        scripts_.erase(op);
        return;
    }
    scripts_[op] = steps;
    if (waitingCode)
        waiting_[op] = waitingCode;
}

CardReply ConfirmEngine::Start(const std::string &op, uint8_t waitingCode, Finish finish,
                               const std::vector<ConfirmStep> &fallback)
{
    active_ = true;
    dropped_ = false;
    op_ = op;
    auto it = scripts_.find(op);
    steps_ = it == scripts_.end() ? fallback : it->second;
    next_ = 0;
    busyStarted_ = false;
    finish_ = std::move(finish);
    CardReply r;
    r.deferred = true;
    auto waiting = waiting_.find(op);
    r.interim = waiting == waiting_.end() ? waitingCode : waiting->second;
    return r;
}

// Each scripted or forced end passes through here, so active_ and the callback are cleared
// together.
PendingStep ConfirmEngine::FinalOf(CardReply reply)
{
    active_ = false;
    finish_ = nullptr;
    PendingStep s;
    s.kind = PendingStep::Final;
    s.reply = std::move(reply);
    return s;
}

PendingStep ConfirmEngine::Poll()
{
    PendingStep s;
    // A script without an ending step stays busy from here on, until End, Cancel or Drop.
    if (!active_ || next_ >= steps_.size())
        return s; // busy
    const ConfirmStep &step = steps_[next_];
    auto now = std::chrono::steady_clock::now();
    switch (step.kind) {
    case ConfirmStep::Wait:
        ++next_;
        s.kind = PendingStep::Interim;
        s.code = codes_.stillWaiting;
        return s;
    case ConfirmStep::Status:
        ++next_;
        s.kind = PendingStep::Interim;
        s.code = step.code;
        return s;
    case ConfirmStep::Busy:
        // The time runs from the first poll that reaches this step, not from Start. With
        // busy:1500, a poll 1499 ms later is still busy and one at 1500 ms moves on.
        if (!busyStarted_) {
            busyStarted_ = true;
            busyUntil_ = now + std::chrono::milliseconds(step.ms);
        }
        if (now >= busyUntil_) {
            ++next_;
            busyStarted_ = false;
            // The same poll goes on to the next step, so the host gets no extra busy answer once
            // the time is up.
            return Poll();
        }
        return s;
    case ConfirmStep::Confirm:
    case ConfirmStep::Wrong: {
        ++next_;
        // Moved out before the call, so the callback cannot be run a second time for this
        // operation.
        Finish finish = std::move(finish_);
        ConfirmEvent event = step.kind == ConfirmStep::Confirm ? ConfirmEvent::Confirm : ConfirmEvent::Wrong;
        return FinalOf(finish(event));
    }
    case ConfirmStep::Cancel:
    case ConfirmStep::Timeout: {
        ++next_;
        CardReply r;
        // The callback is dropped uncalled, so the operation ends without being applied.
        r.sw = step.kind == ConfirmStep::Cancel ? codes_.cancelled : codes_.timedOut;
        return FinalOf(r);
    }
    }
    return s;
}

CardReply ConfirmEngine::End(uint16_t sw, const Bytes &data)
{
    if (!active_) {
        CardReply r;
        r.data = data;
        r.sw = sw;
        return r;
    }
    // Only 9000 without data confirms; 9000 with data goes out as given and the callback is not
    // run.
    if (sw == 0x9000 && data.empty()) {
        Finish finish = std::move(finish_);
        return FinalOf(finish(ConfirmEvent::Confirm)).reply;
    }
    CardReply r;
    r.data = data;
    r.sw = sw;
    return FinalOf(r).reply;
}

bool ConfirmEngine::Cancel()
{
    bool ended = active_ || dropped_;
    active_ = false;
    dropped_ = false;
    finish_ = nullptr;
    return ended;
}

void ConfirmEngine::Drop()
{
    // Set only when something was active, so a second Drop does not wipe the mark of the first.
    if (active_)
        dropped_ = true;
    active_ = false;
    finish_ = nullptr;
}

bool ConfirmEngine::TakeDropped()
{
    bool d = dropped_;
    dropped_ = false;
    return d;
}

} // namespace vt
