// Key material in flat lists and DER without a token: the serialised
// container templates, what storing a container object leaves out, and the
// PKCS#8 encoding of RSA private keys checked with OpenSSL as the reader.
// Over the recording Slot table: secret-key generation, the refusals of
// key-pair generation, and wrapping and unwrapping rules.
#include "kvpkcs11.h"
#include "p11_keys.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <string.h>

#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// One entry of a flat list: a 32-bit type and a 32-bit length in host byte order, then the value
// without padding. A label "file1" takes 8 + 5 = 13 bytes. The tests build their expected lists
// from it and compare them byte by byte.
Bytes Record(uint32_t type, const Bytes &value)
{
    Bytes out(8);
    uint32_t length = uint32_t(value.size());
    memcpy(out.data(), &type, 4);
    memcpy(out.data() + 4, &length, 4);
    out.insert(out.end(), value.begin(), value.end());
    return out;
}

// Goes through the three ways to call build_data_object: a null buffer to learn the size, a buffer
// one byte short, and one that fits. The size argument carries the room in and the needed length
// out.
TEST(Pkcs11ContainerTemplates, DataObjectSerialisesToTheTableSize)
{
    const uint8_t value[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    CK_ULONG size = 0;
    ASSERT_EQ(KV_OK, build_data_object("file1", value, 10, true, nullptr, &size));
    EXPECT_EQ(69u, size); // 6 * 8 + 4 + 1 + 1 + 0 + 5 + 10
    Bytes out(size);
    // With 68 bytes offered, the call has to fail and still report 69, so that a caller can
    // allocate and try again.
    CK_ULONG small = size - 1;
    EXPECT_EQ(KvResult(CKR_BUFFER_TOO_SMALL),
              build_data_object("file1", value, 10, true, out.data(), &small));
    EXPECT_EQ(69u, small);
    ASSERT_EQ(KV_OK, build_data_object("file1", value, 10, true, out.data(), &size));
    Bytes expected;
    // The order of the records is part of the format. CKA_CLASS is stored in 4 bytes, not in the
    // width of a CK_ULONG, and the empty CKA_APPLICATION still takes its 8-byte header.
    for (const Bytes &r : {Record(CKA_CLASS, {0, 0, 0, 0}), Record(CKA_TOKEN, {1}), Record(CKA_PRIVATE, {1}),
                           Record(CKA_APPLICATION, {}), Record(CKA_LABEL, {'f', 'i', 'l', 'e', '1'}),
                           Record(CKA_VALUE, Bytes(value, value + 10))})
        expected.insert(expected.end(), r.begin(), r.end());
    EXPECT_EQ(expected, out);
}

// Which records a stored container object keeps, per mode.
TEST(Pkcs11ContainerTemplates, StrippingLeavesSecretsAndKeyMaterialOut)
{
    // Holds entries of three sorts: harmless ones, public key parts, and secret ones. Modes 1 and
    // 3 drop CKA_VALUE, the private RSA parts and 0x10004. Mode 2 also drops the modulus, the
    // public exponent, 0x10002 and 0x10003.
    const uint32_t all[] = {CKA_CLASS,
                            CKA_VALUE,
                            CKA_MODULUS,
                            CKA_PUBLIC_EXPONENT,
                            CKA_PRIVATE_EXPONENT,
                            CKA_PRIME_1,
                            CKA_COEFFICIENT,
                            0x10002,
                            0x10003,
                            0x10004,
                            CKA_LABEL};
    Bytes list;
    for (uint32_t t : all) {
        // The value begins with the low byte of its type, so a record whose header and value got
        // mixed up would show in the comparison. A record takes 10 bytes and the list 110.
        Bytes r = Record(t, {uint8_t(t), 0x55});
        list.insert(list.end(), r.begin(), r.end());
    }
    struct Case {
        uint32_t mode;
        std::vector<uint32_t> kept;
    } cases[] = {
        {1, {CKA_CLASS, CKA_MODULUS, CKA_PUBLIC_EXPONENT, 0x10002, 0x10003, CKA_LABEL}},
        {3, {CKA_CLASS, CKA_MODULUS, CKA_PUBLIC_EXPONENT, 0x10002, 0x10003, CKA_LABEL}},
        {2, {CKA_CLASS, CKA_LABEL}},
    };
    for (const Case &c : cases) {
        // The kept records have to come out unchanged and in their old order, so the expectation
        // is the same list without the dropped ones.
        Bytes expected;
        for (uint32_t t : c.kept) {
            Bytes r = Record(t, {uint8_t(t), 0x55});
            expected.insert(expected.end(), r.begin(), r.end());
        }
        Bytes out(list.size());
        // Goes in as the room and comes back as the bytes written: 20 of the 110 for mode 2.
        CK_ULONG size = out.size();
        ASSERT_EQ(KV_OK, strip_private_attributes(out.data(), &size, list.data(), list.size(), c.mode))
            << c.mode;
        out.resize(size);
        EXPECT_EQ(expected, out) << c.mode;
    }
    // A record running past the end is refused.
    Bytes broken = list;
    // Takes one byte from the last record, CKA_LABEL, whose header still promises two.
    broken.resize(broken.size() - 1);
    Bytes out(list.size());
    CK_ULONG size = out.size();
    EXPECT_NE(KV_OK, strip_private_attributes(out.data(), &size, broken.data(), broken.size(), 1));
}

// An RSA key object of OpenSSL's key (or one of the test's small numbers).
P11Object *RsaObject(const std::vector<Bytes> &parts)
{
    // Ties position to meaning: parts[i] is stored under types[i], so callers must pass modulus,
    // public exponent, private exponent, the primes, their exponents and the coefficient in this
    // order. A shorter list leaves out the last ones, which is how the missing coefficient is
    // tested.
    const CK_ATTRIBUTE_TYPE types[] = {CKA_MODULUS,    CKA_PUBLIC_EXPONENT, CKA_PRIVATE_EXPONENT,
                                       CKA_PRIME_1,    CKA_PRIME_2,         CKA_EXPONENT_1,
                                       CKA_EXPONENT_2, CKA_COEFFICIENT};
    P11Object *o = object_new();
    for (size_t i = 0; i < parts.size() && i < 8; ++i)
        EXPECT_EQ(CKR_OK, attr_put_value(o, types[i], parts[i].data(), parts[i].size()));
    // The caller owns the object and releases it with attr_list_free.
    return o;
}

// Reads one number of an OpenSSL key as big-endian bytes without leading zeros, the form in which
// the tests store it in an attribute.
Bytes Number(EVP_PKEY *k, const char *name)
{
    // Starting from null makes OpenSSL allocate the number, so it has to be freed here.
    BIGNUM *bn = nullptr;
    EXPECT_EQ(1, EVP_PKEY_get_bn_param(k, name, &bn));
    Bytes out(BN_num_bytes(bn));
    BN_bn2bin(bn, out.data());
    BN_free(bn);
    return out;
}

// Wraps der_rsa_private_key so that the tests get a vector and need not free anything. On failure
// der stays null with length 0 and the result is empty, so the code in rv has to be looked at as
// well.
Bytes Encode(const P11Object *o, CK_RV *rv)
{
    uint8_t *der = nullptr;
    CK_ULONG length = 0;
    *rv = der_rsa_private_key(o, &der, &length);
    Bytes out(der, der + length);
    if (der) {
        // The buffer holds a private key, so it is wiped before it is freed. Afterwards the length
        // is still needed, but the pointer is gone.
        KvMemSafeClear(der, uint32_t(length));
        KvMemFree(reinterpret_cast<void **>(&der));
    }
    return out;
}

// Takes a fresh OpenSSL key apart, stores its numbers in an object, encodes that, and lets OpenSSL
// read the result. The byte checks in between pin down the layout, so an error shows where it is
// and not just that the key cannot be read.
TEST(Pkcs11RsaPrivateEncoding, Pkcs8OfA2048BitKeyReadsBackInOpenSsl)
{
    EVP_PKEY *key = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t(2048));
    ASSERT_NE(nullptr, key);
    // Same order as the types in RsaObject. Swapping two names would store a number under the
    // wrong attribute.
    const char *names[] = {OSSL_PKEY_PARAM_RSA_N,         OSSL_PKEY_PARAM_RSA_E,
                           OSSL_PKEY_PARAM_RSA_D,         OSSL_PKEY_PARAM_RSA_FACTOR1,
                           OSSL_PKEY_PARAM_RSA_FACTOR2,   OSSL_PKEY_PARAM_RSA_EXPONENT1,
                           OSSL_PKEY_PARAM_RSA_EXPONENT2, OSSL_PKEY_PARAM_RSA_COEFFICIENT1};
    std::vector<Bytes> parts;
    for (const char *n : names)
        parts.push_back(Number(key, n));
    P11Object *o = RsaObject(parts);
    CK_RV rv = CKR_GENERAL_ERROR;
    const Bytes der = Encode(o, &rv);
    // Released before the assertion, which would leave the function on failure.
    attr_list_free(o);
    ASSERT_EQ(CKR_OK, rv);
    // 0x82 lengths for the outer SEQUENCE; version, algorithm, then the
    // OCTET STRING with a 0x82 length; the modulus INTEGER has 257 bytes.
    ASSERT_GT(der.size(), 40u);
    EXPECT_EQ(0x30, der[0]);
    EXPECT_EQ(0x82, der[1]);
    // The outer length counts what follows its own header of tag, 0x82 and two length bytes, hence
    // the 4.
    EXPECT_EQ(der.size() - 4, size_t(der[2] << 8 | der[3]));
    // 20 bytes after the outer header: version 0, the 15-byte algorithm identifier of RSA with its
    // NULL parameter, and the start of the OCTET STRING. The two length bytes after it depend on
    // the key and are not compared.
    const Bytes head = {0x02, 0x01, 0x00, 0x30, 0x0D, 0x06, 0x09, 0x2A, 0x86, 0x48,
                        0x86, 0xF7, 0x0D, 0x01, 0x01, 0x01, 0x05, 0x00, 0x04, 0x82};
    EXPECT_EQ(head, Bytes(der.begin() + 4, der.begin() + 4 + head.size()));
    const Bytes modulus = {0x02, 0x01, 0x00, 0x02, 0x82, 0x01, 0x01, 0x00};
    // Offset 30 is 4 for the outer header, 20 for head, 2 for the OCTET STRING's length and 4 for
    // the inner SEQUENCE's header. There the inner version comes first, then the modulus with
    // length 0x0101, 256 bytes and a leading zero that keeps the number positive.
    EXPECT_EQ(modulus, Bytes(der.begin() + 30, der.begin() + 38));
    // d2i_AutoPrivateKey moves the pointer it is given, so it gets a copy.
    const unsigned char *p = der.data();
    EVP_PKEY *back = d2i_AutoPrivateKey(nullptr, &p, long(der.size()));
    ASSERT_NE(nullptr, back);
    EXPECT_EQ(1, EVP_PKEY_eq(key, back));
    EVP_PKEY_free(back);
    EVP_PKEY_free(key);
}

