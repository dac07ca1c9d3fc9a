// Attribute lists: the linked list, attributes in one heap block each, the
// known attribute types, class and type of templates and lists, and sizes.
// What callers read of an object is in p11_attribute_view.cpp.
#include "kvpkcs11.h"

#include <string.h>

#include <new>

namespace {

// The standard attribute types the provider knows; vendor types
// (0x80000000 and above) and the SM2 attributes of the vendor block too.
const CK_ATTRIBUTE_TYPE kKnownTypes[] = {
    CKA_CLASS,
    CKA_TOKEN,
    CKA_PRIVATE,
    CKA_LABEL,
    CKA_APPLICATION,
    CKA_VALUE,
    CKA_OBJECT_ID,
    CKA_CERTIFICATE_TYPE,
    CKA_ISSUER,
    CKA_SERIAL_NUMBER,
    CKA_KEY_TYPE,
    CKA_SUBJECT,
    CKA_ID,
    CKA_SENSITIVE,
    CKA_ENCRYPT,
    CKA_DECRYPT,
    CKA_WRAP,
    CKA_UNWRAP,
    CKA_SIGN,
    CKA_SIGN_RECOVER,
    CKA_VERIFY,
    CKA_VERIFY_RECOVER,
    CKA_DERIVE,
    CKA_START_DATE,
    CKA_END_DATE,
    CKA_MODULUS,
    CKA_MODULUS_BITS,
    CKA_PUBLIC_EXPONENT,
    CKA_PRIVATE_EXPONENT,
    CKA_PRIME_1,
    CKA_PRIME_2,
    CKA_EXPONENT_1,
    CKA_EXPONENT_2,
    CKA_COEFFICIENT,
    CKA_PRIME,
    CKA_SUBPRIME,
    CKA_BASE,
    CKA_VALUE_BITS,
    CKA_VALUE_LEN,
    CKA_EXTRACTABLE,
    CKA_LOCAL,
    CKA_NEVER_EXTRACTABLE,
    CKA_ALWAYS_SENSITIVE,
    CKA_MODIFIABLE,
    CKA_EC_PARAMS,
    CKA_EC_POINT,
    CKA_ALWAYS_AUTHENTICATE,
};

// The attributes held as numbers (written as 4 bytes in the flat form).
const CK_ATTRIBUTE_TYPE kNumberTypes[] = {
    CKA_CLASS,         CKA_CERTIFICATE_TYPE, CKA_KEY_TYPE,  CKA_MODULUS_BITS,      CKA_PRIME_BITS,
    CKA_SUBPRIME_BITS, CKA_VALUE_BITS,       CKA_VALUE_LEN, CKA_KEY_GEN_MECHANISM, CKA_HW_FEATURE_TYPE,
};

// Attributes are at most this long: the block must fit the base library's
// allocator with its header.
constexpr CK_ULONG kMaxValueLength = 0x7FFFFFFFul;

const P11Attribute *ItemAttribute(const P11ObjectList *node)
{
    return static_cast<const P11Attribute *>(node->item);
}

// Lengths are compared first, so memcmp stays within both values; an empty value, whose pointer
// may be null, never reaches it.
bool SameValue(const P11Attribute *a, const void *value, CK_ULONG length)
{
    return a->length == length && (length == 0 || memcmp(a->value, value, length) == 0);
}

} // namespace

// An item must begin with its 64-bit key, as only its first eight bytes are read. memcpy makes no
// demand on the item's alignment. The result is a three-way comparison and not a difference, which
// could overflow an int.
int list_compare_u64(const void *key, const void *item)
{
    uint64_t k = *static_cast<const uint64_t *>(key), v = 0;
    memcpy(&v, item, sizeof(v));
    return k == v ? 0 : k < v ? -1 : 1;
}

// A linear search from the given node onwards, which returns the first match. The list need not be
// sorted, since only a result of 0 is looked at.
P11ObjectList *list_find(P11ObjectList *first, const void *key, P11ListCompare compare)
{
    if (!key || !compare)
        return nullptr;
    for (P11ObjectList *node = first; node; node = node->next)
        if (compare(key, node->item) == 0)
            return node;
    return nullptr;
}

// Returns the list's first node, which may be the new one, so callers must store the result. Null
// means no memory: the list is then unchanged and the item still belongs to the caller.
P11ObjectList *list_insert(P11ObjectList *first, void *item, P11ListCompare compare)
{
    P11ObjectList *node = new (std::nothrow) P11ObjectList{nullptr, nullptr, item};
    if (!node)
        return nullptr;
    // Without a compare function the item goes to the front. With one, the item itself is passed
    // as the key, so it has to start with what the function reads as a key.
    if (!compare || !first || compare(item, first->item) < 0) {
        node->next = first;
        if (first)
            first->prev = node;
        return node;
    }
    // After every item that compares less or equal: equal keys keep arrival order.
    P11ObjectList *after = first;
    // Stops before the first greater item: adding 3 to 1, 3, 5 moves on to the 3 and links the new
    // node between it and the 5.
    while (after->next && compare(item, after->next->item) >= 0)
        after = after->next;
    node->prev = after;
    node->next = after->next;
    if (after->next)
        after->next->prev = node;
    after->next = node;
    return first;
}

