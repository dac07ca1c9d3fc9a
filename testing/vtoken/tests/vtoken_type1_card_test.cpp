// The type-1 card in process, behind the command layer: known answers of the
// PIN cryptograms (computed here with OpenSSL from the card forms), counters
// and blocking, attribute forms per profile, access rules, the format image,
// confirmation scripts, refused commands and persistence.
#include "model/command_layer.h"
#include "model/type1_card.h"
#include "test_bytes.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <unistd.h>

namespace vt {
namespace {

// An Outcome split for comparison. An interim or busy outcome has only kind and code, and its
// status word stays 0, so a test that expects a real status fails on it.
struct Answer {
    Outcome::Kind kind = Outcome::Answer;
    uint8_t code = 0;
    Bytes data;
    uint16_t sw = 0;
};

Answer Of(const Outcome &o)
{
    Answer a;
    a.kind = o.kind;
    a.code = o.code;
    // Answers under two bytes have no status word and leave sw at 0. Otherwise the last two bytes
    // are joined high byte first: 63 C9 becomes 0x63C9, and everything before them is data.
    if (o.kind == Outcome::Answer && o.answer.size() >= 2) {
        a.data.assign(o.answer.begin(), o.answer.end() - 2);
        a.sw = static_cast<uint16_t>(o.answer[o.answer.size() - 2] << 8 | o.answer.back());
    }
    return a;
}

// Known-answer PINs of the test configuration.
const char kUserPin[] = "12345678";
const char kSoPin[] = "Admin1234";
// The forms belong to the PINs 12345678, 87654321 and Admin1234 in this order. The cryptograms
// written out in the tests fit these forms and the stated challenges, so changing a PIN here means
// computing those anew.
const char kUserForm[] = "d4da3aa52f8ad5db66987e72b50296f3";
const char kNewForm[] = "dcb617964bd22284eccbba346f67a86c";
const char kSoForm[] = "267b0fdab167c1698b387c8a338fa668";

class Type1CardTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Fixes the default PINs and then resets to them, so each test starts from known forms and
        // full counters.
        ControlArgs pins = {{"user_pin", kUserPin}, {"so_pin", kSoPin}, {"pins_reset", "1"}};
        ASSERT_EQ("ok", card.Control("set", pins));
    }

    // Goes through the command layer, not straight to the card, so interim and busy outcomes and
    // injected faults are seen as a host would see them.
    Answer Send(const Bytes &apdu) { return Of(layer.Execute(apdu, 4096)); }
    Answer Send(const std::string &hex) { return Send(H(hex)); }
    Answer Poll() { return Of(layer.PollDeferred(4096)); }
    uint16_t Sw(const std::string &hex) { return Send(hex).sw; }
    void NextChallenge(const std::string &hex)
    {
        // Presets what the card's next challenge will be, which is what makes precomputed
        // cryptograms usable.
        ASSERT_EQ("ok", card.Control("challenge", {{"value", hex}}));
    }
    // Challenge of n bytes taken from the card (the card remembers it).
    void Challenge(const std::string &hex)
    {
        NextChallenge(hex);
        // The requested length is half the number of hex digits: 32 digits ask for 16 bytes (Le
        // 10). It goes into one byte, so this helper suits challenges up to 255 bytes.
        Answer a = Send("00840000" + ToHex(Bytes{static_cast<uint8_t>(hex.size() / 2)}));
        ASSERT_EQ(0x9000, a.sw);
        ASSERT_EQ(H(hex), a.data);
    }
    // Selects the volume and writes the label "Lab 7" (length 5) into its token record.
    void WriteLabel()
    {
        ASSERT_EQ(0x9000, Sw("00A40000020010"));
        // Offset 0x0676 is 1654, which is the record's start at 1650 plus 4. The zero after the
        // offset makes the length a three-byte one, 00 00 05.
        ASSERT_EQ(0x9000, Send(Cat(H("80D606760000"
                                     "05"),
                                   Bytes{'L', 'a', 'b', ' ', '7'}))
                              .sw);
        // Offset 0x0696 is 1686, or 1650 + 36, where the record keeps the length of the label.
        ASSERT_EQ(0x9000, Sw("80D606960000"
                             "0105"));
    }
    void VerifyUser()
    {
        Challenge("000102030405060708090A0B0C0D0E0F");
        // The eight bytes are the cryptogram of the default user PIN for exactly this challenge,
        // so the two lines belong together.
        ASSERT_EQ(0x9000, Sw("8082000108f10f7ec0f108ec88"));
    }
    uint8_t Left(uint8_t ref) { return card.PinOf(ref)->left; }
    void Script(const std::string &what, const std::string &script)
    {
        ASSERT_EQ("ok", card.Control("confirm", {{"what", what}, {"script", script}}));
    }

    // The layer holds on to the card, the faults and the trace, so it is declared after them:
    // members are built in this order and destroyed in reverse.
    Faults faults;
    Trace trace;
    Type1Card card;
    CommandLayer layer{card, faults, trace};
};

// --- PIN cryptograms -------------------------------------------------------

TEST_F(Type1CardTest, CardFormsMatchTheKnownAnswers)
{
    EXPECT_EQ(H(kUserForm), card.PinForm(kUserPin));
    EXPECT_EQ(H(kNewForm), card.PinForm("87654321"));
    EXPECT_EQ(H(kSoForm), card.PinForm(kSoPin));
    // The first three checks test the computation of a form; these two check that the reset in
    // SetUp stored the result under references 1 and 3.
    EXPECT_EQ(H(kUserForm), card.PinOf(1)->form);
    EXPECT_EQ(H(kSoForm), card.PinOf(3)->form);
}

TEST_F(Type1CardTest, KnownAnswerCryptogramsVerifyChangeAndUnblock)
{
    VerifyUser();
    EXPECT_TRUE(card.Verified(1));

    Challenge("000102030405060708090A0B0C0D0E0F");
    // Reference 2 takes 32 bytes (length 20), where reference 1 takes eight.
    EXPECT_EQ(0x9000, Sw("8082000220"
                         "7497ce8bba4f269ffe194e4495c0b0ad9e7a507d7c32ae4f15187578901cc74e"));
    EXPECT_TRUE(card.Verified(2));

    Challenge("0123456789ABCDEF");
    // The 0x14 data bytes are 16 that carry the new form and four that are checked as a MAC. The
    // challenge for a change has eight bytes, unlike the 16 used to verify.
    EXPECT_EQ(0x9000, Sw("8024000114"
                         "68bafe28ab5e06d69bae8215b937088f"
                         "c3375487"));
    EXPECT_EQ(H(kNewForm), card.PinOf(1)->form);
    // Bit 0 of the state records that the PIN is no longer the default; a format clears it again.
    EXPECT_EQ(1, card.PinOf(1)->state & 1);

    // The change has moved user PIN 1 away from the default, so the PINs are reset before the PIN
    // is blocked for the unblock cryptogram.
    ASSERT_EQ("ok", card.Control("set", {{"pins_reset", "1"}}));
    ASSERT_EQ("ok", card.Control("fixture", {{"name", "blocked-user"}}));
    Challenge("000102030405060708090A0B0C0D0E0F");
    EXPECT_EQ(0x9000, Sw("802C838114"
                         "01e8bbcc0308f5cdbd10342e5e3b2c08"
                         "a20b5069"));
    EXPECT_EQ(H(kNewForm), card.PinOf(1)->form);
    // Unblocking sets the new form and also refills the counter.
    EXPECT_EQ(10, Left(1));
}

