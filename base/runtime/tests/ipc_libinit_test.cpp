// Reference-counted start and release of the library copy.
#include "ipc_test_support.h"

#include "runtime/ipc_file_table.h"
#include "runtime/kv_thread_registry.h"
#include "thread_freezer.h"

#include "kv_registration_cleanup.h"
#include "kv_under_tsan.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

namespace {

// The platform start registers the file table; the platform finish removes
// the registration, after which this copy has no table.
bool PlatformStarted() { return kv::SHFileDataInit(0) != nullptr; }

TEST(IpcLibInit, StartAndFinishRunOncePerOutermostPair)
{
    ASSERT_EQ(KV_OK, KvCommonLibInit());
    ASSERT_TRUE(PlatformStarted());
    kv::BlkSHFileDataTag *table = kv::SHFileDataInit(0);
    ASSERT_EQ(KV_OK, KvCommonLibInit());
    EXPECT_EQ(table, kv::SHFileDataInit(0)); // the second start made no new table
    EXPECT_EQ(KV_OK, KvCommonLibRelease());
    EXPECT_TRUE(PlatformStarted());
    EXPECT_EQ(KV_OK, KvCommonLibRelease());
    EXPECT_FALSE(PlatformStarted());
    EXPECT_EQ(0xFFFFFFFFu, KvCommonLibRelease());
    EXPECT_FALSE(PlatformStarted());
}

TEST(IpcLibInit, ConcurrentStartsAndReleasesEndAtZero)
{
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([] {
            for (int i = 0; i < 20; ++i) {
                KvCommonLibInit();
                KvCommonLibRelease();
            }
        });
    }
    for (std::thread &t : threads)
        t.join();
    EXPECT_EQ(0xFFFFFFFFu, KvCommonLibRelease());
    EXPECT_FALSE(PlatformStarted());
}

// A forked child inherits the parent's start but none of the locks behind
// it. Starting in the child gives it a table of its own, in which a named
// mutex the parent holds is held; releasing in a child that did not start
// leaves the parent's registration alone. The parent goes on unharmed.
TEST(IpcLibInit, AForkedChildStartsAfreshAndLeavesTheParentsStartAlone)
{
    enum Failure { kStartFailed = 1, kParentTable = 2, kGotParentsMutex = 4, kReleasedParents = 8 };
    for (bool startInChild : {true, false}) {
        SCOPED_TRACE(startInChild);
        ASSERT_EQ(KV_OK, KvCommonLibInit());
        kv::BlkSHFileDataTag *parentTable = kv::SHFileDataInit(0);
        ASSERT_NE(nullptr, parentTable);
        const std::string name = UniqueName("fork mutex");
        BlkMutexTag *mutex = nullptr;
        ASSERT_EQ(KV_OK, KvMutexCreate(name.c_str(), &mutex));
        ASSERT_EQ(KV_OK, KvMutexWait(mutex, 0));

        pid_t child = fork();
        ASSERT_NE(-1, child);
        if (child == 0) {
            int failures = 0;
            if (startInChild) {
                if (KvCommonLibInit() != KV_OK)
                    failures |= kStartFailed;
                if (kv::SHFileDataInit(0) == parentTable)
                    failures |= kParentTable;
                BlkMutexTag *own = nullptr;
                if (KvMutexCreate(name.c_str(), &own) == KV_OK && KvMutexWait(own, 0) == KV_OK)
                    failures |= kGotParentsMutex;
                if (KvCommonLibRelease() != KV_OK)
                    failures |= kStartFailed;
            } else if (KvCommonLibRelease() != 0xFFFFFFFFu) {
                failures |= kReleasedParents;
            }
            _exit(failures);
        }
        int status = 0;
        ASSERT_EQ(child, waitpid(child, &status, 0));
        kvtest::RemoveRegistrationOf(child);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(0, WEXITSTATUS(status));

        EXPECT_EQ(parentTable, kv::SHFileDataInit(0));
        EXPECT_EQ(KV_OK, KvMutexRelease(mutex));
        EXPECT_EQ(KV_OK, KvMutexDestroy(mutex));
        EXPECT_EQ(KV_OK, KvCommonLibRelease());
        EXPECT_FALSE(PlatformStarted());
    }
}

// Waits for the child to end, up to timeoutMs; its wait status, or -1 when
// it had not ended (it is killed then).
int EndOfChild(pid_t child, int timeoutMs)
{
    const int fd = static_cast<int>(syscall(SYS_pidfd_open, child, 0));
    pollfd ended = {fd, POLLIN, 0};
    const bool inTime = fd >= 0 && poll(&ended, 1, timeoutMs) == 1;
    if (fd >= 0)
        close(fd);
    if (!inTime)
        kill(child, SIGKILL);
    int status = 0;
    waitpid(child, &status, 0);
    kvtest::RemoveRegistrationOf(child);
    return inTime ? status : -1;
}

