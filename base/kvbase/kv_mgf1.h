/* MGF1 of PKCS#1 under its own header. libcrypto declares (in
   <openssl/rsa.h>) and exports a function of the same name with another
   signature, so the two cannot be declared in one translation unit:
   kvbase.h leaves this header out, and code that also includes OpenSSL's
   RSA header calls KvPkcs1Mgf1 instead. The base library's hidden
   visibility keeps this definition out of every dynamic symbol table, so it
   never stands in for libcrypto's in OpenSSL's own OAEP and PSS code. */
#ifndef KVBASE_KV_MGF1_H
#define KVBASE_KV_MGF1_H

#include "kvbase/kv_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* mask = the first maskLen bytes of Hash(seed || 0) || Hash(seed || 1) || ...
   (counters as 4 big-endian bytes). 0xE0600007 for a NULL pointer or a hash
   without a digest; the hash context's error otherwise. */
KvResult PKCS1_MGF1(uint32_t hashId, const uint8_t *seed, uint32_t seedLen, uint8_t *mask, uint32_t maskLen);

#ifdef __cplusplus
}
#endif

#endif
