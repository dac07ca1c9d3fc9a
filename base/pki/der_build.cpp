// Typed DER node builders, flat element writer and flat element readers.
#include <cstring>

#include "kvbase.h"
#include "pki/ber_read.h"
#include "pki/der_oid.h"

namespace {

// Creates DER in two ways and reads flat elements back. The KvDerTreeNew functions make nodes of a
// BER tree, which the parent functions join under a new root, while KvDerEncode writes a single
// element straight into a caller's buffer. Both ways share MinimalInteger, so an INTEGER with
// content gets the same shortest form from either. The readers check an element's header first and
// then return its sizes, step over it or extract a bit string through BitStringValue. Nothing is
// kept between calls.
constexpr uint16_t kSequence = 0x30;
constexpr uint16_t kSet = 0x31;
constexpr uint16_t kInteger = 0x02;
constexpr uint16_t kBitString = 0x03;
constexpr uint16_t kOid = 0x06;
constexpr size_t kEncodeOidChars = 255;

uint32_t TextLen(const char *text)
{
    // A length above 0xFFFFFFFE is capped there, since a plain cast would drop the high bits and
    // turn 0x100000005 into 5.
    const size_t n = std::strlen(text);
    return n > 0xFFFFFFFEu ? 0xFFFFFFFEu : static_cast<uint32_t>(n);
}

KvResult NewTextNode(uint16_t tag, const char *text, BlkBerNodeTag **out)
{
    if (text == nullptr || out == nullptr)
        return KV_ERR_PARAM;
    // The characters are stored as given, with no check against the tag, so a time must already
    // have its final form, including the Z.
    return KvBerTreeNew(tag, TextLen(text), reinterpret_cast<const uint8_t *>(text), out);
}

// Strips leading zero bytes; *prefix is 1 when a 00 byte must go in front.
void MinimalInteger(const uint8_t **data, uint32_t *len, uint32_t *prefix)
{
    // Stops at the last byte so that zero keeps one octet. Only the pointer and the length move;
    // the caller's bytes stay as they are.
    while (*len > 1 && (*data)[0] == 0)
        ++*data, --*len;
    *prefix = (*len > 0 && ((*data)[0] & 0x80)) ? 1 : 0;
}

// Value of a BIT STRING content with no unused bits left set.
KvResult BitStringValue(const uint8_t *content, uint32_t len, uint8_t *out, uint32_t *size)
{
    if (content == nullptr || len == 0 || content[0] > 7)
        return KV_ERR_INVALID_DATA;
    const uint32_t unused = content[0];
    // A lone count octet is an empty bit string, which is valid only if it claims no unused bits.
    if (len == 1) {
        if (unused != 0)
            return KV_ERR_INVALID_DATA;
        return KvGetReturnData(content, 0, out, size);
    }
    const uint32_t valueLen = len - 1;
    // A missing or short buffer is left to KvGetReturnData to answer, because the masking below
    // may run only when the whole value fits.
    if (out == nullptr || *size < valueLen)
        return KvGetReturnData(content + 1, valueLen, out, size);
    std::memcpy(out, content + 1, valueLen);
    // Clears the padding in the last octet. With content 05 BF, five bits are unused, the mask is
    // E0 and the value becomes A0.
    out[valueLen - 1] &= static_cast<uint8_t>(0xFF << unused);
    *size = valueLen;
    return KV_OK;
}

} // namespace

