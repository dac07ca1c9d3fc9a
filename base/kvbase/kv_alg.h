/* Algorithm identifiers. */
#ifndef KVBASE_KV_ALG_H
#define KVBASE_KV_ALG_H

#include "kvbase/kv_types.h"

#ifdef __cplusplus
extern "C" {
#endif

#ifdef __cplusplus
}
#endif

#endif
