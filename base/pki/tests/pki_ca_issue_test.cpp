// The local CA and the certificate builder, checked by the openssl command
// line and by our own reader.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

#include "kvbase.h"
#include "pki/ca_local.h"
#include "pki_test_util.h"

using pkitest::Bytes;
using pkitest::DataFile;
using pkitest::ToHex;

namespace {

// The clock hook is a plain function without a context argument, so the chosen time has to reach
// FixedClock through this global.
BlkSysTimeTag g_now;

KvResult FixedClock(BlkSysTimeTag *out)
{
    *out = g_now;
    return KV_OK;
}

// While an object of this type lives, the CA takes its time from FixedClock. The destructor passes
// nullptr to SetClock, so code after the scope does not go on issuing at the chosen date.
struct ClockGuard {
    ClockGuard(uint16_t y, uint16_t m, uint16_t d)
    {
        // Minutes and seconds stay zero from here, so with the hour set to 8 the expected notAfter
        // texts end in 080000.
        std::memset(&g_now, 0, sizeof(g_now));
        g_now.u2Year = y;
        g_now.u2Month = m;
        g_now.u2Day = d;
        g_now.u2Hour = 8;
        kv::ca::SetClock(FixedClock);
    }
    ~ClockGuard() { kv::ca::SetClock(nullptr); }
};

// Reads a private key from a PKCS#8 test file. The checks are EXPECT because gtest's ASSERT macros
// cannot be used in a function that returns a value; a failure is recorded and the test goes on.
BlkAsymKeyTag Pkcs8Key(const char *file)
{
    BlkAsymKeyTag key;
    std::memset(&key, 0, sizeof(key));
    pkitest::Tree tree(DataFile(file));
    EXPECT_EQ(tree.rv, KV_OK);
    EXPECT_EQ(PKCS8_parse_prikey(tree.root, &key), KV_OK);
    return key;
}

// Issues through KvCertConstruct, which is given no issuer: key and name come from the last
// KvCaSetParam. The usage argument is a kind, 1 to 3 in these tests, which the table in
// DatesUsageAndSerial maps to KeyUsage bits. A call that is expected to fail returns empty Bytes.
Bytes Issue(const BlkAsymKeyTag &subject, const char *dn, uint32_t usage, KvResult expect = KV_OK)
{
    uint8_t out[4096];
    uint32_t len = sizeof(out);
    EXPECT_EQ(KvCertConstruct(&subject, dn, 0, usage, out, &len), expect);
    return expect == KV_OK ? Bytes(out, out + len) : Bytes();
}

// Returns the path of a new file, which the caller has to unlink. The path is a writable array
// because mkstemp replaces the X characters in place.
std::string WriteTemp(const Bytes &data)
{
    char path[] = "/tmp/kv_ca_XXXXXX";
    const int fd = mkstemp(path);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
    close(fd);
    return path;
}

// True only if the command exits with status 0; its output is thrown away, so a failing test shows
// just the command it prints itself.
bool Shell(const std::string &cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; }

// Copies of what a test compares. They outlive the certificate, which callers often pass to Read
// as a temporary, while the pointers in BlkCertInfoTag lead into its bytes.
struct Extracted {
    std::string notBefore, notAfter;
    uint8_t notBeforeTag = 0, notAfterTag = 0;
    Bytes serial;
    uint32_t usage = 0;
};

Extracted Read(const Bytes &cert)
{
    Extracted e;
    BlkCertInfoTag info;
    std::memset(&info, 0, sizeof(info));
    // Level 2 makes the parser fill in the extensions, which the key usage below is read from. No
    // issuer key is passed, so the signature is not checked here.
    info.u4ParseLevel = 2;
    EXPECT_EQ(KvCertParse(cert.data(), static_cast<uint32_t>(cert.size()), nullptr, 1, &info), KV_OK);
    // A time is 14 digits, YYYYMMDDHHMMSS, and the assignments to std::string below need a
    // terminator after them.
    char t[16];
    uint32_t size = sizeof(t);
    EXPECT_EQ(KvCertGetParam(cert.data(), KV_CERT_PARAM_NOT_BEFORE, reinterpret_cast<uint8_t *>(t), &size),
              KV_OK);
    e.notBefore = t;
    // The size goes in as capacity and comes back as length, so it is set again before the next
    // call.
    size = sizeof(t);
    EXPECT_EQ(KvCertGetParam(cert.data(), KV_CERT_PARAM_NOT_AFTER, reinterpret_cast<uint8_t *>(t), &size),
              KV_OK);
    e.notAfter = t;
    // The text form hides how a time was encoded, so the tags are taken from the DER: the validity
    // SEQUENCE has notBefore as first child and notAfter as the next.
    pkitest::Tree validity(Bytes(info.pu1Validity, info.pu1Validity + info.u4ValidityLen));
    e.notBeforeTag = static_cast<uint8_t>(validity.root->pChild->u2Tag);
    e.notAfterTag = static_cast<uint8_t>(validity.root->pChild->pNext->u2Tag);
    // These bytes still include the INTEGER's tag and length; the serial check in
    // DatesUsageAndSerial skips them.
    e.serial.assign(info.pu1SerialNumber, info.pu1SerialNumber + info.u4SerialNumberLen);
    EXPECT_EQ(KvCertParseKeyUsage(info.pu1Extensions, info.u4ExtensionsLen, &e.usage), KV_OK);
    return e;
}

// The CA settings are process-wide, so the first expectation holds only if no KvCaSetParam call
// came earlier in the same process.
TEST(CaIssueTest, SettingsOfTheLocalCa)
{
    const BlkAsymKeyTag ca = Pkcs8Key("x_sm2_p8.der");
    Issue(ca, "CN=x", 3, KV_ERR_INCOMPLETE); // nothing set yet
    // "CN=" and 253 letters make 256 characters, the longest name the setter accepts; one more
    // letter makes 257, which it refuses.
    const std::string dn256 = "CN=" + std::string(253, 'a');
    const std::string dn257 = dn256 + "b";
    EXPECT_EQ(KvCaSetParam(&ca, dn257.c_str(), 1000), KV_ERR_PARAM);
    EXPECT_EQ(KvCaSetParam(&ca, dn256.c_str(), 1000), KV_OK);
    Issue(ca, "CN=x", 3, KV_ERR_INCOMPLETE); // 255 characters kept of 256
    const std::string dn40 = "CN=" + std::string(37, 'a');
    // KV_OK from the setter does not mean the CA can issue. The name has 40 characters: with 30 as
    // last argument issuing reports KV_ERR_INCOMPLETE, with 60 it works.
    EXPECT_EQ(KvCaSetParam(&ca, dn40.c_str(), 30), KV_OK);
    Issue(ca, "CN=x", 3, KV_ERR_INCOMPLETE);
    EXPECT_EQ(KvCaSetParam(&ca, dn40.c_str(), 60), KV_OK);
    const Bytes cert = Issue(ca, "CN=x", 3);
    EXPECT_FALSE(cert.empty());
    EXPECT_EQ(KvCertConstruct(&ca, nullptr, 0, 3, nullptr, nullptr), KV_ERR_PARAM);
    // The output's capacity is read from the length.
    uint8_t small[16];
    uint32_t len = sizeof(small);
    // On this error the length comes back as the size needed, which is compared below with the
    // size of the certificate issued above.
    EXPECT_EQ(KvCertConstruct(&ca, "CN=x", 0, 3, small, &len), KV_ERR_BUFFER_TOO_SMALL);
    // SM2 signatures vary by a byte or two in DER.
    EXPECT_NEAR(len, cert.size(), 2);
}

// Certificates of the local CA and of a given issuer certificate pass
// OpenSSL's strict RFC 5280 checks (times, authority key identifier, ECDSA
// algorithm without parameters) under an RSA, an SM2 and a P-256 issuer.
TEST(CaIssueTest, OpensslStrictlyVerifiesWhatIsIssued)
{
    if (!Shell("openssl version")) {
        GTEST_SKIP() << "no openssl command";
    }
    const struct {
        const char *key;
        const char *caCert;
        // Has to spell the subject of caCert, since openssl finds the issuer of a leaf by
        // comparing names.
        const char *dn;
        // Added straight after -x509_strict, hence the leading space. An SM2 signature also covers
        // a signer identifier, and openssl has to be told which one was used.
        const char *vfyopt;
    } issuers[] = {
        {"x_rsa_p8.der", "x_rsa_cert.der", "C=CN,O=Test Org,CN=RSA Test CA", ""},
        {"x_sm2_p8.der", "x_sm2_ca.der", "C=CN,O=Test Org,CN=SM2 Test CA",
         " -vfyopt distid:1234567812345678"},
        {"x_p256_p8.der", "x_p256_ca.der", "C=CN,O=Test Org,CN=P256 Test CA", ""},
    };
    // Each issuer signs for all three key types, once through either path: 3 x 3 x 2 = 18
    // certificates.
    const char *subjects[] = {"x_p256_p8.der", "x_rsa_p8.der", "x_sm2_p8.der"};
    for (const auto &c : issuers) {
        const BlkAsymKeyTag ca = Pkcs8Key(c.key);
        const Bytes caCert = DataFile(c.caCert);
        ASSERT_FALSE(caCert.empty());
        const std::string anchor = WriteTemp(caCert);
        // The -CAfile option reads PEM, so the DER file gets a converted copy beside it; both are
        // removed at the end of the round.
        ASSERT_TRUE(Shell("openssl x509 -inform DER -in " + anchor + " -out " + anchor + ".pem"));
        // Gives the local CA the same key and name as the issuer certificate, so leaves from both
        // paths verify against one anchor. It replaces the settings of the round before.
        ASSERT_EQ(KvCaSetParam(&ca, c.dn, 256), KV_OK);
        for (const char *subjectFile : subjects) {
            const BlkAsymKeyTag subject = Pkcs8Key(subjectFile);
            uint8_t name[128];
            uint32_t nameLen = sizeof(name);
            ASSERT_EQ(KvCertEncodeDn("C=CN,CN=issued here", name, &nameLen), KV_OK);
            uint8_t out[4096];
            uint32_t len = sizeof(out);
            // This path takes an encoded subject name and the issuer certificate itself, while
            // Issue below passes the name as text and relies on the settings.
            ASSERT_EQ(KvCertConstructEx(&ca, caCert.data(), static_cast<uint32_t>(caCert.size()), &subject,
                                        name, nameLen, 2, out, &len),
                      KV_OK);
            const Bytes byCert(out, out + len);
            const Bytes byLocalCa = Issue(subject, "C=CN,CN=issued here", 3);
            for (const Bytes *cert : {&byCert, &byLocalCa}) {
                SCOPED_TRACE(std::string(c.key) + " issues for " + subjectFile +
                             (cert == &byCert ? " (issuer certificate)" : " (local CA)"));
                const std::string leaf = WriteTemp(*cert);
                EXPECT_TRUE(Shell("openssl x509 -inform DER -in " + leaf + " -out " + leaf + ".pem"));
                EXPECT_TRUE(Shell("openssl verify -x509_strict" + std::string(c.vfyopt) + " -CAfile " +
                                  anchor + ".pem " + leaf + ".pem"))
                    << "openssl verify -x509_strict" << c.vfyopt << " -CAfile " << anchor << ".pem " << leaf
                    << ".pem";
                // Our reader checks it with the issuer key too.
                BlkCertInfoTag info;
                std::memset(&info, 0, sizeof(info));
                // Passing the issuer key turns the signature check on; a mismatch would give
                // KV_ERR_VERIFY.
                EXPECT_EQ(KvCertParse(cert->data(), static_cast<uint32_t>(cert->size()), &ca, 1, &info),
                          KV_OK);
                unlink(leaf.c_str());
                unlink((leaf + ".pem").c_str());
            }
        }
        unlink(anchor.c_str());
        unlink((anchor + ".pem").c_str());
    }
}

// The authority key identifier: the issuer certificate's subject key
// identifier when it has one, else SHA-1 of the issuing key.
TEST(CaIssueTest, AuthorityKeyIdentifierNamesTheIssuer)
{
    const BlkAsymKeyTag issuer = Pkcs8Key("x_p256_p8.der");
    const BlkAsymKeyTag subject = Pkcs8Key("x_rsa_p8.der");
    const Bytes caCert = DataFile("x_p256_ca.der");
    // OpenSSL wrote the issuer certificate's identifier, the same 20 bytes.
    BlkCertInfoTag caInfo;
    std::memset(&caInfo, 0, sizeof(caInfo));
    caInfo.u4ParseLevel = 2;
    ASSERT_EQ(KvCertParse(caCert.data(), static_cast<uint32_t>(caCert.size()), nullptr, 1, &caInfo), KV_OK);
    const std::string ext = ToHex(Bytes(caInfo.pu1Extensions, caInfo.pu1Extensions + caInfo.u4ExtensionsLen));
    // The extension's object identifier, then an OCTET STRING of 0x16 = 22 bytes that wraps
    // another of 0x14 = 20 bytes, the identifier itself.
    const size_t at = ext.find("55 1D 0E 04 16 04 14 ");
    ASSERT_NE(at, std::string::npos);
    // The pattern is 7 bytes at three characters each, so the identifier starts 21 characters on.
    // Its 20 bytes take 20 x 2 digits and 19 spaces, 59 characters.
    const std::string keyId = ext.substr(at + 21, 59);

    uint8_t name[64];
    uint32_t nameLen = sizeof(name);
    ASSERT_EQ(KvCertEncodeDn("CN=aki", name, &nameLen), KV_OK);
    uint8_t out[4096];
    uint32_t len = sizeof(out);
    ASSERT_EQ(KvCertConstructEx(&issuer, caCert.data(), static_cast<uint32_t>(caCert.size()), &subject, name,
                                nameLen, 1, out, &len),
              KV_OK);
    // The lengths leave room for the key identifier alone: 0x14 = 20 bytes, with its header 0x16 =
    // 22, with the SEQUENCE header 0x18 = 24. No issuer name or serial number fits in.
    EXPECT_NE(ToHex(out, len).find("55 1D 23 04 18 30 16 80 14 " + keyId), std::string::npos);
    // Without a certificate: SHA-1 of the issuing key's public value.
    uint8_t point[128];
    uint32_t pointLen = sizeof(point);
    ASSERT_EQ(KvDerEncodePubKey(&issuer, point, &pointLen), KV_OK);
    uint8_t sha1[20];
    ASSERT_EQ(KvHashData(KV_HASH_SHA1, point, pointLen, sha1), 20u);
    // The length now holds the size of the first certificate and must be the full capacity again.
    len = sizeof(out);
    // CertConstruct gets the issuer's name but no certificate, so there is no subject key
    // identifier to copy and the hash of the key is used.
    ASSERT_EQ(CertConstruct(&issuer, name, nameLen, &subject, name, nameLen, 1, out, &len), KV_OK);
    EXPECT_NE(ToHex(out, len).find("55 1D 23 04 18 30 16 80 14 " + ToHex(sha1, 20)), std::string::npos);
    // ecdsa-with-SHA256 without parameters, in both places.
    const std::string hex = ToHex(out, len);
    // SEQUENCE length 0x0A = 10 is used up by the identifier, two header bytes and eight of
    // content, so a match proves there are no parameters.
    const std::string alg = "30 0A 06 08 2A 86 48 CE 3D 04 03 02";
    const size_t first = hex.find(alg);
    ASSERT_NE(first, std::string::npos);
    // X.509 states the algorithm inside the signed part and again before the signature; searching
    // from first + 1 finds the second.
    EXPECT_NE(hex.find(alg, first + 1), std::string::npos);
    EXPECT_EQ(hex.find("2A 86 48 CE 3D 04 03 02 05 00"), std::string::npos);
}

TEST(CaIssueTest, DatesUsageAndSerial)
{
    const BlkAsymKeyTag ca = Pkcs8Key("x_sm2_p8.der");
    const BlkAsymKeyTag subject = Pkcs8Key("x_rsa_p8.der");
    ASSERT_EQ(KvCaSetParam(&ca, "CN=Local CA", 256), KV_OK);
    // UTCTime (23) before 2050, GeneralizedTime (24) from 2050, each time by its own year.
    const struct {
        // Certificates run for thirty years, to the same month and day. 29 February 2024 becomes 1
        // March 2054 because 2054 has no such day; 29 February 2020 likewise lands in 2050 and so
        // changes the form of notAfter.
        uint16_t y, m, d;
        const char *notAfter;
        uint8_t notBeforeTag, notAfterTag;
    } dates[] = {
        {2024, 2, 29, "20540301080000", 23, 24},  {2024, 3, 1, "20540301080000", 23, 24},
        {2019, 6, 30, "20490630080000", 23, 23},  {2020, 2, 29, "20500301080000", 23, 24},
        {2049, 12, 31, "20791231080000", 23, 24}, {2050, 1, 1, "20800101080000", 24, 24},
    };
    for (const auto &d : dates) {
        SCOPED_TRACE(d.notAfter);
        // Must be alive while Issue runs. It ends with each round, so the usage and serial checks
        // below run without the fixed clock.
        ClockGuard clock(d.y, d.m, d.d);
        const Extracted e = Read(Issue(subject, "CN=dates", 3));
        EXPECT_EQ(e.notAfter, d.notAfter);
        EXPECT_EQ(e.notBeforeTag, d.notBeforeTag);
        EXPECT_EQ(e.notAfterTag, d.notAfterTag);
    }
    // The reader numbers bits from the top of the BIT STRING: 0x30 has bits 2 and 3 set, giving 4
    // + 8 = 0x0C. The 04 ahead of it counts unused bits. Kind 3 is kinds 1 and 2 together.
    const struct {
        uint32_t kind;
        uint32_t usage;
        const char *value;
    } usages[] = {{1, 0x0C, "03 02 04 30"}, {2, 0x03, "03 02 04 C0"}, {3, 0x0F, "03 02 04 F0"}};
    for (const auto &u : usages) {
        const Bytes cert = Issue(subject, "CN=usage", u.kind);
        EXPECT_EQ(Read(cert).usage, u.usage);
        EXPECT_NE(ToHex(cert).find(u.value), std::string::npos);
    }
    // Equal names, equal serial numbers: MD5 bytes 3, 2, 1, 0 of the Name.
    const Bytes a = Read(Issue(subject, "CN=same", 3)).serial;
    // The kind differs here, 1 against 3, to show that the serial number depends on the name and
    // not on the usage.
    EXPECT_EQ(a, Read(Issue(subject, "CN=same", 1)).serial);
    uint8_t name[64];
    uint32_t nameLen = sizeof(name);
    ASSERT_EQ(KvCertEncodeDn("CN=same", name, &nameLen), KV_OK);
    uint8_t md5[16];
    KvHashData(KV_HASH_MD5, name, nameLen, md5);
    Bytes expected = {md5[3], md5[2], md5[1], md5[0]};
    // A DER INTEGER is minimal and signed: leading zeros go, but one byte stays, then a zero is
    // added if the top bit is set. Bytes 00 00 9A 01 become 9A 01 and then 00 9A 01. In the other
    // order the added zero would be stripped again.
    while (expected.size() > 1 && expected[0] == 0)
        expected.erase(expected.begin());
    if (expected[0] & 0x80)
        expected.insert(expected.begin(), 0);
    // Skips tag and length; with at most five content bytes the length is a single byte.
    EXPECT_EQ(Bytes(a.begin() + 2, a.end()), expected);
    // SM2 issuer: signatureAlgorithm without curve parameters, NULL included.
    EXPECT_NE(ToHex(Issue(subject, "CN=alg", 3)).find("30 0C 06 08 2A 81 1C CF 55 01 83 75 05 00"),
              std::string::npos);
}

TEST(CaIssueTest, IssueWithAGivenKeyPair)
{
    const BlkAsymKeyTag issuer = Pkcs8Key("x_rsa_p8.der");
    const BlkAsymKeyTag subject = Pkcs8Key("x_sm2_p8.der");
    const Bytes caCert = DataFile("x_rsa_cert.der");
    uint8_t name[64];
    uint32_t nameLen = sizeof(name);
    ASSERT_EQ(KvCertEncodeDn("CN=ex", name, &nameLen), KV_OK);
    uint8_t out[4096];
    uint32_t len = sizeof(out);
    ASSERT_EQ(KvCertConstructEx(&issuer, caCert.data(), static_cast<uint32_t>(caCert.size()), &subject, name,
                                nameLen, 2, out, &len),
              KV_OK);
    BlkCertInfoTag info;
    std::memset(&info, 0, sizeof(info));
    ASSERT_EQ(KvCertParse(out, len, &issuer, 1, &info), KV_OK);
    char dn[128];
    uint32_t dnSize = sizeof(dn);
    // No issuer name was passed as text, so this one can only come from the issuer certificate.
    ASSERT_EQ(KvCertParseDn(info.pu1Issuer, info.u4IssuerLen, dn, &dnSize), KV_OK);
    EXPECT_STREQ(dn, "C=CN,O=Test Org,CN=RSA Test CA");
    BlkAsymKeyTag none;
    std::memset(&none, 0, sizeof(none));
    // Full capacity again, so that the refusal is not about the buffer.
    len = sizeof(out);
    EXPECT_EQ(CertConstruct(&none, name, nameLen, &subject, name, nameLen, 1, out, &len), KV_ERR_PARAM);
}

} // namespace