// One-byte numbers make the whole encoding short enough to write out by hand. They form no working
// key; the encoder just has to put them in order with correct lengths.
TEST(Pkcs11RsaPrivateEncoding, SmallNumbersAndMissingParts)
{
    // Parts below 128 bytes: short lengths throughout, high bits padded.
    std::vector<Bytes> parts = {{0xC5}, {0x03}, {0x11}, {0x0B}, {0x0D}, {0x07}, {0x09}, {0x85}};
    P11Object *o = RsaObject(parts);
    CK_RV rv = CKR_GENERAL_ERROR;
    const Bytes der = Encode(o, &rv);
    attr_list_free(o);
    ASSERT_EQ(CKR_OK, rv);
    // 0xC5 and 0x85 have their top bit set and take a leading zero, so they need 4 bytes and the
    // other six numbers 3. With 3 for the version that makes 3 + 4 + 18 + 4 = 29, or 0x1D.
    const Bytes rsaKey = {0x30, 0x1D, 0x02, 0x01, 0x00, 0x02, 0x02, 0x00, 0xC5, 0x02, 0x01,
                          0x03, 0x02, 0x01, 0x11, 0x02, 0x01, 0x0B, 0x02, 0x01, 0x0D, 0x02,
                          0x01, 0x07, 0x02, 0x01, 0x09, 0x02, 0x02, 0x00, 0x85};
    // 0x1F is the inner SEQUENCE of 29 bytes with its 2-byte header. The outer 0x33 is 3 for the
    // version, 15 for the algorithm, 2 for the OCTET STRING's header and 31 for its content.
    Bytes expected = {0x30, 0x33, 0x02, 0x01, 0x00, 0x30, 0x0D, 0x06, 0x09, 0x2A, 0x86,
                      0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x01, 0x05, 0x00, 0x04, 0x1F};
    expected.insert(expected.end(), rsaKey.begin(), rsaKey.end());
    EXPECT_EQ(expected, der);
    // Without CKA_COEFFICIENT: CKR_FUNCTION_FAILED and no buffer.
    parts.pop_back();
    o = RsaObject(parts);
    const Bytes none = Encode(o, &rv);
    attr_list_free(o);
    EXPECT_EQ(CKR_FUNCTION_FAILED, rv);
    EXPECT_TRUE(none.empty());
}

