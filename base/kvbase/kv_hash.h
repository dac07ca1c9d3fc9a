/* Hashes, HMAC and their primitives. */
#ifndef KVBASE_KV_HASH_H
#define KVBASE_KV_HASH_H

#include "kvbase/kv_alg.h"
#include "kvbase/kv_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Hash contexts by identifier ---------------------------------------- */

typedef struct BlkHmacCtxTag BlkHmacCtxTag;

/* Opens a context; a non-NULL chaining state is loaded with a byte count of 0. */
KvResult KvHashInit(BlkHashCtxTag **ppCtx, const uint8_t *pu1State, uint32_t u4AlgId);
KvResult KvHashUpdate(BlkHashCtxTag *pCtx, const uint8_t *pu1Data, uint32_t u4Len);
/* Writes the digest (the output must hold the digest length). */
KvResult KvHashFinal(BlkHashCtxTag *pCtx, uint8_t *pu1Out);
/* Wipes and frees the context. */
KvResult KvHashRelease(BlkHashCtxTag *pCtx);
/* Exports the chaining state (the output must hold the state length);
   pu4Len receives the byte count it covers. For the caller-held state,
   pu4Len is required and holds the capacity on entry. */
KvResult KvHashGetMidValue(BlkHashCtxTag *pCtx, uint8_t *pu1Out, uint32_t *pu4Len);
/* The same export with a capacity: *pu4OutLen holds the capacity on entry and
   the state length on return (0xE0600005 and the needed length when short);
   pu4Count, optional, receives the byte count the state covers. */
KvResult KvHashGetMidValueChecked(BlkHashCtxTag *pCtx, uint8_t *pu1Out, uint32_t *pu4OutLen,
                                  uint32_t *pu4Count);
/* Loads a chaining state and the byte count it covers. */
KvResult KvHashSetMidValue(BlkHashCtxTag *pCtx, const uint8_t *pu1State, uint32_t u4Count);
/* Block, state and digest length of an identifier. */
KvResult KvHashGetParam(uint32_t u4AlgId, uint32_t *pu4BlockLen, uint32_t *pu4StateLen,
                        uint32_t *pu4DigestLen);

/* One-shot digest: returns the digest length written, 0 on failure. */
uint32_t KvHashData(uint32_t u4AlgId, const uint8_t *pu1Data, uint32_t u4Len, uint8_t *pu1Out);
/* DigestInfo prefix of an identifier: returns its length (0 when none) and
   copies it when pu1Out is given (19 bytes always suffice). */
uint32_t KvHashGetOid(uint32_t u4AlgId, uint8_t *pu1Out);

/* ---- HMAC ----------------------------------------------------------------- */

KvResult KvHmacInit(uint32_t u4AlgId, const uint8_t *pu1State, const uint8_t *pu1Key, uint32_t u4KeyLen,
                    BlkHmacCtxTag **ppCtx);
KvResult KvHmacUpdate(BlkHmacCtxTag *pCtx, const uint8_t *pu1Data, uint32_t u4Len);
KvResult KvHmacFinal(BlkHmacCtxTag *pCtx, uint8_t *pu1Out, uint32_t *pu4OutLen);
KvResult KvHmacOperation(BlkHmacCtxTag *pCtx, const uint8_t *pu1Data, uint32_t u4Len, uint8_t *pu1Out,
                         uint32_t *pu4OutLen);
KvResult KvHmacRelease(BlkHmacCtxTag *pCtx);
KvResult KvHmac(uint32_t u4AlgId, const uint8_t *pu1Key, uint32_t u4KeyLen, const uint8_t *pu1Data,
                uint32_t u4Len, uint8_t *pu1Out, uint32_t *pu4OutLen);

/* ---- Primitives ------------------------------------------------------------
   Contexts are plain records without pointers; they may be copied. */

typedef struct {
    uint8_t pu1Block[64]; /* bytes not yet compressed */
    uint32_t u4Buffered;  /* 0..63 */
    uint32_t u4Blocks;    /* 64-byte blocks compressed */
    uint32_t pu4V[8];     /* chaining words */
} BlkSm3CtxTag;

