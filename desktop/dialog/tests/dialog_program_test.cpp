// TOLVENExtUI itself, on a virtual display: the main session's replies field
// by field, the command line, payload protection as a third party reads it,
// the real dialog client reaching this server instead of starting one, and
// an idle server that starts no process.
#include "dialog_server_support.h"
#include "kv_build_settings.h"
#include "responder_control.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <memory>

namespace {

using namespace dlgsrv;

constexpr int kWaitMs = 10000;

class ProgramTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        display_ = new VirtualDisplay();
        ASSERT_TRUE(display_->Start()) << "Xvfb";
        // For xdotool.
        setenv("DISPLAY", display_->Display().c_str(), 1);
    }
    static void TearDownTestSuite()
    {
        delete display_;
        display_ = nullptr;
    }

    void SetUp() override
    {
        KvCommonLibInit();
        // Any responder a dialog client started would report here.
        control_ = std::make_unique<dlg::ResponderControl>();
        ASSERT_TRUE(control_->Listening());
    }
    void TearDown() override
    {
        client_.reset();
        server_.Kill(SIGTERM);
        server_.ExpectNoSanitizerReport();
        EXPECT_TRUE(control_->Log("hello").empty()) << "a responder was launched";
        control_.reset();
        KvCommonLibRelease();
    }

    std::vector<std::string> Env() const
    {
        return {"DISPLAY=" + display_->Display(),
                std::string(KV_DIALOG_RESPONDER_SOCKET_VAR) + "=" + control_->Socket()};
    }

    // Starts the program with the argument and waits until the main channel
    // of the name (the argument unless given) answers.
    void StartServer(const std::string &argument, std::string name = "",
                     const std::vector<std::string> &extra = {})
    {
        if (name.empty())
            name = argument;
        std::vector<std::string> env = Env();
        env.insert(env.end(), extra.begin(), extra.end());
        ASSERT_TRUE(server_.Start({TOLVENEXTUI_PATH, argument, "--sync"}, env));
        ASSERT_TRUE(WaitUntil([&] { return ChannelAnswers(name); }, kWaitMs)) << server_.Stderr();
        ASSERT_TRUE(client_->ConnectMain(name));
    }

    static VirtualDisplay *display_;
    std::unique_ptr<dlg::ResponderControl> control_;
    Process server_;
    std::unique_ptr<RawClient> client_ = std::make_unique<RawClient>();
};

VirtualDisplay *ProgramTest::display_ = nullptr;

bool IsUuid(const char *text)
{
    if (std::strlen(text) != 36)
        return false;
    for (int i = 0; i < 36; ++i) {
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? text[i] != '-' : !(std::isdigit(text[i]) || (text[i] >= 'A' && text[i] <= 'F')))
            return false;
    }
    return true;
}

TEST_F(ProgramTest, MainSessionRepliesFieldByField)
{
    const std::string name = FreshMainName();
    ASSERT_NO_FATAL_FAILURE(StartServer(name));
    struct Case {
        uint32_t command;
        uint32_t status;
        bool named;
    } cases[] = {
        {UI_MAIN_CMD_START_SESSION, UI_STATUS_DONE, true},
        {UI_MAIN_CMD_FINISH_SESSION, UI_STATUS_DONE, false},
        {7, UI_STATUS_NONE, false},
    };
    for (const Case &c : cases) {
        BlkUiMainSessionMsgTag reply;
        ASSERT_TRUE(client_->Main(c.command, 0x1234567, &reply)) << c.command;
        EXPECT_EQ(c.command, reply.command);
        EXPECT_EQ(c.status, reply.status) << c.command;
        EXPECT_EQ(0x1234567u, reply.sessionKey);
        EXPECT_EQ(static_cast<uint32_t>(server_.Pid()), reply.serverPid);
        EXPECT_EQ(0u, reply.clientPid);
        const size_t nameLength = c.named ? 36 : 0;
        if (c.named) {
            EXPECT_TRUE(IsUuid(reply.sessionName)) << reply.sessionName;
        }
        const uint8_t *bytes = reinterpret_cast<const uint8_t *>(&reply);
        for (size_t i = 12 + nameLength; i < 1036; ++i)
            ASSERT_EQ(0, bytes[i]) << "command " << c.command << " byte " << i;
    }

    // One key twice: two live session channels.
    std::string first, second;
    ASSERT_NE(nullptr, client_->OpenSession(5, &first));
    ASSERT_NE(nullptr, client_->OpenSession(5, &second));
    EXPECT_NE(first, second);
    // Probes share the heartbeat with the sessions' own: the probe's 500 ms.
    EXPECT_TRUE(ChannelAnswers(first, 500));
    EXPECT_TRUE(ChannelAnswers(second, 500));
}