// Checks der_put_tlv at the borders where the length field grows: up to 127 in a single byte, then
// 0x81, 0x82 or 0x83 followed by one, two or three bytes. 128 is the first length that needs the
// long form, since a top bit in the first byte marks it.
TEST(Pkcs11RsaPrivateEncoding, LengthForms)
{
    struct Case {
        CK_ULONG length;
        Bytes header;
    } cases[] = {
        {0, {0x04, 0x00}},
        {127, {0x04, 0x7F}},
        {128, {0x04, 0x81, 0x80}},
        {255, {0x04, 0x81, 0xFF}},
        {256, {0x04, 0x82, 0x01, 0x00}},
        {65535, {0x04, 0x82, 0xFF, 0xFF}},
        {65536, {0x04, 0x83, 0x01, 0x00, 0x00}},
    };
    for (const Case &c : cases) {
        Bytes content(c.length, 0xAB), out;
        ASSERT_EQ(CKR_OK, der_put_tlv(0x04, content.data(), c.length, &out)) << c.length;
        EXPECT_EQ(c.header, Bytes(out.begin(), out.begin() + c.header.size())) << c.length;
        EXPECT_EQ(c.header.size() + c.length, out.size());
    }
    Bytes out;
    // 0x1000000 is the first length that needs four bytes, and it is refused. The content pointer
    // is null, so the refusal has to come before anything is read, and the output must stay empty.
    EXPECT_EQ(CKR_FUNCTION_FAILED, der_put_tlv(0x04, nullptr, 0x1000000ul, &out));
    EXPECT_TRUE(out.empty());
}

// ---- Key management over the recording Slot table ------------------------------------------

using p11test::ProviderTest;

// Attributes take the address of their value, so the two flags need storage of their own. The
// const_cast at their uses is there because pValue is not const.
const CK_BBOOL kYes = CK_TRUE, kNo = CK_FALSE;

// Reads an attribute in two calls, first with a null pointer for the length and then for the
// value. If the first call is refused, the result is empty, so a hidden or missing attribute looks
// the same as an empty one.
Bytes Attribute(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE o, CK_ATTRIBUTE_TYPE type)
{
    CK_ATTRIBUTE a = {type, nullptr, 0};
    if (C_GetAttributeValue(h, o, &a, 1) != CKR_OK)
        return {};
    Bytes out(a.ulValueLen);
    a.pValue = out.data();
    EXPECT_EQ(CKR_OK, C_GetAttributeValue(h, o, &a, 1));
    return out;
}

// A number-valued attribute; all bits set when it does not read as one.
CK_ULONG NumberAttribute(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE o, CK_ATTRIBUTE_TYPE type)
{
    CK_ULONG value = CK_UNAVAILABLE_INFORMATION;
    const Bytes raw = Attribute(h, o, type);
    if (raw.size() == sizeof(value))
        memcpy(&value, raw.data(), sizeof(value));
    return value;
}

// The independent reference for the provider's ciphers. OpenSSL pads by default, so encrypting 16
// bytes yields 32, and decrypting strips the padding again.
Bytes OpenSslCipher(const EVP_CIPHER *cipher, const Bytes &key, const Bytes &iv, const Bytes &in,
                    bool encrypt)
{
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    // Room for the input and the padding, which adds at most one 16-byte block for AES.
    Bytes out(in.size() + 32);
    int n = 0, tail = 0;
    EVP_CipherInit_ex(ctx, cipher, nullptr, key.data(), iv.empty() ? nullptr : iv.data(), encrypt ? 1 : 0);
    EVP_CipherUpdate(ctx, out.data(), &n, in.data(), int(in.size()));
    // When decrypting, this step checks the padding, so it also fails for most wrong keys or
    // damaged data.
    EXPECT_EQ(1, EVP_CipherFinal_ex(ctx, out.data() + n, &tail));
    EVP_CIPHER_CTX_free(ctx);
    out.resize(size_t(n + tail));
    return out;
}

