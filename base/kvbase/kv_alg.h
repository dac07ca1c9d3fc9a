/* Algorithm identifiers: hash, symmetric and asymmetric identifier spaces and
   the functions that describe them. The values travel between deliverables. */
#ifndef KVBASE_KV_ALG_H
#define KVBASE_KV_ALG_H

#include "kvbase/kv_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Hash identifiers (every value has the top bit set). */
typedef uint32_t EnHashAlgIdTag;
#define KV_HASH_MD5 0x80000001u
#define KV_HASH_SHA1 0x80000002u
#define KV_HASH_SHA256 0x80000003u
#define KV_HASH_SHA384 0x80000004u
#define KV_HASH_SHA512 0x80000005u
#define KV_HASH_SM3 0x80000006u
#define KV_HASH_MD5_SHA1 0x80000007u /* RSA signatures only; cannot hash */
#define KV_HASH_RIPEMD160 0x80000008u
#define KV_HASH_SHA3_224 0x80000009u
#define KV_HASH_SHA3_256 0x8000000Au
#define KV_HASH_SHA3_384 0x8000000Bu
#define KV_HASH_SHA3_512 0x8000000Cu
#define KV_HASH_KECCAK_224 0x8000000Du
#define KV_HASH_KECCAK_256 0x8000000Eu
#define KV_HASH_KECCAK_384 0x8000000Fu
#define KV_HASH_KECCAK_512 0x80000010u
#define KV_HASH_HELD_STATE 0x800000FFu /* stores a caller's opaque state */

/* Largest state a caller-held-state context stores. */
#define KV_HASH_HELD_STATE_MAX 716u

/* Symmetric cipher identifiers: one bit each, never combined. */
typedef uint32_t EnSymmAlgIdTag;
#define KV_SYMM_DES 0x0001u
#define KV_SYMM_3DES_2KEY 0x0002u
#define KV_SYMM_3DES_3KEY 0x0004u
#define KV_SYMM_AES128 0x0008u
#define KV_SYMM_AES192 0x0010u
#define KV_SYMM_AES256 0x0020u
#define KV_SYMM_SSF33 0x0100u
#define KV_SYMM_SM1 0x0200u
#define KV_SYMM_SM4 0x0400u
#define KV_SYMM_RC4 0x0800u
#define KV_SYMM_RC4_40 0x1000u /* length queries only */
#define KV_SYMM_RC2_128 0x2000u
#define KV_SYMM_RC2_64 0x4000u
#define KV_SYMM_RC2_40 0x8000u

/* Asymmetric identifiers; bit 0x100 marks a named prime curve. */
typedef uint32_t EnAsymAlgIdTag;
#define KV_ASYM_RSA 0x001u
#define KV_ASYM_SM2 0x002u
#define KV_ASYM_ECDSA_NOCURVE 0x003u
#define KV_ASYM_CURVE_FLAG 0x100u
#define KV_ASYM_SECP192R1 0x101u
#define KV_ASYM_SECP224R1 0x102u
#define KV_ASYM_SECP256R1 0x103u
#define KV_ASYM_SECP384R1 0x104u
#define KV_ASYM_SECP521R1 0x105u
#define KV_ASYM_SECP192K1 0x111u
#define KV_ASYM_SECP224K1 0x112u
#define KV_ASYM_SECP256K1 0x113u

typedef struct BlkHashCtxTag BlkHashCtxTag;

/* Block and key length of a symmetric identifier; outputs optional. */
KvResult KvSymmGetInfo(uint32_t u4AlgId, uint32_t *pu4BlockLen, uint32_t *pu4KeyLen);

/* Block, chaining-state and digest length of an open hash context. */
KvResult KvHashGetInfo(const BlkHashCtxTag *pCtx, uint32_t *pu4BlockLen, uint32_t *pu4StateLen,
                       uint32_t *pu4DigestLen);

/* The hash identifier of an open context. */
KvResult KvHashGetAlgId(const BlkHashCtxTag *pCtx, uint32_t *pu4AlgId);

#ifdef __cplusplus
}
#endif

#endif
