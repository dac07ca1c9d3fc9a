// Test side of the peer program: starts it with fork+exec, sends commands
// over its stdin and reads its one-line answers, kills it with SIGKILL.
#ifndef KV_TESTS_IPC_PEER_PROCESS_H
#define KV_TESTS_IPC_PEER_PROCESS_H

#include "runtime/ipc_name.h"

#include "kv_build_settings.h"
#include "kv_registration_cleanup.h"

#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

class PeerProcess {
public:
    PeerProcess()
    {
        int toChild[2], fromChild[2];
        if (pipe(toChild) != 0 || pipe(fromChild) != 0)
            return;
        pid_ = fork();
        if (pid_ == 0) {
            dup2(toChild[0], 0);
            dup2(fromChild[1], 1);
            close(toChild[0]);
            close(toChild[1]);
            close(fromChild[0]);
            close(fromChild[1]);
            execl(KV_IPC_PEER_PATH, KV_IPC_PEER_PATH, static_cast<char *>(nullptr));
            _exit(127);
        }
        close(toChild[0]);
        close(fromChild[1]);
        in_ = toChild[1];
        out_ = fromChild[0];
    }
    ~PeerProcess()
    {
        if (pid_ > 0) {
            Send("exit");
            Wait();
        }
        if (in_ >= 0)
            close(in_);
        if (out_ >= 0)
            close(out_);
    }
    PeerProcess(const PeerProcess &) = delete;
    PeerProcess &operator=(const PeerProcess &) = delete;

    bool Started() const { return pid_ > 0; }

    void Send(const std::string &command)
    {
        std::string line = command + "\n";
        if (write(in_, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
            return;
    }

    // The answer line of a command sent earlier; "" after the timeout.
    std::string Answer(int timeoutMs = 10000)
    {
        std::string line;
        for (;;) {
            struct pollfd p = {out_, POLLIN, 0};
            if (poll(&p, 1, timeoutMs) <= 0)
                return std::string();
            char c;
            if (read(out_, &c, 1) != 1)
                return std::string();
            if (c == '\n')
                return line;
            line += c;
        }
    }

    // Sends a command and returns its answer.
    std::string Ask(const std::string &command, int timeoutMs = 10000)
    {
        Send(command);
        return Answer(timeoutMs);
    }

    // The result code of an answer.
    static uint32_t Code(const std::string &answer)
    {
        return static_cast<uint32_t>(strtoul(answer.substr(0, 8).c_str(), nullptr, 16));
    }
    // The value after the code.
    static std::string Value(const std::string &answer)
    {
        return answer.size() > 9 ? answer.substr(9) : std::string();
    }

    uint32_t AskCode(const std::string &command, int timeoutMs = 10000)
    {
        std::string a = Ask(command, timeoutMs);
        return a.empty() ? 0xDEADDEADu : Code(a);
    }

    // Kills the peer; Wait removes the registration record a killed process
    // cannot remove itself.
    void Kill()
    {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            Wait();
        }
    }

    // Stops the peer as a scheduler that never runs it would, and lets it go on.
    void Stop()
    {
        if (pid_ > 0 && kill(pid_, SIGSTOP) == 0) {
            int status = 0;
            waitpid(pid_, &status, WUNTRACED);
        }
    }
    void Continue()
    {
        if (pid_ > 0)
            kill(pid_, SIGCONT);
    }
    // Waits until the peer stopped itself; false when it did not within the time.
    bool WaitStopped(int timeoutMs)
    {
        for (int waited = 0; pid_ > 0 && waited < timeoutMs; waited += 5) {
            int status = 0;
            if (waitpid(pid_, &status, WUNTRACED | WNOHANG) == pid_)
                return WIFSTOPPED(status);
            usleep(5000);
        }
        return false;
    }

private:
    void Wait()
    {
        int status = 0;
        waitpid(pid_, &status, 0);
        kvtest::RemoveRegistrationOf(pid_);
        pid_ = -1;
    }

    pid_t pid_ = -1;
    int in_ = -1;
    int out_ = -1;
};

#endif
