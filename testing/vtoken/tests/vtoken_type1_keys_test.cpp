// The key half of the type-1 card in process: signatures of written and
// generated keys verified with OpenSSL, the kept signature, the raw RSA
// private operation, erasing with confirmation, key queries, the symmetric
// operation and hashing against OpenSSL, and refused key commands.
#include "model/command_layer.h"
#include "model/type1_card.h"

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>

#include <memory>

namespace vt {
namespace {

Bytes H(const std::string &hex)
{
    Bytes b;
    EXPECT_TRUE(FromHex(hex, b)) << hex;
    return b;
}

Bytes Cat(Bytes a, const Bytes &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

Bytes Be(uint32_t v, size_t n)
{
    Bytes b(n);
    for (size_t i = 0; i < n; ++i)
        b[n - 1 - i] = static_cast<uint8_t>(v >> (8 * i));
    return b;
}

using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

Bytes Number(EVP_PKEY *k, const char *name, size_t width)
{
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
    if (EVP_PKEY_is_a(k, "SM2")) {
        uint8_t point[65];
        size_t len = 0;
        EVP_PKEY_get_octet_string_param(k, OSSL_PKEY_PARAM_PUB_KEY, point, sizeof point, &len);
        pub = Cat(H("00010001"), Bytes(point + 1, point + 65));
        priv = Cat(H("80010001"), Number(k, OSSL_PKEY_PARAM_PRIV_KEY, 32));
        return;
    }
    size_t n = static_cast<size_t>(EVP_PKEY_get_size(k));
    pub =
        Cat(Cat(Cat(H("02"), Be(static_cast<uint32_t>(n), 2)), H("00")), Number(k, OSSL_PKEY_PARAM_RSA_N, n));
    pub = Cat(pub, Number(k, OSSL_PKEY_PARAM_RSA_E, 4));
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
    bool sm2 = record[0] == 0x00;
    Bytes point;
    BIGNUM *n = nullptr, *e = nullptr;
    if (sm2) {
        point = Cat(H("04"), Bytes(record.begin() + 4, record.begin() + 68));
        OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, "SM2", 0);
        OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size());
    } else {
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
    return Key(key, EVP_PKEY_free);
}

// The data under an RSA PKCS#1 v1.5 signature.
Bytes Recover(const Bytes &record, const Bytes &signature)
{
    Key key = PublicKeyOf(record);
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr);
    Bytes out(signature.size());
    size_t len = out.size();
    bool ok = EVP_PKEY_verify_recover_init(ctx) > 0 &&
              EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) > 0 &&
              EVP_PKEY_verify_recover(ctx, out.data(), &len, signature.data(), signature.size()) > 0;
    EVP_PKEY_CTX_free(ctx);
    out.resize(ok ? len : 0);
    return out;
}

bool Sm2Verifies(const Bytes &record, const Bytes &digest, const Bytes &rs)
{
    if (rs.size() != 64)
        return false;
    Key key = PublicKeyOf(record);
    ECDSA_SIG *sig = ECDSA_SIG_new();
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
    Bytes out(EVP_MAX_MD_SIZE);
    unsigned int n = 0;
    EVP_MD *md = EVP_MD_fetch(nullptr, name, nullptr);
    EVP_Digest(data.data(), data.size(), out.data(), &n, md, nullptr);
    EVP_MD_free(md);
    out.resize(n);
    return out;
}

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
    return Cat(Cat(H(head + "00"), Be(static_cast<uint32_t>(data.size()), 2)), data);
}

