/* Symmetric ciphers: the interface by identifier, the streaming context and
   the block-cipher primitives. */
#ifndef KVBASE_KV_CIPHER_H
#define KVBASE_KV_CIPHER_H

#include "kvbase/kv_alg.h"
#include "kvbase/kv_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Interface by identifier ------------------------------------------------
   No padding is added or removed: the input is a non-zero multiple of the
   block length and the output length equals it. A NULL output is a size
   query. Input and output may be the same buffer. A NULL initial vector in
   CBC means an all-zero vector; the vector is never updated. */

KvResult KvSymmEncEcb(uint32_t u4AlgId, const uint8_t *pu1Key, const uint8_t *pu1In, uint32_t u4InLen,
                      uint8_t *pu1Out, uint32_t *pu4OutLen);
KvResult KvSymmDecEcb(uint32_t u4AlgId, const uint8_t *pu1Key, const uint8_t *pu1In, uint32_t u4InLen,
                      uint8_t *pu1Out, uint32_t *pu4OutLen);
KvResult KvSymmEncCbc(uint32_t u4AlgId, const uint8_t *pu1Key, const uint8_t *pu1Iv, const uint8_t *pu1In,
                      uint32_t u4InLen, uint8_t *pu1Out, uint32_t *pu4OutLen);
KvResult KvSymmDecCbc(uint32_t u4AlgId, const uint8_t *pu1Key, const uint8_t *pu1Iv, const uint8_t *pu1In,
                      uint32_t u4InLen, uint8_t *pu1Out, uint32_t *pu4OutLen);

/* 4-byte block-cipher MAC (ISO/IEC 9797-1 padding method 2). */
KvResult KvSymmMac(uint32_t u4AlgId, const uint8_t *pu1Key, const uint8_t *pu1Iv, const uint8_t *pu1Data,
                   uint32_t u4DataLen, uint8_t *pu1Out, uint32_t *pu4OutLen);

/* An outside implementation of SM1 (0x200) or SSF33 (0x100). */
typedef KvResult (*PFN_KvSymmExtImpl)(uint32_t u4AlgId, uint32_t u4Cbc, uint32_t u4Encrypt,
                                      const uint8_t *pu1Key, const uint8_t *pu1Iv, const uint8_t *pu1In,
                                      uint32_t u4InLen, uint8_t *pu1Out, uint32_t *pu4OutLen);
#define KV_SYMM_EXT_CBC 0x1u /* capability flag: the implementation supports CBC */

typedef struct {
    uint32_t u4AlgId;
    uint32_t u4Flags;
    PFN_KvSymmExtImpl pfnImpl;
} BlkSymmExtImplTag;

KvResult KvSymmSetExternImpl(uint32_t u4AlgId, uint32_t u4Flags, PFN_KvSymmExtImpl pfnImpl);

/* RC4 state, caller-owned. */
typedef struct {
    uint32_t u4I;
    uint32_t u4J;
    uint32_t pu4S[256];
} BlkRc4StateTag;

/* A key length <= 0 leaves the state untouched. */
KvResult KvRc4Setup(BlkRc4StateTag *pState, const uint8_t *pu1Key, int32_t i4KeyLen);
/* Xors the keystream into the data in place; consecutive calls continue it. */
KvResult KvRc4Crypt(BlkRc4StateTag *pState, uint8_t *pu1Data, int32_t i4Len);

/* ---- Streaming context ------------------------------------------------------- */

typedef struct BlkSymmCipherCtxTag BlkSymmCipherCtxTag;

#define KV_SYMM_MODE_ECB 0u
#define KV_SYMM_MODE_CBC 1u

KvResult KvSymmCipherInit(uint32_t u4Tag, uint32_t u4AlgId, uint32_t u4BlockLen, const uint8_t *pu1Key,
                          uint32_t u4KeyLen, const uint8_t *pu1Iv, uint32_t u4IvLen, uint32_t u4Mode,
                          uint32_t u4Padding, BlkSymmCipherCtxTag **ppCtx);
KvResult KvSymmCipherUpdate(BlkSymmCipherCtxTag *pCtx, uint32_t u4Encrypt, uint8_t *pu1Out,
                            uint32_t *pu4OutLen, const uint8_t *pu1In, uint32_t u4InLen);
KvResult KvSymmCipherFinal(BlkSymmCipherCtxTag *pCtx, uint32_t u4Encrypt, uint8_t *pu1Out,
                           uint32_t *pu4OutLen);
KvResult KvSymCipherEncryptFinal(BlkSymmCipherCtxTag *pCtx, uint8_t *pu1Out, uint32_t *pu4OutLen);
KvResult KvSymCipherDecryptFinal(BlkSymmCipherCtxTag *pCtx, uint8_t *pu1Out, uint32_t *pu4OutLen);
KvResult KvSymmCipherOperation(BlkSymmCipherCtxTag *pCtx, uint32_t u4Encrypt, uint8_t *pu1Out,
                               uint32_t *pu4OutLen, const uint8_t *pu1In, uint32_t u4InLen);
