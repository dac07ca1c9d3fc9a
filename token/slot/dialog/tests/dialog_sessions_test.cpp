// Dialog sessions: one per calling thread, reopened when the server drops
// one, without starting another server.
#include "dialog_fixture.h"

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <set>
#include <string>
#include <thread>

namespace {

using dlg::Answer;
using dlgtest::DialogTest;
using dlgtest::Tid;

// The scripted server logs from its own process, so a log line can arrive after the client call
// has returned. The tests wait for the expected count before they read the log.
class SessionTest : public DialogTest {
protected:
    bool AwaitCount(const std::string &word, size_t n)
    {
        return control_->WaitForCount(word, n, dlgtest::kReadyMs);
    }
};

TEST_F(SessionTest, EightThreadsGetEightSessions)
{
    constexpr int kThreads = 8;
    // One scripted answer for each of the eight requests.
    Script(Answer(1, UI_STATUS_DONE).Pin(320, "1234").Times(kThreads));
    uint32_t results[kThreads], keys[kThreads];
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        // i is captured by value because the loop goes on changing it. The arrays are shared
        // without a lock: each thread writes its own index, and they are read after the joins.
        threads.emplace_back([&, i] {
            BlkUiRequestCtxTag ctx = {};
            BlkUiPinAnswerTag pin = {};
            // Taken inside the worker, so it is that thread's id and not the test's.
            keys[i] = Tid();
            results[i] = UiDlgVerifyPin(&ctx, 1, 0, &pin);
        });
    }
    for (auto &t : threads)
        t.join();
    for (int i = 0; i < kThreads; ++i)
        EXPECT_EQ(0u, results[i]) << i;
    ASSERT_TRUE(AwaitCount("req", kThreads));

    // Sets drop duplicates: a thread that opened two sessions would still leave eight keys, but
    // its second session name would make a ninth channel.
    std::set<uint64_t> threadKeys(keys, keys + kThreads), mainKeys, requestKeys;
    std::set<std::string> channels;
    for (auto &m : control_->Log("main")) {
        EXPECT_EQ(UI_STATUS_DONE, m.Number("status"));
        mainKeys.insert(m.Number("key"));
        channels.insert(m.Text("session"));
    }
    for (auto &r : Requests())
        requestKeys.insert(r.Number("key"));
    EXPECT_EQ(size_t(kThreads), threadKeys.size());
    EXPECT_EQ(threadKeys, mainKeys);
    EXPECT_EQ(threadKeys, requestKeys);
    EXPECT_EQ(size_t(kThreads), channels.size());
    EXPECT_EQ(1u, control_->Log("hello").size());
}

