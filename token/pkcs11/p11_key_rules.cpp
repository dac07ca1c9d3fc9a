// The rows of key objects: defaults, validators and completeness for public,
// private and secret keys by key type, and the DES parity test.
#include "kvpkcs11.h"

#include <string.h>

#include <initializer_list>

namespace {

// The fixed object policy: byte 1 the DES parity test (off), byte 2 usage
// flags changeable by C_SetAttributeValue, byte 3 CKA_VALUE_LEN accepted.
constexpr uint8_t kObjectPolicy[4] = {1, 0, 1, 1};

// Kinds are single bits, so several can be joined in a mask like this one and tested with KindIn.
// The rules below also compare a kind with == and so expect exactly one bit in it.
constexpr uint32_t kCreateGenerate = P11_KIND_CREATE | P11_KIND_GENERATE;
constexpr uint32_t kCreateGenerateOtherUnwrap =
    P11_KIND_CREATE | P11_KIND_GENERATE | P11_KIND_OTHER | P11_KIND_UNWRAP;

bool KindIn(uint32_t kind, uint32_t mask) { return (kind & mask) != 0; }

// How PutRows writes a default: a zero-length value, a boolean false or true, or a CK_ULONG.
// DefaultRow::number is read only for kNumber, so the other rows carry 0 there.
enum Form : uint8_t { kEmpty, kFalse, kTrue, kNumber };

struct DefaultRow {
    CK_ATTRIBUTE_TYPE type;
    Form form;
    CK_ULONG number;
};

// key_defaults writes these rows first for every class, before the table of the class itself.
const DefaultRow kEveryKey[] = {
    {CKA_ID, kEmpty, 0},     {CKA_START_DATE, kEmpty, 0}, {CKA_END_DATE, kEmpty, 0},
    {CKA_DERIVE, kFalse, 0}, {CKA_LOCAL, kFalse, 0},
};
// CKA_KEY_TYPE, CKA_VALUE and CKA_VALUE_LEN are not listed because they depend on the key type;
// key_defaults adds them after these rows.
const DefaultRow kSecretKey[] = {
    {CKA_CLASS, kNumber, CKO_SECRET_KEY},
    {CKA_SENSITIVE, kFalse, 0},
    {CKA_ENCRYPT, kTrue, 0},
    {CKA_DECRYPT, kTrue, 0},
    {CKA_SIGN, kTrue, 0},
    {CKA_VERIFY, kTrue, 0},
    {CKA_WRAP, kTrue, 0},
    {CKA_UNWRAP, kTrue, 0},
    {CKA_EXTRACTABLE, kTrue, 0},
    {CKA_ALWAYS_SENSITIVE, kFalse, 0},
    {CKA_NEVER_EXTRACTABLE, kFalse, 0},
};
const DefaultRow kPublicKey[] = {
    {CKA_CLASS, kNumber, CKO_PUBLIC_KEY},
    {CKA_SUBJECT, kEmpty, 0},
    {CKA_ENCRYPT, kFalse, 0},
    {CKA_VERIFY, kTrue, 0},
    {CKA_VERIFY_RECOVER, kTrue, 0},
    {CKA_WRAP, kTrue, 0},
};
// These defaults describe a key that is neither sensitive nor locked in. For a generated pair,
// PrivateKeyRules sets CKA_SENSITIVE to true and CKA_EXTRACTABLE to false whatever stands here.
const DefaultRow kPrivateKey[] = {
    {CKA_CLASS, kNumber, CKO_PRIVATE_KEY},
    {CKA_SUBJECT, kEmpty, 0},
    {CKA_SENSITIVE, kFalse, 0},
    {CKA_DECRYPT, kFalse, 0},
    {CKA_SIGN, kTrue, 0},
    {CKA_SIGN_RECOVER, kTrue, 0},
    {CKA_UNWRAP, kTrue, 0},
    {CKA_EXTRACTABLE, kTrue, 0},
    {CKA_NEVER_EXTRACTABLE, kFalse, 0},
    {CKA_ALWAYS_SENSITIVE, kFalse, 0},
};
const DefaultRow kPrivateRsa[] = {
    {CKA_MODULUS, kEmpty, 0},
    {CKA_PUBLIC_EXPONENT, kEmpty, 0},
    {CKA_PRIVATE_EXPONENT, kEmpty, 0},
    {CKA_PRIVATE, kTrue, 0},
};
const DefaultRow kPublicEc[] = {{CKA_EC_PARAMS, kEmpty, 0}, {CKA_EC_POINT, kEmpty, 0}};
const DefaultRow kPrivateEc[] = {{CKA_EC_PARAMS, kEmpty, 0}, {CKA_VALUE, kEmpty, 0}};

// The array is taken by reference so that N comes from the table and a row can be added without
// touching a count. The first failure ends the walk, and rows already written stay in the object
// for the caller to deal with.
template <size_t N> CK_RV PutRows(P11Object *object, const DefaultRow (&rows)[N])
{
    for (const DefaultRow &row : rows) {
        CK_RV rv = row.form == kNumber  ? attr_put_ulong(object, row.type, row.number)
                   : row.form == kEmpty ? attr_put_value(object, row.type, nullptr, 0)
                                        : attr_put_bool(object, row.type, row.form == kTrue);
        if (rv != CKR_OK)
            return rv;
    }
    return CKR_OK;
}

// Gate for the secret-key rules. SecretByType ends in branches that take whatever type is left as
// VC32 (for the value) or AES (for the length), so a type added here needs its own branches there
// as well.
bool IsSecretType(CK_ULONG keyType)
{
    return keyType == CKK_GENERIC_SECRET || keyType == CKK_DES || keyType == CKK_DES2 ||
           keyType == CKK_DES3 || keyType == CKK_AES || keyType == g_p11Vendor.CKK_VC16 ||
           keyType == g_p11Vendor.CKK_VC32;
}

// The public and private rules test for RSA and EC and treat the remaining type as SM2. That holds
// only because RowsExist has turned away the types not listed here.
bool IsAsymmetricType(CK_ULONG keyType)
{
    return keyType == CKK_RSA || keyType == CKK_EC || keyType == g_p11Vendor.CKK_SM2;
}

// Stores the value without its leading zero bytes; the freed tail is wiped.
void Strip(P11Attribute *a)
{
    uint64_t zeros = 0;
    // For 00 00 01 00 01 the loop stops at zeros = 2, so kept is 3: the last three bytes move to
    // the front, the two freed bytes are wiped and the length becomes 3. A value of zeros only
    // ends with length 0.
    while (zeros < a->length && a->value[zeros] == 0)
        ++zeros;
    if (zeros == 0)
        return;
    uint64_t kept = a->length - zeros;
    // Source and target overlap whenever fewer zeros are dropped than bytes are kept, hence
    // memmove.
    if (kept)
        memmove(a->value, a->value + zeros, kept);
    KvMemSafeClear(a->value + kept, uint32_t(zeros));
    a->length = kept;
}

// An empty value reads as false, and only the first byte is looked at.
bool BoolValue(const P11Attribute *a) { return a->length && a->value[0]; }

// Usage flags: changeable by C_SetAttributeValue only as the policy says.
CK_RV UsageFlag(uint32_t kind)
{
    // With policy byte 2 at 1 this gives CKR_OK for every kind; set to another value, it would
    // refuse C_SetAttributeValue and leave the other kinds alone.
    return kind == P11_KIND_SET && kObjectPolicy[2] != 1 ? CKR_ATTRIBUTE_READ_ONLY : CKR_OK;
}

// CKA_VALUE_LEN of a key type of fixed length m.
CK_RV FixedLength(const P11Attribute *a, uint32_t kind, CK_ULONG m)
{
    if (kObjectPolicy[3] != 1)
        return CKR_TEMPLATE_INCONSISTENT;
    // The kind is judged before the value, so a kind outside the mask gets the read-only error
    // even when the length it gives is correct.
    if (!KindIn(kind, kCreateGenerateOtherUnwrap))
        return CKR_ATTRIBUTE_READ_ONLY;
    CK_ULONG value = 0;
    return attr_ulong(a, &value) && value == m ? CKR_OK : CKR_ATTRIBUTE_VALUE_INVALID;
}

CK_RV DesValue(const P11Attribute *a, uint64_t length)
{
    if (a->length != length)
        return CKR_ATTRIBUTE_VALUE_INVALID;
    // With policy byte 1 at 0 the loop is skipped and only the length decides; at 1, a single byte
    // of even parity would refuse the whole key.
    if (kObjectPolicy[1] == 1)
        for (uint64_t i = 0; i < a->length; ++i)
            if (!des_odd_parity(a->value[i]))
                return CKR_ATTRIBUTE_VALUE_INVALID;
    return CKR_OK;
}

// Extractable false is allowed always and makes the key never-extractable
// false; true only for the kinds given.
CK_RV Extractable(P11Object *object, const P11Attribute *a, uint32_t kind, uint32_t trueKinds)
{
    // An empty CKA_EXTRACTABLE also takes this branch, since BoolValue reads it as false. This is
    // the one place where validating an attribute adds another one to the object.
    if (!BoolValue(a)) {
        // Added only when absent: a template entry of the same type is
        // judged (read-only) by the walk itself.
        if (!attr_find(object, CKA_NEVER_EXTRACTABLE))
            return attr_put_bool(object, CKA_NEVER_EXTRACTABLE, false);
        return CKR_OK;
    }
    return KindIn(kind, trueKinds) ? CKR_OK : CKR_ATTRIBUTE_READ_ONLY;
}

// CKR_OK when the row names the attribute and allows it; kNotNamed when it
// falls through to the next table down.
constexpr CK_RV kNotNamed = ~CK_RV(0);

// Judges the two attributes whose rule depends on the secret key's type, CKA_VALUE and
// CKA_VALUE_LEN. Everything else returns kNotNamed, and key_validate then asks SecretAll.
CK_RV SecretByType(const P11Attribute *a, CK_ULONG keyType, uint32_t kind)
{
    if (a->type == CKA_VALUE) {
        // A caller supplies the value only when creating an object. In a generation the template
        // may not carry it; PutSecretValue stores the random bytes itself through attr_put_value.
        if (kind != P11_KIND_CREATE)
            return CKR_ATTRIBUTE_READ_ONLY;
        if (keyType == CKK_GENERIC_SECRET)
            return CKR_OK;
        if (keyType == CKK_DES)
            return DesValue(a, 8);
        if (keyType == CKK_DES2)
            return DesValue(a, 16);
        if (keyType == CKK_DES3)
            return DesValue(a, 24);
        if (keyType == CKK_AES)
            return a->length == 16 || a->length == 24 || a->length == 32 ? CKR_OK
                                                                         : CKR_ATTRIBUTE_VALUE_INVALID;
        if (keyType == g_p11Vendor.CKK_VC16)
            return a->length == 16 ? CKR_OK : CKR_ATTRIBUTE_VALUE_INVALID;
        return a->length == 32 ? CKR_OK : CKR_ATTRIBUTE_VALUE_INVALID; // VC32
    }
    if (a->type != CKA_VALUE_LEN)
        return kNotNamed;
    if (keyType == CKK_GENERIC_SECRET) {
        // A generic secret has no length of its own, so a generation takes it from here:
        // SecretValueLength reads this attribute and refuses zero or more than 256. At creation
        // the length follows from CKA_VALUE, so giving it is refused.
        if (KindIn(kind, P11_KIND_GENERATE | P11_KIND_OTHER))
            return CKR_OK;
        return kind == P11_KIND_UNWRAP && kObjectPolicy[3] == 1 ? CKR_OK : CKR_ATTRIBUTE_READ_ONLY;
    }
    if (keyType == CKK_DES)
        return FixedLength(a, kind, 8);
    if (keyType == CKK_DES2 || keyType == g_p11Vendor.CKK_VC16)
        return FixedLength(a, kind, 16);
    if (keyType == g_p11Vendor.CKK_VC32)
        return FixedLength(a, kind, 32);
    if (keyType == CKK_DES3) {
        if (kObjectPolicy[3] != 1)
            return CKR_TEMPLATE_INCONSISTENT;
        return KindIn(kind, kCreateGenerateOtherUnwrap) ? CKR_OK : CKR_ATTRIBUTE_READ_ONLY;
    }
    // AES
    CK_ULONG value = 0;
    // Only AES is left here. A wrong kind, an unreadable number and a length other than 16, 24 or
    // 32 all give the same error.
    if (KindIn(kind, kCreateGenerateOtherUnwrap) && attr_ulong(a, &value) &&
        (value == 16 || value == 24 || value == 32))
        return CKR_OK;
    return CKR_TEMPLATE_INCONSISTENT;
}

CK_RV SecretAll(P11Object *object, const P11Attribute *a, uint32_t kind)
{
    switch (a->type) {
    case CKA_SENSITIVE:
        // Sensitivity can be switched on by any kind but switched off only by those in the mask:
        // C_SetAttributeValue with true passes, with false it gets the read-only error.
        return KindIn(kind, P11_KIND_CREATE | P11_KIND_GENERATE | P11_KIND_OTHER) || BoolValue(a)
                   ? CKR_OK
                   : CKR_ATTRIBUTE_READ_ONLY;
    case CKA_ENCRYPT:
    case CKA_DECRYPT:
    case CKA_WRAP:
    case CKA_UNWRAP:
    case CKA_SIGN:
    case CKA_VERIFY:
        return UsageFlag(kind);
    // No kind may supply these two, as they record the key's past. The provider writes them itself
    // with attr_put_bool, in MarkGenerated and Extractable for example.
    case CKA_NEVER_EXTRACTABLE:
    case CKA_ALWAYS_SENSITIVE:
        return CKR_ATTRIBUTE_READ_ONLY;
    case CKA_EXTRACTABLE:
        return Extractable(object, a, kind, P11_KIND_CREATE | P11_KIND_GENERATE | P11_KIND_OTHER);
    default:
        return kNotNamed;
    }
}

// A 32-byte SM2 number, given only at creation.
CK_RV Sm2Number(P11Attribute *a, uint32_t kind)
{
    if (kind != P11_KIND_CREATE)
        return CKR_ATTRIBUTE_READ_ONLY;
    // The length is checked before Strip, so the caller must pass the full 32 bytes, padded with
    // leading zeros. What is stored can be shorter: a number whose first byte is 00 ends up with
    // 31 bytes or fewer, and readers must allow for that.
    if (a->length != 32)
        return CKR_ATTRIBUTE_VALUE_INVALID;
    Strip(a);
    return CKR_OK;
}

// SM2 attributes shared by public and private keys. The parameters pass unchecked for any kind;
// the key size, if given, must be 256.
CK_RV Sm2Common(P11Attribute *a)
{
    if (a->type == g_p11Vendor.CKA_SM2_PARAMS)
        return CKR_OK;
    if (a->type == g_p11Vendor.CKA_SM2_KEY_BITS) {
        CK_ULONG bits = 0;
        return attr_ulong(a, &bits) && bits == 256 ? CKR_OK : CKR_ATTRIBUTE_VALUE_INVALID;
    }
    return kNotNamed;
}

CK_RV PrivateByType(P11Attribute *a, CK_ULONG keyType, uint32_t kind)
{
    if (keyType == CKK_RSA) {
        // The range test relies on PKCS #11 numbering the private RSA parts consecutively, from
        // the private exponent through the primes and exponents to the coefficient.
        if (a->type == CKA_MODULUS || a->type == CKA_PUBLIC_EXPONENT ||
            (a->type >= CKA_PRIVATE_EXPONENT && a->type <= CKA_COEFFICIENT)) {
            if (kind != P11_KIND_CREATE)
                return CKR_ATTRIBUTE_READ_ONLY;
            Strip(a);
            return CKR_OK;
        }
        return kNotNamed;
    }
    if (keyType == CKK_EC) {
        if (a->type != CKA_VALUE && a->type != CKA_EC_PARAMS)
            return kNotNamed;
        if (kind != P11_KIND_CREATE)
            return CKR_ATTRIBUTE_READ_ONLY;
        // Only the private value is a number that can lose its leading zeros; CKA_EC_PARAMS is an
        // encoding and is kept byte for byte.
        if (a->type == CKA_VALUE)
            Strip(a);
        return CKR_OK;
    }
    CK_RV rv = Sm2Common(a);
    if (rv != kNotNamed)
        return rv;
    const P11VendorConstants &v = g_p11Vendor;
    if (a->type == v.CKA_SM2_X || a->type == v.CKA_SM2_Y || a->type == v.CKA_SM2_PRIVATE_VALUE)
        return Sm2Number(a, kind);
    return kNotNamed;
}

CK_RV PrivateAll(P11Object *object, const P11Attribute *a, uint32_t kind)
{
    switch (a->type) {
    case CKA_SENSITIVE:
        // The mask is narrower than for secret keys: P11_KIND_OTHER may not set a private key's
        // CKA_SENSITIVE to false.
        return KindIn(kind, kCreateGenerate) || BoolValue(a) ? CKR_OK : CKR_ATTRIBUTE_READ_ONLY;
    case CKA_NEVER_EXTRACTABLE:
    case CKA_ALWAYS_SENSITIVE:
        return CKR_ATTRIBUTE_READ_ONLY;
    case CKA_DECRYPT:
    case CKA_UNWRAP:
    case CKA_SIGN:
    case CKA_SIGN_RECOVER:
        return UsageFlag(kind);
    case CKA_SUBJECT:
        return CKR_OK;
    case CKA_EXTRACTABLE:
        return Extractable(object, a, kind, kCreateGenerate);
    case CKA_ALWAYS_AUTHENTICATE:
        // Read-only false: no key of the token asks for the PIN per use.
        return kind != P11_KIND_SET && !BoolValue(a) ? CKR_OK : CKR_ATTRIBUTE_READ_ONLY;
    default:
        return kNotNamed;
    }
}

CK_RV PublicByType(P11Attribute *a, CK_ULONG keyType, uint32_t kind)
{
    if (keyType == CKK_RSA) {
        if (a->type == CKA_MODULUS_BITS) {
            if (kind != P11_KIND_GENERATE)
                return CKR_ATTRIBUTE_READ_ONLY;
            CK_ULONG bits = 0;
            // The size must be stored as 8 bytes and be a multiple of 8 from 1024 to 4096: 2048
            // passes, while 2052 leaves a remainder of 4 and is refused.
            if (a->length != 8 || !attr_ulong(a, &bits) || bits < 1024 || bits > 4096 || bits % 8)
                return CKR_ATTRIBUTE_VALUE_INVALID;
            return CKR_OK;
        }
        if (a->type == CKA_PUBLIC_EXPONENT || a->type == CKA_MODULUS) {
            // The modulus is a result of generation and can be given only at creation, while the
            // exponent may also be requested. For a generated pair, CheckPublicExponent then
            // accepts 65537 alone.
            uint32_t allowed = a->type == CKA_MODULUS ? P11_KIND_CREATE : kCreateGenerate;
            if (!KindIn(kind, allowed))
                return CKR_ATTRIBUTE_READ_ONLY;
            Strip(a);
            return CKR_OK;
        }
        return kNotNamed;
    }
    if (keyType == CKK_EC) {
        // The parameters choose the curve, so a generation may name them; the point is what the
        // generation produces and is accepted only at creation.
        if (a->type == CKA_EC_PARAMS)
            return KindIn(kind, kCreateGenerate) ? CKR_OK : CKR_ATTRIBUTE_READ_ONLY;
        if (a->type == CKA_EC_POINT)
            return kind == P11_KIND_CREATE ? CKR_OK : CKR_ATTRIBUTE_READ_ONLY;
        return kNotNamed;
    }
    CK_RV rv = Sm2Common(a);
    if (rv != kNotNamed)
        return rv;
    if (a->type == g_p11Vendor.CKA_SM2_X || a->type == g_p11Vendor.CKA_SM2_Y)
        return Sm2Number(a, kind);
    return kNotNamed;
}

CK_RV PublicAll(const P11Attribute *a, uint32_t kind)
{
    switch (a->type) {
    case CKA_ENCRYPT:
    case CKA_WRAP:
    case CKA_VERIFY:
    case CKA_VERIFY_RECOVER:
        return UsageFlag(kind);
    case CKA_SUBJECT:
        return CKR_OK;
    default:
        return kNotNamed;
    }
}

// Last table of the chain, reached when neither the key type nor the class named the attribute.
// What it does not name either is left to attr_common_rule, whose answer is final.
CK_RV EveryKey(const P11Attribute *a, uint32_t kind)
{
    switch (a->type) {
    case CKA_KEY_TYPE:
        return KindIn(kind, kCreateGenerateOtherUnwrap) ? CKR_OK : CKR_ATTRIBUTE_READ_ONLY;
    case CKA_LOCAL:
        return CKR_ATTRIBUTE_READ_ONLY;
    case CKA_ID:
    case CKA_DERIVE:
    case CKA_START_DATE:
    case CKA_END_DATE:
        return CKR_OK;
    default:
        return attr_common_rule(a, kind);
    }
}

// Tests presence alone, not length, unlike HasValue in the key generation code. An empty CKA_VALUE
// such as key_defaults writes would therefore satisfy the completeness checks.
bool Has(const P11Object *object, CK_ATTRIBUTE_TYPE type) { return attr_find(object, type) != nullptr; }

CK_RV RequireAll(const P11Object *object, std::initializer_list<CK_ATTRIBUTE_TYPE> types)
{
    for (CK_ATTRIBUTE_TYPE t : types)
        if (!Has(object, t))
            return CKR_TEMPLATE_INCOMPLETE;
    return CKR_OK;
}

// Names what a template must contain. The demands fall mainly on creation, where the caller brings
// the whole key; a generation needs only what the token cannot choose, such as the RSA modulus
// size or the EC parameters.
CK_RV CompleteByType(const P11Object *object, CK_ULONG cls, CK_ULONG keyType, uint32_t kind)
{
    const bool create = kind == P11_KIND_CREATE, generate = kind == P11_KIND_GENERATE;
    const P11VendorConstants &v = g_p11Vendor;
    if (cls == CKO_SECRET_KEY) {
        if (create && !Has(object, CKA_VALUE))
            return CKR_TEMPLATE_INCOMPLETE;
        // The length of a generic secret is that of its value, so a second statement of it at
        // creation is refused and the two cannot disagree.
        if (keyType == CKK_GENERIC_SECRET && create && Has(object, CKA_VALUE_LEN))
            return CKR_ATTRIBUTE_READ_ONLY;
        return CKR_OK;
    }
    if (cls == CKO_PUBLIC_KEY) {
        if (keyType == CKK_RSA) {
            if ((create && !Has(object, CKA_MODULUS)) || (generate && !Has(object, CKA_MODULUS_BITS)))
                return CKR_TEMPLATE_INCOMPLETE;
            // A generation may leave the exponent out: the token's is 65537.
            return create ? RequireAll(object, {CKA_PUBLIC_EXPONENT}) : CKR_OK;
        }
        if (keyType == CKK_EC) {
            if ((create || generate) && !Has(object, CKA_EC_PARAMS))
                return CKR_TEMPLATE_INCOMPLETE;
            return create ? RequireAll(object, {CKA_EC_POINT}) : CKR_OK;
        }
        return create ? RequireAll(object, {v.CKA_SM2_X, v.CKA_SM2_Y}) : CKR_OK;
    }
    // From here on the class is private. Its parts are required only when the caller brings the
    // key; for other kinds an empty template is complete.
    if (!create)
        return CKR_OK;
    if (keyType == CKK_RSA)
        return RequireAll(object, {CKA_MODULUS, CKA_PUBLIC_EXPONENT, CKA_PRIVATE_EXPONENT, CKA_PRIME_1,
                                   CKA_PRIME_2, CKA_EXPONENT_1, CKA_EXPONENT_2, CKA_COEFFICIENT});
    if (keyType == CKK_EC)
        return RequireAll(object, {CKA_EC_PARAMS, CKA_EC_POINT});
    return RequireAll(object, {v.CKA_SM2_PRIVATE_VALUE});
}

// Any class other than CKO_SECRET_KEY is tested as an asymmetric key, and key_validate treats one
// that is neither secret nor private as public. Callers must pass one of the three key classes.
bool RowsExist(CK_ULONG cls, CK_ULONG keyType)
{
    return cls == CKO_SECRET_KEY ? IsSecretType(keyType) : IsAsymmetricType(keyType);
}

} // namespace

