// Starting the dialog server: one server however many threads ask first, none
// from a second client process, a detached session leader that keeps nothing
// of its starter, and no confusion with foreign processes naming the service.
#include "dialog_fixture.h"

#include "kv_build_settings.h"
#include "runtime/ipc_object_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

namespace {

using dlg::Answer;
using dlgtest::FreshProductCode;
using dlgtest::ServiceName;

// Live processes running the configured server with the name as first argument.
int CountServers(const std::string &name)
{
    char server[PATH_MAX];
    if (!realpath(KV_PATH_DIALOG_SERVER, server))
        return -1;
    int count = 0;
    DIR *proc = opendir("/proc");
    while (const dirent *e = proc ? readdir(proc) : nullptr) {
        const std::string dir = std::string("/proc/") + e->d_name;
        char exe[PATH_MAX];
        ssize_t n = readlink((dir + "/exe").c_str(), exe, sizeof exe - 1);
        if (n <= 0)
            continue;
        exe[n] = 0;
        char args[512] = {};
        int fd = open((dir + "/cmdline").c_str(), O_RDONLY);
        ssize_t got = fd >= 0 ? read(fd, args, sizeof args - 1) : -1;
        if (fd >= 0)
            close(fd);
        if (got > 0 && strcmp(exe, server) == 0 && name == args + strlen(args) + 1)
            ++count;
    }
    if (proc)
        closedir(proc);
    return count;
}

// The process's state letter and parent, from /proc; false when it is gone.
bool ProcessState(pid_t pid, char *state, pid_t *parent)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line))
        return false;
    const size_t end = line.rfind(')');
    if (end == std::string::npos)
        return false;
    std::istringstream fields(line.substr(end + 2));
    long ppid = 0;
    fields >> *state >> ppid;
    *parent = static_cast<pid_t>(ppid);
    return true;
}

bool ZombieOfThisProcess(pid_t pid)
{
    char state = 0;
    pid_t parent = 0;
    return ProcessState(pid, &state, &parent) && state == 'Z' && parent == getpid();
}

// Waits until the process has ended (gone, or only its zombie left).
bool ProcessEnded(pid_t pid, int timeoutMs)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        char state = 0;
        pid_t parent = 0;
        if (!ProcessState(pid, &state, &parent) || state == 'Z' || state == 'X')
            return true;
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        usleep(20000);
    }
}

// Runs the probe client with its output on a pipe; the pipe's read end.
// mode "own-ipc": the probe leaves this process's IPC objects for its own;
// "own-folder": it leaves only the IPC folder and shared memory.
pid_t StartProbe(uint32_t productCode, int *output, const char *mode = nullptr)
{
    int out[2];
    if (pipe(out) != 0)
        return -1;
    char code[16];
    snprintf(code, sizeof code, "%X", productCode);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], 1);
        dup2(out[1], 2);
        close(out[0]);
        execl(DIALOG_PROBE_PATH, "dialog_client_probe", code, mode, static_cast<char *>(nullptr));
        _exit(127);
    }
    close(out[1]);
    *output = out[0];
    return pid;
}

// Reads until end of file; false when it does not come within the time.
bool ReadToEnd(int fd, int timeoutMs, std::string *text)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        int left = static_cast<int>(
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
                .count());
        pollfd p = {fd, POLLIN, 0};
        if (left <= 0 || poll(&p, 1, left) <= 0)
            return false;
        char chunk[256];
        ssize_t n = read(fd, chunk, sizeof chunk);
        if (n <= 0)
            return n == 0;
        text->append(chunk, static_cast<size_t>(n));
    }
}

class LaunchTest : public dlg::ResponderTest {
protected:
    void TearDown() override
    {
        UiBridgeStop();
        dlg::ResponderTest::TearDown();
    }
    uint32_t Start()
    {
        uint32_t code = FreshProductCode();
        EXPECT_EQ(1u, UiBridgeStart(UI_MODE_BRIDGE, code, nullptr));
        return code;
    }
};

