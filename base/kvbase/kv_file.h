/* Files. */
#ifndef KVBASE_KV_FILE_H
#define KVBASE_KV_FILE_H

#include "kvbase/kv_types.h"

#ifdef __cplusplus
extern "C" {
#endif

#ifdef __cplusplus
}
#endif

#endif
