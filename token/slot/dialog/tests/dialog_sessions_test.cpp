// Dialog sessions: one per calling thread, reopened when the server drops
// one, without starting another server.
#include "dialog_fixture.h"

#include <algorithm>
#include <set>
#include <thread>

namespace {

using dlg::Answer;
using dlgtest::DialogTest;
using dlgtest::Tid;

class SessionTest : public DialogTest {
protected:
    bool AwaitCount(const std::string &word, size_t n)
    {
        return control_->WaitFor(
            [&](const std::vector<dlg::ControlLine> &log) {
                size_t count = 0;
                for (auto &l : log)
                    count += l.word == word;
                return count >= n;
            },
            5000);
    }
};

TEST_F(SessionTest, EightThreadsGetEightSessions)
{
    constexpr int kThreads = 8;
    Script(Answer(1, UI_STATUS_DONE).Pin(320, "1234").Times(kThreads));
    uint32_t results[kThreads], keys[kThreads];
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
            BlkUiRequestCtxTag ctx = {};
            BlkUiPinAnswerTag pin = {};
            keys[i] = Tid();
            results[i] = UiDlgVerifyPin(&ctx, 1, 0, &pin);
        });
    }
    for (auto &t : threads)
        t.join();
    for (int i = 0; i < kThreads; ++i)
        EXPECT_EQ(0u, results[i]) << i;
    ASSERT_TRUE(AwaitCount("req", kThreads));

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
    Script(Answer(3, UI_STATUS_DONE).Times(3));
    BlkUiRequestCtxTag ctx = {};
    BlkUiMessageTag message = {};
    ASSERT_EQ(UI_PROMPT_OK, UiDlgPrompt(&ctx, &message));
    std::string error;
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

    auto mains = control_->Log("main");
    ASSERT_EQ(6u, mains.size());
    EXPECT_EQ(UI_STATUS_FAILED, mains[2].Number("status"));
    ASSERT_TRUE(control_->WaitFor(
        [](const std::vector<dlg::ControlLine> &log) {
            return std::count_if(log.begin(), log.end(), [](auto &l) { return l.word == "req"; }) >= 4;
        },
        3000));
    auto requests = Requests();
    ASSERT_EQ(4u, requests.size());
    EXPECT_EQ(mains[5].Text("session"), requests[3].Text("channel"));
    std::set<std::string> channels;
    for (auto &m : mains) {
        EXPECT_EQ(Tid(), m.Number("key"));
        if (m.Number("status") == UI_STATUS_DONE)
            channels.insert(m.Text("session"));
    }
    EXPECT_EQ(5u, channels.size());
    EXPECT_EQ(1u, control_->Log("hello").size()) << "no second server";
}

} // namespace
