// The slot table over the real USB transports and the virtual token: slot ids
// shared by processes, a replug at another port, the slot lock passing from a
// killed holder to a waiter, the token's device claimed for a whole hold
// against programs that share no IPC folder with this one, busy locks that
// answer within their time, and holds that step aside while a person types.
#include "transport/devslot.h"
#include "kv_build_settings.h"
#include "kv_own_ipc.h"
#include "kv_thread_syscall.h"
#include "transport_child_process.h"
#include "vtoken_fixture.h"

#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <thread>

namespace {

using child::Channel;
using child::Reap;
using child::Spawn;

class SlotTableVtokenTest : public vt::VtokenTest {
protected:
    void SetUp() override
    {
        vt::VtokenTest::SetUp();
        static uint32_t sequence = 0;
        filter_.productId = ((uint32_t)getpid() << 8) ^ (0x69000000u + sequence++);
        filter_.transportMask = KV_TRANSPORT_HID;
        filter_.allow[kListHid].count = 1;
        filter_.allow[kListHid].ids[0] = (uint32_t)(KV_MAKER_VENDOR_ID) << 16 | 0xFFFFu;
    }

    // Starts the slot layer and lists the slots opened by the enumeration
    // (ids in ascending order of registration); 0 entries on failure.
    std::vector<uint32_t> StartSlots()
    {
        uint32_t ids[32], count = 32;
        if (DevSlotInit(&filter_) != 0 || DevSlotEnumerate(ids, &count) != 0)
            return {};
        return std::vector<uint32_t>(ids, ids + count);
    }

    static uint32_t SlotAtPorts(const char *location)
    {
        for (uint32_t slot = 1; slot <= KV_DEV_SLOT_COUNT; ++slot) {
            DeviceSlotRecord *rec = nullptr;
            DevSlotGetRecords(slot, nullptr, &rec);
            if (rec && (rec->flags & KV_SLOT_IN_USE) && strstr(rec->name, location))
                return slot;
        }
        return 0;
    }

    // The token's answer to one command, as a result: 0 or a card status,
    // never a transport failure, while the connection works.
    static KvResult Exchange(uint32_t slot)
    {
        static const uint8_t getChallenge[] = {0x00, 0x84, 0x00, 0x00, 0x08};
        uint8_t answer[256];
        uint32_t len = sizeof(answer);
        return DevSlotTransmit(slot, kTransmitPlain, getChallenge, sizeof(getChallenge), answer, &len);
    }

    // Every USB transport, every token of the maker.
    void AllTransports()
    {
        filter_.transportMask = KV_TRANSPORT_HID | KV_TRANSPORT_CCID | KV_TRANSPORT_MSD;
        for (auto &list : filter_.allow) {
            list.count = 1;
            list.ids[0] = (uint32_t)(KV_MAKER_VENDOR_ID) << 16 | 0xFFFFu;
        }
    }

    size_t CommandsSeen(uint32_t id) { return control_->Trace(id, "commands").size(); }

    // Waits (at most 20 s) until the counter differs from what it was.
    bool CounterLeaves(const std::string &name, long long was)
    {
        for (int i = 0; i < 4000; ++i) {
            if (Counter(name) != was)
                return true;
            usleep(5000);
        }
        return false;
    }

