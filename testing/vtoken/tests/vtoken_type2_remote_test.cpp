// Type-2 card, newer generation: the held server key, the device challenge,
// the authorised unblock with its secure-messaging command and the server key
// change, each built byte by byte with OpenSSL; and an older card that knows
// none of them.
#include "type2_host_keys.h"
#include "type2_unblock_server.h"

#include "kv_build_settings.h"

#include <gtest/gtest.h>

#include <functional>

namespace vt {
namespace {

// Both are complete commands with a one-byte expected length at the end; P1 selects the function,
// 05 for the key and 00 for the challenge.
const Bytes kReadServerKey{0x80, 0x3B, 0x05, 0x00, 0x00};
const Bytes kReadChallenge{0x80, 0x3B, 0x00, 0x00, 0x08};

// The secure-messaging key: the first 16 bytes of SHA-1 of the built constant.
Bytes SmKey()
{
    Bytes k = host::Sha1(Text(KV_UNBLOCK_SM_CONSTANT));
    // SHA-1 gives 20 bytes and SM4 takes a 16-byte key, so the last four are dropped.
    k.resize(16);
    return k;
}

// Length, 00, the PIN, then 80 and zeros to a multiple of 16 (a whole block for a 14-character PIN,
// nothing for a PIN that fills its blocks).
Bytes NewPinBlock(const std::string &pin)
{
    Bytes b = Cat({static_cast<uint8_t>(pin.size()), 0x00}, Text(pin));
    // The size test includes the two leading bytes. "123456" gives 8 bytes and is padded to 16; 14
    // characters give exactly 16 and still get a whole block of padding, 32 in all; 30 characters
    // give 32 and get none.
    if (b.size() % 16 != 0 || b.size() == 16) {
        b.push_back(0x80);
        while (b.size() % 16)
            b.push_back(0);
    }
    return b;
}

// 84 16 00 01 00 00 Lc app block MAC over a given (plain) PIN block.
Bytes SecureUnblock(uint16_t app, const Bytes &block, const Bytes &challenge, const Bytes &key = SmKey())
{
    Bytes c = host::Cipher("SM4-ECB", key, {}, block, true);
    // The 6 stands for the two application bytes and the four MAC bytes, so one block gives Lc 22
    // (0x16). The MAC below covers this header, so Lc must be final before it is computed.
    Bytes cmd =
        Cat(Cat({0x84, 0x16, 0x00, 0x01, 0x00, 0x00, static_cast<uint8_t>(c.size() + 6)}, U16(app)), c);
    return Cat(cmd, host::Mac(key, challenge, cmd));
}

// 80 3B 01 06 00 00 Lc C0 00 n signature C1 00 m inner.
Bytes AuthorisedUnblock(const Bytes &signature, const Bytes &inner)
{
    // Each length is written as 00 and one byte, so neither item may exceed 255 bytes. The largest
    // inner command used here has an 80-byte block: 7 + 2 + 80 + 4 = 93.
    Bytes data = Cat(Cat({0xC0, 0x00, static_cast<uint8_t>(signature.size())}, signature),
                     Cat({0xC1, 0x00, static_cast<uint8_t>(inner.size())}, inner));
    return Ext(0x80, 0x3B, 0x01, 0x06, data);
}

Bytes UnblockMessage(const std::string &serial, const Bytes &challenge)
{
    // The parts are joined without tags or lengths. The inner command is not part of the signed
    // text; it is tied to the same challenge by its own MAC.
    return Cat(Cat(Text(serial), {0x00, 0x00, 0x00, 0x00}), challenge);
}

struct NewerBench : Type2Bench {
    NewerBench()
    {
        // The generation is switched before the application is created. The checks here and in
        // DeviceChallenge are EXPECT because a fatal assertion returns without a value, which
        // neither a constructor nor a function with a result allows.
        EXPECT_EQ(card.Control("set", {{"generation", "newer"}}), "ok");
        app = NewApp("APP", "admin123", "user1234", 5);
        serial = card.serial;
    }
    Bytes DeviceChallenge()
    {
        CardReply r = P(kReadChallenge);
        EXPECT_EQ(r.sw, 0x9000);
        EXPECT_EQ(r.data.size(), 8u);
        return r.data;
    }
    // Gives direct access to the card's own PIN record, so a test can set or read counters without
    // sending commands. It takes the first application, which is the one the constructor created.
    Type2Pin &User() { return card.apps.front().user; }
    uint16_t app = 0;
    std::string serial;
};

TEST(Type2Remote, OlderCardKnowsNoneOfTheNewerCommands)
{
    Type2Bench b;
    EXPECT_EQ(b.P(kReadChallenge).sw, 0x6A86) << "the challenge is read plainly";
    EXPECT_EQ(b.S(kReadChallenge).sw, 0x6A86);
    EXPECT_EQ(b.S(kReadServerKey).sw, 0x6A86);
    EXPECT_EQ(b.P(kReadServerKey).sw, 0x6982) << "secure commands are refused plainly before anything else";
    // The contents are filler: the older card refuses the function by its parameters, so neither
    // signature nor block needs to be valid. The same holds for the 200 bytes of the key change
    // below.
    EXPECT_EQ(b.S(AuthorisedUnblock(Bytes(64, 1), Bytes(30, 2))).sw, 0x6A86);
    EXPECT_EQ(b.S(Ext(0x80, 0x3B, 0x04, 0x01, Bytes(200, 0))).sw, 0x6A86);
}

TEST(Type2Remote, NewerCardGivesItsKeyAndFreshChallenges)
{
    UnblockServer server;
    ASSERT_NE(server.key, nullptr);
    NewerBench b;
    CardReply key = b.S(kReadServerKey);
    ASSERT_EQ(key.sw, 0x9000);
    // Four version bytes, four zero bytes and 64 bytes of X and Y make 72.
    ASSERT_EQ(key.data.size(), 72u);
    EXPECT_EQ(Bytes(key.data.begin(), key.data.begin() + 8), Bytes({0, 0, 0, 1, 0, 0, 0, 0}))
        << "initial version 00 00 00 01, then four zero bytes";
    EXPECT_EQ(Bytes(key.data.begin() + 8, key.data.end()), host::Sm2Xy(server.key));
    EXPECT_EQ(b.P(kReadServerKey).sw, 0x6982);

    Bytes first = b.DeviceChallenge();
    EXPECT_NE(first, b.DeviceChallenge());
    EXPECT_EQ(b.S(kReadChallenge).data.size(), 8u) << "either path";
    // The parameters and the expected length are judged separately: an unknown P2 gives 6A86,
    // while a known function with a length other than 8 gives 6700.
    EXPECT_EQ(b.P({0x80, 0x3B, 0x00, 0x01, 0x08}).sw, 0x6A86);
    EXPECT_EQ(b.P({0x80, 0x3B, 0x00, 0x00, 0x10}).sw, 0x6700) << "the challenge has 8 bytes";
    EXPECT_EQ(b.S({0x80, 0x3B, 0x06, 0x00, 0x00}).sw, 0x6A86);

    // The held key and version are settings of the card file.
    ASSERT_EQ(b.card.Control("set", {{"server_version", "0A0B0C0D"}}), "ok");
    // Three bytes of hex are too few for a version. The comparison looks only at the start of the
    // answer, so the rest of the error text may change freely.
    EXPECT_EQ(b.card.Control("set", {{"server_version", "0A0B0C"}}).compare(0, 6, "error:"), 0);
    EXPECT_EQ(b.card.Control("set", {{"generation", "newest"}}).compare(0, 6, "error:"), 0);
    Type2Card copy;
    // The state is saved after the two refused settings, so the copy also shows that they changed
    // nothing: it still reports the newer generation and version 0A0B0C0D.
    ASSERT_TRUE(copy.LoadState(b.card.SaveState()));
    EXPECT_TRUE(copy.settings.newer);
    CardReply copied = copy.ProcessWrapped(kReadServerKey);
    ASSERT_EQ(copied.sw, 0x9000);
    EXPECT_EQ(Bytes(copied.data.begin(), copied.data.begin() + 4), Bytes({0x0A, 0x0B, 0x0C, 0x0D}));
    EXPECT_NE(copy.Control("status", {}).find("generation=newer server_version=0A0B0C0D"), std::string::npos);
}

TEST(Type2Remote, AuthorisedUnblockSetsTheNewPinAndClearsTheLogin)
{
    UnblockServer server;
    ASSERT_NE(server.key, nullptr);
    // PINs of one block, of a whole padding block after 16 bytes, of two blocks without padding.
    const std::string pins[] = {"123456", "abcdefghijklmn", "abcdefghijklmnopqrstuvwxyz0123"};
    const size_t blocks[] = {16, 32, 32};
    for (size_t i = 0; i < 3; ++i) {
        NewerBench b;
        ASSERT_EQ(b.Verify(b.app, 1, "user1234"), 0x9000);
        // The counter is lowered and the default flag set by hand so that the unblock has
        // something visible to reset; the login above serves the same purpose for userOk.
        b.User().left = 2;
        b.User().isDefault = true;
        Bytes block = NewPinBlock(pins[i]);
        ASSERT_EQ(block.size(), blocks[i]) << pins[i];
        // One challenge goes into both the server's signature and the inner MAC, so both must be
        // built after it is drawn.
        Bytes challenge = b.DeviceChallenge();
        Bytes cmd = AuthorisedUnblock(server.Sign(UnblockMessage(b.serial, challenge)),
                                      SecureUnblock(b.app, block, challenge));
        EXPECT_EQ(b.P(cmd).sw, 0x6982) << "only inside the secure channel";
        // A new challenge is drawn so that the next step does not depend on whether the plain
        // refusal used up the first.
        challenge = b.DeviceChallenge();
        cmd = AuthorisedUnblock(server.Sign(UnblockMessage(b.serial, challenge)),
                                SecureUnblock(b.app, block, challenge));
        ASSERT_EQ(b.S(cmd).sw, 0x9000) << pins[i];
        EXPECT_EQ(b.User().left, b.User().max) << "tries back at the maximum";
        EXPECT_FALSE(b.User().isDefault);
        EXPECT_FALSE(b.card.apps.front().userOk) << "the login ends";
        EXPECT_EQ(b.S(cmd).sw, 0x6984) << "the challenge served once";
        EXPECT_EQ(b.Verify(b.app, 1, pins[i]), 0x9000);
    }
}

TEST(Type2Remote, AuthorisedUnblockRefusesEachAlteredPart)
{
    UnblockServer server, other(Type2Card::CountersignKeyFile());
    ASSERT_NE(server.key, nullptr);
    ASSERT_NE(other.key, nullptr);
    NewerBench b;
    // Eight characters and two leading bytes make 10, padded to one 16-byte block; the cases below
    // rely on this size.
    const Bytes good = NewPinBlock("Fresh123");
    struct Case {
        const char *name;
        // Each case builds its command from the challenge just drawn by the loop and alters one
        // thing, so the status word shows which check refused it.
        std::function<Bytes(NewerBench &, const Bytes &challenge)> command;
        uint16_t sw;
    } cases[] = {
        {"signature with one bit flipped",
         [&](NewerBench &x, const Bytes &ch) {
             Bytes sig = server.Sign(UnblockMessage(x.serial, ch));
             sig[5] ^= 0x01;
             return AuthorisedUnblock(sig, SecureUnblock(x.app, good, ch));
         },
         0x6982},
        {"signature by another key",
         [&](NewerBench &x, const Bytes &ch) {
             return AuthorisedUnblock(other.Sign(UnblockMessage(x.serial, ch)),
                                      SecureUnblock(x.app, good, ch));
         },
         0x6982},
        {"signature over another serial",
         [&](NewerBench &x, const Bytes &ch) {
             return AuthorisedUnblock(server.Sign(UnblockMessage(x.serial + "0", ch)),
                                      SecureUnblock(x.app, good, ch));
         },
         0x6982},
        {"MAC with one bit flipped",
         [&](NewerBench &x, const Bytes &ch) {
             Bytes inner = SecureUnblock(x.app, good, ch);
             // The last byte belongs to the inner MAC. The signature does not cover the inner
             // command and stays valid, so the answer is 6988 and not 6982.
             inner.back() ^= 0x01;
             return AuthorisedUnblock(server.Sign(UnblockMessage(x.serial, ch)), inner);
         },
         0x6988},
        {"block under another key",
         [&](NewerBench &x, const Bytes &ch) {
             // Block and MAC are consistent with each other but made with a key other than
             // SmKey(), so the MAC check is what fails.
             return AuthorisedUnblock(server.Sign(UnblockMessage(x.serial, ch)),
                                      SecureUnblock(x.app, good, ch, host::K("another")));
         },
         0x6988},
        {"application not opened",
         [&](NewerBench &x, const Bytes &ch) {
             // Closing the application does not affect the next case, because the loop opens it
             // again before every command.
             EXPECT_EQ(x.P(Ext(0x28, U16(x.app))).sw, 0x9000);
             return AuthorisedUnblock(server.Sign(UnblockMessage(x.serial, ch)),
                                      SecureUnblock(x.app, good, ch));
         },
         0x6A80},
        {"unknown application",
         [&](NewerBench &x, const Bytes &ch) {
             return AuthorisedUnblock(server.Sign(UnblockMessage(x.serial, ch)),
                                      SecureUnblock(static_cast<uint16_t>(x.app + 7), good, ch));
         },
         0x6A80},
        {"PIN length 0",
         [&](NewerBench &x, const Bytes &ch) {
             Bytes block(16, 0);
             // This is what NewPinBlock would make of an empty PIN: length 0, 00, then the 80 that
             // starts the padding. Only the length is unacceptable.
             block[2] = 0x80;
             return AuthorisedUnblock(server.Sign(UnblockMessage(x.serial, ch)),
                                      SecureUnblock(x.app, block, ch));
         },
         0x6A80},
        {"PIN of 65 characters",
         [&](NewerBench &x, const Bytes &ch) {
             return AuthorisedUnblock(server.Sign(UnblockMessage(x.serial, ch)),
                                      SecureUnblock(x.app, NewPinBlock(std::string(65, '7')), ch));
         },
         0x6A80},
        {"PIN running beyond the block",
         [&](NewerBench &x, const Bytes &ch) {
             Bytes block = good;
             // After the two leading bytes a 16-byte block has room for 14 characters, so 15 is
             // the smallest length that runs past it.
             block[0] = 15;
             return AuthorisedUnblock(server.Sign(UnblockMessage(x.serial, ch)),
                                      SecureUnblock(x.app, block, ch));
         },
         0x6A80},
        {"inner command of another head",
         [&](NewerBench &x, const Bytes &ch) {
             Bytes inner = SecureUnblock(x.app, good, ch);
             // P2 is changed after the MAC was made, so the MAC no longer fits either. The
             // expected 6A80 shows that the head is judged before the MAC.
             inner[3] = 0x00;
             return AuthorisedUnblock(server.Sign(UnblockMessage(x.serial, ch)), inner);
         },
         0x6A80},
        {"outer items in the wrong order",
         [&](NewerBench &x, const Bytes &ch) {
             Bytes inner = SecureUnblock(x.app, good, ch);
             Bytes sig = server.Sign(UnblockMessage(x.serial, ch));
             // Both items are valid in themselves; the card insists on the signature item C0
             // before the command item C1.
             return Ext(0x80, 0x3B, 0x01, 0x06,
                        Cat(Cat({0xC1, 0x00, static_cast<uint8_t>(inner.size())}, inner),
                            Cat({0xC0, 0x00, 0x40}, sig)));
         },
         0x6A80},
        {"challenge of 80 50 instead of the device challenge",
         [&](NewerBench &x, const Bytes &) {
             // The device challenge drawn by the loop is still pending, so the card has one to
             // check against. The signature is over a different value, which gives 6982 rather
             // than the 6984 of a missing challenge.
             Bytes ch = x.Challenge();
             return AuthorisedUnblock(server.Sign(UnblockMessage(x.serial, ch)),
                                      SecureUnblock(x.app, good, ch));
         },
         0x6982},
    };
    // Set once for all cases: a refused command must leave the counter at zero, and this is
    // checked after each one.
    b.User().left = 0;
    for (const auto &c : cases) {
        ASSERT_EQ(b.P(Ext(0x26, Text("APP"))).sw, 0x9000);
        Bytes challenge = b.DeviceChallenge();
        Bytes cmd = c.command(b, challenge);
        EXPECT_EQ(b.S(cmd).sw, c.sw) << c.name;
        EXPECT_EQ(b.User().left, 0) << c.name << ": the PIN stays blocked";
    }
    // Without a device challenge, and with one already used.
    ASSERT_EQ(b.P(Ext(0x26, Text("APP"))).sw, 0x9000);
    // The last case of the loop has used up its device challenge, so none is pending. Signature
    // and MAC are correct for this invented value and 6984 is due to the missing challenge alone.
    Bytes unused(8, 0x11);
    EXPECT_EQ(b.S(AuthorisedUnblock(server.Sign(UnblockMessage(b.serial, unused)),
                                    SecureUnblock(b.app, good, unused)))
                  .sw,
              0x6984);
    Bytes challenge = b.DeviceChallenge();
    // Both commands are built from one challenge before either is sent; the right one fails only
    // because the wrong one went first.
    Bytes wrong = AuthorisedUnblock(server.Sign(UnblockMessage(b.serial, challenge)),
                                    SecureUnblock(b.app, good, challenge, host::K("x")));
    Bytes right = AuthorisedUnblock(server.Sign(UnblockMessage(b.serial, challenge)),
                                    SecureUnblock(b.app, good, challenge));
    EXPECT_EQ(b.S(wrong).sw, 0x6988);
    EXPECT_EQ(b.S(right).sw, 0x6984) << "a refused command used the challenge up";
    EXPECT_EQ(b.User().left, 0);
}

// The key-change record for a challenge: version, X, Y, the signature of the current server key over
// challenge || version || X || Y and the countersignature over that and the first signature.
Bytes KeyChange(const UnblockServer &current, const UnblockServer &countersign, const Bytes &challenge,
                const Bytes &version, const Bytes &xy)
{
    // With a 16-byte challenge the first signature covers 16 + 4 + 64 = 84 bytes and the second
    // 148. The challenge is not in the record, so the card must use the one it issued.
    Bytes data = Cat(Cat(challenge, version), xy);
    Bytes first = current.Sign(data);
    Bytes second = countersign.Sign(Cat(data, first));
    return Cat(Cat(Cat(version, xy), first), second);
}

// The record is 4 + 64 + 64 + 64 = 196 bytes, and the leading zero word brings the data to 200.
Bytes ChangeCommand(const Bytes &record) { return Ext(0x80, 0x3B, 0x04, 0x01, Cat(U32(0), record)); }

TEST(Type2Remote, ServerKeyChangeNeedsBothSignaturesOverThePagesChallenge)
{
    UnblockServer server, countersign(Type2Card::CountersignKeyFile());
    ASSERT_NE(countersign.key, nullptr);
    UnblockServer next(EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2"));
    ASSERT_NE(next.key, nullptr);
    const Bytes version{0x00, 0x00, 0x00, 0x02}, xy = host::Sm2Xy(next.key);
    NewerBench b;
    const Bytes originalKey = b.card.serverKey;
    // A key change needs a 16-byte challenge from command 80 50. It is drawn while a case builds
    // its command, so each use gets a new one.
    auto challenge16 = [&b] {
        CardReply r = b.P({0x80, 0x50, 0x00, 0x00, 0x00, 0x00, 0x10});
        EXPECT_EQ(r.data.size(), 16u);
        return r.data;
    };
    struct Case {
        const char *name;
        std::function<Bytes()> command;
        uint16_t sw;
    } cases[] = {
        {"first signature altered",
         [&] {
             Bytes record = KeyChange(server, countersign, challenge16(), version, xy);
             // The first signature starts at offset 68, after version and key, and the second at
             // 132. The countersignature also covers the first signature, so this change breaks
             // both.
             record[4 + 64 + 3] ^= 0x01;
             return ChangeCommand(record);
         },
         0x6982},
        {"second signature altered",
         [&] {
             Bytes record = KeyChange(server, countersign, challenge16(), version, xy);
             // Here the first signature stays valid, so the refusal proves that the
             // countersignature is really checked.
             record[4 + 64 + 64 + 3] ^= 0x01;
             return ChangeCommand(record);
         },
         0x6982},
        {"signers swapped",
         [&] { return ChangeCommand(KeyChange(countersign, server, challenge16(), version, xy)); }, 0x6982},
        {"new key altered after signing",
         [&] {
             Bytes record = KeyChange(server, countersign, challenge16(), version, xy);
             // Offset 10 lies in X, which follows the four version bytes. Both signatures were
             // made over the original key and no longer match.
             record[10] ^= 0x01;
             return ChangeCommand(record);
         },
         0x6982},
        {"an 8-byte challenge",
         [&] { return ChangeCommand(KeyChange(server, countersign, b.Challenge(), version, xy)); }, 0x6984},
        {"no challenge",
         [&] { return ChangeCommand(KeyChange(server, countersign, Bytes(16, 0), version, xy)); }, 0x6984},
        {"record one byte short",
         [&] {
             Bytes record = KeyChange(server, countersign, challenge16(), version, xy);
             record.pop_back();
             return ChangeCommand(record);
         },
         0x6A80},
        {"leading word not zero",
         [&] {
             Bytes cmd = ChangeCommand(KeyChange(server, countersign, challenge16(), version, xy));
             // The data starts after the seven header bytes, so this is the first byte of the
             // leading word. The signatures do not cover that word and remain valid.
             cmd[7] = 0x01;
             return cmd;
         },
         0x6A80},
    };
    for (const auto &c : cases) {
        Bytes cmd = c.command();
        EXPECT_EQ(b.S(cmd).sw, c.sw) << c.name;
        // A refused record must not be stored even in part, so the held key is compared after each
        // case.
        EXPECT_EQ(b.card.serverKey, originalKey) << c.name;
    }
    Bytes cmd = ChangeCommand(KeyChange(server, countersign, challenge16(), version, xy));
    EXPECT_EQ(b.P(cmd).sw, 0x6982) << "only inside the secure channel";
    // The record is built again with its own challenge, so the accepted change does not rest on
    // what the plain attempt did to the earlier one.
    cmd = ChangeCommand(KeyChange(server, countersign, challenge16(), version, xy));
    ASSERT_EQ(b.S(cmd).sw, 0x9000);
    EXPECT_EQ(b.S(cmd).sw, 0x6984) << "the challenge served once";
    CardReply key = b.S(kReadServerKey);
    ASSERT_EQ(key.sw, 0x9000);
    EXPECT_EQ(key.data, Cat(Cat(version, U32(0)), xy));

    // The new key survives the card file and signs the next unblock; the old one no longer does.
    Type2Card copy;
    ASSERT_TRUE(copy.LoadState(b.card.SaveState()));
    EXPECT_EQ(copy.serverKey, xy);
    // Blocks the user PIN so that the final login can succeed only through an unblock signed by
    // the new key.
    b.User().left = 0;
    Bytes block = NewPinBlock("AfterChange");
    Bytes ch = b.DeviceChallenge();
    EXPECT_EQ(
        b.S(AuthorisedUnblock(server.Sign(UnblockMessage(b.serial, ch)), SecureUnblock(b.app, block, ch))).sw,
        0x6982);
    // The refused attempt used up its challenge, so signature and block have to be made again over
    // another one.
    ch = b.DeviceChallenge();
    EXPECT_EQ(
        b.S(AuthorisedUnblock(next.Sign(UnblockMessage(b.serial, ch)), SecureUnblock(b.app, block, ch))).sw,
        0x9000);
    EXPECT_EQ(b.Verify(b.app, 1, "AfterChange"), 0x9000);
}

} // namespace
} // namespace vt
