// Certificate reading against certificates made by the openssl command line.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "kvbase.h"
#include "pki_test_util.h"

using pkitest::Bytes;
using pkitest::DataFile;
using pkitest::Hex;
using pkitest::ToHex;

namespace {

// Sets the process time zone for a scope. The C library takes up a changed TZ for sure only after
// tzset, so both calls belong together.
struct ZoneGuard {
    explicit ZoneGuard(const char *tz)
    {
        setenv("TZ", tz, 1);
        tzset();
    }
    ~ZoneGuard()
    {
        // Goes back to UTC, the zone SetUp chooses, and not to whatever was set before the guard.
        setenv("TZ", "UTC", 1);
        tzset();
    }
};

// A failure becomes the text "error", so it shows up as a plain mismatch in the caller's
// EXPECT_EQ.
std::string Dn(const uint8_t *p, uint32_t len)
{
    char text[512];
    uint32_t size = sizeof(text);
    if (KvCertParseDn(p, len, text, &size) != KV_OK)
        return "error";
    return text;
}

// KvCertGetParam is given no certificate size and has to rely on the DER header. The buffer is
// zeroed, so the 14 digits of a time are terminated in any case.
std::string Param(const Bytes &cert, EnCertParamTag q)
{
    char text[32] = {0};
    uint32_t size = sizeof(text);
    if (KvCertGetParam(cert.data(), q, reinterpret_cast<uint8_t *>(text), &size) != KV_OK)
        return "error";
    return text;
}

// Extensions are absent from a certificate of this row.
constexpr uint32_t kNoExtensions = 0xFFFFFFFFu;

// Values printed by: openssl x509 -noout -serial -subject -issuer -dates -ext keyUsage
struct CertCase {
    const char *file;
    const char *issuerFile; // nullptr: self-signed
    const char *spkiFile;   // the subject key as openssl -pubkey writes it, or nullptr
    const char *serial;
    const char *subject;
    const char *issuer;
    // Both times are UTC, written YYYYMMDDHHMMSS.
    const char *notBefore;
    const char *notAfter;
    // Bit n stands for KeyUsage bit n of RFC 5280: 0x21 is bits 0 and 5, digitalSignature and
    // keyCertSign.
    uint32_t keyUsage;
    // Comes from the issuer's signature, keyAlg from the subject's key. They differ in the P-256
    // row because an ECDSA signature algorithm does not name a curve.
    uint32_t signAlg;
    uint32_t keyAlg;
};

// The first three rows are self-signed, so subject and issuer are equal; the last is signed by the
// key of the first.
const CertCase kCerts[] = {
    {"x_rsa_cert.der", nullptr, nullptr, "320AC31C08CCD783C3AF720DDB12FF6A46FFFA14",
     "C=CN,O=Test Org,CN=RSA Test CA", "C=CN,O=Test Org,CN=RSA Test CA", "20261212150120", "20361209150120",
     0x21, KV_ASYM_RSA, KV_ASYM_RSA},
    {"x_sm2_cert.der", nullptr, nullptr, "7B21C6AD7CDDFB2092603AD93728410A422DE111",
     "C=CN,O=Test Org,CN=SM2 Test CA", "C=CN,O=Test Org,CN=SM2 Test CA", "20261212150120", "20361209150120",
     0x05, KV_ASYM_SM2, KV_ASYM_SM2},
    {"x_p256_cert.der", nullptr, nullptr, "7659642C097881472E7F0DA3B4377B042A496BEA",
     "C=CN,O=Test Org,CN=P256 Test CA", "C=CN,O=Test Org,CN=P256 Test CA", "20261212150120", "20361209150120",
     0x01, KV_ASYM_ECDSA_NOCURVE, KV_ASYM_SECP256R1},
    // Version 1: no version field, no extensions.
    {"x_v1_cert.der", "x_rsa_cert.der", "x_v1_spki.der", "0A0B0C", "C=CN,CN=v1 user",
     "C=CN,O=Test Org,CN=RSA Test CA", "20261213145334", "20361210145334", kNoExtensions, KV_ASYM_RSA,
     KV_ASYM_RSA},
};

// Some results are in local time, so every test starts from UTC, whatever the zone of the machine.
class CertParseTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        setenv("TZ", "UTC", 1);
        tzset();
    }
};

