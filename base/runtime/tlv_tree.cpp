// TLV trees: nodes with a tag, a value and ordered children, parsed from and
// written to bytes through a codec of three header functions.
#include <stdlib.h>
#include <string.h>

#include "runtime/tlv_codec.h"

namespace {

// Turns TLV bytes into a tree of heap nodes, lets callers build, edit, search and compare such
// trees, and writes them back to bytes. Header work goes through the codec made by KvTlvInit, so
// its three functions decide the wire form. Adding a node first takes it out of its old place with
// Detach, and edits below a parent end in ResizeUp, which carries the new length up to the root.
// Writing first measures the chain and then fills the buffer, taking the length of a node with
// children from those children and not from its stored field.
constexpr uint32_t kTagScratch = 16;  // room a tag encoder may use
constexpr uint32_t kLenScratch = 256; // room a length encoder may use

// A codec with a missing function is refused at the public entry points, so the helpers below call
// all three without testing them.
bool CodecOk(const BlkTlvCodecTag *c)
{
    return c != nullptr && c->fnParse != nullptr && c->fnEncodeTag != nullptr && c->fnEncodeLength != nullptr;
}

// Sizes of the header the codec writes for a tag and a length; 0 when the
// codec's answer does not fit a written tree's limits.
uint32_t HeaderSize(const BlkTlvCodecTag *c, uint32_t tag, uint32_t len)
{
    // A null output asks the encoder for the size alone, so a caller's own encoder must accept
    // null. With the standard codec, tag 0x6F and length 300 give 1 + 4 = 5.
    const uint32_t tagSize = c->fnEncodeTag(tag, nullptr);
    const uint32_t lenSize = c->fnEncodeLength(len, nullptr);
    if (tagSize == 0 || tagSize > KV_TLV_MAX_TAG_BYTES || lenSize == 0 || lenSize > KV_TLV_MAX_LEN_BYTES)
        return 0;
    return tagSize + lenSize;
}

// Every node this file makes carries, behind the public record, links to the
// nodes before and after it in its chain as this file last linked them. A
// top-level node has no parent to search from, so the link back is the only
// way to take one that is not the head of its chain out of that chain.
// Callers may relink `pNext` by hand, so the links are only hints about the
// visible chain; but every free unhooks the node from both neighbours first,
// so a link never names a freed node.
struct NodeRecord {
    BlkTlvNodeTag node; // first member: a node pointer is the record's address
    BlkTlvNodeTag *prev;
    BlkTlvNodeTag *next;
};

// Holds only for nodes made by NewNode: the hidden links lie beyond the public record, so a node
// allocated in another way has none to read.
NodeRecord *Rec(BlkTlvNodeTag *node) { return reinterpret_cast<NodeRecord *>(node); }

// Clears both halves of the hidden link to the previous node. The visible `pNext` is left alone,
// so the caller must set it where the chain really changes.
void CutBefore(BlkTlvNodeTag *node)
{
    if (BlkTlvNodeTag *p = Rec(node)->prev) {
        Rec(p)->next = nullptr;
        Rec(node)->prev = nullptr;
    }
}

void CutAfter(BlkTlvNodeTag *node)
{
    if (BlkTlvNodeTag *n = Rec(node)->next) {
        Rec(n)->prev = nullptr;
        Rec(node)->next = nullptr;
    }
}

// Makes `next` follow `prev`; a NULL `prev` makes `next` the head of a chain.
void LinkAfter(BlkTlvNodeTag *prev, BlkTlvNodeTag *next)
{
    if (prev != nullptr) {
        prev->pNext = next;
        // The old follower of `prev` must lose its link back, or it would still name `prev` as its
        // predecessor after the chain has moved on. With a null `next` this simply ends the chain.
        CutAfter(prev);
    }
    if (next != nullptr)
        CutBefore(next);
    if (prev != nullptr && next != nullptr) {
        Rec(prev)->next = next;
        Rec(next)->prev = prev;
    }
}

// The node before a top-level node: NULL when it heads its chain, also when
// the chain was cut before it by hand. False when that node lies in another
// node's child chain (the tree was relinked by hand): the node cannot be taken
// out safely.
bool TopPredecessor(BlkTlvNodeTag *node, BlkTlvNodeTag **prev)
{
    BlkTlvNodeTag *p = Rec(node)->prev;
    // The hidden link counts only while the visible chain agrees with it. If a caller has pointed
    // `p->pNext` elsewhere, the node is treated as the head of its own chain.
    if (p != nullptr && p->pNext != node)
        p = nullptr;
    if (p != nullptr && p->pParent != nullptr)
        return false;
    *prev = p;
    return true;
}

BlkTlvNodeTag *NewNode(uint32_t tag, uint32_t len, const uint8_t *value)
{
    // Zeroed memory leaves the parent, child, sibling and hidden links null, so a new node starts
    // detached.
    NodeRecord *record = static_cast<NodeRecord *>(calloc(1, sizeof(NodeRecord)));
    if (record == nullptr)
        return nullptr;
    BlkTlvNodeTag *node = &record->node;
    node->u4Tag = tag;
    node->u4Length = len;
    // An empty value stays a null pointer, which is why callers may pass a null `value` with
    // length 0.
    if (len != 0) {
        node->pu1Value = static_cast<uint8_t *>(malloc(len));
        if (node->pu1Value == nullptr) {
            // The node is the first member of its record, so this releases the whole record.
            free(node);
            return nullptr;
        }
        memcpy(node->pu1Value, value, len);
    }
    return node;
}

// Frees the node, every sibling after it and all their subtrees. Siblings are handled by the loop
// and only children by recursion, so stack use grows with nesting and not with chain length. To
// free one node alone, clear its `pNext` first, as KvTlvTreeDelNode does.
void FreeChain(BlkTlvNodeTag *node)
{
    while (node != nullptr) {
        // Must be read before the record is cleared and freed below.
        BlkTlvNodeTag *next = node->pNext;
        FreeChain(node->pChild);
        free(node->pu1Value);
        CutBefore(node);
        CutAfter(node);
        memset(Rec(node), 0, sizeof(NodeRecord));
        free(node);
        node = next;
    }
}

// Reads one header and copies the value; the node is detached.
KvResult ParseOne(const BlkTlvCodecTag *c, const uint8_t *data, uint32_t avail, BlkTlvNodeTag **out,
                  uint32_t *constructed)
{
    uint32_t tag = 0, len = 0;
    *constructed = 0;
    const uint32_t header = c->fnParse(data, avail, &tag, &len, constructed);
    // The header size has to fit the one-byte `u1HeaderSize`. `header > avail` is tested before
    // the subtraction, which would otherwise wrap to a huge number. With 10 bytes left, a header
    // of 2 and a length of 9, only 8 remain and the data is refused.
    if (header == 0 || header > 0xFF || header > avail || avail - header < len)
        return KV_ERR_INVALID_DATA;
    BlkTlvNodeTag *node = NewNode(tag, len, data + header);
    if (node == nullptr)
        return KV_ERR_NO_MEMORY;
    node->u1HeaderSize = static_cast<uint8_t>(header);
    *out = node;
    return KV_OK;
}

// Parses `len` bytes into a chain of nodes under `parent`. Card data is
// outside input, so nesting is bounded.
KvResult ParseChain(const BlkTlvCodecTag *c, const uint8_t *data, uint32_t len, BlkTlvNodeTag *parent,
                    uint32_t depth, BlkTlvNodeTag **first)
{
    *first = nullptr;
    // Top-level nodes are at depth 0, so nodes at depth KV_TLV_MAX_DEPTH itself are still
    // accepted.
    if (depth > KV_TLV_MAX_DEPTH)
        return KV_ERR_INVALID_DATA;
    BlkTlvNodeTag *last = nullptr;
    uint32_t pos = 0;
    while (pos < len) {
        BlkTlvNodeTag *node = nullptr;
        uint32_t constructed = 0;
        KvResult rc = ParseOne(c, data + pos, len - pos, &node, &constructed);
        if (rc != KV_OK) {
            FreeChain(*first);
            *first = nullptr;
            return rc;
        }
        node->pParent = parent;
        if (last == nullptr)
            *first = node;
        // The node joins the chain before its children are parsed, so the error paths can free
        // everything read so far from `*first`.
        LinkAfter(last, node);
        last = node;
        // Bytes 6F 03 84 01 AA give a constructed node 6F of length 3, whose value is parsed again
        // into one child 84 of length 1. An empty constructed node has nothing to parse and keeps
        // a null child.
        if (constructed != 0 && node->u4Length != 0) {
            BlkTlvNodeTag *children = nullptr;
            rc = ParseChain(c, node->pu1Value, node->u4Length, node, depth + 1, &children);
            if (rc != KV_OK) {
                // The nested call has already freed its own partial chain and `node->pChild` is
                // still null, so nothing is freed twice.
                FreeChain(*first);
                *first = nullptr;
                return rc;
            }
            node->pChild = children;
        }
        if (constructed != 0) {
            // The children hold their own copies of these bytes. The buffer can go only now,
            // because the nested parse was reading from it.
            free(node->pu1Value);
            node->pu1Value = nullptr;
        }
        pos += node->u1HeaderSize + node->u4Length; // no overflow: both fit in len - pos
    }
    return KV_OK;
}

// Recomputes length and header size of `node` and every ancestor.
void ResizeUp(const BlkTlvCodecTag *c, BlkTlvNodeTag *node)
{
    for (; node != nullptr; node = node->pParent) {
        // A node with children takes its length from them: children with header 2 and length 1,
        // and header 5 and length 4, give 3 + 9 = 12. The stored header sizes are used here, which
        // for parsed nodes are the sizes found in the input.
        if (node->pChild != nullptr) {
            uint64_t sum = 0;
            for (const BlkTlvNodeTag *k = node->pChild; k != nullptr; k = k->pNext)
                sum += k->u1HeaderSize + k->u4Length;
            node->u4Length = sum > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(sum);
        } else if (node->pu1Value == nullptr) {
            // Neither children nor value are left, for instance after the last child was deleted.
            node->u4Length = 0;
        } else {
            // A node holding only a value keeps its length and header; the walk still goes on to
            // its ancestors.
            continue;
        }
        const uint32_t header =
            c->fnEncodeTag(node->u4Tag, nullptr) + c->fnEncodeLength(node->u4Length, nullptr);
        // The codec's encoders set the size here, so a header parsed in a shorter form can grow.
        // The result is capped to fit the one-byte field.
        node->u1HeaderSize = static_cast<uint8_t>(header > 0xFF ? 0xFF : header);
    }
}

// Walks the parent links upwards. The add functions use it to stop a node from being hung below
// itself, which would close a loop that upward walks never leave.
bool IsAncestorOrSelf(const BlkTlvNodeTag *candidate, const BlkTlvNodeTag *node)
{
    for (; node != nullptr; node = node->pParent)
        if (node == candidate)
            return true;
    return false;
}

// Takes the node alone out of its chain. A top-level node that still leads a
// chain of siblings cannot be taken alone (the caller's handle to those
// siblings would be lost), so it is refused; any other top-level node is
// unlinked from the node before it.
KvResult Detach(const BlkTlvCodecTag *c, BlkTlvNodeTag *node)
{
    BlkTlvNodeTag *parent = node->pParent;
    BlkTlvNodeTag *prev = nullptr;
    if (parent == nullptr) {
        if (!TopPredecessor(node, &prev))
            return KV_ERR_PARAM;
        // With no node before it, a single top-level node is already free and needs no work.
        if (prev == nullptr)
            return node->pNext == nullptr ? KV_OK : KV_ERR_PARAM;
    } else {
        // For a child, the predecessor is found by walking the visible chain, so links changed by
        // hand are respected.
        BlkTlvNodeTag *k = parent->pChild;
        while (k != nullptr && k != node) {
            prev = k;
            k = k->pNext;
        }
        // The node names a parent that does not list it among its children. Nothing has been
        // changed yet, so the refusal leaves the tree as it was.
        if (k == nullptr)
            return KV_ERR_INVALID_DATA;
        if (prev == nullptr)
            parent->pChild = node->pNext;
    }
    // Saved before the node's own links are cleared, since it is needed to close the gap.
    BlkTlvNodeTag *next = node->pNext;
    CutBefore(node);
    CutAfter(node);
    node->pNext = nullptr;
    node->pParent = nullptr;
    // Joins the two neighbours; a null `next` makes `prev` the last of the chain.
    if (prev != nullptr)
        LinkAfter(prev, next);
    if (parent != nullptr)
        ResizeUp(c, parent);
    return KV_OK;
}

// Bytes that the node, written with the codec's encoders, occupies.
KvResult NodeSize(const BlkTlvCodecTag *c, const BlkTlvNodeTag *node, uint32_t depth, uint64_t *size);

// Measures what lies behind a node's header, calling NodeSize for each child, which calls back
// here for the level below. Children take precedence: a value on a node that also has children is
// not counted.
KvResult ContentSize(const BlkTlvCodecTag *c, const BlkTlvNodeTag *node, uint32_t depth, uint64_t *size)
{
    *size = 0;
    if (node->pChild == nullptr) {
        // A length with no bytes behind it cannot be written.
        if (node->pu1Value == nullptr && node->u4Length != 0)
            return KV_ERR_INVALID_DATA;
        *size = node->u4Length;
        return KV_OK;
    }
    // Children would sit at `depth + 1`, so this is the same limit that ParseChain applies.
    if (depth >= KV_TLV_MAX_DEPTH)
        return KV_ERR_INVALID_DATA;
    for (const BlkTlvNodeTag *k = node->pChild; k != nullptr; k = k->pNext) {
        uint64_t one = 0;
        const KvResult rc = NodeSize(c, k, depth + 1, &one);
        if (rc != KV_OK)
            return rc;
        *size += one;
        // Testing after each child keeps the sum within 32 bits, so the later casts of a content
        // size to uint32_t lose nothing.
        if (*size > 0xFFFFFFFFu)
            return KV_ERR_INVALID_DATA;
    }
    return KV_OK;
}

KvResult NodeSize(const BlkTlvCodecTag *c, const BlkTlvNodeTag *node, uint32_t depth, uint64_t *size)
{
    uint64_t content = 0;
    const KvResult rc = ContentSize(c, node, depth, &content);
    if (rc != KV_OK)
        return rc;
    // The content is measured first because the size of the length field may depend on it.
    const uint32_t header = HeaderSize(c, node->u4Tag, static_cast<uint32_t>(content));
    if (header == 0)
        return KV_ERR_BUFFER_TOO_SMALL;
    *size = header + content;
    return KV_OK;
}

KvResult ChainSize(const BlkTlvCodecTag *c, const BlkTlvNodeTag *node, uint64_t *size)
{
    *size = 0;
    // The given node is taken as depth 0, and the siblings after it are included.
    for (; node != nullptr; node = node->pNext) {
        uint64_t one = 0;
        const KvResult rc = NodeSize(c, node, 0, &one);
        if (rc != KV_OK)
            return rc;
        *size += one;
        if (*size > 0xFFFFFFFFu)
            return KV_ERR_INVALID_DATA;
    }
    return KV_OK;
}

// Writes a chain; every length field is the size of the content actually
// written, and no byte goes past `cap`.
KvResult WriteChain(const BlkTlvCodecTag *c, const BlkTlvNodeTag *node, uint8_t *out, uint32_t cap,
                    uint32_t *pos, uint32_t depth)
{
    for (; node != nullptr; node = node->pNext) {
        uint64_t content = 0;
        // Measured again instead of trusting `u4Length`, so the length written here matches the
        // bytes that follow it.
        KvResult rc = ContentSize(c, node, depth, &content);
        if (rc != KV_OK)
            return rc;
        // The encoders are given no capacity, so they must stay within these two buffers. Going
        // through scratch also lets the sizes be checked before anything reaches `out`.
        uint8_t tagBytes[kTagScratch];
        uint8_t lenBytes[kLenScratch];
        const uint32_t tagSize = c->fnEncodeTag(node->u4Tag, tagBytes);
        const uint32_t lenSize = c->fnEncodeLength(static_cast<uint32_t>(content), lenBytes);
        if (tagSize == 0 || tagSize > KV_TLV_MAX_TAG_BYTES || lenSize == 0 || lenSize > KV_TLV_MAX_LEN_BYTES)
            return KV_ERR_BUFFER_TOO_SMALL;
        // Covers header and whole content in 64-bit arithmetic, so a node that does not fit is
        // refused before its header is written.
        if (static_cast<uint64_t>(cap) - *pos < tagSize + lenSize + content)
            return KV_ERR_BUFFER_TOO_SMALL;
        memcpy(out + *pos, tagBytes, tagSize);
        memcpy(out + *pos + tagSize, lenBytes, lenSize);
        *pos += tagSize + lenSize;
        if (node->pChild != nullptr) {
            rc = WriteChain(c, node->pChild, out, cap, pos, depth + 1);
            if (rc != KV_OK)
                return rc;
        } else if (content != 0) {
            memcpy(out + *pos, node->pu1Value, content);
            *pos += static_cast<uint32_t>(content);
        }
    }
    return KV_OK;
}

bool ChainsEqual(const BlkTlvNodeTag *a, const BlkTlvNodeTag *b);

bool NodesEqual(const BlkTlvNodeTag *a, const BlkTlvNodeTag *b)
{
    if (a == nullptr || b == nullptr)
        return false;
    // Stored lengths count too. A parent of 84 01 AA has length 3 and a parent of 84 81 01 AA has
    // length 4, so the two differ although their child values match.
    if (a->u4Tag != b->u4Tag || a->u4Length != b->u4Length)
        return false;
    if ((a->pChild != nullptr) != (b->pChild != nullptr))
        return false;
    if (a->pChild != nullptr)
        return ChainsEqual(a->pChild, b->pChild);
    if (a->u4Length == 0)
        return true;
    // A value missing on one side only makes the nodes differ; missing on both sides they are
    // equal.
    if (a->pu1Value == nullptr || b->pu1Value == nullptr)
        return a->pu1Value == b->pu1Value;
    return memcmp(a->pu1Value, b->pu1Value, a->u4Length) == 0;
}

bool ChainsEqual(const BlkTlvNodeTag *a, const BlkTlvNodeTag *b)
{
    for (; a != nullptr && b != nullptr; a = a->pNext, b = b->pNext)
        if (!NodesEqual(a, b))
            return false;
    // Both chains must end together, so a chain is not equal to a longer one that begins with it.
    return a == nullptr && b == nullptr;
}

// Shared size protocol of the two public encoders. A null `out` only reports the size. A buffer
// that is too small also gets the needed size back: with `*pu1Size` 2 and 4 bytes to write, it
// becomes 4 and the call returns KV_ERR_BUFFER_TOO_SMALL.
KvResult EncodePart(uint32_t size, const uint8_t *scratch, uint8_t *out, uint8_t *pu1Size)
{
    if (size > 0xFF)
        return KV_ERR_INVALID_DATA;
    if (out == nullptr) {
        *pu1Size = static_cast<uint8_t>(size);
        return KV_OK;
    }
    if (*pu1Size < size) {
        *pu1Size = static_cast<uint8_t>(size);
        return KV_ERR_BUFFER_TOO_SMALL;
    }
    memcpy(out, scratch, size);
    *pu1Size = static_cast<uint8_t>(size);
    return KV_OK;
}

} // namespace

