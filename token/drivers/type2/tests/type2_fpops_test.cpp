// Fingerprint operations with dialogs switched off: the confirmation steps
// run without a window against scripted token answers.
#include "kvslotdialog.h"
#include "type2_drv_fake.h"
#include "type2_host.h"

#include <openssl/hmac.h>

namespace {

using namespace t2;

// Drives verification, login with a cached value, enrolment, listing and deletion without windows,
// and compares the exact bytes sent to the token. Each test queues the token's answers in the
// order the driver will ask for them, so one command more or less shifts all later answers. Try
// counters, the finger list and cached values outlive a single call; Clear between steps lets an
// empty Sent() prove that a result came from there. kQuery is the poll that fetches the state of a
// started operation.
const Bytes kQuery = H("FF FF FF FF 14 05 00 00");

// An alias field of 16 bytes.
Bytes Str16(const std::string &s)
{
    Bytes b(s.begin(), s.end());
    // Pads a short alias with zeros and cuts a long one to 16 bytes.
    b.resize(16, 0);
    return b;
}

class FpOpsTest : public DrvFakeTest {
protected:
    void SetUp() override
    {
        DrvFakeTest::SetUp();
        UiBridgeStart(UI_MODE_OFF, 0, nullptr);
        profile_->blkType2Param15[0] = 30, profile_->blkType2Param15[1] = 7;
        profile_->blkType2Param16[0] = 20, profile_->blkType2Param16[1] = 8;
        // Goes out high byte first near the end of the enrolment record: 01 02, followed by 00 1E,
        // the 30 set above.
        profile_->u4Type2WordA = 0x0102;
        profile_->u4PinCacheMode = 0;
        ctx_ = Open();
        app_ = OpenApp(ctx_, "APP", 0x0001);
    }
    // The commands sent, by their first bytes.
    std::vector<std::string> Heads(size_t n = 3)
    {
        std::vector<std::string> out;
        for (const Bytes &b : Sent())
            out.push_back(Hex(Bytes(b.begin(), b.begin() + std::min(n, b.size()))));
        return out;
    }
    Type2DrvContext *ctx_ = nullptr;
    uint32_t app_ = 0;
};

TEST_F(FpOpsTest, VerifyTakesASecondAttemptAfterAWrongFinger)
{
    Script({{H("00 05 00 05 00"), 0x9000}, // information: 5 of 5
            {{}, 0x90E0},
            {{}, 0x90F0},
            {H("01 00 04"), 0x9000}, // first finger: no match, 4 left
            {{}, 0x90E1},
            {H("00"), 0x9000}}); // second finger matches
    EXPECT_EQ(0u, ops_.DrvFpVerify(slot_, app_, 6, 2, nullptr, nullptr));
    std::vector<std::string> expected = {"80 57 01", "80 57 03", "FF FF FF",
                                         "FF FF FF", "80 57 03", "FF FF FF"};
    // The whole order is compared: the second attempt starts with 80 57 03 at once, without
    // reading the information again.
    EXPECT_EQ(expected, Heads());
    EXPECT_EQ("SSSSSS", Paths());
    EXPECT_EQ(Hex(kQuery), Hex(Sent()[2]));
    uint32_t maxTries = 0, left = 0, isDefault = 0;
    Clear();
    EXPECT_EQ(0u, ops_.DrvGetPinInfo(slot_, app_, 6, &maxTries, &left, &isDefault));
    EXPECT_EQ(5u, left) << "back to the maximum";
    EXPECT_TRUE(Sent().empty());
}

TEST_F(FpOpsTest, WrongFingerOnTheLastAttemptAndTheTokensEnds)
{
    // The code for a wrong finger does not carry the tries left: 3 left gives 63CF, not 63C3, and
    // only a count of 0 gives 63C0. A status without a meaning of its own, such as 6A80, ends like
    // a cancel.
    struct Case {
        const char *what;
        uint16_t sw;
        Bytes data;
        KvResult expected;
    } cases[] = {
        {"no match", 0x9000, H("01 00 03"), 0xE06163CFu},
        {"blocked", 0x9000, H("01 00 00"), 0xE06163C0u},
        {"time-out on the token", 0x6FF9, {}, 0xE0603008u},
        {"cancelled on the token", 0x6FF8, {}, 0xE0603007u},
        {"another failure", 0x6A80, {}, 0xE0603007u},
    };
    for (const Case &c : cases) {
        Clear();
        Script({{H("00 05 00 05 00"), 0x9000}, {{}, 0x90E0}, {c.data, c.sw}});
        ctx_->cache->apps[0].state = 0; // information read afresh each time
        // The flag goes from every record, whichever one holds APP. Were it left set, the next
        // case would skip 80 57 01 and the scripted try counters would answer the verify command
        // instead.
        for (Type2AppRecord &r : ctx_->cache->apps)
            r.state &= ~KV_T2_APP_FP_INFO;
        EXPECT_EQ(c.expected, ops_.DrvFpVerify(slot_, app_, 6, 1, nullptr, nullptr)) << c.what;
    }
}

TEST_F(FpOpsTest, CachedValueFromTheLongFormIsAcceptedLater)
{
    profile_->u4PinCacheMode = 2;
    Bytes value = H("A1 A2 A3 A4 A5 A6 A7 A8 B1 B2 B3 B4 B5 B6 B7 B8 C1 C2 C3 C4 C5 C6 C7 C8");
    // The last answer is 27 bytes: three bytes of result, then the 24-byte value, which alone
    // reaches the caller.
    Script({{H("00 05 00 05 00"), 0x9000}, {{}, 0x90E0}, {Cat(H("00 00 00"), value), 0x9000}});
    uint8_t out[64];
    uint32_t len = sizeof(out);
    ASSERT_EQ(0u, ops_.DrvFpVerify(slot_, app_, 6, 1, out, &len));
    ASSERT_EQ(24u, len);
    EXPECT_EQ(Hex(value), Hex(Bytes(out, out + 24)));
    EXPECT_EQ(0x02, Sent()[1][3]) << "the form with P2 2 asks for the value";

    Clear();
    Bytes random = Fill(16, 0x77);
    Script({{random, 0x9000}, {{}, 0x9000}});
    ASSERT_EQ(0u, ops_.DrvFpVerifyCached(slot_, app_, 6, out, 24));
    ASSERT_EQ(2u, Sent().size());
    uint8_t mac[32];
    unsigned macLen = 0;
    // The key is the whole 24-byte value and the message the token's 16 random bytes. The command
    // carries just the first 8 bytes of the value and the first half of the MAC, so its length is
    // 4 + 8 + 16 = 28 (1C).
    HMAC(EVP_sha256(), value.data(), 24, random.data(), 16, mac, &macLen);
    Bytes expected = Cat(Cat(H("80 57 0D 00 1C 00 01 01 03"), Bytes(value.begin(), value.begin() + 8)),
                         Bytes(mac, mac + 16));
    EXPECT_EQ(Hex(expected), Hex(Sent()[1]));
}

// A value the token no longer knows is dropped from the cache at its first
// refusal, so no later login sends it again; other answers keep it.
TEST_F(FpOpsTest, RefusedCachedValueIsClearedFromTheCache)
{
    profile_->u4PinCacheMode = 2;
    struct Case {
        uint16_t sw;
        KvResult expected;
        bool cleared;
    } cases[] = {
        {0x6A83, 0xE060300Du, true},
        {0x6A8C, 0xE060300Du, true},
        {0x6300, 0xE06163C0u, false},
        {0x9000, 0u, false},
    };
    const Bytes stored(KV_T2_PIN_RECORD_SIZE, 0x5A);
    uint8_t value[24];
    memset(value, 0x5A, sizeof(value));
    for (const Case &c : cases) {
        SCOPED_TRACE(c.sw);
        // Stored anew for each case, since the case before may have cleared it.
        ASSERT_EQ(0u, ops_.DrvCachePinSet(slot_, app_, 6, stored.data()));
        Clear();
        Script({{Fill(16, 0x77), 0x9000}, {{}, c.sw}});
        EXPECT_EQ(c.expected, ops_.DrvFpVerifyCached(slot_, app_, 6, value, 24));
        EXPECT_EQ(2u, Sent().size());
        uint8_t record[KV_T2_PIN_RECORD_SIZE];
        // Filled with a third pattern, so zeros found afterwards were written by the read and are
        // not left over.
        memset(record, 0xEE, sizeof(record));
        ASSERT_EQ(0u, ops_.DrvCachePinGet(slot_, app_, 6, 2, record));
        EXPECT_EQ(Hex(c.cleared ? Bytes(sizeof(record), 0) : stored),
                  Hex(Bytes(record, record + sizeof(record))));
    }
}

TEST_F(FpOpsTest, EnrolmentSendsTheRecordAndFollowsTheProgress)
{
    Script({{{}, 0x90E0}, {{}, 0x90E3}, {{}, 0x90EA}, {H("00"), 0x9000}});
    EXPECT_EQ(0u, ops_.DrvFpRegister(slot_, app_, 6, 3, 0, "a finger alias that is long"));
    ASSERT_EQ(4u, Sent().size());
    Bytes alias = Bytes((const uint8_t *)"a finger alias t", (const uint8_t *)"a finger alias t" + 16);
    // The alias is cut to 16 bytes, giving a length of 4 + 16 + 4 = 24 (18).
    EXPECT_EQ(Hex(Cat(Cat(H("80 57 02 01 18 00 01 01 03"), alias), H("01 02 00 1E"))), Hex(Sent()[0]));

    Clear();
    Script({{{}, 0x90E0}, {H("00"), 0x9000}});
    EXPECT_EQ(0u, ops_.DrvFpRegister(slot_, app_, 7, 4, 0x12345, "x"));
    EXPECT_EQ(Hex(H("80 57 02 00 1A 00 01 00 04")), Hex(Bytes(Sent()[0].begin(), Sent()[0].begin() + 9)));
    // Of 0x12345 only the low 16 bits are sent, as 23 45; these two bytes raise the length from 18
    // to 1A.
    EXPECT_EQ(Hex(H("01 02 00 1E 23 45")), Hex(Bytes(Sent()[0].end() - 6, Sent()[0].end())));
}

TEST_F(FpOpsTest, ListsAliasesAndRefusals)
{
    // One group of two fingers: index 2 "left", index 5 "right".
    Bytes left = Str16("left"), right = Str16("right");
    Bytes group = Cat(Cat(H("01 02"), left), Cat(H("05"), right));
    Script({{Cat(Bytes{uint8_t(group.size())}, group), 0x9000}});
    uint8_t map[10];
    uint32_t n = 1;
    // Room for one finger is too little for two: the call fails but sets n to 2 and keeps the
    // list, so the repeat needs no command.
    EXPECT_EQ(0xE060300Cu, ops_.DrvFpEnum(slot_, app_, 6, map, &n));
    EXPECT_EQ(2u, n);
    EXPECT_EQ(0u, ops_.DrvFpEnum(slot_, app_, 6, map, &n)) << "the list is kept for the user fingerprint";
    EXPECT_EQ(2, map[0]);
    EXPECT_EQ(5, map[1]);
    char alias[32];
    uint32_t len = sizeof(alias);
    EXPECT_EQ(0u, ops_.DrvFpGetAlias(slot_, app_, 6, 5, alias, &len));
    EXPECT_EQ("right", std::string(alias, len));
    uint8_t record[233];
    EXPECT_EQ(0u, ops_.DrvFpEnumAlias(slot_, app_, 6, record));
    EXPECT_EQ(2, record[12]);
    EXPECT_EQ(5, record[17 + 22]);
    // Entries are 22 bytes apart from offset 17, so the second has its index at 39 and its alias
    // at 40.
    EXPECT_STREQ("right", (const char *)record + 17 + 22 + 1);
    EXPECT_EQ(1u, Sent().size());

    Clear();
    uint8_t value[23] = {};
    len = sizeof(alias);
    EXPECT_EQ(KV_T2_ERR_ARG, ops_.DrvFpVerifyCached(slot_, app_, 6, value, 23));
    // An index out of range (10) and one missing from the list (4) give the same error, both
    // without asking the token.
    EXPECT_EQ(KV_T2_ERR_NOT_OPEN, ops_.DrvFpGetAlias(slot_, app_, 6, 10, alias, &len));
    EXPECT_EQ(KV_T2_ERR_NOT_OPEN, ops_.DrvFpGetAlias(slot_, app_, 6, 4, alias, &len));
    EXPECT_EQ(KV_T2_ERR_ARG, ops_.DrvFpVerify(slot_, app_, 5, 1, nullptr, nullptr));
    EXPECT_EQ(KV_T2_ERR_ARG, ops_.DrvFpEnum(slot_, app_, 1, map, &n));
    EXPECT_EQ(KV_T2_ERR_NOT_OPEN, ops_.DrvFpUnregister(slot_, 9, 6, 1));
    EXPECT_TRUE(Sent().empty());

    // Deleting a finger drops the kept list.
    Script({{{}, 0x9000}, {Cat(Bytes{18}, Cat(H("01 02"), left)), 0x9000}});
    EXPECT_EQ(0u, ops_.DrvFpUnregister(slot_, app_, 6, 5));
    // n is both capacity and result, so it is set back to the size of map before the list is read
    // again.
    n = 10;
    EXPECT_EQ(0u, ops_.DrvFpEnum(slot_, app_, 6, map, &n));
    EXPECT_EQ(1u, n);
}

} // namespace
