// The hash identifiers with their lengths, DigestInfo prefixes and the
// primitive functions behind each, and the layout of a hash context.
#ifndef KV_CRYPTO_HASH_TABLE_H
#define KV_CRYPTO_HASH_TABLE_H

#include <stdint.h>

#include "kvbase.h"

// A hash handle: the identifier and the state area holding the primitive's context.
struct BlkHashCtxTag {
    uint32_t u4AlgId;
    alignas(16) uint8_t pu1State[720];
};

namespace kv {
namespace crypto {

struct HashAlg {
    uint32_t u4Id;
    uint32_t u4Block;
    uint32_t u4State;      // chaining-state length; 0 for the caller-held state
    uint32_t u4Digest;     // 0 for the caller-held state
    const uint8_t *pu1Oid; // DigestInfo prefix or NULL
    uint32_t u4OidLen;
    uint32_t u4CtxSize; // bytes of the state area the primitive uses
    // All NULL for the identifiers that cannot hash.
    void (*init)(void *ctx);
    void (*update)(void *ctx, const uint8_t *data, uint64_t len);
    void (*final)(void *ctx, uint8_t *out);
    void (*getIv)(void *ctx, uint8_t *out, uint64_t *count);
    void (*setIv)(void *ctx, const uint8_t *state, uint64_t count);
};

// NULL for identifiers outside the table.
const HashAlg *FindHashAlg(uint32_t u4Id);

// The caller-held state inside a context's state area: its length, then the bytes.
inline uint32_t HeldStateLength(const BlkHashCtxTag *pCtx)
{
    uint32_t n;
    __builtin_memcpy(&n, pCtx->pu1State, 4);
    return n;
}

} // namespace crypto
} // namespace kv

#endif
