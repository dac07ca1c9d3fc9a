// The dialog server's core with test kinds: serves the real protocol on the
// main session of its first argument (keep-alive period in ms as the second).
// Headless kinds answer every dialog kind from a script in the responder's
// format received over the control socket of KV_DIALOG_RESPONDER_SOCKET; the
// log tells the test what the dialogs did: "wait", "show", "gaveup", "end".
// With "--window" as third argument every kind is the one-window test kind
// on a display, as the program starts the toolkit. Besides the script, the
// control channel takes "keepalive" (one keep-alive round, run at once) and
// "hold" / "release" (the serve loop stopped inside its wait, see below).
#include "entry_window.h"
#include "kv_channel_events.h"
#include "kvdialogserver.h"
#include "responder_script.h"

#include <X11/Xlib.h>
#include <pthread.h>
#include <sys/sem.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

namespace {

// Holds a dialog open until stopped, whatever the number of status polls.
constexpr uint32_t kHoldOpen = 1000000;

int g_control = -1;
std::mutex g_writeMutex;
dlg::Script g_script;
std::atomic<uint32_t> g_nextId{1};

void Log(const std::string &text)
{
    std::lock_guard<std::mutex> lock(g_writeMutex);
    std::string line = text + "\n";
    size_t done = 0;
    while (g_control >= 0 && done < line.size()) {
        ssize_t n = send(g_control, line.data() + done, line.size() - done, MSG_NOSIGNAL);
        if (n <= 0)
            return;
        done += static_cast<size_t>(n);
    }
}

bool ReadLine(std::string *buffer, std::string *line)
{
    for (;;) {
        auto newline = buffer->find('\n');
        if (newline != std::string::npos) {
            *line = buffer->substr(0, newline);
            buffer->erase(0, newline + 1);
            return true;
        }
        char chunk[1024];
        ssize_t n = read(g_control, chunk, sizeof chunk);
        if (n <= 0)
            return false;
        buffer->append(chunk, static_cast<size_t>(n));
    }
}

// A dialog without a window: takes the dialog mutex as a window would, then
// answers from the script once the client has polled its status "running"
// times, or ends cancelled when stopped. A synchronous dialog has no polls:
// it answers at once, or with "running" above 0 stays open until stopped.
class HeadlessDialog : public GUIBase {
public:
    HeadlessDialog(const tagBlkUiParam *request, CConfig *config)
        : GUIBase(request, config), m_id(g_nextId++), m_kind(UiKindOfType(request->type))
    {
    }

    KvResult run() override
    {
        Log(Describe("wait"));
        if (!AcquireGuiMutex()) {
            Log(Describe("gaveup"));
            return KV_OK;
        }
        dlg::ScriptAnswer answer = g_script.Next(m_kind);
        Log(Describe("show"));
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            const bool polled = m_record.async == 1;
            m_wake.wait(lock, [&] {
                return m_stopped || (polled ? m_polls >= answer.running : answer.running == 0);
            });
        }
        {
            std::lock_guard<std::recursive_mutex> lock(RecordLock());
            if (Cancelled())
                m_record.status = UI_STATUS_CANCELLED;
            else
                dlg::ApplyAnswer(answer, &m_record);
            m_finished = 1;
        }
        Log(Describe("end") + " status=" + std::to_string(m_record.status));
        ReleaseGuiMutex();
        return KV_OK;
    }

    KvResult stop() override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stopped = true;
        m_wake.notify_all();
        return KV_OK;
    }

    KvResult update(const void *bytes, uint32_t length) override
    {
        if (length < sizeof(tagBlkUiParam))
            return KV_ERR_PARAM;
        std::lock_guard<std::recursive_mutex> lock(RecordLock());
        std::memcpy(&m_record.payload, &static_cast<const tagBlkUiParam *>(bytes)->payload, UI_PAYLOAD_SIZE);
        return KV_OK;
    }

    KvResult GetResponse(void *buffer, uint32_t *length) override
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            ++m_polls;
            m_wake.notify_all();
        }
        return GUIBase::GetResponse(buffer, length);
    }

    ~HeadlessDialog() override { Log(Describe("destroyed")); }

private:
    std::string Describe(const char *word) const
    {
        return std::string(word) + " id=" + std::to_string(m_id) + " kind=" + std::to_string(m_kind) +
               " async=" + std::to_string(m_record.async) + " tid=" + std::to_string(m_record.threadId);
    }

    const uint32_t m_id;
    const uint32_t m_kind;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_stopped = false;
    uint32_t m_polls = 0;
};

GUIBase *CreateHeadless(const tagBlkUiParam *request, CConfig *config)
{
    return new HeadlessDialog(request, config);
}

