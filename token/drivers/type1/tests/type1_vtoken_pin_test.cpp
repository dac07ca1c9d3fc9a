// The PIN operations of the type-1 table against the token service's type-1
// card, with the card's confirmation scripts and the scripted dialog
// responder as the dialog server: the windows each operation shows (how
// many, their kind and tries), a cancel on the token, the remote unblock
// without its command, and the PIN card forms never crossing USB in the clear.
#include "type1_pin_forms.h"
#include "type1_vtoken_card_fixture.h"

#include <functional>

namespace {

using t1svc::Lower;
using vt::Bytes;

class Type1PinDialogTest : public t1pin::WithPinOps<t1svc::Type1CardTest> {
protected:
    void SetUpTest() override
    {
        ASSERT_NO_FATAL_FAILURE(AttachCard(t1svc::ProcessSerial("22", sequence_), 0x74000000u));
        ASSERT_EQ(0u, ZuzEvaroOpen(slot_));
        ASSERT_EQ(0u, Type1GetMountedCtx(slot_, &ctx_));
        ASSERT_EQ(0u, HookGetType1DrvFunList(&ops_));

        // Confirmation windows are asynchronous: the token is polled while one is up.
        ASSERT_NO_FATAL_FAILURE(KeepProfile());
        profile_->u4DialogMode = 1;
        ASSERT_NO_FATAL_FAILURE(dialogs_.Start(0x52000000u, sequence_++));
        // Every window stays open while the token waits; the token ends it.
        ASSERT_TRUE(dialogs_->Script(dlg::Answer(4, UI_STATUS_DONE).Running(100000).Times(-1)));
        dialogs_->ClearLog();
    }
    void TearDownTest() override { dialogs_.Stop(); }
    void CloseSlot() override
    {
        ZuzEvaroRelease(slot_);
        FatSetSelectFunction(nullptr);
    }

    void Script(const std::string &what, const std::string &steps, const std::string &waiting = "")
    {
        Card("confirm what=" + what + " script=" + steps + (waiting.empty() ? "" : " waiting=" + waiting));
    }
    // The user PIN's tries on the card, and the cached counters read again.
    void SetUserTries(uint32_t left)
    {
        Card("set-pin ref=1 left=" + std::to_string(left));
        Type1CacheMarkValid(ctx_, KV_T1_VALID_PIN_INFO, false);
    }
    // The confirmation windows shown (one request each), once n arrived.
    std::vector<dlg::ControlLine> Windows(size_t n) { return t1svc::Windows(*dialogs_, n); }
    // Windows ended (also those never shown), once n arrived.
    size_t Ended(size_t n) { return t1svc::Ended(*dialogs_, n); }
    BlkT1DrvAttrTag *Attr()
    {
        void *record = nullptr;
        EXPECT_EQ(0u, SlotGetDrvAttr(slot_, &record));
        return static_cast<BlkT1DrvAttrTag *>(record);
    }

