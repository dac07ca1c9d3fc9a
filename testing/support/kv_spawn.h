// Starting programs from a test that runs threads. posix_spawn, never fork:
// a forked child that allocates (an argument vector, setenv) before its exec
// waits for ever on an allocator lock another thread held at the fork, and
// with it the test that waits for the child.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>
#include <string>
#include <utility>
#include <vector>

namespace kvtest {

// What a started program's descriptors become: each pair is (descriptor of
// the test, descriptor in the program); the test's descriptors listed in
// close are closed in the program.
struct SpawnFds {
    std::vector<std::pair<int, int>> dup;
    std::vector<int> close;
};

// Starts program (searched on PATH when it holds no slash) with the argument
// vector args (args[0] is the name the program sees) and the extra
// environment entries ("NAME=value") on top of this process's; its pid, or -1.
inline pid_t SpawnProgram(const std::string &program, const std::vector<std::string> &args,
                          const SpawnFds &fds = {}, const std::vector<std::string> &env = {})
{
    std::vector<char *> argv;
    for (const std::string &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char *> envp;
    for (char **e = environ; *e; ++e) {
        const char *equals = std::strchr(*e, '=');
        const size_t nameLength = equals ? static_cast<size_t>(equals - *e) + 1 : std::strlen(*e);
        bool replaced = false;
        for (const std::string &added : env)
            replaced = replaced || added.compare(0, nameLength, *e, nameLength) == 0;
        if (!replaced)
            envp.push_back(*e);
    }
    for (const std::string &added : env)
        envp.push_back(const_cast<char *>(added.c_str()));
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    if (posix_spawn_file_actions_init(&actions) != 0)
        return -1;
    bool ok = true;
    for (const auto &pair : fds.dup)
        ok = ok && posix_spawn_file_actions_adddup2(&actions, pair.first, pair.second) == 0;
    for (int fd : fds.close)
        ok = ok && posix_spawn_file_actions_addclose(&actions, fd) == 0;
    pid_t pid = -1;
    if (ok && posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0)
        pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

// The same, the program named by args[0].
inline pid_t Spawn(const std::vector<std::string> &args, const SpawnFds &fds = {},
                   const std::vector<std::string> &env = {})
{
    return args.empty() ? -1 : SpawnProgram(args[0], args, fds, env);
}

// Waits up to limitMs for the child to end, its wait status in status; a
// child still running then is killed and reaped, and the answer is false.
inline bool WaitOrKill(pid_t pid, int *status, int limitMs)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
    for (;;) {
        const pid_t ended = waitpid(pid, status, WNOHANG);
        if (ended == pid)
            return true;
        if (ended < 0)
            return false;
        if (std::chrono::steady_clock::now() >= end) {
            kill(pid, SIGKILL);
            waitpid(pid, status, 0);
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

} // namespace kvtest
