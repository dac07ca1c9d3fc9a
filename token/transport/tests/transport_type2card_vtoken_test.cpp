// Slot exchanges with the virtual token's type-2 card over HID type-2: plain
// commands (mode 0), commands inside the secure channel (mode 4) and the
// card's refusal of a secure-only command that arrives plain; status words of
// wrapped commands keep their meaning; fingerprint operations that wait for
// the finger, as the host polls them.
#include "kv_build_settings.h"
#include "transport/devslot.h"
#include "type2_host.h"
#include "vtoken_fixture.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <unistd.h>

namespace {

using vt::Bytes;
using vt::Cat;
using vt::Ext;
using vt::Text;
using vt::U16;

// Gives each test its own type-2 token and a slot layer that sees only that token. Transmit drives
// the host side through slot_, while Card scripts the token itself through id_.
class Type2CardSlotTest : public vt::VtokenTest {
protected:
    void SetUp() override
    {
        vt::VtokenTest::SetUp();
        // A fatal failure in the base SetUp only returns from that function, so it has to be
        // checked here before a token is created.
        if (HasFatalFailure())
            return;
        id_ = Create("kind=hid2 card=type2 pid=" + std::to_string(0xC10F));
        DeviceFilterBlock filter = {};
        static uint32_t sequence = 0;
        // The shift leaves the low 8 bits to the counter, so successive tests in one process get
        // different ids, and the process id separates parallel runs.
        filter.productId = ((uint32_t)getpid() << 8) ^ (0x7D000000u + sequence++);
        filter.transportMask = KV_TRANSPORT_HID;
        filter.allow[kListHid].count = 1;
        filter.allow[kListHid].ids[0] = (uint32_t)(KV_MAKER_VENDOR_ID) << 16 | 0xFFFFu;
        ASSERT_EQ(0u, DevSlotInit(&filter));
        // Set as soon as the layer has started, so that TearDown ends it even when one of the
        // assertions below fails.
        started_ = true;
        uint32_t ids[32], count = 32;
        ASSERT_EQ(0u, DevSlotEnumerate(ids, &count));
        ASSERT_EQ(1u, count);
        slot_ = ids[0];
    }
    void TearDown() override
    {
        if (started_) {
            EXPECT_EQ(0u, DevSlotFinal());
        }
        // The slot layer ends before the base fixture is taken down.
        vt::VtokenTest::TearDown();
    }

    // On failure the answer is emptied, so bytes from an earlier exchange can't pass for a new
    // result.
    KvResult Transmit(uint32_t mode, const Bytes &command, Bytes *answer = nullptr)
    {
        Bytes buffer(4096, 0);
        uint32_t len = 4096;
        KvResult rc =
            DevSlotTransmit(slot_, mode, command.data(), (uint32_t)command.size(), buffer.data(), &len);
        if (answer)
            *answer = rc == 0 ? Bytes(buffer.begin(), buffer.begin() + len) : Bytes();
        return rc;
    }
    Bytes Challenge()
    {
        Bytes c;
        EXPECT_EQ(0u, Transmit(0, {0x80, 0x50, 0x00, 0x00, 0x00, 0x00, 0x08}, &c));
        return c;
    }

    std::vector<std::string> Card(const std::string &args)
    {
        return Ok("card id=" + std::to_string(id_) + " op=" + args);
    }
    // Creates APP and logs the user in; the application id.
    uint16_t UserApp()
    {
        EXPECT_EQ(0u, Transmit(4, Ext(0x20, vt::Type2Bench::Description("APP", "admin123", "user1234"))));
        Bytes open;
        EXPECT_EQ(0u, Transmit(0, Ext(0x26, Text("APP")), &open));
        // The id is the big-endian pair at the end of the 10-byte answer: 00 01 gives 1. Any other
        // length gives 0, because a function that returns a value can't use ASSERT.
        uint16_t app = open.size() == 10 ? (uint16_t)(open[8] << 8 | open[9]) : 0;
        // 2 header bytes, 8 challenge bytes and the 0x80 marker make 11, zero-filled to one
        // 16-byte cipher block. With the 2-byte application id that is the 0x12 (18) bytes the
        // command header announces.
        Bytes block = Cat({0x08, 0x00}, Challenge());
        block.push_back(0x80);
        block.resize(16, 0);
        EXPECT_EQ(0u, Transmit(4, Cat({0x80, 0x18, 0x00, 0x01, 0x00, 0x00, 0x12},
                                      Cat(U16(app), vt::host::Cipher("SM4-ECB", vt::host::K("user1234"), {},
                                                                     block, true)))));
        return app;
    }

