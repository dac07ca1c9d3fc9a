/* Certificates, requests, PKCS#7, PKCS#12, password-based keys, envelopes. */
#ifndef KVBASE_KV_X509_H
#define KVBASE_KV_X509_H

#include "kvbase/kv_types.h"

#ifdef __cplusplus
extern "C" {
#endif

#ifdef __cplusplus
}
#endif

#endif