extern "C" {

KvResult KvTlvInit(KvTlvParseFn fnParse, KvTlvEncodeTagFn fnEncodeTag, KvTlvEncodeLenFn fnEncodeLength,
                   BlkTlvCodecTag **ppCodec)
{
    if (ppCodec == nullptr)
        return KV_ERR_PARAM;
    *ppCodec = nullptr;
    // The functions come as a full set or not at all. None selects the standard codec, while one
    // or two are refused, since a parser and encoders of different formats would not match.
    const int given = (fnParse != nullptr) + (fnEncodeTag != nullptr) + (fnEncodeLength != nullptr);
    if (given != 0 && given != 3)
        return KV_ERR_PARAM;
    BlkTlvCodecTag *codec = static_cast<BlkTlvCodecTag *>(calloc(1, sizeof(BlkTlvCodecTag)));
    if (codec == nullptr)
        return KV_ERR_NO_MEMORY;
    codec->fnParse = given != 0 ? fnParse : kv::TlvStdParse;
    codec->fnEncodeTag = given != 0 ? fnEncodeTag : kv::TlvStdEncodeTag;
    codec->fnEncodeLength = given != 0 ? fnEncodeLength : kv::TlvStdEncodeLength;
    *ppCodec = codec;
    return KV_OK;
}

// Nodes keep no pointer to their codec, so trees may outlive it and KvTlvTreeFree works without
// one.
KvResult KvTlvDeinit(BlkTlvCodecTag *pCodec)
{
    if (pCodec == nullptr)
        return KV_ERR_PARAM;
    memset(pCodec, 0, sizeof(*pCodec));
    free(pCodec);
    return KV_OK;
}

KvResult KvTlvEncodeTag(const BlkTlvCodecTag *pCodec, uint32_t u4Tag, uint8_t *pu1Out, uint8_t *pu1Size)
{
    if (!CodecOk(pCodec) || pu1Size == nullptr)
        return KV_ERR_PARAM;
    uint8_t scratch[kTagScratch];
    // The encoder runs on scratch, so the caller's buffer is touched only after its size was
    // compared.
    return EncodePart(pCodec->fnEncodeTag(u4Tag, scratch), scratch, pu1Out, pu1Size);
}

KvResult KvTlvEncodeLen(const BlkTlvCodecTag *pCodec, uint32_t u4Len, uint8_t *pu1Out, uint8_t *pu1Size)
{
    if (!CodecOk(pCodec) || pu1Size == nullptr)
        return KV_ERR_PARAM;
    uint8_t scratch[kLenScratch];
    return EncodePart(pCodec->fnEncodeLength(u4Len, scratch), scratch, pu1Out, pu1Size);
}

KvResult KvTlvNewOneNode2(const BlkTlvCodecTag *pCodec, uint32_t u4Tag, uint32_t u4Len, const void *pvValue,
                          BlkTlvNodeTag **ppNode)
{
    if (!CodecOk(pCodec) || ppNode == nullptr || (pvValue == nullptr && u4Len != 0))
        return KV_ERR_PARAM;
    // Checked before anything is allocated, so a refused header needs no cleanup.
    const uint32_t header = HeaderSize(pCodec, u4Tag, u4Len);
    if (header == 0)
        return KV_ERR_BUFFER_TOO_SMALL;
    BlkTlvNodeTag *node = NewNode(u4Tag, u4Len, static_cast<const uint8_t *>(pvValue));
    if (node == nullptr)
        return KV_ERR_NO_MEMORY;
    node->u1HeaderSize = static_cast<uint8_t>(header);
    *ppNode = node;
    return KV_OK;
}

KvResult KvTlvNewOneNode(const BlkTlvCodecTag *pCodec, const uint8_t *pu1Data, uint32_t u4Len,
                         BlkTlvNodeTag **ppNode)
{
    if (!CodecOk(pCodec) || pu1Data == nullptr || ppNode == nullptr)
        return KV_ERR_PARAM;
    uint32_t constructed = 0;
    // Reads only the first TLV and ignores bytes after it. A constructed one keeps its content as
    // a plain value and gets no children. `*ppNode` is written only on success.
    return ParseOne(pCodec, pu1Data, u4Len, ppNode, &constructed);
}

KvResult KvTlvTreeDeflat(const BlkTlvCodecTag *pCodec, const uint8_t *pu1Data, uint32_t u4Len,
                         BlkTlvNodeTag **ppFirst)
{
    if (!CodecOk(pCodec) || pu1Data == nullptr || ppFirst == nullptr)
        return KV_ERR_PARAM;
    // ParseChain would accept empty input and give a null chain, so it is refused here.
    if (u4Len == 0)
        return KV_ERR_INVALID_DATA;
    BlkTlvNodeTag *first = nullptr;
    const KvResult rc = ParseChain(pCodec, pu1Data, u4Len, nullptr, 0, &first);
    if (rc == KV_OK)
        *ppFirst = first;
    return rc;
}

KvResult KvTlvTreeFlat(const BlkTlvCodecTag *pCodec, const BlkTlvNodeTag *pFirst, uint8_t *pu1Out,
                       uint32_t *pu4Len)
{
    if (!CodecOk(pCodec) || pFirst == nullptr || pu4Len == nullptr)
        return KV_ERR_PARAM;
    uint64_t total = 0;
    KvResult rc = ChainSize(pCodec, pFirst, &total);
    if (rc != KV_OK)
        return rc;
    // A null buffer is a size query. Bytes 6F 03 84 01 AA, parsed and measured with the standard
    // codec, need 11 bytes: its long lengths make the child 1 + 4 + 1 = 6 and the parent 1 + 4 +
    // 6.
    if (total == 0 || pu1Out == nullptr) {
        *pu4Len = static_cast<uint32_t>(total);
        return KV_OK;
    }
    // `*pu4Len` is left unchanged here, so the needed size comes only from a call with a null
    // buffer.
    if (*pu4Len < total)
        return KV_ERR_BUFFER_TOO_SMALL;
    uint32_t pos = 0;
    rc = WriteChain(pCodec, pFirst, pu1Out, *pu4Len, &pos, 0);
    if (rc == KV_OK)
        *pu4Len = pos;
    return rc;
}

KvResult KvTlvTreeAddChild(const BlkTlvCodecTag *pCodec, BlkTlvNodeTag *pParent, BlkTlvNodeTag *pNode)
{
    if (!CodecOk(pCodec) || pParent == nullptr || pNode == nullptr)
        return KV_ERR_PARAM;
    if (IsAncestorOrSelf(pNode, pParent))
        return KV_ERR_PARAM;
    // The last step that can fail, and it fails before changing anything, so a refused move leaves
    // both trees as they were. A node that is already a child of this parent moves to the end.
    const KvResult rc = Detach(pCodec, pNode);
    if (rc != KV_OK)
        return rc;
    if (pParent->pChild == nullptr) {
        // A value the parent already holds stays allocated but no longer counts, because sizing,
        // writing and comparing look at children first.
        pParent->pChild = pNode;
    } else {
        BlkTlvNodeTag *last = pParent->pChild;
        while (last->pNext != nullptr)
            last = last->pNext;
        LinkAfter(last, pNode);
    }
    pNode->pParent = pParent;
    ResizeUp(pCodec, pParent);
    return KV_OK;
}

KvResult KvTlvTreeAddSibling(const BlkTlvCodecTag *pCodec, BlkTlvNodeTag *pChain, BlkTlvNodeTag *pNode)
{
    if (!CodecOk(pCodec) || pChain == nullptr || pNode == nullptr || pChain == pNode)
        return KV_ERR_PARAM;
    // Tests from the parent of the chain upwards, so a node may be moved within its own chain but
    // not below itself.
    if (IsAncestorOrSelf(pNode, pChain->pParent))
        return KV_ERR_PARAM;
    const KvResult rc = Detach(pCodec, pNode);
    if (rc != KV_OK)
        return rc;
    // The end is sought after Detach, which may just have removed the node from this same chain.
    BlkTlvNodeTag *last = pChain;
    while (last->pNext != nullptr)
        last = last->pNext;
    // Detach finds a top-level predecessor through the hidden links, so a last node that was
    // hooked on by hand through `pNext` is still here. Linking it after itself would make a loop.
    if (last == pNode)
        return KV_OK; // already the last of this top-level chain
    LinkAfter(last, pNode);
    pNode->pParent = pChain->pParent;
    ResizeUp(pCodec, pNode->pParent);
    return KV_OK;
}

// Deletes every node with this tag from `*ppNode` to the end of its chain, without looking at
// earlier siblings or inside kept nodes. `*ppNode` then names the first node kept, or null.
// Deleting 80 from 80, 81, 80, 82 leaves 81, 82 and the handle on 81.
KvResult KvTlvTreeDelNode(const BlkTlvCodecTag *pCodec, BlkTlvNodeTag **ppNode, uint32_t u4Tag)
{
    if (!CodecOk(pCodec) || ppNode == nullptr)
        return KV_ERR_PARAM;
    BlkTlvNodeTag *start = *ppNode;
    if (start == nullptr)
        return KV_OK;
    BlkTlvNodeTag *parent = start->pParent;
    BlkTlvNodeTag *prev = nullptr;
    // The start may lie in the middle of a chain, so its predecessor is needed to close the gap if
    // the start itself goes.
    if (parent != nullptr) {
        BlkTlvNodeTag *k = parent->pChild;
        while (k != nullptr && k != start) {
            prev = k;
            k = k->pNext;
        }
        if (k == nullptr)
            return KV_ERR_INVALID_DATA;
    } else if (!TopPredecessor(start, &prev)) {
        return KV_ERR_PARAM;
    }
    BlkTlvNodeTag *firstKept = nullptr;
    BlkTlvNodeTag *cur = start;
    while (cur != nullptr) {
        BlkTlvNodeTag *next = cur->pNext;
        if (cur->u4Tag == u4Tag) {
            // With neither predecessor nor parent, no visible link leads to the node and the new
            // head reaches the caller through `*ppNode` alone.
            if (prev != nullptr)
                LinkAfter(prev, next);
            else if (parent != nullptr)
                parent->pChild = next;
            // Without this, FreeChain would also free the siblings that follow.
            cur->pNext = nullptr;
            FreeChain(cur);
        } else {
            if (firstKept == nullptr)
                firstKept = cur;
            prev = cur;
        }
        cur = next;
    }
    *ppNode = firstKept;
    // One pass after the loop is enough, since all deleted nodes shared this parent.
    if (parent != nullptr)
        ResizeUp(pCodec, parent);
    return KV_OK;
}

KvResult KvTlvTreeDelChild(const BlkTlvCodecTag *pCodec, BlkTlvNodeTag *pParent, uint32_t u4Tag)
{
    if (pParent == nullptr)
        return KV_ERR_PARAM;
    if (pParent->pChild == nullptr)
        return KV_OK;
    // A local handle will do, because KvTlvTreeDelNode updates `pParent->pChild` itself.
    BlkTlvNodeTag *first = pParent->pChild;
    return KvTlvTreeDelNode(pCodec, &first, u4Tag);
}

KvResult KvTlvTreeFree(BlkTlvNodeTag **ppNode)
{
    if (ppNode == nullptr)
        return KV_ERR_PARAM;
    // Also frees the siblings that follow. Visible links from a parent or an earlier sibling are
    // not cleared, so pass the head of a top-level chain and use KvTlvTreeDelNode inside a tree.
    FreeChain(*ppNode);
    *ppNode = nullptr;
    return KV_OK;
}

BlkTlvNodeTag *KvTlvFindViaTag(BlkTlvNodeTag *pNode, uint32_t u4Tag)
{
    // Looks only along this chain from the given node on, not into children, and returns the first
    // match. To find the next one, continue from the match's `pNext`.
    for (; pNode != nullptr; pNode = pNode->pNext)
        if (pNode->u4Tag == u4Tag)
            return pNode;
    return nullptr;
}

BlkTlvNodeTag *KvTlvFindViaTag2(BlkTlvNodeTag *pNode, uint32_t u4Tag)
{
    return KvTlvFindViaTag(pNode, u4Tag);
}

int32_t KvTlvTreeCompare(const BlkTlvNodeTag *pA, const BlkTlvNodeTag *pB)
{
    // Returns 1 for equal, unlike memcmp. Siblings after the two nodes are ignored, and two null
    // pointers give 0.
    return NodesEqual(pA, pB) ? 1 : 0;
}

} // extern "C"
