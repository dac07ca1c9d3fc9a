// RSA arithmetic on big-endian byte strings: the private operation by the
// Chinese remainder theorem or by d, the public operation, key generation
// and the completion of a key from its primes.
//
// Callers check sizes and pointers; these functions check the numbers.
#ifndef KV_CRYPTO_RSA_CORE_H
#define KV_CRYPTO_RSA_CORE_H

#include "crypto/bn.h"
#include "kvbase/kv_types.h"

#include <cstddef>
#include <cstdint>

namespace kv::crypto::rsa {

// Modulus lengths in bytes that the raw operations accept.
inline bool IsSupportedModLen(uint32_t modLen) { return modLen == 128 || modLen == 256 || modLen == 512; }

// The CRT half of a private key, each number modLen / 2 bytes. The public
// exponent is optional: without it the exponent is found from dp and dq.
struct CrtKey {
    uint32_t modLen;
    const uint8_t *p;
    const uint8_t *q;
    const uint8_t *dp;
    const uint8_t *dq;
    const uint8_t *qinv;
    const uint8_t *e; // may be null
    uint32_t eLen;
};

// out = in^d mod n (modLen bytes each), blinded, with constant-time
// exponentiation, and checked with the public exponent before it is written.
// KV_ERR_PARAM for a malformed key or in >= n; KV_ERR_GENERAL when the check
// fails; KV_ERR_RANDOM when the pool fails.
KvResult PrivateCrt(const CrtKey &key, const uint8_t *in, uint8_t *out);

// out = in^d mod n by one constant-time exponentiation (modLen bytes each).
KvResult PrivateD(uint32_t modLen, const uint8_t *n, const uint8_t *d, const uint8_t *in, uint8_t *out);

// Reads a public exponent of 1 to 4 bytes; false for other lengths and for
// values below 3.
bool ReadPublicExponent(const uint8_t *e, uint32_t eLen, uint32_t *value);

// out = in^e mod n (modLen bytes each). KV_ERR_PARAM for an even or zero
// modulus, e below 3, or in >= n (out untouched).
KvResult Public(uint32_t modLen, const uint8_t *n, uint32_t e, const uint8_t *in, uint8_t *out);
// As Public, telling apart an input that is not below n (inRange false).
KvResult PublicChecked(uint32_t modLen, const uint8_t *n, uint32_t e, const uint8_t *in, uint8_t *out,
                       bool *inRange);

// DigestInfo prefixes are at most 19 bytes, digests at most 64.
constexpr uint32_t kMaxDigestInfoLen = 19 + 64;

// prefix || digest for a hash with a DigestInfo prefix, the digest's length
// taken from the prefix's last byte. Returns the length written (at most
// kMaxDigestInfoLen), 0 for a hash without a prefix.
uint32_t BuildDigestInfo(uint32_t hashId, const uint8_t *digest, uint8_t *out);

// A complete private key, big-endian: n and d modLen bytes, the rest half.
struct KeyBytes {
    uint8_t *n;
    uint8_t *d;
    uint8_t *p;
    uint8_t *q;
    uint8_t *dp;
    uint8_t *dq;
    uint8_t *qinv;
};

// Draws two distinct primes of bits / 2 bits each with the top two bits set
// (so n has exactly bits bits) and gcd(e, p - 1) = gcd(e, q - 1) = 1, and
// completes the key. KV_ERR_GENERAL when the generator fails.
KvResult Generate(uint32_t bits, uint32_t e, const KeyBytes &out);

// Completes a key of modLen bytes from p and q (modLen / 2 bytes each): both
// prime with exactly 4 * modLen bits, distinct, e coprime to p - 1 and q - 1,
// n of exactly 8 * modLen bits. KV_ERR_INVALID_DATA for primes that do not
// qualify (nothing written).
KvResult CompleteFromPrimes(uint32_t e, const uint8_t *p, const uint8_t *q, uint32_t modLen,
                            const KeyBytes &out);

} // namespace kv::crypto::rsa

#endif
