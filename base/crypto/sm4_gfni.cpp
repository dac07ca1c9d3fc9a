// SM4 on eight blocks per 256-bit register: the words of the blocks are
// transposed so that one register holds the same word of eight blocks, and
// the S-box is computed with the Galois-field affine instructions (an affine
// map into the AES field, inversion there, an affine map back), so no table
// is indexed by secret data.
#include "crypto/sm4.h"

#if defined(__x86_64__)
#include <immintrin.h>

namespace kv {
namespace crypto {

namespace {

#define KV_SM4_TARGET __attribute__((target("avx2,gfni"), always_inline)) inline

// x -> A2 * inv(A1 * x + 0x3E) + 0xD3 equals the SM4 S-box on every byte.
KV_SM4_TARGET __m256i Sbox(__m256i x)
{
    const __m256i toAesField = _mm256_set1_epi64x(0x4C287DB91A22505DLL);
    const __m256i fromAesField = _mm256_set1_epi64x(static_cast<long long>(0xF3AB34A974A6B589ULL));
    x = _mm256_gf2p8affine_epi64_epi8(x, toAesField, 0x3E);
    return _mm256_gf2p8affineinv_epi64_epi8(x, fromAesField, 0xD3);
}

KV_SM4_TARGET __m256i Rol2(__m256i x)
{
    return _mm256_or_si256(_mm256_slli_epi32(x, 2), _mm256_srli_epi32(x, 30));
}

// L(B) = B ^ B<<<24 ^ (B ^ B<<<8 ^ B<<<16)<<<2, byte rotations by shuffles.
KV_SM4_TARGET __m256i Linear(__m256i b)
{
    const __m256i rol8 = _mm256_setr_epi8(3, 0, 1, 2, 7, 4, 5, 6, 11, 8, 9, 10, 15, 12, 13, 14, 3, 0, 1, 2, 7,
                                          4, 5, 6, 11, 8, 9, 10, 15, 12, 13, 14);
    const __m256i rol16 = _mm256_setr_epi8(2, 3, 0, 1, 6, 7, 4, 5, 10, 11, 8, 9, 14, 15, 12, 13, 2, 3, 0, 1,
                                           6, 7, 4, 5, 10, 11, 8, 9, 14, 15, 12, 13);
    const __m256i rol24 = _mm256_setr_epi8(1, 2, 3, 0, 5, 6, 7, 4, 9, 10, 11, 8, 13, 14, 15, 12, 1, 2, 3, 0,
                                           5, 6, 7, 4, 9, 10, 11, 8, 13, 14, 15, 12);
    __m256i t =
        _mm256_xor_si256(b, _mm256_xor_si256(_mm256_shuffle_epi8(b, rol8), _mm256_shuffle_epi8(b, rol16)));
    return _mm256_xor_si256(_mm256_xor_si256(b, _mm256_shuffle_epi8(b, rol24)), Rol2(t));
}

// Loads eight blocks as four registers of words (big-endian words made native).
KV_SM4_TARGET void Load8(const uint8_t *in, __m256i x[4])
{
    const __m256i bswap = _mm256_setr_epi8(3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12, 3, 2, 1, 0,
                                           7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12);
    __m256i r[4];
    for (int i = 0; i < 4; ++i)
        r[i] = _mm256_shuffle_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i *>(in + 32 * i)), bswap);
    __m256i t0 = _mm256_unpacklo_epi32(r[0], r[1]), t1 = _mm256_unpacklo_epi32(r[2], r[3]);
    __m256i t2 = _mm256_unpackhi_epi32(r[0], r[1]), t3 = _mm256_unpackhi_epi32(r[2], r[3]);
    x[0] = _mm256_unpacklo_epi64(t0, t1);
    x[1] = _mm256_unpackhi_epi64(t0, t1);
    x[2] = _mm256_unpacklo_epi64(t2, t3);
    x[3] = _mm256_unpackhi_epi64(t2, t3);
}

// Stores the blocks with their words in reverse order (X35, X34, X33, X32).
KV_SM4_TARGET void Store8(uint8_t *out, const __m256i x[4])
{
    const __m256i bswap = _mm256_setr_epi8(3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12, 3, 2, 1, 0,
                                           7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12);
    __m256i t0 = _mm256_unpacklo_epi32(x[3], x[2]), t1 = _mm256_unpacklo_epi32(x[1], x[0]);
    __m256i t2 = _mm256_unpackhi_epi32(x[3], x[2]), t3 = _mm256_unpackhi_epi32(x[1], x[0]);
    __m256i r[4] = {_mm256_unpacklo_epi64(t0, t1), _mm256_unpackhi_epi64(t0, t1),
                    _mm256_unpacklo_epi64(t2, t3), _mm256_unpackhi_epi64(t2, t3)};
    for (int i = 0; i < 4; ++i)
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(out + 32 * i), _mm256_shuffle_epi8(r[i], bswap));
}

// Thirty-two rounds on G independent groups of eight blocks, interleaved so
// that the groups hide each other's latency.
template <int G> KV_SM4_TARGET void Rounds(const uint32_t rk[32], __m256i x[G][4])
{
    for (int r = 0; r < 32; ++r) {
        const __m256i k = _mm256_set1_epi32(static_cast<int>(rk[r]));
        const int i0 = r & 3, i1 = (r + 1) & 3, i2 = (r + 2) & 3, i3 = (r + 3) & 3;
        for (int g = 0; g < G; ++g) {
            __m256i a = _mm256_xor_si256(_mm256_xor_si256(x[g][i1], x[g][i2]), _mm256_xor_si256(x[g][i3], k));
            x[g][i0] = _mm256_xor_si256(x[g][i0], Linear(Sbox(a)));
        }
    }
}

} // namespace

__attribute__((target("avx2,gfni"))) void Sm4Blocks8Gfni(const uint32_t rk[32], const uint8_t *in,
                                                         uint8_t *out)
{
    __m256i x[1][4];
    Load8(in, x[0]);
    Rounds<1>(rk, x);
    Store8(out, x[0]);
}

__attribute__((target("avx2,gfni"))) void Sm4Blocks16Gfni(const uint32_t rk[32], const uint8_t *in,
                                                          uint8_t *out)
{
    __m256i x[2][4];
    Load8(in, x[0]);
    Load8(in + 128, x[1]);
    Rounds<2>(rk, x);
    Store8(out, x[0]);
    Store8(out + 128, x[1]);
}

} // namespace crypto
} // namespace kv

#else

namespace kv {
namespace crypto {
void Sm4Blocks8Gfni(const uint32_t *, const uint8_t *, uint8_t *) {}
void Sm4Blocks16Gfni(const uint32_t *, const uint8_t *, uint8_t *) {}
} // namespace crypto
} // namespace kv

#endif
