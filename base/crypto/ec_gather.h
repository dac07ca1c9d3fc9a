// Constant-time reads from tables of public points: the entry a secret
// index names is picked by masks while every entry is loaded, so neither
// branches nor memory addresses depend on the index.
#ifndef KV_CRYPTO_EC_GATHER_H
#define KV_CRYPTO_EC_GATHER_H

#include <cstddef>
#include <cstdint>

namespace kv::crypto {

// out = entry index - 1 of a table of `entries` entries of `words` 64-bit
// words each (zeros for index 0). Wide vector loads where the processor has
// AVX2 and words is a multiple of four.
void GatherEntry(uint64_t *out, const uint64_t *table, size_t words, unsigned entries, unsigned index);

namespace gather::testing {
// Makes GatherEntry take the plain code (on) or the processor's best (off).
void ForcePortable(bool on);
} // namespace gather::testing

} // namespace kv::crypto

#endif
