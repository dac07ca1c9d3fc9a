// Named and unnamed mutexes, within one process and against peer processes.
#include "ipc_peer_process.h"
#include "ipc_test_support.h"

#include "runtime/ipc_mutex.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

// Each test drives a mutex in this process while a peer process runs the same calls on the same
// name, because record locks between two handles of one process never conflict. The fixture starts
// the library before a test and releases it afterwards. The peer takes one text command at a time
// and answers with the result as eight hex digits, so "00000000 1" is KV_OK followed by the
// created flag. Ownership between threads is tested with short-lived threads, and many tests end
// by checking that the last close removed the object's file.
class IpcMutexTest : public ::testing::Test {
protected:
    void SetUp() override { KvCommonLibInit(); }
    void TearDown() override { KvCommonLibRelease(); }
};

TEST_F(IpcMutexTest, CreatedFlagTimeoutAndLastCloseAcrossProcesses)
{
    const std::string name = UniqueName("cross");
    const std::string path = ObjectPath(name, kv::kObjectKindMutex);
    BlkMutexTag *mine = nullptr;
    uint32_t created = 0;
    // No process holds this fresh name, so the flag comes back 1; the peer's create of the same
    // name below answers 0.
    ASSERT_EQ(KV_OK, KvMutexCreateEx(name.c_str(), &created, &mine));
    EXPECT_EQ(1u, created);
    struct stat st;
    ASSERT_EQ(0, stat(path.c_str(), &st));
    EXPECT_EQ(3, st.st_size);

    PeerProcess peer;
    ASSERT_TRUE(peer.Started());
    EXPECT_EQ("00000000 0", peer.Ask("mcreate " + name));
    // 4294967295 is the largest uint32_t. The mutex is free, so the wait returns at once and
    // leaves the peer's main thread as owner.
    EXPECT_EQ(KV_OK, peer.AskCode("mwait 4294967295"));

    // A timeout of 0 against the peer's hold answers after one attempt.
    auto start = Clock::now();
    EXPECT_EQ(KV_ERR_TIMEOUT, KvMutexWait(mine, 0));
    EXPECT_LT(ElapsedMs(start), 200);
    EXPECT_EQ(KV_ERR_TIMEOUT, KvMutexWait(mine, 50));

    EXPECT_EQ(KV_OK, peer.AskCode("mrelease"));
    EXPECT_EQ(KV_OK, KvMutexWait(mine, 1000));
    // The roles are now swapped: our hold must shut the peer out just as its hold shut us out.
    EXPECT_EQ(KV_ERR_TIMEOUT, peer.AskCode("mwait 0"));
    EXPECT_EQ(KV_OK, KvMutexRelease(mine));

    // Our close leaves the file to the peer; the peer's last close removes it.
    EXPECT_EQ(KV_OK, KvMutexDestroy(mine));
    EXPECT_TRUE(PathExists(path));
    EXPECT_EQ(KV_OK, peer.AskCode("mdestroy"));
    EXPECT_FALSE(PathExists(path));
}

