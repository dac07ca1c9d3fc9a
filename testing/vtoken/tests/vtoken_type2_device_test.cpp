// Type-2 card: command forms, the device information, label, random bytes,
// device authentication and its key, the device PIN, and the secure-path rule.
#include "type2_host.h"

#include <gtest/gtest.h>

namespace vt {
namespace {

// Sends raw command APDUs to a type-2 card object and checks the status word, the answer bytes and
// the card's own fields. Calls to P take the plain path and calls to S the secure one; a command
// marked secure answers 6982 when it is sent plain. Cryptograms depend on the order of calls: the
// host fetches a challenge, computes its value over it, and the card takes that challenge for one
// accepted cryptogram. Control operations and direct writes to settings prepare states that would
// otherwise need long command sequences.
TEST(Type2Card, MalformedFormsAndUnknownCommandsLeaveTheCardAlone)
{
    // The length rows disagree with themselves on purpose: 80 02 00 00 03 'a' 'b' announces three
    // bytes and carries two. A zero fifth byte opens an extended length of two more bytes, so 80
    // 02 00 00 00 01 is refused because half of that length is absent.
    struct Case {
        const char *name;
        Bytes apdu;
        uint16_t sw;
    } cases[] = {
        {"three bytes", {0x80, 0x04, 0x00}, 0x6700},
        {"short Lc above the data", {0x80, 0x02, 0x00, 0x00, 0x03, 'a', 'b'}, 0x6700},
        {"short Lc below the data", {0x80, 0x02, 0x00, 0x00, 0x01, 'a', 'b'}, 0x6700},
        {"six bytes with a zero fifth byte", {0x80, 0x02, 0x00, 0x00, 0x00, 0x01}, 0x6700},
        {"extended length above the data", {0x80, 0x02, 0x00, 0x00, 0x00, 0x00, 0x03, 'a'}, 0x6700},
        {"extended length zero with data", {0x80, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 'a'}, 0x6700},
        {"unknown INS", {0x80, 0xFE, 0x00, 0x00, 0x00, 0x00, 0x00}, 0x6D00},
        {"unknown CLA", {0x00, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00}, 0x6E00},
        {"PIN change without the secured class", Ext(0x80, 0x16, 0, 1, Bytes(22)), 0x6D00},
        {"TLV of an unknown tag", Short(0x80, 0x33, 0, 0, {0xAA, 0x01, 0x00}), 0x6A80},
        {"TLV length short of the data", Short(0x80, 0x33, 0, 0, {0xE3, 0x03, 0, 0, 0, 0}), 0x6700},
        {"TLV length beyond the data", Short(0x80, 0x33, 0, 0, {0xE3, 0x05, 0, 0, 0, 0}), 0x6700},
        {"two-byte TLV length cut", Short(0x80, 0x33, 0, 0, {0xED, 0x00}), 0x6700},
        {"TLV with P1 set", Short(0x80, 0x33, 1, 0, {0xE3, 0x04, 0, 0, 0, 0}), 0x6A86},
        {"label of 33 bytes", Ext(0x02, Bytes(33, 'x')), 0x6700},
        {"random count above one answer", {0x80, 0x50, 0x00, 0x00, 0x00, 0x10, 0x00}, 0x6700},
        {"PIN information of PIN type 2 (P2 2)", Ext(0x80, 0x14, 0, 2, U16(1)), 0x6A86},
        {"PIN information of an unknown application", Ext(0x80, 0x14, 0, 1, U16(9)), 0x6A88},
        {"device information with P1 set", {0x80, 0x04, 0x01, 0x00, 0x00, 0x00, 0x00}, 0x6A86},
        {"open application with P2 set", Ext(0x80, 0x26, 0, 1, Text("A")), 0x6A86},
        {"read file with P1 set",
         Ext(0x80, 0x38, 1, 0, Cat(Cat(U16(1), U16(0)), Cat(Cat(U16(1), U16(1)), Text("f")))), 0x6A86},
    };
    for (const auto &c : cases) {
        Type2Bench b;
        // Comparing the whole saved image before and after shows a command that changed something
        // and was then refused. Each row has its own bench, so a row cannot hide or inherit the
        // effect of an earlier one.
        Bytes before = b.card.SaveState();
        EXPECT_EQ(b.P(c.apdu).sw, c.sw) << c.name;
        EXPECT_EQ(b.card.SaveState(), before) << c.name;
    }
}

TEST(Type2Card, DeviceInformationStartsWithTheDeviceDefaults)
{
    Type2Bench b;
    CardReply info = b.P({0x80, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00});
    // This has to stop the test, because the lambdas below index fixed offsets up to the end of
    // the block without checking the size.
    ASSERT_EQ(info.data.size(), 288u);
    // Reads up to the first NUL, so it suits fields padded with zeros. Both lambdas capture info
    // by reference and therefore read the new answer once info is assigned again further down.
    auto text = [&](size_t at) { return std::string(reinterpret_cast<const char *>(&info.data[at])); };
    auto bytes = [&](size_t at, size_t n) {
        return Bytes(info.data.begin() + at, info.data.begin() + at + n);
    };
    EXPECT_EQ(bytes(0, 4), U32(0x01000000));
    EXPECT_EQ(text(4), "Virtual Token");
    EXPECT_EQ(text(68), "Test Issuer");
    EXPECT_EQ(text(164).size(), 16u);
    EXPECT_EQ(text(164).substr(0, 4), "VT2A");
    // The rows cover offsets 196 to 233 without a gap: each offset plus the size of its value
    // gives the next offset, for example 224 + 2 = 226 and 230 + 4 = 234.
    struct Field {
        size_t at;
        Bytes value;
    } fields[] = {
        {196, {2, 0, 1, 0}}, {200, U32(0x80000413)}, {204, U32(0x00030F00)}, {208, U32(7)},
        {212, U32(0x401)},   {216, U32(0x100000)},   {220, U32(0x100000)},   {224, U16(0x800)},
        {226, U16(1)},       {228, U16(0)},          {230, {8, 0, 0, 0}},
    };
    for (const auto &f : fields)
        EXPECT_EQ(bytes(f.at, f.value.size()), f.value) << "offset " << f.at;
    // The last 54 bytes, 234 to 287, must be zero, so a new field placed there makes this line
    // fail until the test knows about it.
    EXPECT_TRUE(std::all_of(info.data.begin() + 234, info.data.end(), [](uint8_t v) { return v == 0; }));
    EXPECT_NE(Type2Card().serial, b.card.serial) << "each virtual token has its own serial";

    // Control operations change what the device reports.
    EXPECT_EQ(b.card.Control("set", {{"version_a", "1"},
                                     {"device_kind", "5"},
                                     {"max_containers", "4"},
                                     {"exchange_limit", "1024"},
                                     {"issuer", "Other"}}),
              "ok");
    // The settings take effect on the next answer with no reset in between, so the same command is
    // simply sent again.
    info = b.P({0x80, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00});
    EXPECT_EQ(info.data[196], 1);
    EXPECT_EQ(bytes(224, 2), U16(1024));
    // Two fields are read at once: the device kind as two bytes at 228 (00 05) and the container
    // limit at 230, which was 8 before the change.
    EXPECT_EQ(bytes(228, 3), (Bytes{0, 5, 4}));
    EXPECT_EQ(text(68), "Other");
    // Compares the first six characters, which leaves the wording of the message after "error:"
    // free to change.
    EXPECT_EQ(b.card.Control("set", {{"version_a", "3"}}).substr(0, 6), "error:");
    EXPECT_EQ(b.card.settings.versionA, 1) << "a refused setting changes nothing";
}

// A length is accepted when it is zero or 4 + 16 * n: 20 is 4 + 16 and 36 is 4 + 32, while 3 is
// too short and 21 leaves one byte over.
TEST(Type2Card, ExtensionDataIsFourBytesAndWholeBlocks)
{
    struct Case {
        size_t length;
        uint16_t sw;
    } cases[] = {{0, 0x9000}, {3, 0x6700}, {4, 0x9000}, {20, 0x9000}, {21, 0x6700}, {36, 0x9000}};
    for (const auto &c : cases) {
        Type2Bench b;
        EXPECT_EQ(b.S(Tlv(0xE0, Bytes(c.length, 0x5A))).sw, c.sw) << c.length;
        // The fresh card starts with no extension, so after a refusal the stored size must still
        // be 0 and not a part of the data.
        EXPECT_EQ(b.card.extension.size(), c.sw == 0x9000 ? c.length : 0u) << c.length;
    }
}

TEST(Type2Card, DeviceInformationCarriesLabelSerialVersionAndLimits)
{
    Type2Bench b;
    b.card.settings.versionA = 2;
    EXPECT_EQ(b.P(Ext(0x02, Text("My token"))).sw, 0x9000);
    EXPECT_EQ(b.S(Tlv(0xD0, Text("SN-0001"))).sw, 0x9000);
    CardReply info = b.P({0x80, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00});
    ASSERT_EQ(info.sw, 0x9000);
    ASSERT_EQ(info.data.size(), 288u);
    // The label field runs from 132 to 163, which is 32 bytes, and this agrees with the 6700 that
    // a label of 33 bytes draws in the first test.
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(&info.data[132])), "My token");
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(&info.data[164])), "SN-0001");
    EXPECT_EQ(info.data[196], 2);
    EXPECT_EQ(Bytes(info.data.begin() + 212, info.data.begin() + 216), U32(0x401))
        << "SM4-ECB device authentication";
    EXPECT_EQ(Bytes(info.data.begin() + 224, info.data.begin() + 226), U16(2048));
    EXPECT_EQ(b.S(Tlv(0xD0, Bytes(33, 'x'))).sw, 0x6700) << "a media id longer than the serial field";
}

