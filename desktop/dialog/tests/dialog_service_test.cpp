// The server core over the real protocol, with headless test kinds that
// answer from a script: session service, asynchronous dialogs and their
// follow-ups, the dialog mutex, clients that die, the keep-alive, bad input.
// The server is a process of its own; the clients are this test and the
// client processes it starts.
#include "dialog_server_support.h"
#include "kv_line_child.h"
#include "responder_control.h"

#include <gtest/gtest.h>

#include <memory>

#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>

namespace {

using dlg::Answer;
using dlg::ControlLine;
using namespace dlgsrv;

constexpr uint32_t kHoldOpen = 1000000;
constexpr int kWaitMs = 10000;

// Offsets of the verify-PIN payload in the record.
constexpr uint32_t kPinAt = KV_UI_AT(verify.pin);

class ServiceTest : public ::testing::Test {
protected:
    void SetUp() override { KvCommonLibInit(); }
    void StartServer(uint32_t keepAliveMs = 60000)
    {
        control_ = std::make_unique<dlg::ResponderControl>();
        ASSERT_TRUE(control_->Listening());
        name_ = FreshMainName();
        ASSERT_TRUE(server_.Start({DIALOG_TEST_SERVER, name_, std::to_string(keepAliveMs)},
                                  {std::string(KV_DIALOG_RESPONDER_SOCKET_VAR) + "=" + control_->Socket()}));
        ASSERT_TRUE(control_->WaitReady(1, kWaitMs)) << server_.Stderr();
        ASSERT_TRUE(WaitUntil([&] { return ChannelAnswers(name_); }, kWaitMs));
        ASSERT_TRUE(client_->ConnectMain(name_));
    }
    void TearDown() override
    {
        client_.reset();
        if (control_) {
            // The control channel's end ends the server.
            control_.reset();
            EXPECT_NE(-1, server_.WaitExit(kWaitMs)) << "server did not end";
            server_.ExpectNoSanitizerReport();
        }
        KvCommonLibRelease();
    }

    // Log lines of the word for one dialog id.
    size_t Count(const std::string &word, const std::string &id = "")
    {
        size_t n = 0;
        for (const ControlLine &line : control_->Log(word))
            n += id.empty() || line.Text("id") == id;
        return n;
    }
    bool WaitLog(const std::string &word, const std::string &id = "", size_t n = 1)
    {
        return control_->WaitFor(
            [&](const std::vector<ControlLine> &log) {
                size_t seen = 0;
                for (const ControlLine &line : log)
                    seen += line.word == word && (id.empty() || line.Text("id") == id);
                return seen >= n;
            },
            kWaitMs);
    }
    std::string LastId(const std::string &word)
    {
        auto lines = control_->Log(word);
        return lines.empty() ? "" : lines.back().Text("id");
    }
    uint32_t Send(void *channel, uint32_t type, uint32_t async, tagBlkUiParam *reply = nullptr,
                  uint32_t status = 0)
    {
        tagBlkUiParam record = Record(type, async);
        record.status = status;
        EXPECT_TRUE(Exchange(channel, &record));
        if (reply)
            *reply = record;
        return record.status;
    }

