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

namespace {

// Runs PKCS#7 signed and plain data through the encoder and decoder and checks the bytes and
// fields that come out. The usual path loads a key with Pkcs8Key, signs with Sign, turns a P-256
// signature into DER with EcdsaDer, builds the message with Encode and reads it back with Decode.
// RSA and SM2 signatures skip the DER step. Where an openssl command is present, the first test
// also passes its messages to it through a temporary file. The value-returning helpers use EXPECT,
// so a failure in one is recorded and the calling test carries on.
BlkAsymKeyTag Pkcs8Key(const char *file)
{
    BlkAsymKeyTag key;
    std::memset(&key, 0, sizeof(key));
    pkitest::Tree tree(DataFile(file));
    EXPECT_EQ(PKCS8_parse_prikey(tree.root, &key), KV_OK);
    return key;
}

// An empty sig goes in as a null pointer with length 0, which asks for a message without a signer.
// The certificate is passed without a length, so cert must hold one complete DER element.
Bytes Encode(uint32_t keyAlg, uint32_t hash, const std::string &content, const Bytes &cert, const Bytes &sig)
{
    uint8_t *out = nullptr;
    uint32_t len = 0;
    EXPECT_EQ(KvP7EncodeSignedData(keyAlg, hash, reinterpret_cast<const uint8_t *>(content.data()),
                                   static_cast<uint32_t>(content.size()), cert.data(),
                                   sig.empty() ? nullptr : sig.data(), static_cast<uint32_t>(sig.size()),
                                   &out, &len),
              KV_OK);
    Bytes result(out, out + len);
    KvMemFree(reinterpret_cast<void **>(&out));
    return result;
}

Bytes Sign(const BlkAsymKeyTag &key, uint32_t hash, const std::string &msg)
{
    // The length goes in as the capacity and comes back as the size used. 512 bytes hold an RSA
    // signature of up to 4096 bits; SM2 and P-256 give 64 bytes, r || s.
    uint8_t sig[512];
    uint32_t len = sizeof(sig);
    EXPECT_EQ(KvAsymSignMsg(&key, hash, reinterpret_cast<const uint8_t *>(msg.data()),
                            static_cast<uint32_t>(msg.size()), sig, &len),
              KV_OK);
    return Bytes(sig, sig + len);
}

// keyAlg and hash start at 99 so that a decoder which leaves them alone cannot pass for one that
// sets them to 0, the value expected when there is no signer.
struct Decoded {
    KvResult rv = KV_OK;
    std::string content;
    uint32_t contentSize = 0;
    Bytes certs;
    uint32_t count = 0, keyAlg = 99, hash = 99;
    Bytes sig;
};

// The sizes go in as capacities and come back as lengths, so a test message must fit 256 bytes of
// content, 8192 of certificates and 512 of signature. After an error the content, certs and sig of
// the result stay empty, while count and the two algorithms hold whatever the decoder left in
// them.
Decoded Decode(const Bytes &p7)
{
    Decoded d;
    uint8_t content[256], certs[8192], sig[512];
    uint32_t contentSize = sizeof(content), certsSize = sizeof(certs), sigSize = sizeof(sig);
    d.rv = KvP7DecodeSignedData(p7.data(), static_cast<uint32_t>(p7.size()), content, &contentSize, certs,
                                &certsSize, &d.count, &d.keyAlg, &d.hash, sig, &sigSize);
    if (d.rv == KV_OK) {
        d.content.assign(reinterpret_cast<char *>(content), contentSize);
        d.contentSize = contentSize;
        d.certs.assign(certs, certs + certsSize);
        d.sig.assign(sig, sig + sigSize);
    }
    return d;
}

std::string HexOf(const Bytes &b) { return pkitest::ToHex(b); }

// The shell returns a non-zero status when it cannot find the command, so a machine without
// openssl gives false.
bool HaveOpenssl() { return std::system("openssl version >/dev/null 2>&1") == 0; }

// Whether `openssl cms -verify` (signature only) accepts p7 and finds content in it.
void ExpectCmsVerifies(const Bytes &p7, const std::string &content)
{
    // mkstemp replaces the X's in place, so this must be a writable array and not a pointer to a
    // literal.
    char path[] = "/tmp/kv_p7_XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, p7.data(), p7.size()), static_cast<ssize_t>(p7.size()));
    close(fd);
    // With -binary openssl does not translate line endings, so its output can be compared byte for
    // byte. With -noverify it leaves out the check of the signer's certificate chain, so no
    // trusted root is needed.
    const std::string cmd = std::string("openssl cms -verify -noverify -binary -inform DER -in ") + path +
                            " -out " + path + ".out >/dev/null 2>&1";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    EXPECT_EQ(pkitest::ReadFile(std::string(path) + ".out"), Bytes(content.begin(), content.end()));
    unlink(path);
    unlink((std::string(path) + ".out").c_str());
}

// A curve signature r || s as the DER ECDSA-Sig-Value the encryptedDigest carries.
Bytes EcdsaDer(const Bytes &rs)
{
    // For a 64-byte r || s the DER form takes at most 2 + 2 * (2 + 33) = 72 bytes, since each
    // INTEGER may need a leading zero byte.
    uint8_t der[160];
    uint32_t len = sizeof(der);
    EXPECT_EQ(KvDerEncodeSm2Signature(rs.data(), static_cast<uint32_t>(rs.size()), der, &len), KV_OK);
    return Bytes(der, der + len);
}

TEST(P7SignedTest, OursIsAcceptedByOpensslCmsAndReadBack)
{
    // The curve patterns end in 04, the tag of the encryptedDigest that follows, so they match
    // only when nothing comes after the OID. In 30 0A 06 08 the length 10 is the OID element
    // alone, 2 + 8 bytes.
    const struct {
        const char *what, *cert, *key;
        uint32_t keyAlg, hash;
        const char *encAlg; // digestEncryptionAlgorithm as written
        uint32_t readAlg;   // the key algorithm that OID reads back as
    } cases[] = {
        {"RSA SHA-256", "x_rsa_cert.der", "x_rsa_p8.der", KV_ASYM_RSA, KV_HASH_SHA256,
         "30 0D 06 09 2A 86 48 86 F7 0D 01 01 01 05 00", KV_ASYM_RSA},
        // ecdsa-with-SHA256 and -SHA384 by the digest, without parameters:
        // the OID names no curve, so the key algorithm read is ECDSA without one.
        {"P-256 SHA-256", "x_p256_cert.der", "x_p256_p8.der", KV_ASYM_SECP256R1, KV_HASH_SHA256,
         "30 0A 06 08 2A 86 48 CE 3D 04 03 02 04", KV_ASYM_ECDSA_NOCURVE},
        {"P-256 SHA-384", "x_p256_cert.der", "x_p256_p8.der", KV_ASYM_SECP256R1, KV_HASH_SHA384,
         "30 0A 06 08 2A 86 48 CE 3D 04 03 03 04", KV_ASYM_ECDSA_NOCURVE},
        {"P-256 SHA-1", "x_p256_cert.der", "x_p256_p8.der", KV_ASYM_SECP256R1, KV_HASH_SHA1,
         "30 09 06 07 2A 86 48 CE 3D 04 01 04", KV_ASYM_ECDSA_NOCURVE},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const Bytes cert = DataFile(c.cert);
        const BlkAsymKeyTag key = Pkcs8Key(c.key);
        const std::string msg = "content signed on the token";
        Bytes sig = Sign(key, c.hash, msg);
        // The signer returns r || s for a curve key, while an RSA signature already has the form
        // the message carries.
        if (c.keyAlg != KV_ASYM_RSA)
            sig = EcdsaDer(sig);
        const Bytes p7 = Encode(c.keyAlg, c.hash, msg, cert, sig);
        EXPECT_NE(HexOf(p7).find(c.encAlg), std::string::npos);
        const Decoded d = Decode(p7);
        ASSERT_EQ(d.rv, KV_OK);
        EXPECT_EQ(d.content, msg);
        EXPECT_EQ(d.certs, cert);
        EXPECT_EQ(d.count, 1u);
        EXPECT_EQ(d.keyAlg, c.readAlg);
        EXPECT_EQ(d.hash, c.hash);
        EXPECT_EQ(d.sig, sig);
        // The signer's own key algorithm (the curve) is in its certificate.
        BlkCertInfoTag info;
        std::memset(&info, 0, sizeof(info));
        ASSERT_EQ(KvCertParse(d.certs.data(), static_cast<uint32_t>(d.certs.size()), nullptr, 1, &info),
                  KV_OK);
        EXPECT_EQ(info.blkPubKey.algorithm, c.keyAlg);
        if (HaveOpenssl())
            ExpectCmsVerifies(p7, msg);
    }
    // The skip comes after the loop, so the checks that need no openssl have already run for each
    // case.
    if (!HaveOpenssl())
        GTEST_SKIP() << "no openssl command";
}

// The form older versions wrote for a curve signer, SEQUENCE { 1.2.840.10045.4.3,
// NULL }, is still read, as ECDSA without a curve like the newer OIDs.
TEST(P7SignedTest, OldCurveSignerFormIsRead)
{
    const Bytes cert = DataFile("x_p256_cert.der");
    const BlkAsymKeyTag key = Pkcs8Key("x_p256_p8.der");
    const std::string msg = "old form";
    const Bytes sig = EcdsaDer(Sign(key, KV_HASH_SHA256, msg));
    pkitest::Tree tree(Encode(KV_ASYM_SECP256R1, KV_HASH_SHA256, msg, cert, sig));
    ASSERT_EQ(tree.rv, KV_OK);
    // ContentInfo -> [0] -> SignedData -> last child signerInfos -> SignerInfo -> 4th child.
    BlkBerNodeTag *sd = tree.root->pChild->pNext->pChild;
    BlkBerNodeTag *infos = sd->pChild;
    // signerInfos is found as the last child and not by index, because the optional certificates
    // and CRLs before it shift its position.
    while (infos->pNext != nullptr)
        infos = infos->pNext;
    BlkBerNodeTag *encAlg = infos->pChild->pChild->pNext->pNext->pNext;
    // Optional authenticated attributes would stand at this place with a context tag, so the check
    // for a SEQUENCE confirms that the walk ended on the algorithm.
    ASSERT_EQ(encAlg->u2Tag, 0x30);
    ASSERT_EQ(encAlg->pChild->u4Length, 8u);
    // 1.2.840.10045.4.3.2 cut to 1.2.840.10045.4.3 and a NULL added: one
    // byte more in every element around it (the tree keeps their lengths).
    encAlg->pChild->u4Length = 7;
    // The SEQUENCE drops from 10 to 9 with the shorter OID, and the two bytes of the NULL bring it
    // to 11, the 0B in the pattern checked below.
    encAlg->u4Length -= 1;
    BlkBerNodeTag *null = nullptr;
    ASSERT_EQ(KvDerTreeNewNull(&null), KV_OK);
    ASSERT_EQ(KvBerTreeAddChild(encAlg, null), KV_OK);
    // The loop starts at the parent because the algorithm's own length is already settled. A
    // growth of one byte for each ancestor, 11 - 10, holds as long as no length field on the way
    // up needs an extra byte itself.
    for (BlkBerNodeTag *n = encAlg->pParent; n != nullptr; n = n->pParent) {
        n->u4Length += 1;
        ASSERT_EQ(KvBerCalcTagLenSize(n), KV_OK);
    }
    const Bytes old = pkitest::Flat(tree.root);
    // Confirms that the patched bytes really have the old form, since otherwise the decoder could
    // pass by reading the new one.
    ASSERT_NE(HexOf(old).find("30 0B 06 07 2A 86 48 CE 3D 04 03 05 00 04"), std::string::npos);
    const Decoded d = Decode(old);
    ASSERT_EQ(d.rv, KV_OK);
    EXPECT_EQ(d.keyAlg, KV_ASYM_ECDSA_NOCURVE);
    EXPECT_EQ(d.hash, KV_HASH_SHA256);
    EXPECT_EQ(d.sig, sig);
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
    // Content, hash and signature come from the decoded message and the key from its embedded
    // certificate, so the check passes only if each of them was read correctly.
    EXPECT_EQ(KvAsymVerifySignatureMsg(
                  &info.blkPubKey, 1, d.hash, reinterpret_cast<const uint8_t *>(d.content.data()),
                  static_cast<uint32_t>(d.content.size()), d.sig.data(), static_cast<uint32_t>(d.sig.size())),
              KV_OK);
    // Signed attributes are not read.
    EXPECT_EQ(Decode(DataFile("p7_openssl_attr.der")).rv, KV_ERR_PARAM);
}

TEST(P7SignedTest, Sm2UsesTheNationalOidsAndRawSignature)
{
    const Bytes cert = DataFile("x_sm2_cert.der");
    const BlkAsymKeyTag key = Pkcs8Key("x_sm2_p8.der");
    const std::string msg = "sm2 content";
    // The SM2 signature does not go through EcdsaDer: the 64 bytes r || s go into the message as
    // they are, and Decode must return the same bytes.
    const Bytes sig = Sign(key, KV_HASH_SM3, msg);
    ASSERT_EQ(sig.size(), 64u);
    const Bytes p7 = Encode(KV_ASYM_SM2, KV_HASH_SM3, msg, cert, sig);
    // The bytes 2A 81 1C CF 55 encode 1.2.156.10197: 81 1C is 1 * 128 + 28 = 156 and CF 55 is 79 *
    // 128 + 85 = 10197. The two OIDs, ending in 2.2 and 2.1, stand where PKCS#7 has signedData and
    // data.
    EXPECT_NE(HexOf(p7).find("2A 81 1C CF 55 06 01 04 02 02"), std::string::npos);
    EXPECT_NE(HexOf(p7).find("2A 81 1C CF 55 06 01 04 02 01"), std::string::npos);
    const Decoded d = Decode(p7);
    ASSERT_EQ(d.rv, KV_OK);
    EXPECT_EQ(d.sig, sig);
    EXPECT_EQ(d.keyAlg, KV_ASYM_SM2);
    uint32_t type = 0;
    // The type query refuses the national OID even though the signed-data decoder accepts the same
    // message.
    EXPECT_EQ(KvP7GetDataType(p7.data(), static_cast<uint32_t>(p7.size()), &type), KV_ERR_INVALID_DATA);
}

TEST(P7SignedTest, DetachedAndUnsignedForms)
{
    const Bytes cert = DataFile("x_rsa_cert.der");
    // Neither signature nor content: one certificate, nothing else.
    Decoded d = Decode(Encode(KV_ASYM_RSA, KV_HASH_SHA256, "", cert, Bytes()));
    ASSERT_EQ(d.rv, KV_OK);
    EXPECT_EQ(d.count, 1u);
    // The decoder has to write these zeros itself, as both fields start at 99.
    EXPECT_EQ(d.keyAlg, 0u);
    EXPECT_EQ(d.hash, 0u);
    EXPECT_TRUE(d.sig.empty());
    EXPECT_EQ(d.contentSize, 0u);
    // Content without a signer is refused.
    EXPECT_EQ(Decode(Encode(KV_ASYM_RSA, KV_HASH_SHA256, "x", cert, Bytes())).rv, KV_ERR_PARAM);
    // Signature without content: detached.
    d = Decode(Encode(KV_ASYM_RSA, KV_HASH_SHA256, "", cert, Bytes(256, 7)));
    // 256 bytes of value 7 are no real signature, so success here shows that decoding extracts the
    // signature without verifying it.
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
    // 1 is the last arc of the PKCS#7 data OID, 1.2.840.113549.1.7.1.
    EXPECT_EQ(type, 1u);
    uint8_t *back = nullptr;
    uint32_t backLen = 0;
    ASSERT_EQ(KvP7DecodeData(der, derLen, &back, &backLen), KV_OK);
    EXPECT_EQ(Bytes(back, back + backLen), Bytes(content, content + 3));
    KvMemFree(reinterpret_cast<void **>(&back));
    KvMemFree(reinterpret_cast<void **>(&der));
    EXPECT_EQ(KvP7EncodeData(content, 0, &der, &derLen), KV_ERR_PARAM);
    // A well-formed message of another type: its outer OID is signedData, so the data decoder must
    // refuse it by type.
    const Bytes signedInfo = DataFile("p7_openssl_noattr.der");
    EXPECT_EQ(KvP7DecodeData(signedInfo.data(), static_cast<uint32_t>(signedInfo.size()), &back, &backLen),
              KV_ERR_INVALID_DATA);
}

} // namespace
