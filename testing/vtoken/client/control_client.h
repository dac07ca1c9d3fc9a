// Client of the token service's control interface: text commands such as
// "create kind=hid2", "fault id=1 name=xfer_pipe count=2", "counters".
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace vt {

class ControlClient {
public:
    // answerTimeoutMs: how long a command waits for the service's answer
    // (kDefaultAnswerTimeoutMs of wire/wire.h when 0).
    explicit ControlClient(std::string socketPath, int answerTimeoutMs = 0)
        : path_(std::move(socketPath)), answerTimeoutMs_(answerTimeoutMs)
    {
    }

    // Sends one command. True when the service answered "ok"; the answer's
    // further lines go to lines, the reason of a refusal (or of no answer in
    // time) to error.
    bool Command(const std::string &line, std::vector<std::string> *lines = nullptr,
                 std::string *error = nullptr);

    // Creates a device ("kind=ccid ports=1.4 ..."); 0 on failure.
    uint32_t Create(const std::string &args, std::string *error = nullptr);
    // All counters as name -> value ("calls.open", "refs", "handles", "claims").
    std::map<std::string, long long> Counters();
    // Lines of a device trace: what = commands, executions, frames or problems.
    std::vector<std::string> Trace(uint32_t id, const std::string &what = "commands");

private:
    int AnswerTimeout() const;

    std::string path_;
    int answerTimeoutMs_;
};

} // namespace vt
