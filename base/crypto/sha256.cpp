// SHA-1 and SHA-256 (FIPS 180-4) with chaining-state export and import.
// Both keep the message length in bits (two 32-bit words, low first), the
// chaining words and the bytes of the current block.
#include <string.h>

#include "crypto/bytes.h"
#include "crypto/md_block64.h"
#include "crypto/sha_accel.h"
#include "kvbase.h"

using kv::crypto::LoadBe32;
using kv::crypto::Rol32;
using kv::crypto::Ror32;
using kv::crypto::StoreBe32;

namespace {

// Shared by both compressors. The SHA-extension routine receives it as a pointer and reads it four
// words at a time, so the order must stay as it is.
const uint32_t kSha256K[64] = {
    0x428A2F98u, 0x71374491u, 0xB5C0FBCFu, 0xE9B5DBA5u, 0x3956C25Bu, 0x59F111F1u, 0x923F82A4u, 0xAB1C5ED5u,
    0xD807AA98u, 0x12835B01u, 0x243185BEu, 0x550C7DC3u, 0x72BE5D74u, 0x80DEB1FEu, 0x9BDC06A7u, 0xC19BF174u,
    0xE49B69C1u, 0xEFBE4786u, 0x0FC19DC6u, 0x240CA1CCu, 0x2DE92C6Fu, 0x4A7484AAu, 0x5CB0A9DCu, 0x76F988DAu,
    0x983E5152u, 0xA831C66Du, 0xB00327C8u, 0xBF597FC7u, 0xC6E00BF3u, 0xD5A79147u, 0x06CA6351u, 0x14292967u,
    0x27B70A85u, 0x2E1B2138u, 0x4D2C6DFCu, 0x53380D13u, 0x650A7354u, 0x766A0ABBu, 0x81C2C92Eu, 0x92722C85u,
    0xA2BFE8A1u, 0xA81A664Bu, 0xC24B8B70u, 0xC76C51A3u, 0xD192E819u, 0xD6990624u, 0xF40E3585u, 0x106AA070u,
    0x19A4C116u, 0x1E376C08u, 0x2748774Cu, 0x34B0BCB5u, 0x391C0CB3u, 0x4ED8AA4Au, 0x5B9CCA4Fu, 0x682E6FF3u,
    0x748F82EEu, 0x78A5636Fu, 0x84C87814u, 0x8CC70208u, 0x90BEFFFAu, 0xA4506CEBu, 0xBEF9A3F7u, 0xC67178F2u};

const uint32_t kSha256H0[8] = {0x6A09E667u, 0xBB67AE85u, 0x3C6EF372u, 0xA54FF53Au,
                               0x510E527Fu, 0x9B05688Cu, 0x1F83D9ABu, 0x5BE0CD19u};

const uint32_t kSha1H0[5] = {0x67452301u, 0xEFCDAB89u, 0x98BADCFEu, 0x10325476u, 0xC3D2E1F0u};

// Uses only h[0] to h[4]; the signature matches CompressFn so that Update and Finish can drive
// SHA-1 and SHA-256 alike. With nBlocks 0 the state stays unchanged.
void Sha1Compress(uint32_t h[8], const uint8_t *p, size_t nBlocks)
{
    while (nBlocks-- > 0) {
        uint32_t w[80];
        for (int i = 0; i < 16; ++i)
            w[i] = LoadBe32(p + 4 * i);
        for (int i = 16; i < 80; ++i)
            w[i] = Rol32(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
        uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4];
        for (int i = 0; i < 80; ++i) {
            uint32_t f, k;
            if (i < 20) {
                // Takes the bit of c where b is 1 and of d where b is 0, without a NOT: for b = 1
                // it is d ^ c ^ d = c.
                f = d ^ (b & (c ^ d));
                k = 0x5A827999u;
            } else if (i < 40) {
                f = b ^ c ^ d;
                k = 0x6ED9EBA1u;
            } else if (i < 60) {
                // The majority of the three bits: b = 1, c = 0, d = 1 gives 0 | (1 & 1) = 1.
                f = (b & c) | (d & (b | c));
                k = 0x8F1BBCDCu;
            } else {
                f = b ^ c ^ d;
                k = 0xCA62C1D6u;
            }
            uint32_t t = Rol32(a, 5) + f + e + k + w[i];
            // The shift runs from e back to a, so each variable is copied before it is
            // overwritten; t was computed from the old values.
            e = d;
            d = c;
            c = Rol32(b, 30);
            b = a;
            a = t;
        }
        // Adding the working variables to the previous chaining value, instead of replacing it,
        // completes the compression of a block.
        h[0] += a;
        h[1] += b;
        h[2] += c;
        h[3] += d;
        h[4] += e;
        p += 64;
    }
}

// One round that updates only d and h; the callers rotate the argument names instead of moving
// eight variables. It reads w from the enclosing scope, and d and h must be plain variables
// because they are assigned. t1 needs the old h, so h is written last.
#define KV_S256_ROUND(a, b, c, d, e, f, g, h, i)                                                        \
    do {                                                                                                \
        uint32_t t1 =                                                                                   \
            h + (Ror32(e, 6) ^ Ror32(e, 11) ^ Ror32(e, 25)) + (g ^ (e & (f ^ g))) + kSha256K[i] + w[i]; \
        uint32_t t2 = (Ror32(a, 2) ^ Ror32(a, 13) ^ Ror32(a, 22)) + ((a & b) | (c & (a | b)));          \
        d += t1;                                                                                        \
        h = t1 + t2;                                                                                    \
    } while (0)

void Sha256CompressPortable(uint32_t s[8], const uint8_t *p, size_t nBlocks)
{
    while (nBlocks-- > 0) {
        uint32_t w[64];
        for (int i = 0; i < 16; ++i)
            w[i] = LoadBe32(p + 4 * i);
        // Each word depends on four earlier ones, so the schedule must be filled in ascending
        // order: w[16] comes from w[0], w[1], w[9] and w[14].
        for (int i = 16; i < 64; ++i) {
            uint32_t s0 = Ror32(w[i - 15], 7) ^ Ror32(w[i - 15], 18) ^ (w[i - 15] >> 3);
            uint32_t s1 = Ror32(w[i - 2], 17) ^ Ror32(w[i - 2], 19) ^ (w[i - 2] >> 10);
            w[i] = w[i - 16] + s0 + w[i - 7] + s1;
        }
        uint32_t a = s[0], b = s[1], c = s[2], d = s[3], e = s[4], f = s[5], g = s[6], h = s[7];
        // Each call moves the names one place to the right, so after eight rounds every variable
        // has its first role again. That is why the loop steps by 8.
        for (int i = 0; i < 64; i += 8) {
            KV_S256_ROUND(a, b, c, d, e, f, g, h, i);
            KV_S256_ROUND(h, a, b, c, d, e, f, g, i + 1);
            KV_S256_ROUND(g, h, a, b, c, d, e, f, i + 2);
            KV_S256_ROUND(f, g, h, a, b, c, d, e, i + 3);
            KV_S256_ROUND(e, f, g, h, a, b, c, d, i + 4);
            KV_S256_ROUND(d, e, f, g, h, a, b, c, i + 5);
            KV_S256_ROUND(c, d, e, f, g, h, a, b, i + 6);
            KV_S256_ROUND(b, c, d, e, f, g, h, a, i + 7);
        }
        s[0] += a;
        s[1] += b;
        s[2] += c;
        s[3] += d;
        s[4] += e;
        s[5] += f;
        s[6] += g;
        s[7] += h;
        p += 64;
    }
}

// Both branches must leave the same state, as the choice depends only on the processor. Outside
// x86-64 the accelerated routine has an empty body, so HasShaExtensions has to be false there, or
// blocks would go unprocessed.
void Sha256Compress(uint32_t s[8], const uint8_t *p, size_t nBlocks)
{
    if (kv::crypto::HasShaExtensions()) {
        kv::crypto::Sha256CompressShaNi(s, p, nBlocks, kSha256K);
    } else {
        Sha256CompressPortable(s, p, nBlocks);
    }
}

using CompressFn = void (*)(uint32_t *, const uint8_t *, size_t);

// Joins the two words before dividing by 8, so bits of the high word carry into the result: low
// 24, high 1 gives 2^29 + 3 bytes.
uint64_t ByteCount(const BlkSha256CtxTag *pCtx)
{
    return ((static_cast<uint64_t>(pCtx->pu4Bits[1]) << 32) | pCtx->pu4Bits[0]) >> 3;
}

void Update(BlkSha256CtxTag *pCtx, const uint8_t *pu1Data, uint64_t u8Len, CompressFn compress)
{
    // An empty update returns before pu1Data is used.
    if (u8Len == 0)
        return;
    // Must be read before the counter advances: it is the fill of pu1Block left by earlier calls.
    // After 70 bytes it is 6.
    size_t used = static_cast<size_t>(ByteCount(pCtx) & 63);
    uint64_t bits = ((static_cast<uint64_t>(pCtx->pu4Bits[1]) << 32) | pCtx->pu4Bits[0]) + (u8Len << 3);
    pCtx->pu4Bits[0] = static_cast<uint32_t>(bits);
    pCtx->pu4Bits[1] = static_cast<uint32_t>(bits >> 32);
    // The lambda binds the chaining words and the chosen compressor, so FeedBlocks64 needs to know
    // neither the context nor the hash.
    kv::crypto::FeedBlocks64(pCtx->pu1Block, used, pu1Data, u8Len,
                             [pCtx, compress](const uint8_t *p, size_t n) { compress(pCtx->pu4H, p, n); });
}

// Pads and compresses the last block(s); the chaining words then hold the digest.
void Finish(BlkSha256CtxTag *pCtx, CompressFn compress)
{
    // Taken from the counter, which covers message bytes only, so the padding does not alter the
    // encoded length. A 3-byte message gives bits = 24 and used = 3.
    uint64_t bits = (static_cast<uint64_t>(pCtx->pu4Bits[1]) << 32) | pCtx->pu4Bits[0];
    size_t used = static_cast<size_t>((bits >> 3) & 63);
    kv::crypto::PadFinal64(pCtx->pu1Block, used, bits, kv::crypto::LengthOrder::BigEndian,
                           [pCtx, compress](const uint8_t *p, size_t n) { compress(pCtx->pu4H, p, n); });
}

// u8Count should be a multiple of 64, since the state carries no pending bytes. With 70, the next
// Update would continue at offset 6, behind six zero bytes that were never in the message.
void SetIv(BlkSha256CtxTag *pCtx, const uint8_t *pu1State, int words, uint64_t u8Count)
{
    memset(pCtx->pu1Block, 0, sizeof pCtx->pu1Block);
    // Splits u8Count * 8 into two words: the high one is (u8Count * 8) >> 32, that is u8Count >>
    // 29. For 2^29 bytes the low word is 0 and the high word 1.
    pCtx->pu4Bits[0] = static_cast<uint32_t>(u8Count << 3);
    pCtx->pu4Bits[1] = static_cast<uint32_t>(u8Count >> 29);
    // SHA-1 passes 5 words and SHA-256 passes 8; for SHA-1 the remaining words keep their old
    // values, which its compressor does not read.
    for (int i = 0; i < words; ++i)
        pCtx->pu4H[i] = LoadBe32(pu1State + 4 * i);
}

} // namespace

