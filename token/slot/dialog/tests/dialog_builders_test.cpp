// The builders that wait for an answer, against the scripted responder: what
// they send, what comes back to the caller, how reply statuses map, and what
// happens to malformed answers.
#include "dialog_fixture.h"
#include "ui_dialog_internal.h"

#include <atomic>
#include <cstring>
#include <functional>
#include <map>

namespace {

using dlg::Answer;
using dlgtest::DialogTest;

// Drives the request builders from the test's own thread and compares three things: the returned
// status, the caller's answer buffers and the request line the responder logged. A test first
// scripts a reply at fixed byte offsets of the record, then makes the call, then reads the log by
// index, so the order of calls decides which log entry belongs to which call. Answer buffers start
// out filled with 0xAA, which makes both a missing copy and an unwanted one visible. A wipe
// observer counts the records the builders clear and those that still held data when it was
// called; the counters are global and start at zero for each test.
std::atomic<int> g_wiped{0};
std::atomic<int> g_wipedDirty{0};

// Observer given to the dialog client. It takes the whole record, not just the PIN fields, so one
// leftover byte anywhere counts as dirty. It only counts; the tests assert on the totals
// afterwards.
void CountWipe(const tagBlkUiParam *record)
{
    g_wiped++;
    if (KvMemCmpValue(record, 0, sizeof *record) != 0)
        g_wipedDirty++;
}

std::string Hex(const std::string &text) { return dlg::ToHex(text.data(), text.size()); }

class BuilderTest : public DialogTest {
protected:
    void SetUp() override
    {
        // The base set-up starts the bridge and waits for the responder, so the observer and the
        // context are put in place only once a server is there.
        DialogTest::SetUp();
        g_wiped = 0;
        g_wipedDirty = 0;
        UiDlgSetWipeObserver(CountWipe);
        memcpy(ctx_.trailer, "TRAIL", 5);
        ctx_.trailerLength = 5;
        // The three ranges below differ in both limits, so a request that carried the admin range
        // in place of the user range, or the label range, fails the field comparison.
        ctx_.secureInput = 1;
        ctx_.userMin = 4;
        ctx_.userMax = 16;
        ctx_.adminMin = 6;
        ctx_.adminMax = 20;
        ctx_.labelMin = 1;
        ctx_.labelMax = 32;
    }
    void TearDown() override
    {
        // The observer goes before the bridge is stopped, so wipes during the shutdown are not
        // counted.
        UiDlgSetWipeObserver(nullptr);
        DialogTest::TearDown();
    }

    // The n-th request the responder logged (waiting for it to arrive).
    dlg::ControlLine Request(size_t n)
    {
        // Polls up to 200 times at 10 ms, about two seconds of sleeping, because the log entry may
        // arrive after the builder has returned. n counts from 0.
        for (int i = 0; i < 200 && Requests().size() <= n; ++i)
            usleep(10000);
        auto all = Requests();
        // An absent request gives an empty line instead of an index out of range; the caller's
        // field comparisons then report it.
        return all.size() > n ? all[n] : dlg::ControlLine();
    }

