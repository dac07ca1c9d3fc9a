// The SM2 fields against the general Montgomery field over the same moduli:
// products, squares and inverses must be the same bits on edge and random
// operands, on the portable path and on the processor's best path.
#include "crypto/sm2_field.h"

#include <gtest/gtest.h>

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

} // namespace
} // namespace kv::crypto