TEST_F(Type1CardTest, WrongCryptogramsLowerTheCounterUntilBlocked)
{
    struct Case {
        const char *what;
        // The reference whose counter must fall. Unblocking is charged to reference 3, though the
        // PIN it would change is reference 1.
        uint8_t ref;
        const char *challenge;
        const char *command; // one bit of the cryptogram (its checked part) flipped
    } cases[] = {
        {"3DES verify", 1, "000102030405060708090A0B0C0D0E0F", "8082000108f10f7ec0f108ec89"},
        {"SM4 verify", 2, "000102030405060708090A0B0C0D0E0F",
         "80820002207597ce8bba4f269ffe194e4495c0b0ad9e7a507d7c32ae4f15187578901cc74e"},
        {"change", 1, "0123456789ABCDEF", "802400011468bafe28ab5e06d69bae8215b937088fc3375486"},
        {"unblock", 3, "000102030405060708090A0B0C0D0E0F",
         "802C83811401e8bbcc0308f5cdbd10342e5e3b2c08a20b5068"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ("ok", card.Control("set", {{"pins_reset", "1"}}));
        // Ten wrong tries answer 63C9 down to 63C0. Only the eleventh gets 6983, so the try that
        // uses up the counter still reports zero left. Each try needs a fresh challenge, or it
        // would end with 6984 and leave the counter alone.
        for (int left = 9; left >= 0; --left) {
            Challenge(c.challenge);
            EXPECT_EQ(0x63C0 | left, Sw(c.command));
            EXPECT_EQ(left, Left(c.ref));
        }
        Challenge(c.challenge);
        EXPECT_EQ(0x6983, Sw(c.command)); // blocked
        EXPECT_EQ(H(kUserForm), card.PinOf(1)->form);
    }
}

TEST_F(Type1CardTest, ChallengeIsUsedOnceAndMustBeLongEnough)
{
    VerifyUser();
    EXPECT_EQ(0x6984, Sw("8082000108f10f7ec0f108ec88")); // reused
    // A missing or unsuitable challenge is refused before the cryptogram is looked at, so no try
    // is lost.
    EXPECT_EQ(10, Left(1));
    Challenge("0001020304050607"); // 8 bytes: too short for verification
    EXPECT_EQ(0x6984, Sw("8082000108f10f7ec0f108ec88"));
    Challenge("000102030405060708090A0B0C0D0E0F" + std::string(32, 'A')); // 32 bytes: not the 16 it takes
    EXPECT_EQ(0x6984, Sw("8082000108f10f7ec0f108ec88"));
    Challenge("000102030405060708090A0B0C0D0E0F"); // 16 bytes: not the 8 a change takes
    EXPECT_EQ(0x6984, Sw("802400011468bafe28ab5e06d69bae8215b937088fc3375487"));
    // A successful verification restores the counter.
    Challenge("000102030405060708090A0B0C0D0E0F");
    // One failure takes the counter to 9, so that the success after it can be seen to bring it
    // back to 10.
    EXPECT_EQ(0x63C9, Sw("8082000108f10f7ec0f108ec89"));
    VerifyUser();
    EXPECT_EQ(10, Left(1));
    // Challenge lengths: short Le, extended 2048.
    EXPECT_EQ(32u, Send("0084000020").data.size());
    // The extended length 0800 is 2048, the longest challenge accepted; 0801 is refused with 6700.
    EXPECT_EQ(2048u, Send("00840000000800").data.size());
    EXPECT_EQ(0x6700, Sw("00840000000801"));
}

TEST_F(Type1CardTest, DeviceKeyAuthenticationAndUpdate)
{
    Bytes key = H("00112233445566778899AABBCCDDEEFF");
    ASSERT_EQ("ok", card.Control("set", {{"devkey", ToHex(key)}}));
    // Computes the cryptogram with OpenSSL, independently of the card. Padding is off, so the
    // input must be whole 16-byte blocks, and the output then has the same length.
    auto sm4 = [](const Bytes &k, const Bytes &in) {
        EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
        EVP_CIPHER *c = EVP_CIPHER_fetch(nullptr, "SM4-ECB", nullptr);
        Bytes out(in.size() + 16);
        int n = 0, m = 0;
        EVP_EncryptInit_ex2(ctx, c, k.data(), nullptr, nullptr);
        EVP_CIPHER_CTX_set_padding(ctx, 0);
        EVP_EncryptUpdate(ctx, out.data(), &n, in.data(), static_cast<int>(in.size()));
        EVP_EncryptFinal_ex(ctx, out.data() + n, &m);
        out.resize(static_cast<size_t>(n + m));
        EVP_CIPHER_free(c);
        EVP_CIPHER_CTX_free(ctx);
        return out;
    };
    Bytes c = H("F0E0D0C0B0A090807060504030201000");
    Bytes block = Cat(Bytes(c.begin(), c.begin() + 8), Bytes(8, 0)); // first 8 challenge bytes, 8 zeros
    Bytes fresh = H("0F0E0D0C0B0A09080706050403020100");
    EXPECT_EQ(0x6982, Sw("8012000810" + ToHex(fresh))); // not authenticated
    Challenge(ToHex(c));
    // A wrong key costs one of 15 tries: 63CE means 14 left.
    EXPECT_EQ(0x63CE, Send(Cat(H("0082000410"), sm4(fresh, block))).sw);
    // In the last byte the high half is the maximum and the low half the tries left, so FE is 15
    // and 14.
    EXPECT_EQ(H("B904841A00FE"), Send("8033000006B904841A0000").data); // counter of 15, one lower
    Challenge(ToHex(c));
    EXPECT_EQ(0x63CD, Send(Cat(H("0082000410"), sm4(key, c))).sw); // the whole challenge is not the block
    // Eight bytes of challenge are enough here, because the block uses no more than the first
    // eight. Success refills the counter, and the status byte goes back to FF.
    Challenge(ToHex(Bytes(c.begin(), c.begin() + 8)));
    EXPECT_EQ(0x9000, Send(Cat(H("0082000410"), sm4(key, block))).sw);
    EXPECT_EQ(H("B904841A00FF"), Send("8033000006B904841A0000").data);
    EXPECT_EQ("ok\nverified=\ndevice_authenticated=1", card.Control("security", {}));
    // The 84 form (keys that are not 16 bytes long) is not supported and changes nothing.
    EXPECT_EQ(0x6A81, Send(Cat(H("8412000818"), Bytes(24, 7))).sw);
    EXPECT_EQ(key, card.Config().deviceKey);
    // Accepted only because the authentication above is still in force; the same command was
    // refused with 6982 at the start.
    EXPECT_EQ(0x9000, Sw("8012000810" + ToHex(fresh)));
    EXPECT_EQ(fresh, card.Config().deviceKey);
    // A power loss ends the authentication but not the new key, as the loop below shows: the old
    // key now counts as wrong.
    card.PowerLoss();
    EXPECT_EQ(0x6982, Sw("8012000810" + ToHex(key)));
    // Fifteen wrong cryptograms block the device key.
    for (int left = 14; left >= 0; --left) {
        Challenge(ToHex(c));
        EXPECT_EQ(0x63C0 | left, Send(Cat(H("0082000410"), sm4(key, block))).sw);
    }
    // Once the key is blocked, even reading its counter answers 6983, and the right key no longer
    // helps.
    EXPECT_EQ(0x6983, Sw("8033000006B904841A0000"));
    Challenge(ToHex(c));
    EXPECT_EQ(0x6983, Send(Cat(H("0082000410"), sm4(fresh, block))).sw);
}

// --- Attributes --------------------------------------------------------------

TEST_F(Type1CardTest, AttributeFormsPerProfile)
{
    card.SetIdentity(0x1234, 0xD022, 1);
    // The PINs are set again after the identity has changed, because the forms depend on the
    // serial number.
    ASSERT_EQ("ok", card.Control("set", {{"user_pin", kUserPin}, {"pins_reset", "1"}}));
    // Twelve bytes: vendor and product number, then the serial as eight bytes of digits. The B614
    // and B61C answers fill up behind it with 8 and 16 zero bytes.
    const std::string usb = "1234D022"
                            "2024123100000001";
    // A request names the attribute and its length and fills the body with placeholder bytes. The
    // answer has its own length: the BD0C request leaves room for 12 bytes and gets BD08 with
    // eight.
    struct Case {
        const char *profile;
        std::string command;
        uint16_t sw;
        std::string answer;
    } cases[] = {
        {"new", "8033000004BD020201", 0x9000, "BD020205"},
        {"new", "803300000DBB0B0000000000000000000000", 0x9000, "BB0B0400040000010100000001"},
        {"new", "803300000CBB0A00000000000000000000", 0x9000, "BB0A04000400000101000000"},
        {"new", "803300000AB3080000000000000000", 0x9000, "B3080000000100020000"},
        {"new", "803300001EB61C" + std::string(56, '0'), 0x9000, "B61C" + usb + std::string(32, '0')},
        {"new", "8033000016B614" + std::string(40, '0'), 0x9000, "B614" + usb + std::string(16, '0')},
        {"new", "803300000EBD0C" + std::string(24, '0'), 0x9000, "BD085654313030303031"},
        {"new", "8033000004D5020000", 0x9000, "D502012C"},
        {"new", "8033000003E10100", 0x9000, "E10100"},
        {"new-full", "803300000DBB0B0000000000000000000000", 0x9000, "BB0B0400040000010100800301"},
        {"old", "8033000004BD020201", 0x9000, "BD020150"},
        {"old", "8033000016B614" + std::string(40, '0'), 0x6A80, ""},
        {"old", "803300000EB60C" + std::string(24, '0'), 0x9000, "B60C" + usb},
        {"new", "8033000004BD020202", 0x6A88, ""},
        {"new", "8033000004BD0202", 0x6700, ""},
        {"new", "8033010004BD020201", 0x6A86, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.profile + (" " + c.command));
        // The profile is chosen for each row, since the same request can differ: BD020201 gives 05
        // on "new" and 50 on "old", and "old" refuses the 20-byte B6 form with 6A80.
        ASSERT_EQ("ok", card.Control("profile", {{"name", c.profile}}));
        Answer a = Send(c.command);
        EXPECT_EQ(c.sw, a.sw);
        EXPECT_EQ(ToHex(H(c.answer)), ToHex(a.data));
    }
}

TEST_F(Type1CardTest, PowerUpFaultAnswersTheFirstTwoAttributeReadsBusy)
{
    ASSERT_EQ("ok", card.Control("set", {{"powerup_busy", "1"}}));
    // The second round shows that a power loss arms the two busy answers again, not just the first
    // one after the setting.
    for (int round = 0; round < 2; ++round) {
        card.PowerLoss();
        EXPECT_EQ(0x9FFB, Sw("8033000004BD020201"));
        EXPECT_EQ(0x9FFB, Sw("8033000004BD020201"));
        Answer third = Send("8033000004BD020201");
        EXPECT_EQ(0x9000, third.sw);
        EXPECT_EQ(H("BD020205"), third.data);
    }
}

TEST_F(Type1CardTest, PinStatusShortLongAndBlocked)
{
    Challenge("000102030405060708090A0B0C0D0E0F");
    ASSERT_EQ(0x63C9, Sw("8082000108f10f7ec0f108ec89"));
    // A9 stands for a maximum of 10 and 9 tries left. The longer B906 form adds two bytes, the
    // first of which has the "changed" bit.
    EXPECT_EQ(H("B904010000A9"), Send("8033000006B90401000000").data);
    EXPECT_EQ(H("B906010000A90000"), Send("8033000008B906010000000000").data);
    Challenge("0123456789ABCDEF");
    ASSERT_EQ(0x9000, Sw("802400011468bafe28ab5e06d69bae8215b937088fc3375487"));
    EXPECT_EQ(H("B906010000AA0100"), Send("8033000008B906010000000000").data); // state bit 0: changed
    EXPECT_EQ(H("B904030000AA"), Send("8033000006B90403000000").data);
    EXPECT_EQ(0x6A88, Sw("8033000006B90405000000"));
    ASSERT_EQ("ok", card.Control("fixture", {{"name", "blocked-user"}}));
    // A blocked PIN gives the status word 6983 in place of a counter of zero.
    EXPECT_EQ(0x6983, Sw("8033000006B90401000000"));
}

TEST_F(Type1CardTest, CapabilityBlockAndSettingsWithConfirmationWords)
{
    Bytes caps(128, 0);
    // Steps of 3 give 128 different byte values, so a block answered from a wrong offset cannot
    // match by chance.
    for (size_t i = 0; i < caps.size(); ++i)
        caps[i] = static_cast<uint8_t>(i * 3);
    caps[15] = 0x12, caps[16] = 0x34, caps[17] = 0x56, caps[18] = 0x78; // stored big-endian
    caps[26] = 0x9A, caps[27] = 0xBC, caps[28] = 0xDE, caps[29] = 0xF0;
    ASSERT_EQ("ok", card.Control("set", {{"caps", ToHex(caps)}}));
    // The last four bytes of the request are the length wanted, at most 0x80. A smaller one, such
    // as 0x20, returns the beginning of the block, and 0x81 is refused.
    EXPECT_EQ(caps, Send("8033000008D706868E00000080").data);
    EXPECT_EQ(Bytes(caps.begin(), caps.begin() + 32), Send("8033000008D706868E00000020").data);
    EXPECT_EQ(0x6700, Sw("8033000008D706868E00000081"));
    EXPECT_EQ(0x6A88, Sw("8033000008D706868F00000080"));

    EXPECT_EQ(0x9000, Sw("8033000003E00107"));
    // Settings are written under one tag and read under the next: E0 and E1 here, D4 and D5 for
    // the time-out.
    EXPECT_EQ(H("E10107"), Send("8033000003E10100").data);
    EXPECT_EQ(0x9000, Sw("8033000004D402001E"));
    EXPECT_EQ(H("D502001E"), Send("8033000004D5020000").data);
    // Protection key: a 24-byte key with its trailer sets version and time.
    Bytes update = H("D22E");
    update.resize(2 + 24, 0x11);
    update = Cat(update, Cat(Bytes{'1', '0', '0', '0'}, Cat(Bytes(14, '7'), H("11223344"))));
    EXPECT_EQ(0x9000, Send(Cat(H("8033000030"), update)).sw);
    Answer info = Send("803300001AD618" + std::string(48, '0'));
    // The answer's 24 bytes are the first two version characters, 00 18 (24, as many as the key
    // has bytes), the 14 characters of time and six zeros. The key itself is not among them.
    EXPECT_EQ(Cat(H("D618"), Cat(Bytes{'1', '0', 0x00, 0x18}, Cat(Bytes(14, '7'), Bytes(6, 0)))), info.data);
    // Language and character set.
    EXPECT_EQ(H("0000"), Send("8036030300").data);
    EXPECT_EQ(0x9000, Sw("803602020102"));
    EXPECT_EQ(0x9000, Sw("803602010101"));
    EXPECT_EQ(0x6A80, Sw("803602010105"));
    // The refused value 05 has left the settings as they were.
    EXPECT_EQ(H("0102"), Send("8036030300").data);
    EXPECT_EQ(H("000102"), Send("8036030200").data);
    EXPECT_EQ(H("0001"), Send("8036030100").data);
    EXPECT_EQ(0x6A86, Sw("8036040000"));
    // Display font type: 16 by default, 16 or 24 accepted.
    EXPECT_EQ(H("10"), Send("8036060100").data);
    EXPECT_EQ(0x9000, Sw("803606000118"));
    EXPECT_EQ(H("18"), Send("8036060100").data);
    EXPECT_EQ(0x6A80, Sw("803606000120"));
    EXPECT_EQ(H("18"), Send("8036060100").data);
}

// --- Files -----------------------------------------------------------------

TEST_F(Type1CardTest, AccessRulesOfEachEf)
{
    struct Case {
        uint16_t ef;
        // Expected status words for reading and writing, first without and then with a verified
        // user PIN. The row for EF 0x9000 shows a file that is written after login but never read;
        // there 0x9000 is the file id, not a status.
        uint16_t readBefore, writeBefore, readAfter, writeAfter;
    } cases[] = {
        {0x0010, 0x9000, 0x9000, 0x9000, 0x9000}, {0x1000, 0x6982, 0x6982, 0x9000, 0x9000},
        {0x5555, 0x9000, 0x9000, 0x9000, 0x9000}, {0x8000, 0x9000, 0x6982, 0x9000, 0x9000},
        {0x800F, 0x9000, 0x6982, 0x9000, 0x9000}, {0x9000, 0x6982, 0x6982, 0x6982, 0x9000},
        {0x900F, 0x6982, 0x6982, 0x6982, 0x9000},
    };
    // The third pass expects the values of the first again: a power loss ends the login. The
    // passes share one card, so their order matters.
    for (int pass = 0; pass < 3; ++pass) { // before login, after login, after a power reset
        if (pass == 1)
            VerifyUser();
        if (pass == 2)
            card.PowerLoss();
        for (const Case &c : cases) {
            SCOPED_TRACE(testing::Message() << "pass " << pass << " EF " << std::hex << c.ef);
            Bytes select = {0x00, 0xA4, 0x00, 0x00, 0x02, uint8_t(c.ef >> 8), uint8_t(c.ef)};
            ASSERT_EQ(0x9000, Send(select).sw);
            bool in = pass == 1;
            EXPECT_EQ(in ? c.readAfter : c.readBefore, Sw("80B00010000004"));
            EXPECT_EQ(in ? c.writeAfter : c.writeBefore, Sw("80D600100000040A0B0C0D"));
        }
    }
}

TEST_F(Type1CardTest, ReadAndWriteWithinTheEfAndThePieceLimits)
{
    ASSERT_EQ(0x9000, Sw("00A40000025555"));
    Bytes data(1024);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<uint8_t>(i * 7);
    // Offset 0x7C00 plus 0x0400 is 0x8000, the end of the 32768-byte file. One byte further on, at
    // 7C01, the same length gives 6B00.
    EXPECT_EQ(0x9000, Send(Cat(H("80D67C0000"
                                 "0400"),
                               data))
                          .sw); // the last 1024 bytes
    EXPECT_EQ(data, Send("80B07C00000400").data);
    EXPECT_EQ(0x6B00, Sw("80B07C01000400"));
    // 1024 bytes is the limit of one piece, for reading and for writing. Going over it is a length
    // error (6700), even where the file would have the room.
    EXPECT_EQ(0x6700, Sw("80B00000000401")); // above the maximum reply length
    EXPECT_EQ(0x6700, Send(Cat(H("80D6000000"
                                 "0401"),
                               Bytes(1025, 1)))
                          .sw);
    EXPECT_EQ(0x6B00, Send(Cat(H("80D67C0100"
                                 "0400"),
                               data))
                          .sw);
    // The refused write at 7C01 must not have changed the end of the file, so the file is compared
    // directly.
    EXPECT_EQ(data, Bytes(card.Ef(0x5555)->end() - 1024, card.Ef(0x5555)->end()));
    // A failed select leaves no EF selected.
    EXPECT_EQ(0x6A82, Sw("00A40000027777"));
    // The earlier selection of 5555 is gone as well, so a read cannot fall back on the file chosen
    // before.
    EXPECT_EQ(0x6985, Sw("80B00000000004"));
}

TEST_F(Type1CardTest, RefusedCommandsLeaveTheStateUnchanged)
{
    ASSERT_EQ(0x9000, Sw("00A40000025555"));
    // Taken before the table and used after it: the saved state does not show whether a challenge
    // is still open, and only the verification at the end proves that it is.
    Challenge("000102030405060708090A0B0C0D0E0F");
    struct Case {
        const char *command;
        uint16_t sw;
    } cases[] = {
        {"80FF000000", 0x6D00},
        {"7000000000", 0x6E00},
        {"00A4000003555500", 0x6700},
        {"00A40100025555", 0x6A86},
        {"8082000107f10f7ec0f108ec", 0x6700},
        {"8082010108f10f7ec0f108ec88", 0x6A86},
        {"8082000708f10f7ec0f108ec88", 0x6A88},
        {"802C838013"
         "01e8bbcc0308f5cdbd10342e5e3b2c08a20b50",
         0x6A86},
        {"80B0800000FFFF", 0x6700},
        {"80B07FFF000002", 0x6B00},
        {"8033000004887702", 0x6700},
        {"8033000004880201FF", 0x6A86},
        {"80330000048802AAAA", 0x6A86},
        {"8412000818"
         "000102030405060708090A0B0C0D0E0F1011121314151617",
         0x6A81},
        {"8082000208f10f7ec0f108ec88", 0x6700}, // reference 2 takes the 32-byte SM4 form
        {"8082000120"
         "7497ce8bba4f269ffe194e4495c0b0ad9e7a507d7c32ae4f15187578901cc74e",
         0x6700},
        {"008400000C", 0x6700},
        {"00840000000400", 0x6700},
        {"80360600010F", 0x6A80},
        {"8036060002", 0x6700},
        {"80330000021100", 0x6A88},
        {"0084010008", 0x6A86},
        {"803802000100", 0x6A86},
        {"8038021E00", 0x6A86}, // the signing poll on a card that does not keep signatures
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.command);
        // Compared as a whole, so a side effect anywhere in the stored card fails the row,
        // including a lowered PIN counter.
        Bytes before = card.SaveState();
        EXPECT_EQ(c.sw, Sw(c.command));
        EXPECT_EQ(before, card.SaveState());
    }
    // The challenge was not consumed by any refused command.
    EXPECT_EQ(0x9000, Sw("8082000108f10f7ec0f108ec88"));
}