struct Answer {
    Outcome::Kind kind = Outcome::Answer;
    uint8_t code = 0;
    Bytes data;
    uint16_t sw = 0;
};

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
        if (o.kind == Outcome::Answer) {
            a.data.assign(o.answer.begin(), o.answer.end() - 2);
            a.sw = static_cast<uint16_t>(o.answer[o.answer.size() - 2] << 8 | o.answer.back());
        }
        return a;
    }
    Answer Send(const std::string &hex) { return Send(H(hex)); }
    void VerifyUser()
    {
        ASSERT_EQ("ok", card.Control("challenge", {{"value", "000102030405060708090A0B0C0D0E0F"}}));
        ASSERT_EQ(0x9000, Send("0084000010").sw);
        ASSERT_EQ(0x9000, Send("8082000108f10f7ec0f108ec88").sw);
    }
    // Writes both records of a key into slot n with UPDATE BINARY.
    void Write(int slot, EVP_PKEY *k)
    {
        Bytes pub, priv;
        Records(k, pub, priv);
        ASSERT_EQ(0x9000, Send(Bytes{0x00, 0xA4, 0x00, 0x00, 0x02, 0x80, uint8_t(slot)}).sw);
        ASSERT_EQ(0x9000, Send(Ext("80D60000", pub)).sw);
        ASSERT_EQ(0x9000, Send(Bytes{0x00, 0xA4, 0x00, 0x00, 0x02, 0x90, uint8_t(slot)}).sw);
        // The private record in two pieces.
        size_t half = priv.size() / 2;
        ASSERT_EQ(0x9000, Send(Ext("80D60000", Bytes(priv.begin(), priv.begin() + long(half)))).sw);
        ASSERT_EQ(0x9000, Send(Ext("80D6" + ToHex(Be(uint32_t(half), 2)),
                                   Bytes(priv.begin() + long(half), priv.end())))
                              .sw);
    }
    Answer SignCmd(int slot, uint8_t code, const Bytes &hash)
    {
        Bytes data = Cat(Cat(H("C00290"), {uint8_t(slot), 0xC1, uint8_t(hash.size())}), hash);
        return Send(Cat(Bytes{0x80, 0x38, 0x01, code, uint8_t(data.size())}, data));
    }
    Bytes PublicRecordOf(EVP_PKEY *k)
    {
        Bytes pub, priv;
        Records(k, pub, priv);
        return pub;
    }

    Faults faults;
    Trace trace;
    Type1Card card;
    CommandLayer layer{card, faults, trace};
};

TEST_F(Type1KeysTest, SignaturesOfWrittenKeysVerify)
{
    Key rsa(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t(1024)), EVP_PKEY_free);
    Key sm2(EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2"), EVP_PKEY_free);
    Write(1, rsa.get());
    Write(2, sm2.get());
    Bytes rsaPub = PublicRecordOf(rsa.get()), sm2Pub = PublicRecordOf(sm2.get());
    const Bytes message = Pattern(100, 3);
    struct Case {
        uint8_t code;
        const char *digest; // null: the data as given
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
        EXPECT_EQ(Cat(H(c.info), hash), Recover(rsaPub, a.data));
    }
    for (uint8_t code : {6, 7}) {
        Bytes e = Digest(code == 6 ? "SM3" : "SHA256", message);
        Answer a = SignCmd(2, code, e);
        ASSERT_EQ(0x9000, a.sw);
        EXPECT_TRUE(Sm2Verifies(sm2Pub, e, a.data));
        EXPECT_FALSE(Sm2Verifies(sm2Pub, Digest("SM3", Pattern(5, 5)), a.data));
    }
    // The kept signature: the signing command answers nothing, 80 38 03 the signature.
    ASSERT_EQ("ok", card.Control("deferred-sign", {{"on", "1"}}));
    Bytes e = Digest("SHA256", message);
    Answer kept = SignCmd(1, 1, e);
    EXPECT_EQ(0x9000, kept.sw);
    EXPECT_TRUE(kept.data.empty());
    EXPECT_EQ(0x9000, Send("8038021E00").sw); // the signing poll: ready
    Answer fetched = Send("8038030080");
    EXPECT_EQ(Cat(H("3031300d060960864801650304020105000420"), e), Recover(rsaPub, fetched.data));
    EXPECT_EQ(0x6985, Send("8038030080").sw);
}

