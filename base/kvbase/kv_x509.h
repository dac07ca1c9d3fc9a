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
#define KV_CERT_PARAM_NOT_AFTER 1u
#define KV_CERT_PARAM_SIGN_ALG 2u

KvResult KvCertParse(const uint8_t *pu1Cert, uint32_t u4Len, const BlkAsymKeyTag *pIssuerKey,
                     uint32_t u4Sm2IdFlag, BlkCertInfoTag *pInfo);
KvResult KvCertParseSn(const uint8_t *pu1Data, uint32_t u4Len, uint8_t *pu1Out, uint32_t *pu4Size);
KvResult KvCertParseDn(const uint8_t *pu1Data, uint32_t u4Len, char *szOut, uint32_t *pu4Size);
KvResult KvCertParseKeyUsage(const uint8_t *pu1Data, uint32_t u4Len, uint32_t *pu4Usage);
/* Times as 14 digits YYYYMMDDhhmmss in local time. */
KvResult KvCertParseValidity(const uint8_t *pu1Data, uint32_t u4Len, char *szNotBefore,
                             uint32_t *pu4NotBeforeSize, char *szNotAfter, uint32_t *pu4NotAfterSize);
KvResult X509ParseTime(const BlkBerNodeTag *pNode, char *szOut, uint32_t *pu4Size);
/* The certificate's length comes from its own header; times are answered in UTC. */
KvResult KvCertGetParam(const uint8_t *pu1Cert, EnCertParamTag u4Param, uint8_t *pu1Out, uint32_t *pu4Size);

/* ---- Certificate requests --------------------------------------------------
   Built in two steps because the private key stays on the token: the
   CertificationRequestInfo first, the signed request from it and the raw
   signature second. */

typedef struct BlkP10RequestTag {
    char *szSubject; /* owned copy of the DN text */
    BlkAsymKeyTag blkPubKey;
    uint8_t pu1Signature[512];
    uint32_t u4SignatureLen;
    BlkAsymKeyTag blkTempKey;
    uint32_t u4HashId;
    uint8_t pu1SignAlg[64];
    uint32_t u4SignAlgLen;
    uint32_t u4KeySet;
    uint32_t u4TempKeySet;
    uint32_t u4SignatureSet;
    uint32_t u4RequestType;
} BlkP10RequestTag;

/* Dotted signature OID of a key algorithm and hash id. */
KvResult KvGetSignAlgOid(uint32_t u4KeyAlg, uint32_t u4HashId, char *szOut, uint32_t u4Size);

KvResult KvP10GenRequestInfo(const BlkAsymKeyTag *pPubKey, const BlkAsymKeyTag *pTempKey, const char *szDn,
                             uint8_t *pu1Out, uint32_t *pu4Size);
KvResult KvP10GenRequestInfoWithType(uint32_t u4Type, const BlkAsymKeyTag *pPubKey,
                                     const BlkAsymKeyTag *pTempKey, const char *szDn, uint8_t *pu1Out,
                                     uint32_t *pu4Size);
/* The signature length follows from the key inside the request info. */
KvResult KvP10GenRequest(const uint8_t *pu1ReqInfo, uint32_t u4ReqInfoLen, const uint8_t *pu1Signature,
                         uint32_t u4HashId, uint8_t *pu1Out, uint32_t *pu4Size);
/* The length of the raw signature KvP10GenRequest reads for this request
   info: RSA the key's byte length, SM2 64, a curve twice its modulus length.
   Callers holding a signature of another length must not pass it. */
KvResult KvP10GetSignatureLen(const uint8_t *pu1ReqInfo, uint32_t u4ReqInfoLen, uint32_t *pu4SigLen);
/* 0 only when the request's own signature verifies. */
KvResult KvP10ParseRequest(const uint8_t *pu1Req, uint32_t u4Len, BlkAsymKeyTag *pPubKey,
                           BlkAsymKeyTag *pTempKey, char *szDn, uint32_t *pu4DnSize);

KvResult KvP10SetSubjectName(BlkP10RequestTag *pReq, const char *szDn);
KvResult KvP10SetPublicKey(BlkP10RequestTag *pReq, const BlkAsymKeyTag *pKey);
KvResult KvP10GetReqInfo(BlkP10RequestTag *pReq, uint8_t *pu1Out, uint32_t *pu4Size);
KvResult KvP10SetSignature(BlkP10RequestTag *pReq, const uint8_t *pu1Signature, uint32_t u4HashId);
KvResult KvP10GetRequest(BlkP10RequestTag *pReq, uint8_t *pu1Out, uint32_t *pu4Size);
KvResult KvP10Release(BlkP10RequestTag *pReq);