// --- Format ----------------------------------------------------------------

// The golden image: offset/bytes lines, every other byte zero.
Bytes GoldenImage()
{
    // Starts from zeros, so the text file needs to name only what a format writes. Each line is a
    // decimal offset, a colon and the bytes in hex.
    Bytes image(Type1Card::kPrimarySize, 0);
    std::ifstream in(std::string(VT_TEST_DATA) + "/type1_format_image.txt");
    EXPECT_TRUE(in.good());
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#')
            continue;
        size_t colon = line.find(':');
        size_t offset = std::stoul(line.substr(0, colon));
        Bytes bytes = H(line.substr(colon + 1));
        EXPECT_LE(offset + bytes.size(), image.size());
        std::copy(bytes.begin(), bytes.end(), image.begin() + static_cast<long>(offset));
    }
    return image;
}

// A small reader of the volume: the data of a file of area 1 by its id.
bool FindFile(const Bytes &p, uint16_t id, Bytes &data)
{
    auto le16 = [&](size_t at) { return static_cast<size_t>(p[at] | p[at + 1] << 8); };
    auto le32 = [&](size_t at) { return le16(at) | le16(at + 2) << 16; };
    // The header gives the bitmap size at 58, the table size at 59, the size of area 1 at 61 and
    // the block size at 69. Two bitmaps follow at 481, then the table, then the blocks. With a
    // 64-byte bitmap the table is at 481 + 128 = 609, and after 1024 bytes of table the blocks
    // begin at 1633.
    size_t b = p[58], t = le16(59), bs = le16(69), n1 = le32(61) / bs;
    size_t table = 481 + 2 * b, area = table + t;
    for (size_t k = 0; k < n1; ++k) {
        // Bit k % 8 of byte k / 8 tells whether block k is in use: block 9 is bit 1 of byte 482.
        bool used = p[481 + k / 8] >> (k % 8) & 1;
        size_t entry = le16(table + 2 * k);
        size_t at = area + k * bs;
        // Bit 15 of a table entry marks the first block of a file, so blocks in the middle of a
        // chain are not taken for files. The id is at offset 8 of that first block.
        if (!used || !(entry & 0x8000) || le16(at + 8) != id)
            continue;
        // The data comes after 17 header bytes and the name, whose length is at offset 15. With no
        // name, the record in block 0 starts at 1633 + 17 = 1650.
        size_t size = le32(at + 4), skip = 17 + p[at + 15];
        Bytes chain;
        // The low 14 bits of an entry name the next block, and 0x3FFF ends the chain. The size
        // limit makes the loop end on a chain that runs in a circle.
        for (size_t block = k;; block = le16(table + 2 * block) & 0x3FFF) {
            chain.insert(chain.end(), p.begin() + static_cast<long>(area + block * bs),
                         p.begin() + static_cast<long>(area + (block + 1) * bs));
            if ((le16(table + 2 * block) & 0x3FFF) == 0x3FFF || chain.size() > 65536)
                break;
        }
        if (chain.size() < skip + size)
            return false;
        data.assign(chain.begin() + static_cast<long>(skip), chain.begin() + static_cast<long>(skip + size));
        return true;
    }
    return false;
}

