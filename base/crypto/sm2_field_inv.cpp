// Inversions of the SM2 prime and order fields by a constant-time binary
// GCD (Bernstein and Yang's division steps).
//
// Each division step looks at the low bit of g and the sign of delta only:
//   delta > 0 and g odd:  (delta, f, g) = (1 - delta, g, (g - f) / 2)
//   g odd:                (delta, f, g) = (1 + delta, f, (g + f) / 2)
//   g even:               (delta, f, g) = (1 + delta, f, g / 2)
// Starting from f = M (odd), g = x and delta = 1/2, at most 590 steps bring g
// to 0 and f to +-1 for any x below 2^256. The steps run in batches of 62 on
// the low words alone; each batch yields a 2x2 matrix that is applied to the
// full f and g and to the coefficients d and e that keep f = d·x and g = e·x
// modulo M. Every batch runs the same instructions whatever the values: no
// branch or memory index depends on x.
//
// Numbers are held in five signed 62-bit limbs: value = sum v[i]·2^(62i),
// v[0..3] in [0, 2^62), v[4] carrying the sign.
#include "crypto/sm2_field.h"

#include "kvbase/kv_common.h"

namespace kv::crypto {
namespace {

using u64 = uint64_t;
using i64 = int64_t;
using i128 = __int128;

constexpr u64 kMask62 = (1ull << 62) - 1;
constexpr int kBatchSteps = 62;
constexpr int kBatches = 10; // 620 steps, above the 590 that 256-bit inputs need

struct Signed62 {
    i64 v[5];
};

Signed62 ToSigned62(const u64 (&a)[4])
{
    return Signed62{{static_cast<i64>(a[0] & kMask62), static_cast<i64>((a[0] >> 62 | a[1] << 2) & kMask62),
                     static_cast<i64>((a[1] >> 60 | a[2] << 4) & kMask62),
                     static_cast<i64>((a[2] >> 58 | a[3] << 6) & kMask62), static_cast<i64>(a[3] >> 56)}};
}

// For a value in [0, 2^256).
void FromSigned62(MontField<4>::Elem &r, const Signed62 &a)
{
    const u64 *v = reinterpret_cast<const u64 *>(a.v);
    r[0] = v[0] | v[1] << 62;
    r[1] = v[1] >> 2 | v[2] << 60;
    r[2] = v[2] >> 4 | v[3] << 58;
    r[3] = v[3] >> 6 | v[4] << 56;
}

// The modulus in limbs and M^-1 mod 2^62.
struct Modulus62 {
    Signed62 m;
    u64 inv62;
};

Modulus62 MakeModulus62(const MontModulus<4> &mod)
{
    Modulus62 out{ToSigned62(mod.p), 0};
    u64 x = mod.p[0]; // right in three bits for any odd modulus
    for (int i = 0; i < 5; ++i)
        x *= 2 - mod.p[0] * x;
    out.inv62 = x & kMask62;
    return out;
}

struct Matrix {
    i64 u, v, q, r;
};

// 62 division steps on the low words of f and g; delta is held doubled (so
// 1/2 is 1). Returns the new doubled delta and the batch's matrix t:
// 2^62·(f', g') = (u·f + v·g, q·f + r·g).
i64 DivSteps(i64 delta2, u64 f, u64 g, Matrix &t)
{
    u64 u = 1, v = 0, q = 0, r = 1;
    u64 d = static_cast<u64>(delta2);
    for (int i = 0; i < kBatchSteps; ++i) {
        u64 positive = 0 - ((0 - d) >> 63);
        u64 odd = 0 - (g & 1);
        u64 swap = positive & odd;
        // What g, q and r gain when g is odd: f, u and v, negated when delta
        // is positive. Computed before f, u and v change.
        u64 addF = ((f ^ positive) - positive) & odd;
        u64 addU = ((u ^ positive) - positive) & odd;
        u64 addV = ((v ^ positive) - positive) & odd;
        // On a swap f, u and v take the old g, q and r.
        f ^= (f ^ g) & swap;
        u ^= (u ^ q) & swap;
        v ^= (v ^ r) & swap;
        g = (g + addF) >> 1;
        q += addU;
        r += addV;
        u <<= 1;
        v <<= 1;
        d = 2 + ((d ^ swap) - swap);
    }
    t = Matrix{static_cast<i64>(u), static_cast<i64>(v), static_cast<i64>(q), static_cast<i64>(r)};
    return static_cast<i64>(d);
}

// (f, g) = (u·f + v·g, q·f + r·g) / 2^62, exact by construction.
void UpdateFg(Signed62 &f, Signed62 &g, const Matrix &t)
{
    i128 cf = static_cast<i128>(t.u) * f.v[0] + static_cast<i128>(t.v) * g.v[0];
    i128 cg = static_cast<i128>(t.q) * f.v[0] + static_cast<i128>(t.r) * g.v[0];
    cf >>= 62;
    cg >>= 62;
    for (int i = 1; i < 5; ++i) {
        cf += static_cast<i128>(t.u) * f.v[i] + static_cast<i128>(t.v) * g.v[i];
        cg += static_cast<i128>(t.q) * f.v[i] + static_cast<i128>(t.r) * g.v[i];
        f.v[i - 1] = static_cast<i64>(static_cast<u64>(cf) & kMask62);
        g.v[i - 1] = static_cast<i64>(static_cast<u64>(cg) & kMask62);
        cf >>= 62;
        cg >>= 62;
    }
    f.v[4] = static_cast<i64>(cf);
    g.v[4] = static_cast<i64>(cg);
}

// a = a - M when a >= M; a in (-M, 2M) with normalised limbs.
void SubtractIfNotBelow(Signed62 &a, const Signed62 &m)
{
    Signed62 t;
    i64 c = 0;
    for (int i = 0; i < 4; ++i) {
        c += a.v[i] - m.v[i];
        t.v[i] = static_cast<i64>(static_cast<u64>(c) & kMask62);
        c >>= 62;
    }
    t.v[4] = a.v[4] - m.v[4] + c;
    u64 keep = static_cast<u64>(t.v[4] >> 63); // a - M negative: keep a
    for (int i = 0; i < 5; ++i)
        a.v[i] = static_cast<i64>((static_cast<u64>(a.v[i]) & keep) | (static_cast<u64>(t.v[i]) & ~keep));
}

// (d, e) = (u·d + v·e, q·d + r·e) / 2^62 modulo M: a multiple of M below
// 2^62·M makes each sum divisible by 2^62. With d and e in (-M, M) and
// |u| + |v|, |q| + |r| at most 2^62 the quotients lie in (-M, 2M), and one
// conditional subtraction brings them back to (-M, M).
void UpdateDe(Signed62 &d, Signed62 &e, const Matrix &t, const Modulus62 &mod)
{
    const i64 *m = mod.m.v;
    i128 cd = static_cast<i128>(t.u) * d.v[0] + static_cast<i128>(t.v) * e.v[0];
    i128 ce = static_cast<i128>(t.q) * d.v[0] + static_cast<i128>(t.r) * e.v[0];
    u64 md = (0 - static_cast<u64>(cd) * mod.inv62) & kMask62;
    u64 me = (0 - static_cast<u64>(ce) * mod.inv62) & kMask62;
    cd += static_cast<i128>(md) * m[0];
    ce += static_cast<i128>(me) * m[0];
    cd >>= 62;
    ce >>= 62;
    for (int i = 1; i < 5; ++i) {
        cd +=
            static_cast<i128>(t.u) * d.v[i] + static_cast<i128>(t.v) * e.v[i] + static_cast<i128>(md) * m[i];
        ce +=
            static_cast<i128>(t.q) * d.v[i] + static_cast<i128>(t.r) * e.v[i] + static_cast<i128>(me) * m[i];
        d.v[i - 1] = static_cast<i64>(static_cast<u64>(cd) & kMask62);
        e.v[i - 1] = static_cast<i64>(static_cast<u64>(ce) & kMask62);
        cd >>= 62;
        ce >>= 62;
    }
    d.v[4] = static_cast<i64>(cd);
    e.v[4] = static_cast<i64>(ce);
    SubtractIfNotBelow(d, mod.m);
    SubtractIfNotBelow(e, mod.m);
}

// a = mask ? -a : a, limbs normalised again.
void NegateIf(Signed62 &a, u64 mask)
{
    i64 c = 0;
    for (int i = 0; i < 4; ++i) {
        c += static_cast<i64>((static_cast<u64>(a.v[i]) ^ mask) - mask);
        a.v[i] = static_cast<i64>(static_cast<u64>(c) & kMask62);
        c >>= 62;
    }
    a.v[4] = static_cast<i64>((static_cast<u64>(a.v[4]) ^ mask) - mask) + c;
}

// a = a + M when a is negative.
void AddIfNegative(Signed62 &a, const Signed62 &m)
{
    u64 negative = static_cast<u64>(a.v[4] >> 63);
    i64 c = 0;
    for (int i = 0; i < 4; ++i) {
        c += a.v[i] + static_cast<i64>(static_cast<u64>(m.v[i]) & negative);
        a.v[i] = static_cast<i64>(static_cast<u64>(c) & kMask62);
        c >>= 62;
    }
    a.v[4] += static_cast<i64>(static_cast<u64>(m.v[4]) & negative) + c;
}

// r = x^-1 mod M for x in [0, M) (0 gives 0), plain integers.
void InvertPlain(MontField<4>::Elem &r, const MontField<4>::Elem &x, const Modulus62 &mod)
{
    u64 xLimbs[4] = {x[0], x[1], x[2], x[3]};
    Signed62 f = mod.m, g = ToSigned62(xLimbs), d{}, e{{1, 0, 0, 0, 0}};
    i64 delta2 = 1;
    for (int batch = 0; batch < kBatches; ++batch) {
        Matrix t;
        delta2 = DivSteps(delta2, static_cast<u64>(f.v[0]), static_cast<u64>(g.v[0]), t);
        UpdateFg(f, g, t);
        UpdateDe(d, e, t, mod);
        KvMemSafeClear(&t, sizeof(t));
    }
    // g is 0 and f = +-1 (f = M when x is 0, with d = 0); x^-1 = f·d.
    NegateIf(d, static_cast<u64>(f.v[4] >> 63));
    AddIfNegative(d, mod.m);
    FromSigned62(r, d);
    KvMemSafeClear(xLimbs, sizeof(xLimbs));
    KvMemSafeClear(&f, sizeof(f));
    KvMemSafeClear(&g, sizeof(g));
    KvMemSafeClear(&d, sizeof(d));
    KvMemSafeClear(&e, sizeof(e));
    KvMemSafeClear(&delta2, sizeof(delta2));
}

const Modulus62 kPrime62 = MakeModulus62(sm2field::kPrime);
const Modulus62 kOrder62 = MakeModulus62(sm2field::kOrder);

// R^3 mod M from R^2 mod M: one Montgomery product turns the plain inverse of
// a·R, a^-1·R^-1, into a^-1·R.
template <typename Field> MontField<4>::Elem CubeOfR(const Field &field, const MontModulus<4> &mod)
{
    MontField<4>::Elem rr{mod.rr[0], mod.rr[1], mod.rr[2], mod.rr[3]}, out;
    field.mul(out, rr, rr);
    return out;
}

} // namespace

void Sm2PrimeField::inv(Elem &r, const Elem &a) const
{
    static const Elem kCube = CubeOfR(*this, sm2field::kPrime);
    Elem plain;
    InvertPlain(plain, a, kPrime62);
    mul(r, plain, kCube);
    KvMemSafeClear(&plain, sizeof(plain));
}

void Sm2OrderField::inv(Elem &r, const Elem &a) const
{
    static const Elem kCube = CubeOfR(*this, sm2field::kOrder);
    Elem plain;
    InvertPlain(plain, a, kOrder62);
    mul(r, plain, kCube);
    KvMemSafeClear(&plain, sizeof(plain));
}

} // namespace kv::crypto