// Gets an issuer's key out of its certificate without checking that certificate's signature. The
// key is returned by value and does not depend on the bytes passed in.
BlkAsymKeyTag KeyOfCertificate(const Bytes &cert)
{
    BlkCertInfoTag info;
    std::memset(&info, 0, sizeof(info));
    EXPECT_EQ(KvCertParse(cert.data(), static_cast<uint32_t>(cert.size()), nullptr, 1, &info), KV_OK);
    return info.blkPubKey;
}

// Reads each certificate without a key to compare its fields, then again with the issuer's key to
// check the signature, and last with one bit changed.
TEST_F(CertParseTest, FieldsMatchOpenssl)
{
    for (const CertCase &c : kCerts) {
        SCOPED_TRACE(c.file);
        const Bytes cert = DataFile(c.file);
        ASSERT_FALSE(cert.empty());
        BlkCertInfoTag info;
        std::memset(&info, 0, sizeof(info));
        info.u4ParseLevel = 2;
        ASSERT_EQ(KvCertParse(cert.data(), static_cast<uint32_t>(cert.size()), nullptr, 1, &info), KV_OK);
        uint8_t sn[32];
        uint32_t snLen = sizeof(sn);
        ASSERT_EQ(KvCertParseSn(info.pu1SerialNumber, info.u4SerialNumberLen, sn, &snLen), KV_OK);
        const Bytes serial = Hex(c.serial);
        // A serial number whose first byte is 0x80 or more is stored with a leading 00 that
        // openssl does not print. The extra bytes at the front are skipped: with 21 stored and 20
        // printed, skip is 1.
        const uint32_t skip = snLen > serial.size() ? snLen - static_cast<uint32_t>(serial.size()) : 0;
        EXPECT_EQ(ToHex(sn + skip, snLen - skip), ToHex(serial));
        EXPECT_EQ(Dn(info.pu1Subject, info.u4SubjectLen), c.subject);
        EXPECT_EQ(Dn(info.pu1Issuer, info.u4IssuerLen), c.issuer);
        // Missing extensions are no error: the call succeeds and leaves a null pointer with length
        // 0.
        if (c.keyUsage == kNoExtensions) {
            EXPECT_EQ(info.pu1Extensions, nullptr);
            EXPECT_EQ(info.u4ExtensionsLen, 0u);
        } else {
            uint32_t usage = 0;
            ASSERT_NE(info.pu1Extensions, nullptr);
            EXPECT_EQ(KvCertParseKeyUsage(info.pu1Extensions, info.u4ExtensionsLen, &usage), KV_OK);
            EXPECT_EQ(usage, c.keyUsage);
        }
        EXPECT_EQ(info.u4SignAlg, c.signAlg);
        EXPECT_EQ(info.blkPubKey.algorithm, c.keyAlg);
        if (c.spkiFile != nullptr) {
            pkitest::Tree spki(DataFile(c.spkiFile));
            ASSERT_EQ(spki.rv, KV_OK);
            BlkAsymKeyTag expected;
            std::memset(&expected, 0, sizeof(expected));
            ASSERT_EQ(KvDerTreeGetPublicKey(spki.root, &expected), KV_OK);
            // Comparing whole structs works because both were zeroed before they were filled;
            // otherwise unused key bytes and padding could differ.
            EXPECT_EQ(std::memcmp(&expected, &info.blkPubKey, sizeof(expected)), 0);
        }
        EXPECT_EQ(Param(cert, KV_CERT_PARAM_NOT_BEFORE), c.notBefore);
        EXPECT_EQ(Param(cert, KV_CERT_PARAM_NOT_AFTER), c.notAfter);

        // The issuer's key verifies the signature over the bytes as they stand.
        BlkCertInfoTag again;
        std::memset(&again, 0, sizeof(again));
        const BlkAsymKeyTag issuer =
            c.issuerFile == nullptr ? info.blkPubKey : KeyOfCertificate(DataFile(c.issuerFile));
        EXPECT_EQ(KvCertParse(cert.data(), static_cast<uint32_t>(cert.size()), &issuer, 1, &again), KV_OK);
        Bytes changed = cert;
        // The subject pointer leads into the certificate, so the difference is an offset. Changing
        // the low bit of the name's last character, as from A to @, keeps the DER well formed, so
        // the failure is KV_ERR_VERIFY and not a structure error.
        changed[info.pu1Subject - cert.data() + info.u4SubjectLen - 1] ^= 0x01;
        EXPECT_EQ(KvCertParse(changed.data(), static_cast<uint32_t>(changed.size()), &issuer, 1, &again),
                  KV_ERR_VERIFY);
    }
}

