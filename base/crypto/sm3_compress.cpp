// SM3 compression function, fully unrolled over the 64 rounds, with the
// message expansion interleaved with the rounds. Built twice: for any x86-64
// and with the BMI2 rotations, chosen at run time.
#include "crypto/sm3.h"

#include "crypto/alg_cpu_features.h"
#include "crypto/bytes.h"

namespace kv {
namespace crypto {

const uint32_t kSm3Iv[8] = {0x7380166F, 0x4914B2B9, 0x172442D7, 0xDA8A0600,
                            0xA96F30BC, 0x163138AA, 0xE38DEE4D, 0xB0FB0E4E};

namespace {

// Round constant of round j already rotated left by j mod 32.
constexpr uint32_t RoundConst(int j)
{
    uint32_t t = j < 16 ? 0x79CC4519u : 0x7A879D8Au;
    unsigned n = static_cast<unsigned>(j % 32);
    return n == 0 ? t : ((t << n) | (t >> (32 - n)));
}

inline uint32_t P0(uint32_t x) { return x ^ Rol32(x, 9) ^ Rol32(x, 17); }
inline uint32_t P1(uint32_t x) { return x ^ Rol32(x, 15) ^ Rol32(x, 23); }

#define KV_FF0(x, y, z) ((x) ^ (y) ^ (z))
#define KV_GG0(x, y, z) ((x) ^ (y) ^ (z))
#define KV_FF1(x, y, z) (((x) & (y)) | ((z) & ((x) | (y))))
#define KV_GG1(x, y, z) ((z) ^ ((x) & ((y) ^ (z))))

// Message word i >= 16, computed just before the round that first needs it
// (the clamped index keeps the dead branch of the early rounds in bounds).
#define KV_SM3_EXPAND(i)                                                                            \
    do {                                                                                            \
        if ((i) >= 16 && (i) < 68) {                                                                \
            const int k = (i) >= 16 && (i) < 68 ? (i) : 16;                                         \
            w[k] = P1(w[k - 16] ^ w[k - 9] ^ Rol32(w[k - 3], 15)) ^ Rol32(w[k - 13], 7) ^ w[k - 6]; \
        }                                                                                           \
    } while (0)

// One round; the caller rotates the roles of the eight registers. H and D
// are updated in place (they become E and A of the next round), which keeps
// few values live at once.
#define KV_SM3_ROUND(FF, GG, A, B, C, D, E, F, G, H, j)              \
    do {                                                             \
        KV_SM3_EXPAND((j) + 4);                                      \
        uint32_t a12 = Rol32(A, 12);                                 \
        uint32_t ss1 = Rol32((a12 + RoundConst(j)) + E, 7);          \
        H = P0((GG(E, F, G) + (H + w[j])) + ss1);                    \
        D = (FF(A, B, C) + (D + (w[j] ^ w[(j) + 4]))) + (ss1 ^ a12); \
        B = Rol32(B, 9);                                             \
        F = Rol32(F, 19);                                            \
    } while (0)

#define KV_SM3_ROUNDS8(FF, GG, j)                          \
    KV_SM3_ROUND(FF, GG, a, b, c, d, e, f, g, h, (j));     \
    KV_SM3_ROUND(FF, GG, d, a, b, c, h, e, f, g, (j) + 1); \
    KV_SM3_ROUND(FF, GG, c, d, a, b, g, h, e, f, (j) + 2); \
    KV_SM3_ROUND(FF, GG, b, c, d, a, f, g, h, e, (j) + 3); \
    KV_SM3_ROUND(FF, GG, a, b, c, d, e, f, g, h, (j) + 4); \
    KV_SM3_ROUND(FF, GG, d, a, b, c, h, e, f, g, (j) + 5); \
    KV_SM3_ROUND(FF, GG, c, d, a, b, g, h, e, f, (j) + 6); \
    KV_SM3_ROUND(FF, GG, b, c, d, a, f, g, h, e, (j) + 7)

__attribute__((always_inline)) inline void CompressBody(uint32_t pu4V[8], const uint8_t *p, size_t nBlocks)
{
    uint32_t w[68];
    while (nBlocks-- > 0) {
        for (int j = 0; j < 16; ++j)
            w[j] = LoadBe32(p + 4 * j);

        uint32_t a = pu4V[0], b = pu4V[1], c = pu4V[2], d = pu4V[3];
        uint32_t e = pu4V[4], f = pu4V[5], g = pu4V[6], h = pu4V[7];
        KV_SM3_ROUNDS8(KV_FF0, KV_GG0, 0);
        KV_SM3_ROUNDS8(KV_FF0, KV_GG0, 8);
        KV_SM3_ROUNDS8(KV_FF1, KV_GG1, 16);
        KV_SM3_ROUNDS8(KV_FF1, KV_GG1, 24);
        KV_SM3_ROUNDS8(KV_FF1, KV_GG1, 32);
        KV_SM3_ROUNDS8(KV_FF1, KV_GG1, 40);
        KV_SM3_ROUNDS8(KV_FF1, KV_GG1, 48);
        KV_SM3_ROUNDS8(KV_FF1, KV_GG1, 56);
        pu4V[0] ^= a;
        pu4V[1] ^= b;
        pu4V[2] ^= c;
        pu4V[3] ^= d;
        pu4V[4] ^= e;
        pu4V[5] ^= f;
        pu4V[6] ^= g;
        pu4V[7] ^= h;
        p += 64;
    }
}

void CompressGeneric(uint32_t pu4V[8], const uint8_t *p, size_t nBlocks) { CompressBody(pu4V, p, nBlocks); }

#if defined(__x86_64__)
__attribute__((target("bmi2"))) void CompressBmi2(uint32_t pu4V[8], const uint8_t *p, size_t nBlocks)
{
    CompressBody(pu4V, p, nBlocks);
}
#endif

using CompressFn = void (*)(uint32_t *, const uint8_t *, size_t);

CompressFn Pick()
{
#if defined(__x86_64__)
    if (HasBmi2())
        return CompressBmi2;
#endif
    return CompressGeneric;
}

} // namespace

void Sm3Compress(uint32_t pu4V[8], const uint8_t *p, size_t nBlocks)
{
    static const CompressFn compress = Pick();
    compress(pu4V, p, nBlocks);
}

} // namespace crypto
} // namespace kv
