/* Certificates, requests, PKCS#7, PKCS#12, password-based keys, envelopes. */
#ifndef KVBASE_KV_X509_H
#define KVBASE_KV_X509_H

#include "kvbase/kv_asn1.h"
#include "kvbase/kv_asym.h"
#include "kvbase/kv_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Certificate parsing ------------------------------------------------------
   The pointers of the parse result point into the caller's certificate bytes,
   at the first identifier octet of each element; the lengths cover header and
   content as they stand in the input. */

#define KV_CERT_SIGNATURE_MAX 512u

typedef struct BlkCertInfoTag {
    uint32_t u4ParseLevel; /* 0 positions and key, 1 also extensions, 2 also signature */
    const uint8_t *pu1Issuer;
    uint32_t u4IssuerLen;
    const uint8_t *pu1Subject;
    uint32_t u4SubjectLen;
    const uint8_t *pu1SerialNumber;
    uint32_t u4SerialNumberLen;
    const uint8_t *pu1Validity;
    uint32_t u4ValidityLen;
    BlkAsymKeyTag blkPubKey;
    const uint8_t *pu1Extensions; /* the [3] element, or NULL */
    uint32_t u4ExtensionsLen;
    uint32_t u4SignAlg;  /* EnAsymAlgIdTag; 3 for an ECDSA signature read without issuer key */
    uint32_t u4SignHash; /* EnHashAlgIdTag */
    uint8_t pu1Signature[KV_CERT_SIGNATURE_MAX];
    uint32_t u4SignatureLen;
} BlkCertInfoTag;

typedef uint32_t EnCertParamTag;
#define KV_CERT_PARAM_NOT_BEFORE 0u
#define KV_CERT_PARAM_NOT_AFTER  1u
#define KV_CERT_PARAM_SIGN_ALG   2u

KV_EXPORT KvResult KvCertParse(const uint8_t *pu1Cert, uint32_t u4Len, const BlkAsymKeyTag *pIssuerKey,
                               uint32_t u4Sm2IdFlag, BlkCertInfoTag *pInfo);
KV_EXPORT KvResult KvCertParseSn(const uint8_t *pu1Data, uint32_t u4Len, uint8_t *pu1Out, uint32_t *pu4Size);
KV_EXPORT KvResult KvCertParseDn(const uint8_t *pu1Data, uint32_t u4Len, char *szOut, uint32_t *pu4Size);
KV_EXPORT KvResult KvCertParseKeyUsage(const uint8_t *pu1Data, uint32_t u4Len, uint32_t *pu4Usage);
/* Times as 14 digits YYYYMMDDhhmmss in local time. */
KV_EXPORT KvResult KvCertParseValidity(const uint8_t *pu1Data, uint32_t u4Len, char *szNotBefore,
                                       uint32_t *pu4NotBeforeSize, char *szNotAfter, uint32_t *pu4NotAfterSize);
KvResult X509ParseTime(const BlkBerNodeTag *pNode, char *szOut, uint32_t *pu4Size);
/* The certificate's length comes from its own header; times are answered in UTC. */
KV_EXPORT KvResult KvCertGetParam(const uint8_t *pu1Cert, EnCertParamTag u4Param, uint8_t *pu1Out,
                                  uint32_t *pu4Size);

#ifdef __cplusplus
}
#endif

#endif