    BlkUiRequestCtxTag ctx_ = {};
};

// A PIN answer with no zero byte in it: length reads 0xAAAAAAAA and the text has no NUL until a
// builder writes one.
BlkUiPinAnswerTag Filled()
{
    BlkUiPinAnswerTag pin;
    memset(&pin, 0xAA, sizeof pin);
    return pin;
}

bool PinIs(const BlkUiPinAnswerTag &pin, const std::string &text)
{
    // The length is compared first on purpose: for a buffer still full of 0xAA it fails, and the
    // text, which has no NUL, is then not read as a C string.
    return pin.length == text.size() && std::string(pin.text) == text;
}

// One row per answering builder: the script, the call, and what must come
// back; the request must carry the kind's fields, the trailer and the mark.
struct BuilderCase {
    const char *name;
    // Used twice: it keys the scripted answer, and the logged request type must be
    // UI_REQ_KIND_BASE plus this number.
    uint32_t kind;
    std::function<void(Answer &)> script;
    // Returns the builder's status and writes "ok" or "bad" for the answer buffers, so that rows
    // with different answer types fit one table.
    std::function<uint32_t(const BlkUiRequestCtxTag &, std::string *)> call; // answers as text
    uint32_t expected;
    std::string answers;
    // Fields looked up by name in the logged request; a field left out of a row is not checked for
    // that row.
    std::map<std::string, uint64_t> fields;
};

TEST_F(BuilderTest, EveryAnsweringBuilderCarriesItsFieldsAndReturnsTheScriptedAnswers)
{
    // The remote unblock row captures this by reference, so it has to be declared before the table
    // and outlive the loop.
    const std::vector<uint8_t> unblockData(100, 0x5C);
    const BuilderCase cases[] = {
        {"verify admin PIN",
         1,
         [](Answer &a) { a.Pin(320, "123456"); },
         [](const BlkUiRequestCtxTag &c, std::string *out) {
             BlkUiPinAnswerTag pin = Filled();
             // PIN type 2 selects the admin range, hence min 6 and max 20 in the expected fields;
             // the rows with type 1 expect 4 and 16.
             uint32_t r = UiDlgVerifyPin(&c, 2, 1, &pin);
             *out = PinIs(pin, "123456") ? "ok" : "bad";
             return r;
         },
         0,
         "ok",
         {{"min", 6}, {"max", 20}, {"mode", 1}, {"pintype", 2}, {"secure", 1}}},
        {"new PIN",
         2,
         [](Answer &a) { a.Pin(320, "654321"); },
         [](const BlkUiRequestCtxTag &c, std::string *out) {
             BlkUiPinAnswerTag pin = Filled();
             // The builder takes no PIN type; the request is still expected to say type 1 with the
             // user range.
             uint32_t r = UiDlgGetNewPin(&c, &pin);
             *out = PinIs(pin, "654321") ? "ok" : "bad";
             return r;
         },
         0,
         "ok",
         {{"min", 4}, {"max", 16}, {"pintype", 1}, {"secure", 1}}},
        {"prompt",
         3,
         [](Answer &a) { a.Word(1348, UI_ANSWER_YES); },
         [](const BlkUiRequestCtxTag &c, std::string *out) {
             BlkUiMessageTag message = {};
             message.code = 0xE0603007u;
             message.flags = 3;
             *out = "ok";
             // Success is not 0 here: the button comes back as a UI_PROMPT_ value. The request
             // must also say secure 0 although the context asks for secure input.
             return UiDlgPrompt(&c, &message);
         },
         UI_PROMPT_YES,
         "ok",
         {{"code", 0xE0603007u}, {"flags", 3}, {"secure", 0}}},
        {"change user PIN",
         5,
         [](Answer &a) { a.Pin(324, "1111").Pin(361, "22222"); },
         [](const BlkUiRequestCtxTag &c, std::string *out) {
             BlkUiPinAnswerTag oldPin = Filled(), newPin = Filled();
             // The old PIN lies at 324 and the new one at 361, directly behind it, since a PIN
             // answer takes 37 bytes.
             uint32_t r = UiDlgChangePin(&c, 1, &oldPin, &newPin);
             *out = PinIs(oldPin, "1111") && PinIs(newPin, "22222") ? "ok" : "bad";
             return r;
         },
         0,
         "ok",
         {{"pintype", 1}, {"min", 4}, {"max", 16}, {"secure", 1}}},
        {"change default admin PIN",
         6,
         [](Answer &a) { a.Pin(324, "333333").Pin(361, "4444444"); },
         [](const BlkUiRequestCtxTag &c, std::string *out) {
             BlkUiPinAnswerTag oldPin = Filled(), newPin = Filled();
             uint32_t r = UiDlgChangeDefaultPin(&c, 2, &oldPin, &newPin);
             *out = PinIs(oldPin, "333333") && PinIs(newPin, "4444444") ? "ok" : "bad";
             return r;
         },
         0,
         "ok",
         {{"pintype", 2}, {"min", 6}, {"max", 20}, {"secure", 1}}},
        {"unblock",
         7,
         [](Answer &a) { a.Pin(320, "admin1").Pin(357, "user22"); },
         [](const BlkUiRequestCtxTag &c, std::string *out) {
             BlkUiPinAnswerTag admin = Filled(), user = Filled();
             // The one row that needs both ranges: min and max carry the user's 4 to 16, adminmin
             // and adminmax the administrator's 6 to 20. The admin PIN comes first in the reply,
             // at 320, the user PIN at 320 + 37 = 357.
             uint32_t r = UiDlgUnblockPin(&c, &admin, &user);
             *out = PinIs(admin, "admin1") && PinIs(user, "user22") ? "ok" : "bad";
             return r;
         },
         0,
         "ok",
         {{"min", 4}, {"max", 16}, {"adminmin", 6}, {"adminmax", 20}, {"secure", 1}}},
        {"label with PIN",
         8,
         [](Answer &a) { a.Label(328, "Office key").Pin(397, "5555"); },
         [](const BlkUiRequestCtxTag &c, std::string *out) {
             BlkUiPinAnswerTag pin = Filled();
             BlkUiLabelAnswerTag label;
             memset(&label, 0xAA, sizeof label);
             // In the reply the label comes before the PIN, the reverse of the parameter order: 69
             // bytes of label from 328 put the PIN at 397.
             uint32_t r = UiDlgChangeLabel(&c, &pin, &label);
             *out = PinIs(pin, "5555") && label.length == 10 && std::string(label.text) == "Office key"
                        ? "ok"
                        : "bad";
             return r;
         },
         0,
         "ok",
         {{"min", 4}, {"max", 16}, {"labelmin", 1}, {"labelmax", 32}, {"secure", 1}}},
        {"label only",
         8,
         [](Answer &a) { a.Label(328, "Home"); },
         [](const BlkUiRequestCtxTag &c, std::string *out) {
             BlkUiLabelAnswerTag label;
             memset(&label, 0xAA, sizeof label);
             // Shares kind 8 with the row above; the request differs in its PIN range, which must
             // be 0 to 0 even though the context holds 4 to 16.
             uint32_t r = UiDlgChangeLabelOnly(&c, &label);
             *out = label.length == 4 && std::string(label.text) == "Home" ? "ok" : "bad";
             return r;
         },
         0,
         "ok",
         {{"min", 0}, {"max", 0}, {"labelmin", 1}, {"labelmax", 32}}},
        {"remote unblock",
         12,
         [&](Answer &a) { a.Set(324, unblockData).Word(2372, 100).Pin(2376, "7777"); },
         [&](const BlkUiRequestCtxTag &c, std::string *out) {
             BlkUiPinAnswerTag pin = Filled();
             uint8_t data[200];
             // Goes in as the room, 200, and must come back as the data length, 100. In the reply
             // the data starts at 324 and has 2048 bytes of space, so its length word is at 2372
             // and the PIN at 2376.
             uint32_t length = sizeof data;
             uint32_t r = UiDlgRemoteUnblock(&c, &pin, data, &length);
             *out = PinIs(pin, "7777") && length == 100 && memcmp(data, unblockData.data(), 100) == 0 ? "ok"
                                                                                                      : "bad";
             return r;
         },
         0,
         "ok",
         {{"min", 4}, {"max", 16}, {"secure", 1}}},
    };
    // Index of the next log entry. It matches the row only as long as a builder sends exactly one
    // request; an additional one would shift the rows after it.
    size_t sent = 0;
    for (const BuilderCase &c : cases) {
        SCOPED_TRACE(c.name);
        Answer answer(c.kind, UI_STATUS_DONE);
        c.script(answer);
        Script(answer);
        // Taken before the call, so the later comparison proves that this very builder wiped a
        // record before it returned.
        const int wipedBefore = g_wiped;
        std::string answers;
        EXPECT_EQ(c.expected, c.call(ctx_, &answers));
        EXPECT_EQ(c.answers, answers);
        EXPECT_GT(g_wiped, wipedBefore) << "record not wiped";

        dlg::ControlLine request = Request(sent++);
        EXPECT_EQ(UI_REQ_KIND_BASE + c.kind, request.Number("type"));
        // The context leaves async at zero, so these are the synchronous requests.
        EXPECT_EQ(0u, request.Number("async"));
        EXPECT_EQ(1u, request.Number("enc"));
        // The key and the tid are both the id of the calling thread, which works as a check
        // because the builders run on the test's own thread.
        EXPECT_EQ(dlgtest::Tid(), request.Number("key"));
        EXPECT_EQ(dlgtest::Tid(), request.Number("tid"));
        EXPECT_EQ(5u, request.Number("trailerlen"));
        EXPECT_EQ(Hex("TRAIL"), request.Text("trailer"));
        for (const auto &field : c.fields)
            EXPECT_EQ(field.second, request.Number(field.first)) << field.first;
    }
    EXPECT_EQ(0, g_wipedDirty.load());
}

TEST_F(BuilderTest, ReplyStatusesMapToResultsAndFailuresLeaveTheAnswerUntouched)
{
    const struct {
        uint32_t status, expected;
    } cases[] = {
        {UI_STATUS_DONE, 0},
        {UI_STATUS_CANCELLED, KV_ERR_UI_CANCELLED},
        {UI_STATUS_ENDED, KV_ERR_UI_ENDED},
        {UI_STATUS_FAILED, KV_ERR_UI_EXCHANGE},
        {UI_STATUS_NONE, KV_ERR_UI_EXCHANGE},
        {UI_STATUS_RUNNING, KV_ERR_UI_EXCHANGE},
        {9, KV_ERR_UI_EXCHANGE},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.status);
        // A valid PIN goes out with the failing statuses too, so a builder that copied the answer
        // before looking at the status would be caught.
        Script(Answer(1, c.status).Pin(320, "2468"));
        BlkUiPinAnswerTag pin = Filled();
        EXPECT_EQ(c.expected, UiDlgVerifyPin(&ctx_, 1, 0, &pin));
        if (c.expected == 0) {
            EXPECT_TRUE(PinIs(pin, "2468"));
        } else {
            BlkUiPinAnswerTag untouched = Filled();
            // Compares the whole structure, so even a changed length or a cleared buffer counts as
            // touched.
            EXPECT_EQ(0, memcmp(&untouched, &pin, sizeof pin));
        }
    }
    EXPECT_EQ(0, g_wipedDirty.load());
}