// A child's bound: minutes, so that a loaded machine makes it slow, never failed.
constexpr int kChildBoundMs = 120000;

// What a child does with the library: starts it, takes a named mutex of its
// own, opens a shared block and releases it. 0, or the step that failed.
int StartUseAndRelease(const std::string &name)
{
    if (KvCommonLibInit() != KV_OK)
        return 1;
    BlkMutexTag *mutex = nullptr;
    if (KvMutexCreate(name.c_str(), &mutex) != KV_OK || KvMutexWait(mutex, 0) != KV_OK ||
        KvMutexRelease(mutex) != KV_OK || KvMutexDestroy(mutex) != KV_OK)
        return 2;
    BlkShareMemTag *block = nullptr;
    if (KvShareMemOpen(name.c_str(), 64, &block) != KV_OK || KvShareMemClose(block) != KV_OK)
        return 3;
    return KvCommonLibRelease() == KV_OK ? 0 : 4;
}

// Children forked while another thread starts and releases the library (its
// first start and last release, with named objects in between), that thread
// stopped wherever it is at the fork: whatever it was changing (the count,
// the table and its registration, the presence block, their locks), each
// child starts the library afresh, uses it, releases it and ends.
TEST(IpcLibInit, AChildForkedAtAnyPointOfAnotherThreadsStartOrReleaseStartsAfresh)
{
    constexpr int kForks = 100;
    const std::string name = UniqueName("fork beside start");
    kvtest::ThreadFreezer freezer;
    std::atomic<bool> stop{false};
    std::thread cycler([&] {
        while (!stop) {
            KvCommonLibInit();
            BlkMutexTag *mutex = nullptr;
            if (KvMutexCreate(name.c_str(), &mutex) == KV_OK)
                KvMutexDestroy(mutex);
            BlkShareMemTag *block = nullptr;
            if (KvShareMemOpen(name.c_str(), 64, &block) == KV_OK)
                KvShareMemClose(block);
            KvCommonLibRelease();
        }
    });
    std::minstd_rand random(static_cast<uint32_t>(getpid()));
    int failed = 0, hung = 0;
    for (int forked = 0; forked < kForks;) {
        // A point of the cycle of its own for each child.
        for (uint32_t spin = random() % 20000; spin > 0; --spin)
            std::atomic_signal_fence(std::memory_order_seq_cst);
        if (!freezer.Freeze(cycler.native_handle()))
            continue;
        const pid_t child = fork();
        if (child == 0)
            _exit(StartUseAndRelease(name + " child"));
        freezer.Thaw();
        ASSERT_NE(-1, child);
        ++forked;
        const int status = EndOfChild(child, kChildBoundMs);
        if (status == -1)
            ++hung;
        else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
            ++failed;
    }
    stop = true;
    cycler.join();
    EXPECT_EQ(0, hung) << "children that never ended, of " << kForks;
    EXPECT_EQ(0, failed) << "children that failed or crashed, of " << kForks;
    EXPECT_EQ(0xFFFFFFFFu, KvCommonLibRelease()) << "the cycles left a start";
}

long EndAtOnce(void *) { return 0; }

// A child forked while another thread starts a thread of the library (holding
// the registry of its threads) starts and joins threads of its own.
TEST(IpcLibInit, AChildForkedWhileAnotherThreadStartsOneStartsItsOwn)
{
    if (kvtest::kUnderThreadSanitizer)
        GTEST_SKIP() << "ThreadSanitizer starts no thread in a child forked beside other threads";
    std::mutex gate;
    std::condition_variable changed;
    bool holding = false, done = false;
    std::thread starter([&] {
        kv::ThreadRegistryLock();
        std::unique_lock<std::mutex> lock(gate);
        holding = true;
        changed.notify_all();
        changed.wait(lock, [&] { return done; });
        kv::ThreadRegistryUnlock();
    });
    {
        std::unique_lock<std::mutex> lock(gate);
        changed.wait(lock, [&] { return holding; });
    }
    const pid_t child = fork();
    if (child == 0) {
        BlkThreadTag *thread = nullptr;
        _exit(KvThreadBegin(EndAtOnce, nullptr, &thread) == KV_OK && KvThreadEnd(thread) == KV_OK ? 0 : 1);
    }
    {
        std::lock_guard<std::mutex> lock(gate);
        done = true;
        changed.notify_all();
    }
    starter.join();
    ASSERT_NE(-1, child);
    const int status = EndOfChild(child, kChildBoundMs);
    EXPECT_NE(-1, status) << "the child waits for the registry its parent's thread held";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

} // namespace
