/* Linked list and growable byte array. */
#ifndef KVBASE_KV_LIST_H
#define KVBASE_KV_LIST_H

#include "kvbase/kv_types.h"

#ifdef __cplusplus
extern "C" {
#endif

#ifdef __cplusplus
}
#endif

#endif
