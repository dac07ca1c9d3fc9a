// The extension fields of the SM9 pairing over Fq:
//   Fq2  = Fq[u]/(u^2 + 2)     element a0 + a1·u
//   Fq4  = Fq2[v]/(v^2 − u)    element a + b·v
//   Fq12 = Fq4[w]/(w^3 − v)    element a + b·w + c·w^2
// This basis fixes the byte encoding of pairing values, so it must not change.
#ifndef KV_CRYPTO_SM9_TOWER_H
#define KV_CRYPTO_SM9_TOWER_H

#include "crypto/sm9_field.h"

namespace kv {
namespace sm9 {

struct Fq2 {
    Fq a0, a1;

    static Fq2 zero() { return {Fq::zero(), Fq::zero()}; }
    static Fq2 one() { return {Fq::one(), Fq::zero()}; }
};

inline Fq2 operator+(const Fq2 &x, const Fq2 &y) { return {x.a0 + y.a0, x.a1 + y.a1}; }
inline Fq2 operator-(const Fq2 &x, const Fq2 &y) { return {x.a0 - y.a0, x.a1 - y.a1}; }
inline Fq2 operator-(const Fq2 &x) { return {-x.a0, -x.a1}; }
inline Fq2 dbl(const Fq2 &x) { return {dbl(x.a0), dbl(x.a1)}; }

inline Fq2 operator*(const Fq2 &x, const Fq2 &y)
{
    Fq t0 = x.a0 * y.a0;
    Fq t1 = x.a1 * y.a1;
    Fq m = (x.a0 + x.a1) * (y.a0 + y.a1);
    return {t0 - dbl(t1), m - t0 - t1};
}

// Scalar multiple by an element of Fq.
inline Fq2 operator*(const Fq2 &x, const Fq &s) { return {x.a0 * s, x.a1 * s}; }

inline Fq2 sqr(const Fq2 &x)
{
    // (a0 + a1 u)^2 = a0^2 − 2 a1^2 + 2 a0 a1 u
    Fq p = x.a0 * x.a1;
    Fq t = (x.a0 - x.a1) * (x.a0 + dbl(x.a1)); // a0^2 + a0 a1 − 2 a1^2
    return {t - p, dbl(p)};
}

// x·u = −2 a1 + a0 u
inline Fq2 mulU(const Fq2 &x) { return {-dbl(x.a1), x.a0}; }
inline Fq2 conj(const Fq2 &x) { return {x.a0, -x.a1}; }

inline Fq2 inverse(const Fq2 &x)
{
    Fq norm = sqr(x.a0) + dbl(sqr(x.a1));
    Fq inv = inverse(norm);
    return {x.a0 * inv, -(x.a1 * inv)};
}

inline u64 zeroMask(const Fq2 &x) { return zeroMask(x.a0) & zeroMask(x.a1); }
inline bool isZero(const Fq2 &x) { return zeroMask(x) != 0; }
inline u64 equalMask(const Fq2 &x, const Fq2 &y) { return equalMask(x.a0, y.a0) & equalMask(x.a1, y.a1); }
inline bool operator==(const Fq2 &x, const Fq2 &y) { return equalMask(x, y) != 0; }
inline bool operator!=(const Fq2 &x, const Fq2 &y) { return !(x == y); }
inline Fq2 select(u64 mask, const Fq2 &x, const Fq2 &y)
{
    return {select(mask, x.a0, y.a0), select(mask, x.a1, y.a1)};
}

struct Fq4 {
    Fq2 a, b;

