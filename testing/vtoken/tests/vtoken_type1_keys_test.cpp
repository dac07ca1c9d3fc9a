// The key half of the type-1 card in process: signatures of written and
// generated keys verified with OpenSSL, the kept signature, the raw RSA
// private operation, erasing with confirmation, key queries, the symmetric
// operation and hashing against OpenSSL, and refused key commands.
#include "model/command_layer.h"
#include "model/type1_card.h"
#include "test_bytes.h"

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/asn1t.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/rsa.h>

#include <functional>
#include <memory>

namespace vt {
namespace {

// Big-endian bytes of v, most significant first: Be(0x0500, 2) gives 05 00. Bits above n bytes are
// dropped without notice, so the two-byte lengths built with it hold up to 65535. n must be at
// most 4, because a shift by 32 or more on a uint32_t is undefined.
Bytes Be(uint32_t v, size_t n)
{
    Bytes b(n);
    for (size_t i = 0; i < n; ++i)
        b[n - 1 - i] = static_cast<uint8_t>(v >> (8 * i));
    return b;
}

using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

// Reads one integer parameter of the key, padded on the left to exactly width bytes. The padding
// matters because the records have fixed offsets: an exponent of 65537 at width 4 becomes 00 01 00
// 01, and a factor that starts with a zero byte still fills its half.
Bytes Number(EVP_PKEY *k, const char *name, size_t width)
{
    // A null pointer makes OpenSSL allocate the number, so it belongs to this function and is
    // freed below.
    BIGNUM *v = nullptr;
    EXPECT_EQ(1, EVP_PKEY_get_bn_param(k, name, &v));
    Bytes out(width);
    BN_bn2binpad(v, out.data(), static_cast<int>(width));
    BN_free(v);
    return out;
}

// The card's records of an OpenSSL key, built here from its parameters.
void Records(EVP_PKEY *k, Bytes &pub, Bytes &priv)
{
    // An SM2 pair becomes a public record of 4 + 64 = 68 bytes and a private one of 4 + 32 = 36
    // bytes. The two headers differ in their first byte, 00 against 80.
    if (EVP_PKEY_is_a(k, "SM2")) {
        uint8_t point[65];
        size_t len = 0;
        EVP_PKEY_get_octet_string_param(k, OSSL_PKEY_PARAM_PUB_KEY, point, sizeof point, &len);
        // The encoded point is 65 bytes, 04 || X || Y. The record holds X || Y without the leading
        // 04, which PublicKeyOf puts back.
        pub = Cat(H("00010001"), Bytes(point + 1, point + 65));
        priv = Cat(H("80010001"), Number(k, OSSL_PKEY_PARAM_PRIV_KEY, 32));
        return;
    }
    // For RSA the key size is the modulus length in bytes, 128 for RSA-1024. The public record is
    // then 02, 0080, 00, the modulus and a 4-byte exponent, 136 bytes together.
    size_t n = static_cast<size_t>(EVP_PKEY_get_size(k));
    pub =
        Cat(Cat(Cat(H("02"), Be(static_cast<uint32_t>(n), 2)), H("00")), Number(k, OSSL_PKEY_PARAM_RSA_N, n));
    pub = Cat(pub, Number(k, OSSL_PKEY_PARAM_RSA_E, 4));
    // The private record carries the CRT numbers in the order p, q, d mod p-1, d mod q-1, inverse
    // of q, with half the modulus length for each. RSA-1024 gives 4 + 5 * 64 = 324 bytes. The
    // private exponent itself is not in it.
    priv = Cat(Cat(H("85"), Be(static_cast<uint32_t>(n), 2)), H("00"));
    for (const char *name :
         {OSSL_PKEY_PARAM_RSA_FACTOR1, OSSL_PKEY_PARAM_RSA_FACTOR2, OSSL_PKEY_PARAM_RSA_EXPONENT1,
          OSSL_PKEY_PARAM_RSA_EXPONENT2, OSSL_PKEY_PARAM_RSA_COEFFICIENT1})
        priv = Cat(priv, Number(k, name, n / 2));
}

// An OpenSSL public key from a card public record.
Key PublicKeyOf(const Bytes &record)
{
    OSSL_PARAM_BLD *bld = OSSL_PARAM_BLD_new();
    // The first byte tells the two kinds apart, 00 for SM2 and 02 for RSA, matching the headers
    // written by Records. The record must be complete, since the fixed offsets below are not
    // checked against its size.
    bool sm2 = record[0] == 0x00;
    // Declared outside the branch because the builder keeps pointers to pushed strings and numbers
    // and copies them only in OSSL_PARAM_BLD_to_param. The point, n and e must therefore live
    // until that call.
    Bytes point;
    BIGNUM *n = nullptr, *e = nullptr;
    if (sm2) {
        point = Cat(H("04"), Bytes(record.begin() + 4, record.begin() + 68));
        OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, "SM2", 0);
        OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size());
    } else {
        // The modulus length sits in bytes 1 and 2, high byte first: 01 00 means 256 bytes. The
        // modulus begins at offset 4 and the exponent follows it directly.
        size_t len = static_cast<size_t>(record[1] << 8 | record[2]);
        n = BN_bin2bn(record.data() + 4, static_cast<int>(len), nullptr);
        e = BN_bin2bn(record.data() + 4 + len, 4, nullptr);
        OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, n);
        OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, e);
    }
    OSSL_PARAM *params = OSSL_PARAM_BLD_to_param(bld);
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new_from_name(nullptr, sm2 ? "SM2" : "RSA", nullptr);
    EVP_PKEY *key = nullptr;
    EVP_PKEY_fromdata_init(ctx);
    EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_PUBLIC_KEY, params);
    EVP_PKEY_CTX_free(ctx);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(bld);
    BN_free(n);
    BN_free(e);
    // If OpenSSL refuses the values, key is still null and the returned pointer is empty. On
    // success the caller owns the key.
    return Key(key, EVP_PKEY_free);
}

// The data under an RSA PKCS#1 v1.5 signature.
Bytes Recover(const Bytes &record, const Bytes &signature)
{
    // With the padding set but no digest named, OpenSSL returns the whole content of the signature
    // block. The callers can therefore compare the DigestInfo prefix as well as the hash, and also
    // check data that was signed without a prefix.
    Key key = PublicKeyOf(record);
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr);
    Bytes out(signature.size());
    size_t len = out.size();
    bool ok = EVP_PKEY_verify_recover_init(ctx) > 0 &&
              EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) > 0 &&
              EVP_PKEY_verify_recover(ctx, out.data(), &len, signature.data(), signature.size()) > 0;
    EVP_PKEY_CTX_free(ctx);
    // A failed check gives an empty result, which cannot equal the non-empty data the tests
    // expect.
    out.resize(ok ? len : 0);
    return out;
}

// Checks a raw 64-byte signature r || s. The digest is handed to OpenSSL as the value to verify
// itself, so no hash over a user identity is mixed in, and the card must sign the given 32 bytes
// in the same way.
bool Sm2Verifies(const Bytes &record, const Bytes &digest, const Bytes &rs)
{
    // The size is tested first because the next lines read two 32-byte halves without further
    // checks.
    if (rs.size() != 64)
        return false;
    Key key = PublicKeyOf(record);
    ECDSA_SIG *sig = ECDSA_SIG_new();
    // ECDSA_SIG_set0 takes ownership of both numbers, so freeing sig later frees them too. OpenSSL
    // verifies the DER form, hence the conversion below.
    ECDSA_SIG_set0(sig, BN_bin2bn(rs.data(), 32, nullptr), BN_bin2bn(rs.data() + 32, 32, nullptr));
    unsigned char *der = nullptr;
    int derLen = i2d_ECDSA_SIG(sig, &der);
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr);
    bool ok = EVP_PKEY_verify_init(ctx) > 0 &&
              EVP_PKEY_verify(ctx, der, static_cast<size_t>(derLen), digest.data(), digest.size()) == 1;
    EVP_PKEY_CTX_free(ctx);
    OPENSSL_free(der);
    ECDSA_SIG_free(sig);
    return ok;
}

Bytes Digest(const char *name, const Bytes &data)
{
    // Starts at the largest digest size and is cut to the real length n afterwards, for example 20
    // bytes for SHA1.
    Bytes out(EVP_MAX_MD_SIZE);
    unsigned int n = 0;
    EVP_MD *md = EVP_MD_fetch(nullptr, name, nullptr);
    EVP_Digest(data.data(), data.size(), out.data(), &n, md, nullptr);
    EVP_MD_free(md);
    out.resize(n);
    return out;
}

