// A token service of its own for a benchmark program: started on a private
// socket the first time it is asked for, shut down when the program exits.
// The including target defines KV_VTOKEND_PATH.
#ifndef VT_BENCH_SERVICE_H
#define VT_BENCH_SERVICE_H

#include "client/control_client.h"

#include <chrono>
#include <cstdlib>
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
        pid = fork();
        if (pid == 0) {
            execl(KV_VTOKEND_PATH, "kv-vtokend", "--socket", socket.c_str(), static_cast<char *>(nullptr));
            _exit(127);
        }
        ControlClient probe(socket);
        for (int i = 0; i < 1000 && !probe.Command("list"); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        setenv("KV_VTOKEN_SOCKET", socket.c_str(), 1);
    }
    ~BenchService()
    {
        ControlClient(socket).Command("shutdown");
        waitpid(pid, nullptr, 0);
        unlink(socket.c_str());
        rmdir(dir.c_str());
    }
    BenchService(const BenchService &) = delete;
    BenchService &operator=(const BenchService &) = delete;

    std::string dir;
    std::string socket;
    pid_t pid;
};

inline BenchService &TheBenchService()
{
    static BenchService service;
    return service;
}

} // namespace vt

#endif // VT_BENCH_SERVICE_H
