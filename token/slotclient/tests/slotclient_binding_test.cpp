// The control library's build of the client against a stand-in token
// library: binding, the use count, the forwarders and the start-up lock.
#include "kvslotclient.h"
#include "slot_standin.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <thread>

namespace {

// Calls a forwarder with zeroed arguments.
template <typename R, typename... A> R CallWithZeros(R (*fn)(A...)) { return fn(A{}...); }

SlotStandinState *Standin()
{
    void *module = dlopen(KV_SLOTCLIENT_STANDIN, RTLD_NOW | RTLD_NOLOAD);
    auto get =
        module ? reinterpret_cast<PFN_SlotStandinState>(dlsym(module, "SlotStandinGetState")) : nullptr;
    if (module)
        dlclose(module);
    return get ? get() : nullptr;
}

TEST(SlotClientBinding, ForwardersBeforeStartAndAMissingLibrary)
{
#define CHECK_NOT_STARTED_Fwd(name) EXPECT_EQ(KV_ERR_CLIENT_NOT_STARTED, CallWithZeros(X##name)) << #name;
#define CHECK_NOT_STARTED_NoFwd(name)
#define CHECK_NOT_STARTED(n, name, ret, params, args, client, state) CHECK_NOT_STARTED_##client(name)
    // Makes one check for each table entry marked Fwd; NoFwd entries have no X function and expand
    // to nothing.
    KV_SLOT_FUNCTIONS(CHECK_NOT_STARTED)
#undef CHECK_NOT_STARTED
    EXPECT_EQ(KV_ERR_CLIENT_NOT_STARTED, XSlotUiVerifyPinDefaultMode(1, 1, 3));
    EXPECT_EQ(KV_OK, XSlotLibFinal());
    // A failed load leaves the table's size word at 0, so the next forwarder still answers that
    // the client is not started.
    EXPECT_EQ(KV_ERR_CLIENT_NO_LIBRARY, XSlotLibInit("/nonexistent/libKvTOLVEN.so", 0, nullptr));
    EXPECT_EQ(KV_ERR_CLIENT_NOT_STARTED, XSlotGetEvent(1, nullptr));
}

TEST(SlotClientBinding, ShortTableUseCountAndPresets)
{
    ASSERT_EQ(KV_OK, XSlotLibInit(KV_SLOTCLIENT_STANDIN, 0, nullptr));
    SlotStandinState *s = Standin();
    ASSERT_NE(nullptr, s);
    uint32_t initsBefore = s->inits, finalsBefore = s->finals;
    ASSERT_EQ(KV_OK, XSlotLibInit(KV_SLOTCLIENT_STANDIN, 0, nullptr));
    EXPECT_EQ(initsBefore, s->inits);

    // Places beyond the stand-in's table are empty.
#define CHECK_PLACE_Fwd(n, name)                                          \
    if (n > SLOT_STANDIN_LAST_PLACE) {                                    \
        EXPECT_EQ(KV_ERR_SLOT_NO_PLACE, CallWithZeros(X##name)) << #name; \
    }
#define CHECK_PLACE_NoFwd(n, name)
#define CHECK_PLACE(n, name, ret, params, args, client, state) CHECK_PLACE_##client(n, name)
    KV_SLOT_FUNCTIONS(CHECK_PLACE)
#undef CHECK_PLACE
    EXPECT_EQ(KV_ERR_SLOT_NO_PLACE, XSlotGetInfo(1, nullptr));

    BlkTokenInfoTag info = {};
    info.u4Size = 392;
    info.u4Version = 0;
    EXPECT_EQ(KV_OK, XSlotGetTokenInfo(3, &info));
    EXPECT_EQ(588u, s->infoSize);
    EXPECT_EQ(2u, s->infoVersion);
    EXPECT_EQ(KV_OK, XSlotUiVerifyPinDefaultMode(4, 1, 3));
    EXPECT_EQ(4u, s->pinSlot);
    EXPECT_EQ(1u, s->pinType);
    EXPECT_EQ(0u, s->mode.u4Mode);
    EXPECT_EQ(3u, s->mode.u4Operation);

    // The count goes from 2 to 1 here, so the table stays bound; the second stop takes it to 0 and
    // calls the library's stop once.
    EXPECT_EQ(KV_OK, XSlotLibFinal());
    EXPECT_EQ(finalsBefore, s->finals);
    EXPECT_EQ(KV_OK, XSlotGetTokenInfo(3, &info));
    EXPECT_EQ(KV_OK, XSlotLibFinal());
    EXPECT_EQ(finalsBefore + 1, s->finals);
    EXPECT_EQ(KV_ERR_CLIENT_NOT_STARTED, XSlotGetTokenInfo(3, &info));
    EXPECT_EQ(KV_OK, XSlotLibFinal());
}

void NoEvents(uint32_t, uint32_t) {}

TEST(SlotClientBinding, ACallbackRegistersAndStartsTheMonitor)
{
    ASSERT_EQ(KV_OK, XSlotLibInit(KV_SLOTCLIENT_STANDIN, 6, NoEvents));
    SlotStandinState *s = Standin();
    ASSERT_NE(nullptr, s);
    EXPECT_EQ(6u, s->callbackNumber);
    EXPECT_EQ(1u, s->callbackFlag);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(KV_OK, XSlotLibFinal());
    // The monitor sleeps 200 ms between passes and is joined by the last stop, so a stop request
    // that went unnoticed would show as a delay here.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
}

TEST(SlotClientBinding, AChildForkedWhileTheParentHeldTheStartUpLockCanStart)
{
    ASSERT_EQ(KV_OK, XSlotLibInit(KV_SLOTCLIENT_STANDIN, 0, nullptr));
    SlotStandinState *s = Standin();
    ASSERT_NE(nullptr, s);
    // With the count back at 0, the start below has to call the library's own start again instead
    // of just counting.
    ASSERT_EQ(KV_OK, XSlotLibFinal());

    // The next start waits inside the library's start-up, holding the lock.
    __atomic_store_n(&s->holdInit, 1, __ATOMIC_SEQ_CST);
    std::atomic<KvResult> parentRc{1};
    std::thread starter([&] { parentRc = XSlotLibInit(KV_SLOTCLIENT_STANDIN, 0, nullptr); });
    while (!__atomic_load_n(&s->inInit, __ATOMIC_SEQ_CST))
        usleep(1000);
    // Only the forking thread exists in the child, yet the lock word it inherits holds the
    // parent's process id, which nobody there will release.
    pid_t pid = fork();
    if (pid == 0) {
        __atomic_store_n(&s->holdInit, 0, __ATOMIC_SEQ_CST);
        // The child's first try finds a foreign process id, clears the word and fails; after the
        // 10 ms sleep the next try takes the lock.
        KvResult rc = XSlotLibInit(KV_SLOTCLIENT_STANDIN, 0, nullptr);
        if (rc == KV_OK)
            rc = XSlotLibFinal();
        // Leaves without running the parent's exit handlers or the rest of the tests in the child.
        _exit(rc == KV_OK ? 0 : 1);
    }
    int status = -1;
    ASSERT_EQ(pid, waitpid(pid, &status, 0));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    // Released only after the child has ended, so the parent held the lock throughout the child's
    // start.
    __atomic_store_n(&s->holdInit, 0, __ATOMIC_SEQ_CST);
    starter.join();
    EXPECT_EQ(KV_OK, parentRc.load());
    EXPECT_EQ(KV_OK, XSlotLibFinal());
}

} // namespace