TEST_F(LaunchTest, EightFirstRequestsStartOneServerAndASecondProcessStartsNone)
{
    const uint32_t code = Start();
    const std::string name = ServiceName(code);
    ASSERT_TRUE(control_->WaitReady(1, dlgtest::kReadyMs));
    // The server the bridge started goes away: nothing runs any more.
    control_->EndResponders();
    ASSERT_EQ(0, CountServers(name));

    constexpr int kThreads = 8;
    control_->Script(Answer(1, UI_STATUS_DONE).Pin(320, "1").Times(kThreads + 1));
    uint32_t results[kThreads];
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
            BlkUiRequestCtxTag ctx = {};
            BlkUiPinAnswerTag pin = {};
            results[i] = UiDlgVerifyPin(&ctx, 1, 0, &pin);
        });
    }
    for (auto &t : threads)
        t.join();
    for (uint32_t r : results)
        EXPECT_EQ(0u, r);
    EXPECT_EQ(2u, control_->Log("hello").size());
    EXPECT_EQ(1, CountServers(name));

    int output = -1;
    pid_t probe = StartProbe(code, &output);
    ASSERT_GT(probe, 0);
    std::string text;
    EXPECT_TRUE(ReadToEnd(output, 20000, &text));
    close(output);
    int status = -1;
    waitpid(probe, &status, 0);
    EXPECT_EQ(0, status);
    EXPECT_EQ("result=0x0\n", text);
    EXPECT_EQ(2u, control_->Log("hello").size()) << "the second process started another server";
    bool probeSeen = false;
    for (auto &m : control_->Log("main"))
        probeSeen |= m.Number("client") == static_cast<uint64_t>(probe);
    EXPECT_TRUE(probeSeen);
    EXPECT_EQ(1, CountServers(name));
}

// Programs that each need a PIN dialog of one service, one after another
// (the servers started before them stay running) or all at once. A program
// with an IPC folder of its own (a sandbox, a container) cannot reach a
// server that listens behind another program's folder, so it is served by a
// server of its own; programs that share one folder are all served by one
// server, also when they all start it at the same moment, and however long
// that server takes to start (a loaded machine): it is waited for, and no
// second one is started meanwhile.
TEST_F(LaunchTest, EachIpcFolderIsServedByOneServerOfItsOwn)
{
    constexpr int kPrograms = 3;
    constexpr int kSlowStartMs = 15000;
    const struct {
        const char *name;
        bool ownIpc;
        bool atOnce;
        bool slowStart;
    } rows[] = {
        {"own folders, one after another", true, false, false},
        {"own folders, at once", true, true, false},
        {"one folder, one after another", false, false, false},
        {"one folder, at once", false, true, false},
        {"one folder, at once, its server slow to start", false, true, true},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        const uint32_t code = FreshProductCode();
        control_->ClearLog();
        control_->HoldStarts(row.slowStart);
        std::vector<pid_t> probes;
        std::vector<int> outputs;
        std::vector<std::string> texts(kPrograms);
        auto finish = [&](size_t i) {
            const bool ended = ReadToEnd(outputs[i], 60000, &texts[i]);
            close(outputs[i]);
            if (!ended)
                kill(probes[i], SIGKILL);
            waitpid(probes[i], nullptr, 0);
        };
        for (size_t i = 0; i < kPrograms; ++i) {
            int output = -1;
            const pid_t probe = StartProbe(code, &output, row.ownIpc ? "own-ipc" : nullptr);
            ASSERT_GT(probe, 0);
            probes.push_back(probe);
            outputs.push_back(output);
            if (!row.atOnce)
                finish(i);
        }
        if (row.slowStart) {
            EXPECT_TRUE(control_->WaitForCount("hello", 1, dlgtest::kReadyMs));
            EXPECT_FALSE(control_->WaitForCount("hello", 2, kSlowStartMs))
                << "a second server was started while the first was starting";
            control_->HoldStarts(false);
        }
        if (row.atOnce)
            for (size_t i = 0; i < kPrograms; ++i)
                finish(i);
        for (size_t i = 0; i < kPrograms; ++i)
            // An unscripted dialog is cancelled; 0xE060300A: no server reached.
            EXPECT_EQ("result=0xE0603007\n", texts[i]) << "program " << i;
        const size_t servers = row.ownIpc ? kPrograms : 1;
        EXPECT_TRUE(control_->WaitForCount("hello", servers, dlgtest::kReadyMs));
        EXPECT_EQ(servers, control_->Log("hello").size());
        EXPECT_EQ(static_cast<int>(servers), CountServers(ServiceName(code)));
        control_->EndResponders();
    }
}