TEST_F(ProgramTest, CommandLine)
{
    // Without a name: the base library's release result, at once.
    ASSERT_TRUE(server_.Start({TOLVENEXTUI_PATH}, Env()));
    const int status = server_.WaitExit(kWaitMs);
    ASSERT_NE(-1, status);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(0, WEXITSTATUS(status));
    server_.ExpectNoSanitizerReport();
    const std::string firstErr = server_.StderrPath();

    // A 200-character name: the first 127 characters name the main channel.
    std::string name = FreshMainName() + "_";
    name.resize(200, 'n');
    ASSERT_NO_FATAL_FAILURE(StartServer(name, name.substr(0, UI_MAIN_NAME_MAX_SERVER)));
    EXPECT_FALSE(ChannelAnswers(name.substr(0, UI_MAIN_NAME_MAX_SERVER + 1)));
    // The second start leaves nothing of the first run in the temporary folder.
    EXPECT_NE(0, access(firstErr.c_str(), F_OK)) << firstErr;
}

// A second server of the name in the same IPC folder (started by a client
// that took the first for gone while it only kept silent) leaves at once,
// and the first goes on serving the main session; once the first has ended,
// a server of the name starts again.
TEST_F(ProgramTest, ASecondServerOfTheFolderLeavesAtOnce)
{
    const std::string name = FreshMainName();
    ASSERT_NO_FATAL_FAILURE(StartServer(name));
    Process second;
    ASSERT_TRUE(second.Start({TOLVENEXTUI_PATH, name, "--sync"}, Env()));
    const int status = second.WaitExit(kWaitMs);
    EXPECT_NE(-1, status) << "a second server runs beside the first";
    EXPECT_TRUE(WIFEXITED(status)) << status;
    second.ExpectNoSanitizerReport();
    BlkUiMainSessionMsgTag reply;
    ASSERT_TRUE(client_->Main(UI_MAIN_CMD_START_SESSION, 9, &reply));
    EXPECT_EQ(UI_STATUS_DONE, reply.status);
    EXPECT_EQ(static_cast<uint32_t>(server_.Pid()), reply.serverPid);

    client_.reset();
    server_.Kill(SIGTERM);
    client_ = std::make_unique<RawClient>();
    ASSERT_NO_FATAL_FAILURE(StartServer(name));
}

// The payload as a third party deciphers it: three-key 3DES in ECB mode
// under the key derived from the record's seed.
std::vector<uint8_t> DecipherWithOpenSsl(const tagBlkUiParam &record)
{
    uint8_t key[24];
    int32_t keyLength = sizeof key;
    EXPECT_TRUE(SafeCommunication::TripleDes168GenKey(record.seed, UI_SEED_SIZE, key, &keyLength));
    std::vector<uint8_t> plain(UI_PAYLOAD_SIZE + 8);
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    int n = 0, tail = 0;
    EXPECT_EQ(1, EVP_DecryptInit_ex(ctx, EVP_des_ede3_ecb(), nullptr, key, nullptr));
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    EXPECT_EQ(1, EVP_DecryptUpdate(ctx, plain.data(), &n, record.payload.raw, UI_PAYLOAD_SIZE));
    EXPECT_EQ(1, EVP_DecryptFinal_ex(ctx, plain.data() + n, &tail));
    EVP_CIPHER_CTX_free(ctx);
    plain.resize(static_cast<size_t>(n + tail));
    return plain;
}

