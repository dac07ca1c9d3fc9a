// kv-dialog-responder: plays the dialog server for tests. Started like the
// server (main session name, "--sync"); with a control channel (a Unix
// socket named by KV_DIALOG_RESPONDER_SOCKET) it answers from the script the
// test sends, logs every request back, and exits when the channel closes.
// Without one it cancels every dialog, exits after a short idle time and
// logs to uncontrolled.log beside itself, so that a test whose dialog went
// to such a responder can tell which program started it.
#include "control_text.h"
#include "responder_service.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <chrono>
#include <thread>

namespace {

constexpr uint32_t kIdleLimitMs = 3000;

// The descriptors open at start, before this program opened any.
std::string OpenDescriptors()
{
    std::string list;
    DIR *dir = opendir("/proc/self/fd");
    if (!dir)
        return "?";
    const int own = dirfd(dir);
    while (const dirent *entry = readdir(dir)) {
        if (entry->d_name[0] == '.' || std::atoi(entry->d_name) == own)
            continue;
        list += (list.empty() ? "" : ",") + std::string(entry->d_name);
    }
    closedir(dir);
    return list.empty() ? "-" : list;
}

// Where the standard descriptors point, comma-separated.
std::string StandardTargets()
{
    std::string list;
    for (int fd = 0; fd < 3; ++fd) {
        char target[256];
        ssize_t n = readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), target, sizeof target - 1);
        target[n > 0 ? n : 0] = '\0';
        list += (fd ? "," : "") + std::string(n > 0 ? target : "-");
    }
    return list;
}

// The command line of a process, arguments joined by spaces.
std::string CommandLine(pid_t pid)
{
    std::string text;
    int fd = open(("/proc/" + std::to_string(pid) + "/cmdline").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return "?";
    char buffer[512];
    ssize_t n = read(fd, buffer, sizeof buffer);
    close(fd);
    for (ssize_t i = 0; i < n; ++i)
        text += buffer[i] ? buffer[i] : ' ';
    return text;
}

// Appends to uncontrolled.log in this program's folder.
int OpenUncontrolledLog()
{
    char self[4096];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0)
        return -1;
    std::string path(self, static_cast<size_t>(n));
    path = path.substr(0, path.rfind('/') + 1) + "uncontrolled.log";
    return open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
}

int ConnectControl(const char *path)
{
    sockaddr_un address;
    std::memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    if (std::strlen(path) >= sizeof address.sun_path)
        return -1;
    std::strcpy(address.sun_path, path);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    if (connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

class LineReader {
public:
    explicit LineReader(int fd) : m_fd(fd) {}
    bool Next(std::string *line)
    {
        for (;;) {
            auto newline = m_buffer.find('\n');
            if (newline != std::string::npos) {
                *line = m_buffer.substr(0, newline);
                m_buffer.erase(0, newline + 1);
                return true;
            }
            char chunk[4096];
            ssize_t n = read(m_fd, chunk, sizeof chunk);
            if (n <= 0)
                return false;
            m_buffer.append(chunk, static_cast<size_t>(n));
        }
    }

private:
    int m_fd;
    std::string m_buffer;
};

} // namespace

// Set by SIGTERM: the responder ends as when its control closes, so its main
// channel is disconnected properly instead of being left to a client's
// heartbeat probe, which would take the dead channel for a live server until
// its silence limit passed.
std::atomic<bool> g_stop{false};

void OnTerminate(int) { g_stop = true; }

int main(int argc, char **argv)
{
    const std::string descriptors = OpenDescriptors();
    const std::string standard = StandardTargets();
    KvCommonLibInit();
    // The server keeps at most 127 characters of its first argument.
    std::string name = argc > 1 ? std::string(argv[1]).substr(0, UI_MAIN_NAME_MAX_SERVER) : std::string();

    const char *socketPath = std::getenv(KV_DIALOG_RESPONDER_SOCKET_VAR);
    const int control = socketPath && *socketPath ? ConnectControl(socketPath) : -1;
    dlg::Script script;
    script.SetControlled(control >= 0);
    std::mutex writeMutex;
    const int uncontrolledLog = control < 0 ? OpenUncontrolledLog() : -1;
    dlg::LogFn log = [&](const std::string &text) {
        if (control < 0) {
            std::string line = "pid=" + std::to_string(getpid()) +
                               " t=" + std::to_string(KvOsGetTickCount64()) + " " + text.substr(0, 200) +
                               "\n";
            if (uncontrolledLog >= 0 && write(uncontrolledLog, line.data(), line.size()) < 0)
                std::perror("uncontrolled.log");
            return;
        }
        std::lock_guard<std::mutex> lock(writeMutex);
        std::string line = text + "\n";
        size_t done = 0;
        while (done < line.size()) {
            ssize_t n = send(control, line.data() + done, line.size() - done, MSG_NOSIGNAL);
            if (n <= 0)
                return;
            done += static_cast<size_t>(n);
        }
    };

    LineReader reader(control);
    if (control < 0) {
        log("start ppid=" + std::to_string(getppid()) + " parent=" + CommandLine(getppid()) +
            " name=" + name);
    } else {
        log("hello pid=" + std::to_string(getpid()) + " sid=" + std::to_string(getsid(0)) +
            " fds=" + descriptors + " stdio=" + standard + " name=" + name);
        // The script sent before "go" is in place before the first request.
        std::string line, error;
        bool started = false;
        while (!started && reader.Next(&line)) {
            if (line == "go")
                started = true;
            else
                script.Apply(dlg::ParseControlLine(line), &error);
        }
        if (!started) {
            KvCommonLibRelease();
            return 0;
        }
    }

    int result = 0;
    uint32_t lingerMs = 0;
    {
        dlg::Responder responder(name, script, log);
        if (!responder.Start()) {
            log("failed main=" + name);
            result = 1;
        } else {
            log("ready");
            struct sigaction terminate = {};
            terminate.sa_handler = OnTerminate;
            sigaction(SIGTERM, &terminate, nullptr);
            std::atomic<bool> &stop = g_stop;
            std::thread controlThread;
            if (control >= 0) {
                controlThread = std::thread([&] {
                    std::string line;
                    while (reader.Next(&line)) {
                        dlg::ControlLine command = dlg::ParseControlLine(line);
                        std::string error;
                        if (command.word == "drop")
                            log("ok dropped=" + std::to_string(responder.DropSessions(
                                                    static_cast<uint32_t>(command.Number("key")))));
                        else if (script.Apply(command, &error))
                            log("ok");
                        else
                            log("error " + error);
                    }
                    stop = true;
                });
            }
            if (responder.Run(stop, control >= 0 ? 0 : kIdleLimitMs))
                lingerMs = script.LingerMs();
            stop = true;
            // Wakes the control thread's read when the run ended otherwise.
            if (control >= 0)
                shutdown(control, SHUT_RDWR);
            if (controlThread.joinable())
                controlThread.join();
        }
    }
    if (control >= 0)
        close(control);
    if (uncontrolledLog >= 0) {
        log("end");
        close(uncontrolledLog);
    }
    KvCommonLibRelease();
    // As a server whose exit takes long once nobody can reach it: its
    // channels are closed, its process still runs.
    if (lingerMs)
        std::this_thread::sleep_for(std::chrono::milliseconds(lingerMs));
    return result;
}
