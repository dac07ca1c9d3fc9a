// Raw RSA operations against OpenSSL's unpadded RSA, and their refusals.
#include "kvbase.h"
#include "rsa_test_keys.h"

#include <gtest/gtest.h>
#include <openssl/rand.h>

#include <map>

namespace
{

using kv::test::Bytes;
using kv::test::MakeOpensslKey;
using kv::test::OpensslRaw;
using kv::test::RsaTestKey;

// One key per (size, exponent), made once for the whole program.
const RsaTestKey &Key(unsigned bits, unsigned long e = 65537)
{
    static std::map<std::pair<unsigned, unsigned long>, RsaTestKey> keys;
    auto it = keys.find({bits, e});
    if (it == keys.end())
        it = keys.emplace(std::make_pair(bits, e), MakeOpensslKey(bits, e)).first;
    return it->second;
}

// A random number below n: random bytes with the top byte below n's.
Bytes RandomBelow(const RsaTestKey &key)
{
    Bytes x(key.modLen);
    RAND_bytes(x.data(), static_cast<int>(x.size()));
    x[0] = static_cast<uint8_t>(x[0] % key.n[0]);
    return x;
}

struct SizeCase {
    unsigned bits;
    unsigned long e;
};

class RsaRawOps : public ::testing::TestWithParam<SizeCase>
{
};

TEST_P(RsaRawOps, EqualOpensslRawRsa)
{
    const RsaTestKey &key = Key(GetParam().bits, GetParam().e);
    ASSERT_TRUE(key.pkey);
    const uint32_t k = key.modLen;
    // Random inputs, and the edges 0, 1 and n - 1.
    Bytes nMinus1 = key.n;
    nMinus1.back() -= 1; // n is odd
    std::vector<Bytes> inputs = {RandomBelow(key), RandomBelow(key), Bytes(k, 0), nMinus1};
    inputs.push_back(Bytes(k, 0));
    inputs.back().back() = 1;
    for (const Bytes &x : inputs) {
        Bytes ours(k);
        ASSERT_EQ(KvRsaEnc(k, key.n.data(), key.e.data(), 4, x.data(), ours.data()), KV_OK);
        EXPECT_EQ(ours, OpensslRaw(key.pkey.get(), x, false));
        ASSERT_EQ(KvRsaPubKeyDec(k, key.n.data(), key.e.data(), 4, x.data(), ours.data()), KV_OK);
        EXPECT_EQ(ours, OpensslRaw(key.pkey.get(), x, false));

        const Bytes expected = OpensslRaw(key.pkey.get(), x, true);
        ASSERT_EQ(KvRsaDec(k, key.p.data(), key.q.data(), key.dp.data(), key.dq.data(), key.qinv.data(),
                           x.data(), ours.data()),
                  KV_OK);
        EXPECT_EQ(ours, expected);
        ASSERT_EQ(KvRsaDecD(k, key.n.data(), key.d.data(), x.data(), ours.data()), KV_OK);
        EXPECT_EQ(ours, expected);
    }
}

// Sizes of the raw operations, and exponents that are found from dp and dq
// by inversion (a 32-bit e) or by the quick check (3).
INSTANTIATE_TEST_SUITE_P(Sizes, RsaRawOps,
                         ::testing::Values(SizeCase{1024, 65537}, SizeCase{2048, 65537},
                                           SizeCase{4096, 65537}, SizeCase{1024, 3},
                                           SizeCase{1024, 0xFFFFFFFBul}),
                         [](const ::testing::TestParamInfo<SizeCase> &info) {
                             return std::to_string(info.param.bits) + "_e" + std::to_string(info.param.e);
                         });

TEST(RsaRawRefusals, BadSizesPointersAndExponents)
{
    const RsaTestKey &key = Key(1024);
    const uint32_t k = key.modLen;
    const Bytes x = RandomBelow(key);
    const uint8_t e5[5] = {0, 0, 1, 0, 1};
    const uint8_t eOne[1] = {1};
    struct Case {
        const char *name;
        uint32_t modLen;
        const uint8_t *n;
        const uint8_t *e;
        uint32_t eLen;
        const uint8_t *in;
    } cases[] = {
        {"3072-bit size", 384, key.n.data(), key.e.data(), 4, x.data()},
        {"zero size", 0, key.n.data(), key.e.data(), 4, x.data()},
        {"size in the high bits", 0x10080, key.n.data(), key.e.data(), 4, x.data()},
        {"5-byte exponent", k, key.n.data(), e5, 5, x.data()},
        {"empty exponent", k, key.n.data(), key.e.data(), 0, x.data()},
        {"exponent 1", k, key.n.data(), eOne, 1, x.data()},
        {"no modulus", k, nullptr, key.e.data(), 4, x.data()},
        {"no input", k, key.n.data(), key.e.data(), 4, nullptr},
        {"input equal to n", k, key.n.data(), key.e.data(), 4, key.n.data()},
    };
    for (const Case &c : cases) {
        Bytes out(512, 0xA5);
        EXPECT_EQ(KvRsaEnc(c.modLen, c.n, c.e, c.eLen, c.in, out.data()), KV_ERR_PARAM) << c.name;
        EXPECT_EQ(out, Bytes(512, 0xA5)) << c.name << ": output written";
    }
    Bytes out(k);
    EXPECT_EQ(KvRsaEnc(k, key.n.data(), key.e.data(), 4, x.data(), nullptr), KV_ERR_PARAM);
    EXPECT_EQ(KvRsaDec(384, key.p.data(), key.q.data(), key.dp.data(), key.dq.data(), key.qinv.data(),
                       x.data(), out.data()),
              KV_ERR_PARAM);
    EXPECT_EQ(KvRsaDec(k, key.p.data(), nullptr, key.dp.data(), key.dq.data(), key.qinv.data(), x.data(),
                       out.data()),
              KV_ERR_PARAM);
    EXPECT_EQ(KvRsaDec(k, key.p.data(), key.q.data(), key.dp.data(), key.dq.data(), key.qinv.data(),
                       key.n.data(), out.data()),
              KV_ERR_PARAM);
    EXPECT_EQ(KvRsaDecD(k, key.n.data(), key.d.data(), key.n.data(), out.data()), KV_ERR_PARAM);
    EXPECT_EQ(KvRsaDecD(100, key.n.data(), key.d.data(), x.data(), out.data()), KV_ERR_PARAM);
}

// A private key whose CRT numbers do not fit together must not let a wrong
// result out (one wrong CRT half reveals a factor of n).
TEST(RsaRawRefusals, FaultCheckHoldsBackWrongResults)
{
    const RsaTestKey &key = Key(1024);
    const uint32_t k = key.modLen;
    const Bytes x = RandomBelow(key);
    Bytes badQinv = key.qinv;
    badQinv.back() ^= 0x01;
    Bytes out(k, 0x5A);
    EXPECT_EQ(KvRsaDec(k, key.p.data(), key.q.data(), key.dp.data(), key.dq.data(), badQinv.data(), x.data(),
                       out.data()),
              KV_ERR_GENERAL);
    EXPECT_EQ(out, Bytes(k, 0x5A));

    // Through the record the exponent comes from the key; a wrong one is
    // caught the same way.
    BlkAsymKeyTag rec = key.Record();
    rec.body.rsa.pubExp[3] = 0x03; // 65539
    uint32_t outLen = k;
    EXPECT_EQ(KvAsymSign(&rec, x.data(), out.data(), &outLen), KV_ERR_GENERAL);
    EXPECT_EQ(out, Bytes(k, 0x5A));
}

} // namespace