// One-shot reference cipher. Padding is switched off, so the input must be whole blocks and the
// output has the same length. Callers that need padding add it with Pkcs5 first, and an empty iv
// stands for a mode that takes none, such as ECB.
Bytes Crypt(const char *name, const Bytes &key, const Bytes &iv, const Bytes &in, bool encrypt)
{
    EVP_CIPHER *c = EVP_CIPHER_fetch(nullptr, name, nullptr);
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    Bytes out(in.size() + 32);
    int n = 0, m = 0;
    EXPECT_TRUE(c) << name;
    EVP_CipherInit_ex2(ctx, c, key.data(), iv.empty() ? nullptr : iv.data(), encrypt ? 1 : 0, nullptr);
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    EVP_CipherUpdate(ctx, out.data(), &n, in.data(), static_cast<int>(in.size()));
    EVP_CipherFinal_ex(ctx, out.data() + n, &m);
    out.resize(static_cast<size_t>(n + m));
    EVP_CIPHER_CTX_free(ctx);
    EVP_CIPHER_free(c);
    return out;
}

// Test data that counts up by 13 modulo 256: Pattern(3, 3) is 03 10 1D. Since 13 is odd, the
// values repeat only after 256 bytes, so swapped or lost pieces shorter than that show up in a
// comparison.
Bytes Pattern(size_t n, uint8_t seed)
{
    Bytes b(n);
    for (size_t i = 0; i < n; ++i)
        b[i] = static_cast<uint8_t>(seed + i * 13);
    return b;
}

// Extended command CLA INS P1 P2 00 Lh Ll data.
Bytes Ext(const std::string &head, const Bytes &data)
{
    // The length field is two bytes, so 1024 bytes of data are announced as 00 04 00. No expected
    // answer length is appended.
    return Cat(Cat(H(head + "00"), Be(static_cast<uint32_t>(data.size()), 2)), data);
}

// An SM2 ciphertext made by OpenSSL, as C1 || C3 || C2 or C1 || C2 || C3.
Bytes Sm2Encrypt(EVP_PKEY *key, const Bytes &plain, bool c3First)
{
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr);
    // The DER form adds two integers of up to 35 bytes, a 34-byte hash element and a few header
    // bytes to the text, so 200 spare bytes are enough for the lengths used here.
    Bytes der(plain.size() + 200);
    size_t len = der.size();
    EXPECT_TRUE(EVP_PKEY_encrypt_init(ctx) > 0 &&
                EVP_PKEY_encrypt(ctx, der.data(), &len, plain.data(), plain.size()) > 0);
    EVP_PKEY_CTX_free(ctx);
    const unsigned char *p = der.data();
    // OpenSSL answers a SEQUENCE of four elements: x, y, the hash C3 and the encrypted text C2.
    // The card takes these as plain bytes without any DER, so they are picked out one by one.
    STACK_OF(ASN1_TYPE) *items = d2i_ASN1_SEQUENCE_ANY(nullptr, &p, static_cast<long>(len));
    EXPECT_TRUE(items && sk_ASN1_TYPE_num(items) == 4);
    // C1 is X || Y without a leading 04. DER integers drop leading zero bytes, so both coordinates
    // are padded back to 32 bytes to keep the offsets of what follows.
    Bytes c1(64);
    for (int i = 0; i < 2; ++i) {
        BIGNUM *v = ASN1_INTEGER_to_BN(sk_ASN1_TYPE_value(items, i)->value.integer, nullptr);
        BN_bn2binpad(v, c1.data() + 32 * i, 32);
        BN_free(v);
    }
    auto octets = [&](int i) {
        ASN1_OCTET_STRING *o = sk_ASN1_TYPE_value(items, i)->value.octet_string;
        return Bytes(ASN1_STRING_get0_data(o), ASN1_STRING_get0_data(o) + ASN1_STRING_length(o));
    };
    // Both strings are copied before the sequence that owns them is freed. The result is 96 bytes
    // longer than the text, so one byte of plaintext gives 97 bytes.
    Bytes c3 = octets(2), c2 = octets(3);
    sk_ASN1_TYPE_pop_free(items, ASN1_TYPE_free);
    return c3First ? Cat(Cat(c1, c3), c2) : Cat(Cat(c1, c2), c3);
}

// An outcome split for easy checks. For a finished command, data is the response without its last
// two bytes and sw is those two as a number. For another kind, sw stays 0, so a comparison with
// 0x9000 fails, and code tells what is being waited for.
struct Answer {
    Outcome::Kind kind = Outcome::Answer;
    uint8_t code = 0;
    Bytes data;
    uint16_t sw = 0;
};

// Each test gets a fresh card with the user PIN already verified. Commands go through the command
// layer with Send, while Control sets up what a host cannot, such as scripted confirmations, and
// reads state back without a command.
class Type1KeysTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ("ok", card.Control("set", {{"user_pin", "12345678"}, {"pins_reset", "1"}}));
        ASSERT_EQ("ok", card.Control("rsa-pool", {{"on", "1"}}));
        VerifyUser();
    }
    Answer Send(const Bytes &apdu)
    {
        Outcome o = layer.Execute(apdu, 8192);
        Answer a;
        a.kind = o.kind;
        a.code = o.code;
        // Only a finished answer ends in status bytes. It must hold at least two bytes, as the
        // lines below step back from its end.
        if (o.kind == Outcome::Answer) {
            a.data.assign(o.answer.begin(), o.answer.end() - 2);
            a.sw = static_cast<uint16_t>(o.answer[o.answer.size() - 2] << 8 | o.answer.back());
        }
        return a;
    }
    Answer Send(const std::string &hex) { return Send(H(hex)); }
    void VerifyUser()
    {
        // The eight bytes sent with 80 82 are a constant that belongs to this challenge and to the
        // PIN set in SetUp. The challenge must be fixed before 00 84 fetches it; with a random one
        // the constant would not match.
        ASSERT_EQ("ok", card.Control("challenge", {{"value", "000102030405060708090A0B0C0D0E0F"}}));
        ASSERT_EQ(0x9000, Send("0084000010").sw);
        ASSERT_EQ(0x9000, Send("8082000108f10f7ec0f108ec88").sw);
    }
    // Writes both records of a key into slot n with UPDATE BINARY.
    void Write(int slot, EVP_PKEY *k)
    {
        // The public record goes to file 80 followed by the slot, the private record to 90 and the
        // slot. Both are selected first, since UPDATE BINARY acts on the selected file. A failed
        // ASSERT leaves only this helper, so the calling test would carry on.
        Bytes pub, priv;
        Records(k, pub, priv);
        ASSERT_EQ(0x9000, Send(Bytes{0x00, 0xA4, 0x00, 0x00, 0x02, 0x80, uint8_t(slot)}).sw);
        ASSERT_EQ(0x9000, Send(Ext("80D60000", pub)).sw);
        ASSERT_EQ(0x9000, Send(Bytes{0x00, 0xA4, 0x00, 0x00, 0x02, 0x90, uint8_t(slot)}).sw);
        // The private record in two pieces.
        size_t half = priv.size() / 2;
        ASSERT_EQ(0x9000, Send(Ext("80D60000", Bytes(priv.begin(), priv.begin() + long(half)))).sw);
        // P1 and P2 carry the write offset. For RSA-1024 the record is 324 bytes, half is 162, and
        // the second command starts 80 D6 00 A2.
        ASSERT_EQ(0x9000, Send(Ext("80D6" + ToHex(Be(uint32_t(half), 2)),
                                   Bytes(priv.begin() + long(half), priv.end())))
                              .sw);
    }
    Answer SignCmd(int slot, uint8_t code, const Bytes &hash)
    {
        // Two fields: C0 names the private key file, C1 holds the data to sign. The command uses
        // one-byte lengths, so with 6 bytes of framing the hash can be at most 249 bytes. A
        // 32-byte hash gives a length of 38, or 26 in hex.
        Bytes data = Cat(Cat(H("C00290"), {uint8_t(slot), 0xC1, uint8_t(hash.size())}), hash);
        return Send(Cat(Bytes{0x80, 0x38, 0x01, code, uint8_t(data.size())}, data));
    }
    Bytes PublicRecordOf(EVP_PKEY *k)
    {
        Bytes pub, priv;
        Records(k, pub, priv);
        return pub;
    }

    // The layer is built from references to the three members above it, so it stays last: it is
    // then constructed after them and destroyed before them.
    Faults faults;
    Trace trace;
    Type1Card card;
    CommandLayer layer{card, faults, trace};
};

