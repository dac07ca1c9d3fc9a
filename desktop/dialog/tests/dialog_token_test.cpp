// TOLVENExtUI in front of a type-1 token of the virtual token service: the
// Slot layer's dialogs open in the real program (started by the test under
// the product code of the test, so the library finds it instead of starting
// the scripted responder) and xdotool types into them; the token checks
// what was typed.
#include "dialog_server_support.h"
#include "type1_vtoken_slot_fixture.h"

#include <future>

namespace {

using namespace dlgsrv;

constexpr int kWaitMs = 20000;
constexpr const char *kUserPin = "12345678";
const BlkUiVerifyModeTag kShowDialog = {1, 1};

class TokenDialogTest : public t1slot::SlotTokenTest {
protected:
    static void SetUpTestSuite()
    {
        display_ = new VirtualDisplay();
        ASSERT_TRUE(display_->Start()) << "Xvfb";
        setenv("DISPLAY", display_->Display().c_str(), 1);
    }
    static void TearDownTestSuite()
    {
        delete display_;
        display_ = nullptr;
    }

    void SetUpDevice() override
    {
        t1slot::SlotTokenTest::SetUpDevice();
        char name[64];
        std::snprintf(name, sizeof name, "%X_%u", profile_->u4ProductCode, static_cast<unsigned>(getuid()));
        ASSERT_FALSE(ChannelAnswers(name)) << "a dialog server of this name runs already";
        ASSERT_TRUE(server_.Start({TOLVENEXTUI_PATH, name, "--sync"}));
        ASSERT_TRUE(WaitUntil([&] { return ChannelAnswers(name); }, kWaitMs)) << server_.Stderr();
    }
    void TearDown() override
    {
        t1slot::SlotTokenTest::TearDown();
        server_.Kill(SIGTERM);
        server_.ExpectNoSanitizerReport();
    }

    // Waits for the dialog window with the title and its focus, then types
    // each text followed by the key (Tab between entries, Return at the end).
    static void Answer(const char *title, const std::vector<std::string> &texts)
    {
        std::vector<std::string> windows;
        ASSERT_TRUE(WaitUntil([&] { return !(windows = DialogWindows(title)).empty(); }, kWaitMs)) << title;
        ASSERT_TRUE(
            WaitUntil([&] { return Xdotool({"getwindowfocus"}) == windows.front() + "\n"; }, kWaitMs));
        for (size_t i = 0; i < texts.size(); ++i) {
            Xdotool({"type", texts[i]});
            Xdotool({"key", i + 1 < texts.size() ? "Tab" : "Return"});
        }
    }

    // The dialog call's result; a call still waiting for its window after
    // the wait ends with the server, so that a lost key cannot hang the test.
    KvResult Finish(std::future<KvResult> &call)
    {
        if (call.wait_for(std::chrono::milliseconds(kWaitMs)) != std::future_status::ready) {
            ADD_FAILURE() << "the dialog did not end: " << server_.Stderr();
            server_.Kill(SIGKILL);
        }
        return call.get();
    }

    static VirtualDisplay *display_;
    Process server_;
};

VirtualDisplay *TokenDialogTest::display_ = nullptr;

TEST_F(TokenDialogTest, TypedPinsReachTheToken)
{
    const uint32_t slot = Start();
    ASSERT_NE(0u, slot);
    const uint32_t handle = slot; // a type-1 token has no applications
    Xdotool({"mousemove", "1010", "750"});

    // The verify dialog's PIN is accepted by the token.
    auto verify = std::async(std::launch::async, [&] { return SlotUiVerifyPin(handle, 1, &kShowDialog); });
    Answer("USBKey", {kUserPin});
    EXPECT_EQ(KV_OK, Finish(verify));

    // The change dialog changes the token's PIN: the card verifies the new one.
    auto change = std::async(std::launch::async, [&] { return SlotUiChangePin(handle, 1); });
    Answer("USBKey", {kUserPin, "abcd5678", "abcd5678"});
    EXPECT_EQ(KV_OK, Finish(change));
    EXPECT_EQ(KV_OK, SlotVerifyPin(slot, 1, "abcd5678", 8));

    EXPECT_TRUE(control_->Log("hello").empty()) << "a responder was launched";
}

} // namespace