    static uint32_t sequence_;
    BlkZuzEvaroCtxTag *ctx_ = nullptr;
    t1svc::DialogServer dialogs_;
};
uint32_t Type1PinDialogTest::sequence_ = 0;

TEST_F(Type1PinDialogTest, ARestartOnTheTokenShowsASecondWindow)
{
    struct Case {
        const char *what;
        std::function<KvResult()> run;
        uint32_t kind;
    } cases[] = {
        {"change", [&] { return Change(1, "12345678", "24681357"); }, 4},
        {"unblock", [&] { return Unblock("Admin1234", "13572468"); }, 11},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        dialogs_->ClearLog();
        Script(c.what, c.what == std::string("change") ? "status:9082,confirm" : "status:908D,confirm");
        EXPECT_EQ(0u, c.run());
        std::vector<dlg::ControlLine> windows = Windows(2);
        ASSERT_EQ(2u, windows.size()) << "the window ends and a new one opens";
        for (const dlg::ControlLine &w : windows) {
            EXPECT_EQ(c.kind, w.Number("confirm"));
            EXPECT_EQ(10u, w.Number("opvalue"));
        }
        EXPECT_EQ(2u, Ended(2));
        Card("clear-scripts");
    }
    EXPECT_EQ(0u, Verify("13572468")) << "the unblock's new PIN";
}

TEST_F(Type1PinDialogTest, ChangeWindowKindFollowsTheCardStatus)
{
    struct Case {
        const char *waiting;
        uint32_t word284, kind;
    } cases[] = {
        {"90B2", 0, 10},
        {"9095", 1, 8},
        {"9095", 0, 4},
        {"9082", 1, 4},
    };
    std::string pins[] = {"12345678", "11111111", "22222222", "33333333", "44444444"};
    for (size_t i = 0; i < 4; ++i) {
        const Case &c = cases[i];
        SCOPED_TRACE(c.waiting);
        dialogs_->ClearLog();
        Attr()->u4Byte4Bit1 = c.word284;
        Script("change", "confirm", c.waiting);
        EXPECT_EQ(0u, Change(1, pins[i], pins[i + 1]));
        std::vector<dlg::ControlLine> windows = Windows(1);
        ASSERT_EQ(1u, windows.size());
        EXPECT_EQ(c.kind, windows[0].Number("confirm"));
    }
}

TEST_F(Type1PinDialogTest, VerificationOpensTheWindowFirstWhenFewTriesAreLeft)
{
    // Three tries and a wrong PIN answered at once: no window at all.
    SetUserTries(3);
    EXPECT_EQ(0xE06163C2u, Verify("00000000"));
    EXPECT_EQ(0u, Ended(0));
    EXPECT_EQ(0u, Windows(0).size());
    // Two tries: the window is up before the PIN goes out, and ends with
    // the card's answer, which did not make the token wait.
    EXPECT_EQ(0xE06163C1u, Verify("00000000"));
    EXPECT_EQ(1u, Ended(1));
    EXPECT_EQ(0u, Windows(0).size()) << "nothing to show: the token did not wait";

    // The token waits: the window shows the tries the token reports.
    dialogs_->ClearLog();
    SetUserTries(7);
    Script("verify", "wait,confirm");
    EXPECT_EQ(0u, Verify("12345678"));
    std::vector<dlg::ControlLine> windows = Windows(1);
    ASSERT_EQ(1u, windows.size());
    EXPECT_EQ(3u, windows[0].Number("confirm"));
    EXPECT_EQ(7u, windows[0].Number("opvalue"));
    EXPECT_EQ(10u, ZuzEvaroCache(ctx_)->au4PinInfo[1]) << "the cached tries back at the maximum";
}

TEST_F(Type1PinDialogTest, CancelOnTheTokenEndsEachOperation)
{
    struct Case {
        const char *what;
        std::function<KvResult()> run;
    } cases[] = {
        {"verify", [&] { return Verify("12345678"); }},
        {"change", [&] { return Change(1, "12345678", "24681357"); }},
        {"unblock", [&] { return Unblock("Admin1234", "13572468"); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        dialogs_->ClearLog();
        Script(c.what, "cancel");
        EXPECT_EQ(0xE0603007u, c.run());
        EXPECT_EQ(1u, Windows(1).size());
        Card("clear-scripts");
    }
    EXPECT_EQ(0u, Verify("12345678")) << "nothing was changed";
}

TEST_F(Type1PinDialogTest, RemoteUnblockEndsAfterItsWindow)
{
    BlkRemoteUnblockTag record = {};
    record.u4HashAlg = 0x80000006u;
    EXPECT_EQ(0xE0600003u, UnblockRemote(record, Form(1, "13572468")));
    EXPECT_EQ(1u, Ended(1)) << "the window was opened and ended";
}

TEST_F(Type1PinDialogTest, PinCardFormsCrossUsbOnlyWrapped)
{
    ClearTrace();
    Bytes user = Form(1, "12345678"), next = Form(1, "24681357"), so = Form(2, "Admin1234"),
          fresh = Form(1, "13572468");
    ASSERT_EQ(0u, ops_.DrvVerifyPin(slot_, 0, 1, user.data(), 16));
    ASSERT_EQ(0u, ops_.DrvChangePin(slot_, 0, 1, user.data(), 16, next.data(), 16));
    ASSERT_EQ(0u, ops_.DrvVerifyPin(slot_, 0, 2, so.data(), 16));
    ASSERT_EQ(0u, ops_.DrvUnblockPin(slot_, 0, so.data(), 16, fresh.data(), 16));
    ASSERT_EQ(0u, ops_.DrvVerifyPin(slot_, 0, 1, fresh.data(), 16));

    std::string frames;
    for (const std::string &line : Trace("frames"))
        frames += Lower(line) + "\n";
    ASSERT_FALSE(frames.empty());
    for (const Bytes &form : {user, next, so, fresh})
        for (size_t at = 0; at + 8 <= form.size(); at += 8) {
            std::string hex = Lower(vt::ToHex(Bytes(form.begin() + at, form.begin() + at + 8)));
            EXPECT_EQ(std::string::npos, frames.find(hex)) << hex;
        }
    size_t unwrapped = 0;
    for (const std::string &line : Trace("commands"))
        unwrapped += line.find("unwrapped") != std::string::npos;
    EXPECT_GE(unwrapped, 5u) << "the PIN commands went inside the secure channel";
}

} // namespace