// The status is looked at before the answer word: cancelled with answer 1 gives NO, not YES, and
// ended gives an error code. With status done, words outside 1 to 3, here 0 and 4, fall back to
// OK.
TEST_F(BuilderTest, MessageAnswersMapToPromptResults)
{
    const struct {
        uint32_t status, answer, expected;
    } cases[] = {
        {UI_STATUS_DONE, 1, UI_PROMPT_YES},    {UI_STATUS_DONE, 2, UI_PROMPT_NO},
        {UI_STATUS_DONE, 3, UI_PROMPT_CANCEL}, {UI_STATUS_DONE, 0, UI_PROMPT_OK},
        {UI_STATUS_DONE, 4, UI_PROMPT_OK},     {UI_STATUS_CANCELLED, 1, UI_PROMPT_NO},
        {UI_STATUS_ENDED, 1, KV_ERR_UI_ENDED},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.status << "/" << c.answer);
        Script(Answer(3, c.status).Word(1348, c.answer));
        BlkUiMessageTag message = {};
        EXPECT_EQ(c.expected, UiDlgPrompt(&ctx_, &message));
    }
}

TEST_F(BuilderTest, MalformedAnswersFailTheExchangeAndNothingReachesTheCaller)
{
    // Exactly as long as the text field of a PIN answer, 33 bytes, so no room is left for the NUL.
    const std::string noNul(33, '9');
    struct Case {
        const char *name;
        Answer answer;
        std::function<uint32_t(const BlkUiRequestCtxTag &, std::vector<uint8_t> *)> call; // out buffer bytes
        uint32_t expected;
    };
    // The three callers below return the raw bytes of their output buffers, so that one comparison
    // can show that nothing was written.
    auto verify = [](const BlkUiRequestCtxTag &c, std::vector<uint8_t> *out) {
        BlkUiPinAnswerTag pin = Filled();
        uint32_t r = UiDlgVerifyPin(&c, 1, 0, &pin);
        out->assign(reinterpret_cast<uint8_t *>(&pin), reinterpret_cast<uint8_t *>(&pin) + sizeof pin);
        return r;
    };
    auto label = [](const BlkUiRequestCtxTag &c, std::vector<uint8_t> *out) {
        BlkUiLabelAnswerTag l;
        memset(&l, 0xAA, sizeof l);
        uint32_t r = UiDlgChangeLabelOnly(&c, &l);
        out->assign(reinterpret_cast<uint8_t *>(&l), reinterpret_cast<uint8_t *>(&l) + sizeof l);
        return r;
    };
    // Packs all three outputs into 37 + 50 + 1 = 88 bytes: the PIN, the data and the length, which
    // fits one byte because the room is 50.
    auto remote = [](const BlkUiRequestCtxTag &c, std::vector<uint8_t> *out) {
        BlkUiPinAnswerTag pin = Filled();
        std::vector<uint8_t> data(50, 0xAA);
        uint32_t length = 50;
        uint32_t r = UiDlgRemoteUnblock(&c, &pin, data.data(), &length);
        out->assign(reinterpret_cast<uint8_t *>(&pin), reinterpret_cast<uint8_t *>(&pin) + sizeof pin);
        out->insert(out->end(), data.begin(), data.end());
        out->push_back(static_cast<uint8_t>(length));
        return r;
    };
    const std::vector<uint8_t> untouchedPin(37, 0xAA), untouchedLabel(69, 0xAA);
    std::vector<uint8_t> untouchedRemote(37 + 50, 0xAA);
    // The length must still be the room of 50 after a failure, not the length the reply claimed.
    untouchedRemote.push_back(50);
    // The unblock rows also fix the order of the checks. 2049 bytes exceed both the limit of 2048
    // and the room of 50, and must give the length error; 51 bytes exceed only the room. In the
    // last row 10 bytes of data would fit, yet the bad PIN must keep them from being copied as
    // well.
    const Case cases[] = {
        {"PIN length 40", Answer(1, 2).Pin(320, "1234", 40), verify, KV_ERR_UI_EXCHANGE},
        {"PIN length not its text's", Answer(1, 2).Pin(320, "1234", 3), verify, KV_ERR_UI_EXCHANGE},
        {"PIN without NUL", Answer(1, 2).Pin(320, noNul, 33), verify, KV_ERR_UI_EXCHANGE},
        {"label length 65", Answer(8, 2).Label(328, "x", 65), label, KV_ERR_UI_EXCHANGE},
        {"unblock data of 2049 bytes", Answer(12, 2).Word(2372, 2049).Pin(2376, "12"), remote,
         KV_ERR_UI_LENGTH},
        {"unblock data beyond the room",
         Answer(12, 2).Set(324, std::vector<uint8_t>(51, 1)).Word(2372, 51).Pin(2376, "12"), remote,
         KV_ERR_UI_ROOM},
        {"unblock PIN too long", Answer(12, 2).Word(2372, 10).Pin(2376, "12", 99), remote,
         KV_ERR_UI_EXCHANGE},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Script(c.answer);
        std::vector<uint8_t> out;
        EXPECT_EQ(c.expected, c.call(ctx_, &out));
        // The size tells which caller filled the buffer: 37 for a PIN, 69 for a label, otherwise
        // the 88 bytes of the remote unblock. A new caller needs a size of its own.
        const std::vector<uint8_t> &untouched = out.size() == 37   ? untouchedPin
                                                : out.size() == 69 ? untouchedLabel
                                                                   : untouchedRemote;
        EXPECT_EQ(untouched, out);
    }
    EXPECT_EQ(0, g_wipedDirty.load());
}