bool des_odd_parity(uint8_t byte)
{
    // Each step folds the upper half onto the lower, so bit 0 ends as the XOR of all eight bits.
    // 0x13 has three bits set and becomes 0x12, 0x16, then 0x1D, whose low bit is 1: odd. 0x12,
    // with two bits, ends at 0x1C: even.
    byte ^= byte >> 4;
    byte ^= byte >> 2;
    byte ^= byte >> 1;
    return (byte & 1) != 0;
}

// Writes the rows from general to special: every key, the class, the key type, then the type's own
// attributes. An error part way leaves the rows written so far in the object.
CK_RV key_defaults(P11Object *object, CK_ULONG cls, CK_ULONG keyType, uint32_t kind)
{
    if (!RowsExist(cls, keyType))
        return CKR_ATTRIBUTE_VALUE_INVALID;
    CK_RV rv = PutRows(object, kEveryKey);
    if (rv != CKR_OK)
        return rv;
    const P11VendorConstants &v = g_p11Vendor;
    if (cls == CKO_SECRET_KEY) {
        rv = PutRows(object, kSecretKey);
        if (rv == CKR_OK)
            rv = attr_put_ulong(object, CKA_KEY_TYPE, keyType);
        if (rv == CKR_OK)
            rv = attr_put_value(object, CKA_VALUE, nullptr, 0);
        if (rv == CKR_OK && keyType == CKK_GENERIC_SECRET)
            rv = attr_put_ulong(object, CKA_VALUE_LEN, 0);
        return rv;
    }
    rv = cls == CKO_PUBLIC_KEY ? PutRows(object, kPublicKey) : PutRows(object, kPrivateKey);
    if (rv == CKR_OK)
        rv = attr_put_ulong(object, CKA_KEY_TYPE, keyType);
    if (rv != CKR_OK)
        return rv;
    if (keyType == CKK_RSA) {
        if (cls == CKO_PRIVATE_KEY)
            return PutRows(object, kPrivateRsa);
        // The zero is a placeholder that PublicByType would refuse as a size; the real one has to
        // come from the template, and CompleteByType demands it for a generation.
        return kind == P11_KIND_GENERATE ? attr_put_ulong(object, CKA_MODULUS_BITS, 0) : CKR_OK;
    }
    if (keyType == CKK_EC)
        return cls == CKO_PRIVATE_KEY ? PutRows(object, kPrivateEc) : PutRows(object, kPublicEc);
    // SM2 coordinates and the private value get empty rows only at creation. Other kinds receive
    // no row for them, so an absent attribute is normal there.
    if (kind != P11_KIND_CREATE)
        return CKR_OK;
    if (cls == CKO_PRIVATE_KEY)
        return attr_put_value(object, v.CKA_SM2_PRIVATE_VALUE, nullptr, 0);
    rv = attr_put_value(object, v.CKA_SM2_X, nullptr, 0);
    return rv == CKR_OK ? attr_put_value(object, v.CKA_SM2_Y, nullptr, 0) : rv;
}