// Returns the first node of what remains, or null when nothing does. Any node of the list may be
// given, and the caller must replace its stored first pointer with the result.
P11ObjectList *list_unlink(P11ObjectList *node, P11ItemFree destroy)
{
    if (!node)
        return nullptr;
    if (node->prev)
        node->prev->next = node->next;
    if (node->next)
        node->next->prev = node->prev;
    // The neighbours are already joined, so walking back from either one ends at the true first
    // node. Removing A from A, B, C starts and ends at B; removing C starts at B and goes back to
    // A.
    P11ObjectList *first = node->prev ? node->prev : node->next;
    while (first && first->prev)
        first = first->prev;
    // Without a destroy function the item survives and passes to the caller, which attr_merge
    // relies on.
    if (destroy)
        destroy(node->item);
    delete node;
    return first;
}

void list_free(P11ObjectList *first, P11ItemFree destroy)
{
    while (first) {
        // The successor is read before the node is deleted. The back links are not kept up, as the
        // whole list goes.
        P11ObjectList *next = first->next;
        if (destroy)
            destroy(first->item);
        delete first;
        first = next;
    }
}

bool attr_is_number(CK_ATTRIBUTE_TYPE type)
{
    for (CK_ATTRIBUTE_TYPE t : kNumberTypes)
        if (t == type)
            return true;
    // The SM2 type comes from the vendor block and so cannot stand in the constant table.
    return type == g_p11Vendor.CKA_SM2_KEY_BITS;
}

bool attr_known_type(CK_ATTRIBUTE_TYPE type)
{
    // Vendor types pass without a lookup. The SM2 comparisons below matter only where the vendor
    // block gives those attributes numbers under this limit.
    if (type >= CKA_VENDOR_DEFINED)
        return true;
    for (CK_ATTRIBUTE_TYPE t : kKnownTypes)
        if (t == type)
            return true;
    const P11VendorConstants &v = g_p11Vendor;
    return type == v.CKA_SM2_PARAMS || type == v.CKA_SM2_X || type == v.CKA_SM2_Y ||
           type == v.CKA_SM2_PRIVATE_VALUE || type == v.CKA_SM2_KEY_BITS;
}

// Copies the value into the same block, directly behind the header, so one free releases both and
// the value pointer must never be freed on its own. Null covers bad arguments as well as lack of
// memory.
P11Attribute *attr_new(CK_ATTRIBUTE_TYPE type, const void *value, CK_ULONG length)
{
    // The limit also keeps header plus length within the 32-bit size passed to the allocator.
    if (length > kMaxValueLength || (length && !value))
        return nullptr;
    void *block = nullptr;
    if (KvMemAlloc(&block, nullptr, uint32_t(sizeof(P11Attribute) + length)) != KV_OK)
        return nullptr;
    P11Attribute *a = static_cast<P11Attribute *>(block);
    a->type = type;
    a->length = length;
    // An empty value gets a null pointer, so readers must check the length before they dereference
    // it.
    a->value = length ? reinterpret_cast<uint8_t *>(a + 1) : nullptr;
    if (length)
        memcpy(a->value, value, length);
    return a;
}

// Takes void * so that it can serve as the lists' destroy function. Header and value are wiped
// together, as the value may be key material, and the size is worked out from the length before
// the wipe clears it.
void attr_free(void *attribute)
{
    if (!attribute)
        return;
    P11Attribute *a = static_cast<P11Attribute *>(attribute);
    KvMemSafeClear(a, uint32_t(sizeof(P11Attribute) + a->length));
    KvMemFree(&attribute);
}

// The result is an empty list, or null without memory; attr_list_free or attr_merge disposes of
// it.
P11Object *object_new(void) { return new (std::nothrow) P11Object{nullptr}; }

// The result points into the object and stays its property. It becomes invalid once an attr_put of
// the same type replaces the attribute.
P11Attribute *attr_find(const P11Object *object, CK_ATTRIBUTE_TYPE type)
{
    if (!object)
        return nullptr;
    // The type is widened first because list_compare_u64 reads eight bytes from the key.
    uint64_t key = type;
    P11ObjectList *node = list_find(object->first, &key, list_compare_u64);
    return node ? static_cast<P11Attribute *>(node->item) : nullptr;
}

