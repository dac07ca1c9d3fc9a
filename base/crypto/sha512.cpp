// SHA-384 and SHA-512 (FIPS 180-4) with chaining-state export and import.
#include <string.h>

#include "crypto/bytes.h"
#include "kvbase.h"

using kv::crypto::LoadBe64;
using kv::crypto::Ror64;
using kv::crypto::StoreBe64;

namespace {

// Computes SHA-384 and SHA-512 step by step over one shared context. Start loads the chaining
// words, Update passes whole 128-byte blocks to Sha512Compress and keeps the remainder in the
// context, and Final pads, compresses and writes the digest. The two variants differ only in their
// starting words and in how much of the final state is written out. The number of buffered bytes
// is not stored but read from the low bits of the message bit count, so chaining words, count and
// block must stay in step.
const uint64_t kSha512K[80] = {
    0x428A2F98D728AE22ull, 0x7137449123EF65CDull, 0xB5C0FBCFEC4D3B2Full, 0xE9B5DBA58189DBBCull,
    0x3956C25BF348B538ull, 0x59F111F1B605D019ull, 0x923F82A4AF194F9Bull, 0xAB1C5ED5DA6D8118ull,
    0xD807AA98A3030242ull, 0x12835B0145706FBEull, 0x243185BE4EE4B28Cull, 0x550C7DC3D5FFB4E2ull,
    0x72BE5D74F27B896Full, 0x80DEB1FE3B1696B1ull, 0x9BDC06A725C71235ull, 0xC19BF174CF692694ull,
    0xE49B69C19EF14AD2ull, 0xEFBE4786384F25E3ull, 0x0FC19DC68B8CD5B5ull, 0x240CA1CC77AC9C65ull,
    0x2DE92C6F592B0275ull, 0x4A7484AA6EA6E483ull, 0x5CB0A9DCBD41FBD4ull, 0x76F988DA831153B5ull,
    0x983E5152EE66DFABull, 0xA831C66D2DB43210ull, 0xB00327C898FB213Full, 0xBF597FC7BEEF0EE4ull,
    0xC6E00BF33DA88FC2ull, 0xD5A79147930AA725ull, 0x06CA6351E003826Full, 0x142929670A0E6E70ull,
    0x27B70A8546D22FFCull, 0x2E1B21385C26C926ull, 0x4D2C6DFC5AC42AEDull, 0x53380D139D95B3DFull,
    0x650A73548BAF63DEull, 0x766A0ABB3C77B2A8ull, 0x81C2C92E47EDAEE6ull, 0x92722C851482353Bull,
    0xA2BFE8A14CF10364ull, 0xA81A664BBC423001ull, 0xC24B8B70D0F89791ull, 0xC76C51A30654BE30ull,
    0xD192E819D6EF5218ull, 0xD69906245565A910ull, 0xF40E35855771202Aull, 0x106AA07032BBD1B8ull,
    0x19A4C116B8D2D0C8ull, 0x1E376C085141AB53ull, 0x2748774CDF8EEB99ull, 0x34B0BCB5E19B48A8ull,
    0x391C0CB3C5C95A63ull, 0x4ED8AA4AE3418ACBull, 0x5B9CCA4F7763E373ull, 0x682E6FF3D6B2B8A3ull,
    0x748F82EE5DEFB2FCull, 0x78A5636F43172F60ull, 0x84C87814A1F0AB72ull, 0x8CC702081A6439ECull,
    0x90BEFFFA23631E28ull, 0xA4506CEBDE82BDE9ull, 0xBEF9A3F7B2C67915ull, 0xC67178F2E372532Bull,
    0xCA273ECEEA26619Cull, 0xD186B8C721C0C207ull, 0xEADA7DD6CDE0EB1Eull, 0xF57D4F7FEE6ED178ull,
    0x06F067AA72176FBAull, 0x0A637DC5A2C898A6ull, 0x113F9804BEF90DAEull, 0x1B710B35131C471Bull,
    0x28DB77F523047D84ull, 0x32CAAB7B40C72493ull, 0x3C9EBE0A15C9BEBCull, 0x431D67C49C100D4Cull,
    0x4CC5D4BECB3E42B6ull, 0x597F299CFC657E2Aull, 0x5FCB6FAB3AD6FAECull, 0x6C44198C4A475817ull};

const uint64_t kSha512H0[8] = {0x6A09E667F3BCC908ull, 0xBB67AE8584CAA73Bull, 0x3C6EF372FE94F82Bull,
                               0xA54FF53A5F1D36F1ull, 0x510E527FADE682D1ull, 0x9B05688C2B3E6C1Full,
                               0x1F83D9ABFB41BD6Bull, 0x5BE0CD19137E2179ull};

const uint64_t kSha384H0[8] = {0xCBBB9D5DC1059ED8ull, 0x629A292A367CD507ull, 0x9159015A3070DD17ull,
                               0x152FECD8F70E5939ull, 0x67332667FFC00B31ull, 0x8EB44A8768581511ull,
                               0xDB0C2E0D64F98FA7ull, 0x47B5481DBEFA4FA4ull};

// One round that rotates names instead of moving eight values: only d and h change, and the next
// use passes the variables shifted by one place. It reads w from the enclosing scope, and its
// arguments must be plain variables because d and h are assigned.
#define KV_S512_ROUND(a, b, c, d, e, f, g, h, i)                                                         \
    do {                                                                                                 \
        uint64_t t1 =                                                                                    \
            h + (Ror64(e, 14) ^ Ror64(e, 18) ^ Ror64(e, 41)) + (g ^ (e & (f ^ g))) + kSha512K[i] + w[i]; \
        uint64_t t2 = (Ror64(a, 28) ^ Ror64(a, 34) ^ Ror64(a, 39)) + ((a & b) | (c & (a | b)));          \
        d += t1;                                                                                         \
        h = t1 + t2;                                                                                     \
    } while (0)

void Sha512Compress(uint64_t s[8], const uint8_t *p, size_t nBlocks)
{
    while (nBlocks-- > 0) {
        uint64_t w[80];
        for (int i = 0; i < 16; ++i)
            w[i] = LoadBe64(p + 8 * i);
        // Each word needs earlier ones, so the index must rise: w[16] is built from w[0], w[1],
        // w[9] and w[14]. Sums wrap modulo 2^64, as the hash requires.
        for (int i = 16; i < 80; ++i) {
            uint64_t s0 = Ror64(w[i - 15], 1) ^ Ror64(w[i - 15], 8) ^ (w[i - 15] >> 7);
            uint64_t s1 = Ror64(w[i - 2], 19) ^ Ror64(w[i - 2], 61) ^ (w[i - 2] >> 6);
            w[i] = w[i - 16] + s0 + w[i - 7] + s1;
        }
        uint64_t a = s[0], b = s[1], c = s[2], d = s[3], e = s[4], f = s[5], g = s[6], h = s[7];
        // After eight rounds each name is back in its first position, so the loop body can repeat;
        // 80 is a multiple of 8.
        for (int i = 0; i < 80; i += 8) {
            KV_S512_ROUND(a, b, c, d, e, f, g, h, i);
            KV_S512_ROUND(h, a, b, c, d, e, f, g, i + 1);
            KV_S512_ROUND(g, h, a, b, c, d, e, f, i + 2);
            KV_S512_ROUND(f, g, h, a, b, c, d, e, i + 3);
            KV_S512_ROUND(e, f, g, h, a, b, c, d, i + 4);
            KV_S512_ROUND(d, e, f, g, h, a, b, c, i + 5);
            KV_S512_ROUND(c, d, e, f, g, h, a, b, i + 6);
            KV_S512_ROUND(b, c, d, e, f, g, h, a, i + 7);
        }
        // Adding the state from before the rounds makes the step one-way; without it the rounds
        // could be run backwards.
        s[0] += a;
        s[1] += b;
        s[2] += c;
        s[3] += d;
        s[4] += e;
        s[5] += f;
        s[6] += g;
        s[7] += h;
        p += 128;
    }
}

void Start(BlkSha512CtxTag *pCtx, const uint64_t h0[8], uint32_t digestLen)
{
    memset(pCtx, 0, sizeof *pCtx);
    memcpy(pCtx->pu8H, h0, sizeof pCtx->pu8H);
    pCtx->u4DigestLen = digestLen;
}

// Byte count from the 128-bit bit length (only its low 67 bits can be reached).
uint64_t ByteCount(const BlkSha512CtxTag *pCtx) { return (pCtx->pu8Bits[0] >> 3) | (pCtx->pu8Bits[1] << 61); }

void Update(BlkSha512CtxTag *pCtx, const uint8_t *pu1Data, uint64_t u8Len)
{
    if (u8Len == 0)
        return;
    // Taken before the count is advanced, since it locates the free space in the block. A count of
    // 1600 bits is 200 bytes, and 200 & 127 gives 72 buffered bytes.
    size_t used = static_cast<size_t>(pCtx->pu8Bits[0] >> 3) & 127;
    uint64_t low = pCtx->pu8Bits[0] + (u8Len << 3);
    // The shift by 3 drops the top three bits of the length, which belong in the high word; a sum
    // smaller than the old low word shows that it wrapped and adds the carry.
    pCtx->pu8Bits[1] += (u8Len >> 61) + (low < pCtx->pu8Bits[0] ? 1 : 0);
    pCtx->pu8Bits[0] = low;
    if (used > 0) {
        // With 100 bytes buffered and 50 arriving, 28 complete the block, which is compressed, and
        // the other 22 end up at the start of the buffer.
        size_t take = 128 - used;
        if (take > u8Len)
            take = static_cast<size_t>(u8Len);
        memcpy(pCtx->pu1Block + used, pu1Data, take);
        pu1Data += take;
        u8Len -= take;
        if (used + take < 128)
            return;
        Sha512Compress(pCtx->pu8H, pCtx->pu1Block, 1);
    }
    uint64_t blocks = u8Len / 128;
    if (blocks > 0)
        Sha512Compress(pCtx->pu8H, pu1Data, blocks);
    memcpy(pCtx->pu1Block, pu1Data + blocks * 128, u8Len - blocks * 128);
}

void Final(BlkSha512CtxTag *pCtx, uint8_t *pu1Out, uint32_t digestLen)
{
    size_t used = static_cast<size_t>(pCtx->pu8Bits[0] >> 3) & 127;
    uint8_t tail[256];
    memcpy(tail, pCtx->pu1Block, used);
    tail[used] = 0x80;
    // Padding needs 17 bytes: the 0x80 marker and a 16-byte length. With 111 bytes buffered it all
    // fits in 128; with 112 it takes a second block.
    size_t total = used + 17 <= 128 ? 128 : 256;
    memset(tail + used + 1, 0, total - used - 1);
    StoreBe64(tail + total - 16, pCtx->pu8Bits[1]);
    StoreBe64(tail + total - 8, pCtx->pu8Bits[0]);
    Sha512Compress(pCtx->pu8H, tail, total / 128);
    uint8_t full[64];
    for (int i = 0; i < 8; ++i)
        StoreBe64(full + 8 * i, pCtx->pu8H[i]);
    memcpy(pu1Out, full, digestLen);
    kv::crypto::Wipe(tail, sizeof tail);
    kv::crypto::Wipe(full, sizeof full);
}

// Exports all eight chaining words, for SHA-384 too, because hashing cannot go on from a shortened
// digest. Bytes still waiting in the block are counted in pu8Count but are not in the exported
// words, so an export is complete only at a multiple of 128 bytes.
void GetIv(BlkSha512CtxTag *pCtx, uint8_t pu1Out[64], uint64_t *pu8Count)
{
    for (int i = 0; i < 8; ++i)
        StoreBe64(pu1Out + 8 * i, pCtx->pu8H[i]);
    if (pu8Count != nullptr)
        *pu8Count = ByteCount(pCtx);
    // Both variants restart as SHA-512; the hash interface loads the exported state next.
    Start(pCtx, kSha512H0, 64);
}

} // namespace

