// SHA-256 compression through the x86 SHA extensions.
#ifndef KV_CRYPTO_SHA_ACCEL_H
#define KV_CRYPTO_SHA_ACCEL_H

#include <stddef.h>
#include <stdint.h>

#include "crypto/alg_cpu_features.h"

namespace kv {
namespace crypto {

// Call only when HasShaExtensions() is true.
void Sha256CompressShaNi(uint32_t pu4State[8], const uint8_t *pu1Blocks, size_t nBlocks,
                         const uint32_t pu4K[64]);

} // namespace crypto
} // namespace kv

#endif
