// Points of the SM9 curve E: y^2 = x^3 + 5 over Fq (group G1) and of its
// sextic twist E': y^2 = x^3 + 5u over Fq2 (group G2).
//
// Arithmetic uses homogeneous projective coordinates (x = X/Z, y = Y/Z) and
// the complete addition formulas for a = 0 curves of odd order: one formula
// covers doubling, inverses and the point at infinity (0 : 1 : 0), so scalar
// multiplication runs without branches on the scalar or the points.
#ifndef KV_CRYPTO_SM9_CURVE_H
#define KV_CRYPTO_SM9_CURVE_H

#include "crypto/sm9_tower.h"

namespace kv {
namespace sm9 {

template <class F> struct Point {
    F x, y, z;
};

template <class F> struct Affine {
    F x, y;
};

using G1 = Point<Fq>;
using G2 = Point<Fq2>;
using G1Affine = Affine<Fq>;
using G2Affine = Affine<Fq2>;

// Point operations, instantiated for Fq and Fq2 in sm9_curve.cpp.
template <class F> Point<F> infinity();
template <class F> Point<F> fromAffine(const Affine<F> &p);
template <class F> Point<F> add(const Point<F> &p, const Point<F> &q);
template <class F> Point<F> doublePoint(const Point<F> &p);
template <class F> Point<F> negate(const Point<F> &p);
template <class F> bool isInfinity(const Point<F> &p);
template <class F> bool samePoint(const Point<F> &p, const Point<F> &q);
// Affine coordinates; the point must not be at infinity.
template <class F> Affine<F> toAffine(const Point<F> &p);
// y^2 = x^3 + b for affine coordinates.
template <class F> bool onCurve(const Affine<F> &p);
// [k]p for a scalar k < 2^bits given as plain limbs, constant time in k and
// p (bits is public: 256 for secret scalars).
template <class F> Point<F> multiply(const Point<F> &p, const Limbs &k, int bits = 256);
// [k]P1 and [k]P2 through tables of the generators built once: 64 additions
// and no doublings, constant time in k.
G1 multiplyP1(const Limbs &k);
G2 multiplyP2(const Limbs &k);

// The twist Frobenius π(x, y) = (conj(x)·X^−2, conj(y)·X^−3) on affine points.
G2Affine twistFrobenius(const G2Affine &p);

// Encodings: G1 as x ‖ y (64 bytes); G2 as x1 ‖ x0 ‖ y1 ‖ y0 (128 bytes).
void g1ToBytes(const G1 &p, std::uint8_t out[64]);
void g2ToBytes(const G2 &p, std::uint8_t out[128]);

// Decoding with the full check: coordinates below q, on the curve, not at
// infinity, and for G2 of order N. False leaves the output untouched.
bool g1FromBytes(const std::uint8_t in[64], G1Affine &p);
bool g2FromBytes(const std::uint8_t in[128], G2Affine &p);
// Decoding that only checks the coordinates and the curve equation (G2).
bool g2OnTwistFromBytes(const std::uint8_t in[128], G2Affine &p);

// p is a finite point of G2, the subgroup of order N: π(p) = [6t^2]p. π
// satisfies π^2 − tr·π + q = 0 with tr = 6t^2 + 1, so a point with
// π(p) = [6t^2]p has [N]p = [q − 6t^2]p = 0; N is prime to the cofactor.
bool hasOrderN(const G2 &p);

} // namespace sm9
} // namespace kv

#endif
