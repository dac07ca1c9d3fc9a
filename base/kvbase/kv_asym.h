/* Asymmetric key record, elliptic curves, SM2, generic asymmetric interface. */
#ifndef KVBASE_KV_ASYM_H
#define KVBASE_KV_ASYM_H

#include "kvbase/kv_hash.h"
#include "kvbase/kv_types.h"
#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- The asymmetric key record ------------------------------------------
   One record holds every asymmetric key of the system. It travels between
   deliverables, so its layout is fixed byte for byte (offsets asserted below).
   Integers are host order; key numbers are unsigned big-endian strings that
   start at the first byte of their field, the rest of the field is zero. */

#define KV_ASYM_KEY_RECORD_SIZE 2828u
#define KV_ASYM_PUBLIC_PART_SIZE 1036u /* header and public fields of every algorithm */

#define KV_ASYM_ALG_RSA 1u
#define KV_ASYM_ALG_SM2 2u
#define KV_ASYM_ALG_ECDSA_NOCURVE 3u
#define KV_ASYM_ALG_CURVE_BIT 0x100u
#define KV_ECC_CURVE_EXPLICIT 0x1FFu

typedef struct BlkAsymRsaBody {
    uint32_t pubExpLen;       /* length of e in bytes */
    uint8_t pubExp[512];      /* e */
    uint8_t modulus[512];     /* n, byteLen bytes */
    uint8_t privExp[512];     /* d, byteLen bytes */
    uint8_t prime1[256];      /* p, byteLen / 2 bytes */
    uint8_t prime2[256];      /* q */
    uint8_t exponent1[256];   /* d mod (p - 1) */
    uint8_t exponent2[256];   /* d mod (q - 1) */
    uint8_t coefficient[256]; /* q^-1 mod p */
} BlkAsymRsaBody;

typedef struct BlkAsymSm2Body {
    uint8_t x[32];
    uint8_t y[32];
    uint8_t d[32];
} BlkAsymSm2Body;

typedef struct BlkAsymEccBody {
    uint8_t x[256];
    uint8_t y[256];
    uint8_t d[256];
} BlkAsymEccBody;

typedef struct BlkAsymKeyTag {
    uint32_t algorithm; /* EnAsymAlgIdTag value */
    uint32_t byteLen;   /* RSA modulus length; 32 for SM2; curve modulus length */
    union {
        BlkAsymRsaBody rsa;
        BlkAsymSm2Body sm2;
        BlkAsymEccBody ecc;
        uint8_t raw[KV_ASYM_KEY_RECORD_SIZE - 8];
    } body;
} BlkAsymKeyTag;

#ifdef __cplusplus
#define KV_ASYM_STATIC_ASSERT(c, m) static_assert(c, m)
#else
#define KV_ASYM_STATIC_ASSERT(c, m) _Static_assert(c, m)
#endif
KV_ASYM_STATIC_ASSERT(sizeof(BlkAsymKeyTag) == KV_ASYM_KEY_RECORD_SIZE, "key record size");
KV_ASYM_STATIC_ASSERT(offsetof(BlkAsymKeyTag, byteLen) == 4, "byteLen offset");
KV_ASYM_STATIC_ASSERT(offsetof(BlkAsymKeyTag, body.rsa.pubExpLen) == 8, "e length offset");
KV_ASYM_STATIC_ASSERT(offsetof(BlkAsymKeyTag, body.rsa.pubExp) == 12, "e offset");
KV_ASYM_STATIC_ASSERT(offsetof(BlkAsymKeyTag, body.rsa.modulus) == 524, "n offset");
KV_ASYM_STATIC_ASSERT(offsetof(BlkAsymKeyTag, body.rsa.privExp) == 1036, "d offset");
KV_ASYM_STATIC_ASSERT(offsetof(BlkAsymKeyTag, body.rsa.prime1) == 1548, "p offset");
KV_ASYM_STATIC_ASSERT(offsetof(BlkAsymKeyTag, body.rsa.prime2) == 1804, "q offset");
KV_ASYM_STATIC_ASSERT(offsetof(BlkAsymKeyTag, body.rsa.exponent1) == 2060, "dp offset");
KV_ASYM_STATIC_ASSERT(offsetof(BlkAsymKeyTag, body.rsa.exponent2) == 2316, "dq offset");
KV_ASYM_STATIC_ASSERT(offsetof(BlkAsymKeyTag, body.rsa.coefficient) == 2572, "qinv offset");
KV_ASYM_STATIC_ASSERT(offsetof(BlkAsymKeyTag, body.sm2.x) == 8, "SM2 X offset");
KV_ASYM_STATIC_ASSERT(offsetof(BlkAsymKeyTag, body.sm2.y) == 40, "SM2 Y offset");
KV_ASYM_STATIC_ASSERT(offsetof(BlkAsymKeyTag, body.sm2.d) == 72, "SM2 d offset");
KV_ASYM_STATIC_ASSERT(offsetof(BlkAsymKeyTag, body.ecc.x) == 8, "curve X offset");
KV_ASYM_STATIC_ASSERT(offsetof(BlkAsymKeyTag, body.ecc.y) == 264, "curve Y offset");
KV_ASYM_STATIC_ASSERT(offsetof(BlkAsymKeyTag, body.ecc.d) == 520, "curve d offset");
#undef KV_ASYM_STATIC_ASSERT