TEST_F(Type1CardTest, FormatWritesTheGoldenImageAndResetsThePins)
{
    ASSERT_EQ("ok", card.Control("fixture", {{"name", "unformatted"}}));
    // The lines up to the format leave traces that it has to remove: a verified PIN, a changed PIN
    // form and data in EF 0x1000.
    VerifyUser();
    Challenge("0123456789ABCDEF");
    ASSERT_EQ(0x9000, Sw("802400011468bafe28ab5e06d69bae8215b937088fc3375487"));
    ASSERT_EQ(0x9000, Sw("00A40000021000"));
    ASSERT_EQ(0x9000, Sw("80D600000000020102"));
    // Confirms that the volume is still empty, so the golden image found afterwards can only come
    // from the format.
    EXPECT_EQ(Bytes(Type1Card::kPrimarySize, 0), *card.Ef(0x0010));

    EXPECT_EQ(0x9000, Sw("803300000488023E5D"));
    EXPECT_EQ(GoldenImage(), *card.Ef(0x0010));
    EXPECT_EQ(Bytes(Type1Card::kAreaSize, 0), *card.Ef(0x1000));
    for (uint8_t ref : {1, 2, 3}) {
        EXPECT_EQ(10, card.PinOf(ref)->left);
        // Bit 0 was set by the change above, so the format must have cleared it for reference 1.
        EXPECT_EQ(0, card.PinOf(ref)->state & 1);
    }
    EXPECT_EQ(H(kUserForm), card.PinOf(1)->form);
    EXPECT_EQ(H(kSoForm), card.PinOf(3)->form);
    Bytes record, table;
    ASSERT_TRUE(FindFile(*card.Ef(0x0010), 0xF001, record));
    ASSERT_TRUE(FindFile(*card.Ef(0x0010), 0xF002, table));
    EXPECT_EQ(56u, record.size());
    EXPECT_EQ(0, record[36]); // no label on an unformatted card
    EXPECT_EQ(8, record[40]); // containers
    EXPECT_EQ(H("0D000800"), Bytes(record.begin() + 44, record.begin() + 48)); // token flags
    EXPECT_EQ(16, record[52]);                                                 // user PIN length, at most
    EXPECT_EQ(8, record[53]);                                                  // and at least
    EXPECT_EQ(Bytes(896, 0), table);
    EXPECT_FALSE(card.Verified(1));
}