    // Names the token towards the service; slot_ names the same device towards the transport.
    uint32_t id_ = 0;
    uint32_t slot_ = 0;
    bool started_ = false;
};

TEST_F(Type2CardSlotTest, PlainAndSecurePathsReachTheCardWithTheirStatusWords)
{
    Bytes info;
    ASSERT_EQ(0u, Transmit(0, {0x80, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00}, &info));
    ASSERT_EQ(288u, info.size());
    EXPECT_EQ(0xE0616982u, Transmit(0, vt::Tlv(0xD0, Text("SN-42")))) << "secure-only command sent plain";
    EXPECT_EQ(0u, Transmit(4, vt::Tlv(0xD0, Text("SN-42"))));
    ASSERT_EQ(0u, Transmit(0, {0x80, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00}, &info));
    // Reads up to the first zero byte, so the serial written above must be stored zero-terminated
    // at offset 164.
    EXPECT_EQ("SN-42", std::string((const char *)&info[164]));

    ASSERT_EQ(0u, Transmit(4, Ext(0x20, vt::Type2Bench::Description("APP", "admin123", "user1234"))));
    Bytes open;
    ASSERT_EQ(0u, Transmit(0, Ext(0x26, Text("APP")), &open));
    ASSERT_EQ(10u, open.size());
    uint16_t app = (uint16_t)(open[8] << 8 | open[9]);
    // Fetches a new challenge on each call, since a verification uses up the one before it. The
    // PIN is never sent; it only supplies the cipher key.
    auto verify = [&](const std::string &pin) {
        Bytes block = Cat({0x08, 0x00}, Challenge());
        block.push_back(0x80);
        block.resize(16, 0);
        Bytes cmd = Cat({0x80, 0x18, 0x00, 0x01, 0x00, 0x00, 0x12},
                        Cat(U16(app), vt::host::Cipher("SM4-ECB", vt::host::K(pin), {}, block, true)));
        return Transmit(4, cmd);
    };
    // The low digit of 63C5 is the number of tries left, 5.
    EXPECT_EQ(0xE06163C5u, verify("wrong")) << "the tries left travel inside the wrapped answer";
    EXPECT_EQ(0u, verify("user1234"));
    // Must follow a verification with no Challenge() in between. The zero block is no valid proof,
    // but the missing challenge decides the answer first.
    Bytes twice = Cat({0x80, 0x18, 0x00, 0x01, 0x00, 0x00, 0x12}, Cat(U16(app), Bytes(16)));
    EXPECT_EQ(0xE0616984u, Transmit(4, twice)) << "no challenge left";
    EXPECT_EQ(0xE0616982u, Transmit(0, twice)) << "plain verification is refused before anything else";
}

} // namespace