TEST_F(Type1KeysTest, GeneratedKeysSignAndMatchTheirPublicRecords)
{
    struct Case {
        uint8_t p2;
        size_t recordLength;
    } cases[] = {{0x10, 136}, {0x30, 264}, {0x38, 520}, {0x01, 68}};
    int slot = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(int(c.p2));
        // RSA-1024 is generated for real, the larger keys come from the pool.
        ASSERT_EQ("ok", card.Control("rsa-pool", {{"on", c.p2 == 0x10 ? "0" : "1"}}));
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
        EXPECT_EQ(0x9000,
                  Send(Bytes{0x80, 0x37, 0x04, 0x00, 0x04, 0x80, uint8_t(slot), 0x90, uint8_t(slot)}).sw);
        EXPECT_EQ(H("0005"), Send(Bytes{0x80, 0x37, 0x03, 0x00, 0x02, 0x80, uint8_t(slot)}).data);
        EXPECT_EQ(a.data, Send(Bytes{0x80, 0x37, 0x00, 0x00, 0x02, 0x80, uint8_t(slot)}).data);
        std::string shown = card.Control("key", {{"slot", std::to_string(slot)}});
        EXPECT_EQ("ok\npublic=" + ToHex(a.data) + "\nprivate=1", shown);
        // The private file is never readable.
        ASSERT_EQ(0x9000, Send(Bytes{0x00, 0xA4, 0x00, 0x00, 0x02, 0x90, uint8_t(slot)}).sw);
        EXPECT_EQ(0x6982, Send("80B00000000010").sw);
        ++slot;
    }
    // Key pairs of different slots do not match; the list answers both records.
    EXPECT_EQ(0x6A80, Send("8037040004 8000 9001").sw);
    EXPECT_EQ(Cat(Send("8037000002 8000").data, Send("8037000002 8003").data),
              Send(Cat(H("8037010015"), Cat(Pattern(17, 0), H("80008003")))).data);
    // A temporary pair: public and private record, nothing stored.
    Answer temp = Send("8046030100");
    ASSERT_EQ(0x9000, temp.sw);
    ASSERT_EQ(68u + 36u, temp.data.size());
    EXPECT_EQ(H("80010001"), Bytes(temp.data.begin() + 68, temp.data.begin() + 72));
}

TEST_F(Type1KeysTest, RsaPrivateOperationEqualsOpenSsl)
{
    Key rsa(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t(1024)), EVP_PKEY_free);
    Write(3, rsa.get());
    Bytes plain = Pattern(128, 9);
    plain[0] = 0x00;
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, rsa.get(), nullptr);
    Bytes cipher(128);
    size_t len = cipher.size();
    ASSERT_TRUE(EVP_PKEY_encrypt_init(ctx) > 0 && EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_NO_PADDING) > 0 &&
                EVP_PKEY_encrypt(ctx, cipher.data(), &len, plain.data(), plain.size()) > 0);
    EVP_PKEY_CTX_free(ctx);
    Answer a = Send(Ext("808A9003", cipher));
    EXPECT_EQ(0x9000, a.sw);
    EXPECT_EQ(plain, a.data);
    EXPECT_EQ(0x6A80, Send(Ext("808A9003", Bytes(128, 0xFF))).sw); // not below the modulus
    EXPECT_EQ(0x6A80, Send(Ext("808A9003", Bytes(127, 0x01))).sw);
    EXPECT_EQ(0x6A88, Send(Ext("808A9004", cipher)).sw);            // empty key file
}