// Asks the tables from special to general and stops at the first that names the attribute. Both
// arguments can change: Strip shortens numbers in place, and Extractable may add
// CKA_NEVER_EXTRACTABLE to the object.
CK_RV key_validate(P11Object *object, P11Attribute *attribute, CK_ULONG cls, CK_ULONG keyType, uint32_t kind)
{
    if (!object || !attribute)
        return CKR_FUNCTION_FAILED;
    if (!RowsExist(cls, keyType))
        return CKR_ATTRIBUTE_VALUE_INVALID;
    CK_RV rv = kNotNamed;
    if (cls == CKO_SECRET_KEY) {
        rv = SecretByType(attribute, keyType, kind);
        if (rv == kNotNamed)
            rv = SecretAll(object, attribute, kind);
    } else if (cls == CKO_PRIVATE_KEY) {
        rv = PrivateByType(attribute, keyType, kind);
        if (rv == kNotNamed)
            rv = PrivateAll(object, attribute, kind);
    } else {
        rv = PublicByType(attribute, keyType, kind);
        if (rv == kNotNamed)
            rv = PublicAll(attribute, kind);
    }
    // Only kNotNamed goes on to the general table. A refusal from a more special one stands and
    // cannot be overruled here.
    return rv == kNotNamed ? EveryKey(attribute, kind) : rv;
}

