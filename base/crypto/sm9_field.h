// Arithmetic modulo the two 256-bit primes of the SM9 curve, the field prime
// q and the group order N, as value types with operators over the shared
// Montgomery field. Elements are four little-endian 64-bit limbs in
// Montgomery form. Nothing here branches on or indexes by element values, so
// secret data may pass through.
#ifndef KV_CRYPTO_SM9_FIELD_H
#define KV_CRYPTO_SM9_FIELD_H

#include <cstddef>
#include <cstdint>

#include "crypto/sm9_ct.h"
#include "crypto/mont_field.h"

#if defined(__x86_64__)
#include <x86intrin.h>
#endif

namespace kv {
namespace sm9 {

using u64 = std::uint64_t;
using u128 = unsigned __int128;

struct Limbs {
    u64 w[4];
};

// One prime modulus: the shared constant-time Montgomery field over four
// limbs, bound to compile-time constants so the compiler can fold them.
template <u64 P0, u64 P1, u64 P2, u64 P3> struct Modulus {
    static constexpr kv::crypto::MontModulus<4> modulus =
        kv::crypto::MontModulus<4>::FromLimbs({P0, P1, P2, P3});
    static constexpr Limbs p{{P0, P1, P2, P3}};
    static const kv::crypto::MontField<4> &field()
    {
        static constexpr kv::crypto::MontField<4> f(modulus);
        return f;
    }
};

// An element of GF(p) for the modulus M, kept in Montgomery form.
template <class M> struct Mont {
    kv::crypto::MontField<4>::Elem v;

    static Mont zero() { return Mont{}; }
    static Mont one() { return Mont{M::field().one()}; }
};

#if defined(__x86_64__)

// On x86-64 the four operations are spelled out with carry intrinsics: the
// pairing spends nearly all its time here, and these chains compile to
// plain adc/sbb sequences about twice as fast as the portable loops.
namespace detail {

using Carry = unsigned char;
using Word = unsigned long long;

// r = t − p when t (with top word hi, t < 2p) is at least p, else t; the
// choice is a cmov, not a branch.
template <class M> inline void subtractModulusIfAbove(Mont<M> &r, Word t0, Word t1, Word t2, Word t3, Word hi)
{
    static constexpr u64 kP[4] = {M::p.w[0], M::p.w[1], M::p.w[2], M::p.w[3]};
    Word d0 = t0, d1 = t1, d2 = t2, d3 = t3;
    __asm__("subq 0(%[p]), %[d0]\n\t"
            "sbbq 8(%[p]), %[d1]\n\t"
            "sbbq 16(%[p]), %[d2]\n\t"
            "sbbq 24(%[p]), %[d3]\n\t"
            "sbbq $0, %[hi]\n\t"
            // Borrow: t was below p, keep it.
            "cmovcq %[t0], %[d0]\n\t"
            "cmovcq %[t1], %[d1]\n\t"
            "cmovcq %[t2], %[d2]\n\t"
            "cmovcq %[t3], %[d3]\n\t"
            : [d0] "+&r"(d0), [d1] "+&r"(d1), [d2] "+&r"(d2), [d3] "+&r"(d3), [hi] "+&r"(hi)
            : [t0] "r"(t0), [t1] "r"(t1), [t2] "r"(t2), [t3] "r"(t3), [p] "r"(kP), "m"(kP)
            : "cc");
    r.v[0] = d0;
    r.v[1] = d1;
    r.v[2] = d2;
    r.v[3] = d3;
}

inline u64 mulWide(u64 a, u64 b, u64 &hi)
{
    u128 p = static_cast<u128>(a) * b;
    hi = static_cast<u64>(p >> 64);
    return static_cast<u64>(p);
}

// t[0..4] += x[0..3] (low halves) and the high halves one word up; t5
// collects the carries out of t4.
inline void accumulate(Word &t0, Word &t1, Word &t2, Word &t3, Word &t4, Word &t5, const u64 lo[4],
                       const u64 hi[4])
{
    Carry c = _addcarry_u64(0, t0, lo[0], &t0);
    c = _addcarry_u64(c, t1, lo[1], &t1);
    c = _addcarry_u64(c, t2, lo[2], &t2);
    c = _addcarry_u64(c, t3, lo[3], &t3);
    c = _addcarry_u64(c, t4, 0, &t4);
    t5 += c;
    c = _addcarry_u64(0, t1, hi[0], &t1);
    c = _addcarry_u64(c, t2, hi[1], &t2);
    c = _addcarry_u64(c, t3, hi[2], &t3);
    c = _addcarry_u64(c, t4, hi[3], &t4);
    t5 += c;
}

} // namespace detail

// Sum and difference in a few lines of assembly: left to itself the compiler
// turns the final masked selection into vector shuffles that cost more than
// the arithmetic. cmov keeps the selection free of branches. Operands and
// the modulus are reached through one pointer register each, so every block
// here fits the register file at any optimisation level.
template <class M> inline Mont<M> operator+(const Mont<M> &a, const Mont<M> &b)
{
    static constexpr u64 kP[4] = {M::p.w[0], M::p.w[1], M::p.w[2], M::p.w[3]};
    detail::Word t0 = a.v[0], t1 = a.v[1], t2 = a.v[2], t3 = a.v[3], d0, d1, d2, d3, hi;
    __asm__("xorl %k[hi], %k[hi]\n\t"
            "addq 0(%[b]), %[t0]\n\t"
            "adcq 8(%[b]), %[t1]\n\t"
            "adcq 16(%[b]), %[t2]\n\t"
            "adcq 24(%[b]), %[t3]\n\t"
            "adcq $0, %[hi]\n\t"
            "movq %[t0], %[d0]\n\t"
            "movq %[t1], %[d1]\n\t"
            "movq %[t2], %[d2]\n\t"
            "movq %[t3], %[d3]\n\t"
            "subq 0(%[p]), %[d0]\n\t"
            "sbbq 8(%[p]), %[d1]\n\t"
            "sbbq 16(%[p]), %[d2]\n\t"
            "sbbq 24(%[p]), %[d3]\n\t"
            "sbbq $0, %[hi]\n\t"
            // Borrow: the sum was below p, keep it.
            "cmovcq %[t0], %[d0]\n\t"
            "cmovcq %[t1], %[d1]\n\t"
            "cmovcq %[t2], %[d2]\n\t"
            "cmovcq %[t3], %[d3]\n\t"
            : [t0] "+&r"(t0), [t1] "+&r"(t1), [t2] "+&r"(t2), [t3] "+&r"(t3), [d0] "=&r"(d0), [d1] "=&r"(d1),
              [d2] "=&r"(d2), [d3] "=&r"(d3), [hi] "=&r"(hi)
            : [b] "r"(b.v.data()), "m"(b.v), [p] "r"(kP), "m"(kP)
            : "cc");
    return Mont<M>{{d0, d1, d2, d3}};
}

template <class M> inline Mont<M> operator-(const Mont<M> &a, const Mont<M> &b)
{
    static constexpr u64 kP[4] = {M::p.w[0], M::p.w[1], M::p.w[2], M::p.w[3]};
    detail::Word t0 = a.v[0], t1 = a.v[1], t2 = a.v[2], t3 = a.v[3], c0, c1, c2, c3, mask;
    __asm__("subq 0(%[b]), %[t0]\n\t"
            "sbbq 8(%[b]), %[t1]\n\t"
            "sbbq 16(%[b]), %[t2]\n\t"
            "sbbq 24(%[b]), %[t3]\n\t"
            // All ones after a borrow: add p back.
            "sbbq %[mask], %[mask]\n\t"
            "movq 0(%[p]), %[c0]\n\t"
            "movq 8(%[p]), %[c1]\n\t"
            "movq 16(%[p]), %[c2]\n\t"
            "movq 24(%[p]), %[c3]\n\t"
            "andq %[mask], %[c0]\n\t"
            "andq %[mask], %[c1]\n\t"
            "andq %[mask], %[c2]\n\t"
            "andq %[mask], %[c3]\n\t"
            "addq %[c0], %[t0]\n\t"
            "adcq %[c1], %[t1]\n\t"
            "adcq %[c2], %[t2]\n\t"
            "adcq %[c3], %[t3]\n\t"
            : [t0] "+&r"(t0), [t1] "+&r"(t1), [t2] "+&r"(t2), [t3] "+&r"(t3), [c0] "=&r"(c0), [c1] "=&r"(c1),
              [c2] "=&r"(c2), [c3] "=&r"(c3), [mask] "=&r"(mask)
            : [b] "r"(b.v.data()), "m"(b.v), [p] "r"(kP), "m"(kP)
            : "cc");
    return Mont<M>{{t0, t1, t2, t3}};
}

namespace detail {

// Montgomery product a·b·2^−256 mod p (CIOS), for a < 2^256 and b < p.
template <class M> inline Mont<M> mulPortable(const Mont<M> &a, const Mont<M> &b)
{
    detail::Word t0 = 0, t1 = 0, t2 = 0, t3 = 0, t4 = 0, t5 = 0;
    for (int i = 0; i < 4; ++i) {
        u64 lo[4], hi[4];
        for (int j = 0; j < 4; ++j)
            lo[j] = detail::mulWide(a.v[j], b.v[i], hi[j]);
        t5 = 0;
        detail::accumulate(t0, t1, t2, t3, t4, t5, lo, hi);
        u64 m = t0 * M::modulus.n0;
        for (int j = 0; j < 4; ++j)
            lo[j] = detail::mulWide(m, M::p.w[j], hi[j]);
        detail::accumulate(t0, t1, t2, t3, t4, t5, lo, hi);
        // t0 is now zero: shift down one word.
        t0 = t1;
        t1 = t2;
        t2 = t3;
        t3 = t4;
        t4 = t5;
    }
    Mont<M> r;
    detail::subtractModulusIfAbove(r, t0, t1, t2, t3, t4);
    return r;
}

// True when the processor has mulx (BMI2) and adcx/adox (ADX). Set once at
// start-up; a public, fixed fact about the machine, so branching on it leaks
// nothing about the operands.
bool cpuHasMulxAdx();
inline const bool g_mulxAdx = cpuHasMulxAdx();

// One CIOS round with mulx and the two independent carry chains of
// adox (OF) and adcx (CF): T += a·b[i], then T += m·p with m = T0·n0, after
// which T0 is zero and the caller's register names shift down by one.
// The zero word added to close a carry chain sits after the modulus; "xorl"
// on the spare word clears it and both flags at once.
#define KV_SM9_MULX_ROUND(BI, T0, T1, T2, T3, T4, T5) \
    "xorl %k[" T5 "], %k[" T5 "]\n\t"                 \
    "movq " BI ", %%rdx\n\t"                          \
    "mulxq 0(%[a]), %[lo], %[hi]\n\t"                 \
    "adoxq %[lo], %[" T0 "]\n\t"                      \
    "adcxq %[hi], %[" T1 "]\n\t"                      \
    "mulxq 8(%[a]), %[lo], %[hi]\n\t"                 \
    "adoxq %[lo], %[" T1 "]\n\t"                      \
    "adcxq %[hi], %[" T2 "]\n\t"                      \
    "mulxq 16(%[a]), %[lo], %[hi]\n\t"                \
    "adoxq %[lo], %[" T2 "]\n\t"                      \
    "adcxq %[hi], %[" T3 "]\n\t"                      \
    "mulxq 24(%[a]), %[lo], %[hi]\n\t"                \
    "adoxq %[lo], %[" T3 "]\n\t"                      \
    "adcxq %[hi], %[" T4 "]\n\t"                      \
    "adcxq 40(%[p]), %[" T5 "]\n\t"                   \
    "adoxq 40(%[p]), %[" T4 "]\n\t"                   \
    "adoxq 40(%[p]), %[" T5 "]\n\t"                   \
    "movq %[" T0 "], %%rdx\n\t"                       \
    "imulq 32(%[p]), %%rdx\n\t"                       \
    "xorl %k[lo], %k[lo]\n\t"                         \
    "mulxq 0(%[p]), %[lo], %[hi]\n\t"                 \
    "adoxq %[lo], %[" T0 "]\n\t"                      \
    "adcxq %[hi], %[" T1 "]\n\t"                      \
    "mulxq 8(%[p]), %[lo], %[hi]\n\t"                 \
    "adoxq %[lo], %[" T1 "]\n\t"                      \
    "adcxq %[hi], %[" T2 "]\n\t"                      \
    "mulxq 16(%[p]), %[lo], %[hi]\n\t"                \
    "adoxq %[lo], %[" T2 "]\n\t"                      \
    "adcxq %[hi], %[" T3 "]\n\t"                      \
    "mulxq 24(%[p]), %[lo], %[hi]\n\t"                \
    "adoxq %[lo], %[" T3 "]\n\t"                      \
    "adcxq %[hi], %[" T4 "]\n\t"                      \
    "adcxq 40(%[p]), %[" T5 "]\n\t"                   \
    "adoxq 40(%[p]), %[" T4 "]\n\t"                   \
    "adoxq 40(%[p]), %[" T5 "]\n\t"

// The same product as mulPortable with mulx/adcx/adox; only for processors
// where cpuHasMulxAdx() holds. The block needs twelve registers, more than an
// unoptimised build leaves free, so such builds keep to the portable product.
#if defined(__OPTIMIZE__)
#define KV_SM9_HAVE_MULX_PATH 1
template <class M> inline Mont<M> mulMulxAdx(const Mont<M> &a, const Mont<M> &b)
{
    // p, n0 and a zero word for the carry chains, behind one pointer.
    static constexpr u64 kP[6] = {M::p.w[0], M::p.w[1], M::p.w[2], M::p.w[3], M::modulus.n0, 0};
    Word t0 = 0, t1 = 0, t2 = 0, t3 = 0, t4 = 0, t5, lo, hi;
    __asm__(KV_SM9_MULX_ROUND("0(%[b])", "t0", "t1", "t2", "t3", "t4", "t5")
                KV_SM9_MULX_ROUND("8(%[b])", "t1", "t2", "t3", "t4", "t5", "t0")
                    KV_SM9_MULX_ROUND("16(%[b])", "t2", "t3", "t4", "t5", "t0", "t1")
                        KV_SM9_MULX_ROUND("24(%[b])", "t3", "t4", "t5", "t0", "t1", "t2")
            : [t0] "+&r"(t0), [t1] "+&r"(t1), [t2] "+&r"(t2), [t3] "+&r"(t3), [t4] "+&r"(t4), [t5] "=&r"(t5),
              [lo] "=&r"(lo), [hi] "=&r"(hi)
            // The limbs are read through the two pointers (one register each,
            // so the block fits the register file wherever it is inlined);
            // the "m" operands tell the compiler which memory that is.
            : [a] "r"(a.v.data()), [b] "r"(b.v.data()), "m"(a.v), "m"(b.v), [p] "r"(kP), "m"(kP)
            : "rdx", "cc");
    // After four rounds the value sits in t4, t5, t0, t1 with its top word in t2.
    Mont<M> r;
    subtractModulusIfAbove(r, t4, t5, t0, t1, t2);
    return r;
}

#endif

#undef KV_SM9_MULX_ROUND

} // namespace detail

// Montgomery product a·b·2^−256 mod p, for a < 2^256 and b < p.
template <class M> inline Mont<M> operator*(const Mont<M> &a, const Mont<M> &b)
{
#if defined(KV_SM9_HAVE_MULX_PATH)
    if (detail::g_mulxAdx)
        return detail::mulMulxAdx(a, b);
#endif
    return detail::mulPortable(a, b);
}

#else

template <class M> inline Mont<M> operator+(const Mont<M> &a, const Mont<M> &b)
{
    Mont<M> r;
    M::field().add(r.v, a.v, b.v);
    return r;
}

template <class M> inline Mont<M> operator-(const Mont<M> &a, const Mont<M> &b)
{
    Mont<M> r;
    M::field().sub(r.v, a.v, b.v);
    return r;
}

template <class M> inline Mont<M> operator*(const Mont<M> &a, const Mont<M> &b)
{
    Mont<M> r;
    M::field().mul(r.v, a.v, b.v);
    return r;
}

#endif

template <class M> inline Mont<M> operator-(const Mont<M> &a) { return Mont<M>::zero() - a; }

template <class M> inline Mont<M> sqr(const Mont<M> &a) { return a * a; }

template <class M> inline Mont<M> dbl(const Mont<M> &a) { return a + a; }

// Plain integer (< 2^256, any value) into Montgomery form, reduced mod p.
template <class M> inline Mont<M> toMont(const Limbs &x)
{
    Mont<M> r;
    kv::crypto::MontField<4>::Elem plain{x.w[0], x.w[1], x.w[2], x.w[3]};
    M::field().toMont(r.v, plain);
    return r;
}

// Montgomery form back to the plain integer in [0, p).
template <class M> inline Limbs fromMont(const Mont<M> &a)
{
    kv::crypto::MontField<4>::Elem plain;
    M::field().fromMont(plain, a.v);
    return Limbs{{plain[0], plain[1], plain[2], plain[3]}};
}

template <class M> inline Mont<M> fromSmall(u64 n) { return toMont<M>(Limbs{{n, 0, 0, 0}}); }

// All-ones mask when a is zero, else 0; no branch on the value.
template <class M> inline u64 zeroMask(const Mont<M> &a) { return kv::crypto::MontField<4>::isZeroMask(a.v); }

template <class M> inline bool isZero(const Mont<M> &a) { return zeroMask(a) != 0; }

template <class M> inline u64 equalMask(const Mont<M> &a, const Mont<M> &b)
{
    return kv::crypto::MontField<4>::equalMask(a.v, b.v);
}

template <class M> inline bool operator==(const Mont<M> &a, const Mont<M> &b) { return equalMask(a, b) != 0; }
template <class M> inline bool operator!=(const Mont<M> &a, const Mont<M> &b) { return equalMask(a, b) == 0; }

// r = mask ? b : a for mask all ones or all zeros.
template <class M> inline Mont<M> select(u64 mask, const Mont<M> &a, const Mont<M> &b)
{
    Mont<M> r;
    kv::crypto::MontField<4>::select(r.v, b.v, a.v, mask);
    return r;
}

// a^−1 = a^(p−2) (Fermat) with fixed 4-bit windows over the public
// exponent; zero maps to zero. Constant time in a.
template <class M> inline Mont<M> inverse(const Mont<M> &a)
{
    Mont<M> table[16];
    table[0] = Mont<M>::one();
    for (int i = 1; i < 16; ++i)
        table[i] = table[i - 1] * a;
    Limbs e = M::p;
    e.w[0] -= 2; // p is odd and far above 2: no borrow
    Mont<M> r = Mont<M>::one();
    for (int nibble = 63; nibble >= 0; --nibble) {
        for (int k = 0; k < 4; ++k)
            r = r * r;
        r = r * table[(e.w[nibble / 16] >> ((nibble % 16) * 4)) & 0xF];
    }
    return r;
}

// Big-endian 32 bytes <-> limbs.
inline Limbs limbsFromBytes(const std::uint8_t in[32])
{
    Limbs r{};
    for (int i = 0; i < 4; ++i) {
        u64 w = 0;
        for (int j = 0; j < 8; ++j)
            w = (w << 8) | in[(3 - i) * 8 + j];
        r.w[i] = w;
    }
    return r;
}

inline void limbsToBytes(const Limbs &x, std::uint8_t out[32])
{
    for (int i = 0; i < 4; ++i) {
        u64 w = x.w[i];
        for (int j = 7; j >= 0; --j) {
            out[(3 - i) * 8 + j] = static_cast<std::uint8_t>(w);
            w >>= 8;
        }
    }
}

// Plain integers: a < b (variable time; for public values only).
inline bool limbsLess(const Limbs &a, const Limbs &b)
{
    for (int i = 3; i >= 0; --i) {
        if (a.w[i] != b.w[i])
            return a.w[i] < b.w[i];
    }
    return false;
}

inline bool limbsIsZero(const Limbs &a) { return (a.w[0] | a.w[1] | a.w[2] | a.w[3]) == 0; }

// The SM9 field prime q and group order N.
using ModQ =
    Modulus<0xE56F9B27E351457Dull, 0x21F2934B1A7AEEDBull, 0xD603AB4FF58EC745ull, 0xB640000002A3A6F1ull>;
using ModN =
    Modulus<0xE56EE19CD69ECF25ull, 0x49F2934B18EA8BEEull, 0xD603AB4FF58EC744ull, 0xB640000002A3A6F1ull>;

using Fq = Mont<ModQ>;
using Fn = Mont<ModN>;

// Field element from 32 big-endian bytes; false when the value is not below
// q (r then holds the reduced value and must not be used). The range check
// runs in constant time and only its outcome is revealed.
inline bool fqFromBytes(const std::uint8_t in[32], Fq &r)
{
    Limbs x = limbsFromBytes(in);
    kv::crypto::MontField<4>::Elem plain{x.w[0], x.w[1], x.w[2], x.w[3]};
    u64 below = ModQ::field().lessThanModulusMask(plain);
    r = toMont<ModQ>(x);
    return declassify(below != 0);
}

inline void fqToBytes(const Fq &a, std::uint8_t out[32]) { limbsToBytes(fromMont(a), out); }

} // namespace sm9
} // namespace kv

#endif
