// Both interfaces of the library in one process while tokens come and go:
// SKF event waits, PKCS#11 slot lists and PKCS#11 event polls on threads of
// their own must all run to the end (each rescan runs the other interface's
// event callback under that interface's locks).
#include "client/skf_client.h"

#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <strings.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace skfclient {
namespace {

// The few PKCS#11 v2.20 declarations this test calls.
typedef unsigned long CK_ULONG;
typedef CK_ULONG CK_RV;
typedef CK_ULONG CK_SLOT_ID;
typedef CK_ULONG CK_FLAGS;
typedef unsigned char CK_BBOOL;
constexpr CK_RV CKR_OK = 0;
constexpr CK_RV CKR_NO_EVENT = 8;
constexpr CK_FLAGS CKF_DONT_BLOCK = 1;
// A token pulled while the rescan opens it: the slot list answers with the
// failure of the last token the rescan tried to attach.
constexpr CK_RV kTokenGoneWhileOpened = 0x80003001;

struct Cryptoki {
    CK_RV (*Initialize)(void *);
    CK_RV (*Finalize)(void *);
    CK_RV (*GetSlotList)(CK_BBOOL, CK_SLOT_ID *, CK_ULONG *);
    CK_RV (*WaitForSlotEvent)(CK_FLAGS, CK_SLOT_ID *, void *);
};

// Plug cycles of one run; the soak run of the perf label sets many more
// through KV_SKF_DEADLOCK_CYCLES.
constexpr int kDefaultCycles = 60;
constexpr int kMaxCycles = 100000;
constexpr auto kWatchdog = std::chrono::minutes(10);

int Cycles()
{
    const char *text = getenv("KV_SKF_DEADLOCK_CYCLES");
    if (!text || !*text)
        return kDefaultCycles;
    char *end = nullptr;
    long n = strtol(text, &end, 10);
    return *end == '\0' && n > 0 && n <= kMaxCycles ? int(n) : kDefaultCycles;
}

class SkfBothInterfaces : public SkfClientTest {};

// Whether a thread of this process waits for a lock another thread holds.
bool ThreadWaitsForALock(pid_t tid) { return ThreadSyscall(tid) == SYS_futex; }

// Aborts the program when the scope does not end within the limit: a
// deadlock fails the test instead of hanging it.
class Watchdog {
public:
    Watchdog(std::chrono::seconds limit, const char *what)
        : thread_([this, limit, what] {
              std::unique_lock<std::mutex> lock(m_);
              if (!ended_.wait_for(lock, limit, [this] { return done_; })) {
                  fprintf(stderr, "deadlock: %s did not end within %lld s\n", what, (long long)limit.count());
                  abort();
              }
          })
    {
    }
    ~Watchdog()
    {
        {
            std::lock_guard<std::mutex> lock(m_);
            done_ = true;
        }
        ended_.notify_all();
        thread_.join();
    }

private:
    std::mutex m_;
    std::condition_variable ended_;
    bool done_ = false;
    std::thread thread_;
};

// A thread holds a token's lock (SKF_LockDev) and lists the devices after
// the token was pulled, while another thread's list has found it gone and
// waits for that lock to tear it down. Both lists end, the removal is queued
// once, and the token is listed again when plugged back in. Runs first in
// the program, while the event ring holds only this test's events.
TEST_F(SkfBothInterfaces, AHolderOfTheDeviceLockListsWhileAnotherListWaitsForTheLock)
{
    Watchdog watchdog(std::chrono::seconds(120), "the lists around a held device lock");
    uint32_t t1 = CreateType1();
    Plug(t1);
    std::vector<std::string> names = DeviceNames();
    ASSERT_EQ(1u, names.size());
    DEVHANDLE dev = Connect(names[0]);
    ASSERT_NE(nullptr, dev);

    std::mutex m;
    std::condition_variable changed;
    enum Step { kStart, kHolding, kHolderLists, kHolderDone } step = kStart;
    auto moveTo = [&](Step next) {
        std::lock_guard<std::mutex> lock(m);
        step = next;
        changed.notify_all();
    };
    auto waitFor = [&](Step wanted) {
        std::unique_lock<std::mutex> lock(m);
        changed.wait(lock, [&] { return step >= wanted; });
    };
    ULONG lockRc = 1, unlockRc = 1;
    size_t holderListed = 99, listerListed = 99;
    std::thread holder([&] {
        lockRc = F().LockDev(dev, 10000);
        moveTo(kHolding);
        waitFor(kHolderLists);
        holderListed = DeviceNames().size();
        unlockRc = F().UnlockDev(dev);
        moveTo(kHolderDone);
    });
    waitFor(kHolding);
    ASSERT_EQ(SAR_OK, lockRc);
    Ok("unplug id=" + std::to_string(t1));

    std::atomic<pid_t> listerTid{0};
    std::atomic<bool> listerDone{false};
    std::thread lister([&] {
        listerTid = pid_t(syscall(SYS_gettid));
        listerListed = DeviceNames().size();
        listerDone = true;
    });
    // The lister's rescan has reported the token gone and waits for the
    // holder's lock to tear it down.
    while (!listerTid.load() || !ThreadWaitsForALock(listerTid.load())) {
        ASSERT_FALSE(listerDone.load()) << "the list ended while the token's lock was held";
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    moveTo(kHolderLists);
    holder.join();
    lister.join();
    EXPECT_EQ(SAR_OK, unlockRc);
    EXPECT_EQ(0u, holderListed);
    EXPECT_EQ(0u, listerListed);
    // Only gives the handle back: the token of this connection is gone.
    F().DisConnectDev(dev);

    Plug(t1);
    const ULONG expected[] = {1, 2, 1}; // arrived, removed, arrived again
    for (ULONG want : expected) {
        char name[32];
        ULONG len = sizeof(name), event = 0;
        ASSERT_EQ(SAR_OK, F().WaitForDevEvent(name, &len, &event));
        EXPECT_EQ(want, event);
        if (want == 2)
            EXPECT_EQ(0, strcasecmp(name, names[0].c_str())) << name;
    }
}

// A thread holds a token's lock (SKF_LockDev), the token is pulled, and the
// same thread lists the devices: its own rescan reports the token removed.
// The token's context stays until that thread's unlock, which succeeds and
// gives the lock back: the token plugged in again is attached and another
// thread can lock it. The removal is delivered once, before the arrival.
TEST_F(SkfBothInterfaces, AHolderWhoseOwnListFindsItsTokenGoneUnlocksItAfterwards)
{
    Watchdog watchdog(std::chrono::seconds(120), "the holder's own list and the token's return");
    TakeEvents();
    uint32_t t1 = CreateType1();
    Plug(t1);
    std::vector<std::string> names = DeviceNames();
    ASSERT_EQ(1u, names.size());
    DEVHANDLE dev = Connect(names[0]);
    ASSERT_EQ(SAR_OK, F().LockDev(dev, 10000));
    Ok("unplug id=" + std::to_string(t1));
    EXPECT_TRUE(DeviceNames().empty());
    EXPECT_EQ(SAR_OK, F().UnlockDev(dev));
    F().DisConnectDev(dev);

    Plug(t1);
    ASSERT_EQ(std::vector<std::string>{names[0]}, DeviceNames());
    DEVHANDLE again = Connect(names[0]);
    ULONG otherRc = 1;
    std::thread other([&] {
        otherRc = F().LockDev(again, 5000);
        if (otherRc == SAR_OK)
            F().UnlockDev(again);
    });
    other.join();
    EXPECT_EQ(SAR_OK, otherRc) << "the slot lock stayed with the thread that held the pulled token";
    F().DisConnectDev(again);
    uint32_t slot = SlotOfName(names[0]);
    const std::vector<std::string> expected = {"1 " + LowerName(slot), "2 " + LowerName(slot),
                                               "1 " + LowerName(slot)};
    EXPECT_EQ(expected, TakeEvents());
}

// A rescan that finds a token gone must not close its USB handle while
// another thread's rescan is still opening that token through it.
TEST_F(SkfBothInterfaces, WaitsListsAndPollsWhileTokensComeAndGo)
{
    Cryptoki ck = {};
    ck.Initialize = reinterpret_cast<decltype(ck.Initialize)>(dlsym(library_->module, "C_Initialize"));
    ck.Finalize = reinterpret_cast<decltype(ck.Finalize)>(dlsym(library_->module, "C_Finalize"));
    ck.GetSlotList = reinterpret_cast<decltype(ck.GetSlotList)>(dlsym(library_->module, "C_GetSlotList"));
    ck.WaitForSlotEvent =
        reinterpret_cast<decltype(ck.WaitForSlotEvent)>(dlsym(library_->module, "C_WaitForSlotEvent"));
    ASSERT_TRUE(ck.Initialize && ck.Finalize && ck.GetSlotList && ck.WaitForSlotEvent);
    ASSERT_EQ(CKR_OK, ck.Initialize(nullptr));

    uint32_t t1 = CreateType1(), t2 = CreateType2();
    Plug(t1);
    Plug(t2);

    std::atomic<bool> stop{false}, finished{false};
    std::atomic<long> skfEvents{0}, lists{0}, polls{0}, failures{0};
    std::atomic<pid_t> waiterTid{0};
    // The first failure of each kind, for the message.
    std::atomic<unsigned long> skfFailure{0}, listFailure{0}, pollFailure{0};
    auto failed = [&](std::atomic<unsigned long> &first, unsigned long rc) {
        unsigned long none = 0;
        first.compare_exchange_strong(none, rc);
        ++failures;
    };
    std::thread watchdog([&]() {
        auto until = std::chrono::steady_clock::now() + kWatchdog;
        while (!finished.load() && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (!finished.load()) {
            fprintf(stderr,
                    "deadlock: no progress within the watchdog's time (events %ld, lists %ld, polls %ld)\n",
                    skfEvents.load(), lists.load(), polls.load());
            abort();
        }
    });
    std::thread skfWaiter([&]() {
        waiterTid = pid_t(syscall(SYS_gettid));
        for (;;) {
            char name[32];
            ULONG len = sizeof(name), event = 0;
            ULONG rc = F().WaitForDevEvent(name, &len, &event);
            if (rc == SAR_NOT_EVENTERR)
                break;
            if (rc != SAR_OK)
                failed(skfFailure, rc);
            ++skfEvents;
        }
    });
    std::thread lister([&]() {
        while (!stop.load()) {
            CK_SLOT_ID ids[40];
            CK_ULONG count = 40;
            CK_RV rv = ck.GetSlotList(1, ids, &count);
            if (rv != CKR_OK && rv != kTokenGoneWhileOpened)
                failed(listFailure, rv);
            ++lists;
        }
    });
    std::thread poller([&]() {
        while (!stop.load()) {
            CK_SLOT_ID slot = 0;
            CK_RV rv = ck.WaitForSlotEvent(CKF_DONT_BLOCK, &slot, nullptr);
            if (rv != CKR_OK && rv != CKR_NO_EVENT)
                failed(pollFailure, rv);
            ++polls;
        }
    });

    // Each cycle waits until both PKCS#11 threads made a call in it, so the
    // calls interleave with the changes (the watchdog bounds the wait).
    auto progressed = [&](long listsBefore, long pollsBefore) {
        while (lists.load() == listsBefore || polls.load() == pollsBefore)
            std::this_thread::sleep_for(std::chrono::microseconds(200));
    };
    const int cycles = Cycles();
    for (int i = 0; i < cycles; ++i) {
        long listsBefore = lists.load(), pollsBefore = polls.load();
        Ok("unplug id=" + std::to_string(t1));
        Ok("unplug id=" + std::to_string(t2));
        progressed(listsBefore, pollsBefore);
        listsBefore = lists.load(), pollsBefore = polls.load();
        Ok("plug id=" + std::to_string(t1));
        Ok("plug id=" + std::to_string(t2));
        progressed(listsBefore, pollsBefore);
    }
    stop = true;
    lister.join();
    poller.join();
    // One cancellation once the waiter is inside its wait.
    for (;;) {
        pid_t tid = waiterTid.load();
        if (tid && ThreadSleeping(tid))
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_EQ(SAR_OK, F().CancelWaitForDevEvent());
    skfWaiter.join();
    finished = true;
    watchdog.join();
    EXPECT_EQ(CKR_OK, ck.Finalize(nullptr));
    // The PKCS#11 side keeps its global mutex for the life of the process
    // once started, so this program leaves the library loaded.
    keepLoaded_ = true;
    EXPECT_EQ(0, failures.load()) << std::hex << "first failures: SKF wait 0x" << skfFailure.load()
                                  << ", slot list 0x" << listFailure.load() << ", event poll 0x"
                                  << pollFailure.load();
    EXPECT_GT(skfEvents.load(), 0);
    EXPECT_GT(lists.load(), 0);
    EXPECT_GT(polls.load(), 0);
    printf("%d cycles: %ld SKF events, %ld slot lists, %ld event polls\n", cycles, skfEvents.load(),
           lists.load(), polls.load());
}

} // namespace
} // namespace skfclient
