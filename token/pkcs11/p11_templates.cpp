// Objects from templates: defaults, per-attribute validators and the
// completeness check by class, the common attribute rule, and the data and
// certificate rows. The key rows are in p11_key_rules.cpp.
#include "kvpkcs11.h"

#include <string.h>

namespace {

// The kinds are bit flags, so one mask can name several of them.
bool KindIn(uint32_t kind, uint32_t mask) { return (kind & mask) != 0; }

bool IsKeyClass(CK_ULONG cls)
{
    return cls == CKO_PUBLIC_KEY || cls == CKO_PRIVATE_KEY || cls == CKO_SECRET_KEY;
}

// Lets an application change these three attributes in any kind of operation, a copy included.
// They must be let through here because the common rule has no row for CKA_APPLICATION or
// CKA_OBJECT_ID and would answer CKR_TEMPLATE_INCONSISTENT.
CK_RV DataValidate(const P11Attribute *a, uint32_t kind)
{
    if (a->type == CKA_APPLICATION || a->type == CKA_VALUE || a->type == CKA_OBJECT_ID)
        return CKR_OK;
    return attr_common_rule(a, kind);
}

// The rule every certificate type shares.
CK_RV CertificateGeneral(const P11Attribute *a, uint32_t kind)
{
    if (a->type != CKA_CERTIFICATE_TYPE)
        return attr_common_rule(a, kind);
    if (kind != P11_KIND_CREATE)
        return CKR_ATTRIBUTE_READ_ONLY;
    CK_ULONG type = 0;
    // A value that can't be read as a CK_ULONG is refused like a wrong one. CKC_X_509 is 0 and
    // vendor types start at 0x80000000, so a type of 1 is refused and 0x80000001 passes.
    if (!attr_ulong(a, &type) || (type != CKC_X_509 && type < CKC_VENDOR_DEFINED))
        return CKR_ATTRIBUTE_VALUE_INVALID;
    return CKR_OK;
}

CK_RV X509Validate(const P11Attribute *a, uint32_t kind)
{
    // This test must come before CertificateGeneral, whose common rule accepts CKA_VALUE in every
    // kind and would let a copy carry other certificate bytes.
    if (a->type == CKA_VALUE || a->type == CKA_SUBJECT)
        return kind == P11_KIND_CREATE ? CKR_OK : CKR_ATTRIBUTE_READ_ONLY;
    if (a->type == CKA_ISSUER || a->type == CKA_SERIAL_NUMBER || a->type == CKA_ID)
        return CKR_OK;
    return CertificateGeneral(a, kind);
}

} // namespace

// Last resort of the data and certificate validators: it judges the attributes they have no row
// for, by type and kind alone and never by value.
CK_RV attr_common_rule(const P11Attribute *attribute, uint32_t kind)
{
    if (!attribute)
        return CKR_FUNCTION_FAILED;
    switch (attribute->type) {
    case CKA_CLASS:
        // P11_KIND_COPY is left out, so a copy can't change its class.
        return KindIn(kind, P11_KIND_CREATE | P11_KIND_GENERATE | P11_KIND_OTHER | P11_KIND_UNWRAP)
                   ? CKR_OK
                   : CKR_ATTRIBUTE_READ_ONLY;
    case CKA_TOKEN:
    case CKA_PRIVATE:
    case CKA_MODIFIABLE:
        return KindIn(kind,
                      P11_KIND_COPY | P11_KIND_CREATE | P11_KIND_GENERATE | P11_KIND_OTHER | P11_KIND_UNWRAP)
                   ? CKR_OK
                   : CKR_ATTRIBUTE_READ_ONLY;
    case CKA_LABEL:
    case CKA_VALUE:
        return CKR_OK;
    default:
        // Standard attributes without a row are refused, while vendor-defined ones, from
        // 0x80000000 up, pass unexamined.
        return attribute->type >= CKA_VENDOR_DEFINED ? CKR_OK : CKR_TEMPLATE_INCONSISTENT;
    }
}

