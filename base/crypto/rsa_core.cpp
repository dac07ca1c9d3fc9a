// RSA private and public operations over OpenSSL big numbers.
#include "crypto/rsa_core.h"

#include "crypto/bytes.h"
#include "crypto/random_scalar.h"

#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/err.h>

#include <cstring>
#include <memory>
#include <new>

#include <unistd.h>

namespace kv::crypto::rsa {
namespace {

// Fresh numbers for one operation; ok() is false when one could not be had.
template <size_t N> struct BnSet {
    Bn v[N];
    bool ok() const
    {
        for (const Bn &b : v)
            if (!b.ok())
                return false;
        return true;
    }
};

bool LoadSecret(Bn &bn, const uint8_t *bytes, size_t len)
{
    if (!bn.fromBytes(bytes, len))
        return false;
    bn.setConstTime();
    return true;
}

// Public exponents tried first when the key does not carry its own: a
// product check is far cheaper than an inversion.
constexpr BN_ULONG kCommonExponents[] = {65537, 3, 5, 17, 257};

// e with e * dExp = 1 mod (prime - 1), or false when dExp has no inverse.
bool InvertPrivateExponent(const Bn &dExp, const Bn &primeMinus1, Bn &e, BnCtx &ctx)
{
    Bn d;
    if (!d.copyFrom(dExp.get()))
        return false;
    d.setConstTime();
    return BN_mod_inverse(e.get(), d.get(), primeMinus1.get(), ctx.get()) != nullptr;
}

// Finds the exponent E with E * dp = 1 mod (p - 1) and E * dq = 1 mod (q - 1),
// which is all the blinding and the check need: the public exponent of every
// key whose e is below p - 1 and q - 1. False when there is none.
bool FindPublicExponent(const Bn &dp, const Bn &dq, const Bn &pm1, const Bn &qm1, Bn &e, BnCtx &ctx)
{
    BnSet<2> t;
    if (!t.ok())
        return false;
    for (BN_ULONG candidate : kCommonExponents) {
        bool fits = BN_copy(t.v[0].get(), dp.get()) && BN_mul_word(t.v[0].get(), candidate) &&
                    BN_mod(t.v[0].get(), t.v[0].get(), pm1.get(), ctx.get()) && t.v[0].isOne() &&
                    BN_copy(t.v[1].get(), dq.get()) && BN_mul_word(t.v[1].get(), candidate) &&
                    BN_mod(t.v[1].get(), t.v[1].get(), qm1.get(), ctx.get()) && t.v[1].isOne();
        if (fits)
            return e.setWord(candidate);
    }
    Bn &ep = t.v[0], &eq = t.v[1];
    if (!InvertPrivateExponent(dp, pm1, ep, ctx) || !InvertPrivateExponent(dq, qm1, eq, ctx))
        return false;
    return ep.cmp(eq) == 0 && e.copyFrom(ep.get());
}

// What a thread keeps of the key it last used for a private operation:
// only numbers that are not key material. n and e are public; the blinding
// pair (r^e, r^-1 mod n) is drawn from the pool and tells nothing about p, q
// or d. Drawing one costs an inversion modulo n, about as much as the
// private operation itself, so a pair serves kBlindingUses operations,
// squared in between (as OpenSSL keeps one in its key object). p, q, dp, dq,
// qinv and their Montgomery contexts live only on the stack of each call.
// blind and unblind are kept in Montgomery form modulo n, so that renewing
// and applying them are single Montgomery products.
constexpr int kBlindingUses = 32;
constexpr uint32_t kMaxModLen = 512;

struct PublicState {
    uint32_t modLen = 0;
    uint8_t nBytes[kMaxModLen];
    uint32_t givenE = 0; // the exponent the caller gave, 0 when found from dp and dq
    Bn n, e, blind, unblind;
    BnMontCtx montN;
    int uses = 0;
    pid_t pid = 0; // a forked child draws its own blinding pair
};

thread_local std::unique_ptr<PublicState> t_state;

// r in [1, n - 1] from the pool, blind = r^e and unblind = r^-1 mod n. The
// inversion runs on r * s for a second random s, so its timing tells
// nothing about r.
KvResult FreshBlinding(PublicState &st, BnCtx &ctx)
{
    BnSet<4> t;
    if (!t.ok())
        return KV_ERR_NO_MEMORY;
    Bn &nm1 = t.v[0], &r = t.v[1], &s = t.v[2], &rs = t.v[3];
    if (!BN_sub(nm1.get(), st.n.get(), BN_value_one()))
        return KV_ERR_NO_MEMORY;
    for (int attempt = 0; attempt < 8; ++attempt) {
        KvResult rc = RandomBnInRange(nm1.get(), r);
        if (rc == KV_OK)
            rc = RandomBnInRange(nm1.get(), s);
        if (rc != KV_OK)
            return rc;
        // Plain copies: the exponent and r * s may be handled in variable time.
        if (!BN_mod_mul(rs.get(), r.get(), s.get(), st.n.get(), ctx.get()) ||
            !BN_copy(st.blind.get(), r.get()))
            return KV_ERR_NO_MEMORY;
        ERR_set_mark();
        bool inverted = BN_mod_inverse(st.unblind.get(), rs.get(), st.n.get(), ctx.get()) != nullptr;
        ERR_pop_to_mark();
        if (!inverted)
            continue; // r * s shares a factor with n: only a broken key makes this likely
        if (!BN_mod_mul(st.unblind.get(), st.unblind.get(), s.get(), st.n.get(), ctx.get()) ||
            !BN_mod_exp_mont(st.blind.get(), st.blind.get(), st.e.get(), st.n.get(), ctx.get(),
                             st.montN.get()) ||
            !BN_to_montgomery(st.blind.get(), st.blind.get(), st.montN.get(), ctx.get()) ||
            !BN_to_montgomery(st.unblind.get(), st.unblind.get(), st.montN.get(), ctx.get()))
            return KV_ERR_NO_MEMORY;
        st.uses = 0;
        return KV_OK;
    }
    return KV_ERR_PARAM;
}

// The next blinding pair: squares of the last, or fresh ones.
KvResult NextBlinding(PublicState &st, BnCtx &ctx)
{
    if (++st.uses >= kBlindingUses)
        return FreshBlinding(st, ctx);
    return BN_mod_mul_montgomery(st.blind.get(), st.blind.get(), st.blind.get(), st.montN.get(), ctx.get()) &&
                   BN_mod_mul_montgomery(st.unblind.get(), st.unblind.get(), st.unblind.get(), st.montN.get(),
                                         ctx.get())
               ? KV_OK
               : KV_ERR_NO_MEMORY;
}

// The public state of the key n = p * q: the thread's own when it last used
// the same key, else made anew (and kept in place of the old one).
KvResult StateFor(const CrtKey &key, const Bn &p, const Bn &q, const Bn &dp, const Bn &dq, BnCtx &ctx,
                  PublicState **out)
{
    Bn n;
    uint8_t nBytes[kMaxModLen];
    if (key.modLen > kMaxModLen || !n.ok() || !BN_mul(n.get(), p.get(), q.get(), ctx.get()))
        return KV_ERR_NO_MEMORY;
    if (n.numBytes() > key.modLen || !n.toBytes(nBytes, key.modLen))
        return KV_ERR_PARAM;
    uint32_t givenE = 0;
    if (key.e && !ReadPublicExponent(key.e, key.eLen, &givenE))
        return KV_ERR_PARAM;
    const pid_t pid = getpid();
    if (t_state && t_state->modLen == key.modLen && t_state->givenE == givenE &&
        std::memcmp(t_state->nBytes, nBytes, key.modLen) == 0) {
        KvResult rc = t_state->pid == pid ? NextBlinding(*t_state, ctx) : FreshBlinding(*t_state, ctx);
        t_state->pid = pid;
        *out = t_state.get();
        return rc;
    }
    t_state.reset();
    std::unique_ptr<PublicState> st(new (std::nothrow) PublicState);
    Bn pm1, qm1;
    if (!st || !st->n.ok() || !st->e.ok() || !st->blind.ok() || !st->unblind.ok() || !pm1.ok() || !qm1.ok() ||
        !st->n.copyFrom(n.get()) || !BN_sub(pm1.get(), p.get(), BN_value_one()) ||
        !BN_sub(qm1.get(), q.get(), BN_value_one()))
        return KV_ERR_NO_MEMORY;
    pm1.setConstTime();
    qm1.setConstTime();
    if (givenE != 0) {
        if (!st->e.setWord(givenE))
            return KV_ERR_NO_MEMORY;
    } else if (!FindPublicExponent(dp, dq, pm1, qm1, st->e, ctx)) {
        return KV_ERR_PARAM;
    }
    if (!st->montN.set(st->n.get(), ctx))
        return KV_ERR_NO_MEMORY;
    KvResult rc = FreshBlinding(*st, ctx);
    if (rc != KV_OK)
        return rc;
    st->modLen = key.modLen;
    std::memcpy(st->nBytes, nBytes, key.modLen);
    st->givenE = givenE;
    st->pid = pid;
    t_state = std::move(st);
    *out = t_state.get();
    return KV_OK;
}

} // namespace

bool ReadPublicExponent(const uint8_t *e, uint32_t eLen, uint32_t *value)
{
    if (!e || eLen < 1 || eLen > 4)
        return false;
    uint32_t v = 0;
    for (uint32_t i = 0; i < eLen; ++i)
        v = (v << 8) | e[i];
    if (v < 3)
        return false;
    *value = v;
    return true;
}

KvResult PrivateCrt(const CrtKey &key, const uint8_t *in, uint8_t *out)
{
    const size_t half = key.modLen / 2;
    BnCtx ctx;
    BnSet<10> b;
    if (!ctx.ok() || !b.ok())
        return KV_ERR_NO_MEMORY;
    Bn &p = b.v[0], &q = b.v[1], &dp = b.v[2], &dq = b.v[3], &qinv = b.v[4], &x = b.v[5];
    Bn &xp = b.v[6], &xq = b.v[7], &mp = b.v[8], &mq = b.v[9];

    if (!LoadSecret(p, key.p, half) || !LoadSecret(q, key.q, half) || !LoadSecret(dp, key.dp, half) ||
        !LoadSecret(dq, key.dq, half) || !LoadSecret(qinv, key.qinv, half) || !x.fromBytes(in, key.modLen))
        return KV_ERR_NO_MEMORY;
    if (!BN_is_odd(p.get()) || !BN_is_odd(q.get()) || BN_is_one(p.get()) || BN_is_one(q.get()))
        return KV_ERR_PARAM;
    PublicState *st = nullptr;
    KvResult rc = StateFor(key, p, q, dp, dq, ctx, &st);
    if (rc != KV_OK)
        return rc;
    // The Montgomery contexts of p and q hold the primes: made for this call
    // only, and wiped when it returns.
    BnMontCtx montP, montQ;
    if (!montP.set(p.get(), ctx) || !montQ.set(q.get(), ctx))
        return KV_ERR_NO_MEMORY;
    if (x.cmp(st->n) >= 0)
        return KV_ERR_PARAM;

    // Blind with r^e so that the exponentiations see a random base, split
    // over the primes, exponentiate both halves in constant time.
    bool done = BN_mod_mul_montgomery(xp.get(), x.get(), st->blind.get(), st->montN.get(), ctx.get()) &&
                BN_mod(xq.get(), xp.get(), q.get(), ctx.get()) &&
                BN_mod(xp.get(), xp.get(), p.get(), ctx.get()) &&
                BN_mod_exp_mont_consttime_x2(mp.get(), xp.get(), dp.get(), p.get(), montP.get(), mq.get(),
                                             xq.get(), dq.get(), q.get(), montQ.get(), ctx.get());
    // Garner: y = mq + q * ((mp - mq) * qinv mod p), then unblind with r^-1.
    done = done && BN_mod_sub(mp.get(), mp.get(), mq.get(), p.get(), ctx.get()) &&
           BN_mod_mul(mp.get(), mp.get(), qinv.get(), p.get(), ctx.get()) &&
           BN_mul(mp.get(), mp.get(), q.get(), ctx.get()) && BN_add(mp.get(), mp.get(), mq.get()) &&
           BN_mod_mul_montgomery(mp.get(), mp.get(), st->unblind.get(), st->montN.get(), ctx.get());
    if (!done)
        return KV_ERR_NO_MEMORY;

    // Fault check: a wrong result (a glitch, or dp, dq, qinv that do not fit
    // p and q) would give away the key if it left the function.
    if (!BN_mod_exp_mont(xq.get(), mp.get(), st->e.get(), st->n.get(), ctx.get(), st->montN.get()))
        return KV_ERR_NO_MEMORY;
    if (xq.cmp(x) != 0)
        return KV_ERR_GENERAL;
    return mp.toBytes(out, key.modLen) ? KV_OK : KV_ERR_GENERAL;
}

KvResult PrivateD(uint32_t modLen, const uint8_t *nBytes, const uint8_t *dBytes, const uint8_t *in,
                  uint8_t *out)
{
    BnCtx ctx;
    BnMontCtx montN;
    BnSet<4> b;
    if (!ctx.ok() || !b.ok())
        return KV_ERR_NO_MEMORY;
    Bn &n = b.v[0], &d = b.v[1], &x = b.v[2], &y = b.v[3];
    if (!n.fromBytes(nBytes, modLen) || !LoadSecret(d, dBytes, modLen) || !x.fromBytes(in, modLen))
        return KV_ERR_NO_MEMORY;
    if (!BN_is_odd(n.get()) || BN_is_one(n.get()) || x.cmp(n) >= 0)
        return KV_ERR_PARAM;
    if (!montN.set(n.get(), ctx) ||
        !BN_mod_exp_mont_consttime(y.get(), x.get(), d.get(), n.get(), ctx.get(), montN.get()))
        return KV_ERR_NO_MEMORY;
    return y.toBytes(out, modLen) ? KV_OK : KV_ERR_GENERAL;
}

namespace {

// The Montgomery context of the modulus a thread last used publicly: keys are
// checked again and again, and n is public.
struct PublicModulus {
    uint32_t len = 0;
    uint8_t bytes[512];
    Bn n;
    BnMontCtx mont;
};

thread_local std::unique_ptr<PublicModulus> t_public;

PublicModulus *PublicModulusFor(uint32_t modLen, const uint8_t *nBytes, BnCtx &ctx)
{
    if (t_public && t_public->len == modLen && std::memcmp(t_public->bytes, nBytes, modLen) == 0)
        return t_public.get();
    t_public.reset();
    auto pm = std::make_unique<PublicModulus>();
    if (!pm->n.fromBytes(nBytes, modLen) || !BN_is_odd(pm->n.get()) || BN_is_one(pm->n.get()) ||
        !pm->mont.set(pm->n.get(), ctx))
        return nullptr;
    pm->len = modLen;
    std::memcpy(pm->bytes, nBytes, modLen);
    t_public = std::move(pm);
    return t_public.get();
}

} // namespace

KvResult PublicChecked(uint32_t modLen, const uint8_t *nBytes, uint32_t eValue, const uint8_t *in,
                       uint8_t *out, bool *inRange)
{
    *inRange = true;
    if (modLen > sizeof(PublicModulus::bytes) || eValue < 3)
        return KV_ERR_PARAM;
    BnCtx ctx;
    BnSet<3> b;
    if (!ctx.ok() || !b.ok())
        return KV_ERR_NO_MEMORY;
    Bn &e = b.v[0], &x = b.v[1], &y = b.v[2];
    if (!e.setWord(eValue) || !x.fromBytes(in, modLen))
        return KV_ERR_NO_MEMORY;
    PublicModulus *pm = PublicModulusFor(modLen, nBytes, ctx);
    if (!pm)
        return KV_ERR_PARAM; // an even modulus, 1, or no memory for it
    if (x.cmp(pm->n) >= 0) {
        *inRange = false;
        return KV_ERR_PARAM;
    }
    if (!BN_mod_exp_mont(y.get(), x.get(), e.get(), pm->n.get(), ctx.get(), pm->mont.get()))
        return KV_ERR_NO_MEMORY;
    return y.toBytes(out, modLen) ? KV_OK : KV_ERR_GENERAL;
}

KvResult Public(uint32_t modLen, const uint8_t *n, uint32_t e, const uint8_t *in, uint8_t *out)
{
    bool inRange = true;
    return PublicChecked(modLen, n, e, in, out, &inRange);
}

} // namespace kv::crypto::rsa