const BlkUiKindEntryTag kKinds[] = {
#define KV_TEST_KIND(kind, name, secure) {name, CreateHeadless},
    KV_UI_REQUEST_KINDS(KV_TEST_KIND)
#undef KV_TEST_KIND
};

const BlkUiKindEntryTag kWindowKinds[] = {
#define KV_TEST_KIND(kind, name, secure) {name, EntryWindow::Create},
    KV_UI_REQUEST_KINDS(KV_TEST_KIND)
#undef KV_TEST_KIND
};

int Connect(const char *path)
{
    sockaddr_un address;
    std::memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    if (!path || std::strlen(path) >= sizeof address.sun_path)
        return -1;
    std::strcpy(address.sun_path, path);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        close(fd);
        fd = -1;
    }
    return fd;
}

// The serve loop held inside its wait for a request on the main channel, as
// a thread the system does not schedule for a while would be. Every event
// wait of the channel runtime ends in semtimedop, and this program is linked
// with --wrap=semtimedop, so each passes here first. After "hold" the serve
// loop's next wait on the main channel's request event stops before it
// begins, holding the channel record it waits on, and logs "held"; "release"
// (or the end of the control channel) lets it go on.
pthread_t g_serveThread;
std::mutex g_holdMutex;
std::condition_variable g_holdChanged;
int g_holdSet = -1; // the request event's semaphore set while a hold is armed
bool g_holding = false;

bool ArmHold(const std::string &mainName)
{
    const key_t key = kvtest::ChannelEventKey(mainName, "_Event_Request");
    const int set = key != 0 ? semget(key, 0, 0) : -1;
    std::lock_guard<std::mutex> lock(g_holdMutex);
    g_holdSet = set;
    return set >= 0;
}

void ReleaseHold()
{
    std::lock_guard<std::mutex> lock(g_holdMutex);
    g_holdSet = -1;
    g_holding = false;
    g_holdChanged.notify_all();
}

} // namespace

extern "C" int __real_semtimedop(int set, struct sembuf *ops, size_t count, const struct timespec *timeout);

extern "C" int __wrap_semtimedop(int set, struct sembuf *ops, size_t count, const struct timespec *timeout)
{
    if (pthread_equal(pthread_self(), g_serveThread)) {
        std::unique_lock<std::mutex> lock(g_holdMutex);
        if (g_holdSet >= 0 && set == g_holdSet) {
            g_holdSet = -1;
            g_holding = true;
            Log("held");
            g_holdChanged.wait(lock, [] { return !g_holding; });
        }
    }
    return __real_semtimedop(set, ops, count, timeout);
}

int main(int argc, char **argv)
{
    if (argc < 2)
        return 2;
    g_serveThread = pthread_self();
    const bool windows = argc > 3 && std::strcmp(argv[3], "--window") == 0;
    if (windows) {
        XInitThreads();
        gdk_threads_init();
        gtk_init(&argc, &argv);
    }
    g_control = Connect(std::getenv(KV_DIALOG_RESPONDER_SOCKET_VAR));
    if (g_control < 0)
        return 3;
    KvCommonLibInit();
    Log("hello pid=" + std::to_string(getpid()) + " name=" + argv[1]);
    std::string buffer, line, error;
    while (ReadLine(&buffer, &line) && line != "go")
        g_script.Apply(dlg::ParseControlLine(line), &error);

    const uint32_t keepAliveMs = argc > 2 ? static_cast<uint32_t>(std::strtoul(argv[2], nullptr, 10)) : 60000;
    int result = 0;
    {
        const BlkUiKindTableTag kinds =
            windows ? BlkUiKindTableTag{kWindowKinds, UI_KIND_LAST} : BlkUiKindTableTag{kKinds, UI_KIND_LAST};
        MainServer server(kinds, keepAliveMs);
        if (server.CreateMainSession(argv[1]) != KV_OK || server.StartKeepAlive(argv[1]) != KV_OK) {
            Log("failed");
            result = 1;
        } else {
            Log("ready");
            // The control channel's end ends the server.
            std::thread control([&] {
                std::string command;
                while (ReadLine(&buffer, &command)) {
                    std::string why;
                    if (command == "keepalive") {
                        server.KeepAliveRound();
                        Log("ok");
                    } else if (command == "hold") {
                        Log(ArmHold(argv[1]) ? "ok" : "error no request event");
                    } else if (command == "release") {
                        ReleaseHold();
                        Log("ok");
                    } else {
                        Log(g_script.Apply(dlg::ParseControlLine(command), &why) ? "ok" : "error " + why);
                    }
                }
                ReleaseHold();
                server.RequestStop();
            });
            server.ServerThreadEntry();
            // A serve loop the server ended itself (its keep-alive) ends the
            // control thread's read too.
            shutdown(g_control, SHUT_RD);
            control.join();
        }
    }
    close(g_control);
    KvCommonLibRelease();
    return result;
}
