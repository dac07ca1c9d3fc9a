// SHA-3 and Keccak (FIPS 202): one sponge, the padding byte chooses the
// variant. Input bytes are xored into the lanes as they arrive, so the lanes
// are the complete state at any point.
#include <string.h>

#include "crypto/bytes.h"
#include "kvbase.h"

using kv::crypto::LoadLe64;
using kv::crypto::Rol64;
using kv::crypto::StoreLe64;

namespace {

// One constant per round, xored into lane 0 at the end of the round. Without them the rounds would
// be identical.
const uint64_t kRoundConst[24] = {
    0x0000000000000001ull, 0x0000000000008082ull, 0x800000000000808Aull, 0x8000000080008000ull,
    0x000000000000808Bull, 0x0000000080000001ull, 0x8000000080008081ull, 0x8000000000008009ull,
    0x000000000000008Aull, 0x0000000000000088ull, 0x0000000080008009ull, 0x000000008000000Aull,
    0x000000008000808Bull, 0x800000000000008Bull, 0x8000000000008089ull, 0x8000000000008003ull,
    0x8000000000008002ull, 0x8000000000000080ull, 0x000000000000800Aull, 0x800000008000000Aull,
    0x8000000080008081ull, 0x8000000000008080ull, 0x0000000080000001ull, 0x8000000080008008ull};

// Rotation of lane x + 5y.
const unsigned kRotation[25] = {0,  1,  62, 28, 27, 36, 44, 6,  55, 20, 3,  10, 43,
                                25, 39, 41, 45, 15, 21, 8,  18, 2,  61, 56, 14};

// Permutes the 25 lanes in place. Lane (x, y) is a[x + 5 * y].
void KeccakF1600(uint64_t a[25])
{
    for (int round = 0; round < 24; ++round) {
        uint64_t c[5], d[5], b[25];
        for (int x = 0; x < 5; ++x)
            c[x] = a[x] ^ a[x + 5] ^ a[x + 10] ^ a[x + 15] ^ a[x + 20];
        // x + 4 stands for x - 1 modulo 5 and keeps the index from going negative.
        for (int x = 0; x < 5; ++x)
            d[x] = c[(x + 4) % 5] ^ Rol64(c[(x + 1) % 5], 1);
        for (int i = 0; i < 25; ++i)
            a[i] ^= d[i % 5];
        // Rotates each lane and moves it to its new place. Lane (1, 0) is rotated by 1 and lands
        // in b[0 + 5 * 2] = b[10]. The separate array is needed because the targets are lanes
        // still to be read.
        for (int x = 0; x < 5; ++x)
            for (int y = 0; y < 5; ++y)
                b[y + 5 * ((2 * x + 3 * y) % 5)] = Rol64(a[x + 5 * y], kRotation[x + 5 * y]);
        // Reads b alone, so a can be overwritten as the row is computed. Here y is already the
        // offset of the row.
        for (int y = 0; y < 25; y += 5)
            for (int x = 0; x < 5; ++x)
                a[y + x] = b[y + x] ^ (~b[y + (x + 1) % 5] & b[y + (x + 2) % 5]);
        a[0] ^= kRoundConst[round];
    }
}

void XorByte(uint64_t lanes[25], uint32_t pos, uint8_t v)
{
    // Bytes fill a lane from its low end: position 10 is lane 1, shifted left by 16 bits.
    lanes[pos / 8] ^= static_cast<uint64_t>(v) << (8 * (pos % 8));
}

} // namespace

extern "C" {

void mrSha3_Init(BlkSha3CtxTag *pCtx, int iKeccak, uint32_t u4DigestLen)
{
    memset(pCtx, 0, sizeof *pCtx);
    pCtx->u4DigestLen = u4DigestLen;
    // For the digest lengths in the hash table this gives 144, 136, 104 or 72. These are multiples
    // of 8, which mrSha3_Update relies on to meet the end of the rate exactly.
    pCtx->u4Rate = 200 - 2 * u4DigestLen;
    pCtx->u4PadByte = iKeccak != 0 ? 0x01 : 0x06;
}

void mrSha3_Update(BlkSha3CtxTag *pCtx, const uint8_t *pu1Data, uint64_t u8Len)
{
    const uint32_t rate = pCtx->u4Rate;
    // The position in the block follows from the byte count, so it is read before the count is
    // advanced.
    uint32_t pos = static_cast<uint32_t>(pCtx->u8Absorbed % rate);
    pCtx->u8Absorbed += u8Len;
    // Bytes up to a lane boundary, then whole lanes, then the tail.
    while (u8Len > 0 && (pos % 8) != 0) {
        XorByte(pCtx->pu8Lanes, pos++, *pu1Data++);
        --u8Len;
        if (pos == rate) {
            KeccakF1600(pCtx->pu8Lanes);
            pos = 0;
        }
    }
    // Example with rate 136 and 133 bytes absorbed, adding 20: three single bytes reach 136 and
    // trigger the permutation, two whole lanes follow, and one byte is left for the tail. The new
    // count of 153 gives position 17 again.
    while (u8Len >= 8) {
        pCtx->pu8Lanes[pos / 8] ^= LoadLe64(pu1Data);
        pu1Data += 8;
        u8Len -= 8;
        pos += 8;
        if (pos == rate) {
            KeccakF1600(pCtx->pu8Lanes);
            pos = 0;
        }
    }
    // No permutation check is needed: fewer than 8 bytes remain, and they start on a lane boundary
    // below the rate, so they cannot fill the block.
    while (u8Len > 0) {
        XorByte(pCtx->pu8Lanes, pos++, *pu1Data++);
        --u8Len;
    }
}

void mrSha3_Final(BlkSha3CtxTag *pCtx, uint8_t *pu1Out)
{
    uint32_t pos = static_cast<uint32_t>(pCtx->u8Absorbed % pCtx->u4Rate);
    // With one byte of the rate left, both xors land on it: pad byte | 0x80.
    XorByte(pCtx->pu8Lanes, pos, static_cast<uint8_t>(pCtx->u4PadByte));
    XorByte(pCtx->pu8Lanes, pCtx->u4Rate - 1, 0x80);
    KeccakF1600(pCtx->pu8Lanes);
    // One output block is enough, because the digest is shorter than the rate: 64 against 72 bytes
    // at the closest. The buffer takes the entire state and is wiped, since the rest of it is not
    // output.
    uint8_t out[200];
    for (int i = 0; i < 25; ++i)
        StoreLe64(out + 8 * i, pCtx->pu8Lanes[i]);
    memcpy(pu1Out, out, pCtx->u4DigestLen);
    kv::crypto::Wipe(out, sizeof out);
}

void mrSha3_GetIv(const BlkSha3CtxTag *pCtx, uint8_t *pu1Out, uint64_t *pu8Count)
{
    if (pu1Out != nullptr)
        for (int i = 0; i < 25; ++i)
            StoreLe64(pu1Out + 8 * i, pCtx->pu8Lanes[i]);
    if (pu8Count != nullptr)
        *pu8Count = pCtx->u8Absorbed;
}

// Replaces the lanes and the count but not the rate, digest length or pad byte, so mrSha3_Init
// must have run. The count has to belong to the state, as the next write position is computed from
// it.
void mrSha3_SetIv(BlkSha3CtxTag *pCtx, const uint8_t pu1State[200], uint64_t u8Count)
{
    for (int i = 0; i < 25; ++i)
        pCtx->pu8Lanes[i] = LoadLe64(pu1State + 8 * i);
    pCtx->u8Absorbed = u8Count;
}

} // extern "C"