// Gives the tests below one open session and helpers that work on it. The session starts without a
// login, and some tests rely on that. Those that need private objects call LogIn() first.
class KeyManagementTest : public ProviderTest {
protected:
    void SetUp() override
    {
        // The base class has to be set up before a session can be opened.
        ProviderTest::SetUp();
        h = Open(1);
    }
    // A failed ASSERT leaves this helper but not the test that called it, so later errors in the
    // same test may just follow from a failed login.
    void LogIn() { ASSERT_EQ(CKR_OK, C_Login(h, CKU_USER, p11test::Pin("12345678"), 8)); }
    // Calls C_GenerateKey on the fixture's session and hands back its code unchecked, so that
    // refusals can be tested too. An empty template goes in as a null pointer with count 0.
    CK_RV Generate(CK_MECHANISM_TYPE m, std::vector<CK_ATTRIBUTE> t, CK_OBJECT_HANDLE *key,
                   const void *param = nullptr, CK_ULONG paramLen = 0)
    {
        CK_MECHANISM mechanism = {m, const_cast<void *>(param), paramLen};
        return C_GenerateKey(h, &mechanism, t.empty() ? nullptr : t.data(), t.size(), key);
    }
    // An extractable AES wrapping key of the given value.
    CK_OBJECT_HANDLE WrappingKey(const Bytes &value, CK_BBOOL wrap = CK_TRUE, CK_BBOOL unwrap = CK_TRUE,
                                 CK_BBOOL encrypt = CK_TRUE)
    {
        static const CK_OBJECT_CLASS secret = CKO_SECRET_KEY;
        static const CK_KEY_TYPE aes = CKK_AES;
        CK_BBOOL w = wrap;
        // Without CKA_TOKEN the key is a session object. The three flags are set one by one, so a
        // test can take away a single permission and leave the rest of the key alone.
        CK_ATTRIBUTE t[] = {{CKA_CLASS, const_cast<CK_OBJECT_CLASS *>(&secret), sizeof(secret)},
                            {CKA_KEY_TYPE, const_cast<CK_KEY_TYPE *>(&aes), sizeof(aes)},
                            {CKA_VALUE, const_cast<uint8_t *>(value.data()), value.size()},
                            {CKA_WRAP, &w, 1},
                            {CKA_ENCRYPT, &encrypt, 1},
                            {CKA_EXTRACTABLE, const_cast<CK_BBOOL *>(&kYes), 1},
                            {CKA_UNWRAP, &unwrap, 1}};
        CK_OBJECT_HANDLE key = 0;
        // The count must follow the number of entries in t.
        EXPECT_EQ(CKR_OK, C_CreateObject(h, t, 7, &key));
        return key;
    }
    CK_SESSION_HANDLE h = 0;
};

// Secret keys as one table: template and mechanism refusals, the value
// length of each mechanism, and the pre-master secret's version bytes.
TEST_F(KeyManagementTest, SecretKeyGenerationTable)
{
    // The templates hold pointers to these variables, so they have to live as long as the table.
    CK_ULONG len20 = 20, len32 = 32, len256 = 256, len257 = 257, len0 = 0;
    CK_KEY_TYPE des = CKK_DES;
    CK_OBJECT_CLASS data = CKO_DATA;
    const CK_BBOOL no = CK_FALSE;
    // With CKA_SENSITIVE false the value can be read back, which the length checks on the
    // successful rows need.
    const CK_ATTRIBUTE readable = {CKA_SENSITIVE, const_cast<CK_BBOOL *>(&no), 1};
    const uint8_t version31[2] = {3, 1};
    struct Case {
        const char *what;
        CK_MECHANISM_TYPE mechanism;
        std::vector<CK_ATTRIBUTE> templ;
        const void *param;
        CK_ULONG paramLen;
        CK_RV expected;
        size_t length;
    } cases[] = {
        {"AES 20 bytes",
         0x1080,
         {{CKA_VALUE_LEN, &len20, sizeof(len20)}},
         nullptr,
         0,
         CKR_TEMPLATE_INCONSISTENT,
         0},
        {"AES without length", 0x1080, {readable}, nullptr, 0, CKR_TEMPLATE_INCOMPLETE, 0},
        {"AES 32 bytes", 0x1080, {readable, {CKA_VALUE_LEN, &len32, sizeof(len32)}}, nullptr, 0, CKR_OK, 32},
        {"DES3 with a DES key type",
         0x131,
         {{CKA_KEY_TYPE, &des, sizeof(des)}},
         nullptr,
         0,
         CKR_TEMPLATE_INCONSISTENT,
         0},
        {"data class", 0x131, {{CKA_CLASS, &data, sizeof(data)}}, nullptr, 0, CKR_TEMPLATE_INCONSISTENT, 0},
        {"DES", 0x120, {readable}, nullptr, 0, CKR_OK, 8},
        {"DES2", 0x130, {readable}, nullptr, 0, CKR_OK, 16},
        {"DES3", 0x131, {readable}, nullptr, 0, CKR_OK, 24},
        {"pre-master 3.1", 0x370, {readable}, version31, 2, CKR_OK, 48},
        {"pre-master without version", 0x370, {readable}, nullptr, 0, CKR_MECHANISM_PARAM_INVALID, 0},
        {"CDMF", 0x140, {readable}, nullptr, 0, CKR_MECHANISM_INVALID, 0},
        {"generic 256 bytes",
         0x350,
         {readable, {CKA_VALUE_LEN, &len256, sizeof(len256)}},
         nullptr,
         0,
         CKR_OK,
         256},
        {"generic 257 bytes",
         0x350,
         {readable, {CKA_VALUE_LEN, &len257, sizeof(len257)}},
         nullptr,
         0,
         CKR_ATTRIBUTE_VALUE_INVALID,
         0},
        {"generic 0 bytes",
         0x350,
         {readable, {CKA_VALUE_LEN, &len0, sizeof(len0)}},
         nullptr,
         0,
         CKR_TEMPLATE_INCOMPLETE,
         0},
        {"VC16", g_p11Vendor.CKM_VC16_KEY_GEN, {readable}, nullptr, 0, CKR_OK, 16},
        {"VC32", g_p11Vendor.CKM_VC32_KEY_GEN, {readable}, nullptr, 0, CKR_OK, 32},
    };
    for (const Case &c : cases) {
        // 99 is a marker that shows whether the call wrote to the handle. A refusal during
        // generation sets it to 0, while mechanism 0x140 is turned away earlier and leaves the 99.
        CK_OBJECT_HANDLE key = 99;
        EXPECT_EQ(c.expected, Generate(c.mechanism, c.templ, &key, c.param, c.paramLen)) << c.what;
        if (c.expected != CKR_OK) {
            // The frame refuses an unlisted mechanism before the work.
            EXPECT_EQ(c.mechanism == 0x140 ? 99u : 0u, key) << c.what;
            continue;
        }
        // For the DES kinds, the pre-master secret, VC16 and VC32 no length is given in the
        // template, so the size of the value shows what the mechanism itself chose.
        const Bytes value = Attribute(h, key, CKA_VALUE);
        EXPECT_EQ(c.length, value.size()) << c.what;
        EXPECT_EQ(Bytes{1}, Attribute(h, key, CKA_LOCAL)) << c.what;
        EXPECT_EQ(c.mechanism, NumberAttribute(h, key, CKA_KEY_GEN_MECHANISM)) << c.what;
        // Made readable and extractable: never sensitive, not never extractable.
        EXPECT_EQ(Bytes{0}, Attribute(h, key, CKA_ALWAYS_SENSITIVE)) << c.what;
        EXPECT_EQ(Bytes{0}, Attribute(h, key, CKA_NEVER_EXTRACTABLE)) << c.what;
        // The two version bytes given as the mechanism parameter must lead the 48-byte secret. The
        // size test keeps the indexing within bounds if the length check above has failed.
        if (c.mechanism == 0x370 && value.size() == 48) {
            EXPECT_EQ(3, value[0]);
            EXPECT_EQ(1, value[1]);
            EXPECT_EQ(48u, NumberAttribute(h, key, CKA_VALUE_LEN));
        }
    }
    // Made sensitive and not extractable, a key was always so: its value is
    // hidden, its length is not.
    CK_OBJECT_HANDLE hidden = 0;
    ASSERT_EQ(CKR_OK, Generate(0x1080,
                               {{CKA_VALUE_LEN, &len32, sizeof(len32)},
                                {CKA_SENSITIVE, const_cast<CK_BBOOL *>(&kYes), 1},
                                {CKA_EXTRACTABLE, const_cast<CK_BBOOL *>(&kNo), 1}},
                               &hidden));
    EXPECT_EQ(Bytes{1}, Attribute(h, hidden, CKA_ALWAYS_SENSITIVE));
    EXPECT_EQ(Bytes{1}, Attribute(h, hidden, CKA_NEVER_EXTRACTABLE));
    // A null pointer asks just for the length, and even that is refused for the value of a
    // sensitive key. CKA_VALUE_LEN is the way to learn it.
    CK_ATTRIBUTE value = {CKA_VALUE, nullptr, 0};
    EXPECT_EQ(CKR_ATTRIBUTE_SENSITIVE, C_GetAttributeValue(h, hidden, &value, 1));
    EXPECT_EQ(32u, NumberAttribute(h, hidden, CKA_VALUE_LEN));
    // Two generated keys differ, and nothing asked the token.
    CK_OBJECT_HANDLE a = 0, b = 0;
    ASSERT_EQ(CKR_OK, Generate(0x1080, {readable, {CKA_VALUE_LEN, &len32, sizeof(len32)}}, &a));
    ASSERT_EQ(CKR_OK, Generate(0x1080, {readable, {CKA_VALUE_LEN, &len32, sizeof(len32)}}, &b));
    EXPECT_NE(Attribute(h, a, CKA_VALUE), Attribute(h, b, CKA_VALUE));
    EXPECT_TRUE(recslot::CallsOf(recslot::kSlotGenRand).empty());
    ExpectLocksBalanced();
}