extern "C" {

void mrSha384_Init(BlkSha512CtxTag *pCtx) { Start(pCtx, kSha384H0, 48); }
void mrSha512_Init(BlkSha512CtxTag *pCtx) { Start(pCtx, kSha512H0, 64); }

void mrSha384_Update(BlkSha512CtxTag *pCtx, const uint8_t *pu1Data, uint64_t u8Len)
{
    Update(pCtx, pu1Data, u8Len);
}
void mrSha512_Update(BlkSha512CtxTag *pCtx, const uint8_t *pu1Data, uint64_t u8Len)
{
    Update(pCtx, pu1Data, u8Len);
}

void mrSha384_Final(BlkSha512CtxTag *pCtx, uint8_t pu1Out[48])
{
    Final(pCtx, pu1Out, 48);
    // Clears the finished message's state and lets the context take a new message without another
    // Init.
    Start(pCtx, kSha384H0, 48);
}
void mrSha512_Final(BlkSha512CtxTag *pCtx, uint8_t pu1Out[64])
{
    Final(pCtx, pu1Out, 64);
    Start(pCtx, kSha512H0, 64);
}

void mrSha384_GetIv(BlkSha512CtxTag *pCtx, uint8_t pu1Out[64], uint64_t *pu8Count)
{
    GetIv(pCtx, pu1Out, pu8Count);
}
void mrSha512_GetIv(BlkSha512CtxTag *pCtx, uint8_t pu1Out[64], uint64_t *pu8Count)
{
    GetIv(pCtx, pu1Out, pu8Count);
}

// Resumes from exported words. The block is zeroed, so u8Count has to be a multiple of 128: any
// other value makes the next Update count zero bytes as buffered input. With fewer than eight
// words the remaining chaining words keep their values, and words past the eighth are ignored.
void mrSha384512_SetIv(BlkSha512CtxTag *pCtx, const uint8_t *pu1State, uint32_t u4Words, uint64_t u8Count)
{
    memset(pCtx->pu1Block, 0, sizeof pCtx->pu1Block);
    pCtx->pu8Bits[0] = u8Count << 3;
    pCtx->pu8Bits[1] = 0;
    for (uint32_t i = 0; i < u4Words && i < 8; ++i)
        pCtx->pu8H[i] = LoadBe64(pu1State + 8 * i);
}

void mrSha384_SetIv(BlkSha512CtxTag *pCtx, const uint8_t pu1State[64], uint64_t u8Count)
{
    mrSha384512_SetIv(pCtx, pu1State, 8, u8Count);
}
void mrSha512_SetIv(BlkSha512CtxTag *pCtx, const uint8_t pu1State[64], uint64_t u8Count)
{
    mrSha384512_SetIv(pCtx, pu1State, 8, u8Count);
}

} // extern "C"
