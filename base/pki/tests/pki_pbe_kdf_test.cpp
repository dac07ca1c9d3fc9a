// Password-based key derivation: known answers, values from `openssl kdf`,
// and the AlgorithmIdentifier readers.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "kvbase.h"
#include "pki/cert_der.h"
#include "pki/pbe_kdf.h"
#include "pki_test_util.h"

using pkitest::Bytes;
using pkitest::Hex;
using pkitest::ToHex;
namespace der = kv::certder;

namespace {

// Checks password-based key derivation at three levels: the PKCS#12 and PBKDF2 functions against
// known outputs, the readers that turn an AlgorithmIdentifier into cipher, key and IV, and whole
// encrypted keys that must decrypt to a known plain form. Oid, Pkcs12Alg and Pbes2Alg assemble the
// identifiers from DER pieces, and the test parses the result into a tree for the reader. The
// conversion of a UTF-8 password to the UTF-16 form that PKCS#12 uses is checked on its own at the
// end.
struct Pkcs12Case {
    const char *password;
    const char *salt;
    uint32_t id;
    uint32_t iterations;
    uint32_t hash;
    const char *expected;
};

TEST(PbeKdfTest, Pkcs12KnownAnswers)
{
    // The id selects the purpose in PKCS#12: 1 for a key, 2 for an IV, 3 for a MAC key. The first
    // two rows share password, salt and count, yet must give unrelated bytes.
    const Pkcs12Case cases[] = {
        {"smeg", "0A31D2032EFCB115", 1, 1, KV_HASH_SHA1, "8AAAE6297B6CB04642AB5B077851284EB7128F1A2A7FBCA3"},
        {"smeg", "0A31D2032EFCB115", 2, 1, KV_HASH_SHA1, "79993DFE048D3B76"},
        // openssl kdf ... -kdfopt hexpass:<the 00 b form> PKCS12KDF
        {"password", "0A31D2032EFCB115", 1, 1000, KV_HASH_SHA256,
         "4060A60085C24E37FD15D2EF514C8DDE2AE63268FC5BF1B5"},
        // A 40-character password: an 82-byte form, so P spans two blocks.
        {"0123456789012345678901234567890123456789", "0A31D2032EFCB115", 3, 3, KV_HASH_SHA1,
         "003A3980B8AF2CA76FE374832104AC818F5718B2FA494B41F00398E76FB62CDB8C14C420684BD714B85B37AB3B328ACC06A24AF3"
         "9DD205067AE05280E0181E376469B3937A3F"},
    };
    for (const Pkcs12Case &c : cases) {
        SCOPED_TRACE(std::string(c.password) + " id " + std::to_string(c.id));
        const Bytes salt = Hex(c.salt);
        const Bytes expected = Hex(c.expected);
        // The expected value sets the output length, and with it the number of rounds. SHA-1
        // yields 20 bytes a round, so 24 bytes take two rounds and the 70 bytes of the last row
        // take four.
        Bytes out(expected.size());
        // Length 0xFFFFFFFF marks a zero-terminated password. The second call passes strlen
        // instead and must derive the same bytes.
        ASSERT_EQ(PKCS12_gen_key(c.password, 0xFFFFFFFFu, salt.data(), static_cast<uint32_t>(salt.size()),
                                 c.id, c.iterations, c.hash, out.data(), static_cast<uint32_t>(out.size())),
                  KV_OK);
        EXPECT_EQ(ToHex(out), ToHex(expected));
        Bytes exact(expected.size());
        ASSERT_EQ(PKCS12_gen_key(c.password, static_cast<uint32_t>(std::strlen(c.password)), salt.data(),
                                 static_cast<uint32_t>(salt.size()), c.id, c.iterations, c.hash, exact.data(),
                                 static_cast<uint32_t>(exact.size())),
                  KV_OK);
        EXPECT_EQ(exact, out);
    }
    // NULL and empty passwords both have the empty form; counts 0 and 1 agree.
    const Bytes salt = Hex("0A31D2032EFCB115");
    uint8_t a[20], b[20], c[20];
    ASSERT_EQ(PKCS12_gen_key(nullptr, 0, salt.data(), 8, 3, 0, KV_HASH_SHA1, a, 20), KV_OK);
    ASSERT_EQ(PKCS12_gen_key("", 0xFFFFFFFFu, salt.data(), 8, 3, 1, KV_HASH_SHA1, b, 20), KV_OK);
    EXPECT_EQ(0, std::memcmp(a, b, 20));
    // Two zero bytes are the UTF-16 terminator alone. They must give another result than the empty
    // password, which therefore contributes no bytes at all, not even a terminator.
    const std::vector<uint8_t> terminatorOnly = {0, 0};
    ASSERT_EQ(kv::pbe::Pkcs12Kdf(terminatorOnly.data(), 2, salt.data(), 8, 3, 1, KV_HASH_SHA1, c, 20), KV_OK);
    EXPECT_NE(0, std::memcmp(a, c, 20));
    // SHA3-256 is a hash the library has a constant for but this derivation does not accept.
    EXPECT_EQ(PKCS12_gen_key("x", 1, salt.data(), 8, 1, 1, KV_HASH_SHA3_256, a, 20), KV_ERR_NOT_SUPPORTED);
}

struct Pbkdf2Case {
    uint32_t hash;
    const char *password;
    const char *salt;
    uint32_t iterations;
    const char *expected;
};

TEST(PbeKdfTest, Pbkdf2KnownAnswers)
{
    const Pbkdf2Case cases[] = {
        {KV_HASH_SHA1, "password", "salt", 1, "0C8F3569888F28555F1932429C21D7EF468CC74C"},
        {KV_HASH_SHA256, "password", "salt", 4096,
         "C5E478D59288C841AA530DB6845C4C8D962893A001CE4E11A4963873AA98134A"},
        // Two blocks of output.
        {KV_HASH_SHA256, "password", "salt", 2,
         "AE4D0C95AF6B46D32D0ADFF928F06DD02A303F8EF3C251DFD6E2D85A95474C43830651AFCB5C862F"},
        {KV_HASH_SHA512, "passwordPASSWORDpassword", "saltSALTsaltSALTsaltSALTsaltSALTsalt", 4096,
         "8C0511F4C6E597C6AC6315D8F0362E225F3C501495BA23B868C005174DC4EE71115B59F9E60CD9532FA33E0F75AEFE30225C583A18"
         "6CD82BD4DAEA9724A3D3B8"},
        {KV_HASH_SM3, "pw", "saltsalt", 3, "44AFC78E1E36E4B300A8E92E76B3D95A5726DCA5"},
    };
    for (const Pbkdf2Case &c : cases) {
        SCOPED_TRACE(c.password);
        const Bytes expected = Hex(c.expected);
        // The lengths also cover cut blocks: 40 bytes from SHA-256 are one whole 32-byte block and
        // 8 bytes of the next, and the SM3 row keeps 20 of 32 bytes.
        Bytes out(expected.size());
        // PBKDF2 takes the password bytes as they stand, without the UTF-16 conversion and
        // terminator of the PKCS#12 derivation.
        ASSERT_EQ(kv::pbe::Pbkdf2(c.hash, reinterpret_cast<const uint8_t *>(c.password),
                                  static_cast<uint32_t>(std::strlen(c.password)),
                                  reinterpret_cast<const uint8_t *>(c.salt),
                                  static_cast<uint32_t>(std::strlen(c.salt)), c.iterations, out.data(),
                                  static_cast<uint32_t>(out.size())),
                  KV_OK);
        EXPECT_EQ(ToHex(out), ToHex(expected));
    }
}

// Returns the complete element with tag and length, so that it can go straight into der::Wrap.
Bytes Oid(const char *text)
{
    Bytes out;
    EXPECT_EQ(der::Oid(text, &out), KV_OK);
    return out;
}

// Builds SEQUENCE { oid, SEQUENCE { salt, iterations } }, the shape of the PKCS#12 schemes, whose
// parameters name neither a hash nor an IV.
Bytes Pkcs12Alg(const char *oid, const Bytes &salt, uint32_t iterations)
{
    const Bytes o = Oid(oid), s = der::Tlv(0x04, salt), i = der::SmallInt(iterations);
    const Bytes params = der::Wrap(0x30, {&s, &i});
    return der::Wrap(0x30, {&o, &params});
}

// PBES2 { PBKDF2 { salt, iterations, [keyLength], [prf] }, cipher { iv } }.
Bytes Pbes2Alg(const std::string &salt, uint32_t iterations, int keyLength, const char *prf,
               const char *cipher, const Bytes &iv)
{
    const Bytes s = der::Tlv(0x04, reinterpret_cast<const uint8_t *>(salt.data()), salt.size());
    const Bytes i = der::SmallInt(iterations);
    // A field that is left out becomes an empty byte string, which adds nothing to the SEQUENCE. A
    // keyLength of 0 and a null prf therefore mean absent, not zero or NULL.
    const Bytes kl = keyLength > 0 ? der::SmallInt(static_cast<uint32_t>(keyLength)) : Bytes();
    Bytes prfAlg;
    if (prf != nullptr) {
        EXPECT_EQ(der::AlgNull(prf, &prfAlg), KV_OK);
    }
    const Bytes kdfParams = der::Wrap(0x30, {&s, &i, &kl, &prfAlg});
    const Bytes kdfOid = Oid("1.2.840.113549.1.5.12");
    const Bytes kdf = der::Wrap(0x30, {&kdfOid, &kdfParams});
    // The IV is the cipher's own parameter here, while the PKCS#12 schemes derive it from the
    // password.
    const Bytes encOid = Oid(cipher), ivOct = der::Tlv(0x04, iv);
    const Bytes enc = der::Wrap(0x30, {&encOid, &ivOct});
    const Bytes params = der::Wrap(0x30, {&kdf, &enc});
    const Bytes pbes2 = Oid("1.2.840.113549.1.5.13");
    return der::Wrap(0x30, {&pbes2, &params});
}

// pbes2 chooses the reader and not the form of alg, so a row can hand an identifier to the wrong
// reader on purpose. symm and key matter only in rows that expect KV_OK.
struct AlgCase {
    const char *name;
    Bytes alg;
    bool pbes2;
    KvResult rv;
    uint32_t symm;
    const char *key; // hex prefix of the key, or empty
};

TEST(PbeKdfTest, AlgorithmIdentifiers)
{
    const Bytes iv(16, 0x11);
    const char *aes256 = "2.16.840.1.101.3.4.1.42";
    // This OID names hmacWithSHA256, the function PBKDF2 iterates, and not the plain hash.
    const char *sha256 = "1.2.840.113549.2.9";
    // The expected keys are the PBKDF2 answers above. With no prf given, the AES-128 key is the
    // first 16 bytes of the SHA-1 answer for one iteration, which shows that the default is
    // HMAC-SHA-1. The mismatch row states a keyLength of 16 for AES-256, which needs 32, and the
    // short IV has 8 bytes where AES needs 16.
    const AlgCase cases[] = {
        {"3des pkcs12", Pkcs12Alg("1.2.840.113549.1.12.1.3", Hex("0A31D2032EFCB115"), 1), false, KV_OK,
         KV_SYMM_3DES_3KEY, ""},
        {"pbes2 sha256 aes256", Pbes2Alg("salt", 4096, 0, sha256, aes256, iv), true, KV_OK, KV_SYMM_AES256,
         "C5E478D59288C841AA530DB6845C4C8D962893A001CE4E11A4963873AA98134A"},
        {"pbes2 default prf", Pbes2Alg("salt", 1, 0, nullptr, "2.16.840.1.101.3.4.1.2", iv), true, KV_OK,
         KV_SYMM_AES128, "0C60C80F961F0E71F3A9B524AF601206"},
        {"keyLength mismatch", Pbes2Alg("salt", 1, 16, sha256, aes256, iv), true, KV_ERR_INVALID_DATA, 0, ""},
        {"hmacWithSHA224", Pbes2Alg("salt", 1, 0, "1.2.840.113549.2.8", aes256, iv), true,
         KV_ERR_INVALID_DATA, 0, ""},
        {"short iv", Pbes2Alg("salt", 1, 0, sha256, aes256, Bytes(8, 1)), true, KV_ERR_INVALID_DATA, 0, ""},
        {"iteration ceiling", Pbes2Alg("salt", 0x7FFFFFFF, 0, sha256, aes256, iv), true, KV_ERR_NOT_SUPPORTED,
         0, ""},
        {"pbes2 to pkcs12 reader", Pbes2Alg("salt", 1, 0, sha256, aes256, iv), false, KV_ERR_INVALID_DATA, 0,
         ""},
        {"pkcs12 to pbes2 reader", Pkcs12Alg("1.2.840.113549.1.12.1.3", Hex("01"), 1), true,
         KV_ERR_NOT_SUPPORTED, 0, ""},
    };
    for (const AlgCase &c : cases) {
        SCOPED_TRACE(c.name);
        pkitest::Tree tree(c.alg);
        ASSERT_EQ(tree.rv, KV_OK);
        uint32_t symm = 0, mode = 0;
        uint8_t key[64], ivOut[32];
        uint32_t keySize = sizeof(key), ivSize = sizeof(ivOut);
        const KvResult rv =
            c.pbes2
                ? KvPKCS5_v2_PBE_keyivgen(tree.root, "password", &symm, &mode, key, &keySize, ivOut, &ivSize)
                : KvPKCS12_PBE_keyivgen(tree.root, "password", &symm, &mode, key, &keySize, ivOut, &ivSize);
        EXPECT_EQ(rv, c.rv);
        if (rv == KV_OK) {
            EXPECT_EQ(symm, c.symm);
            // The rows that succeed all name CBC ciphers, so one mode value fits them.
            EXPECT_EQ(mode, 1u);
            const Bytes prefix = Hex(c.key);
            // An empty key skips the comparison. Otherwise all keySize bytes are compared, so the
            // row must list the whole key.
            if (!prefix.empty()) {
                EXPECT_EQ(ToHex(key, keySize), ToHex(prefix));
            }
        }
    }
    // A key buffer below the cipher's key length reports the length needed.
    pkitest::Tree tree(Pkcs12Alg("1.2.840.113549.1.12.1.3", Hex("0A31D2032EFCB115"), 1));
    // Three-key 3DES needs 3 * 8 = 24 bytes, so 16 is too small while the 8-byte IV fits. keySize
    // must be updated even though the call fails.
    uint32_t symm = 0, mode = 0, keySize = 16, ivSize = 8;
    uint8_t key[16], ivOut[8];
    EXPECT_EQ(KvPKCS12_PBE_keyivgen(tree.root, "smeg", &symm, &mode, key, &keySize, ivOut, &ivSize),
              KV_ERR_BUFFER_TOO_SMALL);
    EXPECT_EQ(keySize, 24u);
}

// PKCS#8 keys encrypted by the reference tool under the PKCS#5 v1.5 schemes
// decrypt to the tool's plain PKCS#8 form: DES, and RC2 with its 64-bit key.
TEST(PbeKdfTest, Pbes1FilesOfTheReferenceTool)
{
    const Bytes plain = pkitest::DataFile("x_p8_pbes1_plain.der");
    // Stops on a missing or empty data file before the cases are compared with it.
    ASSERT_FALSE(plain.empty());
    const struct {
        const char *file;
        uint32_t symm;
    } cases[] = {
        {"x_p8_pbes1_md5_des.der", KV_SYMM_DES},
        {"x_p8_pbes1_md5_rc2.der", KV_SYMM_RC2_64},
        {"x_p8_pbes1_sha1_rc2.der", KV_SYMM_RC2_64},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.file);
        pkitest::Tree tree(pkitest::DataFile(c.file));
        ASSERT_EQ(tree.rv, KV_OK);
        // An encrypted PKCS#8 key is SEQUENCE { algorithm, OCTET STRING }. The first child goes to
        // the reader and the second is the ciphertext.
        const BlkBerNodeTag *alg = tree.root->pChild;
        ASSERT_NE(alg, nullptr);
        const BlkBerNodeTag *sealed = alg->pNext;
        ASSERT_NE(sealed, nullptr);
        uint32_t symm = 0, mode = 0;
        uint8_t key[32], iv[16];
        uint32_t keySize = sizeof(key), ivSize = sizeof(iv);
        // The PKCS#5 v1.5 schemes go through the PKCS#12 entry point, not the PBES2 one.
        ASSERT_EQ(KvPKCS12_PBE_keyivgen(alg, "secret", &symm, &mode, key, &keySize, iv, &ivSize), KV_OK);
        EXPECT_EQ(symm, c.symm);
        EXPECT_EQ(keySize, 8u);
        Bytes out(sealed->u4Length);
        uint32_t outLen = static_cast<uint32_t>(out.size());
        ASSERT_EQ(KvSymmDecCbc(symm, key, iv, sealed->pu1Content, sealed->u4Length, out.data(), &outLen),
                  KV_OK);
        ASSERT_GT(outLen, 0u);
        // The decrypted data still ends in its padding, whose last byte gives its length: a final
        // 03 means three bytes to drop. The range check comes before the resize because a pad
        // larger than outLen would wrap the subtraction.
        const uint8_t pad = out[outLen - 1];
        ASSERT_TRUE(pad >= 1 && pad <= 8 && pad <= outLen);
        out.resize(outLen - pad);
        EXPECT_EQ(ToHex(out), ToHex(plain));
    }
}

TEST(PbeKdfTest, Utf16Form)
{
    // The text is p, U+00E4 and U+1F600. The last lies above FFFF and becomes a surrogate pair:
    // 1F600 - 10000 = F600, whose upper ten bits 3D give D83D and lower ten bits 200 give DE00.
    // The result ends in a two-byte terminator.
    const std::string text = "p\xC3\xA4\xF0\x9F\x98\x80";
    std::vector<uint8_t> out;
    ASSERT_TRUE(kv::pbe::BmpOfUtf8(reinterpret_cast<const uint8_t *>(text.data()),
                                   static_cast<uint32_t>(text.size()), &out));
    EXPECT_EQ(ToHex(out.data(), out.size()), "00 70 00 E4 D8 3D DE 00 00 00");
    // C3 opens a two-byte sequence that never ends, so the conversion must fail and not guess a
    // character.
    const uint8_t bad[] = {0xC3};
    EXPECT_FALSE(kv::pbe::BmpOfUtf8(bad, 1, &out));
}

} // namespace
