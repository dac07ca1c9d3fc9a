// SM3 hash with chaining-state export and import, and the SM3 key derivation.
#include <string.h>

#include "crypto/bytes.h"
#include "crypto/sm3.h"
#include "kvbase.h"

using kv::crypto::LoadBe32;
using kv::crypto::Sm3Compress;
using kv::crypto::StoreBe32;
using kv::crypto::StoreBe64;

extern "C" {

// Computes SM3 digests over data that arrives in pieces, and derives key bytes by hashing one
// input with a running counter. A context goes from init through updates to final, holding the
// chaining words, a count of compressed 64-byte blocks and fewer than 64 waiting bytes. The
// chaining words and byte count can also be exported at a block boundary and loaded into a context
// to continue there.
void mrSm3_Init(BlkSm3CtxTag *pCtx)
{
    pCtx->u4Buffered = 0;
    pCtx->u4Blocks = 0;
    memcpy(pCtx->pu4V, kv::crypto::kSm3Iv, sizeof pCtx->pu4V);
}

void mrSm3_Update(BlkSm3CtxTag *pCtx, const uint8_t *pu1Data, uint64_t u8Len)
{
    if (u8Len == 0)
        return;
    if (pCtx->u4Buffered > 0) {
        // Waiting bytes come first in the stream, so their block must be completed before new ones
        // are compressed. With 60 waiting and 10 arriving, take is 4, one block is compressed and
        // 6 bytes wait again.
        uint64_t take = 64 - pCtx->u4Buffered;
        if (take > u8Len)
            take = u8Len;
        memcpy(pCtx->pu1Block + pCtx->u4Buffered, pu1Data, take);
        pCtx->u4Buffered += static_cast<uint32_t>(take);
        pu1Data += take;
        u8Len -= take;
        if (pCtx->u4Buffered < 64)
            return;
        Sm3Compress(pCtx->pu4V, pCtx->pu1Block, 1);
        pCtx->u4Blocks++;
        pCtx->u4Buffered = 0;
    }
    uint64_t blocks = u8Len / 64;
    if (blocks > 0) {
        // Whole blocks go straight from the caller's data.
        Sm3Compress(pCtx->pu4V, pu1Data, blocks);
        pCtx->u4Blocks += static_cast<uint32_t>(blocks);
        pu1Data += blocks * 64;
        u8Len -= blocks * 64;
    }
    if (u8Len > 0) {
        memcpy(pCtx->pu1Block, pu1Data, u8Len);
        pCtx->u4Buffered = static_cast<uint32_t>(u8Len);
    }
}

void mrSm3_Final(BlkSm3CtxTag *pCtx, uint8_t pu1Out[32])
{
    uint64_t bits = (static_cast<uint64_t>(pCtx->u4Blocks) * 64 + pCtx->u4Buffered) * 8;
    uint8_t tail[128];
    uint32_t n = pCtx->u4Buffered;
    memcpy(tail, pCtx->pu1Block, n);
    tail[n] = 0x80;
    // The marker byte and the length field take 9 bytes: 55 waiting bytes still fit one block, 56
    // need two.
    uint32_t total = n + 1 + 8 <= 64 ? 64 : 128;
    memset(tail + n + 1, 0, total - n - 1);
    StoreBe64(tail + total - 8, bits);
    uint32_t v[8];
    // Works on a copy of the chaining words, so the context is unchanged and can take more data.
    memcpy(v, pCtx->pu4V, sizeof v);
    Sm3Compress(v, tail, total / 64);
    for (int i = 0; i < 8; ++i)
        StoreBe32(pu1Out + 4 * i, v[i]);
}

// After 70 bytes the count is 64, matching the exported words; the last 6 bytes must be fed again
// on resuming.
void mrSm3_GetIv(BlkSm3CtxTag *pCtx, uint8_t pu1Out[32], uint64_t *pu8Count)
{
    for (int i = 0; i < 8; ++i)
        StoreBe32(pu1Out + 4 * i, pCtx->pu4V[i]);
    if (pu8Count != nullptr)
        *pu8Count = static_cast<uint64_t>(pCtx->u4Blocks) * 64;
    pCtx->u4Buffered = 0; // the incomplete block is dropped
}

void mrSm3_SetIv(BlkSm3CtxTag *pCtx, const uint8_t pu1State[32], uint64_t u8Count)
{
    pCtx->u4Buffered = 0;
    pCtx->u4Blocks = static_cast<uint32_t>(u8Count / 64);
    for (int i = 0; i < 8; ++i)
        pCtx->pu4V[i] = LoadBe32(pu1State + 4 * i);
}

uint32_t mrSm3_KDF(const uint8_t *pu1Z, uint64_t u8ZLen, uint32_t u4Ct0, uint64_t u8KLen, uint8_t *pu1Out)
{
    // Z is absorbed once; every counter block continues from a copy of that state.
    BlkSm3CtxTag zCtx;
    mrSm3_Init(&zCtx);
    mrSm3_Update(&zCtx, pu1Z, u8ZLen);
    uint32_t ct = u4Ct0;
    uint8_t counter[4];
    uint8_t digest[32];
    while (u8KLen > 0) {
        BlkSm3CtxTag ctx = zCtx;
        StoreBe32(counter, ct);
        mrSm3_Update(&ctx, counter, 4);
        uint64_t take = u8KLen < 32 ? u8KLen : 32;
        // mrSm3_Final writes 32 bytes whatever is wanted, so a shorter last piece goes through
        // digest. For 48 bytes, 32 go straight to the output and 16 are copied.
        if (take == 32) {
            mrSm3_Final(&ctx, pu1Out);
        } else {
            mrSm3_Final(&ctx, digest);
            memcpy(pu1Out, digest, take);
        }
        pu1Out += take;
        u8KLen -= take;
        ++ct;
    }
    kv::crypto::Wipe(&zCtx, sizeof zCtx);
    kv::crypto::Wipe(digest, sizeof digest);
    return 0;
}

} // extern "C"
