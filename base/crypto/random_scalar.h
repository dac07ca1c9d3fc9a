// Uniform random numbers in a range, for private keys and nonces.
//
// Candidates are drawn from the base library's random pool and rejected
// until one falls in [1, max]; a pool failure fails the draw with its code.
// Tests may replace the source of candidates (see testing:: below) so that
// fixed published examples can run; that seam is never exported.
#ifndef KV_CRYPTO_RANDOM_SCALAR_H
#define KV_CRYPTO_RANDOM_SCALAR_H

#include "crypto/bn.h"
#include "kvbase/kv_types.h"

#include <cstddef>
#include <cstdint>

namespace kv::crypto {

// out (len bytes, big-endian) = uniform value in [1, max], max given as len
// big-endian bytes and non-zero. KV_ERR_PARAM for a zero max or len 0.
KvResult RandomInRange(const uint8_t *max, size_t len, uint8_t *out);

// out = uniform value in [1, max] for a BIGNUM bound; the result is marked
// constant-time. KV_ERR_NO_MEMORY when a number cannot be had.
KvResult RandomBnInRange(const BIGNUM *max, Bn &out);

namespace testing {
// Supplies the next candidate (len bytes big-endian). It is used instead of
// the pool while installed; a candidate outside the range is rejected and
// asked for again, as pool bytes would be.
using ScalarSource = KvResult (*)(void *context, uint8_t *out, size_t len);
void SetScalarSource(ScalarSource source, void *context);
void ClearScalarSource();
} // namespace testing

} // namespace kv::crypto

#endif