// The last two command bytes are the count, so 08 00 asks for 2048 bytes and 08 01 is one too many
// on either path. The accepted requests replace the stored challenge, whichever path they took.
TEST(Type2Card, RandomBytesAreTheChallengeOfTheNextCryptogramOnce)
{
    Type2Bench b;
    b.card.settings.exchangeLimit = 1024;
    CardReply r = b.P({0x80, 0x50, 0x00, 0x00, 0x00, 0x08, 0x00});
    EXPECT_EQ(r.data.size(), 2048u) << "2,048 bytes whatever the one-exchange limit";
    // A count of zero is a valid request with an empty answer, not a request for the maximum.
    EXPECT_EQ(b.P({0x80, 0x50, 0x00, 0x00, 0x00, 0x00, 0x00}).data.size(), 0u);
    EXPECT_EQ(b.S({0x80, 0x50, 0x00, 0x00, 0x00, 0x07, 0xFF}).data.size(), 2047u);
    EXPECT_EQ(b.S({0x80, 0x50, 0x00, 0x00, 0x00, 0x08, 0x01}).sw, 0x6700);
    EXPECT_EQ(b.P({0x80, 0x50, 0x00, 0x00, 0x00, 0x08, 0x01}).sw, 0x6700);
    EXPECT_EQ(b.card.challenge.size(), 2047u) << "a refused request keeps the last challenge";
}