KvResult KvSymCipherEncryptGetOutLen(BlkSymmCipherCtxTag *pCtx, uint32_t *pu4OutLen, uint32_t u4InLen,
                                     uint32_t u4Final);
KvResult KvSymCipherDecryptGetOutLen(BlkSymmCipherCtxTag *pCtx, uint32_t *pu4OutLen, uint32_t u4InLen,
                                     uint32_t u4Final);
KvResult KvSymmCipherRelease(BlkSymmCipherCtxTag *pCtx);
/* The context's block function: whole blocks in the context's mode. */
KvResult KvIntegrateBlockCipher(BlkSymmCipherCtxTag *pCtx, uint8_t *pu1Out, uint32_t *pu4OutLen,
                                const uint8_t *pu1In, uint32_t u4Len, uint32_t u4Encrypt);
/* Copies n bytes and appends PKCS#5 padding to a multiple of u4BlockLen. */
KvResult CipherPaddingPkcs5(uint32_t u4BlockLen, const uint8_t *pu1In, uint32_t u4InLen, uint8_t *pu1Out,
                            uint32_t *pu4OutLen);

/* ---- Primitives (1 success, 0 failure unless stated) -------------------------- */

int mrSM4EncDec(const uint8_t *pu1Key, const uint8_t *pu1Iv, const uint8_t *pu1In, uint64_t u8Len,
                uint8_t *pu1Out, uint64_t *pu8OutLen, uint32_t u4Cbc, uint32_t u4Decrypt);
/* One SM4 round: X0 ^ T(X1 ^ X2 ^ X3 ^ rk). */
uint32_t Sm4F(uint32_t u4X0, uint32_t u4X1, uint32_t u4X2, uint32_t u4X3, uint32_t u4Rk);

/* DES type 1 (DES), 2 (two-key triple DES), 3 (three-key triple DES). */
int mrDesEncDec(const uint8_t *pu1Key, uint32_t u4Type, const uint8_t *pu1Iv, const uint8_t *pu1In,
                uint64_t u8Len, uint8_t *pu1Out, uint64_t *pu8OutLen, uint32_t u4Cbc, uint32_t u4Decrypt);
/* Single DES ECB; a short key and a partial last block are completed with
   zero bytes. Des_Encrypt returns the rounded-up length (0 without memory),
   Des_Decrypt returns 0. */
uint64_t Des_Encrypt(const uint8_t *pu1Key, uint32_t u4KeyLen, const uint8_t *pu1In, uint64_t u8Len,
                     uint8_t *pu1Out);
uint64_t Des_Decrypt(const uint8_t *pu1Key, uint32_t u4KeyLen, const uint8_t *pu1In, uint64_t u8Len,
                     uint8_t *pu1Out);

/* AES family 5, 6 or 7 (key 16, 24 or 32 bytes); mode 0 ECB, 1 CBC. */
int mrAesEncDec(const uint8_t *pu1Key, uint32_t u4Family, const uint8_t *pu1Iv, const uint8_t *pu1In,
                uint64_t u8Len, uint8_t *pu1Out, uint64_t *pu8OutLen, uint32_t u4Mode, uint32_t u4Decrypt);

/* RC2 (RFC 2268): the schedule is 64 words, each holding one 16-bit subkey.
   These return 0 or 0xE0600007. */
KvResult KvRC2SetKey(const uint8_t *pu1Key, int32_t i4KeyLen, uint32_t pu4Schedule[64]);
/* One RC2 block in place, as two little-endian 32-bit words (the block's
   bytes 0-3 and 4-7). */
void RC2_encrypt(uint32_t pu4Data[2], const uint32_t pu4Schedule[64]);
void RC2_decrypt(uint32_t pu4Data[2], const uint32_t pu4Schedule[64]);
KvResult KvRC2EncEcb(const uint32_t pu4Schedule[64], const uint8_t *pu1In, int32_t i4Len, uint8_t *pu1Out);
KvResult KvRC2DecEcb(const uint32_t pu4Schedule[64], const uint8_t *pu1In, int32_t i4Len, uint8_t *pu1Out);
KvResult KvRC2EncCbc(const uint32_t pu4Schedule[64], const uint8_t *pu1In, uint64_t u8Len,
                     const uint8_t *pu1Iv, uint8_t *pu1Out);
KvResult KvRC2DecCbc(const uint32_t pu4Schedule[64], const uint8_t *pu1In, uint32_t u4Len,
                     const uint8_t *pu1Iv, uint8_t *pu1Out);

/* PKCS#5 padding in place for a power-of-two block length. */
int mrAddPkcs5Padding(uint8_t *pu1Buf, uint64_t u8Len, uint32_t u4BlockLen, uint64_t *pu8OutLen);
int mrRemovePkcs5Padding(const uint8_t *pu1Buf, uint64_t u8Len, uint32_t u4BlockLen, uint64_t *pu8OutLen);

#ifdef __cplusplus
}
#endif

#endif
