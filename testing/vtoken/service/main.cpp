// kv-vtokend: the virtual token service.
//   kv-vtokend --socket PATH [--seed N] [--daemon]
// With --daemon the program returns once the socket accepts connections and
// the service logs to PATH.log. PATH must be free, or a socket nobody listens
// on any more; SIGTERM and SIGINT stop the service and remove its socket.
#include "service/server.h"

#include <csignal>
#include <fcntl.h>
#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>

int main(int argc, char **argv)
{
    std::string path;
    bool daemon = false;
    unsigned long long seed = 1;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--socket" && i + 1 < argc) {
            path = argv[++i];
        } else if (a == "--seed" && i + 1 < argc) {
            if (!vt::ParseNumber(argv[++i], 0, ~0ull, seed)) {
                std::fprintf(stderr, "kv-vtokend: --seed takes a number, not \"%s\"\n", argv[i]);
                return 2;
            }
        } else if (a == "--daemon") {
            daemon = true;
        } else {
            bool valueMissing = a == "--socket" || a == "--seed";
            std::fprintf(stderr, "kv-vtokend: %s \"%s\"\n",
                         valueMissing ? "no value after" : "unknown argument", a.c_str());
            path.clear();
            break;
        }
    }
    if (path.empty()) {
        std::fprintf(stderr, "usage: %s --socket PATH [--seed N] [--daemon]\n", argv[0]);
        return 2;
    }
    std::signal(SIGPIPE, SIG_IGN);
    vt::Server server(path);
    std::string error;
    if (!server.Listen(error)) {
        std::fprintf(stderr, "kv-vtokend: cannot listen on %s: %s\n", path.c_str(), error.c_str());
        return 1;
    }
    server.Seed(seed);
    if (daemon) {
        pid_t child = fork();
        if (child < 0)
            return 1;
        if (child > 0)
            _exit(0); // the socket already listens: clients may connect now
        setsid();
        // Leave the starter's pipes: problems go to a log beside the socket.
        int devnull = open("/dev/null", O_RDWR);
        int log = open((path + ".log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        dup2(devnull, 0);
        dup2(devnull, 1);
        dup2(log >= 0 ? log : devnull, 2);
        if (log >= 0)
            close(log);
        close(devnull);
    }
    return server.Run();
}