    std::unique_ptr<dlg::ResponderControl> control_;
    std::string name_;
    Process server_;
    std::unique_ptr<RawClient> client_ = std::make_unique<RawClient>();
};

TEST_F(ServiceTest, AsynchronousDialogThroughStatusUpdateAndTerminate)
{
    ASSERT_NO_FATAL_FAILURE(StartServer());
    void *session = client_->OpenSession(1);
    ASSERT_NE(nullptr, session);
    ASSERT_TRUE(control_->Script(Answer(1, UI_STATUS_DONE).Pin(kPinAt, "12345678").Running(2)));

    tagBlkUiParam reply;
    tagBlkUiParam start = Record(UI_REQ_VERIFY_PIN, 1);
    start.payload.verify.minLength = 6;
    bool enciphered = false;
    ASSERT_TRUE(Exchange(session, &start, true, &enciphered));
    EXPECT_EQ(UI_STATUS_RUNNING, start.status);
    EXPECT_TRUE(enciphered);
    ASSERT_TRUE(WaitLog("show"));

    // Running: the dialog's record, its answer fields still empty.
    EXPECT_EQ(UI_STATUS_RUNNING, Send(session, UI_REQ_GET_STATUS, 1, &reply));
    EXPECT_EQ(UI_REQ_VERIFY_PIN, reply.type);
    EXPECT_EQ(6u, +reply.payload.verify.minLength);
    EXPECT_EQ(0u, +reply.payload.verify.pin.length);
    EXPECT_EQ(UI_STATUS_DONE, Send(session, UI_REQ_UPDATE, 1));
    EXPECT_EQ(UI_STATUS_RUNNING, Send(session, UI_REQ_GET_STATUS, 1, &reply));
    // The second poll lets the dialog answer.
    ASSERT_TRUE(WaitLog("end"));
    EXPECT_EQ(UI_STATUS_DONE, Send(session, UI_REQ_GET_STATUS, 1, &reply));
    EXPECT_STREQ("12345678", reply.payload.verify.pin.text);
    EXPECT_EQ(8u, +reply.payload.verify.pin.length);

    EXPECT_EQ(UI_STATUS_DONE, Send(session, UI_REQ_TERMINATE, 1));
    EXPECT_TRUE(WaitLog("destroyed"));
    // No dialog: status echoes the request with its own status; update and
    // terminate report done.
    EXPECT_EQ(9u, Send(session, UI_REQ_GET_STATUS, 1, &reply, 9));
    EXPECT_EQ(UI_REQ_GET_STATUS, reply.type);
    EXPECT_EQ(UI_STATUS_DONE, Send(session, UI_REQ_UPDATE, 1));
    EXPECT_EQ(UI_STATUS_DONE, Send(session, UI_REQ_TERMINATE, 1));
}

TEST_F(ServiceTest, SynchronousDialogsAndEchoedRequests)
{
    ASSERT_NO_FATAL_FAILURE(StartServer());
    void *session = client_->OpenSession(2);
    ASSERT_NE(nullptr, session);
    ASSERT_TRUE(control_->Script(Answer(3, UI_STATUS_DONE).Word(KV_UI_AT(message.answer), UI_ANSWER_YES)));
    tagBlkUiParam reply;
    EXPECT_EQ(UI_STATUS_DONE, Send(session, UI_REQ_MESSAGE, 0, &reply));
    EXPECT_EQ(UI_ANSWER_YES, +reply.payload.message.answer);
    EXPECT_TRUE(WaitLog("destroyed"));
    // Unscripted: the dialog ends cancelled.
    EXPECT_EQ(UI_STATUS_CANCELLED, Send(session, UI_REQ_CONFIRM, 0));
    ASSERT_TRUE(WaitLog("destroyed", "", 2));

    struct Case {
        const char *what;
        uint32_t type;
        uint32_t async;
    } cases[] = {
        {"progress, synchronous", UI_REQ_PROGRESS, 0},
        {"progress, asynchronous", UI_REQ_PROGRESS, 1},
        {"unknown type", 0x20001, 0},
        {"unknown type, asynchronous", 0x20001, 1},
        {"type 0", 0, 0},
    };
    const size_t waits = Count("wait");
    for (const Case &c : cases) {
        tagBlkUiParam record = Record(c.type, c.async);
        record.payload.value.value = 0x5A5A;
        record.status = 6;
        ASSERT_TRUE(Exchange(session, &record)) << c.what;
        EXPECT_EQ(UI_STATUS_NONE, record.status) << c.what;
        EXPECT_EQ(c.type, record.type) << c.what;
        EXPECT_EQ(0x5A5Au, +record.payload.value.value) << c.what;
    }
    EXPECT_EQ(waits, Count("wait")) << "no dialog was created";

    // A remote-unblock request is served as a dialog (unscripted: cancelled).
    EXPECT_EQ(UI_STATUS_CANCELLED, Send(session, UI_REQ_REMOTE_UNBLOCK, 0));
    EXPECT_TRUE(WaitUntil([&] { return Count("wait") == waits + 1; }, kWaitMs));
}

TEST_F(ServiceTest, SecondStartEndsTheFirstDialog)
{
    ASSERT_NO_FATAL_FAILURE(StartServer());
    void *session = client_->OpenSession(3);
    ASSERT_NE(nullptr, session);
    ASSERT_TRUE(control_->Script(Answer(1, UI_STATUS_DONE).Running(kHoldOpen).Times(2)));
    EXPECT_EQ(UI_STATUS_RUNNING, Send(session, UI_REQ_VERIFY_PIN, 1));
    ASSERT_TRUE(WaitLog("show"));
    const std::string first = LastId("show");
    EXPECT_EQ(UI_STATUS_RUNNING, Send(session, UI_REQ_VERIFY_PIN, 1));
    // The first one's run returned and it was destroyed before the second showed.
    ASSERT_TRUE(WaitLog("show", "", 2));
    EXPECT_EQ(1u, Count("end", first));
    EXPECT_EQ(1u, Count("destroyed", first));
    EXPECT_EQ("5", control_->Log("end").front().Text("status"));
    EXPECT_EQ(UI_STATUS_DONE, Send(session, UI_REQ_TERMINATE, 1));
    EXPECT_TRUE(WaitLog("destroyed", "", 2));
}

TEST_F(ServiceTest, TerminateWhileWaitingForTheDialogMutexKeepsItFromRunning)
{
    ASSERT_NO_FATAL_FAILURE(StartServer());
    void *holder = client_->OpenSession(4);
    void *waiter = client_->OpenSession(5);
    ASSERT_NE(nullptr, holder);
    ASSERT_NE(nullptr, waiter);
    ASSERT_TRUE(control_->Script(Answer(1, UI_STATUS_DONE).Running(kHoldOpen)));
    EXPECT_EQ(UI_STATUS_RUNNING, Send(holder, UI_REQ_VERIFY_PIN, 1));
    ASSERT_TRUE(WaitLog("show"));
    EXPECT_EQ(UI_STATUS_RUNNING, Send(waiter, UI_REQ_VERIFY_PIN, 1));
    ASSERT_TRUE(WaitLog("wait", "", 2));
    const std::string waiting = LastId("wait");

    // The terminate does not wait for the other session's open dialog.
    const auto start = Clock::now();
    EXPECT_EQ(UI_STATUS_DONE, Send(waiter, UI_REQ_TERMINATE, 1));
    EXPECT_LT(ElapsedMs(start), 2000);
    // The log travels apart from the reply: wait for its lines.
    EXPECT_TRUE(WaitLog("gaveup", waiting));
    EXPECT_TRUE(WaitLog("destroyed", waiting));
    EXPECT_EQ(0u, Count("show", waiting));

    EXPECT_EQ(UI_STATUS_DONE, Send(holder, UI_REQ_TERMINATE, 1));
    ASSERT_TRUE(WaitLog("destroyed", "", 2));
    // With the mutex free the next dialog shows at once; the cancelled one never did.
    ASSERT_TRUE(control_->Script(Answer(1, UI_STATUS_DONE)));
    EXPECT_EQ(UI_STATUS_DONE, Send(waiter, UI_REQ_VERIFY_PIN, 0));
    EXPECT_EQ(0u, Count("show", waiting));
}

// A client process: opens a session, says so on standard output, starts a
// dialog that stays open (asynchronous, or synchronous: its exchange waits
// for the answer) and waits to be killed.
int RunClient(const std::string &mainName, bool async)
{
    KvCommonLibInit();
    RawClient client;
    std::string session;
    void *channel = client.ConnectMain(mainName) ? client.OpenSession(99, &session) : nullptr;
    if (!channel)
        return 1;
    std::printf("session=%s\n", session.c_str());
    std::fflush(stdout);
    tagBlkUiParam record = Record(UI_REQ_VERIFY_PIN, async ? 1 : 0, 99);
    if (!Exchange(channel, &record) || record.status != UI_STATUS_RUNNING)
        return 1;
    for (;;)
        pause();
}

// A client killed while its dialog is open: the dialog ends as a cancel
// within one round of client checks (the 500 ms channel probe and the 20 ms
// listen) plus a second, its session ends, and the dialog that another
// client started meanwhile shows.
TEST_F(ServiceTest, KilledClientEndsItsSessionAndDialog)
{
    constexpr int64_t kRoundAndASecondMs = 500 + 20 + 1000;
    ASSERT_NO_FATAL_FAILURE(StartServer());
    uint32_t key = 100;
    for (const bool async : {true, false}) {
        SCOPED_TRACE(async ? "asynchronous" : "synchronous");
        ASSERT_TRUE(control_->Script(Answer(1, UI_STATUS_DONE).Running(kHoldOpen)));
        ASSERT_TRUE(control_->Script(Answer(1, UI_STATUS_DONE)));
        const size_t shown = Count("show");
        int out[2];
        ASSERT_EQ(0, pipe(out));
        const pid_t child = fork();
        if (child == 0) {
            dup2(out[1], 1);
            execl("/proc/self/exe", "client", "--client", name_.c_str(), async ? "async" : "sync",
                  static_cast<char *>(nullptr));
            _exit(127);
        }
        close(out[1]);
        char text[128] = {};
        ssize_t n = read(out[0], text, sizeof text - 1);
        close(out[0]);
        ASSERT_GT(n, 8) << "client did not open its session";
        std::string session(text + 8, static_cast<size_t>(n - 8));
        session.erase(session.find('\n'));
        ASSERT_TRUE(WaitLog("show", "", shown + 1));
        const std::string orphan = LastId("show");
        ASSERT_TRUE(ChannelObjectsExist(session));
        // Another client's dialog waits for the dialog mutex.
        void *next = client_->OpenSession(key++);
        ASSERT_NE(nullptr, next);
        const size_t waiting = Count("wait");
        EXPECT_EQ(UI_STATUS_RUNNING, Send(next, UI_REQ_VERIFY_PIN, 1));
        ASSERT_TRUE(WaitLog("wait", "", waiting + 1));
        const std::string following = LastId("wait");

        kill(child, SIGKILL);
        waitpid(child, nullptr, 0);
        const auto start = Clock::now();
        ASSERT_TRUE(WaitLog("destroyed", orphan));
        const int64_t endedMs = ElapsedMs(start);
        RecordProperty(async ? "asynchronous_dialog_ended_ms" : "synchronous_dialog_ended_ms",
                       static_cast<int>(endedMs));
        EXPECT_LT(endedMs, kRoundAndASecondMs);
        for (const ControlLine &line : control_->Log("end")) {
            if (line.Text("id") == orphan) {
                EXPECT_EQ("5", line.Text("status"));
            }
        }
        EXPECT_TRUE(WaitLog("show", following)) << "the next client's dialog did not show";
        EXPECT_TRUE(WaitUntil([&] { return !ChannelObjectsExist(session); }, kWaitMs));
        EXPECT_FALSE(ChannelAnswers(session));
        EXPECT_EQ(UI_STATUS_DONE, Send(next, UI_REQ_TERMINATE, 1));
    }
}

bool WriteText(const char *path, const std::string &text)
{
    const int fd = open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool written = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    close(fd);
    return written;
}

// Starts this program's client (see RunClient) in a process-id namespace of
// its own that keeps this test's IPC folder, as a program in a container
// that shares the folder with a server started outside it. There its process
// id is pidThere (above 1). The process returned runs here; the namespace's
// first process dies with it, and the client with that one. Output on
// *output. -1 when the machine allows no such namespace.
pid_t StartClientInPidsOfItsOwn(const std::string &mainName, pid_t pidThere, int *output)
{
    const std::string before = std::to_string(pidThere - 1);
    int out[2];
    if (pipe(out) != 0)
        return -1;
    const pid_t outside = fork();
    if (outside == 0) {
        dup2(out[1], 1);
        close(out[0]);
        // A mount namespace too, for a /proc of its own processes.
        if (unshare(CLONE_NEWPID | CLONE_NEWNS) != 0) {
            const std::string uidMap = "0 " + std::to_string(getuid()) + " 1";
            const std::string gidMap = "0 " + std::to_string(getgid()) + " 1";
            if (unshare(CLONE_NEWUSER | CLONE_NEWPID | CLONE_NEWNS) != 0 ||
                !WriteText("/proc/self/setgroups", "deny") || !WriteText("/proc/self/uid_map", uidMap) ||
                !WriteText("/proc/self/gid_map", gidMap))
                _exit(125);
        }
        const pid_t first = fork();
        if (first == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            // The next process made in this namespace takes pidThere.
            if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                mount("proc", "/proc", "proc", 0, nullptr) != 0 ||
                !WriteText("/proc/sys/kernel/ns_last_pid", before))
                _exit(125);
            const pid_t client = fork();
            if (client == 0) {
                execl("/proc/self/exe", "client", "--client", mainName.c_str(), "async",
                      static_cast<char *>(nullptr));
                _exit(127);
            }
            int status = 0;
            waitpid(client, &status, 0);
            _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 126);
        }
        int status = 0;
        waitpid(first, &status, 0);
        _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 126);
    }
    close(out[1]);
    *output = out[0];
    return outside;
}