TEST_F(Type1CardTest, FormatKeepsTheLabelAndTheChangeFormSetsTheUserPin)
{
    Bytes record;
    ASSERT_TRUE(FindFile(*card.Ef(0x0010), 0xF001, record));
    // Label "Lab 7" at record offset 4, its length at 36; the record starts at 1633 + 17.
    ASSERT_NO_FATAL_FAILURE(WriteLabel());
    // The change form: default "12345678" to "87654321" with the challenge 01 23 ... EF.
    Challenge("0123456789ABCDEF");
    const std::string change = "802400011468bafe28ab5e06d69bae8215b937088fc3375487";
    // The lengths are nested: 0x19 is the 25 bytes of the change command, 0x1D adds the two bytes
    // 3E 5D and the two of the inner length, and 0x1F adds the tag and its length byte.
    EXPECT_EQ(0x9000, Sw("803300001F881D3E5D0019" + change));
    ASSERT_TRUE(FindFile(*card.Ef(0x0010), 0xF001, record));
    EXPECT_EQ(Bytes({'L', 'a', 'b', ' ', '7'}), Bytes(record.begin() + 4, record.begin() + 9));
    EXPECT_EQ(5, record[36]);
    EXPECT_EQ(H(kNewForm), card.PinOf(1)->form);
    // The change reaches only reference 1; reference 2 has the default form that the format gave
    // it.
    EXPECT_EQ(H(kUserForm), card.PinOf(2)->form);
    EXPECT_EQ(1, card.PinOf(1)->state & 1);
    // The change form needs its challenge: without one nothing happens.
    Bytes before = card.SaveState();
    EXPECT_EQ(0x6984, Sw("803300001F881D3E5D0019" + change));
    EXPECT_EQ(before, card.SaveState());
    // With a wrong MAC the format is done and the change answers as a wrong user PIN.
    Challenge("0123456789ABCDEE");
    EXPECT_EQ(0x63C9, Sw("803300001F881D3E5D0019" + change));
    EXPECT_EQ(H(kUserForm), card.PinOf(1)->form);
    EXPECT_EQ(9, Left(1));
}

