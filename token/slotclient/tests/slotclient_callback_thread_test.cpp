// A program's callbacks run on the client's monitor thread only, never inside
// another call of the program: a program may hold a lock of its own across
// its calls that its callback takes too. The program here keeps the list of
// its tokens under a plain mutex, rebuilt by its callback, while two worker
// threads read each listed token under that mutex, and three tokens are
// plugged and pulled every 30-250 ms.
#include "client_test_support.h"
#include "kvslotclient.h"
#include "vtoken_fixture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <set>

namespace {

using namespace clienttest;

// The program: its list and the lock over it, and what its callback saw.
struct Program {
    std::mutex lock;
    std::set<uint32_t> slots; // under lock
    std::atomic<uint32_t> insideACall{0};
    std::mutex seenLock;
    std::set<std::thread::id> callbackThreads; // under seenLock
};
Program *g_program = nullptr;
// Set on a worker across its calls, which it makes holding the program's lock.
thread_local bool t_inCall = false;

void RebuildList(uint32_t slot, uint32_t event)
{
    Program *program = g_program;
    if (!program)
        return;
    {
        std::lock_guard<std::mutex> seen(program->seenLock);
        program->callbackThreads.insert(std::this_thread::get_id());
    }
    // Inside a worker's call, which holds the lock: taking it would never return.
    if (t_inCall) {
        ++program->insideACall;
        return;
    }
    std::lock_guard<std::mutex> hold(program->lock);
    if (event == SLOT_EVENT_INSERTED)
        program->slots.insert(slot);
    else if (event == SLOT_EVENT_REMOVED)
        program->slots.erase(slot);
}

class CallbackThread : public vt::VtokenTest {
protected:
    void SetUp() override
    {
        vt::VtokenTest::SetUp();
        g_program = &program_;
    }
    void TearDown() override
    {
        XSlotLibFinal();
        g_program = nullptr;
        vt::VtokenTest::TearDown();
    }

    // Reads every listed token under the program's lock until stopped.
    void Work()
    {
        while (!stop_) {
            {
                std::lock_guard<std::mutex> hold(program_.lock);
                for (uint32_t slot : program_.slots) {
                    BlkTokenInfoTag info;
                    t_inCall = true;
                    XSlotGetTokenInfo(slot, &info);
                    t_inCall = false;
                    ++reads_;
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }

    // Whether the program lists exactly the tokens, each of which answers.
    bool ListsAll(size_t tokens)
    {
        std::lock_guard<std::mutex> hold(program_.lock);
        if (program_.slots.size() != tokens)
            return false;
        for (uint32_t slot : program_.slots) {
            BlkTokenInfoTag info;
            if (XSlotGetTokenInfo(slot, &info) != KV_OK)
                return false;
        }
        return true;
    }

    Program program_;
    std::atomic<bool> stop_{false};
    std::atomic<uint64_t> reads_{0};
};

TEST_F(CallbackThread, NeverInsideAWorkersCallThatHoldsTheProgramsLock)
{
    Watchdog watchdog(120, "a callback waits for the lock of the call it runs in");
    constexpr size_t kTokens = 3;
    std::vector<uint32_t> tokens;
    std::vector<bool> plugged(kTokens, true);
    for (size_t i = 0; i < kTokens; ++i)
        tokens.push_back(Create("kind=hid2 pid=0xC10F card=type2 ports=" + std::to_string(i + 1)));
    ASSERT_EQ(KV_OK, XSlotLibInit(TOKEN_LIBRARY_PATH, 1, RebuildList));
    ASSERT_TRUE(WaitUntil([&] { return ListsAll(kTokens); }, 20000)) << "the first tokens are not listed";
    std::thread workers[] = {std::thread([this] { Work(); }), std::thread([this] { Work(); })};
    const std::thread::id workerIds[] = {workers[0].get_id(), workers[1].get_id()};

    std::mt19937 random(20260117);
    int pulls = 0;
    for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(8);
         std::chrono::steady_clock::now() < until;) {
        const size_t i = random() % kTokens;
        Ok(std::string(plugged[i] ? "unplug" : "plug") + " id=" + std::to_string(tokens[i]));
        pulls += plugged[i] ? 1 : 0;
        plugged[i] = !plugged[i];
        std::this_thread::sleep_for(std::chrono::milliseconds(30 + random() % 221));
    }
    for (size_t i = 0; i < kTokens; ++i)
        if (!plugged[i])
            Ok("plug id=" + std::to_string(tokens[i]));
    // Every pull and plug reached the list: it ends with the tokens there.
    EXPECT_TRUE(WaitUntil([&] { return ListsAll(kTokens); }, 20000)) << "the list misses a token";
    stop_ = true;
    for (std::thread &worker : workers)
        worker.join();

    EXPECT_GT(pulls, 0);
    EXPECT_GT(reads_.load(), 0u);
    EXPECT_EQ(0u, program_.insideACall.load()) << "callbacks inside a worker's call";
    std::lock_guard<std::mutex> seen(program_.seenLock);
    EXPECT_EQ(1u, program_.callbackThreads.size()) << "callbacks on more threads than the monitor";
    EXPECT_EQ(0u, program_.callbackThreads.count(std::this_thread::get_id()));
    for (const std::thread::id &worker : workerIds)
        EXPECT_EQ(0u, program_.callbackThreads.count(worker));
}

} // namespace
