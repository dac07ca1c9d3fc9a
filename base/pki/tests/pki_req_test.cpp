// Certificate requests: ours read by the openssl command line, OpenSSL's read
// and verified here, and the fixed shapes of the request info.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

#include "kvbase.h"
#include "pki_test_util.h"

using pkitest::Bytes;
using pkitest::DataFile;
using pkitest::ToHex;

namespace {

// Builds certificate requests, signs them, and checks their bytes, their parsed fields and the
// refusal of damaged ones. ReqInfo produces the unsigned request info, SignedRequest signs it and
// joins the two, and KvP10ParseRequest reads the result back. RSA and P-256 keys come from data
// files, while Sm2Key generates a new pair on each call, so no test can expect fixed SM2 key
// bytes. Where an openssl command is present, the first test also has it verify the requests.
BlkAsymKeyTag Sm2Key()
{
    BlkAsymKeyTag key;
    std::memset(&key, 0, sizeof(key));
    key.algorithm = KV_ASYM_SM2;
    key.byteLen = 32;
    EXPECT_EQ(KvAsymGenKeyPair(&key), KV_OK);
    return key;
}

BlkAsymKeyTag P256Key()
{
    BlkAsymKeyTag key;
    std::memset(&key, 0, sizeof(key));
    pkitest::Tree tree(DataFile("x_p256_p8.der"));
    EXPECT_EQ(PKCS8_parse_prikey(tree.root, &key), KV_OK);
    return key;
}

BlkAsymKeyTag RsaKey()
{
    BlkAsymKeyTag key;
    std::memset(&key, 0, sizeof(key));
    const Bytes der = DataFile("rsa2048_key.der");
    EXPECT_EQ(KvDerDecodePriKey(der.data(), static_cast<uint32_t>(der.size()), &key), KV_OK);
    return key;
}

// Calls the generator twice: a null buffer asks for the size, and the second call fills a buffer
// of that size. The final resize trims to the length the second call reports.
Bytes ReqInfo(const BlkAsymKeyTag &key, const BlkAsymKeyTag *temp, const char *dn)
{
    uint32_t size = 0;
    EXPECT_EQ(KvP10GenRequestInfo(&key, temp, dn, nullptr, &size), KV_OK);
    Bytes out(size);
    EXPECT_EQ(KvP10GenRequestInfo(&key, temp, dn, out.data(), &size), KV_OK);
    out.resize(size);
    return out;
}

// Signs the request info as the token would and assembles the request.
Bytes SignedRequest(const BlkAsymKeyTag &key, const Bytes &info, uint32_t hash)
{
    uint8_t sig[512];
    uint32_t sigLen = sizeof(sig);
    EXPECT_EQ(KvAsymSignMsg(&key, hash, info.data(), static_cast<uint32_t>(info.size()), sig, &sigLen),
              KV_OK);
    uint8_t req[4096];
    uint32_t reqLen = sizeof(req);
    // The signature is passed without its length, which follows from the public key inside info.
    // It stays in the raw form, r || s for a curve key, with no DER step by the caller.
    EXPECT_EQ(KvP10GenRequest(info.data(), static_cast<uint32_t>(info.size()), sig, hash, req, &reqLen),
              KV_OK);
    return Bytes(req, req + reqLen);
}

bool OpensslAccepts(const Bytes &req, const char *extra)
{
    // An array, because mkstemp writes the chosen name over the X's.
    char path[] = "/tmp/kv_req_XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0)
        return false;
    // A short write counts as a failure, and the file is still closed and removed on that path.
    const bool written = write(fd, req.data(), req.size()) == static_cast<ssize_t>(req.size());
    close(fd);
    const std::string cmd =
        std::string("openssl req -inform DER -noout -verify ") + extra + " -in " + path + " >/dev/null 2>&1";
    const bool ok = written && std::system(cmd.c_str()) == 0;
    unlink(path);
    return ok;
}

bool HaveOpenssl() { return std::system("openssl version >/dev/null 2>&1") == 0; }

TEST(ReqTest, OursParseHereAndInOpenssl)
{
    struct Case {
        const char *name;
        BlkAsymKeyTag key;
        uint32_t hash;
        const char *vfyopt;
        const char *alg; // signatureAlgorithm as written
    };
    // An SM2 signature also covers an identity string, so openssl must be told the one the signer
    // used. Each alg pattern ends in 03, the tag of the signature BIT STRING, which pins down
    // whether a NULL follows the OID: 30 0C is 2 + 8 + 2 bytes with it, 30 0A is 2 + 8 without.
    const Case cases[] = {
        {"sm2", Sm2Key(), KV_HASH_SM3, "-vfyopt distid:1234567812345678",
         "30 0C 06 08 2A 81 1C CF 55 01 83 75 05 00 03"},
        {"rsa", RsaKey(), KV_HASH_SHA256, "", "30 0D 06 09 2A 86 48 86 F7 0D 01 01 0B 05 00 03"},
        // ecdsa-with-SHA256 without parameters (RFC 5758).
        {"p256", P256Key(), KV_HASH_SHA256, "", "30 0A 06 08 2A 86 48 CE 3D 04 03 02 03"},
        {"p256 sha384", P256Key(), KV_HASH_SHA384, "", "30 0A 06 08 2A 86 48 CE 3D 04 03 03 03"},
    };
    const char *dn = "CN=Request Test,O=Example,C=CN";
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes req = SignedRequest(c.key, ReqInfo(c.key, nullptr, dn), c.hash);
        EXPECT_NE(ToHex(req).find(c.alg), std::string::npos);
        BlkAsymKeyTag pub;
        char text[256];
        uint32_t size = sizeof(text);
        ASSERT_EQ(
            KvP10ParseRequest(req.data(), static_cast<uint32_t>(req.size()), &pub, nullptr, text, &size),
            KV_OK);
        EXPECT_STREQ(text, dn);
        EXPECT_EQ(pub.algorithm, c.key.algorithm);
        // A size query still parses and verifies.
        uint32_t needed = 0;
        EXPECT_EQ(
            KvP10ParseRequest(req.data(), static_cast<uint32_t>(req.size()), &pub, nullptr, nullptr, &needed),
            KV_OK);
        // The size includes the terminating zero: 30 characters of name make 31.
        EXPECT_EQ(needed, std::strlen(dn) + 1);
        Bytes changed = req;
        // Byte 20 lies in the signed request info, behind at most 11 bytes of headers and version.
        // A flipped bit there breaks either the structure or the signature, so no particular error
        // code is expected.
        changed[20] ^= 0x01;
        EXPECT_NE(KvP10ParseRequest(changed.data(), static_cast<uint32_t>(changed.size()), &pub, nullptr,
                                    text, &size),
                  KV_OK);
        if (HaveOpenssl()) {
            EXPECT_TRUE(OpensslAccepts(req, c.vfyopt));
        }
    }
}

