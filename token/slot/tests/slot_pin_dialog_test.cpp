// The Slot dialog functions against the scripted dialog responder: the PIN
// cache before the dialog, the wrong-PIN prompt loop, change, unblock, label
// and token choice.
#include "kvslotdialog.h"
#include "pin_fixture.h"
#include "responder_fixture.h"

#include <memory>

namespace {

using dlg::Answer;
using pintoken::CardOf;

// Call numbers for Count(): 68 goes up once for each PIN sent to the token for verification, 72
// once for each read of the PIN cache.
constexpr uint32_t kVerify = 68, kCacheGet = 72;

// Encodes the characters without a terminating NUL, so the result can be compared with the hex
// text that the responder log holds for a list entry.
std::string HexOf(const std::string &text)
{
    return dlg::ToHex(reinterpret_cast<const uint8_t *>(text.data()), text.size());
}

// Gives each test its own scripted responder. A test queues answers with Script(), calls a Slot
// dialog function, and then reads back from the log which dialogs were opened.
class PinDialogTest : public pintest::PinTest {
protected:
    void SetUp() override
    {
        pintest::PinTest::SetUp();
        control_ = std::make_unique<dlg::ResponderControl>();
        // A fatal failure here makes the test framework skip the test body but still run TearDown,
        // so the clean-up below must cope with a half-finished set-up.
        ASSERT_TRUE(control_->Listening());
        // The variable has to name the socket before a test calls StartDialogs(), which waits for
        // the responder to report itself ready.
        setenv(KV_DIALOG_RESPONDER_SOCKET_VAR, control_->Socket().c_str(), 1);
        // Tests begin with form 0 of the wrong-PIN prompt; those about form 1 set the option to 1
        // themselves.
        pintest::Profile()->u4PinDialogOption = 0;
    }

    void TearDown() override
    {
        // The base class is torn down while the control object still exists; its socket and the
        // variable naming it go afterwards.
        pintest::PinTest::TearDown();
        control_.reset();
        unsetenv(KV_DIALOG_RESPONDER_SOCKET_VAR);
    }

    uint32_t StartDialogs(uint32_t tokenType = 2)
    {
        uint32_t slot = Start(tokenType);
        // EXPECT is used because ASSERT needs a function returning void. A responder that is not
        // ready marks the test as failed, and the slot is still returned.
        EXPECT_TRUE(control_->WaitReady(1, 120000)) << "responder did not start";
        return slot;
    }

    // Answers are queued ahead of the call that uses them, since one Slot call may open several
    // dialogs before it returns. A failed ASSERT leaves this helper but not the calling test.
    void Script(const Answer &answer) { ASSERT_TRUE(control_->Script(answer)) << answer.Command(); }
    // The dialogs opened (status polls of asynchronous dialogs left out);
    // log lines arrive on their own, so a caller waits for the number it expects.
    static bool IsOpen(const dlg::ControlLine &line)
    {
        // Requests with a type below UI_REQ_KIND_BASE are the status polls, so the lower bound is
        // what keeps them out of the counts.
        return line.word == "req" && line.Number("type") >= UI_REQ_KIND_BASE;
    }
    // Returns the dialogs opened since the test began, not since the last call, so expected counts
    // add up over a test. With 0 it takes the log as it stands, which suits checks that no dialog
    // appeared.
    std::vector<dlg::ControlLine> Requests(size_t atLeast = 0)
    {
        // The result of the wait is ignored: after a timeout the shorter list is returned, which
        // is why callers check the size before they index into it.
        if (atLeast)
            control_->WaitFor(
                [atLeast](const std::vector<dlg::ControlLine> &log) {
                    size_t n = 0;
                    for (const auto &line : log)
                        n += IsOpen(line);
                    return n >= atLeast;
                },
                5000);
        std::vector<dlg::ControlLine> out;
        for (const auto &line : control_->Log("req"))
            if (IsOpen(line))
                out.push_back(line);
        return out;
    }
    // Reduces the log to the dialog kinds in the order they were opened. These are the same
    // numbers that Answer takes first, so {1, 3, 1} means a PIN dialog, a prompt and a PIN dialog
    // again.
    std::vector<uint64_t> Kinds(size_t atLeast)
    {
        std::vector<uint64_t> out;
        for (const auto &line : Requests(atLeast))
            out.push_back(line.Number("kind"));
        return out;
    }

