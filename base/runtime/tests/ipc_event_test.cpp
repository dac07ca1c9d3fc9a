// Named and unnamed events over semaphore sets, against peer processes.
#include "ipc_peer_process.h"
#include "ipc_test_support.h"

#include "runtime/ipc_event.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

// Exercises the event calls within this process and against a peer process that is driven by text
// commands such as eopen, ewait and eset. The two sides share nothing but the event's name, so
// each test with a peer passes a fresh name from UniqueName to both. Return codes show the state
// of the signal, while EventSetExists shows whether the semaphore set behind a name is still in
// the system. The fixture keeps the library started around each test body, so a test must close
// its events before it returns.
class IpcEventTest : public ::testing::Test {
protected:
    void SetUp() override { KvCommonLibInit(); }
    void TearDown() override { KvCommonLibRelease(); }
};

TEST_F(IpcEventTest, SignalIsTwoValuedAndAutoReset)
{
    for (const std::string &name : {std::string(), UniqueName("signal")}) {
        SCOPED_TRACE(name);
        BlkEventTag *event = nullptr;
        uint32_t created = 0;
        ASSERT_EQ(KV_OK, KvEventCreateEx(name.c_str(), &created, &event));
        EXPECT_EQ(1u, created);
        EXPECT_EQ(KV_OK, KvEventSet(event));
        // The second set adds nothing: the first wait below takes the one signal, and the second
        // finds none.
        EXPECT_EQ(KV_OK, KvEventSet(event));
        EXPECT_EQ(KV_OK, KvEventWait(event, 0));
        EXPECT_EQ(KV_ERR_TIMEOUT, KvEventWait(event, 0));
        EXPECT_EQ(KV_OK, KvEventSet(event));
        // Reset drops the pending signal, so the next wait times out as if the event had never
        // been set.
        EXPECT_EQ(KV_OK, KvEventReset(event));
        EXPECT_EQ(KV_ERR_TIMEOUT, KvEventWait(event, 0));

        // A positive timeout expires with the system's EAGAIN.
        auto start = Clock::now();
        EXPECT_EQ(11u, KvEventWait(event, 200));
        // The lower bound leaves 10 ms for timer rounding under the 200 ms asked for.
        EXPECT_GE(ElapsedMs(start), 190);
        EXPECT_LT(ElapsedMs(start), 1000);
        EXPECT_EQ(KV_OK, KvEventClose(event));
        if (!name.empty()) {
            EXPECT_FALSE(EventSetExists(name));
        }
    }
}

TEST_F(IpcEventTest, PeerWaitingWithoutLimitWakesOnOurSet)
{
    const std::string name = UniqueName("wake");
    BlkEventTag *event = nullptr;
    ASSERT_EQ(KV_OK, KvEventCreate(name.c_str(), &event));
    PeerProcess peer;
    ASSERT_EQ(KV_OK, peer.AskCode("eopen " + name));
    // The limit is 0xFFFFFFFF, the largest 32-bit value. Send does not wait for a reply, which can
    // come only after the set below.
    peer.Send("ewait 4294967295");
    EXPECT_EQ("", peer.Answer(100)); // still waiting
    auto start = Clock::now();
    ASSERT_EQ(KV_OK, KvEventSet(event));
    EXPECT_EQ(KV_OK, PeerProcess::Code(peer.Answer(2000)));
    EXPECT_LT(ElapsedMs(start), 500);
    // The peer consumed the signal.
    EXPECT_EQ(KV_ERR_TIMEOUT, KvEventWait(event, 0));

    // The peer sets, we wait.
    EXPECT_EQ(KV_OK, peer.AskCode("eset"));
    EXPECT_EQ(KV_OK, KvEventWait(event, 1000));
    EXPECT_EQ(KV_OK, peer.AskCode("eclose"));
    // The peer's close must leave the set alone while our handle is open; our own close, the last
    // one, removes it.
    EXPECT_TRUE(EventSetExists(name));
    EXPECT_EQ(KV_OK, KvEventClose(event));
    EXPECT_FALSE(EventSetExists(name));
}

