// Distinguished names: DN text to Name and back.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "kvbase.h"
#include "pki/dn.h"
#include "pki_test_util.h"

using namespace pkitest;

namespace {

// DN text of a Name node; the result code goes to *rv.
std::string DnText(const BlkBerNodeTag *name, KvResult *rv)
{
    // The first call passes no buffer and learns the size, terminating zero included. The second
    // call fills a buffer of exactly that size.
    uint32_t size = 0;
    *rv = KvDerTreeGetDnFromSubject(name, nullptr, &size);
    if (*rv != KV_OK)
        return "";
    // The filler 'x' makes a missing terminating zero visible in the check below.
    std::string text(size, 'x');
    *rv = KvDerTreeGetDnFromSubject(name, &text[0], &size);
    if (*rv != KV_OK || size == 0 || text[size - 1] != '\0')
        return "";
    // The zero is dropped so that the string compares equal to plain text.
    text.resize(size - 1);
    return text;
}

std::string RoundTrip(const char *text, Bytes *der)
{
    BlkBerNodeTag *name = nullptr;
    // EXPECT is used because the ASSERT macros need a function that returns void. The test runs on
    // after a failure, so the null check below is needed.
    EXPECT_EQ(KvDerTreeNewSubjectSequence(text, static_cast<uint32_t>(std::strlen(text)), &name), KV_OK);
    if (name == nullptr)
        return "<none>";
    *der = Flat(name);
    KvResult rv = KV_OK;
    // A Name without children is not passed to DnText, because the reader refuses an empty Name
    // with KV_ERR_INVALID_DATA. Here it counts as empty text.
    std::string back = name->pChild == nullptr ? "" : DnText(name, &rv);
    EXPECT_EQ(rv, KV_OK);
    KvBerTreeFree(name);
    return back;
}

TEST(PkiDn, TextToNameAndBack)
{
    // Unknown types are dropped without an error: "cn=Alice" gives an empty Name, and
    // "OID.=x,CN=y" keeps the second pair. The space after a comma becomes part of the next type,
    // so " O" is not found. A plus sign stays in the value, and aliases such as ST and title come
    // back in one fixed short form.
    const struct {
        const char *text;
        const char *back;
        size_t rdns;
    } cases[] = {
        {"CN=Alice,O=Example,C=CN", "CN=Alice,O=Example,C=CN", 3},
        {"ST=Beijing", "S=Beijing", 1},
        {"S=Beijing", "S=Beijing", 1},
        {"stateOrProvinceName=Beijing", "S=Beijing", 1},
        {"cn=Alice", "", 0},
        {"e=x", "E=x", 1},
        {"OID.2.5.4.97=VATCN-123", "OID.2.5.4.97=VATCN-123", 1},
        {"OID.=x,CN=y", "CN=y", 1},
        {"CN=a,b,O=c", "CN=a", 1},
        {"CN=Smith, John", "CN=Smith", 1},
        {"CN=a, O=b", "CN=a", 1},
        {"CN=a+OU=b", "CN=a+OU=b", 1},
        {"CN=x=y\\z", "CN=x=y\\z", 1},
        {"CN=,O=b", "CN=,O=b", 2},
        {"CN=a,", "CN=a", 1},
        {"GN=Li,title=Dr,serialNumber=42", "G=Li,T=Dr,SERIALNUMBER=42", 3},
        {"CN=张三", "CN=张三", 1},
        {"", "", 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        Bytes der;
        EXPECT_EQ(RoundTrip(c.text, &der), c.back);
        Tree tree(der);
        ASSERT_EQ(tree.rv, KV_OK);
        uint32_t count = 0;
        // A null output asks for the number of children. Counting RDNs shows that dropped pairs
        // leave no empty set behind in the Name.
        KvBerTreeGetChildren(tree.root, nullptr, &count);
        EXPECT_EQ(count, c.rdns);
    }
    Bytes der;
    RoundTrip("C=CN", &der);
    EXPECT_EQ(ToHex(der), "30 0D 31 0B 30 09 06 03 55 04 06 0C 02 43 4E"); // UTF8String even for C
}

TEST(PkiDn, SingleRdnAndPairParsing)
{
    BlkBerNodeTag *rdn = nullptr;
    // The value's length is passed separately from its text. In the result, OID and value take 11
    // + 5 = 16 bytes, hence 30 10 inside 31 12.
    ASSERT_EQ(KvDerTreeNewSubject("E", 3, "a@b", &rdn), KV_OK);
    EXPECT_EQ(ToHex(Flat(rdn)), "31 12 30 10 06 09 2A 86 48 86 F7 0D 01 09 01 0C 03 61 40 62");
    KvBerTreeFree(rdn);
    // A single RDN reports an unknown type, where the builder for a whole Name skips it. "OID.1"
    // fails because an OID needs two arcs, and "Cn" because it matches neither accepted spelling.
    for (const char *type : {"", "OID.", "Cn", "OID.1", "OID.x.y"})
        EXPECT_EQ(KvDerTreeNewSubject(type, 1, "v", &rdn), KV_ERR_PARAM) << type;

    // ParseName works through a writable char pointer, so the text is an array and not a literal.
    // The first equals sign ends the type and later ones stay in the value, which makes "a=b" with
    // length 3.
    char text[] = "CN=a=b,O=c";
    char *cursor = text, *type = nullptr, *value = nullptr;
    uint32_t len = 0;
    ASSERT_EQ(kv::pki::ParseName(&cursor, &type, &value, &len), KV_OK);
    EXPECT_STREQ(type, "CN");
    EXPECT_STREQ(value, "a=b");
    EXPECT_EQ(len, 3u);
    ASSERT_EQ(kv::pki::ParseName(&cursor, &type, &value, &len), KV_OK);
    // A null cursor marks that the last pair was taken. Calling once more gives an error, so a
    // loop must test the cursor first.
    EXPECT_EQ(cursor, nullptr);
    EXPECT_EQ(kv::pki::ParseName(&cursor, &type, &value, &len), KV_ERR_INVALID_DATA);
    char noEquals[] = "abc";
    cursor = noEquals;
    EXPECT_EQ(kv::pki::ParseName(&cursor, &type, &value, &len), KV_ERR_INVALID_DATA);
}

TEST(PkiDn, NamesMadeByTheReferenceTool)
{
    const struct {
        const char *file;
        // The index counts siblings from the first field. A request has its version before the
        // subject, hence 1; a version 3 certificate has version, serial number, algorithm, issuer
        // and validity before it, hence 5.
        int subjectIndex; // position of the subject in the signed info
        // The comma in "Ex, Inc" is printed without an escape, so this text does not survive being
        // parsed again: the builder would cut the value at the comma.
        const char *text;
    } cases[] = {
        {"req_utf8.der", 1, "CN=张三,O=示例公司,C=CN"},
        {"req_sm2.der", 1, "CN=Bob,OU=Dev,OU=Ops,O=Ex, Inc"},
        {"cert_rsa.der", 5,
         "C=CN,S=Beijing,L=Haidian,O=Example Org,OU=Unit,CN=Alice Example,E=alice@example.com"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.file);
        Tree tree(DataFile(c.file));
        ASSERT_EQ(tree.rv, KV_OK);
        // The root's first child is the signed info, and that node's first child is where the
        // count of siblings begins.
        const BlkBerNodeTag *subject = tree.root->pChild->pChild;
        for (int i = 0; i < c.subjectIndex; ++i)
            subject = subject->pNext;
        KvResult rv = KV_OK;
        EXPECT_EQ(DnText(subject, &rv), c.text);
        EXPECT_EQ(rv, KV_OK);
        uint32_t size = 0;
        ASSERT_EQ(KvDerTreeGetDnFromSubject(subject, nullptr, &size), KV_OK);
        EXPECT_EQ(size, std::strlen(c.text) + 1);
        // One byte less than needed must be refused, and the needed size must come back in
        // shortSize.
        std::string small(size - 1, 'x');
        uint32_t shortSize = size - 1;
        EXPECT_EQ(KvDerTreeGetDnFromSubject(subject, &small[0], &shortSize), KV_ERR_BUFFER_TOO_SMALL);
        EXPECT_EQ(shortSize, size);
    }
}

// Attribute types whose OIDs have arcs beyond 32 bits print in full: the
// whole name parses, through the tree and through KvCertParseDn.
TEST(PkiDn, TypesWithLongArcs)
{
    // These 20 bytes fill the "06 14" left open at the end of two rows. 69 hex is 105 = 80 + 25,
    // which gives the 2.25 in front.
    const std::string uuidArc = "69 83 F0 9D A7 EB CF DE E0 C7 A1 A7 B2 C0 94 8C C8 F9 D7 76";
    const struct {
        const char *der;
        const char *text;
    } cases[] = {
        {"30 1F 31 1D 30 1B 06 14 ", "OID.2.25.329800735698586629295641978511506172918=foo"},
        {"30 11 31 0F 30 0D 06 06 2A 90 80 80 80 00 0C 03 66 6F 6F", "OID.1.2.4294967296=foo"},
        {"30 11 31 0F 30 0D 06 06 2A 7F 7F 7F 7F 7F 0C 03 66 6F 6F", "OID.1.2.127.127.127.127.127=foo"},
        {"30 2D 31 0C 30 0A 06 03 55 04 03 0C 03 62 61 72 31 1D 30 1B 06 14 ",
         "CN=bar,OID.2.25.329800735698586629295641978511506172918=foo"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        std::string hex = c.der;
        // A trailing space marks a row that stops after the OID header; the arc and the UTF8String
        // "foo" are added here.
        if (hex.back() == ' ')
            hex += uuidArc + " 0C 03 66 6F 6F";
        const Bytes der = Hex(hex);
        Tree tree(der);
        ASSERT_EQ(tree.rv, KV_OK);
        KvResult rv = KV_OK;
        EXPECT_EQ(DnText(tree.root, &rv), c.text);
        EXPECT_EQ(rv, KV_OK);
        char text[256];
        uint32_t size = sizeof(text);
        // This call starts from flat DER instead of a parsed tree and must print the same text.
        ASSERT_EQ(KvCertParseDn(der.data(), static_cast<uint32_t>(der.size()), text, &size), KV_OK);
        EXPECT_STREQ(text, c.text);
    }
}

TEST(PkiDn, MalformedNames)
{
    // The first row is valid: two attributes in one set, with different string types, print with a
    // comma between them, just like separate RDNs. An attribute with one part is invalid data,
    // while one with three parts reports a short buffer, so callers cannot take that code as a
    // request for more room.
    const struct {
        const char *name;
        const char *der;
        KvResult rv;
    } cases[] = {
        {"multi-valued RDN", "30 16 31 14 30 08 06 03 55 04 03 0C 01 61 30 08 06 03 55 04 0B 13 01 62",
         KV_OK},
        {"octet string value", "30 0C 31 0A 30 08 06 03 55 04 03 04 01 61", KV_ERR_INVALID_DATA},
        {"empty name", "30 00", KV_ERR_INVALID_DATA},
        {"empty set", "30 02 31 00", KV_ERR_INVALID_DATA},
        {"sequence instead of set", "30 0C 30 0A 30 08 06 03 55 04 03 0C 01 61", KV_ERR_INVALID_DATA},
        {"one part", "30 07 31 05 30 03 06 01 2A", KV_ERR_INVALID_DATA},
        {"three parts", "30 0E 31 0C 30 0A 06 03 55 04 03 0C 01 61 05 00", KV_ERR_BUFFER_TOO_SMALL},
        {"type not an OID", "30 0A 31 08 30 06 02 01 01 0C 01 61", KV_ERR_INVALID_DATA},
        {"bad UTF-8 value", "30 0C 31 0A 30 08 06 03 55 04 03 0C 01 FF", KV_ERR_INVALID_DATA},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Tree tree(Hex(c.der));
        // The rows are sound as plain BER, so the refusal has to come from the Name reader and not
        // from the tree parser.
        ASSERT_EQ(tree.rv, KV_OK);
        KvResult rv = KV_OK;
        const std::string text = DnText(tree.root, &rv);
        EXPECT_EQ(rv, c.rv);
        if (c.rv == KV_OK) {
            EXPECT_EQ(text, "CN=a,OU=b");
        }
    }
}

TEST(PkiDn, LongValuesGrowTheWorkBuffer)
{
    // The text is 3 + 3000 + 4 + 3000 = 6007 characters, and 3000 = 0BB8 hex also forces two-byte
    // lengths in the DER.
    const std::string value(3000, 'v');
    const std::string text = "CN=" + value + ",OU=" + value;
    Bytes der;
    EXPECT_EQ(RoundTrip(text.c_str(), &der), text);
}

} // namespace
