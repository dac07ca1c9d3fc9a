// TOLVENExtUI in front of a type-1 token of the virtual token service: the
// Slot layer's dialogs open in the real program (started by the test under
// the product code of the test, so the library finds it instead of starting
// the scripted responder) and xdotool types into them; the token checks
// what was typed, the token's hold keeps the confirmation window open, and
// the token choice and the remote-unblock dialog give the library what was
// picked and typed. A PIN dialog closes by itself when its token is unplugged.
#include "dialog_server_support.h"
#include "type1_vtoken_slot_fixture.h"

#include <X11/Xlib.h>
#include <glib.h>
// The fixture has a Status of its own.
#undef Status

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

namespace {

using namespace dlgsrv;

// Generous: on a loaded machine a dialog takes seconds to appear.
constexpr int kWaitMs = 30000;
constexpr const char *kUserPin = "12345678";
// Window titles: the PIN dialogs, the remote unblock and the token choice
// name the token; the confirmation window is titled "Message" in the Chinese column.
constexpr const char *kTokenTitle = "USBKey";
constexpr const char *kConfirmTitle = "提示";
const BlkUiVerifyModeTag kShowDialog = {1, 1};

// A Slot call on a thread of its own, which a case never waits on without a
// limit: a call that has not returned within the wait is freed (release) and
// waited for once more; one that still does not return ends the program with
// what did not happen, where a case ended early would otherwise block for
// ever on the call it started.
class SlotCall {
public:
    SlotCall(std::function<KvResult()> call, std::function<void()> release)
        : m_release(std::move(release)), m_thread([this, call] {
              const KvResult result = call();
              std::lock_guard<std::mutex> lock(m_mutex);
              m_result = result;
              m_done = true;
              m_changed.notify_all();
          })
    {
    }
    SlotCall(const SlotCall &) = delete;
    SlotCall &operator=(const SlotCall &) = delete;
    // A case that ended before it took the result frees the call at once.
    ~SlotCall()
    {
        if (m_thread.joinable() && !Returned())
            Release("the case ended before the call returned");
        if (m_thread.joinable())
            m_thread.join();
    }

    bool Returned()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_done;
    }

    // The call's result; what names the step that should have ended it.
    KvResult Result(const std::string &what)
    {
        if (!m_thread.joinable())
            return m_result;
        if (!Wait(kWaitMs)) {
            ADD_FAILURE() << what << ": the call did not return within " << kWaitMs << " ms";
            Release(what);
        }
        m_thread.join();
        return m_result;
    }

private:
    void Release(const std::string &what)
    {
        m_release();
        if (Wait(kWaitMs))
            return;
        std::fprintf(stderr, "%s: the call did not return even after it was released; ending\n",
                     what.c_str());
        std::fflush(nullptr);
        std::abort();
    }
    bool Wait(int timeoutMs)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [this] { return m_done; });
    }

    std::function<void()> m_release;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_done = false;
    KvResult m_result = KV_OK;
    std::thread m_thread;
};

