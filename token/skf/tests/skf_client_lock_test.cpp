// The exclusive device lock across processes, raw commands, and the
// library's start and tear-down as other processes and unloads see them.
#include "client/skf_client.h"
#include "kv_spawn.h"

#include <atomic>
#include <chrono>
#include <dlfcn.h>
#include <functional>
#include <future>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace skfclient {
namespace {

// The helper program on two pipes.
class Helper {
public:
    explicit Helper(const std::vector<std::string> &args)
    {
        int in[2], out[2];
        if (pipe(in) != 0 || pipe(out) != 0)
            return;
        std::vector<std::string> command{SKF_CLIENT_HELPER};
        command.insert(command.end(), args.begin(), args.end());
        pid_ = kvtest::Spawn(command, {{{in[0], 0}, {out[1], 1}}, {in[0], in[1], out[0], out[1]}});
        close(in[0]);
        close(out[1]);
        toChild_ = fdopen(in[1], "w");
        fromChild_ = fdopen(out[0], "r");
    }
    ~Helper()
    {
        if (toChild_)
            fclose(toChild_);
        if (fromChild_)
            fclose(fromChild_);
        if (pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    // The next line of the helper (without its newline), or "" at its end.
    std::string Line()
    {
        char line[256];
        if (!fromChild_ || !fgets(line, sizeof(line), fromChild_))
            return "";
        line[strcspn(line, "\n")] = '\0';
        return line;
    }
    void Send(const char *line)
    {
        fputs(line, toChild_);
        fflush(toChild_);
    }
    int Exit()
    {
        int status = 0;
        waitpid(pid_, &status, 0);
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

private:
    pid_t pid_ = -1;
    FILE *toChild_ = nullptr;
    FILE *fromChild_ = nullptr;
};

class SkfLocking : public SkfClientTest {};

TEST_F(SkfLocking, LockDevHoldsTheTokenAgainstOtherProcesses)
{
    uint32_t t2 = CreateType2();
    Plug(t2);
    DEVHANDLE dev = Connect(UpperName(1));
    Helper holder({"hold", UpperName(1)});
    ASSERT_EQ("locked 00000000", holder.Line());
    EXPECT_EQ("own-call 00000000", holder.Line()) << "the holder's own calls run";

    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(SAR_TIMEOUTERR, F().LockDev(dev, 100));
    auto waited =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    EXPECT_GE(waited.count(), 90);
    EXPECT_LT(waited.count(), 5000);

    holder.Send("go\n");
    EXPECT_EQ("thread-before-unlock 0", holder.Line())
        << "another thread of the holder ran while it held the token";
    EXPECT_EQ("unlocked", holder.Line());
    EXPECT_EQ(0, holder.Exit());

    // Free again: this process takes it, and its own calls still run.
    ASSERT_EQ(SAR_OK, F().LockDev(dev, 1000));
    DEVINFO info;
    EXPECT_EQ(SAR_OK, F().GetDevInfo(dev, &info));
    EXPECT_EQ(SAR_OK, F().UnlockDev(dev));
    EXPECT_EQ(SAR_INVALIDHANDLEERR, F().UnlockDev(nullptr));
    EXPECT_EQ(SAR_OK, F().DisConnectDev(dev));
}

// A token plugged after this process last listed, held by another process:
// the list that finds it waits for that process to let go and attaches it
// then. Meanwhile a list of another thread neither waits nor shows it, the
// token cannot be connected, and its arrival is delivered once.
TEST_F(SkfLocking, ATokenHeldByAnotherProcessHoldsUpOnlyTheListThatAttachesIt)
{
    constexpr auto kBound = std::chrono::seconds(60);
    TakeEvents();
    uint32_t t2 = CreateType2();
    Ok("plug id=" + std::to_string(t2));
    Helper holder({"hold-first"});
    const std::string device = holder.Line();
    ASSERT_EQ(0u, device.rfind("device ", 0)) << device;
    const std::string name = device.substr(7);
    ASSERT_EQ("locked 00000000", holder.Line());
    ASSERT_EQ("own-call 00000000", holder.Line());

    std::atomic<pid_t> attacherTid{0};
    struct OtherList {
        std::vector<std::string> names;
        ULONG connectRc = 0;
    };
    std::future<std::vector<std::string>> attacher;
    std::future<OtherList> other;
    bool released = false;
    auto release = [&] {
        if (!released)
            holder.Send("go\n");
        released = true;
    };
    // Whatever fails, the holder lets go before the lists are waited for.
    struct AtEnd {
        std::function<void()> run;
        ~AtEnd() { run(); }
    } atEnd{release};

    attacher = std::async(std::launch::async, [&] {
        attacherTid = pid_t(syscall(SYS_gettid));
        return DeviceNames();
    });
    // Its rescan found the token new and waits for the other process's lock.
    auto until = std::chrono::steady_clock::now() + kBound;
    while (std::chrono::steady_clock::now() < until &&
           attacher.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready &&
           !(attacherTid.load() && ThreadSyscall(attacherTid.load()) == SYS_fcntl)) {
    }
    ASSERT_EQ(SYS_fcntl, ThreadSyscall(attacherTid.load())) << "the list did not wait for the held token";

    other = std::async(std::launch::async, [&] {
        OtherList seen;
        seen.names = DeviceNames();
        std::string copy = name;
        DEVHANDLE dev = nullptr;
        seen.connectRc = F().ConnectDev(&copy[0], &dev);
        if (seen.connectRc == SAR_OK)
            F().DisConnectDev(dev);
        return seen;
    });
    ASSERT_EQ(std::future_status::ready, other.wait_for(kBound))
        << "another thread's list waited for the token another process holds";
    OtherList seen = other.get();
    EXPECT_TRUE(seen.names.empty()) << seen.names.size() << " listed before the attach";
    EXPECT_EQ(SAR_KV_NO_SUCH_DEVICE, seen.connectRc);
    EXPECT_NE(std::future_status::ready, attacher.wait_for(std::chrono::milliseconds(0)));

    release();
    EXPECT_EQ("thread-before-unlock 0", holder.Line());
    EXPECT_EQ("unlocked", holder.Line());
    EXPECT_EQ(0, holder.Exit());
    ASSERT_EQ(std::future_status::ready, attacher.wait_for(kBound)) << "not attached after the holder let go";
    EXPECT_EQ(std::vector<std::string>{name}, attacher.get());
    const uint32_t slot = uint32_t(strtoul(name.c_str() + 7, nullptr, 16));
    EXPECT_EQ(std::vector<std::string>{"1 " + LowerName(slot)}, TakeEvents());
}

TEST_F(SkfLocking, TransmitSendsTheCommandUnchanged)
{
    uint32_t t2 = CreateType2();
    Plug(t2);
    DEVHANDLE dev = Connect(UpperName(1));
    ClearCommands(t2);
    // Eight random bytes, asked for plainly.
    BYTE command[] = {0x80, 0x50, 0x00, 0x00, 0x08};
    BYTE answer[64];
    ULONG len = sizeof(answer);
    ASSERT_EQ(SAR_OK, F().Transmit(dev, command, sizeof(command), answer, &len));
    EXPECT_TRUE(len == 8 || (len == 10 && answer[8] == 0x90 && answer[9] == 0x00)) << len;
    bool seen = false;
    for (const std::string &line : Commands(t2))
        seen = seen || line.find("8050000008") != std::string::npos;
    EXPECT_TRUE(seen) << "the token saw the command as it was sent";

    // A command the token takes only inside its secure channel: 6982.
    BYTE refused[] = {0x80, 0x10, 0x00, 0x00, 0x00};
    len = sizeof(answer);
    EXPECT_EQ(SAR_KV_SECURITY_STATUS, F().Transmit(dev, refused, sizeof(refused), answer, &len));
    EXPECT_EQ(SAR_INVALIDPARAMERR, F().Transmit(dev, nullptr, 0, answer, &len));
    EXPECT_EQ(SAR_INVALIDHANDLEERR, F().Transmit(nullptr, command, sizeof(command), answer, &len));
    EXPECT_EQ(SAR_OK, F().DisConnectDev(dev));
}

TEST_F(SkfLocking, ForkedChildThatExitsLeavesTheHandlesWorking)
{
    uint32_t t1 = CreateType1();
    Plug(t1);
    DEVHANDLE dev = Connect(UpperName(1));
    pid_t child = fork();
    if (child == 0) {
        // The child unloads the library (its unload handler runs here) and
        // ends without the leak report of a copy of its parent's threads.
        dlclose(library_->module);
        _exit(0);
    } // runs the library's unload handlers in the child
    ASSERT_GT(child, 0);
    int status = 0;
    ASSERT_TRUE(kvtest::WaitOrKill(child, &status, 30000)) << "the forked child did not end";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    DEVINFO info;
    EXPECT_EQ(SAR_OK, F().GetDevInfo(dev, &info));
    EXPECT_EQ(SAR_OK, F().DisConnectDev(dev));
}

TEST_F(SkfLocking, TenLoadAndUnloadCyclesWithAConnectedDevice)
{
    uint32_t t2 = CreateType2();
    Plug(t2);
    Helper cycles({"cycles", "10", UpperName(1)});
    for (int i = 0; i < 10; ++i)
        EXPECT_EQ("cycle " + std::to_string(i) + " mapped-after-unload 0", cycles.Line());
    EXPECT_EQ(0, cycles.Exit()) << "the helper reports leaks and errors through its exit status";
}

} // namespace
} // namespace skfclient
