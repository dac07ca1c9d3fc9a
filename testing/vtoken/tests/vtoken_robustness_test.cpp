// The service is shared by every test of a run, so no single client may stop,
// hijack or exhaust it: its socket path, hostile control arguments and card
// files, clients that flood it or use up its descriptors, and clients that
// must not hang when the service stops answering.
#include "kv_spawn.h"
#include "usb_session.h"
#include "vtoken_fixture.h"
#include "wire/wire.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <functional>
#include <future>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace vt {
namespace {

using Clock = std::chrono::steady_clock;

struct ToolRun {
    int status = -1;    // exit status; -2 when it had to be killed after the time limit
    std::string output; // stdout and stderr
};

// Runs a program with extra environment entries ("NAME=value"), killing it
// after limitMs.
ToolRun RunTool(const std::vector<std::string> &argv, const std::vector<std::string> &env = {},
                int limitMs = 10000)
{
    ToolRun run;
    int out[2];
    if (pipe(out) != 0)
        return run;
    // The pipe's own ends closed in the program: a daemon must not keep it open.
    const pid_t pid = kvtest::Spawn(argv, {{{out[1], 1}, {out[1], 2}}, {out[0], out[1]}}, env);
    close(out[1]);
    if (pid < 0) {
        close(out[0]);
        return run;
    }
    auto end = Clock::now() + std::chrono::milliseconds(limitMs);
    bool killed = false;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
        pollfd p{out[0], POLLIN, 0};
        if (left <= 0 || poll(&p, 1, static_cast<int>(left)) == 0) {
            kill(pid, SIGKILL);
            killed = true;
            break;
        }
        char buf[4096];
        ssize_t k = read(out[0], buf, sizeof buf);
        if (k <= 0)
            break;
        run.output.append(buf, static_cast<size_t>(k));
    }
    close(out[0]);
    int status = 0;
    // A program that closed its output may still run: what is left of the
    // time limit, and at least a second for one that is ending.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
    if (killed)
        waitpid(pid, &status, 0);
    else
        killed = !kvtest::WaitOrKill(pid, &status, static_cast<int>(std::max<long long>(left, 1000)));
    run.status = killed ? -2 : WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return run;
}

