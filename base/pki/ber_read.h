// Reading helpers shared by the DER and PKCS parsers: the header of one flat
// element, and a parsed tree that lives exactly as long as one call.
#ifndef KV_PKI_BER_READ_H
#define KV_PKI_BER_READ_H

#include <cstring>

#include "kvbase.h"

namespace kv {
namespace pki {

// The header of the element at data (avail bytes), zeroed first.
inline KvResult ReadHead(const uint8_t *data, uint32_t avail, BlkBerElemTag *head)
{
    std::memset(head, 0, sizeof(*head));
    return KvBerParse(data, avail, head);
}

// As ReadHead, and the element must carry tag (KV_ERR_INVALID_DATA otherwise).
inline KvResult ReadHeadTagged(const uint8_t *data, uint32_t avail, uint16_t tag, BlkBerElemTag *head)
{
    const KvResult rv = ReadHead(data, avail, head);
    if (rv != KV_OK)
        return rv;
    return head->u2Tag == tag ? KV_OK : KV_ERR_INVALID_DATA;
}

// Moves the cursor past the element whose header is head.
inline void SkipElement(const uint8_t **cursor, uint32_t *remaining, const BlkBerElemTag &head)
{
    const uint32_t size = head.u1HeadLen + head.u4Length;
    *cursor += size;
    *remaining -= size;
}

// Parses data into a tree, returns fn(root) and frees the tree whatever fn
// returned; a parse failure is returned without calling fn.
template <typename Fn> KvResult WithTree(const uint8_t *data, uint32_t len, Fn &&fn)
{
    BlkBerNodeTag *root = nullptr;
    KvResult rv = KvBerTreeDeflat(data, len, &root);
    if (rv != KV_OK)
        return rv;
    rv = fn(root);
    KvBerTreeFree(root);
    return rv;
}

} // namespace pki
} // namespace kv

#endif