// Gives each character of text a key of its own on the display of DISPLAY,
// among the keys that have none. xdotool types a character missing from the
// key map through a key it binds and unbinds again at once, and the dialog
// may read the key map after the unbinding and take another character or
// none; through keys bound for good it types exactly the text.
bool BindKeysFor(const std::string &text)
{
    Display *display = XOpenDisplay(nullptr);
    if (!display)
        return false;
    int low = 0, high = 0, perKey = 0;
    XDisplayKeycodes(display, &low, &high);
    KeySym *map = XGetKeyboardMapping(display, static_cast<KeyCode>(low), high - low + 1, &perKey);
    int next = low;
    bool bound = map != nullptr;
    for (const char *p = text.c_str(); bound && *p; p = g_utf8_next_char(p)) {
        KeySym wanted = 0x01000000u | g_utf8_get_char(p);
        if (XKeysymToKeycode(display, wanted) != 0)
            continue;
        for (; next <= high; ++next) {
            bool empty = true;
            for (int i = 0; i < perKey; ++i)
                empty = empty && map[(next - low) * perKey + i] == NoSymbol;
            if (empty)
                break;
        }
        bound = next <= high;
        if (bound)
            XChangeKeyboardMapping(display, next++, 1, &wanted, 1);
    }
    if (map)
        XFree(map);
    XSync(display, False);
    XCloseDisplay(display);
    return bound;
}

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
        EXPECT_TRUE(WaitUntil(appeared, kWaitMs))
            << "no new window titled " << title << " within " << kWaitMs << " ms: " << server_.Stderr();
        if (!window.empty() && focused) {
            EXPECT_TRUE(WaitUntil([&] { return Xdotool({"getwindowfocus"}) == window + "\n"; }, kWaitMs))
                << "the window titled " << title << " did not get the keyboard focus";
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

    // The call on a thread of its own. A call that does not return in time
    // is freed: the token's held operation cancelled, the dialog server
    // killed (its client gives up once the heartbeat stops), the token
    // unplugged.
    std::unique_ptr<SlotCall> Call(std::function<KvResult()> call)
    {
        return std::make_unique<SlotCall>(std::move(call), [this] {
            vt::VtokenTest::control_->Command("cancel " + IdArg());
            server_.Kill(SIGKILL);
            vt::VtokenTest::control_->Command("unplug " + IdArg());
        });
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
    auto verify = Call([&] { return SlotUiVerifyPin(handle, 1, &kShowDialog); });
    Answer(kTokenTitle, {kUserPin});
    EXPECT_EQ(KV_OK, verify->Result("the PIN typed into the verify dialog"));

    // The change dialog changes the token's PIN: the card verifies the new one.
    auto change = Call([&] { return SlotUiChangePin(handle, 1); });
    Answer(kTokenTitle, {kUserPin, "abcd5678", "abcd5678"});
    EXPECT_EQ(KV_OK, change->Result("the PINs typed into the change dialog"));
    EXPECT_EQ(KV_OK, SlotVerifyPin(slot, 1, "abcd5678", 8));

    EXPECT_TRUE(control_->Log("hello").empty()) << "a responder was launched";
}

// The verify dialog of a token that is unplugged before the user answers
// closes by itself, and the call ends as cancelled; with the product's
// dialog-mode word, which the fixture sets otherwise.
TEST_F(TokenDialogTest, PinDialogClosesWhenItsTokenIsUnplugged)
{
    profile_->u4DialogMode = saved_.u4DialogMode;
    const uint32_t slot = Start();
    ASSERT_NE(0u, slot);
    Xdotool({"mousemove", "1010", "750"});
    auto verify = Call([&] { return SlotUiVerifyPin(slot, 1, &kShowDialog); });
    ASSERT_FALSE(NewWindow(kTokenTitle).empty());
    Ok("unplug " + IdArg());
    EXPECT_EQ(KV_ERR_UI_CANCELLED, verify->Result("the token's removal"));
    EXPECT_TRUE(WaitUntil([&] { return DialogWindows(kTokenTitle).empty(); }, kWaitMs))
        << "the PIN dialog stayed open after its token was unplugged";
}

// The label dialog's PIN entry has no character filter: twelve CJK
// characters (36 bytes) typed into it stop at the PIN maximum of 16 bytes,
// five characters, and that PIN reaches the token whole: the token, whose
// user PIN it is, accepts it and takes the new label.
TEST_F(TokenDialogTest, ChangeLabelPinTypedInCjkReachesTheTokenWhole)
{
    profile_->u4UserPinMinLen = 8;
    profile_->u4UserPinMaxLen = 16;
    Card("set user_pin=一二三四五 pins_reset=1");
    const uint32_t slot = Start();
    ASSERT_NE(0u, slot);
    Xdotool({"mousemove", "1010", "750"});
    const std::string twelve = "一二三四五六七八九十百千";
    ASSERT_TRUE(BindKeysFor(twelve));

    auto change = Call([&] { return SlotUiChangeLabel(slot); });
    Answer(kTokenTitle, {"CJKLabel", twelve});
    EXPECT_EQ(KV_OK, change->Result("twelve CJK characters typed as the label dialog's PIN"));
    const BlkTokenInfoTag info = TokenInfo(slot);
    EXPECT_EQ("CJKLabel", std::string(reinterpret_cast<const char *>(info.au1Label),
                                      std::min<size_t>(info.u4LabelLen, sizeof info.au1Label)));
}

// A PIN verification that the token holds for the user's confirmation on
// the token keeps the confirmation window open while the library goes on
// polling; the token's completion ends the call and closes the window.
TEST_F(TokenDialogTest, ConfirmationWindowStaysUntilTheTokenCompletes)
{
    const uint32_t slot = Start();
    ASSERT_NE(0u, slot);
    Xdotool({"mousemove", "1010", "750"});
    Card("script what=verify steps=wait");
    auto verify = Call([&] { return SlotVerifyPin(slot, 1, kUserPin, 8); });
    const std::string window = NewWindow(kConfirmTitle, false);
    ASSERT_FALSE(window.empty());
    ASSERT_EQ("verify", Status("pending")) << "the token does not hold the verification";
    const long long transfers = Counter("calls.control_transfer");
    EXPECT_TRUE(WaitUntil([&] { return Counter("calls.control_transfer") >= transfers + 100; }, kWaitMs))
        << "the library stopped polling the token";
    EXPECT_FALSE(verify->Returned()) << "the call returned while the token held the verification";
    EXPECT_EQ(std::vector<std::string>{window}, DialogWindows(kConfirmTitle)) << "the window stays";

    Ok("complete " + IdArg());
    EXPECT_EQ(KV_OK, verify->Result("the token's completion"));
    EXPECT_EQ("none", Status("pending"));
    EXPECT_TRUE(WaitUntil([&] { return DialogWindows(kConfirmTitle).empty(); }, kWaitMs))
        << "the confirmation window did not close within " << kWaitMs << " ms";
}

// With two initialised tokens the choice dialog lists both, the first
// selected; the second one picked with the keyboard is the slot returned,
// chosen with OK or with Return on its row.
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

    const struct {
        const char *what;
        std::vector<const char *> keys;
    } ways[] = {
        {"the second row picked in the choice list, then OK", {"Down", "Tab", "Return"}},
        {"Return on the second row of the choice list", {"Down", "Return"}},
    };
    for (const auto &way : ways) {
        uint32_t chosen = 0;
        auto choose = Call([&] { return SlotUiSelToken(&chosen); });
        if (!NewWindow(kTokenTitle).empty()) {
            for (const char *key : way.keys)
                Xdotool({"key", key});
        }
        EXPECT_EQ(KV_OK, choose->Result(way.what));
        EXPECT_EQ(ids[1], chosen) << way.what << ": the list follows the slot order";
    }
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
    auto unblock = Call([&] { return SlotUiGetRemoteUnblockPin(slot, pin, &pinLen, data, &dataLen); });
    Answer(kTokenTitle, {text, "abcd5678", "abcd5678"});
    ASSERT_EQ(KV_OK, unblock->Result("the code and PINs typed into the remote-unblock dialog"));
    EXPECT_EQ("abcd5678", std::string(pin, pinLen));
    EXPECT_EQ(code, std::vector<uint8_t>(data, data + dataLen));
}

} // namespace
