/* The configuration reader: parses a record area of the built-in edition blob
   into a tree and looks values up by configuration id. The token library, the
   dialog server and the manager link it together with one edition library,
   which supplies KvConfigData and KvConfigDataLen. */
#ifndef KVCONFIG_H
#define KVCONFIG_H

#include "kvbase/kv_types.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Configuration id: item in bits 0-11, kind in bits 16-19, group in bits 20-23;
   bits 12-15 and 24-31 are zero. */
#define KV_CFG_ID_ITEM(id) ((id)&0xFFFu)
#define KV_CFG_ID_KIND(id) (((id) >> 16) & 0xFu)
#define KV_CFG_ID_GROUP(id) (((id) >> 20) & 0xFu)

/* Value kinds. */
#define KV_CFG_KIND_BYTES 0u
#define KV_CFG_KIND_TEXT 1u
#define KV_CFG_KIND_U8 2u
#define KV_CFG_KIND_U16 3u
#define KV_CFG_KIND_U32 4u

/* Sizes of the three table levels. */
#define KV_CFG_GROUPS 8u
#define KV_CFG_ITEMS 4096u
#define KV_CFG_COLUMNS 64u

/* Language columns of texts. */
#define KV_CFG_COLUMN_ENGLISH 0u
#define KV_CFG_COLUMN_SIMPLIFIED 1u
#define KV_CFG_COLUMN_TRADITIONAL 2u

/* Ids read by more than one program. */
#define CFG_ID_PRODUCT_CODE 0x0004000Eu
#define CFG_ID_PRODUCT_NAME 0x0001000Fu
#define CFG_ID_WORD_DEVICE 0x00010002u
#define CFG_ID_WORD_PIN 0x00010003u
#define CFG_ID_WORD_USER 0x00010004u
#define CFG_ID_WORD_ADMIN 0x00010005u
#define CFG_ID_MSG_UNSUPPORTED_DEVICE 0x00010030u
#define CFG_ID_MSG_UNKNOWN_ERROR 0x00010048u
#define CFG_ID_TEXT_OK 0x00210011u
#define CFG_ID_TEXT_CANCEL 0x00210012u
#define CFG_ID_TEXT_MESSAGE 0x0021009Cu

/* One stored value: a copy of the data with one extra NUL after it. */
typedef struct BlkCfgValueTag {
    uint32_t u4Kind;
    uint32_t u4Len;
    uint8_t *pu1Data; /* NULL: empty place */
} BlkCfgValueTag;

typedef struct BlkCfgItemTag {
    uint32_t u4Count; /* KV_CFG_COLUMNS once allocated */
    BlkCfgValueTag *pColumns;
} BlkCfgItemTag;

typedef struct BlkCfgGroupTag {
    uint32_t u4Count; /* KV_CFG_ITEMS once allocated */
    BlkCfgItemTag *pItems;
} BlkCfgGroupTag;

typedef struct BlkCfgTreeTag {
    uint32_t u4Count; /* KV_CFG_GROUPS once allocated */
    BlkCfgGroupTag *pGroups;
} BlkCfgTreeTag;

typedef struct BlkCfgHandleTag {
    BlkCfgTreeTag *pTree;
    uint8_t u1Column;
} BlkCfgHandleTag;

/* The record area of the edition linked into the program (byte 4 of its blob)
   and its length, the blob's leading big-endian word. */
const uint8_t *KvConfigData(void);
uint32_t KvConfigDataLen(void);

KvResult KvCfgInit(const uint8_t *records, uint32_t length, BlkCfgHandleTag **handle);
KvResult KvCfgRelease(BlkCfgHandleTag *handle);
KvResult KvCfgSetLangId(BlkCfgHandleTag *handle, uint32_t language);
KvResult KvLang2CfgLang(uint32_t language, uint8_t *column);
/* Values follow the caller-buffer convention: *length holds the room on entry
   and the size (needed or written) on return; a NULL buffer asks for the size. */
KvResult KvCfgGetValue(BlkCfgHandleTag *handle, uint32_t id, uint8_t *buffer, uint32_t *length);
KvResult KvCfgGetU4(BlkCfgHandleTag *handle, uint32_t id, uint32_t *value);
/* The text in the handle's column with its "$(0x<id>)" references expanded;
   sizes count the NUL. */
KvResult KvCfgGetString(BlkCfgHandleTag *handle, uint32_t id, char *buffer, uint32_t *length);

KvResult CfgTreeCreate(BlkCfgTreeTag **tree);
KvResult CfgTreeDestroy(BlkCfgTreeTag *tree);
KvResult CfgTreeParse(const uint8_t *records, uint32_t length, BlkCfgTreeTag **tree);
KvResult CfgTreeAddValue(BlkCfgTreeTag *tree, uint32_t group, uint32_t item, uint32_t column, uint32_t kind,
                         const uint8_t *data, uint32_t length);
KvResult CfgParseString(BlkCfgTreeTag *tree, uint32_t id, const uint8_t *data, uint32_t length);
KvResult CfgTreeGetValue(const BlkCfgTreeTag *tree, uint32_t group, uint32_t item, uint32_t column,
                         uint32_t *kind, uint8_t *buffer, uint32_t *length);

#ifdef __cplusplus
}
#endif

#endif
