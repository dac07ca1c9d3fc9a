// Helpers of the dialog server tests: main-session names of their own, server
// processes started with their standard error kept in a file, and a raw
// client that speaks the protocol over the channel API.
#pragma once

#include "kvbase.h"
#include "kvdialog_protocol.h"
#include "kv_channel_events.h"
#include "kv_spawn.h"
#include "runtime/ipc_name.h"
#include "runtime/ipc_object_file.h"

#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/sem.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace dlgsrv {

using Clock = std::chrono::steady_clock;

inline int64_t ElapsedMs(Clock::time_point since)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count();
}

// Polls the condition every 5 ms until it holds or the time is up.
inline bool WaitUntil(const std::function<bool()> &condition, int timeoutMs)
{
    const auto start = Clock::now();
    for (;;) {
        if (condition())
            return true;
        if (ElapsedMs(start) > timeoutMs)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// "<product code in upper-case hex>_<uid>" with a product code of this
// process, as the dialog client forms the name.
inline std::string FreshMainName()
{
    static uint32_t counter = 0;
    const uint32_t code =
        0x6D000000u | ((static_cast<uint32_t>(getpid()) & 0xFFFFu) << 8) | (counter++ & 0xFFu);
    char name[64];
    std::snprintf(name, sizeof name, "%X_%u", code, static_cast<unsigned>(getuid()));
    return name;
}

inline BlkCommInitParamTag ChannelParam(const std::string &name)
{
    BlkCommInitParamTag param;
    std::memset(&param, 0, sizeof param);
    param.type = 1;
    std::snprintf(param.shm.name, sizeof param.shm.name, "%s", name.c_str());
    param.shm.dataSize = UI_CHANNEL_DATA_SIZE;
    return param;
}

// Whether a channel of the name answers its heartbeat (the handle is closed again).
inline bool ChannelAnswers(const std::string &name, uint32_t waitMs = 100)
{
    BlkCommInitParamTag param = ChannelParam(name);
    void *channel = nullptr;
    if (KvCommConnect(&param, waitMs, &channel) != KV_OK)
        return false;
    KvCommDisconnect(channel);
    return true;
}

// Whether any IPC object file of the name is left in the IPC directory.
inline bool ChannelObjectsExist(const std::string &name)
{
    char path[kv::kIpcPathSize] = {0};
    struct stat st;
    for (int32_t kind : {kv::kObjectKindShm, kv::kObjectKindMutex}) {
        for (const std::string &object : {name, name + "_Mutex_Communication"}) {
            if (kv::FileName2Path(object.c_str(), kind, path, sizeof path) && lstat(path, &st) == 0)
                return true;
        }
    }
    return false;
}

// Deletes the channel's files from the IPC folder, as a deletion of the
// folder does; false when either was not there.
inline bool RemoveChannelFiles(const std::string &name)
{
    char block[kv::kIpcPathSize] = {0};
    char mutex[kv::kIpcPathSize] = {0};
    return kv::FileName2Path(name.c_str(), kv::kObjectKindShm, block, sizeof block) &&
           kv::FileName2Path((name + "_Mutex_Communication").c_str(), kv::kObjectKindMutex, mutex,
                             sizeof mutex) &&
           unlink(block) == 0 && unlink(mutex) == 0;
}

// Removes the semaphore set of the channel's connected event: the server's
// heartbeat ends at its next beat.
inline bool StopHeartbeat(const std::string &name)
{
    const key_t key = kvtest::ChannelEventKey(name, "_Event_Connected");
    const int set = key != 0 ? semget(key, 0, 0) : -1;
    return set >= 0 && semctl(set, 0, IPC_RMID) == 0;
}

// Whether a request waits on the channel, not yet taken by its server.
inline bool RequestWaiting(const std::string &name)
{
    const key_t key = kvtest::ChannelEventKey(name, "_Event_Request");
    const int set = key != 0 ? semget(key, 0, 0) : -1;
    return set >= 0 && semctl(set, 0, GETVAL) == 1;
}

using kvtest::Spawn;
using kvtest::SpawnFds;

// A process started by the test, its standard error in a file.
class Process {
public:
    Process() = default;
    Process(const Process &) = delete;
    Process &operator=(const Process &) = delete;
    ~Process() { Kill(); }

    // A start after an earlier run ends that run and drops its error file.
    bool Start(const std::vector<std::string> &args, const std::vector<std::string> &env = {})
    {
        Kill();
        char path[] = "/tmp/dlgsrv-stderr-XXXXXX";
        const int err = mkstemp(path);
        if (err < 0)
            return false;
        m_errPath = path;
        const pid_t pid = Spawn(args, {{{err, 2}}, {err}}, env);
        close(err);
        m_pid = pid > 0 ? pid : 0;
        return pid > 0;
    }

    pid_t Pid() const { return m_pid; }

    // Waits for the exit; the wait status, or -1 when it did not end in time.
    int WaitExit(int timeoutMs)
    {
        if (m_pid <= 0)
            return m_status;
        const auto start = Clock::now();
        for (;;) {
            int status = 0;
            pid_t r = waitpid(m_pid, &status, WNOHANG);
            if (r == m_pid) {
                m_pid = 0;
                m_status = status;
                return status;
            }
            // Reaped by someone else (the responder control's end): gone.
            if (r < 0 && errno == ECHILD && kill(m_pid, 0) != 0) {
                m_pid = 0;
                m_status = 0;
                return 0;
            }
            if (ElapsedMs(start) > timeoutMs)
                return -1;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }

    void Kill(int signal = SIGKILL)
    {
        if (m_pid > 0) {
            kill(m_pid, signal);
            WaitExit(10000);
        }
        if (!m_errPath.empty()) {
            unlink(m_errPath.c_str());
            m_errPath.clear();
        }
    }

    // The file that holds the standard error of the last start.
    const std::string &StderrPath() const { return m_errPath; }

    std::string Stderr() const
    {
        std::ifstream in(m_errPath);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    // A sanitizer report of the process fails the calling test.
    void ExpectNoSanitizerReport() const
    {
        const std::string err = Stderr();
        for (const char *mark : {"Sanitizer", "runtime error:"})
            EXPECT_EQ(std::string::npos, err.find(mark)) << err;
    }

private:
    pid_t m_pid = 0;
    int m_status = -1;
    std::string m_errPath;
};

// The client side of the protocol over the channel API.
class RawClient {
public:
    ~RawClient()
    {
        for (void *channel : m_sessions)
            KvCommDisconnect(channel);
        if (m_main)
            KvCommDisconnect(m_main);
    }

    bool ConnectMain(const std::string &name)
    {
        BlkCommInitParamTag param = ChannelParam(name);
        return KvCommConnect(&param, 500, &m_main) == KV_OK;
    }

    bool Main(uint32_t command, uint32_t key, BlkUiMainSessionMsgTag *reply, uint32_t clientPid = 0)
    {
        BlkUiMainSessionMsgTag message;
        std::memset(&message, 0, sizeof message);
        message.command = command;
        message.sessionKey = key;
        message.clientPid = clientPid ? clientPid : static_cast<uint32_t>(getpid());
        std::memset(reply, 0xCC, sizeof *reply);
        return KvCommCommit(m_main, &message, sizeof message, reply, sizeof *reply) == KV_OK;
    }

    // Opens a session and connects to its channel; NULL on failure.
    void *OpenSession(uint32_t key, std::string *name = nullptr)
    {
        BlkUiMainSessionMsgTag reply;
        if (!Main(UI_MAIN_CMD_START_SESSION, key, &reply) || reply.status != UI_STATUS_DONE)
            return nullptr;
        BlkCommInitParamTag param =
            ChannelParam(std::string(reply.sessionName, strnlen(reply.sessionName, 256)));
        void *channel = nullptr;
        if (KvCommConnect(&param, 500, &channel) != KV_OK)
            return nullptr;
        m_sessions.push_back(channel);
        if (name)
            *name = param.shm.name;
        return channel;
    }

    void *MainChannel() const { return m_main; }

private:
    void *m_main = nullptr;
    std::vector<void *> m_sessions;
};

// A request record of the type, in clear.
inline tagBlkUiParam Record(uint32_t type, uint32_t async, uint32_t key = 1)
{
    tagBlkUiParam record;
    std::memset(&record, 0, sizeof record);
    record.type = type;
    record.async = async;
    record.sessionKey = key;
    record.threadId = 77;
    return record;
}

// Sends the record enciphered under a fresh seed (as the dialog client does)
// or in clear; the reply replaces it, deciphered. false when the exchange failed.
inline bool Exchange(void *channel, tagBlkUiParam *record, bool encipher = true,
                     bool *replyEnciphered = nullptr)
{
    tagBlkUiParam work = *record;
    if (encipher) {
        KvGetRand(work.seed, UI_SEED_SIZE);
        if (UiPayloadEncipher(&work) != KV_OK)
            return false;
    }
    const std::vector<uint8_t> seed(work.seed, work.seed + UI_SEED_SIZE);
    if (KvCommCommit(channel, &work, sizeof work, &work, sizeof work) != KV_OK)
        return false;
    if (replyEnciphered)
        *replyEnciphered = work.enciphered == 1;
    if (work.enciphered == 1 && UiPayloadDecipher(&work) != KV_OK)
        return false;
    *record = work;
    return true;
}

} // namespace dlgsrv

namespace dlgsrv {

// An X server of the test's own: Xvfb started with -displayfd, ready once it
// has written its display number; stopped by its pid. It listens on its
// abstract socket only: servers of runs in other network namespaces all take
// display 0 and replace each other's /tmp/.X11-unix/X0, and a server that
// re-creates that socket at its reset can lose the next client it accepts.
class VirtualDisplay {
public:
    ~VirtualDisplay() { Stop(); }

    bool Start()
    {
        int fds[2];
        if (pipe(fds) != 0)
            return false;
        const int devnull = open("/dev/null", O_WRONLY | O_CLOEXEC);
        const pid_t pid = devnull < 0 ? -1
                                      : Spawn({"Xvfb", "-displayfd", std::to_string(fds[1]), "-nolisten",
                                               "tcp", "-nolisten", "unix", "-screen", "0", "1024x768x24"},
                                              {{{devnull, 1}, {devnull, 2}}, {fds[0]}});
        if (devnull >= 0)
            close(devnull);
        close(fds[1]);
        m_pid = pid > 0 ? pid : 0;
        char number[32] = {};
        size_t got = 0;
        while (got < sizeof number - 1) {
            ssize_t n = read(fds[0], number + got, sizeof number - 1 - got);
            if (n <= 0 || std::strchr(number, '\n'))
                break;
            got += static_cast<size_t>(n);
        }
        close(fds[0]);
        if (!std::strchr(number, '\n'))
            return false;
        m_display = ":" + std::string(number, std::strchr(number, '\n'));
        return true;
    }

    void Stop()
    {
        if (m_pid > 0) {
            kill(m_pid, SIGTERM);
            waitpid(m_pid, nullptr, 0);
            m_pid = 0;
        }
    }

    const std::string &Display() const { return m_display; }

private:
    pid_t m_pid = 0;
    std::string m_display;
};

// Runs xdotool on the test's display; its standard output. A run that has
// not ended within 30 s (an X server that stopped answering) is killed and
// gives what it wrote so far, so a step fails instead of hanging the test.
inline std::string Xdotool(const std::vector<std::string> &args)
{
    constexpr int kLimitMs = 30000;
    int out[2];
    if (pipe(out) != 0)
        return "";
    std::vector<std::string> command = {"xdotool"};
    command.insert(command.end(), args.begin(), args.end());
    const pid_t pid = Spawn(command, {{{out[1], 1}}, {out[0], out[1]}});
    close(out[1]);
    if (pid < 0) {
        close(out[0]);
        ADD_FAILURE() << "xdotool did not start";
        return "";
    }
    std::string text;
    const auto start = Clock::now();
    for (;;) {
        const int64_t left = kLimitMs - ElapsedMs(start);
        pollfd readable = {out[0], POLLIN, 0};
        const int ready = left > 0 ? poll(&readable, 1, static_cast<int>(left)) : 0;
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0) {
            ADD_FAILURE() << "xdotool " << (args.empty() ? "" : args[0]) << " did not end within " << kLimitMs
                          << " ms";
            kill(pid, SIGKILL);
            break;
        }
        char chunk[256];
        const ssize_t n = read(out[0], chunk, sizeof chunk);
        if (n <= 0)
            break;
        text.append(chunk, static_cast<size_t>(n));
    }
    close(out[0]);
    waitpid(pid, nullptr, 0);
    return text;
}

// With KV_TEST_SHOTS naming a folder, the display's picture is saved there
// as <name>.png (ImageMagick's import) for a person to look at; otherwise
// nothing happens.
inline void Screenshot(const std::string &name)
{
    const char *folder = std::getenv("KV_TEST_SHOTS");
    if (!folder || !*folder)
        return;
    const pid_t pid = Spawn({"import", "-window", "root", std::string(folder) + "/" + name + ".png"});
    if (pid > 0)
        waitpid(pid, nullptr, 0);
}

inline std::vector<std::string> DialogWindows(const std::string &pattern = "^kvtest-")
{
    std::vector<std::string> ids;
    std::istringstream lines(Xdotool({"search", "--onlyvisible", "--name", pattern}));
    std::string id;
    while (lines >> id)
        ids.push_back(id);
    return ids;
}

} // namespace dlgsrv
