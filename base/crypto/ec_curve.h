// Point arithmetic of one prime curve over MontField<N>, in Jacobian
// coordinates (x = X/Z^2, y = Y/Z^3; Z = 0 is the point at infinity).
// A curve with fields of its own (the SM2 curve) names them as FieldP and
// FieldN: types with MontField<N>'s interface and representation. SignedComb
// > 0 gives the fixed-base multiplication a comb of signed digits of that
// many bits (fewer additions, a larger table); 0 keeps 5-bit unsigned digits.
#ifndef KV_CRYPTO_EC_CURVE_H
#define KV_CRYPTO_EC_CURVE_H

#include "crypto/ec_ct.h"
#include "crypto/ec_gather.h"
#include "crypto/ec_group.h"
#include "crypto/mont_field.h"
#include "crypto/random_scalar.h"
#include "kvbase/kv_common.h"

#include <vector>

namespace kv::crypto {

template <size_t N, typename FieldP = MontField<N>, typename FieldN = MontField<N>, unsigned SignedComb = 0>
class EcCurve final : public EcGroup {
public:
    using F = MontField<N>;
    using Fe = typename F::Elem;
    struct Affine {
        Fe x, y;
    };
    struct Jacobian {
        Fe x, y, z;
    };

    // Unsigned digits 1..31 of 5 bits, or signed digits of SignedComb bits
    // whose magnitudes 1..2^(SignedComb-1) have table entries.
    static constexpr unsigned kCombBits = SignedComb ? SignedComb : 5;
    static constexpr unsigned kCombEntries = SignedComb ? 1u << (SignedComb - 1) : (1u << kCombBits) - 1;
    static constexpr unsigned kVarWindow = 4;
    static constexpr unsigned kBaseWindow = 7; // NAF width of u1 in verification
    static constexpr unsigned kBaseOddEntries = 1u << (kBaseWindow - 2);

    EcCurve() : fp_(pMod_), fn_(nMod_) {}
    EcCurve(const EcCurve &) = delete;
    EcCurve &operator=(const EcCurve &) = delete;

    // Takes the curve numbers from the EcGroup fields (already filled).
    // False when p or n cannot serve as a Montgomery modulus or G fails to
    // decode.
    bool setUp(bool withComb)
    {
        if (!pMod_.FromBytes(p.data(), len) || !nMod_.FromBytes(n.data(), len))
            return false;
        if (!fp_.fromBytes(a_, a.data(), len) || !fp_.fromBytes(b_, b.data(), len))
            return false;
        Fe minus3;
        fp_.fromUint(minus3, 3);
        fp_.neg(minus3, minus3);
        aIsMinus3_ = F::equal(a_, minus3);
        if (!decodeAffine(g_, gx.data(), gy.data()))
            return false;
        nBits_ = nMod_.bits;
        if (withComb)
            buildComb();
        return true;
    }

    // n·G = O, computed without reducing n.
    bool orderKillsBase() const
    {
        Fe nPlain;
        F::LimbsFromBytes(nPlain, n.data(), len);
        Jacobian r;
        mulVarTime(r, nPlain, g_);
        return F::isZero(r.z);
    }

    // ---- EcGroup ----

    bool decodePoint(const uint8_t *xy) const override
    {
        Affine pt;
        return decodeAffine(pt, xy, xy + len);
    }

    KvResult checkPoint(const uint8_t *xy) const override
    {
        Affine pt;
        if (!decodeAffine(pt, xy, xy + len))
            return KV_ERR_INVALID_DATA;
        if (cofactor != 1 || !builtIn) {
            Fe nPlain;
            F::LimbsFromBytes(nPlain, n.data(), len);
            Jacobian r;
            mulVarTime(r, nPlain, pt);
            if (!F::isZero(r.z))
                return KV_ERR_INVALID_DATA;
        }
        return KV_OK;
    }

    KvResult mulBase(const uint8_t *k, uint8_t *out) const override
    {
        Fe scalar;
        scalarFromBytes(scalar, k);
        Jacobian r;
        uint64_t inf = mulBaseSecret(r, scalar);
        wipe(scalar);
        if (Declassify(inf))
            return KV_ERR_INVALID_DATA;
        encode(out, r);
        return KV_OK;
    }

    KvResult mul(const uint8_t *k, const uint8_t *point, uint8_t *out) const override
    {
        Affine pt;
        if (!decodeAffine(pt, point, point + len))
            return KV_ERR_INVALID_DATA;
        Fe scalar;
        scalarFromBytes(scalar, k);
        Jacobian r;
        uint64_t inf = mulSecret(r, scalar, pt);
        wipe(scalar);
        if (Declassify(inf))
            return KV_ERR_INVALID_DATA;
        encode(out, r);
        return KV_OK;
    }

