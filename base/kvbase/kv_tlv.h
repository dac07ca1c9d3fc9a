/* TLV tree and codecs. */
#ifndef KVBASE_KV_TLV_H
#define KVBASE_KV_TLV_H

#include "kvbase/kv_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Reads one header from u4Avail bytes. Returns the header size (1-255), or
   0 when the bytes hold no valid header whose value fits in them. */
typedef uint32_t (*KvTlvParseFn)(const uint8_t *pu1Data, uint32_t u4Avail, uint32_t *pu4Tag, uint32_t *pu4Len,
                                 uint32_t *pu4Constructed);
/* Writes a tag (room for 16 bytes) or measures it with a NULL output. */
typedef uint32_t (*KvTlvEncodeTagFn)(uint32_t u4Tag, uint8_t *pu1Out);
/* Writes a length (room for 256 bytes) or measures it with a NULL output. */
typedef uint32_t (*KvTlvEncodeLenFn)(uint32_t u4Len, uint8_t *pu1Out);

typedef struct BlkTlvCodecTag {
    KvTlvParseFn fnParse;
    KvTlvEncodeTagFn fnEncodeTag;
    KvTlvEncodeLenFn fnEncodeLength;
} BlkTlvCodecTag;

#pragma pack(push, 1)
typedef struct BlkTlvNodeTag {
    uint32_t u4Tag;
    uint32_t u4Length;    /* value size, or the children's encoded size */
    uint8_t *pu1Value;    /* NULL for a node with children or an empty value */
    uint8_t u1HeaderSize; /* encoded tag + length */
    struct BlkTlvNodeTag *pNext;
    struct BlkTlvNodeTag *pChild;
    struct BlkTlvNodeTag *pParent;
} BlkTlvNodeTag;
#pragma pack(pop)

/* Headers written by a tree may use at most these many bytes. */
#define KV_TLV_MAX_TAG_BYTES 4u
#define KV_TLV_MAX_LEN_BYTES 8u
/* Nesting depth accepted when parsing. */
#define KV_TLV_MAX_DEPTH 64u

/* Three NULL callbacks install the standard codec. */
KvResult KvTlvInit(KvTlvParseFn fnParse, KvTlvEncodeTagFn fnEncodeTag, KvTlvEncodeLenFn fnEncodeLength,
                   BlkTlvCodecTag **ppCodec);
KvResult KvTlvDeinit(BlkTlvCodecTag *pCodec);
KvResult KvTlvEncodeTag(const BlkTlvCodecTag *pCodec, uint32_t u4Tag, uint8_t *pu1Out, uint8_t *pu1Size);
KvResult KvTlvEncodeLen(const BlkTlvCodecTag *pCodec, uint32_t u4Len, uint8_t *pu1Out, uint8_t *pu1Size);
KvResult KvTlvNewOneNode2(const BlkTlvCodecTag *pCodec, uint32_t u4Tag, uint32_t u4Len, const void *pvValue,
                          BlkTlvNodeTag **ppNode);
KvResult KvTlvNewOneNode(const BlkTlvCodecTag *pCodec, const uint8_t *pu1Data, uint32_t u4Len,
                         BlkTlvNodeTag **ppNode);
KvResult KvTlvTreeDeflat(const BlkTlvCodecTag *pCodec, const uint8_t *pu1Data, uint32_t u4Len,
                         BlkTlvNodeTag **ppFirst);
KvResult KvTlvTreeFlat(const BlkTlvCodecTag *pCodec, const BlkTlvNodeTag *pFirst, uint8_t *pu1Out,
                       uint32_t *pu4Len);
/* Adding moves the node alone: it leaves its old parent (whose lengths are
   recomputed) or its top-level chain (the node before it is relinked)
   without the siblings after it. A top-level node that still leads a chain
   of siblings cannot be moved alone and is refused. Deleting a later node of
   a top-level chain relinks the node before it in the same way. Nodes are
   made only by these functions: each carries the link back that this needs. */
KvResult KvTlvTreeAddChild(const BlkTlvCodecTag *pCodec, BlkTlvNodeTag *pParent, BlkTlvNodeTag *pNode);
KvResult KvTlvTreeAddSibling(const BlkTlvCodecTag *pCodec, BlkTlvNodeTag *pChain, BlkTlvNodeTag *pNode);
KvResult KvTlvTreeDelNode(const BlkTlvCodecTag *pCodec, BlkTlvNodeTag **ppNode, uint32_t u4Tag);
KvResult KvTlvTreeDelChild(const BlkTlvCodecTag *pCodec, BlkTlvNodeTag *pParent, uint32_t u4Tag);
KvResult KvTlvTreeFree(BlkTlvNodeTag **ppNode);
BlkTlvNodeTag *KvTlvFindViaTag(BlkTlvNodeTag *pNode, uint32_t u4Tag);
BlkTlvNodeTag *KvTlvFindViaTag2(BlkTlvNodeTag *pNode, uint32_t u4Tag);
int32_t KvTlvTreeCompare(const BlkTlvNodeTag *pA, const BlkTlvNodeTag *pB);

#ifdef __cplusplus
}
#endif

#endif
