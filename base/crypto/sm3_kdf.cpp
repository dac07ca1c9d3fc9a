// The second SM3 front end (a context with 64-bit cells) and its key
// derivation with the counter starting at 1.
#include <string.h>

#include "crypto/bytes.h"
#include "crypto/sm3.h"
#include "kvbase.h"

using kv::crypto::LoadLe32;
using kv::crypto::StoreBe32;
using kv::crypto::StoreBe64;

namespace {

// Keeps a running SM3 hash in 64-bit state cells and derives keys by hashing one input followed by
// a counter. CompressBlocks narrows the cells to 32-bit words for Sm3Compress, widens the result
// back and adds 512 bits per block to the length. A context goes through SM3_init, SM3_process
// calls and SM3_done, with fewer than 64 bytes waiting between calls. SM3_done changes the
// chaining state, so the context needs SM3_init before another message.
void CompressBlocks(BlkSm3KdfCtxTag *pCtx, const uint8_t *p, size_t nBlocks)
{
    uint32_t v[8];
    for (int i = 0; i < 8; ++i)
        v[i] = static_cast<uint32_t>(pCtx->pu8State[i]);
    kv::crypto::Sm3Compress(v, p, nBlocks);
    for (int i = 0; i < 8; ++i)
        pCtx->pu8State[i] = v[i];
    pCtx->u8BitLen += static_cast<uint64_t>(nBlocks) * 512;
}

} // namespace

extern "C" {

void SM3_compress(BlkSm3KdfCtxTag *pCtx) { CompressBlocks(pCtx, pCtx->pu1Block, 1); }

// Reverses the bytes of each whole 4-byte word, loading it before the store, so input and output
// may be the same buffer. With a length of 10, 8 bytes are converted and no output is written for
// the last 2.
void BigEndian(const uint8_t *pu1In, uint32_t u4Len, uint8_t *pu1Out)
{
    for (uint32_t i = 0; i + 4 <= u4Len; i += 4) {
        const uint32_t w = LoadLe32(pu1In + i);
        StoreBe32(pu1Out + i, w);
    }
}

void SM3_init(BlkSm3KdfCtxTag *pCtx)
{
    for (int i = 0; i < 8; ++i)
        pCtx->pu8State[i] = kv::crypto::kSm3Iv[i];
    pCtx->u8BitLen = 0;
    pCtx->u8Buffered = 0;
}

void SM3_process(BlkSm3KdfCtxTag *pCtx, const uint8_t *pu1Data, uint32_t u4Len)
{
    size_t len = u4Len;
    if (pCtx->u8Buffered > 0) {
        size_t take = 64 - static_cast<size_t>(pCtx->u8Buffered);
        if (take > len)
            take = len;
        memcpy(pCtx->pu1Block + pCtx->u8Buffered, pu1Data, take);
        pCtx->u8Buffered += take;
        pu1Data += take;
        len -= take;
        if (pCtx->u8Buffered < 64)
            return;
        SM3_compress(pCtx);
        pCtx->u8Buffered = 0;
    }
    size_t blocks = len / 64;
    if (blocks > 0) {
        CompressBlocks(pCtx, pu1Data, blocks);
        pu1Data += blocks * 64;
        len -= blocks * 64;
    }
    if (len > 0) {
        memcpy(pCtx->pu1Block, pu1Data, len);
        pCtx->u8Buffered = len;
    }
}

void SM3_done(BlkSm3KdfCtxTag *pCtx, uint8_t pu1Out[32])
{
    // Must be taken before padding, because SM3_compress adds 512 to u8BitLen for padding blocks
    // too.
    uint64_t bits = pCtx->u8BitLen + pCtx->u8Buffered * 8;
    size_t n = static_cast<size_t>(pCtx->u8Buffered);
    pCtx->pu1Block[n++] = 0x80;
    // The length needs the last 8 bytes. With 55 waiting bytes the marker brings n to 56 and one
    // block is enough; with 56, n is 57 and the length goes into a second block.
    if (n > 56) {
        memset(pCtx->pu1Block + n, 0, 64 - n);
        SM3_compress(pCtx);
        n = 0;
    }
    memset(pCtx->pu1Block + n, 0, 56 - n);
    StoreBe64(pCtx->pu1Block + 56, bits);
    SM3_compress(pCtx);
    pCtx->u8Buffered = 0;
    for (int i = 0; i < 8; ++i)
        StoreBe32(pu1Out + 4 * i, static_cast<uint32_t>(pCtx->pu8State[i]));
}

void SM3_256(const uint8_t *pu1Data, uint32_t u4Len, uint8_t pu1Out[32])
{
    BlkSm3KdfCtxTag ctx;
    SM3_init(&ctx);
    SM3_process(&ctx, pu1Data, u4Len);
    SM3_done(&ctx, pu1Out);
    kv::crypto::Wipe(&ctx, sizeof ctx);
}

void SM3_KDF(const uint8_t *pu1Z, uint32_t u4ZLen, uint32_t u4KLen, uint8_t *pu1Out)
{
    // The block counter is 32 bits wide, so every klen a 32-bit length can
    // express gets its full output.
    BlkSm3KdfCtxTag zCtx;
    SM3_init(&zCtx);
    SM3_process(&zCtx, pu1Z, u4ZLen);
    uint8_t counter[4];
    uint8_t digest[32];
    uint32_t ct = 1;
    while (u4KLen > 0) {
        // SM3_done alters its context, so each counter value starts from a fresh copy of the state
        // after Z.
        BlkSm3KdfCtxTag ctx = zCtx;
        StoreBe32(counter, ct++);
        SM3_process(&ctx, counter, 4);
        SM3_done(&ctx, digest);
        uint32_t take = u4KLen < 32 ? u4KLen : 32;
        memcpy(pu1Out, digest, take);
        pu1Out += take;
        u4KLen -= take;
        kv::crypto::Wipe(&ctx, sizeof ctx);
    }
    kv::crypto::Wipe(&zCtx, sizeof zCtx);
    kv::crypto::Wipe(digest, sizeof digest);
}

} // extern "C"