// A server killed just after it took this process's session start, and a
// server of the same name started meanwhile by another program's client that
// found none: the start the dead server took is not waited for as long as
// the new server beats, with the main channel held against every other
// client. It ends (answered by the new server once the session is asked for
// again, or failed), and the other program's dialog is served.
TEST_F(LaunchTest, AStartTakenByAKilledServerEndsAndTheNextProgramIsServed)
{
    constexpr auto kBound = std::chrono::seconds(60);
    const uint32_t code = Start();
    ASSERT_TRUE(control_->WaitReady(1, dlgtest::kReadyMs));
    const std::vector<pid_t> servers = control_->Pids();
    ASSERT_EQ(1u, servers.size());
    std::string error;
    ASSERT_TRUE(control_->Command("hold main=1", &error)) << error;
    std::future<uint32_t> first = std::async(std::launch::async, [] {
        BlkUiRequestCtxTag ctx = {};
        BlkUiPinAnswerTag pin = {};
        return UiDlgVerifyPin(&ctx, 1, 0, &pin);
    });
    // Whatever fails, a request still waiting loses its servers before it is
    // waited for: without a heartbeat it ends.
    struct EndServers {
        dlg::ResponderControl &control;
        std::future<uint32_t> &request;
        ~EndServers()
        {
            if (request.valid() && request.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
                for (pid_t pid : control.Pids())
                    kill(pid, SIGKILL);
        }
    } endServers{*control_, first};
    ASSERT_TRUE(control_->WaitForCount("main", 1, dlgtest::kReadyMs))
        << "the session start reached no server";
    ASSERT_EQ(0, kill(servers[0], SIGKILL));
    int output = -1;
    const pid_t probe = StartProbe(code, &output);
    ASSERT_GT(probe, 0);
    EXPECT_EQ(std::future_status::ready, first.wait_for(kBound))
        << "the start waits for the killed server while the new one beats";
    std::string text;
    const bool probeEnded = ReadToEnd(output, 60000, &text);
    close(output);
    if (!probeEnded)
        kill(probe, SIGKILL);
    waitpid(probe, nullptr, 0);
    EXPECT_TRUE(probeEnded) << "the other program's dialog was not served";
    EXPECT_EQ("result=0xE0603007\n", text) << "an unscripted dialog of the new server is cancelled";
    if (first.wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
        const uint32_t r = first.get();
        EXPECT_TRUE(r == KV_ERR_UI_CANCELLED || r == KV_ERR_UI_EXCHANGE) << std::hex << r;
    }
    EXPECT_GE(control_->Log("hello").size(), 2u) << "no second server started";
}

// Runs the probe and returns what it printed; a probe that has not ended
// within the time is killed ("" then).
std::string RunProbe(uint32_t code, const char *mode, int timeoutMs)
{
    int output = -1;
    const pid_t probe = StartProbe(code, &output, mode);
    if (probe <= 0)
        return "";
    std::string text;
    const bool ended = ReadToEnd(output, timeoutMs, &text);
    close(output);
    if (!ended)
        kill(probe, SIGKILL);
    waitpid(probe, nullptr, 0);
    return ended ? text : "";
}

// A PIN dialog of this process on a thread of its own, so that it asks the
// server for a session of its own on the main channel; 0xDEADDEAD when it
// has not ended within the time. Every server is killed then, so that the
// dialog ends.
uint32_t PinDialogWithin(dlg::ResponderControl &control, std::chrono::seconds bound)
{
    std::future<uint32_t> dialog = std::async(std::launch::async, [] {
        BlkUiRequestCtxTag ctx = {};
        BlkUiPinAnswerTag pin = {};
        return UiDlgVerifyPin(&ctx, 1, 0, &pin);
    });
    if (dialog.wait_for(bound) == std::future_status::ready)
        return dialog.get();
    for (pid_t pid : control.Pids())
        kill(pid, SIGKILL);
    dialog.wait();
    return 0xDEADDEADu;
}

// A program with an IPC folder of its own that keeps this test's System V
// IPC (a sandbox with only a folder of its own) starts a server of the same
// name for its folder. While both run, each PIN dialog of this program (a
// session asked for on the main channel) reaches this folder's server and is
// answered: the two servers' channels share no event.
TEST_F(LaunchTest, AServerOfTheNameInAnotherFolderTakesNoneOfThisFoldersRequests)
{
    const uint32_t code = Start();
    ASSERT_TRUE(control_->WaitReady(1, dlgtest::kReadyMs));
    ASSERT_TRUE(control_->Script(Answer(1, UI_STATUS_DONE).Pin(320, "1").Times(-1)));
    const std::string probe = RunProbe(code, "own-folder", 30000);
    if (probe == "no-own-ipc\n")
        GTEST_SKIP() << "the machine allows no folder of a program's own";
    // Its own server, unscripted, cancels its dialog.
    EXPECT_EQ("result=0xE0603007\n", probe) << "the other folder's program was not served";
    ASSERT_TRUE(control_->WaitForCount("ready", 2, dlgtest::kReadyMs)) << "no server of the other folder";
    EXPECT_EQ(2u, control_->Pids().size());
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(0u, PinDialogWithin(*control_, std::chrono::seconds(30))) << "dialog " << i;
}

// The probe in its "again" mode: it asks once at its start and once more
// for every Ask(); each result comes as one line.
class AskingProgram {
public:
    ~AskingProgram() { End(); }
    bool Start(uint32_t code)
    {
        int in[2], out[2];
        if (pipe(in) != 0 || pipe(out) != 0)
            return false;
        char text[16];
        snprintf(text, sizeof text, "%X", code);
        m_pid = fork();
        if (m_pid == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            dup2(out[1], 2);
            close(in[1]);
            close(out[0]);
            execl(DIALOG_PROBE_PATH, "dialog_client_probe", text, "again", static_cast<char *>(nullptr));
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        m_input = in[1];
        m_output = out[0];
        return m_pid > 0;
    }
    bool Ask() { return write(m_input, "\n", 1) == 1; }
    // The next result line; "" when none came within the time.
    std::string NextResult(int timeoutMs)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            const size_t end = m_text.find('\n');
            if (end != std::string::npos) {
                const std::string line = m_text.substr(0, end + 1);
                m_text.erase(0, end + 1);
                return line;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                                  deadline - std::chrono::steady_clock::now())
                                  .count();
            pollfd p = {m_output, POLLIN, 0};
            if (left <= 0 || poll(&p, 1, static_cast<int>(left)) <= 0)
                return "";
            char chunk[256];
            const ssize_t n = read(m_output, chunk, sizeof chunk);
            if (n <= 0)
                return "";
            m_text.append(chunk, static_cast<size_t>(n));
        }
    }
    // Its input ends; a program that has not ended within 20 s is killed.
    void End()
    {
        if (m_input >= 0)
            close(m_input);
        m_input = -1;
        if (m_pid > 0) {
            std::string rest;
            if (!ReadToEnd(m_output, 20000, &rest))
                kill(m_pid, SIGKILL);
            waitpid(m_pid, nullptr, 0);
            m_pid = 0;
        }
        if (m_output >= 0)
            close(m_output);
        m_output = -1;
    }

private:
    pid_t m_pid = 0;
    int m_input = -1;
    int m_output = -1;
    std::string m_text;
};

