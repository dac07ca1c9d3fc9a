// kv-dialog-control: the control channel of the responders for a whole CTest
// run. "--socket PATH --daemon [--script FILE] [--log FILE]" listens in the
// background, gives every responder that connects the script's commands and
// appends every line they log to the log file; "--socket PATH shutdown" ends
// it, and with it every responder. "wait-no-main-session" returns once no
// dialog server of the token library's main session runs (one left by an
// earlier program would take the dialogs of the next one).
#include "responder_control.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

namespace {

// A connection to the control listening at the path, or -1.
int ConnectControl(const std::string &socketPath)
{
    sockaddr_un address;
    std::memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socketPath.c_str());
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        close(fd);
        fd = -1;
    }
    return fd;
}

int SendShutdown(const std::string &socketPath)
{
    int fd = ConnectControl(socketPath);
    if (fd < 0) {
        std::fprintf(stderr, "kv-dialog-control: no control at %s\n", socketPath.c_str());
        return 1;
    }
    const char line[] = "shutdown\n";
    bool sent = write(fd, line, sizeof line - 1) == static_cast<ssize_t>(sizeof line - 1);
    // The daemon closes its side once every responder has ended.
    char byte;
    while (read(fd, &byte, 1) > 0) {
    }
    close(fd);
    return sent ? 0 : 1;
}

} // namespace

int main(int argc, char **argv)
{
    std::string socketPath, scriptPath, logPath;
    bool daemon = false, shutdown = false;
    if (argc == 2 && std::string(argv[1]) == "wait-no-main-session") {
        std::string left;
        if (dlg::WaitNoMainSessionServer(30000, &left))
            return 0;
        std::fprintf(stderr, "kv-dialog-control: dialog servers of the main session still run: %s\n",
                     left.c_str());
        return 1;
    }
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--socket" && i + 1 < argc)
            socketPath = argv[++i];
        else if (a == "--script" && i + 1 < argc)
            scriptPath = argv[++i];
        else if (a == "--log" && i + 1 < argc)
            logPath = argv[++i];
        else if (a == "--daemon")
            daemon = true;
        else if (a == "shutdown")
            shutdown = true;
    }
    if (socketPath.empty()) {
        std::fprintf(stderr,
                     "usage: kv-dialog-control --socket PATH (--daemon [--script F] [--log F] | shutdown)\n"
                     "       kv-dialog-control wait-no-main-session\n");
        return 2;
    }
    if (shutdown)
        return SendShutdown(socketPath);

    // A control that already answers is kept (a repeated run of the CTest
    // fixture): taking its socket over would leave it running unreachable.
    int live = ConnectControl(socketPath);
    if (live >= 0) {
        close(live);
        std::fprintf(stderr, "kv-dialog-control: a control already answers at %s\n", socketPath.c_str());
        return daemon ? 0 : 1;
    }

    // The parent returns once the socket listens, so that CTest's next test finds it.
    int ready[2] = {-1, -1};
    if (daemon) {
        if (pipe(ready) != 0)
            return 1;
        pid_t child = fork();
        if (child < 0)
            return 1;
        if (child > 0) {
            close(ready[1]);
            char ok = 0;
            return read(ready[0], &ok, 1) == 1 && ok == 1 ? 0 : 1;
        }
        close(ready[0]);
        setsid();
    }
    dlg::ResponderControl control(true, socketPath);
    char ok = control.Listening() ? 1 : 0;
    std::ifstream script(scriptPath);
    for (std::string line; ok && std::getline(script, line);)
        if (!line.empty() && line[0] != '#')
            control.Command(line);
    std::ofstream log(logPath);
    control.OnLine([&](const std::string &line) {
        if (log)
            log << line << std::endl;
    });
    if (daemon) {
        if (write(ready[1], &ok, 1) != 1) {
        }
        close(ready[1]);
        int null = open("/dev/null", O_RDWR);
        dup2(null, 0);
        dup2(null, 1);
        dup2(null, 2);
    }
    if (!ok)
        return 1;
    control.WaitShutdown();
    control.EndResponders();
    return 0;
}
