/* Version, buffer-return convention, memory, padding, random bytes, atomics. */
#ifndef KVBASE_KV_COMMON_H
#define KVBASE_KV_COMMON_H

#include "kvbase/kv_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Version text "6.3.0.2" and number 0x06030002. */
const char *KvCommonVersion(void);
uint32_t KvCommonVersionNumber(void);

#ifdef __cplusplus
}
#endif

#endif
