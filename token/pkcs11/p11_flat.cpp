// The flat form of an attribute list, in which token objects travel to and
// from the token: records {u32 type, u32 length, value} without header or
// count, numbers little-endian, number-valued attributes in 4 bytes.
#include "kvpkcs11.h"

#include <string.h>

namespace {

// Converts between an object's attribute list and one contiguous buffer. Writing measures all
// records first and then fills a single block of that size; reading checks each record against the
// bytes left before it adds the attribute to a new object. Both directions hand over a result only
// on success, and the caller then holds it.
constexpr uint64_t kRecordHeader = 8;

// Lowest byte first whatever the host's order: 0x0102 is stored as 02 01 00 00.
void PutU32(uint8_t *p, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = uint8_t(v >> (8 * i));
}

uint32_t GetU32(const uint8_t *p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

} // namespace

CK_RV list_to_flat(const P11Object *object, uint8_t **buffer, CK_ULONG *size)
{
    if (!object || !buffer || !size)
        return CKR_FUNCTION_FAILED;
    *buffer = nullptr;
    *size = 0;
    // A number takes 8 + 4 = 12 bytes and a 5-byte value 8 + 5 = 13, so an object with both needs
    // 25.
    uint64_t total = 0;
    for (const P11ObjectList *node = object->first; node; node = node->next) {
        const P11Attribute *a = static_cast<const P11Attribute *>(node->item);
        CK_ULONG number = 0;
        if (attr_is_number(a->type) && !attr_ulong(a, &number))
            return CKR_ATTRIBUTE_VALUE_INVALID;
        total += kRecordHeader + (attr_is_number(a->type) ? 4 : a->length);
        // Tested at every step, so the 64-bit sum cannot wrap and the total fits the allocator's
        // 32-bit size.
        if (a->length > 0xFFFFFFFFull || total > 0x7FFFFFFFull)
            return CKR_ATTRIBUTE_VALUE_INVALID;
    }
    if (total == 0)
        return CKR_HOST_MEMORY;
    void *block = nullptr;
    if (KvMemAlloc(&block, nullptr, uint32_t(total)) != KV_OK)
        return CKR_HOST_MEMORY;
    uint8_t *p = static_cast<uint8_t *>(block);
    for (const P11ObjectList *node = object->first; node; node = node->next) {
        const P11Attribute *a = static_cast<const P11Attribute *>(node->item);
        PutU32(p, uint32_t(a->type));
        if (attr_is_number(a->type)) {
            CK_ULONG number = 0;
            // The result needs no test: the measuring pass has already refused any number that
            // cannot be read.
            attr_ulong(a, &number);
            PutU32(p + 4, 4);
            PutU32(p + 8, uint32_t(number));
            p += kRecordHeader + 4;
        } else {
            PutU32(p + 4, uint32_t(a->length));
            if (a->length)
                memcpy(p + kRecordHeader, a->value, a->length);
            p += kRecordHeader + a->length;
        }
    }
    *buffer = static_cast<uint8_t *>(block);
    *size = CK_ULONG(total);
    return CKR_OK;
}

CK_RV flat_to_list(const uint8_t *buffer, CK_ULONG size, P11Object **out)
{
    if (!out || (size && !buffer))
        return CKR_FUNCTION_FAILED;
    *out = nullptr;
    P11Object *object = object_new();
    if (!object)
        return CKR_HOST_MEMORY;
    uint64_t at = 0, end = size;
    CK_RV rv = CKR_OK;
    // Position never passes the end, so the subtraction cannot wrap; fewer than 8 bytes left
    // cannot hold another header.
    while (rv == CKR_OK && end - at >= kRecordHeader) {
        uint32_t type = GetU32(buffer + at);
        uint64_t length = GetU32(buffer + at + 4);
        at += kRecordHeader;
        // Compared with what is left rather than added first: a record claiming 100 bytes with 20
        // remaining is refused before its value is touched.
        if (length > end - at) {
            rv = CKR_ATTRIBUTE_VALUE_INVALID;
            break;
        }
        const uint8_t *value = buffer + at;
        at += length;
        if (attr_is_number(type)) {
            // Numbers are 4 bytes (8 from a writer with 64-bit values);
            // any other length would be read past its record.
            CK_ULONG number = 0;
            if (length == 4) {
                number = GetU32(value);
            } else if (length == 8) {
                uint64_t v = uint64_t(GetU32(value)) | uint64_t(GetU32(value + 4)) << 32;
                number = CK_ULONG(v);
            } else {
                rv = CKR_ATTRIBUTE_VALUE_INVALID;
                break;
            }
            rv = attr_put_ulong(object, type, number);
        } else {
            rv = attr_put_value(object, type, value, CK_ULONG(length));
        }
    }
    if (rv == CKR_OK && at != end)
        rv = CKR_ATTRIBUTE_VALUE_INVALID; // 1 to 7 stray bytes
    // Attributes read before the bad record are freed with the object, so no partial list gets
    // out.
    if (rv != CKR_OK) {
        attr_list_free(object);
        return rv;
    }
    *out = object;
    return CKR_OK;
}
