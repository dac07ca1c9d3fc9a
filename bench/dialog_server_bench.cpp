// The dialog server under load and at rest, on an X server of its own: the
// round trip of a get-status request to TOLVENExtUI next to a bare 4096-byte
// commit on a channel of the same size, and the processor time the server
// takes with five idle sessions over ten seconds (counter cpu_percent, of one
// core).
#include "kvbase.h"
#include "kvdialog_protocol.h"

#include "exchange_timing.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int kExchanges = 200;
constexpr int kIdleSeconds = 10;

// Used for the main channel, the session channels and the bare echo channel alike, so all have the
// same data size. Fields not set here stay zero.
BlkCommInitParamTag Param(const std::string &name)
{
    BlkCommInitParamTag param;
    memset(&param, 0, sizeof param);
    param.type = 1;
    snprintf(param.shm.name, sizeof param.shm.name, "%s", name.c_str());
    param.shm.dataSize = UI_CHANNEL_DATA_SIZE;
    return param;
}

// Starts a program found through PATH with its error output discarded, and its standard output too
// unless keepFd is 1. A failed exec isn't visible in the returned pid: the child exits with 127,
// and the caller notices only when the program doesn't respond.
pid_t Spawn(const std::vector<std::string> &args, int keepFd = -1)
{
    pid_t pid = fork();
    if (pid == 0) {
        const int devnull = open("/dev/null", O_WRONLY);
        dup2(devnull, 2);
        if (keepFd != 1)
            dup2(devnull, 1);
        std::vector<char *> argv;
        // The pointers borrow from the strings in args, which stay alive in the child until exec
        // replaces it. The list has to end with a null pointer.
        for (const std::string &a : args)
            argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    return pid;
}

void Stop(pid_t pid)
{
    // A pid of -1 means never started. It must not reach kill, where -1 addresses every process
    // the user may signal.
    if (pid > 0) {
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
    }
}

// Xvfb, ready once it wrote its display number; the display text.
pid_t StartDisplay(std::string *display)
{
    // Xvfb inherits the write end of this pipe across exec and is told its descriptor number on
    // the command line.
    int fds[2];
    if (pipe(fds) != 0)
        return -1;
    pid_t pid = Spawn({"Xvfb", "-displayfd", std::to_string(fds[1]), "-nolisten", "tcp"});
    // Once the parent's write end is closed, the read below returns 0 if Xvfb exits without
    // writing, instead of blocking.
    close(fds[1]);
    // Zero-filled and read with one byte to spare, so the text is terminated. The number is cut at
    // its newline: "99\n" gives the display ":99".
    char number[32] = {};
    ssize_t n = read(fds[0], number, sizeof number - 1);
    close(fds[0]);
    if (n <= 0) {
        Stop(pid);
        return -1;
    }
    *display = ":" + std::string(number, strcspn(number, "\n"));
    return pid;
}

// Connects once the channel's server is up (a missing channel fails at
// once, so the attempts are spaced); NULL after ten seconds.
void *ConnectWhenReady(const std::string &name)
{
    BlkCommInitParamTag param = Param(name);
    for (int i = 0; i < 1000; ++i) {
        void *channel = nullptr;
        if (KvCommConnect(&param, 100, &channel) == KV_OK)
            return channel;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return nullptr;
}

// Processor time of a process so far, in clock ticks (utime + stime).
long CpuTicks(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The program name stands in parentheses and may itself contain spaces or a closing
    // parenthesis, so splitting starts after the last one.
    size_t end = text.rfind(')');
    if (end == std::string::npos)
        return -1;
    // For "812 (a b) S 1 ..." the text taken begins at "S", two characters past the parenthesis,
    // so fields[0] is the state, fields[11] utime and fields[12] stime.
    std::vector<std::string> fields;
    std::string field;
    for (char c : text.substr(end + 2)) {
        if (c == ' ') {
            fields.push_back(field);
            field.clear();
        } else {
            field.push_back(c);
        }
    }
    // Fields from the state on: utime and stime are the 12th and 13th.
    return fields.size() > 12 ? std::stol(fields[11]) + std::stol(fields[12]) : -1;
}

// Owns the X server, the dialog server and the channels to it. Start must succeed before
// OpenSession, which talks over the main channel; the destructor copes with a start that failed
// halfway, because unset members keep their -1 or null.
struct Server {
    pid_t display = -1;
    pid_t server = -1;
    void *main = nullptr;
    std::vector<void *> sessions;

    bool Start(const std::string &name)
    {
        std::string screen;
        display = StartDisplay(&screen);
        if (display < 0)
            return false;
        // Has to be set before the spawn, since the dialog server takes its environment from this
        // process.
        setenv("DISPLAY", screen.c_str(), 1);
        server = Spawn({TOLVENEXTUI_PATH, name, "--sync"});
        main = ConnectWhenReady(name);
        return main != nullptr;
    }
    // Asks for a session over the main channel; the reply overwrites the request and carries the
    // status and the name of the session's own channel. The returned channel stays owned by this
    // object, so callers must not disconnect it. Null means the request was refused or the
    // connection failed.
    void *OpenSession(uint32_t key)
    {
        BlkUiMainSessionMsgTag message;
        memset(&message, 0, sizeof message);
        message.command = UI_MAIN_CMD_START_SESSION;
        message.sessionKey = key;
        message.clientPid = static_cast<uint32_t>(getpid());
        void *channel = nullptr;
        if (KvCommCommit(main, &message, sizeof message, &message, sizeof message) != KV_OK ||
            message.status != UI_STATUS_DONE)
            return nullptr;
        BlkCommInitParamTag param =
            Param(std::string(message.sessionName, strnlen(message.sessionName, 256)));
        if (KvCommConnect(&param, 500, &channel) != KV_OK)
            return nullptr;
        sessions.push_back(channel);
        return channel;
    }
    // Undoes the set-up in reverse: session channels, main channel, dialog server, X server. The
    // dialog server thus still has its display while it shuts down.
    ~Server()
    {
        for (void *s : sessions)
            KvCommDisconnect(s);
        if (main)
            KvCommDisconnect(main);
        Stop(server);
        Stop(display);
    }
};

// Process id and user id keep concurrent runs apart, and the tag separates the cases within one
// run. For pid 4660 (0x1234), uid 1000 and tag "s" the result is "6F001234_1000s".
std::string MainName(const char *tag)
{
    char name[64];
    snprintf(name, sizeof name, "%X_%u", 0x6F000000u | (static_cast<uint32_t>(getpid()) & 0xFFFFFu),
             static_cast<unsigned>(getuid()));
    return std::string(name) + tag;
}

void GetStatusRoundTrip(benchmark::State &state)
{
    KvCommonLibInit();
    {
        // The enclosing block makes the destructor run, and so disconnect the channels, before
        // KvCommonLibRelease.
        Server server;
        void *session = server.Start(MainName("s")) ? server.OpenSession(1) : nullptr;
        if (!session) {
            state.SkipWithError("TOLVENExtUI did not start");
        } else {
            tagBlkUiParam record;
            memset(&record, 0, sizeof record);
            TimeEachExchange(state, kExchanges, [&] {
                // Request and reply share one record, and the reply is deciphered in place, so
                // type, async flag and seed are written anew for each exchange.
                record.type = UI_REQ_GET_STATUS;
                record.async = 1;
                KvGetRand(record.seed, UI_SEED_SIZE);
                // Enciphering the request and deciphering the reply are part of the exchange,
                // which the bare commit doesn't have. The first step that fails ends it and makes
                // it count as failed.
                return UiPayloadEncipher(&record) == KV_OK &&
                       KvCommCommit(session, &record, sizeof record, &record, sizeof record) == KV_OK &&
                       UiPayloadDecipher(&record) == KV_OK;
            });
        }
    }
    KvCommonLibRelease();
}

// The same exchange size against a plain echo server on a channel.
void BareCommit(benchmark::State &state)
{
    KvCommonLibInit();
    const std::string name = MainName("echo");
    pid_t echo = fork();
    if (echo == 0) {
        BlkCommInitParamTag param = Param(name);
        void *channel = nullptr;
        // There is no pipe to report this failure: the child just exits, and the parent finds out
        // when its connection attempts run out.
        if (KvCommConnectAsServer(&param, &channel) != KV_OK)
            _exit(1);
        std::vector<uint8_t> buffer(UI_RECORD_SIZE);
        for (;;) {
            uint32_t size = static_cast<uint32_t>(buffer.size());
            if (KvCommListen(channel, buffer.data(), &size) != KV_OK)
                continue;
            BlkCommNotifyDataTag answer = {3, buffer.data(), size};
            KvCommNotify(channel, &answer);
        }
    }
    void *channel = ConnectWhenReady(name);
    if (!channel) {
        state.SkipWithError("echo server did not start");
    } else {
        std::vector<uint8_t> record(UI_RECORD_SIZE, 0x5A);
        TimeEachExchange(state, kExchanges, [&] {
            // The same buffer is sent and received into, as with the record in GetStatusRoundTrip.
            return KvCommCommit(channel, record.data(), UI_RECORD_SIZE, record.data(), UI_RECORD_SIZE) ==
                   KV_OK;
        });
        KvCommDisconnect(channel);
    }
    kill(echo, SIGKILL);
    waitpid(echo, nullptr, 0);
    KvCommonLibRelease();
}

void IdleSessions(benchmark::State &state)
{
    KvCommonLibInit();
    {
        Server server;
        bool ready = server.Start(MainName("i"));
        // Opens sessions with keys 1 to 5 and stops at the first that fails; the case is then
        // skipped, since fewer sessions wouldn't be the load it reports on.
        for (uint32_t key = 1; ready && key <= 5; ++key)
            ready = server.OpenSession(key) != nullptr;
        if (!ready) {
            state.SkipWithError("TOLVENExtUI did not start");
        } else {
            double percent = 0;
            for (auto _ : state) {
                // Counts only the dialog server's own process, not the X server's.
                const long before = CpuTicks(server.server);
                std::this_thread::sleep_for(std::chrono::seconds(kIdleSeconds));
                const long after = CpuTicks(server.server);
                // Ticks divided by ticks per second give processor seconds. At 100 ticks per
                // second, 25 ticks over the 10 seconds are 0.25 seconds, or 2.5 percent.
                percent = 100.0 * static_cast<double>(after - before) / sysconf(_SC_CLK_TCK) / kIdleSeconds;
            }
            state.counters["cpu_percent"] = percent;
        }
    }
    KvCommonLibRelease();
}

} // namespace

// One iteration is fixed because the body already holds the repetition: kExchanges round trips
// here and in the bare commit, a ten-second wait in the idle case. Otherwise the library would
// pick the count itself and might call the function, with its server start, several times.
BENCHMARK(GetStatusRoundTrip)->Name("dialog_get_status/ours")->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BareCommit)->Name("dialog_get_status/bare_commit_4k")->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(IdleSessions)->Name("dialog_idle_sessions")->Unit(benchmark::kSecond)->Iterations(1);
