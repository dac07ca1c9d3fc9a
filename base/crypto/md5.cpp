// MD5 (RFC 1321) with chaining-state export and import.
#include <string.h>

#include "crypto/bytes.h"
#include "crypto/md_block64.h"
#include "kvbase.h"

using kv::crypto::LoadLe32;
using kv::crypto::Rol32;
using kv::crypto::StoreLe32;

namespace {

const uint32_t kMd5Sine[64] = {
    0xD76AA478u, 0xE8C7B756u, 0x242070DBu, 0xC1BDCEEEu, 0xF57C0FAFu, 0x4787C62Au, 0xA8304613u, 0xFD469501u,
    0x698098D8u, 0x8B44F7AFu, 0xFFFF5BB1u, 0x895CD7BEu, 0x6B901122u, 0xFD987193u, 0xA679438Eu, 0x49B40821u,
    0xF61E2562u, 0xC040B340u, 0x265E5A51u, 0xE9B6C7AAu, 0xD62F105Du, 0x02441453u, 0xD8A1E681u, 0xE7D3FBC8u,
    0x21E1CDE6u, 0xC33707D6u, 0xF4D50D87u, 0x455A14EDu, 0xA9E3E905u, 0xFCEFA3F8u, 0x676F02D9u, 0x8D2A4C8Au,
    0xFFFA3942u, 0x8771F681u, 0x6D9D6122u, 0xFDE5380Cu, 0xA4BEEA44u, 0x4BDECFA9u, 0xF6BB4B60u, 0xBEBFBC70u,
    0x289B7EC6u, 0xEAA127FAu, 0xD4EF3085u, 0x04881D05u, 0xD9D4D039u, 0xE6DB99E5u, 0x1FA27CF8u, 0xC4AC5665u,
    0xF4292244u, 0x432AFF97u, 0xAB9423A7u, 0xFC93A039u, 0x655B59C3u, 0x8F0CCC92u, 0xFFEFF47Du, 0x85845DD1u,
    0x6FA87E4Fu, 0xFE2CE6E0u, 0xA3014314u, 0x4E0811A1u, 0xF7537E82u, 0xBD3AF235u, 0x2AD7D2BBu, 0xEB86D391u};

// Row by round, column by step modulo 4: step 17 uses kMd5Shift[1][1] = 9.
const uint8_t kMd5Shift[4][4] = {{7, 12, 17, 22}, {5, 9, 14, 20}, {4, 11, 16, 23}, {6, 10, 15, 21}};

// Folds nBlocks consecutive 64-byte blocks into the chaining state s; with 0 blocks s stays as it
// is.
void Md5Compress(uint32_t s[4], const uint8_t *p, size_t nBlocks)
{
    while (nBlocks-- > 0) {
        uint32_t m[16];
        for (int i = 0; i < 16; ++i)
            m[i] = LoadLe32(p + 4 * i);
        uint32_t a = s[0], b = s[1], c = s[2], d = s[3];
        for (int i = 0; i < 64; ++i) {
            uint32_t f;
            int g;
            // Sixteen steps to a round. The round picks the mixing function f and the order g in
            // which the message words are used.
            switch (i >> 4) {
            case 0:
                f = (b & c) | (~b & d);
                g = i;
                break;
            case 1:
                f = (d & b) | (~d & c);
                // Steps 16 and 17 take words 81 & 15 = 1 and 86 & 15 = 6.
                g = (5 * i + 1) & 15;
                break;
            case 2:
                f = b ^ c ^ d;
                // Steps 32 and 33 take words 101 & 15 = 5 and 104 & 15 = 8.
                g = (3 * i + 5) & 15;
                break;
            default:
                f = c ^ (b | ~d);
                // Steps 48 and 49 take words 336 & 15 = 0 and 343 & 15 = 7.
                g = (7 * i) & 15;
                break;
            }
            // Has to use a before the shuffle below overwrites it. The sums wrap modulo 2^32, as
            // MD5 requires.
            f += a + kMd5Sine[i] + m[g];
            a = d;
            d = c;
            // c takes the old b, so this must come before b is changed.
            c = b;
            b += Rol32(f, kMd5Shift[i >> 4][i & 3]);
        }
        // Adding the block's input state to the result makes the step hard to invert and chains
        // the blocks.
        s[0] += a;
        s[1] += b;
        s[2] += c;
        s[3] += d;
        p += 64;
    }
}

// The context counts bits in two 32-bit halves, low half first; the shift turns them into bytes.
uint64_t ByteCount(const BlkMd5CtxTag *pCtx)
{
    return ((static_cast<uint64_t>(pCtx->pu4Bits[1]) << 32) | pCtx->pu4Bits[0]) >> 3;
}

} // namespace

