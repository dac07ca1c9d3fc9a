// SHA-256 compression with the SHA extensions: two rounds per instruction,
// the message schedule by the dedicated message instructions.
#include "crypto/sha_accel.h"

#if defined(__x86_64__)
#include <immintrin.h>

namespace kv {
namespace crypto {

__attribute__((target("sha,sse4.1,ssse3"))) void Sha256CompressShaNi(uint32_t s[8], const uint8_t *p,
                                                                     size_t nBlocks, const uint32_t k[64])
{
    const __m128i byteSwap = _mm_set_epi64x(0x0c0d0e0f08090a0bLL, 0x0405060700010203LL);
    // The instructions want the state as the pairs ABEF and CDGH.
    __m128i tmp = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i *>(s)), 0xB1);
    __m128i state1 = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i *>(s + 4)), 0x1B);
    __m128i state0 = _mm_alignr_epi8(tmp, state1, 8);
    state1 = _mm_blend_epi16(state1, tmp, 0xF0);

    while (nBlocks-- > 0) {
        const __m128i save0 = state0, save1 = state1;
        // A window of the last four groups of message words.
        __m128i w[4];
#pragma GCC unroll 16
        for (int g = 0; g < 16; ++g) {
            if (g < 4) {
                w[g] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 16 * g)),
                                        byteSwap);
            } else {
                __m128i t = _mm_sha256msg1_epu32(w[g & 3], w[(g + 1) & 3]);
                t = _mm_add_epi32(t, _mm_alignr_epi8(w[(g + 3) & 3], w[(g + 2) & 3], 4));
                w[g & 3] = _mm_sha256msg2_epu32(t, w[(g + 3) & 3]);
            }
            __m128i msg =
                _mm_add_epi32(w[g & 3], _mm_loadu_si128(reinterpret_cast<const __m128i *>(k + 4 * g)));
            state1 = _mm_sha256rnds2_epu32(state1, state0, msg);
            state0 = _mm_sha256rnds2_epu32(state0, state1, _mm_shuffle_epi32(msg, 0x0E));
        }
        state0 = _mm_add_epi32(state0, save0);
        state1 = _mm_add_epi32(state1, save1);
        p += 64;
    }

    tmp = _mm_shuffle_epi32(state0, 0x1B);
    state1 = _mm_shuffle_epi32(state1, 0xB1);
    state0 = _mm_blend_epi16(tmp, state1, 0xF0);
    state1 = _mm_alignr_epi8(state1, tmp, 8);
    _mm_storeu_si128(reinterpret_cast<__m128i *>(s), state0);
    _mm_storeu_si128(reinterpret_cast<__m128i *>(s + 4), state1);
}

} // namespace crypto
} // namespace kv

#else

namespace kv {
namespace crypto {
void Sha256CompressShaNi(uint32_t *, const uint8_t *, size_t, const uint32_t *) {}
} // namespace crypto
} // namespace kv

#endif
