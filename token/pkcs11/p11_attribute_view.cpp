// An object's attributes as callers see them: the stored ones, what the
// token makes true of the private keys it holds whatever was stored, the
// attributes a key's class and key type give it when none is stored, and
// none that the object's class does not have.
// C_GetAttributeValue and the search both read through here, so a template
// finds exactly the objects whose reading gives the template's values.
#include "kvpkcs11.h"

#include <string.h>

namespace {

// The browser's vendor attribute: absent, it reads as an empty value.
constexpr CK_ATTRIBUTE_TYPE kTrustAttribute = 0xCE534352ul;

// What the reading of one object needs to know of it, found once.
struct Kind {
    bool known = false; // the object has a class
    CK_ULONG cls = 0, subtype = 0;
    bool onToken = false;
};

Kind KindOf(const P11Object *object)
{
    Kind k;
    k.known = attr_class_and_type(object, &k.cls, &k.subtype);
    k.onToken = object_is_token(object);
    return k;
}

bool IsKey(const Kind &k)
{
    return k.known && (k.cls == CKO_PUBLIC_KEY || k.cls == CKO_PRIVATE_KEY || k.cls == CKO_SECRET_KEY);
}

const P11Attribute *Made(P11AttributeRoom *room, CK_ATTRIBUTE_TYPE type, const void *value, CK_ULONG length)
{
    room->attribute.type = type;
    room->attribute.length = length;
    room->attribute.value = length ? room->bytes : nullptr;
    if (length)
        memcpy(room->bytes, value, length);
    return &room->attribute;
}

const P11Attribute *Flag(P11AttributeRoom *room, CK_ATTRIBUTE_TYPE type, bool value)
{
    const CK_BBOOL b = value ? CK_TRUE : CK_FALSE;
    return Made(room, type, &b, 1);
}

const P11Attribute *Number(P11AttributeRoom *room, CK_ATTRIBUTE_TYPE type, CK_ULONG value)
{
    return Made(room, type, &value, sizeof(value));
}

const P11Attribute *Empty(P11AttributeRoom *room, CK_ATTRIBUTE_TYPE type)
{
    return Made(room, type, nullptr, 0);
}

// The significant bits of a big-endian number.
CK_ULONG BitLength(const P11Attribute *number)
{
    uint64_t at = 0;
    while (at < number->length && number->value[at] == 0)
        ++at;
    if (at == number->length)
        return 0;
    CK_ULONG bits = CK_ULONG(number->length - at - 1) * 8;
    for (uint8_t top = number->value[at]; top; top >>= 1)
        ++bits;
    return bits;
}

// The attributes only some classes have, by the classes that have them:
// on an object of another class one reads as absent, whatever its list
// holds (a list an earlier version or another program wrote may carry a
// private key's flags on a public key).
enum ClassBit : uint8_t { kCert = 1, kPublic = 2, kPrivate = 4, kSecret = 8 };
struct ClassBound {
    CK_ATTRIBUTE_TYPE type;
    uint8_t classes;
};
const ClassBound kClassBound[] = {
    {CKA_SENSITIVE, kPrivate | kSecret},
    {CKA_EXTRACTABLE, kPrivate | kSecret},
    {CKA_ALWAYS_SENSITIVE, kPrivate | kSecret},
    {CKA_NEVER_EXTRACTABLE, kPrivate | kSecret},
    {CKA_WRAP_WITH_TRUSTED, kPrivate | kSecret},
    {CKA_DECRYPT, kPrivate | kSecret},
    {CKA_SIGN, kPrivate | kSecret},
    {CKA_UNWRAP, kPrivate | kSecret},
    {CKA_SIGN_RECOVER, kPrivate},
    {CKA_ALWAYS_AUTHENTICATE, kPrivate},
    {CKA_ENCRYPT, kPublic | kSecret},
    {CKA_VERIFY, kPublic | kSecret},
    {CKA_WRAP, kPublic | kSecret},
    {CKA_VERIFY_RECOVER, kPublic},
    {CKA_TRUSTED, kCert | kPublic | kSecret},
    {CKA_SUBJECT, kCert | kPublic | kPrivate},
};

uint8_t ClassBitOf(CK_ULONG cls)
{
    switch (cls) {
    case CKO_CERTIFICATE:
        return kCert;
    case CKO_PUBLIC_KEY:
        return kPublic;
    case CKO_PRIVATE_KEY:
        return kPrivate;
    case CKO_SECRET_KEY:
        return kSecret;
    default:
        return 0;
    }
}

// Whether the object's class is one that lacks the attribute; other
// classes (data objects, vendor classes) keep what their lists hold.
bool NotOfClass(const Kind &k, CK_ATTRIBUTE_TYPE type)
{
    const uint8_t bit = k.known ? ClassBitOf(k.cls) : 0;
    if (!bit)
        return false;
    for (const ClassBound &b : kClassBound)
        if (b.type == type)
            return !(b.classes & bit);
    // The private values of a private key.
    return bit != kPrivate && type >= CKA_PRIVATE_EXPONENT && type <= CKA_COEFFICIENT;
}

// Attributes whose stored value gives way to what the token makes true.
bool Overridden(CK_ATTRIBUTE_TYPE type)
{
    return type == CKA_SENSITIVE || type == CKA_EXTRACTABLE || type == CKA_NEVER_EXTRACTABLE ||
           type == CKA_ALWAYS_SENSITIVE || type == CKA_VALUE_LEN;
}

// What holds for a key whatever its list says: a private key on the token
// never leaves the card, and was always sensitive exactly when the card
// generated it; a secret key's value length is the length of its value.
const P11Attribute *Fact(const P11Object *object, const Kind &k, CK_ATTRIBUTE_TYPE type,
                         P11AttributeRoom *room)
{
    if (k.known && k.cls == CKO_PRIVATE_KEY && k.onToken) {
        switch (type) {
        case CKA_SENSITIVE:
        case CKA_NEVER_EXTRACTABLE:
            return Flag(room, type, true);
        case CKA_EXTRACTABLE:
            return Flag(room, type, false);
        case CKA_ALWAYS_SENSITIVE:
            return Flag(room, type, attr_bool(object, CKA_LOCAL) != 0);
        default:
            return nullptr;
        }
    }
    if (k.known && k.cls == CKO_SECRET_KEY && type == CKA_VALUE_LEN) {
        const P11Attribute *value = attr_find(object, CKA_VALUE);
        if (value && value->length)
            return Number(room, type, CK_ULONG(value->length));
    }
    return nullptr;
}

// The attributes every key of the class and key type has, for a key whose
// list lacks them; where the provider cannot tell, the value claims least.
const P11Attribute *KeyDefault(const P11Object *object, const Kind &k, CK_ATTRIBUTE_TYPE type,
                               P11AttributeRoom *room)
{
    switch (type) {
    case CKA_ID:
    case CKA_START_DATE:
    case CKA_END_DATE:
        return Empty(room, type);
    case CKA_DERIVE:
    case CKA_LOCAL:
        return Flag(room, type, false);
    case CKA_KEY_GEN_MECHANISM:
        return Number(room, type, CK_UNAVAILABLE_INFORMATION);
    default:
        break;
    }
    const bool rsa = k.subtype == CKK_RSA;
    if (k.cls == CKO_PUBLIC_KEY) {
        switch (type) {
        case CKA_SUBJECT:
            return Empty(room, type);
        case CKA_TRUSTED:
            return Flag(room, type, false);
        case CKA_VERIFY_RECOVER:
            // RSA keys verify with recovery wherever they verify.
            return Flag(room, type, rsa && attr_bool(object, CKA_VERIFY));
        case CKA_MODULUS_BITS: {
            const P11Attribute *modulus = attr_find(object, CKA_MODULUS);
            return rsa && modulus ? Number(room, type, BitLength(modulus)) : nullptr;
        }
        default:
            return nullptr;
        }
    }
    if (k.cls == CKO_PRIVATE_KEY) {
        switch (type) {
        case CKA_SUBJECT:
            return Empty(room, type);
        case CKA_SIGN_RECOVER:
            return Flag(room, type, rsa && attr_bool(object, CKA_SIGN));
        case CKA_EXTRACTABLE:
        case CKA_NEVER_EXTRACTABLE:
        case CKA_ALWAYS_SENSITIVE:
        case CKA_WRAP_WITH_TRUSTED:
        // No key of the token asks for the PIN again per operation.
        case CKA_ALWAYS_AUTHENTICATE:
            return Flag(room, type, false);
        default:
            return nullptr;
        }
    }
    return type == CKA_TRUSTED || type == CKA_WRAP_WITH_TRUSTED ? Flag(room, type, false) : nullptr;
}

const P11Attribute *Read(const P11Object *object, const Kind &k, CK_ATTRIBUTE_TYPE type,
                         P11AttributeRoom *room)
{
    if (NotOfClass(k, type))
        return nullptr;
    const P11Attribute *stored = attr_find(object, type);
    if (Overridden(type))
        if (const P11Attribute *fact = Fact(object, k, type, room))
            return fact;
    if (stored)
        return stored;
    // Absent means modifiable (object_is_modifiable).
    if (type == CKA_MODIFIABLE)
        return Flag(room, type, true);
    if (type == kTrustAttribute)
        return Empty(room, type);
    return IsKey(k) ? KeyDefault(object, k, type, room) : nullptr;
}

// Objects other than private and secret keys reveal everything; a key
// without CKA_SENSITIVE nothing; a sensitive key all but its secret values.
bool Readable(const P11Object *object, const Kind &k, CK_ATTRIBUTE_TYPE type)
{
    if (!k.known || (k.cls != CKO_PRIVATE_KEY && k.cls != CKO_SECRET_KEY))
        return true;
    P11AttributeRoom room;
    const P11Attribute *sensitive = Read(object, k, CKA_SENSITIVE, &room);
    if (!sensitive)
        return false;
    if (!sensitive->length || !sensitive->value[0])
        return true;
    return p11_sensitive_attr(k.cls, k.subtype, type);
}

} // namespace

