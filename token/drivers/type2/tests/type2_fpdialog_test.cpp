// Fingerprint confirmation through the scripted dialog responder (the test
// build's dialog server): the window's payload as the server reads it, a
// second window after a wrong finger, progress shown in the window, and a
// cancel from the window.
#include "kvslotdialog.h"
#include "responder_control.h"
#include "type2_drv_fake.h"

#include <stdlib.h>
#include <time.h>

namespace {

using namespace t2;

// Runs fingerprint verification and enrolment with the window bridge on, so that two scripts play
// against each other: the token's answers queued with Script, and the window's outcome given to
// the responder through control_. Each test sets up both before it calls the driver, then reads
// back what the sides received, with Requests for the windows and SentHead for the token commands.
// The control socket must be listening and named in the environment before the bridge starts.
class FpDialogTest : public DrvFakeTest {
protected:
    void SetUp() override
    {
        DrvFakeTest::SetUp();
        KvCommonLibInit();
        control_ = std::make_unique<dlg::ResponderControl>();
        ASSERT_TRUE(control_->Listening());
        setenv(KV_DIALOG_RESPONDER_SOCKET_VAR, control_->Socket().c_str(), 1);
        static uint32_t counter = 0;
        // Keeps the codes of parallel runs apart: the low 16 bits of the process id sit above an
        // 8-bit counter, so process 0x1234 takes 0x51123400 for its first test and 0x51123401 for
        // its second.
        uint32_t code = 0x51000000u | ((uint32_t(getpid()) & 0xFFFFu) << 8) | (counter++ & 0xFFu);
        ASSERT_EQ(1u, UiBridgeStart(UI_MODE_BRIDGE, code, nullptr));
        ASSERT_TRUE(control_->WaitReady(1, 120000)) << "responder did not start";
        profile_->u4PinDialogOption = 1;
        profile_->blkType2Param15[0] = 30, profile_->blkType2Param15[1] = 7;
        // Verification windows must show 20 and 8 from this pair, enrolment windows 30 from the
        // pair above, so a swap of the two fails the tests.
        profile_->blkType2Param16[0] = 20, profile_->blkType2Param16[1] = 8;
        ctx_ = Open();
        app_ = OpenApp(ctx_, "APP", 0x0001);
    }
    void TearDown() override
    {
        UiBridgeStop();
        control_.reset();
        unsetenv(KV_DIALOG_RESPONDER_SOCKET_VAR);
        KvCommonLibRelease();
        DrvFakeTest::TearDown();
    }
    // The logged requests of a type, once at least n of them arrived.
    std::vector<dlg::ControlLine> Requests(uint32_t type, size_t n = 1)
    {
        // The result is ignored: after a time-out the requests that did arrive are returned, and
        // the caller's count check fails.
        control_->WaitFor(
            [&](const std::vector<dlg::ControlLine> &log) {
                size_t count = 0;
                for (auto &l : log)
                    count += l.word == "req" && l.Number("type") == type;
                return count >= n;
            },
            3000);
        std::vector<dlg::ControlLine> out;
        for (auto &r : control_->Log("req"))
            if (r.Number("type") == type)
                out.push_back(r);
        return out;
    }
    bool SentHead(const Bytes &head)
    {
        for (const Bytes &b : Sent())
            if (b.size() >= head.size() && std::equal(head.begin(), head.end(), b.begin()))
                return true;
        return false;
    }

    std::unique_ptr<dlg::ResponderControl> control_;
    Type2DrvContext *ctx_ = nullptr;
    uint32_t app_ = 0;
};

TEST_F(FpDialogTest, VerifyOpensASecondWindowAfterAWrongFinger)
{
    ASSERT_TRUE(control_->Script(dlg::Answer(4, UI_STATUS_DONE).Running(1000).Times(-1)));
    // First attempt: 5 of 5 tries, started, no match with 4 left. Second attempt: started, still
    // waiting (90F0), match.
    Script({{H("00 05 00 05 00"), 0x9000},
            {{}, 0x90E0},
            {H("01 00 04"), 0x9000},
            {{}, 0x90E0},
            {{}, 0x90F0},
            {H("00"), 0x9000}});
    EXPECT_EQ(0u, ops_.DrvFpVerify(slot_, app_, 6, 2, nullptr, nullptr));
    std::vector<dlg::ControlLine> windows = Requests(UI_REQ_CONFIRM, 2);
    ASSERT_EQ(2u, windows.size()) << "one window per attempt";
    for (const dlg::ControlLine &w : windows) {
        EXPECT_EQ(16u, w.Number("confirm"));
        EXPECT_EQ(8u, w.Number("display"));
        EXPECT_EQ(20u, w.Number("countdown"));
        EXPECT_EQ(0x90E0u, w.Number("opvalue"));
    }
}

TEST_F(FpDialogTest, EnrolmentShowsTheProgressInTheWindow)
{
    ASSERT_TRUE(control_->Script(dlg::Answer(4, UI_STATUS_DONE).Running(1000)));
    // 90E0 opens the window, 90E3 and 90E5 update it, and 00 ends the enrolment: one confirm
    // request, two updates.
    Script({{{}, 0x90E0}, {{}, 0x90E3}, {{}, 0x90E5}, {H("00"), 0x9000}});
    EXPECT_EQ(0u, ops_.DrvFpRegister(slot_, app_, 6, 3, 0, "thumb"));
    std::vector<dlg::ControlLine> windows = Requests(UI_REQ_CONFIRM);
    ASSERT_EQ(1u, windows.size());
    EXPECT_EQ(15u, windows[0].Number("confirm"));
    EXPECT_EQ(30u, windows[0].Number("countdown"));
    // Each progress code of the token updates the running window.
    EXPECT_EQ(2u, Requests(UI_REQ_UPDATE, 2).size());
}

TEST_F(FpDialogTest, ACancelInTheWindowCancelsOnTheToken)
{
    ASSERT_TRUE(control_->Script(dlg::Answer(4, UI_STATUS_CANCELLED).Running(2)));
    Script({{H("00 05 00 05 00"), 0x9000}, {{}, 0x90E0}, {{}, 0x90F0}});
    // The number of polls before the window cancels is not fixed, so 90F0 is repeated for as many
    // as come.
    fake::world().repeatLastAnswer = true;
    EXPECT_EQ(0xE0603007u, ops_.DrvFpVerify(slot_, app_, 6, 1, nullptr, nullptr));
    fake::world().repeatLastAnswer = false;
    EXPECT_TRUE(SentHead(H("80 57 05"))) << "the token is told";
}

} // namespace
