// Wrapping a key with the session's encrypt context, and unwrapping a key
// envelope into a container of the token.
#include "kvpkcs11.h"

#include <string.h>

#include <vector>

namespace {

// A looked-up object and whether this call must free it.
struct Held {
    P11Object *object = nullptr;
    bool owned = false;
    ~Held()
    {
        if (owned)
            attr_list_free(object);
    }
};

// The unwrapped key's stored object and the public key beside it must fit
// the token's work buffer.
constexpr CK_ULONG kUnwrapRoom = 2000;
// The largest public-key records a new key of each algorithm appends:
// SM2 80 bytes; RSA 16 + a 512-byte modulus + a 4-byte exponent.
constexpr CK_ULONG kSm2PublicRecords = 80;
constexpr CK_ULONG kRsaPublicRecordsMax = 16 + 512 + 4;

bool IsTrue(const P11Object *object, CK_ATTRIBUTE_TYPE type)
{
    const P11Attribute *a = attr_find(object, type);
    return a && a->length >= 1 && a->value[0] != 0;
}

enum WrapClasses { kSecretOnly, kSecretAndRsaPrivate, kNotWrapping };

WrapClasses WrapClassesOf(CK_MECHANISM_TYPE m)
{
    switch (m) {
    case CKM_RSA_PKCS:
    case CKM_RSA_X_509:
    case CKM_DES_ECB:
    case CKM_DES_CBC:
    case CKM_DES3_ECB:
    case CKM_DES3_CBC:
    case CKM_CDMF_ECB:
    case CKM_CDMF_CBC:
    case CKM_AES_ECB:
    case CKM_AES_CBC:
        return kSecretOnly;
    case CKM_DES_CBC_PAD:
    case CKM_DES3_CBC_PAD:
    case CKM_CDMF_CBC_PAD:
    case CKM_AES_CBC_PAD:
        return kSecretAndRsaPrivate;
    default:
        return kNotWrapping;
    }
}

bool WrappableSecretType(CK_ULONG keyType)
{
    return keyType == CKK_GENERIC_SECRET || keyType == CKK_AES || keyType == CKK_DES || keyType == 0x1E ||
           keyType == CKK_DES3 || keyType == g_p11Vendor.CKK_VC16 || keyType == g_p11Vendor.CKK_VC32;
}

// The bytes to wrap in a new buffer the caller wipes and frees.
CK_RV KeyValueForWrap(const P11Object *key, CK_ULONG cls, uint8_t **out, CK_ULONG *length)
{
    CK_ULONG keyType = 0;
    if (!p11_attr_ulong(key, CKA_KEY_TYPE, &keyType))
        return CKR_KEY_NOT_WRAPPABLE;
    if (cls == CKO_PRIVATE_KEY)
        return keyType == CKK_RSA ? der_rsa_private_key(key, out, length) : CKR_KEY_NOT_WRAPPABLE;
    if (cls != CKO_SECRET_KEY || !WrappableSecretType(keyType))
        return CKR_KEY_NOT_WRAPPABLE;
    const P11Attribute *value = attr_find(key, CKA_VALUE);
    if (!value || value->length == 0 || value->length > 0xFFFFFFFFu)
        return CKR_KEY_NOT_WRAPPABLE;
    if (KvMemAlloc(reinterpret_cast<void **>(out), value->value, uint32_t(value->length)) != KV_OK)
        return CKR_HOST_MEMORY;
    *length = value->length;
    return CKR_OK;
}

// The longest values the stored objects of an unwrapped key take over from
// the template.
constexpr CK_ULONG kMaxNameValue = 256;
constexpr CK_ULONG kMaxSm2Params = 32;

// What the unwrapped key's objects need of the template, checked before the
// token is touched: a private key of the mechanism's key type, a label,
// and for SM2 the curve parameters. Without an ID the key gets the one
// that names the exchange key pair of its container, which the unwrap
// fills.
CK_RV CompleteUnwrapTemplate(P11Object *object, CK_KEY_TYPE keyType)
{
    CK_ULONG cls = ~0ul, type = ~0ul;
    if (!p11_attr_ulong(object, CKA_CLASS, &cls) || cls != CKO_PRIVATE_KEY ||
        !p11_attr_ulong(object, CKA_KEY_TYPE, &type) || type != keyType)
        return CKR_TEMPLATE_INCONSISTENT;
    const P11Attribute *label = attr_find(object, CKA_LABEL);
    if (!label || label->length == 0)
        return CKR_TEMPLATE_INCOMPLETE;
    if (keyType != CKK_RSA && !attr_find(object, g_p11Vendor.CKA_SM2_PARAMS))
        return CKR_TEMPLATE_INCOMPLETE;
    // The key goes into a container of the token, which keeps it for the
    // user's sessions; it came from elsewhere, so it is not local, whatever
    // the template says.
    CK_RV rv = attr_put_bool(object, CKA_TOKEN, true);
    if (rv == CKR_OK)
        rv = attr_put_bool(object, CKA_PRIVATE, true);
    if (rv == CKR_OK)
        rv = attr_put_bool(object, CKA_LOCAL, false);
    const P11Attribute *id = attr_find(object, CKA_ID);
    if (rv != CKR_OK || (id && id->length > 0))
        return rv;
    std::vector<uint8_t> named(label->value, label->value + label->length);
    named.push_back('#');
    named.push_back('2');
    return attr_put_value(object, CKA_ID, named.data(), named.size());
}

// The values the public-key object takes over must fit its entries.
CK_RV CheckUnwrapValueLengths(const P11Object *object, CK_KEY_TYPE keyType)
{
    for (CK_ATTRIBUTE_TYPE type : {CK_ATTRIBUTE_TYPE(CKA_LABEL), CK_ATTRIBUTE_TYPE(CKA_ID)}) {
        const P11Attribute *a = attr_find(object, type);
        if (a && a->length > kMaxNameValue)
            return CKR_ATTRIBUTE_VALUE_INVALID;
    }
    const P11Attribute *params = keyType == CKK_RSA ? nullptr : attr_find(object, g_p11Vendor.CKA_SM2_PARAMS);
    return params && params->length > kMaxSm2Params ? CKR_ATTRIBUTE_VALUE_INVALID : CKR_OK;
}

// One-shot encryption in the session's encrypt context, ended whatever the
// result; a start that fails leaves the context as it was.
CK_RV EncryptOnce(P11Session *session, CK_ULONG slot, const CK_MECHANISM *mechanism, CK_OBJECT_HANDLE key,
                  const uint8_t *in, CK_ULONG inLen, uint8_t *out, CK_ULONG *outLen)
{
    P11CipherContext *context = &session->operations.encrypt;
    if (context->active)
        return CKR_OPERATION_ACTIVE;
    CK_RV rv = p11_op_init(slot, session, context, key, mechanism, 0, P11_OP_ENCRYPT, true);
    if (rv != CKR_OK)
        return rv;
    P11Stage stage = {};
    stage.slot = slot;
    stage.session = session;
    stage.kind = P11_OP_ENCRYPT;
    stage.in = in;
    stage.inLen = inLen;
    stage.out = out;
    stage.outLen = outLen;
    rv = p11_op_stage(&stage, context, P11_STAGE_ONESHOT, 2);
    p11_op_end(context, P11_OP_ENCRYPT);
    return rv;
}

} // namespace