// The value is one SM4-ECB block over the first 8 challenge bytes followed by 8 zeros. The
// challenge must hold at least 8 bytes, since the copy does not check its size.
Bytes DeviceAuthValue(const Bytes &key, const Bytes &challenge)
{
    Bytes block(challenge.begin(), challenge.begin() + 8);
    block.resize(16, 0);
    return host::Cipher("SM4-ECB", key, {}, block, true);
}

TEST(Type2Card, DeviceAuthenticationCountsWrongValuesAndUsesEachChallengeOnce)
{
    const Bytes key = Text("1234567812345678");
    for (uint8_t version : {1, 2}) {
        Type2Bench b;
        b.card.settings.versionA = version;
        // Version byte 1 expects P2 02 and version byte 2 expects 00. The expression code ^ 2
        // below turns either code into the other one.
        uint8_t code = version < 2 ? 0x02 : 0x00;
        // One value serves both of the next two commands: the refusal for a wrong P2 comes before
        // the challenge is spent, so the same value is still accepted afterwards.
        Bytes value = DeviceAuthValue(key, b.Challenge());
        EXPECT_EQ(b.S(Ext(0x80, 0x10, 0, static_cast<uint8_t>(code ^ 2), value)).sw, 0x6A86)
            << "P2 of the other version";
        EXPECT_EQ(b.S(Ext(0x80, 0x10, 0, code, value)).sw, 0x9000);
        EXPECT_TRUE(b.card.deviceAuthenticated);
        EXPECT_EQ(b.S(Ext(0x80, 0x10, 0, code, value)).sw, 0x6984) << "challenge used";
        value = DeviceAuthValue(key, b.Challenge());
        value[5] ^= 0x01;
        // The low digit of 63Cx is the number of tries left, here 9 of 10. The failure also takes
        // back the authentication gained earlier in this round.
        EXPECT_EQ(b.S(Ext(0x80, 0x10, 0, code, value)).sw, 0x63C9);
        EXPECT_FALSE(b.card.deviceAuthenticated);
        EXPECT_EQ(b.P(Ext(0x80, 0x10, 0, code, value)).sw, 0x6982) << "S command sent plain";
    }
}