const P11Attribute *attr_as_read(const P11Object *object, CK_ATTRIBUTE_TYPE type, P11AttributeRoom *room)
{
    return object ? Read(object, KindOf(object), type, room) : nullptr;
}

bool attr_readable(const P11Object *object, CK_ATTRIBUTE_TYPE type)
{
    return Readable(object, KindOf(object), type);
}

bool attr_read_true(const P11Object *object, CK_ATTRIBUTE_TYPE type)
{
    P11AttributeRoom room;
    const P11Attribute *a = attr_as_read(object, type, &room);
    return a && a->length && a->value[0];
}

bool attr_template_matches(const CK_ATTRIBUTE *entries, CK_ULONG count, const P11Object *object)
{
    if (count == 0)
        return true;
    if (!entries || !object)
        return false;
    const Kind k = KindOf(object);
    for (CK_ULONG i = 0; i < count; ++i) {
        const CK_ATTRIBUTE &e = entries[i];
        if (e.ulValueLen && !e.pValue)
            return false;
        P11AttributeRoom room;
        const P11Attribute *a = Readable(object, k, e.type) ? Read(object, k, e.type, &room) : nullptr;
        if (!a || a->length != e.ulValueLen ||
            (e.ulValueLen && memcmp(a->value, e.pValue, e.ulValueLen) != 0))
            return false;
    }
    return true;
}