KvResult KvP10Valid(const BlkBerNodeTag *pReq, const BlkBerNodeTag **ppReqInfo, const BlkBerNodeTag **ppAlg,
                    const BlkBerNodeTag **ppSignature);
KvResult KvP10GetSignPubKey(const BlkBerNodeTag *pReq);
KvResult KvP10GetSignMsg(const BlkBerNodeTag *pReq, uint32_t *pu4Pos, uint32_t *pu4Len);

/* ---- Password-based keys -------------------------------------------------- */

/* u4PwLen 0xFFFFFFFF: the text up to its NUL. Derivation ids: 1 key, 2 IV, 3 MAC key. */
KvResult PKCS12_gen_key(const char *szPassword, uint32_t u4PwLen, const uint8_t *pu1Salt, uint32_t u4SaltLen,
                        uint32_t u4Id, uint32_t u4Iter, uint32_t u4HashId, uint8_t *pu1Out,
                        uint32_t u4OutLen);
/* Mode 1 CBC, 0 ECB; key and IV under the buffer-return convention. */
KvResult KvPKCS12_PBE_keyivgen(const BlkBerNodeTag *pAlg, const char *szPassword, uint32_t *pu4Symm,
                               uint32_t *pu4Mode, uint8_t *pu1Key, uint32_t *pu4KeySize, uint8_t *pu1Iv,
                               uint32_t *pu4IvSize);
KvResult KvPKCS5_v2_PBE_keyivgen(const BlkBerNodeTag *pAlg, const char *szPassword, uint32_t *pu4Symm,
                                 uint32_t *pu4Mode, uint8_t *pu1Key, uint32_t *pu4KeySize, uint8_t *pu1Iv,
                                 uint32_t *pu4IvSize);

/* ---- PKCS#7 ------------------------------------------------------------------
   Allocated outputs are freed by the caller with KvMemFree. */

typedef uint32_t EnP7DataTypeTag; /* 1 data ... 6 encryptedData */

KvResult P7GetDataType(const BlkBerNodeTag *pOid, uint32_t *pu4Type);
KvResult KvP7GetDataType(const uint8_t *pu1Data, uint32_t u4Len, uint32_t *pu4Type);
KvResult innerP7DecodeData(const BlkBerNodeTag *pNode, uint8_t **ppu1Content, uint32_t *pu4Len);
KvResult KvP7DecodeData(const uint8_t *pu1Data, uint32_t u4Len, uint8_t **ppu1Content, uint32_t *pu4Len);
KvResult KvP7Decode(const uint8_t *pu1Data, uint32_t u4Len, uint8_t **ppu1Content, uint32_t *pu4Len);
KvResult KvP7EncodeData(const uint8_t *pu1Content, uint32_t u4Len, uint8_t **ppu1Out, uint32_t *pu4OutLen);

/* Signed data around a signature made on the token; the signature is not
   checked here. */
KvResult KvP7EncodeSignedData(uint32_t u4KeyAlg, uint32_t u4Hash, const uint8_t *pu1Content,
                              uint32_t u4ContentLen, const uint8_t *pu1Cert, const uint8_t *pu1Signature,
                              uint32_t u4SignatureLen, uint8_t **ppu1Out, uint32_t *pu4OutLen);
/* Content, certificates (one after the other; *pu4CertsSize holds the
   capacity) and signature under the buffer-return convention. The content
   output is required; the others may be NULL. */
KvResult KvP7DecodeSignedData(const uint8_t *pu1Data, uint32_t u4Len, uint8_t *pu1Content,
                              uint32_t *pu4ContentSize, uint8_t *pu1Certs, uint32_t *pu4CertsSize,
                              uint32_t *pu4CertCount, uint32_t *pu4KeyAlg, uint32_t *pu4Hash,
                              uint8_t *pu1Signature, uint32_t *pu4SignatureSize);

KvResult innerP7DecryptData(const BlkBerNodeTag *pAlg, const char *szPassword, uint8_t **ppu1Out,
                            uint32_t *pu4Len);
KvResult innerP7DecodeEncryptedData(const BlkBerNodeTag *pNode, const char *szPassword, uint8_t **ppu1Out,
                                    uint32_t *pu4Len);
