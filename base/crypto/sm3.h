// SM3 compression shared by both SM3 front ends.
#ifndef KV_CRYPTO_SM3_H
#define KV_CRYPTO_SM3_H

#include <stddef.h>
#include <stdint.h>

namespace kv {
namespace crypto {

extern const uint32_t kSm3Iv[8];

// Compresses nBlocks consecutive 64-byte blocks into the chaining words V.
void Sm3Compress(uint32_t pu4V[8], const uint8_t *pu1Blocks, size_t nBlocks);

} // namespace crypto
} // namespace kv

#endif
