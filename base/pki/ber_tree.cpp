// Element tree: reading BER/DER into nodes, building nodes and writing DER.
#include <cstring>

#include "kvbase.h"
#include "pki/ber_read.h"

namespace {

// Parses element headers, builds and links nodes, and writes a tree back with the shortest length
// forms. Deflat turns input into nodes by recursing through KvBerParse and KvBerTreeNew; WriteNode
// goes the other way with the tag and length encoders, which only report a size when given no
// output. A node owns a copy of its content and a parent owns its children, so freeing the root
// releases the whole tree. A constructed node's u4Length is the sum of its children's encodings,
// and u1HeadLen must be recomputed whenever that length changes.
constexpr uint8_t kHighTagMask = 0x1F;
constexpr uint8_t kConstructedBit = 0x20;

uint32_t IsConstructedTag(uint16_t tag)
{
    // A two-byte tag keeps its identifier octet in the high byte, which is where the constructed
    // bit sits: 0xBF21 is judged by 0xBF, 0x30 by itself.
    const uint8_t first = tag > 0xFF ? static_cast<uint8_t>(tag >> 8) : static_cast<uint8_t>(tag);
    return (first & kConstructedBit) ? 1u : 0u;
}

void FreeContent(uint8_t **content)
{
    // KvMemFree takes a void **, so the pointer goes through a local of that type instead of a
    // cast of the uint8_t **.
    void *block = *content;
    KvMemFree(&block);
    *content = nullptr;
}

// Writes the node at `depth` into out[0..cap); checks that every constructed
// length is the sum of its children, so a damaged tree never overruns.
KvResult WriteNode(const BlkBerNodeTag *node, uint32_t depth, uint8_t *out, uint32_t cap, uint32_t *written)
{
    // Bounds the recursion; the root counts as depth 1.
    if (depth > KV_BER_MAX_DEPTH)
        return KV_ERR_INVALID_DATA;
    const uint32_t tagLen = KvBerEncodeTag(node->u2Tag, nullptr);
    const uint32_t lenLen = KvBerEncodeLen(node->u4Length, nullptr);
    // Added in 64 bits so that a length near the 32-bit limit cannot wrap and slip under cap.
    const uint64_t total = static_cast<uint64_t>(tagLen) + lenLen + node->u4Length;
    if (total > cap)
        return KV_ERR_INVALID_DATA;
    KvBerEncodeTag(node->u2Tag, out);
    KvBerEncodeLen(node->u4Length, out + tagLen);
    uint32_t pos = tagLen + lenLen;
    // For 30 03 02 01 05, pos starts at 2 and end is 5; the child writes three bytes and pos meets
    // end. Each child gets only the room left in its parent as its cap.
    if (node->u4Constructed) {
        const uint32_t end = pos + node->u4Length;
        for (const BlkBerNodeTag *child = node->pChild; child != nullptr; child = child->pNext) {
            uint32_t part = 0;
            KvResult rv = WriteNode(child, depth + 1, out + pos, end - pos, &part);
            if (rv != KV_OK)
                return rv;
            pos += part;
        }
        // Children that fill less than the stated length would leave a gap in the output, so the
        // tree is refused.
        if (pos != end)
            return KV_ERR_INVALID_DATA;
    } else if (node->u4Length > 0) {
        if (node->pu1Content == nullptr)
            return KV_ERR_INVALID_DATA;
        std::memcpy(out + pos, node->pu1Content, node->u4Length);
        pos += node->u4Length;
    }
    *written = pos;
    return KV_OK;
}

KvResult Deflat(const uint8_t *data, uint32_t len, uint32_t depth, BlkBerNodeTag **out)
{
    if (depth > KV_BER_MAX_DEPTH)
        return KV_ERR_INVALID_DATA;
    BlkBerElemTag head;
    KvResult rv = kv::pki::ReadHead(data, len, &head);
    if (rv != KV_OK)
        return rv;
    // The element must fill its input exactly; trailing bytes are an error, at the root as well as
    // for a child.
    if (static_cast<uint64_t>(head.u1HeadLen) + head.u4Length != len)
        return KV_ERR_INVALID_DATA;
    const uint8_t *content = data + head.u1HeadLen;
    BlkBerNodeTag *node = nullptr;
    // Only a primitive node gets a copy of the bytes. A constructed one starts at length zero and
    // receives its length after the loop.
    if (!head.u4Constructed)
        rv = KvBerTreeNew(head.u2Tag, head.u4Length, content, &node);
    else
        rv = KvBerTreeNew(head.u2Tag, 0, nullptr, &node);
    if (rv != KV_OK)
        return rv;
    if (!head.u4Constructed) {
        *out = node;
        return KV_OK;
    }
    // A constructed node holds no content of its own; its children carry it.
    // Its length is the sum of the children as they will be written, which is
    // shorter than the input when a child used a long or padded length form.
    BlkBerNodeTag *last = nullptr;
    uint32_t pos = 0;
    uint32_t written = 0;
    while (pos < head.u4Length) {
        BlkBerElemTag childHead;
        std::memset(&childHead, 0, sizeof(childHead));
        // A successful parse proves that the child fits in the remaining bytes, so pos never
        // passes head.u4Length. On failure the zeroed header keeps size defined, and it is not
        // used.
        rv = KvBerParse(content + pos, head.u4Length - pos, &childHead);
        BlkBerNodeTag *child = nullptr;
        const uint32_t size = childHead.u1HeadLen + childHead.u4Length;
        if (rv == KV_OK)
            rv = Deflat(content + pos, size, depth + 1, &child);
        if (rv != KV_OK) {
            // The children linked so far belong to node, so this one call releases the whole
            // partial tree.
            KvBerTreeFree(node);
            return rv;
        }
        child->pParent = node;
        if (last == nullptr)
            node->pChild = child;
        else
            last->pNext = child;
        // Keeping the tail makes each append constant time, where KvBerTreeAddChild would walk the
        // list again.
        last = child;
        pos += size;
        // Uses the child's recomputed header: 04 81 01 AA takes four input bytes, so pos grows by
        // 4, but it is rewritten as 04 01 AA, so written grows by 3.
        written += child->u1HeadLen + child->u4Length;
    }
    // The length has to be set before the header size, which is derived from it.
    node->u4Length = written;
    KvBerCalcTagLenSize(node);
    *out = node;
    return KV_OK;
}

uint32_t CompareAt(const BlkBerNodeTag *a, const BlkBerNodeTag *b, uint32_t depth)
{
    // A null node equals nothing, not even another null, and trees deeper than the limit compare
    // as different.
    if (depth > KV_BER_MAX_DEPTH || a == nullptr || b == nullptr)
        return 0;
    if (a->u2Tag != b->u2Tag || a->u4Length != b->u4Length)
        return 0;
    if (!a->u4Constructed) {
        if (a->u4Length == 0)
            return 1;
        if (a->pu1Content == nullptr || b->pu1Content == nullptr)
            return 0;
        return std::memcmp(a->pu1Content, b->pu1Content, a->u4Length) == 0 ? 1 : 0;
    }
    const BlkBerNodeTag *ca = a->pChild;
    const BlkBerNodeTag *cb = b->pChild;
    for (; ca != nullptr && cb != nullptr; ca = ca->pNext, cb = cb->pNext) {
        if (!CompareAt(ca, cb, depth + 1))
            return 0;
    }
    // Both lists must end together; otherwise one node has children the other lacks.
    return (ca == nullptr && cb == nullptr) ? 1 : 0;
}

} // namespace

