/* Shared-memory message channel, sockets, compression, lock-free queue. */
#ifndef KVBASE_KV_COMM_H
#define KVBASE_KV_COMM_H

#include "kvbase/kv_types.h"

#ifdef __cplusplus
extern "C" {
#endif

#ifdef __cplusplus
}
#endif

#endif
