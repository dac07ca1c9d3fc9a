// DER element builders, flat readers, OIDs, curve signatures and key usage.
#include <gtest/gtest.h>
#include <openssl/asn1.h>
#include <openssl/objects.h>

#include <cstring>
#include <random>

#include "kvbase.h"
#include "pki_test_util.h"

using namespace pkitest;

namespace {

// Four routes must agree for a row: text to DER, DER back to text, a tree node, and the flat
// encoder. The DER strings hold the complete element, so tag 06 and the length byte are compared
// as well as the content.
TEST(PkiDerElements, OidTextAndDer)
{
    // The first two arcs share one subidentifier, 40 * first + second, so "0.39" is 39 = 27 hex
    // and "1.2" is 42 = 2A. Under root 2 the second arc may pass 39: "2.999" is 80 + 999 = 1079 =
    // 8 * 128 + 55, written in groups of seven bits as 88 37.
    const struct {
        const char *text;
        const char *der;
    } cases[] = {
        {"1.2.840.113549.1.1.1", "06 09 2A 86 48 86 F7 0D 01 01 01"},
        {"1.3.132.0.10", "06 05 2B 81 04 00 0A"},
        {"1.2", "06 01 2A"},
        {"2.999", "06 02 88 37"},
        {"2.5.4.3", "06 03 55 04 03"},
        {"0.39", "06 01 27"},
        {"1.2.268435456", "06 06 2A 81 80 80 80 00"},
        {"1.2.2147483647", "06 06 2A 87 FF FF FF 7F"},
        {"2.40.0.3489660927", "06 07 78 00 8C FF FF FF 7F"},
        {"1.2.156.10197.1.301", "06 08 2A 81 1C CF 55 01 82 2D"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        // KvDerOidStr2Hex is given no capacity, and len is 0 on entry, so it serves as an output.
        // The caller has to bring a buffer of the full KV_DER_OID_MAX size.
        uint8_t der[KV_DER_OID_MAX];
        uint32_t len = 0;
        ASSERT_EQ(KvDerOidStr2Hex(c.text, der, &len), KV_OK);
        EXPECT_EQ(ToHex(der, len), ToHex(Hex(c.der)));
        char text[64];
        // No input length is passed here; the reader has to take it from the element's own header.
        ASSERT_EQ(KvDerOidHex2Str(der, text, sizeof(text)), KV_OK);
        EXPECT_STREQ(text, c.text);
        BlkBerNodeTag *node = nullptr;
        ASSERT_EQ(KvDerTreeNewOid(c.text, &node), KV_OK);
        EXPECT_EQ(KvDerOid2Str(node, text, sizeof(text)), KV_OK);
        EXPECT_STREQ(text, c.text);
        EXPECT_EQ(ToHex(NodeBytes(node)), ToHex(Hex(c.der)));
        // For tag 0x06 the flat encoder takes the dotted text, not content bytes. The length
        // 0xFFFF is far beyond the string and the result still matches, so the end of the text
        // comes from its terminating zero. The call finishes before ToHex starts reading flat.
        uint8_t flat[300];
        EXPECT_EQ(ToHex(flat, KvDerEncode(0x06, c.text, 0xFFFF, flat)), ToHex(Hex(c.der)));
    }
}

TEST(PkiDerElements, OidRefusals)
{
    // These rows cover a single arc, empty text, a root above 2, a second arc of 40 under root 1,
    // empty arcs, characters that are not digits, and 2^32. The text side stops at 32-bit arcs,
    // although the reader prints longer ones.
    const char *badText[] = {"1",    "",     "3.1", "1.40",           "1..2",
                             "1.2.", ".1.2", "1.x", "1.2.4294967296", "1.2 .3"};
    for (const char *text : badText) {
        uint8_t der[KV_DER_OID_MAX];
        uint32_t len = 0;
        EXPECT_EQ(KvDerOidStr2Hex(text, der, &len), KV_ERR_INVALID_DATA) << text;
    }
    // A subidentifier must end in a byte without the high bit, which "2A 86" lacks, and must not
    // begin with 80, which would be a padding group of zero bits. Both rules hold for the first
    // subidentifier and for later ones.
    const char *badContent[] = {"2A 86", "", "80 01", "2A 80 01", "2A 80 80 80 80 80 01", "2A 01 80 7F"};
    for (const char *hex : badContent) {
        Bytes content = Hex(hex);
        // The text starts as "x" so that the check for an empty string proves the call cleared it
        // on failure.
        char text[64] = "x";
        EXPECT_EQ(
            KvDerOidHexValue2Str(content.data(), static_cast<uint32_t>(content.size()), text, sizeof(text)),
            KV_ERR_INVALID_DATA)
            << hex;
        EXPECT_STREQ(text, "");
    }
    // These six bytes are 1.2.840.113549. A buffer of 6 has room for five characters and the zero,
    // so the text is cut in the middle of an arc to "1.2.8" and still terminated.
    Bytes content = Hex("2A 86 48 86 F7 0D");
    char small[6];
    EXPECT_EQ(KvDerOidHexValue2Str(content.data(), 6, small, sizeof(small)), KV_ERR_BUFFER_TOO_SMALL);
    EXPECT_STREQ(small, "1.2.8");
    // Arc 2 with a multi-byte first subidentifier reads back as 2.x.
    Bytes arc2 = Hex("81 34 05");
    char text[64];
    // 81 34 is 128 + 52 = 180. Values from 80 up belong to root 2, so 180 - 80 leaves 100; a plain
    // division by 40 would give a root of 4.
    ASSERT_EQ(KvDerOidHexValue2Str(arc2.data(), 3, text, sizeof(text)), KV_OK);
    EXPECT_STREQ(text, "2.100.5");
}

// Arcs wider than any machine word print in full, as `openssl asn1parse`
// prints them.
TEST(PkiDerElements, OidArcsOfAnySize)
{
    // The values follow from the seven-bit groups: in "2A 90 80 80 80 00" the first group is 16
    // with four groups behind it, so 16 * 2^28 = 2^32. In the row starting with 82 the
    // subidentifier is 2 * 2^63 + 80, and taking off the 80 for root 2 leaves 2^64.
    const struct {
        const char *content;
        const char *text;
    } cases[] = {
        {"69 83 F0 9D A7 EB CF DE E0 C7 A1 A7 B2 C0 94 8C C8 F9 D7 76",
         "2.25.329800735698586629295641978511506172918"},
        {"2A 90 80 80 80 00", "1.2.4294967296"},
        {"2A 90 80 80 80 80 00", "1.2.549755813888"},
        {"2A 8F FF FF FF 7F", "1.2.4294967295"},
        {"82 80 80 80 80 80 80 80 80 50 07", "2.18446744073709551616.7"},
        {"2B 06 01 04 01 84 80 80 80 80 80 80 80 80 80 80 80 80 80 00",
         "1.3.6.1.4.1.1267650600228229401496703205376"},
        {"2A 83 93 F2 E4 F3 A0 C6 BA BB BD A4 80 80 80 00", "1.2.1000000000000000000000000000000"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        const Bytes content = Hex(c.content);
        char text[128];
        ASSERT_EQ(
            KvDerOidHexValue2Str(content.data(), static_cast<uint32_t>(content.size()), text, sizeof(text)),
            KV_OK);
        EXPECT_STREQ(text, c.text);
        // One byte short of the text: cut, and said so.
        const uint32_t fit = static_cast<uint32_t>(std::strlen(c.text));
        // The capacity counts the terminating zero, so strlen of the text is too small by exactly
        // that byte.
        EXPECT_EQ(KvDerOidHexValue2Str(content.data(), static_cast<uint32_t>(content.size()), text, fit),
                  KV_ERR_BUFFER_TOO_SMALL);
    }
    // A huge arc does not cost more than the text it could fill.
    Bytes huge(100000, 0xFF);
    // 2A stands for 1.2, and the other 99999 bytes form one arc: FF continues it and the final 7F
    // ends it. The content is well formed, so the expected result is a short buffer and not
    // invalid data.
    huge[0] = 0x2A;
    huge.back() = 0x7F;
    char text[64];
    EXPECT_EQ(KvDerOidHexValue2Str(huge.data(), static_cast<uint32_t>(huge.size()), text, sizeof(text)),
              KV_ERR_BUFFER_TOO_SMALL);
}

// Random OIDs of many long arcs print as OpenSSL prints them.
TEST(PkiDerElements, OidTextAgreesWithOpenssl)
{
    // The fixed seed gives the same OIDs on each run, so a failure can be repeated.
    std::mt19937 rng(8);
    for (int round = 0; round < 300; ++round) {
        // The second byte is a placeholder for the length, filled in once the content is known. At
        // most 6 * 14 = 84 content bytes are made, which stays below 128 and fits the one-byte
        // length form.
        Bytes der = {0x06, 0x00};
        const int arcs = 1 + static_cast<int>(rng() % 6);
        for (int a = 0; a < arcs; ++a) {
            const int groups = 1 + static_cast<int>(rng() % 14);
            for (int g = 0; g < groups; ++g) {
                uint8_t b = static_cast<uint8_t>(rng() & 0x7F);
                if (g == 0 && b == 0 && groups > 1)
                    b = 1; // no padded subidentifier
                // The high bit marks that more groups follow, so it is set on a subidentifier's
                // groups except the last.
                der.push_back(static_cast<uint8_t>(b | (g + 1 < groups ? 0x80 : 0)));
            }
        }
        der[1] = static_cast<uint8_t>(der.size() - 2);
        const unsigned char *p = der.data();
        ASN1_OBJECT *obj = d2i_ASN1_OBJECT(nullptr, &p, static_cast<long>(der.size()));
        ASSERT_NE(obj, nullptr) << ToHex(der);
        char theirs[512];
        // The last argument 1 asks for dotted numbers. With 0, OpenSSL would print a name for an
        // OID it knows, and the comparison would fail.
        ASSERT_GT(OBJ_obj2txt(theirs, sizeof(theirs), obj, 1), 0);
        ASN1_OBJECT_free(obj);
        char ours[512];
        // The two header bytes are skipped because this reader wants bare content, unlike
        // KvDerOidHex2Str.
        ASSERT_EQ(KvDerOidHexValue2Str(der.data() + 2, der[1], ours, sizeof(ours)), KV_OK) << ToHex(der);
        EXPECT_STREQ(ours, theirs) << ToHex(der);
    }
}

TEST(PkiDerElements, TypedBuilders)
{
    // Empty input is passed as a null pointer with length 0, which the builder must accept as the
    // number zero.
    const auto big = [](const char *hex) {
        Bytes in = Hex(hex);
        BlkBerNodeTag *node = nullptr;
        EXPECT_EQ(
            KvDerTreeNewBigInt(in.empty() ? nullptr : in.data(), static_cast<uint32_t>(in.size()), &node),
            KV_OK);
        return ToHex(NodeBytes(node));
    };
    // Leading zeros are stripped first, then one is put back because 80 has its high bit set and
    // would read as -128. Input that is all zeros keeps a single 00, since an INTEGER needs at
    // least one content byte.
    EXPECT_EQ(big("00 00 80"), "02 02 00 80");
    EXPECT_EQ(big("00 00"), "02 01 00");
    EXPECT_EQ(big(""), "02 01 00");
    EXPECT_EQ(big("7F"), "02 01 7F");
    const auto integer = [](uint32_t v) {
        BlkBerNodeTag *node = nullptr;
        EXPECT_EQ(KvDerTreeNewInteger(v, &node), KV_OK);
        return ToHex(NodeBytes(node));
    };
    EXPECT_EQ(integer(0), "02 01 00");
    // Four bytes of FF would read as -1, so the unsigned value takes a fifth byte.
    EXPECT_EQ(integer(0xFFFFFFFF), "02 05 00 FF FF FF FF");
    EXPECT_EQ(integer(0x10000), "02 03 01 00 00");

    BlkBerNodeTag *node = nullptr;
    const uint8_t ab[] = {0xAB};
    ASSERT_EQ(KvDerTreeNewBitString(ab, 1, &node), KV_OK);
    // The builder puts the count of unused bits, 00, before the data, so one byte of input gives a
    // content length of 2.
    EXPECT_EQ(ToHex(NodeBytes(node)), "03 02 00 AB");
    ASSERT_EQ(KvDerTreeNewUtc("260101000000Z", &node), KV_OK);
    EXPECT_EQ(node->u2Tag, 0x17);
    EXPECT_EQ(node->u4Length, 13u);
    // KvDerTreeFree takes the address of the pointer and clears it, while KvBerTreeFree takes the
    // pointer itself and leaves the caller's variable as it was.
    KvDerTreeFree(&node);
    EXPECT_EQ(node, nullptr);
    // With null content the length 99 is ignored and an empty element results. The flat encoder
    // differs: it refuses a null pointer with a nonzero length.
    ASSERT_EQ(KvDerTreeNew(0x04, nullptr, 99, &node), KV_OK);
    EXPECT_EQ(ToHex(NodeBytes(node)), "04 00");
    ASSERT_EQ(KvDerTreeNewSet(&node), KV_OK);
    EXPECT_EQ(node->u1HeadLen, 2);
    EXPECT_EQ(ToHex(NodeBytes(node)), "31 00");
}

TEST(PkiDerElements, ParentHelpers)
{
    BlkBerNodeTag *first = nullptr, *second = nullptr;
    ASSERT_EQ(KvDerTreeNewNull(&first), KV_OK);
    ASSERT_EQ(KvDerTreeNewInteger(5, &second), KV_OK);
    BlkBerNodeTag *const firstBefore = first;
    // 0x04 lacks the constructed bit 0x20 that 0x30 and 0xA0 carry, so it cannot hold children.
    // The refusal must come before any linking, because the caller still owns both nodes and uses
    // them again below.
    EXPECT_EQ(KvDerTreeNewParent2(0x04, &second, &first), KV_ERR_PARAM);
    EXPECT_EQ(first, firstBefore);
    EXPECT_EQ(first->pNext, nullptr);
    // The parent replaces the node in the last argument, with the old first as its first child and
    // second behind it. The variable second is cleared because its node now belongs to the tree.
    ASSERT_EQ(KvDerTreeNewParent2(0x30, &second, &first), KV_OK);
    EXPECT_EQ(second, nullptr);
    EXPECT_EQ(KvDerTreeNewParent(0x04, &first), KV_ERR_PARAM);
    ASSERT_EQ(KvDerTreeNewParent(0xA0, &first), KV_OK);
    // NULL takes 2 bytes and INTEGER 5 takes 3, hence 30 05; the wrapper holds those 5 plus a
    // 2-byte header, hence A0 07.
    EXPECT_EQ(ToHex(NodeBytes(first)), "A0 07 30 05 05 00 02 01 05");
}

TEST(PkiDerElements, FlatEncoder)
{
    // A tag above one byte needs its low five bits set in the first byte as a marker: 9F has them,
    // 01 in 0x0130 does not. In 0x9F81 the second byte has the continuation bit, which would call
    // for a third tag byte that the 16-bit form cannot carry.
    const struct {
        const char *name;
        uint32_t tag;
        const char *content;
        const char *expected; // "" for a refusal
    } cases[] = {
        {"bit string", 0x03, "AB", "03 02 00 AB"},   {"integer zeros", 0x02, "00 00 7F", "02 01 7F"},
        {"integer sign", 0x02, "80", "02 02 00 80"}, {"integer zero", 0x02, "00 00", "02 01 00"},
        {"high tag", 0x9F21, "01", "9F 21 01 01"},   {"high tag without marker", 0x0130, "01", ""},
        {"tag number too large", 0x9F81, "01", ""},  {"tag above 16 bits", 0x10000, "01", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Bytes content = Hex(c.content);
        uint8_t out[64];
        // The return value is the number of bytes written, header included, and 0 means refusal,
        // which matches the empty expected string.
        const uint32_t n = KvDerEncode(c.tag, content.data(), static_cast<uint32_t>(content.size()), out);
        EXPECT_EQ(ToHex(out, n), ToHex(Hex(c.expected)));
    }
    uint8_t out[8];
    EXPECT_EQ(KvDerEncode(0x04, nullptr, 1, out), 0u);
    // An OCTET STRING of length 0 is refused here even with a valid pointer, although the tree
    // builder can write 04 00. The NULL type below is accepted with no content.
    EXPECT_EQ(KvDerEncode(0x04, "x", 0, out), 0u);
    EXPECT_EQ(KvDerEncode(0x05, nullptr, 0, out), 2u);

    for (uint32_t len : {200u, 70000u}) { // every length uses the general length form
        // The 8 spare bytes leave room for the header, which pushes the content up when output and
        // input are the same buffer.
        Bytes big(len + 8, 0x5A);
        const uint32_t n = KvDerEncode(0x04, big.data(), len, big.data()); // in place
        // 200 is above 127, so it needs 81 C8 after the tag, 3 bytes in all. 70000 is 01 11 70
        // hex, so it needs 83 and three length bytes, 5 in all.
        const uint32_t head = len < 256 ? 3 : 5;
        ASSERT_EQ(n, len + head);
        EXPECT_EQ(ToHex(big.data(), head), len < 256 ? "04 81 C8" : "04 83 01 11 70");
        EXPECT_EQ(big[n - 1], 0x5A);
    }
}

TEST(PkiDerElements, FlatReaders)
{
    // A SEQUENCE of 5 bytes is followed by an empty OCTET STRING of 2, so there is a next element
    // to step onto.
    Bytes der = Hex("30 03 02 01 05 04 00");
    uint16_t tag = 0;
    uint32_t len = 0, head = 0;
    ASSERT_EQ(KvDerGetTagAndLen(der.data(), 7, &tag, &len, &head), KV_OK);
    EXPECT_EQ(tag, 0x30);
    EXPECT_EQ(len, 3u);
    EXPECT_EQ(head, 2u);
    EXPECT_EQ(KvDerGetTagAndLen(der.data(), 0, &tag, &len, &head), KV_ERR_PARAM);
    // Four bytes hold the full header but not the 3 value bytes it promises, so the reader checks
    // the value against the input as well.
    EXPECT_EQ(KvDerGetTagAndLen(der.data(), 4, &tag, &len, &head), KV_ERR_INVALID_DATA);

    const uint8_t *cursor = der.data();
    uint32_t remaining = 7;
    // A wrong tag must leave cursor and remaining as they were; the next call succeeds from the
    // same place. This lets a caller probe for an optional element.
    EXPECT_EQ(KvDerSkipTlv(&cursor, &remaining, 0x04), KV_ERR_INVALID_DATA);
    ASSERT_EQ(KvDerSkipTlv(&cursor, &remaining, 0x30), KV_OK);
    EXPECT_EQ(remaining, 2u);
    ASSERT_EQ(KvDerSkipTlv(&cursor, &remaining, 0x04), KV_OK);
    EXPECT_EQ(remaining, 0u);

    // The first content byte counts unused bits at the end, and these are cleared: with count 4,
    // FF FF reads as FF F0. The count must be at most 7, must be 0 when no data follows, and must
    // be present.
    const struct {
        const char *der;
        KvResult rv;
        const char *value;
    } bits[] = {
        {"03 02 07 80", KV_OK, "80"},
        {"03 03 04 FF FF", KV_OK, "FF F0"},
        {"03 01 00", KV_OK, ""},
        {"03 02 08 80", KV_ERR_INVALID_DATA, ""},
        {"03 01 01", KV_ERR_INVALID_DATA, ""},
        {"03 00", KV_ERR_INVALID_DATA, ""},
        {"04 02 00 80", KV_ERR_INVALID_DATA, ""},
    };
    for (const auto &c : bits) {
        SCOPED_TRACE(c.der);
        Bytes in = Hex(c.der);
        uint8_t out[8];
        // On entry size is the capacity, on return the number of data bytes without the count
        // byte.
        uint32_t size = sizeof(out);
        ASSERT_EQ(KvDerGetBitString2(in.data(), static_cast<uint32_t>(in.size()), out, &size), c.rv);
        if (c.rv == KV_OK) {
            EXPECT_EQ(ToHex(out, size), ToHex(Hex(c.value)));
        }
    }
}

TEST(PkiDerElements, CurveSignatures)
{
    // Raw to DER: the high bit of r asks for a sign byte.
    Bytes raw(64, 0x11);
    raw[0] = 0x80;
    uint32_t size = 0;
    // A null output asks for the size alone, and the second call then fills a buffer of that size.
    ASSERT_EQ(KvDerEncodeSm2Signature(raw.data(), 64, nullptr, &size), KV_OK);
    Bytes der(size);
    ASSERT_EQ(KvDerEncodeSm2Signature(raw.data(), 64, der.data(), &size), KV_OK);
    // r takes 2 + 33 bytes with its sign byte and s takes 2 + 32, together 69 = 45 hex.
    EXPECT_EQ(ToHex(der.data(), 5), "30 45 02 21 00");
    uint8_t back[64];
    uint32_t backLen = sizeof(back);
    ASSERT_EQ(KvDerDecodeSm2Signature(der.data(), size, back, &backLen), KV_OK);
    EXPECT_EQ(Bytes(back, back + 64), raw);

    // Raw input is r and s of equal length, so an odd or zero length cannot be split.
    EXPECT_EQ(KvDerEncodeEccSignature(raw.data(), 63, nullptr, &size), KV_ERR_INVALID_DATA);
    EXPECT_EQ(KvDerEncodeEccSignature(raw.data(), 0, nullptr, &size), KV_ERR_INVALID_DATA);
    Bytes huge(2 * (KV_DER_ECC_MAX_COMPONENT + 1), 1);
    EXPECT_EQ(KvDerEncodeEccSignature(huge.data(), static_cast<uint32_t>(huge.size()), nullptr, &size),
              KV_ERR_INVALID_DATA);
    // All bytes FF at the longest allowed component is the largest case, since both numbers also
    // need a sign byte.
    Bytes p521(2 * KV_DER_ECC_MAX_COMPONENT, 0xFF);
    ASSERT_EQ(KvDerEncodeEccSignature(p521.data(), static_cast<uint32_t>(p521.size()), nullptr, &size),
              KV_OK);

    // With no curve given, the shorter number is padded to the longer. In the first row r loses
    // its sign byte and is FF, s has three bytes, so r becomes 00 00 FF.
    const struct {
        const char *name;
        const char *der;
        KvResult rv;
        const char *raw;
    } decode[] = {
        {"padded to the longer", "30 09 02 02 00 FF 02 03 01 02 03", KV_OK, "00 00 FF 01 02 03"},
        {"trailing ignored", "30 08 02 01 01 02 01 02 05 00", KV_OK, "01 02"},
        {"not a sequence", "31 06 02 01 01 02 01 02", KV_ERR_INVALID_DATA, ""},
        {"one integer", "30 03 02 01 01", KV_ERR_INVALID_DATA, ""},
        {"empty integer", "30 05 02 00 02 01 01", KV_ERR_INVALID_DATA, ""},
        {"wrong inner tag", "30 06 04 01 01 02 01 02", KV_ERR_INVALID_DATA, ""},
    };
    for (const auto &c : decode) {
        SCOPED_TRACE(c.name);
        Bytes in = Hex(c.der);
        uint8_t out[140];
        uint32_t outLen = sizeof(out);
        ASSERT_EQ(KvDerDecodeEccSignature(in.data(), static_cast<uint32_t>(in.size()), out, &outLen), c.rv);
        if (c.rv == KV_OK) {
            EXPECT_EQ(ToHex(out, outLen), ToHex(Hex(c.raw)));
        }
    }
    // A component longer than any curve is refused.
    Bytes longInt = {0x30, 0x47, 0x02, 0x43};
    longInt.insert(longInt.end(), 0x43, 0x01);
    longInt.insert(longInt.end(), {0x02, 0x01, 0x01});
    uint8_t out[300];
    uint32_t outLen = sizeof(out);
    EXPECT_EQ(KvDerDecodeEccSignature(longInt.data(), static_cast<uint32_t>(longInt.size()), out, &outLen),
              KV_ERR_INVALID_DATA);

    // r with 31 significant bytes comes back behind one zero byte.
    Bytes shortR(64, 0x22);
    shortR[0] = 0;
    ASSERT_EQ(KvDerEncodeSm2Signature(shortR.data(), 64, nullptr, &size), KV_OK);
    // r loses its sign byte and its leading zero, so this signature takes 69 bytes where the first
    // took 71.
    der.resize(size);
    ASSERT_EQ(KvDerEncodeSm2Signature(shortR.data(), 64, der.data(), &size), KV_OK);
    // A capacity of 63 is one short. The call then stores the needed 64 in backLen, so the same
    // variable serves for the retry below.
    backLen = 63;
    EXPECT_EQ(KvDerDecodeSm2Signature(der.data(), size, back, &backLen), KV_ERR_BUFFER_TOO_SMALL);
    EXPECT_EQ(backLen, 64u);
    ASSERT_EQ(KvDerDecodeSm2Signature(der.data(), size, back, &backLen), KV_OK);
    EXPECT_EQ(Bytes(back, back + 64), shortR);
    EXPECT_EQ(KvDerDecodeSm2Signature(der.data(), 0, back, &backLen), KV_ERR_PARAM);

    uint8_t padded[8];
    uint32_t paddedLen = sizeof(padded);
    const uint8_t rs[] = {0x01, 0x02};
    // The first argument is the length per component: the two halves 01 and 02 are moved to the
    // right end of 4 bytes each. Halves longer than that are refused below rather than cut.
    ASSERT_EQ(innerPaddingEccSignature(4, rs, 2, padded, &paddedLen), KV_OK);
    EXPECT_EQ(ToHex(padded, paddedLen), "00 00 00 01 00 00 00 02");
    EXPECT_EQ(innerPaddingEccSignature(0, rs, 2, padded, &paddedLen), KV_ERR_PARAM);
    EXPECT_EQ(innerPaddingEccSignature(1, padded, 4, padded, &paddedLen), KV_ERR_INVALID_DATA);
}

TEST(PkiDerElements, SignatureOfACertificate)
{
    // P-256 signature in a BIT STRING is padded to the curve's 32 bytes.
    const Bytes sig = Hex("30 06 02 01 01 02 01 02");
    BlkBerNodeTag *bits = nullptr;
    ASSERT_EQ(KvDerTreeNewBitString(sig.data(), static_cast<uint32_t>(sig.size()), &bits), KV_OK);
    uint8_t out[200];
    uint32_t len = sizeof(out);
    ASSERT_EQ(KvDerTreeGetSignature(bits, KV_ASYM_SECP256R1, out, &len), KV_OK);
    EXPECT_EQ(len, 64u);
    // r fills bytes 0 to 31 and s bytes 32 to 63, right-aligned, so the values sit in the last
    // byte of their half.
    EXPECT_EQ(out[31], 1);
    EXPECT_EQ(out[63], 2);
    // len was overwritten with the result length, so it is set back to the capacity before the
    // next call.
    len = sizeof(out);
    // Without a curve there is no fixed width, and one byte per number remains. For RSA, below,
    // the BIT STRING's data comes back unchanged, because it is not a pair of integers.
    ASSERT_EQ(KvDerTreeGetSignature(bits, KV_ASYM_ECDSA_NOCURVE, out, &len), KV_OK);
    EXPECT_EQ(ToHex(out, len), "01 02");
    len = sizeof(out);
    ASSERT_EQ(KvDerTreeGetSignature(bits, KV_ASYM_RSA, out, &len), KV_OK);
    EXPECT_EQ(ToHex(out, len), ToHex(sig));
    KvBerTreeFree(bits);
}

TEST(PkiDerElements, KeyUsage)
{
    // Bit n of the BIT STRING, counted from the high end of the first byte, becomes 1 << n. A0 80
    // sets bits 0, 2 and 8, which gives 1 + 4 + 100 hex = 105. The optional critical flag 01 01 FF
    // shifts the value from second to third place in the extension.
    const struct {
        const char *name;
        const char *der;
        KvResult rv;
        uint32_t usage;
    } cases[] = {
        {"digitalSignature", "A3 10 30 0E 30 0C 06 03 55 1D 0F 04 05 03 03 07 80 00", KV_OK, 0x1},
        {"critical, two bytes", "A3 13 30 11 30 0F 06 03 55 1D 0F 01 01 FF 04 05 03 03 07 A0 80", KV_OK,
         0x105},
        {"other extension only", "A3 0D 30 0B 30 09 06 03 55 1D 13 04 02 30 00", KV_OK, 0xDEAD},
        {"no extensions", "A3 00", KV_OK, 0xDEAD},
        {"wrong tag", "A2 00", KV_ERR_INVALID_DATA, 0},
        {"value not an octet string", "A3 0D 30 0B 30 09 06 03 55 1D 0F 03 02 07 80", KV_ERR_INVALID_DATA, 0},
        {"three value bytes", "A3 11 30 0F 30 0D 06 03 55 1D 0F 04 06 03 04 00 01 02 03",
         KV_ERR_BUFFER_TOO_SMALL, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Tree tree(Hex(c.der));
        ASSERT_EQ(tree.rv, KV_OK);
        // The marker 0xDEAD shows that a missing key usage extension returns KV_OK and leaves the
        // output alone. A caller therefore has to set its own default first.
        uint32_t usage = 0xDEAD;
        ASSERT_EQ(KvDerTreeGetKeyUsage(tree.root, &usage), c.rv);
        if (c.rv == KV_OK) {
            EXPECT_EQ(usage, c.usage);
        }
    }
}

} // namespace