extern "C" {

KvResult KvDerTreeNew(uint16_t u2Tag, const uint8_t *pu1Content, uint32_t u4Len, BlkBerNodeTag **ppNode)
{
    // Null content gives an empty element whatever u4Len says. The UTF-8 and octet string builders
    // inherit this, while the bit string and big integer builders reject null with a length.
    return KvBerTreeNew(u2Tag, pu1Content == nullptr ? 0 : u4Len, pu1Content, ppNode);
}

KvResult KvDerTreeNewSequence(BlkBerNodeTag **ppNode) { return KvBerTreeNew(kSequence, 0, nullptr, ppNode); }
KvResult KvDerTreeNewSet(BlkBerNodeTag **ppNode) { return KvBerTreeNew(kSet, 0, nullptr, ppNode); }
KvResult KvDerTreeNewNull(BlkBerNodeTag **ppNode) { return KvBerTreeNew(0x05, 0, nullptr, ppNode); }

KvResult KvDerTreeNewGeneralizedTime(const char *szTime, BlkBerNodeTag **ppNode)
{
    return NewTextNode(0x18, szTime, ppNode);
}

KvResult KvDerTreeNewUtc(const char *szTime, BlkBerNodeTag **ppNode)
{
    return NewTextNode(0x17, szTime, ppNode);
}

KvResult KvDerTreeNewPrintableString(const char *szText, BlkBerNodeTag **ppNode)
{
    return NewTextNode(0x13, szText, ppNode);
}

KvResult KvDerTreeNewUtf8(const char *pszText, uint32_t u4Len, BlkBerNodeTag **ppNode)
{
    return KvDerTreeNew(0x0C, reinterpret_cast<const uint8_t *>(pszText), u4Len, ppNode);
}

KvResult KvDerTreeNewOctString(const uint8_t *pu1Data, uint32_t u4Len, BlkBerNodeTag **ppNode)
{
    return KvDerTreeNew(0x04, pu1Data, u4Len, ppNode);
}

KvResult KvDerTreeNewBitString(const uint8_t *pu1Data, uint32_t u4Len, BlkBerNodeTag **ppNode)
{
    // The largest length is refused because u4Len + 1 would wrap to 0 in the allocation below.
    if (ppNode == nullptr || (pu1Data == nullptr && u4Len > 0) || u4Len == 0xFFFFFFFFu)
        return KV_ERR_PARAM;
    void *block = nullptr;
    if (KvMemAlloc(&block, nullptr, u4Len + 1) != KV_OK)
        return KV_ERR_NO_MEMORY;
    uint8_t *content = static_cast<uint8_t *>(block);
    // The data starts one octet in, behind the count of unused bits, which must be 0. That octet
    // is not written here, so this depends on KvMemAlloc handing out cleared memory.
    if (u4Len > 0)
        std::memcpy(content + 1, pu1Data, u4Len);
    KvResult rv = KvBerTreeNew(kBitString, u4Len + 1, content, ppNode);
    KvMemFree(&block);
    return rv;
}

KvResult KvDerTreeNewBigInt(const uint8_t *pu1Data, uint32_t u4Len, BlkBerNodeTag **ppNode)
{
    if (ppNode == nullptr || (pu1Data == nullptr && u4Len > 0) || u4Len == 0xFFFFFFFFu)
        return KV_ERR_PARAM;
    static const uint8_t kZero = 0;
    // Empty input stands for zero. Without this an INTEGER with no content octets would result,
    // since MinimalInteger leaves a zero length alone.
    if (u4Len == 0)
        pu1Data = &kZero, u4Len = 1;
    uint32_t prefix = 0;
    MinimalInteger(&pu1Data, &u4Len, &prefix);
    // The common case needs no copy. Only a number with its top bit set takes the block below,
    // where a 00 in front keeps it from reading as negative.
    if (prefix == 0)
        return KvBerTreeNew(kInteger, u4Len, pu1Data, ppNode);
    void *block = nullptr;
    if (KvMemAlloc(&block, nullptr, u4Len + 1) != KV_OK)
        return KV_ERR_NO_MEMORY;
    uint8_t *content = static_cast<uint8_t *>(block);
    std::memcpy(content + 1, pu1Data, u4Len);
    KvResult rv = KvBerTreeNew(kInteger, u4Len + 1, content, ppNode);
    KvMemFree(&block);
    return rv;
}

KvResult KvDerTreeNewInteger(uint32_t u4Value, BlkBerNodeTag **ppNode)
{
    // Always passes four octets and lets KvDerTreeNewBigInt shorten them: 128 arrives as 00 00 00
    // 80 and ends as 02 02 00 80.
    const uint8_t bytes[4] = {static_cast<uint8_t>(u4Value >> 24), static_cast<uint8_t>(u4Value >> 16),
                              static_cast<uint8_t>(u4Value >> 8), static_cast<uint8_t>(u4Value)};
    return KvDerTreeNewBigInt(bytes, sizeof(bytes), ppNode);
}

KvResult KvDerTreeNewParent(uint16_t u2Tag, BlkBerNodeTag **ppNode)
{
    if (ppNode == nullptr || *ppNode == nullptr)
        return KV_ERR_PARAM;
    BlkBerNodeTag *parent = nullptr;
    KvResult rv = KvBerTreeNew(u2Tag, 0, nullptr, &parent);
    if (rv != KV_OK)
        return rv;
    // *ppNode is replaced only after the child is attached, so after a failure it still points to
    // the child, and only the new parent is freed.
    rv = KvBerTreeAddChild(parent, *ppNode);
    if (rv != KV_OK) {
        KvBerTreeFree(parent);
        return rv;
    }
    *ppNode = parent;
    return KV_OK;
}

KvResult KvDerTreeNewParent2(uint16_t u2Tag, BlkBerNodeTag **ppSecond, BlkBerNodeTag **ppFirst)
{
    if (ppSecond == nullptr || ppFirst == nullptr)
        return KV_ERR_PARAM;
    BlkBerNodeTag *parent = nullptr;
    // The parameters come second before first, but the merge takes them in encoding order. On
    // success the parent replaces *ppFirst and *ppSecond is cleared, so a caller that frees both
    // pointers does not free the second node twice.
    KvResult rv = KvBerTreeMerge(u2Tag, *ppFirst, *ppSecond, &parent);
    if (rv != KV_OK)
        return rv;
    *ppFirst = parent;
    *ppSecond = nullptr;
    return KV_OK;
}

void KvDerTreeFree(BlkBerNodeTag **ppNode)
{
    if (ppNode == nullptr || *ppNode == nullptr)
        return;
    KvBerTreeFree(*ppNode);
    *ppNode = nullptr;
}

uint32_t KvDerEncode(uint32_t u4Tag, const void *pvContent, uint32_t u4Len, uint8_t *pu1Out)
{
    // Returns the number of bytes written, or 0 on any error. There is no size query and no
    // capacity argument, so the caller must provide room for the header and the content.
    if (pu1Out == nullptr)
        return 0;
    // Null content needs length 0 and gives an empty element; real content needs a non-zero
    // length. This holds for OID text too, although its u4Len is not used further.
    if (pvContent == nullptr ? u4Len != 0 : u4Len == 0)
        return 0;
    if (u4Tag > 0xFFFF)
        return 0;
    // A two-octet tag needs all five low bits set in its first octet and no continuation bit in
    // the second. 0x7F21 passes, while 0x3021 fails because 0x30 leaves 0x10 under the mask.
    if (u4Tag >= 0x100 && (((u4Tag >> 8) & 0x1F) != 0x1F || (u4Tag & 0x80) != 0))
        return 0;
    const uint16_t tag = static_cast<uint16_t>(u4Tag);
    const uint32_t tagLen = KvBerEncodeTag(tag, nullptr);

    if (tag == kOid) {
        if (pvContent == nullptr)
            return 0;
        uint8_t content[kEncodeOidChars + 1];
        uint32_t len = 0;
        // Encodes into a local buffer first, so a malformed OID leaves pu1Out untouched.
        if (kv::pki::EncodeOidContent(static_cast<const char *>(pvContent), kEncodeOidChars, content,
                                      sizeof(content), &len) != KV_OK)
            return 0;
        KvBerEncodeTag(tag, pu1Out);
        const uint32_t lenLen = KvBerEncodeLen(len, pu1Out + tagLen);
        std::memcpy(pu1Out + tagLen + lenLen, content, len);
        return tagLen + lenLen + len;
    }

    const uint8_t *src = static_cast<const uint8_t *>(pvContent);
    uint32_t len = u4Len;
    uint32_t prefix = 0;
    // An INTEGER without content skips this and stays empty, whereas a BIT STRING always gets its
    // unused-bits octet, so an empty one is written as 03 01 00.
    if (tag == kInteger && len > 0)
        MinimalInteger(&src, &len, &prefix);
    else if (tag == kBitString)
        prefix = 1;
    // Summed in 64 bits, because len plus the prefix octet could wrap in 32.
    const uint64_t body = static_cast<uint64_t>(len) + prefix;
    if (body > 0xFFFFFFFFull - 6)
        return 0;
    // The size of the length field decides where the content goes, so it is measured before
    // anything moves. For a 200-byte octet string the header is 04 81 C8, the content lands at
    // offset 3 and the result is 203.
    const uint32_t lenLen = KvBerEncodeLen(static_cast<uint32_t>(body), nullptr);
    // The content moves first, so out may overlap it (wrapping in place).
    if (len > 0)
        std::memmove(pu1Out + tagLen + lenLen + prefix, src, len);
    KvBerEncodeTag(tag, pu1Out);
    KvBerEncodeLen(static_cast<uint32_t>(body), pu1Out + tagLen);
    if (prefix)
        pu1Out[tagLen + lenLen] = 0;
    return static_cast<uint32_t>(tagLen + lenLen + body);
}

KvResult KvDerGetTagAndLen(const uint8_t *pu1Data, uint32_t u4Len, uint16_t *pu2Tag, uint32_t *pu4ContentLen,
                           uint32_t *pu4HeadLen)
{
    if (pu1Data == nullptr || u4Len == 0)
        return KV_ERR_PARAM;
    BlkBerElemTag head;
    KvResult rv = kv::pki::ReadHead(pu1Data, u4Len, &head);
    if (rv != KV_OK)
        return rv;
    // Each output is optional; a null pointer just leaves that value out.
    if (pu2Tag != nullptr)
        *pu2Tag = head.u2Tag;
    if (pu4ContentLen != nullptr)
        *pu4ContentLen = head.u4Length;
    if (pu4HeadLen != nullptr)
        *pu4HeadLen = head.u1HeadLen;
    return KV_OK;
}

KvResult KvDerSkipTlv(const uint8_t **ppu1Cursor, uint32_t *pu4Remaining, uint16_t u2Tag)
{
    if (ppu1Cursor == nullptr || pu4Remaining == nullptr)
        return KV_ERR_PARAM;
    BlkBerElemTag head;
    // The cursor and the count are passed by value here, so a wrong tag or a bad header leaves
    // both where they were and the caller can try another tag.
    KvResult rv = kv::pki::ReadHeadTagged(*ppu1Cursor, *pu4Remaining, u2Tag, &head);
    if (rv != KV_OK)
        return rv;
    kv::pki::SkipElement(ppu1Cursor, pu4Remaining, head);
    return KV_OK;
}

KvResult KvDerGetBitString2(const uint8_t *pu1Data, uint32_t u4Len, uint8_t *pu1Out, uint32_t *pu4Size)
{
    if (pu4Size == nullptr)
        return KV_ERR_PARAM;
    BlkBerElemTag head;
    KvResult rv = kv::pki::ReadHeadTagged(pu1Data, u4Len, kBitString, &head);
    if (rv != KV_OK)
        return rv;
    return BitStringValue(pu1Data + head.u1HeadLen, head.u4Length, pu1Out, pu4Size);
}

KvResult KvDerGetBitString(const BlkBerNodeTag *pNode, uint8_t *pu1Out, uint32_t *pu4Size)
{
    if (pNode == nullptr || pu4Size == nullptr)
        return KV_ERR_PARAM;
    // The constructed form is refused because its content is a series of nested elements, not a
    // count octet followed by the value.
    if (pNode->u2Tag != kBitString || pNode->u4Constructed)
        return KV_ERR_INVALID_DATA;
    return BitStringValue(pNode->pu1Content, pNode->u4Length, pu1Out, pu4Size);
}

} // extern "C"
