// PKCS#12 files made by `openssl pkcs12 -export` (see data/make_pki2_data.sh).
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "kvbase.h"
#include "pki_test_util.h"

using pkitest::Bytes;
using pkitest::DataFile;

namespace {

// Imports files exported by openssl and checks that the returned key and certificate belong
// together, then that bad input leaves the caller's key alone. The table drives the success test:
// each file is parsed once for the size and once for the data, and the key signs a message that
// the certificate's public key must verify. The second test reuses one file with wrong passwords,
// damage, truncation and a short buffer.
struct P12Case {
    const char *file;
    const char *password;
    const char *cert;
    uint32_t keyAlg;
    uint32_t hash;
};

// The last password is UTF-8, with two bytes for each accented letter. A hex escape runs on
// through any hex digits, so these end correctly only because the letters after them, s and r, are
// not hex digits.
const P12Case kFiles[] = {
    {"p12_default.p12", "secret", "x_user_cert.der", KV_ASYM_RSA, KV_HASH_SHA256},
    {"p12_legacy.p12", "secret", "x_user_cert.der", KV_ASYM_RSA, KV_HASH_SHA256},
    {"p12_sm2.p12", "secret", "x_sm2_cert.der", KV_ASYM_SM2, KV_HASH_SM3},
    {"p12_p256.p12", "secret", "x_p256_cert.der", KV_ASYM_SECP256R1, KV_HASH_SHA256},
    {"p12_empty_pw.p12", "", "x_user_cert.der", KV_ASYM_RSA, KV_HASH_SHA256},
    {"p12_nonascii.p12", "p\xC3\xA4ssw\xC3\xB6rd", "x_user_cert.der", KV_ASYM_RSA, KV_HASH_SHA256},
};

std::string Path(const char *file) { return std::string(KV_PKI_DATA_DIR) + "/" + file; }

TEST(P12ImportTest, OpensslFilesGiveTheMatchingPair)
{
    for (const P12Case &c : kFiles) {
        SCOPED_TRACE(c.file);
        BlkAsymKeyTag key;
        std::memset(&key, 0, sizeof(key));
        uint32_t size = 0;
        // With no certificate buffer the call succeeds and reports the size needed, which the next
        // call then uses.
        ASSERT_EQ(KvPfxParse(Path(c.file).c_str(), c.password, &key, nullptr, &size), KV_OK);
        Bytes cert(size);
        ASSERT_EQ(KvPfxParse(Path(c.file).c_str(), c.password, &key, cert.data(), &size), KV_OK);
        EXPECT_EQ(cert, DataFile(c.cert));
        EXPECT_EQ(key.algorithm, c.keyAlg);
        // The private key signs what the certificate's key verifies.
        BlkCertInfoTag info;
        std::memset(&info, 0, sizeof(info));
        ASSERT_EQ(KvCertParse(cert.data(), size, nullptr, 1, &info), KV_OK);
        const uint8_t msg[] = "pair check";
        uint8_t sig[512];
        uint32_t sigLen = sizeof(sig);
        ASSERT_EQ(KvAsymSignMsg(&key, c.hash, msg, sizeof(msg), sig, &sigLen), KV_OK);
        // sizeof(msg) counts the closing null byte, 11 bytes in all; signing and verifying must
        // use the same length.
        EXPECT_EQ(KvAsymVerifySignatureMsg(&info.blkPubKey, 1, c.hash, msg, sizeof(msg), sig, sigLen), KV_OK);
    }
}

TEST(P12ImportTest, WrongPasswordAndDamagedFiles)
{
    const Bytes file = DataFile("p12_default.p12");
    BlkAsymKeyTag key;
    // A non-zero pattern makes any write visible, even one that clears the key; the comparisons
    // below rely on it.
    std::memset(&key, 0x5A, sizeof(key));
    const BlkAsymKeyTag untouched = key;
    uint8_t cert[4096];
    uint32_t size = sizeof(cert);
    const uint32_t len = static_cast<uint32_t>(file.size());
    EXPECT_EQ(KvPfxParseMem(file.data(), len, "wrong", &key, cert, &size), KV_ERR_INVALID_DATA);
    EXPECT_EQ(KvPfxParseMem(file.data(), len, "", &key, cert, &size), KV_ERR_INVALID_DATA);
    Bytes damaged = file;
    damaged[damaged.size() - 40] ^= 0x01; // inside the MAC data
    EXPECT_NE(KvPfxParseMem(damaged.data(), len, "secret", &key, cert, &size), KV_OK);
    // Tries truncations spread over the whole file: for 2600 bytes the step is 200, giving cuts at
    // 1, 201 and so on up to 2401. The file must have at least 13 bytes or the step would be 0.
    for (uint32_t cut = 1; cut < len; cut += len / 13) {
        EXPECT_NE(KvPfxParseMem(file.data(), cut, "secret", &key, cert, &size), KV_OK);
    }
    EXPECT_EQ(0, std::memcmp(&key, &untouched, sizeof(key)));
    // The password is right here, so this shows that the key is not handed out when the
    // certificate does not fit.
    size = 10;
    EXPECT_EQ(KvPfxParseMem(file.data(), len, "secret", &key, cert, &size), KV_ERR_BUFFER_TOO_SMALL);
    EXPECT_EQ(0, std::memcmp(&key, &untouched, sizeof(key)));
    EXPECT_EQ(KvPfxParse(nullptr, "secret", &key, cert, &size), KV_ERR_PARAM);
    // The MAC check on its own.
    pkitest::Tree tree(file);
    ASSERT_EQ(tree.rv, KV_OK);
    // The outer SEQUENCE holds version, content and MAC data in that order, so the second child is
    // the content and its successor the MAC data. These nodes belong to tree, which must outlive
    // them.
    const BlkBerNodeTag *authSafe = tree.root->pChild->pNext;
    EXPECT_EQ(KvPkcs12VerifyMac(authSafe, authSafe->pNext, "secret", 6), KV_OK);
    EXPECT_EQ(KvPkcs12VerifyMac(authSafe, authSafe->pNext, "secreT", 6), KV_ERR_INVALID_DATA);
    EXPECT_EQ(KvPkcs12VerifyMac(authSafe, nullptr, "secret", 6), KV_ERR_INVALID_DATA);
    EXPECT_NE(KvPfxParse(Path("no_such.p12").c_str(), "secret", &key, cert, &size), KV_OK);
}

} // namespace
