// RIPEMD-160 with chaining-state export and import.
#include <string.h>

#include "crypto/bytes.h"
#include "crypto/md_block64.h"
#include "kvbase.h"

using kv::crypto::LoadLe32;
using kv::crypto::Rol32;
using kv::crypto::StoreLe32;

namespace {

// Hashes data in 64-byte blocks into five 32-bit words and gives them out as 20 little-endian
// bytes. Init sets the starting words, Update counts bytes and passes blocks through
// CompressBlocks to Compress, and Final pads, writes the digest and wipes the context, which then
// needs Init or SetIv before it is used again. GetIv and SetIv carry the chaining words from one
// context to another, so a hash can stop and resume at a block boundary. All changing state lives
// in the context; the tables are constant.
const uint8_t kLeftWord[80] = {0,  1, 2,  3, 4,  5,  6, 7,  8, 9,  10, 11, 12, 13, 14, 15, 7,  4,  13, 1,
                               10, 6, 15, 3, 12, 0,  9, 5,  2, 14, 11, 8,  3,  10, 14, 4,  9,  15, 8,  1,
                               2,  7, 0,  6, 13, 11, 5, 12, 1, 9,  11, 10, 0,  8,  12, 4,  13, 3,  7,  15,
                               14, 5, 6,  2, 4,  0,  5, 9,  7, 12, 2,  10, 14, 1,  3,  8,  11, 6,  15, 13};
// Each run of 16 entries, here and in kLeftWord, is a permutation of 0 to 15, so every round reads
// each message word exactly once.
const uint8_t kRightWord[80] = {5,  14, 7,  0,  9,  2,  11, 4,  13, 6, 15, 8, 1,  10, 3,  12, 6, 11, 3, 7,
                                0,  13, 5,  10, 14, 15, 8,  12, 4,  9, 1,  2, 15, 5,  1,  3,  7, 14, 6, 9,
                                11, 8,  12, 2,  10, 0,  4,  13, 8,  6, 4,  1, 3,  11, 15, 0,  5, 12, 2, 13,
                                9,  7,  10, 14, 12, 15, 10, 4,  1,  5, 8,  7, 6,  2,  13, 14, 0, 3,  9, 11};
const uint8_t kLeftShift[80] = {11, 14, 15, 12, 5, 8,  7,  9,  11, 13, 14, 15, 6,  7,  9,  8,  7,  6,  8,  13,
                                11, 9,  7,  15, 7, 12, 15, 9,  11, 7,  13, 12, 11, 13, 6,  7,  14, 9,  13, 15,
                                14, 8,  13, 6,  5, 12, 7,  5,  11, 12, 14, 15, 14, 15, 9,  8,  9,  14, 5,  6,
                                8,  6,  5,  12, 9, 15, 5,  11, 6,  8,  13, 12, 5,  12, 13, 14, 11, 8,  5,  6};
const uint8_t kRightShift[80] = {
    8, 9,  9,  11, 13, 15, 15, 5,  7,  7, 8, 11, 14, 14, 12, 6, 9,  13, 15, 7,  12, 8,  9,  11, 7,  7,  12,
    7, 6,  15, 13, 11, 9,  7,  15, 11, 8, 6, 6,  14, 12, 13, 5, 14, 13, 13, 7,  5,  15, 5,  8,  11, 14, 14,
    6, 14, 6,  9,  12, 9,  12, 5,  15, 8, 8, 5,  12, 9,  12, 5, 14, 6,  8,  13, 6,  5,  15, 13, 11, 11};
const uint32_t kLeftK[5] = {0x00000000u, 0x5A827999u, 0x6ED9EBA1u, 0x8F1BBCDCu, 0xA953FD4Eu};
const uint32_t kRightK[5] = {0x50A28BE6u, 0x5C4DD124u, 0x6D703EF3u, 0x7A6D76E9u, 0x00000000u};

// The left line calls this with its round number and the right line with 4 minus it, so the two
// lines go through the five functions in opposite orders.
inline uint32_t F(int j, uint32_t x, uint32_t y, uint32_t z)
{
    switch (j) {
    case 0:
        return x ^ y ^ z;
    case 1:
        return (x & y) | (~x & z);
    case 2:
        return (x | ~y) ^ z;
    case 3:
        return (x & z) | (y & ~z);
    default:
        return x ^ (y | ~z);
    }
}

void Compress(uint32_t h[5], const uint8_t *p)
{
    uint32_t x[16];
    for (int i = 0; i < 16; ++i)
        x[i] = LoadLe32(p + 4 * i);
    uint32_t al = h[0], bl = h[1], cl = h[2], dl = h[3], el = h[4];
    uint32_t ar = al, br = bl, cr = cl, dr = dl, er = el;
    for (int j = 0; j < 80; ++j) {
        int round = j / 16;
        // For j = 37 the round is 2: word kLeftWord[37] = 15, constant kLeftK[2] and a rotation by
        // kLeftShift[37] = 9.
        uint32_t t = Rol32(al + F(round, bl, cl, dl) + x[kLeftWord[j]] + kLeftK[round], kLeftShift[j]) + el;
        al = el;
        el = dl;
        dl = Rol32(cl, 10);
        cl = bl;
        bl = t;
        t = Rol32(ar + F(4 - round, br, cr, dr) + x[kRightWord[j]] + kRightK[round], kRightShift[j]) + er;
        ar = er;
        er = dr;
        dr = Rol32(cr, 10);
        cr = br;
        br = t;
    }
    // The new h[0] waits in t because the old h[0] is still needed for h[4]; storing it at once
    // would corrupt that sum.
    uint32_t t = h[1] + cl + dr;
    h[1] = h[2] + dl + er;
    h[2] = h[3] + el + ar;
    h[3] = h[4] + al + br;
    h[4] = h[0] + bl + cr;
    h[0] = t;
}

void CompressBlocks(uint32_t h[5], const uint8_t *p, size_t nBlocks)
{
    for (; nBlocks > 0; --nBlocks, p += 64)
        Compress(h, p);
}

} // namespace