TEST_F(IpcMutexTest, HolderKilledFreesWaiterAndLeavesNothingToOpen)
{
    const std::string name = UniqueName("killed");
    const std::string path = ObjectPath(name, kv::kObjectKindMutex);
    {
        PeerProcess holder;
        ASSERT_EQ("00000000 1", holder.Ask("mcreate " + name));
        ASSERT_EQ(KV_OK, holder.AskCode("mwait 4294967295"));

        BlkMutexTag *waiter = nullptr;
        // Opened while the holder still lives. This handle keeps the object in use after the kill,
        // so its own close below is the last one and removes the file.
        ASSERT_EQ(KV_OK, KvMutexOpen(name.c_str(), &waiter));
        // The kill must come from a second thread because this one blocks in the wait. The 100 ms
        // sleep gives the wait time to begin, so that a waiter already blocked is what gets freed.
        std::thread killer([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            holder.Kill();
        });
        auto start = Clock::now();
        EXPECT_EQ(KV_OK, KvMutexWait(waiter, KV_WAIT_INFINITE));
        // The limit includes the 100 ms before the kill.
        EXPECT_LT(ElapsedMs(start), 2000);
        // The thread uses holder by reference, so it must end before the block destroys the peer.
        killer.join();
        EXPECT_EQ(KV_OK, KvMutexRelease(waiter));
        EXPECT_EQ(KV_OK, KvMutexDestroy(waiter));
    }
    EXPECT_FALSE(PathExists(path));

    // The only holder died: its file stays, but an open refuses it.
    {
        PeerProcess holder;
        // This time our process opens no handle, so no live process is left to remove the file
        // when the peer dies.
        ASSERT_EQ("00000000 1", holder.Ask("mcreate " + name));
        holder.Kill();
    }
    EXPECT_TRUE(PathExists(path));
    BlkMutexTag *none = nullptr;
    EXPECT_EQ(KV_ERR_NO_OBJECT, KvMutexOpen(name.c_str(), &none));
    // A create finds no live holder and reports created; its close cleans up.
    uint32_t created = 0;
    BlkMutexTag *fresh = nullptr;
    ASSERT_EQ(KV_OK, KvMutexCreateEx(name.c_str(), &created, &fresh));
    EXPECT_EQ(1u, created);
    EXPECT_EQ(KV_OK, KvMutexDestroy(fresh));
    EXPECT_FALSE(PathExists(path));
}

TEST_F(IpcMutexTest, TwoHandlesInOneThreadKeepTheProcessHold)
{
    const std::string name = UniqueName("two handles");
    BlkMutexTag *outer = nullptr;
    BlkMutexTag *inner = nullptr;
    ASSERT_EQ(KV_OK, KvMutexCreate(name.c_str(), &outer));
    ASSERT_EQ(KV_OK, KvMutexCreate(name.c_str(), &inner));
    PeerProcess peer;
    ASSERT_EQ("00000000 0", peer.Ask("mcreate " + name));

    ASSERT_EQ(KV_OK, KvMutexWait(outer, 0));
    // The same thread owns the mutex already, so a wait through the second handle succeeds at once
    // even with a timeout of 0.
    ASSERT_EQ(KV_OK, KvMutexWait(inner, 0));
    ASSERT_EQ(KV_OK, KvMutexRelease(inner));
    // Two waits and one release leave one hold, so the process must still keep the peer out.
    EXPECT_EQ(KV_ERR_TIMEOUT, peer.AskCode("mwait 20"));
    // Closing the inner handle keeps the outer one's hold too.
    ASSERT_EQ(KV_OK, KvMutexDestroy(inner));
    EXPECT_EQ(KV_ERR_TIMEOUT, peer.AskCode("mwait 20"));
    ASSERT_EQ(KV_OK, KvMutexRelease(outer));
    EXPECT_EQ(KV_OK, peer.AskCode("mwait 1000"));
    EXPECT_EQ(KV_OK, peer.AskCode("mrelease"));
    EXPECT_EQ(KV_OK, KvMutexDestroy(outer));
    EXPECT_EQ(KV_OK, peer.AskCode("mdestroy"));
    EXPECT_FALSE(PathExists(ObjectPath(name, kv::kObjectKindMutex)));
}

TEST_F(IpcMutexTest, DestroyReleasesWhatTheThreadHolds)
{
    const std::string name = UniqueName("destroy held");
    BlkMutexTag *mine = nullptr;
    ASSERT_EQ(KV_OK, KvMutexCreate(name.c_str(), &mine));
    PeerProcess peer;
    ASSERT_EQ("00000000 0", peer.Ask("mcreate " + name));
    ASSERT_EQ(KV_OK, KvMutexWait(mine, 0));
    // The second wait makes the hold two deep with no release to follow, so the destroy has to
    // undo both levels before the peer can get in.
    ASSERT_EQ(KV_OK, KvMutexWait(mine, 0));
    ASSERT_EQ(KV_OK, KvMutexDestroy(mine));
    EXPECT_EQ(KV_OK, peer.AskCode("mwait 1000"));
    // The peer also destroys while it holds the mutex, and as the last user it removes the file.
    EXPECT_EQ(KV_OK, peer.AskCode("mdestroy"));
    EXPECT_FALSE(PathExists(ObjectPath(name, kv::kObjectKindMutex)));

    // An unnamed mutex held twice by this thread is released before it is freed.
    BlkMutexTag *local = nullptr;
    ASSERT_EQ(KV_OK, KvMutexCreate("", &local));
    ASSERT_EQ(KV_OK, KvMutexWait(local, 0));
    ASSERT_EQ(KV_OK, KvMutexWait(local, 0));
    EXPECT_EQ(KV_OK, KvMutexDestroy(local));
}

