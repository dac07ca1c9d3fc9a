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

// Sums and differences modulo m (a, b < m). Forced inline: the point
// formulas call them between products, and as calls they cost as much as
// their own work. On x86-64 carry chains with a cmov selection; elsewhere (or
// with the portable code forced) the SM9 fields' sums, which serve any
// 256-bit modulus.
#if defined(__x86_64__) && !defined(KV_CRYPTO_PORTABLE_ONLY)
[[gnu::always_inline]] inline void AddMod(Elem &r, const Elem &a, const Elem &b, const uint64_t (&m)[4])
{
    unsigned long long t0 = a[0], t1 = a[1], t2 = a[2], t3 = a[3], d0, d1, d2, d3, hi;
    __asm__("xorl %k[hi], %k[hi]\n\t"
            "addq %[b0], %[t0]\n\t"
            "adcq %[b1], %[t1]\n\t"
            "adcq %[b2], %[t2]\n\t"
            "adcq %[b3], %[t3]\n\t"
            "adcq $0, %[hi]\n\t"
            "movq %[t0], %[d0]\n\t"
            "movq %[t1], %[d1]\n\t"
            "movq %[t2], %[d2]\n\t"
            "movq %[t3], %[d3]\n\t"
            "subq %[m0], %[d0]\n\t"
            "sbbq %[m1], %[d1]\n\t"
            "sbbq %[m2], %[d2]\n\t"
            "sbbq %[m3], %[d3]\n\t"
            "sbbq $0, %[hi]\n\t"
            // Borrow: the sum was below m, keep it.
            "cmovcq %[t0], %[d0]\n\t"
            "cmovcq %[t1], %[d1]\n\t"
            "cmovcq %[t2], %[d2]\n\t"
            "cmovcq %[t3], %[d3]\n\t"
            : [t0] "+&r"(t0), [t1] "+&r"(t1), [t2] "+&r"(t2), [t3] "+&r"(t3), [d0] "=&r"(d0), [d1] "=&r"(d1),
              [d2] "=&r"(d2), [d3] "=&r"(d3), [hi] "=&r"(hi)
            : [b0] "m"(b[0]), [b1] "m"(b[1]), [b2] "m"(b[2]), [b3] "m"(b[3]), [m0] "m"(m[0]), [m1] "m"(m[1]),
              [m2] "m"(m[2]), [m3] "m"(m[3])
            : "cc");
    r[0] = d0;
    r[1] = d1;
    r[2] = d2;
    r[3] = d3;
}

[[gnu::always_inline]] inline void SubMod(Elem &r, const Elem &a, const Elem &b, const uint64_t (&m)[4])
{
    unsigned long long t0 = a[0], t1 = a[1], t2 = a[2], t3 = a[3], c0 = m[0], c1 = m[1], c2 = m[2], c3 = m[3],
                       mask;
    __asm__("subq %[b0], %[t0]\n\t"
            "sbbq %[b1], %[t1]\n\t"
            "sbbq %[b2], %[t2]\n\t"
            "sbbq %[b3], %[t3]\n\t"
            // All ones after a borrow: add m back.
            "sbbq %[mask], %[mask]\n\t"
            "andq %[mask], %[c0]\n\t"
            "andq %[mask], %[c1]\n\t"
            "andq %[mask], %[c2]\n\t"
            "andq %[mask], %[c3]\n\t"
            "addq %[c0], %[t0]\n\t"
            "adcq %[c1], %[t1]\n\t"
            "adcq %[c2], %[t2]\n\t"
            "adcq %[c3], %[t3]\n\t"
            : [t0] "+&r"(t0), [t1] "+&r"(t1), [t2] "+&r"(t2), [t3] "+&r"(t3), [c0] "+&r"(c0), [c1] "+&r"(c1),
              [c2] "+&r"(c2), [c3] "+&r"(c3), [mask] "=&r"(mask)
            : [b0] "m"(b[0]), [b1] "m"(b[1]), [b2] "m"(b[2]), [b3] "m"(b[3])
            : "cc");
    r[0] = t0;
    r[1] = t1;
    r[2] = t2;
    r[3] = t3;
}

template <typename M> [[gnu::always_inline]] inline void Add(Elem &r, const Elem &a, const Elem &b)
{
    AddMod(r, a, b, M::modulus.p);
}
template <typename M> [[gnu::always_inline]] inline void Sub(Elem &r, const Elem &a, const Elem &b)
{
    SubMod(r, a, b, M::modulus.p);
}
#else
template <typename M> inline void Add(Elem &r, const Elem &a, const Elem &b)
{
    r = (kv::sm9::Mont<M>{a} + kv::sm9::Mont<M>{b}).v;
}
template <typename M> inline void Sub(Elem &r, const Elem &a, const Elem &b)
{
    r = (kv::sm9::Mont<M>{a} - kv::sm9::Mont<M>{b}).v;
}
#endif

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

    [[gnu::always_inline]] void add(Elem &r, const Elem &a, const Elem &b) const
    {
        sm2field::Add<sm2field::PrimeModulus>(r, a, b);
    }
    [[gnu::always_inline]] void sub(Elem &r, const Elem &a, const Elem &b) const
    {
        sm2field::Sub<sm2field::PrimeModulus>(r, a, b);
    }
    [[gnu::always_inline]] void neg(Elem &r, const Elem &a) const { sub(r, zero(), a); }
    [[gnu::always_inline]] void dbl(Elem &r, const Elem &a) const { add(r, a, a); }

    void mul(Elem &r, const Elem &a, const Elem &b) const;
    void sqr(Elem &r, const Elem &a) const;
    // r = a^-1; the inverse of 0 comes out as 0.
    void inv(Elem &r, const Elem &a) const;
};

// GF(n) of the SM2 group order.
class Sm2OrderField : public MontField<4> {
public:
    explicit Sm2OrderField(const MontModulus<4> &m) : MontField<4>(m) {}

    [[gnu::always_inline]] void add(Elem &r, const Elem &a, const Elem &b) const
    {
        sm2field::Add<sm2field::OrderModulus>(r, a, b);
    }
    [[gnu::always_inline]] void sub(Elem &r, const Elem &a, const Elem &b) const
    {
        sm2field::Sub<sm2field::OrderModulus>(r, a, b);
    }
    [[gnu::always_inline]] void neg(Elem &r, const Elem &a) const { sub(r, zero(), a); }
    [[gnu::always_inline]] void dbl(Elem &r, const Elem &a) const { add(r, a, a); }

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