// Puts the attributes every object starts with, then those of its class. The first failure ends
// the work and leaves the object partly filled, so the caller must free it.
CK_RV object_defaults(P11Object *object, CK_ULONG cls, CK_ULONG subtype, uint32_t kind)
{
    CK_RV rv = attr_put_bool(object, CKA_TOKEN, false);
    if (rv == CKR_OK)
        rv = attr_put_bool(object, CKA_PRIVATE, false);
    if (rv == CKR_OK)
        rv = attr_put_bool(object, CKA_MODIFIABLE, true);
    if (rv == CKR_OK)
        rv = attr_put_value(object, CKA_LABEL, nullptr, 0);
    if (rv != CKR_OK)
        return rv;
    switch (cls) {
    case CKO_DATA:
        rv = attr_put_ulong(object, CKA_CLASS, CKO_DATA);
        if (rv == CKR_OK)
            rv = attr_put_value(object, CKA_APPLICATION, nullptr, 0);
        if (rv == CKR_OK)
            rv = attr_put_value(object, CKA_VALUE, nullptr, 0);
        return rv;
    case CKO_CERTIFICATE:
        // Other certificate types keep just the four common defaults.
        if (subtype != CKC_X_509)
            return CKR_OK;
        // CKA_SUBJECT and CKA_VALUE get no default here; template_complete demands them instead.
        rv = attr_put_value(object, CKA_ID, nullptr, 0);
        if (rv == CKR_OK)
            rv = attr_put_value(object, CKA_ISSUER, nullptr, 0);
        if (rv == CKR_OK)
            rv = attr_put_value(object, CKA_SERIAL_NUMBER, nullptr, 0);
        if (rv == CKR_OK)
            rv = attr_put_ulong(object, CKA_CERTIFICATE_TYPE, CKC_X_509);
        return rv;
    // These classes get defaults but still can't be built by object_from_template, since
    // attr_validate and template_complete both answer CKR_ATTRIBUTE_VALUE_INVALID for them.
    case CKO_HW_FEATURE:
    case CKO_DOMAIN_PARAMETERS:
    case CKO_VENDOR_DEFINED:
        return CKR_OK;
    default:
        return IsKeyClass(cls) ? key_defaults(object, cls, subtype, kind) : CKR_ATTRIBUTE_VALUE_INVALID;
    }
}

// Judges each attribute by the rules of the class and returns the first refusal. The class is
// tested before the walk, so an unsupported one fails even with an empty list.
CK_RV attr_validate(P11Object *object, CK_ULONG cls, CK_ULONG subtype, uint32_t kind)
{
    if (!object)
        return CKR_FUNCTION_FAILED;
    if (cls != CKO_DATA && cls != CKO_CERTIFICATE && !IsKeyClass(cls))
        return CKR_ATTRIBUTE_VALUE_INVALID;
    // A key validator may add an attribute at the front; the walk goes on
    // from the node after the one it judged.
    for (P11ObjectList *node = object->first; node;) {
        P11ObjectList *next = node->next;
        P11Attribute *a = static_cast<P11Attribute *>(node->item);
        CK_RV rv = cls == CKO_DATA ? DataValidate(a, kind)
                   : cls == CKO_CERTIFICATE
                       ? (subtype == CKC_X_509 ? X509Validate(a, kind) : CertificateGeneral(a, kind))
                       : key_validate(object, a, cls, subtype, kind);
        if (rv != CKR_OK)
            return rv;
        node = next;
    }
    return CKR_OK;
}

