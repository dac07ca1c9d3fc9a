// Child processes for the tests that share state across processes: fork a
// body, collect its exit status, and pass u32 values over a pipe.
#pragma once

#include "kv_registration_cleanup.h"

#include <gtest/gtest.h>

#include <stdint.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

namespace child {

// A pipe that carries u32 values between a test and its child processes.
// Get answers 0xDEADBEEF when nothing (or only part of a value) arrives.
struct Channel {
    int fd[2];
    Channel() { EXPECT_EQ(0, pipe(fd)); }
    ~Channel()
    {
        close(fd[0]);
        close(fd[1]);
    }
    Channel(const Channel &) = delete;
    Channel &operator=(const Channel &) = delete;
    void Put(uint32_t v) { EXPECT_EQ((ssize_t)sizeof(v), write(fd[1], &v, sizeof(v))); }
    uint32_t Get()
    {
        uint32_t v = 0xDEADBEEF;
        return read(fd[0], &v, sizeof(v)) == (ssize_t)sizeof(v) ? v : 0xDEADBEEF;
    }
};

// Runs body in a forked child that then exits with status 0.
inline pid_t Spawn(const std::function<void()> &body)
{
    pid_t pid = fork();
    if (pid == 0) {
        body();
        _exit(0);
    }
    return pid;
}

// Waits for a child and returns its raw wait status.
inline int Reap(pid_t pid)
{
    int status = 0;
    waitpid(pid, &status, 0);
    kvtest::RemoveRegistrationOf(pid);
    return status;
}

} // namespace child
