// A second program a test drives step by step. It is forked when made, so
// make it before the test starts the token library: it then starts the
// library itself in one of its steps, as another program would. On request
// it runs one of the steps it was given (each a function returning text) and
// sends the text back. With its own IPC it shares none of the test's named
// IPC objects and shared memory (kv_own_ipc.h), only the token; with its own
// process ids as well, its steps run in process 1 of a namespace of its own,
// and Pid() names the process that waits for it there (killing it kills
// both).
#pragma once

#include "kv_own_ipc.h"

#include <signal.h>
#include <stdint.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>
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
        started_ = ReadAll(fromChild_, &ready, 1) && ready == 'r';
    }
    StepChild(const StepChild &) = delete;
    StepChild &operator=(const StepChild &) = delete;
    ~StepChild() { End(); }

    // Whether the child runs (and entered its own IPC when asked to).
    bool Started() const { return started_; }
    pid_t Pid() const { return pid_; }

    // The text of step index, or "(no answer)" when the child did not answer.
    std::string Run(size_t index) { return Send(index) ? Answer() : "(no answer)"; }
    // Starts step index without waiting for it (a test may kill the child
    // meanwhile); Answer() gives its text.
    bool Send(size_t index)
    {
        const uint32_t i = uint32_t(index);
        return started_ && write(toChild_, &i, 4) == 4;
    }
    std::string Answer()
    {
        uint32_t len = 0;
        if (!started_ || !ReadAll(fromChild_, &len, 4))
            return "(no answer)";
        std::string text(len, '\0');
        return ReadAll(fromChild_, &text[0], len) ? text : "(no answer)";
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
        waitpid(pid_, &status_, 0);
        pid_ = -1;
        return status_;
    }

private:
    static bool ReadAll(int fd, void *to, size_t n)
    {
        auto *p = static_cast<char *>(to);
        while (n) {
            const ssize_t got = read(fd, p, n);
            if (got <= 0)
                return false;
            p += got;
            n -= size_t(got);
        }
        return true;
    }

    [[noreturn]] void Serve(int in, int out, bool ownIpc, bool ownPids)
    {
        const char ready = !ownIpc || (ownPids ? EnterOwnIpcAndPids() : EnterOwnIpc()) ? 'r' : 'n';
        if (write(out, &ready, 1) != 1 || ready != 'r')
            _exit(3);
        for (uint32_t i = 0; ReadAll(in, &i, 4) && i < steps_.size();) {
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
};

} // namespace kvtest