extern "C" {

void ripemd160_Init(BlkRipemd160CtxTag *pCtx)
{
    memset(pCtx, 0, sizeof *pCtx);
    pCtx->pu4H[0] = 0x67452301u;
    pCtx->pu4H[1] = 0xEFCDAB89u;
    pCtx->pu4H[2] = 0x98BADCFEu;
    pCtx->pu4H[3] = 0x10325476u;
    pCtx->pu4H[4] = 0xC3D2E1F0u;
}

// Changes the chaining words only. The byte count stays as it was, so a later Final does not
// include this block in the length it pads with.
void ripemd160_process(BlkRipemd160CtxTag *pCtx, const uint8_t pu1Block[64])
{
    Compress(pCtx->pu4H, pu1Block);
}

void ripemd160_Update(BlkRipemd160CtxTag *pCtx, const uint8_t *pu1Data, uint32_t u4Len)
{
    if (u4Len == 0)
        return;
    // Taken before the count moves on: this is how many bytes already wait in pu1Block.
    uint32_t used = pCtx->pu4Count[0] & 63;
    uint32_t low = pCtx->pu4Count[0] + u4Len;
    // The sum wrapped, so carry into the high word: 0xFFFFFFF0 + 0x20 gives 0x10, which is less
    // than the old count.
    if (low < pCtx->pu4Count[0])
        pCtx->pu4Count[1]++;
    pCtx->pu4Count[0] = low;
    kv::crypto::FeedBlocks64(pCtx->pu1Block, used, pu1Data, u4Len,
                             [pCtx](const uint8_t *p, size_t n) { CompressBlocks(pCtx->pu4H, p, n); });
}

void ripemd160_Final(BlkRipemd160CtxTag *pCtx, uint8_t pu1Out[20])
{
    // The count is in bytes and the padding wants bits, hence the shift by 3.
    uint64_t bits = ((static_cast<uint64_t>(pCtx->pu4Count[1]) << 32) | pCtx->pu4Count[0]) << 3;
    uint32_t used = pCtx->pu4Count[0] & 63;
    kv::crypto::PadFinal64(pCtx->pu1Block, used, bits, kv::crypto::LengthOrder::LittleEndian,
                           [pCtx](const uint8_t *p, size_t n) { CompressBlocks(pCtx->pu4H, p, n); });
    for (int i = 0; i < 5; ++i)
        StoreLe32(pu1Out + 4 * i, pCtx->pu4H[i]);
    kv::crypto::Wipe(pCtx, sizeof *pCtx);
}

void ripemd160(const uint8_t *pu1Data, uint32_t u4Len, uint8_t pu1Out[20])
{
    BlkRipemd160CtxTag ctx;
    ripemd160_Init(&ctx);
    ripemd160_Update(&ctx, pu1Data, u4Len);
    ripemd160_Final(&ctx, pu1Out);
}

// Bytes still waiting in pu1Block are not exported, so the result stands for all the input only
// when the count is a multiple of 64. The context is wiped afterwards.
void ripemd160_GetIv(BlkRipemd160CtxTag *pCtx, uint8_t pu1Out[20], uint32_t *pu4Count)
{
    if (pCtx == nullptr || pu1Out == nullptr)
        return;
    for (int i = 0; i < 5; ++i)
        StoreLe32(pu1Out + 4 * i, pCtx->pu4H[i]);
    if (pu4Count != nullptr)
        *pu4Count = pCtx->pu4Count[0];
    kv::crypto::Wipe(pCtx, sizeof *pCtx);
}

// The block buffer starts out zeroed, so u4Count must be a multiple of 64; otherwise Update would
// take zeros for buffered input. Resuming at 64 and adding 3 bytes makes Final pad for 67 bytes,
// or 536 bits.
void ripemd160_SetIv(BlkRipemd160CtxTag *pCtx, const uint8_t pu1State[20], uint32_t u4Count)
{
    if (pCtx == nullptr)
        return;
    memset(pCtx, 0, sizeof *pCtx);
    pCtx->pu4Count[0] = u4Count;
    for (int i = 0; i < 5; ++i)
        pCtx->pu4H[i] = LoadLe32(pu1State + 4 * i);
}

} // extern "C"