TEST(ReqTest, OpensslRequestsVerifyHere)
{
    const struct {
        const char *file;
        const char *dn;
    } cases[] = {{"x_rsa_req.der", "C=CN,CN=rsa request"}, {"x_sm2_req.der", "C=CN,CN=sm2 request"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.file);
        const Bytes req = DataFile(c.file);
        BlkAsymKeyTag pub, temp;
        char text[256];
        uint32_t size = sizeof(text);
        EXPECT_EQ(KvP10ParseRequest(req.data(), static_cast<uint32_t>(req.size()), &pub, &temp, text, &size),
                  KV_OK);
        EXPECT_STREQ(text, c.dn);
    }
}

TEST(ReqTest, AttributesAndTemporaryKey)
{
    const BlkAsymKeyTag key = Sm2Key();
    const BlkAsymKeyTag temp = Sm2Key();
    const Bytes plain = ReqInfo(key, nullptr, "CN=a");
    ASSERT_GE(plain.size(), 2u);
    // The attributes field is not optional in a request, so an empty [0] must be written even when
    // there is nothing to put in it.
    EXPECT_EQ(ToHex(plain.data() + plain.size() - 2, 2), "A0 00");

    const Bytes withTemp = ReqInfo(key, &temp, "CN=a");
    // The lengths nest: 81 88 is 136 bytes of content, and with its 3-byte header and the 3-byte
    // INTEGER before it that makes 142, the 81 8E of the SEQUENCE.
    const Bytes head = pkitest::Hex("30 81 8E 02 01 01 04 81 88 00 B4 00 00 00 01 00 00");
    const auto at = std::search(withTemp.begin(), withTemp.end(), head.begin(), head.end());
    ASSERT_NE(at, withTemp.end());
    // Three headers or small elements of 3 bytes each come before the 136 bytes, so the equality
    // also shows that the temporary key is the last thing in the request info.
    EXPECT_EQ(withTemp.end() - at, static_cast<long>(9 + 136));
    // The pattern is 17 bytes long, 9 of framing and the first 8 of the content, and x follows
    // directly after it.
    EXPECT_EQ(ToHex(&*(at + 17), 32), ToHex(temp.body.sm2.x, 32));

    // The temporary key comes back from a signed request.
    const Bytes req = SignedRequest(key, withTemp, KV_HASH_SM3);
    BlkAsymKeyTag pub, back;
    char text[64];
    uint32_t size = sizeof(text);
    ASSERT_EQ(KvP10ParseRequest(req.data(), static_cast<uint32_t>(req.size()), &pub, &back, text, &size),
              KV_OK);
    EXPECT_EQ(back.algorithm, KV_ASYM_SM2);
    EXPECT_EQ(0, std::memcmp(back.body.sm2.y, temp.body.sm2.y, 32));
}

