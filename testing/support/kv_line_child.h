// A helper program a test drives line by line: its standard input and output
// are two pipes, the test sends a line and reads the next one back.
#pragma once

#include "kv_spawn.h"

#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace kvtest {

class LineChild {
public:
    // Starts the program named by args[0] with args.
    explicit LineChild(const std::vector<std::string> &args)
    {
        // A helper that ended makes a write to it fail, not this process.
        signal(SIGPIPE, SIG_IGN);
        int in[2], out[2];
        if (pipe(in) != 0)
            return;
        if (pipe(out) != 0) {
            close(in[0]);
            close(in[1]);
            return;
        }
        pid_ = Spawn(args, {{{in[0], 0}, {out[1], 1}}, {in[0], in[1], out[0], out[1]}});
        close(in[0]);
        close(out[1]);
        toChild_ = fdopen(in[1], "w");
        fromChild_ = fdopen(out[0], "r");
    }
    LineChild(const LineChild &) = delete;
    LineChild &operator=(const LineChild &) = delete;
    ~LineChild()
    {
        if (toChild_)
            fclose(toChild_);
        if (fromChild_)
            fclose(fromChild_);
        if (pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == 0)
            Kill();
    }

    // The next line of the helper (without its newline), or "" at its end.
    std::string Line()
    {
        char line[256];
        if (!fromChild_ || !fgets(line, sizeof(line), fromChild_))
            return "";
        line[strcspn(line, "\n")] = '\0';
        return line;
    }
    void Send(const char *line)
    {
        if (!toChild_)
            return;
        fputs(line, toChild_);
        fflush(toChild_);
    }
    // Ends the helper at once and reaps it; what it held goes with it. A
    // watchdog thread may call it while the test reads a line.
    void Kill()
    {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    // Waits for the helper to end: its exit code, or 128 + the signal that
    // ended it (-1 for a helper already reaped or never started).
    int Exit()
    {
        int status = 0;
        const bool ended = pid_ > 0 && waitpid(pid_, &status, 0) == pid_;
        pid_ = -1;
        return ended ? Code(status) : -1;
    }
    // The same within limitMs; a helper still running then is killed and
    // the answer is -1.
    int ExitWithin(int limitMs)
    {
        int status = 0;
        const bool ended = pid_ > 0 && WaitOrKill(pid_, &status, limitMs);
        pid_ = -1;
        return ended ? Code(status) : -1;
    }

private:
    pid_t pid_ = -1;
    FILE *toChild_ = nullptr;
    FILE *fromChild_ = nullptr;

    static int Code(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status); }
};

} // namespace kvtest