    static Fq4 zero() { return {Fq2::zero(), Fq2::zero()}; }
    static Fq4 one() { return {Fq2::one(), Fq2::zero()}; }
};

inline Fq4 operator+(const Fq4 &x, const Fq4 &y) { return {x.a + y.a, x.b + y.b}; }
inline Fq4 operator-(const Fq4 &x, const Fq4 &y) { return {x.a - y.a, x.b - y.b}; }
inline Fq4 operator-(const Fq4 &x) { return {-x.a, -x.b}; }
inline Fq4 dbl(const Fq4 &x) { return {dbl(x.a), dbl(x.b)}; }

inline Fq4 operator*(const Fq4 &x, const Fq4 &y)
{
    Fq2 t0 = x.a * y.a;
    Fq2 t1 = x.b * y.b;
    Fq2 m = (x.a + x.b) * (y.a + y.b);
    return {t0 + mulU(t1), m - t0 - t1};
}

inline Fq4 operator*(const Fq4 &x, const Fq2 &s) { return {x.a * s, x.b * s}; }

inline Fq4 sqr(const Fq4 &x)
{
    Fq2 t0 = sqr(x.a);
    Fq2 t1 = sqr(x.b);
    Fq2 m = sqr(x.a + x.b);
    return {t0 + mulU(t1), m - t0 - t1};
}

// x·v = b·u + a·v
inline Fq4 mulV(const Fq4 &x) { return {mulU(x.b), x.a}; }
inline Fq4 conj(const Fq4 &x) { return {x.a, -x.b}; }

inline Fq4 inverse(const Fq4 &x)
{
    Fq2 norm = sqr(x.a) - mulU(sqr(x.b));
    Fq2 inv = inverse(norm);
    return {x.a * inv, -(x.b * inv)};
}

inline u64 zeroMask(const Fq4 &x) { return zeroMask(x.a) & zeroMask(x.b); }
inline u64 equalMask(const Fq4 &x, const Fq4 &y) { return equalMask(x.a, y.a) & equalMask(x.b, y.b); }
inline Fq4 select(u64 mask, const Fq4 &x, const Fq4 &y)
{
    return {select(mask, x.a, y.a), select(mask, x.b, y.b)};
}

struct Fq12 {
    Fq4 a, b, c;

    static Fq12 zero() { return {Fq4::zero(), Fq4::zero(), Fq4::zero()}; }
    static Fq12 one() { return {Fq4::one(), Fq4::zero(), Fq4::zero()}; }
};

Fq12 operator*(const Fq12 &x, const Fq12 &y);
// Exact square for any element.
Fq12 sqr(const Fq12 &x);
// Square of an element of the cyclotomic subgroup (every reduced pairing value).
Fq12 cyclotomicSqr(const Fq12 &x);
Fq12 inverse(const Fq12 &x);
// a − b·w + c·w^2 with each coefficient conjugated in Fq4: x^(q^6), the
// inverse of a cyclotomic element.
Fq12 conj(const Fq12 &x);
// x^q through the Frobenius constants.
Fq12 frobenius(const Fq12 &x);

// Product of x with a line value l = (l0 + l1·v) + (l2·v)·w^2, li in Fq2.
Fq12 mulLine(const Fq12 &x, const Fq2 &l0, const Fq2 &l1, const Fq2 &l2);

inline u64 equalMask(const Fq12 &x, const Fq12 &y)
{
    return equalMask(x.a, y.a) & equalMask(x.b, y.b) & equalMask(x.c, y.c);
}
inline bool operator==(const Fq12 &x, const Fq12 &y) { return equalMask(x, y) != 0; }
inline bool operator!=(const Fq12 &x, const Fq12 &y) { return !(x == y); }
inline bool isZero(const Fq12 &x) { return (zeroMask(x.a) & zeroMask(x.b) & zeroMask(x.c)) != 0; }
inline Fq12 select(u64 mask, const Fq12 &x, const Fq12 &y)
{
    return {select(mask, x.a, y.a), select(mask, x.b, y.b), select(mask, x.c, y.c)};
}

// 384-byte encoding: c.b.a1, c.b.a0, c.a.a1, c.a.a0, then b, then a, each 32
// bytes big-endian (coefficients of the higher powers first).
void fq12ToBytes(const Fq12 &x, std::uint8_t out[384]);
// Inverse of the encoding; false when a coordinate is not below q.
bool fq12FromBytes(const std::uint8_t in[384], Fq12 &x);

} // namespace sm9
} // namespace kv

#endif
