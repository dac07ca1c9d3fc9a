// The stacks of every thread of a process, for a test that gives up waiting
// on it: the debugger's text when one is installed, else the process's state.
#pragma once

#include "kv_spawn.h"

#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace kvtest {

// The processes pid started that still run (needs a kernel that lists them).
inline std::vector<pid_t> ChildrenOf(pid_t pid)
{
    std::ifstream list("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
    std::vector<pid_t> children;
    for (pid_t child; list >> child;)
        children.push_back(child);
    return children;
}

inline std::string ProcessStacks(pid_t pid)
{
    constexpr int kDebuggerMs = 60000;
    std::string text = "process " + std::to_string(pid) + ":\n";
    {
        std::ifstream status("/proc/" + std::to_string(pid) + "/status");
        for (std::string line; std::getline(status, line);)
            if (line.compare(0, 6, "State:") == 0 || line.compare(0, 8, "Threads:") == 0)
                text += "  " + line + "\n";
    }
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0)
        return text;
    const pid_t debugger = SpawnProgram(
        "gdb", {"gdb", "-batch", "-nx", "-p", std::to_string(pid), "-ex", "thread apply all bt 40"},
        {{{out[1], 1}, {out[1], 2}}, {}});
    close(out[1]);
    if (debugger <= 0) {
        close(out[0]);
        return text + "  (no debugger to show its stacks)\n";
    }
    // Only the frames: the debugger's notes on libraries are noise here.
    std::string raw;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kDebuggerMs);
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        pollfd readable = {out[0], POLLIN, 0};
        if (left.count() <= 0 || poll(&readable, 1, int(left.count())) <= 0)
            break;
        char chunk[4096];
        const ssize_t n = read(out[0], chunk, sizeof chunk);
        if (n <= 0)
            break;
        raw.append(chunk, size_t(n));
    }
    close(out[0]);
    int status = 0;
    WaitOrKill(debugger, &status, 1000);
    std::istringstream lines(raw);
    for (std::string line; std::getline(lines, line);)
        if (line.compare(0, 6, "Thread") == 0 || line.compare(0, 1, "#") == 0)
            text += "  " + line + "\n";
    return text;
}

} // namespace kvtest