CK_RV key_complete(const P11Object *object, CK_ULONG cls, CK_ULONG keyType, uint32_t kind)
{
    if (!RowsExist(cls, keyType))
        return CKR_ATTRIBUTE_VALUE_INVALID;
    CK_RV rv = CompleteByType(object, cls, keyType, kind);
    if (rv != CKR_OK)
        return rv;
    // Only a creation must spell out class and key type; the generation functions pass both to
    // object_from_template themselves.
    if (kind == P11_KIND_CREATE && (!Has(object, CKA_KEY_TYPE) || !Has(object, CKA_CLASS)))
        return CKR_TEMPLATE_INCOMPLETE;
    return CKR_OK;
}

// Returns false for the attributes that hold secret key material and true for all others, so
// callers must read the result that way round. Public keys and other classes have no such
// attribute and give true throughout.
bool p11_sensitive_attr(CK_ULONG cls, CK_ULONG keyType, CK_ATTRIBUTE_TYPE type)
{
    if (cls == CKO_SECRET_KEY)
        return type != CKA_VALUE;
    if (cls != CKO_PRIVATE_KEY)
        return true;
    // The same consecutive numbering as in PrivateByType: the private exponent up to the
    // coefficient give false, while the modulus and public exponent lie below the range and give
    // true.
    if (keyType == CKK_RSA)
        return type < CKA_PRIVATE_EXPONENT || type > CKA_COEFFICIENT;
    if (keyType == CKK_EC)
        return type != CKA_VALUE;
    if (keyType == g_p11Vendor.CKK_SM2)
        return type != g_p11Vendor.CKA_SM2_PRIVATE_VALUE;
    return true;
}
