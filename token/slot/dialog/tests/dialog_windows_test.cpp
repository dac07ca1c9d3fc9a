// Asynchronous dialogs against the scripted responder: the confirmation
// window opened first and shown by its first update, the step loop while it
// is shown, cancel and end, the progress window in a session of its own, and
// everything with dialogs switched off.
#include "dialog_fixture.h"

#include <cstring>
#include <set>

namespace {

using dlg::Answer;
using dlgtest::DialogTest;
using dlgtest::Tid;

// Both the script for CountingStep and the record of what it saw. failWith 0 means no failure;
// otherwise call number finishAt returns it.
struct Steps {
    int calls = 0;
    int finishAt = 3; // the call that stops asking again
    uint32_t finalLength = 77;
    uint32_t failWith = 0;
    bool sawNullRecord = false;
    uint32_t lengthSeen = 0;
};

// With the defaults, calls 1 and 2 write length 1 and ask again, and call 3 writes 77. The last
// call leaves *again untouched, so the loop has to clear it before each call.
uint32_t CountingStep(uint32_t, tagBlkUiParam *record, void *data, uint32_t *length, uint32_t *again)
{
    Steps *s = static_cast<Steps *>(data);
    s->calls++;
    s->sawNullRecord = record == nullptr;
    s->lengthSeen = *length;
    // Returns before *length is written, so a test can check that a failure leaves the caller's
    // value alone.
    if (s->failWith && s->calls == s->finishAt)
        return s->failWith;
    if (s->calls < s->finishAt) {
        *length = 1;
        *again = 1;
    } else {
        *length = s->finalLength;
    }
    return 0;
}

// The cancel function gets a slot id but no user data, so its result goes through a global, which
// SetUp clears for each test.
uint32_t g_cancelledSlot = 0;
void RecordCancel(uint32_t slotId) { g_cancelledSlot = slotId; }

class WindowTest : public DialogTest {
protected:
    void SetUp() override
    {
        DialogTest::SetUp();
        ctx_.async = 1;
        ctx_.slotId = 9;
        payload_.confirmKind = 5;
        payload_.operationValue = 3;
        payload_.countdownSeconds = 30;
        g_cancelledSlot = 0;
    }
    // Counts what is logged at this moment without waiting, so call AwaitRequests first.
    size_t CountType(uint32_t type)
    {
        size_t n = 0;
        for (auto &r : Requests())
            n += r.Number("type") == type;
        return n;
    }
    // Waits until the responder logged n requests.
    void AwaitRequests(size_t n) { control_->WaitForCount("req", n, dlgtest::kReadyMs); }