bool Exists(const std::string &path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// A folder of its own for services started by the test.
class Folder {
public:
    Folder()
    {
        char name[] = "/tmp/vtoken-r-XXXXXX";
        path = mkdtemp(name) ? name : "";
    }
    ~Folder()
    {
        if (!path.empty())
            RunTool({"/bin/rm", "-rf", path});
    }
    std::string path;
};

// ---- the socket path ------------------------------------------------------

TEST(ServiceStart, APathThatIsNotASocketIsLeftAlone)
{
    Folder folder;
    const std::string path = folder.path + "/service.sock";
    struct Case {
        const char *what;
        std::function<void()> make;
    };
    const Case cases[] = {
        {"a regular file", [&] { std::ofstream(path) << "keep me"; }},
        {"a folder", [&] { mkdir(path.c_str(), 0700); }},
        {"a FIFO", [&] { mkfifo(path.c_str(), 0600); }},
        {"a link to a regular file",
         [&] {
             std::ofstream(folder.path + "/target") << "keep me";
             symlink((folder.path + "/target").c_str(), path.c_str());
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        RunTool({"/bin/rm", "-rf", path});
        c.make();
        ToolRun run = RunTool({KV_VTOKEND_PATH, "--socket", path, "--daemon"});
        EXPECT_EQ(run.status, 1) << run.output;
        EXPECT_NE(run.output.find("the path exists and is not a socket"), std::string::npos) << run.output;
        EXPECT_TRUE(Exists(path)) << "the service removed what was there";
        ControlClient(path, 1000).Command("shutdown"); // a service that started anyway
    }
    std::ifstream kept(folder.path + "/target");
    std::string text;
    std::getline(kept, text);
    EXPECT_EQ(text, "keep me");
}

TEST(ServiceStart, AStaleSocketIsReplacedButALiveServiceIsNotTakenOver)
{
    Folder folder;
    const std::string path = folder.path + "/service.sock";
    auto waitGone = [&] {
        for (int i = 0; i < 1000 && Exists(path); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        return !Exists(path);
    };

    // Left by a service that was killed: bound once, nobody listens.
    int stale = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    ASSERT_EQ(bind(stale, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    close(stale);
    ToolRun run = RunTool({KV_VTOKEND_PATH, "--socket", path, "--daemon"});
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_TRUE(ControlClient(path).Command("shutdown"));
    EXPECT_TRUE(waitGone()) << "shutdown left the socket";

    // A live service with one device; a second start on its path.
    const pid_t first = kvtest::SpawnProgram(KV_VTOKEND_PATH, {"kv-vtokend", "--socket", path});
    ASSERT_GT(first, 0) << "the first service did not start";
    for (int i = 0; i < 1000 && !ControlClient(path).Command("list"); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ASSERT_TRUE(ControlClient(path).Command("create kind=hid2"));
    run = RunTool({KV_VTOKEND_PATH, "--socket", path, "--daemon"});
    EXPECT_EQ(run.status, 1) << run.output;
    EXPECT_NE(run.output.find("a service already answers there"), std::string::npos) << run.output;
    std::vector<std::string> lines;
    EXPECT_TRUE(ControlClient(path).Command("list", &lines));
    EXPECT_EQ(lines.size(), 1u) << "another service answers on the first one's socket";
    ControlClient(path, 1000).Command("shutdown");
    ControlClient(path, 1000).Command("shutdown");
    kill(first, SIGKILL); // when it lost its socket it can no longer be told to stop
    waitpid(first, nullptr, 0);
}

TEST(ServiceStart, StopSignalsRemoveTheSocket)
{
    for (int signal : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(signal);
        ServiceProcess service;
        ASSERT_TRUE(service.Running());
        ASSERT_TRUE(Exists(service.Socket()));
        kill(service.Pid(), signal);
        int status = service.WaitForExit();
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
        EXPECT_FALSE(Exists(service.Socket()));
    }
}

TEST(ServiceStart, CommandLinesAreParsedStrictly)
{
    Folder folder;
    const std::string socket = folder.path + "/service.sock";
    struct Case {
        std::vector<std::string> argv;
        std::vector<std::string> env;
        const char *message;
    };
    const Case cases[] = {
        {{KV_VTOKEND_PATH, "--socket", socket, "--seed", "junk", "--daemon"}, {}, "--seed takes a number"},
        {{KV_VTOKEND_PATH, "--socket", socket, "--seed", "-1", "--daemon"}, {}, "--seed takes a number"},
        {{KV_VTOKEND_PATH, "--socket", socket, "--seed", "12x", "--daemon"}, {}, "--seed takes a number"},
        {{KV_VTOKEND_PATH, "--socket", socket, "--daemon", "--seed"}, {}, "no value after"},
        {{KV_VTOKEND_PATH, "--socket", socket, "--daemon", "--verbose"}, {}, "unknown argument"},
        {{KV_VTOKEND_PATH, "--daemon"}, {}, "usage"},
        {{KV_VTOKEN_TOOL_PATH, "--socket", socket, "--verbose", "list"}, {}, "unknown option"},
        {{KV_VTOKEN_TOOL_PATH, "--socket", socket, "list"}, {"KV_VTOKEN_ANSWER_MS=soon"}, "must be 1 to"},
        {{KV_VTOKEN_TOOL_PATH, "--socket", socket, "list"}, {"KV_VTOKEN_ANSWER_MS=0"}, "must be 1 to"},
    };
    for (const Case &c : cases) {
        std::string line;
        for (const std::string &a : c.argv)
            line += a + " ";
        SCOPED_TRACE(line);
        ToolRun run = RunTool(c.argv, c.env);
        EXPECT_EQ(run.status, 2) << run.output;
        EXPECT_NE(run.output.find(c.message), std::string::npos) << run.output;
        EXPECT_FALSE(Exists(socket)) << "a service started";
        ControlClient(socket).Command("shutdown");
    }
}

// ---- control commands -----------------------------------------------------

class ControlTest : public VtokenTest {};

TEST_F(ControlTest, BadArgumentsAreRefusedWithAReason)
{
    ASSERT_EQ(Create("kind=ccid"), 1u);
    struct Case {
        const char *command;
        const char *reason;
    };
    const Case cases[] = {
        {"create kind=hid2 vid=0x1FFFF", "vid must be a number from 0 to 65535"},
        {"create kind=hid2 pid=-1", "pid must be"},
        {"create kind=hid2 pid=0x", "pid must be"},
        {"create kind=hid2 bus=999", "bus must be a number from 1 to 255"},
        {"create kind=hid2 bus=0", "bus must be"},
        {"create kind=hid2 plug=abc", "plug must be a number from 0 to 1"},
        {"create kind=hid2 kernel=2", "kernel must be"},
        {"create kind=hid2 ports=1..4", "ports must be"},
        {"create kind=hid2 ports=1.4.", "ports must be"},
        {"create kind=hid2 vdi=5", "create takes no argument vdi"},
        {"create kind=hid2 kind=ccid", "kind given twice"},
        {"create kind=hid2 plug", "arguments are key=value"},
        {"kernel id=1 interface=256", "interface must be a number from 0 to 255"},
        {"kernel id=1 interface=-1", "interface must be"},
        {"kernel id=1 interface=0 bound=yes", "bound must be"},
        {"fault id=1 name=xfer_pipe count=-2", "count must be"},
        {"fault id=1 name=xfer_pipe value=0x100000000", "value must be"},
        {"rule id=1 prefix=80 times=abc", "times must be"},
        {"rule id=1 prefix=80 echo=2", "echo must be"},
        {"rule id=1 prefix=8", "prefix must be hexadecimal"},
        {"rule id=1 prefix=80 interim=E0E1", "interim must be two hex digits"},
        {"switch immediate_timeouts=yes", "immediate_timeouts must be"},
        {"seed value=junk", "value must be"},
        {"plug id=1 ports=1.2", "plug takes no argument ports"},
        {"plug id=99", "no device with that id"},
        {"plug id=x", "no device with that id"},
        {"plug", "no device with that id"},
        {"", "empty command"},
        {"help", "unknown command \"help\"; the commands are: create plug unplug replug remove"},
        {"frobnicate id=1", "unknown command \"frobnicate\""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.command);
        std::string error;
        EXPECT_FALSE(control_->Command(c.command, nullptr, &error));
        EXPECT_NE(error.find(c.reason), std::string::npos) << error;
    }
    // Nothing of a refused command stayed behind.
    std::vector<std::string> lines = Ok("list");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind("id=1 ", 0), 0u);
    EXPECT_TRUE(control_->Trace(1, "commands").empty());
    Ok("kernel id=1 interface=0 bound=1");
    Ok("create kind=hid2 vid=0xFFFF pid=0 bus=255 plug=0 kernel=1 ports=1.2.3");
    Ok("seed value=18446744073709551615");
}

TEST_F(ControlTest, TheCommandLineToolListsTheCommandsOfAnUnknownOne)
{
    ToolRun run = RunTool({KV_VTOKEN_TOOL_PATH, "--socket", service_->Socket(), "help"});
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.output.find("unknown command \"help\"; the commands are: create"), std::string::npos)
        << run.output;
    EXPECT_NE(run.output.find("shutdown"), std::string::npos) << run.output;
}

TEST_F(ControlTest, OnlyRegularCardFilesOfBoundedSizeAreRead)
{
    const std::string folder = service_->Folder();
    ASSERT_EQ(mkfifo((folder + "/fifo").c_str(), 0600), 0);
    ASSERT_EQ(mkdir((folder + "/dir").c_str(), 0700), 0);
    ASSERT_EQ(symlink("/dev/zero", (folder + "/zero").c_str()), 0);
    {
        std::ofstream big(folder + "/big");
    }
    ASSERT_EQ(truncate((folder + "/big").c_str(), (16 << 20) + 1), 0);
    struct Case {
        std::string file;
        const char *reason;
    };
    const Case cases[] = {
        {folder + "/dir", "not a regular file"},
        {folder + "/fifo", "not a regular file"},
        {"/dev/zero", "not a regular file"},
        {folder + "/zero", "not a regular file"},
        {folder + "/big", "larger than 16777216 bytes"},
    };
    // A short answer time-out: a service blocked on a file must not block the test.
    ControlClient control(service_->Socket(), 3000);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.file);
        std::string error;
        EXPECT_FALSE(control.Command("create kind=ccid cardfile=" + c.file, nullptr, &error));
        EXPECT_NE(error.find(c.reason), std::string::npos) << error;
        ASSERT_TRUE(control.Command("list", nullptr, &error)) << "service gone: " << error;
    }
    std::vector<std::string> lines;
    ASSERT_TRUE(control.Command("list", &lines));
    EXPECT_TRUE(lines.empty());
    // A regular file still works, a new one as well as a written one.
    uint32_t id = Create("kind=ccid cardfile=" + folder + "/card.bin");
    Ok("rule id=" + std::to_string(id) + " prefix=00A4 data=CAFE");
    Create("kind=ccid cardfile=" + folder + "/card.bin");
}

// ---- clients that flood the service or use up its descriptors ----------------

long ResidentKiB(pid_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stol(line.substr(6));
    return -1;
}

long CpuTicks(pid_t pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string all((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    std::istringstream fields(all.substr(all.rfind(')') + 2));
    std::string field;
    long utime = 0, stime = 0;
    for (int i = 3; fields >> field; ++i) {
        if (i == 14)
            utime = std::stol(field);
        if (i == 15) {
            stime = std::stol(field);
            break;
        }
    }
    return utime + stime;
}

// A raw handle connection on the first device with its interface claimed.
int ClaimedConnection(const std::string &socket)
{
    int fd = ConnectService(socket);
    Bytes answer;
    Writer open, claim;
    open.U8(static_cast<uint8_t>(Op::Open)).U32(1);
    claim.U8(static_cast<uint8_t>(Op::ClaimInterface)).U8(0);
    if (fd < 0 || !Exchange(fd, open.Body(), answer, 5000) || Reader(answer).I32() != 0 ||
        !Exchange(fd, claim.Body(), answer, 5000) || Reader(answer).I32() != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

TEST_F(ControlTest, AClientThatSendsWhileItsTransferIsHeldIsSlowedDown)
{
    Create("kind=ccid");
    int fd = ClaimedConnection(service_->Socket());
    ASSERT_GE(fd, 0);
    Writer held;
    held.U8(static_cast<uint8_t>(Op::BulkTransfer)).U8(0x82).U32(64).U32(0).U32(0);
    ASSERT_TRUE(SendMessage(fd, held.Body(), 1000)); // nothing to read: held without a time-out
    long before = ResidentKiB(service_->Pid());

    // Well-formed requests behind the held one, sent as fast as the service takes them.
    Bytes note(65536, 0);
    note[0] = static_cast<uint8_t>(Op::Note);
    Bytes frame = {0x00, 0x00, 0x01, 0x00};
    frame.insert(frame.end(), note.begin(), note.end());
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    size_t sent = 0, at = 0;
    const size_t limit = 64u << 20;
    while (sent < limit) {
        ssize_t k = send(fd, frame.data() + at, frame.size() - at, MSG_NOSIGNAL);
        if (k > 0) {
            sent += static_cast<size_t>(k);
            at = (at + static_cast<size_t>(k)) % frame.size();
            continue;
        }
        pollfd p{fd, POLLOUT, 0};
        if (poll(&p, 1, 300) <= 0)
            break; // the service stopped taking more
    }
    long after = ResidentKiB(service_->Pid());
    RecordProperty("sent_bytes", static_cast<int>(sent));
    RecordProperty("resident_growth_kib", static_cast<int>(after - before));
    EXPECT_LT(sent, 8u << 20) << "the service kept reading a client whose transfer it holds";
    EXPECT_LT(after - before, 16 * 1024) << "resident KiB before " << before << ", after " << after;
    EXPECT_TRUE(control_->Command("list"));

    // The client leaves: its claim goes with it.
    close(fd);
    for (int i = 0; i < 1000 && Counter("claims") != 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_EQ(Counter("claims"), 0);
}

TEST_F(ControlTest, WithoutDescriptorsLeftTheServiceWaitsInsteadOfSpinning)
{
    rlimit few{24, 24};
    rlimit old{};
    ASSERT_EQ(prlimit(service_->Pid(), RLIMIT_NOFILE, &few, &old), 0);
    std::vector<int> clients;
    for (int i = 0; i < 40; ++i) {
        int fd = ConnectService(service_->Socket(), 2000);
        ASSERT_GE(fd, 0);
        clients.push_back(fd);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    long start = CpuTicks(service_->Pid());
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    long used = CpuTicks(service_->Pid()) - start;
    RecordProperty("cpu_ms_in_600_ms", static_cast<int>(used * 1000 / sysconf(_SC_CLK_TCK)));
    EXPECT_LT(used * 1000 / sysconf(_SC_CLK_TCK), 150) << "CPU time in 600 ms, in ms";

    // Once descriptors are free again, the waiting clients are served.
    for (size_t i = 0; i < 30; ++i)
        close(clients[i]);
    Writer list;
    list.U8(static_cast<uint8_t>(Op::Control)).Text("list");
    Bytes answer;
    EXPECT_TRUE(Exchange(clients.back(), list.Body(), answer, 5000)) << "a queued client was not served";
    for (size_t i = 30; i < clients.size(); ++i)
        close(clients[i]);
    prlimit(service_->Pid(), RLIMIT_NOFILE, &old, nullptr);
    EXPECT_TRUE(control_->Command("list"));
}

// ---- hot-plug notices -------------------------------------------------------

// Sends the commands on one connection and reads every answer.
void Pipelined(const std::string &socket, const std::string &command, int times)
{
    int fd = ConnectService(socket);
    ASSERT_GE(fd, 0);
    Writer w;
    w.U8(static_cast<uint8_t>(Op::Control)).Text(command);
    std::thread sender([&] {
        for (int i = 0; i < times; ++i)
            SendMessage(fd, w.Body(), 5000);
    });
    Bytes answer;
    int answered = 0;
    while (answered < times && ReceiveMessage(fd, answer, 5000))
        ++answered;
    sender.join();
    close(fd);
    EXPECT_EQ(answered, times);
}

TEST_F(ControlTest, HotplugNoticesBeyondTheQueueAreReportedAsLost)
{
    uint32_t id = Create("kind=hid2");
    UsbSession usb;
    ASSERT_EQ(usb.registerResult, 0);
    ASSERT_EQ(usb.notices.size(), 1u);
    // 2,050 replugs: 4,100 notices, four more than a context may have waiting.
    Pipelined(service_->Socket(), "replug id=" + std::to_string(id), 2050);
    timeval zero{0, 0};
    EXPECT_EQ(libusb_handle_events_timeout_completed(usb.ctx, &zero, nullptr), LIBUSB_ERROR_OVERFLOW);
    EXPECT_EQ(usb.notices.size(), 1u + 4096u) << "the notices that fitted are still delivered";
    // The loss is reported once; later notices arrive as before. (The
    // departure is of a device this context never saw: its arrival was lost.)
    Ok("replug id=" + std::to_string(id));
    EXPECT_EQ(libusb_handle_events_timeout_completed(usb.ctx, &zero, nullptr), 0);
    ASSERT_EQ(usb.notices.size(), 1u + 4096u + 1u);
    EXPECT_EQ(usb.notices.back().event, LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED);
}

// ---- clients wait for an answer only so long ---------------------------------

// A socket that accepts connections into its queue and never answers.
class SilentService {
public:
    SilentService()
    {
        char name[] = "/tmp/vtoken-s-XXXXXX";
        folder = mkdtemp(name) ? name : "";
        path = folder + "/silent.sock";
        fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
        ready = bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0 && listen(fd, 16) == 0;
    }
    // Closing the socket resets the queued connections: a client still
    // waiting gets an error and the test can end.
    void Close()
    {
        if (fd >= 0)
            close(fd);
        fd = -1;
    }
    ~SilentService()
    {
        Close();
        unlink(path.c_str());
        rmdir(folder.c_str());
    }
    std::string folder, path;
    int fd = -1;
    bool ready = false;
};

// Runs call on another thread; how long it took, or -1 when it had not
// returned after limitMs (then unblock runs before it is waited for).
template <typename Call>
long long TimedCall(Call call, int limitMs, const std::function<void()> &unblock, decltype(call()) &result)
{
    auto start = Clock::now();
    auto future = std::async(std::launch::async, call);
    bool done = future.wait_for(std::chrono::milliseconds(limitMs)) == std::future_status::ready;
    long long took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    if (!done)
        unblock();
    result = future.get();
    return done ? took : -1;
}

TEST(AnswerTimeout, ClientsGiveUpOnAServiceThatDoesNotAnswer)
{
    SilentService silent;
    ASSERT_TRUE(silent.ready);
    setenv("KV_VTOKEN_SOCKET", silent.path.c_str(), 1);
    setenv(kAnswerTimeoutVariable, "300", 1);
    auto unblock = [&] { silent.Close(); };
    int result = 0;

    auto init = [] {
        libusb_context *ctx = nullptr;
        return libusb_init(&ctx);
    };
    long long took = TimedCall(init, 5000, unblock, result);
    EXPECT_GE(took, 250) << "libusb_init";
    EXPECT_NE(result, 0);

    bool ok = true;
    took = TimedCall([&] { return ControlClient(silent.path, 300).Command("list"); }, 5000, unblock, ok);
    EXPECT_GE(took, 250) << "ControlClient";
    EXPECT_FALSE(ok);

    ToolRun run = RunTool({KV_VTOKEN_TOOL_PATH, "--socket", silent.path, "list"},
                          {std::string(kAnswerTimeoutVariable) + "=300"}, 5000);
    EXPECT_EQ(run.status, 1) << "kv-vtoken (-2: killed after 5 s)";
    EXPECT_NE(run.output.find("waited up to 300 ms"), std::string::npos) << run.output;

    unsetenv(kAnswerTimeoutVariable);
    unsetenv("KV_VTOKEN_SOCKET");
}

TEST_F(ControlTest, TransfersWaitForTheirOwnTimeOutPlusTheAnswerTimeOut)
{
    Create("kind=ccid");
    setenv(kAnswerTimeoutVariable, "1000", 1);
    {
        UsbSession usb;
        OpenInterface open(usb.Only(), 0);
        ASSERT_TRUE(open.Ready());
        Bytes in(64);
        int moved = 0, result = 0;
        // Held by the service for its own 1.2 s, longer than the answer time-out.
        auto held = [&] { return libusb_bulk_transfer(open.handle, 0x82, in.data(), 64, &moved, 1200); };
        long long took = TimedCall(
            held, 5000, [] {}, result);
        EXPECT_EQ(result, LIBUSB_ERROR_TIMEOUT);
        EXPECT_GE(took, 1150);

        // A stopped service: the transfer gives up after its 1.2 s and the 1 s.
        pid_t pid = service_->Pid();
        kill(pid, SIGSTOP);
        took = TimedCall(
            held, 6000, [pid] { kill(pid, SIGCONT); }, result);
        kill(pid, SIGCONT);
        EXPECT_GE(took, 2150) << "-1: still waiting after 6 s";
        EXPECT_EQ(result, LIBUSB_ERROR_IO);
        // The connection is closed: an answer arriving late cannot be taken for another one.
        EXPECT_EQ(libusb_claim_interface(open.handle, 0), LIBUSB_ERROR_IO);
    }
    unsetenv(kAnswerTimeoutVariable);
    EXPECT_TRUE(control_->Command("list"));
}

} // namespace
} // namespace vt