    // The message a prompt request carried, deciphered from the log.
    static BlkUiMessageTag SentMessage(const dlg::ControlLine &line)
    {
        // The record is rebuilt from the logged seed, raw payload and enciphered mark, because
        // UiPayloadDecipher works on a whole record in place.
        tagBlkUiParam record;
        memset(&record, 0, sizeof(record));
        std::vector<uint8_t> seed, raw;
        EXPECT_TRUE(dlg::FromHex(line.Text("seed"), &seed));
        EXPECT_TRUE(dlg::FromHex(line.Text("raw"), &raw));
        BlkUiMessageTag message;
        memset(&message, 0, sizeof(message));
        // The sizes must match before the copies below, or they would run past the record or leave
        // part of it unset. On a mismatch the caller gets an all-zero message.
        if (seed.size() != sizeof(record.seed) || raw.size() != UI_PAYLOAD_SIZE)
            return message;
        memcpy(record.seed, seed.data(), seed.size());
        memcpy(record.payload.raw, raw.data(), raw.size());
        record.enciphered = line.Number("enc");
        EXPECT_EQ(KV_OK, UiPayloadDecipher(&record));
        memcpy(&message, &record.payload.message, sizeof(message));
        return message;
    }

    std::unique_ptr<dlg::ResponderControl> control_;
};

// The second number is the operation kind, which selects the PIN policy. With 0 in front a cached
// PIN may answer; with 1 the dialog is shown and the cache is not read.
const BlkUiVerifyModeTag kMode0 = {0, 1}, kMode1 = {1, 1};

TEST_F(PinDialogTest, PolicyAndCacheDecideWhetherTheDialogIsShown)
{
    uint32_t slot = StartDialogs(1);
    uint32_t handle = SlotMakeAppHandle(slot, 1);
    ProductProfile *profile = pintest::Profile();

    profile->blkPinPolicy[2].u4Value = 0; // operation kind 2: no PIN needed
    const BlkUiVerifyModeTag noPin = {0, 2};
    // No answer is scripted for this call, so success has to come from the policy alone, and the
    // zero count below shows that the cache was not consulted either.
    EXPECT_EQ(KV_OK, SlotUiVerifyPin(handle, 1, &noPin));
    EXPECT_EQ(0u, Count(kCacheGet));

    profile->blkPinPolicy[1].u4Value = 1; // operation kind 1: the cache may answer
    ASSERT_EQ(KV_OK, SlotCachePinSet(handle, "1234", 4));
    EXPECT_EQ(KV_OK, SlotUiVerifyPin(handle, 1, &kMode0));
    EXPECT_EQ(1u, Count(kCacheGet));
    EXPECT_TRUE(Requests().empty());

    // The cache still holds the right PIN here, so the dialog that opens is due to the mode. The
    // cache count staying at 1 confirms that it was bypassed.
    Script(Answer(1, UI_STATUS_DONE).Pin(320, "1234"));
    EXPECT_EQ(KV_OK, SlotUiVerifyPin(handle, 1, &kMode1));
    EXPECT_EQ(1u, Count(kCacheGet));
    EXPECT_EQ(std::vector<uint64_t>{1}, Kinds(1));
    EXPECT_TRUE(pintoken::OnlyPreparedReceived());
}

TEST_F(PinDialogTest, AWrongPinShowsTheTokensCodeAndYesTriesAgain)
{
    uint32_t slot = StartDialogs();
    uint32_t handle = SlotMakeAppHandle(slot, 1);
    // All three answers are needed up front because the whole loop runs inside one call: wrong
    // PIN, YES on the prompt, right PIN.
    Script(Answer(1, UI_STATUS_DONE).Pin(320, "9999"));
    Script(Answer(3, UI_STATUS_DONE).Word(1348, UI_ANSWER_YES));
    Script(Answer(1, UI_STATUS_DONE).Pin(320, "1234"));
    EXPECT_EQ(KV_OK, SlotUiVerifyPin(handle, 1, &kMode1));
    auto requests = Requests(3);
    ASSERT_EQ((std::vector<uint64_t>{1, 3, 1}), Kinds(3));
    // Form 0: the message keeps the wrong-PIN code and carries the record.
    EXPECT_EQ(0xE0603010u, requests[1].Number("code"));
    // Fields not set below stay zero, and the memcmp covers all 40 bytes, so a stray value in any
    // of them fails the test.
    BlkUiWrongPinTag expected = {};
    expected.u4Size = 40;
    expected.u4SlotId = slot;
    // The low bits of the token's code carry the tries left: the wrong PIN 9999 takes the count
    // from 10 to 9.
    expected.u4Code = KV_SLOT_PIN_LOCKED | 9;
    BlkUiMessageTag sent = SentMessage(requests[1]);
    EXPECT_EQ(40u, sent.dataLength);
    EXPECT_EQ(0, memcmp(&expected, sent.data, 40));
    // Both 9999 and 1234 reached the token, but only the accepted one ends up in the cache.
    EXPECT_EQ(2u, Count(kVerify));
    EXPECT_EQ(1u, pintoken::CachedCount());
}

TEST_F(PinDialogTest, FormOneShowsTheTokensCodeInTheSlotsContext)
{
    // With form 1 the prompt carries the token's own code, here with 9 tries left, where form 0
    // sends 0xE0603010 and puts that code in the attached record.
    pintest::Profile()->u4PinDialogOption = 1;
    uint32_t slot = StartDialogs();
    uint32_t handle = SlotMakeAppHandle(slot, 1);
    Script(Answer(1, UI_STATUS_DONE).Pin(320, "9999"));
    Script(Answer(3, UI_STATUS_DONE).Word(1348, UI_ANSWER_CANCEL));
    // The caller gets the cancel code, not the wrong-PIN code that the token returned before the
    // prompt.
    EXPECT_EQ(0xE0603007u, SlotUiVerifyPin(handle, 1, &kMode1));
    auto requests = Requests(2);
    ASSERT_EQ(2u, requests.size());
    EXPECT_EQ(KV_SLOT_PIN_LOCKED | 9, requests[1].Number("code"));
    EXPECT_EQ(0u, requests[1].Number("flags"));
    EXPECT_EQ(1u, requests[1].Number("async"));
}

TEST_F(PinDialogTest, EveryAnswerButYesEndsTheLoopAsCancelled)
{
    uint32_t slot = StartDialogs();
    uint32_t handle = SlotMakeAppHandle(slot, 1);
    // Besides NO and CANCEL, the bare values 0 and 4 must end the loop too, so an unexpected
    // button value does not count as consent to another try.
    for (uint32_t button : {UI_ANSWER_NO, UI_ANSWER_CANCEL, 0u, 4u}) {
        SCOPED_TRACE(button);
        Script(Answer(1, UI_STATUS_DONE).Pin(320, "9999"));
        Script(Answer(3, UI_STATUS_DONE).Word(1348, button));
        EXPECT_EQ(0xE0603007u, SlotUiVerifyPin(handle, 1, &kMode1));
        // Each round uses up one try. Restoring 10 gives every button the same starting point.
        recdrv::State(slot).pins[1].triesLeft = 10;
    }
    // The log runs across the whole loop: four rounds of a PIN dialog and a prompt make eight
    // entries.
    EXPECT_EQ((std::vector<uint64_t>{1, 3, 1, 3, 1, 3, 1, 3}), Kinds(8));
}

TEST_F(PinDialogTest, NoTriesLeftEndsBeforeTheNextDialog)
{
    uint32_t slot = StartDialogs();
    uint32_t handle = SlotMakeAppHandle(slot, 1);
    // The second value is the tries left. At 0 the call returns the locked code before any dialog
    // opens, so no answer is scripted.
    recdrv::State(slot).pins[1] = {10, 0, 0};
    EXPECT_EQ(KV_SLOT_PIN_LOCKED, SlotUiVerifyPin(handle, 1, &kMode1));
    EXPECT_TRUE(Requests().empty());

    // With two tries, 9999 leaves one and YES allows another round; 8888 then leaves none. The
    // call ends with the locked code and without a second prompt, hence three dialogs and not
    // four.
    recdrv::State(slot).pins[1] = {10, 2, 0};
    Script(Answer(1, UI_STATUS_DONE).Pin(320, "9999"));
    Script(Answer(3, UI_STATUS_DONE).Word(1348, UI_ANSWER_YES));
    Script(Answer(1, UI_STATUS_DONE).Pin(320, "8888"));
    EXPECT_EQ(KV_SLOT_PIN_LOCKED, SlotUiVerifyPin(handle, 1, &kMode1));
    EXPECT_EQ((std::vector<uint64_t>{1, 3, 1}), Kinds(3));
}

TEST_F(PinDialogTest, FingerprintKindsFollowTheEnrolledFingers)
{
    pintest::Profile()->u4PinDialogOption = 1;
    uint32_t slot = StartDialogs();
    uint32_t handle = SlotMakeAppHandle(slot, 1);
    pintoken::Token &token = pintoken::TokenOf(slot);
    token.devKind = 5;

    // No enrolled fingers: kind 6 asks for the user PIN.
    Script(Answer(1, UI_STATUS_DONE).Pin(320, "1234"));
    EXPECT_EQ(KV_OK, SlotUiVerifyPin(handle, 6, &kMode1));
    auto requests = Requests(1);
    ASSERT_EQ(1u, requests.size());
    EXPECT_EQ(1u, requests[0].Number("pintype"));

    // Enrolled fingers and a wrong finger: NO falls back to the PIN only
    // when the policy's third word is 2.
    token.fingers = 2;
    // Scripts the token's reply to a finger: a mismatch with 3 tries left, which the prompt has to
    // show unchanged.
    token.fpAnswer = KV_SLOT_PIN_LOCKED | 3;
    for (uint32_t third : {2u, 0u}) {
        SCOPED_TRACE(third);
        pintest::Profile()->blkPinPolicy[1].u4Third = third;
        // The log already holds earlier dialogs, so each pass counts from here. The first pass
        // starts at 1 and expects 1 + 3 = 4 entries; the second starts at 4 and expects 4 + 2 = 6.
        size_t before = Requests().size();
        Script(Answer(1, UI_STATUS_DONE).Pin(320, "1234"));
        Script(Answer(3, UI_STATUS_DONE).Word(1348, UI_ANSWER_NO));
        if (third == 2)
            Script(Answer(1, UI_STATUS_DONE).Pin(320, "1234"));
        EXPECT_EQ(third == 2 ? KV_OK : 0xE0603007u, SlotUiVerifyPin(handle, 6, &kMode1));
        requests = Requests(before + (third == 2 ? 3 : 2));
        ASSERT_EQ(before + (third == 2 ? 3 : 2), requests.size());
        // The fingerprint round opens the same dialog kind as a PIN round. What tells them apart
        // is the pintype, 6 for the finger and 1 for the user PIN it falls back to.
        EXPECT_EQ(6u, requests[before].Number("pintype"));
        EXPECT_EQ(KV_SLOT_PIN_LOCKED | 3, requests[before + 1].Number("code"));
        EXPECT_EQ(KV_WRONG_PIN_FP_FLAGS, requests[before + 1].Number("flags"));
        if (third == 2)
            EXPECT_EQ(1u, requests[before + 2].Number("pintype"));
    }
}

TEST_F(PinDialogTest, ChangePinAsksForTheDefaultPinAndClearsTheCache)
{
    uint32_t slot = StartDialogs();
    uint32_t handle = SlotMakeAppHandle(slot, 1);
    // While the PIN is marked as default, dialog kind 6 is opened. After the successful change the
    // next call is expected to open kind 5.
    recdrv::State(slot).pins[1].isDefault = 1;
    ASSERT_EQ(KV_OK, SlotCachePinSet(handle, "1234", 4));
    Script(Answer(6, UI_STATUS_DONE).Pin(324, "1234").Pin(361, "5678"));
    EXPECT_EQ(KV_OK, SlotUiChangePin(handle, 1));
    EXPECT_EQ(0u, pintoken::CachedCount());
    // The token stores the card form of a PIN, so the new PIN is converted before the comparison.
    EXPECT_TRUE(CardOf("5678") == pintoken::TokenOf(slot).cardPins[1]);

    // A failed change must empty the cache as well: the old PIN 0000 is wrong, costs one try and
    // leaves 9.
    ASSERT_EQ(KV_OK, SlotCachePinSet(handle, "5678", 4));
    Script(Answer(5, UI_STATUS_DONE).Pin(324, "0000").Pin(361, "1111"));
    EXPECT_EQ(KV_SLOT_PIN_LOCKED | 9, SlotUiChangePin(handle, 1));
    EXPECT_EQ(0u, pintoken::CachedCount());
    EXPECT_EQ((std::vector<uint64_t>{6, 5}), Kinds(2));
    EXPECT_TRUE(pintoken::OnlyPreparedReceived());
}

TEST_F(PinDialogTest, UnblockSendsBothCardForms)
{
    uint32_t slot = StartDialogs();
    uint32_t handle = SlotMakeAppHandle(slot, 1);
    Script(Answer(7, UI_STATUS_DONE).Pin(320, "admin8").Pin(357, "2222"));
    EXPECT_EQ(KV_OK, SlotUiUnblockPin(handle));
    // One driver call carries both PINs, and the order matters: the administrator PIN comes first,
    // the new user PIN second.
    ASSERT_EQ(1u, recdrv::CallsOf(70).size());
    const auto &received = pintoken::W().received;
    ASSERT_EQ(2u, received.size());
    EXPECT_TRUE(CardOf("admin8") == received[0]);
    EXPECT_TRUE(CardOf("2222") == received[1]);
    EXPECT_TRUE(pintoken::OnlyPreparedReceived());
}

TEST_F(PinDialogTest, ChangeLabelVerifiesTheUserPinOnTypeOneOnly)
{
    Slots slots = StartBoth();
    ASSERT_TRUE(control_->WaitReady(1, 120000));
    for (uint32_t type : {1u, 2u}) {
        SCOPED_TRACE(type);
        uint32_t slot = type == 1 ? slots.type1 : slots.type2;
        // Clears the recorded calls so that the counts below belong to this pass alone. The token
        // is installed again afterwards, and its type is set after that.
        recdrv::Reset();
        pintoken::Install(shared_);
        pintoken::TokenOf(slot).tokenType = type;
        std::string changed;
        // The handler captures a local string by reference, so it has to be removed before the
        // string goes out of scope at the end of the pass.
        recdrv::OnDrvChangeLabel([&changed](uint32_t, const char *label, uint32_t len) -> KvResult {
            changed.assign(label, len);
            return KV_OK;
        });
        Answer answer = Answer(8, UI_STATUS_DONE).Label(328, "Office key");
        // Only the type-1 pass supplies a PIN, matching the single verification expected there and
        // none on type 2.
        if (type == 1)
            answer.Pin(397, "1234");
        Script(answer);
        EXPECT_EQ(KV_OK, SlotUiChangeLabel(slot));
        EXPECT_EQ(type == 1 ? 1u : 0u, Count(kVerify));
        EXPECT_EQ(1u, Count(16));
        EXPECT_EQ("Office key", changed);
        recdrv::OnDrvChangeLabel(nullptr);
        auto notes = recdrv::CallsOf(5);
        ASSERT_EQ(1u, notes.size());
        EXPECT_EQ(0x10u, notes[0].args[1]);
        // The responder log is not cleared between passes, so the type doubles as the number of
        // dialogs expected so far: one after type 1, two after type 2. The last entry belongs to
        // this pass.
        EXPECT_EQ(type == 1 ? 16u : 0u, Requests(type).back().Number("max"));
    }
    // A wrong PIN leaves the label alone and drops the cached PIN.
    recdrv::Reset();
    pintoken::Install(shared_);
    pintoken::TokenOf(slots.type1).tokenType = 1;
    ASSERT_EQ(KV_OK, SlotCachePinSet(slots.type1, "1234", 4));
    Script(Answer(8, UI_STATUS_DONE).Label(328, "Other").Pin(397, "9999"));
    EXPECT_EQ(KV_SLOT_PIN_LOCKED | 9, SlotUiChangeLabel(slots.type1));
    EXPECT_EQ(0u, Count(16));
    EXPECT_EQ(0u, pintoken::CachedCount());
}

TEST_F(PinDialogTest, SelTokenMapsTheChoiceBackToItsSlot)
{
    Slots slots = StartBoth();
    ASSERT_TRUE(control_->WaitReady(1, 120000));
    pintoken::TokenOf(slots.type1).serial = "SN0001";
    pintoken::TokenOf(slots.type1).label = "first";
    pintoken::TokenOf(slots.type2).serial = "SN0002";
    pintoken::TokenOf(slots.type2).label = "second";

    // One initialised token: no dialog.
    pintoken::TokenOf(slots.type1).flags = 0;
    uint32_t chosen = 0;
    EXPECT_EQ(KV_OK, SlotUiSelToken(&chosen));
    EXPECT_EQ(slots.type2, chosen);
    EXPECT_TRUE(Requests().empty());

    pintoken::TokenOf(slots.type1).flags = 0x400;
    std::string pick = "SN: SN0002 Name: second";
    std::vector<uint8_t> text(pick.begin(), pick.end());
    // The choice is sent as raw bytes, so the terminating NUL has to be added by hand.
    text.push_back(0);
    Script(Answer(9, UI_STATUS_DONE).Set(2360, text));
    chosen = 0;
    EXPECT_EQ(KV_OK, SlotUiSelToken(&chosen));
    EXPECT_EQ(slots.type2, chosen);
    auto requests = Requests(1);
    ASSERT_EQ(1u, requests.size());
    // The log shows the first entry of the list.
    std::string first = requests[0].Text("entry");
    // Either token may head the list, as the test does not depend on the order in which slots are
    // visited.
    EXPECT_TRUE(first == HexOf("SN: SN0001 Name: first") || first == HexOf("SN: SN0002 Name: second"))
        << first;

    std::string unknown = "SN: SN0003 Name: third";
    text.assign(unknown.begin(), unknown.end());
    text.push_back(0);
    Script(Answer(9, UI_STATUS_DONE).Set(2360, text));
    // The preset 77 shows that the output is left alone when the chosen text matches no slot.
    chosen = 77;
    EXPECT_EQ(KV_ERR_SLOT_NO_MATCH, SlotUiSelToken(&chosen));
    EXPECT_EQ(77u, chosen);

    pintoken::TokenOf(slots.type1).flags = 0;
    pintoken::TokenOf(slots.type2).flags = 0;
    EXPECT_EQ(KV_ERR_SLOT_NO_TOKEN, SlotUiSelToken(&chosen));
    EXPECT_EQ(KV_ERR_SLOT_PARAM, SlotUiSelToken(nullptr));
}

TEST_F(PinDialogTest, PromptDataOfMoreThan1024BytesIsLeftOut)
{
    StartDialogs();
    // One byte more than fits: the first pass sends 1024 of these bytes, the second all 1025.
    std::vector<uint8_t> data(1025, 0x7E);
    for (uint32_t len : {1024u, 1025u}) {
        Script(Answer(3, UI_STATUS_DONE).Word(1348, UI_ANSWER_YES));
        EXPECT_EQ(UI_PROMPT_YES, SlotUiPrompt(0xE0603099u, 5, data.data(), len));
    }
    auto requests = Requests(2);
    ASSERT_EQ(2u, requests.size());
    for (size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(0xE0603099u, requests[i].Number("code"));
        EXPECT_EQ(5u, requests[i].Number("flags"));
        BlkUiMessageTag sent = SentMessage(requests[i]);
        // Data that is too long is dropped whole, not cut to 1024: the second message has length 0
        // and an all-zero buffer, yet its dialog is still shown with the same code and flags.
        EXPECT_EQ(i == 0 ? 1024u : 0u, sent.dataLength);
        EXPECT_EQ(0u, KvMemCmpValue(sent.data, i == 0 ? 0x7E : 0, sizeof(sent.data)));
    }
    // The wrong-PIN code with no data behind it is refused as a parameter error.
    EXPECT_EQ(KV_ERR_SLOT_PARAM, SlotUiPrompt(0xE0603010u, 0, nullptr, 0));
}

TEST_F(PinDialogTest, TextsGoOutOnlyIntoBuffersThatHoldThem)
{
    uint32_t slot = StartDialogs();
    uint32_t handle = SlotMakeAppHandle(slot, 1);
    char text[16];
    // Three bytes cannot hold the four digits of 1234. The dialog is still shown first, as the
    // list of kinds below confirms, and only then does the call fail.
    uint32_t len = 3;
    Script(Answer(1, UI_STATUS_DONE).Pin(320, "1234"));
    EXPECT_EQ(KV_ERR_SLOT_SHORT_BUFFER, SlotUiGetPin(handle, 1, 0, text, &len));
    len = sizeof(text);
    // The filler reveals how far the call writes: after six digits the seventh byte is still x, so
    // no NUL is added and the caller must use the returned length.
    memset(text, 'x', sizeof(text));
    Script(Answer(2, UI_STATUS_DONE).Pin(320, "654321"));
    EXPECT_EQ(KV_OK, SlotUiGetPin(handle, 1, 1, text, &len));
    EXPECT_EQ(6u, len);
    EXPECT_TRUE(std::string(text, 7) == "654321x");
    EXPECT_EQ(KV_ERR_SLOT_PARAM, SlotUiGetPin(handle, 3, 0, text, &len));
    EXPECT_EQ(KV_ERR_SLOT_PARAM, SlotUiGetPin(handle, 1, 0, nullptr, &len));
    EXPECT_EQ((std::vector<uint64_t>{1, 2}), Kinds(2));
    // Fetching a PIN only hands over the text; nothing is sent to the token for verification.
    EXPECT_EQ(0u, Count(kVerify));

    uint8_t data[64] = {};
    uint32_t dataLen = sizeof(data);
    // Only the PIN buffer is too small here, while the 64 data bytes would hold the 10 that are
    // sent.
    len = 2;
    Script(
        Answer(12, UI_STATUS_DONE).Set(324, std::vector<uint8_t>(10, 0x5C)).Word(2372, 10).Pin(2376, "2468"));
    EXPECT_EQ(KV_ERR_SLOT_SHORT_BUFFER, SlotUiGetRemoteUnblockPin(handle, text, &len, data, &dataLen));
    // Both lengths are in-out values, so they are set to the full buffer sizes again before the
    // second attempt.
    len = sizeof(text);
    dataLen = sizeof(data);
    Script(
        Answer(12, UI_STATUS_DONE).Set(324, std::vector<uint8_t>(10, 0x5C)).Word(2372, 10).Pin(2376, "2468"));
    EXPECT_EQ(KV_OK, SlotUiGetRemoteUnblockPin(handle, text, &len, data, &dataLen));
    EXPECT_EQ(4u, len);
    EXPECT_TRUE(std::string(text, 4) == "2468");
    EXPECT_EQ(10u, dataLen);
    EXPECT_EQ(0x5C, data[9]);
    EXPECT_EQ(KV_ERR_SLOT_PARAM, SlotUiGetRemoteUnblockPin(handle, text, &len, nullptr, &dataLen));
}

} // namespace