TEST_F(IpcMutexTest, OwnershipIsPerThreadAndRecursive)
{
    // The empty name runs the test on an unnamed mutex, the other on a named one; ownership must
    // behave alike in both.
    for (const char *name : {"", "owner"}) {
        SCOPED_TRACE(name);
        const std::string full = name[0] ? UniqueName(name) : std::string();
        BlkMutexTag *mutex = nullptr;
        // Starts at 7, a value neither case expects, so the 0 checked for the unnamed mutex must
        // have been written by the call.
        uint32_t created = 7;
        ASSERT_EQ(KV_OK, KvMutexCreateEx(full.c_str(), &created, &mutex));
        EXPECT_EQ(name[0] ? 1u : 0u, created);
        ASSERT_EQ(KV_OK, KvMutexWait(mutex, 0));
        ASSERT_EQ(KV_OK, KvMutexWait(mutex, 0));
        KvResult other = 0, otherWait = 0;
        // While this thread holds the mutex two deep, another thread may neither release nor take
        // it. Joining at once makes both results safe to read.
        std::thread([&] {
            other = KvMutexRelease(mutex);
            otherWait = KvMutexWait(mutex, 30);
        }).join();
        EXPECT_NE(KV_OK, other);
        EXPECT_EQ(KV_ERR_TIMEOUT, otherWait);
        EXPECT_EQ(KV_OK, KvMutexRelease(mutex));
        // Two releases match the two waits. Had the other thread's release lowered the count, this
        // one would fail.
        EXPECT_EQ(KV_OK, KvMutexRelease(mutex));
        std::thread([&] {
            otherWait = KvMutexWait(mutex, 0);
            // The thread must give back its own hold, since a destroy from the main thread is
            // refused while another thread owns the mutex.
            if (otherWait == KV_OK)
                KvMutexRelease(mutex);
        }).join();
        EXPECT_EQ(KV_OK, otherWait);
        EXPECT_EQ(KV_OK, KvMutexDestroy(mutex));
    }
}

// A mutex held by a thread that never releases it (here one that ended
// holding it) cannot be destroyed; abandoned, it is freed, and a named one
// no longer holds off other processes, nor a new handle of this process.
TEST_F(IpcMutexTest, AbandonDropsTheHoldOfAThreadThatNeverReleases)
{
    for (const char *name : {"", "abandoned"}) {
        SCOPED_TRACE(name);
        const std::string full = name[0] ? UniqueName(name) : std::string();
        BlkMutexTag *mutex = nullptr;
        ASSERT_EQ(KV_OK, KvMutexCreate(full.c_str(), &mutex));
        PeerProcess peer;
        if (name[0])
            ASSERT_EQ("00000000 0", peer.Ask("mcreate " + full));
        // The join makes sure that the two-deep hold exists, and that its owner has ended, before
        // the destroy is tried.
        std::thread([mutex] {
            KvMutexWait(mutex, 0);
            KvMutexWait(mutex, 0);
        }).join();
        // The caller is not the owner, so the destroy is refused and the handle stays valid for
        // the abandon below; the peer's timeout shows that the hold survived too.
        EXPECT_EQ(KV_ERR_NOT_OWNER, KvMutexDestroy(mutex));
        if (name[0])
            EXPECT_EQ(KV_ERR_TIMEOUT, peer.AskCode("mwait 20"));

        // The handle must not be used after this call. With an unnamed mutex there is nothing
        // further to check.
        ASSERT_EQ(KV_OK, KvMutexAbandon(mutex));
        if (!name[0])
            continue;
        EXPECT_EQ(KV_OK, peer.AskCode("mwait 1000")) << "the process still holds it";
        EXPECT_EQ(KV_OK, peer.AskCode("mrelease"));
        BlkMutexTag *again = nullptr;
        ASSERT_EQ(KV_OK, KvMutexCreate(full.c_str(), &again));
        // A new handle must not inherit the ended thread's hold, or this wait would run into its
        // timeout. The destroy that follows gives up the hold it takes.
        EXPECT_EQ(KV_OK, KvMutexWait(again, 1000));
        EXPECT_EQ(KV_OK, KvMutexDestroy(again));
        EXPECT_EQ(KV_OK, peer.AskCode("mdestroy"));
        EXPECT_FALSE(PathExists(ObjectPath(full, kv::kObjectKindMutex)));
    }
}

