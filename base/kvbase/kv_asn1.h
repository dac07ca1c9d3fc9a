/* BER/DER trees, DER elements, OIDs, names, Base64/Base58, key encodings. */
#ifndef KVBASE_KV_ASN1_H
#define KVBASE_KV_ASN1_H

#include "kvbase/kv_asym.h"
#include "kvbase/kv_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Element tree ------------------------------------------------------------
   A tag is the identifier octet (0x30 SEQUENCE, 0xA0 context [0] constructed)
   or, for a high tag number, the first identifier octet in the high byte and
   the following octet in the low byte. Trees and elements nest at most
   KV_BER_MAX_DEPTH levels; indefinite lengths and tag numbers of 128 or more
   are refused. */

#define KV_BER_MAX_DEPTH 64u

typedef struct BlkBerNodeTag {
    uint16_t u2Tag;
    uint32_t u4Length;            /* content bytes */
    uint8_t *pu1Content;          /* owned copy; NULL for constructed or empty nodes */
    uint8_t u1HeadLen;            /* identifier and minimal length bytes */
    uint32_t u4Constructed;       /* 1 or 0 */
    struct BlkBerNodeTag *pNext;  /* next sibling */
    struct BlkBerNodeTag *pChild; /* first child */
    struct BlkBerNodeTag *pParent;
} BlkBerNodeTag;

/* Header of one element read from a flat buffer. */
typedef struct BlkBerElemTag {
    uint16_t u2Tag;
    uint32_t u4Length;
    uint8_t *pu1Content; /* copy made by KvBerNew, or NULL */
    uint8_t u1HeadLen;   /* identifier and length bytes as read */
    uint32_t u4Constructed;
} BlkBerElemTag;

KvResult KvBerParse(const uint8_t *pu1Data, uint32_t u4Len, BlkBerElemTag *pElem);
uint32_t KvBerEncodeTag(uint16_t u2Tag, uint8_t *pu1Out);
uint32_t KvBerEncodeLen(uint32_t u4Len, uint8_t *pu1Out);
KvResult KvBerCalcTagLenSize(BlkBerNodeTag *pNode);
uint32_t KvBerTreeGetHeadLen(const BlkBerNodeTag *pNode);
KvResult KvBerNew(const uint8_t *pu1Data, uint32_t u4Len, BlkBerElemTag **ppElem);
void KvBerFree(BlkBerElemTag *pElem);

KvResult KvBerTreeNew(uint16_t u2Tag, uint32_t u4Len, const uint8_t *pu1Content, BlkBerNodeTag **ppNode);
KvResult KvBerTreeAddChild(BlkBerNodeTag *pParent, BlkBerNodeTag *pChild);
KvResult KvBerTreeMerge(uint16_t u2Tag, BlkBerNodeTag *pFirst, BlkBerNodeTag *pSecond,
                        BlkBerNodeTag **ppNode);
/* Writes DER; a short buffer gives KV_ERR_BUFFER_TOO_SMALL and leaves *pu4Len. */
KvResult KvBerTreeFlat(const BlkBerNodeTag *pNode, uint8_t *pu1Out, uint32_t *pu4Len);
KvResult KvBerTreeDeflat(const uint8_t *pu1Data, uint32_t u4Len, BlkBerNodeTag **ppNode);
void KvBerTreeFree(BlkBerNodeTag *pNode);
KvResult KvBerTreeGetChildren(const BlkBerNodeTag *pNode, BlkBerNodeTag **ppArray, uint32_t *pu4Count);
/* The array is the caller's (KvMemFree); the nodes stay the tree's. */
KvResult KvBerTreeGetChildrenEx(const BlkBerNodeTag *pNode, BlkBerNodeTag ***pppArray, uint32_t *pu4Count);
/* 1 when equal, else 0. */
uint32_t KvBerTreeCompare(const BlkBerNodeTag *pA, const BlkBerNodeTag *pB);
/* 0xFFFFFFFF for an INTEGER of more than four bytes. */
KvResult KvBerGetInteger(const BlkBerNodeTag *pNode, int32_t *pi4Value);

