// TOLVENExtUI in front of a type-1 token of the virtual token service: the
// Slot layer's dialogs open in the real program (started by the test under
// the product code of the test, so the library finds it instead of starting
// the scripted responder) and xdotool types into them; the token checks
// what was typed, the token's hold keeps the confirmation window open, and
// the token choice and the remote-unblock dialog give the library what was
// picked and typed.
#include "dialog_server_support.h"
#include "type1_vtoken_slot_fixture.h"

#include <future>
#include <set>

namespace {

using namespace dlgsrv;

constexpr int kWaitMs = 20000;
constexpr const char *kUserPin = "12345678";
// Window titles: the PIN dialogs, the remote unblock and the token choice
// name the token; the confirmation window is titled "Message" in the Chinese column.
constexpr const char *kTokenTitle = "USBKey";
constexpr const char *kConfirmTitle = "提示";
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
        // The test's own probes of the channel need the base library started
        // in every test, also after the Slot layer of the test before ended it.
        KvCommonLibInit();
        common_ = true;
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
        if (common_)
            KvCommonLibRelease();
        common_ = false;
    }

    // Waits for a visible window with the title that no earlier step met (a
    // window just answered may still be on screen while it closes) and, when
    // asked, for its keyboard focus; its id.
    std::string NewWindow(const std::string &title, bool focused = true)
    {
        std::string window;
        auto appeared = [&] {
            for (const std::string &id : DialogWindows(title))
                if (seen_.insert(id).second) {
                    window = id;
                    return true;
                }
            return false;
        };
        EXPECT_TRUE(WaitUntil(appeared, kWaitMs)) << title;
        if (!window.empty() && focused) {
            EXPECT_TRUE(WaitUntil([&] { return Xdotool({"getwindowfocus"}) == window + "\n"; }, kWaitMs))
                << title;
        }
        return window;
    }

    // Types each text into the new window with the title, followed by the
    // key (Tab between entries, Return at the end).
    void Answer(const std::string &title, const std::vector<std::string> &texts)
    {
        if (NewWindow(title).empty())
            return;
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
    std::set<std::string> seen_;
    bool common_ = false;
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
    Answer(kTokenTitle, {kUserPin});
    EXPECT_EQ(KV_OK, Finish(verify));

    // The change dialog changes the token's PIN: the card verifies the new one.
    auto change = std::async(std::launch::async, [&] { return SlotUiChangePin(handle, 1); });
    Answer(kTokenTitle, {kUserPin, "abcd5678", "abcd5678"});
    EXPECT_EQ(KV_OK, Finish(change));
    EXPECT_EQ(KV_OK, SlotVerifyPin(slot, 1, "abcd5678", 8));

    EXPECT_TRUE(control_->Log("hello").empty()) << "a responder was launched";
}

// A PIN verification that the token holds for the user's confirmation on
// the token keeps the confirmation window open while the library goes on
// polling; the token's completion ends the call and closes the window.
// Off until a hang seen once in a full run (600 s, the window or the card held) is explained.
TEST_F(TokenDialogTest, DISABLED_ConfirmationWindowStaysUntilTheTokenCompletes)
{
    const uint32_t slot = Start();
    ASSERT_NE(0u, slot);
    Xdotool({"mousemove", "1010", "750"});
    Card("script what=verify steps=wait");
    auto verify = std::async(std::launch::async, [&] { return SlotVerifyPin(slot, 1, kUserPin, 8); });
    // The token is completed below whatever these checks find, so that the
    // call cannot stay waiting on it.
    const std::string window = NewWindow(kConfirmTitle, false);
    EXPECT_FALSE(window.empty());
    EXPECT_EQ("verify", Status("pending"));
    const long long transfers = Counter("calls.control_transfer");
    EXPECT_TRUE(WaitUntil([&] { return Counter("calls.control_transfer") >= transfers + 100; }, kWaitMs))
        << "the library stopped polling the token";
    EXPECT_EQ(std::future_status::timeout, verify.wait_for(std::chrono::milliseconds(0)));
    EXPECT_EQ(std::vector<std::string>{window}, DialogWindows(kConfirmTitle)) << "the window stays";

    Ok("complete " + IdArg());
    EXPECT_EQ(KV_OK, Finish(verify));
    EXPECT_EQ("none", Status("pending"));
    EXPECT_TRUE(WaitUntil([&] { return DialogWindows(kConfirmTitle).empty(); }, kWaitMs))
        << "the window closes";
}

// With two initialised tokens the choice dialog lists both, the first
// selected; the second one picked with the keyboard is the slot returned.
TEST_F(TokenDialogTest, TokenChoiceReturnsTheTokenPicked)
{
    // A second card under a serial of its own (the token's shared cache is named after it).
    static uint32_t sequence = 0;
    const uint32_t second = Create("kind=hid1 pid=0xD022 card=type1");
    Ok("card id=" + std::to_string(second) +
       " op=set user_pin=12345678 so_pin=Admin1234 pins_reset=1 serial=" +
       t1svc::ProcessSerial("26", ++sequence));
    ASSERT_EQ(KV_OK, SlotLibInit());
    uint32_t ids[32], count = 32;
    ASSERT_EQ(KV_OK, SlotList(1, ids, &count));
    ASSERT_EQ(2u, count);
    Xdotool({"mousemove", "1010", "750"});

    uint32_t chosen = 0;
    auto choose = std::async(std::launch::async, [&] { return SlotUiSelToken(&chosen); });
    if (!NewWindow(kTokenTitle).empty()) {
        Xdotool({"key", "Down"});
        Xdotool({"key", "Tab"});
        Xdotool({"key", "Return"});
    }
    EXPECT_EQ(KV_OK, Finish(choose));
    EXPECT_EQ(ids[1], chosen) << "the list follows the slot order";
}

// The remote-unblock dialog: the unblock code typed as Base64 with a space
// inside, the new PIN twice; the library returns the decoded code and the PIN.
TEST_F(TokenDialogTest, RemoteUnblockReturnsTheDecodedCodeAndTheNewPin)
{
    const uint32_t slot = Start();
    ASSERT_NE(0u, slot);
    Xdotool({"mousemove", "1010", "750"});
    // Bytes 13 * i + 5 for i = 0..39, as Base64.
    std::vector<uint8_t> code(40);
    for (size_t i = 0; i < code.size(); ++i)
        code[i] = static_cast<uint8_t>(13 * i + 5);
    const std::string text = "BRIfLDlGU2BteoeUoa67yNXi7/wJ FiMwPUpXZHF+i5ilsr/M2ebzAA==";

    char pin[64] = {};
    uint32_t pinLen = sizeof pin;
    uint8_t data[UI_UNBLOCK_DATA_MAX] = {};
    uint32_t dataLen = sizeof data;
    auto unblock = std::async(std::launch::async,
                              [&] { return SlotUiGetRemoteUnblockPin(slot, pin, &pinLen, data, &dataLen); });
    Answer(kTokenTitle, {text, "abcd5678", "abcd5678"});
    ASSERT_EQ(KV_OK, Finish(unblock));
    EXPECT_EQ("abcd5678", std::string(pin, pinLen));
    EXPECT_EQ(code, std::vector<uint8_t>(data, data + dataLen));
}

} // namespace
