// The model under concurrent use: tokens plugged and unplugged in a loop
// (events on the monitor thread, never inside another thread's call) while
// one thread walks the tree nodes under the lock and another runs token
// operations. Also run by scripts/tsan; the
// virtual token shows no open handle after Final. Final ends promptly when
// the token stops answering while another thread is in a card command.
#include "library_fixture.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <condition_variable>
#include <memory>

namespace {

using namespace korvane;
using namespace mgrtest;

class ThreadsTest : public LibraryTest {};

TEST_F(ThreadsTest, PlugUnplugWalkAndOperate)
{
    uint32_t first = NewType2(), second = NewType2();
    CertSpec spec;
    spec.subject = {{"CN", "Walker"}};
    PutCert(first, "c1", 2, spec);
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> walks{0}, operations{0};

    std::thread walker([&] {
        while (!stop) {
            ASSERT_EQ(KV_OK, handler_->Lock(KV_WAIT_INFINITE));
            for (int32_t i = 0; i < handler_->NodeCount(); ++i) {
                const BlkDeviceNodeTag &node = handler_->Nodes()[i];
                EXPECT_NE(nullptr, node.pDevice);
                for (const BlkCertNodeTag &cert : node.blkCerts) {
                    if (cert.pCert) {
                        EXPECT_NE(0u, cert.pCert->GetKeySpec());
                    }
                }
            }
            handler_->Unlock();
            ++walks;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    std::thread worker([&] {
        while (!stop) {
            uint32_t position = 0;
            while (ICryptDevice *device = manager_->EnumDevice(position)) {
                char sn[65];
                device->GetSn(sn, sizeof(sn));
                device->GetCertCount();
                device->RefreshData();
                uint32_t at = 0;
                while (ICert *cert = device->EnumCert(at)) {
                    wchar_t cn[64];
                    cert->GetCn(cn, 64);
                    cert->Release();
                }
                device->Release();
                ++operations;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });

    const std::thread::id callers[] = {std::this_thread::get_id(), walker.get_id(), worker.get_id()};

    uint32_t slotA = Plug(first);
    for (int round = 0; round < 4; ++round) {
        uint32_t slotB = Plug(second);
        Unplug(second, slotB);
    }
    Unplug(first, slotA);
    stop = true;
    walker.join();
    worker.join();
    EXPECT_GT(walks.load(), 0u);
    EXPECT_GT(operations.load(), 0u);
    const std::set<std::thread::id> handlers = handler_->Threads();
    EXPECT_EQ(1u, handlers.size()) << "events handled on more threads than the monitor";
    for (const std::thread::id &caller : callers)
        EXPECT_EQ(0u, handlers.count(caller)) << "an event handled inside a caller's call";

    EXPECT_EQ(KV_OK, manager_->Final());
    EXPECT_EQ(0, handler_->NodeCount());
    EXPECT_EQ(0, Counter("handles"));
}

// A thread that holds a token, as the window's operations do, and asks for
// the token's node to be read again, beside the monitor putting a new
// object of that slot into the tree: the token was pulled and plugged in
// again while the window was still busy with the removal, so its node
// stayed (the slot held a token again), and the insertion's node replaces
// it; the old object's last reference goes with it, and its end closes
// what it opened on its token, which takes the token's hold. Neither
// thread waits for the other longer than the refresh takes: today the
// two deadlock, caught here by a bounded wait.
class LockOrderTest : public LibraryTest {
protected:
    static constexpr int kBoundMs = 10000;

    // A signal with a bounded wait.
    class Signal {
    public:
        void Raise()
        {
            std::lock_guard<std::mutex> lock(mutex_);
            up_ = true;
            changed_.notify_all();
        }
        bool Wait()
        {
            std::unique_lock<std::mutex> lock(mutex_);
            return changed_.wait_for(lock, std::chrono::milliseconds(kBoundMs), [this] { return up_; });
        }

    private:
        std::mutex mutex_;
        std::condition_variable changed_;
        bool up_ = false;
    };

    // What the monitor's hooks and the window's thread share; kept by the
    // hooks too, which may run after the test's scope.
    struct Scene {
        uint32_t slot = 0;
        Signal inRemoval, replugged, wantHold, holdTaken, refreshed;
        ICryptDevice *inserted = nullptr; // written before wantHold
        bool noInsertion = false;
        KvResult holdStatus = KV_ERR_GENERAL, refreshRc = KV_ERR_GENERAL;
    };

    static bool Zeros(const BlkTokenIdTag &id)
    {
        static const BlkTokenIdTag kNone = {};
        return memcmp(&id, &kNone, sizeof(id)) == 0;
    }

    // Whether the tree's node of the slot holds the object, read only when
    // the tree's lock is free; true when it is not.
    bool NodeHoldsOrTreeBusy(ICryptDevice *device)
    {
        if (handler_->Lock(0) != KV_OK)
            return true;
        bool holds = false;
        for (int32_t i = 0; i < handler_->NodeCount(); ++i)
            holds = holds || handler_->Nodes()[i].pDevice == device;
        handler_->Unlock();
        return holds;
    }
};

TEST_F(LockOrderTest, ARefreshUnderATokenHoldBesideTheMonitorReplacingTheNode)
{
    const uint32_t id = NewType2();
    auto scene = std::make_shared<Scene>();
    scene->slot = Plug(id);
    ASSERT_NE(0u, scene->slot);
    const BlkTokenIdTag first = ReadTokenId(scene->slot);
    ASSERT_FALSE(Zeros(first));

    handler_->SetHooks(
        [scene](EnDeviceEventTag tag, ICryptDevice *device) {
            if (tag != DEVICE_EVENT_REMOVE || device->GetSlotId() != scene->slot)
                return;
            // The window is busy until the token is back in its slot.
            scene->inRemoval.Raise();
            scene->replugged.Wait();
        },
        [scene](EnDeviceEventTag, ICryptDevice *device) {
            if (device->GetSlotId() != scene->slot || scene->inserted)
                return;
            device->AddRef();
            scene->inserted = device;
            scene->wantHold.Raise();
            scene->holdTaken.Wait();
        });

    std::thread window([this, scene] {
        if (!scene->wantHold.Wait()) {
            scene->noInsertion = true;
            scene->refreshed.Raise();
            return;
        }
        ICryptDevice *device = scene->inserted;
        {
            CTokenHold hold(scene->slot, device->GetTokenId());
            scene->holdStatus = hold.Status();
            scene->holdTaken.Raise();
            // Once the monitor is inside the tree's change, or done with it.
            WaitUntil([&] { return NodeHoldsOrTreeBusy(device); }, kBoundMs);
            scene->refreshRc = handler_->RefreshDevice(device);
        }
        scene->refreshed.Raise();
    });

    Ok("unplug id=" + std::to_string(id));
    EXPECT_TRUE(scene->inRemoval.Wait()) << "no removal reached the handler";
    Ok("plug id=" + std::to_string(id));
    // Attached again by a rescan of this thread's, under a new number.
    EXPECT_TRUE(WaitUntil([&] {
        uint32_t list[KV_NODE_ROOM], count = KV_NODE_ROOM;
        XSlotList(1, list, &count);
        const BlkTokenIdTag now = ReadTokenId(scene->slot);
        return !Zeros(now) && memcmp(&now, &first, sizeof(now)) != 0;
    })) << "the token is not back in its slot";
    scene->replugged.Raise();

    if (!scene->refreshed.Wait()) {
        ADD_FAILURE() << "the refresh under the token's hold did not return within " << kBoundMs
                      << " ms: the monitor waits for the token under the tree's lock";
        std::fprintf(stderr, "the window's thread and the monitor wait for each other; ending\n");
        std::fflush(nullptr);
        std::abort();
    }
    window.join();
    EXPECT_FALSE(scene->noInsertion) << "no insertion of the slot reached the tree";
    EXPECT_EQ(KV_OK, scene->holdStatus);
    EXPECT_EQ(KV_OK, scene->refreshRc);
    // The tree holds the new object alone, read.
    EXPECT_TRUE(WaitUntil([&] {
        handler_->Lock(KV_WAIT_INFINITE);
        const bool done = handler_->NodeCount() == 1 && handler_->Nodes()[0].pDevice == scene->inserted &&
                          handler_->Nodes()[0].u4Listed;
        handler_->Unlock();
        return done;
    }));
    handler_->SetHooks(nullptr, nullptr);
    SafeRelease(scene->inserted);
}

// A token that stops answering (still plugged in) while a thread is in a
// card command of the token: Final, as the manager's close calls it, ends
// once that command's card read has timed out (3 s on HID), and so does
// the command.
class SilentTokenTest : public LibraryTest {
protected:
    void StopWhileTheTokenIsSilent(uint32_t token)
    {
        const uint32_t slot = Plug(token);
        ASSERT_NE(0u, slot);
        // Any command the card answers (a type-2 card refuses this one).
        static const uint8_t kChallenge[] = {0x00, 0x84, 0x00, 0x00, 0x08};

        Ok("fault id=" + std::to_string(token) + " name=xfer_timeout count=-1");
        const auto start = std::chrono::steady_clock::now();
        auto msSince = [](std::chrono::steady_clock::time_point from) {
            return int64_t(
                std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - from)
                    .count());
        };
        std::atomic<int64_t> callEndedAt{-1};
        std::thread caller([&] {
            std::vector<uint8_t> more(4200);
            uint32_t moreLen = uint32_t(more.size());
            XSlotSendApdu(slot, kChallenge, sizeof kChallenge, more.data(), &moreLen);
            callEndedAt = msSince(start);
        });
        // The command is in its card read once the virtual token keeps a transfer.
        EXPECT_TRUE(WaitUntil([&] { return Counter("timing_out") > 0 || callEndedAt >= 0; }));
        const auto stop = std::chrono::steady_clock::now();
        EXPECT_EQ(KV_OK, manager_->Final());
        const int64_t stopMs = msSince(stop);
        caller.join();
        EXPECT_LT(stopMs, 4000) << "Final";
        EXPECT_LT(callEndedAt.load(), 4000) << "the command";
        Ok("clear-faults id=" + std::to_string(token));
    }
};

TEST_F(SilentTokenTest, FinalEndsOnceTheCardReadUnderWayTimedOutType2)
{
    StopWhileTheTokenIsSilent(NewType2());
}
TEST_F(SilentTokenTest, FinalEndsOnceTheCardReadUnderWayTimedOutType1)
{
    StopWhileTheTokenIsSilent(NewType1());
}

// The library stopped (Final, as the manager's close calls it) while the
// monitor thread is busy with a token: attaching one just plugged in that
// stopped answering, or whose card holds its answers until the stop has
// begun, or which is pulled just before the stop or during it; or after
// each card command of a pass that attaches a type-2 token and reads it for
// the model (the client started and stopped in a loop). The stop frees
// nothing the monitor still uses (the sanitizers report any use), it ends
// within the card read under way (3 s on HID) and a second, and the next
// start finds the token.
class StopTest;
struct StopRow {
    const char *name;
    void (StopTest::*run)();
};

class StopTest : public LibraryTest, public ::testing::WithParamInterface<StopRow> {
public:
    void AttachOfASilentToken() { StopDuringAttach(Then::kNothing); }
    void AttachWhoseCardAnswersDuringTheStop() { StopDuringAttach(Then::kAnswer); }
    void AttachWhoseTokenIsPulled() { StopDuringAttach(Then::kPullFirst); }
    void AttachWhoseTokenIsPulledDuringTheStop() { StopDuringAttach(Then::kPull); }

    void StartedAndStoppedInALoop()
    {
        const uint32_t id = NewType2();
        // The card commands of the pass that attaches the token and reads it
        // for the model.
        Plug(id);
        const size_t pass = CommandCount(id);
        ASSERT_GT(pass, 0u);
        for (size_t after = 0; after < pass && after < kMostStops; ++after) {
            SCOPED_TRACE(testing::Message() << "after card command " << after << " of " << pass);
            TimedFinal(1000);
            Ok("clear-trace id=" + std::to_string(id));
            ASSERT_EQ(KV_OK, manager_->Init(KV_PATH_TOKEN_LIB));
            EXPECT_TRUE(WaitUntil([&] { return CommandCount(id) >= after; }));
        }
        TimedFinal(1000);
        ASSERT_EQ(KV_OK, manager_->Init(KV_PATH_TOKEN_LIB));
        EXPECT_TRUE(WaitUntil([&] { return manager_->GetDeviceCount() == 1; }))
            << "the token is not found again";
    }

private:
    static constexpr size_t kMostStops = 24;
    enum class Then { kNothing, kAnswer, kPullFirst, kPull };

    void TimedFinal(int64_t boundMs)
    {
        const auto start = std::chrono::steady_clock::now();
        ASSERT_EQ(KV_OK, manager_->Final());
        const int64_t took = int64_t(
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
                .count());
        EXPECT_LT(took, boundMs) << "Final";
    }

    // The token plugged in while its card holds every answer (with
    // kNothing, while every transfer times out): Final comes once the
    // monitor's attach waits in its card read, the token pulled first with
    // kPullFirst. With kAnswer the card answers, with kPull the token is
    // pulled, as soon as the stop has begun.
    void StopDuringAttach(Then then)
    {
        const uint32_t id = NewType2();
        const std::string token = " id=" + std::to_string(id);
        const bool silent = then == Then::kNothing;
        Ok("fault" + token + (silent ? " name=xfer_timeout count=-1" : " name=xfer_held"));
        Ok("plug" + token);
        ASSERT_TRUE(WaitUntil([&] { return Counter(silent ? "timing_out" : "held") > 0; }))
            << "no attach waits for the card";
        if (then == Then::kPullFirst)
            Ok("unplug" + token);
        std::atomic<bool> stopping{false};
        std::thread during([&] {
            if (then != Then::kAnswer && then != Then::kPull)
                return;
            while (!stopping)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            Ok((then == Then::kAnswer ? "clear-faults" : "unplug") + token);
        });
        stopping = true;
        TimedFinal(4000);
        during.join();
        Ok("clear-faults" + token);
        ASSERT_EQ(KV_OK, manager_->Init(KV_PATH_TOKEN_LIB));
        if (then == Then::kPullFirst || then == Then::kPull)
            Plug(id);
        EXPECT_TRUE(WaitUntil([&] { return manager_->GetDeviceCount() == 1; }))
            << "the token is not found again";
    }
};

TEST_P(StopTest, FreesNothingTheMonitorUsesAndEndsWithinTheCardRead) { (this->*GetParam().run)(); }

const StopRow kStopRows[] = {
    {"AttachOfASilentToken", &StopTest::AttachOfASilentToken},
    {"AttachWhoseCardAnswersDuringTheStop", &StopTest::AttachWhoseCardAnswersDuringTheStop},
    {"AttachWhoseTokenIsPulled", &StopTest::AttachWhoseTokenIsPulled},
    {"AttachWhoseTokenIsPulledDuringTheStop", &StopTest::AttachWhoseTokenIsPulledDuringTheStop},
    {"StartedAndStoppedInALoop", &StopTest::StartedAndStoppedInALoop},
};

INSTANTIATE_TEST_SUITE_P(Stops, StopTest, ::testing::ValuesIn(kStopRows),
                         [](const ::testing::TestParamInfo<StopRow> &info) {
                             return std::string(info.param.name);
                         });

} // namespace
