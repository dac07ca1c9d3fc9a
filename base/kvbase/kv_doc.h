/* XML and JSON document wrappers. */
#ifndef KVBASE_KV_DOC_H
#define KVBASE_KV_DOC_H

#include "kvbase/kv_types.h"

#ifdef __cplusplus
extern "C" {
#endif

#define KV_ERR_XML_PARSE 0xE0609000u
#define KV_ERR_XML_NO_ATTRIBUTE 0xE0607003u

/* Character set of an XML declaration. */
typedef int32_t EnCharSet;
#define KV_CHARSET_UNKNOWN (-1)
#define KV_CHARSET_UTF8 0
#define KV_CHARSET_GBK 1
#define KV_CHARSET_GB18030 2
#define KV_CHARSET_GB2312 3

/* Opaque handles: an XML node (document or element) and a JSON value. */
typedef void *KvXmlNode;
typedef void *KvJsonValue;

typedef struct BlkXmlAttrTag {
    const char *szName;
    const char *szValue;
} BlkXmlAttrTag;

KvResult KvXmlSetCondenseWhiteSpace(int32_t i4Condense);
KvResult KvXmlGetCondenseWhiteSpace(uint32_t *pu4Condense);
KvResult KvXmlCreate(EnCharSet i4CharSet, KvXmlNode *phDoc);
KvResult KvXmlLoadFromMemory(const char *szText, uint32_t u4Len, KvXmlNode *phDoc);
KvResult KvXmlLoadFromFile(const char *szPath, KvXmlNode *phDoc);
KvResult KvXmlWriteToFile(KvXmlNode hDoc, const char *szPath);
KvResult KvXmlWriteToMemory(KvXmlNode hDoc, char *szOut, uint32_t *pu4Len);
KvResult KvXmlFree(KvXmlNode hDoc);
KvResult KvXmlGetChildren(KvXmlNode hNode, KvXmlNode *phChildren, uint32_t *pu4Count);
KvResult KvXmlGetSingleChild(KvXmlNode hNode, const char *szName, KvXmlNode *phChild);
KvResult KvXmlGetClassName(KvXmlNode hElement, const char **pszName);
KvResult KvXmlGetText(KvXmlNode hElement, const char **pszText);
KvResult KvXmlSetText(KvXmlNode hElement, const char *szText);
KvResult KvXmlGetAttribute(KvXmlNode hElement, const char *szName, const char **pszValue);
KvResult KvXmlGetAttributes(KvXmlNode hElement, BlkXmlAttrTag *pblkAttrs, uint32_t *pu4Count);
KvResult KvXmlSetAttribute(KvXmlNode hElement, const char *szName, const char *szValue);
KvResult KvXmlAddChild(KvXmlNode hParent, const char *szName, const char *szText, KvXmlNode *phChild);
KvResult KvXmlGetEncoding(KvXmlNode hNode, EnCharSet *pi4CharSet);

/* JSON value types as numbered by the JSON library. */
#define KV_JSON_NULL 0u
#define KV_JSON_INT 1u
#define KV_JSON_UINT 2u
#define KV_JSON_REAL 3u
#define KV_JSON_STRING 4u
#define KV_JSON_BOOL 5u
#define KV_JSON_ARRAY 6u
#define KV_JSON_OBJECT 7u
/* Nesting depth accepted when parsing. */
#define KV_JSON_MAX_DEPTH 256u

KvResult KvJsonCreate(uint32_t u4Unused, KvJsonValue *phValue);
KvResult KvJsonLoadFromMemory(const char *szText, uint32_t u4Unused, KvJsonValue *phValue);
/* Wipes every string value of the tree (KvJsonWipeStrings), then frees it. */
KvResult KvJsonFree(KvJsonValue *phValue);
/* Zeroes the bytes of every string value in the tree, at any depth: the
   wiping step of KvJsonFree, for a tree about to be freed. */
KvResult KvJsonWipeStrings(KvJsonValue hValue);
KvResult KvJsonGetAttrString(KvJsonValue hValue, const char *szName, const char **pszText);
/* The JSON type of a member (KV_JSON_*); KV_JSON_NULL when it is missing or
   null. The value must be an object; no member is added. */
KvResult KvJsonGetAttrType(KvJsonValue hValue, const char *szName, uint32_t *pu4Type);
KvResult KvJsonSetAttrString(KvJsonValue hValue, const char *szName, const char *szText);
/* Type 1 stores int32_t, 2 uint32_t, 3 double, 5 one byte 0 or 1. */
KvResult KvJsonGetAttrNumeric(KvJsonValue hValue, uint32_t u4Type, const char *szName, void *pvOut);
KvResult KvJsonWriteToMemory(KvJsonValue hValue, char *szOut, uint32_t *pu4Len);

#ifdef __cplusplus
}
#endif

#endif
