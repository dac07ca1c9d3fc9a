// Key records and the device-signature answer: building, parsing, and the
// malformed answers a card may give.
#include "type1_fake_card.h"

namespace {

using namespace t1;

// Each part has its own fill byte, so a record that swaps x, y and d cannot pass. The values are
// patterns, not a working key pair.
BlkAsymKeyTag Sm2Key()
{
    BlkAsymKeyTag k = {};
    k.algorithm = KV_ASYM_ALG_SM2;
    k.byteLen = 32;
    memset(k.body.sm2.x, 0x11, 32);
    memset(k.body.sm2.y, 0x22, 32);
    memset(k.body.sm2.d, 0x33, 32);
    return k;
}

// n is the modulus length in bytes and must be even, as the five CRT parts take n / 2 bytes each.
// The numbers are patterns that suit record building and parsing only, and no private exponent is
// set.
BlkAsymKeyTag RsaKey(uint32_t n)
{
    BlkAsymKeyTag k = {};
    k.algorithm = KV_ASYM_ALG_RSA;
    k.byteLen = n;
    for (uint32_t i = 0; i < n; ++i)
        k.body.rsa.modulus[i] = (uint8_t)(i + 1);
    // The exponent is 01 00 01, that is 65537; its middle byte stays zero from the initialiser.
    k.body.rsa.pubExpLen = 3;
    k.body.rsa.pubExp[0] = 1;
    k.body.rsa.pubExp[2] = 1;
    // Filled with 0x40 to 0x44 in this order, so two parts exchanged in a record would be seen.
    uint8_t *parts[5] = {k.body.rsa.prime1, k.body.rsa.prime2, k.body.rsa.exponent1, k.body.rsa.exponent2,
                         k.body.rsa.coefficient};
    for (int p = 0; p < 5; ++p)
        memset(parts[p], 0x40 + p, n / 2);
    return k;
}

// len goes in as the room in out and comes back as the record's length. The longest record built
// here, for a 512-byte modulus, takes 520 bytes.
Bytes PubRecord(const BlkAsymKeyTag &k)
{
    uint8_t out[600];
    uint32_t len = sizeof(out);
    EXPECT_EQ(0u, FatBuildPubRecord(&k, out, &len));
    return Bytes(out, out + len);
}

// Works like PubRecord with more room: the private record of a 512-byte modulus takes 4 + 5 * 256
// = 1284 bytes.
Bytes PriRecord(const BlkAsymKeyTag &k)
{
    uint8_t out[1400];
    uint32_t len = sizeof(out);
    EXPECT_EQ(0u, FatBuildPriRecord(&k, out, &len));
    return Bytes(out, out + len);
}

TEST(RecordTest, RecordsRoundTrip)
{
    BlkAsymKeyTag sm2 = Sm2Key();
    Bytes pub = PubRecord(sm2);
    // The two bytes after the first give the size in bits for SM2, 0x0100 being 256, while in the
    // RSA records below they give the modulus length in bytes.
    EXPECT_EQ(Cat(H("00010001"), Cat(Bytes(32, 0x11), Bytes(32, 0x22))), pub);
    EXPECT_EQ(Cat(H("80010001"), Bytes(32, 0x33)), PriRecord(sm2));
    for (uint32_t n : {128u, 256u, 512u}) {
        SCOPED_TRACE(n);
        BlkAsymKeyTag rsa = RsaKey(n);
        Bytes p = PubRecord(rsa);
        // Four bytes of header, the modulus and four bytes of exponent: 136 bytes for a 128-byte
        // modulus.
        ASSERT_EQ(n + 8, p.size());
        EXPECT_EQ(H("02"), Bytes(p.begin(), p.begin() + 1));
        EXPECT_EQ(n, (uint32_t)(p[1] << 8 | p[2]));
        // The three-byte exponent is padded to four with a leading zero. The parser drops that
        // zero again, hence the pubExpLen of 3 below.
        EXPECT_EQ(H("00010001"), Bytes(p.end() - 4, p.end()));
        Bytes q = PriRecord(rsa);
        ASSERT_EQ(4 + 5 * n / 2, q.size());
        EXPECT_EQ(0x85, q[0]);
        BlkAsymKeyTag back = {};
        uint32_t used = 0;
        // Public and private record stand back to back, as key generation answers them. The used
        // count of the first parse is what finds the start of the second.
        Bytes both = Cat(p, q);
        ASSERT_EQ(0u, FatParsePubRecord(both.data(), (uint32_t)both.size(), &back, &used));
        EXPECT_EQ(n + 8, used);
        ASSERT_EQ(0u, FatParsePriRecord(both.data() + used, (uint32_t)both.size() - used, &back));
        EXPECT_EQ(0, memcmp(rsa.body.rsa.modulus, back.body.rsa.modulus, n));
        EXPECT_EQ(3u, back.body.rsa.pubExpLen);
        EXPECT_EQ(0, memcmp(rsa.body.rsa.coefficient, back.body.rsa.coefficient, n / 2));
    }
}

TEST(RecordTest, MalformedRecords)
{
    const Bytes sm2 = PubRecord(Sm2Key());
    const Bytes rsa = PubRecord(RsaKey(128));
    // Lengths sit just beside a limit where they can: 319 bytes is one short of the 5 * 64 a
    // 128-byte modulus needs, and 0x0201 is 513. The two RSA sizes out of range carry enough data,
    // so the size itself is refused, with KV_ERR_GENERAL instead of KV_ERR_T1_REPLY. In the last
    // three rows 82 and a two-byte length introduce d, which may be as long as the modulus (0x80)
    // but not longer (0x81).
    struct Case {
        const char *what;
        Bytes record;
        bool pub;
        KvResult rc;
    } cases[] = {
        {"empty", {}, true, KV_ERR_T1_REPLY},
        {"header only", H("000100"), true, KV_ERR_T1_REPLY},
        {"SM2 cut short", Bytes(sm2.begin(), sm2.end() - 1), true, KV_ERR_T1_REPLY},
        {"SM2 with 384 bits", Cat(H("00018001"), Bytes(96, 1)), true, KV_ERR_T1_REPLY},
        {"RSA of 64 bytes", Cat(H("02004000"), Bytes(68, 1)), true, KV_ERR_GENERAL},
        {"RSA of 513 bytes", Cat(H("02020100"), Bytes(600, 1)), true, KV_ERR_GENERAL},
        {"RSA length past the answer", Bytes(rsa.begin(), rsa.end() - 1), true, KV_ERR_T1_REPLY},
        {"private SM2 cut short", Cat(H("80010001"), Bytes(31, 1)), false, KV_ERR_T1_REPLY},
        {"private RSA cut short", Cat(H("85008000"), Bytes(319, 1)), false, KV_ERR_T1_REPLY},
        {"private RSA d longer than the modulus",
         Cat(H("85008000"
               "820081"),
             Bytes(200, 1)),
         false, KV_ERR_T1_REPLY},
        {"private RSA d past the answer",
         Cat(H("85008000"
               "820080"),
             Bytes(127, 1)),
         false, KV_ERR_T1_REPLY},
        {"private RSA with d",
         Cat(H("85008000"
               "820080"),
             Bytes(128, 1)),
         false, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        BlkAsymKeyTag key = {};
        // The record sits at the end of a buffer: reading past it is caught.
        std::vector<uint8_t> exact(c.record);
        KvResult rc = c.pub ? FatParsePubRecord(exact.data(), (uint32_t)exact.size(), &key, nullptr)
                            : FatParsePriRecord(exact.data(), (uint32_t)exact.size(), &key);
        EXPECT_EQ(c.rc, rc);
    }
}

TEST(RecordTest, DeviceSignatureAnswers)
{
    // An answer is a list of one tag byte, a two-byte big-endian length and the value. In the
    // first row D9 is stepped over by its length and C1 is still found. In the second, C1 00 is
    // too short for a tag and length, which ends the list without an error.
    struct Case {
        const char *what;
        Bytes reply;
        KvResult rc;
        Bytes c0, c1, c2;
    } cases[] = {
        {"three values and an unknown tag",
         H("C00002AABB"
           "D9000101"
           "C10001CC"
           "C2000201 02"),
         0, H("AABB"), H("CC"), H("0102")},
        {"fewer than three bytes left end the list",
         H("C00001AA"
           "C100"),
         0,
         H("AA"),
         {},
         {}},
        {"length past the answer", H("C00003AABB"), KV_ERR_T1_REPLY, {}, {}, {}},
        {"value longer than its buffer", Cat(H("C10009"), Bytes(9, 1)), KV_ERR_T1_SMALL, {}, {}, {}},
        {"empty answer", {}, 0, {}, {}, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        uint8_t c0[8], c1[8], c2[8];
        // The lengths go in as buffer sizes and come back as value lengths. With 8 bytes of room
        // the 9-byte value gives KV_ERR_T1_SMALL.
        uint16_t l0 = sizeof(c0), l1 = sizeof(c1), l2 = sizeof(c2);
        std::vector<uint8_t> reply(c.reply);
        EXPECT_EQ(c.rc,
                  FatParseDevSignature(reply.data(), (uint32_t)reply.size(), c0, &l0, c1, &l1, c2, &l2));
        if (c.rc == 0) {
            // Where a row expects no value the returned length is not used, so the test does not
            // fix what the parser leaves there.
            EXPECT_EQ(c.c0, Bytes(c0, c0 + (c.c0.empty() ? 0 : l0)));
            EXPECT_EQ(c.c1, Bytes(c1, c1 + (c.c1.empty() ? 0 : l1)));
            EXPECT_EQ(c.c2, Bytes(c2, c2 + (c.c2.empty() ? 0 : l2)));
        }
    }
}

class KeyFileTest : public FakeCardTest {};

// The read length depends on the key size, not on the exact record: 0x0108 is 264 = 256 + 8 and
// serves keys up to 256 bytes, 0x0208 is 520 = 512 + 8.
TEST_F(KeyFileTest, PublicKeyReadsByKeySize)
{
    Cache(0x400, 0x400);
    struct Case {
        uint32_t size;
        KvResult rc;
        std::string read;
        Bytes record;
    } cases[] = {
        {32, 0, "80B00000000108", PubRecord(Sm2Key())},
        {128, 0, "80B00000000108", PubRecord(RsaKey(128))},
        {256, 0, "80B00000000108", PubRecord(RsaKey(256))},
        {512, 0, "80B00000000208", PubRecord(RsaKey(512))},
        {64, KV_ERR_SLOT_PARAM, "", {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.size);
        Clear();
        // Answers are used in the order queued: this empty one for the SELECT, the next for the
        // READ BINARY.
        Answer(Bytes{});
        Bytes answer = c.record;
        // Zeros fill the answer up to the length read. An SM2 record has only 68 of the 264 bytes,
        // so the parser has to accept what follows it.
        answer.resize(c.size == 512 ? 520 : 264, 0);
        Answer(answer);
        BlkAsymKeyTag key = {};
        EXPECT_EQ(c.rc, FatCmdReadPubKey(slot_, 0x1001, c.size, &key));
        // An unsupported size is refused before even the SELECT is sent.
        if (c.rc != 0) {
            EXPECT_TRUE(Sent().empty());
            continue;
        }
        ASSERT_EQ(2u, Sent().size());
        EXPECT_EQ(H("00A40000021001"), Sent()[0]);
        EXPECT_EQ(H(c.read), Sent()[1]);
        EXPECT_EQ(c.size, key.byteLen);
    }
}

// Globals, because RecordingSelect is a free function and cannot reach the fixture. A non-zero
// g_selectRc makes the select fail without a command.
KvResult g_selectRc = 0;
std::vector<uint16_t> g_selected;
// The file id is noted even when the select is made to fail. Otherwise the real select runs, so
// its command still appears in Sent.
KvResult RecordingSelect(uint32_t slot, uint16_t fileId)
{
    g_selected.push_back(fileId);
    return g_selectRc ? g_selectRc : FatCmdSelectFile(slot, fileId);
}

TEST_F(KeyFileTest, KeyWritersSelectThroughOnePathAndSendPrivateRecordsWrapped)
{
    Cache(0x400, 0x100);
    FatSetSelectFunction(RecordingSelect);
    g_selected.clear();
    BlkAsymKeyTag rsa = RsaKey(256);
    ASSERT_EQ(0u, FatCmdWritePriKey(slot_, 0x2002, &rsa));
    // 4 + 640 bytes in pieces of 256: three UPDATE BINARY commands, wrapped.
    ASSERT_EQ(4u, Sent().size());
    EXPECT_EQ(H("00A40000022002"), Sent()[0]);
    EXPECT_EQ(H("80D60000000100"), Bytes(Sent()[1].begin(), Sent()[1].begin() + 7));
    // The last piece starts at offset 0x0200 and holds 644 - 512 = 132 bytes, 0x84. The length
    // keeps its three-byte form although it would fit in one.
    EXPECT_EQ(H("80D60200000084"), Bytes(Sent()[3].begin(), Sent()[3].begin() + 7));
    // Index 0, the SELECT, is missing: only the three writes carrying key data are wrapped.
    EXPECT_EQ(std::vector<size_t>({1, 2, 3}), SecureIndexes());

    Clear();
    ASSERT_EQ(0u, FatCmdWritePubKey(slot_, 0x2001, &rsa));
    // One SELECT and two writes, as the 264-byte public record splits into 256 + 8. None of them
    // is wrapped.
    EXPECT_EQ(3u, Sent().size());
    EXPECT_TRUE(SecureIndexes().empty());
    EXPECT_EQ(std::vector<uint16_t>({0x2002, 0x2001}), g_selected);

    // A failing select is returned before anything is written.
    Clear();
    g_selectRc = 0xE0616A82u;
    EXPECT_EQ(0xE0616A82u, FatCmdWritePriKey(slot_, 0x2002, &rsa));
    EXPECT_TRUE(Sent().empty());
    // Left set, it would fail every later select that goes through RecordingSelect.
    g_selectRc = 0;

    // Key generation returns the public record, then the private one.
    Clear();
    BlkAsymKeyTag sm2 = Sm2Key();
    Answer(Cat(PubRecord(sm2), PriRecord(sm2)));
    BlkAsymKeyTag got = {};
    ASSERT_EQ(0u, FatCmdGenKey(slot_, 0x1001, 0x1002, 0x11, 0, &got));
    // d comes from the second record, so it is right only if the parser stepped over exactly the
    // 68 bytes of the public one.
    EXPECT_EQ(0, memcmp(sm2.body.sm2.d, got.body.sm2.d, 32));
    EXPECT_EQ(0, memcmp(sm2.body.sm2.y, got.body.sm2.y, 32));
    Clear();
    // Ten zero bytes in place of a private record are no error: the call succeeds with the public
    // half, and prime1 stays zero. got is cleared first so that nothing of the SM2 key remains in
    // it.
    Answer(Cat(PubRecord(rsa), Bytes(10, 0)));
    got = {};
    ASSERT_EQ(0u, FatCmdGenKey(slot_, 0x1001, 0x1002, 0x11, 0, &got));
    EXPECT_EQ(256u, got.byteLen);
    EXPECT_EQ(0, got.body.rsa.prime1[0]);
}

} // namespace
