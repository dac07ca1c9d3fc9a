// Block buffering and length padding shared by the hashes that work on 64-byte
// blocks and end with a 64-bit message length in bits (MD5, SHA-1, SHA-256,
// RIPEMD-160). Each hash keeps its own counter layout; these helpers only see
// the block buffer, how many bytes it holds and a compress callable.
#ifndef KV_CRYPTO_MD_BLOCK64_H
#define KV_CRYPTO_MD_BLOCK64_H

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "crypto/bytes.h"

namespace kv {
namespace crypto {

enum class LengthOrder { BigEndian, LittleEndian };

// Adds `len` bytes to a block buffer that already holds `used` bytes (< 64):
// completes and compresses the buffered block, compresses the whole blocks of
// `data` in place and keeps the remainder in `block`.
// `compress(const uint8_t *blocks, size_t count)` is called only with count > 0.
template <typename Compress>
void FeedBlocks64(uint8_t block[64], size_t used, const uint8_t *data, uint64_t len, Compress compress)
{
    if (len == 0)
        return;
    if (used > 0) {
        size_t take = 64 - used;
        if (take > len)
            take = static_cast<size_t>(len);
        memcpy(block + used, data, take);
        data += take;
        len -= take;
        if (used + take < 64)
            return;
        compress(static_cast<const uint8_t *>(block), size_t{1});
    }
    uint64_t blocks = len / 64;
    if (blocks > 0)
        compress(data, static_cast<size_t>(blocks));
    memcpy(block, data + blocks * 64, static_cast<size_t>(len - blocks * 64));
}

// Appends the 0x80 marker, zeros and the message length in bits to the `used`
// buffered bytes and compresses the one or two final blocks.
template <typename Compress>
void PadFinal64(const uint8_t block[64], size_t used, uint64_t bits, LengthOrder order, Compress compress)
{
    uint8_t tail[128];
    memcpy(tail, block, used);
    tail[used] = 0x80;
    size_t total = used + 9 <= 64 ? 64 : 128;
    memset(tail + used + 1, 0, total - used - 1);
    if (order == LengthOrder::BigEndian)
        StoreBe64(tail + total - 8, bits);
    else
        StoreLe64(tail + total - 8, bits);
    compress(static_cast<const uint8_t *>(tail), total / 64);
    Wipe(tail, sizeof tail);
}

} // namespace crypto
} // namespace kv

#endif // KV_CRYPTO_MD_BLOCK64_H