    KvResult add(const uint8_t *pPoint, const uint8_t *qPoint, uint8_t *out) const override
    {
        return addOrSub(pPoint, qPoint, out, false);
    }
    KvResult sub(const uint8_t *pPoint, const uint8_t *qPoint, uint8_t *out) const override
    {
        return addOrSub(pPoint, qPoint, out, true);
    }

    KvResult genKey(uint8_t *d, uint8_t *point, SignRule rule) const override
    {
        std::vector<uint8_t> bound(n);
        subtractSmall(bound, rule == SignRule::Sm2 ? 2 : 1);
        std::vector<uint8_t> secret(len);
        KvResult rc = RandomInRange(bound.data(), len, secret.data());
        if (rc == KV_OK)
            rc = mulBase(secret.data(), point);
        if (rc == KV_OK)
            for (size_t i = 0; i < len; ++i)
                d[i] = secret[i];
        KvMemSafeClear(secret.data(), len);
        return rc;
    }

    KvResult ephemeral(const uint8_t *peer, uint8_t *c1, uint8_t *shared) const override
    {
        Affine peerPt;
        if (!decodeAffine(peerPt, peer, peer + len))
            return KV_ERR_INVALID_DATA;
        Fe k;
        KvResult rc = drawNonce(k);
        if (rc != KV_OK)
            return rc;
        Jacobian r1, r2;
        uint64_t inf = mulBaseSecret(r1, k) | mulSecret(r2, k, peerPt);
        wipe(k);
        if (Declassify(inf))
            return KV_ERR_INVALID_DATA;
        encode(c1, r1);
        encode(shared, r2);
        wipe(r2);
        return KV_OK;
    }

    KvResult sign(const uint8_t *d, const uint8_t *e, uint8_t *rs, SignRule rule) const override
    {
        Fe dn, en;
        scalarFromBytes(dn, d);
        scalarFromBytes(en, e);
        // The key must be in [1, n - 1]; SM2 also needs 1 + d invertible.
        Fe onePlusD, dInv;
        fn_.add(onePlusD, dn, fn_.one());
        uint64_t unusable = F::isZeroMask(dn) | (rule == SignRule::Sm2 ? F::isZeroMask(onePlusD) : 0);
        if (Declassify(unusable)) {
            wipe(dn);
            return KV_ERR_INVALID_DATA;
        }
        if (rule == SignRule::Sm2)
            fn_.inv(dInv, onePlusD);

        KvResult rc = KV_ERR_RANDOM;
        for (int attempt = 0; attempt < 64; ++attempt) {
            Fe k;
            rc = drawNonce(k);
            if (rc != KV_OK)
                break;
            Jacobian kg;
            mulBaseSecret(kg, k);
            Fe x1;
            affineX(x1, kg);
            // x1 < p moves into the scalar field reduced modulo n.
            Fe x1Plain, x1n;
            fp_.fromMont(x1Plain, x1);
            fn_.toMont(x1n, x1Plain);

            Fe r, s, t;
            uint64_t retry;
            if (rule == SignRule::Sm2) {
                fn_.add(r, en, x1n); // r = e + x1
                fn_.add(t, r, k);    // r + k
                retry = F::isZeroMask(r) | F::isZeroMask(t);
                fn_.mul(t, r, dn); // r·d
                fn_.sub(t, k, t);  // k - r·d
                fn_.mul(s, dInv, t);
            } else {
                r = x1n;
                retry = F::isZeroMask(r);
                Fe kInv;
                fn_.inv(kInv, k);
                fn_.mul(t, r, dn);
                fn_.add(t, t, en); // e + r·d
                fn_.mul(s, kInv, t);
                wipe(kInv);
            }
            retry |= F::isZeroMask(s);
            wipe(k);
            wipe(t);
            if (Declassify(retry)) {
                rc = KV_ERR_RANDOM;
                continue;
            }
            fn_.toBytes(rs, len, r);
            fn_.toBytes(rs + len, len, s);
            rc = KV_OK;
            break;
        }
        wipe(dn);
        wipe(dInv);
        wipe(onePlusD);
        return rc;
    }