// A generated AES-256 key encrypts as OpenSSL does with the same bytes.
TEST_F(KeyManagementTest, GeneratedAesKeyEncryptsLikeOpenSsl)
{
    CK_ULONG len32 = 32;
    CK_OBJECT_HANDLE key = 0;
    ASSERT_EQ(CKR_OK, Generate(0x1080,
                               {{CKA_VALUE_LEN, &len32, sizeof(len32)},
                                {CKA_SENSITIVE, const_cast<CK_BBOOL *>(&kNo), 1},
                                {CKA_ENCRYPT, const_cast<CK_BBOOL *>(&kYes), 1}},
                               &key));
    const Bytes value = Attribute(h, key, CKA_VALUE);
    ASSERT_EQ(32u, value.size());
    // 37 bytes are not a multiple of the block size, so the padding is exercised too: 11 bytes are
    // added and 48 come out, which fits the 64-byte buffer below.
    const Bytes iv = p11test::Bytes(16, 9), plain = p11test::Bytes(37, 4);
    CK_MECHANISM cbcPad = {CKM_AES_CBC_PAD, const_cast<uint8_t *>(iv.data()), 16};
    // Needs the CKA_ENCRYPT set in the template above; C_EncryptInit refuses a key that lacks the
    // permission.
    ASSERT_EQ(CKR_OK, C_EncryptInit(h, &cbcPad, key));
    Bytes out(64);
    CK_ULONG outLen = out.size();
    ASSERT_EQ(CKR_OK, C_Encrypt(h, const_cast<uint8_t *>(plain.data()), plain.size(), out.data(), &outLen));
    out.resize(outLen);
    EXPECT_EQ(OpenSslCipher(EVP_aes_256_cbc(), value, iv, plain, true), out);
}