TEST_F(ProgramTest, RepliesAreProtectedLikeTheirRequests)
{
    const std::string name = FreshMainName();
    ASSERT_NO_FATAL_FAILURE(StartServer(name));
    void *session = client_->OpenSession(9);
    ASSERT_NE(nullptr, session);

    tagBlkUiParam request = Record(UI_REQ_GET_STATUS, 1);
    request.status = 6;
    for (uint32_t i = 0; i < UI_PAYLOAD_SIZE; ++i)
        request.payload.raw[i] = static_cast<uint8_t>(i * 7);
    KvGetRand(request.seed, UI_SEED_SIZE);
    tagBlkUiParam work = request;
    ASSERT_EQ(KV_OK, UiPayloadEncipher(&work));
    ASSERT_EQ(KV_OK, KvCommCommit(session, &work, sizeof work, &work, sizeof work));
    EXPECT_EQ(1u, work.enciphered);
    EXPECT_EQ(0, std::memcmp(work.seed, request.seed, UI_SEED_SIZE));
    EXPECT_EQ(6u, work.status);
    EXPECT_NE(0, std::memcmp(work.payload.raw, request.payload.raw, UI_PAYLOAD_SIZE));
    const std::vector<uint8_t> plain = DecipherWithOpenSsl(work);
    ASSERT_EQ(UI_PAYLOAD_SIZE, plain.size());
    EXPECT_EQ(0, std::memcmp(plain.data(), request.payload.raw, UI_PAYLOAD_SIZE));

    // Flag 0: answered in clear.
    work = request;
    ASSERT_EQ(KV_OK, KvCommCommit(session, &work, sizeof work, &work, sizeof work));
    EXPECT_EQ(0u, work.enciphered);
    EXPECT_EQ(0, std::memcmp(work.payload.raw, request.payload.raw, UI_PAYLOAD_SIZE));
}

// dialog_client_probe: one synchronous PIN dialog through the token
// library's client against the running server; its standard output is read
// once it has ended.
class Probe {
public:
    Probe(const std::string &codeText, const std::string &responderSocket)
    {
        int out[2];
        if (pipe(out) != 0)
            return;
        m_pid = Spawn({DIALOG_CLIENT_PROBE, codeText}, {{{out[1], 1}}, {out[0], out[1]}},
                      {std::string(KV_DIALOG_RESPONDER_SOCKET_VAR) + "=" + responderSocket});
        close(out[1]);
        m_out = out[0];
        if (m_pid < 0)
            ADD_FAILURE() << "dialog_client_probe did not start";
    }
    Probe(const Probe &) = delete;
    Probe &operator=(const Probe &) = delete;
    ~Probe()
    {
        Kill();
        if (m_out >= 0)
            close(m_out);
    }

    // Killed with SIGKILL and reaped.
    void Kill()
    {
        if (m_pid > 0) {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, nullptr, 0);
        }
        m_pid = 0;
    }

    // What the probe printed; one still waiting for its dialog is ended, so
    // a failure cannot hang.
    std::string Output()
    {
        int status = 0;
        if (m_pid > 0 && !WaitUntil([&] { return waitpid(m_pid, &status, WNOHANG) == m_pid; }, kWaitMs)) {
            ADD_FAILURE() << "the probe did not end";
            kill(m_pid, SIGKILL);
            waitpid(m_pid, &status, 0);
        }
        m_pid = 0;
        EXPECT_EQ(0, status);
        std::string text;
        char chunk[64];
        ssize_t n;
        while (m_out >= 0 && (n = read(m_out, chunk, sizeof chunk)) > 0)
            text.append(chunk, static_cast<size_t>(n));
        return text;
    }

private:
    pid_t m_pid = 0;
    int m_out = -1;
};

// The verify window's title holds the device word of the configuration.
constexpr const char *kVerifyTitle = "USBKey";