// Takes over the attribute in every case: it ends up in the object or is freed, so the caller must
// not use it after a failure. The old attribute of the same type is removed first, which keeps
// each type to one entry.
CK_RV attr_put(P11Object *object, P11Attribute *attribute)
{
    if (!object || !attribute) {
        attr_free(attribute);
        return CKR_FUNCTION_FAILED;
    }
    uint64_t key = attribute->type;
    if (P11ObjectList *old = list_find(object->first, &key, list_compare_u64))
        object->first = list_unlink(old, attr_free);
    // New attributes go to the front; lookup is by type, so order carries no meaning.
    P11ObjectList *first = list_insert(object->first, attribute, nullptr);
    if (!first) {
        attr_free(attribute);
        return CKR_HOST_MEMORY;
    }
    object->first = first;
    return CKR_OK;
}

CK_RV attr_put_value(P11Object *object, CK_ATTRIBUTE_TYPE type, const void *value, CK_ULONG length)
{
    P11Attribute *a = attr_new(type, value, length);
    return a ? attr_put(object, a) : CKR_HOST_MEMORY;
}

CK_RV attr_put_bool(P11Object *object, CK_ATTRIBUTE_TYPE type, bool value)
{
    CK_BBOOL b = value ? 1 : 0;
    return attr_put_value(object, type, &b, 1);
}

CK_RV attr_put_ulong(P11Object *object, CK_ATTRIBUTE_TYPE type, CK_ULONG value)
{
    return attr_put_value(object, type, &value, sizeof(value));
}

// Stops at the first bad entry and leaves the earlier ones in the object, so a caller that fails
// has to discard or repair it. If a type occurs twice, the later entry replaces the earlier.
CK_RV attr_add_template(P11Object *object, const CK_ATTRIBUTE *entries, CK_ULONG count)
{
    if (!object || (count && !entries))
        return CKR_FUNCTION_FAILED;
    for (CK_ULONG i = 0; i < count; ++i) {
        if (!attr_known_type(entries[i].type))
            return CKR_ATTRIBUTE_TYPE_INVALID;
        // A length without its value cannot be copied.
        if (entries[i].ulValueLen && !entries[i].pValue)
            return CKR_ATTRIBUTE_VALUE_INVALID;
        CK_RV rv = attr_put_value(object, entries[i].type, entries[i].pValue, entries[i].ulValueLen);
        if (rv != CKR_OK)
            return rv;
    }
    return CKR_OK;
}

// Copies each value into a block of its own and replaces types the destination already has. Its
// other attributes stay, and so does whatever was copied before a failure.
CK_RV attr_list_copy(P11Object *destination, const P11Object *source)
{
    if (!destination || !source)
        return CKR_FUNCTION_FAILED;
    for (const P11ObjectList *node = source->first; node; node = node->next) {
        const P11Attribute *a = ItemAttribute(node);
        CK_RV rv = attr_put_value(destination, a->type, a->value, a->length);
        if (rv != CKR_OK)
            return rv;
    }
    return CKR_OK;
}

// Moves the attributes without copying them, the source's value winning over the destination's.
// The source object is deleted even if a put fails, but with a null argument nothing is consumed.
CK_RV attr_merge(P11Object *destination, P11Object *source)
{
    if (!destination || !source)
        return CKR_FUNCTION_FAILED;
    CK_RV rv = CKR_OK;
    while (source->first) {
        P11Attribute *a = static_cast<P11Attribute *>(source->first->item);
        source->first = list_unlink(source->first, nullptr);
        CK_RV put = attr_put(destination, a);
        // The loop goes on after a failure so that the source is emptied before its deletion; the
        // last error is reported.
        if (put != CKR_OK)
            rv = put;
    }
    delete source;
    return rv;
}

// Leaves in the object only what differs from the reference or is missing there. Both length and
// bytes must agree, so the same number stored in 4 and in 8 bytes counts as different.
void attr_remove_equal(const P11Object *reference, P11Object *object)
{
    if (!reference || !object)
        return;
    P11ObjectList *node = object->first;
    while (node) {
        // Fetched before the node may be unlinked and deleted below.
        P11ObjectList *next = node->next;
        const P11Attribute *a = ItemAttribute(node);
        const P11Attribute *same = attr_find(reference, a->type);
        if (same && SameValue(same, a->value, a->length))
            object->first = list_unlink(node, attr_free);
        node = next;
    }
}

// Accepts both widths a number may be stored in, whatever the size of CK_ULONG. For any other
// length the output is left alone, and attr_class_and_type depends on that.
bool attr_ulong(const P11Attribute *attribute, CK_ULONG *value)
{
    if (!attribute)
        return false;
    if (attribute->length == 8) {
        uint64_t v;
        memcpy(&v, attribute->value, 8);
        *value = CK_ULONG(v);
        return true;
    }
    if (attribute->length == 4) {
        uint32_t v;
        memcpy(&v, attribute->value, 4);
        *value = v;
        return true;
    }
    return false;
}

