/* Named IPC objects: object files, mutexes, events, shared memory, library start-up. */
#ifndef KVBASE_KV_IPC_H
#define KVBASE_KV_IPC_H

#include "kvbase/kv_types.h"

#ifdef __cplusplus
extern "C" {
#endif

#ifdef __cplusplus
}
#endif

#endif
