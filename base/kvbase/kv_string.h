/* Bounded strings and memory copies. */
#ifndef KVBASE_KV_STRING_H
#define KVBASE_KV_STRING_H

#include "kvbase/kv_types.h"

#ifdef __cplusplus
extern "C" {
#endif

#ifdef __cplusplus
}
#endif

#endif