// A pid no process of this namespace has at the moment.
pid_t UnusedPid()
{
    for (pid_t pid = 30000; pid > 300; --pid)
        if (kill(pid, 0) != 0 && errno == ESRCH)
            return pid;
    return 0;
}

// A client in a process-id namespace of its own, sharing the IPC folder with
// the server: the pid it reports names nothing here, or another process. Its
// session is served (not ended before its first request for want of its pid
// here), and once it is killed its dialog ends as a cancel within one round
// of client checks and a second (not kept open for the process that has its
// pid here).
TEST_F(ServiceTest, AClientInPidsOfItsOwnIsServedAndItsEndIsSeen)
{
    constexpr int64_t kRoundAndASecondMs = 500 + 20 + 1000;
    ASSERT_NO_FATAL_FAILURE(StartServer());
    const struct {
        const char *what;
        pid_t pidHere; // the process that has the client's pid here, 0: none
    } cases[] = {
        {"its pid names no process here", 0},
        {"its pid names another process here", getpid()},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const pid_t pidThere = c.pidHere ? c.pidHere : UnusedPid();
        ASSERT_GT(pidThere, 1);
        ASSERT_TRUE(control_->Script(Answer(1, UI_STATUS_DONE).Running(kHoldOpen)));
        const size_t shown = Count("show");
        int output = -1;
        const pid_t client = StartClientInPidsOfItsOwn(name_, pidThere, &output);
        ASSERT_GT(client, 0);
        char text[128] = {};
        const ssize_t n = read(output, text, sizeof text - 1);
        close(output);
        if (n <= 0) {
            int status = 0;
            waitpid(client, &status, 0);
            if (WIFEXITED(status) && WEXITSTATUS(status) == 125)
                GTEST_SKIP() << "the machine allows no process-id namespace of a program's own";
        }
        EXPECT_GT(n, 8) << "the client's session ended before it was used";
        EXPECT_TRUE(WaitLog("show", "", shown + 1)) << "the client's dialog was not served";
        const std::string dialog = LastId("show");

        kill(client, SIGKILL);
        waitpid(client, nullptr, 0);
        if (Count("show") == shown)
            continue;
        const auto start = Clock::now();
        EXPECT_TRUE(WaitLog("destroyed", dialog)) << "the dead client's dialog stays";
        EXPECT_LT(ElapsedMs(start), kRoundAndASecondMs);
        for (const ControlLine &line : control_->Log("end"))
            if (line.Text("id") == dialog)
                EXPECT_EQ("5", line.Text("status"));
    }
}