TEST_F(Type1CardTest, FormatWithoutAReadableTokenRecordHasNoLabel)
{
    // A label written into a volume whose magic is broken is not kept.
    ASSERT_NO_FATAL_FAILURE(WriteLabel());
    // Offset 0x97 is 151, where a sound volume has AA 55. With the two bytes swapped the old
    // record is not read, and the result is the plain golden image without a label.
    ASSERT_EQ(0x9000, Sw("80D600970000"
                         "02"
                         "55AA"));
    EXPECT_EQ(0x9000, Sw("803300000488023E5D"));
    EXPECT_EQ(GoldenImage(), *card.Ef(0x0010));
}

TEST_F(Type1CardTest, FormatFollowsTheConfiguredGeometry)
{
    // 16384 / 64 is 256 blocks in area 1, and 128 more in area 2 make 384. That needs 384 / 8 = 48
    // bytes of bitmap and 384 * 2 = 768 bytes of table, the numbers checked in the header below.
    ASSERT_EQ("ok", card.Control("geometry", {{"keyslots", "8"}, {"blocksize", "64"}, {"blocks2", "128"}}));
    ASSERT_EQ("ok", card.Control("format", {}));
    const Bytes &p = *card.Ef(0x0010);
    // 8 key slots, bitmap 48 bytes, table 768 bytes, areas of 16384 and 8192 bytes, blocks of 64.
    EXPECT_EQ(H("0830000300400000002000004000"), Bytes(p.begin() + 57, p.begin() + 71));
    Bytes record, table;
    ASSERT_TRUE(FindFile(p, 0xF001, record));
    ASSERT_TRUE(FindFile(p, 0xF002, table));
    EXPECT_EQ(H("0D000800"), Bytes(record.begin() + 44, record.begin() + 48));
    EXPECT_EQ(Bytes(896, 0), table);
    // 0xF001 takes blocks 0-1, 0xF002 blocks 2-16: 17 blocks in use in both bitmaps.
    EXPECT_EQ(H("FFFF01"), Bytes(p.begin() + 481, p.begin() + 484));
    EXPECT_EQ(H("FFFF01"), Bytes(p.begin() + 481 + 48, p.begin() + 484 + 48));
    for (const char *bad : {"blocksize=100", "blocksize=512", "keyslots=33", "certslots=9", "blocks1=1000",
                            "blocks2=1000", "units=33", "colour=1"}) {
        SCOPED_TRACE(bad);
        std::string text = bad;
        size_t eq = text.find('=');
        // A result of 0 means that the answer begins with "error", so the setting was refused.
        EXPECT_EQ(0u, card.Control("geometry", {{text.substr(0, eq), text.substr(eq + 1)}}).find("error"));
    }
    Type1Card copy;
    ASSERT_TRUE(copy.LoadState(card.SaveState()));
    // The geometry is part of the saved state: a new card with default settings takes over the
    // eight key slots.
    EXPECT_EQ(8, copy.Config().geometry.keySlots);
}

TEST_F(Type1CardTest, DamagedVolumeFixtures)
{
    // Each fixture is the formatted volume with one fault; the checks read the
    // fault back with the rules of the volume layout.
    auto le16 = [](const Bytes &p, size_t at) { return static_cast<size_t>(p[at] | p[at + 1] << 8); };
    auto le32 = [&](const Bytes &p, size_t at) { return le16(p, at) | le16(p, at + 2) << 16; };
    // Both area sizes together divided by the block size. The bitmap needs one bit and the table
    // two bytes for each of these blocks, and several checks compare against that.
    auto blocks = [&](const Bytes &p) { return (le32(p, 61) + le32(p, 65)) / le16(p, 69); };
    struct Case {
        const char *name;
        std::function<bool(const Bytes &)> fault;
    } cases[] = {
        {"block-size-16", [&](const Bytes &p) { return le16(p, 69) == 16; }},
        {"too-many-blocks", [&](const Bytes &p) { return blocks(p) == 1300; }},
        {"short-bitmap", [&](const Bytes &p) { return size_t(p[58]) < blocks(p) / 8; }},
        {"bad-table", [&](const Bytes &p) { return le16(p, 59) != 2 * blocks(p); }},
        {"large-area1",
         [&](const Bytes &p) {
             // Area 1 would end beyond 65536, while the bitmap and the table still fit the number
             // of blocks. A reader thus cannot reject this volume for their sizes and has to check
             // the end of the area itself.
             return 481 + 2 * p[58] + le16(p, 59) + le32(p, 61) > 65536 && size_t(p[58]) * 8 >= blocks(p) &&
                    le16(p, 59) == 2 * blocks(p);
         }},
        {"nine-containers", [&](const Bytes &p) { return p[1650 + 40] == 9; }},
        {"forty-key-slots", [&](const Bytes &p) { return p[57] == 40; }},
        {"nine-certificate-slots", [&](const Bytes &p) { return p[153] == 9; }},
        {"cyclic-chain",
         [&](const Bytes &p) {
             // Table entry 9 (609 + 18) starts a file and points to block 10, whose entry points
             // back to 9. The formatted volume uses blocks 0 to 8, so 9 is the first free one, and
             // bitmap byte 482 goes from 01 to 07.
             return le16(p, 609 + 18) == (0x8000 | 10) && le16(p, 609 + 20) == 9 && p[482] == 0x07 &&
                    le16(p, 1633 + 9 * 128 + 8) == 0x0001;
         }},
        {"cross-area-chain",
         [&](const Bytes &p) {
             // Block 256 has its bitmap bit in byte 481 + 32 and its table entry at 609 + 512. The
             // chain starts at block 9 in area 1, goes on there and ends with 0x3FFF.
             return le16(p, 609 + 18) == (0x8000 | 256) && (p[481 + 32] & 1) && le16(p, 609 + 512) == 0x3FFF;
         }},
        {"long-name", [&](const Bytes &p) { return 17 + p[1633 + 9 * 128 + 15] > 128 && (p[482] & 2); }},
        {"bad-magic", [&](const Bytes &p) { return p[151] == 0x55 && p[152] == 0xAA; }},
    };
    Bytes golden = GoldenImage();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ("ok", card.Control("fixture", {{"name", c.name}}));
        const Bytes &p = *card.Ef(0x0010);
        EXPECT_TRUE(c.fault(p));
        EXPECT_NE(golden, p);
        // The same check must fail on the golden image; otherwise it would prove nothing about the
        // fixture.
        EXPECT_FALSE(c.fault(golden));
    }
    ASSERT_EQ("ok", card.Control("fixture", {{"name", "formatted"}}));
    EXPECT_EQ(golden, *card.Ef(0x0010));
    // An unknown name changes nothing.
    ASSERT_EQ(0x9000, Sw("00A40000025555"));
    ASSERT_EQ(0x9000, Sw("80D600000000020102"));
    EXPECT_NE(std::string::npos, card.Control("fixture", {{"name", "nonsense"}}).find("error"));
    EXPECT_EQ(H("0102"), Send("80B00000000002").data);
}

// --- Confirmation on the token -----------------------------------------------

