/* Generic asymmetric operations on a key record: RSA, SM2 or a built-in
   curve, chosen by the record's algorithm field. Outputs with a length
   follow the buffer-return convention. */
#ifndef KVBASE_KV_ASYM_OPS_H
#define KVBASE_KV_ASYM_OPS_H

#include "kvbase/kv_asym.h"
#include "kvbase/kv_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Raw signing of a prepared input: RSA a padded block of the modulus
   length, SM2 the 32-byte e = SM3(Z || M), a curve the digest of the curve's
   length. One of out and outLen is required. */
KvResult KvAsymSign(const BlkAsymKeyTag *key, const uint8_t *in, uint8_t *out, uint32_t *outLen);
/* Verifies a signature over a digest; 0 valid, KV_ERR_VERIFY invalid. */
KvResult KvAsymVerifySignature(const BlkAsymKeyTag *key, uint32_t hashId, const uint8_t *digest,
                               const uint8_t *signature, uint32_t signatureLen);
/* Public-key encryption: RSA raw (the caller pads), SM2 C1 || C3 || C2. */
KvResult KvAsymEnc(const BlkAsymKeyTag *key, const uint8_t *in, uint32_t inLen, uint8_t *out,
                   uint32_t *outLen);
/* Private-key decryption: RSA raw, SM2 in either ciphertext layout. */
KvResult KvAsymDec(const BlkAsymKeyTag *key, const uint8_t *in, uint32_t inLen, uint8_t *out,
                   uint32_t *outLen);
/* Fills a zeroed record whose algorithm (and RSA byte length) is set. */
KvResult KvAsymGenKeyPair(BlkAsymKeyTag *key);
/* Hashes the message and signs it. */
KvResult KvAsymSignMsg(const BlkAsymKeyTag *key, uint32_t hashId, const uint8_t *msg, uint32_t msgLen,
                       uint8_t *out, uint32_t *outLen);
/* Hashes the message and verifies the signature; for SM2 keys zFlag 1
   hashes Z || M with the default identity, 0 the message alone. */
KvResult KvAsymVerifySignatureMsg(const BlkAsymKeyTag *key, uint32_t zFlag, uint32_t hashId,
                                  const uint8_t *msg, uint32_t msgLen, const uint8_t *signature,
                                  uint32_t signatureLen);

#ifdef __cplusplus
}
#endif

#endif
