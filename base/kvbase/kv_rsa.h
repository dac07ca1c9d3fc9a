/* RSA and RSA-PSS. */
#ifndef KVBASE_KV_RSA_H
#define KVBASE_KV_RSA_H

#include "kvbase/kv_types.h"

#ifdef __cplusplus
extern "C" {
#endif

#ifdef __cplusplus
}
#endif

#endif
