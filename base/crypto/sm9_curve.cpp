// Point arithmetic on the SM9 curve and its twist (complete projective
// formulas for y^2 = x^3 + b), scalar multiplication, encodings and checks.
#include "crypto/sm9_curve.h"
#include "crypto/sm9_params.h"

namespace kv {
namespace sm9 {

namespace {

// 3b·x, the form in which the curve constant enters add and doublePoint; with b = 5 the factor is
// 15.
inline Fq mulB3(const Fq &x) { return x * params().b3; }
// 15u·x
inline Fq2 mulB3(const Fq2 &x) { return mulU(x) * params().b3; }
// The argument is unnamed and never read: its type alone picks the overload, so onCurve can pass a
// null pointer.
inline const Fq &curveB(const Fq *) { return params().b; }
inline const Fq2 &curveB(const Fq2 *) { return params().twistB; }

template <class F> inline F fieldOne();
template <> inline Fq fieldOne<Fq>() { return Fq::one(); }
template <> inline Fq2 fieldOne<Fq2>() { return Fq2::one(); }

template <class F> inline F fieldZero();
template <> inline Fq fieldZero<Fq>() { return Fq::zero(); }
template <> inline Fq2 fieldZero<Fq2>() { return Fq2::zero(); }

// Applies one mask to all three coordinates; lookup relies on a zero mask keeping a and an
// all-ones mask taking b.
template <class F> inline Point<F> selectPoint(u64 mask, const Point<F> &a, const Point<F> &b)
{
    return {select(mask, a.x, b.x), select(mask, a.y, b.y), select(mask, a.z, b.z)};
}

} // namespace

template <class F> Point<F> infinity() { return {fieldZero<F>(), fieldOne<F>(), fieldZero<F>()}; }

template <class F> Point<F> fromAffine(const Affine<F> &p) { return {p.x, p.y, fieldOne<F>()}; }

// Runs the same steps for every pair of inputs, with no test for equal points or infinity. Adding
// (0 : 1 : 0) to (X : Y : Z) gives t1 = Y, t3 = X, t4 = Z and the result (XY : Y² : YZ), the same
// point scaled by Y.
template <class F> Point<F> add(const Point<F> &p, const Point<F> &q)
{
    F t0 = p.x * q.x;
    F t1 = p.y * q.y;
    F t2 = p.z * q.z;
    F t3 = (p.x + p.y) * (q.x + q.y);
    F t4 = t0 + t1;
    // Each cross term costs one product: (X1 + Y1)(X2 + Y2) less X1·X2 and Y1·Y2 leaves X1·Y2 +
    // X2·Y1. The YZ term in t4 and the XZ term in y3 are formed the same way.
    t3 = t3 - t4;
    t4 = (p.y + p.z) * (q.y + q.z);
    F x3 = t1 + t2;
    t4 = t4 - x3;
    x3 = (p.x + p.z) * (q.x + q.z);
    F y3 = t0 + t2;
    y3 = x3 - y3;
    x3 = t0 + t0;
    t0 = x3 + t0;
    t2 = mulB3(t2);
    F z3 = t1 + t2;
    t1 = t1 - t2;
    y3 = mulB3(y3);
    x3 = t4 * y3;
    t2 = t3 * t1;
    x3 = t2 - x3;
    y3 = y3 * t0;
    t1 = t1 * z3;
    y3 = t1 + y3;
    t0 = t0 * t3;
    z3 = z3 * t4;
    z3 = z3 + t0;
    return {x3, y3, z3};
}

// Also holds at infinity: (0 : 1 : 0) gives t0 = 1 and t2 = 0, hence (0 : 1 : 0) again, so
// multiply can double its accumulator before the first non-zero window.
template <class F> Point<F> doublePoint(const Point<F> &p)
{
    F t0 = sqr(p.y);
    F z3 = dbl(dbl(dbl(t0)));
    F t1 = p.y * p.z;
    F t2 = mulB3(sqr(p.z));
    F x3 = t2 * z3;
    F y3 = t0 + t2;
    z3 = t1 * z3;
    t1 = dbl(t2);
    t2 = t1 + t2;
    t0 = t0 - t2;
    y3 = t0 * y3;
    y3 = x3 + y3;
    t1 = p.x * p.y;
    x3 = dbl(t0 * t1);
    return {x3, y3, z3};
}

template <class F> Point<F> negate(const Point<F> &p) { return {p.x, -p.y, p.z}; }

template <class F> bool isInfinity(const Point<F> &p) { return isZero(p.z); }

// Cross-multiplies instead of inverting, since equal points may differ by a common factor.
// Infinity against a finite point passes the x test as 0 = 0 but fails the y test, where Z would
// have to be 0.
template <class F> bool samePoint(const Point<F> &p, const Point<F> &q)
{
    // Both comparisons always run: the points may be secret.
    return (p.x * q.z == q.x * p.z) & (p.y * q.z == q.y * p.z);
}

template <class F> Affine<F> toAffine(const Point<F> &p)
{
    F inv = inverse(p.z);
    return {p.x * inv, p.y * inv};
}

template <class F> bool onCurve(const Affine<F> &p)
{
    return sqr(p.y) == sqr(p.x) * p.x + curveB(static_cast<const F *>(nullptr));
}

// Entry index of table (16 entries) chosen by a masked scan.
template <class F> inline Point<F> lookup(const Point<F> *table, u64 index)
{
    Point<F> entry = table[0];
    for (u64 i = 1; i < 16; ++i) {
        u64 diff = i ^ index;
        // All ones when i equals index, else zero. For i = 5 and index = 3, diff is 6, 0 - 6 has
        // its top bit set, and 1 - 1 = 0 keeps the entry; for diff = 0 the shift yields 0, and 0 -
        // 1 wraps to all ones.
        u64 mask = ((diff | (0 - diff)) >> 63) - 1;
        entry = selectPoint(mask, entry, table[i]);
    }
    return entry;
}

// Nibble 0 is the lowest four bits of w[0]; nibble 17 is bits 4 to 7 of w[1].
inline u64 nibbleOf(const Limbs &k, int nibble) { return (k.w[nibble / 16] >> ((nibble % 16) * 4)) & 0xF; }

// j·16^i·G for i < 64 and j < 16.
template <class F> struct FixedBase {
    Point<F> entries[64][16];

    explicit FixedBase(const Affine<F> &g)
    {
        Point<F> base = fromAffine(g);
        for (int i = 0; i < 64; ++i) {
            entries[i][0] = infinity<F>();
            for (int j = 1; j < 16; ++j)
                entries[i][j] = add(entries[i][j - 1], base);
            // Four doublings take base from 16^i·G to 16^(i+1)·G, the unit of the next row.
            for (int d = 0; d < 4; ++d)
                base = doublePoint(base);
        }
    }

    // Adds one entry per nibble, including infinity for a zero nibble, so the work does not depend
    // on k. For k = 0x23, row 0 gives 3G and row 1 gives 2·16·G, together 35G.
    Point<F> multiply(const Limbs &k) const
    {
        Point<F> r = infinity<F>();
        for (int i = 0; i < 64; ++i)
            r = add(r, lookup(entries[i], nibbleOf(k, i)));
        return r;
    }
};

template <class F> Point<F> multiply(const Point<F> &p, const Limbs &k, int bits)
{
    // Fixed 4-bit windows; the table entry is read with a masked scan.
    Point<F> table[16];
    table[0] = infinity<F>();
    table[1] = p;
    for (int i = 2; i < 16; ++i)
        table[i] = (i % 2 == 0) ? doublePoint(table[i / 2]) : add(table[i - 1], p);

    Point<F> r = infinity<F>();
    // Rounds up to whole windows, highest first: 256 bits take 64 windows and 130 bits take 33.
    // For k = 0x23 the accumulator reaches 2P, is doubled four times to 32P, then gains 3P.
    for (int nibble = (bits + 3) / 4 - 1; nibble >= 0; --nibble) {
        for (int d = 0; d < 4; ++d)
            r = doublePoint(r);
        r = add(r, lookup(table, nibbleOf(k, nibble)));
    }
    return r;
}

G1 multiplyP1(const Limbs &k)
{
    // Built on the first call, with initialization guarded by the language against concurrent
    // callers, and never freed, so it stays usable during program exit.
    static const FixedBase<Fq> *table = new FixedBase<Fq>(params().p1);
    return table->multiply(k);
}

G2 multiplyP2(const Limbs &k)
{
    static const FixedBase<Fq2> *table = new FixedBase<Fq2>(params().p2);
    return table->multiply(k);
}

// The template bodies live in this source file, so other files can link only to the instantiations
// listed here; a new field type needs its own set.
template Point<Fq> infinity<Fq>();
template Point<Fq2> infinity<Fq2>();
template Point<Fq> fromAffine(const Affine<Fq> &);
template Point<Fq2> fromAffine(const Affine<Fq2> &);
template Point<Fq> add(const Point<Fq> &, const Point<Fq> &);
template Point<Fq2> add(const Point<Fq2> &, const Point<Fq2> &);
template Point<Fq> doublePoint(const Point<Fq> &);
template Point<Fq2> doublePoint(const Point<Fq2> &);
template Point<Fq> negate(const Point<Fq> &);
template Point<Fq2> negate(const Point<Fq2> &);
template bool isInfinity(const Point<Fq> &);
template bool isInfinity(const Point<Fq2> &);
template bool samePoint(const Point<Fq> &, const Point<Fq> &);
template bool samePoint(const Point<Fq2> &, const Point<Fq2> &);
template Affine<Fq> toAffine(const Point<Fq> &);
template Affine<Fq2> toAffine(const Point<Fq2> &);
template bool onCurve(const Affine<Fq> &);
template bool onCurve(const Affine<Fq2> &);
template Point<Fq> multiply(const Point<Fq> &, const Limbs &, int);
template Point<Fq2> multiply(const Point<Fq2> &, const Limbs &, int);

G2Affine twistFrobenius(const G2Affine &p)
{
    const Params &par = params();
    return {conj(p.x) * par.twistFrobX, conj(p.y) * par.twistFrobY};
}

bool hasOrderN(const G2 &p)
{
    const Params &par = params();
    bool finite = !isInfinity(p);
    G2Affine a = toAffine(p);
    G2Affine pi = twistFrobenius(a);
    // The scalar is short and public, so 33 windows replace the 64 of a secret one.
    Point<Fq2> lambdaP = multiply(fromAffine(a), par.sixTSquared, 130);
    bool eigen = samePoint(fromAffine(pi), lambdaP);
    // Joined with & so that both tests count without a branch. A point at infinity is refused by
    // finite, whatever its affine form came out as.
    return declassify(finite & eigen);
}

void g1ToBytes(const G1 &p, std::uint8_t out[64])
{
    G1Affine a = toAffine(p);
    fqToBytes(a.x, out);
    fqToBytes(a.y, out + 32);
}

// Writes the a1 half of each coordinate first; g2OnTwistFromBytes must read in the same order.
void g2ToBytes(const G2 &p, std::uint8_t out[128])
{
    G2Affine a = toAffine(p);
    fqToBytes(a.x.a1, out);
    fqToBytes(a.x.a0, out + 32);
    fqToBytes(a.y.a1, out + 64);
    fqToBytes(a.y.a0, out + 96);
}

bool g1FromBytes(const std::uint8_t in[64], G1Affine &p)
{
    // E(Fq) has prime order N, so every affine point on the curve is in G1;
    // the point at infinity has no affine encoding.
    G1Affine a;
    if (!fqFromBytes(in, a.x) || !fqFromBytes(in + 32, a.y) || !declassify(onCurve(a)))
        return false;
    p = a;
    return true;
}

bool g2OnTwistFromBytes(const std::uint8_t in[128], G2Affine &p)
{
    G2Affine a;
    if (!fqFromBytes(in, a.x.a1) || !fqFromBytes(in + 32, a.x.a0) || !fqFromBytes(in + 64, a.y.a1) ||
        !fqFromBytes(in + 96, a.y.a0) || !declassify(onCurve(a)))
        return false;
    p = a;
    return true;
}

bool g2FromBytes(const std::uint8_t in[128], G2Affine &p)
{
    G2Affine a;
    // Unlike for G1, the curve equation is not enough here: the twist also has points outside the
    // subgroup of order N.
    if (!g2OnTwistFromBytes(in, a) || !hasOrderN(fromAffine(a)))
        return false;
    p = a;
    return true;
}

} // namespace sm9
} // namespace kv
