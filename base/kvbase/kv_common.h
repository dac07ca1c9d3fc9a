/* Version, buffer-return convention, memory, padding, random bytes, atomics. */
#ifndef KVBASE_KV_COMMON_H
#define KVBASE_KV_COMMON_H

#include "kvbase/kv_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Version text "6.3.0.2" and number 0x06030002. */
const char *KvCommonVersion(void);
uint32_t KvCommonVersionNumber(void);

/* Buffer-return convention: *ioCount holds the capacity on entry and the
   size of the output (or the size needed) on return. A NULL output buffer
   is a size query; a short buffer gives KV_ERR_BUFFER_TOO_SMALL and stays
   untouched. Counts are in elements of elemSize bytes. */
KvResult KvGetReturnCount(const void *src, uint32_t count, void *out, uint32_t *ioCount, uint32_t elemSize);
KvResult KvGetReturnData(const void *src, uint32_t len, void *out, uint32_t *ioLen);
/* len is the text length without its NUL; the size stored counts the NUL. */
KvResult KvGetReturnString(const char *src, uint32_t len, char *out, uint32_t *ioLen);

/* Heap blocks. KvMemAlloc copies n bytes from src when given, else zero-fills. */
KvResult KvMemAlloc(void **outBuf, const void *src, uint32_t n);
/* Grows a scratch block; a grown block is zero-filled as a whole. */
KvResult KvMemRealloc(void **ioBuf, uint32_t *ioSize, uint32_t newSize);
void KvMemFree(void **ioBuf);

/* Guarded, overlap-safe copy; on failure the destination is zero-filled. */
KvResult KvMemCpy(void *dst, size_t dstSize, const void *src, size_t n);
/* Fills that the optimiser cannot drop. */
void KvMemSet(void *buf, uint8_t value, size_t n);
void KvMemSafeClear(void *buf, uint32_t n);
/* 0 when all n bytes equal value, else 0xFFFFFFFF. */
uint32_t KvMemCmpValue(const void *buf, uint8_t value, uint32_t n);
void KvMemRev(void *buf, uint32_t n);
void KvMemRevCpy(const void *src, void *dst, uint32_t n);
void KvMemXor(const void *key, void *data, uint32_t n);
void KvMemNeg(void *buf, uint32_t n);
/* Reverses every group of unit bytes; returns the end of the data (the
   start for unit 1), NULL for bad arguments. */
uint8_t *KvEndianConvert(void *buf, uint16_t unit, uint32_t len);
/* Copies src with its NUL to dst, writing 'A' for every '/' and '\\'. */
void KvStringReplaceChar(const char *src, char *dst);

/* Padding modes of KvPadding and KvPaddingRemove. */
#define KV_PAD_ZERO 0u        /* zeros on the left, one block */
#define KV_PAD_PKCS1_TYPE1 1u /* 00 01 FF.. 00 data */
#define KV_PAD_PKCS1_TYPE2 2u /* 00 02 random non-zero.. 00 data */
#define KV_PAD_PKCS7 5u
#define KV_PAD_TYPE9 9u      /* 00 09 FF.. 00 data */
#define KV_PAD_ISO7816 0x80u /* 80 00.. up to the block end */

KvResult KvPadding(const void *src, uint32_t srcLen, uint32_t mode, uint32_t blockLen, void *out,
                   uint32_t *outLen);
KvResult KvPaddingRemove(const void *in, uint32_t len, uint32_t mode, uint32_t blockLen, void *out,
                         uint32_t *ioOutLen);

/* Random bytes from the OpenSSL pool; KV_ERR_RANDOM when the pool fails. */
KvResult tinyRandBytes(void *buf, uint32_t n);
KvResult tinyRandBytesEx(void *buf, uint32_t n);
KvResult tinyRandSeed(const void *bytes, int32_t n);
/* These report a pool failure with KV_ERR_RANDOM; callers that make keys,
   nonces or seeds must check it. NULL or 0 bytes: nothing, KV_OK. */
KvResult KvGetRand(void *buf, uint32_t n);
KvResult KvGetRandNoZero(void *buf, uint32_t n);
/* A random ordering of 1..n in buf, n = count mod 256. */
KvResult KvGetRandCount(uint8_t *buf, uint32_t count);

/* 32-bit atomics with full ordering. */
int32_t KvAtomicCASVal32(volatile int32_t *p, int32_t expected, int32_t desired);
int32_t KvAtomicCAS32(volatile int32_t *p, int32_t expected, int32_t desired);
int32_t KvAtomicAdd32(volatile int32_t *p, int32_t addend);
int32_t KvAtomicSub32(volatile int32_t *p, int32_t subtrahend);
/* A sleeping spin lock on a word that is 0 when free and 1 when held. */
int32_t KvAtomicGetLock(volatile int32_t *lock);
int32_t KvAtomicReleaseLock(volatile int32_t *lock);

KvResult KvOsSleep(uint32_t milliseconds);

#ifdef __cplusplus
}
#endif

#endif
