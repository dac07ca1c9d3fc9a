// SM4 on four blocks per 128-bit register for CPUs with AES-NI but without
// the Galois-field instructions. The S-box is computed without tables indexed
// by secret data: an affine map into the AES field (two nibble shuffles), the
// AES S-box through AESENCLAST with a zero round key (its ShiftRows undone in
// advance), and an affine map back that also removes the AES affine step.
#include "crypto/sm4.h"

#if defined(__x86_64__)
#include <immintrin.h>

namespace kv {
namespace crypto {

namespace {

#define KV_SM4_AESNI_TARGET __attribute__((target("aes,ssse3"), always_inline)) inline

// f(x) = lo[x & 15] ^ hi[x >> 4] on every byte.
KV_SM4_AESNI_TARGET __m128i Affine(__m128i x, __m128i lo, __m128i hi)
{
    const __m128i nibble = _mm_set1_epi8(0x0F);
    __m128i l = _mm_shuffle_epi8(lo, _mm_and_si128(x, nibble));
    __m128i h = _mm_shuffle_epi8(hi, _mm_and_si128(_mm_srli_epi16(x, 4), nibble));
    return _mm_xor_si128(l, h);
}

KV_SM4_AESNI_TARGET __m128i Sbox(__m128i x)
{
    const __m128i preLo =
        _mm_setr_epi8(0x3E, (char)0xB2, 0x0E, (char)0x82, (char)0xBB, 0x37, (char)0x8B, 0x07, (char)0xA1,
                      0x2D, (char)0x91, 0x1D, 0x24, (char)0xA8, 0x14, (char)0x98);
    const __m128i preHi =
        _mm_setr_epi8(0x00, (char)0xDC, 0x2E, (char)0xF2, (char)0xC5, 0x19, (char)0xEB, 0x37, 0x08,
                      (char)0xD4, 0x26, (char)0xFA, (char)0xCD, 0x11, (char)0xE3, 0x3F);
    const __m128i postLo =
        _mm_setr_epi8(0x6C, (char)0xD4, (char)0xA6, 0x1E, 0x52, (char)0xEA, (char)0x98, 0x20, 0x0B,
                      (char)0xB3, (char)0xC1, 0x79, 0x35, (char)0x8D, (char)0xFF, 0x47);
    const __m128i postHi =
        _mm_setr_epi8(0x00, (char)0xE0, 0x50, (char)0xB0, (char)0x9D, 0x7D, (char)0xCD, 0x2D, (char)0xC0,
                      0x20, (char)0x90, 0x70, 0x5D, (char)0xBD, 0x0D, (char)0xED);
    const __m128i invShiftRows = _mm_setr_epi8(0, 13, 10, 7, 4, 1, 14, 11, 8, 5, 2, 15, 12, 9, 6, 3);
    x = Affine(_mm_shuffle_epi8(x, invShiftRows), preLo, preHi);
    x = _mm_aesenclast_si128(x, _mm_setzero_si128());
    return Affine(x, postLo, postHi);
}

KV_SM4_AESNI_TARGET __m128i Rol2(__m128i x)
{
    return _mm_or_si128(_mm_slli_epi32(x, 2), _mm_srli_epi32(x, 30));
}

KV_SM4_AESNI_TARGET __m128i Linear(__m128i b)
{
    const __m128i rol8 = _mm_setr_epi8(3, 0, 1, 2, 7, 4, 5, 6, 11, 8, 9, 10, 15, 12, 13, 14);
    const __m128i rol16 = _mm_setr_epi8(2, 3, 0, 1, 6, 7, 4, 5, 10, 11, 8, 9, 14, 15, 12, 13);
    const __m128i rol24 = _mm_setr_epi8(1, 2, 3, 0, 5, 6, 7, 4, 9, 10, 11, 8, 13, 14, 15, 12);
    __m128i t = _mm_xor_si128(b, _mm_xor_si128(_mm_shuffle_epi8(b, rol8), _mm_shuffle_epi8(b, rol16)));
    return _mm_xor_si128(_mm_xor_si128(b, _mm_shuffle_epi8(b, rol24)), Rol2(t));
}

const int kByteSwap[16] = {3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12};

KV_SM4_AESNI_TARGET __m128i ByteSwap()
{
    return _mm_setr_epi8(kByteSwap[0], kByteSwap[1], kByteSwap[2], kByteSwap[3], kByteSwap[4], kByteSwap[5],
                         kByteSwap[6], kByteSwap[7], kByteSwap[8], kByteSwap[9], kByteSwap[10], kByteSwap[11],
                         kByteSwap[12], kByteSwap[13], kByteSwap[14], kByteSwap[15]);
}

// Four blocks in, one register per word position out (native word order).
KV_SM4_AESNI_TARGET void Load4(const uint8_t *in, __m128i x[4])
{
    __m128i r[4];
    for (int i = 0; i < 4; ++i)
        r[i] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(in + 16 * i)), ByteSwap());
    __m128i t0 = _mm_unpacklo_epi32(r[0], r[1]), t1 = _mm_unpacklo_epi32(r[2], r[3]);
    __m128i t2 = _mm_unpackhi_epi32(r[0], r[1]), t3 = _mm_unpackhi_epi32(r[2], r[3]);
    x[0] = _mm_unpacklo_epi64(t0, t1);
    x[1] = _mm_unpackhi_epi64(t0, t1);
    x[2] = _mm_unpacklo_epi64(t2, t3);
    x[3] = _mm_unpackhi_epi64(t2, t3);
}

// The blocks back with their words in reverse order (X35, X34, X33, X32).
KV_SM4_AESNI_TARGET void Store4(uint8_t *out, const __m128i x[4])
{
    __m128i t0 = _mm_unpacklo_epi32(x[3], x[2]), t1 = _mm_unpacklo_epi32(x[1], x[0]);
    __m128i t2 = _mm_unpackhi_epi32(x[3], x[2]), t3 = _mm_unpackhi_epi32(x[1], x[0]);
    __m128i r[4] = {_mm_unpacklo_epi64(t0, t1), _mm_unpackhi_epi64(t0, t1), _mm_unpacklo_epi64(t2, t3),
                    _mm_unpackhi_epi64(t2, t3)};
    for (int i = 0; i < 4; ++i)
        _mm_storeu_si128(reinterpret_cast<__m128i *>(out + 16 * i), _mm_shuffle_epi8(r[i], ByteSwap()));
}

} // namespace

__attribute__((target("aes,ssse3"))) void Sm4Blocks8AesNi(const uint32_t rk[32], const uint8_t *in,
                                                          uint8_t *out)
{
    // Two groups of four blocks, interleaved to hide each other's latency.
    __m128i x[2][4];
    Load4(in, x[0]);
    Load4(in + 64, x[1]);
    for (int r = 0; r < 32; ++r) {
        const __m128i k = _mm_set1_epi32(static_cast<int>(rk[r]));
        const int i0 = r & 3, i1 = (r + 1) & 3, i2 = (r + 2) & 3, i3 = (r + 3) & 3;
        for (int g = 0; g < 2; ++g) {
            __m128i a = _mm_xor_si128(_mm_xor_si128(x[g][i1], x[g][i2]), _mm_xor_si128(x[g][i3], k));
            x[g][i0] = _mm_xor_si128(x[g][i0], Linear(Sbox(a)));
        }
    }
    Store4(out, x[0]);
    Store4(out + 64, x[1]);
}

} // namespace crypto
} // namespace kv

#else

namespace kv {
namespace crypto {
void Sm4Blocks8AesNi(const uint32_t *, const uint8_t *, uint8_t *) {}
} // namespace crypto
} // namespace kv

#endif