TEST_F(ServiceTest, KeepAliveRebuildsADeadMainChannel)
{
    ASSERT_NO_FATAL_FAILURE(StartServer(200));
    std::string sessionName;
    void *session = client_->OpenSession(6, &sessionName);
    ASSERT_NE(nullptr, session);
    ASSERT_TRUE(control_->Script(Answer(1, UI_STATUS_DONE).Running(kHoldOpen)));
    EXPECT_EQ(UI_STATUS_RUNNING, Send(session, UI_REQ_VERIFY_PIN, 1));
    ASSERT_TRUE(WaitLog("show"));

    ASSERT_TRUE(StopHeartbeat(name_));
    // The next round stops every session, its dialog included...
    ASSERT_TRUE(WaitLog("destroyed"));
    EXPECT_TRUE(WaitUntil([&] { return !ChannelAnswers(sessionName); }, kWaitMs));
    // ...and serves a new main channel of the same name, which a client
    // reaches once it has let go of the dead one, as the dialog client does.
    client_.reset();
    RawClient again;
    ASSERT_TRUE(WaitUntil([&] { return again.ConnectMain(name_); }, kWaitMs));
    tagBlkUiParam reply;
    void *fresh = again.OpenSession(7);
    ASSERT_NE(nullptr, fresh);
    EXPECT_EQ(3u, Send(fresh, UI_REQ_GET_STATUS, 1, &reply, 3));
}

