// Distinguished names: DN text (type=value pairs joined by ",") to an X.509
// Name and back. Values keep their text as it stands: no escaping either way.
#include <cstring>
#include <string>
#include <vector>

#include "kvbase.h"
#include "pki/dn.h"

namespace {

// Builds an X.509 Name tree from DN text and turns such a tree back into text. Going in, ParseName
// cuts a private copy of the text into pairs, TypeOid maps each type to an OID, and
// KvDerTreeNewSubject wraps OID and value as a SET that is appended to the Name. Going out,
// KvDerTreeGetDnFromSubject walks the SETs, has MakeX509Name write each pair into a reusable work
// buffer, and gathers the pieces in a growing array. Both directions share kAttrTypes, so a row
// added there takes effect in each.
constexpr uint16_t kSequence = 0x30;
constexpr uint16_t kSet = 0x31;
constexpr uint16_t kOid = 0x06;
constexpr const char *kEmailOid = "1.2.840.113549.1.9.1";
constexpr uint32_t kWorkSize = 1024;

struct AttrType {
    uint8_t arc; // last arc of 2.5.4.n
    // The text written for this type. On input this spelling, second and longName are all
    // accepted.
    const char *output;
    const char *second;
    const char *longName;
};

const AttrType kAttrTypes[] = {
    {3, "CN", "CN", "commonName"},
    {4, "SN", "SN", "surname"},
    {5, "SERIALNUMBER", "serialNumber", "serialNumber"},
    {6, "C", "C", "countryName"},
    {7, "L", "L", "localityName"},
    {8, "S", "ST", "stateOrProvinceName"},
    {9, "STREET", "street", "streetAddress"},
    {10, "O", "O", "organizationName"},
    {11, "OU", "OU", "organizationalUnitName"},
    {12, "T", "title", "title"},
    {13, "Description", "description", "description"},
    {14, "searchGuide", "searchGuide", "searchGuide"},
    {15, "businessCategory", "businessCategory", "businessCategory"},
    {16, "postalAddress", "postalAddress", "postalAddress"},
    {17, "PostalCode", "postalCode", "postalCode"},
    {18, "POBox", "postOfficeBox", "postOfficeBox"},
    {20, "Phone", "telephoneNumber", "telephoneNumber"},
    {42, "G", "GN", "givenName"},
    {43, "I", "initials", "initials"},
    {46, "dnQualifier", "dnQualifier", "dnQualifier"},
    {54, "dmdName", "dmdName", "dmdName"},
    {65, "pseudonym", "pseudonym", "pseudonym"},
    {72, "role", "role", "role"},
};

// The comparison is case-sensitive: "CN" is found, "cn" is not.
const AttrType *FindByName(const char *type)
{
    for (const AttrType &row : kAttrTypes) {
        if (std::strcmp(type, row.output) == 0 || std::strcmp(type, row.second) == 0 ||
            std::strcmp(type, row.longName) == 0)
            return &row;
    }
    return nullptr;
}

const AttrType *FindByArc(uint8_t arc)
{
    for (const AttrType &row : kAttrTypes) {
        if (row.arc == arc)
            return &row;
    }
    return nullptr;
}

// The tests stop at the first mismatch, so a type shorter than four characters is not read past
// its NUL.
bool HasOidPrefix(const char *type)
{
    return (type[0] == 'O' || type[0] == 'o') && (type[1] == 'I' || type[1] == 'i') &&
           (type[2] == 'D' || type[2] == 'd') && type[3] == '.';
}

// The OID node of a DN type, or KV_ERR_PARAM for a type not known here.
KvResult TypeOid(const char *type, BlkBerNodeTag **oid)
{
    if (const AttrType *row = FindByName(type)) {
        // 2.5 packs into one byte, 40 * 2 + 5 = 0x55, and 4 follows as 0x04. The last arc is
        // stored as a single byte too, which holds only for arcs below 128.
        const uint8_t content[3] = {0x55, 0x04, row->arc};
        return KvBerTreeNew(kOid, sizeof(content), content, oid);
    }
    if ((type[0] == 'E' || type[0] == 'e') && type[1] == '\0')
        return KvDerTreeNewOid(kEmailOid, oid);
    if (HasOidPrefix(type) && type[4] != '\0') {
        KvResult rv = KvDerTreeNewOid(type + 4, oid);
        // KvDerTreeNewSubjectSequence skips a pair on KV_ERR_PARAM, so a malformed dotted OID is
        // treated like an unknown type. Lack of memory keeps its own code so that it stops the
        // whole conversion.
        return rv == KV_ERR_NO_MEMORY ? rv : (rv == KV_OK ? KV_OK : KV_ERR_PARAM);
    }
    return KV_ERR_PARAM;
}

// Text of the attribute type of a Name, whatever the length of its OID.
KvResult TypeText(const BlkBerNodeTag *oid, std::string *text)
{
    // Arcs under 2.5.4 without a row fall through to the dotted form; 55 04 29 comes out as
    // "OID.2.5.4.41".
    if (oid->u4Length == 3 && oid->pu1Content[0] == 0x55 && oid->pu1Content[1] == 0x04) {
        if (const AttrType *row = FindByArc(oid->pu1Content[2])) {
            *text = row->output;
            return KV_OK;
        }
    }
    // Room for the dotted text of any content: a byte adds at most four
    // characters (".127"), a longer arc fewer per byte.
    std::vector<char> dotted(4 * static_cast<size_t>(oid->u4Length) + 8);
    if (KvDerOid2Str(oid, dotted.data(), static_cast<uint32_t>(dotted.size())) != KV_OK)
        return KV_ERR_INVALID_DATA;
    // "E" and the "OID." prefix are both forms that TypeOid reads back.
    if (KvStrICmp(dotted.data(), kEmailOid) == 0)
        *text = "E";
    else
        *text = std::string("OID.") + dotted.data();
    return KV_OK;
}

void FreeBlock(char **block)
{
    void *p = *block;
    KvMemFree(&p);
    *block = nullptr;
}

} // namespace

