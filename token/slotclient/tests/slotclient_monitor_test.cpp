// The control library's build of the client against the test variant of
// the token library on the virtual token: the monitor thread reports tokens
// plugged and unplugged, stops promptly, and leaves no slot locked.
#include "client_test_support.h"
#include "kvslotclient.h"
#include "vtoken_fixture.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

namespace {

using namespace clienttest;

class SlotClientMonitor : public vt::VtokenTest {};

TEST_F(SlotClientMonitor, PlugAndUnplugReachTheCallbackOnTheMonitorThread)
{
    // A process that waits, then locks every slot right after this one stops.
    int toChild[2], fromChild[2];
    ASSERT_EQ(0, pipe(toChild));
    ASSERT_EQ(0, pipe(fromChild));
    pid_t pid = fork();
    if (pid == 0) {
        // Without the parent's end open here, a parent that failed early ends the wait.
        close(toChild[1]);
        char go = 0;
        if (read(toChild[0], &go, 1) != 1)
            _exit(2);
        uint32_t ok = XSlotLibInit(KV_SLOTCLIENT_RECORDING_LIB, 0, nullptr) == KV_OK;
        uint32_t ids[32], count = 32;
        ok = ok && XSlotList(1, ids, &count) == KV_OK && count == 1;
        for (uint32_t i = 0; ok && i < count; ++i)
            ok = XSlotLockTimeout(ids[i], 100) == KV_OK && XSlotUnlock(ids[i]) == KV_OK;
        XSlotLibFinal();
        ssize_t w = write(fromChild[1], &ok, sizeof ok);
        _exit(w == sizeof ok ? 0 : 3);
    }

    ASSERT_EQ(KV_OK, XSlotLibInit(KV_SLOTCLIENT_RECORDING_LIB, 1, OnEvent));
    uint32_t token = Create("kind=hid2 pid=0xC10F ports=1");
    Seen seen{};
    int64_t ms = WaitForEvent(1, &seen);
    printf("event 1 after %lld ms\n", (long long)ms);
    ASSERT_GE(ms, 0);
    EXPECT_LT(ms, 1500);
    EXPECT_NE(std::this_thread::get_id(), seen.thread);
    uint32_t slot = seen.slot;

    Ok("unplug id=" + std::to_string(token));
    ms = WaitForEvent(2, &seen);
    ASSERT_GE(ms, 0);
    EXPECT_EQ(slot, seen.slot);
    Ok("plug id=" + std::to_string(token));
    ASSERT_GE(WaitForEvent(1, &seen), 0);

    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(KV_OK, XSlotLibFinal());
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1500));
    ASSERT_EQ(1, write(toChild[1], "g", 1));
    uint32_t childOk = 0;
    EXPECT_EQ((ssize_t)sizeof childOk, read(fromChild[0], &childOk, sizeof childOk));
    EXPECT_EQ(1u, childOk);
    int status = -1;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    for (int fd : {toChild[0], toChild[1], fromChild[0], fromChild[1]})
        close(fd);
}

// The test build's token library as it is: no token is plugged here.
TEST_F(SlotClientMonitor, LoadSlotApiStartsTheTokenLibraryWithoutAThread)
{
    int before = ThreadCount();
    ASSERT_EQ(KV_OK, LoadSlotApi());
    EXPECT_EQ(before, ThreadCount());
    uint32_t ids[32], count = 32;
    EXPECT_EQ(KV_OK, XSlotList(0, ids, &count));
    EXPECT_EQ(32u, count);
    EXPECT_EQ(KV_OK, FreeSlotApi());
    EXPECT_EQ(KV_ERR_CLIENT_NOT_STARTED, XSlotList(0, ids, &count));
}

} // namespace