// Looks only at the list it is handed: object_from_template passes the bare template, so defaults
// don't count, while object_copy_with_template passes the merged copy.
CK_RV template_complete(const P11Object *object, CK_ULONG cls, CK_ULONG subtype, uint32_t kind)
{
    switch (cls) {
    case CKO_DATA:
        break;
    case CKO_CERTIFICATE:
        if (subtype == CKC_X_509 && (!attr_find(object, CKA_SUBJECT) || !attr_find(object, CKA_VALUE)))
            return CKR_TEMPLATE_INCOMPLETE;
        break;
    default:
        return IsKeyClass(cls) ? key_complete(object, cls, subtype, kind) : CKR_ATTRIBUTE_VALUE_INVALID;
    }
    if (kind == P11_KIND_CREATE && !attr_find(object, CKA_CLASS))
        return CKR_TEMPLATE_INCOMPLETE;
    return CKR_OK;
}

// Keeps the defaults in one list and the caller's entries in another, so that the entries are
// judged alone before the two are merged.
CK_RV object_from_template(const CK_ATTRIBUTE *entries, CK_ULONG count, uint32_t kind, CK_ULONG cls,
                           CK_ULONG subtype, P11Object **out)
{
    if (!out)
        return CKR_FUNCTION_FAILED;
    *out = nullptr;
    P11Object *object = object_new();
    P11Object *given = object_new();
    CK_RV rv = object && given ? CKR_OK : CKR_HOST_MEMORY;
    if (rv == CKR_OK)
        rv = object_defaults(object, cls, subtype, kind);
    if (rv == CKR_OK)
        rv = attr_add_template(given, entries, count);
    // Unwrap templates skip the per-attribute rules but must still pass template_complete.
    if (rv == CKR_OK && kind != P11_KIND_UNWRAP)
        rv = attr_validate(given, cls, subtype, kind);
    if (rv == CKR_OK)
        rv = template_complete(given, cls, subtype, kind);
    if (rv == CKR_OK) {
        // The merge counts as taking over the given list whatever it returns; clearing the pointer
        // keeps the failure path from freeing it a second time.
        rv = attr_merge(object, given);
        given = nullptr;
    }
    if (rv != CKR_OK) {
        attr_list_free(object);
        attr_list_free(given);
        return rv;
    }
    *out = object;
    return CKR_OK;
}

CK_RV object_copy_with_template(const CK_ATTRIBUTE *entries, CK_ULONG count, const P11Object *source,
                                P11Object **out)
{
    // A null entries pointer is fine with a count of 0. When this check fails, *out is left as it
    // was.
    if (!out || !source || (count && !entries))
        return CKR_FUNCTION_FAILED;
    *out = nullptr;
    P11Object *copy = object_new();
    P11Object *given = object_new();
    CK_RV rv = copy && given ? CKR_OK : CKR_HOST_MEMORY;
    if (rv == CKR_OK)
        rv = attr_list_copy(copy, source);
    if (rv == CKR_OK)
        rv = attr_add_template(given, entries, count);
    CK_ULONG cls = 0, subtype = 0;
    if (rv == CKR_OK) {
        // Entries that repeat the source's values change nothing.
        attr_remove_equal(copy, given);
        // Class and subtype come from the copied object, not from the caller, and they select the
        // rules for the entries that remain.
        if (!attr_class_and_type(copy, &cls, &subtype))
            rv = CKR_TEMPLATE_INCONSISTENT;
    }
    // Only entries that differ get here: an X.509 copy may repeat its CKA_VALUE, but another value
    // gives CKR_ATTRIBUTE_READ_ONLY.
    if (rv == CKR_OK)
        rv = attr_validate(given, cls, subtype, P11_KIND_COPY);
    if (rv == CKR_OK) {
        rv = attr_merge(copy, given);
        given = nullptr;
    }
    // Completeness is tested after the merge because the source supplies what a short copy
    // template leaves out.
    if (rv == CKR_OK)
        rv = template_complete(copy, cls, subtype, P11_KIND_COPY);
    if (rv != CKR_OK) {
        attr_list_free(copy);
        attr_list_free(given);
        return rv;
    }
    *out = copy;
    return CKR_OK;
}
