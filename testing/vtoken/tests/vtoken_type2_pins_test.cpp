// Type-2 card: the PINs of an application — information, verification,
// change and unblock with their cryptograms, counters and challenges.
#include "type2_host_keys.h"
#include "type2_unblock_server.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>

namespace vt {
namespace {

// Asks with INS 14 for three bytes, read back here as maximum tries, tries left and a default-PIN
// flag. In these tests who 1 is the user PIN and who 0 the SO PIN. After one failure out of three
// the answer is {3, 2, 1}.
Bytes PinInfo(Type2Bench &b, uint16_t app, uint8_t who)
{
    return b.P(Ext(0x80, 0x14, 0, who, U16(app))).data;
}

TEST(Type2Pins, VerifyCommandOfTheFirstApplicationHasTheFixedLayout)
{
    Type2Bench b;
    uint16_t app = b.NewApp();
    ASSERT_EQ(app, 1);
    Bytes cmd = b.VerifyCommand(app, 1, "user1234");
    // Seven header bytes, the two-byte application number and a 16-byte cryptogram make 25; Lc
    // 0x12 counts the 18 bytes after the header.
    ASSERT_EQ(cmd.size(), 25u);
    EXPECT_EQ(Bytes(cmd.begin(), cmd.begin() + 9),
              (Bytes{0x80, 0x18, 0x00, 0x01, 0x00, 0x00, 0x12, 0x00, 0x01}));
    EXPECT_EQ(b.S(cmd).sw, 0x9000);
    EXPECT_TRUE(b.card.FindApp(app)->userOk);
    EXPECT_EQ(b.Verify(app, 0, "admin123"), 0x9000);
    EXPECT_TRUE(b.card.FindApp(app)->soOk);
    EXPECT_EQ(PinInfo(b, app, 1), (Bytes{6, 6, 1}));
}

TEST(Type2Pins, WrongCryptogramsCountDownToBlockedAndARightOneRestores)
{
    Type2Bench b;
    uint16_t app = b.NewApp("APP", "admin123", "user1234", 3);
    // The low digit of 63Cx is the number of tries left, so one failure out of three gives 63C2.
    EXPECT_EQ(b.Verify(app, 1, "user1235"), 0x63C2);
    EXPECT_EQ(PinInfo(b, app, 1), (Bytes{3, 2, 1}));
    EXPECT_EQ(b.Verify(app, 1, "user1234"), 0x9000);
    EXPECT_EQ(PinInfo(b, app, 1), (Bytes{3, 3, 1})) << "success restores the tries";
    Bytes cmd = b.VerifyCommand(app, 1, "user1234");
    // Byte 12 lies inside the cryptogram, which starts at offset 9, so the header stays valid and
    // the card counts an ordinary failed try.
    cmd[12] ^= 0x04; // one flipped bit
    EXPECT_EQ(b.S(cmd).sw, 0x63C2);
    EXPECT_EQ(b.Verify(app, 1, "x"), 0x63C1);
    EXPECT_EQ(b.Verify(app, 1, "x"), 0x63C0);
    // Even the right PIN gets 6983 once the counter is at zero, so a login can't bring the tries
    // back; that takes an unblock.
    EXPECT_EQ(b.Verify(app, 1, "user1234"), 0x6983) << "blocked before the attempt";
    EXPECT_FALSE(b.card.FindApp(app)->userOk);
    EXPECT_EQ(b.Verify(app, 0, "admin123"), 0x9000) << "the SO PIN has its own counter";
}

TEST(Type2Pins, ChallengesAreSingleUse)
{
    Type2Bench b;
    uint16_t app = b.NewApp();
    Bytes cmd = b.VerifyCommand(app, 1, "user1234");
    EXPECT_EQ(b.S(cmd).sw, 0x9000);
    EXPECT_EQ(b.S(cmd).sw, 0x6984) << "replayed";
    Type2Bench fresh;
    uint16_t other = fresh.NewApp();
    // The first power loss comes before the challenge is drawn, the second between drawing and
    // use. Only the second one makes the command stale.
    fresh.card.PowerLoss();
    Bytes late = fresh.VerifyCommand(other, 1, "user1234");
    fresh.card.PowerLoss();
    EXPECT_EQ(fresh.S(late).sw, 0x6984) << "challenges do not survive a power loss";
    EXPECT_EQ(PinInfo(fresh, other, 1), (Bytes{6, 6, 1})) << "no try is counted";
}

TEST(Type2Pins, ChangeTakesBlocksOfOneOrTwoSm4BlocksWithTheirMac)
{
    struct Case {
        std::string fresh;
        uint8_t lc;
        size_t length;
    } cases[] = {{"abcdefghijklmn", 0x26, 45}, {"abcdefghijklm", 0x16, 29}};
    for (const auto &c : cases) {
        Type2Bench b;
        uint16_t app = b.NewApp();
        Bytes cmd = b.ChangeCommand(app, 1, "user1234", c.fresh);
        EXPECT_EQ(cmd[6], c.lc);
        EXPECT_EQ(cmd.size(), c.length);
        EXPECT_EQ(b.S(cmd).sw, 0x9000) << c.fresh;
        EXPECT_EQ(PinInfo(b, app, 1), (Bytes{6, 6, 0})) << "no longer the default PIN";
        EXPECT_EQ(b.Verify(app, 1, c.fresh), 0x9000);
        EXPECT_EQ(b.Verify(app, 1, "user1234"), 0x63C5);
    }
}

TEST(Type2Pins, ChangeWithAFlippedBitOrBadBlockChangesNothing)
{
    Type2Bench b;
    uint16_t app = b.NewApp();
    // With a one-block PIN the ciphertext is at offsets 9 to 24 and the MAC at 25 to 28, so these
    // positions hit the ciphertext twice and the MAC once.
    for (size_t at : {size_t(12), size_t(20), size_t(27)}) {
        Bytes cmd = b.ChangeCommand(app, 0, "admin123", "newadmin");
        cmd[at] ^= 0x01;
        // The mask drops the tries digit, which falls with each pass of the loop; the total of
        // three lost tries is checked after it.
        EXPECT_EQ(b.S(cmd).sw & 0xFFF0, 0x63C0) << "byte " << at;
    }
    EXPECT_EQ(PinInfo(b, app, 0), (Bytes{6, 3, 1}));
    // A MAC-valid block whose length field runs past the block.
    Bytes block = host::PinBlock("pin");
    block[0] = 40;
    Bytes c = host::Cipher("SM4-ECB", host::K("admin123"), {}, block, true);
    // Lc 0x16 already includes the four MAC bytes that are appended next, because the MAC is
    // computed over the final header.
    Bytes cmd = Cat(Cat({0x84, 0x16, 0x00, 0x00, 0x00, 0x00, 0x16}, U16(app)), c);
    cmd = Cat(cmd, host::Mac(host::K("admin123"), b.Challenge(), cmd));
    // The MAC is right, so the refusal comes from the content check and is a data error, not a
    // 63Cx answer.
    EXPECT_EQ(b.S(cmd).sw, 0x6A80);
    EXPECT_EQ(b.Verify(app, 0, "admin123"), 0x9000);
}

TEST(Type2Pins, UnblockSetsANewUserPinUnderTheSoPin)
{
    Type2Bench b;
    uint16_t app = b.NewApp("APP", "admin123", "user1234", 2);
    EXPECT_EQ(b.Verify(app, 1, "a"), 0x63C1);
    EXPECT_EQ(b.Verify(app, 1, "a"), 0x63C0);
    std::string longPin(61, 'p');
    Bytes cmd = b.UnblockCommand(app, "admin123", longPin);
    EXPECT_EQ(cmd.size(), 7u + 2 + 64 + 4) << "61 bytes fill the 64-byte block";
    // The damaged copy goes out first. The command that follows is built again, since a challenge
    // serves one attempt.
    Bytes bad = cmd;
    bad[20] ^= 0x10;
    EXPECT_EQ(b.S(bad).sw, 0x63C1) << "the SO PIN's tries go down";
    EXPECT_EQ(b.S(b.UnblockCommand(app, "admin123", longPin)).sw, 0x9000);
    EXPECT_EQ(PinInfo(b, app, 1), (Bytes{2, 2, 0}));
    // The failed attempt had left the SO PIN one try; the accepted unblock proves the SO PIN and
    // puts its counter back to two.
    EXPECT_EQ(PinInfo(b, app, 0), (Bytes{2, 2, 1}));
    EXPECT_EQ(b.Verify(app, 1, longPin), 0x9000);
    EXPECT_EQ(b.S(b.UnblockCommand(app, "admin123", std::string(62, 'p'))).sw, 0x6700)
        << "62 bytes need a fifth block";
}

TEST(Type2Pins, StrictUnblockRefusesAPinThatIsNotBlocked)
{
    Type2Bench b;
    uint16_t app = b.NewApp();
    b.card.settings.strictUnblock = true;
    // The user PIN still has its tries, so the strict setting answers 6986, and the old PIN must
    // go on working.
    EXPECT_EQ(b.S(b.UnblockCommand(app, "admin123", "fresh")).sw, 0x6986);
    EXPECT_EQ(b.Verify(app, 1, "user1234"), 0x9000);
    b.card.settings.strictUnblock = false;
    EXPECT_EQ(b.S(b.UnblockCommand(app, "admin123", "fresh")).sw, 0x9000);
    EXPECT_EQ(b.Verify(app, 1, "fresh"), 0x9000);
}

TEST(Type2Pins, ClearSecurityStateAndCloseEndTheLogins)
{
    Type2Bench b;
    uint16_t app = b.NewApp();
    EXPECT_EQ(b.Verify(app, 1, "user1234"), 0x9000);
    // INS 1C ends the user login here and INS 28, further down, the SO login; a new login precedes
    // each so that the cleared flag means something.
    EXPECT_EQ(b.P(Ext(0x1C, U16(app))).sw, 0x9000);
    EXPECT_FALSE(b.card.FindApp(app)->userOk);
    EXPECT_EQ(b.Verify(app, 0, "admin123"), 0x9000);
    EXPECT_EQ(b.P(Ext(0x28, U16(app))).sw, 0x9000);
    EXPECT_FALSE(b.card.FindApp(app)->soOk);
    EXPECT_EQ(b.P(Ext(0x1C, U16(77))).sw, 0x6A88);
}

} // namespace
} // namespace vt