TEST(ReqTest, RefusedCombinations)
{
    BlkAsymKeyTag rsa = RsaKey();
    const BlkAsymKeyTag sm2 = Sm2Key();
    uint32_t size = 0;
    // A copy of a valid key with only byteLen changed, so the refusal must come from that size,
    // 192 * 8 = 1536 bits.
    BlkAsymKeyTag odd = rsa;
    odd.byteLen = 192;
    EXPECT_EQ(KvP10GenRequestInfo(&odd, nullptr, "CN=a", nullptr, &size), KV_ERR_PARAM);
    EXPECT_EQ(KvP10GenRequestInfoWithType(2, &rsa, nullptr, "CN=a", nullptr, &size), KV_ERR_PARAM);
    EXPECT_EQ(KvP10GenRequestInfo(&rsa, nullptr, nullptr, nullptr, &size), KV_ERR_PARAM);
    // The signature is filler, as the refusals below concern the pairing of key and hash. The same
    // keys build their request info without error.
    uint8_t sig[512] = {1};
    uint8_t out[4096];
    const struct {
        const BlkAsymKeyTag *key;
        uint32_t hash;
    } cases[] = {{&rsa, 0}, {&sm2, KV_HASH_SHA256}, {&rsa, KV_HASH_SHA3_256}};
    for (const auto &c : cases) {
        const Bytes info = ReqInfo(*c.key, nullptr, "CN=a");
        // size is both input and output, so the capacity has to be set again for each case.
        size = sizeof(out);
        EXPECT_EQ(KvP10GenRequest(info.data(), static_cast<uint32_t>(info.size()), sig, c.hash, out, &size),
                  KV_ERR_PARAM);
    }
}

// The raw signature length KvP10GenRequest reads, for its callers to check
// the signature they hold against.
TEST(ReqTest, SignatureLengthOfTheRequestKey)
{
    // The lengths follow from the keys: 2048 / 8 = 256 for RSA, and two 32-byte numbers for either
    // curve.
    const struct {
        const char *what;
        BlkAsymKeyTag key;
        uint32_t sigLen;
    } cases[] = {{"RSA-2048", RsaKey(), 256}, {"SM2", Sm2Key(), 64}, {"P-256", P256Key(), 64}};
    for (const auto &c : cases) {
        const Bytes info = ReqInfo(c.key, nullptr, "CN=a");
        uint32_t sigLen = 0;
        EXPECT_EQ(KvP10GetSignatureLen(info.data(), static_cast<uint32_t>(info.size()), &sigLen), KV_OK)
            << c.what;
        EXPECT_EQ(sigLen, c.sigLen) << c.what;
        // With the last byte missing, the outer length promises more than the buffer holds.
        EXPECT_NE(KvP10GetSignatureLen(info.data(), static_cast<uint32_t>(info.size() - 1), &sigLen), KV_OK)
            << c.what << ": a cut request info";
    }
    uint32_t sigLen = 0;
    const uint8_t one = 0x30;
    EXPECT_EQ(KvP10GetSignatureLen(nullptr, 1, &sigLen), KV_ERR_PARAM);
    EXPECT_EQ(KvP10GetSignatureLen(&one, 0, &sigLen), KV_ERR_PARAM);
    EXPECT_EQ(KvP10GetSignatureLen(&one, 1, nullptr), KV_ERR_PARAM);
}

TEST(ReqTest, StructureErrors)
{
    const BlkAsymKeyTag key = Sm2Key();
    const Bytes req = SignedRequest(key, ReqInfo(key, nullptr, "CN=a"), KV_HASH_SM3);
    // A fourth element in the outer SEQUENCE.
    ASSERT_EQ(req[1], 0x81);
    // The header is the three bytes 30 81 and one length byte, which the check above confirms, so
    // the content starts at offset 3.
    Bytes inner(req.begin() + 3, req.end());
    inner.push_back(0x05);
    inner.push_back(0x00);
    // The rebuilt header again has a single length byte, so the content must stay below 256 after
    // the two extra bytes.
    ASSERT_LT(inner.size(), 0x100u);
    Bytes extra = {0x30, 0x81, static_cast<uint8_t>(inner.size())};
    extra.insert(extra.end(), inner.begin(), inner.end());
    BlkAsymKeyTag pub;
    char text[64];
    uint32_t size = sizeof(text);
    // An element too many is reported as KV_ERR_BUFFER_TOO_SMALL, though the text buffer itself is
    // large enough for the name.
    EXPECT_EQ(
        KvP10ParseRequest(extra.data(), static_cast<uint32_t>(extra.size()), &pub, nullptr, text, &size),
        KV_ERR_BUFFER_TOO_SMALL);
    EXPECT_EQ(KvP10ParseRequest(req.data(), 0, &pub, nullptr, text, &size), KV_ERR_PARAM);
    // Cuts at every seventh length sample the whole request. Each prefix is shorter than its outer
    // header states, so none may parse.
    for (size_t cut = 1; cut < req.size(); cut += 7) {
        EXPECT_NE(KvP10ParseRequest(req.data(), static_cast<uint32_t>(cut), &pub, nullptr, text, &size),
                  KV_OK);
    }
    // The name CN=a takes 4 characters and a terminator. A capacity of 2 must therefore fail and
    // report 5.
    size = 2;
    EXPECT_EQ(KvP10ParseRequest(req.data(), static_cast<uint32_t>(req.size()), &pub, nullptr, text, &size),
              KV_ERR_BUFFER_TOO_SMALL);
    EXPECT_EQ(size, 5u);
}

} // namespace