namespace {

// The last four bytes are the time-out, little-endian: 0x00000514 is 1300 ms. It collects the
// answer of the command sent before it.
const Bytes kWait = {0xFF, 0xFF, 0xFF, 0xFF, 0x14, 0x05, 0x00, 0x00};

TEST_F(Type2CardSlotTest, FingerprintsWaitForTheFingerWithInterimCodes)
{
    uint16_t app = UserApp();
    std::string script = "confirm what=enrol script=";
    // Appends status:90E1 to status:90EA, ten interim codes. Each needs 12 characters plus the
    // terminator, which fits word.
    for (int code = 0xE1; code <= 0xEA; ++code) {
        char word[16];
        snprintf(word, sizeof word, "status:90%02X,", code);
        script += word;
    }
    Card(script + "confirm");
    Bytes alias(16, 0);
    alias[0] = 'A';
    Bytes enrol =
        vt::Short(0x80, 0x57, 0x02, 0x01, Cat(Cat(U16(app), {1, 4}), Cat(alias, Bytes{0, 1, 0, 30})));
    // The command itself answers 90E0; each wait then takes one scripted code, and the eleventh
    // gets the final answer.
    EXPECT_EQ(0xE06190E0u, Transmit(4, enrol));
    for (uint32_t code = 0xE1; code <= 0xEA; ++code)
        EXPECT_EQ(0xE0619000u | code, Transmit(4, kWait));
    EXPECT_EQ(0u, Transmit(4, kWait));

    // Has to run before the verification below, which issues the first value. The 24 zero bytes
    // stand where 8 bytes of the value and a 16-byte MAC go later.
    Bytes noneIssued = vt::Short(0x80, 0x57, 0x0D, 0x00, Cat(Cat(U16(app), {1, 3}), Bytes(24)));
    EXPECT_EQ(0xE0616A83u, Transmit(4, noneIssued)) << "no cached value issued since power-on";

    // Verification issuing a cached value: 27 bytes read by the wait command.
    Bytes verify = vt::Short(0x80, 0x57, 0x03, 0x02, Cat(Cat(U16(app), {1}), U16(0)));
    EXPECT_EQ(0xE06190E0u, Transmit(4, verify));
    Bytes answer;
    ASSERT_EQ(0u, Transmit(4, kWait, &answer));
    // A 3-byte head followed by the 24-byte cached value.
    ASSERT_EQ(27u, answer.size());
    EXPECT_EQ((Bytes{0, 0, 5}), Bytes(answer.begin(), answer.begin() + 3));
    Bytes challenge;
    // Asks for 16 bytes (last byte 0x10), so the 8-byte Challenge() helper doesn't serve here.
    ASSERT_EQ(0u, Transmit(0, {0x80, 0x50, 0x00, 0x00, 0x00, 0x00, 0x10}, &challenge));
    Bytes mac(32);
    unsigned int n = 0;
    // All 24 bytes of the value are the key, but only its first 8 are sent back, next to the MAC
    // cut to 16 bytes.
    HMAC(EVP_sha256(), answer.data() + 3, 24, challenge.data(), challenge.size(), mac.data(), &n);
    mac.resize(16);
    Bytes cached = Cat(Cat(U16(app), {1, 3}), Cat(Bytes(answer.begin() + 3, answer.begin() + 11), mac));
    EXPECT_EQ(0u, Transmit(4, vt::Short(0x80, 0x57, 0x0D, 0x00, cached)));
    Bytes unknown = cached;
    // Index 4 follows the application id and the bytes 1, 3, so this changes the first of the 8
    // bytes by which the card finds the value.
    unknown[4] ^= 0xFF;
    EXPECT_EQ(0xE0616A8Cu, Transmit(4, vt::Short(0x80, 0x57, 0x0D, 0x00, unknown))) << "no such value";
    Card("finger app=APP who=user left=0");
    EXPECT_EQ(0xE0616300u, Transmit(4, vt::Short(0x80, 0x57, 0x0D, 0x00, cached))) << "no tries left";

    // The cancel command during a pending verification: nothing is applied.
    Card("finger app=APP who=user left=3");
    // Keeps the verification pending for 60 s, long enough for the cancel to reach it.
    Card("confirm what=verify script=busy:60000");
    EXPECT_EQ(0xE06190E0u, Transmit(4, vt::Short(0x80, 0x57, 0x03, 0x01, Cat(U16(app), {1}))));
    EXPECT_EQ(0u, Transmit(0, {0x80, 0x57, 0x05, 0x00, 0x00}));
    EXPECT_EQ(0xE0616FFAu, Transmit(0, {0x80, 0x57, 0x05, 0x00, 0x00})) << "nothing pending";
    Bytes info;
    // The 3 is the count set by left=3 above; the cancelled verification left it alone.
    ASSERT_EQ(0u, Transmit(4, vt::Short(0x80, 0x57, 0x01, 0x00, Cat(U16(app), {1, 0})), &info));
    EXPECT_EQ((Bytes{0, 5, 0, 3, 0}), info) << "the tries were not restored";
}

} // namespace
