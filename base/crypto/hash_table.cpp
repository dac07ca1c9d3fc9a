// The table of hash identifiers: lengths, DigestInfo prefixes and primitives.
#include "crypto/hash_table.h"

namespace kv {
namespace crypto {

namespace {

// These prefixes are copied out whole by KvHashGetOid, and the digest follows directly after the
// last byte.
const uint8_t kOidMd5[] = {0x30, 0x20, 0x30, 0x0C, 0x06, 0x08, 0x2A, 0x86, 0x48,
                           0x86, 0xF7, 0x0D, 0x02, 0x05, 0x05, 0x00, 0x04, 0x10};
const uint8_t kOidSha1[] = {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2B, 0x0E,
                            0x03, 0x02, 0x1A, 0x05, 0x00, 0x04, 0x14};
const uint8_t kOidSm3[] = {0x30, 0x30, 0x30, 0x0C, 0x06, 0x08, 0x2A, 0x81, 0x1C,
                           0xCF, 0x55, 0x01, 0x83, 0x11, 0x05, 0x00, 0x04, 0x20};

// The SHA-2 and SHA-3 prefixes differ only in the lengths, the last OID byte and the digest length.
#define KV_NIST_OID(seqLen, last, digestLen)                                                              \
    {                                                                                                     \
        0x30, seqLen, 0x30, 0x0D, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, last, 0x05, \
            0x00, 0x04, digestLen                                                                         \
    }
// The outer length covers what follows it in the prefix plus the digest. The prefix has 19 bytes,
// 17 of them after the length byte, so SHA-256 gives 17 + 32 = 49 = 0x31. A changed digest length
// must be changed in both arguments.
const uint8_t kOidSha256[] = KV_NIST_OID(0x31, 0x01, 0x20);
const uint8_t kOidSha384[] = KV_NIST_OID(0x41, 0x02, 0x30);
const uint8_t kOidSha512[] = KV_NIST_OID(0x51, 0x03, 0x40);
// The same sum for a 28-byte digest: 17 + 28 = 45 = 0x2D.
const uint8_t kOidSha3_224[] = KV_NIST_OID(0x2D, 0x07, 0x1C);
const uint8_t kOidSha3_256[] = KV_NIST_OID(0x31, 0x08, 0x20);
const uint8_t kOidSha3_384[] = KV_NIST_OID(0x41, 0x09, 0x30);
const uint8_t kOidSha3_512[] = KV_NIST_OID(0x51, 0x0A, 0x40);
#undef KV_NIST_OID

// Adapters from the primitives' typed signatures to the table's.
template <typename Ctx, void (*Fn)(Ctx *)> void InitOf(void *c) { Fn(static_cast<Ctx *>(c)); }
// The primitive is a template argument, so each one gets a real function with the table's void
// pointer signature. Casting the function pointers instead would make the call through the table
// undefined.
template <typename Ctx, void (*Fn)(Ctx *, const uint8_t *, uint64_t)>
void UpdateOf(void *c, const uint8_t *d, uint64_t n)
{
    Fn(static_cast<Ctx *>(c), d, n);
}
// Out is the parameter type of the primitive. An array parameter such as uint8_t[16] decays to a
// pointer, so uint8_t * matches it.
template <typename Ctx, typename Out, void (*Fn)(Ctx *, Out)> void FinalOf(void *c, uint8_t *o)
{
    Fn(static_cast<Ctx *>(c), o);
}
// Fn must take a non-const context. mrSha3_GetIv takes a const one and so has its own adapter
// below.
template <typename Ctx, typename Out, void (*Fn)(Ctx *, Out, uint64_t *)>
void GetIvOf(void *c, uint8_t *o, uint64_t *n)
{
    Fn(static_cast<Ctx *>(c), o, n);
}
template <typename Ctx, typename In, void (*Fn)(Ctx *, In, uint64_t)>
void SetIvOf(void *c, const uint8_t *s, uint64_t n)
{
    Fn(static_cast<Ctx *>(c), s, n);
}

// The table's init passes nothing but the context, so the variant flag and the digest length are
// fixed at compile time. Sha3InitOf<0, 28>, for instance, leads to a rate of 200 - 2 * 28 = 144
// bytes.
template <int Keccak, uint32_t DigestLen> void Sha3InitOf(void *c)
{
    mrSha3_Init(static_cast<BlkSha3CtxTag *>(c), Keccak, DigestLen);
}
void Sha3Update(void *c, const uint8_t *d, uint64_t n)
{
    mrSha3_Update(static_cast<BlkSha3CtxTag *>(c), d, n);
}
void Sha3Final(void *c, uint8_t *o) { mrSha3_Final(static_cast<BlkSha3CtxTag *>(c), o); }
void Sha3GetIv(void *c, uint8_t *o, uint64_t *n) { mrSha3_GetIv(static_cast<BlkSha3CtxTag *>(c), o, n); }
void Sha3SetIv(void *c, const uint8_t *s, uint64_t n) { mrSha3_SetIv(static_cast<BlkSha3CtxTag *>(c), s, n); }

// RIPEMD-160 counts its bytes in 32 bits.
void RipemdUpdate(void *c, const uint8_t *d, uint64_t n)
{
    auto *ctx = static_cast<BlkRipemd160CtxTag *>(c);
    // Lengths above 1 GiB are fed in parts that fit the primitive's 32-bit length. An input of
    // 0xFFFFFFFF bytes takes four calls: three of 0x40000000 and one of 0x3FFFFFFF.
    while (n > 0) {
        uint32_t part = n > 0x40000000u ? 0x40000000u : static_cast<uint32_t>(n);
        ripemd160_Update(ctx, d, part);
        d += part;
        n -= part;
    }
}
void RipemdGetIv(void *c, uint8_t *o, uint64_t *n)
{
    // The primitive writes a 32-bit count, so it goes through a local and is widened. Passing n
    // itself would leave its upper half unset.
    uint32_t count = 0;
    ripemd160_GetIv(static_cast<BlkRipemd160CtxTag *>(c), o, &count);
    if (n != nullptr)
        *n = count;
}
void RipemdSetIv(void *c, const uint8_t *s, uint64_t n)
{
    // The narrowing loses nothing for the calls in hash_iface.cpp: their count is 0, a 32-bit
    // argument or a value that came from RipemdGetIv.
    ripemd160_SetIv(static_cast<BlkRipemd160CtxTag *>(c), s, static_cast<uint32_t>(n));
}

// Expands to the last six members of HashAlg, from u4CtxSize to setIv, in their declared order.
// Reordering those members means reordering this list and the one in KV_SHA3. FinalOut also serves
// as the output type of GetIv.
#define KV_PRIM(Ctx, Init, Update, Final, FinalOut, GetIv, SetIv, StateT)                 \
    sizeof(Ctx), InitOf<Ctx, Init>, UpdateOf<Ctx, Update>, FinalOf<Ctx, FinalOut, Final>, \
        GetIvOf<Ctx, FinalOut, GetIv>, SetIvOf<Ctx, StateT, SetIv>
#define KV_SHA3(Keccak, Len) \
    sizeof(BlkSha3CtxTag), Sha3InitOf<Keccak, Len>, Sha3Update, Sha3Final, Sha3GetIv, Sha3SetIv

// Columns follow HashAlg: identifier, block, state and digest length, prefix with its length, then
// the primitives. SHA-384 keeps the 64-byte state of SHA-512 and shortens just the digest. The
// SHA-3 and Keccak rows export 200 bytes of state, and their block must equal the rate mrSha3_Init
// computes, 200 - 2 * digest: 144 for 28 and 72 for 64. The MD5 with SHA-1 row has lengths (16 +
// 20 = 36) but no primitives.
const HashAlg kHashAlgs[] = {
    {KV_HASH_MD5, 64, 16, 16, kOidMd5, sizeof kOidMd5,
     KV_PRIM(BlkMd5CtxTag, mrMd5_Init, mrMd5_Update, mrMd5_Final, uint8_t *, mrMd5_GetIv, mrMd5_SetIv,
             const uint8_t *)},
    {KV_HASH_SHA1, 64, 20, 20, kOidSha1, sizeof kOidSha1,
     KV_PRIM(BlkSha1CtxTag, mrSha_Init, mrSha_Update, mrSha_Final, uint8_t *, mrSha_GetIv, mrSha_SetIv,
             const uint8_t *)},
    {KV_HASH_SHA256, 64, 32, 32, kOidSha256, sizeof kOidSha256,
     KV_PRIM(BlkSha256CtxTag, mrSha256_Init, mrSha256_Update, mrSha256_Final, uint8_t *, mrSha256_GetIv,
             mrSha256_SetIv, const uint8_t *)},
    {KV_HASH_SHA384, 128, 64, 48, kOidSha384, sizeof kOidSha384,
     KV_PRIM(BlkSha512CtxTag, mrSha384_Init, mrSha384_Update, mrSha384_Final, uint8_t *, mrSha384_GetIv,
             mrSha384_SetIv, const uint8_t *)},
    {KV_HASH_SHA512, 128, 64, 64, kOidSha512, sizeof kOidSha512,
     KV_PRIM(BlkSha512CtxTag, mrSha512_Init, mrSha512_Update, mrSha512_Final, uint8_t *, mrSha512_GetIv,
             mrSha512_SetIv, const uint8_t *)},
    {KV_HASH_SM3, 64, 32, 32, kOidSm3, sizeof kOidSm3,
     KV_PRIM(BlkSm3CtxTag, mrSm3_Init, mrSm3_Update, mrSm3_Final, uint8_t *, mrSm3_GetIv, mrSm3_SetIv,
             const uint8_t *)},
    {KV_HASH_MD5_SHA1, 64, 36, 36, nullptr, 0, 0, nullptr, nullptr, nullptr, nullptr, nullptr},
    {KV_HASH_RIPEMD160, 64, 20, 20, nullptr, 0, sizeof(BlkRipemd160CtxTag),
     InitOf<BlkRipemd160CtxTag, ripemd160_Init>, RipemdUpdate,
     FinalOf<BlkRipemd160CtxTag, uint8_t *, ripemd160_Final>, RipemdGetIv, RipemdSetIv},
    {KV_HASH_SHA3_224, 144, 200, 28, kOidSha3_224, sizeof kOidSha3_224, KV_SHA3(0, 28)},
    {KV_HASH_SHA3_256, 136, 200, 32, kOidSha3_256, sizeof kOidSha3_256, KV_SHA3(0, 32)},
    {KV_HASH_SHA3_384, 104, 200, 48, kOidSha3_384, sizeof kOidSha3_384, KV_SHA3(0, 48)},
    {KV_HASH_SHA3_512, 72, 200, 64, kOidSha3_512, sizeof kOidSha3_512, KV_SHA3(0, 64)},
    {KV_HASH_KECCAK_224, 144, 200, 28, nullptr, 0, KV_SHA3(1, 28)},
    {KV_HASH_KECCAK_256, 136, 200, 32, nullptr, 0, KV_SHA3(1, 32)},
    {KV_HASH_KECCAK_384, 104, 200, 48, nullptr, 0, KV_SHA3(1, 48)},
    {KV_HASH_KECCAK_512, 72, 200, 64, nullptr, 0, KV_SHA3(1, 64)},
    {KV_HASH_HELD_STATE, 64, 0, 0, nullptr, 0, 0, nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The adapters cast the 720-byte state area to the primitive's own context type, so a larger
// context would write past its end. The extra 4 is the length stored in front of the held state.
static_assert(sizeof(BlkSha512CtxTag) <= 720 && sizeof(BlkSha3CtxTag) <= 720 && sizeof(BlkSm3CtxTag) <= 720 &&
                  sizeof(BlkMd5CtxTag) <= 720 && sizeof(BlkSha256CtxTag) <= 720 &&
                  sizeof(BlkRipemd160CtxTag) <= 720 && 4 + KV_HASH_HELD_STATE_MAX <= 720,
              "every primitive context fits the state area");

} // namespace

// The result points into the constant table, so it stays valid for the whole run and is not freed.
const HashAlg *FindHashAlg(uint32_t u4Id)
{
    // The first match wins, so a second row with the same identifier would have no effect.
    for (const HashAlg &alg : kHashAlgs)
        if (alg.u4Id == u4Id)
            return &alg;
    return nullptr;
}

} // namespace crypto
} // namespace kv
