// The type-1 card inside the token service, over plain HID type-1 frames:
// card control operations, the card file (mode 0600, kept across a service
// restart), what a power reset clears, and one security state for two host
// processes.
#include "host_helpers.h"
#include "test_bytes.h"
#include "usb_session.h"
#include "vtoken_fixture.h"

#include <algorithm>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace vt {
namespace {

// One command in a type-4 frame, its answer (data and SW) back.
Bytes Exchange(libusb_device_handle *h, const std::string &hex)
{
    // The type value is dropped here, so tests that use this helper judge an answer only by its
    // data and SW.
    uint8_t type = 0;
    return Hid1Exchange(h, 4, H(hex), type);
}

uint16_t SwOf(const Bytes &answer)
{
    // The SW is the last two bytes, high byte first: 01 02 03 90 00 gives 0x9000. An answer too
    // short to hold one gives 0, which matches no SW expected here, so a lost answer fails the
    // comparison.
    return answer.size() < 2 ? 0 : static_cast<uint16_t>(answer[answer.size() - 2] << 8 | answer.back());
}

class Type1ServiceTest : public VtokenTest {
protected:
    // The extra text is appended as it is, so it must begin with a space. The id is kept because
    // Card, and Status through it, address the card created last.
    uint32_t CreateCard(const std::string &extra = "")
    {
        id_ = Create("kind=hid1 pid=0xD022 card=type1" + extra);
        return id_;
    }
    std::vector<std::string> Card(const std::string &args)
    {
        return Ok("card id=" + std::to_string(id_) + " op=" + args);
    }
    std::string Status(const std::string &key)
    {
        // The '=' is part of the comparison, so a key that is only the beginning of a longer one
        // does not match. A key the card does not report gives an empty string.
        for (const auto &line : Card("status"))
            if (line.compare(0, key.size() + 1, key + "=") == 0)
                return line.substr(key.size() + 1);
        return "";
    }
    // Verifies user PIN "12345678" with the challenge 00..0F.
    void VerifyUser(libusb_device_handle *h)
    {
        // The response sent below is a constant worked out for this PIN and this challenge, so the
        // card must be told which challenge to hand out before 0084 asks for it.
        Card("challenge value=000102030405060708090A0B0C0D0E0F");
        ASSERT_EQ(0x9000, SwOf(Exchange(h, "0084000010")));
        // P2 01 names the user PIN. A failed ASSERT leaves only this helper; the calling test goes
        // on.
        ASSERT_EQ(0x9000, SwOf(Exchange(h, "8082000108f10f7ec0f108ec88")));
    }
    uint32_t id_ = 0;
};

TEST_F(Type1ServiceTest, CardOperationsAnswerThroughTheControlInterface)
{
    CreateCard();
    EXPECT_EQ("2024123100000001", Status("serial"));
    EXPECT_EQ("none", Status("pending"));
    // The last entry is empty, so that command carries a card id and no operation at all.
    for (const char *bad :
         {"op=nonsense", "op=profile name=ancient", "op=set serial=12", "op=confirm what=format script=dance",
          "op=fixture name=moon", "op=challenge value=XYZ", ""}) {
        EXPECT_FALSE(control_->Command("card id=" + std::to_string(id_) + " " + bad)) << bad;
    }
    // A second token gets a serial number and identifier of its own.
    uint32_t second = Create("kind=hid1 card=type1");
    std::vector<std::string> lines = Ok("card id=" + std::to_string(second) + " op=status");
    EXPECT_NE(lines.end(), std::find(lines.begin(), lines.end(), "serial=2024123100000002"));
    // The scriptable card has no card operations.
    uint32_t script = Create("kind=hid1");
    EXPECT_FALSE(control_->Command("card id=" + std::to_string(script) + " op=status"));
}

TEST_F(Type1ServiceTest, CardFileIsPrivateAndSurvivesARestart)
{
    std::string file = service_->Folder() + "/type1.card";
    mode_t old = umask(0); // the service inherits it: the card file must not follow it
    // A process takes its umask when it is started, so the service has to be restarted while the
    // mask is 0. With that mask, 0600 can only come from a mode the service sets itself.
    service_->Stop();
    ASSERT_TRUE(service_->Start());
    umask(old);
    CreateCard(" cardfile=" + file);
    Card("set user_pin=12345678 so_pin=Admin1234 pins_reset=1");
    {
        // The scope closes the USB session before the service is stopped below.
        UsbSession usb;
        OpenInterface open(usb.Only(), 0);
        ASSERT_TRUE(open.Ready());
        VerifyUser(open.handle);
        ASSERT_EQ(0x9000, SwOf(Exchange(open.handle, "00A40000021000")));
        // Writes 01 02 03 at offset 0x10; the read after the restart asks for the same three
        // bytes.
        ASSERT_EQ(0x9000, SwOf(Exchange(open.handle, "80D6001000000301 02 03")));
        Card("challenge value=000102030405060708090A0B0C0D0E0F");
        ASSERT_EQ(0x9000, SwOf(Exchange(open.handle, "0084000010")));
        // P2 03 names the SO PIN, but the response belongs to the user PIN, so it fails. 63C9 says
        // nine tries are left, which is the 9/10 expected after the restart.
        ASSERT_EQ(0x63C9, SwOf(Exchange(open.handle, "8082000308f10f7ec0f108ec88"))); // SO counter lowered
    }
    struct stat st {};
    ASSERT_EQ(0, stat(file.c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 0777);

    service_->Stop();
    ASSERT_TRUE(service_->Start());
    // No PIN is set this time, so the lowered SO counter can only come from the card file.
    CreateCard(" cardfile=" + file);
    EXPECT_EQ("9/10 state=0 verified=0", Status("pin.3"));
    UsbSession usb;
    OpenInterface open(usb.Only(), 0);
    ASSERT_TRUE(open.Ready());
    ASSERT_EQ(0x9000, SwOf(Exchange(open.handle, "00A40000021000")));
    EXPECT_EQ(0x6982, SwOf(Exchange(open.handle, "80B00010000003"))); // the login did not survive
    VerifyUser(open.handle);
    EXPECT_EQ(H("0102039000"), Exchange(open.handle, "80B00010000003"));
    // A damaged card file is refused.
    FILE *f = fopen(file.c_str(), "r+b");
    ASSERT_NE(nullptr, f);
    // Mode r+b keeps the contents and starts at offset 0, so just the first byte is overwritten.
    // The fclose flushes it before the service reads the file.
    fputc(0x00, f);
    fclose(f);
    EXPECT_FALSE(control_->Command("create kind=hid1 card=type1 cardfile=" + file));
}

TEST_F(Type1ServiceTest, PowerResetClearsOnlyVolatileState)
{
    CreateCard();
    Card("set user_pin=12345678 pins_reset=1");
    // With script=wait the confirmation stays open, so there is a pending operation for the reset
    // to clear.
    Card("confirm what=param script=wait");
    {
        UsbSession usb;
        OpenInterface open(usb.Only(), 0);
        ASSERT_TRUE(open.Ready());
        VerifyUser(open.handle);
        ASSERT_EQ(0x9000, SwOf(Exchange(open.handle, "00A40000021000")));
        ASSERT_EQ(0x9000, SwOf(Exchange(open.handle, "80D6000000000177")));
        ASSERT_EQ(0x9000, SwOf(Exchange(open.handle, "0084000010"))); // a challenge the reset drops
        uint8_t type = 0;
        EXPECT_EQ((Bytes{0, 0, 0, 0x8E, 0}), Hid1Exchange(open.handle, 4, H("8033000003E00105"), type));
        EXPECT_EQ("param", Status("pending"));
    }
    Ok("replug id=" + std::to_string(id_));
    EXPECT_EQ("none", Status("pending"));
    EXPECT_EQ("10/10 state=0 verified=0", Status("pin.1"));
    UsbSession usb;
    OpenInterface open(usb.Only(), 0);
    ASSERT_TRUE(open.Ready());
    EXPECT_EQ(0x6985, SwOf(Exchange(open.handle, "80B00000000001"))); // no EF selected
    // The response is sent without a new 0084, so 6984 shows that the challenge taken before the
    // replug is gone.
    EXPECT_EQ(0x6984, SwOf(Exchange(open.handle, "8082000108f10f7ec0f108ec88")));
    EXPECT_EQ(H("E101009000"), Exchange(open.handle, "8033000003E10100"));
    VerifyUser(open.handle);
    ASSERT_EQ(0x9000, SwOf(Exchange(open.handle, "00A40000021000")));
    // The byte 77 written before the replug is still there, but reading it took a new login and a
    // new selection.
    EXPECT_EQ(H("779000"), Exchange(open.handle, "80B00000000001"));
}

TEST_F(Type1ServiceTest, TwoHostProcessesShareOneSecurityState)
{
    CreateCard();
    Card("set user_pin=12345678 pins_reset=1");
    {
        // The parent closes its session before the fork, so the child opens one of its own instead
        // of sharing USB handles.
        UsbSession usb;
        OpenInterface open(usb.Only(), 0);
        ASSERT_TRUE(open.Ready());
        VerifyUser(open.handle);
    }
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        int code = 1;
        {
            UsbSession usb;
            OpenInterface open(usb.Only(), 0);
            // The child never verifies a PIN. Its read succeeds only because the card still holds
            // the login made by the parent.
            if (open.Ready() && SwOf(Exchange(open.handle, "00A40000021000")) == 0x9000 &&
                SwOf(Exchange(open.handle, "80B00000000004")) == 0x9000)
                code = 0;
        }
        // The inner scope has already closed the child's USB session. _exit then skips the exit
        // handlers and the fixture's teardown, which belong to the parent; the result travels back
        // as the exit code.
        _exit(code);
    }
    int status = 0;
    ASSERT_EQ(child, waitpid(child, &status, 0));
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(0, WEXITSTATUS(status));
}

} // namespace
} // namespace vt
