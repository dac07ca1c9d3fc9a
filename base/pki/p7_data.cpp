// PKCS#7 content types and the data content type.
#include <cstring>

#include "kvbase.h"
#include "pki/ber_read.h"
#include "pki/cert_der.h"

namespace der = kv::certder;

namespace {

// Position carries meaning: P7GetDataType returns the index plus one, so the data OID is type 1
// and encryptedData is type 6. The decoders compare against those numbers, so a new OID may only
// be appended.
const char *const kTypeOids[] = {
    "1.2.840.113549.1.7.1", "1.2.840.113549.1.7.2", "1.2.840.113549.1.7.3",
    "1.2.840.113549.1.7.4", "1.2.840.113549.1.7.5", "1.2.840.113549.1.7.6",
};

// Checks just the outline: a SEQUENCE whose first child is an OID and whose second is a [0]
// element. The [0] may still be empty, so its pChild has to be tested before use.
bool IsContentInfoHead(const BlkBerNodeTag *node)
{
    return node != nullptr && node->u2Tag == 0x30 && node->pChild != nullptr && node->pChild->u2Tag == 0x06 &&
           node->pChild->pNext != nullptr && node->pChild->pNext->u2Tag == 0xA0;
}

} // namespace

extern "C" {

// Turns the OID node into dotted text and looks it up by string comparison. *pu4Type is written
// only on a match, so it keeps its old value on error.
KvResult P7GetDataType(const BlkBerNodeTag *pOid, uint32_t *pu4Type)
{
    if (pOid == nullptr || pOid->u4Length == 0 || pOid->pu1Content == nullptr || pu4Type == nullptr)
        return KV_ERR_PARAM;
    char text[64];
    KvResult rv = KvDerOid2Str(pOid, text, sizeof(text));
    if (rv != KV_OK)
        return rv;
    // For example, "1.2.840.113549.1.7.6" matches at i = 5 and yields type 6.
    for (uint32_t i = 0; i < sizeof(kTypeOids) / sizeof(kTypeOids[0]); ++i) {
        if (std::strcmp(text, kTypeOids[i]) == 0) {
            *pu4Type = i + 1;
            return KV_OK;
        }
    }
    return KV_ERR_INVALID_DATA;
}

KvResult KvP7GetDataType(const uint8_t *pu1Data, uint32_t u4Len, uint32_t *pu4Type)
{
    if (pu1Data == nullptr || u4Len == 0 || pu4Type == nullptr)
        return KV_ERR_PARAM;
    // A root of the wrong shape gives KV_ERR_PARAM, while a well-formed one with an unlisted OID
    // gives KV_ERR_INVALID_DATA.
    return kv::pki::WithTree(pu1Data, u4Len, [&](const BlkBerNodeTag *root) {
        return IsContentInfoHead(root) ? P7GetDataType(root->pChild, pu4Type) : KV_ERR_PARAM;
    });
}

// The result is a separate KvMemAlloc block, not a pointer into the tree, so it outlives the nodes
// and belongs to the caller.
KvResult innerP7DecodeData(const BlkBerNodeTag *pNode, uint8_t **ppu1Content, uint32_t *pu4Len)
{
    if (ppu1Content == nullptr || pu4Len == nullptr || !IsContentInfoHead(pNode))
        return KV_ERR_PARAM;
    uint32_t type = 0;
    KvResult rv = P7GetDataType(pNode->pChild, &type);
    if (rv != KV_OK)
        return rv;
    if (type != 1)
        return KV_ERR_INVALID_DATA;
    // IsContentInfoHead has proved pChild and pNext non-null, but not this last pChild.
    const BlkBerNodeTag *octets = pNode->pChild->pNext->pChild;
    if (octets == nullptr || octets->u2Tag != 0x04)
        return KV_ERR_PARAM;
    void *copy = nullptr;
    if (KvMemAlloc(&copy, octets->pu1Content, octets->u4Length) != KV_OK)
        return KV_ERR_NO_MEMORY;
    *ppu1Content = static_cast<uint8_t *>(copy);
    *pu4Len = octets->u4Length;
    return KV_OK;
}

KvResult KvP7DecodeData(const uint8_t *pu1Data, uint32_t u4Len, uint8_t **ppu1Content, uint32_t *pu4Len)
{
    if (pu1Data == nullptr || u4Len == 0 || ppu1Content == nullptr || pu4Len == nullptr)
        return KV_ERR_PARAM;
    *ppu1Content = nullptr;
    // The output pointer was cleared first, so a failed parse leaves it null; *pu4Len is not
    // touched on failure.
    return kv::pki::WithTree(pu1Data, u4Len, [&](const BlkBerNodeTag *root) {
        return innerP7DecodeData(root, ppu1Content, pu4Len);
    });
}

// Handles the data type only: a signedData or encryptedData message comes back as
// KV_ERR_INVALID_DATA.
KvResult KvP7Decode(const uint8_t *pu1Data, uint32_t u4Len, uint8_t **ppu1Content, uint32_t *pu4Len)
{
    return KvP7DecodeData(pu1Data, u4Len, ppu1Content, pu4Len);
}

KvResult KvP7EncodeData(const uint8_t *pu1Content, uint32_t u4Len, uint8_t **ppu1Out, uint32_t *pu4OutLen)
{
    if (pu1Content == nullptr || u4Len == 0 || ppu1Out == nullptr || pu4OutLen == nullptr)
        return KV_ERR_PARAM;
    der::Bytes oid;
    KvResult rv = der::Oid(kTypeOids[0], &oid);
    if (rv != KV_OK)
        return rv;
    // The message is built from the inside out, because each header needs the length of what it
    // encloses. Three content bytes give 04 03 plus 3 (5 bytes), then A0 05 (7 bytes); with the
    // 11-byte OID element the SEQUENCE holds 18, so 20 bytes come out.
    const der::Bytes octets = der::Tlv(0x04, pu1Content, u4Len);
    const der::Bytes explicitContent = der::Tlv(0xA0, octets);
    const der::Bytes info = der::Wrap(0x30, {&oid, &explicitContent});
    void *out = nullptr;
    if (KvMemAlloc(&out, info.data(), static_cast<uint32_t>(info.size())) != KV_OK)
        return KV_ERR_NO_MEMORY;
    *ppu1Out = static_cast<uint8_t *>(out);
    *pu4OutLen = static_cast<uint32_t>(info.size());
    return KV_OK;
}

} // extern "C"
