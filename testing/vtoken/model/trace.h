// What a virtual device saw: commands after reassembly (a wrapped command
// as its wrapper, then its inner command marked as unwrapped), how often each
// was executed, raw frames, and protocol errors it refused.
#pragma once

#include "model/bytes.h"

#include <deque>
#include <map>
#include <string>

namespace vt {

class Trace {
public:
    static constexpr size_t kKeep = 512;

    void Command(const Bytes &apdu, bool unwrapped = false)
    {
        if (commands.size() >= kKeep)
            unwrappedFlags.pop_front();
        unwrappedFlags.push_back(unwrapped);
        Keep(commands, apdu);
        ++executions[apdu];
    }
    void Frame(bool toToken, const Bytes &frame)
    {
        Bytes tagged;
        tagged.reserve(frame.size() + 1);
        tagged.push_back(toToken ? 'o' : 'i');
        tagged.insert(tagged.end(), frame.begin(), frame.end());
        Keep(frames, tagged);
    }
    void Problem(const std::string &what)
    {
        if (problems.size() >= kKeep)
            problems.pop_front();
        problems.push_back(what);
    }
    void Clear()
    {
        commands.clear();
        unwrappedFlags.clear();
        executions.clear();
        frames.clear();
        problems.clear();
    }

    std::deque<Bytes> commands;
    std::deque<bool> unwrappedFlags; // one per command: it came inside a wrapper
    std::map<Bytes, int> executions;
    std::deque<Bytes> frames; // first byte 'o' (to the token) or 'i' (to the host)
    std::deque<std::string> problems;

private:
    static void Keep(std::deque<Bytes> &list, const Bytes &b)
    {
        if (list.size() >= kKeep)
            list.pop_front();
        list.push_back(b);
    }
};

} // namespace vt