// DER element with a short or long length form.
Bytes Tlv(uint8_t tag, const Bytes &content)
{
    Bytes out = {tag};
    // Up to 127 bytes the length is one byte, up to 255 it follows 0x81, and above that two bytes
    // follow 0x82: 300 gives 82 01 2C. Content has to stay below 65536 bytes.
    const size_t n = content.size();
    if (n < 0x80)
        out.push_back(static_cast<uint8_t>(n));
    else if (n < 0x100)
        out.insert(out.end(), {0x81, static_cast<uint8_t>(n)});
    else
        out.insert(out.end(), {0x82, static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)});
    out.insert(out.end(), content.begin(), content.end());
    return out;
}

struct VersionCase {
    const char *name;
    const char *before; // hex put ahead of the serial number
    // EXT has to come last, because hex written after it would be dropped.
    const char *after;  // hex put after the subject key ("EXT": the extensions of x_rsa_cert.der)
    KvResult rv;
    bool extensions;
};

// Rebuilds a certificate around the fields of a version 1 one, with other bytes before and after
// them. The old signature no longer fits, so the parser gets no issuer key.
TEST_F(CertParseTest, VersionFieldAndOptionalFields)
{
    // The encoded number is one less than the version: 02 01 02 means version 3, and "version 3
    // unknown" holds the value 3. Unique identifiers and extensions are refused for version 1
    // only; version 2 with extensions is accepted.
    const VersionCase cases[] = {
        {"v1 absent", "", "", KV_OK, false},
        {"v1 stated", "A0 03 02 01 00", "", KV_OK, false},
        {"v2", "A0 03 02 01 01", "", KV_OK, false},
        {"v3 with extensions", "A0 03 02 01 02", "EXT", KV_OK, true},
        {"v3 without extensions", "A0 03 02 01 02", "", KV_OK, false},
        {"v2 with extensions", "A0 03 02 01 01", "EXT", KV_OK, true},
        {"v2 unique ids", "A0 03 02 01 01", "81 02 00 AA 82 02 00 BB", KV_OK, false},
        {"v3 unique ids then extensions", "A0 03 02 01 02", "81 02 00 AA 82 02 00 BB EXT", KV_OK, true},
        {"version 3 unknown", "A0 03 02 01 03", "", KV_ERR_INVALID_DATA, false},
        {"version not integer", "A0 03 04 01 02", "", KV_ERR_INVALID_DATA, false},
        {"version two bytes", "A0 04 02 02 00 02", "", KV_ERR_INVALID_DATA, false},
        {"version empty", "A0 00", "", KV_ERR_INVALID_DATA, false},
        {"version twice", "A0 06 02 01 02 02 01 02", "", KV_ERR_INVALID_DATA, false},
        {"v1 with extensions", "", "EXT", KV_ERR_INVALID_DATA, false},
        {"v1 with issuer id", "", "81 02 00 AA", KV_ERR_INVALID_DATA, false},
        {"v1 with subject id", "", "82 02 00 BB", KV_ERR_INVALID_DATA, false},
    };
    // The fields of an OpenSSL-made v1 certificate, and the extensions of a v3 one.
    pkitest::Tree v1(DataFile("x_v1_cert.der"));
    pkitest::Tree v3(DataFile("x_rsa_cert.der"));
    ASSERT_EQ(v1.rv, KV_OK);
    ASSERT_EQ(v3.rv, KV_OK);
    Bytes fields;
    // The root's first child is the signed part. Version 1 has no version element, so its children
    // start at the serial number, right where the "before" bytes have to go.
    for (const BlkBerNodeTag *n = v1.root->pChild->pChild; n != nullptr; n = n->pNext) {
        const Bytes one = pkitest::Flat(n);
        fields.insert(fields.end(), one.begin(), one.end());
    }
    const BlkBerNodeTag *ext = v3.root->pChild->pChild;
    // Extensions are the last field of the signed part, so the last child is the one wanted; the
    // tag check below confirms it.
    while (ext->pNext != nullptr)
        ext = ext->pNext;
    ASSERT_EQ(ext->u2Tag, 0xA3);
    const Bytes extensions = pkitest::Flat(ext);
    // Signature algorithm and value follow; they are not checked here.
    Bytes rest = pkitest::Flat(v1.root->pChild->pNext);
    const Bytes value = pkitest::Flat(v1.root->pChild->pNext->pNext);
    rest.insert(rest.end(), value.begin(), value.end());
    for (const VersionCase &c : cases) {
        SCOPED_TRACE(c.name);
        Bytes tbs = Hex(c.before);
        tbs.insert(tbs.end(), fields.begin(), fields.end());
        std::string after = c.after;
        const size_t at = after.find("EXT");
        // Only the text ahead of EXT is hex. "81 02 00 AA 82 02 00 BB EXT" gives eight bytes, then
        // the copied extensions.
        Bytes tail = Hex(after.substr(0, at == std::string::npos ? after.size() : at));
        if (at != std::string::npos)
            tail.insert(tail.end(), extensions.begin(), extensions.end());
        tbs.insert(tbs.end(), tail.begin(), tail.end());
        Bytes body = Tlv(0x30, tbs);
        body.insert(body.end(), rest.begin(), rest.end());
        const Bytes cert = Tlv(0x30, body);
        BlkCertInfoTag info;
        std::memset(&info, 0, sizeof(info));
        info.u4ParseLevel = 2;
        ASSERT_EQ(KvCertParse(cert.data(), static_cast<uint32_t>(cert.size()), nullptr, 1, &info), c.rv);
        // After a refusal there are no fields worth comparing.
        if (c.rv != KV_OK)
            continue;
        // The optional elements around the fields must not shift what is taken for the subject.
        EXPECT_EQ(Dn(info.pu1Subject, info.u4SubjectLen), "C=CN,CN=v1 user");
        EXPECT_EQ(info.pu1Extensions != nullptr, c.extensions);
        if (c.extensions) {
            uint32_t usage = 0;
            EXPECT_EQ(KvCertParseKeyUsage(info.pu1Extensions, info.u4ExtensionsLen, &usage), KV_OK);
            // The same value as in the kCerts row of x_rsa_cert.der, where these extensions come
            // from.
            EXPECT_EQ(usage, 0x21u);
        }
    }
}