namespace kv {
namespace pki {

// Works in place by writing NULs over "=" and ",". For "CN=a,O=b" the first call gives "CN" and
// "a" and leaves the cursor at "O=b"; the second leaves it NULL. A further call returns
// KV_ERR_INVALID_DATA, the same code as for a rest without "=", and callers use it as the end of
// the loop. The first "=" splits the pair, so "CN=a=b" has the value "a=b".
KvResult ParseName(char **cursor, char **type, char **value, uint32_t *valueLen)
{
    if (cursor == nullptr || *cursor == nullptr || **cursor == '\0' || type == nullptr || value == nullptr ||
        valueLen == nullptr)
        return KV_ERR_INVALID_DATA;
    char *text = *cursor;
    char *equals = std::strchr(text, '=');
    if (equals == nullptr)
        return KV_ERR_INVALID_DATA;
    *equals = '\0';
    char *start = equals + 1;
    char *comma = std::strchr(start, ',');
    *type = text;
    *value = start;
    if (comma == nullptr) {
        *valueLen = static_cast<uint32_t>(std::strlen(start));
        *cursor = nullptr;
    } else {
        *comma = '\0';
        *valueLen = static_cast<uint32_t>(comma - start);
        *cursor = comma + 1;
    }
    return KV_OK;
}

// A NULL out asks for the size alone, and *size is not read in that case. The size counts the NUL:
// "CN" with the value "ab" needs 6 bytes.
KvResult MakeX509Name(const BlkBerNodeTag *typeOid, const BlkBerNodeTag *value, char *out, uint32_t *size)
{
    if (typeOid == nullptr || value == nullptr || size == nullptr)
        return KV_ERR_PARAM;
    if (typeOid->u2Tag != kOid)
        return KV_ERR_INVALID_DATA;
    std::string typeText;
    KvResult rv = TypeText(typeOid, &typeText);
    if (rv != KV_OK)
        return rv;
    const char *type = typeText.c_str();
    uint32_t valueSize = 0;
    rv = KvBerCopySTRING(value, KV_BER_TEXT_UTF8, nullptr, &valueSize);
    if (rv != KV_OK)
        return KV_ERR_INVALID_DATA;
    const uint32_t typeLen = static_cast<uint32_t>(std::strlen(type));
    // Summed in 64 bits so that a huge value length cannot wrap around and pass the size check.
    const uint64_t needed = static_cast<uint64_t>(typeLen) + 1 + valueSize; // "=" and the NUL
    if (needed > 0xFFFFFFFFull)
        return KV_ERR_INVALID_DATA;
    if (out == nullptr) {
        *size = static_cast<uint32_t>(needed);
        return KV_OK;
    }
    if (*size < needed) {
        *size = static_cast<uint32_t>(needed);
        return KV_ERR_BUFFER_TOO_SMALL;
    }
    std::memcpy(out, type, typeLen);
    out[typeLen] = '=';
    uint32_t room = valueSize;
    rv = KvBerCopySTRING(value, KV_BER_TEXT_UTF8, reinterpret_cast<uint8_t *>(out + typeLen + 1), &room);
    if (rv != KV_OK)
        return KV_ERR_INVALID_DATA;
    *size = static_cast<uint32_t>(needed);
    return KV_OK;
}

} // namespace pki
} // namespace kv