TEST_F(IpcMutexTest, BadArgumentsAreRefusedAndChangeNothing)
{
    const std::string name = UniqueName("bad");
    BlkMutexTag *out = nullptr;
    uint32_t created = 0;
    EXPECT_EQ(KV_ERR_PARAM, KvMutexCreate(name.c_str(), nullptr));
    EXPECT_EQ(KV_ERR_PARAM, KvMutexCreateEx(name.c_str(), nullptr, &out));
    EXPECT_EQ(KV_ERR_NOT_SUPPORTED, KvMutexCreate2(1, name.c_str(), &created, &out));
    EXPECT_EQ(KV_ERR_NOT_SUPPORTED, KvMutexOpen2(1, name.c_str(), &out));
    EXPECT_EQ(KV_ERR_PARAM, KvMutexOpen("", &out));
    EXPECT_EQ(KV_ERR_PARAM, KvMutexOpen(nullptr, &out));
    // The name is valid but has no object behind it. The two checks below show that none of the
    // refused calls set the handle or left a file.
    EXPECT_EQ(KV_ERR_NO_OBJECT, KvMutexOpen(name.c_str(), &out));
    EXPECT_EQ(nullptr, out);
    EXPECT_FALSE(PathExists(ObjectPath(name, kv::kObjectKindMutex)));

    BlkMutexTag forged{};
    forged.magic = 0x12345678u;
    BlkMutexTag empty{};
    empty.magic = kMutexMagic;
    uint32_t flag = 0;
    // The cases follow the checks on a handle: null is a bad parameter, a wrong magic a bad
    // handle, and a right magic with nothing behind it invalid data.
    struct Case {
        BlkMutexTag *handle;
        KvResult expected;
    } cases[] = {{nullptr, KV_ERR_PARAM}, {&forged, KV_ERR_HANDLE}, {&empty, KV_ERR_INVALID_DATA}};
    for (const Case &c : cases) {
        EXPECT_EQ(c.expected, KvMutexWait(c.handle, 0));
        EXPECT_EQ(c.expected, KvMutexRelease(c.handle));
        // The forged and empty handles live on the stack, so a refused destroy must not free them.
        EXPECT_EQ(c.expected, KvMutexDestroy(c.handle));
        EXPECT_EQ(c.expected, UnixMtxGetFlag(c.handle, &flag));
    }
    EXPECT_EQ(0x12345678u, forged.magic);

    // Release of a mutex nobody holds: no owner.
    BlkMutexTag *mutex = nullptr;
    ASSERT_EQ(KV_OK, KvMutexCreate(name.c_str(), &mutex));
    EXPECT_EQ(KV_ERR_NOT_OWNER, KvMutexRelease(mutex));
    EXPECT_EQ(KV_OK, UnixMtxGetFlag(mutex, &flag));
    // The flag reads 1 here, with the mutex free and its release just refused.
    EXPECT_EQ(1u, flag);
    EXPECT_EQ(KV_OK, KvMutexDestroy(mutex));
}

} // namespace