CK_RV p11_wrap_key(P11Session *session, CK_ULONG slot, const CK_MECHANISM *mechanism,
                   CK_OBJECT_HANDLE wrapping, CK_OBJECT_HANDLE keyHandle, uint8_t *out, CK_ULONG *outLen)
{
    if (wrapping == 0)
        return CKR_WRAPPING_KEY_HANDLE_INVALID;
    if (keyHandle == 0)
        return CKR_KEY_HANDLE_INVALID;
    Held wrapper, key;
    CK_RV rv = object_lookup(session, slot, wrapping, &wrapper.object, &wrapper.owned, nullptr);
    if (rv == CKR_OK)
        rv = object_lookup(session, slot, keyHandle, &key.object, &key.owned, nullptr);
    if (rv != CKR_OK)
        return rv;
    if (!IsTrue(wrapper.object, CKA_WRAP))
        return CKR_KEY_FUNCTION_NOT_PERMITTED;
    CK_ULONG cls = 0;
    // As read: a private key of the token never leaves it, whatever was stored.
    if (!attr_read_true(key.object, CKA_EXTRACTABLE) || !p11_attr_ulong(key.object, CKA_CLASS, &cls))
        return CKR_KEY_NOT_WRAPPABLE;
    const WrapClasses allowed = WrapClassesOf(mechanism->mechanism);
    if (allowed == kNotWrapping || (cls == CKO_PRIVATE_KEY && allowed != kSecretAndRsaPrivate))
        return CKR_KEY_NOT_WRAPPABLE;
    uint8_t *bytes = nullptr;
    CK_ULONG length = 0;
    rv = KeyValueForWrap(key.object, cls, &bytes, &length);
    if (rv != CKR_OK)
        return rv;
    rv = EncryptOnce(session, slot, mechanism, wrapping, bytes, length, out, outLen);
    KvMemSafeClear(bytes, uint32_t(length));
    KvMemFree(reinterpret_cast<void **>(&bytes));
    return rv;
}