// Removes the server's main session files from the IPC folder (as when the
// folder is): the server ends within its check's period.
bool RemoveMainSessionFiles(const std::string &name)
{
    char block[kv::kIpcPathSize] = {0}, mutex[kv::kIpcPathSize] = {0};
    return kv::FileName2Path(name.c_str(), kv::kObjectKindShm, block, sizeof block) &&
           kv::FileName2Path((name + "_Mutex_Communication").c_str(), kv::kObjectKindMutex, mutex,
                             sizeof mutex) &&
           unlink(block) == 0 && unlink(mutex) == 0;
}

// Who asks for the dialog that follows a server's end.
enum class NextAsker {
    kThisProcess,     // the program that started the server
    kAnotherProgram,  // another program of the folder, starting now
    kAProgramItServed // another program of the folder that the server served
};

// The server's main session files deleted from the IPC folder (as when the
// folder is): the server ends within its check's period, and the next dialog
// starts a server that is reached. Also when the next dialog comes while the
// old server's process, which nobody can reach any more, still runs: this
// process started it, and waits for it neither as for a server that has not
// answered yet once it answered, nor after it ended; another program of the
// folder, which did not start it, does not wait for it either.
TEST_F(LaunchTest, AServerWhoseFilesAreDeletedEndsAndTheNextDialogStartsAnother)
{
    constexpr uint32_t kForEver = 60000;
    const struct {
        const char *what;
        bool answered;     // a dialog of this process reached it first
        uint32_t lingerMs; // how long its process stays once it has ended
        NextAsker next;
    } cases[] = {
        {"its process ends at once", false, 0, NextAsker::kThisProcess},
        {"its process takes a while to end", false, 2000, NextAsker::kThisProcess},
        {"it answered, and its process does not end", true, kForEver, NextAsker::kThisProcess},
        {"it answered nobody, and its process does not end", false, kForEver, NextAsker::kThisProcess},
        {"another program asks next", false, 0, NextAsker::kAnotherProgram},
        {"another program asks next, its process does not end", false, kForEver, NextAsker::kAnotherProgram},
        {"a program it served asks next", false, 0, NextAsker::kAProgramItServed},
        {"a program it served asks next, its process does not end", true, kForEver,
         NextAsker::kAProgramItServed},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        control_->EndResponders();
        control_->ClearLog();
        const uint32_t code = Start();
        const std::string name = ServiceName(code);
        ASSERT_TRUE(control_->WaitReady(1, dlgtest::kReadyMs));
        const pid_t old = static_cast<pid_t>(control_->Log("hello").at(0).Number("pid"));
        // Unscripted, a server cancels the dialog: it was reached. This one
        // runs on the test's own thread, whose session the next dialog (on
        // a thread of its own) does not use: it asks the main session.
        if (c.answered) {
            BlkUiRequestCtxTag ctx = {};
            BlkUiPinAnswerTag pin = {};
            EXPECT_EQ(KV_ERR_UI_CANCELLED, UiDlgVerifyPin(&ctx, 1, 0, &pin));
        }
        AskingProgram served;
        if (c.next == NextAsker::kAProgramItServed) {
            ASSERT_TRUE(served.Start(code));
            ASSERT_EQ("result=0xE0603007\n", served.NextResult(30000)) << "the server did not serve it";
        }
        if (c.lingerMs)
            ASSERT_TRUE(control_->Command("linger ms=" + std::to_string(c.lingerMs)));
        ASSERT_TRUE(RemoveMainSessionFiles(name));
        const auto removed = std::chrono::steady_clock::now();
        EXPECT_TRUE(control_->WaitForCount("gone", 1, 10000)) << "the server outlived its files";
        if (!c.lingerMs) {
            for (int i = 0; i < 100 && CountServers(name) != 0; ++i)
                usleep(100000);
            EXPECT_EQ(0, CountServers(name));
        }
        EXPECT_LT(std::chrono::steady_clock::now() - removed, std::chrono::seconds(5));
        const auto asked = std::chrono::steady_clock::now();
        switch (c.next) {
        case NextAsker::kThisProcess:
            EXPECT_EQ(KV_ERR_UI_CANCELLED, PinDialogWithin(*control_, std::chrono::seconds(30)));
            break;
        case NextAsker::kAnotherProgram:
            EXPECT_EQ("result=0xE0603007\n", RunProbe(code, nullptr, 30000));
            break;
        case NextAsker::kAProgramItServed:
            ASSERT_TRUE(served.Ask());
            EXPECT_EQ("result=0xE0603007\n", served.NextResult(30000));
            served.End();
            break;
        }
        RecordProperty(std::string("next_dialog_ms_") + std::to_string(&c - cases),
                       static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                            std::chrono::steady_clock::now() - asked)
                                            .count()));
        EXPECT_EQ(2u, control_->Log("hello").size());
        if (c.lingerMs == kForEver)
            kill(old, SIGKILL);
        for (int i = 0; i < 100 && CountServers(name) != 1; ++i)
            usleep(100000);
        EXPECT_EQ(1, CountServers(name));
    }
}