    KvResult verify(const uint8_t *point, const uint8_t *e, const uint8_t *rs, SignRule rule) const override
    {
        Affine q;
        if (!decodeAffine(q, point, point + len))
            return KV_ERR_PARAM;
        // r and s must lie in [1, n - 1] before any arithmetic.
        Fe rPlain, sPlain;
        F::LimbsFromBytes(rPlain, rs, len);
        F::LimbsFromBytes(sPlain, rs + len, len);
        if (F::isZero(rPlain) || F::isZero(sPlain) || !fn_.lessThanModulusMask(rPlain) ||
            !fn_.lessThanModulusMask(sPlain))
            return KV_ERR_VERIFY;
        Fe r, s, en, u1, u2;
        fn_.toMont(r, rPlain);
        fn_.toMont(s, sPlain);
        scalarFromBytes(en, e);
        if (rule == SignRule::Sm2) {
            fn_.add(u2, r, s); // t = r + s
            if (F::isZero(u2))
                return KV_ERR_VERIFY;
            u1 = s;
        } else {
            Fe w;
            fn_.inv(w, s);
            fn_.mul(u1, en, w);
            fn_.mul(u2, r, w);
        }
        Fe u1Plain, u2Plain;
        fn_.fromMont(u1Plain, u1);
        fn_.fromMont(u2Plain, u2);
        Jacobian sum;
        doubleMulVarTime(sum, u1Plain, u2Plain, q);
        if (F::isZero(sum.z))
            return KV_ERR_VERIFY;
        // Accept when x_R mod n equals the target (r - e for SM2, r for
        // ECDSA).
        Fe target = r;
        if (rule == SignRule::Sm2)
            fn_.sub(target, r, en);
        if (!builtIn || cofactor != 1)
            return affineXModOrderEquals(sum, target) ? KV_OK : KV_ERR_VERIFY;
        // Built-in curves of cofactor one have p < 2n: x_R = X/Z^2 can only
        // be the target or the target plus n, and both are compared against X
        // without inverting Z.
        Fe candidate;
        fn_.fromMont(candidate, target);
        Fe zz;
        fp_.sqr(zz, sum.z);
        for (int round = 0; round < 2; ++round) {
            if (!fp_.lessThanModulusMask(candidate))
                break;
            Fe c;
            fp_.toMont(c, candidate);
            fp_.mul(c, c, zz);
            if (F::equal(c, sum.x))
                return KV_OK;
            // The next candidate: target + n, when that still fits.
            uint64_t carry = 0;
            for (size_t i = 0; i < N; ++i) {
                u128 t = static_cast<u128>(candidate[i]) + nMod_.p[i] + carry;
                candidate[i] = static_cast<uint64_t>(t);
                carry = static_cast<uint64_t>(t >> 64);
            }
            if (carry)
                break;
        }
        return KV_ERR_VERIFY;
    }

    void scalarMulAdd(const uint8_t *x, const uint8_t *y, const uint8_t *z, uint8_t *out) const override
    {
        Fe xs, ys, zs, t;
        scalarFromBytes(xs, x);
        scalarFromBytes(ys, y);
        scalarFromBytes(zs, z);
        fn_.mul(t, ys, zs);
        fn_.add(t, t, xs);
        fn_.toBytes(out, len, t);
        wipe(xs);
        wipe(ys);
        wipe(zs);
        wipe(t);
    }

private:
    template <typename T> static void wipe(T &value) { KvMemSafeClear(&value, sizeof(value)); }

    // L bytes into the scalar field (Montgomery form), reduced modulo n.
    void scalarFromBytes(Fe &out, const uint8_t *bytes) const { fn_.fromBytesReduce(out, bytes, len); }

    // bound = n - v (L bytes), for small public v.
    void subtractSmall(std::vector<uint8_t> &bound, unsigned v) const
    {
        unsigned borrow = v;
        for (size_t i = len; i-- > 0 && borrow;) {
            unsigned cur = bound[i];
            bound[i] = static_cast<uint8_t>(cur - borrow);
            borrow = cur < borrow ? 1 : 0;
        }
    }

    // k uniform in [1, n - 1] as a Montgomery scalar.
    KvResult drawNonce(Fe &k) const
    {
        std::vector<uint8_t> bound(n), bytes(len);
        subtractSmall(bound, 1);
        KvResult rc = RandomInRange(bound.data(), len, bytes.data());
        if (rc == KV_OK)
            scalarFromBytes(k, bytes.data());
        KvMemSafeClear(bytes.data(), len);
        return rc;
    }

    bool decodeAffine(Affine &pt, const uint8_t *xBytes, const uint8_t *yBytes) const
    {
        if (!fp_.fromBytes(pt.x, xBytes, len) || !fp_.fromBytes(pt.y, yBytes, len))
            return false;
        Fe lhs, rhs, t;
        fp_.sqr(lhs, pt.y);
        fp_.sqr(t, pt.x);
        fp_.add(t, t, a_);
        fp_.mul(rhs, t, pt.x);
        fp_.add(rhs, rhs, b_);
        return F::equal(lhs, rhs);
    }