extern "C" {

KvResult KvBerParse(const uint8_t *pu1Data, uint32_t u4Len, BlkBerElemTag *pElem)
{
    // Two octets are the least an element can have: a tag and a length.
    if (pu1Data == nullptr || pElem == nullptr || u4Len < 2)
        return KV_ERR_INVALID_DATA;
    uint32_t pos = 1;
    uint16_t tag = pu1Data[0];
    // Low five bits all set mean that the tag number follows in the next octet, so BF 21 is kept
    // as 0xBF21.
    if ((pu1Data[0] & kHighTagMask) == kHighTagMask) {
        // One following octet only: tag numbers of 128 or more are refused.
        if (u4Len < 3 || (pu1Data[1] & 0x80) != 0)
            return KV_ERR_INVALID_DATA;
        tag = static_cast<uint16_t>((pu1Data[0] << 8) | pu1Data[1]);
        pos = 2;
    }
    // The minimum lengths tested above guarantee that this octet exists, and that u4Len - pos
    // below cannot wrap.
    const uint8_t first = pu1Data[pos++];
    uint32_t length = 0;
    if (first == 0x80) {
        return KV_ERR_INVALID_DATA; // indefinite length
    } else if (first < 0x80) {
        length = first;
    } else {
        const uint32_t n = first & 0x7F;
        if (u4Len - pos < n)
            return KV_ERR_INVALID_DATA;
        // Counts length octets from the first non-zero one, so padding is accepted while the value
        // still has to fit 32 bits: 82 00 05 gives 5, but five significant octets are refused.
        uint32_t significant = 0;
        for (uint32_t i = 0; i < n; ++i) {
            const uint8_t b = pu1Data[pos + i];
            if (significant == 0 && b == 0)
                continue;
            if (++significant > 4)
                return KV_ERR_INVALID_DATA;
            length = (length << 8) | b;
        }
        pos += n;
    }
    // Compared in 64 bits, since pos + length could wrap in 32 and make an oversized element look
    // as if it fits.
    if (static_cast<uint64_t>(pos) + length > u4Len)
        return KV_ERR_INVALID_DATA;
    pElem->u2Tag = tag;
    pElem->u4Length = length;
    // The cast cannot lose bits: two tag octets, one length octet and at most 127 further ones
    // make 130. pu1Content is not set here; callers find the content at pu1Data + u1HeadLen.
    pElem->u1HeadLen = static_cast<uint8_t>(pos);
    pElem->u4Constructed = IsConstructedTag(tag);
    return KV_OK;
}

uint32_t KvBerEncodeTag(uint16_t u2Tag, uint8_t *pu1Out)
{
    if (u2Tag < 0x100) {
        if (pu1Out != nullptr)
            pu1Out[0] = static_cast<uint8_t>(u2Tag);
        return 1;
    }
    if (pu1Out != nullptr) {
        pu1Out[0] = static_cast<uint8_t>(u2Tag >> 8);
        pu1Out[1] = static_cast<uint8_t>(u2Tag);
    }
    return 2;
}

uint32_t KvBerEncodeLen(uint32_t u4Len, uint8_t *pu1Out)
{
    if (u4Len < 0x80) {
        if (pu1Out != nullptr)
            pu1Out[0] = static_cast<uint8_t>(u4Len);
        return 1;
    }
    // Drops leading zero bytes to reach the shortest form. For 0x100 two bytes remain, the output
    // is 82 01 00 and the result is 3.
    uint32_t bytes = 4;
    while (bytes > 1 && (u4Len >> (8 * (bytes - 1))) == 0)
        --bytes;
    if (pu1Out != nullptr) {
        pu1Out[0] = static_cast<uint8_t>(0x80 | bytes);
        for (uint32_t i = 0; i < bytes; ++i)
            pu1Out[1 + i] = static_cast<uint8_t>(u4Len >> (8 * (bytes - 1 - i)));
    }
    return bytes + 1;
}

uint32_t KvBerTreeGetHeadLen(const BlkBerNodeTag *pNode)
{
    if (pNode == nullptr)
        return 0;
    return KvBerEncodeTag(pNode->u2Tag, nullptr) + KvBerEncodeLen(pNode->u4Length, nullptr);
}

KvResult KvBerCalcTagLenSize(BlkBerNodeTag *pNode)
{
    if (pNode == nullptr)
        return KV_ERR_PARAM;
    // To be called after each change of u4Length: parents add up their children from u1HeadLen, so
    // a stale value makes their sums wrong.
    pNode->u1HeadLen = static_cast<uint8_t>(KvBerTreeGetHeadLen(pNode));
    return KV_OK;
}

KvResult KvBerNew(const uint8_t *pu1Data, uint32_t u4Len, BlkBerElemTag **ppElem)
{
    if (ppElem == nullptr)
        return KV_ERR_PARAM;
    BlkBerElemTag head;
    std::memset(&head, 0, sizeof(head));
    // Without data the result is an element with all fields zero, for the caller to fill in.
    if (pu1Data != nullptr) {
        KvResult rv = KvBerParse(pu1Data, u4Len, &head);
        if (rv != KV_OK)
            return rv;
    }
    void *record = nullptr;
    if (KvMemAlloc(&record, &head, sizeof(head)) != KV_OK)
        return KV_ERR_NO_MEMORY;
    BlkBerElemTag *elem = static_cast<BlkBerElemTag *>(record);
    // The element owns a copy of its content, so the input may go away afterwards; with empty
    // content pu1Content stays null.
    if (pu1Data != nullptr && head.u4Length > 0) {
        void *copy = nullptr;
        if (KvMemAlloc(&copy, pu1Data + head.u1HeadLen, head.u4Length) != KV_OK) {
            KvMemFree(&record);
            return KV_ERR_NO_MEMORY;
        }
        elem->pu1Content = static_cast<uint8_t *>(copy);
    }
    *ppElem = elem;
    return KV_OK;
}

void KvBerFree(BlkBerElemTag *pElem)
{
    if (pElem == nullptr)
        return;
    // Content goes first, because the pointer to it lives in the record freed next.
    FreeContent(&pElem->pu1Content);
    void *record = pElem;
    KvMemFree(&record);
}

KvResult KvBerTreeNew(uint16_t u2Tag, uint32_t u4Len, const uint8_t *pu1Content, BlkBerNodeTag **ppNode)
{
    if (ppNode == nullptr || (u4Len > 0 && pu1Content == nullptr))
        return KV_ERR_PARAM;
    void *record = nullptr;
    // The link fields are not set below, so this relies on the block arriving zeroed when no
    // source is given.
    if (KvMemAlloc(&record, nullptr, sizeof(BlkBerNodeTag)) != KV_OK)
        return KV_ERR_NO_MEMORY;
    BlkBerNodeTag *node = static_cast<BlkBerNodeTag *>(record);
    node->u2Tag = u2Tag;
    node->u4Constructed = IsConstructedTag(u2Tag);
    if (u4Len > 0) {
        void *copy = nullptr;
        if (KvMemAlloc(&copy, pu1Content, u4Len) != KV_OK) {
            // The node is not yet visible to the caller, so it has to be released here.
            KvMemFree(&record);
            return KV_ERR_NO_MEMORY;
        }
        node->pu1Content = static_cast<uint8_t *>(copy);
        node->u4Length = u4Len;
    }
    KvBerCalcTagLenSize(node);
    *ppNode = node;
    return KV_OK;
}

KvResult KvBerTreeAddChild(BlkBerNodeTag *pParent, BlkBerNodeTag *pChild)
{
    // Only a constructed node can take children. On success the parent owns pChild; on any error
    // it stays with the caller.
    if (pParent == nullptr || pChild == nullptr || !pParent->u4Constructed || pParent == pChild)
        return KV_ERR_PARAM;
    const uint64_t grown = static_cast<uint64_t>(pParent->u4Length) + pChild->u1HeadLen + pChild->u4Length;
    if (grown > 0xFFFFFFFFull)
        return KV_ERR_INVALID_DATA;
    BlkBerNodeTag **slot = &pParent->pChild;
    while (*slot != nullptr)
        slot = &(*slot)->pNext;
    *slot = pChild;
    pChild->pParent = pParent;
    // Only the direct parent is updated, not its own ancestors. Build from the leaves up: a child
    // added to a node that already sits in a tree leaves the lengths above it short, and WriteNode
    // then refuses the tree.
    pParent->u4Length = static_cast<uint32_t>(grown);
    return KvBerCalcTagLenSize(pParent);
}

KvResult KvBerTreeMerge(uint16_t u2Tag, BlkBerNodeTag *pFirst, BlkBerNodeTag *pSecond, BlkBerNodeTag **ppNode)
{
    if (pFirst == nullptr || pSecond == nullptr || ppNode == nullptr || pFirst == pSecond)
        return KV_ERR_PARAM;
    BlkBerNodeTag *node = nullptr;
    if (KvBerTreeNew(u2Tag, 0, nullptr, &node) != KV_OK)
        return KV_ERR_NO_MEMORY;
    // The constructed bit is derived from the tag by KvBerTreeNew, so the new node itself tells
    // whether the tag can hold children.
    if (!node->u4Constructed) {
        KvBerTreeFree(node);
        return KV_ERR_PARAM;
    }
    const uint64_t total =
        static_cast<uint64_t>(pFirst->u1HeadLen) + pFirst->u4Length + pSecond->u1HeadLen + pSecond->u4Length;
    // Tested before the inputs are linked, so that freeing node here does not take pFirst and
    // pSecond with it. They remain the caller's on each failure.
    if (total > 0xFFFFFFFFull) {
        KvBerTreeFree(node);
        return KV_ERR_INVALID_DATA;
    }
    node->pChild = pFirst;
    pFirst->pNext = pSecond;
    pFirst->pParent = node;
    pSecond->pParent = node;
    node->u4Length = static_cast<uint32_t>(total);
    KvBerCalcTagLenSize(node);
    *ppNode = node;
    return KV_OK;
}

KvResult KvBerTreeFlat(const BlkBerNodeTag *pNode, uint8_t *pu1Out, uint32_t *pu4Len)
{
    if (pNode == nullptr || pu4Len == nullptr)
        return KV_ERR_PARAM;
    const uint64_t needed = static_cast<uint64_t>(KvBerTreeGetHeadLen(pNode)) + pNode->u4Length;
    if (needed > 0xFFFFFFFFull)
        return KV_ERR_INVALID_DATA;
    // Size query: only the stored lengths are used, and the children are not checked until the
    // tree is written.
    if (pu1Out == nullptr) {
        *pu4Len = static_cast<uint32_t>(needed);
        return KV_OK;
    }
    // *pu4Len is left unchanged here; the needed size comes from a call with no output buffer.
    if (*pu4Len < needed)
        return KV_ERR_BUFFER_TOO_SMALL;
    uint32_t written = 0;
    // The cap is the computed size and not the caller's capacity, so surplus children are refused
    // even when the buffer has room. After a failure the buffer may hold part of the output.
    KvResult rv = WriteNode(pNode, 1, pu1Out, static_cast<uint32_t>(needed), &written);
    if (rv != KV_OK)
        return rv;
    *pu4Len = written;
    return KV_OK;
}

KvResult KvBerTreeDeflat(const uint8_t *pu1Data, uint32_t u4Len, BlkBerNodeTag **ppNode)
{
    if (ppNode == nullptr)
        return KV_ERR_PARAM;
    if (pu1Data == nullptr)
        return KV_ERR_INVALID_DATA;
    // *ppNode is set only on success, and the tree then belongs to the caller.
    return Deflat(pu1Data, u4Len, 1, ppNode);
}

void KvBerTreeFree(BlkBerNodeTag *pNode)
{
    // Pass a root or an unlinked node: a parent's pointer to pNode is not cleared, and siblings of
    // pNode are not freed.
    if (pNode == nullptr)
        return;
    // Without recursion: pending nodes form a stack linked through pNext, so
    // a tree of any depth is freed in constant stack space.
    pNode->pNext = nullptr;
    BlkBerNodeTag *pending = pNode;
    while (pending != nullptr) {
        BlkBerNodeTag *node = pending;
        // Popped before the children are pushed, since pushing changes the head of the stack.
        pending = node->pNext;
        BlkBerNodeTag *child = node->pChild;
        while (child != nullptr) {
            // The sibling has to be saved first, because the next line reuses pNext as the stack
            // link.
            BlkBerNodeTag *next = child->pNext;
            child->pNext = pending;
            pending = child;
            child = next;
        }
        FreeContent(&node->pu1Content);
        void *record = node;
        KvMemFree(&record);
    }
}

KvResult KvBerTreeGetChildren(const BlkBerNodeTag *pNode, BlkBerNodeTag **ppArray, uint32_t *pu4Count)
{
    if (pNode == nullptr || pu4Count == nullptr)
        return KV_ERR_PARAM;
    // On entry *pu4Count is the capacity of ppArray, on return the full number of children, even
    // when only the first ones fitted. The entries point into the tree and are not copies.
    const uint32_t slots = *pu4Count;
    uint32_t count = 0;
    for (BlkBerNodeTag *child = pNode->pChild; child != nullptr; child = child->pNext) {
        if (ppArray != nullptr && count < slots)
            ppArray[count] = child;
        ++count;
    }
    *pu4Count = count;
    return (ppArray != nullptr && count > slots) ? KV_ERR_BUFFER_TOO_SMALL : KV_OK;
}

KvResult KvBerTreeGetChildrenEx(const BlkBerNodeTag *pNode, BlkBerNodeTag ***pppArray, uint32_t *pu4Count)
{
    if (pNode == nullptr || pppArray == nullptr || pu4Count == nullptr)
        return KV_ERR_PARAM;
    *pppArray = nullptr;
    *pu4Count = 0;
    uint32_t count = 0;
    KvBerTreeGetChildren(pNode, nullptr, &count);
    // No children is a success with a null array.
    if (count == 0)
        return KV_OK;
    // Keeps the byte count below within 32 bits.
    if (count > 0xFFFFFFFFu / sizeof(BlkBerNodeTag *))
        return KV_ERR_NO_MEMORY;
    void *block = nullptr;
    KvResult rv = KvMemAlloc(&block, nullptr, static_cast<uint32_t>(count * sizeof(BlkBerNodeTag *)));
    if (rv != KV_OK)
        return rv;
    BlkBerNodeTag **array = static_cast<BlkBerNodeTag **>(block);
    // count still holds the number of children and now serves as capacity, so the second call
    // cannot run short. The caller frees the array, while the nodes stay with the tree.
    KvBerTreeGetChildren(pNode, array, &count);
    *pppArray = array;
    *pu4Count = count;
    return KV_OK;
}

uint32_t KvBerTreeCompare(const BlkBerNodeTag *pA, const BlkBerNodeTag *pB) { return CompareAt(pA, pB, 1); }

KvResult KvBerGetInteger(const BlkBerNodeTag *pNode, int32_t *pi4Value)
{
    if (pNode == nullptr || pi4Value == nullptr || pNode->u2Tag != 0x02)
        return KV_ERR_INVALID_DATA;
    // An INTEGER without content reads as zero.
    if (pNode->pu1Content == nullptr || pNode->u4Length == 0) {
        *pi4Value = 0;
        return KV_OK;
    }
    // Counts octets and not magnitude: 00 80 00 00 00 is refused although its first octet is only
    // a sign pad.
    if (pNode->u4Length > 4)
        return 0xFFFFFFFFu;
    // Starting from all ones carries the sign into octets that are absent: FF 7F becomes
    // 0xFFFFFF7F, which is -129, while 7F stays 127.
    uint32_t value = (pNode->pu1Content[0] & 0x80) ? 0xFFFFFFFFu : 0u;
    for (uint32_t i = 0; i < pNode->u4Length; ++i)
        value = (value << 8) | pNode->pu1Content[i];
    *pi4Value = static_cast<int32_t>(value);
    return KV_OK;
}

} // extern "C"
