/* TLV tree and codecs. */
#ifndef KVBASE_KV_TLV_H
#define KVBASE_KV_TLV_H

#include "kvbase/kv_types.h"

#ifdef __cplusplus
extern "C" {
#endif

#ifdef __cplusplus
}
#endif

#endif