    void toJacobian(Jacobian &j, const Affine &pt) const
    {
        j.x = pt.x;
        j.y = pt.y;
        j.z = fp_.one();
    }

    void affineX(Fe &x, const Jacobian &pt) const
    {
        Fe zi, zi2;
        fp_.inv(zi, pt.z);
        fp_.sqr(zi2, zi);
        fp_.mul(x, pt.x, zi2);
    }

    // x_R mod n == target (Montgomery form of the order field); any cofactor.
    bool affineXModOrderEquals(const Jacobian &pt, const Fe &target) const
    {
        Fe x;
        affineX(x, pt);
        uint8_t bytes[N * 8];
        fp_.toBytes(bytes, len, x);
        Fe reduced;
        fn_.fromBytesReduce(reduced, bytes, len);
        return F::equal(reduced, target);
    }

    void toAffine(Affine &out, const Jacobian &pt) const
    {
        Fe zi, zi2, zi3;
        fp_.inv(zi, pt.z);
        fp_.sqr(zi2, zi);
        fp_.mul(zi3, zi2, zi);
        fp_.mul(out.x, pt.x, zi2);
        fp_.mul(out.y, pt.y, zi3);
    }

    void encode(uint8_t *out, const Jacobian &pt) const
    {
        Affine aff;
        toAffine(aff, pt);
        fp_.toBytes(out, len, aff.x);
        fp_.toBytes(out + len, len, aff.y);
    }

    // r = 2·pt; infinity stays infinity (Z = 0 gives Z3 = 0).
    void dbl(Jacobian &r, const Jacobian &pt) const
    {
        Fe xx, yy, yyyy, zz, s, m, t;
        fp_.sqr(yy, pt.y);
        fp_.sqr(zz, pt.z);
        if (aIsMinus3_) {
            // M = 3(X - Z^2)(X + Z^2)
            Fe u, v;
            fp_.sub(u, pt.x, zz);
            fp_.add(v, pt.x, zz);
            fp_.mul(m, u, v);
            fp_.add(t, m, m);
            fp_.add(m, t, m);
        } else {
            // M = 3X^2 + a·Z^4
            fp_.sqr(xx, pt.x);
            fp_.add(m, xx, xx);
            fp_.add(m, m, xx);
            fp_.sqr(t, zz);
            fp_.mul(t, t, a_);
            fp_.add(m, m, t);
        }
        // S = 4·X·Y^2
        fp_.mul(s, pt.x, yy);
        fp_.add(s, s, s);
        fp_.add(s, s, s);
        fp_.sqr(yyyy, yy);
        // Z3 = 2·Y·Z (computed before X and Y are overwritten)
        Fe z3;
        fp_.mul(z3, pt.y, pt.z);
        fp_.add(r.z, z3, z3);
        // X3 = M^2 - 2S
        fp_.sqr(t, m);
        fp_.sub(t, t, s);
        fp_.sub(r.x, t, s);
        // Y3 = M(S - X3) - 8Y^4
        fp_.sub(t, s, r.x);
        fp_.mul(t, m, t);
        fp_.add(yyyy, yyyy, yyyy);
        fp_.add(yyyy, yyyy, yyyy);
        fp_.add(yyyy, yyyy, yyyy);
        fp_.sub(r.y, t, yyyy);
    }

    // r = p + q for p ≠ ±q, neither at infinity (q affine). The caller
    // handles the exceptions.
    void addMixedUnchecked(Jacobian &r, const Jacobian &p1, const Affine &q) const
    {
        Fe h, rr;
        addMixedUnchecked(r, p1, q, h, rr);
    }

    void addMixedUnchecked(Jacobian &r, const Jacobian &p1, const Affine &q, Fe &h, Fe &rr) const
    {
        Fe z1z1, u2, s2, hh, hhh, v, t;
        fp_.sqr(z1z1, p1.z);
        fp_.mul(u2, q.x, z1z1);
        fp_.mul(s2, q.y, p1.z);
        fp_.mul(s2, s2, z1z1);
        fp_.sub(h, u2, p1.x);
        fp_.sub(rr, s2, p1.y);
        fp_.sqr(hh, h);
        fp_.mul(hhh, h, hh);
        fp_.mul(v, p1.x, hh);
        fp_.mul(r.z, p1.z, h);
        // X3 = rr^2 - HHH - 2V
        fp_.sqr(t, rr);
        fp_.sub(t, t, hhh);
        fp_.sub(t, t, v);
        fp_.sub(t, t, v);
        // Y3 = rr(V - X3) - Y1·HHH
        Fe y1hhh;
        fp_.mul(y1hhh, p1.y, hhh);
        fp_.sub(v, v, t);
        fp_.mul(v, rr, v);
        fp_.sub(r.y, v, y1hhh);
        r.x = t;
    }

