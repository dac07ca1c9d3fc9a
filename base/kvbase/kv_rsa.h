/* RSA and RSA-PSS. Numbers are unsigned big-endian byte strings; modLen is
   the byte length of the modulus (128, 256 or 512). */
#ifndef KVBASE_KV_RSA_H
#define KVBASE_KV_RSA_H

#include "kvbase/kv_asym.h"
#include "kvbase/kv_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* out = in^d mod n by the Chinese remainder theorem; p, q, dp, dq and qinv
   are modLen / 2 bytes, in and out modLen bytes. No padding is touched. */
KvResult KvRsaDec(uint32_t modLen, const uint8_t *p, const uint8_t *q, const uint8_t *dp, const uint8_t *dq,
                  const uint8_t *qinv, const uint8_t *in, uint8_t *out);
/* out = in^d mod n by one exponentiation; n and d are modLen bytes. */
KvResult KvRsaDecD(uint32_t modLen, const uint8_t *n, const uint8_t *d, const uint8_t *in, uint8_t *out);
/* out = in^e mod n; e is 1 to 4 bytes. */
KvResult KvRsaEnc(uint32_t modLen, const uint8_t *n, const uint8_t *e, uint32_t eLen, const uint8_t *in,
                  uint8_t *out);
/* The same public operation under a second name. */
KvResult KvRsaPubKeyDec(uint32_t modLen, const uint8_t *n, const uint8_t *e, uint32_t eLen, const uint8_t *in,
                        uint8_t *out);
/* Checks a PKCS#1 v1.5 signature over data: either the bare digest or the
   whole DigestInfo. 0 valid, KV_ERR_VERIFY invalid. */
KvResult KvRsaVerify(uint32_t modLen, const uint8_t *n, const uint8_t *e, uint32_t eLen, const uint8_t *data,
                     uint32_t dataLen, const uint8_t *signature, uint32_t signatureLen);
/* Signs DigestInfo(hashId) || digest with an RSA key record; signature has
   room for the modulus length, which is stored in *signatureLen when given. */
KvResult KvRsaSign(const BlkAsymKeyTag *key, uint32_t hashId, const uint8_t *digest, uint8_t *signature,
                   uint32_t *signatureLen);
/* Hashes the message and signs it; the output follows the buffer-return
   convention. */
KvResult KvRsaSignMsg(const BlkAsymKeyTag *key, uint32_t hashId, const uint8_t *msg, uint32_t msgLen,
                      uint8_t *signature, uint32_t *signatureLen);
/* The padded type-1 block 00 01 FF..FF 00 DigestInfo || digest of modLen
   bytes; the digest is also stored when digest is given. */
KvResult KvRsaGenSignData(uint32_t modLen, uint32_t hashId, const uint8_t *msg, uint32_t msgLen,
                          uint8_t *block, uint8_t *digest);
/* A key of 1024, 2048 or 4096 bits with e = 65537: n and d bits / 8 bytes,
   p, q, dp, dq and qinv bits / 16 bytes, e the 4 bytes 00 01 00 01. */
KvResult KvRsaGen(uint32_t bits, uint8_t *n, uint8_t *e, uint8_t *d, uint8_t *p, uint8_t *q, uint8_t *dp,
                  uint8_t *dq, uint8_t *qinv);
/* Completes a key record from its primes (modLen / 2 bytes each). */
KvResult KvRsaPQGetKey(uint32_t e, const uint8_t *p, const uint8_t *q, uint32_t modLen, BlkAsymKeyTag *key);

/* ---- PSS (PKCS#1 v2.1) with MGF1 --------------------------------------- */

#define KV_RSA_MGF1 1u
#define KV_RSA_PSS_SALT_HASHLEN (-1) /* salt as long as the digest */
#define KV_RSA_PSS_SALT_MAX (-2)     /* the longest salt that fits */

/* Encodes msg into the modLen-byte block that the private operation signs. */
KvResult KvRsaPadding_PKCS1_PSS(const uint8_t *n, uint32_t modLen, uint32_t hashId, uint32_t mgf,
                                int32_t saltLen, const uint8_t *msg, uint32_t msgLen, uint8_t *out);
/* Checks the block em (the public operation's result, modLen bytes). */
KvResult KvRsaVerify_PKCS1_PSS(const uint8_t *n, uint32_t modLen, uint32_t hashId, uint32_t mgf,
                               int32_t saltLen, const uint8_t *msg, uint32_t msgLen, const uint8_t *em);
/* PKCS1_MGF1 (kvbase/kv_mgf1.h) under a name that can be declared next to
   <openssl/rsa.h>, which declares libcrypto's own PKCS1_MGF1. */
KvResult KvPkcs1Mgf1(uint32_t hashId, const uint8_t *seed, uint32_t seedLen, uint8_t *mask, uint32_t maskLen);

#ifdef __cplusplus
}
#endif

#endif
