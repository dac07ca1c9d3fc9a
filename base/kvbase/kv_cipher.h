/* Symmetric ciphers, cipher contexts and block cipher primitives. */
#ifndef KVBASE_KV_CIPHER_H
#define KVBASE_KV_CIPHER_H

#include "kvbase/kv_types.h"

#ifdef __cplusplus
extern "C" {
#endif

#ifdef __cplusplus
}
#endif

#endif