// A server killed while a dialog request of a program waits for its answer:
// the request is served by a new server, whether the program started the
// old one or not. (A server that ends closes the dialog it shows, which
// then fails as a failed dialog.)
TEST_F(LaunchTest, ARequestWhoseServerIsKilledOnTheWayIsServedByANewServer)
{
    const struct {
        const char *what;
        bool thisProcess; // else another program of the folder asks
    } cases[] = {
        {"this process asks", true},
        {"another program asks", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        control_->EndResponders();
        control_->ClearLog();
        const uint32_t code = Start();
        ASSERT_TRUE(control_->WaitReady(1, dlgtest::kReadyMs));
        const pid_t old = static_cast<pid_t>(control_->Log("hello").at(0).Number("pid"));
        // The session replies of this server wait: the request is under way.
        ASSERT_TRUE(control_->Command("hold on=1"));
        AskingProgram other;
        std::future<uint32_t> own;
        if (c.thisProcess) {
            own = std::async(std::launch::async, [] {
                BlkUiRequestCtxTag ctx = {};
                BlkUiPinAnswerTag pin = {};
                return UiDlgVerifyPin(&ctx, 1, 0, &pin);
            });
        } else {
            ASSERT_TRUE(other.Start(code));
        }
        ASSERT_TRUE(control_->WaitForCount("req", 1, dlgtest::kReadyMs)) << "the request reached no server";
        const auto died = std::chrono::steady_clock::now();
        ASSERT_EQ(0, kill(old, SIGKILL));
        std::string result;
        if (c.thisProcess) {
            if (own.wait_for(std::chrono::seconds(40)) != std::future_status::ready) {
                for (pid_t pid : control_->Pids())
                    kill(pid, SIGKILL);
                own.wait();
                result = "not answered";
            } else {
                char text[32];
                snprintf(text, sizeof text, "result=0x%X\n", own.get());
                result = text;
            }
        } else {
            result = other.NextResult(40000);
            other.End();
        }
        RecordProperty(std::string("served_ms_") + std::to_string(&c - cases),
                       static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                            std::chrono::steady_clock::now() - died)
                                            .count()));
        // The new server, unscripted, cancels it: it was served.
        EXPECT_EQ("result=0xE0603007\n", result);
        EXPECT_EQ(2u, control_->Log("hello").size()) << "no new server";
    }
}