TEST_F(SessionTest, ADroppedSessionIsReopenedWithoutStartingAServer)
{
    // Used up by the prompts up to and including the one after the refusal; the fourth prompt gets
    // its own script below.
    Script(Answer(3, UI_STATUS_DONE).Times(3));
    BlkUiRequestCtxTag ctx = {};
    BlkUiMessageTag message = {};
    ASSERT_EQ(UI_PROMPT_OK, UiDlgPrompt(&ctx, &message));
    std::string error;
    // Sessions are keyed by the calling thread's id, so this drops the one the prompt just used.
    ASSERT_TRUE(control_->Command("drop key=" + std::to_string(Tid()), &error)) << error;
    EXPECT_EQ(UI_PROMPT_OK, UiDlgPrompt(&ctx, &message));

    // A refused session start is retried.
    ASSERT_TRUE(control_->Command("drop key=" + std::to_string(Tid()), &error)) << error;
    ASSERT_TRUE(control_->Command("refuse n=1", &error)) << error;
    EXPECT_EQ(UI_PROMPT_OK, UiDlgPrompt(&ctx, &message));

    // A session name that does not end inside its field is not followed.
    ASSERT_TRUE(control_->Command("drop key=" + std::to_string(Tid()), &error)) << error;
    ASSERT_TRUE(control_->Command("badname n=1", &error)) << error;
    Script(Answer(3, UI_STATUS_DONE));
    EXPECT_EQ(UI_PROMPT_OK, UiDlgPrompt(&ctx, &message));

    // Session starts in order: first prompt, reopened after the drop, refused, retried, bad name,
    // good name. That makes six, with the refused one at index 2.
    ASSERT_TRUE(AwaitCount("main", 6));
    auto mains = control_->Log("main");
    ASSERT_EQ(6u, mains.size());
    EXPECT_EQ(UI_STATUS_FAILED, mains[2].Number("status"));
    ASSERT_TRUE(control_->WaitFor(
        [](const std::vector<dlg::ControlLine> &log) {
            return std::count_if(log.begin(), log.end(), [](auto &l) { return l.word == "req"; }) >= 4;
        },
        dlgtest::kReadyMs));
    auto requests = Requests();
    // One request for each prompt: the failed session starts are repeated before a request is
    // sent, so they add none.
    ASSERT_EQ(4u, requests.size());
    // The last prompt went over the sixth session, not over the fifth with the bad name.
    EXPECT_EQ(mains[5].Text("session"), requests[3].Text("channel"));
    std::set<std::string> channels;
    for (auto &m : mains) {
        EXPECT_EQ(Tid(), m.Number("key"));
        if (m.Number("status") == UI_STATUS_DONE)
            channels.insert(m.Text("session"));
    }
    // Six starts less the refused one; the badly named session still counts, as the server
    // reported it done.
    EXPECT_EQ(5u, channels.size());
    EXPECT_EQ(1u, control_->Log("hello").size()) << "no second server";
}

// True once /proc shows the process stopped, within the deadline.
bool AwaitStopped(pid_t pid, int timeoutMs)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < deadline) {
        // Opened afresh on each pass to get the current state. If the process is gone the line
        // stays empty, and the loop runs on to the deadline.
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string line;
        std::getline(stat, line);
        // The program name stands in parentheses and may itself hold spaces or a ')', so the last
        // ')' is the one to trust. In "42 (srv) T 1" it is at index 7 and the state letter at 9.
        size_t end = line.rfind(')');
        if (end != std::string::npos && end + 2 < line.size() && line[end + 2] == 'T')
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

TEST_F(SessionTest, AServerNotScheduledForASecondKeepsItsSessions)
{
    // A stopped server stands for one whose heartbeat thread gets no CPU on a
    // busy machine: a request made meanwhile waits for it on the same
    // session, and no second server is started.
    Script(Answer(3, UI_STATUS_DONE).Times(2));
    BlkUiRequestCtxTag ctx = {};
    BlkUiMessageTag message = {};
    ASSERT_EQ(UI_PROMPT_OK, UiDlgPrompt(&ctx, &message));
    std::vector<pid_t> pids = control_->Pids();
    ASSERT_EQ(1u, pids.size());
    ASSERT_EQ(0, kill(pids[0], SIGSTOP));
    // kill returns before the stop has surely taken effect; without this wait the server might
    // still answer the next prompt at once.
    ASSERT_TRUE(AwaitStopped(pids[0], dlgtest::kReadyMs)) << "the server did not stop";
    // The prompt below blocks this thread, so another one has to wake the server.
    std::thread resume([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        kill(pids[0], SIGCONT);
    });
    // EXPECT, not ASSERT: leaving the test here would destroy a joinable thread, which terminates
    // the program.
    EXPECT_EQ(UI_PROMPT_OK, UiDlgPrompt(&ctx, &message));
    resume.join();
    ASSERT_TRUE(AwaitCount("req", 2)) << "the second request did not reach the server";
    auto mains = control_->Log("main");
    EXPECT_EQ(1u, mains.size()) << "the session was kept";
    EXPECT_EQ(1u, control_->Log("hello").size()) << "no second server";
}

} // namespace