// Writes the outer length in four bytes instead of two, which moves everything behind it by two
// bytes. The signed part is unchanged, so the signature must still verify.
TEST_F(CertParseTest, LongFormOuterLengthKeepsPositionsAndSignature)
{
    const Bytes cert = DataFile("x_rsa_cert.der");
    // The rewrite below relies on a four-byte header, 30 82 and two length bytes.
    ASSERT_EQ(cert[1], 0x82);
    Bytes wide = {0x30, 0x84, 0x00, 0x00, cert[2], cert[3]};
    wide.insert(wide.end(), cert.begin() + 4, cert.end());
    BlkCertInfoTag info;
    std::memset(&info, 0, sizeof(info));
    ASSERT_EQ(KvCertParse(wide.data(), static_cast<uint32_t>(wide.size()), nullptr, 1, &info), KV_OK);
    EXPECT_EQ(Dn(info.pu1Subject, info.u4SubjectLen), "C=CN,O=Test Org,CN=RSA Test CA");
    // A copy, because the next call writes to info while it reads the issuer key.
    const BlkAsymKeyTag issuer = info.blkPubKey;
    EXPECT_EQ(KvCertParse(wide.data(), static_cast<uint32_t>(wide.size()), &issuer, 1, &info), KV_OK);
}

TEST_F(CertParseTest, LevelsAndStructureErrors)
{
    const Bytes cert = DataFile("x_rsa_cert.der");
    BlkCertInfoTag info;
    // The filler shows which fields the parser leaves alone. At level 0 it does not write the
    // extension and signature lengths at all, so a caller cannot rely on them there.
    std::memset(&info, 0xEE, sizeof(info));
    info.u4ParseLevel = 0;
    ASSERT_EQ(KvCertParse(cert.data(), static_cast<uint32_t>(cert.size()), nullptr, 1, &info), KV_OK);
    EXPECT_EQ(info.u4ExtensionsLen, 0xEEEEEEEEu);
    EXPECT_EQ(info.u4SignatureLen, 0xEEEEEEEEu);

    // Without the version element (A0 03 02 01 02) the certificate reads as
    // version 1 yet keeps its extensions: refused at every level. Both
    // long-form headers shrink by the element's five bytes.
    ASSERT_EQ(ToHex(cert.data() + 8, 5), "A0 03 02 01 02");
    // The first eight bytes are the two headers, 30 82 and a length each; the version element
    // takes bytes 8 to 12, so copying goes on at 13.
    Bytes v1(cert.begin(), cert.begin() + 8);
    v1.insert(v1.end(), cert.begin() + 13, cert.end());
    // Offsets 2 and 6 are the length bytes of the outer SEQUENCE and of the signed part. Both are
    // treated as one 16-bit number so that a borrow works: 0x0301 less 5 is 0x02FC.
    for (size_t at : {size_t(2), size_t(6)}) {
        const uint32_t n = (uint32_t(v1[at]) << 8 | v1[at + 1]) - 5;
        v1[at] = uint8_t(n >> 8);
        v1[at + 1] = uint8_t(n);
    }
    for (uint32_t level = 0; level < 3; ++level) {
        info.u4ParseLevel = level;
        EXPECT_EQ(KvCertParse(v1.data(), static_cast<uint32_t>(v1.size()), nullptr, 1, &info),
                  KV_ERR_INVALID_DATA);
    }
    EXPECT_EQ(KvCertParse(cert.data(), 0, nullptr, 1, &info), KV_ERR_PARAM);
    // One byte short must fail, but the test leaves open with which error.
    EXPECT_NE(KvCertParse(cert.data(), static_cast<uint32_t>(cert.size() - 1), nullptr, 1, &info), KV_OK);
}