// An asynchronous PIN dialog (the product's PIN dialogs are) whose server
// dies while it shows, or once the person has answered but before the
// answer is fetched (the answer goes with it, and nothing was used): the
// server that replaces it shows the dialog again, and its answer is the
// dialog's.
TEST_F(LaunchTest, AnAsynchronousDialogWhoseServerDiesIsShownAgainByTheNextServer)
{
    const struct {
        const char *what;
        bool killedWhileShown; // else it dies as it would answer
    } rows[] = {
        {"killed while it shows", true},
        {"dies once the person has answered", false},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.what);
        control_->EndResponders();
        control_->ClearLog();
        Start();
        ASSERT_TRUE(control_->WaitReady(1, dlgtest::kReadyMs));
        const pid_t old = static_cast<pid_t>(control_->Log("hello").at(0).Number("pid"));
        Answer answer = Answer(1, UI_STATUS_DONE).Pin(320, "1234");
        ASSERT_TRUE(control_->Script(row.killedWhileShown ? answer.Running(1000000) : answer.ExitAtFinal()));
        std::future<uint32_t> dialog = std::async(std::launch::async, [] {
            BlkUiRequestCtxTag ctx = {};
            ctx.async = 1;
            BlkUiPinAnswerTag pin = {};
            return UiDlgVerifyPin(&ctx, 1, 0, &pin);
        });
        if (row.killedWhileShown) {
            // Its status was asked for: the dialog shows.
            ASSERT_TRUE(control_->WaitFor(
                [](const std::vector<dlg::ControlLine> &log) {
                    for (const dlg::ControlLine &line : log)
                        if (line.word == "req" && line.Number("type") == UI_REQ_GET_STATUS)
                            return true;
                    return false;
                },
                dlgtest::kReadyMs));
            ASSERT_EQ(0, kill(old, SIGKILL));
        }
        uint32_t result = 0xDEADDEADu;
        if (dialog.wait_for(std::chrono::seconds(90)) == std::future_status::ready) {
            result = dialog.get();
        } else {
            for (pid_t pid : control_->Pids())
                kill(pid, SIGKILL);
            dialog.wait();
        }
        // The new server, unscripted, cancels the dialog it shows.
        EXPECT_EQ(KV_ERR_UI_CANCELLED, result) << std::hex << result;
        ASSERT_EQ(2u, control_->Log("hello").size()) << "no new server";
        const pid_t next = static_cast<pid_t>(control_->Log("hello").at(1).Number("pid"));
        size_t shownByNext = 0;
        for (const dlg::ControlLine &line : control_->Log("req"))
            shownByNext += line.Number("type") == UI_REQ_KIND_BASE + 1;
        EXPECT_EQ(2u, shownByNext) << "the dialog was not started again";
        EXPECT_NE(old, next);
        UiBridgeStop();
    }
}

