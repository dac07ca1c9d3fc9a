/* Operating-system layer, threads, in-process mutexes. */
#ifndef KVBASE_KV_OS_H
#define KVBASE_KV_OS_H

#include "kvbase/kv_types.h"

#ifdef __cplusplus
extern "C" {
#endif

#ifdef __cplusplus
}
#endif

#endif