    // r = p + q in Jacobian coordinates; sets h and rr so that the caller
    // can recognise p = ±q (h = 0).
    void addUnchecked(Jacobian &r, const Jacobian &p1, const Jacobian &p2, Fe &h, Fe &rr) const
    {
        Fe z1z1, z2z2, u1, u2, s1, s2, hh, hhh, v, t;
        fp_.sqr(z1z1, p1.z);
        fp_.sqr(z2z2, p2.z);
        fp_.mul(u1, p1.x, z2z2);
        fp_.mul(u2, p2.x, z1z1);
        fp_.mul(s1, p1.y, p2.z);
        fp_.mul(s1, s1, z2z2);
        fp_.mul(s2, p2.y, p1.z);
        fp_.mul(s2, s2, z1z1);
        fp_.sub(h, u2, u1);
        fp_.sub(rr, s2, s1);
        fp_.sqr(hh, h);
        fp_.mul(hhh, h, hh);
        fp_.mul(v, u1, hh);
        fp_.mul(t, p1.z, p2.z);
        fp_.mul(r.z, t, h);
        fp_.sqr(t, rr);
        fp_.sub(t, t, hhh);
        fp_.sub(t, t, v);
        fp_.sub(t, t, v);
        Fe s1hhh;
        fp_.mul(s1hhh, s1, hhh);
        fp_.sub(v, v, t);
        fp_.mul(v, rr, v);
        fp_.sub(r.y, v, s1hhh);
        r.x = t;
    }

    // The result of an unchecked addition to p1: h = 0 means both inputs had
    // the same x, so the sum is p1 doubled (rr = 0) or the point at infinity.
    void settleVarTime(Jacobian &r, const Jacobian &p1, const Jacobian &sum, const Fe &h, const Fe &rr) const
    {
        if (!F::isZero(h))
            r = sum;
        else if (F::isZero(rr))
            dbl(r, p1);
        else
            r = Jacobian{fp_.one(), fp_.one(), fp_.zero()};
    }

    // Complete addition for public points (variable time).
    void addVarTime(Jacobian &r, const Jacobian &p1, const Jacobian &p2) const
    {
        if (F::isZero(p1.z)) {
            r = p2;
            return;
        }
        if (F::isZero(p2.z)) {
            r = p1;
            return;
        }
        Fe h, rr;
        Jacobian sum;
        addUnchecked(sum, p1, p2, h, rr);
        settleVarTime(r, p1, sum, h, rr);
    }

    // Complete mixed addition for public points (variable time).
    void addMixedVarTime(Jacobian &r, const Jacobian &p1, const Affine &q) const
    {
        if (F::isZero(p1.z)) {
            toJacobian(r, q);
            return;
        }
        Fe h, rr;
        Jacobian sum;
        addMixedUnchecked(sum, p1, q, h, rr);
        settleVarTime(r, p1, sum, h, rr);
    }

    KvResult addOrSub(const uint8_t *pPoint, const uint8_t *qPoint, uint8_t *out, bool negateQ) const
    {
        Affine pa, qa;
        if (!decodeAffine(pa, pPoint, pPoint + len) || !decodeAffine(qa, qPoint, qPoint + len))
            return KV_ERR_INVALID_DATA;
        if (negateQ)
            fp_.neg(qa.y, qa.y);
        Jacobian pj, qj, r;
        toJacobian(pj, pa);
        toJacobian(qj, qa);
        addVarTime(r, pj, qj);
        if (F::isZero(r.z))
            return KV_ERR_INVALID_DATA;
        encode(out, r);
        return KV_OK;
    }

    // Bits [pos, pos + width) of a plain scalar; positions are public.
    static unsigned Digit(const Fe &plain, unsigned pos, unsigned width)
    {
        unsigned limb = pos / 64, shift = pos % 64;
        uint64_t v = limb < N ? plain[limb] >> shift : 0;
        if (shift + width > 64 && limb + 1 < N)
            v |= plain[limb + 1] << (64 - shift);
        return static_cast<unsigned>(v & ((1u << width) - 1));
    }

    static uint64_t EqualMask(unsigned a, unsigned b)
    {
        uint64_t x = static_cast<uint64_t>(a ^ b);
        return ((x | (0 - x)) >> 63) - 1;
    }

    // ---- Fixed-base comb: table_[w][j] = (j + 1)·2^(bits·w)·G, affine ----

