// The control library's build of the client against the test variant of
// the token library on the virtual token: the monitor thread reports tokens
// plugged and unplugged, stops promptly, and leaves no slot locked; a stop
// from its own callback ends it.
#include "client_test_support.h"
#include "kvslotclient.h"
#include "vtoken_fixture.h"

#include <gtest/gtest.h>

#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <set>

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

// A stop from the event callback, which runs on the monitor thread: at an
// insertion or a removal (the rescan of the first of two tokens) or at a
// change notice of the first token. The stop ends the client and the library
// there and then, and the monitor thread ends once the callback returns,
// freeing its own handle (the sanitizers report any later use, the leak
// check a handle nobody freed). Also a start from the callback right after
// its stop, and a stop of another thread under way (it waits for the
// monitor's call) while the callback stops, and starts, too.
// The change notice of a command sent to a type-2 token.
constexpr uint32_t kChangeNotice = 0x10;

enum class Trigger { kInsertion, kRemoval, kChange };
enum class Then {
    kNothing,
    kStartAgain,
    kStartAgainAndStop,
    kAnotherThreadStops,
    kAnotherThreadStopsThenStartAgain
};

bool AnotherThreadStops(Then then)
{
    return then == Then::kAnotherThreadStops || then == Then::kAnotherThreadStopsThenStartAgain;
}
bool StartsAgain(Then then)
{
    return then == Then::kStartAgain || then == Then::kStartAgainAndStop ||
           then == Then::kAnotherThreadStopsThenStartAgain;
}

struct CallbackStopRow {
    const char *name;
    Trigger trigger;
    Then then;
    int tokens = 2; // plugged before the start
};
void PrintTo(const CallbackStopRow &row, std::ostream *os) { *os << row.name; }

// What the callback saw and did; one test at a time.
struct CallbackStop {
    std::mutex mutex;
    std::condition_variable changed;
    std::atomic<uint32_t> triggerEvent{0};
    Then then = Then::kNothing;
    std::atomic<bool> acted{false};
    bool done = false;
    bool mainMayStop = false;
    pid_t monitorTid = 0;
    KvResult finalRc = 0xFFFFFFFFu, startRc = 0xFFFFFFFFu, finalAgainRc = 0xFFFFFFFFu;
    int64_t finalMs = -1, finalAgainMs = -1;
    struct Event {
        uint32_t slot, event;
        pid_t tid;
    };
    std::vector<Event> events;
    size_t eventsAtStop = 0;
};
CallbackStop *g_stop = nullptr;

