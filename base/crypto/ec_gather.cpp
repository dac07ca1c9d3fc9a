// Table reads for the fixed-base combs (see ec_gather.h).
#include "crypto/ec_gather.h"

#include "crypto/alg_cpu_features.h"

#if defined(__x86_64__) && !defined(KV_CRYPTO_PORTABLE_ONLY)
#define KV_EC_GATHER_AVX2 1
#include <immintrin.h>
#endif

namespace kv::crypto {
namespace {

// All ones when a == b, from arithmetic only.
inline uint64_t EqualMask(uint64_t a, uint64_t b)
{
    uint64_t x = a ^ b;
    // For a nonzero x, x or its negation has the top bit set, so the shift gives 1 and the result
    // is 0; for x = 0 the shift gives 0 and subtracting 1 wraps to all ones.
    return ((x | (0 - x)) >> 63) - 1;
}

void GatherPortable(uint64_t *out, const uint64_t *table, size_t words, unsigned entries, unsigned index)
{
    // Clearing first lets the loop below OR into out, and leaves zeros when no entry matches, as
    // for index 0.
    for (size_t i = 0; i < words; ++i)
        out[i] = 0;
    for (unsigned j = 0; j < entries; ++j) {
        // Indexes count from 1: index 3 gives a full mask at j = 2 and zero elsewhere. The loop
        // must not stop at the hit, or its length would reveal the index.
        uint64_t hit = EqualMask(j + 1, index);
        const uint64_t *entry = table + j * words;
        for (size_t i = 0; i < words; ++i)
            out[i] |= entry[i] & hit;
    }
}

#if defined(KV_EC_GATHER_AVX2)
// Eight words (one affine point of a 256-bit curve) in two registers.
__attribute__((target("avx2"))) void GatherAvx2Eight(uint64_t *out, const uint64_t *table, unsigned entries,
                                                     unsigned index)
{
    const __m256i want = _mm256_set1_epi64x(static_cast<long long>(index));
    const __m256i step = _mm256_set1_epi64x(1);
    // The counter starts at 1, so index 0 matches no entry and both halves stay zero.
    __m256i current = step, lo = _mm256_setzero_si256(), hi = _mm256_setzero_si256();
    for (unsigned j = 0; j < entries; ++j) {
        const __m256i hit = _mm256_cmpeq_epi64(current, want);
        const __m256i *entry = reinterpret_cast<const __m256i *>(table + j * 8);
        lo = _mm256_or_si256(lo, _mm256_and_si256(hit, _mm256_loadu_si256(entry)));
        hi = _mm256_or_si256(hi, _mm256_and_si256(hit, _mm256_loadu_si256(entry + 1)));
        current = _mm256_add_epi64(current, step);
    }
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(out), lo);
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(out + 4), hi);
}
#endif

bool PickAvx2()
{
#if defined(KV_EC_GATHER_AVX2)
    return HasAvx2();
#else
    return false;
#endif
}

bool g_avx2 = PickAvx2();

} // namespace

void GatherEntry(uint64_t *out, const uint64_t *table, size_t words, unsigned entries, unsigned index)
{
#if defined(KV_EC_GATHER_AVX2)
    // Entries of other sizes take the portable loop even when AVX2 is present.
    if (g_avx2 && words == 8)
        return GatherAvx2Eight(out, table, entries, index);
#endif
    GatherPortable(out, table, words, entries, index);
}

namespace gather::testing {
// Turning it off asks PickAvx2 again instead of setting true, so the vector path is not forced on.
void ForcePortable(bool on) { g_avx2 = on ? false : PickAvx2(); }
} // namespace gather::testing

} // namespace kv::crypto
