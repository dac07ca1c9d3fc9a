// Key generation, keys from primes and the key blob, checked by OpenSSL.
#include "crypto/rsa_blob.h"
#include "kvbase.h"
#include "rsa_test_keys.h"

#include <gtest/gtest.h>
#include <openssl/rand.h>

#include <cstring>

namespace {

using kv::test::Bytes;
using kv::test::PkeyFromNumbers;
using kv::test::PkeyPtr;

// OpenSSL's full key check (primes, n = p q, d e = 1, CRT numbers).
bool OpensslAcceptsKey(EVP_PKEY *pkey)
{
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new(pkey, nullptr);
    const bool ok = ctx && EVP_PKEY_private_check(ctx) == 1 && EVP_PKEY_pairwise_check(ctx) == 1 &&
                    EVP_PKEY_check(ctx) == 1;
    EVP_PKEY_CTX_free(ctx);
    return ok;
}

Bytes FieldBytes(const uint8_t *field, size_t len) { return Bytes(field, field + len); }

TEST(RsaKeyGen, GeneratedKeysPassOpensslsCheck)
{
    for (uint32_t bits : {1024u, 2048u}) {
        const uint32_t k = bits / 8, h = k / 2;
        Bytes n(k), e(4), d(k), p(h), q(h), dp(h), dq(h), qinv(h);
        ASSERT_EQ(KvRsaGen(bits, n.data(), e.data(), d.data(), p.data(), q.data(), dp.data(), dq.data(),
                           qinv.data()),
                  KV_OK);
        EXPECT_EQ(e, (Bytes{0x00, 0x01, 0x00, 0x01}));
        EXPECT_GE(n[0], 0x80) << "n must have exactly " << bits << " bits";
        EXPECT_GE(p[0], 0xC0);
        EXPECT_GE(q[0], 0xC0);
        EXPECT_NE(p, q);
        PkeyPtr pkey = PkeyFromNumbers(n, e, d, p, q, dp, dq, qinv);
        ASSERT_TRUE(pkey);
        EXPECT_TRUE(OpensslAcceptsKey(pkey.get())) << bits;
    }
}

TEST(RsaKeyGen, RecordGenerationAndRoundTrip)
{
    BlkAsymKeyTag rec;
    std::memset(&rec, 0, sizeof(rec));
    rec.algorithm = KV_ASYM_ALG_RSA;
    rec.byteLen = 96;
    EXPECT_EQ(KvAsymGenKeyPair(&rec), KV_ERR_PARAM);
    EXPECT_EQ(rec.body.rsa.pubExpLen, 4u);

    rec.byteLen = 128;
    ASSERT_EQ(KvAsymGenKeyPair(&rec), KV_OK);
    const BlkAsymRsaBody &b = rec.body.rsa;
    PkeyPtr pkey =
        PkeyFromNumbers(FieldBytes(b.modulus, 128), FieldBytes(b.pubExp, 4), FieldBytes(b.privExp, 128),
                        FieldBytes(b.prime1, 64), FieldBytes(b.prime2, 64), FieldBytes(b.exponent1, 64),
                        FieldBytes(b.exponent2, 64), FieldBytes(b.coefficient, 64));
    ASSERT_TRUE(pkey);
    EXPECT_TRUE(OpensslAcceptsKey(pkey.get()));

    Bytes x(128), y(128), back(128);
    RAND_bytes(x.data(), 128);
    x[0] = 0;
    uint32_t len = 128;
    ASSERT_EQ(KvAsymEnc(&rec, x.data(), 128, y.data(), &len), KV_OK);
    ASSERT_EQ(KvAsymDec(&rec, y.data(), 128, back.data(), &len), KV_OK);
    EXPECT_EQ(back, x);
    EXPECT_EQ(KvRsaGen(3072, x.data(), x.data(), x.data(), x.data(), x.data(), x.data(), x.data(), x.data()),
              KV_ERR_PARAM);
}

// A prime of exactly `bits` bits just above 2^(bits-1): a product of two of
// them is one bit short.
Bytes SmallTopPrime(int bits, int skip)
{
    BIGNUM *p = BN_new();
    BN_set_bit(p, bits - 1);
    BN_add_word(p, 1);
    for (int found = 0;; BN_add_word(p, 2))
        if (BN_check_prime(p, nullptr, nullptr) == 1 && found++ == skip)
            break;
    Bytes out(static_cast<size_t>(bits / 8));
    BN_bn2binpad(p, out.data(), static_cast<int>(out.size()));
    BN_free(p);
    return out;
}

TEST(RsaPQGetKey, CompletesOpensslsKeyAndRefusesBadPrimes)
{
    const kv::test::RsaTestKey key = kv::test::MakeOpensslKey(1024);
    BlkAsymKeyTag rec;
    ASSERT_EQ(KvRsaPQGetKey(65537, key.p.data(), key.q.data(), 128, &rec), KV_OK);
    EXPECT_EQ(rec.algorithm, KV_ASYM_ALG_RSA);
    EXPECT_EQ(rec.byteLen, 128u);
    EXPECT_EQ(rec.body.rsa.pubExpLen, 4u);
    EXPECT_EQ(FieldBytes(rec.body.rsa.pubExp, 4), key.e);
    EXPECT_EQ(FieldBytes(rec.body.rsa.modulus, 128), key.n);
    EXPECT_EQ(FieldBytes(rec.body.rsa.prime1, 64), key.p);
    EXPECT_EQ(FieldBytes(rec.body.rsa.exponent1, 64), key.dp);
    EXPECT_EQ(FieldBytes(rec.body.rsa.exponent2, 64), key.dq);
    EXPECT_EQ(FieldBytes(rec.body.rsa.coefficient, 64), key.qinv);

    Bytes composite = key.p;
    composite.back() ^= 0x02; // still odd, no longer prime
    const Bytes low1 = SmallTopPrime(512, 0), low2 = SmallTopPrime(512, 1);
    // A prime p with e | p - 1 (p = 1 mod 2e), whose product with q still has
    // the full 1024 bits, so only the divisibility can make it fail.
    Bytes pDivisible(64);
    {
        BIGNUM *prime = BN_new(), *add = BN_new(), *rem = BN_new(), *q = BN_bin2bn(key.q.data(), 64, nullptr);
        BIGNUM *n = BN_new();
        BN_CTX *ctx = BN_CTX_new();
        BN_set_word(add, 2 * 65537);
        BN_one(rem);
        for (int tries = 0; tries < 64; ++tries) {
            ASSERT_EQ(BN_generate_prime_ex2(prime, 512, 0, add, rem, nullptr, ctx), 1);
            ASSERT_EQ(BN_mul(n, prime, q, ctx), 1);
            if (BN_num_bits(n) == 1024)
                break;
        }
        ASSERT_EQ(BN_num_bits(n), 1024);
        BN_bn2binpad(prime, pDivisible.data(), 64);
        BN_free(prime);
        BN_free(add);
        BN_free(rem);
        BN_free(q);
        BN_free(n);
        BN_CTX_free(ctx);
    }
    const struct {
        const char *name;
        uint32_t e;
        Bytes p, q;
    } bad[] = {
        {"composite p", 65537, composite, key.q},
        {"product of 1023 bits", 65537, low1, low2},
        {"p equal to q", 65537, key.p, key.p},
        {"e dividing p - 1", 65537, pDivisible, key.q},
        {"e of 2", 2, key.p, key.q},
    };
    for (const auto &c : bad) {
        BlkAsymKeyTag out;
        std::memset(&out, 0xA5, sizeof(out));
        const KvResult rc = KvRsaPQGetKey(c.e, c.p.data(), c.q.data(), 128, &out);
        EXPECT_EQ(rc, c.e < 3 ? KV_ERR_PARAM : KV_ERR_INVALID_DATA) << c.name;
        EXPECT_EQ(KvMemCmpValue(&out, 0, sizeof(out)), 0u) << c.name << ": record not left zero";
    }
}

TEST(RsaKeyBlob, SignsDecryptsAndEncryptsLikeOpenssl)
{
    using namespace kv::crypto::rsa;
    Bytes blob(BlobSize(1024));
    ASSERT_EQ(mrRsaGenKeyPair(1024, 65537, blob.data()), 1);
    EXPECT_EQ(mrRsaGenKeyPair(1024, 65537, nullptr), 0);
    Bytes n(128), d(128), p(64), q(64), dp(64), dq(64), qinv(64);
    uint32_t k = 0;
    ASSERT_EQ(mrParseRsaKeyStruct(blob.data(), &k, n.data(), d.data(), p.data(), q.data(), dp.data(),
                                  dq.data(), qinv.data()),
              1);
    ASSERT_EQ(k, 128u);
    const Bytes e = {0, 1, 0, 1};
    PkeyPtr pkey = PkeyFromNumbers(n, e, d, p, q, dp, dq, qinv);
    ASSERT_TRUE(pkey);
    EXPECT_TRUE(OpensslAcceptsKey(pkey.get()));

    // Signing: the length protocol, then a signature KvRsaVerify accepts.
    Bytes digest(32, 0x42), sig(128);
    uint32_t len = 0;
    EXPECT_EQ(mrRsaSign(blob.data(), kBlobSha256, digest.data(), nullptr, &len), 1);
    EXPECT_EQ(len, 128u);
    len = 127;
    EXPECT_EQ(mrRsaSign(blob.data(), kBlobSha256, digest.data(), sig.data(), &len), 0);
    len = 128;
    EXPECT_EQ(mrRsaSign(blob.data(), 3, digest.data(), sig.data(), &len), 0);
    ASSERT_EQ(mrRsaSign(blob.data(), kBlobSha256, digest.data(), sig.data(), &len), 1);
    EXPECT_EQ(KvRsaVerify(128, n.data(), e.data(), 4, digest.data(), 32, sig.data(), 128), KV_OK);

    // Encryption both ways with OpenSSL's PKCS#1 v1.5 padding.
    const Bytes msg = {'s', 'e', 'c', 'r', 'e', 't'};
    Bytes ct(128), pt(128);
    len = 128;
    ASSERT_EQ(mrRsaEncrypt(blob.data(), msg.data(), 6, ct.data(), &len), 1);
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new(pkey.get(), nullptr);
    size_t ptLen = pt.size();
    ASSERT_TRUE(ctx && EVP_PKEY_decrypt_init(ctx) == 1 &&
                EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1 &&
                EVP_PKEY_decrypt(ctx, pt.data(), &ptLen, ct.data(), ct.size()) == 1);
    EXPECT_EQ(Bytes(pt.begin(), pt.begin() + static_cast<long>(ptLen)), msg);
    EVP_PKEY_CTX_free(ctx);
    ctx = EVP_PKEY_CTX_new(pkey.get(), nullptr);
    size_t ctLen = ct.size();
    ASSERT_TRUE(ctx && EVP_PKEY_encrypt_init(ctx) == 1 &&
                EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1 &&
                EVP_PKEY_encrypt(ctx, ct.data(), &ctLen, msg.data(), msg.size()) == 1);
    EVP_PKEY_CTX_free(ctx);
    len = 0;
    EXPECT_EQ(mrRsaDecrypt(blob.data(), ct.data(), 128, nullptr, &len), 1);
    EXPECT_EQ(len, 6u);
    len = 5;
    EXPECT_EQ(mrRsaDecrypt(blob.data(), ct.data(), 128, pt.data(), &len), 0);
    len = 128;
    ASSERT_EQ(mrRsaDecrypt(blob.data(), ct.data(), 128, pt.data(), &len), 1);
    EXPECT_EQ(Bytes(pt.begin(), pt.begin() + len), msg);
    EXPECT_EQ(mrRsaEncrypt(blob.data(), msg.data(), 118, ct.data(), &len), 0); // above k - 11
}

// Malformed type-2 blocks all fail with the one result and write nothing.
TEST(RsaKeyBlob, DecryptionRefusesMalformedBlocksAlike)
{
    using namespace kv::crypto::rsa;
    Bytes blob(BlobSize(1024));
    ASSERT_EQ(mrRsaGenKeyPair(1024, 65537, blob.data()), 1);
    Bytes n(128), d(128), h(64);
    uint32_t k = 0;
    ASSERT_EQ(mrParseRsaKeyStruct(blob.data(), &k, n.data(), d.data(), h.data(), h.data(), h.data(), h.data(),
                                  h.data()),
              1);
    auto block = [](size_t fill, uint8_t type, uint8_t sep) {
        Bytes b = {0x00, type};
        b.insert(b.end(), fill, 0x7E);
        b.push_back(sep);
        b.resize(128, 0x61);
        return b;
    };
    const struct {
        const char *name;
        Bytes block;
        int expected;
    } cases[] = {
        {"eight filler bytes", block(8, 2, 0), 1},
        {"separator at index 9", block(7, 2, 0), 0},
        {"block type 1", block(8, 1, 0), 0},
        {"no separator", block(8, 2, 0x61), 0},
        {"zero right after the type", block(0, 2, 0), 0},
    };
    const uint8_t e[4] = {0, 1, 0, 1};
    for (const auto &c : cases) {
        Bytes ct(128), out(128, 0xEE);
        ASSERT_EQ(KvRsaEnc(128, n.data(), e, 4, c.block.data(), ct.data()), KV_OK);
        uint32_t len = 128;
        EXPECT_EQ(mrRsaDecrypt(blob.data(), ct.data(), 128, out.data(), &len), c.expected) << c.name;
        if (c.expected == 0) {
            EXPECT_EQ(len, 128u) << c.name;
            EXPECT_EQ(out, Bytes(128, 0xEE)) << c.name;
        }
    }
}

} // namespace