// The session is not logged in, so a request that passes the template checks ends with
// CKR_USER_NOT_LOGGED_IN. In this table that code therefore means the template was accepted, and
// the other codes name the check that refused it.
TEST_F(KeyManagementTest, KeyPairRefusalsBeforeTheToken)
{
    CK_ULONG bits = 2048;
    // Exponents are big-endian numbers: {1, 0, 1} is 65537, and {0, 1, 0, 1} is the same with a
    // leading zero and has to count as equal. {1, 0, 0, 1} is 0x01000001, which a comparison of
    // the first or last bytes alone could mistake for it.
    uint8_t exponent[3] = {1, 0, 1}, three[1] = {3}, wide[4] = {1, 0, 0, 1}, padded[4] = {0, 1, 0, 1};
    CK_OBJECT_CLASS secret = CKO_SECRET_KEY;
    CK_KEY_TYPE sm2 = g_p11Vendor.CKK_SM2, rsa = CKK_RSA;
    const CK_ATTRIBUTE withBits = {CKA_MODULUS_BITS, &bits, sizeof(bits)};
    struct Case {
        const char *what;
        CK_MECHANISM_TYPE mechanism;
        std::vector<CK_ATTRIBUTE> pub, pri;
        CK_RV expected;
    } cases[] = {
        {"RSA without modulus bits", 0, {}, {}, CKR_TEMPLATE_INCOMPLETE},
        {"secret class in the public template",
         0,
         {withBits, {CKA_CLASS, &secret, sizeof(secret)}},
         {},
         CKR_TEMPLATE_INCONSISTENT},
        {"RSA mechanism for an SM2 key",
         0,
         {withBits},
         {{CKA_KEY_TYPE, &sm2, sizeof(sm2)}},
         CKR_TEMPLATE_INCONSISTENT},
        {"SM2 mechanism for an RSA key",
         g_p11Vendor.CKM_SM2_KEY_PAIR_GEN,
         {{CKA_KEY_TYPE, &rsa, sizeof(rsa)}},
         {},
         CKR_TEMPLATE_INCONSISTENT},
        {"AES mechanism", 0x1080, {withBits}, {}, CKR_MECHANISM_INVALID},
        {"public read/write session",
         0,
         {withBits, {CKA_PUBLIC_EXPONENT, exponent, 3}},
         {},
         CKR_USER_NOT_LOGGED_IN},
        // The token makes keys with the exponent 65537 only; a template may
        // leave it out.
        {"exponent 3", 0, {withBits, {CKA_PUBLIC_EXPONENT, three, 1}}, {}, CKR_ATTRIBUTE_VALUE_INVALID},
        {"exponent 0x01000001",
         0,
         {withBits, {CKA_PUBLIC_EXPONENT, wide, 4}},
         {},
         CKR_ATTRIBUTE_VALUE_INVALID},
        {"empty exponent",
         0,
         {withBits, {CKA_PUBLIC_EXPONENT, exponent, 0}},
         {},
         CKR_ATTRIBUTE_VALUE_INVALID},
        {"65537 with a leading zero byte",
         0,
         {withBits, {CKA_PUBLIC_EXPONENT, padded, 4}},
         {},
         CKR_USER_NOT_LOGGED_IN},
        {"no exponent", 0, {withBits}, {}, CKR_USER_NOT_LOGGED_IN},
    };
    for (const Case &c : cases) {
        CK_MECHANISM m = {c.mechanism, nullptr, 0};
        // Set to 7 so that the checks below can tell that the call really cleared both handles.
        // Here that holds for the unsuitable mechanism as well.
        CK_OBJECT_HANDLE pub = 7, pri = 7;
        // An empty label fills a template that the table leaves empty. The call then gets a valid
        // pointer and a count of 1, and the case is judged by what its template lacks.
        CK_ATTRIBUTE dummy = {CKA_LABEL, nullptr, 0};
        std::vector<CK_ATTRIBUTE> pubT = c.pub, priT = c.pri;
        if (pubT.empty())
            pubT.push_back(dummy);
        if (priT.empty())
            priT.push_back(dummy);
        EXPECT_EQ(c.expected,
                  C_GenerateKeyPair(h, &m, pubT.data(), pubT.size(), priT.data(), priT.size(), &pub, &pri))
            << c.what;
        EXPECT_EQ(0u, pub) << c.what;
        EXPECT_EQ(0u, pri) << c.what;
    }
    // No row may have asked the token for a key.
    EXPECT_TRUE(recslot::CallsOf(recslot::kSlotCntGenKey).empty());
    ExpectLocksBalanced();
}

