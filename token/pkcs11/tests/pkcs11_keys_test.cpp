// Key material in flat lists and DER without a token: the serialised
// container templates, what storing a container object leaves out, and the
// PKCS#8 encoding of RSA private keys checked with OpenSSL as the reader.
#include "kvpkcs11.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <string.h>

#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

Bytes Record(uint32_t type, const Bytes &value)
{
    Bytes out(8);
    uint32_t length = uint32_t(value.size());
    memcpy(out.data(), &type, 4);
    memcpy(out.data() + 4, &length, 4);
    out.insert(out.end(), value.begin(), value.end());
    return out;
}

TEST(Pkcs11ContainerTemplates, DataObjectSerialisesToTheTableSize)
{
    const uint8_t value[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    CK_ULONG size = 0;
    ASSERT_EQ(KV_OK, build_data_object("file1", value, 10, true, nullptr, &size));
    EXPECT_EQ(69u, size); // 6 * 8 + 4 + 1 + 1 + 0 + 5 + 10
    Bytes out(size);
    CK_ULONG small = size - 1;
    EXPECT_EQ(KvResult(CKR_BUFFER_TOO_SMALL),
              build_data_object("file1", value, 10, true, out.data(), &small));
    EXPECT_EQ(69u, small);
    ASSERT_EQ(KV_OK, build_data_object("file1", value, 10, true, out.data(), &size));
    Bytes expected;
    for (const Bytes &r : {Record(CKA_CLASS, {0, 0, 0, 0}), Record(CKA_TOKEN, {1}), Record(CKA_PRIVATE, {1}),
                           Record(CKA_APPLICATION, {}), Record(CKA_LABEL, {'f', 'i', 'l', 'e', '1'}),
                           Record(CKA_VALUE, Bytes(value, value + 10))})
        expected.insert(expected.end(), r.begin(), r.end());
    EXPECT_EQ(expected, out);
}

// Which records a stored container object keeps, per mode.
TEST(Pkcs11ContainerTemplates, StrippingLeavesSecretsAndKeyMaterialOut)
{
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
        Bytes expected;
        for (uint32_t t : c.kept) {
            Bytes r = Record(t, {uint8_t(t), 0x55});
            expected.insert(expected.end(), r.begin(), r.end());
        }
        Bytes out(list.size());
        CK_ULONG size = out.size();
        ASSERT_EQ(KV_OK, strip_private_attributes(out.data(), &size, list.data(), list.size(), c.mode))
            << c.mode;
        out.resize(size);
        EXPECT_EQ(expected, out) << c.mode;
    }
    // A record running past the end is refused.
    Bytes broken = list;
    broken.resize(broken.size() - 1);
    Bytes out(list.size());
    CK_ULONG size = out.size();
    EXPECT_NE(KV_OK, strip_private_attributes(out.data(), &size, broken.data(), broken.size(), 1));
}

// An RSA key object of OpenSSL's key (or one of the test's small numbers).
P11Object *RsaObject(const std::vector<Bytes> &parts)
{
    const CK_ATTRIBUTE_TYPE types[] = {CKA_MODULUS,    CKA_PUBLIC_EXPONENT, CKA_PRIVATE_EXPONENT,
                                       CKA_PRIME_1,    CKA_PRIME_2,         CKA_EXPONENT_1,
                                       CKA_EXPONENT_2, CKA_COEFFICIENT};
    P11Object *o = object_new();
    for (size_t i = 0; i < parts.size() && i < 8; ++i)
        EXPECT_EQ(CKR_OK, attr_put_value(o, types[i], parts[i].data(), parts[i].size()));
    return o;
}

Bytes Number(EVP_PKEY *k, const char *name)
{
    BIGNUM *bn = nullptr;
    EXPECT_EQ(1, EVP_PKEY_get_bn_param(k, name, &bn));
    Bytes out(BN_num_bytes(bn));
    BN_bn2bin(bn, out.data());
    BN_free(bn);
    return out;
}

Bytes Encode(const P11Object *o, CK_RV *rv)
{
    uint8_t *der = nullptr;
    CK_ULONG length = 0;
    *rv = der_rsa_private_key(o, &der, &length);
    Bytes out(der, der + length);
    if (der) {
        KvMemSafeClear(der, uint32_t(length));
        KvMemFree(reinterpret_cast<void **>(&der));
    }
    return out;
}

TEST(Pkcs11RsaPrivateEncoding, Pkcs8OfA2048BitKeyReadsBackInOpenSsl)
{
    EVP_PKEY *key = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t(2048));
    ASSERT_NE(nullptr, key);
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
    attr_list_free(o);
    ASSERT_EQ(CKR_OK, rv);
    // 0x82 lengths for the outer SEQUENCE; version, algorithm, then the
    // OCTET STRING with a 0x82 length; the modulus INTEGER has 257 bytes.
    ASSERT_GT(der.size(), 40u);
    EXPECT_EQ(0x30, der[0]);
    EXPECT_EQ(0x82, der[1]);
    EXPECT_EQ(der.size() - 4, size_t(der[2] << 8 | der[3]));
    const Bytes head = {0x02, 0x01, 0x00, 0x30, 0x0D, 0x06, 0x09, 0x2A, 0x86, 0x48,
                        0x86, 0xF7, 0x0D, 0x01, 0x01, 0x01, 0x05, 0x00, 0x04, 0x82};
    EXPECT_EQ(head, Bytes(der.begin() + 4, der.begin() + 4 + head.size()));
    const Bytes modulus = {0x02, 0x01, 0x00, 0x02, 0x82, 0x01, 0x01, 0x00};
    EXPECT_EQ(modulus, Bytes(der.begin() + 30, der.begin() + 38));
    const unsigned char *p = der.data();
    EVP_PKEY *back = d2i_AutoPrivateKey(nullptr, &p, long(der.size()));
    ASSERT_NE(nullptr, back);
    EXPECT_EQ(1, EVP_PKEY_eq(key, back));
    EVP_PKEY_free(back);
    EVP_PKEY_free(key);
}

TEST(Pkcs11RsaPrivateEncoding, SmallNumbersAndMissingParts)
{
    // Parts below 128 bytes: short lengths throughout, high bits padded.
    std::vector<Bytes> parts = {{0xC5}, {0x03}, {0x11}, {0x0B}, {0x0D}, {0x07}, {0x09}, {0x85}};
    P11Object *o = RsaObject(parts);
    CK_RV rv = CKR_GENERAL_ERROR;
    const Bytes der = Encode(o, &rv);
    attr_list_free(o);
    ASSERT_EQ(CKR_OK, rv);
    const Bytes rsaKey = {0x30, 0x1D, 0x02, 0x01, 0x00, 0x02, 0x02, 0x00, 0xC5, 0x02, 0x01,
                          0x03, 0x02, 0x01, 0x11, 0x02, 0x01, 0x0B, 0x02, 0x01, 0x0D, 0x02,
                          0x01, 0x07, 0x02, 0x01, 0x09, 0x02, 0x02, 0x00, 0x85};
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
    EXPECT_EQ(CKR_FUNCTION_FAILED, der_put_tlv(0x04, nullptr, 0x1000000ul, &out));
    EXPECT_TRUE(out.empty());
}

} // namespace
