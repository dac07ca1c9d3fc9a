// The Montgomery field against OpenSSL's BN_mod_* on random and edge operands.
#include "crypto/bn.h"
#include "crypto/mont_field.h"
#include "crypto/random_scalar.h"

#include <gtest/gtest.h>
#include <openssl/rand.h>

#include <string>
#include <vector>

namespace kv::crypto {
namespace {

// Checks the fixed-width Montgomery arithmetic by doing the same sums with OpenSSL's big numbers.
// CheckAgainstBn is instantiated per limb count: it loads a modulus, builds edge and random
// operands as big-endian bytes, and compares results after converting them back from Montgomery
// form. The remaining tests compare a modulus set up at compile time with one set up at run time,
// list moduli that must be refused, and pin down the mask convention of select and cswap.
std::vector<uint8_t> Hex(const std::string &hex)
{
    std::vector<uint8_t> out(hex.size() / 2);
    for (size_t i = 0; i < out.size(); ++i)
        out[i] = static_cast<uint8_t>(std::stoul(hex.substr(2 * i, 2), nullptr, 16));
    return out;
}

// Accepts bytes of any length without reducing them, so it also serves for values above the
// modulus.
Bn BnOf(const std::vector<uint8_t> &v)
{
    Bn b;
    EXPECT_TRUE(b.fromBytes(v.data(), v.size()));
    return b;
}

struct Modulus {
    const char *name;
    const char *hex;
};

// Primes of several limb counts, full-width and not.
const Modulus kModuli[] = {
    {"sm2_p", "FFFFFFFEFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF00000000FFFFFFFFFFFFFFFF"},
    {"sm2_n", "FFFFFFFEFFFFFFFFFFFFFFFFFFFFFFFF7203DF6B21C6052B53BBF40939D54123"},
    {"p192", "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFEFFFFFFFFFFFFFFFF"},
    {"k224_n", "010000000000000000000000000001DCE8D2EC6184CAF0A971769FB1F7"},
    {"p384",
     "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFEFFFFFFFF0000000000000000FFFFFFFF"},
    {"p521",
     "01FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF"},
};

// N must be the number of 64-bit limbs the modulus needs. A fatal assertion leaves only this
// function, so the caller still goes on to the other moduli.
template <size_t N> void CheckAgainstBn(const Modulus &mod)
{
    SCOPED_TRACE(mod.name);
    std::vector<uint8_t> pBytes = Hex(mod.hex);
    MontModulus<N> m;
    ASSERT_TRUE(m.FromBytes(pBytes.data(), pBytes.size()));
    MontField<N> f(m);
    size_t len = f.byteLen();
    // The hex text has to be exactly as long as the modulus, since len sizes all the buffers
    // below.
    ASSERT_EQ(len, pBytes.size());

    Bn p = BnOf(pBytes);
    BnCtx ctx;
    // Operands: 0, 1, 2, p - 1, p - 2 and random values below p.
    std::vector<std::vector<uint8_t>> values;
    // Pads to len bytes, because fromBytes below is given operands of the full field length.
    auto fromBn = [&](const BIGNUM *v) {
        std::vector<uint8_t> out(len);
        EXPECT_EQ(BN_bn2binpad(v, out.data(), static_cast<int>(len)), static_cast<int>(len));
        values.push_back(out);
    };
    for (BN_ULONG small : {0, 1, 2}) {
        Bn v;
        v.setWord(small);
        fromBn(v.get());
    }
    // Makes p - 1, then p - 2 by one more subtraction. Next to the modulus a sum such as (p - 1) +
    // (p - 1) has to be reduced, and 1 - 2 has to wrap round to p - 1.
    for (BN_ULONG below : {1, 2}) {
        Bn v;
        BN_sub(v.get(), p.get(), BN_value_one());
        if (below == 2)
            BN_sub_word(v.get(), 1);
        fromBn(v.get());
    }
    // Twelve random values and the five edge values make 17 operands and 289 ordered pairs. The
    // random ones come from OpenSSL's generator and differ between runs.
    for (int i = 0; i < 12; ++i) {
        Bn v;
        ASSERT_EQ(BN_rand_range(v.get(), p.get()), 1);
        fromBn(v.get());
    }

    for (const auto &av : values) {
        for (const auto &bv : values) {
            typename MontField<N>::Elem a, b, r;
            ASSERT_TRUE(f.fromBytes(a, av.data(), len));
            ASSERT_TRUE(f.fromBytes(b, bv.data(), len));
            Bn A = BnOf(av), B = BnOf(bv), expect;
            std::vector<uint8_t> got(len), want(len);

            // fromBytes has put the operands into Montgomery form and toBytes undoes it, so the
            // comparison is between ordinary numbers.
            f.mul(r, a, b);
            f.toBytes(got.data(), len, r);
            BN_mod_mul(expect.get(), A.get(), B.get(), p.get(), ctx.get());
            expect.toBytes(want.data(), len);
            ASSERT_EQ(got, want) << "mul";

            typename MontField<N>::Elem sq, prod;
            // Squaring is compared limb by limb with a * a, which works only if both leave the
            // same fully reduced representation.
            f.sqr(sq, a);
            f.mul(prod, a, a);
            ASSERT_EQ(sq, prod) << "sqr";

            f.add(r, a, b);
            f.toBytes(got.data(), len, r);
            BN_mod_add(expect.get(), A.get(), B.get(), p.get(), ctx.get());
            expect.toBytes(want.data(), len);
            ASSERT_EQ(got, want) << "add";

            f.sub(r, a, b);
            f.toBytes(got.data(), len, r);
            BN_mod_sub(expect.get(), A.get(), B.get(), p.get(), ctx.get());
            expect.toBytes(want.data(), len);
            ASSERT_EQ(got, want) << "sub";
        }
        typename MontField<N>::Elem a, r, back;
        ASSERT_TRUE(f.fromBytes(a, av.data(), len));
        Bn A = BnOf(av);
        // Zero has no inverse, so it skips the rest of the loop body, the negation check included.
        if (A.isZero())
            continue;
        f.inv(r, a);
        f.mul(back, r, a);
        EXPECT_TRUE(MontField<N>::equal(back, f.one())) << "inverse";
        f.neg(r, a);
        f.add(back, r, a);
        EXPECT_TRUE(MontField<N>::isZero(back)) << "negation";
    }

    // Values at or above p are refused by fromBytes and reduced by fromBytesReduce.
    typename MontField<N>::Elem r;
    EXPECT_FALSE(f.fromBytes(r, pBytes.data(), len));
    f.fromBytesReduce(r, pBytes.data(), len);
    EXPECT_TRUE(MontField<N>::isZero(r));
    // The largest value N limbs can hold, which may be longer than the modulus: 32 bytes against
    // 29 for k224_n. For p192, which is 2^192 - 2^64 - 1, the remainder is 2^64.
    std::vector<uint8_t> allOnes(8 * N, 0xFF), got(len), want(len);
    f.fromBytesReduce(r, allOnes.data(), allOnes.size());
    f.toBytes(got.data(), len, r);
    Bn big = BnOf(allOnes), expect;
    BN_nnmod(expect.get(), big.get(), p.get(), ctx.get());
    expect.toBytes(want.data(), len);
    EXPECT_EQ(got, want) << "reduction of 2^(64N) - 1";
}

TEST(CryptoField, MatchesOpenSslOnEveryLimbCount)
{
    // The template argument is the bit length divided by 64, rounded up: 225 bits take 4 limbs and
    // 521 bits take 9.
    CheckAgainstBn<4>(kModuli[0]);
    CheckAgainstBn<4>(kModuli[1]);
    CheckAgainstBn<3>(kModuli[2]);
    CheckAgainstBn<4>(kModuli[3]);
    CheckAgainstBn<6>(kModuli[4]);
    CheckAgainstBn<9>(kModuli[5]);
}

TEST(CryptoField, CompileTimeModulusEqualsRunTimeOne)
{
    // Limbs run from least to most significant, the reverse of the hex text: the last one holds
    // its first eight bytes. The constexpr makes the build itself fail if FromLimbs can no longer
    // be evaluated at compile time.
    static constexpr MontModulus<4> kSm2 = MontModulus<4>::FromLimbs(
        {0xFFFFFFFFFFFFFFFFull, 0xFFFFFFFF00000000ull, 0xFFFFFFFFFFFFFFFFull, 0xFFFFFFFEFFFFFFFFull});
    std::vector<uint8_t> p = Hex(kModuli[0].hex);
    MontModulus<4> runtime;
    ASSERT_TRUE(runtime.FromBytes(p.data(), p.size()));
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(kSm2.rr[i], runtime.rr[i]);
        EXPECT_EQ(kSm2.one[i], runtime.one[i]);
    }
    EXPECT_EQ(kSm2.n0, runtime.n0);
    EXPECT_EQ(kSm2.bits, 256u);
}

TEST(CryptoField, RefusesUnusableModuli)
{
    // Zero, one, the even number 0x1000, and 33 bytes, one more than four limbs hold. Montgomery
    // reduction needs an odd modulus, because it uses an inverse modulo 2^64.
    const std::vector<std::vector<uint8_t>> bad = {
        {0x00},
        {0x01},
        {0x10, 0x00},
        std::vector<uint8_t>(33, 0xFF),
    };
    for (const auto &b : bad) {
        MontModulus<4> m;
        EXPECT_FALSE(m.FromBytes(b.data(), b.size()));
    }
}

TEST(CryptoField, SelectAndSwapFollowTheMask)
{
    MontField<4>::Elem a{1, 2, 3, 4}, b{5, 6, 7, 8}, r;
    // The mask is a whole word: all ones takes the first operand or swaps, and zero takes the
    // second or leaves both alone. Passing 1 for true would not follow this convention.
    MontField<4>::select(r, a, b, ~0ull);
    EXPECT_EQ(r, a);
    MontField<4>::select(r, a, b, 0);
    EXPECT_EQ(r, b);
    MontField<4>::cswap(a, b, 0);
    EXPECT_EQ(a[0], 1u);
    MontField<4>::cswap(a, b, ~0ull);
    EXPECT_EQ(a[0], 5u);
    EXPECT_EQ(b[0], 1u);
}

} // namespace
} // namespace kv::crypto