// A 4096-bit RSA key gives 4096 / 8 = 512 signature bytes, which the parser accepts; one byte more
// is refused.
TEST_F(CertParseTest, SignatureSizes)
{
    const Bytes cert = DataFile("x_rsa4096_cert.der");
    BlkCertInfoTag info;
    std::memset(&info, 0, sizeof(info));
    info.u4ParseLevel = 2;
    ASSERT_EQ(KvCertParse(cert.data(), static_cast<uint32_t>(cert.size()), nullptr, 1, &info), KV_OK);
    EXPECT_EQ(info.u4SignatureLen, 512u);
    // Copied out before info is used as output again.
    const BlkAsymKeyTag issuer = info.blkPubKey;
    EXPECT_EQ(KvCertParse(cert.data(), static_cast<uint32_t>(cert.size()), &issuer, 1, &info), KV_OK);
    // The same certificate with a 513-byte signature value.
    pkitest::Tree tree(cert);
    ASSERT_EQ(tree.rv, KV_OK);
    const Bytes tbs = pkitest::Flat(tree.root->pChild), alg = pkitest::Flat(tree.root->pChild->pNext);
    Bytes body = tbs;
    body.insert(body.end(), alg.begin(), alg.end());
    // BIT STRING header with length 0x0202 = 514: the zero byte that counts unused bits and 513
    // bytes of value.
    const Bytes bits = Hex("03 82 02 02 00");
    body.insert(body.end(), bits.begin(), bits.end());
    body.insert(body.end(), 513, 0x5A);
    // Two length bytes are right here, since the body is longer than 513 bytes.
    Bytes big = {0x30, 0x82, static_cast<uint8_t>(body.size() >> 8), static_cast<uint8_t>(body.size())};
    big.insert(big.end(), body.begin(), body.end());
    EXPECT_EQ(KvCertParse(big.data(), static_cast<uint32_t>(big.size()), nullptr, 1, &info),
              KV_ERR_BUFFER_TOO_SMALL);
}

TEST_F(CertParseTest, GetParamSignatureAlgorithmAndErrors)
{
    const Bytes cert = DataFile("x_sm2_cert.der");
    uint8_t out[4];
    uint32_t size = sizeof(out);
    ASSERT_EQ(KvCertGetParam(cert.data(), KV_CERT_PARAM_SIGN_ALG, out, &size), KV_OK);
    // The algorithm comes back as a four-byte number, low byte first, and the size is set to 4.
    EXPECT_EQ(ToHex(out, size), "02 00 00 00");
    size = sizeof(out);
    // 3 is not a parameter the function knows, and it says so with KV_ERR_PARAM.
    EXPECT_EQ(KvCertGetParam(cert.data(), 3, out, &size), KV_ERR_PARAM);
    // Eight bytes whose header claims 0x7FFFFFFF bytes of content. The function has no size
    // argument to compare with, so it has to refuse the claim itself.
    const Bytes huge = Hex("30 84 7F FF FF FF 30 00");
    EXPECT_EQ(KvCertGetParam(huge.data(), KV_CERT_PARAM_SIGN_ALG, out, &size), KV_ERR_INVALID_DATA);
}

