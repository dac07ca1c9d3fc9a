/* BER/DER trees, DER elements, OIDs, names, Base64/Base58, key encodings. */
#ifndef KVBASE_KV_ASN1_H
#define KVBASE_KV_ASN1_H

#include "kvbase/kv_types.h"

#ifdef __cplusplus
extern "C" {
#endif

#ifdef __cplusplus
}
#endif

#endif
