// Secret-handling SM2 operations with their secrets marked undefined for
// valgrind memcheck: a branch or memory index that depends on a secret is
// reported as a use of an undefined value. Outcomes that may be public are
// declassified in the library itself; outputs are declassified here before
// they are checked. Run under valgrind by the ct label; on its own the
// program is an ordinary functional test.
#include "kvbase.h"
#include "sm2_test_support.h"

#include <gtest/gtest.h>
#include <openssl/rand.h>
#include <valgrind/memcheck.h>

#include <cstring>

namespace {

using kvtest::Bytes;

void Secret(void *p, size_t n) { (void)VALGRIND_MAKE_MEM_UNDEFINED(p, n); }

void Public(void *p, size_t n) { (void)VALGRIND_MAKE_MEM_DEFINED(p, n); }

// Random scalars drawn from OpenSSL and handed over as secrets.
KvResult SecretScalars(void *, uint8_t *out, size_t len)
{
    if (RAND_bytes(out, static_cast<int>(len)) != 1)
        return KV_ERR_RANDOM;
    Secret(out, len);
    return KV_OK;
}

class CtSm2Secrets : public ::testing::Test {
protected:
    void SetUp() override { kv::crypto::testing::SetScalarSource(SecretScalars, nullptr); }
    void TearDown() override { kv::crypto::testing::ClearScalarSource(); }

    // A key pair whose private part is a secret and whose public part is not.
    void MakeKey(uint8_t *d, uint8_t *x, uint8_t *y)
    {
        ASSERT_EQ(KvSm2GenKey(d, x, y), KV_OK);
        Public(x, 32);
        Public(y, 32);
    }
};

TEST_F(CtSm2Secrets, KeyGenerationSigningAndDecryption)
{
    uint8_t d[32], x[32], y[32];
    MakeKey(d, x, y);

    uint8_t e[32], r[32], s[32];
    memset(e, 0x21, sizeof(e));
    ASSERT_EQ(KvSm2Sign(d, e, r, s), KV_OK);
    Public(r, 32);
    Public(s, 32);
    EXPECT_EQ(KvSm2Verify(x, y, e, r, s), KV_OK);

    uint8_t sig[64];
    uint32_t sigLen = 0;
    Bytes msg(100, 0x17);
    ASSERT_EQ(KvSm2SignMsg(d, msg.data(), 100, sig, &sigLen), KV_OK);

    Bytes c(msg.size() + 96), back(msg.size());
    uint32_t len = static_cast<uint32_t>(c.size());
    ASSERT_EQ(KvSm2Enc(x, y, msg.data(), 100, c.data(), &len), KV_OK);
    Public(c.data(), c.size());
    len = static_cast<uint32_t>(back.size());
    ASSERT_EQ(KvSm2Dec(d, c.data(), static_cast<uint32_t>(c.size()), back.data(), &len), KV_OK);
    Public(back.data(), back.size());
    EXPECT_EQ(back, msg);
    // A tampered ciphertext goes through the same steps to its refusal.
    c[120] ^= 1;
    EXPECT_EQ(
        KvSm2DecWithMode(d, c.data(), static_cast<uint32_t>(c.size()), back.data(), &len, KV_SM2_MODE_C1C3C2),
        KV_ERR_INVALID_DATA);
}

TEST_F(CtSm2Secrets, EcdsaKeysAndSignaturesOnASecCurve)
{
    KvEccHandle h = nullptr;
    ASSERT_EQ(KvEccInit(KV_ASYM_SECP384R1, &h), KV_OK);
    uint8_t d[48], point[96], e[48], sig[96];
    ASSERT_EQ(KvEccGenKey(h, d, point), KV_OK);
    Public(point, sizeof(point));
    memset(e, 0x5A, sizeof(e));
    ASSERT_EQ(KvEccSign(h, d, e, sig), KV_OK);
    Public(sig, sizeof(sig));
    EXPECT_EQ(KvEccVerify(h, point, e, sig), KV_OK);
    // A secret scalar times a public point.
    uint8_t product[96];
    ASSERT_EQ(KvEccPointMul(h, d, point, product), KV_OK);
    KvEccRelease(&h);
}

TEST_F(CtSm2Secrets, KeyAgreement)
{
    BlkAsymKeyTag a{}, b{};
    for (BlkAsymKeyTag *k : {&a, &b}) {
        k->algorithm = KV_ASYM_ALG_SM2;
        k->byteLen = 32;
        MakeKey(k->body.sm2.d, k->body.sm2.x, k->body.sm2.y);
    }
    BlkAsymKeyTag ephA{}, ephB{};
    KvSm2AgtHandle handle = nullptr;
    ASSERT_EQ(KvSm2AgtSponsorInit(nullptr, &a, &ephA, &handle), KV_OK);
    Public(&ephA, sizeof(ephA));
    BlkAsymKeyTag pubA = a, pubB = b;
    memset(pubA.body.sm2.d, 0, 32);
    memset(pubB.body.sm2.d, 0, 32);
    uint8_t keyA[32], keyB[32];
    ASSERT_EQ(KvSm2AgtResponderGenSKey(nullptr, &pubA, &ephA, nullptr, &b, 32, &ephB, keyB), KV_OK);
    Public(&ephB, sizeof(ephB));
    ASSERT_EQ(KvSm2AgtSponsorGenSKey(handle, nullptr, &pubB, &ephB, 32, keyA), KV_OK);
    KvSm2AgtSponsorFinal(&handle);
    Public(keyA, 32);
    Public(keyB, 32);
    EXPECT_EQ(memcmp(keyA, keyB, 32), 0);
}

} // namespace
