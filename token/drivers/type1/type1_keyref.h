// A container's key as the signing, decryption and encryption operations find
// it: the key block of the container record, the card key slot it names and
// the card files of that slot, and the public key read through the shared
// public-key cache.
#pragma once

#include "type1_store.h"

#define KV_ERR_T1_KEY_SLOT 0xE0603002u // the block names no slot, or one beyond the card's
#define KV_T1_PUB_KEY_FILE 0x8000u
#define KV_T1_PRI_KEY_FILE 0x9000u
#define KV_T1_KEY_ALG_RSA 0u
#define KV_T1_KEY_ALG_SM2 1u

struct BlkT1KeyRefTag {
    uint32_t u4Slot;   // card key slot n (0-based)
    uint16_t u2PubRef; // 0x8000 + n
    uint16_t u2PriRef; // 0x9000 + n
    uint8_t u1Alg;     // block algorithm byte: 0 RSA, 1 SM2
    uint8_t u1Size;    // block size code: RSA modulus bits / 1024; 1 for SM2
};

// The 12-byte key block of a container record: spec 2 the signing key, any
// other value the exchange key.
uint8_t *Type1KeyBlock(uint8_t *record, uint32_t spec);
// The private key of (container, spec): KV_ERR_T1_NOT_FOUND without one,
// KV_ERR_T1_KEY_SLOT when its slot is not a slot of the card.
KvResult Type1KeyRefPrivate(BlkZuzEvaroCtxTag *ctx, uint32_t index, uint32_t spec, BlkT1KeyRefTag *ref);
// The public key of (container, spec), with the same failures.
KvResult Type1KeyRefPublic(BlkZuzEvaroCtxTag *ctx, uint32_t index, uint32_t spec, BlkT1KeyRefTag *ref);
// The public key of a resolved slot: from the shared cache when its valid bit
// is set, else read from the card (and kept when the slot has a cache bit).
KvResult Type1KeyRefReadPublic(BlkZuzEvaroCtxTag *ctx, const BlkT1KeyRefTag *ref, BlkAsymKeyTag *key);
// The per-key state index of a container (1-based) and key spec 1 or 2.
inline uint32_t Type1KeyStateIndex(uint32_t index, uint32_t spec) { return 2 * (index - 1) + spec - 1; }

// The hash context of DrvCntSignTokenHash: the prepared signing parameters and
// the caller's signature buffer with its in/out length. The operation's two
// 32-bit words cannot carry these addresses, so they travel here.
struct BlkT1TokenSignTag {
    const BlkT1SignParamTag *pParam;
    uint8_t *pu1Sig;
    uint32_t *pu4SigLen;
};
