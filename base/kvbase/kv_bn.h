/* Big numbers as byte strings. */
#ifndef KVBASE_KV_BN_H
#define KVBASE_KV_BN_H

#include "kvbase/kv_types.h"

#ifdef __cplusplus
extern "C" {
#endif

#ifdef __cplusplus
}
#endif

#endif
