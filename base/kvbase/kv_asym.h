/* Asymmetric key record, elliptic curves, SM2, generic asymmetric interface. */
#ifndef KVBASE_KV_ASYM_H
#define KVBASE_KV_ASYM_H

#include "kvbase/kv_types.h"

#ifdef __cplusplus
extern "C" {
#endif

#ifdef __cplusplus
}
#endif

#endif