TEST(Type2Card, DeviceKeyChangesSecuredOrAfterAuthentication)
{
    const Bytes oldKey = Text("1234567812345678"), newKey = Text("ABCDEFGHIJKLMNOP");
    Type2Bench b;
    // Secured form: C = SM4-ECB(old, 10 00 || new || 80 00...), MAC over 84 12 00 00 00 00 24 || C
    // (P2 0: SM4 on a card of version byte 2).
    auto secured = [&](const Bytes &key, bool flip) {
        Bytes p = Cat({0x10, 0x00}, newKey);
        p.push_back(0x80);
        // The plaintext is 2 + 16 + 1 = 19 bytes long, and 13 zeros bring it to two whole cipher
        // blocks.
        p.resize(32, 0);
        Bytes c = host::Cipher("SM4-ECB", key, {}, p, true);
        // The length 0x24 is 36: 32 bytes of ciphertext plus the 4-byte MAC. The MAC input
        // therefore states a length that already counts the MAC itself.
        Bytes header{0x84, 0x12, 0x00, 0x00, 0x00, 0x00, 0x24};
        // A challenge is fetched inside the lambda, so each command built here has its own and the
        // second one is not refused for reusing the first one's.
        Bytes mac = host::Mac(key, b.Challenge(), Cat(header, c));
        if (flip)
            mac[0] ^= 0x80;
        return Cat(Cat(header, c), mac);
    };
    EXPECT_EQ(b.S(secured(oldKey, true)).sw, 0x63C9);
    EXPECT_EQ(b.S(secured(oldKey, false)).sw, 0x9000);
    EXPECT_EQ(b.card.deviceKey, newKey);
    EXPECT_EQ(b.card.deviceKeyLeft, 10) << "a right cryptogram restores the tries";

    // Plain 16-byte form: only after device authentication.
    Bytes plainForm = Cat({0x80, 0x12, 0x00, 0xFF, 0x00, 0x00, 0x10}, oldKey);
    // The secured change proved knowledge of the old key but does not count as device
    // authentication, so the plain form is still refused.
    EXPECT_EQ(b.S(plainForm).sw, 0x6982);
    // Success here also proves that the new key is the one in use, because the value is computed
    // with it.
    EXPECT_EQ(b.S(Ext(0x80, 0x10, 0, 0, DeviceAuthValue(newKey, b.Challenge()))).sw, 0x9000);
    EXPECT_EQ(b.S(plainForm).sw, 0x9000);
    EXPECT_EQ(b.card.deviceKey, oldKey);
}