TEST_F(Type1KeysTest, SignaturesOfWrittenKeysVerify)
{
    // The bit count is read through a variable argument list as a size_t. The cast is needed,
    // because a plain int there would have the wrong type.
    Key rsa(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t(1024)), EVP_PKEY_free);
    Key sm2(EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2"), EVP_PKEY_free);
    Write(1, rsa.get());
    Write(2, sm2.get());
    Bytes rsaPub = PublicRecordOf(rsa.get()), sm2Pub = PublicRecordOf(sm2.get());
    const Bytes message = Pattern(100, 3);
    struct Case {
        // The algorithm byte P2 of the signing command. Codes 0 to 4 make the card put a
        // DigestInfo in front of the hash, while 5 and 127 sign the bytes as sent. 0x81 is code 1
        // with the top bit set, so 32 bytes that look like a SHA-256 hash go without its prefix.
        uint8_t code;
        const char *digest; // null: the data as given
        // The last byte of each prefix is the hash length: 14 for the 20 bytes of SHA1, 40 for the
        // 64 bytes of SHA512.
        const char *info;   // DigestInfo prefix
        size_t length;
    } cases[] = {
        {0, "SHA1", "3021300906052b0e03021a05000414", 0},
        {1, "SHA256", "3031300d060960864801650304020105000420", 0},
        {2, "SHA384", "3041300d060960864801650304020205000430", 0},
        {3, "SHA512", "3051300d060960864801650304020305000440", 0},
        {4, "MD5", "3020300c06082a864886f70d020505000410", 0},
        {5, nullptr, "", 36},
        {127, nullptr, "", 50},
        {0x81, nullptr, "", 32}, // bit 7: the data as given
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(int(c.code));
        Bytes hash = c.digest ? Digest(c.digest, message) : Pattern(c.length, c.code);
        Answer a = SignCmd(1, c.code, hash);
        ASSERT_EQ(0x9000, a.sw);
        // Recover returns prefix and hash together, so a missing prefix or one for another
        // algorithm fails here too.
        EXPECT_EQ(Cat(H(c.info), hash), Recover(rsaPub, a.data));
    }
    for (uint8_t code : {6, 7}) {
        Bytes e = Digest(code == 6 ? "SM3" : "SHA256", message);
        Answer a = SignCmd(2, code, e);
        ASSERT_EQ(0x9000, a.sw);
        EXPECT_TRUE(Sm2Verifies(sm2Pub, e, a.data));
        // The counter-check: the same signature must not verify for a different digest, which
        // shows that Sm2Verifies can say no.
        EXPECT_FALSE(Sm2Verifies(sm2Pub, Digest("SM3", Pattern(5, 5)), a.data));
    }
    // The kept signature: the signing command answers nothing, 80 38 03 the signature.
    ASSERT_EQ("ok", card.Control("deferred-sign", {{"on", "1"}}));
    Bytes e = Digest("SHA256", message);
    Answer kept = SignCmd(1, 1, e);
    EXPECT_EQ(0x9000, kept.sw);
    EXPECT_TRUE(kept.data.empty());
    EXPECT_EQ(0x9000, Send("8038021E00").sw); // the signing poll: ready
    // The trailing 80 asks for 128 bytes, the length of an RSA-1024 signature. Fetching uses it
    // up, so the same command is refused with 6985 the second time.
    Answer fetched = Send("8038030080");
    EXPECT_EQ(Cat(H("3031300d060960864801650304020105000420"), e), Recover(rsaPub, fetched.data));
    EXPECT_EQ(0x6985, Send("8038030080").sw);
}

TEST_F(Type1KeysTest, GeneratedKeysSignAndMatchTheirPublicRecords)
{
    struct Case {
        uint8_t p2;
        // RSA records are 8 bytes longer than the modulus: 128, 256 and 512 bytes give 136, 264
        // and 520. The SM2 record is 4 + 64 = 68.
        size_t recordLength;
    } cases[] = {{0x10, 136}, {0x30, 264}, {0x38, 520}, {0x01, 68}};
    int slot = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(int(c.p2));
        // RSA-1024 is generated for real, the larger keys come from the pool.
        ASSERT_EQ("ok", card.Control("rsa-pool", {{"on", c.p2 == 0x10 ? "0" : "1"}}));
        // The data names the public and the private file of the slot. The last two bytes, 00 01,
        // are the usage that the key query below shows as usage=1.
        Answer a =
            Send(Bytes{0x80, 0x46, 0x00, c.p2, 0x06, 0x80, uint8_t(slot), 0x90, uint8_t(slot), 0x00, 0x01});
        ASSERT_EQ(0x9000, a.sw);
        ASSERT_EQ(c.recordLength, a.data.size()); // the public record only
        bool sm2 = c.p2 == 0x01;
        Bytes e = Digest(sm2 ? "SM3" : "SHA256", Pattern(40, 1));
        Answer s = SignCmd(slot, sm2 ? 6 : 1, e);
        ASSERT_EQ(0x9000, s.sw);
        if (sm2)
            EXPECT_TRUE(Sm2Verifies(a.data, e, s.data));
        else
            EXPECT_EQ(Cat(H("3031300d060960864801650304020105000420"), e), Recover(a.data, s.data));
        // 80 37 04 asks whether the two files hold one pair. 80 37 00 further down must return the
        // same record that the generating command answered, which shows that the stored key is the
        // reported one.
        EXPECT_EQ(0x9000,
                  Send(Bytes{0x80, 0x37, 0x04, 0x00, 0x04, 0x80, uint8_t(slot), 0x90, uint8_t(slot)}).sw);
        EXPECT_EQ(H("0005"), Send(Bytes{0x80, 0x37, 0x03, 0x00, 0x02, 0x80, uint8_t(slot)}).data);
        EXPECT_EQ(a.data, Send(Bytes{0x80, 0x37, 0x00, 0x00, 0x02, 0x80, uint8_t(slot)}).data);
        std::string shown = card.Control("key", {{"slot", std::to_string(slot)}});
        EXPECT_EQ("ok\npublic=" + ToHex(a.data) + "\nprivate=1\nusage=1", shown); // kept, not enforced
        // The private file is never readable.
        ASSERT_EQ(0x9000, Send(Bytes{0x00, 0xA4, 0x00, 0x00, 0x02, 0x90, uint8_t(slot)}).sw);
        // Selecting the private file works, so the refusal comes from reading it.
        EXPECT_EQ(0x6982, Send("80B00000000010").sw);
        ++slot;
    }
    // Key pairs of different slots do not match; the list answers both records.
    EXPECT_EQ(0x6A80, Send("8037040004 8000 9001").sw);
    // The list form takes 17 leading bytes and then the file numbers, 17 + 4 = 21 bytes, or 15 in
    // hex. Its answer must equal the two single queries joined in the order asked.
    EXPECT_EQ(Cat(Send("8037000002 8000").data, Send("8037000002 8003").data),
              Send(Cat(H("8037010015"), Cat(Pattern(17, 0), H("80008003")))).data);
    // A temporary pair: public and private record, nothing stored.
    Answer temp = Send("8046030100");
    ASSERT_EQ(0x9000, temp.sw);
    // The SM2 public record of 68 bytes is followed by the private one of 36, whose header 80 01
    // 00 01 is looked for at offset 68.
    ASSERT_EQ(68u + 36u, temp.data.size());
    EXPECT_EQ(H("80010001"), Bytes(temp.data.begin() + 68, temp.data.begin() + 72));
}

TEST_F(Type1KeysTest, RsaPrivateOperationEqualsOpenSsl)
{
    Key rsa(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t(1024)), EVP_PKEY_free);
    Write(3, rsa.get());
    Bytes plain = Pattern(128, 9);
    // Raw RSA needs a number below the modulus. A 1024-bit modulus has its top bit set, so a zero
    // first byte is enough to guarantee that.
    plain[0] = 0x00;
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, rsa.get(), nullptr);
    Bytes cipher(128);
    size_t len = cipher.size();
    // Without padding the encryption is the bare public operation on 128 bytes. The card must
    // return the full block including the leading zero byte, so a result with that byte stripped
    // would fail.
    ASSERT_TRUE(EVP_PKEY_encrypt_init(ctx) > 0 && EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_NO_PADDING) > 0 &&
                EVP_PKEY_encrypt(ctx, cipher.data(), &len, plain.data(), plain.size()) > 0);
    EVP_PKEY_CTX_free(ctx);
    Answer a = Send(Ext("808A9003", cipher));
    EXPECT_EQ(0x9000, a.sw);
    EXPECT_EQ(plain, a.data);
    // 128 bytes of FF are at least as large as any 1024-bit modulus. The next line sends a wrong
    // length, the one after it a key file that was not written.
    EXPECT_EQ(0x6A80, Send(Ext("808A9003", Bytes(128, 0xFF))).sw); // not below the modulus
    EXPECT_EQ(0x6A80, Send(Ext("808A9003", Bytes(127, 0x01))).sw);
    EXPECT_EQ(0x6A88, Send(Ext("808A9004", cipher)).sw); // empty key file
}

