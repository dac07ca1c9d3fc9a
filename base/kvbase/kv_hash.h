/* Hashes, HMAC and their primitives. */
#ifndef KVBASE_KV_HASH_H
#define KVBASE_KV_HASH_H

#include "kvbase/kv_types.h"

#ifdef __cplusplus
extern "C" {
#endif

#ifdef __cplusplus
}
#endif

#endif