TEST_F(Type1CardTest, ConfirmationScriptsDecideTheOutcome)
{
    ASSERT_EQ("ok", card.Control("fixture", {{"name", "unformatted"}}));
    // A copy, since the pointer leads to the card's own bytes. It is written back before each row,
    // so every script starts on an unformatted volume.
    Bytes unformatted = *card.Ef(0x0010);
    struct Case {
        const char *script;
        std::vector<uint8_t> interims; // after the waiting code
        uint16_t sw;
        bool applied;
    } cases[] = {
        {"confirm", {}, 0x9000, true}, {"wait,wait,confirm", {0xB3, 0xB3}, 0x9000, true},
        {"cancel", {}, 0x6FF8, false}, {"wait,timeout", {0xB3}, 0x6FF9, false},
        {"wrong", {}, 0x6985, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.script);
        *card.Ef(0x0010) = unformatted;
        Script("format", c.script);
        Answer a = Send("803300000488023E5D");
        // With a script the command is not carried out at once: it answers with a waiting code,
        // and each poll then performs one step of the script. "wait,wait,confirm" gives B3, B3 and
        // then 9000.
        ASSERT_EQ(Outcome::Interim, a.kind);
        EXPECT_EQ(0x83, a.code);
        for (uint8_t code : c.interims) {
            Answer p = Poll();
            ASSERT_EQ(Outcome::Interim, p.kind);
            EXPECT_EQ(code, p.code);
        }
        Answer final = Poll();
        ASSERT_EQ(Outcome::Answer, final.kind);
        EXPECT_EQ(c.sw, final.sw);
        // The volume itself shows whether the format ran, so a correct status word alone is not
        // enough.
        EXPECT_EQ(c.applied, *card.Ef(0x0010) != unformatted);
        EXPECT_FALSE(layer.DeferredPending());
    }
}

TEST_F(Type1CardTest, VerificationOnTheTokenWithAWrongPinAndBusyTime)
{
    Script("verify", "busy:150,wrong");
    Challenge("000102030405060708090A0B0C0D0E0F");
    // The cryptogram is right, yet the script's "wrong" decides the outcome: 63C9 and one try
    // lost.
    Answer a = Send("8082000108f10f7ec0f108ec88");
    ASSERT_EQ(Outcome::Interim, a.kind);
    EXPECT_EQ(0x9A, a.code); // 10 tries left
    EXPECT_EQ(Outcome::Busy, Poll().kind);
    // 200 ms is more than the 150 ms of the busy step, so the next poll moves on to "wrong".
    usleep(200 * 1000);
    Answer final = Poll();
    EXPECT_EQ(0x63C9, final.sw);
    EXPECT_EQ(9, Left(1));
    EXPECT_FALSE(card.Verified(1));
    // Confirmed, the cryptogram decides.
    Script("verify", "confirm");
    Challenge("000102030405060708090A0B0C0D0E0F");
    // The low half of the waiting code follows the counter: 9A with ten tries left, 99 after the
    // failure above.
    ASSERT_EQ(0x99, Send("8082000108f10f7ec0f108ec88").code);
    EXPECT_EQ(0x9000, Poll().sw);
    EXPECT_TRUE(card.Verified(1));
    EXPECT_EQ(10, Left(1));
}

TEST_F(Type1CardTest, WaitingStatusesPerOperationAndInterimStatusSteps)
{
    // Each operation's own waiting status; a script may set another and report interim statuses.
    struct Case {
        const char *what;
        const char *waiting; // "" keeps the operation's own
        const char *steps;
        std::string challenge, command;
        uint8_t code;
        std::vector<uint8_t> interims;
        uint16_t sw;
    } cases[] = {
        {"change",
         "",
         "status:9082,confirm",
         "0123456789ABCDEF",
         "802400011468bafe28ab5e06d69bae8215b937088fc3375487",
         0x82,
         {0x82},
         0x9000},
        {"unblock",
         "",
         "status:908D,status:90B3,confirm",
         "000102030405060708090A0B0C0D0E0F",
         "802C83811401e8bbcc0308f5cdbd10342e5e3b2c08a20b5069",
         0x8D,
         {0x8D, 0xB3},
         0x9000},
        {"unblock",
         "90B2",
         "wrongpin",
         "000102030405060708090A0B0C0D0E0F",
         "802C83811401e8bbcc0308f5cdbd10342e5e3b2c08a20b5069",
         0xB2,
         {},
         0x63C9},
        {"verify",
         "90B1",
         "status:9088,status:9089,confirm",
         "000102030405060708090A0B0C0D0E0F",
         "8082000108f10f7ec0f108ec88",
         0xB1,
         {0x88, 0x89},
         0x9000},
        {"timeout", "", "confirm", "", "8033000004D402001E", 0x87, {}, 0x9000},
        {"protkey",
         "90A5",
         "confirm",
         "",
         "8033000006D204"
         "01020304",
         0xA5,
         {},
         0x9000},
        {"format", "9085", "confirm", "", "803300000488023E5D", 0x85, {}, 0x9000},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what + (" " + c.command));
        ASSERT_EQ("ok", card.Control("set", {{"pins_reset", "1"}}));
        ControlArgs script = {{"what", c.what}, {"steps", c.steps}};
        // The waiting argument is left out when empty, because leaving it out is what keeps the
        // operation's own status.
        if (*c.waiting)
            script["waiting"] = c.waiting;
        ASSERT_EQ("ok", card.Control("script", script));
        if (!c.challenge.empty())
            Challenge(c.challenge);
        Answer a = Send(c.command);
        ASSERT_EQ(Outcome::Interim, a.kind);
        EXPECT_EQ(c.code, a.code);
        for (uint8_t code : c.interims) {
            Answer p = Poll();
            ASSERT_EQ(Outcome::Interim, p.kind);
            EXPECT_EQ(code, p.code);
        }
        EXPECT_EQ(c.sw, Poll().sw);
        // Removes the script, so that the next row's commands do not meet steps meant for this
        // one.
        ASSERT_EQ("ok", card.Control("clear-scripts", {}));
    }
    // A status outside 90xx, one that is too short and an unknown word are refused when the script
    // is set, before any command runs. The same holds for a waiting status of 6300.
    for (const char *bad : {"status:9100", "status:90", "wrongpins"})
        EXPECT_EQ(0u, card.Control("script", {{"what", "verify"}, {"steps", bad}}).find("error")) << bad;
    EXPECT_EQ(0u, card.Control("script", {{"what", "verify"}, {"steps", "confirm"}, {"waiting", "6300"}})
                      .find("error"));
}

TEST_F(Type1CardTest, FailedChangeOrUnblockKeepsTheVerifiedState)
{
    VerifyUser();
    Challenge("0123456789ABCDEF");
    EXPECT_EQ(0x63C9, Sw("802400011468bafe28ab5e06d69bae8215b937088fc3375486"));
    EXPECT_TRUE(card.Verified(1));
    Challenge("000102030405060708090A0B0C0D0E0F");
    // This 63C9 is from the counter of reference 3. The user counter already stands at 9 from the
    // failed change, so the failed verification below gives 63C8.
    EXPECT_EQ(0x63C9, Sw("802C83811401e8bbcc0308f5cdbd10342e5e3b2c08a20b5068"));
    EXPECT_TRUE(card.Verified(1));
    // A failed verification ends it.
    Challenge("000102030405060708090A0B0C0D0E0F");
    EXPECT_EQ(0x63C8, Sw("8082000108f10f7ec0f108ec89"));
    EXPECT_FALSE(card.Verified(1));
}