KvResult KvP7DecodeEncryptedData(const uint8_t *pu1Data, uint32_t u4Len, const char *szPassword,
                                 uint8_t **ppu1Out, uint32_t *pu4Len);

/* ---- Key-pair envelopes ----------------------------------------------------
   RSA recipients: SEQUENCE { 1, rsaEncryption, cipher OID, RSA-encrypted
   session key, ECB-encrypted private key }; SM2 recipients: one OCTET
   STRING holding the SM2 ciphertext of X || Y || d. Outputs are allocated. */

KvResult KvCfcaEnvelopData(const BlkAsymKeyTag *pRecipient, uint32_t u4Symm, const BlkAsymKeyTag *pKeyPair,
                           uint8_t **ppu1Out, uint32_t *pu4OutLen);
KvResult KvCfcaEnvelopDataDecode(const uint8_t *pu1Data, uint32_t u4Len, uint32_t *pu4AsymAlg,
                                 uint32_t *pu4Symm, uint8_t **ppu1SessionKey, uint32_t *pu4SessionKeyLen,
                                 uint8_t **ppu1PrivateKey, uint32_t *pu4PrivateKeyLen);
/* The flat SM2 form: ciphertext x || y || C2 || C3, public key X || Y (64
   bytes), encrypted private key (32 bytes). */
KvResult KvCfcaSm2EnvelopDataDecode(const uint8_t *pu1Data, uint32_t u4Len, uint32_t *pu4Symm,
                                    uint8_t **ppu1Cipher, uint32_t *pu4CipherLen, uint8_t **ppu1PubKey,
                                    uint32_t *pu4PubKeyLen, uint8_t **ppu1PrivateKey,
                                    uint32_t *pu4PrivateKeyLen);

/* ---- PKCS#12 files and PKCS#8 keys -------------------------------------------
   The key record receives the key pair and the certificate buffer (under the
   buffer-return convention) the certificate that belongs to it. Nothing is
   written to the key record when the call fails. */

KvResult KvPfxParse(const char *szPath, const char *szPassword, BlkAsymKeyTag *pKey, uint8_t *pu1Cert,
                    uint32_t *pu4CertSize);
KvResult KvPfxParseMem(const uint8_t *pu1Data, uint32_t u4Len, const char *szPassword, BlkAsymKeyTag *pKey,
                       uint8_t *pu1Cert, uint32_t *pu4CertSize);
KvResult PKCS8_parse_prikey(const BlkBerNodeTag *pNode, BlkAsymKeyTag *pKey);
/* 0 when the password MAC of a file matches (the password as bytes). Named
   apart from libcrypto's PKCS12_verify_mac so the two never meet in one process. */
KvResult KvPkcs12VerifyMac(const BlkBerNodeTag *pAuthSafe, const BlkBerNodeTag *pMacData,
                           const char *szPassword, uint32_t u4PwLen);

/* ---- Certificate construction and the local CA ------------------------------
   *pu4OutLen holds the capacity of the output on entry and the certificate's
   size on return; a NULL output asks for the size. Usage kind 1 encryption,
   2 signing, any other both. */

KvResult KvCaSetParam(const BlkAsymKeyTag *pKey, const char *szDn, uint32_t u4Len);
KvResult KvCertEncodeDn(const char *szDn, uint8_t *pu1Out, uint32_t *pu4Size);
KvResult KvCertConstruct(const BlkAsymKeyTag *pSubjectKey, const char *szSubjectDn, uint32_t u4DnLen,
                         uint32_t u4Usage, uint8_t *pu1Out, uint32_t *pu4OutLen);
KvResult KvCertConstructEx(const BlkAsymKeyTag *pIssuerKey, const uint8_t *pu1IssuerCert,
                           uint32_t u4IssuerCertLen, const BlkAsymKeyTag *pSubjectKey,
                           const uint8_t *pu1SubjectName, uint32_t u4SubjectNameLen, uint32_t u4Usage,
                           uint8_t *pu1Out, uint32_t *pu4OutLen);
KvResult CertConstruct(const BlkAsymKeyTag *pIssuerKey, const uint8_t *pu1IssuerName,
                       uint32_t u4IssuerNameLen, const BlkAsymKeyTag *pSubjectKey,
                       const uint8_t *pu1SubjectName, uint32_t u4SubjectNameLen, uint32_t u4Usage,
                       uint8_t *pu1Out, uint32_t *pu4OutLen);

#ifdef __cplusplus
}
#endif

#endif
