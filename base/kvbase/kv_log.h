/* Logging entry points and debug output. */
#ifndef KVBASE_KV_LOG_H
#define KVBASE_KV_LOG_H

#include "kvbase/kv_types.h"

#ifdef __cplusplus
extern "C" {
#endif

#ifdef __cplusplus
}
#endif

#endif
