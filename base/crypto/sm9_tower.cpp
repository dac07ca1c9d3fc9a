// Fq12 arithmetic of the SM9 tower: products, squarings, inversion, the
// q-power Frobenius map and the byte encoding.
#include "crypto/sm9_tower.h"
#include "crypto/sm9_params.h"

namespace kv {
namespace sm9 {

Fq12 operator*(const Fq12 &x, const Fq12 &y)
{
    // Karatsuba over the three coefficients, w^3 = v.
    Fq4 v0 = x.a * y.a;
    Fq4 v1 = x.b * y.b;
    Fq4 v2 = x.c * y.c;
    Fq12 z;
    z.a = v0 + mulV((x.b + x.c) * (y.b + y.c) - v1 - v2);
    z.b = (x.a + x.b) * (y.a + y.b) - v0 - v1 + mulV(v2);
    z.c = (x.a + x.c) * (y.a + y.c) - v0 - v2 + v1;
    return z;
}

Fq12 sqr(const Fq12 &x)
{
    // Chung-Hasan SQR2.
    Fq4 s0 = sqr(x.a);
    Fq4 s1 = dbl(x.b * x.c);
    Fq4 s2 = sqr(x.c);
    Fq4 s3 = dbl(x.a * x.b);
    Fq4 s4 = sqr(x.a + x.b + x.c);
    Fq12 z;
    z.a = s0 + mulV(s1);
    z.b = s3 + mulV(s2);
    z.c = s4 - s0 - s1 - s2 - s3;
    return z;
}

Fq12 cyclotomicSqr(const Fq12 &x)
{
    // Granger-Scott: three Fq4 squarings. With conj(α + β·v) = α − β·v the
    // doubled conjugates fold into the sums, so no negation is spelled out:
    //   z.a = 3·a^2 − 2·conj(a), z.b = 3·v·c^2 + 2·conj(b), z.c = 3·b^2 − 2·conj(c).
    Fq4 a2 = sqr(x.a);
    Fq4 b2 = sqr(x.b);
    Fq4 vc2 = mulV(sqr(x.c));
    Fq4 a3 = dbl(a2) + a2;
    Fq4 b3 = dbl(b2) + b2;
    Fq4 vc3 = dbl(vc2) + vc2;
    Fq12 z;
    z.a = {a3.a - dbl(x.a.a), a3.b + dbl(x.a.b)};
    z.b = {vc3.a + dbl(x.b.a), vc3.b - dbl(x.b.b)};
    z.c = {b3.a - dbl(x.c.a), b3.b + dbl(x.c.b)};
    return z;
}

Fq12 inverse(const Fq12 &x)
{
    Fq4 a0 = sqr(x.a) - mulV(x.b * x.c);
    Fq4 a1 = mulV(sqr(x.c)) - x.a * x.b;
    Fq4 a2 = sqr(x.b) - x.a * x.c;
    Fq4 f = x.a * a0 + mulV(x.b * a2) + mulV(x.c * a1);
    Fq4 inv = inverse(f);
    return {a0 * inv, a1 * inv, a2 * inv};
}

Fq12 conj(const Fq12 &x) { return {conj(x.a), -conj(x.b), conj(x.c)}; }

namespace {

// (α + β·v)^q = conj(α) + conj(β)·X^3·v
inline Fq4 frobenius4(const Fq4 &x, const Fq2 &x3) { return {conj(x.a), conj(x.b) * x3}; }

} // namespace

Fq12 frobenius(const Fq12 &x)
{
    const Params &p = params();
    Fq12 z;
    z.a = frobenius4(x.a, p.frob3);
    z.b = frobenius4(x.b, p.frob3) * p.frob1;
    z.c = frobenius4(x.c, p.frob3) * p.frob2;
    return z;
}

namespace {

// x·(l·v) for x in Fq4 and l in Fq2: (α + β v)·l v = β·l·u + α·l·v
inline Fq4 mulByVTerm(const Fq4 &x, const Fq2 &l) { return {mulU(x.b * l), x.a * l}; }

} // namespace

Fq12 mulLine(const Fq12 &x, const Fq2 &l0, const Fq2 &l1, const Fq2 &l2)
{
    // The line is la + (l2·v)·w^2 with la = l0 + l1·v. The w^2 coefficient
    // x.c·la + x.a·l2·v comes from one Karatsuba product, (x.a + x.c)·(la + l2·v),
    // less the two products the other coefficients need anyway: 13 Fq2
    // products instead of 15.
    Fq4 la{l0, l1};
    Fq4 aLa = x.a * la;
    Fq4 bLa = x.b * la;
    Fq4 bL2 = mulByVTerm(x.b, l2);
    Fq4 cL2 = mulByVTerm(x.c, l2);
    Fq4 sum = (x.a + x.c) * Fq4{l0, l1 + l2};
    Fq12 z;
    z.a = aLa + mulV(bL2);
    z.b = bLa + mulV(cL2);
    z.c = sum - aLa - cL2;
    return z;
}

namespace {

// The twelve Fq coordinates in encoding order.
inline void coordinates(Fq12 &x, Fq *out[12])
{
    Fq4 *parts[3] = {&x.c, &x.b, &x.a};
    for (int i = 0; i < 3; ++i) {
        out[4 * i + 0] = &parts[i]->b.a1;
        out[4 * i + 1] = &parts[i]->b.a0;
        out[4 * i + 2] = &parts[i]->a.a1;
        out[4 * i + 3] = &parts[i]->a.a0;
    }
}

} // namespace

void fq12ToBytes(const Fq12 &x, std::uint8_t out[384])
{
    Fq12 copy = x;
    Fq *coords[12];
    coordinates(copy, coords);
    for (int i = 0; i < 12; ++i)
        fqToBytes(*coords[i], out + 32 * i);
}

bool fq12FromBytes(const std::uint8_t in[384], Fq12 &x)
{
    Fq12 r = Fq12::zero();
    Fq *coords[12];
    coordinates(r, coords);
    for (int i = 0; i < 12; ++i) {
        if (!fqFromBytes(in + 32 * i, *coords[i]))
            return false;
    }
    x = r;
    return true;
}

} // namespace sm9
} // namespace kv
