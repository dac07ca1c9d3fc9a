// Extension-field arithmetic, curve groups and the pairing of SM9.
#include "crypto/sm9_pairing.h"
#include "crypto/sm9_params.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>
#include <string>

namespace kv {
namespace sm9 {
namespace {

// Checks the SM9 arithmetic layer by layer: the extension fields, the two curve groups, the
// pairing, and the field operators against a second implementation. A seeded generator supplies
// the operands, and results are compared with a slower calculation, a known value or an algebraic
// identity. Small wrappers carry the generators from the shared parameters into the tests. A later
// part computes square roots in Fq and Fq2 itself, so that it can construct twist points outside
// G2, which the decoder has to refuse.
std::string hex(const uint8_t *p, size_t n)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        s += digits[p[i] >> 4];
        s += digits[p[i] & 15];
    }
    return s;
}

Limbs limbsFromHex(const std::string &h)
{
    // Short texts are aligned to the right, leaving leading zeros: 62 digits give n = 31, so the
    // first byte lands in b[1]. The text needs an even number of digits, at most 64.
    uint8_t b[32] = {0};
    size_t n = h.size() / 2;
    for (size_t i = 0; i < n; ++i)
        b[32 - n + i] = static_cast<uint8_t>(std::stoi(h.substr(2 * i, 2), nullptr, 16));
    return limbsFromBytes(b);
}

struct Rng {
    // The fixed seed makes runs repeatable, and the braced lists below are evaluated left to
    // right, so the order of draws is fixed too.
    std::mt19937_64 gen{12345};
    Limbs scalar()
    {
        Limbs k{{gen(), gen(), gen(), gen() >> 2}}; // below N
        return k;
    }
    // The four raw limbs can form a number at or above q, so this relies on toMont accepting
    // unreduced input.
    Fq fq() { return toMont<ModQ>(Limbs{{gen(), gen(), gen(), gen()}}); }
    Fq2 fq2() { return {fq(), fq()}; }
    Fq4 fq4() { return {fq2(), fq2()}; }
    Fq12 fq12() { return {fq4(), fq4(), fq4()}; }
};

// x^e with the generic squaring, for any element.
Fq12 powGeneric(const Fq12 &x, const Limbs &e)
{
    // Square and multiply from the top bit down. For e = 5 (binary 101), r goes from 1 to x, then
    // x^2, then x^4 · x = x^5. Leading zero bits merely square one.
    Fq12 r = Fq12::one();
    for (int i = 255; i >= 0; --i) {
        r = sqr(r);
        if ((e.w[i / 64] >> (i % 64)) & 1)
            r = r * x;
    }
    return r;
}

G1Affine p1() { return params().p1; }
G2Affine p2() { return params().p2; }

G1Affine mulG1(const Limbs &k) { return toAffine(multiply(fromAffine(p1()), k)); }
G2Affine mulG2(const Limbs &k) { return toAffine(multiply(fromAffine(p2()), k)); }

Fq12 pair(const G2Affine &q, const G1Affine &p)
{
    Fq12 r;
    EXPECT_TRUE(pairing(q, p, r));
    return r;
}

TEST(Sm9Tower, FieldIdentities)
{
    Rng rng;
    for (int i = 0; i < 8; ++i) {
        Fq12 x = rng.fq12();
        Fq12 y = rng.fq12();
        EXPECT_EQ(x * inverse(x), Fq12::one());
        EXPECT_EQ(sqr(x), x * x);
        EXPECT_EQ(frobenius(x * y), frobenius(x) * frobenius(y));
        Fq4 a = rng.fq4();
        // equalMask yields a word of all ones for equality, not a bool.
        EXPECT_EQ(equalMask(a * inverse(a), Fq4::one()), ~0ull);
        Fq2 b = rng.fq2();
        EXPECT_EQ(b * inverse(b), Fq2::one());
        EXPECT_EQ(sqr(b), b * b);
    }
    // The Frobenius map is the q-th power.
    Fq12 x = rng.fq12();
    EXPECT_EQ(frobenius(x), powGeneric(x, params().q));
    // The constants: u^2 = -2, v^2 = u, w^3 = v.
    Fq2 u{Fq::zero(), Fq::one()};
    EXPECT_EQ(sqr(u), (Fq2{-fromSmall<ModQ>(2), Fq::zero()}));
}

TEST(Sm9Tower, CyclotomicSquaringAndInverse)
{
    Rng rng;
    Fq12 x = rng.fq12();
    // Easy part of the final exponentiation: into the cyclotomic subgroup.
    Fq12 c = conj(x) * inverse(x);
    c = frobenius(frobenius(c)) * c;
    EXPECT_EQ(cyclotomicSqr(c), sqr(c));
    EXPECT_EQ(conj(c), inverse(c));
    EXPECT_FALSE(isMember(x));
}

TEST(Sm9Tower, EncodingOfOne)
{
    uint8_t out[384];
    fq12ToBytes(Fq12::one(), out);
    // The constant coefficient is encoded last, so one is 383 zero bytes followed by a 1.
    for (int i = 0; i < 383; ++i)
        ASSERT_EQ(out[i], 0) << i;
    EXPECT_EQ(out[383], 1);
    Fq12 back;
    ASSERT_TRUE(fq12FromBytes(out, back));
    EXPECT_EQ(back, Fq12::one());
}

TEST(Sm9Curve, GeneratorsAndGroupLaw)
{
    EXPECT_TRUE(params().p1OnCurve);
    EXPECT_TRUE(params().p2OnTwist);
    EXPECT_TRUE(isInfinity(multiply(fromAffine(p1()), params().n)));
    EXPECT_TRUE(hasOrderN(fromAffine(p2())));

    Rng rng;
    Limbs a = rng.scalar(), b = rng.scalar();
    // [a]([b]P) = [b]([a]P); P + P = 2P; P + (-P) = O.
    G1 pa = multiply(fromAffine(p1()), a);
    EXPECT_TRUE(samePoint(multiply(pa, b), multiply(multiply(fromAffine(p1()), b), a)));
    // Adding a point to itself or to its negative are the cases where the ordinary chord formula
    // breaks down, so both are tried explicitly.
    EXPECT_TRUE(samePoint(add(pa, pa), doublePoint(pa)));
    EXPECT_TRUE(isInfinity(add(pa, negate(pa))));
    G2 qa = multiply(fromAffine(p2()), a);
    EXPECT_TRUE(samePoint(multiply(qa, b), multiply(multiply(fromAffine(p2()), b), a)));
    EXPECT_TRUE(samePoint(add(qa, qa), doublePoint(qa)));
    EXPECT_TRUE(onCurve(toAffine(qa)));
    EXPECT_TRUE(onCurve(toAffine(pa)));

    // The twist Frobenius acts on G2 as multiplication by q.
    G2Affine pi = twistFrobenius(p2());
    EXPECT_TRUE(samePoint(fromAffine(pi), multiply(fromAffine(p2()), params().q)));
}

TEST(Sm9Pairing, StandardExampleValue)
{
    // e(P1, Ppub-s) for the example signing master key.
    Limbs ks = limbsFromHex("0130E78459D78545CB54C587E02CF480CE0B66340F319F348A1D5B1F2DC5F4");
    Fq12 g = pair(mulG2(ks), p1());
    uint8_t out[384];
    fq12ToBytes(g, out);
    EXPECT_EQ(hex(out, 32), "4E378FB5561CD0668F906B731AC58FEE25738EDF09CADC7A29C0ABC0177AEA6D");
    EXPECT_TRUE(isMember(g));
}

TEST(Sm9Pairing, BilinearAndNonDegenerate)
{
    Rng rng;
    Limbs a = rng.scalar(), b = rng.scalar();
    Fq12 base = pair(p2(), p1());
    // If the base were one, the equalities below would hold trivially and prove nothing.
    EXPECT_NE(base, Fq12::one());
    EXPECT_TRUE(isMember(base));
    Fq12 ea = pair(mulG2(a), p1());
    EXPECT_EQ(ea, gtPow(base, a));
    EXPECT_EQ(pair(p2(), mulG1(a)), ea);
    // e([a]Q, [b]P) = e(Q, P)^(ab)
    EXPECT_EQ(pair(mulG2(a), mulG1(b)), gtPow(gtPow(base, a), b));
    EXPECT_EQ(gtPow(base, params().n), Fq12::one());
}

TEST(Sm9Pairing, PowerEdgeCases)
{
    Fq12 g = pair(p2(), p1());
    EXPECT_EQ(gtPow(g, Limbs{{0, 0, 0, 0}}), Fq12::one());
    EXPECT_EQ(gtPow(g, Limbs{{1, 0, 0, 0}}), g);
    // Limbs are stored lowest first, so this exponent has bit 255 set and a long run of zeros in
    // the middle.
    Limbs k{{0x1234567890ABCDEFull, 0xFFull, 0, 0x8000000000000000ull}};
    EXPECT_EQ(gtPow(g, k), powGeneric(g, k));
    EXPECT_TRUE(isMember(Fq12::one()));
    EXPECT_FALSE(isMember(Fq12::zero()));
}

} // namespace
} // namespace sm9
} // namespace kv

