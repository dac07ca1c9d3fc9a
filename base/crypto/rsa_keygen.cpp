// RSA key generation and the completion of a key from its two primes.
#include "crypto/rsa_core.h"

#include <openssl/bn.h>

namespace kv::crypto::rsa {
namespace {

// d = e^-1 mod (p - 1)(q - 1), dp, dq and qinv, written big-endian.
// False when e has no inverse or q none modulo p.
bool DeriveAndWrite(const Bn &p, const Bn &q, const Bn &e, uint32_t modLen, const KeyBytes &out, BnCtx &ctx)
{
    // Toy case: p = 11, q = 5, e = 3 gives n = 55, phi = 40, d = 27, dp = 27 mod 10 = 7, dq = 27
    // mod 4 = 3 and qinv = 9, since 5 * 9 = 45 = 1 mod 11.
    Bn n, d, dp, dq, qinv, pm1, qm1, phi;
    if (!n.ok() || !d.ok() || !dp.ok() || !dq.ok() || !qinv.ok() || !pm1.ok() || !qm1.ok() || !phi.ok())
        return false;
    for (Bn *secret : {&d, &dp, &dq, &qinv, &pm1, &qm1, &phi})
        secret->setConstTime();
    // p and q arrive as const references, so the constant-time flag goes on copies. The arithmetic
    // uses the copies; the originals serve only the final write.
    Bn pc, qc;
    if (!pc.copyFrom(p.get()) || !qc.copyFrom(q.get()))
        return false;
    pc.setConstTime();
    qc.setConstTime();
    const size_t half = modLen / 2;
    // The order matters, as each step feeds later ones: phi needs both decrements, d needs phi,
    // and dp and dq are reductions of d. The chain stops at the first failure.
    bool done =
        BN_mul(n.get(), pc.get(), qc.get(), ctx.get()) && BN_sub(pm1.get(), pc.get(), BN_value_one()) &&
        BN_sub(qm1.get(), qc.get(), BN_value_one()) && BN_mul(phi.get(), pm1.get(), qm1.get(), ctx.get()) &&
        BN_mod_inverse(d.get(), e.get(), phi.get(), ctx.get()) &&
        BN_mod(dp.get(), d.get(), pm1.get(), ctx.get()) && BN_mod(dq.get(), d.get(), qm1.get(), ctx.get()) &&
        BN_mod_inverse(qinv.get(), qc.get(), pc.get(), ctx.get());
    if (!done)
        return false;
    // Each value fits its width: d is below phi and so below n, dp and dq are below p - 1 and q -
    // 1, and qinv is below p.
    return n.toBytes(out.n, modLen) && d.toBytes(out.d, modLen) && p.toBytes(out.p, half) &&
           q.toBytes(out.q, half) && dp.toBytes(out.dp, half) && dq.toBytes(out.dq, half) &&
           qinv.toBytes(out.qinv, half);
}

// Without this property e has no inverse modulo phi. With e = 3, the prime 7 fails (gcd(6, 3) = 3)
// and 11 passes (gcd(10, 3) = 1). A failed bignum call also returns false.
bool CoprimeToExponent(const Bn &prime, const Bn &e, BnCtx &ctx)
{
    Bn pm1, g;
    return pm1.ok() && g.ok() && BN_sub(pm1.get(), prime.get(), BN_value_one()) &&
           BN_gcd(g.get(), pm1.get(), e.get(), ctx.get()) && g.isOne();
}

// A prime of exactly bits bits (top two bits set) with gcd(e, prime - 1) = 1,
// from OpenSSL's generator, which draws from the same pool as the base
// library.
bool DrawPrime(int bits, const Bn &e, Bn &prime, BnCtx &ctx)
{
    for (int attempt = 0; attempt < 1000; ++attempt) {
        // The 0 and the null pointers ask for an ordinary prime: not a safe prime, no congruence
        // condition, no progress callback.
        if (!BN_generate_prime_ex2(prime.get(), bits, 0, nullptr, nullptr, nullptr, ctx.get()))
            return false;
        if (CoprimeToExponent(prime, e, ctx))
            return true;
    }
    return false;
}

} // namespace

// An even e cannot succeed: prime - 1 is even too, so DrawPrime refuses every candidate until its
// attempts run out.
KvResult Generate(uint32_t bits, uint32_t eValue, const KeyBytes &out)
{
    BnCtx ctx;
    Bn p, q, e, n;
    if (!ctx.ok() || !p.ok() || !q.ok() || !e.ok() || !n.ok() || !e.setWord(eValue))
        return KV_ERR_GENERAL;
    p.setConstTime();
    q.setConstTime();
    const int half = static_cast<int>(bits / 2);
    for (int attempt = 0; attempt < 16; ++attempt) {
        if (!DrawPrime(half, e, p, ctx) || !DrawPrime(half, e, q, ctx))
            return KV_ERR_GENERAL;
        if (p.cmp(q) == 0)
            continue;
        if (!BN_mul(n.get(), p.get(), q.get(), ctx.get()))
            return KV_ERR_GENERAL;
        // With the top two bits set, each prime is at least 3/4 of 2^half, so n is at least 9/16
        // of 2^bits and has the full length. The test keeps that promise independent of the
        // generator.
        if (static_cast<uint32_t>(n.numBits()) != bits)
            continue;
        return DeriveAndWrite(p, q, e, bits / 8, out, ctx) ? KV_OK : KV_ERR_GENERAL;
    }
    return KV_ERR_GENERAL;
}

KvResult CompleteFromPrimes(uint32_t eValue, const uint8_t *pBytes, const uint8_t *qBytes, uint32_t modLen,
                            const KeyBytes &out)
{
    BnCtx ctx;
    Bn p, q, e, n;
    if (!ctx.ok() || !p.ok() || !q.ok() || !e.ok() || !n.ok() || !e.setWord(eValue))
        return KV_ERR_NO_MEMORY;
    const size_t half = modLen / 2;
    if (!p.fromBytes(pBytes, half) || !q.fromBytes(qBytes, half))
        return KV_ERR_NO_MEMORY;
    p.setConstTime();
    q.setConstTime();
    const int primeBits = static_cast<int>(4 * modLen);
    // Cheap tests come before the costly primality tests. An odd modLen always ends here: 255
    // gives half = 127 bytes, at most 1016 bits, against the 1020 required.
    if (p.numBits() != primeBits || q.numBits() != primeBits || p.cmp(q) == 0)
        return KV_ERR_INVALID_DATA;
    // BN_check_prime returns 1 for a prime, 0 for a composite and -1 on error, so comparing with 1
    // refuses both other results.
    if (BN_check_prime(p.get(), ctx.get(), nullptr) != 1 || BN_check_prime(q.get(), ctx.get(), nullptr) != 1)
        return KV_ERR_INVALID_DATA;
    if (!CoprimeToExponent(p, e, ctx) || !CoprimeToExponent(q, e, ctx))
        return KV_ERR_INVALID_DATA;
    if (!BN_mul(n.get(), p.get(), q.get(), ctx.get()))
        return KV_ERR_NO_MEMORY;
    // Full-length primes can still give a short product: the 8-bit primes 131 and 137 multiply to
    // 17947, which has only 15 bits.
    if (static_cast<uint32_t>(n.numBits()) != 8 * modLen)
        return KV_ERR_INVALID_DATA;
    return DeriveAndWrite(p, q, e, modLen, out, ctx) ? KV_OK : KV_ERR_INVALID_DATA;
}

} // namespace kv::crypto::rsa