    DeviceFilterBlock filter_ = {};
};

// Marks a child's answer when it could not leave this test's IPC objects.
constexpr uint32_t kNoOwnIpc = 0xFFFFFFFEu;

TEST_F(SlotTableVtokenTest, ProcessesAgreeOnSlotIdsAndAReplugMovesTheToken)
{
    uint32_t first = Create("kind=hid2 pid=" + std::to_string(0xC10F) + " ports=2");
    Channel fromHolder, toHolder, fromSecond;
    pid_t holder = Spawn([&] {
        std::vector<uint32_t> ids = StartSlots();
        fromHolder.Put(ids.size() == 1 ? ids[0] : 0);
        toHolder.Get();
        DevSlotFinal();
    });
    ASSERT_EQ(1u, fromHolder.Get());

    Create("kind=hid2 pid=" + std::to_string(0xC10F) + " ports=1");
    pid_t second = Spawn([&] {
        std::vector<uint32_t> ids = StartSlots();
        fromSecond.Put((uint32_t)ids.size());
        fromSecond.Put(SlotAtPorts("Location_2#"));
        fromSecond.Put(SlotAtPorts("Location_1#"));
        DevSlotFinal();
    });
    EXPECT_EQ(2u, fromSecond.Get());
    EXPECT_EQ(1u, fromSecond.Get());
    EXPECT_EQ(2u, fromSecond.Get());
    EXPECT_EQ(0, Reap(second));

    // In this process: the token at port 2 moves to port 4.
    ASSERT_EQ(2u, StartSlots().size());
    Ok("replug id=" + std::to_string(first) + " ports=4");
    uint32_t fresh[32], freshCount = 32;
    ASSERT_EQ(0u, DevSlotEnumerate(fresh, &freshCount));
    ASSERT_EQ(1u, freshCount);
    EXPECT_EQ(3u, fresh[0]);
    EXPECT_EQ(3u, SlotAtPorts("Location_4#"));

    uint32_t removed[32], removedCount = 32;
    freshCount = 32;
    ASSERT_EQ(0u, DevSlotRefresh(removed, &removedCount, fresh, &freshCount));
    ASSERT_EQ(1u, removedCount);
    EXPECT_EQ(1u, removed[0]);
    EXPECT_EQ(0u, freshCount);
    const struct {
        uint32_t slot, state;
    } states[] = {{1, KV_SLOT_STATE_ABSENT}, {2, KV_SLOT_STATE_PRESENT}, {3, KV_SLOT_STATE_PRESENT}};
    for (auto s : states) {
        uint32_t state = 0;
        ASSERT_EQ(0u, DevSlotGetState(s.slot, &state));
        EXPECT_EQ(s.state, state) << s.slot;
    }
    EXPECT_EQ(0u, DevSlotFinal());

    toHolder.Put(1);
    EXPECT_EQ(0, Reap(holder));
}

TEST_F(SlotTableVtokenTest, SlotLockTimesOutAndPassesOnWhenTheHolderIsKilled)
{
    Create("kind=hid2 pid=" + std::to_string(0xC10F));
    Channel fromHolder, fromWaiter, toWaiter;
    pid_t holder = Spawn([&] {
        std::vector<uint32_t> ids = StartSlots();
        fromHolder.Put(ids.size() == 1 ? DevSlotLock(ids[0], KV_WAIT_INFINITE) : 0xFFFFFFFFu);
        pause();
    });
    ASSERT_EQ(0u, fromHolder.Get());
    pid_t waiter = Spawn([&] {
        std::vector<uint32_t> ids = StartSlots();
        bool ok = ids.size() == 1;
        fromWaiter.Put(ok ? DevSlotLock(ids[0], 100) : 0xFFFFFFFFu);
        toWaiter.Get();
        fromWaiter.Put(ok ? DevSlotLock(ids[0], 5000) : 0xFFFFFFFFu);
        DevSlotFinal();
    });
    EXPECT_EQ(0xE060000Bu, fromWaiter.Get());
    kill(holder, SIGKILL);
    Reap(holder);
    toWaiter.Put(1);
    EXPECT_EQ(0u, fromWaiter.Get());
    EXPECT_EQ(0, Reap(waiter));
}

// A child forked from a process that started the slot layer starts afresh:
// it finds the token again through a connection of its own, and the slot
// lock its parent holds is held for it as well: even without the lock its
// command does not reach the token inside the parent's hold. The parent goes
// on unharmed.
TEST_F(SlotTableVtokenTest, AForkedChildStartsAfreshAndItsParentGoesOn)
{
    Create("kind=hid2 pid=" + std::to_string(0xC10F));
    std::vector<uint32_t> ids = StartSlots();
    ASSERT_EQ(1u, ids.size());
    ASSERT_EQ(0u, DevSlotLock(ids[0], 0));
    KvResult answer = Exchange(ids[0]);
    ASSERT_NE(0xE0600000u, answer & 0xFFFF0000u) << std::hex << answer;

    Channel fromChild;
    pid_t kid = Spawn([&] {
        std::vector<uint32_t> own = StartSlots();
        fromChild.Put(own.size() == 1 ? own[0] : 0);
        fromChild.Put(own.size() == 1 ? DevSlotLock(own[0], 100) : 0xFFFFFFFFu);
        fromChild.Put(own.size() == 1 ? Exchange(own[0]) : 0xFFFFFFFFu);
        fromChild.Put(DevSlotFinal());
    });
    EXPECT_EQ(ids[0], fromChild.Get());
    EXPECT_EQ(0xE060000Bu, fromChild.Get());
    // Its command without the lock cannot reach the token the parent holds.
    EXPECT_EQ(KV_ERR_DEV_OPEN, fromChild.Get());
    EXPECT_EQ(0u, fromChild.Get());
    EXPECT_EQ(0, Reap(kid));

    EXPECT_EQ(answer, Exchange(ids[0]));
    EXPECT_EQ(0u, DevSlotUnlock(ids[0]));
    EXPECT_EQ(0u, DevSlotFinal());
}

struct HoldKind {
    const char *name;
    const char *create;
};

const HoldKind kHoldKinds[] = {
    {"hid1", "kind=hid1 pid=0xD022"}, {"hid2", "kind=hid2 pid=0xC10F"}, {"ccid", "kind=ccid pid=0xD022"},
    {"msd1", "kind=msd1 pid=0xD022"}, {"msd2", "kind=msd2 pid=0xC10F"},
};

void PrintTo(const HoldKind &kind, std::ostream *out) { *out << kind.name; }

class DeviceHoldTest : public SlotTableVtokenTest, public ::testing::WithParamInterface<HoldKind> {};

// A second program with IPC objects of its own (its named slot mutex is free)
// sends nothing while this process holds the slot and has used the token: its
// lock with a time-out answers busy once that time is up (it never reports a
// hold it does not have), and a lock without a limit gets through once the
// hold ends. A hold without a time-out that sends nothing keeps nothing
// claimed, and a hold of several commands claims the device once.
TEST_P(DeviceHoldTest, NoOtherProgramsCommandFallsInsideAHold)
{
    const uint32_t id = Create(GetParam().create);
    AllTransports();
    std::vector<uint32_t> ids = StartSlots();
    ASSERT_EQ(1u, ids.size());
    const uint32_t slot = ids[0];

    const long long claimCalls = Counter("calls.claim_interface");
    ASSERT_EQ(0u, DevSlotLock(slot, KV_WAIT_INFINITE));
    EXPECT_EQ(0, Counter("claims"));
    EXPECT_EQ(claimCalls, Counter("calls.claim_interface"));
    const KvResult answer = Exchange(slot);
    ASSERT_NE(0xE0600000u, answer & 0xFFFF0000u) << std::hex << answer;
    EXPECT_EQ(answer, Exchange(slot));
    EXPECT_EQ(1, Counter("claims"));
    EXPECT_EQ(claimCalls + 1, Counter("calls.claim_interface"));
    ASSERT_EQ(2u, CommandsSeen(id));

    Channel fromOther, toOther;
    pid_t other = Spawn([&] {
        if (!kvtest::EnterOwnIpc()) {
            fromOther.Put(kNoOwnIpc);
            return;
        }
        std::vector<uint32_t> own = StartSlots();
        if (own.size() != 1) {
            fromOther.Put(0xFFFFFFFFu);
            return;
        }
        const auto start = std::chrono::steady_clock::now();
        const KvResult busy = DevSlotLock(own[0], 300);
        fromOther.Put(busy);
        fromOther.Put(uint32_t(
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
                .count()));
        if (busy == 0)
            DevSlotUnlock(own[0]);
        toOther.Get();
        fromOther.Put(DevSlotLock(own[0], KV_WAIT_INFINITE));
        fromOther.Put(Exchange(own[0]));
        DevSlotUnlock(own[0]);
        DevSlotFinal();
    });
    const uint32_t locked = fromOther.Get();
    ASSERT_NE(kNoOwnIpc, locked) << "the second program could not get IPC objects of its own";
    // A lock with a time-out claims the device within it, or answers busy.
    EXPECT_EQ(KV_ERR_TIMEOUT, locked);
    const uint32_t waited = fromOther.Get(); // ms: the time its lock allowed
    EXPECT_LE(290u, waited);
    EXPECT_GT(300u + 1500u, waited);
    EXPECT_EQ(2u, CommandsSeen(id));

    // It waits without a limit now; once it has tried, this hold ends.
    const long long tried = Counter("calls.claim_interface");
    toOther.Put(1);
    EXPECT_EQ(0u, fromOther.Get());
    ASSERT_TRUE(CounterLeaves("calls.claim_interface", tried));
    EXPECT_EQ(2u, CommandsSeen(id));
    EXPECT_EQ(0u, DevSlotUnlock(slot));
    EXPECT_EQ(answer, fromOther.Get());
    EXPECT_EQ(0, Reap(other));
    EXPECT_EQ(3u, CommandsSeen(id));
    EXPECT_EQ(0, Counter("claims"));
    EXPECT_EQ(0u, DevSlotFinal());
}

INSTANTIATE_TEST_SUITE_P(Transports, DeviceHoldTest, ::testing::ValuesIn(kHoldKinds),
                         [](const ::testing::TestParamInfo<HoldKind> &info) { return info.param.name; });

// The claim of a hold ends with the hold whichever way it ends: its last
// level given back, the slot layer ended under it, a forsaken hold adopted
// and then ended, the holding process killed.
TEST_F(SlotTableVtokenTest, TheDeviceClaimEndsWithTheHold)
{
    Create("kind=hid2 pid=" + std::to_string(0xC10F));
    auto heldByThread = [&](uint32_t slot) {
        std::promise<uint64_t> holding;
        std::promise<void> end;
        std::thread holder([&] {
            DevSlotLock(slot, KV_WAIT_INFINITE);
            Exchange(slot);
            holding.set_value(KvOsGetCurrentTid());
            end.get_future().wait(); // its level is never given back
        });
        const uint64_t tid = holding.get_future().get();
        EXPECT_EQ(1, Counter("claims"));
        EXPECT_EQ(0u, DevSlotForsake(slot, tid, 1));
        EXPECT_EQ(0u, DevSlotAdopt(slot));
        EXPECT_EQ(1, Counter("claims"));
        EXPECT_EQ(0u, DevSlotFinal());
        end.set_value();
        holder.join();
    };
    const struct {
        const char *how;
        std::function<void(uint32_t slot)> hold;
    } ends[] = {
        {"last level given back",
         [&](uint32_t slot) {
             ASSERT_EQ(0u, DevSlotLock(slot, KV_WAIT_INFINITE));
             ASSERT_EQ(0u, DevSlotLock(slot, 0));
             Exchange(slot);
             EXPECT_EQ(0u, DevSlotUnlock(slot));
             EXPECT_EQ(1, Counter("claims"));
             EXPECT_EQ(0u, DevSlotUnlock(slot));
         }},
        {"slot layer ended while held",
         [&](uint32_t slot) {
             ASSERT_EQ(0u, DevSlotLock(slot, KV_WAIT_INFINITE));
             Exchange(slot);
             EXPECT_EQ(1, Counter("claims"));
             EXPECT_EQ(0u, DevSlotFinal());
         }},
        {"holding process killed",
         [&](uint32_t) {
             Channel fromHolder;
             pid_t holder = Spawn([&] {
                 std::vector<uint32_t> own = StartSlots();
                 fromHolder.Put(own.size() == 1 ? DevSlotLock(own[0], 0) : 0xFFFFFFFFu);
                 fromHolder.Put(own.size() == 1 ? Exchange(own[0]) : 0xFFFFFFFFu);
                 pause();
             });
             EXPECT_EQ(0u, fromHolder.Get());
             fromHolder.Get();
             EXPECT_EQ(1, Counter("claims"));
             kill(holder, SIGKILL);
             Reap(holder);
             CounterLeaves("claims", 1);
         }},
        // Last: its named mutex stays with the holder thread, which ends.
        {"forsaken hold adopted and ended", heldByThread},
    };
    for (const auto &end : ends) {
        SCOPED_TRACE(end.how);
        std::vector<uint32_t> ids = StartSlots();
        ASSERT_EQ(1u, ids.size());
        end.hold(ids[0]);
        EXPECT_EQ(0, Counter("claims"));
        EXPECT_EQ(0u, DevSlotFinal());
    }
}

// How late a busy lock may answer: a tenth of its time-out and 20 ms.
uint32_t LateBoundUs(uint32_t timeOutMs) { return (timeOutMs + timeOutMs / 10 + 20) * 1000; }
// A lock answered later than that is tried again, twice at most: a wait that
// is late by its own count is late every time, one the machine's load
// delayed rarely twice more.
constexpr int kLateTries = 3;

// A busy lock with a time-out answers within it, and little later: while
// this process holds the token, another program's DevSlotLock(t) waits for
// the named slot mutex (it shares this IPC folder) or for the device claim
// (it has IPC of its own) and answers busy within t plus a tenth and 20 ms.
TEST_F(SlotTableVtokenTest, ABusyLockAnswersWithinItsTimeOut)
{
    Create("kind=hid2 pid=" + std::to_string(0xC10F));
    std::vector<uint32_t> ids = StartSlots();
    ASSERT_EQ(1u, ids.size());
    ASSERT_EQ(0u, DevSlotLock(ids[0], KV_WAIT_INFINITE));
    const KvResult answer = Exchange(ids[0]);
    ASSERT_NE(0xE0600000u, answer & 0xFFFF0000u) << std::hex << answer;
    constexpr uint32_t kTimeOuts[] = {100, 500, 2000};
    for (bool ownIpc : {false, true}) {
        SCOPED_TRACE(ownIpc ? "a program with IPC of its own" : "a program of this IPC folder");
        Channel fromOther;
        pid_t other = Spawn([&] {
            if (ownIpc && !kvtest::EnterOwnIpc()) {
                fromOther.Put(kNoOwnIpc);
                return;
            }
            std::vector<uint32_t> own = StartSlots();
            fromOther.Put(own.size() == 1 ? 0 : 0xFFFFFFFFu);
            for (uint32_t timeOut : kTimeOuts) {
                KvResult rc = 0xFFFFFFFFu;
                uint32_t earliestUs = UINT32_MAX;
                for (int i = 0; i < kLateTries && own.size() == 1 && earliestUs > LateBoundUs(timeOut); ++i) {
                    const auto start = std::chrono::steady_clock::now();
                    rc = DevSlotLock(own[0], timeOut);
                    earliestUs =
                        std::min(earliestUs, uint32_t(std::chrono::duration_cast<std::chrono::microseconds>(
                                                          std::chrono::steady_clock::now() - start)
                                                          .count()));
                }
                fromOther.Put(rc);
                fromOther.Put(earliestUs);
            }
            DevSlotFinal();
        });
        const uint32_t started = fromOther.Get();
        ASSERT_NE(kNoOwnIpc, started) << "the second program could not get IPC objects of its own";
        ASSERT_EQ(0u, started);
        for (uint32_t timeOut : kTimeOuts) {
            EXPECT_EQ(KV_ERR_TIMEOUT, fromOther.Get()) << timeOut;
            const uint32_t tookUs = fromOther.Get();
            EXPECT_LE(timeOut * 1000 - 1000, tookUs) << timeOut << " ms";
            EXPECT_GE(LateBoundUs(timeOut), tookUs) << timeOut << " ms";
        }
        EXPECT_EQ(0, Reap(other));
    }
    EXPECT_EQ(0u, DevSlotUnlock(ids[0]));
    EXPECT_EQ(0u, DevSlotFinal());
}

// What happens to the token while a hold waits for a person.
struct AsideCase {
    const char *name;
    bool ownIpc;      // the other program has IPC of its own
    const char *gone; // "": the token stays; else the vtoken command that takes it away
    bool plugBack;    // it is plugged in again at its port
};

void PrintTo(const AsideCase &c, std::ostream *out) { *out << c.name; }

class StepAsideTest : public SlotTableVtokenTest, public ::testing::WithParamInterface<AsideCase> {};

// A hold whose thread waits for a person (a dialog at the host) steps aside:
// another program, of this IPC folder or with IPC of its own, locks the
// token within its time-out and sends its commands meanwhile, while the
// hold sends nothing. Back once the person answered, the hold waits for that
// program's hold to end before its next command reaches the token. A token
// pulled meanwhile, even plugged back at its port, is not the hold's any
// more: the step back answers no device and nothing more reaches the token.
TEST_P(StepAsideTest, AHoldThatWaitsForAPersonLetsOtherProgramsIn)
{
    const uint32_t id = Create("kind=hid2 pid=" + std::to_string(0xC10F));
    std::vector<uint32_t> ids = StartSlots();
    ASSERT_EQ(1u, ids.size());
    const uint32_t slot = ids[0];
    ASSERT_EQ(0u, DevSlotLock(slot, KV_WAIT_INFINITE));
    ASSERT_EQ(0u, DevSlotLock(slot, KV_WAIT_INFINITE)) << "a call inside the hold";
    const KvResult answer = Exchange(slot);
    ASSERT_NE(0xE0600000u, answer & 0xFFFF0000u) << std::hex << answer;
    ASSERT_EQ(1, Counter("claims"));
    EXPECT_EQ(1u << (slot - 1), DevSlotHeldMask());

    ASSERT_TRUE(DevSlotStepAside(slot));
    EXPECT_FALSE(DevSlotStepAside(slot)) << "aside already";
    EXPECT_EQ(0, Counter("claims"));
    EXPECT_EQ(KV_ERR_TIMEOUT, Exchange(slot)) << "a command while the hold waits for the person";
    EXPECT_EQ(1u, CommandsSeen(id));

    Channel fromOther, toOther;
    pid_t other = Spawn([&] {
        if (GetParam().ownIpc && !kvtest::EnterOwnIpc()) {
            fromOther.Put(kNoOwnIpc);
            return;
        }
        std::vector<uint32_t> own = StartSlots();
        if (own.size() != 1) {
            fromOther.Put(0xFFFFFFFFu);
            return;
        }
        fromOther.Put(DevSlotLock(own[0], 5000));
        fromOther.Put(Exchange(own[0]));
        toOther.Get();
        fromOther.Put(Exchange(own[0]));
        DevSlotUnlock(own[0]);
        DevSlotFinal();
    });
    const uint32_t locked = fromOther.Get();
    ASSERT_NE(kNoOwnIpc, locked) << "the second program could not get IPC objects of its own";
    ASSERT_EQ(0u, locked) << "the other program waited for the person";
    EXPECT_EQ(answer, fromOther.Get());

    if (GetParam().gone[0]) {
        toOther.Put(1);
        EXPECT_EQ(answer, fromOther.Get());
        EXPECT_EQ(0, Reap(other));
        Ok(std::string(GetParam().gone) + " id=" + std::to_string(id));
        if (GetParam().plugBack)
            Ok("plug id=" + std::to_string(id));
        const size_t seen = CommandsSeen(id);
        EXPECT_EQ(KV_ERR_DEV_NO_DEVICE, DevSlotStepBack(slot, KvOsGetTickCount64()));
        EXPECT_EQ(KV_ERR_DEV_NO_DEVICE, Exchange(slot));
        EXPECT_EQ(seen, CommandsSeen(id)) << "a command of the hold reached the token that came back";
    } else {
        // Back while the other program still holds the token: the hold
        // waits for it (in the named mutex, or for the device's claim), and
        // the other program goes on to the end of its hold meanwhile.
        const pid_t holder = pid_t(syscall(SYS_gettid));
        std::atomic<bool> stepping{false};
        auto otherEnds = std::async(std::launch::async, [&] {
            bool waiting = false;
            for (int i = 0; i < 4000 && !waiting; ++i) {
                const long call = stepping ? kvtest::ThreadSyscall(holder) : -1;
                waiting = call == SYS_clock_nanosleep || call == SYS_nanosleep;
                if (!waiting)
                    usleep(5000);
            }
            const size_t seen = CommandsSeen(id);
            toOther.Put(1);
            return std::make_pair(waiting && seen == 2, fromOther.Get());
        });
        stepping = true;
        EXPECT_EQ(0u, DevSlotStepBack(slot, KvOsGetTickCount64()));
        EXPECT_EQ(answer, Exchange(slot));
        const auto ended = otherEnds.get();
        EXPECT_TRUE(ended.first) << "the hold never waited for the other program";
        EXPECT_EQ(answer, ended.second) << "the other program's hold went on to its end";
        EXPECT_EQ(4u, CommandsSeen(id));
        EXPECT_EQ(1, Counter("claims"));
        EXPECT_EQ(0, Reap(other));
    }
    EXPECT_EQ(0u, DevSlotUnlock(slot));
    EXPECT_EQ(0u, DevSlotUnlock(slot));
    EXPECT_EQ(0u, DevSlotHeldMask());
    EXPECT_EQ(0, Counter("claims"));
    EXPECT_EQ(0u, DevSlotFinal());
}

const AsideCase kAsideCases[] = {
    {"ThisIpcFolder", false, "", false},
    {"OwnIpc", true, "", false},
    {"Pulled", true, "unplug", false},
    {"PluggedBack", false, "unplug", true},
    {"MovedToAnotherPort", true, "replug ports=7", false},
};
INSTANTIATE_TEST_SUITE_P(Meanwhile, StepAsideTest, ::testing::ValuesIn(kAsideCases),
                         [](const ::testing::TestParamInfo<AsideCase> &info) { return info.param.name; });

// The other program, of this IPC folder or with IPC of its own.
class KeptHoldTest : public SlotTableVtokenTest, public ::testing::WithParamInterface<bool> {};

// Levels its program took as a lock of its own keep the hold through a
// person's answer, from the lowest of them up, library levels above them
// included: it does not step aside, and the other program's lock answers
// busy within its time-out. Once those levels are given back the hold is the
// library's and steps aside. Back after the bound since the person answered,
// with the other program still holding the token, the hold answers busy and
// sends nothing, whatever level it takes afterwards.
TEST_P(KeptHoldTest, AProgramsOwnLevelsStayHeldAndAStepBackEndsAtItsBound)
{
    const uint32_t id = Create("kind=hid2 pid=" + std::to_string(0xC10F));
    std::vector<uint32_t> ids = StartSlots();
    ASSERT_EQ(1u, ids.size());
    const uint32_t slot = ids[0];
    ASSERT_EQ(0u, DevSlotLock(slot, KV_WAIT_INFINITE)) << "a call's hold";
    ASSERT_EQ(0u, DevSlotLock(slot, KV_WAIT_INFINITE)) << "the program's lock, taken inside it";
    ASSERT_EQ(0u, DevSlotKeepForProgram(slot));
    ASSERT_EQ(0u, DevSlotLock(slot, KV_WAIT_INFINITE)) << "a call under the program's lock";
    const KvResult answer = Exchange(slot);
    ASSERT_NE(0xE0600000u, answer & 0xFFFF0000u) << std::hex << answer;

    Channel fromOther, toOther;
    pid_t other = Spawn([&] {
        if (GetParam() && !kvtest::EnterOwnIpc()) {
            fromOther.Put(kNoOwnIpc);
            return;
        }
        std::vector<uint32_t> own = StartSlots();
        if (own.size() != 1) {
            fromOther.Put(0xFFFFFFFFu);
            return;
        }
        fromOther.Put(DevSlotLock(own[0], 300));
        if (toOther.Get() == 1) {
            fromOther.Put(DevSlotLock(own[0], 5000));
            fromOther.Put(Exchange(own[0]));
            toOther.Get();
            DevSlotUnlock(own[0]);
        }
        DevSlotFinal();
    });
    EXPECT_FALSE(DevSlotStepAside(slot)) << "the program's lock gave way";
    const uint32_t busy = fromOther.Get();
    ASSERT_NE(kNoOwnIpc, busy) << "the second program could not get IPC objects of its own";
    EXPECT_EQ(KV_ERR_TIMEOUT, busy) << "the other program got the token under the program's lock";
    EXPECT_EQ(0u, DevSlotUnlock(slot));
    EXPECT_TRUE(DevSlotKeptForProgram(slot)) << "the program's level is still held";
    EXPECT_EQ(0u, DevSlotUnlock(slot));
    EXPECT_FALSE(DevSlotKeptForProgram(slot)) << "the program gave its lock back";

    ASSERT_TRUE(DevSlotStepAside(slot));
    toOther.Put(1);
    EXPECT_EQ(0u, fromOther.Get()) << "the other program's lock while the hold is aside";
    EXPECT_EQ(answer, fromOther.Get());
    const size_t seen = CommandsSeen(id);
    const auto start = std::chrono::steady_clock::now();
    // The person answered nearly the whole bound ago.
    EXPECT_EQ(KV_ERR_TIMEOUT, DevSlotStepBack(slot, KvOsGetTickCount64() - KV_DEV_STEP_BACK_MS + 200));
    EXPECT_GT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(150));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(KV_DEV_STEP_BACK_MS / 2));
    ASSERT_EQ(0u, DevSlotLock(slot, KV_WAIT_INFINITE)) << "a level taken after the step back";
    EXPECT_EQ(KV_ERR_TIMEOUT, Exchange(slot));
    EXPECT_EQ(0u, DevSlotUnlock(slot));
    EXPECT_EQ(KV_ERR_TIMEOUT, Exchange(slot));
    EXPECT_EQ(seen, CommandsSeen(id)) << "the hold sent a command after it answered busy";
    toOther.Put(1);
    EXPECT_EQ(0, Reap(other));
    EXPECT_EQ(0u, DevSlotUnlock(slot));
    EXPECT_EQ(0u, DevSlotHeldMask());
    EXPECT_EQ(0u, DevSlotFinal());
}

INSTANTIATE_TEST_SUITE_P(OtherProgram, KeptHoldTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool> &info) {
                             return info.param ? "OwnIpc" : "ThisIpcFolder";
                         });

} // namespace