// Runs the probe while act answers its window; what the probe printed.
std::string ProbeAnswered(const std::string &codeText, const std::string &responderSocket,
                          const std::function<void(const std::string &window)> &act)
{
    Probe probe(codeText, responderSocket);
    std::vector<std::string> windows;
    if (WaitUntil([&] { return !(windows = DialogWindows(kVerifyTitle)).empty(); }, kWaitMs))
        act(windows.front());
    else
        ADD_FAILURE() << "no dialog window";
    return probe.Output();
}

// A main-session name under a product code of this process, as the token
// library's dialog client forms it, and the code as the probe takes it.
std::string ProbeMainName(std::string *codeText)
{
    const uint32_t code = 0x6E000000u | ((static_cast<uint32_t>(getpid()) & 0xFFFFu) << 4);
    char name[64], text[16];
    std::snprintf(name, sizeof name, "%X_%u", code, static_cast<unsigned>(getuid()));
    std::snprintf(text, sizeof text, "%X", code);
    *codeText = text;
    return name;
}

void TypePinAndReturn(const std::string &window)
{
    ASSERT_TRUE(WaitUntil([&] { return Xdotool({"getwindowfocus"}) == window + "\n"; }, kWaitMs));
    Xdotool({"type", "abc123"});
    Xdotool({"key", "Return"});
}

TEST_F(ProgramTest, DialogClientGetsThePinTypedIntoTheProgramsWindow)
{
    std::string codeText;
    ASSERT_NO_FATAL_FAILURE(StartServer(ProbeMainName(&codeText)));

    // Typed with the pointer parked outside the dialog: the keys reach it.
    Xdotool({"mousemove", "1010", "750"});
    EXPECT_EQ("result=0x0\n", ProbeAnswered(codeText, control_->Socket(), TypePinAndReturn));
    // Cancel pressed with the mouse.
    EXPECT_EQ("result=0xE0603007\n",
              ProbeAnswered(codeText, control_->Socket(), [](const std::string &window) {
                  Xdotool({"mousemove", "--window", window, "380", "174", "click", "1"});
              }));
    EXPECT_TRUE(DialogWindows(kVerifyTitle).empty());
}

// A client killed with SIGKILL while its synchronous PIN dialog is up: the
// window closes within one round of client checks (the 500 ms channel probe
// and the 20 ms listen) plus a second, and the dialog of a second client,
// waiting meanwhile, shows and answers.
TEST_F(ProgramTest, KilledClientsSynchronousDialogClosesForTheNextClient)
{
    constexpr int64_t kRoundAndASecondMs = 500 + 20 + 1000;
    std::string codeText;
    ASSERT_NO_FATAL_FAILURE(StartServer(ProbeMainName(&codeText)));
    Xdotool({"mousemove", "1010", "750"});

    Probe first(codeText, control_->Socket());
    std::vector<std::string> windows;
    ASSERT_TRUE(WaitUntil([&] { return !(windows = DialogWindows(kVerifyTitle)).empty(); }, kWaitMs));
    const std::string orphan = windows.front();
    // Half a PIN typed: the orphan's entry is not empty, the next one is.
    ASSERT_TRUE(WaitUntil([&] { return Xdotool({"getwindowfocus"}) == orphan + "\n"; }, kWaitMs));
    Xdotool({"type", "abc"});
    Screenshot("sync-dialog-before-kill");
    first.Kill();
    const auto killed = Clock::now();
    Probe second(codeText, control_->Socket());

    const auto orphanGone = [&] {
        windows = DialogWindows(kVerifyTitle);
        return std::find(windows.begin(), windows.end(), orphan) == windows.end();
    };
    EXPECT_TRUE(WaitUntil(orphanGone, kWaitMs)) << "the killed client's window stayed";
    const int64_t closedMs = ElapsedMs(killed);
    RecordProperty("orphan_window_closed_ms", static_cast<int>(closedMs));
    EXPECT_LT(closedMs, kRoundAndASecondMs);
    ASSERT_TRUE(WaitUntil([&] { return orphanGone() && !windows.empty(); }, kWaitMs))
        << "the second client's dialog did not show";
    Screenshot("sync-dialog-after-kill");
    TypePinAndReturn(windows.front());
    EXPECT_EQ("result=0x0\n", second.Output());
    EXPECT_TRUE(DialogWindows(kVerifyTitle).empty());
    Screenshot("sync-dialog-second-answered");
}