TEST(Type2Card, DevicePinVerifiesAndChangesWithItsVendorAttributes)
{
    Type2Bench b;
    // The key comes from the PIN text through host::K, and the challenge is brought to one 16-byte
    // block. The length 0x12 is 18: tag E1, its length byte and the 16-byte cryptogram.
    auto verify = [&](const std::string &pin) {
        Bytes block = b.Challenge();
        block.resize(16, 0);
        return b
            .S(Cat({0x80, 0x33, 0x00, 0x00, 0x00, 0x00, 0x12, 0xE1, 0x10},
                   host::Cipher("SM4-ECB", host::K(pin), {}, block, true)))
            .sw;
    };
    EXPECT_EQ(verify("12345678"), 0x9000);
    EXPECT_EQ(verify("wrong"), 0x63C9);
    CardReply info = b.P(Tlv(0xE3, U32(0)));
    // The value bytes are the limit of 10, the 9 tries left and a mark that is 1 while the PIN is
    // the initial one.
    EXPECT_EQ(info.data, (Bytes{0xE3, 0x03, 10, 9, 1}));

    // Change: C = SM4-ECB(K(old), K(new)), the MAC covers C only.
    Bytes c = host::Cipher("SM4-ECB", host::K("12345678"), {}, host::K("new device pin"), true);
    Bytes mac = host::Mac(host::K("12345678"), b.Challenge(), c);
    // The inner length 0x14 is 20, that is 16 bytes of ciphertext and a 4-byte MAC; the outer 0x16
    // adds tag and length byte. With the 7-byte header this makes 29.
    Bytes change = Cat(Cat({0x80, 0x33, 0x00, 0x00, 0x00, 0x00, 0x16, 0xE2, 0x14}, c), mac);
    EXPECT_EQ(change.size(), 29u);
    EXPECT_EQ(b.S(change).sw, 0x9000);
    EXPECT_EQ(verify("new device pin"), 0x9000);
    // The tries are back at 10 and the last byte has dropped to 0, since the PIN is no longer the
    // initial one.
    EXPECT_EQ(b.P(Tlv(0xE3, U32(0))).data, (Bytes{0xE3, 0x03, 10, 10, 0}));
}

TEST(Type2Card, CommandsMarkedSecureAreRefusedOnThePlainPathUnlessAllowed)
{
    // The bodies are mostly filler, because the path has to be checked before the content.
    const Bytes secure[] = {
        Ext(0x20, Type2Bench::Description("A", "s", "u")),
        Tlv(0xD0, Text("x")),
        Tlv(0xE0, Text("x")),
        Ext(0x80, 0x58, 2, 1, Bytes(132)),
        Ext(0x80, 0x74, 2, 0, Bytes(36)),
        Ext(0x80, 0x88, 1, 0, Bytes(4)),
        Ext(0xA2, Bytes(24)),
    };
    for (const auto &apdu : secure) {
        Type2Bench b;
        EXPECT_EQ(b.P(apdu).sw, 0x6982) << ToHex(apdu);
        b.card.settings.plainS = true;
        // Other errors are welcome here; what counts is that the path no longer decides. A missing
        // PIN answers 6982 too, so a new row must not have a body that reaches a PIN check.
        EXPECT_NE(b.P(apdu).sw, 0x6982) << ToHex(apdu);
    }
}

} // namespace
} // namespace vt