TEST_F(Type1KeysTest, EraseZeroesTheNamedFilesAndRangesAfterConfirmation)
{
    ASSERT_EQ(0x9000, Send(Bytes{0x80, 0x46, 0x00, 0x01, 0x04, 0x80, 0x05, 0x90, 0x05}).sw);
    ASSERT_EQ(0x9000, Send("00A40000025555").sw);
    ASSERT_EQ(0x9000, Send(Ext("80D60000", Bytes(1024, 0xAB))).sw);
    // The twelve data bytes are two key files, 8005 and 9005, then pairs of offset and length in
    // the selected file: 0x20 bytes from 0x10 and 4 bytes from 0x100. That covers 0x10 to 0x2F and
    // 0x100 to 0x103.
    const Bytes erase = H("803900000C 8005 9005 0010 0020 0100 0004");
    // The cancelled run must come first. It has to leave the AB bytes and the key pair in place,
    // and the confirmed run then erases the same data.
    for (const char *script : {"wait,cancel", "wait,confirm"}) {
        SCOPED_TRACE(script);
        ASSERT_EQ("ok", card.Control("confirm", {{"what", "erase"}, {"script", script}}));
        Answer a = Send(erase);
        ASSERT_EQ(Outcome::Interim, a.kind);
        EXPECT_EQ(0x83, a.code);
        // The scripted wait is used up by this poll, so it still reports an interim outcome. The
        // next poll reaches confirm or cancel and ends the command.
        Outcome still = layer.PollDeferred(8192);
        EXPECT_EQ(Outcome::Interim, still.kind);
        Outcome final = layer.PollDeferred(8192);
        ASSERT_EQ(Outcome::Answer, final.kind);
        bool confirmed = std::string(script) == "wait,confirm";
        EXPECT_EQ(confirmed ? 0x90 : 0x6F, final.answer[final.answer.size() - 2]);
        const Bytes &units = *card.Ef(0x5555);
        EXPECT_EQ(confirmed, units[0x10] == 0 && units[0x2F] == 0 && units[0x100] == 0 && units[0x103] == 0);
        // The bytes just before and just after the ranges must survive in both runs, which catches
        // a range that is one byte too long or starts too early.
        EXPECT_EQ(0xAB, units[0x0F]);
        EXPECT_EQ(0xAB, units[0x30]);
        EXPECT_EQ(0xAB, units[0x104]);
        EXPECT_EQ(confirmed, card.Control("key", {{"slot", "5"}}) == "ok\npublic=\nprivate=0");
    }
    // The second range would end at 0x7FF0 + 0x20 = 0x8010 and is refused. The first range, 16
    // bytes from offset 0, is valid by itself, so the check of byte 0 below shows that the ranges
    // are examined before anything is erased.
    EXPECT_EQ(0x6B00, Send("803900000C 0000 0000 0000 0010 7FF0 0020").sw);
    EXPECT_EQ(0xAB, (*card.Ef(0x5555))[0]); // nothing changed
    ASSERT_EQ(0x9000, Send("00A40000021000").sw);
    EXPECT_EQ(0x6985, Send("8039000004 8005 9005").sw); // not the certificate file
}

TEST_F(Type1KeysTest, SymmetricOperationsEqualOpenSslInPieces)
{
    // The SM4 example of its standard.
    Answer a = Send("80CC010811 00 0123456789abcdeffedcba9876543210");
    ASSERT_EQ(0x9000, a.sw);
    EXPECT_EQ(H("681edf34d206965e86b3e94f536e4246"),
              Send(Ext("80CC0308", H("0123456789abcdeffedcba9876543210"))).data);
    struct Case {
        uint8_t code;
        const char *ecb, *cbc;
        size_t key, block;
    } cases[] = {
        {0, "DES-EDE-ECB", "DES-EDE-CBC", 16, 8},  {2, "DES-EDE3-ECB", "DES-EDE3-CBC", 24, 8},
        {5, "AES-128-ECB", "AES-128-CBC", 16, 16}, {6, "AES-192-ECB", "AES-192-CBC", 24, 16},
        {7, "AES-256-ECB", "AES-256-CBC", 32, 16}, {8, "SM4-ECB", "SM4-CBC", 16, 16},
        {1, "DES-EDE-ECB", "DES-EDE-CBC", 8, 8}, // single DES: K || K here
    };
    for (const Case &c : cases) {
        Bytes key = Pattern(c.key, 0x31), iv = Pattern(c.block, 0x77), data = Pattern(c.block * 9, 0x05);
        // OpenSSL is given two-key triple DES with both halves equal. Encrypt, decrypt, encrypt
        // under one key collapses to a single DES encryption, so this matches the card's 8-byte
        // key.
        Bytes opensslKey = c.code == 1 ? Cat(key, key) : key;
        for (uint8_t mode : {0, 1, 2, 3, 4}) {
            SCOPED_TRACE(testing::Message() << "code " << int(c.code) << " mode " << int(mode));
            // Modes 0 and 1 are ECB encryption and decryption, 2 and 3 the same for CBC, and 4 is
            // a MAC that starts with an IV like CBC.
            bool cbc = mode >= 2, decrypt = mode == 1 || mode == 3;
            Bytes start = Cat(Cat(Bytes{mode}, key), cbc ? iv : Bytes());
            ASSERT_EQ(0x9000, Send(Cat(Bytes{0x80, 0xCC, 0x01, c.code, uint8_t(start.size())}, start)).sw);
            Bytes out;
            // Nine blocks in pieces of 2, 4, 0 and 3. The empty piece checks that a continuing
            // command without data leaves the chain as it was.
            size_t pieces[] = {c.block * 2, c.block * 4, 0, c.block * 3};
            size_t at = 0;
            for (size_t i = 0; i < 4; ++i) {
                bool last = i == 3;
                Bytes piece(data.begin() + long(at), data.begin() + long(at + pieces[i]));
                at += pieces[i];
                Bytes head = {0x80, 0xCC, uint8_t(last ? 0x03 : 0x02), c.code, 0x00};
                // Ext adds its own 00 before the length, so the trailing 00 of head is cut off
                // first. An empty piece sends head as it stands, as a five-byte command.
                Answer r =
                    Send(piece.empty() ? head : Ext(ToHex(Bytes(head.begin(), head.end() - 1)), piece));
                ASSERT_EQ(0x9000, r.sw);
                out = Cat(out, r.data);
            }
            Bytes expect = Crypt(cbc ? c.cbc : c.ecb, opensslKey, cbc ? iv : Bytes(), data, !decrypt);
            // In MAC mode the collected output must be just one block, so the earlier pieces may
            // not answer anything. The reference is the last block of a CBC encryption over the
            // same data.
            if (mode == 4) { // the MAC: the last CBC block
                Bytes chain = Crypt(c.cbc, opensslKey, iv, data, true);
                expect.assign(chain.end() - long(c.block), chain.end());
            }
            EXPECT_EQ(expect, out);
        }
    }
    // Whole blocks only; no operation, another code, or a code that is not public.
    ASSERT_EQ(0x9000, Send("80CC010811 00 0123456789abcdeffedcba9876543210").sw);
    // A piece that is not whole blocks and a piece for another algorithm are both refused without
    // ending the operation, as the ending command with code 8 still succeeds. The repeat after it
    // finds nothing open.
    EXPECT_EQ(0x6700, Send(Ext("80CC0208", Bytes(15, 1))).sw);
    EXPECT_EQ(0x6985, Send(Ext("80CC0205", Bytes(16, 1))).sw);
    EXPECT_EQ(0x9000, Send(Ext("80CC0308", Bytes(16, 1))).sw);
    EXPECT_EQ(0x6985, Send(Ext("80CC0308", Bytes(16, 1))).sw);
    EXPECT_EQ(0x6A81, Send("80CC010311 00 0123456789abcdeffedcba9876543210").sw);
    // 80 CC 04 starts with a key held in the card under a number, here 255. The key agreement test
    // fills that number and sends the same command with success.
    EXPECT_EQ(0x6A88, Send("80CC040802 00FF").sw); // no agreed key
}

TEST_F(Type1KeysTest, HashesEqualOpenSslInPieces)
{
    // The three bytes are the text abc, whose SM3 value is the well-known example compared next.
    // P1 06 starts a hash, 07 continues it and 08 ends it.
    ASSERT_EQ(0x9000, Send("80CC06C603 616263").sw);
    EXPECT_EQ(H("66c7f0f462eeedd9d1f2d46bdc10e4e24167c4875cf2f7a2297da02b8f4ba8e0"), Send("80CC08C600").data);
    const char *names[] = {"MD5", "SHA1", "SHA256", "SHA384", "SHA512", "SM3"};
    Bytes data = Pattern(3000, 0x11);
    for (uint8_t id = 1; id <= 6; ++id) {
        SCOPED_TRACE(names[id - 1]);
        // The algorithm number is added to C0, so MD5 is C1 and SM3 is C6. C7 at the end of the
        // test is one past the last and is refused.
        uint8_t p2 = uint8_t(0xC0 + id);
        // The 3000 bytes go in as 100, 1024, 876 and 1000. The first cut at 100 is not a multiple
        // of the 64- or 128-byte hash blocks, so the card has to carry a part-filled block from
        // one command to the next.
        ASSERT_EQ(0x9000,
                  Send(Cat(Bytes{0x80, 0xCC, 0x06, p2, 0x64}, Bytes(data.begin(), data.begin() + 100))).sw);
        ASSERT_EQ(0x9000,
                  Send(Ext("80CC07" + ToHex(Bytes{p2}), Bytes(data.begin() + 100, data.begin() + 1124))).sw);
        ASSERT_EQ(0x9000,
                  Send(Ext("80CC07" + ToHex(Bytes{p2}), Bytes(data.begin() + 1124, data.begin() + 2000))).sw);
        Answer a = Send(Ext("80CC08" + ToHex(Bytes{p2}), Bytes(data.begin() + 2000, data.end())));
        EXPECT_EQ(Digest(names[id - 1], data), a.data);
    }
    EXPECT_EQ(0x6985, Send("80CC08C600").sw);
    EXPECT_EQ(0x6A81, Send("80CC06C700").sw);
}