// The main session's files deleted from the IPC folder (as when the folder
// is): nobody who opens the name reaches this server any more, and its next
// keep-alive round ends it with its sessions, an open dialog included.
TEST_F(ServiceTest, KeepAliveEndsAServerWhoseFilesAreGone)
{
    ASSERT_NO_FATAL_FAILURE(StartServer(200));
    void *session = client_->OpenSession(9);
    ASSERT_NE(nullptr, session);
    ASSERT_TRUE(control_->Script(Answer(1, UI_STATUS_DONE).Running(kHoldOpen)));
    EXPECT_EQ(UI_STATUS_RUNNING, Send(session, UI_REQ_VERIFY_PIN, 1));
    ASSERT_TRUE(WaitLog("show"));

    ASSERT_TRUE(RemoveChannelFiles(name_));
    const auto removed = Clock::now();
    EXPECT_NE(-1, server_.WaitExit(kWaitMs)) << "the server outlived its files";
    EXPECT_LT(ElapsedMs(removed), 5000);
    EXPECT_TRUE(WaitLog("destroyed")) << "the open dialog was not ended";
}

// A client process that asks for a session as the dialog client does: it
// connects to the main channel, trying again while no server answers there
// (saying "refused" the first time), says "sending" and asks; exit 0 once
// answered with a session.
int RunSessionStarter(const std::string &mainName)
{
    KvCommonLibInit();
    RawClient client;
    bool refused = false;
    const auto start = Clock::now();
    while (!client.ConnectMain(mainName)) {
        if (!refused) {
            std::printf("refused\n");
            std::fflush(stdout);
            refused = true;
        }
        if (ElapsedMs(start) > kWaitMs)
            return 2;
        // A pause between two attempts, as the dialog client makes (shorter).
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::printf("sending\n");
    std::fflush(stdout);
    BlkUiMainSessionMsgTag reply;
    return client.Main(UI_MAIN_CMD_START_SESSION, 21, &reply) && reply.status == UI_STATUS_DONE ? 0 : 1;
}

// The keep-alive round replaces the dead main channel while the serve loop
// waits for a request on it. A client's request made then is answered: it
// is not taken by the wait on the replaced channel (whose events and file
// carry the same names) and dropped, which left its client waiting for ever
// and every client behind it too.
TEST_F(ServiceTest, RebuildDuringTheServeLoopsWaitLosesNoRequest)
{
    ASSERT_NO_FATAL_FAILURE(StartServer());
    ASSERT_NE(nullptr, client_->OpenSession(20));
    ASSERT_TRUE(control_->Command("hold"));
    ASSERT_TRUE(WaitLog("held")) << "the serve loop did not reach its wait";
    ASSERT_TRUE(StopHeartbeat(name_));
    ASSERT_TRUE(control_->Command("keepalive"));
    client_.reset();

    // The client's move while the serve loop is held: its request waits on
    // the channel, or it finds no server there yet.
    kvtest::LineChild starter({"/proc/self/exe", "--start-session", name_});
    const std::string move = starter.Line();
    if (move == "sending")
        ASSERT_TRUE(WaitUntil([&] { return RequestWaiting(name_); }, kWaitMs));
    else
        ASSERT_EQ("refused", move);
    ASSERT_TRUE(control_->Command("release"));
    EXPECT_EQ(0, starter.ExitWithin(kWaitMs)) << "the client was not answered (-1: still waiting)";

    // Clients after it are served too.
    RawClient next;
    ASSERT_TRUE(WaitUntil([&] { return next.ConnectMain(name_); }, kWaitMs));
    EXPECT_NE(nullptr, next.OpenSession(22));
}

TEST_F(ServiceTest, BadInputKeepsTheChannelsWorking)
{
    ASSERT_NO_FATAL_FAILURE(StartServer());
    void *session = client_->OpenSession(8);
    ASSERT_NE(nullptr, session);
    void *main = client_->MainChannel();

    // Main session: short and unknown messages.
    struct MainCase {
        const char *what;
        uint32_t length;
        uint32_t command;
        uint32_t status;
    } mainCases[] = {
        {"empty", 0, 0, 0},
        {"only the command", 4, UI_MAIN_CMD_START_SESSION, UI_STATUS_DONE},
        {"unknown command", 1044, 0xFFFFFFFFu, 0},
        {"finish an unknown key", 1044, UI_MAIN_CMD_FINISH_SESSION, UI_STATUS_DONE},
    };
    for (const MainCase &c : mainCases) {
        BlkUiMainSessionMsgTag message, reply;
        std::memset(&message, 0, sizeof message);
        message.command = c.command;
        message.sessionKey = 0xABCDEF;
        message.clientPid = static_cast<uint32_t>(getpid());
        std::memset(&reply, 0xCC, sizeof reply);
        ASSERT_EQ(KV_OK, KvCommCommit(main, &message, c.length, &reply, sizeof reply)) << c.what;
        EXPECT_EQ(c.length >= 4 ? c.command : 0u, reply.command) << c.what;
        EXPECT_EQ(c.status, reply.status) << c.what;
        EXPECT_EQ(static_cast<uint32_t>(server_.Pid()), reply.serverPid) << c.what;
    }

    // Session: short, garbage and falsely enciphered records.
    std::vector<uint8_t> garbage(UI_RECORD_SIZE);
    KvGetRand(garbage.data(), UI_RECORD_SIZE);
    tagBlkUiParam enciphered = Record(UI_REQ_GET_STATUS, 1);
    enciphered.enciphered = 1;
    KvGetRand(enciphered.payload.raw, UI_PAYLOAD_SIZE);
    struct SessionCase {
        const char *what;
        const void *bytes;
        uint32_t length;
    } sessionCases[] = {
        {"empty record", garbage.data(), 0},
        {"short record", garbage.data(), 100},
        {"random record", garbage.data(), UI_RECORD_SIZE},
        {"enciphered random payload", &enciphered, UI_RECORD_SIZE},
    };
    for (const SessionCase &c : sessionCases) {
        std::vector<uint8_t> reply(UI_RECORD_SIZE, 0xCC);
        ASSERT_EQ(KV_OK, KvCommCommit(session, c.bytes, c.length, reply.data(), UI_RECORD_SIZE)) << c.what;
        uint32_t status;
        std::memcpy(&status, reply.data(), 4);
        EXPECT_TRUE(status == UI_STATUS_NONE || status == UI_STATUS_FAILED || status == UI_STATUS_RUNNING ||
                    status == UI_STATUS_DONE || status == UI_STATUS_CANCELLED)
            << c.what << " " << status;
    }
    // Both channels still answer.
    tagBlkUiParam reply;
    EXPECT_EQ(3u, Send(session, UI_REQ_GET_STATUS, 1, &reply, 3));
    BlkUiMainSessionMsgTag main2;
    EXPECT_TRUE(client_->Main(UI_MAIN_CMD_FINISH_SESSION, 1, &main2));
    EXPECT_EQ(UI_STATUS_DONE, main2.status);
}

} // namespace

int main(int argc, char **argv)
{
    if (argc > 3 && std::string(argv[1]) == "--client")
        return RunClient(argv[2], std::string(argv[3]) == "async");
    if (argc > 2 && std::string(argv[1]) == "--start-session")
        return RunSessionStarter(argv[2]);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