extern "C" {

void mrMd5_Init(BlkMd5CtxTag *pCtx)
{
    // A count of zero marks the block buffer as empty, so the buffer itself need not be cleared.
    pCtx->pu4Bits[0] = pCtx->pu4Bits[1] = 0;
    pCtx->pu4State[0] = 0x67452301u;
    pCtx->pu4State[1] = 0xEFCDAB89u;
    pCtx->pu4State[2] = 0x98BADCFEu;
    pCtx->pu4State[3] = 0x10325476u;
}

void mrMd5_Update(BlkMd5CtxTag *pCtx, const uint8_t *pu1Data, uint64_t u8Len)
{
    if (u8Len == 0)
        return;
    // Fill level of the block buffer, taken before the count moves on: after 70 bytes it is 70 &
    // 63 = 6.
    size_t used = static_cast<size_t>(ByteCount(pCtx) & 63);
    uint64_t bits = ((static_cast<uint64_t>(pCtx->pu4Bits[1]) << 32) | pCtx->pu4Bits[0]) + (u8Len << 3);
    pCtx->pu4Bits[0] = static_cast<uint32_t>(bits);
    pCtx->pu4Bits[1] = static_cast<uint32_t>(bits >> 32);
    kv::crypto::FeedBlocks64(pCtx->pu1Block, used, pu1Data, u8Len,
                             [pCtx](const uint8_t *p, size_t n) { Md5Compress(pCtx->pu4State, p, n); });
}

void mrMd5_Final(BlkMd5CtxTag *pCtx, uint8_t pu1Out[16])
{
    // The bit count is fetched before padding, because padding bytes do not belong to the message
    // length.
    uint64_t bits = (static_cast<uint64_t>(pCtx->pu4Bits[1]) << 32) | pCtx->pu4Bits[0];
    size_t used = static_cast<size_t>((bits >> 3) & 63);
    kv::crypto::PadFinal64(pCtx->pu1Block, used, bits, kv::crypto::LengthOrder::LittleEndian,
                           [pCtx](const uint8_t *p, size_t n) { Md5Compress(pCtx->pu4State, p, n); });
    for (int i = 0; i < 4; ++i)
        StoreLe32(pu1Out + 4 * i, pCtx->pu4State[i]);
    // The context is unusable after this until mrMd5_Init or mrMd5_SetIv fills it again.
    kv::crypto::Wipe(pCtx, sizeof *pCtx);
}

// Exports the four state words and the byte count, then wipes the context, so a caller who wants
// to continue must load them back with mrMd5_SetIv. Bytes waiting in the block buffer are not part
// of the export.
void mrMd5_GetIv(BlkMd5CtxTag *pCtx, uint8_t pu1Out[16], uint64_t *pu8Count)
{
    for (int i = 0; i < 4; ++i)
        StoreLe32(pu1Out + 4 * i, pCtx->pu4State[i]);
    if (pu8Count != nullptr)
        *pu8Count = ByteCount(pCtx);
    kv::crypto::Wipe(pCtx, sizeof *pCtx);
}

// Restores the state words and the count but no buffered bytes, so the count should be a multiple
// of 64, where the buffer is empty.
void mrMd5_SetIv(BlkMd5CtxTag *pCtx, const uint8_t pu1State[16], uint64_t u8Count)
{
    for (int i = 0; i < 4; ++i)
        pCtx->pu4State[i] = LoadLe32(pu1State + 4 * i);
    pCtx->pu4Bits[0] = static_cast<uint32_t>(u8Count << 3);
    // Upper half of count * 8: shifting right by 29 equals multiplying by 8 and dropping 32 bits.
    // A count of 0x20000000 bytes gives low half 0 and high half 1.
    pCtx->pu4Bits[1] = static_cast<uint32_t>(u8Count >> 29);
}

} // extern "C"