    void buildComb()
    {
        // Signed digits need a window above the top bit of n to take the
        // last borrow.
        combWindows_ = SignedComb ? nBits_ / kCombBits + 1 : (nBits_ + kCombBits - 1) / kCombBits;
        std::vector<Jacobian> points(static_cast<size_t>(combWindows_) * kCombEntries);
        Jacobian base;
        toJacobian(base, g_);
        for (unsigned w = 0; w < combWindows_; ++w) {
            Jacobian *row = &points[static_cast<size_t>(w) * kCombEntries];
            row[0] = base;
            dbl(row[1], base);
            for (unsigned j = 2; j < kCombEntries; ++j)
                addVarTime(row[j], row[j - 1], base);
            for (unsigned i = 0; i < kCombBits; ++i)
                dbl(base, base);
        }
        normalizeAll(points, comb_);

        // Odd multiples G, 3G, ..., 63G for the verification walk.
        std::vector<Jacobian> odd(kBaseOddEntries);
        Jacobian twice;
        toJacobian(odd[0], g_);
        dbl(twice, odd[0]);
        for (unsigned i = 1; i < kBaseOddEntries; ++i)
            addVarTime(odd[i], odd[i - 1], twice);
        normalizeAll(odd, baseOdd_);
    }

    // Affine forms of public points, none at infinity, with one inversion.
    void normalizeAll(const std::vector<Jacobian> &points, std::vector<Affine> &out) const
    {
        std::vector<Fe> prefix(points.size());
        Fe acc = fp_.one();
        for (size_t i = 0; i < points.size(); ++i) {
            prefix[i] = acc;
            fp_.mul(acc, acc, points[i].z);
        }
        Fe inv;
        fp_.inv(inv, acc);
        out.resize(points.size());
        for (size_t i = points.size(); i-- > 0;) {
            Fe zi, zi2, zi3;
            fp_.mul(zi, inv, prefix[i]);
            fp_.mul(inv, inv, points[i].z);
            fp_.sqr(zi2, zi);
            fp_.mul(zi3, zi2, zi);
            fp_.mul(out[i].x, points[i].x, zi2);
            fp_.mul(out[i].y, points[i].y, zi3);
        }
    }

    // r = k·G for a Montgomery scalar k; returns an all-ones mask when the
    // result is infinity (k = 0). Constant-time: every table entry of every
    // window is read, and infinity is handled by masks.
    uint64_t mulBaseSecret(Jacobian &r, const Fe &k) const
    {
        if (comb_.empty())
            return mulSecret(r, k, g_);
        if constexpr (SignedComb != 0)
            return mulBaseSigned(r, k);
        Fe plain;
        fn_.fromMont(plain, k);
        Jacobian acc{fp_.one(), fp_.one(), fp_.zero()};
        uint64_t accInf = ~0ull;
        const Fe one = fp_.one();
        for (unsigned w = 0; w < combWindows_; ++w) {
            unsigned digit = Digit(plain, w * kCombBits, kCombBits);
            const Affine *row = &comb_[static_cast<size_t>(w) * kCombEntries];
            Affine t{};
            for (unsigned j = 0; j < kCombEntries; ++j) {
                uint64_t hit = EqualMask(j + 1, digit);
                F::select(t.x, row[j].x, t.x, hit);
                F::select(t.y, row[j].y, t.y, hit);
            }
            uint64_t zeroDigit = EqualMask(digit, 0);
            Jacobian sum;
            addMixedUnchecked(sum, acc, t);
            F::select(sum.x, t.x, sum.x, accInf);
            F::select(sum.y, t.y, sum.y, accInf);
            F::select(sum.z, one, sum.z, accInf);
            F::select(acc.x, acc.x, sum.x, zeroDigit);
            F::select(acc.y, acc.y, sum.y, zeroDigit);
            F::select(acc.z, acc.z, sum.z, zeroDigit);
            accInf &= zeroDigit;
        }
        wipe(plain);
        r = acc;
        return accInf;
    }

    // t = row[index - 1], or zeros for index 0, reading every entry.
    static void GatherAffine(Affine &t, const Affine *row, unsigned index)
    {
        static_assert(sizeof(Affine) == 2 * N * sizeof(uint64_t), "affine points are two limb arrays");
        GatherEntry(t.x.data(), row[0].x.data(), 2 * N, kCombEntries, index);
    }

