/* Dialog payload protection: the triple-DES key derived from a seed, the
   time-stamped authentication blob and a small rolling hash. This layer
   hides dialog payloads from casual view; the owner-only IPC objects are what
   protects them. */
#ifndef KVBASE_KV_UIPROTECT_H
#define KVBASE_KV_UIPROTECT_H

#include "kvbase/kv_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The authentication blob of SetAuthenticationParam, n + 64 bytes, packed,
   32-bit fields little-endian: this head, the n data bytes in clear, then
   BlkAuthParamCipherTag with the triple-DES ECB ciphertext of the 48-byte
   time stamp. */
#pragma pack(push, 1)
typedef struct BlkAuthParamTag {
    uint32_t u4DataTag; /* KV_AUTH_PARAM_DATA_TAG */
    uint32_t u4DataLen; /* n, at least 16; the data bytes follow */
} BlkAuthParamTag;

typedef struct BlkAuthParamCipherTag {
    uint32_t u4CipherTag; /* KV_AUTH_PARAM_CIPHER_TAG */
    uint32_t u4CipherLen; /* KV_AUTH_PARAM_CIPHER_LEN */
    uint8_t pu1Cipher[48];
} BlkAuthParamCipherTag;
#pragma pack(pop)

#define KV_AUTH_PARAM_DATA_TAG 17u
#define KV_AUTH_PARAM_CIPHER_TAG 34u
#define KV_AUTH_PARAM_CIPHER_LEN 48u

/* 24-byte three-key triple-DES key from the first 16 seed bytes: 1 or 0. */
int KvTripleDesDeriveKey(const uint8_t *pu1Seed, int32_t i4SeedLen, uint8_t *pu1Out, int32_t *pi4OutLen);
/* h = (h <<< 19) + byte over the data. */
uint32_t KvSimpleHash(const uint8_t *pu1Data, int32_t i4Len);

#ifdef __cplusplus
}

#include <time.h>

class SafeCommunication {
public:
    /* Returns 1 and the 24-byte key, or 0 with nothing written. */
    static int TripleDes168GenKey(const uint8_t *pu1Seed, int32_t i4SeedLen, uint8_t *pu1Out,
                                  int32_t *pi4OutLen);
    /* Writes the n + 64-byte blob for n >= 16 data bytes; a NULL output is a size query. */
    static int SetAuthenticationParam(const uint8_t *pu1Data, int32_t i4DataLen, uint8_t *pu1Out,
                                      int32_t *pi4OutLen);
    /* True for a well-formed blob stamped at most 120 seconds ago and not in the future. */
    static bool VerifyAuthenticationParam(const uint8_t *pu1Blob, int32_t i4BlobLen);
    /* Random bytes from the base library's pool: 1, or 0 for a NULL buffer or a pool failure. */
    static int GenRand(uint8_t *pu1Buf, int32_t i4Len);
    static uint32_t SimpleHash(const uint8_t *pu1Data, uint32_t u4Len);

    /* The clock that stamps and checks blobs; NULL restores the system clock. */
    using ClockFn = time_t (*)();
    static void SetClock(ClockFn pfnClock);
};

#endif

#endif