// 80 34 with the short form below 256 bytes, else the extended one.
Bytes Sm2Piece(uint8_t kind, const Bytes &data)
{
    // The kind goes into P1: 1 is the first piece of a stream, 0 a middle one, 2 the last, and 3
    // belongs to a ciphertext sent whole. The short form has a one-byte length, hence the limit of
    // 255 bytes.
    if (data.size() < 256)
        return Cat(Bytes{0x80, 0x34, kind, 0x00, uint8_t(data.size())}, data);
    return Ext("8034" + ToHex(Bytes{kind}) + "00", data);
}

TEST_F(Type1KeysTest, Sm2DecryptionWholeAndStreamedInBothOrders)
{
    Key sm2(EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2"), EVP_PKEY_free);
    Write(4, sm2.get());
    const Bytes ref = H("9004");
    for (bool c3First : {false, true}) {
        SCOPED_TRACE(c3First ? "C1 C3 C2" : "C1 C2 C3");
        ASSERT_EQ("ok", card.Control("set", {{"option", c3First ? "1" : "0"}}));
        // Whole: up to three pieces of 1024 bytes, the key reference behind the last.
        for (size_t length : {1u, 64u, 904u, 1950u}) {
            SCOPED_TRACE(length);
            Bytes plain = Pattern(length, 0x42);
            // The two-byte key reference counts towards the pieces: a text of 1950 bytes gives
            // 1950 + 96 + 2 = 2048, exactly two full pieces, while 904 bytes fit into one.
            Bytes all = Cat(Sm2Encrypt(sm2.get(), plain, c3First), ref);
            Answer last;
            for (size_t at = 0; at < all.size(); at += 1024) {
                Bytes piece(all.begin() + long(at), all.begin() + long(std::min(all.size(), at + 1024)));
                last = Send(Sm2Piece(3, piece));
                ASSERT_EQ(0x9000, last.sw);
                // Earlier pieces of the whole form answer no plaintext; the full text comes with
                // the last one.
                if (at + 1024 < all.size()) {
                    EXPECT_TRUE(last.data.empty());
                }
            }
            EXPECT_EQ(plain, last.data);
        }
        // Streamed: first (C1 and 32 + 64m bytes, key reference), middle, last.
        Bytes plain = Pattern(1000, 0x17);
        Bytes ct = Sm2Encrypt(sm2.get(), plain, c3First);
        // The ciphertext is 1096 bytes. The first piece takes 224 of them, the middle one 640,
        // which is ten blocks of 64, and the last one the remaining 232. In the order C1 C2 C3 the
        // final 32 of those are the hash.
        size_t firstEnd = 64 + 32 + 128, middleEnd = firstEnd + 640;
        Bytes out;
        Answer a = Send(Sm2Piece(1, Cat(Bytes(ct.begin(), ct.begin() + long(firstEnd)), ref)));
        ASSERT_EQ(0x9000, a.sw);
        out = Cat(out, a.data);
        a = Send(Sm2Piece(0, Bytes(ct.begin() + long(firstEnd), ct.begin() + long(middleEnd))));
        ASSERT_EQ(0x9000, a.sw);
        out = Cat(out, a.data);
        a = Send(Sm2Piece(2, Bytes(ct.begin() + long(middleEnd), ct.end())));
        ASSERT_EQ(0x9000, a.sw);
        // Only the joined output is compared, so the test does not fix how much plaintext each
        // command returns.
        EXPECT_EQ(plain, Cat(out, a.data));
        // A corrupted C3 fails the last piece and ends the stream.
        size_t c3At = c3First ? 64 : ct.size() - 32;
        ct[c3At] ^= 1;
        ASSERT_EQ(0x9000, Send(Sm2Piece(1, Cat(Bytes(ct.begin(), ct.begin() + long(firstEnd)), ref))).sw);
        a = Send(Sm2Piece(2, Bytes(ct.begin() + long(firstEnd), ct.end())));
        EXPECT_EQ(0x6A80, a.sw);
        EXPECT_TRUE(a.data.empty());
        // A middle piece of 64 bytes has a valid length, so this refusal shows that the stream was
        // closed by the failure before it.
        EXPECT_EQ(0x6700, Send(Sm2Piece(0, Bytes(64, 1))).sw);
        // Pieces of a wrong length reset the stream too.
        ASSERT_EQ(0x9000, Send(Sm2Piece(1, Cat(Bytes(ct.begin(), ct.begin() + long(firstEnd)), ref))).sw);
        EXPECT_EQ(0x6700, Send(Sm2Piece(0, Bytes(65, 1))).sw);
        EXPECT_EQ(0x6700, Send(Sm2Piece(2, Bytes(40, 1))).sw);
    }
    // The 224 bytes have the valid length of a first piece, 64 + 32 + 128, which leaves the
    // missing key as the reason for the refusal.
    EXPECT_EQ(0x6A88, Send(Sm2Piece(1, Cat(Bytes(224, 1), H("9001")))).sw); // no SM2 key there
}

// The host's piece rule for a ciphertext handed over in chunks (piece size
// 1024): a final chunk with nothing started goes whole (kind 3); a first chunk
// sends 96 bytes as kind 1 and the rest but 32 bytes as kind 0, keeping those
// 32 as the tail; later chunks send tail and 32 bytes, then the rest but 32;
// the final chunk ends with kind 2.
class HostSm2Stream {
public:
    explicit HostSm2Stream(std::function<Answer(const Bytes &)> send) : send_(std::move(send)) {}
    // False when a command fails.
    bool Chunk(const Bytes &data, bool final, Bytes &plain)
    {
        // 832 bytes, or 13 blocks of 64, so that a full middle piece keeps to whole blocks.
        const size_t piece = 1024 - 192;
        if (!started_ && final)
            return Whole(data, plain);
        // A first chunk that is not final must hold at least 128 bytes: 96 go out at once and 32
        // are kept. For the card to accept the middle pieces, the bytes between those two parts
        // must be a multiple of 64.
        if (!started_) {
            started_ = true;
            if (!Run(1, Cat(Bytes(data.begin(), data.begin() + 96), H("9004")), plain))
                return false;
            return Middle(Bytes(data.begin() + 96, data.end()), piece, final, plain);
        }
        // The kept 32 bytes go in front of the new data, because they may have been the hash had
        // the ciphertext ended there.
        Bytes joined = Cat(tail_, data);
        // A short final chunk goes out together with the tail as one last piece of at most 32 + 64
        // = 96 bytes. For chunks of 128 and 32 bytes, the first leaves only the tail and this
        // sends 64 bytes.
        if (final && data.size() <= 64) {
            started_ = false;
            return Run(2, joined, plain);
        }
        return Middle(joined, piece, final, plain);
    }

private:
    bool Whole(const Bytes &data, Bytes &plain)
    {
        // The key reference is added before cutting, so it may be split across two commands or sit
        // alone in the last one.
        Bytes all = Cat(data, H("9004"));
        for (size_t at = 0; at < all.size(); at += 1024)
            if (!Run(3, Bytes(all.begin() + long(at), all.begin() + long(std::min(all.size(), at + 1024))),
                     plain))
                return false;
        return true;
    }
    // Kind-0 pieces of whole 64-byte blocks, keeping the last 32 bytes; on the
    // final chunk the remainder goes as kind 2.
    bool Middle(const Bytes &data, size_t piece, bool final, Bytes &plain)
    {
        // While more chunks may follow, the last 32 bytes are held back. data must be at least
        // that long, because the subtraction in the loop condition is unsigned and would wrap.
        size_t keep = final ? 0 : 32;
        size_t at = 0;
        // On the final chunk the loop stops once at most one piece is left, so the closing command
        // still has data. With 32 + 1672 = 1704 bytes it sends 832 twice and leaves 40 for kind 2.
        // Otherwise it runs until just the tail remains.
        while (data.size() - at - keep > (final ? piece : 0)) {
            size_t n = std::min(piece, data.size() - at - keep);
            if (!Run(0, Bytes(data.begin() + long(at), data.begin() + long(at + n)), plain))
                return false;
            at += n;
        }
        if (final) {
            // Cleared so that the object can take a new ciphertext. The old tail may stay, as it
            // is read only while a stream is started.
            started_ = false;
            return Run(2, Bytes(data.begin() + long(at), data.end()), plain);
        }
        tail_.assign(data.begin() + long(at), data.end());
        return true;
    }
    bool Run(uint8_t kind, const Bytes &data, Bytes &plain)
    {
        Answer a = send_(Sm2Piece(kind, data));
        // Plaintext is added to what earlier commands returned, so the caller passes the same
        // buffer for the whole ciphertext.
        plain = Cat(plain, a.data);
        return a.sw == 0x9000;
    }

    std::function<Answer(const Bytes &)> send_;
    bool started_ = false;
    Bytes tail_;
};

TEST_F(Type1KeysTest, Sm2DecryptionWithTheHostPieceRule)
{
    Key sm2(EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2"), EVP_PKEY_free);
    Write(4, sm2.get());
    // Ciphertext lengths and the chunks the caller hands over (the last one final).
    struct Case {
        size_t length;
        // Chunks that are not final leave whole blocks between the first 96 and the last 32 bytes:
        // 448 = 96 + 5 * 64 + 32 and 1408 = 96 + 20 * 64 + 32. The single chunk of 97 bytes takes
        // the whole form, the others are streamed.
        std::vector<size_t> chunks;
    } cases[] = {
        {97, {97}},
        {160, {128, 32}},
        {1000, {448, 552}},
        {5000, {1408, 1920, 1672}},
    };
    for (bool c3First : {false, true}) {
        ASSERT_EQ("ok", card.Control("set", {{"option", c3First ? "1" : "0"}}));
        for (const Case &c : cases) {
            SCOPED_TRACE(testing::Message() << c.length << (c3First ? " C1 C3 C2" : " C1 C2 C3"));
            Bytes plain = Pattern(c.length - 96, 0x29);
            Bytes ct = Sm2Encrypt(sm2.get(), plain, c3First);
            HostSm2Stream host([this](const Bytes &apdu) { return Send(apdu); });
            Bytes out;
            size_t at = 0;
            for (size_t i = 0; i < c.chunks.size(); ++i) {
                Bytes chunk(ct.begin() + long(at), ct.begin() + long(at + c.chunks[i]));
                at += c.chunks[i];
                ASSERT_TRUE(host.Chunk(chunk, i + 1 == c.chunks.size(), out));
            }
            EXPECT_EQ(plain, out);
        }
    }
}

TEST_F(Type1KeysTest, KeyAgreementGivesBothCardsTheSameKey)
{
    // A second card with its own command layer plays the other party. It needs its own challenge
    // and PIN check, because SetUp prepares only the fixture's card.
    Type1Card other;
    CommandLayer otherLayer(other, faults, trace);
    ASSERT_EQ("ok", other.Control("set", {{"user_pin", "12345678"}, {"pins_reset", "1"}}));
    // Returns the raw answer with the status bytes still attached, unlike Send. That is why the
    // checks below compare with 9000 or count two extra bytes.
    auto run = [&](const Bytes &apdu) {
        Outcome o = otherLayer.Execute(apdu, 8192);
        return o.answer;
    };
    ASSERT_EQ("ok", other.Control("challenge", {{"value", "000102030405060708090A0B0C0D0E0F"}}));
    run(H("0084000010"));
    ASSERT_EQ(H("9000"), run(H("8082000108f10f7ec0f108ec88")));
    Key keyA(EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2"), EVP_PKEY_free);
    Key keyB(EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2"), EVP_PKEY_free);
    Write(1, keyA.get());
    Bytes pubB, privB;
    Records(keyB.get(), pubB, privB);
    for (auto [fid, record] : {std::pair<uint8_t, Bytes>{0x80, pubB}, {0x90, privB}}) {
        ASSERT_EQ(H("9000"), run(Bytes{0x00, 0xA4, 0x00, 0x00, 0x02, fid, 0x01}));
        ASSERT_EQ(H("9000"), run(Ext("80D60000", record)));
    }
    Bytes recordA = PublicRecordOf(keyA.get());
    // The first four bytes are the record header; the agreement commands take the bare 64-byte
    // point.
    Bytes pA(recordA.begin() + 4, recordA.end());
    Bytes pB(pubB.begin() + 4, pubB.end());
    const Bytes idA = {'A', 'L', 'I', 'C', 'E', '1', '2', '3'},
                idB = {'B', 'O', 'B', '4', '5', '6', '7', '8'};
    // Initiator, step 1.
    Answer ra = Send(Cat(Bytes{0x80, 0x83, 0x00, 0x08, uint8_t(2 + idA.size()), 0x90, 0x01}, idA));
    ASSERT_EQ(0x9000, ra.sw);
    ASSERT_EQ(68u, ra.data.size());
    // The initiator's temporary public key comes back as a 68-byte record and is passed on without
    // its header. The initiating card keeps the matching private part for step 2.
    Bytes rA(ra.data.begin() + 4, ra.data.end());
    // Responder.
    Bytes respond = Cat(Cat(Cat(H("C0029001C1"), Cat({uint8_t(idB.size())}, idB)), Cat(H("C240"), pA)),
                        Cat(Cat(H("C340"), rA), Cat(Cat(H("C4"), {uint8_t(idA.size())}), idA)));
    Bytes rb = run(Cat(Bytes{0x80, 0x85, 0x00, 0x08, uint8_t(respond.size())}, respond));
    ASSERT_EQ(70u, rb.size());
    Bytes rB(rb.begin() + 4, rb.end() - 2);
    // Initiator, step 2.
    Bytes finish =
        Cat(Cat(Cat(H("C0"), Cat({uint8_t(idB.size())}, idB)), Cat(H("C140"), pB)), Cat(H("C240"), rB));
    ASSERT_EQ(0x9000, Send(Cat(Bytes{0x80, 0x87, 0x00, 0x00, uint8_t(finish.size())}, finish)).sw);
    // One block under key 255 on both cards.
    ASSERT_EQ(0x9000, Send("80CC04080200FF").sw);
    ASSERT_EQ(H("9000"), run(H("80CC04080200FF")));
    Bytes block = Pattern(16, 0x60);
    Answer mine = Send(Ext("80CC0308", block));
    Bytes theirs = run(Ext("80CC0308", block));
    ASSERT_EQ(0x9000, mine.sw);
    EXPECT_EQ(Cat(mine.data, H("9000")), theirs);
    EXPECT_NE(block, mine.data);
    // The context is used once; a code that is not public is refused.
    EXPECT_EQ(0x6985, Send(Cat(Bytes{0x80, 0x87, 0x00, 0x00, uint8_t(finish.size())}, finish)).sw);
    EXPECT_EQ(0x6A81, Send(Cat(Bytes{0x80, 0x83, 0x00, 0x03, uint8_t(2 + idA.size()), 0x90, 0x01}, idA)).sw);
}

// The envelope pieces a host builds for an RSA key: the session key under the
// card's RSA key (PKCS#1 v1.5), the key's DER under the session key (ECB, PKCS#5).
Bytes RsaEncrypt(EVP_PKEY *to, const Bytes &m)
{
    // No padding is set because PKCS#1 v1.5 is what OpenSSL uses for RSA encryption by default. It
    // takes at least 11 bytes, so an RSA-1024 key can wrap up to 117.
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, to, nullptr);
    Bytes out(static_cast<size_t>(EVP_PKEY_get_size(to)));
    size_t len = out.size();
    EXPECT_TRUE(EVP_PKEY_encrypt_init(ctx) > 0 &&
                EVP_PKEY_encrypt(ctx, out.data(), &len, m.data(), m.size()) > 0);
    EVP_PKEY_CTX_free(ctx);
    return out;
}

Bytes Pkcs5(Bytes b, size_t block)
{
    // Data that already fills its last block gets a whole block more: 16 bytes at block size 8 are
    // followed by eight bytes of 08. This lets the receiver remove the padding without knowing the
    // length.
    size_t n = block - b.size() % block;
    b.insert(b.end(), n, static_cast<uint8_t>(n));
    return b;
}

Bytes Der(EVP_PKEY *k)
{
    // A null buffer makes OpenSSL allocate the encoding, which is copied and then released.
    unsigned char *buf = nullptr;
    int len = i2d_PrivateKey(k, &buf);
    Bytes out(buf, buf + len);
    OPENSSL_free(buf);
    return out;
}

// Tag, two-byte length, value. These envelopes use the longer length field for every tag, unlike
// the one-byte fields in SignCmd.
Bytes Tlv(uint8_t tag, const Bytes &v) { return Cat(Cat(Bytes{tag}, Be(uint32_t(v.size()), 2)), v); }

TEST_F(Type1KeysTest, ImportedKeysSignForTheirEnvelopes)
{
    Key wrapRsa(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t(1024)), EVP_PKEY_free);
    Key wrapSm2(EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2"), EVP_PKEY_free);
    Write(1, wrapRsa.get());
    Write(2, wrapSm2.get());
    FILE *f = fopen(VT_KEY_DIR "/pool_rsa4096.pem", "r");
    ASSERT_NE(nullptr, f);
    Key rsa4096(PEM_read_PrivateKey(f, nullptr, nullptr, nullptr), EVP_PKEY_free);
    fclose(f);
    Key rsa1024(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t(1024)), EVP_PKEY_free);
    Key rsa2048(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t(2048)), EVP_PKEY_free);
    Bytes e = Digest("SHA256", Pattern(10, 1));
    // An import counts as right when the card's signature in that slot opens with the original
    // key's public half. This checks the private numbers without reading them back.
    auto signsFor = [&](int slot, EVP_PKEY *k) {
        Answer s = SignCmd(slot, 1, e);
        return s.sw == 0x9000 &&
               Recover(PublicRecordOf(k), s.data) == Cat(H("3031300d060960864801650304020105000420"), e);
    };
    struct Case {
        uint8_t wrap, type;
        EVP_PKEY *key;
        const char *ecb;
        size_t keyLen, block;
    } cases[] = {
        {1, 0, rsa1024.get(), "DES-EDE3-ECB", 24, 8},
        {1, 1, rsa2048.get(), "DES-EDE3-ECB", 24, 8},
        {8, 0, rsa1024.get(), "SM4-ECB", 16, 16},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "wrap " << int(c.wrap) << " type " << int(c.type));
        Bytes session = Pattern(c.keyLen, 0x21);
        // Twelve bytes: a flag and three zeros, the session cipher, the key type, then the file
        // numbers of the unwrapping key, the target public file and the target private file.
        Bytes head = {0x00, 0, 0, 0, c.wrap, c.type, 0x90, 0x01, 0x80, 0x03, 0x90, 0x03};
        Bytes body = Cat(Tlv(0xC0, RsaEncrypt(wrapRsa.get(), session)),
                         Tlv(0xC1, Crypt(c.ecb, session, {}, Pkcs5(Der(c.key), c.block), true)));
        ASSERT_EQ(0x9000, Send(Ext("80FA0002", Cat(head, body))).sw);
        EXPECT_TRUE(signsFor(3, c.key));
    }
    // RSA-4096 in three commands; another command in between discards the pieces.
    Bytes session = Pattern(24, 0x33);
    Bytes c1 = Crypt("DES-EDE3-ECB", session, {}, Pkcs5(Der(rsa4096.get()), 8), true);
    // Makes sure that the cut at 1280 leaves something for the third command.
    ASSERT_GT(c1.size(), 1280u);
    Bytes head = {0x03, 0, 0, 0, 1, 2, 0x90, 0x01, 0x80, 0x04, 0x90, 0x04};
    Bytes first = Cat(head, Tlv(0xC0, RsaEncrypt(wrapRsa.get(), session)));
    // The length 05 00 is that of this part, 1280 bytes, not of the whole encrypted key. The third
    // command carries the rest under a C1 tag of its own.
    Bytes second = Cat(H("C10500"), Bytes(c1.begin(), c1.begin() + 1280));
    Bytes third = Tlv(0xC1, Bytes(c1.begin() + 1280, c1.end()));
    ASSERT_EQ(0x9000, Send(Ext("80FA0102", first)).sw);
    ASSERT_EQ(0x9000, Send(Ext("80FA0202", second)).sw);
    // An unrelated command that succeeds, placed between the second and third part. The third part
    // is then refused, and the import must start again from the first.
    ASSERT_EQ(0x9000, Send("8033000004BD020201").sw);
    EXPECT_EQ(0x6700, Send(Ext("80FA0302", third)).sw);
    ASSERT_EQ(0x9000, Send(Ext("80FA0102", first)).sw);
    ASSERT_EQ(0x9000, Send(Ext("80FA0202", second)).sw);
    ASSERT_EQ(0x9000, Send(Ext("80FA0302", third)).sw);
    EXPECT_TRUE(signsFor(4, rsa4096.get()));

    // SM2 in each order profile: under an SM4 key (flag 02) and directly (flag 01).
    for (bool c3First : {false, true}) {
        SCOPED_TRACE(c3First ? "C1 C3 C2" : "C1 C2 C3");
        ASSERT_EQ("ok", card.Control("set", {{"option", c3First ? "1" : "0"}}));
        Key sm2(EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2"), EVP_PKEY_free);
        Bytes pub, priv;
        Records(sm2.get(), pub, priv);
        Bytes d(priv.begin() + 4, priv.end()), xy(pub.begin() + 4, pub.end());
        Bytes sm4 = Pattern(16, 0x44);
        // The SM4 key travels under the card's SM2 key in file 9002. The 32-byte private number is
        // two whole SM4 blocks, so it is encrypted without padding, and the public point follows
        // in the clear.
        Bytes flag2 = Cat(Bytes{0x02, 0, 0, 0, 8, 128, 0x90, 0x02, 0x80, 0x05, 0x90, 0x05},
                          Cat(Cat(Tlv(0xC0, Sm2Encrypt(wrapSm2.get(), sm4, c3First)),
                                  Tlv(0xC1, Crypt("SM4-ECB", sm4, {}, d, true))),
                              Tlv(0xC2, xy)));
        ASSERT_EQ(0x9000, Send(Ext("80FA0002", flag2)).sw);
        EXPECT_EQ("ok\npublic=" + ToHex(pub) + "\nprivate=1", card.Control("key", {{"slot", "5"}}));
        Answer s = SignCmd(5, 6, e);
        EXPECT_TRUE(Sm2Verifies(pub, e, s.data));
        // Flag 01: the host library's key-pair envelope X || Y || d in the card's order only; the
        // other order and a pair whose point is not d's are refused and write nothing.
        Key other(EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2"), EVP_PKEY_free);
        Bytes pub2, priv2;
        Records(other.get(), pub2, priv2);
        Bytes d2(priv2.begin() + 4, priv2.end()), xy2(pub2.begin() + 4, pub2.end());
        // The two rounds use different slots. The refused import must find an empty slot in both,
        // otherwise a key left from the first round would look like one that was written.
        uint8_t slot = c3First ? 0x0A : 0x06;
        auto flag1 = [&](const Bytes &plain, bool order) {
            return Cat(Bytes{0x01, 0, 0, 0, 0, 128, 0x90, 0x02, 0x80, slot, 0x90, slot},
                       Tlv(0xC1, Sm2Encrypt(wrapSm2.get(), plain, order)));
        };
        EXPECT_EQ(0x6A80, Send(Ext("80FA0002", flag1(Cat(xy, d2), c3First))).sw) << "another key's point";
        // The wrong order is tried first, while the slot is still empty, so the check for a
        // missing private key means something. The right order then fills it.
        for (bool order : {!c3First, c3First}) {
            EXPECT_EQ(order == c3First ? 0x9000 : 0x6A80,
                      Send(Ext("80FA0002", flag1(Cat(xy2, d2), order))).sw);
            std::string shown = card.Control("key", {{"slot", std::to_string(slot)}});
            EXPECT_EQ(order == c3First, shown.find("private=1") != std::string::npos);
        }
        EXPECT_EQ("ok\npublic=" + ToHex(pub2) + "\nprivate=1",
                  card.Control("key", {{"slot", std::to_string(slot)}}));
    }
    // A wrong wrapping key (the SM2 one for an RSA envelope) or a bad session key writes nothing.
    Bytes badHead = {0x00, 0, 0, 0, 1, 0, 0x90, 0x02, 0x80, 0x07, 0x90, 0x07};
    Bytes sessionKey = Pattern(24, 0x55);
    Bytes body = Cat(Tlv(0xC0, RsaEncrypt(wrapRsa.get(), sessionKey)),
                     Tlv(0xC1, Crypt("DES-EDE3-ECB", sessionKey, {}, Pkcs5(Der(rsa1024.get()), 8), true)));
    EXPECT_EQ(0x6A88, Send(Ext("80FA0002", Cat(badHead, body))).sw);
    // Byte 7 is the low half of the unwrapping key's file number and byte 4 the session cipher.
    // With the RSA key now named correctly, the next refusal comes from the 24-byte session key,
    // where two-key triple DES takes 16.
    badHead[7] = 0x01;
    badHead[4] = 2; // two-key 3DES: the session key has the wrong length
    EXPECT_EQ(0x6A80, Send(Ext("80FA0002", Cat(badHead, body))).sw);
    EXPECT_EQ("ok\npublic=\nprivate=0", card.Control("key", {{"slot", "7"}}));
    badHead[4] = 3;
    EXPECT_EQ(0x6A81, Send(Ext("80FA0002", Cat(badHead, body))).sw);
}

// The public record of a certificate's key.
Bytes RecordOfCertificate(X509 *cert)
{
    // The certificate keeps ownership of this key, so it is not freed here.
    EVP_PKEY *k = X509_get0_pubkey(cert);
    uint8_t point[65];
    size_t len = 0;
    // An RSA key has no encoded point, so this call fails for it and the code goes on to build the
    // RSA form. The result has the same layout as the public record from Records, which lets
    // PublicKeyOf read it.
    if (EVP_PKEY_get_octet_string_param(k, OSSL_PKEY_PARAM_PUB_KEY, point, sizeof point, &len) == 1 &&
        len == 65)
        return Cat(H("00010001"), Bytes(point + 1, point + 65));
    size_t n = static_cast<size_t>(EVP_PKEY_get_size(k));
    return Cat(Cat(Cat(Cat(H("02"), Be(uint32_t(n), 2)), H("00")), Number(k, OSSL_PKEY_PARAM_RSA_N, n)),
               Number(k, OSSL_PKEY_PARAM_RSA_E, 4));
}

TEST_F(Type1KeysTest, DeviceCertificatesAndSignaturesVerify)
{
    FILE *f = fopen(VT_KEY_DIR "/test_ca.crt", "r");
    ASSERT_NE(nullptr, f);
    std::unique_ptr<X509, decltype(&X509_free)> ca(PEM_read_X509(f, nullptr, nullptr, nullptr), X509_free);
    fclose(f);
    ASSERT_TRUE(ca);
    Bytes records[2];
    for (int sm2 = 0; sm2 < 2; ++sm2) {
        // The last byte selects the device certificate, 00 for RSA and 01 for SM2. Both must be
        // signed by the test CA, and their keys are kept in records for the signature checks
        // below.
        Answer a = Send(sm2 ? "8033000003FA0101" : "8033000003FA0100");
        ASSERT_EQ(0x9000, a.sw);
        const unsigned char *p = a.data.data();
        std::unique_ptr<X509, decltype(&X509_free)> cert(d2i_X509(nullptr, &p, long(a.data.size())),
                                                         X509_free);
        ASSERT_TRUE(cert);
        EXPECT_EQ(1, X509_verify(cert.get(), X509_get0_pubkey(ca.get())));
        records[sm2] = RecordOfCertificate(cert.get());
        EXPECT_EQ(sm2 ? 68u : 264u, records[sm2].size());
    }
    // Device signatures over a key file's public key.
    Key sm2(EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2"), EVP_PKEY_free);
    Write(1, sm2.get());
    Bytes pub = PublicRecordOf(sm2.get());
    Bytes xy(pub.begin() + 4, pub.end());
    // P2 chooses the device key as above, and the data is a public key file and a hash code, 06
    // for SM3 or 01 for SHA-256. The hash covers just the 64 bytes X || Y, without the record
    // header.
    Answer s = Send("8047000103800106");
    ASSERT_EQ(0x9000, s.sw);
    EXPECT_TRUE(Sm2Verifies(records[1], Digest("SM3", xy), s.data));
    Answer r = Send("8047000003800101");
    ASSERT_EQ(0x9000, r.sw);
    EXPECT_EQ(Cat(H("3031300d060960864801650304020105000420"), Digest("SHA256", xy)),
              Recover(records[0], r.data));
    EXPECT_EQ(0x6A88, Send("8047000103800206").sw);
    // 80 FB: the container key's signature, the device signature over data1 and it, the SM2 certificate.
    Bytes data1 = Digest("SM3", Pattern(20, 7)), data2 = {1, 2, 3};
    // C0 has a one-byte length and ends in 9001, the container's private key file. C1 has a
    // two-byte length and holds the 32 bytes that key signs.
    Bytes body = Cat(Cat(H("C008 00 0102 03 06 07 9001 C1 0020"), data1), Cat(H("C203"), data2));
    Answer fb = Send(Ext("80FB0000", body));
    ASSERT_EQ(0x9000, fb.sw);
    size_t at = 0;
    Bytes parts[3];
    // The answer is three fields with two-byte lengths, in the order of their tags. The test walks
    // them and then requires that nothing is left over.
    for (uint8_t tag : {0xC0, 0xC1, 0xC2}) {
        ASSERT_LE(at + 3, fb.data.size());
        ASSERT_EQ(tag, fb.data[at]);
        size_t len = size_t(fb.data[at + 1] << 8 | fb.data[at + 2]);
        parts[tag - 0xC0].assign(fb.data.begin() + long(at + 3), fb.data.begin() + long(at + 3 + len));
        at += 3 + len;
    }
    EXPECT_EQ(fb.data.size(), at);
    EXPECT_TRUE(Sm2Verifies(pub, data1, parts[0]));
    // The second signature covers data1 followed by the first signature, so it ties the
    // container's signature to this device.
    EXPECT_TRUE(Sm2Verifies(records[1], Digest("SM3", Cat(data1, parts[0])), parts[1]));
    EXPECT_EQ(Send("8033000003FA0101").data, parts[2]);
    // The device keys are kept in the card file.
    Type1Card copy;
    // A card restored from the saved state must answer the same certificate byte for byte. The
    // request goes out without a PIN check on the copy.
    ASSERT_TRUE(copy.LoadState(card.SaveState()));
    CommandLayer copyLayer(copy, faults, trace);
    Outcome o = copyLayer.Execute(H("8033000003FA0101"), 8192);
    EXPECT_EQ(Cat(parts[2], H("9000")), o.answer);
}

TEST_F(Type1KeysTest, DisplaySigningIsRecordedAndAnsweredAsScripted)
{
    auto status = [&]() {
        std::string all = card.Control("status", {});
        size_t at = all.find("display_pieces=");
        // Cuts out the value after the 15 characters of display_pieces=, up to the end of its line
        // or of the text. The entries have the form P1:length, as in 1:300.
        return all.substr(at + 15, all.find('\n', at) == std::string::npos ? std::string::npos
                                                                           : all.find('\n', at) - at - 15);
    };
    Bytes piece = Pattern(300, 2);
    EXPECT_EQ(0x6FEB, Send(Ext("80380101", piece)).sw); // cannot display
    EXPECT_EQ("1:300", status());
    ASSERT_EQ("ok", card.Control("display-answer", {{"sw", "9000"}, {"data", "A1B2"}}));
    EXPECT_EQ(0x9000, Send(Ext("80380401", piece)).sw);
    EXPECT_EQ(0x9000, Send(Ext("80380501", Bytes(1984, 1))).sw);
    // The scripted data comes only with the last piece. The status afterwards lists the three
    // pieces of this sequence and no longer the earlier whole command.
    Answer last = Send(Ext("80380601", Bytes(96, 1)));
    EXPECT_EQ(0x9000, last.sw);
    EXPECT_EQ(H("A1B2"), last.data);
    EXPECT_EQ("4:300,5:1984,6:96", status());
    // Out of order: a middle piece without a first one.
    EXPECT_EQ(0x6700, Send(Ext("80380501", piece)).sw);
    // With confirmation on the token: waiting code 8C for the whole form, 8A for the pieces.
    ASSERT_EQ("ok", card.Control("confirm", {{"what", "display"}, {"script", "wait,confirm"}}));
    Answer waiting = Send(Ext("80380101", piece));
    ASSERT_EQ(Outcome::Interim, waiting.kind);
    EXPECT_EQ(0x8C, waiting.code);
    EXPECT_EQ(Outcome::Interim, layer.PollDeferred(8192).kind);
    EXPECT_EQ(Cat(H("A1B2"), H("9000")), layer.PollDeferred(8192).answer);
    ASSERT_EQ(0x9000, Send(Ext("80380401", piece)).sw);
    // Here the first piece is answered at once; the wait for the user begins with the last one.
    EXPECT_EQ(0x8A, Send(Ext("80380601", piece)).code);
}

TEST_F(Type1KeysTest, RefusedKeyCommands)
{
    Key rsa(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t(1024)), EVP_PKEY_free);
    Write(1, rsa.get());
    // Like SignCmd, but with a free file reference and a filler hash of n bytes, returning just
    // the status. That makes wrong files and lengths easy to send.
    auto sign = [&](const std::string &ref, uint8_t code, size_t n) {
        Bytes data = Cat(Cat(H("C002" + ref), {0xC1, uint8_t(n)}), Bytes(n, 1));
        return Send(Cat(Bytes{0x80, 0x38, 0x01, code, uint8_t(data.size())}, data)).sw;
    };
    EXPECT_EQ(0x6A88, sign("1000", 1, 32)); // not a key file
    EXPECT_EQ(0x6A88, sign("9002", 1, 32)); // empty
    EXPECT_EQ(0x6700, sign("9001", 1, 20)); // wrong length for SHA-256
    EXPECT_EQ(0x6700, sign("9001", 127, 245));
    EXPECT_EQ(0x6A81, sign("9001", 9, 32));
    EXPECT_EQ(0x6A80, sign("9001", 6, 32)); // an SM2 code with an RSA key
    EXPECT_EQ(0x6A81, Send("8046000704 8000 9000").sw);
    EXPECT_EQ(0x6A88, Send("8046001004 1000 9000").sw);
    // Power loss drops the verified PIN. The signing command after it names the written key with a
    // proper SHA-256 length, so its 6982 comes from the missing login.
    card.PowerLoss();
    EXPECT_EQ(0x6982, sign("9001", 1, 32));
    EXPECT_EQ(0x6982, Send("8046001004 8000 9000").sw);
    EXPECT_EQ(0x6982, Send(Ext("808A9001", Bytes(128, 1))).sw);
}

} // namespace
} // namespace vt