// What ends a synchronous PIN dialog from outside, also when it comes before
// the window's loop has begun (the session thread held there, as a thread
// the system does not run for a while): the server's files deleted from the
// IPC folder, after which its next check (one period at most) closes the
// window and ends the server, and the waiting call fails as a failed
// dialog, not as the person's cancel; or its client killed, after which the
// next client's dialog shows.
TEST_F(ProgramTest, ASynchronousDialogEndsWithItsServersFilesOrItsClient)
{
    constexpr int kCheckMs = KV_DIALOG_CHECK_SECONDS * 1000;
    enum class End { kFilesDeleted, kClientKilled };
    const struct {
        const char *what;
        End end;
        int holdMs; // the hold of the window's loop; past the next check
    } cases[] = {
        {"files deleted", End::kFilesDeleted, 0},
        {"files deleted before the loop", End::kFilesDeleted, kCheckMs + 1000},
        {"client killed before the loop", End::kClientKilled, 1000},
    };
    Xdotool({"mousemove", "1010", "750"});
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::string codeText;
        const std::string name = ProbeMainName(&codeText);
        std::vector<std::string> hold;
        if (c.holdMs)
            hold = {"LD_PRELOAD=" DIALOG_LOOP_HOLD_PRELOAD,
                    "KV_TEST_LOOP_HOLD_MS=" + std::to_string(c.holdMs)};
        client_ = std::make_unique<RawClient>();
        ASSERT_NO_FATAL_FAILURE(StartServer(name, "", hold));

        auto probe = std::make_unique<Probe>(codeText, control_->Socket());
        std::vector<std::string> windows;
        ASSERT_TRUE(WaitUntil([&] { return !(windows = DialogWindows(kVerifyTitle)).empty(); }, kWaitMs));
        if (c.end == End::kClientKilled) {
            probe->Kill();
            Probe next(codeText, control_->Socket());
            const auto nextShown = [&] {
                const std::vector<std::string> now = DialogWindows(kVerifyTitle);
                return !now.empty() && now != windows;
            };
            EXPECT_TRUE(WaitUntil(nextShown, kWaitMs + c.holdMs)) << "the next client's dialog did not show";
            if (nextShown())
                TypePinAndReturn(DialogWindows(kVerifyTitle).front());
            EXPECT_EQ("result=0x0\n", next.Output());
            continue;
        }
        ASSERT_TRUE(RemoveChannelFiles(name));
        const auto removed = Clock::now();
        // The server ends only once its sessions have: its dialog has ended.
        EXPECT_NE(-1, server_.WaitExit(kWaitMs + c.holdMs)) << "the server outlived its files";
        const int64_t endedMs = ElapsedMs(removed);
        RecordProperty(c.holdMs ? "held_server_ended_ms" : "server_ended_ms", static_cast<int>(endedMs));
        EXPECT_LT(endedMs, std::max(kCheckMs, c.holdMs) + 5000);
        EXPECT_EQ("result=0xE060300A\n", probe->Output());
    }
}

// Child processes of any thread of the process.
std::string Children(pid_t pid)
{
    std::string all;
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    DIR *dir = opendir(tasks.c_str());
    while (const dirent *e = dir ? readdir(dir) : nullptr) {
        if (e->d_name[0] == '.')
            continue;
        std::ifstream in(tasks + "/" + e->d_name + "/children");
        std::string line;
        std::getline(in, line);
        all += line;
    }
    if (dir)
        closedir(dir);
    return all;
}

TEST_F(ProgramTest, IdleSessionsStartNoProcess)
{
    const std::string name = FreshMainName();
    ASSERT_NO_FATAL_FAILURE(StartServer(name));
    for (uint32_t key = 1; key <= 5; ++key)
        ASSERT_NE(nullptr, client_->OpenSession(key));
    // Every session checks its client each round; watch several rounds.
    const auto start = Clock::now();
    while (ElapsedMs(start) < 1000)
        ASSERT_EQ("", Children(server_.Pid()));
}

} // namespace