    // mulBaseSecret on the signed comb of B = SignedComb bits. Window w reads
    // bits Bw - 1 .. Bw + B - 1 of k (bit -1 is 0) as x and takes the digit
    // (x >> 1) + (x & 1) - 2^B·(x >> B), in [-2^(B-1), 2^(B-1)]; the digits
    // times 2^(Bw) add up to k. The sum before window w is below
    // 2^(Bw)·64/127 in size and the digit's term at least 2^(Bw): for the 256-bit SM2 order
    // and B = 7 both their sum and difference stay off multiples of n (the
    // last sum is k itself, below n; the last term is at most 2^256). So no
    // addition meets its own operand or its negation, and a sum is infinity
    // only while every digit so far was 0.
    uint64_t mulBaseSigned(Jacobian &r, const Fe &k) const
    {
        Fe plain;
        fn_.fromMont(plain, k);
        Jacobian acc{fp_.one(), fp_.one(), fp_.zero()};
        uint64_t accInf = ~0ull;
        const Fe one = fp_.one();
        for (unsigned w = 0; w < combWindows_; ++w) {
            unsigned x =
                w == 0 ? Digit(plain, 0, kCombBits) << 1 : Digit(plain, w * kCombBits - 1, kCombBits + 1);
            unsigned negative = x >> kCombBits;
            unsigned up = (x >> 1) + (x & 1);
            unsigned magnitude = up ^ ((up ^ ((1u << kCombBits) - up)) & (0u - negative));
            Affine t;
            GatherAffine(t, &comb_[static_cast<size_t>(w) * kCombEntries], magnitude);
            Fe minusY;
            fp_.neg(minusY, t.y);
            F::select(t.y, minusY, t.y, 0 - static_cast<uint64_t>(negative));
            uint64_t zeroDigit = EqualMask(magnitude, 0);
            Jacobian sum;
            addMixedUnchecked(sum, acc, t);
            F::select(sum.x, t.x, sum.x, accInf);
            F::select(sum.y, t.y, sum.y, accInf);
            F::select(sum.z, one, sum.z, accInf);
            F::select(acc.x, acc.x, sum.x, zeroDigit);
            F::select(acc.y, acc.y, sum.y, zeroDigit);
            F::select(acc.z, acc.z, sum.z, zeroDigit);
            accInf &= zeroDigit;
            wipe(t);
        }
        wipe(plain);
        r = acc;
        return accInf;
    }

    // r = k·P for a Montgomery scalar k and a point P of order n; returns an
    // all-ones mask when the result is infinity. Fixed 4-bit windows with a
    // constant-time table read; the table of P's multiples is public.
    uint64_t mulSecret(Jacobian &r, const Fe &k, const Affine &pt) const
    {
        constexpr unsigned kEntries = (1u << kVarWindow) - 1;
        Jacobian table[kEntries];
        toJacobian(table[0], pt);
        dbl(table[1], table[0]);
        for (unsigned j = 2; j < kEntries; ++j)
            addVarTime(table[j], table[j - 1], table[0]);

        Fe plain;
        fn_.fromMont(plain, k);
        Jacobian acc{fp_.one(), fp_.one(), fp_.zero()};
        uint64_t accInf = ~0ull;
        unsigned windows = (nBits_ + kVarWindow - 1) / kVarWindow;
        for (unsigned w = windows; w-- > 0;) {
            for (unsigned i = 0; i < kVarWindow; ++i)
                dbl(acc, acc);
            unsigned digit = Digit(plain, w * kVarWindow, kVarWindow);
            Jacobian t{};
            for (unsigned j = 0; j < kEntries; ++j) {
                uint64_t hit = EqualMask(j + 1, digit);
                F::select(t.x, table[j].x, t.x, hit);
                F::select(t.y, table[j].y, t.y, hit);
                F::select(t.z, table[j].z, t.z, hit);
            }
            uint64_t zeroDigit = EqualMask(digit, 0);
            Jacobian sum;
            Fe h, rr;
            addUnchecked(sum, acc, t, h, rr);
            F::select(sum.x, t.x, sum.x, accInf);
            F::select(sum.y, t.y, sum.y, accInf);
            F::select(sum.z, t.z, sum.z, accInf);
            F::select(acc.x, acc.x, sum.x, zeroDigit);
            F::select(acc.y, acc.y, sum.y, zeroDigit);
            F::select(acc.z, acc.z, sum.z, zeroDigit);
            accInf &= zeroDigit;
        }
        wipe(plain);
        r = acc;
        return accInf;
    }