namespace
{

// The blinding pair is kept per thread for the last key and renewed after a
// number of uses; results must stay right across renewals and key changes.
TEST(RsaRawOpsRepeated, StayRightAcrossBlindingRenewalsAndKeyChanges)
{
    const RsaTestKey &a = Key(1024), &b = Key(1024, 3);
    const Bytes x = RandomBelow(a), xb = RandomBelow(b);
    const Bytes ya = OpensslRaw(a.pkey.get(), x, true), yb = OpensslRaw(b.pkey.get(), xb, true);
    const BlkAsymKeyTag recA = a.Record();
    for (int round = 0; round < 3; ++round) {
        for (int i = 0; i < 40; ++i) {
            Bytes out(a.modLen);
            uint32_t len = a.modLen;
            ASSERT_EQ(KvAsymSign(&recA, x.data(), out.data(), &len), KV_OK);
            ASSERT_EQ(out, ya) << "round " << round << " use " << i;
        }
        Bytes out(b.modLen);
        ASSERT_EQ(KvRsaDec(b.modLen, b.p.data(), b.q.data(), b.dp.data(), b.dq.data(), b.qinv.data(),
                           xb.data(), out.data()),
                  KV_OK);
        ASSERT_EQ(out, yb);
        // The public operation keeps the last modulus per thread as well.
        Bytes small = x;
        small[0] = 0; // below both moduli
        for (const RsaTestKey *k : {&a, &b}) {
            Bytes pub(k->modLen);
            ASSERT_EQ(KvRsaEnc(k->modLen, k->n.data(), k->e.data(), 4, small.data(), pub.data()), KV_OK);
            ASSERT_EQ(pub, OpensslRaw(k->pkey.get(), small, false));
        }
    }
}

} // namespace