// Servers this process started and that were replaced, which end only after
// their replacement started (their exit takes long, and then they are
// killed): each is reaped, none stays a zombie of this process.
TEST_F(LaunchTest, AReplacedServerDoesNotStayAZombie)
{
    constexpr int kReplacements = 3;
    const uint32_t code = Start();
    const std::string name = ServiceName(code);
    std::vector<pid_t> replaced;
    for (int i = 0; i < kReplacements; ++i) {
        ASSERT_TRUE(control_->WaitReady(size_t(i) + 1, dlgtest::kReadyMs));
        const pid_t server = static_cast<pid_t>(control_->Log("hello").back().Number("pid"));
        replaced.push_back(server);
        ASSERT_TRUE(control_->Command("linger ms=600000"));
        ASSERT_TRUE(RemoveMainSessionFiles(name));
        ASSERT_TRUE(control_->WaitForCount("gone", size_t(i) + 1, dlgtest::kReadyMs));
        // Served by its replacement (unscripted, it cancels the dialog).
        EXPECT_EQ(KV_ERR_UI_CANCELLED, PinDialogWithin(*control_, std::chrono::seconds(60)));
        ASSERT_EQ(0, kill(server, SIGKILL));
        ASSERT_TRUE(ProcessEnded(server, dlgtest::kReadyMs)) << server;
    }
    EXPECT_EQ(KV_ERR_UI_CANCELLED, PinDialogWithin(*control_, std::chrono::seconds(60)));
    for (pid_t pid : replaced)
        EXPECT_FALSE(ZombieOfThisProcess(pid)) << pid;
}