/* Text forms of KvBerCopySTRING; any other value gives UTF-8. */
#define KV_BER_TEXT_UTF8 0u
#define KV_BER_TEXT_UTF16 2u /* little-endian, surrogate pairs above U+FFFF */
#define KV_BER_TEXT_UTF32 4u /* little-endian */

/* Character string to NUL-terminated text; only valid Unicode without U+0000. */
KvResult KvBerCopySTRING(const BlkBerNodeTag *pNode, uint32_t u4Form, uint8_t *pu1Out, uint32_t *pu4Size);

/* ---- DER builders and flat readers ------------------------------------------ */

KvResult KvDerTreeNew(uint16_t u2Tag, const uint8_t *pu1Content, uint32_t u4Len, BlkBerNodeTag **ppNode);
KvResult KvDerTreeNewSequence(BlkBerNodeTag **ppNode);
KvResult KvDerTreeNewSet(BlkBerNodeTag **ppNode);
KvResult KvDerTreeNewNull(BlkBerNodeTag **ppNode);
KvResult KvDerTreeNewGeneralizedTime(const char *szTime, BlkBerNodeTag **ppNode);
KvResult KvDerTreeNewUtc(const char *szTime, BlkBerNodeTag **ppNode);
KvResult KvDerTreeNewPrintableString(const char *szText, BlkBerNodeTag **ppNode);
KvResult KvDerTreeNewUtf8(const char *pszText, uint32_t u4Len, BlkBerNodeTag **ppNode);
KvResult KvDerTreeNewOctString(const uint8_t *pu1Data, uint32_t u4Len, BlkBerNodeTag **ppNode);
KvResult KvDerTreeNewBitString(const uint8_t *pu1Data, uint32_t u4Len, BlkBerNodeTag **ppNode);
/* Minimal positive INTEGER of an unsigned big-endian number. */
KvResult KvDerTreeNewBigInt(const uint8_t *pu1Data, uint32_t u4Len, BlkBerNodeTag **ppNode);
KvResult KvDerTreeNewInteger(uint32_t u4Value, BlkBerNodeTag **ppNode);

KvResult KvDerTreeNewParent(uint16_t u2Tag, BlkBerNodeTag **ppNode);
/* Note the order: the second child comes first; the parent replaces *ppFirst. */
KvResult KvDerTreeNewParent2(uint16_t u2Tag, BlkBerNodeTag **ppSecond, BlkBerNodeTag **ppFirst);
void KvDerTreeFree(BlkBerNodeTag **ppNode);

/* One element into pu1Out (which may overlap the content); returns its size,
   0 on failure. For tag 0x06 the content is dotted OID text. */
uint32_t KvDerEncode(uint32_t u4Tag, const void *pvContent, uint32_t u4Len, uint8_t *pu1Out);
KvResult KvDerGetTagAndLen(const uint8_t *pu1Data, uint32_t u4Len, uint16_t *pu2Tag, uint32_t *pu4ContentLen,
                           uint32_t *pu4HeadLen);
KvResult KvDerSkipTlv(const uint8_t **ppu1Cursor, uint32_t *pu4Remaining, uint16_t u2Tag);
KvResult KvDerGetBitString2(const uint8_t *pu1Data, uint32_t u4Len, uint8_t *pu1Out, uint32_t *pu4Size);
KvResult KvDerGetBitString(const BlkBerNodeTag *pNode, uint8_t *pu1Out, uint32_t *pu4Size);

/* ---- Object identifiers ------------------------------------------------------ */

/* Largest element KvDerOidStr2Hex writes (it reads at most 63 characters). */
#define KV_DER_OID_MAX 33u