bool attr_class_and_type(const P11Object *object, CK_ULONG *cls, CK_ULONG *subtype)
{
    CK_ULONG c = 0, s = 0;
    if (!attr_ulong(attr_find(object, CKA_CLASS), &c))
        return false;
    // A certificate type takes precedence over a key type. If neither can be read, the subtype
    // stays 0 and the call still succeeds, since only the class is required.
    if (!attr_ulong(attr_find(object, CKA_CERTIFICATE_TYPE), &s))
        attr_ulong(attr_find(object, CKA_KEY_TYPE), &s);
    *cls = c;
    *subtype = s;
    return true;
}

namespace {

// The class and subtype entries of a template; the last one of each wins.
void ScanTemplate(const CK_ATTRIBUTE *entries, CK_ULONG count, CK_ULONG *cls, CK_ULONG *subtype)
{
    *cls = 0xFFFFFFFFul;
    *subtype = 0xFFFFFFFFul;
    for (CK_ULONG i = 0; i < count; ++i) {
        const CK_ATTRIBUTE &e = entries[i];
        if (e.type != CKA_CLASS && e.type != CKA_CERTIFICATE_TYPE && e.type != CKA_KEY_TYPE)
            continue;
        CK_ULONG value = 0;
        // The native width is tried first; the 4-byte form matters where CK_ULONG has 8 bytes.
        if (e.pValue && e.ulValueLen == sizeof(CK_ULONG))
            memcpy(&value, e.pValue, sizeof(value));
        else if (e.pValue && e.ulValueLen == 4) {
            uint32_t v;
            memcpy(&v, e.pValue, 4);
            value = v;
        } else {
            value = 0xFFFFFFFEul; // malformed: matches no class or type
        }
        (e.type == CKA_CLASS ? *cls : *subtype) = value;
    }
}

} // namespace

// For templates that create something: the class is required, and the subtype too, except that a
// certificate defaults to X.509 and a data object may go without, keeping 0xFFFFFFFF.
CK_RV template_class_and_type(const CK_ATTRIBUTE *entries, CK_ULONG count, CK_ULONG *cls, CK_ULONG *subtype)
{
    *cls = 0xFFFFFFFFul;
    *subtype = 0xFFFFFFFFul;
    if (count == 0 || !entries)
        return CKR_TEMPLATE_INCOMPLETE;
    ScanTemplate(entries, count, cls, subtype);
    if (*cls == 0xFFFFFFFFul)
        return CKR_TEMPLATE_INCOMPLETE;
    if (*subtype == 0xFFFFFFFFul) {
        if (*cls == CKO_CERTIFICATE)
            *subtype = CKC_X_509;
        else if (*cls != CKO_DATA)
            return CKR_TEMPLATE_INCOMPLETE;
    }
    return CKR_OK;
}

void search_class_and_type(const CK_ATTRIBUTE *entries, CK_ULONG count, CK_ULONG *cls, CK_ULONG *subtype)
{
    if (count == 0 || !entries) {
        *cls = 0xFFFFFFFFul;
        *subtype = 0xFFFFFFFFul;
        return;
    }
    ScanTemplate(entries, count, cls, subtype);
    if (*cls == CKO_CERTIFICATE && *subtype == 0xFFFFFFFFul)
        *subtype = CKC_X_509;
}

// Each attribute counts its value plus 24 bytes, even when the value is empty: values of 1 and 8
// bytes give 25 + 32 = 57. A null object gives 0.
CK_ULONG attr_list_size(const P11Object *object)
{
    CK_ULONG size = 0;
    for (const P11ObjectList *node = object ? object->first : nullptr; node; node = node->next)
        size += ItemAttribute(node)->length + 24;
    return size;
}

// Returns the stored byte as it is, so true may be something other than 1 and callers should test
// against 0. A missing or empty attribute reads as 0.
uint8_t attr_bool(const P11Object *object, CK_ATTRIBUTE_TYPE type)
{
    const P11Attribute *a = attr_find(object, type);
    return a && a->length ? a->value[0] : 0;
}

bool object_is_token(const P11Object *object) { return attr_bool(object, CKA_TOKEN) != 0; }

bool object_is_private(const P11Object *object) { return attr_bool(object, CKA_PRIVATE) != 0; }

// Does not use attr_bool, which would turn a missing attribute into false. Here missing means
// true, while a present but empty value means false.
bool object_is_modifiable(const P11Object *object)
{
    const P11Attribute *a = attr_find(object, CKA_MODIFIABLE);
    return !a || (a->length && a->value[0]);
}

// Frees the object along with its list, wiping each attribute on the way; pointers obtained from
// attr_find are invalid afterwards.
void attr_list_free(P11Object *object)
{
    if (!object)
        return;
    list_free(object->first, attr_free);
    delete object;
}
