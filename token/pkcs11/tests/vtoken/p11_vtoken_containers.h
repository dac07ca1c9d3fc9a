// Container keys seeded onto the virtual token for the tests of
// pkcs11_vtoken_test: certificates and key records made with OpenSSL, the
// type-2 card seeded with its own operations before the library opens it,
// the type-1 token through the Slot API after the login.
#pragma once

#include "model/token_crypto.h"
#include "p11_vtoken_fixture.h"

#include "kvslotclient.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <stdio.h>

namespace p11vt {

using Bytes = std::vector<uint8_t>;
using Pkey = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

// Takes ownership. A null key gives an empty pointer, which SetUp's check then catches.
inline Pkey Own(EVP_PKEY *key) { return Pkey(key, EVP_PKEY_free); }

// The flat form, written independently of the provider.
struct Flat {
    // Records one after another without padding: type (4 bytes), length (4 bytes), value, with
    // both numbers in the machine's byte order. A Num takes 12 bytes and a Bool 9. The order of
    // the Add calls is the byte order that tests compare.
    Bytes bytes;
    Flat &Add(uint32_t type, const Bytes &value)
    {
        uint32_t length = uint32_t(value.size());
        const uint8_t *t = reinterpret_cast<const uint8_t *>(&type),
                      *l = reinterpret_cast<const uint8_t *>(&length);
        bytes.insert(bytes.end(), t, t + 4);
        bytes.insert(bytes.end(), l, l + 4);
        bytes.insert(bytes.end(), value.begin(), value.end());
        return *this;
    }
    Flat &Num(uint32_t type, uint32_t value)
    {
        const uint8_t *v = reinterpret_cast<const uint8_t *>(&value);
        return Add(type, Bytes(v, v + 4));
    }
    Flat &Bool(uint32_t type, bool value) { return Add(type, Bytes{uint8_t(value ? 1 : 0)}); }
    Flat &Text(uint32_t type, const std::string &text) { return Add(type, Bytes(text.begin(), text.end())); }
};

// The first is a value of CKA_KEY_TYPE and the others are attribute types, so the equal numbers of
// the first two do not clash.
inline constexpr uint32_t kCkkSm2 = 0x10001, kSm2Params = 0x10001, kSm2X = 0x10002, kSm2Y = 0x10003;

inline Bytes Der(X509_NAME *name)
{
    // Starting from null makes OpenSSL allocate the buffer, which is why it is freed here. A
    // failed encoding gives empty bytes.
    unsigned char *der = nullptr;
    int n = i2d_X509_NAME(name, &der);
    Bytes out(der, der + (n > 0 ? n : 0));
    OPENSSL_free(der);
    return out;
}

// A certificate for the subject key, issued by the issuer key, with the
// given KeyUsage ("" for none) and serial number. Version 0 (v1) leaves
// the version field out and takes no KeyUsage.
struct Cert {
    // The names are DER encoded, while the serial is the bare number: big-endian, without DER tag,
    // length or leading zero.
    Bytes der, subject, issuer, serial;
};
inline Cert MakeCert(EVP_PKEY *subject, EVP_PKEY *issuer, const char *usage, long serialNumber,
                     long version = 2)
{
    // Both names are fixed texts, so subject and issuer differ even when the same key is passed
    // for both. Version numbers count from zero: the default 2 means v3, which extensions need.
    X509 *x = X509_new();
    X509_set_version(x, version);
    ASN1_INTEGER_set(X509_get_serialNumber(x), serialNumber);
    X509_gmtime_adj(X509_getm_notBefore(x), 0);
    X509_gmtime_adj(X509_getm_notAfter(x), 86400L * 365);
    X509_set_pubkey(x, subject);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(x), "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char *>("Container subject"), -1, -1, 0);
    X509_NAME_add_entry_by_txt(X509_get_issuer_name(x), "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char *>("Test issuer"), -1, -1, 0);
    if (*usage) {
        X509V3_CTX ctx;
        X509V3_set_ctx_nodb(&ctx);
        X509V3_set_ctx(&ctx, x, x, nullptr, nullptr, 0);
        X509_EXTENSION *ext = X509V3_EXT_conf_nid(nullptr, &ctx, NID_key_usage, usage);
        // The certificate takes a copy of the extension, so this one is still ours to free.
        X509_add_ext(x, ext, -1);
        X509_EXTENSION_free(ext);
    }
    // Signing comes after every field is set, as the signature covers them all; a later change
    // would leave it invalid.
    X509_sign(x, issuer, EVP_sha256());
    Cert c;
    unsigned char *der = nullptr;
    int n = i2d_X509(x, &der);
    c.der.assign(der, der + (n > 0 ? n : 0));
    OPENSSL_free(der);
    c.subject = Der(X509_get_subject_name(x));
    c.issuer = Der(X509_get_issuer_name(x));
    BIGNUM *bn = ASN1_INTEGER_to_BN(X509_get_serialNumber(x), nullptr);
    // Serial 0x1234 becomes the two bytes 12 34.
    c.serial.resize(BN_num_bytes(bn));
    BN_bn2bin(bn, c.serial.data());
    BN_free(bn);
    X509_free(x);
    return c;
}

// A key pair of the test in the token's key record.
inline BlkAsymKeyTag Record(EVP_PKEY *k)
{
    BlkAsymKeyTag r = {};
    if (EVP_PKEY_is_a(k, "SM2")) {
        r.algorithm = KV_ASYM_ALG_SM2;
        r.byteLen = 32;
        uint8_t point[65];
        size_t length = 0;
        EVP_PKEY_get_octet_string_param(k, OSSL_PKEY_PARAM_PUB_KEY, point, sizeof(point), &length);
        // The uncompressed point is one format byte, then X and Y of 32 bytes each, so X starts at
        // 1 and Y at 33.
        memcpy(r.body.sm2.x, point + 1, 32);
        memcpy(r.body.sm2.y, point + 33, 32);
        Bytes d = vt::KeyNumber(k, OSSL_PKEY_PARAM_PRIV_KEY, 32);
        memcpy(r.body.sm2.d, d.data(), 32);
        return r;
    }
    // The modulus and private exponent take the full key size, the primes and the other CRT values
    // half of it: 256 and 128 bytes for a 2048-bit key.
    const size_t n = size_t(EVP_PKEY_get_size(k)), h = n / 2;
    r.algorithm = KV_ASYM_ALG_RSA;
    r.byteLen = uint32_t(n);
    // Has to agree with the width of 4 given to the public exponent in the table below.
    r.body.rsa.pubExpLen = 4;
    struct Part {
        const char *name;
        uint8_t *to;
        size_t width;
    } parts[] = {
        {OSSL_PKEY_PARAM_RSA_E, r.body.rsa.pubExp, 4},
        {OSSL_PKEY_PARAM_RSA_N, r.body.rsa.modulus, n},
        {OSSL_PKEY_PARAM_RSA_D, r.body.rsa.privExp, n},
        {OSSL_PKEY_PARAM_RSA_FACTOR1, r.body.rsa.prime1, h},
        {OSSL_PKEY_PARAM_RSA_FACTOR2, r.body.rsa.prime2, h},
        {OSSL_PKEY_PARAM_RSA_EXPONENT1, r.body.rsa.exponent1, h},
        {OSSL_PKEY_PARAM_RSA_EXPONENT2, r.body.rsa.exponent2, h},
        {OSSL_PKEY_PARAM_RSA_COEFFICIENT1, r.body.rsa.coefficient, h},
    };
    for (const Part &p : parts) {
        Bytes v = vt::KeyNumber(k, p.name, p.width);
        // Copies the full width whatever the number's size, so KeyNumber has to return exactly
        // that many bytes.
        memcpy(p.to, v.data(), p.width);
    }
    return r;
}

inline std::string Hex(const Bytes &bytes)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (uint8_t b : bytes) {
        // High half first: 0x5C gives "5C".
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

// One key or certificate put into a container before the test.
struct Seed {
    // When cert is set the key is ignored. Both pointers are borrowed, so the key and the bytes
    // must live until StartWith returns.
    std::string container;
    uint32_t keySpec;
    EVP_PKEY *key;     // or
    const Bytes *cert; // the certificate's DER
};

// Adds seeding and object helpers to the token fixture. A test calls StartWith once with its
// seeds; this sets slot_, deviceSlot_ and app_, on which the container and object helpers below
// rely.
class P11SeededTest : public P11VtokenTest {
protected:
    void SetUp() override
    {
        P11VtokenTest::SetUp();
        rsa_ = Own(vt::PoolRsaKey(2048));
        sm2_ = Own(vt::GenerateSm2());
        ASSERT_TRUE(rsa_ && sm2_);
    }
    bool Type1() const { return GetParam().tokenType == 1; }

    // Seeds type-2 tokens before the start and type-1 tokens after it, then
    // gives a logged-in read/write session.
    CK_SESSION_HANDLE StartWith(const std::vector<Seed> &seeds)
    {
        // The card operations bypass the library, so they come before it starts and first reads
        // the card. Seeds are applied in the order given.
        if (!Type1())
            for (const Seed &s : seeds)
                SeedCard(s);
        slot_ = Start();
        // Slot IDs count from 1 and the table from 0: slot 1 is entry 0.
        deviceSlot_ = p11_slot_table()[slot_ - 1].deviceSlot;
        CK_SESSION_HANDLE session = Open(slot_);
        EXPECT_EQ(CKR_OK, Login(session, CKU_USER, kUserPin));
        char name[64] = {};
        EXPECT_EQ(KV_OK, p11_application_name(name, sizeof(name)));
        EXPECT_EQ(KV_OK, open_token_application(uint32_t(deviceSlot_), name, &app_));
        // Writing through the Slot API needs the login and the open application, so this comes
        // last.
        if (Type1())
            for (const Seed &s : seeds)
                SeedSlot(s);
        return session;
    }
    void SeedCard(const Seed &s)
    {
        std::string where = " app=" + std::string(profile_->szAppName) + " container=" + s.container +
                            " half=" + std::to_string(s.keySpec);
        // A certificate travels inside the command as hex; a key goes by way of a PEM file whose
        // path is sent.
        if (s.cert) {
            Card("cert" + where + " der=" + Hex(*s.cert));
            return;
        }
        // The counter gives each key of a test its own file: seed1.pem, seed2.pem and so on.
        std::string pem = service_->Folder() + "/seed" + std::to_string(++pems_) + ".pem";
        FILE *f = fopen(pem.c_str(), "w");
        ASSERT_NE(nullptr, f);
        // Written without a cipher or passphrase, so the file can be read back without one.
        PEM_write_PrivateKey(f, s.key, nullptr, nullptr, 0, nullptr, nullptr);
        // Closing flushes the buffered text; the command must not be sent before that.
        fclose(f);
        Card("key" + where + " pem=" + pem);
    }
    void SeedSlot(const Seed &s)
    {
        uint32_t cnt = Container(s.container);
        if (s.cert) {
            ASSERT_EQ(KV_OK, XSlotCntWriteCert(cnt, s.keySpec, s.cert->data(), uint32_t(s.cert->size())));
            return;
        }
        // The public half (kind 1), then the private one (kind 0).
        BlkAsymKeyTag record = Record(s.key);
        ASSERT_EQ(KV_OK, XSlotCntWriteAsymKey(cnt, s.keySpec, 1, &record));
        ASSERT_EQ(KV_OK, XSlotCntWriteAsymKey(cnt, s.keySpec, 0, &record));
    }
    // The container of that name (made when missing).
    uint32_t Container(const std::string &name)
    {
        uint32_t cnt = 0;
        // Any failure to find the container counts as missing and leads to an attempt to make it.
        if (XSlotCntFind(app_, name.c_str(), &cnt) != KV_OK) {
            EXPECT_EQ(KV_OK, XSlotCntCreate(app_, name.c_str(), &cnt));
        }
        return cnt;
    }
    size_t ContainerCount()
    {
        // n goes in as the room in the array and comes back as the number of containers.
        uint32_t handles[256], n = 256;
        EXPECT_EQ(KV_OK, XSlotCntList(app_, handles, &n));
        return n;
    }
    BlkAsymKeyTag PublicKey(const std::string &container, uint32_t keySpec)
    {
        BlkAsymKeyTag key = {};
        // Container makes a missing container, so asking for the key of a wrong name also changes
        // ContainerCount.
        EXPECT_EQ(KV_OK, XSlotCntReadPubKey2(Container(container), keySpec, &key));
        return key;
    }
    std::vector<CK_OBJECT_HANDLE> Find(CK_SESSION_HANDLE session, const CK_ATTRIBUTE *t, CK_ULONG n)
    {
        // Room for 1024 handles in one call; objects beyond that would be left out without an
        // error. A null template with n of 0 matches every object the session can see.
        std::vector<CK_OBJECT_HANDLE> out(1024);
        CK_ULONG count = 0;
        EXPECT_EQ(CKR_OK, C_FindObjectsInit(session, const_cast<CK_ATTRIBUTE *>(t), n));
        EXPECT_EQ(CKR_OK, C_FindObjects(session, out.data(), out.size(), &count));
        // A session holds one active search, so it is closed here to let the next one start.
        EXPECT_EQ(CKR_OK, C_FindObjectsFinal(session));
        out.resize(count);
        return out;
    }
    Bytes Stored(CK_OBJECT_HANDLE h)
    {
        // Reads the object's whole flat list by device slot, not through a session, for comparison
        // with a Flat. The size goes in as the room available and comes back as the length.
        Bytes flat(61440);
        CK_ULONG size = flat.size();
        EXPECT_EQ(CKR_OK, token_read_object(deviceSlot_, h, flat.data(), &size)) << std::hex << h;
        flat.resize(size);
        return flat;
    }
    CK_ULONG Ulong(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE h, CK_ATTRIBUTE_TYPE type)
    {
        CK_ULONG value = 0;
        CK_ATTRIBUTE a = {type, &value, sizeof(value)};
        EXPECT_EQ(CKR_OK, C_GetAttributeValue(session, h, &a, 1));
        return value;
    }
    Bytes Value(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE h, CK_ATTRIBUTE_TYPE type)
    {
        CK_ATTRIBUTE a = {type, nullptr, 0};
        // The first call, without a buffer, asks only for the length. An unreadable attribute
        // returns empty bytes without failing the test, so it looks the same as an empty one.
        if (C_GetAttributeValue(session, h, &a, 1) != CKR_OK)
            return Bytes();
        Bytes out(a.ulValueLen);
        a.pValue = out.data();
        EXPECT_EQ(CKR_OK, C_GetAttributeValue(session, h, &a, 1));
        return out;
    }

    // The deleter is named here because a unique_ptr with a function pointer as deleter cannot be
    // default constructed.
    Pkey rsa_{nullptr, EVP_PKEY_free}, sm2_{nullptr, EVP_PKEY_free};
    CK_SLOT_ID slot_ = 0;
    CK_ULONG deviceSlot_ = 0;
    uint32_t app_ = 0;
    int pems_ = 0;
};

} // namespace p11vt