/* ---- Elliptic curves ---------------------------------------------------- */

/* A curve in the caller's form: explicit parameters as hexadecimal text. */
typedef struct BlkEccCurveTag {
    uint32_t curveId;   /* 0 for explicit parameters */
    uint16_t bits;      /* modulus length in bits */
    uint16_t bytes;     /* modulus length in bytes */
    uint16_t fieldType; /* 1 prime field */
    char p[257];
    char a[257];
    char b[257];
    char gx[257];
    char gy[257];
    char n[513];
    uint8_t cofactor;
    char name[65];
} BlkEccCurveTag;

/* Opaque curve context handed out by KvEccInit / KvEccInitWithCurve. */
typedef struct BlkEccCtxTag BlkEccCtxTag;
typedef BlkEccCtxTag *KvEccHandle;

KvResult KvEccInit(uint32_t curveId, KvEccHandle *handle);
KvResult KvEccInitWithCurve(const BlkEccCurveTag *curve, KvEccHandle *handle);
KvResult KvEccRelease(KvEccHandle *handle);
KvResult KvEccGetCurveParam(KvEccHandle handle, uint32_t *curveId, BlkEccCurveTag *curve);
uint32_t KvEccGetModLen(uint32_t curveId);
uint32_t KvEccGetModBitLen(uint32_t curveId);
/* Length of one coordinate in an encoded point (SEC 1): the field's length.
   It is the table length, except on secp224k1 whose order (29 bytes) is one
   byte longer than its field (28); coordinates in the key record keep the
   table length. 0 for an unknown curve. */
uint32_t KvEccGetFieldLen(uint32_t curveId);
KvResult KvEccGenKey(KvEccHandle handle, uint8_t *d, uint8_t *point);
KvResult KvEccGetPubKey(KvEccHandle handle, const uint8_t *d, uint8_t *point);
KvResult KvEccSign(KvEccHandle handle, const uint8_t *d, const uint8_t *e, uint8_t *signature);
KvResult KvEccVerify(KvEccHandle handle, const uint8_t *point, const uint8_t *e, const uint8_t *signature);
KvResult KvEccPointAdd(KvEccHandle handle, const uint8_t *p, const uint8_t *q, uint8_t *out);
KvResult KvEccPointMul(KvEccHandle handle, const uint8_t *k, const uint8_t *p, uint8_t *out);
KvResult KvEccPointCheck(KvEccHandle handle, const uint8_t *point, uint32_t len);
KvResult KvEccGenSignData(uint32_t curveId, uint32_t hashId, const uint8_t *x, const uint8_t *y,
                          const uint8_t *msg, uint32_t msgLen, uint8_t *e);
KvResult KvEccSignMsg(KvEccHandle handle, const uint8_t *d, uint32_t hashId, const uint8_t *msg,
                      uint32_t msgLen, uint8_t *signature);
KvResult KvEccVerifySignatureMsg(KvEccHandle handle, const uint8_t *point, uint32_t hashId,
                                 const uint8_t *msg, uint32_t msgLen, const uint8_t *signature);

/* Table lengths, as KvEccGetModLen and KvEccGetModBitLen. */
uint32_t mrEccGetModLen(uint32_t curveId);
uint32_t mrEccGetModBitLen(uint32_t curveId);
/* x || y from two len-byte coordinates, and back. */
void mrEccPointMerge(const uint8_t *x, const uint8_t *y, uint16_t len, uint8_t *out);
void mrEccPointSplit(const uint8_t *xy, uint16_t len, uint8_t *x, uint8_t *y);
/* One-part encryption under a context. On the SM2 curve: an SM2 ciphertext
   C1 || C3 || C2 of message length + 96 bytes. On the other curves: EC
   ElGamal of a point message (2L bytes) into C1 || C2 (4L bytes). The output
   must hold that many bytes; its length is stored. */