TEST_F(IpcEventTest, CreatedFlagAcrossProcessesAndKilledCreator)
{
    const std::string name = UniqueName("created");
    {
        PeerProcess first;
        ASSERT_EQ("00000000 1", first.Ask("ecreate " + name));
        BlkEventTag *event = nullptr;
        // Neither 0 nor 1, so the 0 expected below proves that the call wrote the flag.
        uint32_t created = 9;
        ASSERT_EQ(KV_OK, KvEventCreateEx(name.c_str(), &created, &event));
        EXPECT_EQ(0u, created);
        // The creator closes first, so the set has to go with the last user, whoever created it.
        EXPECT_EQ(KV_OK, first.AskCode("eclose"));
        EXPECT_EQ(KV_OK, KvEventClose(event));
        EXPECT_FALSE(EventSetExists(name));
    }
    {
        // A creator that dies with the event signalled leaves a set without users.
        PeerProcess creator;
        ASSERT_EQ("00000000 1", creator.Ask("ecreate " + name));
        ASSERT_EQ(KV_OK, creator.AskCode("eset"));
        creator.Kill();
    }
    BlkEventTag *event = nullptr;
    // The leftover set does not count as an event to open. Creating under the same name reports a
    // new event, and the dead creator's signal must not show through in it.
    EXPECT_EQ(KV_ERR_OPEN, KvEventOpen(name.c_str(), &event));
    uint32_t created = 0;
    ASSERT_EQ(KV_OK, KvEventCreateEx(name.c_str(), &created, &event));
    EXPECT_EQ(1u, created);
    EXPECT_EQ(KV_ERR_TIMEOUT, KvEventWait(event, 0));
    EXPECT_EQ(KV_OK, KvEventClose(event));
    EXPECT_FALSE(EventSetExists(name));
}

TEST_F(IpcEventTest, UnnamedEventsArePrivateAndRemovedOnClose)
{
    BlkEventTag *event = nullptr;
    ASSERT_EQ(KV_OK, KvEventCreate(nullptr, &event));
    // The set's id is read before the close, since the handle may not be used afterwards.
    int set = event->semaphores;
    EXPECT_EQ(1, event->unnamed);
    EXPECT_EQ(KV_OK, KvEventClose(event));
    EXPECT_EQ(-1, semctl(set, 0, GETVAL));
}

TEST_F(IpcEventTest, BadArgumentsAreRefused)
{
    const std::string name = UniqueName("bad");
    BlkEventTag *out = nullptr;
    uint32_t created = 0;
    EXPECT_EQ(KV_ERR_NOT_FOUND, KvEventOpen("", &out));
    EXPECT_EQ(KV_ERR_NOT_FOUND, KvEventOpen(nullptr, &out));
    // A usable name without an event gives a different code from an empty or null name.
    EXPECT_EQ(KV_ERR_OPEN, KvEventOpen(name.c_str(), &out));
    EXPECT_EQ(KV_ERR_PARAM, KvEventOpen(name.c_str(), nullptr));
    EXPECT_EQ(KV_ERR_PARAM, KvEventCreate(name.c_str(), nullptr));
    EXPECT_EQ(KV_ERR_NOT_SUPPORTED, KvEventCreate2(1, name.c_str(), &created, &out));
    EXPECT_EQ(KV_ERR_NOT_SUPPORTED, KvEventOpen2(1, name.c_str(), &out));
    // None of the refused calls may have written a handle or left a set behind.
    EXPECT_EQ(nullptr, out);
    EXPECT_FALSE(EventSetExists(name));

    BlkEventTag forged{};
    forged.magic = 0x1234u;
    // A null handle is a parameter error, while one with the wrong magic is a handle error. The
    // forged one lies on the stack, so the close must refuse it before releasing anything.
    for (BlkEventTag *handle : {static_cast<BlkEventTag *>(nullptr), &forged}) {
        KvResult expected = handle == nullptr ? KV_ERR_PARAM : KV_ERR_HANDLE;
        EXPECT_EQ(expected, KvEventSet(handle));
        EXPECT_EQ(expected, KvEventReset(handle));
        EXPECT_EQ(expected, KvEventWait(handle, 0));
        EXPECT_EQ(expected, KvEventClose(handle));
    }
}

} // namespace