void mrSm3_Init(BlkSm3CtxTag *pCtx);
void mrSm3_Update(BlkSm3CtxTag *pCtx, const uint8_t *pu1Data, uint64_t u8Len);
void mrSm3_Final(BlkSm3CtxTag *pCtx, uint8_t pu1Out[32]);
void mrSm3_GetIv(BlkSm3CtxTag *pCtx, uint8_t pu1Out[32], uint64_t *pu8Count);
void mrSm3_SetIv(BlkSm3CtxTag *pCtx, const uint8_t pu1State[32], uint64_t u8Count);
/* SM3 key derivation with counter start u4Ct0: 0, or 0xFFFFFFFF without memory. */
uint32_t mrSm3_KDF(const uint8_t *pu1Z, uint64_t u8ZLen, uint32_t u4Ct0, uint64_t u8KLen, uint8_t *pu1Out);

/* The second SM3 front end and its key derivation (counter from 1). */
typedef struct {
    uint64_t pu8State[8]; /* chaining words A..H */
    uint64_t u8BitLen;    /* bits compressed so far */
    uint64_t u8Buffered;  /* bytes in pu1Block */
    uint8_t pu1Block[64];
} BlkSm3KdfCtxTag;

void SM3_init(BlkSm3KdfCtxTag *pCtx);
void SM3_process(BlkSm3KdfCtxTag *pCtx, const uint8_t *pu1Data, uint32_t u4Len);
void SM3_done(BlkSm3KdfCtxTag *pCtx, uint8_t pu1Out[32]);
void SM3_256(const uint8_t *pu1Data, uint32_t u4Len, uint8_t pu1Out[32]);
void SM3_KDF(const uint8_t *pu1Z, uint32_t u4ZLen, uint32_t u4KLen, uint8_t *pu1Out);
/* Compresses the context's full 64-byte block into its chaining words and
   adds 512 to its bit length. */
void SM3_compress(BlkSm3KdfCtxTag *pCtx);
/* Reverses the byte order of each of the u4Len / 4 32-bit words from pu1In
   into pu1Out, which may be the same buffer. */
void BigEndian(const uint8_t *pu1In, uint32_t u4Len, uint8_t *pu1Out);

typedef struct {
    uint32_t pu4State[4]; /* A, B, C, D */
    uint32_t pu4Bits[2];  /* bit count, low word first */
    uint8_t pu1Block[64];
} BlkMd5CtxTag;

void mrMd5_Init(BlkMd5CtxTag *pCtx);
void mrMd5_Update(BlkMd5CtxTag *pCtx, const uint8_t *pu1Data, uint64_t u8Len);
void mrMd5_Final(BlkMd5CtxTag *pCtx, uint8_t pu1Out[16]);
void mrMd5_GetIv(BlkMd5CtxTag *pCtx, uint8_t pu1Out[16], uint64_t *pu8Count);
void mrMd5_SetIv(BlkMd5CtxTag *pCtx, const uint8_t pu1State[16], uint64_t u8Count);

/* SHA-1 and SHA-256 share one record; SHA-384 and SHA-512 another. */
typedef struct {
    uint32_t pu4Bits[2];  /* message length in bits, low word first */
    uint32_t pu4H[8];     /* 5 words for SHA-1, 8 for SHA-256 */
    uint8_t pu1Block[64]; /* bytes of the current block */
} BlkSha256CtxTag;
typedef BlkSha256CtxTag BlkSha1CtxTag;

typedef struct {
    uint64_t pu8Bits[2]; /* message length in bits, low word first */
    uint64_t pu8H[8];
    uint8_t pu1Block[128];
    uint32_t u4DigestLen; /* 48 or 64 */
} BlkSha512CtxTag;

void mrSha_Init(BlkSha1CtxTag *pCtx);
void mrSha_Update(BlkSha1CtxTag *pCtx, const uint8_t *pu1Data, uint64_t u8Len);
void mrSha_Final(BlkSha1CtxTag *pCtx, uint8_t pu1Out[20]);
void mrSha_GetIv(BlkSha1CtxTag *pCtx, uint8_t pu1Out[20], uint64_t *pu8Count);
void mrSha_SetIv(BlkSha1CtxTag *pCtx, const uint8_t pu1State[20], uint64_t u8Count);

