/* SM9. */
#ifndef KVBASE_KV_SM9_H
#define KVBASE_KV_SM9_H

#include "kvbase/kv_types.h"

#ifdef __cplusplus
extern "C" {
#endif

#ifdef __cplusplus
}
#endif

#endif