CK_RV p11_unwrap_key(P11Session *session, CK_ULONG slot, const CK_MECHANISM *mechanism,
                     CK_OBJECT_HANDLE unwrapping, const uint8_t *wrapped, CK_ULONG wrappedLen,
                     const CK_ATTRIBUTE *entries, CK_ULONG count, CK_OBJECT_HANDLE *handle)
{
    *handle = 0;
    CK_KEY_TYPE keyType = 0;
    CK_ULONG publicRoom = 0;
    if (mechanism->mechanism == CKM_RSA_PKCS) {
        keyType = CKK_RSA;
        publicRoom = kRsaPublicRecordsMax;
    } else if (mechanism->mechanism == g_p11Vendor.CKM_SM2_ENCRYPT ||
               mechanism->mechanism == g_p11Vendor.CKM_SM2_ENCRYPT_ALT) {
        keyType = g_p11Vendor.CKK_SM2;
        publicRoom = kSm2PublicRecords;
    } else {
        return CKR_MECHANISM_INVALID;
    }
    // The template first: a refusal leaves the token untouched.
    P11Object *object = nullptr;
    CK_RV rv = object_from_template(entries, count, P11_KIND_UNWRAP, CKO_PRIVATE_KEY, keyType, &object);
    if (rv == CKR_OK)
        rv = CompleteUnwrapTemplate(object, keyType);
    uint8_t *flat = nullptr;
    CK_ULONG size = 0;
    if (rv == CKR_OK)
        rv = list_to_flat(object, &flat, &size);
    if (rv == CKR_OK && size + publicRoom > kUnwrapRoom)
        rv = CKR_TEMPLATE_INCONSISTENT;
    if (rv == CKR_OK)
        rv = CheckUnwrapValueLengths(object, keyType);
    attr_list_free(object);
    // The unwrapping key must allow unwrapping, as a wrapping key must allow
    // wrapping.
    if (rv == CKR_OK && unwrapping != 0) {
        Held key;
        rv = object_lookup(session, slot, unwrapping, &key.object, &key.owned, nullptr);
        if (rv == CKR_OBJECT_HANDLE_INVALID)
            rv = CKR_UNWRAPPING_KEY_HANDLE_INVALID;
        else if (rv == CKR_OK && !IsTrue(key.object, CKA_UNWRAP))
            rv = CKR_KEY_FUNCTION_NOT_PERMITTED;
    }
    if (rv == CKR_OK)
        rv = CK_RV(token_unwrap_key(slot, keyType, unwrapping, flat, size, wrapped, wrappedLen, handle));
    if (flat)
        KvMemSafeClear(flat, uint32_t(size));
    KvMemFree(reinterpret_cast<void **>(&flat));
    return rv;
}