void mrSha256_Init(BlkSha256CtxTag *pCtx);
void mrSha256_Update(BlkSha256CtxTag *pCtx, const uint8_t *pu1Data, uint64_t u8Len);
void mrSha256_Final(BlkSha256CtxTag *pCtx, uint8_t pu1Out[32]);
void mrSha256_GetIv(BlkSha256CtxTag *pCtx, uint8_t pu1Out[32], uint64_t *pu8Count);
void mrSha256_SetIv(BlkSha256CtxTag *pCtx, const uint8_t pu1State[32], uint64_t u8Count);

void mrSha384_Init(BlkSha512CtxTag *pCtx);
void mrSha512_Init(BlkSha512CtxTag *pCtx);
void mrSha384_Update(BlkSha512CtxTag *pCtx, const uint8_t *pu1Data, uint64_t u8Len);
void mrSha512_Update(BlkSha512CtxTag *pCtx, const uint8_t *pu1Data, uint64_t u8Len);
void mrSha384_Final(BlkSha512CtxTag *pCtx, uint8_t pu1Out[48]);
void mrSha512_Final(BlkSha512CtxTag *pCtx, uint8_t pu1Out[64]);
/* Both export all eight 64-bit words (64 bytes) and restart as SHA-512. */
void mrSha384_GetIv(BlkSha512CtxTag *pCtx, uint8_t pu1Out[64], uint64_t *pu8Count);
void mrSha512_GetIv(BlkSha512CtxTag *pCtx, uint8_t pu1Out[64], uint64_t *pu8Count);
void mrSha384512_SetIv(BlkSha512CtxTag *pCtx, const uint8_t *pu1State, uint32_t u4Words, uint64_t u8Count);
void mrSha384_SetIv(BlkSha512CtxTag *pCtx, const uint8_t pu1State[64], uint64_t u8Count);
void mrSha512_SetIv(BlkSha512CtxTag *pCtx, const uint8_t pu1State[64], uint64_t u8Count);

typedef struct {
    uint64_t u8Absorbed;   /* bytes absorbed */
    uint64_t pu8Lanes[25]; /* lane x + 5y */
    uint32_t u4Rate;       /* 200 - 2 x digest length */
    uint32_t u4DigestLen;
    uint32_t u4PadByte; /* 0x06 SHA-3, 0x01 Keccak */
} BlkSha3CtxTag;

void mrSha3_Init(BlkSha3CtxTag *pCtx, int iKeccak, uint32_t u4DigestLen);
void mrSha3_Update(BlkSha3CtxTag *pCtx, const uint8_t *pu1Data, uint64_t u8Len);
void mrSha3_Final(BlkSha3CtxTag *pCtx, uint8_t *pu1Out);
void mrSha3_GetIv(const BlkSha3CtxTag *pCtx, uint8_t *pu1Out, uint64_t *pu8Count);
void mrSha3_SetIv(BlkSha3CtxTag *pCtx, const uint8_t pu1State[200], uint64_t u8Count);

typedef struct {
    uint32_t pu4Count[2]; /* byte count, low word then carry */
    uint32_t pu4H[5];
    uint8_t pu1Block[64];
} BlkRipemd160CtxTag;

void ripemd160_Init(BlkRipemd160CtxTag *pCtx);
void ripemd160_Update(BlkRipemd160CtxTag *pCtx, const uint8_t *pu1Data, uint32_t u4Len);
void ripemd160_Final(BlkRipemd160CtxTag *pCtx, uint8_t pu1Out[20]);
void ripemd160(const uint8_t *pu1Data, uint32_t u4Len, uint8_t pu1Out[20]);
void ripemd160_process(BlkRipemd160CtxTag *pCtx, const uint8_t pu1Block[64]);
void ripemd160_GetIv(BlkRipemd160CtxTag *pCtx, uint8_t pu1Out[20], uint32_t *pu4Count);
void ripemd160_SetIv(BlkRipemd160CtxTag *pCtx, const uint8_t pu1State[20], uint32_t u4Count);

#ifdef __cplusplus
}
#endif

#endif