TEST_F(BuilderTest, ATrailerAbove512BytesIsRefusedBeforeAnythingIsSent)
{
    ctx_.trailerLength = 513;
    BlkUiPinAnswerTag pin = Filled();
    EXPECT_EQ(KV_ERR_UI_LENGTH, UiDlgVerifyPin(&ctx_, 1, 0, &pin));
    ctx_.trailerLength = 512;
    memset(ctx_.trailer, 0x7E, 512);
    Script(Answer(1, UI_STATUS_DONE).Pin(320, "1357"));
    EXPECT_EQ(0u, UiDlgVerifyPin(&ctx_, 1, 0, &pin));
    // Entry 0 belongs to the second call, with 512 bytes; the count of one at the end proves that
    // the refused call sent nothing.
    dlg::ControlLine only = Request(0);
    EXPECT_EQ(512u, only.Number("trailerlen"));
    std::string trailer;
    for (int i = 0; i < 512; ++i)
        trailer += "7E";
    EXPECT_EQ(trailer, only.Text("trailer"));
    EXPECT_EQ(1u, Requests().size());
}

TEST_F(BuilderTest, TokenChoiceCopiesTheChosenTextAndLanguageSwitchMapsCancel)
{
    BlkUiSelectListTag list = {};
    strcpy(list.entries, "SN: 01 Name: A");
    // The first entry has 14 characters and its NUL, so the second starts at 15. The zeroed list
    // leaves a further NUL behind the last entry.
    strcpy(list.entries + 15, "SN: 02 Name: B");
    Script(Answer(9, UI_STATUS_DONE).Set(2360, {'S', 'N', ':', ' ', '0', '2', 0}));
    EXPECT_EQ(0u, UiDlgSelectToken(&list));
    EXPECT_STREQ("SN: 02", list.chosen);
    EXPECT_EQ(Hex("SN: 01 Name: A"), Request(0).Text("entry"));
    EXPECT_EQ(0u, Request(0).Number("secure"));

    Script(Answer(9, UI_STATUS_CANCELLED));
    EXPECT_EQ(KV_ERR_UI_CANCELLED, UiDlgSelectToken(&list));
    // A choice the server could not finish (it closed the window itself).
    Script(Answer(9, UI_STATUS_FAILED));
    EXPECT_EQ(KV_ERR_UI_EXCHANGE, UiDlgSelectToken(&list));
    // 260 bytes without a NUL are refused as a malformed choice, and the text chosen by the first
    // call must survive this and the two failures before it.
    Script(Answer(9, UI_STATUS_DONE).Set(2360, std::vector<uint8_t>(260, 'A')));
    EXPECT_EQ(KV_ERR_UI_EXCHANGE, UiDlgSelectToken(&list));
    EXPECT_STREQ("SN: 02", list.chosen);

    const struct {
        uint32_t status, expected;
    } languages[] = {{UI_STATUS_DONE, 0},
                     {UI_STATUS_RUNNING, 0},
                     {UI_STATUS_CANCELLED, KV_ERR_UI_CANCELLED},
                     {UI_STATUS_NONE, KV_ERR_UI_EXCHANGE}};
    for (const auto &c : languages) {
        SCOPED_TRACE(c.status);
        Script(Answer(10, c.status));
        EXPECT_EQ(c.expected, UiDlgSetLang(2052));
    }
    // Entries 0 to 3 are the four token choices above, so 4 is the first language request.
    EXPECT_EQ(2052u, Request(4).Number("lang"));
}

} // namespace
