/* Dialog payload protection. */
#ifndef KVBASE_KV_UIPROTECT_H
#define KVBASE_KV_UIPROTECT_H

#include "kvbase/kv_types.h"

#ifdef __cplusplus
extern "C" {
#endif

#ifdef __cplusplus
}
#endif

#endif