TEST_F(Type1CardTest, FormatKeepsAConfiguredMaximumAndDefaultsFollowTheSerial)
{
    ASSERT_EQ("ok", card.Control("set-pin", {{"ref", "3"}, {"max", "5"}, {"left", "2"}}));
    ASSERT_EQ("ok", card.Control("format", {}));
    EXPECT_EQ(5, card.PinOf(3)->maxTries);
    // The counter goes from 2 to the configured maximum of 5, not to the usual 10.
    EXPECT_EQ(5, card.PinOf(3)->left);
    // A card left with the built-in default PINs computes them again under a new serial.
    Type1Card fresh;
    ASSERT_EQ("ok", fresh.Control("set", {{"serial", "2024123100000042"}}));
    ASSERT_EQ("ok", fresh.Control("format", {}));
    EXPECT_EQ(fresh.PinForm("90417263"), fresh.PinOf(1)->form);
    EXPECT_EQ(fresh.PinForm("Rk5tN8vLw2Qz"), fresh.PinOf(3)->form);
    // PINs a test configured are kept as given.
    ASSERT_EQ("ok", card.Control("set", {{"serial", "2024123100000042"}}));
    EXPECT_EQ(H(kUserForm), card.Config().defaultUser);
}

TEST_F(Type1CardTest, ControlOperationsForPinsAndEfs)
{
    ASSERT_EQ("ok",
              card.Control("set-pin", {{"ref", "1"}, {"pin", "87654321"}, {"max", "5"}, {"left", "3"}}));
    EXPECT_EQ("ok\nform=" + ToHex(H(kNewForm)) + "\nmax=5\nleft=3\nstate=0\nverified=0",
              card.Control("pin-info", {{"ref", "1"}}));
    // The 53 has the new maximum in its high half and the tries left in its low half, so the
    // settings also reach what a host reads.
    EXPECT_EQ(H("B906010000530000"), Send("8033000008B906010000000000").data);
    // Reference 4 does not exist, 16 is more than the half byte of the status can show, and 6
    // tries left is more than the maximum of 5.
    for (const ControlArgs &bad : {ControlArgs{{"ref", "4"}}, ControlArgs{{"ref", "1"}, {"max", "16"}},
                                   ControlArgs{{"ref", "1"}, {"max", "5"}, {"left", "6"}}})
        EXPECT_EQ(0u, card.Control("set-pin", bad).find("error"));
    // 32766 + 2 is exactly the end of the file; the same two bytes at 32767 are refused further
    // down.
    ASSERT_EQ("ok", card.Control("set-ef", {{"fid", "5555"}, {"offset", "32766"}, {"data", "A1B2"}}));
    EXPECT_EQ("ok\nA1B2", card.Control("ef", {{"fid", "5555"}, {"offset", "32766"}}));
    EXPECT_EQ("ok\n00AA55", card.Control("ef", {{"fid", "0x0010"}, {"offset", "150"}, {"length", "3"}}));
    EXPECT_EQ(0u,
              card.Control("set-ef", {{"fid", "5555"}, {"offset", "32767"}, {"data", "A1B2"}}).find("error"));
    EXPECT_EQ(0u, card.Control("ef", {{"fid", "7777"}}).find("error"));
}

TEST_F(Type1CardTest, CancelCommandControlCommandsAndDroppedOperations)
{
    EXPECT_EQ(0x6FFA, Sw("8038020000")); // nothing pending
    // A script that only waits keeps the operation pending, so each way of ending it can be tried.
    Script("param", "wait");
    // The cancel command while pending: 9000, nothing applied.
    ASSERT_EQ(0x8E, Send("8033000003E00105").code);
    EXPECT_EQ(0x9000, Sw("8038020000"));
    EXPECT_EQ(0, card.Config().param);
    EXPECT_FALSE(card.OperationPending());
    // Control commands end it: complete applies, cancel and expire do not.
    struct Case {
        uint16_t sw;
        uint8_t param;
    } cases[] = {{0x6FF8, 0}, {0x6FF9, 0}, {0x9000, 5}};
    for (const Case &c : cases) {
        ASSERT_EQ(0x8E, Send("8033000003E00105").code);
        ASSERT_TRUE(layer.Complete(c.sw, {}));
        EXPECT_EQ(c.sw, Poll().sw);
        EXPECT_EQ(c.param, card.Config().param);
    }
    // Another command drops the operation, as does a power loss.
    ASSERT_EQ(0x8E, Send("8033000003E00109").code);
    // The read is carried out and shows the old 05: the pending 09 was dropped without being
    // applied.
    EXPECT_EQ(H("E10105"), Send("8033000003E10100").data);
    EXPECT_FALSE(card.OperationPending());
    EXPECT_EQ(0x6FFA, Sw("8038020000"));
    ASSERT_EQ(0x8E, Send("8033000003E00109").code);
    // The layer and the card each keep their part of a pending operation and are separate objects
    // here, so both are told about the power loss.
    layer.PowerLoss();
    card.PowerLoss();
    EXPECT_FALSE(card.OperationPending());
    EXPECT_EQ(5, card.Config().param);
    EXPECT_EQ(0x6FFA, Sw("8038020000"));
}

// --- Core additions, state ----------------------------------------------------

TEST_F(Type1CardTest, StatusWordFaultWithPrefixFailsOnlyTheMatchingCommand)
{
    faults.Set(Fault::sw, 1, 0x6581);
    // The fault counts only commands that begin with 80 D6 and lets two of them pass, so the reads
    // in between do not use it up.
    faults.Match(Fault::sw, {0x80, 0xD6}, 2);
    ASSERT_EQ(0x9000, Sw("00A40000025555"));
    std::vector<uint16_t> seen;
    for (int i = 0; i < 5; ++i) {
        seen.push_back(Sw("80B00000000001"));
        seen.push_back(Send(Cat(H("80D6000000"
                                  "0001"),
                                {static_cast<uint8_t>(i)}))
                           .sw);
    }
    std::vector<uint16_t> expected(10, 0x9000);
    // Reads fill the even places and writes the odd ones, so the third write is at index 5.
    expected[5] = 0x6581; // the third write
    EXPECT_EQ(expected, seen);
    EXPECT_EQ(4, (*card.Ef(0x5555))[0]);
}

TEST_F(Type1CardTest, StateSurvivesSaveAndLoadButNotVolatileState)
{
    VerifyUser();
    ASSERT_EQ(0x9000, Sw("00A40000021000"));
    ASSERT_EQ(0x9000, Sw("80D600000000020102"));
    Challenge("0123456789ABCDEF");
    ASSERT_EQ(0x9000, Sw("802400011468bafe28ab5e06d69bae8215b937088fc3375487"));
    uint64_t changes = card.ChangeCount();
    EXPECT_EQ(0x9000, Sw("80B00000000002"));
    // A read leaves the change count as it was, so the count tells whether there is something new
    // to save.
    EXPECT_EQ(changes, card.ChangeCount()); // reading changes nothing persistent
    Bytes state = card.SaveState();

    Type1Card copy;
    ASSERT_TRUE(copy.LoadState(state));
    // Saving the loaded copy must give the same bytes, so nothing is lost or added on the way.
    EXPECT_EQ(state, copy.SaveState());
    EXPECT_EQ(H(kNewForm), copy.PinOf(1)->form);
    // The user was verified on the original card when the state was saved; a login is not part of
    // it.
    EXPECT_FALSE(copy.Verified(1));
    EXPECT_EQ(H("0102"), Bytes(copy.Ef(0x1000)->begin(), copy.Ef(0x1000)->begin() + 2));
    // Damaged files are refused and change nothing.
    for (size_t cut : {size_t(3), state.size() / 2, state.size() - 1}) {
        Bytes broken(state.begin(), state.begin() + static_cast<long>(cut));
        EXPECT_FALSE(copy.LoadState(broken));
    }
    Bytes longer = state;
    longer.push_back(0);
    EXPECT_FALSE(copy.LoadState(longer));
    EXPECT_EQ(state, copy.SaveState());
}

} // namespace
} // namespace vt