KvResult KvDerOidStr2Hex(const char *szOid, uint8_t *pu1Out, uint32_t *pu4OutLen);
/* Dotted text of an OID content; text longer than the buffer is cut and
   reported with KV_ERR_BUFFER_TOO_SMALL. */
KvResult KvDerOidHexValue2Str(const uint8_t *pu1Content, uint32_t u4Len, char *szOut, uint32_t u4Size);
KvResult KvDerOid2Str(const BlkBerNodeTag *pNode, char *szOut, uint32_t u4Size);
KvResult KvDerOidHex2Str(const uint8_t *pu1Der, char *szOut, uint32_t u4Size);
KvResult KvDerTreeNewOid(const char *szOid, BlkBerNodeTag **ppNode);

/* ---- Signatures and key usage ----------------------------------------------- */

/* Largest curve component accepted (a 521-bit modulus). */
#define KV_DER_ECC_MAX_COMPONENT 66u

KvResult KvDerEncodeEccSignature(const uint8_t *pu1Raw, uint32_t u4RawLen, uint8_t *pu1Out,
                                 uint32_t *pu4Size);
KvResult KvDerEncodeSm2Signature(const uint8_t *pu1Raw, uint32_t u4RawLen, uint8_t *pu1Out,
                                 uint32_t *pu4Size);
KvResult KvDerDecodeEccSignature(const uint8_t *pu1Der, uint32_t u4Len, uint8_t *pu1Out, uint32_t *pu4Size);
KvResult KvDerDecodeEccSignatureEx(const uint8_t *pu1Der, uint32_t u4Len, uint32_t u4CompLen, uint8_t *pu1Out,
                                   uint32_t *pu4Size);
KvResult KvDerDecodeSm2Signature(const uint8_t *pu1Der, uint32_t u4Len, uint8_t *pu1Out, uint32_t *pu4Size);
KvResult innerPaddingEccSignature(uint32_t u4CompLen, const uint8_t *pu1Raw, uint32_t u4RawLen,
                                  uint8_t *pu1Out, uint32_t *pu4Size);
KvResult KvDerTreeGetSignature(const BlkBerNodeTag *pNode, uint32_t u4KeyAlg, uint8_t *pu1Out,
                               uint32_t *pu4Size);
KvResult KvDerTreeGetKeyUsage(const BlkBerNodeTag *pNode, uint32_t *pu4Usage);

/* ---- Algorithm identifiers and the OID table --------------------------------- */

typedef struct BlkAlgOidTag {
    char szName[32];
    char szOid[32];
    uint8_t pu1Der[32];
} BlkAlgOidTag;

/* Rows end with an all-zero row. */
extern const BlkAlgOidTag g_pblkAlgOid[];

KvResult KvDerTreeNewSequenceOid(const char *szOid, BlkBerNodeTag *pParams, BlkBerNodeTag **ppNode);
KvResult KvDerTreeNewSignOid(uint32_t u4KeyAlg, uint32_t u4HashId, BlkBerNodeTag **ppNode);
KvResult KvAlgId2StrOid(uint32_t u4Alg, uint32_t u4Hash, char *szOut, uint32_t u4Size);
KvResult KvDerEncodeAlg(const char *szOid, const uint8_t *pu1Params, uint32_t u4ParamsLen, uint8_t *pu1Out,
                        uint32_t *pu4Size);
/* SEQUENCE { OID, NULL } with one-byte lengths; returns its size, 0 on failure. */
uint32_t KvDerOidSequence(const char *szOid, uint8_t *pu1Out);
KvResult KvDerOid2KvAlgId(const BlkBerNodeTag *pNode, uint32_t *pu4Alg, uint32_t *pu4Hash);
KvResult KvDerOid2PBEKvAlgId(const BlkBerNodeTag *pNode, uint32_t *pu4Hash, uint32_t *pu4Symm,
                             uint32_t *pu4Mode);