// An RSA private session key wrapped with AES-CBC-PAD opens in OpenSSL as
// the PKCS#8 form of the same key; the refusals of the wrap rules as one
// table.
TEST_F(KeyManagementTest, WrapRulesAndAnRsaKeyOpenedByOpenSsl)
{
    // The RSA keys below are created with CKA_PRIVATE set, and private objects need a logged-in
    // user.
    LogIn();
    EVP_PKEY *rsa = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t(2048));
    ASSERT_NE(nullptr, rsa);
    const char *names[] = {OSSL_PKEY_PARAM_RSA_N,         OSSL_PKEY_PARAM_RSA_E,
                           OSSL_PKEY_PARAM_RSA_D,         OSSL_PKEY_PARAM_RSA_FACTOR1,
                           OSSL_PKEY_PARAM_RSA_FACTOR2,   OSSL_PKEY_PARAM_RSA_EXPONENT1,
                           OSSL_PKEY_PARAM_RSA_EXPONENT2, OSSL_PKEY_PARAM_RSA_COEFFICIENT1};
    // Runs parallel to names above: entry i of both arrays means the same number, and the loop in
    // rsaKey pairs them by index.
    const CK_ATTRIBUTE_TYPE types[] = {CKA_MODULUS,    CKA_PUBLIC_EXPONENT, CKA_PRIVATE_EXPONENT,
                                       CKA_PRIME_1,    CKA_PRIME_2,         CKA_EXPONENT_1,
                                       CKA_EXPONENT_2, CKA_COEFFICIENT};
    std::vector<Bytes> parts;
    for (const char *n : names)
        parts.push_back(Number(rsa, n));
    CK_OBJECT_CLASS priClass = CKO_PRIVATE_KEY;
    CK_KEY_TYPE rsaType = CKK_RSA;
    // Stores the same OpenSSL key as a session object, once extractable and once not, so that
    // nothing but this flag separates the accepted case from the refused one.
    auto rsaKey = [&](CK_BBOOL extractable) {
        std::vector<CK_ATTRIBUTE> t = {{CKA_CLASS, &priClass, sizeof(priClass)},
                                       {CKA_KEY_TYPE, &rsaType, sizeof(rsaType)},
                                       {CKA_PRIVATE, const_cast<CK_BBOOL *>(&kYes), 1},
                                       {CKA_EXTRACTABLE, &extractable, 1}};
        for (size_t i = 0; i < 8; ++i)
            t.push_back({types[i], parts[i].data(), parts[i].size()});
        CK_OBJECT_HANDLE key = 0;
        EXPECT_EQ(CKR_OK, C_CreateObject(h, t.data(), t.size(), &key));
        return key;
    };
    const Bytes kek = p11test::Bytes(32, 3), iv = p11test::Bytes(16, 5);
    // Three objects with the same key bytes: one with full permissions, one without CKA_WRAP and
    // one without CKA_ENCRYPT. Different results can then come from the flags alone.
    const CK_OBJECT_HANDLE wrapper = WrappingKey(kek), noWrap = WrappingKey(kek, CK_FALSE),
                           noEncrypt = WrappingKey(kek, CK_TRUE, CK_TRUE, CK_FALSE);
    const CK_OBJECT_HANDLE extractable = rsaKey(CK_TRUE), fixed = rsaKey(CK_FALSE);
    CK_KEY_TYPE des2 = CKK_DES2, aes = CKK_AES;
    CK_OBJECT_CLASS secret = CKO_SECRET_KEY;
    const Bytes des2Value = p11test::Bytes(16, 1), aesValue = p11test::Bytes(16, 2);
    auto secretKey = [&](CK_KEY_TYPE *type, const Bytes &value, CK_BBOOL extractable) {
        CK_ATTRIBUTE t[] = {{CKA_CLASS, &secret, sizeof(secret)},
                            {CKA_KEY_TYPE, type, sizeof(*type)},
                            {CKA_VALUE, const_cast<uint8_t *>(value.data()), value.size()},
                            {CKA_EXTRACTABLE, &extractable, 1}};
        CK_OBJECT_HANDLE key = 0;
        EXPECT_EQ(CKR_OK, C_CreateObject(h, t, 4, &key));
        return key;
    };
    const CK_OBJECT_HANDLE des2Key = secretKey(&des2, des2Value, CK_TRUE),
                           lockedAes = secretKey(&aes, aesValue, CK_FALSE),
                           openAes = secretKey(&aes, aesValue, CK_TRUE);

    CK_MECHANISM cbcPad = {CKM_AES_CBC_PAD, const_cast<uint8_t *>(iv.data()), 16};
    CK_MECHANISM cbc = {CKM_AES_CBC, const_cast<uint8_t *>(iv.data()), 16};
    CK_MECHANISM ecb = {CKM_AES_ECB, nullptr, 0};
    // A row breaks one rule and keeps the rest valid, so the expected code points to that rule.
    // The DES2 key is refused although it is extractable, and the RSA key is refused with CBC but
    // accepted with CBC-PAD further down.
    struct Case {
        const char *what;
        CK_MECHANISM *mechanism;
        CK_OBJECT_HANDLE wrapping, key;
        CK_RV expected;
    } cases[] = {
        {"no wrapping key", &cbcPad, 0, extractable, CKR_WRAPPING_KEY_HANDLE_INVALID},
        {"no key", &cbcPad, wrapper, 0, CKR_KEY_HANDLE_INVALID},
        {"wrapping key without CKA_WRAP", &cbcPad, noWrap, extractable, CKR_KEY_FUNCTION_NOT_PERMITTED},
        {"key not extractable", &ecb, wrapper, lockedAes, CKR_KEY_NOT_WRAPPABLE},
        {"private key not extractable", &cbcPad, wrapper, fixed, CKR_KEY_NOT_WRAPPABLE},
        {"DES2 key", &ecb, wrapper, des2Key, CKR_KEY_NOT_WRAPPABLE},
        {"RSA key without padding", &cbc, wrapper, extractable, CKR_KEY_NOT_WRAPPABLE},
    };
    // Large enough for the wrapped keys here, so that no case fails for lack of room.
    Bytes out(4096);
    for (const Case &c : cases) {
        // C_WrapKey reads the room from this variable and may change it, so it is set again for
        // each case.
        CK_ULONG outLen = out.size();
        EXPECT_EQ(c.expected, C_WrapKey(h, c.mechanism, c.wrapping, c.key, out.data(), &outLen)) << c.what;
    }
    // An AES key wrapped in ECB is its value encrypted; CKA_WRAP alone
    // governs wrapping, whatever the wrapping key's CKA_ENCRYPT says.
    Bytes expectedAes = OpenSslCipher(EVP_aes_256_ecb(), kek, {}, aesValue, true);
    // OpenSSL adds a whole block of padding to the 16-byte value. The first 16 bytes are the plain
    // ECB result that C_WrapKey should give.
    expectedAes.resize(16);
    CK_ULONG outLen = 0;
    for (CK_OBJECT_HANDLE wrapping : {wrapper, noEncrypt}) {
        outLen = out.size();
        ASSERT_EQ(CKR_OK, C_WrapKey(h, &ecb, wrapping, openAes, out.data(), &outLen)) << wrapping;
        EXPECT_EQ(16u, outLen);
        EXPECT_EQ(expectedAes, Bytes(out.begin(), out.begin() + long(outLen)));
    }
    EXPECT_EQ(CKR_KEY_FUNCTION_NOT_PERMITTED, C_EncryptInit(h, &ecb, noEncrypt))
        << "C_EncryptInit still asks";

    // A length query leaves no encryption behind.
    CK_ULONG needed = 0;
    // With a null buffer the call reports the size and must not leave the session in the middle of
    // an encryption, which the check on operations.encrypt.active looks at directly in the slot
    // table.
    ASSERT_EQ(CKR_OK, C_WrapKey(h, &cbcPad, wrapper, extractable, nullptr, &needed));
    EXPECT_GT(needed, 1200u);
    EXPECT_EQ(0, h && p11_slot_table()[0].sessions ? p11_slot_table()[0].sessions->operations.encrypt.active
                                                   : 0);
    outLen = out.size();
    ASSERT_EQ(CKR_OK, C_WrapKey(h, &cbcPad, wrapper, extractable, out.data(), &outLen));
    // The size from the query has to be exact, padding included, and not just an upper limit.
    EXPECT_EQ(needed, outLen);
    // Decrypting outside the provider proves that key, IV and padding were used in the standard
    // way. What comes out is the PKCS#8 encoding, which OpenSSL then reads as a key.
    const Bytes der =
        OpenSslCipher(EVP_aes_256_cbc(), kek, iv, Bytes(out.begin(), out.begin() + long(outLen)), false);
    const unsigned char *p = der.data();
    EVP_PKEY *back = d2i_AutoPrivateKey(nullptr, &p, long(der.size()));
    ASSERT_NE(nullptr, back);
    EXPECT_EQ(1, EVP_PKEY_eq(rsa, back));
    EVP_PKEY_free(back);
    EVP_PKEY_free(rsa);
    ExpectLocksBalanced();
}