TEST_F(Type1KeysTest, EraseZeroesTheNamedFilesAndRangesAfterConfirmation)
{
    ASSERT_EQ(0x9000, Send(Bytes{0x80, 0x46, 0x00, 0x01, 0x04, 0x80, 0x05, 0x90, 0x05}).sw);
    ASSERT_EQ(0x9000, Send("00A40000025555").sw);
    ASSERT_EQ(0x9000, Send(Ext("80D60000", Bytes(1024, 0xAB))).sw);
    const Bytes erase = H("803900000C 8005 9005 0010 0020 0100 0004");
    for (const char *script : {"wait,cancel", "wait,confirm"}) {
        SCOPED_TRACE(script);
        ASSERT_EQ("ok", card.Control("confirm", {{"what", "erase"}, {"script", script}}));
        Answer a = Send(erase);
        ASSERT_EQ(Outcome::Interim, a.kind);
        EXPECT_EQ(0x83, a.code);
        Outcome still = layer.PollDeferred(8192);
        EXPECT_EQ(Outcome::Interim, still.kind);
        Outcome final = layer.PollDeferred(8192);
        ASSERT_EQ(Outcome::Answer, final.kind);
        bool confirmed = std::string(script) == "wait,confirm";
        EXPECT_EQ(confirmed ? 0x90 : 0x6F, final.answer[final.answer.size() - 2]);
        const Bytes &units = *card.Ef(0x5555);
        EXPECT_EQ(confirmed, units[0x10] == 0 && units[0x2F] == 0 && units[0x100] == 0 && units[0x103] == 0);
        EXPECT_EQ(0xAB, units[0x0F]);
        EXPECT_EQ(0xAB, units[0x30]);
        EXPECT_EQ(0xAB, units[0x104]);
        EXPECT_EQ(confirmed, card.Control("key", {{"slot", "5"}}) == "ok\npublic=\nprivate=0");
    }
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
        {0, "DES-EDE-ECB", "DES-EDE-CBC", 16, 8},      {2, "DES-EDE3-ECB", "DES-EDE3-CBC", 24, 8},
        {5, "AES-128-ECB", "AES-128-CBC", 16, 16},    {6, "AES-192-ECB", "AES-192-CBC", 24, 16},
        {7, "AES-256-ECB", "AES-256-CBC", 32, 16},    {8, "SM4-ECB", "SM4-CBC", 16, 16},
        {1, "DES-EDE-ECB", "DES-EDE-CBC", 8, 8}, // single DES: K || K here
    };
    for (const Case &c : cases) {
        Bytes key = Pattern(c.key, 0x31), iv = Pattern(c.block, 0x77), data = Pattern(c.block * 9, 0x05);
        Bytes opensslKey = c.code == 1 ? Cat(key, key) : key;
        for (uint8_t mode : {0, 1, 2, 3, 4}) {
            SCOPED_TRACE(testing::Message() << "code " << int(c.code) << " mode " << int(mode));
            bool cbc = mode >= 2, decrypt = mode == 1 || mode == 3;
            Bytes start = Cat(Cat(Bytes{mode}, key), cbc ? iv : Bytes());
            ASSERT_EQ(0x9000, Send(Cat(Bytes{0x80, 0xCC, 0x01, c.code, uint8_t(start.size())}, start)).sw);
            Bytes out;
            size_t pieces[] = {c.block * 2, c.block * 4, 0, c.block * 3};
            size_t at = 0;
            for (size_t i = 0; i < 4; ++i) {
                bool last = i == 3;
                Bytes piece(data.begin() + long(at), data.begin() + long(at + pieces[i]));
                at += pieces[i];
                Bytes head = {0x80, 0xCC, uint8_t(last ? 0x03 : 0x02), c.code, 0x00};
                Answer r =
                    Send(piece.empty() ? head : Ext(ToHex(Bytes(head.begin(), head.end() - 1)), piece));
                ASSERT_EQ(0x9000, r.sw);
                out = Cat(out, r.data);
            }
            Bytes expect = Crypt(cbc ? c.cbc : c.ecb, opensslKey, cbc ? iv : Bytes(), data, !decrypt);
            if (mode == 4) { // the MAC: the last CBC block
                Bytes chain = Crypt(c.cbc, opensslKey, iv, data, true);
                expect.assign(chain.end() - long(c.block), chain.end());
            }
            EXPECT_EQ(expect, out);
        }
    }
    // Whole blocks only; no operation, another code, or a code that is not public.
    ASSERT_EQ(0x9000, Send("80CC010811 00 0123456789abcdeffedcba9876543210").sw);
    EXPECT_EQ(0x6700, Send(Ext("80CC0208", Bytes(15, 1))).sw);
    EXPECT_EQ(0x6985, Send(Ext("80CC0205", Bytes(16, 1))).sw);
    EXPECT_EQ(0x9000, Send(Ext("80CC0308", Bytes(16, 1))).sw);
    EXPECT_EQ(0x6985, Send(Ext("80CC0308", Bytes(16, 1))).sw);
    EXPECT_EQ(0x6A81, Send("80CC010311 00 0123456789abcdeffedcba9876543210").sw);
    EXPECT_EQ(0x6A88, Send("80CC040802 00FF").sw); // no agreed key
}

TEST_F(Type1KeysTest, HashesEqualOpenSslInPieces)
{
    ASSERT_EQ(0x9000, Send("80CC06C603 616263").sw);
    EXPECT_EQ(H("66c7f0f462eeedd9d1f2d46bdc10e4e24167c4875cf2f7a2297da02b8f4ba8e0"), Send("80CC08C600").data);
    const char *names[] = {"MD5", "SHA1", "SHA256", "SHA384", "SHA512", "SM3"};
    Bytes data = Pattern(3000, 0x11);
    for (uint8_t id = 1; id <= 6; ++id) {
        SCOPED_TRACE(names[id - 1]);
        uint8_t p2 = uint8_t(0xC0 + id);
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

TEST_F(Type1KeysTest, RefusedKeyCommands)
{
    Key rsa(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t(1024)), EVP_PKEY_free);
    Write(1, rsa.get());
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
    EXPECT_EQ(0x6A81, Send("80FA010200000C 000000000000000000000000").sw); // import is not built
    card.PowerLoss();
    EXPECT_EQ(0x6982, sign("9001", 1, 32));
    EXPECT_EQ(0x6982, Send("8046001004 8000 9000").sw);
    EXPECT_EQ(0x6982, Send(Ext("808A9001", Bytes(128, 1))).sw);
}

} // namespace
} // namespace vt