extern "C" {

void mrSha_Init(BlkSha1CtxTag *pCtx)
{
    memset(pCtx, 0, sizeof *pCtx);
    memcpy(pCtx->pu4H, kSha1H0, sizeof kSha1H0);
}

void mrSha_Update(BlkSha1CtxTag *pCtx, const uint8_t *pu1Data, uint64_t u8Len)
{
    Update(pCtx, pu1Data, u8Len, Sha1Compress);
}

void mrSha_Final(BlkSha1CtxTag *pCtx, uint8_t pu1Out[20])
{
    Finish(pCtx, Sha1Compress);
    for (int i = 0; i < 5; ++i)
        StoreBe32(pu1Out + 4 * i, pCtx->pu4H[i]);
    // Clears the message state and leaves the context ready for a new message, so the digest can
    // be taken only once.
    mrSha_Init(pCtx);
}

// Exports the chaining words without padding. Bytes still waiting in the block are counted but not
// contained in the state, so export at a multiple of 64 bytes if mrSha_SetIv is to resume from it.
void mrSha_GetIv(BlkSha1CtxTag *pCtx, uint8_t pu1Out[20], uint64_t *pu8Count)
{
    for (int i = 0; i < 5; ++i)
        StoreBe32(pu1Out + 4 * i, pCtx->pu4H[i]);
    if (pu8Count != nullptr)
        *pu8Count = ByteCount(pCtx);
    // Has to follow the count, which it resets. To go on with the same message, the state must be
    // loaded again.
    mrSha_Init(pCtx);
}

void mrSha_SetIv(BlkSha1CtxTag *pCtx, const uint8_t pu1State[20], uint64_t u8Count)
{
    SetIv(pCtx, pu1State, 5, u8Count);
}

void mrSha256_Init(BlkSha256CtxTag *pCtx)
{
    memset(pCtx, 0, sizeof *pCtx);
    memcpy(pCtx->pu4H, kSha256H0, sizeof kSha256H0);
}

void mrSha256_Update(BlkSha256CtxTag *pCtx, const uint8_t *pu1Data, uint64_t u8Len)
{
    Update(pCtx, pu1Data, u8Len, Sha256Compress);
}

// Finish works in place on the chaining words, so they are read out as big-endian bytes only after
// it and before the reset.
void mrSha256_Final(BlkSha256CtxTag *pCtx, uint8_t pu1Out[32])
{
    Finish(pCtx, Sha256Compress);
    for (int i = 0; i < 8; ++i)
        StoreBe32(pu1Out + 4 * i, pCtx->pu4H[i]);
    mrSha256_Init(pCtx);
}

// The SHA-256 counterpart of mrSha_GetIv with eight words; the same 64-byte boundary and reset
// apply, and pu8Count may be null.
void mrSha256_GetIv(BlkSha256CtxTag *pCtx, uint8_t pu1Out[32], uint64_t *pu8Count)
{
    for (int i = 0; i < 8; ++i)
        StoreBe32(pu1Out + 4 * i, pCtx->pu4H[i]);
    if (pu8Count != nullptr)
        *pu8Count = ByteCount(pCtx);
    mrSha256_Init(pCtx);
}

// Takes the state and byte count as mrSha256_GetIv delivers them. No prior mrSha256_Init is
// needed, since the block, the counter and all eight chaining words are set.
void mrSha256_SetIv(BlkSha256CtxTag *pCtx, const uint8_t pu1State[32], uint64_t u8Count)
{
    SetIv(pCtx, pu1State, 8, u8Count);
}

} // extern "C"