    // Width-w non-adjacent form of a plain scalar: digits odd in
    // [-(2^(w-1) - 1), 2^(w-1) - 1] or 0, least significant first (w <= 7).
    // Variable time.
    static size_t Wnaf(int8_t *digits, size_t capacity, const Fe &plain, unsigned width = 5)
    {
        const int window = 1 << width, half = window >> 1;
        uint64_t k[N + 1];
        for (size_t i = 0; i < N; ++i)
            k[i] = plain[i];
        k[N] = 0;
        size_t count = 0;
        auto isZero = [&]() {
            for (size_t i = 0; i <= N; ++i)
                if (k[i])
                    return false;
            return true;
        };
        while (!isZero() && count < capacity) {
            int d = 0;
            if (k[0] & 1) {
                d = static_cast<int>(k[0] & static_cast<uint64_t>(window - 1));
                if (d >= half)
                    d -= window;
                // k -= d
                if (d > 0) {
                    uint64_t borrow = static_cast<uint64_t>(d);
                    for (size_t i = 0; i <= N && borrow; ++i) {
                        uint64_t old = k[i];
                        k[i] = old - borrow;
                        borrow = old < borrow ? 1 : 0;
                    }
                } else {
                    uint64_t carry = static_cast<uint64_t>(-d);
                    for (size_t i = 0; i <= N && carry; ++i) {
                        uint64_t old = k[i];
                        k[i] = old + carry;
                        carry = k[i] < old ? 1 : 0;
                    }
                }
            }
            digits[count++] = static_cast<int8_t>(d);
            for (size_t i = 0; i < N; ++i)
                k[i] = (k[i] >> 1) | (k[i + 1] << 63);
            k[N] >>= 1;
        }
        return count;
    }

    // Odd multiples P, 3P, ..., 15P for the NAF walks.
    void oddMultiples(Jacobian (&table)[8], const Affine &pt) const
    {
        Jacobian twice;
        toJacobian(table[0], pt);
        dbl(twice, table[0]);
        for (unsigned i = 1; i < 8; ++i)
            addVarTime(table[i], table[i - 1], twice);
    }

    void addDigit(Jacobian &acc, const Jacobian (&table)[8], int d) const
    {
        if (d > 0) {
            addVarTime(acc, acc, table[d / 2]);
        } else if (d < 0) {
            Jacobian negated = table[(-d) / 2];
            fp_.neg(negated.y, negated.y);
            addVarTime(acc, acc, negated);
        }
    }

    // r = k·P for public k (any value below 2^(64N)) and public P.
    void mulVarTime(Jacobian &r, const Fe &plain, const Affine &pt) const
    {
        Jacobian table[8];
        oddMultiples(table, pt);
        int8_t digits[64 * N + 2];
        size_t count = Wnaf(digits, sizeof(digits), plain);
        Jacobian acc{fp_.one(), fp_.one(), fp_.zero()};
        for (size_t i = count; i-- > 0;) {
            dbl(acc, acc);
            addDigit(acc, table, digits[i]);
        }
        r = acc;
    }

    // r = u1·G + u2·Q for public scalars (signature verification): one
    // doubling walk over both NAFs, G's multiples read from a fixed affine
    // table when the curve has one.
    void doubleMulVarTime(Jacobian &r, const Fe &u1, const Fe &u2, const Affine &q) const
    {
        Jacobian gTable[8], qTable[8];
        oddMultiples(qTable, q);
        int8_t d1[64 * N + 2], d2[64 * N + 2];
        const bool fixedBase = !baseOdd_.empty();
        if (!fixedBase)
            oddMultiples(gTable, g_);
        size_t c1 = Wnaf(d1, sizeof(d1), u1, fixedBase ? kBaseWindow : 5);
        size_t c2 = Wnaf(d2, sizeof(d2), u2);
        Jacobian walk{fp_.one(), fp_.one(), fp_.zero()};
        size_t count = c1 > c2 ? c1 : c2;
        for (size_t i = count; i-- > 0;) {
            dbl(walk, walk);
            if (i < c1 && d1[i] != 0) {
                if (fixedBase) {
                    Affine t = baseOdd_[static_cast<size_t>(d1[i] > 0 ? d1[i] : -d1[i]) / 2];
                    if (d1[i] < 0)
                        fp_.neg(t.y, t.y);
                    addMixedVarTime(walk, walk, t);
                } else {
                    addDigit(walk, gTable, d1[i]);
                }
            }
            if (i < c2)
                addDigit(walk, qTable, d2[i]);
        }
        r = walk;
    }

    MontModulus<N> pMod_, nMod_;
    FieldP fp_;
    FieldN fn_;
    Fe a_{}, b_{};
    Affine g_{};
    bool aIsMinus3_ = false;
    unsigned nBits_ = 0;
    unsigned combWindows_ = 0;
    std::vector<Affine> comb_;
    std::vector<Affine> baseOdd_;
};

} // namespace kv::crypto

#endif