void StoppingCallback(uint32_t slot, uint32_t event)
{
    // The library keeps the callback after the client's stop.
    if (!g_stop)
        return;
    CallbackStop &s = *g_stop;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        s.events.push_back({slot, event, pid_t(syscall(SYS_gettid))});
        s.changed.notify_all();
    }
    if (event != s.triggerEvent || s.acted.exchange(true))
        return;
    if (AnotherThreadStops(s.then)) {
        {
            std::lock_guard<std::mutex> lock(s.mutex);
            s.mainMayStop = true;
            s.changed.notify_all();
        }
        // The other stop has begun once the library shuts calls out.
        BlkSlotInfoTag info;
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
        while (XSlotGetInfo(slot, &info) == KV_OK && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    auto start = std::chrono::steady_clock::now();
    KvResult finalRc = XSlotLibFinal();
    int64_t finalMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
            .count();
    KvResult startRc = 0xFFFFFFFFu, finalAgainRc = 0xFFFFFFFFu;
    int64_t finalAgainMs = -1;
    if (StartsAgain(s.then))
        startRc = XSlotLibInit(TOKEN_LIBRARY_PATH, 1, StoppingCallback);
    if (s.then == Then::kStartAgainAndStop) {
        // The new start's monitor is another thread: this stop ends it.
        start = std::chrono::steady_clock::now();
        finalAgainRc = XSlotLibFinal();
        finalAgainMs =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
                .count();
    }
    std::lock_guard<std::mutex> lock(s.mutex);
    s.monitorTid = pid_t(syscall(SYS_gettid));
    s.finalRc = finalRc;
    s.finalMs = finalMs;
    s.startRc = startRc;
    s.finalAgainRc = finalAgainRc;
    s.finalAgainMs = finalAgainMs;
    s.eventsAtStop = s.events.size();
    s.done = true;
    s.changed.notify_all();
}

class CallbackStopTest : public vt::VtokenTest, public ::testing::WithParamInterface<CallbackStopRow> {
protected:
    void SetUp() override
    {
        vt::VtokenTest::SetUp();
        g_stop = &stop_;
    }
    void TearDown() override
    {
        XSlotLibFinal();
        g_stop = nullptr;
        vt::VtokenTest::TearDown();
    }

    uint32_t NewToken(int port)
    {
        return Create("kind=hid2 pid=0xC10F card=type2 plug=0 ports=" + std::to_string(port));
    }

    template <class Done> bool WaitFor(Done done, int64_t limitMs = 5000)
    {
        std::unique_lock<std::mutex> lock(stop_.mutex);
        return stop_.changed.wait_for(lock, std::chrono::milliseconds(limitMs), done);
    }

    // The slots the callback saw the event for, in order; with a thread,
    // only those it delivered, without one only those of other threads.
    std::vector<uint32_t> SlotsOf(uint32_t event, pid_t tid = 0, bool onIt = true)
    {
        std::vector<uint32_t> slots;
        for (auto &e : stop_.events)
            if (e.event == event && (tid == 0 || (e.tid == tid) == onIt))
                slots.push_back(e.slot);
        return slots;
    }

    CallbackStop stop_;
};

TEST_P(CallbackStopTest, EndsTheMonitorWhenTheCallbackReturnsWithoutAStall)
{
    const CallbackStopRow row = GetParam();
    std::vector<uint32_t> tokens;
    for (int port = 1; port <= row.tokens; ++port)
        tokens.push_back(NewToken(port));
    auto plugAll = [&](const char *how) {
        for (uint32_t id : tokens)
            Ok(std::string(how) + " id=" + std::to_string(id));
    };
    stop_.then = row.then;
    const int threadsBefore = ThreadCount();
    Watchdog watchdog(60, "the stops wait for each other");
    // The tokens are there before the start: its first rescan finds them all.
    plugAll("plug");
    if (row.trigger == Trigger::kInsertion)
        stop_.triggerEvent = SLOT_EVENT_INSERTED;
    ASSERT_EQ(KV_OK, XSlotLibInit(TOKEN_LIBRARY_PATH, 1, StoppingCallback));
    if (row.trigger != Trigger::kInsertion) {
        ASSERT_TRUE(WaitFor([&] { return SlotsOf(SLOT_EVENT_INSERTED).size() == tokens.size(); }))
            << "no insertions";
        uint32_t slot = SlotsOf(SLOT_EVENT_INSERTED)[0];
        if (row.trigger == Trigger::kRemoval) {
            stop_.triggerEvent = SLOT_EVENT_REMOVED;
            plugAll("unplug");
        } else {
            // Any command the library sends publishes a change of the token.
            stop_.triggerEvent = kChangeNotice;
            static const uint8_t kChallenge[] = {0x00, 0x84, 0x00, 0x00, 0x08};
            uint8_t reply[64];
            uint32_t replyLen = sizeof reply;
            XSlotSendApdu(slot, kChallenge, sizeof kChallenge, reply, &replyLen);
        }
    }
    if (AnotherThreadStops(row.then)) {
        ASSERT_TRUE(WaitFor([&] { return stop_.mainMayStop; })) << "no " << row.name;
        auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(KV_OK, XSlotLibFinal());
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1500))
            << "the other stop";
    }
    ASSERT_TRUE(WaitFor([&] { return stop_.done; }, 10000)) << "no stop from the callback";
    EXPECT_EQ(KV_OK, stop_.finalRc);
    EXPECT_LT(stop_.finalMs, 1000) << "the stop from the callback";

    // The monitor thread ends once the callback has returned.
    const std::string task = "/proc/self/task/" + std::to_string(stop_.monitorTid);
    auto gone = [&] { return access(task.c_str(), F_OK) != 0; };
    for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
         !gone() && std::chrono::steady_clock::now() < until;)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_TRUE(gone()) << "the monitor thread still runs";
    {
        // Nothing of the stopped start reaches the callback any more.
        std::lock_guard<std::mutex> lock(stop_.mutex);
        for (size_t i = stop_.eventsAtStop; i < stop_.events.size(); ++i)
            EXPECT_NE(stop_.monitorTid, stop_.events[i].tid)
                << "event " << stop_.events[i].event << " of slot " << stop_.events[i].slot
                << " after the stop";
    }

    uint32_t ids[32], count = 32;
    if (row.then == Then::kStartAgain) {
        // The new start's monitor finds the tokens; its stop ends it.
        EXPECT_EQ(KV_OK, stop_.startRc);
        if (row.trigger == Trigger::kRemoval)
            plugAll("plug");
        EXPECT_TRUE(WaitFor([&] {
            auto slots = SlotsOf(SLOT_EVENT_INSERTED, stop_.monitorTid, false);
            return std::set<uint32_t>(slots.begin(), slots.end()).size() == tokens.size();
        })) << "the new monitor finds no tokens";
        EXPECT_EQ(KV_OK, XSlotList(1, ids, &count));
        auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(KV_OK, XSlotLibFinal());
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1500));
    }
    if (row.then == Then::kStartAgainAndStop) {
        EXPECT_EQ(KV_OK, stop_.startRc);
        EXPECT_EQ(KV_OK, stop_.finalAgainRc);
        EXPECT_LT(stop_.finalAgainMs, 1000) << "the second stop from the callback";
    }
    if (row.then == Then::kAnotherThreadStopsThenStartAgain)
        EXPECT_EQ(KV_ERR_CLIENT_STOPPING, stop_.startRc) << "a start the other stop would wait for";
    EXPECT_EQ(KV_ERR_CLIENT_NOT_STARTED, XSlotList(1, ids, &count));
    for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
         ThreadCount() > threadsBefore + 1 && std::chrono::steady_clock::now() < until;)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(threadsBefore + 1, ThreadCount()) << "besides the watchdog";
    EXPECT_EQ(0, Counter("handles")) << "the library left a token open";
}