TEST_F(LaunchTest, TheServerIsASessionLeaderWithOnlyTheStandardDescriptorsOnDevNull)
{
    // Descriptors of the host that a careless start would hand on.
    int leak[2];
    ASSERT_EQ(0, pipe(leak));
    int file = open("/proc/self/status", O_RDONLY);
    const uint32_t code = Start();
    ASSERT_TRUE(control_->WaitReady(1, dlgtest::kReadyMs));
    dlg::ControlLine hello = control_->Log("hello").at(0);
    EXPECT_EQ("0,1,2", hello.Text("fds"));
    EXPECT_EQ("/dev/null,/dev/null,/dev/null", hello.Text("stdio"));
    EXPECT_EQ(hello.Number("pid"), hello.Number("sid"));
    EXPECT_EQ(ServiceName(code), hello.Text("name"));
    close(leak[0]);
    close(leak[1]);
    close(file);
}

TEST_F(LaunchTest, ARunnerWaitingForTheEndOfTheOutputDoesNotWaitForTheServer)
{
    const uint32_t code = FreshProductCode();
    int output = -1;
    pid_t probe = StartProbe(code, &output);
    ASSERT_GT(probe, 0);
    std::string text;
    EXPECT_TRUE(ReadToEnd(output, 20000, &text)) << "the output stayed open";
    close(output);
    waitpid(probe, nullptr, 0);
    EXPECT_EQ("result=0xE0603007\n", text) << "an unscripted dialog is cancelled";
    ASSERT_EQ(1u, control_->Log("hello").size());
    EXPECT_EQ(0, kill(static_cast<pid_t>(control_->Log("hello")[0].Number("pid")), 0))
        << "the server lives on";
    EXPECT_EQ(1, CountServers(ServiceName(code)));
}

TEST_F(LaunchTest, ForeignProcessesNamingTheServiceDoNotCountAsRunning)
{
    const uint32_t code = FreshProductCode();
    const std::string name = ServiceName(code);
    // One carries the name in its command line, one has it as first argument.
    char folder[] = "/tmp/dlgforeign-XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(folder));
    const std::string fifo = std::string(folder) + "/" + name;
    ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
    // Each in a process group of its own with its output on /dev/null, so
    // that ending the group leaves nothing behind on the test's output.
    auto detach = [] {
        setpgid(0, 0);
        int null = open("/dev/null", O_RDWR);
        dup2(null, 1);
        dup2(null, 2);
    };
    pid_t foreign[2];
    foreign[0] = fork();
    if (foreign[0] == 0) {
        detach();
        execl("/bin/sh", name.c_str(), "-c", "sleep 30", name.c_str(), static_cast<char *>(nullptr));
        _exit(127);
    }
    foreign[1] = fork();
    if (foreign[1] == 0) {
        detach();
        if (chdir(folder) != 0)
            _exit(126);
        execl("/bin/cat", "cat", name.c_str(), static_cast<char *>(nullptr));
        _exit(127);
    }
    usleep(100000);

    EXPECT_EQ(1u, UiBridgeStart(UI_MODE_BRIDGE, code, nullptr));
    EXPECT_TRUE(control_->WaitReady(1, dlgtest::kReadyMs)) << "no server was started";
    EXPECT_EQ(0u, UiDlgSetLang(1));

    for (pid_t pid : foreign) {
        kill(-pid, SIGKILL);
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    unlink(fifo.c_str());
    rmdir(folder);
}

TEST_F(LaunchTest, WithoutAControlChannelTheResponderCancelsAndLeavesWhenIdle)
{
    unsetenv(KV_DIALOG_RESPONDER_SOCKET_VAR);
    const uint32_t code = Start();
    const std::string name = ServiceName(code);
    BlkUiRequestCtxTag ctx = {};
    BlkUiPinAnswerTag pin = {};
    EXPECT_EQ(KV_ERR_UI_CANCELLED, UiDlgVerifyPin(&ctx, 1, 0, &pin));
    EXPECT_EQ(1, CountServers(name));
    UiBridgeStop();
    for (int i = 0; i < 100 && CountServers(name) != 0; ++i)
        usleep(100000);
    EXPECT_EQ(0, CountServers(name));
}

} // namespace
