// Host-side cryptography against OpenSSL as one differential table: block
// ciphers (one-shot and in parts of 5, 11 and 16 bytes), digests and HMACs,
// plus published vectors and the padding cases.
#include "p11_keys.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/provider.h>
#include <string.h>

#include <string>

namespace {

using p11test::Bytes;
using p11test::FromHex;
using p11test::ProviderTest;
using p11test::SecretKey;
using Buffer = std::vector<uint8_t>;

// Fixture for the cipher, digest and MAC tests. The OpenSSL providers are loaded once for the
// whole suite, while the session h is opened anew for each test. OneShot and InParts run a
// complete operation on h, from init to its last call, so one can follow another on the same
// session.
class CipherTest : public ProviderTest {
protected:
    static void SetUpTestSuite()
    {
        // Single DES lives in OpenSSL's legacy provider.
        legacy = OSSL_PROVIDER_load(nullptr, "legacy");
        // Loading any provider by name switches off OpenSSL's automatic fallback to the default
        // one. Without this line the AES, triple DES and digest references could not be fetched.
        standard = OSSL_PROVIDER_load(nullptr, "default");
    }
    static void TearDownTestSuite()
    {
        OSSL_PROVIDER_unload(legacy);
        OSSL_PROVIDER_unload(standard);
    }
    static inline OSSL_PROVIDER *legacy = nullptr, *standard = nullptr;
    void SetUp() override
    {
        ProviderTest::SetUp();
        h = Open(1);
    }
    // Runs init and the single cipher call. Init has to succeed in every case; expected applies to
    // the cipher call alone, so a mechanism that init should refuse cannot be tested through this
    // helper. A failed call gives an empty buffer.
    Buffer OneShot(bool encrypt, CK_MECHANISM *m, CK_OBJECT_HANDLE key, const Buffer &in,
                   CK_RV expected = CKR_OK)
    {
        EXPECT_EQ(CKR_OK, encrypt ? C_EncryptInit(h, m, key) : C_DecryptInit(h, m, key));
        // Room for padding: PKCS padding adds at most one block, 16 bytes for AES.
        Buffer out(in.size() + 64);
        CK_ULONG outLen = out.size();
        // The PKCS#11 prototypes take the input as a pointer to non-const data, hence the casts.
        CK_RV rv = encrypt ? C_Encrypt(h, const_cast<uint8_t *>(in.data()), in.size(), out.data(), &outLen)
                           : C_Decrypt(h, const_cast<uint8_t *>(in.data()), in.size(), out.data(), &outLen);
        EXPECT_EQ(expected, rv);
        out.resize(rv == CKR_OK ? outLen : 0);
        return out;
    }
    // Updates of the given sizes (repeated), then the final.
    Buffer InParts(bool encrypt, CK_MECHANISM *m, CK_OBJECT_HANDLE key, const Buffer &in,
                   const std::vector<size_t> &sizes)
    {
        EXPECT_EQ(CKR_OK, encrypt ? C_EncryptInit(h, m, key) : C_DecryptInit(h, m, key));
        Buffer out;
        size_t at = 0, i = 0;
        while (at < in.size()) {
            // The sizes are used in turn and the last part is cut to what is left. With 5, 11 and
            // 16, an input of 45 bytes goes in as 5, 11, 16, 5 and 8, so the updates end both
            // inside blocks and on block boundaries.
            size_t n = std::min(sizes[i++ % sizes.size()], in.size() - at);
            uint8_t part[128];
            // The length is the buffer's size going in and the number of bytes written coming out,
            // so it is set again for each part.
            CK_ULONG partLen = sizeof(part);
            uint8_t *p = const_cast<uint8_t *>(in.data()) + at;
            EXPECT_EQ(CKR_OK, encrypt ? C_EncryptUpdate(h, p, n, part, &partLen)
                                      : C_DecryptUpdate(h, p, n, part, &partLen));
            // An update may give nothing, as when 5 bytes do not yet fill a block; only what was
            // reported is appended.
            out.insert(out.end(), part, part + partLen);
            at += n;
        }
        uint8_t last[64];
        CK_ULONG lastLen = sizeof(last);
        // The final gives what the updates could not, such as the padded last block. Leaving it
        // out would also keep the operation active and make the next init on h fail.
        EXPECT_EQ(CKR_OK, encrypt ? C_EncryptFinal(h, last, &lastLen) : C_DecryptFinal(h, last, &lastLen));
        out.insert(out.end(), last, last + lastLen);
        return out;
    }
    CK_SESSION_HANDLE h = 0;
};

// The reference result from OpenSSL. An empty iv is passed on as null, which suits ECB; a CBC
// caller that wants a zero IV has to pass the zero bytes.
Buffer OpenSslCipher(const char *name, bool encrypt, const Buffer &key, const Buffer &iv, const Buffer &in,
                     bool padding)
{
    EVP_CIPHER *cipher = EVP_CIPHER_fetch(nullptr, name, nullptr);
    EXPECT_NE(nullptr, cipher) << name;
    // EXPECT_NE records the failure but goes on, so the null cipher has to be caught here before
    // it is used.
    if (!cipher)
        return {};
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    EVP_CipherInit_ex2(ctx, cipher, key.data(), iv.empty() ? nullptr : iv.data(), encrypt ? 1 : 0, nullptr);
    // Set after the init, since it acts on the context that has been set up. OpenSSL pads by
    // default: without this call 32 bytes under AES-CBC would come out as 48 and not match the
    // unpadded mechanisms.
    EVP_CIPHER_CTX_set_padding(ctx, padding ? 1 : 0);
    Buffer out(in.size() + 32);
    int n = 0, m = 0;
    EVP_CipherUpdate(ctx, out.data(), &n, in.data(), int(in.size()));
    // The final block goes behind the n bytes already written; m stays 0 when padding is off and
    // the input is whole blocks.
    EVP_CipherFinal_ex(ctx, out.data() + n, &m);
    out.resize(size_t(n + m));
    EVP_CIPHER_CTX_free(ctx);
    EVP_CIPHER_free(cipher);
    return out;
}

// Each row is run at three lengths and in four ways: encryption against OpenSSL, decryption back
// to the plain text, and both again in parts.
TEST_F(CipherTest, BlockCiphersMatchOpenSsl)
{
    struct Case {
        const char *openssl;
        CK_MECHANISM_TYPE mechanism;
        CK_KEY_TYPE keyType;
        size_t keyLen;
        size_t block;
        bool cbc;
        bool padding;
    };
    // The padded and unpadded CBC rows name the same OpenSSL cipher and differ in the padding
    // flag. The triple DES mechanisms appear with both two-key and three-key types, so there the
    // key type selects the OpenSSL cipher.
    const Case cases[] = {
        {"DES-ECB", CKM_DES_ECB, CKK_DES, 8, 8, false, false},
        {"DES-CBC", CKM_DES_CBC, CKK_DES, 8, 8, true, false},
        {"DES-CBC", CKM_DES_CBC_PAD, CKK_DES, 8, 8, true, true},
        {"DES-EDE-ECB", CKM_DES3_ECB, CKK_DES2, 16, 8, false, false},
        {"DES-EDE-CBC", CKM_DES3_CBC, CKK_DES2, 16, 8, true, false},
        {"DES-EDE-CBC", CKM_DES3_CBC_PAD, CKK_DES2, 16, 8, true, true},
        {"DES-EDE3-ECB", CKM_DES3_ECB, CKK_DES3, 24, 8, false, false},
        {"DES-EDE3-CBC", CKM_DES3_CBC, CKK_DES3, 24, 8, true, false},
        {"DES-EDE3-CBC", CKM_DES3_CBC_PAD, CKK_DES3, 24, 8, true, true},
        {"AES-128-ECB", CKM_AES_ECB, CKK_AES, 16, 16, false, false},
        {"AES-192-ECB", CKM_AES_ECB, CKK_AES, 24, 16, false, false},
        {"AES-256-ECB", CKM_AES_ECB, CKK_AES, 32, 16, false, false},
        {"AES-128-CBC", CKM_AES_CBC, CKK_AES, 16, 16, true, false},
        {"AES-192-CBC", CKM_AES_CBC, CKK_AES, 24, 16, true, false},
        {"AES-256-CBC", CKM_AES_CBC, CKK_AES, 32, 16, true, false},
        {"AES-128-CBC", CKM_AES_CBC_PAD, CKK_AES, 16, 16, true, true},
        {"AES-192-CBC", CKM_AES_CBC_PAD, CKK_AES, 24, 16, true, true},
        {"AES-256-CBC", CKM_AES_CBC_PAD, CKK_AES, 32, 16, true, true},
    };
    for (const Case &c : cases) {
        std::string what = std::string(c.openssl) + (c.padding ? " pad" : "");
        // The second argument varies the key between rows; the cast keeps the low byte. For
        // CKM_AES_CBC (0x1082) and 16 key bytes the sum 0x1092 becomes 0x92.
        Buffer key = Bytes(c.keyLen, uint8_t(c.keyLen + c.mechanism));
        Buffer iv = c.cbc ? Bytes(c.block, 0x40) : Buffer();
        // The mechanism only points into iv, so iv has to stay alive and unchanged through all the
        // operations of this row.
        CK_MECHANISM m = {c.mechanism, iv.empty() ? nullptr : iv.data(), iv.size()};
        CK_OBJECT_HANDLE k = SecretKey(h, c.keyType, key);
        // Without padding all three lengths are multiples of 16 and so whole blocks for DES and
        // AES alike. With padding, 45 is filled up to 48, while 32 and 48 gain a whole block: 32
        // becomes 40 under DES and 48 under AES.
        for (size_t length : {size_t(32), size_t(48), size_t(c.padding ? 45 : 64)}) {
            Buffer plain = Bytes(length, uint8_t(length));
            Buffer expected = OpenSslCipher(c.openssl, true, key, iv, plain, c.padding);
            Buffer cipher = OneShot(true, &m, k, plain);
            EXPECT_EQ(expected, cipher) << what << " " << length;
            EXPECT_EQ(plain, OneShot(false, &m, k, cipher)) << what << " decrypt " << length;
            EXPECT_EQ(cipher, InParts(true, &m, k, plain, {5, 11, 16})) << what << " parts " << length;
            EXPECT_EQ(plain, InParts(false, &m, k, cipher, {5, 11, 16}))
                << what << " decrypt parts " << length;
        }
    }
    // A two-key 3DES key runs as K1 K2 K1.
    Buffer two = Bytes(16, 0x21), three = two;
    // The first eight bytes are appended again, which makes the 24-byte three-key form of the same
    // key.
    three.insert(three.end(), two.begin(), two.begin() + 8);
    CK_MECHANISM ecb = {CKM_DES3_ECB, nullptr, 0};
    Buffer plain = Bytes(24, 3);
    // Both sides come from the library here. Each OneShot call ends its operation before the other
    // begins, so they can share the session.
    EXPECT_EQ(OneShot(true, &ecb, SecretKey(h, CKK_DES3, three), plain),
              OneShot(true, &ecb, SecretKey(h, CKK_DES2, two), plain));
    // CBC without a parameter runs with a zero IV.
    CK_MECHANISM noIv = {CKM_DES_CBC, nullptr, 0};
    Buffer desKey = Bytes(8, 7);
    // The reference gets eight zero bytes, as an empty buffer would reach OpenSSL as null. The 24
    // plain bytes are three whole DES blocks, so no padding is needed.
    EXPECT_EQ(OpenSslCipher("DES-CBC", true, desKey, Buffer(8, 0), plain, false),
              OneShot(true, &noIv, SecretKey(h, CKK_DES, desKey), plain));
}

// Known answers that do not depend on OpenSSL, so an error shared by both implementations would
// show here.
TEST_F(CipherTest, PublishedVectors)
{
    // NIST SP 800-38A F.2.1, AES-128-CBC.
    Buffer key = FromHex("2b7e151628aed2a6abf7158809cf4f3c");
    Buffer iv = FromHex("000102030405060708090a0b0c0d0e0f");
    Buffer plain = FromHex("6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
                           "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710");
    Buffer expected = FromHex("7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b2"
                              "73bed6b8e3c1743b7116e69e222295163ff1caa1681fac09120eca307586e1a7");
    CK_MECHANISM cbc = {CKM_AES_CBC, iv.data(), iv.size()};
    // Four blocks without padding: the output has to be exactly 64 bytes, since comparing the
    // buffers compares their lengths as well.
    EXPECT_EQ(expected, OneShot(true, &cbc, SecretKey(h, CKK_AES, key), plain));

    // SM3("abc").
    CK_MECHANISM sm3 = {g_p11Vendor.CKM_SM3, nullptr, 0};
    ASSERT_EQ(CKR_OK, C_DigestInit(h, &sm3));
    uint8_t abc[] = {'a', 'b', 'c'}, digest[64];
    CK_ULONG digestLen = sizeof(digest);
    ASSERT_EQ(CKR_OK, C_Digest(h, abc, 3, digest, &digestLen));
    // Building the buffer from the returned length also checks that the digest is 32 bytes long,
    // although 64 were offered.
    EXPECT_EQ(FromHex("66c7f0f462eeedd9d1f2d46bdc10e4e24167c4875cf2f7a2297da02b8f4ba8e0"),
              Buffer(digest, digest + digestLen));

    // RFC 2202 test cases 1 and 2 of HMAC-MD5 and HMAC-SHA-1.
    struct Mac {
        CK_MECHANISM_TYPE mechanism;
        Buffer key;
        const char *data;
        const char *expected;
    };
    const Mac macs[] = {
        {CKM_MD5_HMAC, Buffer(16, 0x0b), "Hi There", "9294727a3638bb1c13f48ef8158bfc9d"},
        {CKM_MD5_HMAC, Buffer{'J', 'e', 'f', 'e'}, "what do ya want for nothing?",
         "750c783e6ab0b503eaa86e310a5db738"},
        {CKM_SHA_1_HMAC, Buffer(20, 0x0b), "Hi There", "b617318655057264e28bc0b6fb378c8ef146be00"},
        {CKM_SHA_1_HMAC, Buffer{'J', 'e', 'f', 'e'}, "what do ya want for nothing?",
         "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
    };
    for (const Mac &m : macs) {
        CK_OBJECT_HANDLE k = SecretKey(h, CKK_GENERIC_SECRET, m.key);
        CK_MECHANISM mech = {m.mechanism, nullptr, 0};
        uint8_t *data = reinterpret_cast<uint8_t *>(const_cast<char *>(m.data));
        // The terminating zero is not part of the message: "Hi There" counts 8 bytes.
        size_t n = strlen(m.data);
        ASSERT_EQ(CKR_OK, C_SignInit(h, &mech, k));
        uint8_t out[32];
        CK_ULONG outLen = sizeof(out);
        ASSERT_EQ(CKR_OK, C_Sign(h, data, n, out, &outLen));
        EXPECT_EQ(FromHex(m.expected), Buffer(out, out + outLen)) << m.data;
        // In parts of 5 bytes, and verified.
        ASSERT_EQ(CKR_OK, C_SignInit(h, &mech, k));
        // C_Sign ended the first operation, hence the new init before this loop. The 8-byte
        // message goes in as 5 and 3, the 28-byte one as five parts of 5 and one of 3.
        for (size_t at = 0; at < n; at += 5)
            ASSERT_EQ(CKR_OK, C_SignUpdate(h, data + at, std::min<size_t>(5, n - at)));
        // The one-shot call has lowered the length to 16 or 20, so the full size is given again.
        outLen = sizeof(out);
        ASSERT_EQ(CKR_OK, C_SignFinal(h, out, &outLen));
        EXPECT_EQ(FromHex(m.expected), Buffer(out, out + outLen)) << m.data << " in parts";
        // Verifies the MAC that the multi-part signing left in out, this time with the message in
        // a single update.
        ASSERT_EQ(CKR_OK, C_VerifyInit(h, &mech, k));
        ASSERT_EQ(CKR_OK, C_VerifyUpdate(h, data, n));
        EXPECT_EQ(CKR_OK, C_VerifyFinal(h, out, outLen));
    }
}

TEST_F(CipherTest, DigestsMatchOpenSsl)
{
    struct Case {
        CK_MECHANISM_TYPE mechanism;
        const char *openssl;
    };
    const Case cases[] = {{CKM_MD5, "MD5"},       {CKM_SHA_1, "SHA1"},    {CKM_SHA256, "SHA256"},
                          {CKM_SHA384, "SHA384"}, {CKM_SHA512, "SHA512"}, {g_p11Vendor.CKM_SM3, "SM3"}};
    // Long enough to cross many blocks and end inside one: 15 blocks of 64 bytes and 40 over, or 7
    // blocks of 128 and 104 over.
    Buffer data = Bytes(1000, 5);
    for (const Case &c : cases) {
        EVP_MD *md = EVP_MD_fetch(nullptr, c.openssl, nullptr);
        ASSERT_NE(nullptr, md) << c.openssl;
        uint8_t expected[64];
        unsigned n = 0;
        // n receives the digest's own length, which the comparisons below then demand of the
        // library too.
        EVP_Digest(data.data(), data.size(), expected, &n, md, nullptr);
        EVP_MD_free(md);
        CK_MECHANISM m = {c.mechanism, nullptr, 0};
        uint8_t out[64];
        CK_ULONG outLen = sizeof(out);
        ASSERT_EQ(CKR_OK, C_DigestInit(h, &m));
        ASSERT_EQ(CKR_OK, C_Digest(h, data.data(), data.size(), out, &outLen));
        EXPECT_EQ(Buffer(expected, expected + n), Buffer(out, out + outLen)) << c.openssl;
        ASSERT_EQ(CKR_OK, C_DigestInit(h, &m));
        const size_t parts[] = {5, 11, 16};
        // The body reads the part size before the increment steps i, so the size hashed and the
        // step taken agree. A round is 32 bytes: 31 rounds reach 992, then come 5 and a last part
        // cut from 11 to 3.
        for (size_t at = 0, i = 0; at < data.size(); at += parts[i++ % 3])
            ASSERT_EQ(CKR_OK, C_DigestUpdate(h, data.data() + at, std::min(parts[i % 3], data.size() - at)));
        outLen = sizeof(out);
        ASSERT_EQ(CKR_OK, C_DigestFinal(h, out, &outLen));
        EXPECT_EQ(Buffer(expected, expected + n), Buffer(out, out + outLen)) << c.openssl << " in parts";
    }
    // HMAC against OpenSSL with a key longer than a block.
    Buffer key = Bytes(100, 9);
    CK_OBJECT_HANDLE k = SecretKey(h, CKK_GENERIC_SECRET, key);
    for (CK_MECHANISM_TYPE mechanism : {CKM_MD5_HMAC, CKM_SHA_1_HMAC}) {
        uint8_t expected[64];
        unsigned n = 0;
        HMAC(mechanism == CKM_MD5_HMAC ? EVP_md5() : EVP_sha1(), key.data(), int(key.size()), data.data(),
             data.size(), expected, &n);
        CK_MECHANISM m = {mechanism, nullptr, 0};
        uint8_t out[32];
        CK_ULONG outLen = sizeof(out);
        ASSERT_EQ(CKR_OK, C_SignInit(h, &m, k));
        ASSERT_EQ(CKR_OK, C_Sign(h, data.data(), data.size(), out, &outLen));
        EXPECT_EQ(Buffer(expected, expected + n), Buffer(out, out + outLen));
    }
}

// Builds the SSL 3.0 MAC by hand from plain SHA-1 and compares it with the mechanism, then checks
// that verification notices a wrong length and a change at either end of the MAC.
TEST_F(CipherTest, Ssl3MacIsTheFormula)
{
    Buffer key = Bytes(48, 0x31);
    CK_OBJECT_HANDLE k = SecretKey(h, CKK_GENERIC_SECRET, key);
    uint8_t abc[] = {'a', 'b', 'c'};
    auto sha1 = [](const Buffer &in) {
        Buffer out(20);
        unsigned n = 0;
        EVP_Digest(in.data(), in.size(), out.data(), &n, EVP_sha1(), nullptr);
        return out;
    };
    // The inner hash covers key, 40 bytes of 0x36 and the data: 48 + 40 + 3 = 91 bytes. The outer
    // one covers key, 40 bytes of 0x5C and the 20-byte inner hash, 108 bytes. Forty is the pad
    // length for SHA-1.
    Buffer inner = key;
    inner.insert(inner.end(), 40, 0x36);
    inner.insert(inner.end(), abc, abc + 3);
    Buffer outer = key;
    outer.insert(outer.end(), 40, 0x5C);
    Buffer innerHash = sha1(inner);
    outer.insert(outer.end(), innerHash.begin(), innerHash.end());
    Buffer expected = sha1(outer);
    // The MAC is the first bytes of the outer hash, as many as the mechanism parameter asks for.
    expected.resize(8);

    // The parameter is the MAC length in bytes. The mechanism holds a pointer to this variable, so
    // it has to outlive every init that uses it.
    CK_ULONG eight = 8;
    CK_MECHANISM m = {CKM_SSL3_SHA1_MAC, &eight, sizeof(eight)};
    uint8_t out[20];
    CK_ULONG outLen = sizeof(out);
    ASSERT_EQ(CKR_OK, C_SignInit(h, &m, k));
    ASSERT_EQ(CKR_OK, C_Sign(h, abc, 3, out, &outLen));
    EXPECT_EQ(expected, Buffer(out, out + outLen));
    // In parts, and verified.
    ASSERT_EQ(CKR_OK, C_SignInit(h, &m, k));
    // Parts of one and two bytes have to give the same MAC as the single call.
    ASSERT_EQ(CKR_OK, C_SignUpdate(h, abc, 1));
    ASSERT_EQ(CKR_OK, C_SignUpdate(h, abc + 1, 2));
    outLen = sizeof(out);
    ASSERT_EQ(CKR_OK, C_SignFinal(h, out, &outLen));
    EXPECT_EQ(expected, Buffer(out, out + outLen));
    ASSERT_EQ(CKR_OK, C_VerifyInit(h, &m, k));
    EXPECT_EQ(CKR_OK, C_Verify(h, abc, 3, out, outLen));
    ASSERT_EQ(CKR_OK, C_VerifyInit(h, &m, k));
    // Seven bytes against a MAC of eight is reported as a length error, distinct from the invalid
    // signature expected below for wrong contents. A verification ends its operation even when it
    // fails, so each one has its own init.
    EXPECT_EQ(CKR_SIGNATURE_LEN_RANGE, C_Verify(h, abc, 3, out, 7));
    // Verification compares every byte, for both MACs, one-shot and in parts.
    for (CK_MECHANISM_TYPE mechanism : {CKM_SSL3_MD5_MAC, CKM_SSL3_SHA1_MAC}) {
        CK_MECHANISM mac = {mechanism, &eight, sizeof(eight)};
        outLen = sizeof(out);
        ASSERT_EQ(CKR_OK, C_SignInit(h, &mac, k));
        ASSERT_EQ(CKR_OK, C_Sign(h, abc, 3, out, &outLen));
        ASSERT_EQ(8u, outLen);
        // The first and the last byte of the MAC: a comparison that stopped early or skipped the
        // start would accept one of them.
        for (CK_ULONG at : {CK_ULONG(0), CK_ULONG(7)}) {
            out[at] ^= 0x10;
            ASSERT_EQ(CKR_OK, C_VerifyInit(h, &mac, k));
            EXPECT_EQ(CKR_SIGNATURE_INVALID, C_Verify(h, abc, 3, out, 8)) << mechanism << " byte " << at;
            ASSERT_EQ(CKR_OK, C_VerifyInit(h, &mac, k));
            ASSERT_EQ(CKR_OK, C_VerifyUpdate(h, abc, 3));
            EXPECT_EQ(CKR_SIGNATURE_INVALID, C_VerifyFinal(h, out, 8)) << mechanism << " byte " << at;
            // The same XOR again restores the byte, so the next round changes one byte only and
            // the verification after the loop sees the intact MAC.
            out[at] ^= 0x10;
        }
        ASSERT_EQ(CKR_OK, C_VerifyInit(h, &mac, k));
        EXPECT_EQ(CKR_OK, C_Verify(h, abc, 3, out, 8)) << mechanism;
    }
}

// Covers how padding is checked and removed, the sizes encryption asks for, IV parameters of
// unusual length, and errors that must come from the cipher call and not from init.
TEST_F(CipherTest, PaddingCases)
{
    Buffer key = Bytes(16, 0x51), iv = Bytes(16, 0x61);
    CK_OBJECT_HANDLE k = SecretKey(h, CKK_AES, key);
    CK_MECHANISM pad = {CKM_AES_CBC_PAD, iv.data(), iv.size()};
    CK_MECHANISM raw = {CKM_AES_CBC, iv.data(), iv.size()};
    // A block whose last bytes are chosen, encrypted without padding,
    // then decrypted with padding.
    auto lastBlock = [&](std::initializer_list<uint8_t> tail) {
        // Two AES blocks whose end is overwritten by tail, so the last byte of tail is the padding
        // count the decryption will read.
        Buffer block = Bytes(32, 1);
        std::copy(tail.begin(), tail.end(), block.end() - tail.size());
        return OneShot(true, &raw, k, block);
    };
    struct Case {
        const char *what;
        Buffer cipher;
        CK_RV expected;
        size_t plainLen;
    };
    // The last byte p has to lie between 1 and 16, and the last p bytes all have to equal p; the
    // plain length is then 32 - p, so 3 gives 29 and 16 gives 16. The tail 2, 3, 3 fails as its
    // third byte from the end is not 3, and 0x11 is 17, more than a block.
    const Case cases[] = {
        {"a full padding block", lastBlock({16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16}),
         CKR_OK, 16},
        {"p = 3", lastBlock({3, 3, 3}), CKR_OK, 29},
        {"p = 0", lastBlock({0}), CKR_DATA_LEN_RANGE, 0},
        {"inconsistent bytes", lastBlock({2, 3, 3}), CKR_DATA_LEN_RANGE, 0},
        {"0x11 with 16-byte blocks", lastBlock({0x11}), CKR_DATA_LEN_RANGE, 0},
    };
    for (const Case &c : cases) {
        // A refused padding makes OneShot return an empty buffer, which matches the length 0 in
        // those rows.
        Buffer plain = OneShot(false, &pad, k, c.cipher, c.expected);
        EXPECT_EQ(c.plainLen, plain.size()) << c.what;
        // The same through the final of a multi-part decryption.
        ASSERT_EQ(CKR_OK, C_DecryptInit(h, &pad, k));
        uint8_t out[64];
        CK_ULONG outLen = sizeof(out);
        // With padding on, a full block may turn out to be the last one, whose padding has to be
        // removed, so it is kept until more input or the final arrives.
        ASSERT_EQ(CKR_OK, C_DecryptUpdate(h, const_cast<uint8_t *>(c.cipher.data()), 16, out, &outLen));
        EXPECT_EQ(0u, outLen) << "the first block is held back";
        outLen = sizeof(out);
        // The second block shows that the first was not the last: the first comes out and the
        // second is kept in its place. Bad padding is not yet noticed, so this update succeeds in
        // every row.
        ASSERT_EQ(CKR_OK, C_DecryptUpdate(h, const_cast<uint8_t *>(c.cipher.data()) + 16, 16, out, &outLen));
        EXPECT_EQ(16u, outLen) << "the last block is held back";
        outLen = sizeof(out);
        EXPECT_EQ(c.expected, C_DecryptFinal(h, out, &outLen)) << c.what;
        // Sixteen bytes came out of the second update, so the final owes the rest: 13 for p = 3
        // and none for the full padding block.
        if (c.expected == CKR_OK)
            EXPECT_EQ(c.plainLen - 16, outLen) << c.what;
    }
    // Encryption sizes: 16 bytes give 32, a 16-byte buffer is too small.
    Buffer sixteen = Bytes(16, 2);
    // Input that already fills its block still gains a whole block of padding; otherwise the
    // decryption could not tell padding from data.
    EXPECT_EQ(32u, OneShot(true, &pad, k, sixteen).size());
    ASSERT_EQ(CKR_OK, C_EncryptInit(h, &pad, k));
    uint8_t out[32];
    // States less room than out really has, to provoke the size error.
    CK_ULONG outLen = 16;
    // A buffer that is too small reports the size needed and leaves the operation active. The
    // second C_Encrypt below relies on that: it has no init of its own.
    EXPECT_EQ(CKR_BUFFER_TOO_SMALL, C_Encrypt(h, sixteen.data(), 16, out, &outLen));
    EXPECT_EQ(32u, outLen);
    outLen = sizeof(out);
    EXPECT_EQ(CKR_OK, C_Encrypt(h, sixteen.data(), 16, out, &outLen));
    // A parameter longer than the 64-byte IV field is refused; a short one is zero-extended.
    Buffer long65(65, 1);
    CK_MECHANISM tooLong = {CKM_AES_CBC, long65.data(), long65.size()};
    // The refused init starts no operation, so the session is free for the next one.
    EXPECT_EQ(CKR_MECHANISM_PARAM_INVALID, C_EncryptInit(h, &tooLong, k));
    Buffer shortIv = {1, 2, 3, 4};
    CK_MECHANISM shortMech = {CKM_AES_CBC, shortIv.data(), shortIv.size()};
    Buffer extended = shortIv;
    // The expected IV is 1, 2, 3, 4 and twelve zero bytes, spelled out for OpenSSL, which reads a
    // full 16-byte IV for this cipher.
    extended.resize(16);
    EXPECT_EQ(OpenSslCipher("AES-128-CBC", true, key, extended, sixteen, false),
              OneShot(true, &shortMech, k, sixteen));
    // Padding needs CBC: ECB with a 12-byte input is a length error.
    CK_MECHANISM desEcb = {CKM_DES_ECB, nullptr, 0};
    // Twelve is not a multiple of the 8-byte DES block. OneShot still expects init to succeed, so
    // the length error has to come from C_Encrypt.
    OneShot(true, &desEcb, SecretKey(h, CKK_DES, Bytes(8, 1)), Bytes(12, 1), CKR_DATA_LEN_RANGE);
    // The 32-byte vendor cipher fails in the cipher call.
    CK_MECHANISM vc32 = {g_p11Vendor.CKM_VC32_ECB, nullptr, 0};
    // Init has to accept both the key and the mechanism; the error is expected only from C_Encrypt
    // below, where any code other than CKR_OK will do.
    ASSERT_EQ(CKR_OK, C_EncryptInit(h, &vc32, SecretKey(h, g_p11Vendor.CKK_VC32, Bytes(32, 1))));
    outLen = sizeof(out);
    EXPECT_NE(CKR_OK, C_Encrypt(h, sixteen.data(), 16, out, &outLen));
}

} // namespace
