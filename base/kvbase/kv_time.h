/* Time values, calendar records, timing. */
#ifndef KVBASE_KV_TIME_H
#define KVBASE_KV_TIME_H

#include "kvbase/kv_types.h"

#ifdef __cplusplus
extern "C" {
#endif

#ifdef __cplusplus
}
#endif

#endif