/* szOut holds at least 20 bytes. */
KvResult KvEccAlgId2StrOid(uint32_t u4CurveId, char *szOut);
KvResult KvDerGetAlgIdFromAlgSequence(const BlkBerNodeTag *pNode, uint32_t *pu4Alg, uint32_t *pu4Hash);
KvResult KvDerGetAsymAlgIdFromSequence2(const BlkBerNodeTag *pNode, uint32_t *pu4Alg);
KvResult KvDerGetAsymAlgIdFromSequence(const uint8_t *pu1Data, uint32_t u4Len, uint32_t *pu4Alg);
KvResult KvBuildAlgOidList(const char *szPath);
/* "\xHH" per byte; returns 4 x count, szOut holds 4 x count + 1 bytes. */
uint32_t KvHex2Code(const uint8_t *pu1Data, uint32_t u4Count, char *szOut);

/* ---- Distinguished names ---------------------------------------------------- */

KvResult KvDerTreeNewSubject(const char *szType, uint32_t u4ValueLen, const char *pszValue,
                             BlkBerNodeTag **ppNode);
KvResult KvDerTreeNewSubjectSequence(const char *pszText, uint32_t u4Len, BlkBerNodeTag **ppNode);
KvResult KvDerTreeGetDnFromSubject(const BlkBerNodeTag *pNode, char *szOut, uint32_t *pu4Size);

/* ---- Base64 and Base58 ------------------------------------------------------ */

/* Returns the characters written (NUL not counted), 0 on failure. */
uint32_t KvBase64Encode(const uint8_t *pu1Data, uint32_t u4Count, char *szOut, uint32_t u4Size);
/* Returns the bytes decoded (a zero byte follows them), 0 for an empty or
   invalid text; pu1Out holds 3 x ceil(length / 4) + 1 bytes. */
uint32_t KvBase64Decode(const char *pszText, uint32_t u4Len, uint8_t *pu1Out);
/* The same with a capacity under the buffer-return convention (no zero byte). */
KvResult KvBase64DecodeEx(const char *pszText, uint32_t u4Len, uint8_t *pu1Out, uint32_t *pu4Size);
char GetB64Char(uint32_t u4Index);
KvResult KvBase58Encode(const uint8_t *pu1Data, uint32_t u4Len, char *szOut, uint32_t *pu4Size);

/* ---- Key encodings ---------------------------------------------------------- */

KvResult KvDerEncodePubKey(const BlkAsymKeyTag *pKey, uint8_t *pu1Out, uint32_t *pu4Size);
KvResult KvDerDecodePubKey(const uint8_t *pu1Data, uint32_t u4Len, BlkAsymKeyTag *pKey);
KvResult KvDerDecodePubKeyEx(const uint8_t *pu1Data, uint32_t u4Len, uint32_t u4Alg, BlkAsymKeyTag *pKey);
KvResult KvDerTreeNewPubKey(const BlkAsymKeyTag *pKey, BlkBerNodeTag **ppNode);
KvResult KvDerTreeGetPublicKey(const BlkBerNodeTag *pNode, BlkAsymKeyTag *pKey);
KvResult KvDerGetPubKeyViaSequence(const uint8_t *pu1Data, uint32_t u4Len, BlkAsymKeyTag *pKey);
KvResult KvDerEncodePriKey(const BlkAsymKeyTag *pKey, uint8_t *pu1Out, uint32_t *pu4Size);
KvResult KvDerDecodePriKey(const uint8_t *pu1Data, uint32_t u4Len, BlkAsymKeyTag *pKey);
/* A value longer than *pu4Size gives KV_ERR_BUFFER_TOO_SMALL and leaves *pu4Size. */
KvResult KvDerDecodeBigInt(const uint8_t **ppu1Cursor, uint32_t *pu4Remaining, uint8_t *pu1Out,
                           uint32_t *pu4Size);
/* Total size of the first element; 0 when unreadable. */
uint32_t KvDerGetElementLen(const uint8_t *pu1Data, uint32_t *pu4LenFieldSize);

#ifdef __cplusplus
}
#endif

#endif
