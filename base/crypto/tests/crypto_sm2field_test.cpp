// The SM2 fields against the general Montgomery field over the same moduli:
// products, squares and inverses must be the same bits on edge and random
// operands, on the portable path and on the processor's best path. And the
// SM2 curve built on them against the same curve over the general field
// (a group from the same numbers given explicitly), on edge scalars.
#include "crypto/ec_gather.h"
#include "crypto/ec_group.h"
#include "crypto/sm2_field.h"
#include "kvbase/kv_alg.h"

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <vector>

namespace kv::crypto {
namespace {

using Elem = MontField<4>::Elem;

// Clears the forced path when a test ends, whatever its outcome.
struct PathGuard {
    explicit PathGuard(bool portable) { sm2field::testing::ForcePortable(portable); }
    ~PathGuard() { sm2field::testing::ForcePortable(false); }
};

// Field elements (below the modulus) that stress the carries and the final
// subtraction, and random ones.
std::vector<Elem> Operands(const MontModulus<4> &m)
{
    const uint64_t *p = m.p;
    std::vector<Elem> v = {
        Elem{0, 0, 0, 0},
        Elem{1, 0, 0, 0},
        Elem{2, 0, 0, 0},
        Elem{p[0] - 1, p[1], p[2], p[3]},
        Elem{p[0] - 2, p[1], p[2], p[3]},
        Elem{~0ull, ~0ull, ~0ull, p[3] - 1},
        Elem{0, 0, 0, p[3]},
        Elem{~0ull, 0, ~0ull, 0},
        Elem{0, ~0ull, 0, 1ull << 63},
        Elem{m.one[0], m.one[1], m.one[2], m.one[3]},
        Elem{m.rr[0], m.rr[1], m.rr[2], m.rr[3]},
    };
    std::mt19937_64 gen(0x5A2F1E1D);
    for (int i = 0; i < 120; ++i)
        v.push_back(Elem{gen(), gen(), gen(), gen() % p[3]});
    return v;
}

template <typename Special> void ExpectSameAsGeneral(const MontModulus<4> &m, bool portable)
{
    PathGuard guard(portable);
    MontField<4> general(m);
    Special special(m);
    std::vector<Elem> xs = Operands(m);
    for (const Elem &a : xs) {
        for (const Elem &b : xs) {
            Elem want, got;
            general.mul(want, a, b);
            special.mul(got, a, b);
            ASSERT_EQ(got, want) << std::hex << "mul a=" << a[3] << ":" << a[0] << " b=" << b[3] << ":"
                                 << b[0];
        }
        Elem want, got;
        general.sqr(want, a);
        special.sqr(got, a);
        ASSERT_EQ(got, want) << std::hex << "sqr a=" << a[3] << ":" << a[0];
        general.inv(want, a);
        special.inv(got, a);
        ASSERT_EQ(got, want) << std::hex << "inv a=" << a[3] << ":" << a[0];
    }
}

struct PathCase {
    const char *name;
    bool portable;
};
const PathCase kPaths[] = {{"portable", true}, {"best", false}};

TEST(CryptoSm2Field, PrimeFieldEqualsTheGeneralField)
{
    for (const PathCase &path : kPaths) {
        SCOPED_TRACE(path.name);
        ExpectSameAsGeneral<Sm2PrimeField>(sm2field::kPrime, path.portable);
    }
}

TEST(CryptoSm2Field, OrderFieldEqualsTheGeneralField)
{
    for (const PathCase &path : kPaths) {
        SCOPED_TRACE(path.name);
        ExpectSameAsGeneral<Sm2OrderField>(sm2field::kOrder, path.portable);
    }
}

// The binary GCD inversion on values whose bit patterns steer its division
// steps to extremes (powers of two, runs of ones, values just below the
// modulus) and on many random ones: a·a^-1 is one in the general field.
template <typename Special> void ExpectInversesGiveOne(const MontModulus<4> &m)
{
    MontField<4> general(m);
    Special special(m);
    std::vector<Elem> xs;
    for (unsigned k = 0; k < 256; ++k) {
        Elem power{}, ones{}, below{m.p[0], m.p[1], m.p[2], m.p[3]};
        power[k / 64] = 1ull << (k % 64);
        for (unsigned i = 0; i < k; ++i)
            ones[i / 64] |= 1ull << (i % 64);
        below[0] -= 1 + k; // p[0] is far above 256 for both moduli
        xs.push_back(power);
        if (k > 0)
            xs.push_back(ones);
        xs.push_back(below);
    }
    std::mt19937_64 gen(0x1D5EC7A1);
    for (int i = 0; i < 3000; ++i)
        xs.push_back(Elem{gen(), gen(), gen(), gen() % m.p[3]});
    for (const Elem &a : xs) {
        Elem inverse, product;
        special.inv(inverse, a);
        ASSERT_TRUE(general.lessThanModulusMask(inverse)) << std::hex << a[3] << ":" << a[0];
        general.mul(product, a, inverse);
        ASSERT_EQ(product, general.one())
            << std::hex << "a=" << a[3] << ":" << a[2] << ":" << a[1] << ":" << a[0];
    }
}

TEST(CryptoSm2Field, InversesGiveOneOnStressingValues)
{
    ExpectInversesGiveOne<Sm2PrimeField>(sm2field::kPrime);
    ExpectInversesGiveOne<Sm2OrderField>(sm2field::kOrder);
}

TEST(CryptoSm2Field, ProductsTakeAnyFirstOperandBelowTwoTo256)
{
    // Conversions feed plain values of up to 256 bits into the left operand.
    for (const PathCase &path : kPaths) {
        SCOPED_TRACE(path.name);
        PathGuard guard(path.portable);
        MontField<4> general(sm2field::kPrime);
        Sm2PrimeField special(sm2field::kPrime);
        MontField<4> generalN(sm2field::kOrder);
        Sm2OrderField specialN(sm2field::kOrder);
        const Elem lefts[] = {
            Elem{~0ull, ~0ull, ~0ull, ~0ull},
            Elem{sm2field::kPrime.p[0], sm2field::kPrime.p[1], sm2field::kPrime.p[2], sm2field::kPrime.p[3]},
            Elem{0, 0, 0, ~0ull}};
        for (const Elem &a : lefts) {
            for (const Elem &b : Operands(sm2field::kPrime)) {
                Elem want, got;
                general.mul(want, a, b);
                special.mul(got, a, b);
                ASSERT_EQ(got, want);
            }
            for (const Elem &b : Operands(sm2field::kOrder)) {
                Elem want, got;
                generalN.mul(want, a, b);
                specialN.mul(got, a, b);
                ASSERT_EQ(got, want);
            }
        }
    }
}

// A scalar of 32 bytes: n - delta (delta small, may be negative) or a
// fixed pattern.
std::vector<uint8_t> OrderMinus(const std::vector<uint8_t> &n, int delta)
{
    std::vector<uint8_t> k = n;
    int carry = -delta;
    for (size_t i = k.size(); i-- > 0 && carry != 0;) {
        int v = k[i] + carry;
        k[i] = static_cast<uint8_t>(v & 0xFF);
        carry = v >> 8;
    }
    return k;
}

TEST(CryptoSm2Field, CurveMatchesTheGeneralCurveOnEdgeScalars)
{
    const EcGroup *sm2 = BuiltInGroup(KV_ASYM_SM2);
    ASSERT_NE(sm2, nullptr);
    const std::vector<uint8_t> numbers[6] = {sm2->p, sm2->a, sm2->b, sm2->gx, sm2->gy, sm2->n};
    std::unique_ptr<EcGroup> general;
    ASSERT_EQ(MakeExplicitGroup(32, 256, 1, 1, numbers, general), KV_OK);

    std::vector<std::vector<uint8_t>> scalars = {
        std::vector<uint8_t>(32, 0),
        OrderMinus(std::vector<uint8_t>(32, 0), -1), // 0 and 1
        OrderMinus(sm2->n, 1),
        OrderMinus(sm2->n, 2),
        sm2->n,
        OrderMinus(sm2->n, -1), // n is infinity, n + 1 is G
        std::vector<uint8_t>(32, 0xFF),
        OrderMinus(std::vector<uint8_t>(32, 0xFF), 1),
    };
    std::mt19937_64 gen(0x2F1E);
    for (int i = 0; i < 8; ++i) {
        std::vector<uint8_t> k(32);
        for (uint8_t &byte : k)
            byte = static_cast<uint8_t>(gen());
        scalars.push_back(k);
    }
    std::vector<uint8_t> point(64);
    ASSERT_EQ(general->mulBase(scalars[9].data(), point.data()), KV_OK);

    for (const PathCase &path : kPaths) {
        SCOPED_TRACE(path.name);
        PathGuard guard(path.portable);
        for (size_t i = 0; i < scalars.size(); ++i) {
            SCOPED_TRACE(i);
            const uint8_t *k = scalars[i].data();
            std::vector<uint8_t> want(64), got(64);
            KvResult wantRc = general->mulBase(k, want.data());
            ASSERT_EQ(sm2->mulBase(k, got.data()), wantRc);
            if (wantRc == KV_OK) {
                EXPECT_EQ(got, want) << "k·G";
            }
            wantRc = general->mul(k, point.data(), want.data());
            ASSERT_EQ(sm2->mul(k, point.data(), got.data()), wantRc);
            if (wantRc == KV_OK) {
                EXPECT_EQ(got, want) << "k·P";
            }
            // A signature of each side verifies on the other; the scalar
            // serves as key and digest.
            std::vector<uint8_t> pub(64), rs(64);
            if (sm2->mulBase(k, pub.data()) != KV_OK || sm2->sign(k, k, rs.data(), SignRule::Sm2) != KV_OK)
                continue;
            EXPECT_EQ(general->verify(pub.data(), k, rs.data(), SignRule::Sm2), KV_OK);
            ASSERT_EQ(general->sign(k, k, rs.data(), SignRule::Sm2), KV_OK);
            EXPECT_EQ(sm2->verify(pub.data(), k, rs.data(), SignRule::Sm2), KV_OK);
            rs[5] ^= 1;
            EXPECT_EQ(sm2->verify(pub.data(), k, rs.data(), SignRule::Sm2), KV_ERR_VERIFY);
        }
        // Sums that meet infinity and doubling.
        std::vector<uint8_t> sum(64), want(64);
        ASSERT_EQ(sm2->sub(point.data(), point.data(), sum.data()), KV_ERR_INVALID_DATA);
        ASSERT_EQ(general->add(point.data(), point.data(), want.data()), KV_OK);
        ASSERT_EQ(sm2->add(point.data(), point.data(), sum.data()), KV_OK);
        EXPECT_EQ(sum, want);
    }
}

// a - b over 32 big-endian bytes (modulo 2^256).
std::vector<uint8_t> Minus(const std::vector<uint8_t> &a, const std::vector<uint8_t> &b)
{
    std::vector<uint8_t> r(32);
    int borrow = 0;
    for (size_t i = 32; i-- > 0;) {
        int v = a[i] - b[i] - borrow;
        r[i] = static_cast<uint8_t>(v & 0xFF);
        borrow = v < 0 ? 1 : 0;
    }
    return r;
}

// The generator's comb of signed 7-bit digits against the general curve on
// scalars whose windows hit the extreme digits (+-64, 0 with a borrow) and
// the powers of two at the window edges; with the plain and the vector
// table reads.
TEST(CryptoSm2Field, GeneratorMultiplesOnWindowPatterns)
{
    const EcGroup *sm2 = BuiltInGroup(KV_ASYM_SM2);
    ASSERT_NE(sm2, nullptr);
    const std::vector<uint8_t> numbers[6] = {sm2->p, sm2->a, sm2->b, sm2->gx, sm2->gy, sm2->n};
    std::unique_ptr<EcGroup> general;
    ASSERT_EQ(MakeExplicitGroup(32, 256, 1, 1, numbers, general), KV_OK);

    std::vector<std::vector<uint8_t>> scalars;
    for (uint8_t pattern : {0x80, 0x40, 0x7F, 0xFE, 0x01, 0xC0, 0x3F, 0xAA, 0x55})
        scalars.push_back(std::vector<uint8_t>(32, pattern));
    for (unsigned e = 0; e < 256; e += 7) {
        for (unsigned bit : {e, e + 6 < 256 ? e + 6 : e}) {
            std::vector<uint8_t> power(32, 0), below(32, 0);
            power[31 - bit / 8] = static_cast<uint8_t>(1u << (bit % 8));
            for (unsigned i = 0; i < bit; ++i)
                below[31 - i / 8] |= static_cast<uint8_t>(1u << (i % 8));
            scalars.push_back(power);
            scalars.push_back(below);
            scalars.push_back(Minus(sm2->n, power));
        }
    }
    for (const PathCase &path : kPaths) {
        SCOPED_TRACE(path.name);
        gather::testing::ForcePortable(path.portable);
        for (size_t i = 0; i < scalars.size(); ++i) {
            std::vector<uint8_t> want(64), got(64);
            KvResult wantRc = general->mulBase(scalars[i].data(), want.data()); // 0 is infinity
            ASSERT_EQ(sm2->mulBase(scalars[i].data(), got.data()), wantRc) << "scalar " << i;
            EXPECT_EQ(got, want) << "scalar " << i;
        }
        gather::testing::ForcePortable(false);
    }
}

} // namespace
} // namespace kv::crypto
