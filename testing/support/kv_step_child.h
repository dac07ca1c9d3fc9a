// A second program a test drives step by step. It is forked when made, so
// make it before the test starts the token library: it then starts the
// library itself in one of its steps, as another program would. On request
// it runs one of the steps it was given (each a function returning text) and
// sends the text back. With its own IPC it shares none of the test's named
// IPC objects and shared memory (kv_own_ipc.h), only the token; with its own
// process ids as well, its steps run in process 1 of a namespace of its own,
// and Pid() names the process that waits for it there (killing it kills
// both). A child that does not answer within a bound fails the test where
// it stood, with its stacks, rather than the test's own time-out.
#pragma once

#include "kv_own_ipc.h"
#include "kv_process_stacks.h"

#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace kvtest {

class StepChild {
public:
    using Step = std::function<std::string()>;

    StepChild(std::vector<Step> steps, bool ownIpc, bool ownPids = false) : steps_(std::move(steps))
    {
        signal(SIGPIPE, SIG_IGN);
        int down[2], up[2];
        if (pipe(down) != 0)
            return;
        if (pipe(up) != 0) {
            close(down[0]);
            close(down[1]);
            return;
        }
        pid_ = fork();
        if (pid_ == 0) {
            close(down[1]);
            close(up[0]);
            Serve(down[0], up[1], ownIpc, ownPids);
        }
        close(down[0]);
        close(up[1]);
        if (pid_ < 0) {
            close(down[1]);
            close(up[0]);
            return;
        }
        toChild_ = down[1];
        fromChild_ = up[0];
        char ready = 0;
        const Read read = ReadAll(fromChild_, &ready, 1, kStartMs);
        started_ = read == Read::kDone && ready == 'r';
        if (read == Read::kTimedOut)
            GiveUp("its start");
    }
    StepChild(const StepChild &) = delete;
    StepChild &operator=(const StepChild &) = delete;
    ~StepChild() { End(); }

    // Whether the child runs (and entered its own IPC when asked to).
    bool Started() const { return started_; }
    pid_t Pid() const { return pid_; }

    // The text of step index, or "(no answer)" when the child did not answer
    // (ended, or killed after the bound with its stacks on the test's output).
    std::string Run(size_t index) { return Send(index) ? Answer() : "(no answer)"; }
    // Starts step index without waiting for it (a test may kill the child
    // meanwhile); Answer() gives its text.
    bool Send(size_t index)
    {
        const uint32_t i = uint32_t(index);
        step_ = index;
        return started_ && write(toChild_, &i, 4) == 4;
    }
    std::string Answer()
    {
        if (!started_)
            return "(no answer)";
        uint32_t len = 0;
        std::string text;
        Read read = ReadAll(fromChild_, &len, 4, kStepMs);
        if (read == Read::kDone) {
            text.resize(len);
            read = ReadAll(fromChild_, &text[0], len, kStepMs);
        }
        if (read == Read::kTimedOut)
            GiveUp(("step " + std::to_string(step_)).c_str());
        return read == Read::kDone ? text : "(no answer)";
    }

    // Lets the child end and waits for it; its exit status.
    int End()
    {
        if (pid_ <= 0)
            return status_;
        // Told in words: a child forked later holds a copy of this pipe, so
        // closing it would not end the read.
        const uint32_t end = UINT32_MAX;
        if (toChild_ >= 0) {
            if (write(toChild_, &end, 4) != 4)
                kill(pid_, SIGKILL);
            close(toChild_);
        }
        if (fromChild_ >= 0)
            close(fromChild_);
        toChild_ = fromChild_ = -1;
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kStepMs);
        pid_t ended = 0;
        while ((ended = waitpid(pid_, &status_, WNOHANG)) == 0 && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        if (ended == 0) {
            GiveUp("its end");
            waitpid(pid_, &status_, 0);
        }
        pid_ = -1;
        return status_;
    }

private:
    // Far beyond any card operation a step makes, well within a test's
    // time-out.
    static constexpr int kStepMs = 240000;
    static constexpr int kStartMs = 60000;

    enum class Read { kDone, kEnded, kTimedOut };
    static Read ReadAll(int fd, void *to, size_t n, int limitMs)
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
        auto *p = static_cast<char *>(to);
        while (n) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            const int wait = limitMs < 0 ? -1 : int(std::max<int64_t>(left.count(), 0));
            pollfd readable = {fd, POLLIN, 0};
            const int ready = wait != 0 ? poll(&readable, 1, wait) : 0;
            if (ready < 0 && errno == EINTR)
                continue;
            if (ready == 0)
                return Read::kTimedOut;
            const ssize_t got = ready > 0 ? read(fd, p, n) : -1;
            if (got <= 0)
                return Read::kEnded;
            p += got;
            n -= size_t(got);
        }
        return Read::kDone;
    }

    // A child that did not answer within the bound: its stacks (and those of
    // the process it waits for in its own namespace) go to the test's output,
    // then it is killed, so that the test fails where it stood.
    void GiveUp(const char *at)
    {
        std::string stacks = ProcessStacks(pid_);
        for (pid_t child : ChildrenOf(pid_))
            stacks += ProcessStacks(child);
        fprintf(stderr, "step child %d gave no answer at %s; its stacks:\n%s", int(pid_), at, stacks.c_str());
        kill(pid_, SIGKILL);
    }

    [[noreturn]] void Serve(int in, int out, bool ownIpc, bool ownPids)
    {
        const char ready = !ownIpc || (ownPids ? EnterOwnIpcAndPids() : EnterOwnIpc()) ? 'r' : 'n';
        if (write(out, &ready, 1) != 1 || ready != 'r')
            _exit(3);
        for (uint32_t i = 0; ReadAll(in, &i, 4, -1) == Read::kDone && i < steps_.size();) {
            const std::string text = steps_[i]();
            const uint32_t len = uint32_t(text.size());
            if (write(out, &len, 4) != 4 || write(out, text.data(), len) != ssize_t(len))
                break;
        }
        _exit(0);
    }

    std::vector<Step> steps_;
    pid_t pid_ = -1;
    int toChild_ = -1, fromChild_ = -1;
    int status_ = 0;
    bool started_ = false;
    size_t step_ = 0;
};

} // namespace kvtest
