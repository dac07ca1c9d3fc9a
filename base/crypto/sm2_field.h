// The two fields of the SM2 curve: the prime field of p = 2^256 - 2^224 -
// 2^96 + 2^64 - 1 and the scalar field of the group order n.
//
// Both keep the Montgomery representation of MontField<4> (R = 2^256), so
// values, conversions, sums and selections are the shared ones and the
// results are the same bits as the general field's; only the products and
// the inversions are replaced.
//
// Prime field: p = -1 mod 2^64, so each Montgomery reduction step takes the
// low word itself as its multiplier, and m·p is made of shifts of m; the
// reduction needs no multiplication at all.
// Scalar field: word-by-word Montgomery products with the constants of n
// folded in.
// Both invert by a constant-time binary GCD (sm2_field_inv.cpp).
//
// Two implementations of the products: a portable one in 64-bit C++, and on
// x86-64 processors with BMI2 and ADX one with mulx/adcx/adox, chosen once at
// start-up. Both are constant-time in the values: no branch or memory index
// depends on them.
#ifndef KV_CRYPTO_SM2_FIELD_H
#define KV_CRYPTO_SM2_FIELD_H

#include "crypto/mont_field.h"
#include "crypto/sm9_field.h"

#include <cstdint>

#if defined(__x86_64__) && defined(__OPTIMIZE__) && !defined(KV_CRYPTO_PORTABLE_ONLY)
#define KV_SM2_HAVE_MULX_PATH 1
#endif

namespace kv::crypto {

namespace sm2field {

using Elem = MontField<4>::Elem;

constexpr MontModulus<4> kPrime = MontModulus<4>::FromLimbs(
    {0xFFFFFFFFFFFFFFFFull, 0xFFFFFFFF00000000ull, 0xFFFFFFFFFFFFFFFFull, 0xFFFFFFFEFFFFFFFFull});
constexpr MontModulus<4> kOrder = MontModulus<4>::FromLimbs(
    {0x53BBF40939D54123ull, 0x7203DF6B21C6052Bull, 0xFFFFFFFFFFFFFFFFull, 0xFFFFFFFEFFFFFFFFull});

// The two moduli as constants of the hand-written sums and differences of
// the SM9 fields, which serve any 256-bit modulus.
using PrimeModulus = kv::sm9::Modulus<kPrime.p[0], kPrime.p[1], kPrime.p[2], kPrime.p[3]>;
using OrderModulus = kv::sm9::Modulus<kOrder.p[0], kOrder.p[1], kOrder.p[2], kOrder.p[3]>;

template <typename M> inline void Add(Elem &r, const Elem &a, const Elem &b)
{
    r = (kv::sm9::Mont<M>{a} + kv::sm9::Mont<M>{b}).v;
}
template <typename M> inline void Sub(Elem &r, const Elem &a, const Elem &b)
{
    r = (kv::sm9::Mont<M>{a} - kv::sm9::Mont<M>{b}).v;
}

// The product implementation in use: true for mulx/adcx/adox. Set once from
// the processor's features (a fixed fact about the machine, so branching on
// it reveals nothing about operands); only the test seam below changes it.
extern bool g_mulx;
inline bool UsesMulx() { return g_mulx; }

// Portable products (any processor).
void MulPrimePortable(Elem &r, const Elem &a, const Elem &b);
void SqrPrimePortable(Elem &r, const Elem &a);
void MulOrderPortable(Elem &r, const Elem &a, const Elem &b);

#if defined(KV_SM2_HAVE_MULX_PATH)
// mulx/adcx/adox products; only where UsesMulx() may be true.
void MulPrimeMulx(Elem &r, const Elem &a, const Elem &b);
void SqrPrimeMulx(Elem &r, const Elem &a);
void MulOrderMulx(Elem &r, const Elem &a, const Elem &b);
#endif

namespace testing {
// Makes every product take the portable code (on) or the processor's best
// (off). For tests that compare the two paths on the same inputs.
void ForcePortable(bool on);
} // namespace testing

} // namespace sm2field

// GF(p) of the SM2 curve.
class Sm2PrimeField : public MontField<4> {
public:
    // The modulus must hold the SM2 prime (it is kept for the shared code).
    explicit Sm2PrimeField(const MontModulus<4> &m) : MontField<4>(m) {}

    void add(Elem &r, const Elem &a, const Elem &b) const { sm2field::Add<sm2field::PrimeModulus>(r, a, b); }
    void sub(Elem &r, const Elem &a, const Elem &b) const { sm2field::Sub<sm2field::PrimeModulus>(r, a, b); }
    void neg(Elem &r, const Elem &a) const { sub(r, zero(), a); }
    void dbl(Elem &r, const Elem &a) const { add(r, a, a); }

    void mul(Elem &r, const Elem &a, const Elem &b) const;
    void sqr(Elem &r, const Elem &a) const;
    // r = a^-1; the inverse of 0 comes out as 0.
    void inv(Elem &r, const Elem &a) const;
};

// GF(n) of the SM2 group order.
class Sm2OrderField : public MontField<4> {
public:
    explicit Sm2OrderField(const MontModulus<4> &m) : MontField<4>(m) {}

    void add(Elem &r, const Elem &a, const Elem &b) const { sm2field::Add<sm2field::OrderModulus>(r, a, b); }
    void sub(Elem &r, const Elem &a, const Elem &b) const { sm2field::Sub<sm2field::OrderModulus>(r, a, b); }
    void neg(Elem &r, const Elem &a) const { sub(r, zero(), a); }
    void dbl(Elem &r, const Elem &a) const { add(r, a, a); }

    void mul(Elem &r, const Elem &a, const Elem &b) const;
    void sqr(Elem &r, const Elem &a) const { mul(r, a, a); }
    // r = a^-1; the inverse of 0 comes out as 0.
    void inv(Elem &r, const Elem &a) const;
};

inline void Sm2PrimeField::mul(Elem &r, const Elem &a, const Elem &b) const
{
#if defined(KV_SM2_HAVE_MULX_PATH)
    if (sm2field::g_mulx)
        return sm2field::MulPrimeMulx(r, a, b);
#endif
    sm2field::MulPrimePortable(r, a, b);
}

inline void Sm2PrimeField::sqr(Elem &r, const Elem &a) const
{
#if defined(KV_SM2_HAVE_MULX_PATH)
    if (sm2field::g_mulx)
        return sm2field::SqrPrimeMulx(r, a);
#endif
    sm2field::SqrPrimePortable(r, a);
}

inline void Sm2OrderField::mul(Elem &r, const Elem &a, const Elem &b) const
{
#if defined(KV_SM2_HAVE_MULX_PATH)
    if (sm2field::g_mulx)
        return sm2field::MulOrderMulx(r, a, b);
#endif
    sm2field::MulOrderPortable(r, a, b);
}

} // namespace kv::crypto

#endif