namespace vt {
namespace {

TEST(Type2Card, ControlOperationsSeedApplicationsKeysAndPins)
{
    Type2Bench b;
    std::string keys = Type2Card::DefaultServerKeyFile();
    // Cuts the file name and keeps the slash. With no slash in the path, rfind gives npos, npos +
    // 1 wraps to 0 and the directory becomes empty, which leaves the names relative.
    keys.resize(keys.rfind('/') + 1);
    EXPECT_EQ(
        b.card.Control("app", {{"name", "SEEDED"}, {"so", "so-pin"}, {"user", "user-pin"}, {"tries", "3"}}),
        "ok\nid=1");
    EXPECT_EQ(b.P(Ext(0x80, 0x14, 0, 1, U16(1))).data, (Bytes{3, 3, 1}));
    EXPECT_EQ(b.Verify(1, 1, "user-pin"), 0x9000);
    EXPECT_EQ(b.card.Control("app", {{"name", "SEEDED"}}).substr(0, 6), "error:") << "the name exists";

    // The container "c" was not made beforehand. Both key operations answer id=1, so the second
    // one found the container that the first one had set up.
    EXPECT_EQ(b.card.Control(
                  "key",
                  {{"app", "SEEDED"}, {"container", "c"}, {"half", "2"}, {"pem", keys + "pool_rsa2048.pem"}}),
              "ok\nid=1");
    EXPECT_EQ(
        b.card.Control(
            "key",
            {{"app", "SEEDED"}, {"container", "c"}, {"half", "1"}, {"pem", keys + "unblock_server_sm2.pem"}}),
        "ok\nid=1");
    // P1 0 of 80 88 reads the pair stored as half 2, and P1 1 reads half 1. The answer starts with
    // the key size in bits.
    CardReply signing = b.S(Ext(0x80, 0x88, 0, 0, Cat(U16(1), U16(1))));
    EXPECT_EQ(Bytes(signing.data.begin(), signing.data.begin() + 4), U32(2048));
    EXPECT_EQ(b.S(Ext(0x80, 0x88, 1, 0, Cat(U16(1), U16(1)))).data, Cat(U32(256), b.card.serverKey))
        << "the unblock server's test key in the exchange half";
    EXPECT_EQ(
        b.card
            .Control("key",
                     {{"app", "SEEDED"}, {"container", "c"}, {"half", "1"}, {"pem", keys + "missing.pem"}})
            .substr(0, 6),
        "error:");

    // PINs set by text, their counters and the blocked state.
    EXPECT_EQ(b.card.Control("pin", {{"app", "SEEDED"}, {"who", "user"}, {"pin", "other"}, {"left", "0"}}),
              "ok");
    EXPECT_EQ(b.P(Ext(0x80, 0x14, 0, 1, U16(1))).data, (Bytes{3, 0, 0}));
    // The PIN is the right one, so 6983 shows that the counter is looked at before the PIN is
    // compared.
    EXPECT_EQ(b.Verify(1, 1, "other"), 0x6983) << "blocked";
    // Without a "pin" entry the operation changes the counter alone; the next line still verifies
    // with "other".
    EXPECT_EQ(b.card.Control("pin", {{"app", "SEEDED"}, {"who", "user"}, {"left", "3"}}), "ok");
    EXPECT_EQ(b.Verify(1, 1, "other"), 0x9000);
    EXPECT_EQ(b.card.Control("pin", {{"who", "device"}, {"pin", "87654321"}}), "ok");
    Bytes block = b.Challenge();
    block.resize(16, 0);
    EXPECT_EQ(b.S(Tlv(0xE1, host::Cipher("SM4-ECB", host::K("87654321"), {}, block, true))).sw, 0x9000);
    EXPECT_EQ(b.card.Control("nothing", {}).substr(0, 6), "error:");

    // A device algorithm the card cannot run: its own P2 code, then 6A81.
    EXPECT_EQ(b.card.Control("set", {{"device_alg", "0x101"}}), "ok");
    // No fresh challenge is fetched for these two commands: P2 and the algorithm are judged before
    // the cryptogram.
    EXPECT_EQ(b.S(Ext(0x80, 0x10, 0, 0, Bytes(16))).sw, 0x6A86) << "the SM4 code";
    EXPECT_EQ(b.S(Ext(0x80, 0x10, 0, 2, Bytes(16))).sw, 0x6A81) << "SM1 on a card of version byte 2";
    EXPECT_EQ(b.card.Control("set", {{"device_alg", "0x402"}}).substr(0, 6), "error:");
}

} // namespace
} // namespace vt
