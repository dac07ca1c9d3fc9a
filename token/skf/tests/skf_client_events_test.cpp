// Device events through the test client: the size query, queued arrivals
// and removals, the ring's capacity, cancellation and several waiters.
#include "client/skf_client.h"

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <set>
#include <string.h>
#include <thread>

#include <stdio.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace skfclient {
namespace {

struct Event {
    ULONG rc = 0;
    std::string name;
    ULONG event = 0;
    bool operator==(const Event &o) const { return rc == o.rc && name == o.name && event == o.event; }
};

std::ostream &operator<<(std::ostream &out, const Event &e)
{
    return out << std::hex << "{rc=" << e.rc << " " << e.name << " event=" << e.event << "}";
}

constexpr ULONG kArrived = 1;
constexpr ULONG kRemoved = 2;
// How long a wait may take to return an event that is already queued or to
// see a cancellation (it polls every 10 ms, each pass with a rescan).
constexpr auto kDelivery = std::chrono::seconds(10);

// A caller of SKF_WaitForDevEvent on a thread of its own.
class Waiter {
public:
    Waiter()
    {
        result_ = std::async(std::launch::async, [this]() {
            tid_.store(pid_t(syscall(SYS_gettid)));
            return WaitOnce();
        });
    }
    static Event WaitOnce()
    {
        Event e;
        char name[64];
        memset(name, 0, sizeof(name));
        ULONG len = sizeof(name);
        e.rc = SkfClientTest::F().WaitForDevEvent(name, &len, &e.event);
        if (e.rc == SAR_OK) {
            e.name = name;
            EXPECT_EQ(e.name.size() + 1, len);
        }
        return e;
    }
    bool Done() { return result_.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready; }
    // Waits until the call returned or is known to be waiting.
    bool Inside()
    {
        for (int i = 0; i < 10000; ++i) {
            if (Done())
                return false;
            pid_t tid = tid_.load();
            if (tid && ThreadSleeping(tid))
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return false;
    }
    bool Finish() { return result_.wait_for(kDelivery) == std::future_status::ready; }
    Event Get() { return result_.get(); }

private:
    std::atomic<pid_t> tid_{0};
    std::future<Event> result_;
};

class SkfEvents : public SkfClientTest {
protected:
    void SetUp() override
    {
        SkfClientTest::SetUp();
        Drain();
    }
    // Takes every event left from before: a wait that finds none is
    // cancelled once it is known to be waiting.
    void Drain()
    {
        for (;;) {
            Waiter w;
            if (w.Inside()) {
                ASSERT_EQ(SAR_OK, F().CancelWaitForDevEvent());
                ASSERT_TRUE(w.Finish());
                if (w.Get().rc == SAR_NOT_EVENTERR)
                    return;
                continue;
            }
            ASSERT_TRUE(w.Finish());
            w.Get();
        }
    }
};

TEST_F(SkfEvents, SizeQueryAndShortBufferReturnAtOnce)
{
    ULONG len = 0, event = 7;
    EXPECT_EQ(SAR_OK, F().WaitForDevEvent(nullptr, &len, &event));
    EXPECT_EQ(16u, len);
    EXPECT_EQ(0u, event);
    char name[15];
    len = sizeof(name);
    EXPECT_EQ(SAR_BUFFER_TOO_SMALL, F().WaitForDevEvent(name, &len, &event));
    EXPECT_EQ(SAR_INVALIDPARAMERR, F().WaitForDevEvent(name, nullptr, &event));
    len = 16;
    EXPECT_EQ(SAR_INVALIDPARAMERR, F().WaitForDevEvent(name, &len, nullptr));
}

TEST_F(SkfEvents, QueuedArrivalIsReturnedAtOnceInLowerCase)
{
    uint32_t t1 = CreateType1();
    // The listing that sees the token queues its arrival; nobody waits yet.
    Plug(t1);
    Waiter first;
    ASSERT_TRUE(first.Finish());
    EXPECT_EQ((Event{SAR_OK, LowerName(1), kArrived}), first.Get());
    // A removal reaches a caller that is already waiting.
    Waiter second;
    ASSERT_TRUE(second.Inside());
    Ok("unplug id=" + std::to_string(t1));
    ASSERT_TRUE(second.Finish());
    EXPECT_EQ((Event{SAR_OK, LowerName(1), kRemoved}), second.Get());
}

TEST_F(SkfEvents, RingKeepsTheNewest128)
{
    uint32_t t2 = CreateType2();
    Plug(t2);
    Drain();
    // 130 events, each queued by the listing that sees it.
    for (int i = 0; i < 65; ++i) {
        Unplug(t2);
        Plug(t2);
    }
    for (int i = 0; i < 128; ++i) {
        Event next = Waiter::WaitOnce();
        // The first removal and arrival were dropped: removals come first.
        ASSERT_EQ((Event{SAR_OK, LowerName(1), i % 2 == 0 ? kRemoved : kArrived}), next) << "event " << i;
    }
    Waiter none;
    ASSERT_TRUE(none.Inside()) << "a 129th event";
    ASSERT_EQ(SAR_OK, F().CancelWaitForDevEvent());
    ASSERT_TRUE(none.Finish());
    EXPECT_EQ(SAR_NOT_EVENTERR, none.Get().rc);
}

TEST_F(SkfEvents, OneCancelReleasesOneWaiterAndIsNotRemembered)
{
    // Nobody waits: the cancellation is not kept for the next caller.
    ASSERT_EQ(SAR_OK, F().CancelWaitForDevEvent());
    Waiter a, b;
    ASSERT_TRUE(a.Inside());
    ASSERT_TRUE(b.Inside());

    ASSERT_EQ(SAR_OK, F().CancelWaitForDevEvent());
    auto released = [&]() {
        for (int i = 0; i < 1000; ++i) {
            int n = a.Done() + b.Done();
            if (n)
                return n;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return 0;
    };
    ASSERT_EQ(1, released());
    Waiter &done = a.Done() ? a : b;
    Waiter &still = &done == &a ? b : a;
    // The other one keeps waiting, pass after pass.
    for (int pass = 0; pass < 3; ++pass) {
        ASSERT_TRUE(still.Inside()) << "one cancellation released both waiters";
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(SAR_NOT_EVENTERR, done.Get().rc);

    // The remaining waiter gets the next event.
    uint32_t t1 = CreateType1();
    Ok("plug id=" + std::to_string(t1));
    ASSERT_TRUE(still.Finish());
    EXPECT_EQ((Event{SAR_OK, LowerName(1), kArrived}), still.Get());
}

TEST_F(SkfEvents, EachEventReachesExactlyOneWaiter)
{
    std::mutex lock;
    std::vector<Event> seen;
    std::atomic<int> running{0};
    std::vector<std::atomic<pid_t>> tids(3);
    auto waiter = [&](int n) {
        tids[n].store(pid_t(syscall(SYS_gettid)));
        for (;;) {
            Event e = Waiter::WaitOnce();
            if (e.rc != SAR_OK)
                break;
            std::lock_guard<std::mutex> hold(lock);
            seen.push_back(e);
        }
        tids[n].store(0);
        --running;
    };
    // Every running waiter sleeps between two passes of its wait.
    auto allInside = [&]() {
        for (int i = 0; i < 10000; ++i) {
            bool all = true;
            for (auto &tid : tids) {
                pid_t t = tid.load();
                all = all && (t == 0 || ThreadSleeping(t));
            }
            if (all)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return false;
    };
    std::vector<std::thread> threads;
    running = 3;
    for (int i = 0; i < 3; ++i)
        threads.emplace_back(waiter, i);
    ASSERT_TRUE(allInside());
    uint32_t t1 = CreateType1(), t2 = CreateType2();
    auto count = [&]() {
        std::lock_guard<std::mutex> hold(lock);
        return seen.size();
    };
    auto waitCount = [&](size_t n) {
        for (int i = 0; i < 1000 && count() < n; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    };
    Ok("plug id=" + std::to_string(t1));
    Ok("plug id=" + std::to_string(t2));
    waitCount(2);
    Ok("unplug id=" + std::to_string(t1));
    Ok("unplug id=" + std::to_string(t2));
    waitCount(4);
    // Release the waiters one cancellation at a time.
    while (running.load() > 0) {
        int before = running.load();
        ASSERT_TRUE(allInside());
        ASSERT_EQ(SAR_OK, F().CancelWaitForDevEvent());
        for (int i = 0; i < 1000 && running.load() == before; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ASSERT_EQ(before - 1, running.load());
    }
    for (std::thread &t : threads)
        t.join();
    ASSERT_EQ(4u, seen.size());
    int arrivals = 0, removals = 0;
    std::set<std::string> names;
    for (const Event &e : seen) {
        arrivals += e.event == kArrived;
        removals += e.event == kRemoved;
        names.insert(e.name);
    }
    EXPECT_EQ(2, arrivals);
    EXPECT_EQ(2, removals);
    EXPECT_EQ((std::set<std::string>{LowerName(1), LowerName(2)}), names);
}

} // namespace
} // namespace skfclient
