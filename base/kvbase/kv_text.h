/* Hex and code-page conversion, wildcard matching, id tables. */
#ifndef KVBASE_KV_TEXT_H
#define KVBASE_KV_TEXT_H

#include "kvbase/kv_types.h"

#ifdef __cplusplus
extern "C" {
#endif

#ifdef __cplusplus
}
#endif

#endif