// The header 02 03 is removed, but the leading 00 that keeps the number positive stays in the
// output. Callers that want the printed form have to skip it, as FieldsMatchOpenssl does.
TEST_F(CertParseTest, SerialNumberBytesAsStored)
{
    const Bytes sn = Hex("02 03 00 80 01");
    uint8_t out[8];
    uint32_t size = sizeof(out);
    ASSERT_EQ(KvCertParseSn(sn.data(), 5, out, &size), KV_OK);
    EXPECT_EQ(ToHex(out, size), "00 80 01");
    const Bytes notInt = Hex("04 01 00");
    EXPECT_EQ(KvCertParseSn(notInt.data(), 3, out, &size), KV_ERR_INVALID_DATA);
}

struct TimeCase {
    const char *zone;
    // 23 is UTCTime and 24 GeneralizedTime.
    uint16_t tag;
    const char *text;
    KvResult rv;
    // In local time of the zone, unlike the times in CertCase.
    const char *expected;
};

TEST_F(CertParseTest, TimeForms)
{
    // UTCTime has two year digits: 49 means 2049 and 50 means 1950. Seconds may be missing and
    // then count as 00. In POSIX notation CST-8 is eight hours ahead of UTC, so 16:00 on 31
    // December becomes midnight of the new year. Fractions, offsets, non-digits and other tags are
    // refused.
    const TimeCase cases[] = {
        {"UTC", 23, "491231235959Z", KV_OK, "20491231235959"},
        {"UTC", 23, "500101000000Z", KV_OK, "19500101000000"},
        {"UTC", 23, "2001011200Z", KV_OK, "20200101120000"},
        {"UTC", 24, "20301231160000Z", KV_OK, "20301231160000"},
        {"CST-8", 24, "20301231160000Z", KV_OK, "20310101000000"},
        {"UTC", 24, "20301231160000.5Z", KV_ERR_INVALID_DATA, ""},
        {"UTC", 23, "301231160000+0800", KV_ERR_INVALID_DATA, ""},
        {"UTC", 23, "30123116000AZ", KV_ERR_INVALID_DATA, ""},
        {"UTC", 4, "301231160000Z", KV_ERR_INVALID_DATA, ""},
    };
    for (const TimeCase &c : cases) {
        SCOPED_TRACE(std::string(c.zone) + " " + c.text);
        ZoneGuard zone(c.zone);
        BlkBerNodeTag *node = nullptr;
        // Builds a single node from tag and content, so a row needs no DER encoding of its own.
        ASSERT_EQ(KvDerTreeNew(c.tag, reinterpret_cast<const uint8_t *>(c.text),
                               static_cast<uint32_t>(std::strlen(c.text)), &node),
                  KV_OK);
        char out[16] = {0};
        uint32_t size = sizeof(out);
        EXPECT_EQ(X509ParseTime(node, out, &size), c.rv);
        if (c.rv == KV_OK) {
            EXPECT_STREQ(out, c.expected);
        }
        // The node belongs to the test and is freed in every round, including those where parsing
        // is expected to fail.
        KvBerTreeFree(node);
    }
}

TEST_F(CertParseTest, GetParamAnswersUtcWhateverTheZone)
{
    // Any zone other than UTC would do; without one the two answers below would be equal.
    ZoneGuard zone("CST-8");
    const Bytes cert = DataFile("x_rsa_cert.der");
    EXPECT_EQ(Param(cert, KV_CERT_PARAM_NOT_BEFORE), "20261212150120");
    BlkCertInfoTag info;
    std::memset(&info, 0, sizeof(info));
    ASSERT_EQ(KvCertParse(cert.data(), static_cast<uint32_t>(cert.size()), nullptr, 1, &info), KV_OK);
    char local[16];
    uint32_t size = sizeof(local);
    // The same notBefore in local time: 15:01:20 UTC plus eight hours is 23:01:20. The null
    // pointers show that notAfter need not be asked for.
    ASSERT_EQ(KvCertParseValidity(info.pu1Validity, info.u4ValidityLen, local, &size, nullptr, nullptr),
              KV_OK);
    EXPECT_STREQ(local, "20261212230120");
}

} // namespace
