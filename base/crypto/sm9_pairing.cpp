// R-ate pairing on the SM9 curve.
#include "crypto/sm9_pairing.h"
#include "crypto/sm9_params.h"

namespace kv {
namespace sm9 {

namespace {

// Twist point in Jacobian coordinates (x = X/Z^2, y = Y/Z^3) for the Miller loop.
struct Jacobian {
    Fq2 x, y, z;
};

// Line value (l0 + l1·v) + (l2·v)·w^2, the sparse shape every line takes.
struct Line {
    Fq2 l0, l1, l2;
};

// T = 2T; the tangent at the old T evaluated at p, scaled by 2·Y·Z^3.
inline Line doubleStep(Jacobian &t, const Fq &xp, const Fq &yp)
{
    Fq2 a = sqr(t.x);
    Fq2 b = sqr(t.y);
    Fq2 c = sqr(b);
    Fq2 d = dbl(sqr(t.x + b) - a - c);
    Fq2 e = dbl(a) + a;
    Fq2 f = sqr(e);
    Fq2 zz = sqr(t.z);
    Fq2 z3 = dbl(t.y * t.z);

    Line l;
    l.l0 = mulU(z3 * zz) * yp;
    l.l1 = e * t.x - dbl(b);
    l.l2 = -((e * zz) * xp);

    t.x = f - dbl(d);
    t.y = e * (d - t.x) - dbl(dbl(dbl(c)));
    t.z = z3;
    return l;
}

// T = T + Q for affine Q; the line through T and Q evaluated at p, scaled by 2·Z·H.
inline Line addStep(Jacobian &t, const G2Affine &q, const Fq &xp, const Fq &yp)
{
    Fq2 z1z1 = sqr(t.z);
    Fq2 u2 = q.x * z1z1;
    Fq2 s2 = q.y * t.z * z1z1;
    Fq2 h = u2 - t.x;
    Fq2 hh = sqr(h);
    Fq2 i = dbl(dbl(hh));
    Fq2 j = h * i;
    Fq2 r = dbl(s2 - t.y);
    Fq2 v = t.x * i;
    Fq2 z3 = sqr(t.z + h) - z1z1 - hh;

    Line l;
    l.l0 = mulU(z3) * yp;
    l.l1 = r * q.x - q.y * z3;
    l.l2 = -(r * xp);

    Fq2 x3 = sqr(r) - j - dbl(v);
    t.y = r * (v - x3) - dbl(t.y * j);
    t.x = x3;
    t.z = z3;
    return l;
}

// A public exponent in non-adjacent form: digits in {−1, 0, 1}, least
// significant first, no two adjacent digits nonzero. Each nonzero digit
// costs a multiplication (by the value or, for −1, by its inverse), so the
// sparser form saves work in the Miller loop and the powers by t.
struct SignedDigits {
    signed char d[80];
    int len;
};

SignedDigits nonAdjacentForm(u128 n)
{
    SignedDigits r{};
    while (n != 0) {
        signed char digit = 0;
        if (n & 1) {
            digit = (n & 3) == 1 ? 1 : -1;
            n = digit == 1 ? n - 1 : n + 1;
        }
        r.d[r.len++] = digit;
        n >>= 1;
    }
    return r;
}

// The loop parameter 6t + 2 (66 bits).
const SignedDigits &loopParameter()
{
    static const SignedDigits n = nonAdjacentForm(static_cast<u128>(params().t.w[0]) * 6 + 2);
    return n;
}

// f^t for f in the cyclotomic subgroup (t public), where conj(f) is the
// inverse of f.
Fq12 powT(const Fq12 &f)
{
    static const SignedDigits t = nonAdjacentForm(params().t.w[0]);
    const Fq12 fInverse = conj(f);
    Fq12 r = f; // the top digit is 1
    for (int i = t.len - 2; i >= 0; --i) {
        r = cyclotomicSqr(r);
        if (t.d[i] == 1)
            r = r * f;
        else if (t.d[i] == -1)
            r = r * fInverse;
    }
    return r;
}

inline Fq12 powMinusT(const Fq12 &f) { return conj(powT(f)); }

} // namespace

Fq12 millerLoop(const G2Affine &q, const G1Affine &p)
{
    const SignedDigits &n = loopParameter();
    G2Affine minusQ = q;
    minusQ.y = -minusQ.y;
    Jacobian t{q.x, q.y, Fq2::one()};
    Fq12 f = Fq12::one();
    for (int i = n.len - 2; i >= 0; --i) {
        f = sqr(f);
        Line l = doubleStep(t, p.x, p.y);
        f = mulLine(f, l.l0, l.l1, l.l2);
        if (n.d[i] != 0) {
            l = addStep(t, n.d[i] == 1 ? q : minusQ, p.x, p.y);
            f = mulLine(f, l.l0, l.l1, l.l2);
        }
    }
    G2Affine k1 = twistFrobenius(q);
    Line l = addStep(t, k1, p.x, p.y);
    f = mulLine(f, l.l0, l.l1, l.l2);
    G2Affine k2 = twistFrobenius(k1);
    k2.y = -k2.y;
    l = addStep(t, k2, p.x, p.y);
    return mulLine(f, l.l0, l.l1, l.l2);
}

Fq12 finalExponentiation(const Fq12 &in)
{
    // Easy part: f^((q^6 − 1)(q^2 + 1)) lands in the cyclotomic subgroup.
    Fq12 f = conj(in) * inverse(in);
    f = frobenius(frobenius(f)) * f;

    // Hard part, f^((q^4 − q^2 + 1)/N), through three powers by t.
    Fq12 t0 = frobenius(f);
    Fq12 x0 = frobenius(t0);
    Fq12 x1 = f * t0;
    x0 = frobenius(x0 * x1);

    x1 = conj(f);
    Fq12 x4 = powMinusT(f);
    Fq12 x3 = frobenius(x4);

    Fq12 x2 = powMinusT(x4);
    Fq12 x5 = conj(x2);
    t0 = powMinusT(x2);

    x2 = frobenius(x2);
    x4 = x4 * conj(x2);
    x2 = frobenius(x2);

    f = frobenius(t0);
    t0 = t0 * f;
    t0 = cyclotomicSqr(t0);
    t0 = t0 * x4;
    t0 = t0 * x5;

    f = x3 * x5;
    f = f * t0;
    t0 = t0 * x2;
    f = cyclotomicSqr(f);
    f = f * t0;
    f = cyclotomicSqr(f);

    t0 = f * x1;
    f = f * x0;
    t0 = cyclotomicSqr(t0);
    return t0 * f;
}

bool pairing(const G2Affine &q, const G1Affine &p, Fq12 &out)
{
    Fq12 f = millerLoop(q, p);
    u64 zero = zeroMask(f.a) & zeroMask(f.b) & zeroMask(f.c);
    out = finalExponentiation(f);
    return zero == 0;
}

bool isMember(const Fq12 &r)
{
    // Cyclotomic subgroup: r^(q^4) · r = r^(q^2); only there are the
    // cyclotomic squarings of powT exact, so both tests must hold. Computed
    // without branches: r may be derived from a secret key.
    u64 nonZero = ~(zeroMask(r.a) & zeroMask(r.b) & zeroMask(r.c));
    Fq12 r2 = frobenius(frobenius(r));
    u64 cyclotomic = equalMask(frobenius(frobenius(r2)) * r, r2);
    Fq12 s = powT(powT(r));
    Fq12 s2 = cyclotomicSqr(s);
    Fq12 s6 = cyclotomicSqr(s2 * s); // s^6
    return (nonZero & cyclotomic & equalMask(frobenius(r), s6)) != 0;
}

Fq12 gtPow(const Fq12 &g, const Limbs &k)
{
    Fq12 table[16];
    table[0] = Fq12::one();
    table[1] = g;
    for (int i = 2; i < 16; ++i)
        table[i] = (i % 2 == 0) ? cyclotomicSqr(table[i / 2]) : table[i - 1] * g;

    Fq12 r = Fq12::one();
    for (int nibble = 63; nibble >= 0; --nibble) {
        for (int d = 0; d < 4; ++d)
            r = cyclotomicSqr(r);
        u64 index = (k.w[nibble / 16] >> ((nibble % 16) * 4)) & 0xF;
        Fq12 entry = table[0];
        for (u64 i = 1; i < 16; ++i) {
            u64 diff = i ^ index;
            u64 mask = ((diff | (0 - diff)) >> 63) - 1;
            entry = select(mask, entry, table[i]);
        }
        r = r * entry;
    }
    return r;
}

} // namespace sm9
} // namespace kv