namespace kv {
namespace sm9 {
namespace {

// Square root in Fq (q ≡ 5 mod 8, Atkin); false when a is not a square.
bool sqrtFq(const Fq &a, Fq &root)
{
    // As q ≡ 5 mod 8, the low limb is at least 5 and the subtraction cannot borrow. The shift by
    // 61 moves the low three bits of the next limb into the gap.
    Limbs e = ModQ::p; // (q − 5) / 8
    e.w[0] -= 5;
    for (int i = 0; i < 4; ++i)
        e.w[i] = (e.w[i] >> 3) | (i < 3 ? e.w[i + 1] << 61 : 0);
    Fq two_a = dbl(a);
    Fq z;
    ModQ::field().pow(z.v, two_a.v, e.w, 4);
    // Worked with q = 13 and a = 3: the exponent is 1, z = 6, i = 6 · 36 ≡ 8, and the root is 3 ·
    // 6 · 7 ≡ 9, whose square 81 ≡ 3.
    Fq i = two_a * sqr(z);
    root = a * z * (i - Fq::one());
    // The formula yields some value for a non-square as well; only this squaring tells the cases
    // apart.
    return sqr(root) == a;
}

// Square root in Fq2 through the norm; false when there is none.
bool sqrtFq2(const Fq2 &a, Fq2 &root)
{
    // With u^2 = −2 the norm of a0 + a1·u is a0^2 + 2·a1^2.
    Fq norm = sqr(a.a0) + dbl(sqr(a.a1));
    Fq s;
    if (!sqrtFq(norm, s))
        return false;
    Fq half = inverse(fromSmall<ModQ>(2));
    // From (x0 + x1·u)^2 = a follow x0^2 = (a0 ± s) / 2 and x1 = a1 / (2·x0). Both signs are
    // tried, and a zero x0 is passed over because it would be a divisor.
    for (Fq sign : {s, -s}) {
        Fq x0;
        if (sqrtFq((a.a0 + sign) * half, x0) && !isZero(x0)) {
            root = {x0, a.a1 * inverse(dbl(x0))};
            if (sqr(root) == a)
                return true;
        }
    }
    return false;
}

TEST(Sm9Curve, TwistPointsOutsideG2AreRefused)
{
    const Params &p = params();
    Limbs sixT2 = p.sixTSquared;
    // 6t^2 = q − N.
    Limbs diff{};
    u64 borrow = 0;
    for (int i = 0; i < 4; ++i) {
        // On underflow the 128-bit difference wraps, which sets bit 64: 0 − 1 gives a low word of
        // all ones and a borrow of 1.
        u128 d = static_cast<u128>(p.q.w[i]) - p.n.w[i] - borrow;
        diff.w[i] = static_cast<u64>(d);
        borrow = static_cast<u64>(d >> 64) & 1;
    }
    EXPECT_EQ(std::memcmp(&diff, &sixT2, sizeof diff), 0);

    // Points of the twist found from x: almost none lies in G2.
    int found = 0;
    for (u64 x0 = 1; found < 4 && x0 < 200; ++x0) {
        G2Affine a;
        a.x = {fromSmall<ModQ>(x0), Fq::one()};
        if (!sqrtFq2(sqr(a.x) * a.x + p.twistB, a.y))
            continue;
        ++found;
        ASSERT_TRUE(onCurve(a));
        EXPECT_FALSE(hasOrderN(fromAffine(a))) << x0;
        uint8_t enc[128];
        g2ToBytes(fromAffine(a), enc);
        G2Affine decoded;
        EXPECT_FALSE(g2FromBytes(enc, decoded));
        EXPECT_TRUE(g2OnTwistFromBytes(enc, decoded));
        // Clearing the cofactor 2q − N lands in G2.
        Limbs cofactor{};
        u64 carry = 0;
        borrow = 0;
        for (int i = 0; i < 4; ++i) {
            // Doubling q overflows 256 bits. The carry out of the top limb is dropped, which is
            // harmless because 2q − N fits in 256 bits again.
            u128 twice = (static_cast<u128>(p.q.w[i]) << 1) + carry;
            carry = static_cast<u64>(twice >> 64);
            u128 d = static_cast<u128>(static_cast<u64>(twice)) - p.n.w[i] - borrow;
            cofactor.w[i] = static_cast<u64>(d);
            borrow = static_cast<u64>(d >> 64) & 1;
        }
        EXPECT_TRUE(hasOrderN(multiply(fromAffine(a), cofactor)));
    }
    EXPECT_GT(found, 0);
    EXPECT_TRUE(hasOrderN(fromAffine(p.p2)));
    // Infinity is refused although N times it is infinity too.
    EXPECT_FALSE(hasOrderN(infinity<Fq2>()));
}

TEST(Sm9Curve, FixedBaseTablesAgreeWithTheLadder)
{
    Rng rng;
    for (int i = 0; i < 4; ++i) {
        Limbs k = rng.scalar();
        EXPECT_TRUE(samePoint(multiplyP1(k), multiply(fromAffine(p1()), k)));
        EXPECT_TRUE(samePoint(multiplyP2(k), multiply(fromAffine(p2()), k)));
    }
    EXPECT_TRUE(isInfinity(multiplyP1(Limbs{})));
    EXPECT_TRUE(isInfinity(multiplyP1(params().n)));
}

} // namespace
} // namespace sm9
} // namespace kv

