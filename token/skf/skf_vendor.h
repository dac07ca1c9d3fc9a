// The library's own exports next to the SKF functions: forgetting the cached
// PIN of an application, building a key envelope in the host for a later
// key-pair import, and a PKCS#10 request signed in the token.
#pragma once

#include "skf/skf_types.h"

extern "C" {
KV_EXPORT uint32_t KvClearCachePin(HANDLE hApplication);
KV_EXPORT uint32_t KvGmEnvelopData(const BlkAsymKeyTag *recipientKey, uint32_t symmAlg,
                                   const BlkAsymKeyTag *keyPair, BYTE *pbWrappedKey,
                                   uint32_t *pulWrappedKeyLen, BYTE *pbEncPriKey, uint32_t *pulEncPriKeyLen);
KV_EXPORT uint32_t KvCertReq(DEVHANDLE hDev, HAPPLICATION hApplication, HCONTAINER hContainer, uint32_t noZa,
                             uint32_t keyBits, uint32_t hashAlg, const char *userPin, const char *dn,
                             const BlkAsymKeyTag *publicKey, const BlkAsymKeyTag *tempKey, BYTE *pbRequest,
                             uint32_t *pulRequestLen);
}