KvResult mrEccEncrypt(KvEccHandle handle, const uint8_t *point, const uint8_t *msg, uint32_t msgLen,
                      uint8_t *out, uint32_t *outLen);
/* The reverse: an SM2 ciphertext in the C1 || C3 || C2 layout (more than 96
   bytes), or an ElGamal ciphertext of exactly 4L bytes. */
KvResult mrEccDecrypt(KvEccHandle handle, const uint8_t *d, const uint8_t *cipher, uint32_t cipherLen,
                      uint8_t *out, uint32_t *outLen);

/* ---- SM2 ---------------------------------------------------------------- */

#define KV_SM2_CIPHER_OVERHEAD 96u
#define KV_SM2_MODE_C1C2C3 1u
#define KV_SM2_MODE_C1C3C2 2u

/* State of a multi-part SM2 encryption; the caller zero-fills it before the
   first part of each message. */
typedef struct BlkSm2EncCtxTag {
    uint32_t started;       /* 1 once C1 has been produced */
    uint8_t shared[64];     /* x2 || y2 */
    uint32_t counter;       /* next key-derivation counter */
    BlkSm3CtxTag hashState; /* SM3 state that accumulates C3 */
} BlkSm2EncCtxTag;
#ifdef __cplusplus
static_assert(sizeof(BlkSm2EncCtxTag) == 176, "multi-part SM2 state size");
#endif

KvResult KvSm2GetZa(const char *id, const uint8_t *x, const uint8_t *y, uint8_t *z);
KvResult KvSm2GenKey(uint8_t *d, uint8_t *x, uint8_t *y);
KvResult KvSm2ExportPubKey(const uint8_t *d, uint8_t *x, uint8_t *y);
KvResult KvSm2Sign(const uint8_t *d, const uint8_t *e, uint8_t *r, uint8_t *s);
KvResult KvSm2Verify(const uint8_t *x, const uint8_t *y, const uint8_t *e, const uint8_t *r,
                     const uint8_t *s);
KvResult KvSm2SignMsg(const uint8_t *d, const uint8_t *msg, uint32_t msgLen, uint8_t *signature,
                      uint32_t *signatureLen);
/* Not a status: 32 on success, 0 on failure. Mode 1 prefixes Z of the SM2 key. */
uint32_t KvSm3Hash(uint32_t mode, const BlkAsymKeyTag *key, const uint8_t *data, uint32_t len,
                   uint8_t *digest);
KvResult KvSm2EncWithMode(const uint8_t *x, const uint8_t *y, const uint8_t *msg, uint32_t msgLen,
                          uint8_t *out, uint32_t *outLen, uint32_t mode);
KvResult KvSm2Enc(const uint8_t *x, const uint8_t *y, const uint8_t *msg, uint32_t msgLen, uint8_t *out,
                  uint32_t *outLen);
KvResult KvSm2DecWithMode(const uint8_t *d, const uint8_t *cipher, uint32_t cipherLen, uint8_t *out,
                          uint32_t *outLen, uint32_t mode);
KvResult KvSm2Dec(const uint8_t *d, const uint8_t *cipher, uint32_t cipherLen, uint8_t *out,
                  uint32_t *outLen);
KvResult KvSm2EncEx(const uint8_t *x, const uint8_t *y, uint32_t final, BlkSm2EncCtxTag *state,
                    const uint8_t *part, uint32_t partLen, uint8_t *out, uint32_t *outLen);

/* ---- SM2 key agreement -------------------------------------------------- */

typedef struct BlkSm2AgtCtxTag BlkSm2AgtCtxTag;
typedef BlkSm2AgtCtxTag *KvSm2AgtHandle;

KvResult KvSm2AgtSponsorInit(const char *idA, const BlkAsymKeyTag *ownKey, BlkAsymKeyTag *ephemeral,
                             KvSm2AgtHandle *handle);
KvResult KvSm2AgtSponsorGenSKey(KvSm2AgtHandle handle, const char *idB, const BlkAsymKeyTag *peerKey,
                                const BlkAsymKeyTag *peerEphemeral, uint32_t keyLen, uint8_t *key);
KvResult KvSm2AgtSponsorFinal(KvSm2AgtHandle *handle);
KvResult KvSm2AgtResponderGenSKey(const char *idA, const BlkAsymKeyTag *sponsorKey,
                                  const BlkAsymKeyTag *sponsorEphemeral, const char *idB,
                                  const BlkAsymKeyTag *ownKey, uint32_t keyLen, BlkAsymKeyTag *ephemeralOut,
                                  uint8_t *key);

#ifdef __cplusplus
}
#endif

#endif