    BlkUiRequestCtxTag ctx_ = {};
    BlkUiConfirmPayloadTag payload_ = {};
};

TEST_F(WindowTest, ConfirmationIsOpenedFirstShownByItsUpdateAndRunsStepsUntilTheyFinish)
{
    // Running(n) gives n running status answers before the final one; 1000 outlast the steps of
    // this test.
    Script(Answer(4, UI_STATUS_DONE).Running(1000));
    tagBlkUiParam *record = nullptr;
    ASSERT_EQ(0u, UiDlgStartConfirm(&ctx_, &payload_, &record));
    ASSERT_NE(nullptr, record);
    EXPECT_EQ(UI_STATUS_OPENED, record->status);
    EXPECT_TRUE(control_->WaitForCount("main", 1, dlgtest::kReadyMs)) << "the session is opened";
    EXPECT_EQ(1u, control_->Log("main").size());
    // The start opens the session but sends no request; the first update does that.
    EXPECT_TRUE(Requests().empty()) << "nothing is shown yet";

    payload_.operationValue = 2;
    ASSERT_EQ(0u, UiDlgUpdateConfirm(record, &payload_));
    EXPECT_EQ(UI_STATUS_RUNNING, record->status);
    AwaitRequests(1);
    dlg::ControlLine start = Requests().at(0);
    EXPECT_EQ(UI_REQ_CONFIRM, start.Number("type"));
    EXPECT_EQ(1u, start.Number("async"));
    EXPECT_EQ(5u, start.Number("confirm"));
    // 2 and not the 3 set in SetUp: the request carries the payload given to the update.
    EXPECT_EQ(2u, start.Number("opvalue"));
    EXPECT_EQ(30u, start.Number("countdown"));
    // Shown once: a second first-update is refused, a running window is updated.
    EXPECT_EQ(KV_ERR_UI_EXCHANGE, UiDlgUpdateConfirm(record, &payload_));
    EXPECT_EQ(0u, UiDlgUpdate(record));

    Steps steps;
    uint32_t length = 500;
    // The status is asked once before each step. A step's length counts only when it does not ask
    // again, so the 1 written by the first two calls never reaches the caller.
    EXPECT_EQ(0u, UiDlgRunSteps(9, record, CountingStep, RecordCancel, &steps, &length));
    EXPECT_EQ(3, steps.calls);
    EXPECT_EQ(500u, steps.lengthSeen) << "each call starts from the caller's length";
    EXPECT_EQ(77u, length);
    EXPECT_FALSE(steps.sawNullRecord);
    // One confirm, one update and three status queries; the refused second update sent nothing.
    AwaitRequests(5);
    EXPECT_EQ(3u, CountType(UI_REQ_GET_STATUS));
    EXPECT_EQ(1u, CountType(UI_REQ_UPDATE));
    EXPECT_EQ(0u, g_cancelledSlot);

    // A fresh count is needed, as finishAt is compared with calls.
    steps = Steps();
    steps.failWith = 0xE0601234u;
    steps.finishAt = 2;
    EXPECT_EQ(0xE0601234u, UiDlgRunSteps(9, record, CountingStep, RecordCancel, &steps, &length));
    EXPECT_EQ(77u, length) << "a failing step leaves the length";

    ASSERT_EQ(0u, UiDlgEnd(&record));
    EXPECT_EQ(nullptr, record);
    // Five from before, two status queries for the failing run and one terminate.
    AwaitRequests(8);
    EXPECT_EQ(1u, CountType(UI_REQ_TERMINATE));
    EXPECT_EQ(KV_ERR_UI_BAD_RECORD, UiDlgEnd(&record));
    EXPECT_EQ(KV_ERR_UI_BAD_RECORD, UiDlgEnd(nullptr));
    // An address that cannot be read: the call has to refuse it without looking inside.
    EXPECT_EQ(KV_ERR_UI_BAD_RECORD, UiDlgTerminate(reinterpret_cast<tagBlkUiParam *>(~uintptr_t(0))));
}

TEST_F(WindowTest, ACancelledWindowCallsTheCancelFunction)
{
    // Two queries answer running and each allows a step; the third answers cancelled, which gives
    // two calls.
    Script(Answer(4, UI_STATUS_CANCELLED).Running(2));
    tagBlkUiParam *record = nullptr;
    ASSERT_EQ(0u, UiDlgStartConfirm(&ctx_, &payload_, &record));
    ASSERT_EQ(0u, UiDlgUpdateConfirm(record, &payload_));
    Steps steps;
    // Keeps the steps from finishing before the cancel arrives.
    steps.finishAt = 1000;
    uint32_t length = 5;
    EXPECT_EQ(KV_ERR_UI_CANCELLED, UiDlgRunSteps(9, record, CountingStep, RecordCancel, &steps, &length));
    EXPECT_EQ(9u, g_cancelledSlot);
    EXPECT_EQ(2, steps.calls) << "called while the window ran";
    EXPECT_EQ(0u, UiDlgEnd(&record));
}

// A window whose end cannot reach the server: the end keeps the record for a
// retry, closing frees it anyway (LeakSanitizer sees a record left behind).
TEST_F(WindowTest, AWindowTheServerCannotEndIsKeptByEndAndFreedByClose)
{
    Script(Answer(4, UI_STATUS_DONE).Running(1000));
    tagBlkUiParam *record = nullptr;
    ASSERT_EQ(0u, UiDlgStartConfirm(&ctx_, &payload_, &record));
    ASSERT_EQ(0u, UiDlgUpdateConfirm(record, &payload_));
    // Deletes the proxy, so the terminate request has nothing to go through and the end fails.
    UiBridgeStop();
    EXPECT_EQ(KV_ERR_UI_EXCHANGE, UiDlgEnd(&record));
    ASSERT_NE(nullptr, record) << "kept for a retry";
    // Still reports the failed exchange, though the record is freed and the pointer cleared.
    EXPECT_EQ(KV_ERR_UI_EXCHANGE, UiDlgClose(&record));
    EXPECT_EQ(nullptr, record);
    EXPECT_EQ(KV_ERR_UI_BAD_RECORD, UiDlgClose(&record));
}

// The product's dialog mode gives synchronous contexts; a window must still
// stay up while its caller polls the token, and be asked for its status.
TEST_F(WindowTest, AWindowFromASynchronousContextRunsAsynchronously)
{
    ctx_.async = 0;
    Script(Answer(4, UI_STATUS_DONE).Running(1000));
    tagBlkUiParam *record = nullptr;
    ASSERT_EQ(0u, UiDlgStartConfirm(&ctx_, &payload_, &record));
    ASSERT_EQ(0u, UiDlgUpdateConfirm(record, &payload_));
    EXPECT_EQ(UI_STATUS_RUNNING, record->status);
    Steps steps;
    uint32_t length = 10;
    EXPECT_EQ(0u, UiDlgRunSteps(9, record, CountingStep, RecordCancel, &steps, &length));
    EXPECT_EQ(3, steps.calls);
    ASSERT_EQ(0u, UiDlgEnd(&record));
    // One confirm, three status queries and one terminate.
    AwaitRequests(5);
    // The context said 0, but the window's request went out as asynchronous.
    EXPECT_EQ(1u, Requests().at(0).Number("async"));
    EXPECT_EQ(3u, CountType(UI_REQ_GET_STATUS));
}

TEST_F(WindowTest, AsynchronousPinDialogWaitsForItsStatusAndMapsTheEnd)
{
    Script(Answer(1, UI_STATUS_DONE).Pin(320, "9876").Running(2));
    BlkUiPinAnswerTag pin = {};
    EXPECT_EQ(0u, UiDlgVerifyPin(&ctx_, 1, 0, &pin));
    EXPECT_STREQ("9876", pin.text);
    // One PIN request, three status queries (running, running, done) and one terminate.
    AwaitRequests(5);
    EXPECT_EQ(1u, CountType(UI_REQ_VERIFY_PIN));
    EXPECT_EQ(3u, CountType(UI_REQ_GET_STATUS));
    EXPECT_EQ(1u, CountType(UI_REQ_TERMINATE));

    // Status 8 ends the wait; the exchange maps it like a synchronous one.
    Script(Answer(1, UI_STATUS_ENDED).Running(1));
    EXPECT_EQ(KV_ERR_UI_ENDED, UiDlgVerifyPin(&ctx_, 1, 0, &pin));
    Script(Answer(1, UI_STATUS_CANCELLED));
    EXPECT_EQ(KV_ERR_UI_CANCELLED, UiDlgVerifyPin(&ctx_, 1, 0, &pin));
    Script(Answer(1, UI_STATUS_DONE).FailStart());
    EXPECT_EQ(KV_ERR_UI_EXCHANGE, UiDlgVerifyPin(&ctx_, 1, 0, &pin));
}

TEST_F(WindowTest, ProgressWindowRunsInTheNextSessionBesideTheThreadsOtherDialogs)
{
    // The progress value as four bytes, lowest first: 10, then 60.
    const uint8_t first[4] = {10, 0, 0, 0}, second[4] = {60, 0, 0, 0};
    tagBlkUiParam *record = nullptr;
    ASSERT_EQ(0u, UiDlgStartProgress(&ctx_, first, &record));
    ASSERT_NE(nullptr, record);
    // The next key after the thread's own keeps the window off the session that the thread's other
    // dialogs use.
    EXPECT_EQ(Tid() + 1, record->sessionKey);
    ASSERT_EQ(0u, UiDlgUpdateProgress(record, second));
    // Scripted for the prompt, which runs while the progress window is still open.
    Script(Answer(3, UI_STATUS_DONE));
    BlkUiMessageTag message = {};
    BlkUiRequestCtxTag plain = {};
    EXPECT_EQ(UI_PROMPT_OK, UiDlgPrompt(&plain, &message));
    EXPECT_EQ(0u, UiDlgEndProgress(&record));
    AwaitRequests(3);

    std::set<uint64_t> sessionKeys;
    for (auto &m : control_->Log("main"))
        sessionKeys.insert(m.Number("key"));
    EXPECT_EQ((std::set<uint64_t>{Tid(), Tid() + 1}), sessionKeys);
    auto requests = Requests();
    ASSERT_EQ(3u, requests.size());
    EXPECT_EQ(UI_REQ_PROGRESS, requests[0].Number("type"));
    EXPECT_EQ(Tid() + 1, requests[0].Number("key"));
    EXPECT_EQ(Tid() + 1, requests[0].Number("tid"));
    // The value 10 is never sent: the first request is made by the update and carries 60.
    EXPECT_EQ(60u, requests[0].Number("value"));
    EXPECT_EQ(Tid(), requests[1].Number("key"));
    EXPECT_EQ(UI_REQ_TERMINATE, requests[2].Number("type"));
    EXPECT_EQ(Tid() + 1, requests[2].Number("key"));
}

TEST_F(WindowTest, WithDialogsOffBuildersAnswerAloneAndStepsRunWithoutARecord)
{
    // Must come before the switch to off: in that mode UiBridgeStop returns 1 without touching the
    // proxy, which would stay alive.
    UiBridgeStop();
    ASSERT_EQ(1u, UiBridgeStart(UI_MODE_OFF, productCode_, nullptr));
    // A non-null start value, so the null check below proves that the builder wrote the pointer.
    tagBlkUiParam *record = reinterpret_cast<tagBlkUiParam *>(&ctx_);
    EXPECT_EQ(0u, UiDlgStartConfirm(&ctx_, &payload_, &record));
    EXPECT_EQ(nullptr, record);
    Steps steps;
    uint32_t length = 8;
    EXPECT_EQ(0u, UiDlgRunSteps(9, record, CountingStep, RecordCancel, &steps, &length));
    EXPECT_EQ(3, steps.calls);
    EXPECT_TRUE(steps.sawNullRecord);
    EXPECT_EQ(77u, length);
    // With dialogs off a null record is accepted; in bridge mode UiDlgEnd refuses one.
    EXPECT_EQ(0u, UiDlgUpdateConfirm(record, &payload_));
    EXPECT_EQ(0u, UiDlgEnd(&record));
    EXPECT_EQ(0u, UiDlgSetLang(1));

    BlkUiPinAnswerTag pin = {};
    BlkUiMessageTag message = {};
    BlkUiSelectListTag list = {};
    // These dialogs need an answer from the user, so they report KV_ERR_UI_OFF instead of success.
    EXPECT_EQ(KV_ERR_UI_OFF, UiDlgVerifyPin(&ctx_, 1, 0, &pin));
    EXPECT_EQ(KV_ERR_UI_OFF, UiDlgPrompt(&ctx_, &message));
    EXPECT_EQ(KV_ERR_UI_OFF, UiDlgSelectToken(&list));
    EXPECT_TRUE(Requests().empty());
}

} // namespace