namespace vt {
namespace {

Bytes AppTag(uint16_t app) { return Cat({0xC0, 0x00, 0x04}, Cat(U16(app), {0x00, 0x00})); }

// The exchange has two steps: P1 02 fetches a one-time parameter and a public key for the given
// server value, and P1 03 hands in the new PIN, encrypted to that key, with the server's signature
// over serial, server value and parameter.
TEST(Type2Pins, RemoteUnblockTakesANewPinUnderTheServersSignature)
{
    UnblockServer server;
    ASSERT_NE(server.key, nullptr);
    Type2Bench b;
    EXPECT_EQ(b.card.serverKey, host::Sm2Xy(server.key))
        << "the default server key is the test key's public half";
    uint16_t app = b.NewApp("APP", "admin123", "user1234", 2);
    Bytes info = b.P({0x80, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00}).data;
    // The string is read up to its first zero byte, so the serial at offset 164 must be
    // zero-terminated within the answer.
    std::string serial(reinterpret_cast<const char *>(&info[164]));
    Bytes serverValue(16, 0x5E);

    struct Case {
        const char *name;
        bool signOther;
        // The refused case has to run first: it checks that the old PIN still works, which would
        // fail after the accepted one.
        uint16_t sw;
    } cases[] = {{"signature over another message", true, 0x6982}, {"server's signature", false, 0x9000}};
    for (const auto &c : cases) {
        CardReply param =
            b.S(Short(0x80, 0x3B, 0x02, 0x00, Cat(AppTag(app), Cat({0xC1, 0x00, 0x10}, serverValue))));
        ASSERT_EQ(param.sw, 0x9000);
        // The answer is two tagged items: three header bytes and the 16-byte parameter, then three
        // header bytes and 132 bytes (0x84), of which the first four are zero and the next 64 are
        // the public key's X and Y.
        ASSERT_EQ(param.data.size(), 3u + 16 + 3 + 132);
        Bytes parameter(param.data.begin() + 3, param.data.begin() + 19);
        EXPECT_EQ(Bytes(param.data.begin() + 19, param.data.begin() + 26), Cat({0xC1, 0x00, 0x84}, U32(0)));
        Bytes unblockXy(param.data.begin() + 26, param.data.begin() + 90);

        Bytes message = Cat(Cat({0x00}, Text(serial)), Cat({0xC1, 0x00, 0x10}, serverValue));
        message = Cat(message, Cat({0xC0, 0x00, 0x10}, parameter));
        if (c.signOther)
            message.back() ^= 1;
        host::Key unblock(host::Sm2Public(unblockXy));
        Bytes pin = host::Sm2Encrypt(unblock.pkey, Text("remote-pin"));
        Bytes body = Cat(Cat(AppTag(app), Cat({0xC1, 0x00, 0x40}, server.Sign(message))),
                         Cat(Cat({0xC2}, U16(static_cast<uint32_t>(pin.size()))), pin));
        // The wrong hash code is refused without using up the parameter, which is why the same
        // body can be sent again on the next line and be judged by its signature.
        EXPECT_EQ(b.S(Ext(0x80, 0x3B, 0x03, 0x02, body)).sw, 0x6A81) << "hash code SHA-1";
        EXPECT_EQ(b.S(Ext(0x80, 0x3B, 0x03, 0x01, body)).sw, c.sw) << c.name;
        EXPECT_EQ(b.S(Ext(0x80, 0x3B, 0x03, 0x01, body)).sw, 0x6984) << "each parameter serves once";
        if (c.signOther) {
            EXPECT_EQ(b.Verify(app, 1, "user1234"), 0x9000) << "a refused unblock leaves the PIN";
        }
    }
    // The application was made with two tries and the unblock refilled them, so one failure leaves
    // one.
    EXPECT_EQ(b.Verify(app, 1, "user1234"), 0x63C1) << "the old PIN is gone";
    EXPECT_EQ(b.Verify(app, 1, "remote-pin"), 0x9000);
}

} // namespace
} // namespace vt
