/* XML and JSON document wrappers. */
#ifndef KVBASE_KV_DOC_H
#define KVBASE_KV_DOC_H

#include "kvbase/kv_types.h"

#ifdef __cplusplus
extern "C" {
#endif

#ifdef __cplusplus
}
#endif

#endif
