// Byte-order loads and stores and rotations used by the hash and cipher code.
#ifndef KV_CRYPTO_BYTES_H
#define KV_CRYPTO_BYTES_H

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "kvbase.h"

namespace kv {
namespace crypto {

// Moves 32- and 64-bit words between integers and byte buffers in either byte order, and rotates
// them for cipher rounds. The loads and stores go through memcpy, so a pointer needs no alignment.
// The big-endian ones swap unconditionally and the little-endian ones not at all, which presumes a
// little-endian host.
static inline uint32_t Rol32(uint32_t x, unsigned n) { return (x << (n & 31)) | (x >> ((32 - n) & 31)); }
static inline uint32_t Ror32(uint32_t x, unsigned n) { return (x >> (n & 31)) | (x << ((32 - n) & 31)); }
// Masking both counts keeps n = 0 defined: the right shift becomes 64 & 63 = 0 instead of a
// full-width 64, and x | x is x.
static inline uint64_t Rol64(uint64_t x, unsigned n) { return (x << (n & 63)) | (x >> ((64 - n) & 63)); }
static inline uint64_t Ror64(uint64_t x, unsigned n) { return (x >> (n & 63)) | (x << ((64 - n) & 63)); }

static inline uint32_t LoadBe32(const uint8_t *p)
{
    uint32_t v;
    memcpy(&v, p, 4);
    // Bytes 01 02 03 04 arrive as 0x04030201 and swap to 0x01020304.
    return __builtin_bswap32(v);
}
static inline void StoreBe32(uint8_t *p, uint32_t v)
{
    v = __builtin_bswap32(v);
    memcpy(p, &v, 4);
}
static inline uint64_t LoadBe64(const uint8_t *p)
{
    uint64_t v;
    memcpy(&v, p, 8);
    return __builtin_bswap64(v);
}
static inline void StoreBe64(uint8_t *p, uint64_t v)
{
    v = __builtin_bswap64(v);
    memcpy(p, &v, 8);
}
static inline uint32_t LoadLe32(const uint8_t *p)
{
    uint32_t v;
    memcpy(&v, p, 4);
    return v;
}
static inline void StoreLe32(uint8_t *p, uint32_t v) { memcpy(p, &v, 4); }
static inline uint64_t LoadLe64(const uint8_t *p)
{
    uint64_t v;
    memcpy(&v, p, 8);
    return v;
}
static inline void StoreLe64(uint8_t *p, uint64_t v) { memcpy(p, &v, 8); }

// Clears secrets in a way the compiler cannot drop.
static inline void Wipe(void *p, size_t n) { KvMemSet(p, 0, n); }

} // namespace crypto
} // namespace kv

#endif