const CallbackStopRow kCallbackStopRows[] = {
    {"AtAnInsertion", Trigger::kInsertion, Then::kNothing},
    {"AtAnInsertionOfOneToken", Trigger::kInsertion, Then::kNothing, 1},
    {"AtAnInsertionOfThreeTokens", Trigger::kInsertion, Then::kNothing, 3},
    {"AtARemoval", Trigger::kRemoval, Then::kNothing},
    {"AtARemovalOfOneToken", Trigger::kRemoval, Then::kNothing, 1},
    {"AtAChangeNotice", Trigger::kChange, Then::kNothing},
    {"AtAnInsertionThenStartAgain", Trigger::kInsertion, Then::kStartAgain},
    {"AtARemovalThenStartAgain", Trigger::kRemoval, Then::kStartAgain},
    {"AtARemovalOfThreeTokensThenStartAgain", Trigger::kRemoval, Then::kStartAgain, 3},
    {"AtAChangeNoticeThenStartAgain", Trigger::kChange, Then::kStartAgain},
    {"AtAnInsertionThenStartAgainAndStop", Trigger::kInsertion, Then::kStartAgainAndStop},
    {"AtAChangeNoticeThenStartAgainAndStop", Trigger::kChange, Then::kStartAgainAndStop, 1},
    {"AtAChangeNoticeWhileAnotherThreadStops", Trigger::kChange, Then::kAnotherThreadStops},
    {"AtAChangeNoticeWhileAnotherThreadStopsThenStartAgain", Trigger::kChange,
     Then::kAnotherThreadStopsThenStartAgain},
};

// The callback on a caller's own thread (its XSlotList delivers the
// insertion) stops while another thread's stop waits for that call.
TEST_F(CallbackStopTest, OnACallersThreadWhileAnotherThreadStops)
{
    Watchdog watchdog(60, "the stops wait for each other");
    const uint32_t first = NewToken(1), second = NewToken(2);
    Ok("plug id=" + std::to_string(first));
    Ok("plug id=" + std::to_string(second));
    stop_.then = Then::kAnotherThreadStops;
    stop_.triggerEvent = SLOT_EVENT_INSERTED;
    ASSERT_EQ(KV_OK, XSlotLibInit(TOKEN_LIBRARY_PATH, 0, nullptr));
    ASSERT_EQ(KV_OK, XSlotRegDevEventCallback(1, 1, StoppingCallback));
    std::thread caller([] {
        uint32_t ids[32], count = 32;
        XSlotList(1, ids, &count);
    });
    ASSERT_TRUE(WaitFor([&] { return stop_.mainMayStop; })) << "no insertion";
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(KV_OK, XSlotLibFinal());
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1500)) << "the other stop";
    caller.join();
    ASSERT_TRUE(WaitFor([&] { return stop_.done; })) << "no stop from the callback";
    EXPECT_EQ(KV_OK, stop_.finalRc);
    EXPECT_LT(stop_.finalMs, 1000) << "the stop from the callback";
    uint32_t ids[32], count = 32;
    EXPECT_EQ(KV_ERR_CLIENT_NOT_STARTED, XSlotList(1, ids, &count));
    EXPECT_EQ(0, Counter("handles")) << "the library left a token open";
}

INSTANTIATE_TEST_SUITE_P(Stops, CallbackStopTest, ::testing::ValuesIn(kCallbackStopRows),
                         [](const ::testing::TestParamInfo<CallbackStopRow> &info) {
                             return std::string(info.param.name);
                         });

} // namespace