extern "C" {

KvResult KvDerTreeNewSubject(const char *szType, uint32_t u4ValueLen, const char *pszValue,
                             BlkBerNodeTag **ppNode)
{
    if (szType == nullptr || ppNode == nullptr || (pszValue == nullptr && u4ValueLen > 0))
        return KV_ERR_PARAM;
    BlkBerNodeTag *oid = nullptr;
    KvResult rv = TypeOid(szType, &oid);
    if (rv != KV_OK)
        return rv;
    BlkBerNodeTag *value = nullptr;
    rv = KvDerTreeNewUtf8(pszValue, u4ValueLen, &value);
    if (rv != KV_OK) {
        KvBerTreeFree(oid);
        return rv;
    }
    BlkBerNodeTag *pair = nullptr;
    // Until the merge succeeds, oid and value are separate nodes to be freed here; afterwards they
    // belong to pair, and freeing pair is enough.
    rv = KvBerTreeMerge(kSequence, oid, value, &pair);
    if (rv != KV_OK) {
        KvBerTreeFree(oid);
        KvBerTreeFree(value);
        return rv;
    }
    // Replaces pair by its new SET parent; on failure pair is still the SEQUENCE and is freed as
    // such.
    rv = KvDerTreeNewParent(kSet, &pair);
    if (rv != KV_OK) {
        KvBerTreeFree(pair);
        return rv;
    }
    *ppNode = pair;
    return KV_OK;
}

KvResult KvDerTreeNewSubjectSequence(const char *pszText, uint32_t u4Len, BlkBerNodeTag **ppNode)
{
    // A length of 0xFFFFFFFF would make u4Len + 1 wrap to 0 in the allocation below.
    if (ppNode == nullptr || (pszText == nullptr && u4Len > 0) || u4Len == 0xFFFFFFFFu)
        return KV_ERR_PARAM;
    void *block = nullptr;
    if (KvMemAlloc(&block, nullptr, u4Len + 1) != KV_OK)
        return KV_ERR_NO_MEMORY;
    char *text = static_cast<char *>(block);
    // ParseName writes into the text it cuts, so it gets a copy and the caller's text stays as it
    // is.
    if (u4Len > 0)
        std::memcpy(text, pszText, u4Len);
    BlkBerNodeTag *name = nullptr;
    KvResult rv = KvDerTreeNewSequence(&name);
    char *cursor = text;
    char *type = nullptr;
    char *value = nullptr;
    uint32_t valueLen = 0;
    // The loop ends when ParseName finds no further pair, which leaves rv at KV_OK; empty text
    // therefore yields a Name without children.
    while (rv == KV_OK && kv::pki::ParseName(&cursor, &type, &value, &valueLen) == KV_OK) {
        BlkBerNodeTag *rdn = nullptr;
        // Kept apart from rv, since a skipped type must not end the loop or become the result.
        const KvResult made =
            KvDerTreeNewSubject(type, static_cast<uint32_t>(std::strlen(value)), value, &rdn);
        if (made == KV_ERR_PARAM)
            continue; // a type not known here is left out
        rv = made;
        // Once added, rdn is owned by name; if adding fails it is still separate and has to be
        // freed here.
        if (rv == KV_OK && (rv = KvBerTreeAddChild(name, rdn)) != KV_OK)
            KvBerTreeFree(rdn);
    }
    FreeBlock(&text);
    if (rv != KV_OK) {
        KvBerTreeFree(name);
        return rv;
    }
    *ppNode = name;
    return KV_OK;
}

KvResult KvDerTreeGetDnFromSubject(const BlkBerNodeTag *pNode, char *szOut, uint32_t *pu4Size)
{
    if (pNode == nullptr || pu4Size == nullptr)
        return KV_ERR_PARAM;
    // A Name without children is refused here, although KvDerTreeNewSubjectSequence builds one
    // from empty text.
    if (pNode->u2Tag != kSequence || pNode->pChild == nullptr)
        return KV_ERR_INVALID_DATA;
    BlkArrayTag *text = nullptr;
    KvResult rv = KvArrayInit(&text);
    if (rv != KV_OK)
        return rv;
    char *work = nullptr;
    uint32_t workSize = 0;
    rv = KvMemRealloc(reinterpret_cast<void **>(&work), &workSize, kWorkSize);
    bool first = true;
    for (const BlkBerNodeTag *rdn = pNode->pChild; rv == KV_OK && rdn != nullptr; rdn = rdn->pNext) {
        if (rdn->u2Tag != kSet || rdn->pChild == nullptr) {
            rv = KV_ERR_INVALID_DATA;
            break;
        }
        // A SET may hold several attributes. They are joined by "," just like separate SETs, so
        // the text does not show which ones shared a SET.
        for (const BlkBerNodeTag *pair = rdn->pChild; rv == KV_OK && pair != nullptr; pair = pair->pNext) {
            BlkBerNodeTag *parts[2] = {nullptr, nullptr};
            uint32_t count = 2;
            if (pair->u2Tag != kSequence) {
                rv = KV_ERR_INVALID_DATA;
                break;
            }
            rv = KvBerTreeGetChildren(pair, parts, &count);
            if (rv == KV_OK && count != 2)
                rv = KV_ERR_INVALID_DATA;
            if (rv != KV_OK)
                break;
            // MakeX509Name overwrites its size argument with the length used or needed, so it gets
            // a copy and workSize keeps the real capacity.
            uint32_t size = workSize;
            rv = kv::pki::MakeX509Name(parts[0], parts[1], work, &size);
            // size now holds the length needed, so one larger block and a second try are enough,
            // and later pairs reuse that block.
            if (rv == KV_ERR_BUFFER_TOO_SMALL) {
                rv = KvMemRealloc(reinterpret_cast<void **>(&work), &workSize, size);
                if (rv == KV_OK)
                    rv = kv::pki::MakeX509Name(parts[0], parts[1], work, &size);
            }
            if (rv == KV_OK && !first)
                rv = KvArrayAppend(text, ",", 1);
            // The NUL counted in size is left out, or it would end the joined text after the first
            // pair.
            if (rv == KV_OK)
                rv = KvArrayAppend(text, work, size - 1);
            first = false;
        }
    }
    // The one NUL for the whole text, counted in the size returned: "CN=a,O=b" gives 9 bytes.
    if (rv == KV_OK)
        rv = KvArrayAppend(text, "", 1);
    if (rv == KV_OK)
        rv = KvGetReturnData(KvArrayGetData(text), KvArrayGetSize(text), szOut, pu4Size);
    // Failures inside the loops end here as well, so the work buffer and the array are released on
    // success and on error alike.
    FreeBlock(&work);
    KvArrayReleaseEx(&text);
    return rv;
}

} // extern "C"
