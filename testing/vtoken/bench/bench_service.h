// A token service of its own for a benchmark program: started on a private
// socket the first time it is asked for, shut down when the program exits.
// The including target defines KV_VTOKEND_PATH.
#ifndef VT_BENCH_SERVICE_H
#define VT_BENCH_SERVICE_H

#include "client/control_client.h"

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace vt {

struct BenchService {
    BenchService()
    {
        char folder[] = "/tmp/vtoken-bench-XXXXXX";
        if (!mkdtemp(folder))
            std::abort();
        dir = folder;
        socket = dir + "/service.sock";
        // posix_spawn, not fork: the benchmark may already run threads, and a
        // forked child can wait for ever on an allocator lock one of them held.
        char name[] = "kv-vtokend";
        char option[] = "--socket";
        char *argv[] = {name, option, &socket[0], nullptr};
        if (posix_spawn(&pid, KV_VTOKEND_PATH, nullptr, nullptr, argv, environ) != 0)
            std::abort();
        ControlClient probe(socket);
        for (int i = 0; i < 1000 && !probe.Command("list"); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        setenv("KV_VTOKEN_SOCKET", socket.c_str(), 1);
    }
    ~BenchService()
    {
        // A service that does not take the shutdown is killed.
        ControlClient(socket).Command("shutdown");
        bool ended = false;
        for (int i = 0; i < 2500 && !(ended = waitpid(pid, nullptr, WNOHANG) != 0); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        if (!ended) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        unlink(socket.c_str());
        rmdir(dir.c_str());
    }
    BenchService(const BenchService &) = delete;
    BenchService &operator=(const BenchService &) = delete;

    std::string dir;
    std::string socket;
    pid_t pid = -1;
};

inline BenchService &TheBenchService()
{
    static BenchService service;
    return service;
}

// A token of the service for as long as the object lives (id 0: the service
// refused it, with the reason in `error`).
struct BenchToken {
    explicit BenchToken(const std::string &args, std::string *error = nullptr)
        : id(ControlClient(TheBenchService().socket).Create(args, error))
    {
    }
    ~BenchToken()
    {
        if (id)
            ControlClient(TheBenchService().socket).Command("remove id=" + std::to_string(id));
    }
    BenchToken(const BenchToken &) = delete;
    BenchToken &operator=(const BenchToken &) = delete;

    const uint32_t id;
};

} // namespace vt

#endif // VT_BENCH_SERVICE_H
