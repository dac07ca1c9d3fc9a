/*
 * Turns control commands into a queue of answers per request kind plus a few counters, delays and
 * holds, and hands these out to the threads that answer requests. One mutex guards the queues and
 * knobs, so a command may arrive while requests are being served. Next returns a copy of an
 * answer, which ApplyAnswer then writes into a reply without the lock. A hold blocks its callers
 * in WaitWhileHeld until a command releases it or their stop flag is set.
 */
#include "responder_script.h"

#include <chrono>
#include <cstring>

namespace dlg {

namespace {

// Splits "offset:hex". The offset is read with base 0, so "0x10:0a0b" and "16:0a0b" both put two
// bytes at offset 16, while a leading zero means octal.
bool ParsePatch(const std::string &text, std::pair<uint32_t, std::vector<uint8_t>> *patch)
{
    auto colon = text.find(':');
    if (colon == std::string::npos)
        return false;
    uint64_t offset = std::strtoull(text.substr(0, colon).c_str(), nullptr, 0);
    if (!FromHex(text.substr(colon + 1), &patch->second))
        return false;
    // The offset is tested first so that the subtraction cannot wrap. An offset equal to
    // UI_RECORD_SIZE passes only with no bytes.
    if (offset > UI_RECORD_SIZE || patch->second.size() > UI_RECORD_SIZE - offset)
        return false;
    patch->first = static_cast<uint32_t>(offset);
    return true;
}

} // namespace

bool Script::Apply(const ControlLine &line, std::string *error)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (line.word == "answer") {
        uint32_t kind = static_cast<uint32_t>(line.Number("kind"));
        if (kind < UI_KIND_FIRST || kind > UI_KIND_LAST) {
            *error = "kind out of range";
            return false;
        }
        ScriptAnswer answer;
        answer.status = static_cast<uint32_t>(line.Number("status", UI_STATUS_DONE));
        answer.running = static_cast<uint32_t>(line.Number("running", 0));
        answer.failStart = line.Text("start") == "fail";
        answer.plain = line.Number("plain", 0) != 0;
        answer.exitAtFinal = line.Number("exit", 0) != 0;
        // Read as a signed number so that -1 survives; without the field the answer serves once.
        answer.times = static_cast<int64_t>(
            std::strtoll(line.Text("times").empty() ? "1" : line.Text("times").c_str(), nullptr, 0));
        // The answer is queued only after its last patch has parsed, so a bad patch leaves the
        // queue as it was.
        for (const std::string &text : line.All("set")) {
            std::pair<uint32_t, std::vector<uint8_t>> patch;
            if (!ParsePatch(text, &patch)) {
                *error = "bad patch " + text;
                return false;
            }
            answer.patches.push_back(std::move(patch));
        }
        m_answers[kind].push_back(std::move(answer));
        return true;
    }
    if (line.word == "refuse") {
        // The count replaces what was left of an earlier one; it does not add to it.
        m_refusals = static_cast<uint32_t>(line.Number("n", 1));
        return true;
    }
    if (line.word == "badname") {
        m_badNames = static_cast<uint32_t>(line.Number("n", 1));
        return true;
    }
    if (line.word == "delay") {
        m_delayMs = static_cast<uint32_t>(line.Number("ms", 0));
        return true;
    }
    if (line.word == "linger") {
        m_lingerMs = static_cast<uint32_t>(line.Number("ms", 0));
        return true;
    }
    if (line.word == "hold") {
        // on= holds the session replies, main= the main-session replies; a
        // bare hold holds the session replies.
        if (line.Has("on") || !line.Has("main"))
            m_held = line.Number("on", 1) != 0;
        if (line.Has("main"))
            m_mainHeld = line.Number("main") != 0;
        // Both kinds of waiter share this condition variable, so all are woken and each looks at
        // its own flag again.
        m_released.notify_all();
        return true;
    }
    if (line.word == "clear") {
        m_answers.clear();
        m_refusals = 0;
        m_badNames = 0;
        m_delayMs = 0;
        m_lingerMs = 0;
        m_held = false;
        m_mainHeld = false;
        m_released.notify_all();
        return true;
    }
    *error = "unknown command " + line.word;
    return false;
}

ScriptAnswer Script::Next(uint32_t kind)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_answers.find(kind);
    // A queue that has been used up stays in the map, so finding the kind does not prove there is
    // an answer.
    if (it != m_answers.end() && !it->second.empty()) {
        ScriptAnswer answer = it->second.front();
        // With times=2 the first call leaves 1 and the second reaches 0 and removes the answer. A
        // value of zero or less is not counted down, so that answer stays in front until "clear".
        if (it->second.front().times > 0 && --it->second.front().times == 0)
            it->second.pop_front();
        return answer;
    }
    // Unscripted: every dialog is cancelled; the language switch is done.
    ScriptAnswer fallback;
    fallback.status = m_controlled && kind == 10 ? UI_STATUS_DONE : UI_STATUS_CANCELLED;
    return fallback;
}

bool Script::TakeRefusal()
{
    // Test and decrement share one lock, so two callers cannot take the same refusal.
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_refusals == 0)
        return false;
    --m_refusals;
    return true;
}

bool Script::TakeBadName()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_badNames == 0)
        return false;
    --m_badNames;
    return true;
}

uint32_t Script::DelayMs()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_delayMs;
}

uint32_t Script::LingerMs()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_lingerMs;
}

void Script::WaitWhileHeld(const std::atomic<bool> &stop, bool main)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    // This must be a reference: wait_for gives up the mutex while it sleeps, and the loop has to
    // see the value Apply writes meanwhile.
    const bool &held = main ? m_mainHeld : m_held;
    // The stop flag is set without the lock: it is looked at every 100 ms.
    while (held && !stop)
        m_released.wait_for(lock, std::chrono::milliseconds(100));
}

// Patches are written in order, so a later one wins where two overlap. The status comes last and
// overrides a patch that covers its field.
void ApplyAnswer(const ScriptAnswer &answer, tagBlkUiParam *reply)
{
    uint8_t *bytes = reinterpret_cast<uint8_t *>(reply);
    for (const auto &patch : answer.patches)
        std::memcpy(bytes + patch.first, patch.second.data(), patch.second.size());
    reply->status = answer.status;
}

} // namespace dlg