// Checks the order in which C_UnwrapKey refuses: requests that break more than one rule show which
// check comes first. A table of templates follows, and at the end the refusal of C_DeriveKey.
TEST_F(KeyManagementTest, UnwrapAndDeriveRefusals)
{
    LogIn();
    // Made with CKA_WRAP but without CKA_UNWRAP, so that unwrapping with it is not permitted.
    const CK_OBJECT_HANDLE unwrapper = WrappingKey(p11test::Bytes(16, 1), CK_TRUE, CK_FALSE);
    uint8_t wrapped[64] = {1};
    CK_OBJECT_CLASS priClass = CKO_PRIVATE_KEY;
    // A label of 1900 bytes makes the template too large to be accepted.
    const std::string longLabel(1900, 'L');
    CK_ATTRIBUTE small[] = {{CKA_CLASS, &priClass, sizeof(priClass)},
                            {CKA_LABEL, const_cast<char *>("U1"), 2}};
    CK_ATTRIBUTE large[] = {{CKA_CLASS, &priClass, sizeof(priClass)},
                            {CKA_LABEL, const_cast<char *>(longLabel.data()), longLabel.size()}};
    CK_MECHANISM cbcPad = {CKM_AES_CBC_PAD, wrapped, 16};
    CK_MECHANISM rsa = {CKM_RSA_PKCS, nullptr, 0};
    CK_OBJECT_HANDLE key = 5;
    // The key lacks CKA_UNWRAP as well, yet the mechanism is what gets refused, so it is looked at
    // first. AES-CBC-PAD can wrap a key here but not unwrap one.
    EXPECT_EQ(CKR_MECHANISM_INVALID, C_UnwrapKey(h, &cbcPad, unwrapper, wrapped, 64, small, 2, &key));
    EXPECT_EQ(CKR_KEY_FUNCTION_NOT_PERMITTED, C_UnwrapKey(h, &rsa, unwrapper, wrapped, 64, small, 2, &key));
    // Handle 0 names no key, but the oversized template is reported, so its size is checked before
    // the handle is looked up.
    EXPECT_EQ(CKR_TEMPLATE_INCONSISTENT, C_UnwrapKey(h, &rsa, 0, wrapped, 64, large, 2, &key));
    // The handle started as 5, so 0 shows that the refused calls cleared it.
    EXPECT_EQ(0u, key);
    EXPECT_TRUE(recslot::CallsOf(recslot::kSlotCntEnvImportAsymKey2).empty());

    // The template is checked before the token is touched: a new key is a
    // private key of the mechanism's key type with a label, and an SM2 key
    // needs its curve parameters for the public-key object.
    CK_OBJECT_CLASS secretClass = CKO_SECRET_KEY;
    CK_KEY_TYPE aesType = CKK_AES, rsaType = CKK_RSA, sm2Type = g_p11Vendor.CKK_SM2;
    uint8_t params[8] = {6, 6, 1, 2, 3, 4, 5, 6};
    const std::string hugeParams(40, 'P');
    // The id is the label followed by "#2", the form P11HookConvertName gives to the exchange pair
    // of a container.
    const CK_ATTRIBUTE label = {CKA_LABEL, const_cast<char *>("W2"), 2},
                       id = {CKA_ID, const_cast<char *>("W2#2"), 4};
    CK_MECHANISM sm2 = {g_p11Vendor.CKM_SM2_ENCRYPT, nullptr, 0};
    // These rows show that a key type must fit the mechanism, that the SM2 parameters are required
    // and limited in size, and that a label is required. The row with 40 bytes of parameters gives
    // no class or key type and is still refused for its parameters, so leaving those two out is
    // allowed.
    struct Case {
        const char *what;
        CK_MECHANISM *mechanism;
        std::vector<CK_ATTRIBUTE> t;
        CK_RV expected;
    } cases[] = {
        {"secret AES key",
         &rsa,
         {{CKA_CLASS, &secretClass, sizeof(secretClass)},
          {CKA_KEY_TYPE, &aesType, sizeof(aesType)},
          label,
          id},
         CKR_TEMPLATE_INCONSISTENT},
        {"SM2 key from an RSA envelope",
         &rsa,
         {{CKA_KEY_TYPE, &sm2Type, sizeof(sm2Type)}, label, id},
         CKR_TEMPLATE_INCONSISTENT},
        {"RSA key from an SM2 envelope",
         &sm2,
         {{CKA_KEY_TYPE, &rsaType, sizeof(rsaType)}, label, id},
         CKR_TEMPLATE_INCONSISTENT},
        {"SM2 key without CKA_SM2_PARAMS",
         &sm2,
         {{CKA_KEY_TYPE, &sm2Type, sizeof(sm2Type)}, label, id},
         CKR_TEMPLATE_INCOMPLETE},
        {"SM2 parameters of 40 bytes",
         &sm2,
         {label, id, {g_p11Vendor.CKA_SM2_PARAMS, const_cast<char *>(hugeParams.data()), hugeParams.size()}},
         CKR_ATTRIBUTE_VALUE_INVALID},
        {"no label", &rsa, {{CKA_CLASS, &priClass, sizeof(priClass)}, id}, CKR_TEMPLATE_INCOMPLETE},
        {"no label for SM2",
         &sm2,
         {id, {g_p11Vendor.CKA_SM2_PARAMS, params, sizeof(params)}},
         CKR_TEMPLATE_INCOMPLETE},
    };
    for (Case &c : cases) {
        // The loop over the recorded calls below must see this case's calls and no older ones.
        recslot::ClearCalls();
        key = 5;
        // 0x03000001 is no handle created in this test. The expected codes are about the template,
        // so a bad template has to be reported whatever the handle.
        EXPECT_EQ(c.expected,
                  C_UnwrapKey(h, c.mechanism, 0x03000001, wrapped, 64, c.t.data(), c.t.size(), &key))
            << c.what;
        EXPECT_EQ(0u, key) << c.what;
        // The session's entry looks for removed tokens (a slot list) and
        // locks the slot; nothing else reaches the Slot layer.
        for (const recslot::Call &call : recslot::Calls())
            EXPECT_TRUE(call.fn == recslot::kSlotList || call.fn == recslot::kSlotLock ||
                        call.fn == recslot::kSlotUnlock)
                << c.what << ": Slot function " << call.fn << " before the template was refused";
    }
    // The answer is that the function is not supported, not that the mechanism is invalid.
    CK_MECHANISM derive = {0x371, nullptr, 0};
    EXPECT_EQ(CKR_FUNCTION_NOT_SUPPORTED, C_DeriveKey(h, &derive, unwrapper, small, 2, &key));
    ExpectLocksBalanced();
}

} // namespace
