/*
 * Runs the token service as a child process in a temporary folder and gives each test a control
 * client connected to it. The constructor makes the folder, derives the socket path and calls
 * Start, which forks, executes the service and polls it with "list" until it answers. pid_ carries
 * the state: it is positive while a child is owned and -1 once that child has been reaped. SetUp
 * publishes the socket through KV_VTOKEN_SOCKET, and TearDown releases the client before the
 * service.
 */
#include "vtoken_fixture.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <ftw.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace vt {

namespace {

constexpr int kStartSeconds = 120;

// nftw stops at the first non-zero return, so a failed removal ends the walk.
int RemoveEntry(const char *path, const struct stat *, int, struct FTW *) { return std::remove(path); }

// Polls about once a millisecond, so ms is a lower bound on the wait. A true result also means the
// child has been reaped.
bool WaitExit(pid_t pid, int ms)
{
    for (int i = 0; i < ms; ++i) {
        int status;
        if (waitpid(pid, &status, WNOHANG) == pid)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

} // namespace

ServiceProcess::ServiceProcess()
{
    char folder[] = "/tmp/vtoken-XXXXXX";
    // On failure folder_ stays empty and pid_ stays -1, so Running() is false and the destructor
    // removes nothing.
    if (!mkdtemp(folder))
        return;
    folder_ = folder;
    socket_ = folder_ + "/service.sock";
    Start();
}

bool ServiceProcess::Start()
{
    pid_t pid = fork();
    if (pid < 0)
        return false;
    if (pid == 0) {
        // The service dies with the test, even when the test crashes.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        int devnull = open("/dev/null", O_RDWR);
        dup2(devnull, 0);
        dup2(devnull, 1);
        // execl returns only on failure. _exit then ends the child without running the exit
        // handlers copied from the test process.
        execl(KV_VTOKEND_PATH, "kv-vtokend", "--socket", socket_.c_str(), static_cast<char *>(nullptr));
        _exit(127);
    }
    pid_ = pid;
    // Ready once it answers. A loaded machine may take many seconds to start
    // it: the bound only ends the wait for a service that hangs.
    ControlClient probe(socket_);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(kStartSeconds);
    while (std::chrono::steady_clock::now() < until) {
        if (probe.Command("list"))
            return true;
        int status;
        // A service that died early ends the wait at once instead of after 120 seconds. It is
        // reaped here, so pid_ is reset to keep Stop from signalling a reused process number.
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    Stop();
    return false;
}

void ServiceProcess::Stop()
{
    if (pid_ <= 0)
        return;
    // The answer is ignored: a service that cannot reply is killed after the wait, and the
    // blocking waitpid then reaps it.
    ControlClient(socket_).Command("shutdown");
    if (!WaitExit(pid_, 3000)) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    pid_ = -1;
}

int ServiceProcess::WaitForExit()
{
    if (pid_ <= 0)
        return -1;
    int status = 0;
    if (waitpid(pid_, &status, 0) != pid_)
        return -1;
    pid_ = -1;
    // This is the raw wait status; read it with WIFEXITED, WTERMSIG and the like.
    return status;
}

ServiceProcess::~ServiceProcess()
{
    Stop();
    // FTW_DEPTH visits the contents before their folder, which must be empty to be removed;
    // FTW_PHYS keeps the walk from following symbolic links.
    if (!folder_.empty())
        nftw(folder_.c_str(), RemoveEntry, 8, FTW_DEPTH | FTW_PHYS);
}

void VtokenTest::SetUp()
{
    service_ = std::make_unique<ServiceProcess>();
    ASSERT_TRUE(service_->Running()) << "token service did not start";
    setenv("KV_VTOKEN_SOCKET", service_->Socket().c_str(), 1);
    control_ = std::make_unique<ControlClient>(service_->Socket());
}

void VtokenTest::TearDown()
{
    control_.reset();
    service_.reset();
    unsetenv("KV_VTOKEN_SOCKET");
}

std::vector<std::string> VtokenTest::Ok(const std::string &command)
{
    std::vector<std::string> lines;
    std::string error;
    EXPECT_TRUE(control_->Command(command, &lines, &error)) << command << ": " << error;
    return lines;
}

uint32_t VtokenTest::Create(const std::string &args)
{
    std::string error;
    uint32_t id = control_->Create(args, &error);
    EXPECT_NE(id, 0u) << args << ": " << error;
    return id;
}

long long VtokenTest::Counter(const std::string &name)
{
    auto counters = control_->Counters();
    auto it = counters.find(name);
    EXPECT_NE(it, counters.end()) << name;
    return it == counters.end() ? -1 : it->second;
}

} // namespace vt
