// PKCS#7 data and signed data: ours read by `openssl cms`, OpenSSL's read here.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

#include "kvbase.h"
#include "pki_test_util.h"

using pkitest::Bytes;
using pkitest::DataFile;

namespace
{

BlkAsymKeyTag Pkcs8Key(const char *file)
{
    BlkAsymKeyTag key;
    std::memset(&key, 0, sizeof(key));
    pkitest::Tree tree(DataFile(file));
    EXPECT_EQ(PKCS8_parse_prikey(tree.root, &key), KV_OK);
    return key;
}

Bytes Encode(uint32_t keyAlg, uint32_t hash, const std::string &content, const Bytes &cert, const Bytes &sig)
{
    uint8_t *out = nullptr;
    uint32_t len = 0;
    EXPECT_EQ(KvP7EncodeSignedData(keyAlg, hash, reinterpret_cast<const uint8_t *>(content.data()),
                                   static_cast<uint32_t>(content.size()), cert.data(),
                                   sig.empty() ? nullptr : sig.data(), static_cast<uint32_t>(sig.size()), &out, &len),
              KV_OK);
    Bytes result(out, out + len);
    KvMemFree(reinterpret_cast<void **>(&out));
    return result;
}

Bytes Sign(const BlkAsymKeyTag &key, uint32_t hash, const std::string &msg)
{
    uint8_t sig[512];
    uint32_t len = sizeof(sig);
    EXPECT_EQ(KvAsymSignMsg(&key, hash, reinterpret_cast<const uint8_t *>(msg.data()),
                            static_cast<uint32_t>(msg.size()), sig, &len),
              KV_OK);
    return Bytes(sig, sig + len);
}

struct Decoded {
    KvResult rv = KV_OK;
    std::string content;
    uint32_t contentSize = 0;
    Bytes certs;
    uint32_t count = 0, keyAlg = 99, hash = 99;
    Bytes sig;
};

Decoded Decode(const Bytes &p7)
{
    Decoded d;
    uint8_t content[256], certs[8192], sig[512];
    uint32_t contentSize = sizeof(content), certsSize = sizeof(certs), sigSize = sizeof(sig);
    d.rv = KvP7DecodeSignedData(p7.data(), static_cast<uint32_t>(p7.size()), content, &contentSize, certs, &certsSize,
                                &d.count, &d.keyAlg, &d.hash, sig, &sigSize);
    if (d.rv == KV_OK) {
        d.content.assign(reinterpret_cast<char *>(content), contentSize);
        d.contentSize = contentSize;
        d.certs.assign(certs, certs + certsSize);
        d.sig.assign(sig, sig + sigSize);
    }
    return d;
}

std::string HexOf(const Bytes &b)
{
    return pkitest::ToHex(b);
}

TEST(P7SignedTest, OursIsAcceptedByOpensslCms)
{
    const Bytes cert = DataFile("x_rsa_cert.der");
    const BlkAsymKeyTag key = Pkcs8Key("x_rsa_p8.der");
    const std::string msg = "content signed on the token";
    const Bytes p7 = Encode(KV_ASYM_RSA, KV_HASH_SHA256, msg, cert, Sign(key, KV_HASH_SHA256, msg));
    const Decoded d = Decode(p7);
    ASSERT_EQ(d.rv, KV_OK);
    EXPECT_EQ(d.content, msg);
    EXPECT_EQ(d.certs, cert);
    EXPECT_EQ(d.count, 1u);
    EXPECT_EQ(d.keyAlg, KV_ASYM_RSA);
    EXPECT_EQ(d.hash, KV_HASH_SHA256);
    if (std::system("openssl version >/dev/null 2>&1") != 0) {
        GTEST_SKIP() << "no openssl command";
    }
    char path[] = "/tmp/kv_p7_XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, p7.data(), p7.size()), static_cast<ssize_t>(p7.size()));
    close(fd);
    const std::string cmd = std::string("openssl cms -verify -noverify -binary -inform DER -in ") + path +
                            " -out " + path + ".out >/dev/null 2>&1";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    EXPECT_EQ(pkitest::ReadFile(std::string(path) + ".out"), Bytes(msg.begin(), msg.end()));
    unlink(path);
    unlink((std::string(path) + ".out").c_str());
}

TEST(P7SignedTest, OpensslSignedDataDecodes)
{
    const Decoded d = Decode(DataFile("p7_openssl_noattr.der"));
    ASSERT_EQ(d.rv, KV_OK);
    EXPECT_EQ(d.content, "signed by openssl");
    EXPECT_EQ(d.certs, DataFile("x_rsa_cert.der"));
    BlkCertInfoTag info;
    std::memset(&info, 0, sizeof(info));
    ASSERT_EQ(KvCertParse(d.certs.data(), static_cast<uint32_t>(d.certs.size()), nullptr, 1, &info), KV_OK);
    EXPECT_EQ(KvAsymVerifySignatureMsg(&info.blkPubKey, 1, d.hash, reinterpret_cast<const uint8_t *>(d.content.data()),
                                       static_cast<uint32_t>(d.content.size()), d.sig.data(),
                                       static_cast<uint32_t>(d.sig.size())),
              KV_OK);
    // Signed attributes are not read.
    EXPECT_EQ(Decode(DataFile("p7_openssl_attr.der")).rv, KV_ERR_PARAM);
}

TEST(P7SignedTest, Sm2UsesTheNationalOidsAndRawSignature)
{
    const Bytes cert = DataFile("x_sm2_cert.der");
    const BlkAsymKeyTag key = Pkcs8Key("x_sm2_p8.der");
    const std::string msg = "sm2 content";
    const Bytes sig = Sign(key, KV_HASH_SM3, msg);
    ASSERT_EQ(sig.size(), 64u);
    const Bytes p7 = Encode(KV_ASYM_SM2, KV_HASH_SM3, msg, cert, sig);
    EXPECT_NE(HexOf(p7).find("2A 81 1C CF 55 06 01 04 02 02"), std::string::npos);
    EXPECT_NE(HexOf(p7).find("2A 81 1C CF 55 06 01 04 02 01"), std::string::npos);
    const Decoded d = Decode(p7);
    ASSERT_EQ(d.rv, KV_OK);
    EXPECT_EQ(d.sig, sig);
    EXPECT_EQ(d.keyAlg, KV_ASYM_SM2);
    uint32_t type = 0;
    EXPECT_EQ(KvP7GetDataType(p7.data(), static_cast<uint32_t>(p7.size()), &type), KV_ERR_INVALID_DATA);
}

TEST(P7SignedTest, DetachedAndUnsignedForms)
{
    const Bytes cert = DataFile("x_rsa_cert.der");
    // Neither signature nor content: one certificate, nothing else.
    Decoded d = Decode(Encode(KV_ASYM_RSA, KV_HASH_SHA256, "", cert, Bytes()));
    ASSERT_EQ(d.rv, KV_OK);
    EXPECT_EQ(d.count, 1u);
    EXPECT_EQ(d.keyAlg, 0u);
    EXPECT_EQ(d.hash, 0u);
    EXPECT_TRUE(d.sig.empty());
    EXPECT_EQ(d.contentSize, 0u);
    // Content without a signer is refused.
    EXPECT_EQ(Decode(Encode(KV_ASYM_RSA, KV_HASH_SHA256, "x", cert, Bytes())).rv, KV_ERR_PARAM);
    // Signature without content: detached.
    d = Decode(Encode(KV_ASYM_RSA, KV_HASH_SHA256, "", cert, Bytes(256, 7)));
    ASSERT_EQ(d.rv, KV_OK);
    EXPECT_EQ(d.contentSize, 0u);
    EXPECT_EQ(d.sig.size(), 256u);
}

TEST(P7SignedTest, DataContentInfo)
{
    const uint8_t content[] = {1, 2, 3};
    uint8_t *der = nullptr;
    uint32_t derLen = 0;
    ASSERT_EQ(KvP7EncodeData(content, 3, &der, &derLen), KV_OK);
    uint32_t type = 0;
    EXPECT_EQ(KvP7GetDataType(der, derLen, &type), KV_OK);
    EXPECT_EQ(type, 1u);
    uint8_t *back = nullptr;
    uint32_t backLen = 0;
    ASSERT_EQ(KvP7DecodeData(der, derLen, &back, &backLen), KV_OK);
    EXPECT_EQ(Bytes(back, back + backLen), Bytes(content, content + 3));
    KvMemFree(reinterpret_cast<void **>(&back));
    KvMemFree(reinterpret_cast<void **>(&der));
    EXPECT_EQ(KvP7EncodeData(content, 0, &der, &derLen), KV_ERR_PARAM);
    const Bytes signedInfo = DataFile("p7_openssl_noattr.der");
    EXPECT_EQ(KvP7DecodeData(signedInfo.data(), static_cast<uint32_t>(signedInfo.size()), &back, &backLen),
              KV_ERR_INVALID_DATA);
}

} // namespace