namespace kv {
namespace sm9 {
namespace {

// The SM9 field operators against the shared Montgomery field, for both
// moduli, on random operands and the edge values 0, 1, p − 1.
template <class M> void checkAgainstSharedField()
{
    const kv::crypto::MontField<4> &field = M::field();
    std::mt19937_64 gen(99);
    std::vector<Mont<M>> values;
    Limbs top = M::p;
    // The modulus is odd, so taking 1 from the low limb never borrows.
    top.w[0] -= 1;
    for (const Limbs &x : {Limbs{}, Limbs{{1, 0, 0, 0}}, top})
        values.push_back(toMont<M>(x));
    for (int i = 0; i < 200; ++i)
        values.push_back(toMont<M>(Limbs{{gen(), gen(), gen(), gen()}}));
    for (const Mont<M> &a : values) {
        // Stepping by 7 limits the work to 203 · 29 pairs. Of the edge values only 0 serves as
        // right operand; 1 and p − 1 appear on the left.
        for (size_t j = 0; j < values.size(); j += 7) {
            const Mont<M> &b = values[j];
            Mont<M> sum, difference, product;
            field.add(sum.v, a.v, b.v);
            field.sub(difference.v, a.v, b.v);
            field.mul(product.v, a.v, b.v);
            ASSERT_EQ(a + b, sum);
            ASSERT_EQ(a - b, difference);
            ASSERT_EQ(a * b, product);
        }
    }
}

TEST(Sm9Field, OperatorsMatchTheSharedField)
{
    checkAgainstSharedField<ModQ>();
    checkAgainstSharedField<ModN>();
}

} // namespace
} // namespace sm9
} // namespace kv
