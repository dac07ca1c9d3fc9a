// The provider's side of C_GenerateKey and C_GenerateKeyPair: secret keys
// generated on the host from the random pool; for key pairs, the templates
// checked and completed before the token makes the pair
// (p11_token_keygen.cpp).
#include "kvpkcs11.h"

#include <string.h>

namespace {

// Generated values go through a buffer of this size.
constexpr CK_ULONG kMaxSecretLength = 256;
constexpr CK_ULONG kPreMasterLength = 48;

// A secret-key generation mechanism: the key type it makes and the value
// length it fixes (0: from CKA_VALUE_LEN).
struct SecretKeyGen {
    CK_MECHANISM_TYPE mechanism;
    CK_KEY_TYPE keyType;
    CK_ULONG length;
};

bool FindSecretKeyGen(CK_MECHANISM_TYPE mechanism, SecretKeyGen *out)
{
    const P11VendorConstants &v = g_p11Vendor;
    const SecretKeyGen table[] = {
        {0x120, CKK_DES, 8},
        {0x130, CKK_DES2, 16},
        {0x131, CKK_DES3, 24},
        {0x140, 0x1E, 0},
        {0x350, CKK_GENERIC_SECRET, 0},
        {0x370, CKK_GENERIC_SECRET, kPreMasterLength},
        {0x1080, CKK_AES, 0},
        {v.CKM_VC16_KEY_GEN, v.CKK_VC16, 16},
        {v.CKM_VC32_KEY_GEN, v.CKK_VC32, 32},
    };
    for (const SecretKeyGen &row : table)
        if (row.mechanism == mechanism) {
            *out = row;
            return true;
        }
    return false;
}

constexpr CK_MECHANISM_TYPE kCdmfKeyGen = 0x140;
constexpr CK_MECHANISM_TYPE kGenericKeyGen = 0x350;
constexpr CK_MECHANISM_TYPE kPreMasterKeyGen = 0x370;
constexpr CK_MECHANISM_TYPE kAesKeyGen = 0x1080;
constexpr CK_MECHANISM_TYPE kRsaKeyPairGen = 0x0;

// A number-valued template entry (4 or 8 bytes).
bool EntryUlong(const CK_ATTRIBUTE &entry, CK_ULONG *value)
{
    if (!entry.pValue)
        return false;
    if (entry.ulValueLen == sizeof(CK_ULONG)) {
        memcpy(value, entry.pValue, sizeof(CK_ULONG));
        return true;
    }
    if (entry.ulValueLen == sizeof(uint32_t)) {
        uint32_t v = 0;
        memcpy(&v, entry.pValue, sizeof(v));
        *value = v;
        return true;
    }
    return false;
}

// The class a template must have (when it names one) and its key type
// (0 when it names none; *named tells an explicit CKK_RSA apart).
CK_RV ScanTemplate(const CK_ATTRIBUTE *entries, CK_ULONG count, CK_OBJECT_CLASS cls, CK_KEY_TYPE *keyType,
                   bool *named = nullptr)
{
    *keyType = 0;
    if (named)
        *named = false;
    for (CK_ULONG i = 0; i < count; ++i) {
        CK_ULONG value = 0;
        if (entries[i].type == CKA_CLASS && (!EntryUlong(entries[i], &value) || value != cls))
            return CKR_TEMPLATE_INCONSISTENT;
        if (entries[i].type == CKA_KEY_TYPE) {
            if (!EntryUlong(entries[i], &value))
                return CKR_TEMPLATE_INCONSISTENT;
            *keyType = value;
            if (named)
                *named = true;
        }
    }
    return CKR_OK;
}

CK_RV SecretValueLength(const SecretKeyGen &gen, const P11Object *object, CK_ULONG *length)
{
    if (gen.length) {
        *length = gen.length;
        return CKR_OK;
    }
    CK_ULONG value = 0;
    if (!p11_attr_ulong(object, CKA_VALUE_LEN, &value) || value == 0)
        return CKR_TEMPLATE_INCOMPLETE;
    if (gen.mechanism == kAesKeyGen && value != 16 && value != 24 && value != 32)
        return CKR_ATTRIBUTE_VALUE_INVALID;
    if (value > kMaxSecretLength)
        return CKR_ATTRIBUTE_VALUE_INVALID;
    *length = value;
    return CKR_OK;
}

// How a generated key came: made here by the mechanism. A secret or
// private key was always sensitive and never extractable when it is so now,
// at its making (private keys are made so by PrivateKeyRules first).
CK_RV MarkGenerated(P11Object *object, CK_MECHANISM_TYPE mechanism, bool secretOrPrivate)
{
    CK_RV rv = attr_put_bool(object, CKA_LOCAL, true);
    if (rv == CKR_OK)
        rv = attr_put_ulong(object, CKA_KEY_GEN_MECHANISM, mechanism);
    if (rv == CKR_OK && secretOrPrivate)
        rv = attr_put_bool(object, CKA_ALWAYS_SENSITIVE, attr_bool(object, CKA_SENSITIVE) != 0);
    if (rv == CKR_OK && secretOrPrivate)
        rv = attr_put_bool(object, CKA_NEVER_EXTRACTABLE, attr_bool(object, CKA_EXTRACTABLE) == 0);
    return rv;
}

CK_RV PutSecretValue(P11Object *object, const SecretKeyGen &gen, const CK_MECHANISM *mechanism)
{
    CK_RV rv = MarkGenerated(object, mechanism->mechanism, true);
    if (rv == CKR_OK && gen.mechanism == kPreMasterKeyGen)
        rv = attr_put_ulong(object, CKA_VALUE_LEN, kPreMasterLength);
    CK_ULONG length = 0;
    if (rv == CKR_OK)
        rv = SecretValueLength(gen, object, &length);
    if (rv != CKR_OK)
        return rv;
    uint8_t value[kMaxSecretLength];
    if (KvGetRand(value, uint32_t(length)) != KV_OK)
        rv = CKR_FUNCTION_FAILED;
    if (rv == CKR_OK && gen.mechanism == kPreMasterKeyGen)
        memcpy(value, mechanism->pParameter, 2); // the client version, major then minor
    if (rv == CKR_OK)
        rv = attr_put_value(object, CKA_VALUE, value, length);
    KvMemSafeClear(value, sizeof(value));
    return rv;
}

bool HasValue(const P11Object *object, CK_ATTRIBUTE_TYPE type)
{
    const P11Attribute *a = attr_find(object, type);
    return a && a->length > 0;
}

// A value the other list lacks is copied; when neither has one, both get
// the generated one.
CK_RV ShareValue(P11Object *pub, P11Object *pri, CK_ATTRIBUTE_TYPE type, const void *generated,
                 CK_ULONG generatedLength)
{
    const P11Attribute *a = attr_find(pub, type), *b = attr_find(pri, type);
    const bool hasA = HasValue(pub, type), hasB = HasValue(pri, type);
    if (hasA && !hasB)
        return attr_put_value(pri, type, a->value, a->length);
    if (hasB && !hasA)
        return attr_put_value(pub, type, b->value, b->length);
    if (hasA && hasB)
        return CKR_OK;
    CK_RV rv = attr_put_value(pub, type, generated, generatedLength);
    return rv == CKR_OK ? attr_put_value(pri, type, generated, generatedLength) : rv;
}

// Labels and IDs: a missing one is copied from the other list; without
// any, the label is a new UUID text and the ID names the signature key pair
// of the container of that label.
CK_RV ShareNames(P11Object *pub, P11Object *pri)
{
    char uuid[40] = {};
    p11_make_uuid(uuid, sizeof(uuid));
    CK_RV rv = ShareValue(pub, pri, CKA_LABEL, uuid, CK_ULONG(strlen(uuid)));
    if (rv != CKR_OK)
        return rv;
    const P11Attribute *label = attr_find(pub, CKA_LABEL);
    if (!label || label->length > 256)
        return CKR_TEMPLATE_INCONSISTENT;
    uint8_t id[260];
    memcpy(id, label->value, label->length);
    memcpy(id + label->length, "#1", 2);
    return ShareValue(pub, pri, CKA_ID, id, label->length + 2);
}

// The token generates RSA keys with the exponent 65537 only: a template
// that asks for another one (read as a big-endian number, leading zero
// bytes allowed) is refused before the token is asked.
CK_RV CheckPublicExponent(const P11Object *pub)
{
    const P11Attribute *e = attr_find(pub, CKA_PUBLIC_EXPONENT);
    if (!e)
        return CKR_OK;
    static const uint8_t kF4[] = {0x01, 0x00, 0x01};
    CK_ULONG skip = 0;
    while (skip < e->length && e->value[skip] == 0)
        ++skip;
    if (e->length - skip != sizeof(kF4) || memcmp(e->value + skip, kF4, sizeof(kF4)) != 0)
        return CKR_ATTRIBUTE_VALUE_INVALID;
    return CKR_OK;
}

CK_RV PutIfAbsent(P11Object *object, CK_ATTRIBUTE_TYPE type, bool value)
{
    return attr_find(object, type) ? CKR_OK : attr_put_bool(object, type, value);
}

// A public key has no CKA_SENSITIVE or CKA_EXTRACTABLE: it is stored
// without them.
CK_RV PublicKeyRules(P11Object *pub, CK_MECHANISM_TYPE mechanism)
{
    CK_RV rv = MarkGenerated(pub, mechanism, false);
    if (rv == CKR_OK)
        rv = attr_put_bool(pub, CKA_TOKEN, true);
    if (rv == CKR_OK)
        rv = PutIfAbsent(pub, CKA_WRAP, true);
    return rv;
}

CK_RV PrivateKeyRules(P11Object *pri, CK_MECHANISM_TYPE mechanism)
{
    CK_RV rv = CKR_OK;
    for (CK_ATTRIBUTE_TYPE type : {CKA_TOKEN, CKA_PRIVATE, CKA_SENSITIVE})
        if (rv == CKR_OK)
            rv = attr_put_bool(pri, type, true);
    if (rv == CKR_OK)
        rv = attr_put_bool(pri, CKA_EXTRACTABLE, false);
    if (rv == CKR_OK)
        rv = PutIfAbsent(pri, CKA_UNWRAP, true);
    if (rv == CKR_OK)
        rv = MarkGenerated(pri, mechanism, true);
    return rv;
}

// Both lists serialised and handed to the token.
CK_RV GenerateOnToken(CK_ULONG slot, CK_KEY_TYPE keyType, const P11Object *pub, const P11Object *pri,
                      CK_OBJECT_HANDLE *pubHandle, CK_OBJECT_HANDLE *priHandle)
{
    uint8_t *pubFlat = nullptr, *priFlat = nullptr;
    CK_ULONG pubSize = 0, priSize = 0;
    CK_RV rv = list_to_flat(pub, &pubFlat, &pubSize);
    if (rv == CKR_OK)
        rv = list_to_flat(pri, &priFlat, &priSize);
    if (rv == CKR_OK)
        rv = CK_RV(
            generate_token_key_pair(keyType, slot, pubFlat, pubSize, priFlat, priSize, pubHandle, priHandle));
    KvMemFree(reinterpret_cast<void **>(&pubFlat));
    if (priFlat)
        KvMemSafeClear(priFlat, uint32_t(priSize));
    KvMemFree(reinterpret_cast<void **>(&priFlat));
    return rv;
}

} // namespace

CK_RV p11_generate_key(P11Session *session, CK_ULONG slot, const CK_MECHANISM *mechanism,
                       const CK_ATTRIBUTE *entries, CK_ULONG count, CK_OBJECT_HANDLE *handle)
{
    *handle = 0;
    CK_KEY_TYPE given = 0;
    CK_RV rv = ScanTemplate(entries, count, CKO_SECRET_KEY, &given);
    if (rv != CKR_OK)
        return rv;
    SecretKeyGen gen = {};
    if (!FindSecretKeyGen(mechanism->mechanism, &gen))
        return CKR_MECHANISM_INVALID;
    if (given != 0 && given != gen.keyType)
        return CKR_TEMPLATE_INCONSISTENT;
    if (gen.mechanism == kPreMasterKeyGen && (mechanism->ulParameterLen != 2 || !mechanism->pParameter))
        return CKR_MECHANISM_PARAM_INVALID;
    // The token library has no CDMF keys: nothing to generate.
    if (gen.mechanism == kCdmfKeyGen)
        return CKR_MECHANISM_INVALID;
    P11Object *object = nullptr;
    rv = object_from_template(entries, count, P11_KIND_GENERATE, CKO_SECRET_KEY, gen.keyType, &object);
    if (rv == CKR_OK)
        rv = PutSecretValue(object, gen, mechanism);
    CK_OBJECT_HANDLE made = 0;
    if (rv == CKR_OK)
        rv = object_store(session, slot, object, CKO_SECRET_KEY, &made);
    if (rv != CKR_OK) {
        attr_list_free(object);
        return rv;
    }
    *handle = made;
    return CKR_OK;
}

CK_RV p11_generate_key_pair(P11Session *session, CK_ULONG slot, const CK_MECHANISM *mechanism,
                            const CK_ATTRIBUTE *pubEntries, CK_ULONG pubCount, const CK_ATTRIBUTE *priEntries,
                            CK_ULONG priCount, CK_OBJECT_HANDLE *pubHandle, CK_OBJECT_HANDLE *priHandle)
{
    *pubHandle = 0;
    *priHandle = 0;
    CK_KEY_TYPE pubType = 0, priType = 0;
    bool pubNamed = false, priNamed = false;
    CK_RV rv = ScanTemplate(pubEntries, pubCount, CKO_PUBLIC_KEY, &pubType, &pubNamed);
    if (rv == CKR_OK)
        rv = ScanTemplate(priEntries, priCount, CKO_PRIVATE_KEY, &priType, &priNamed);
    if (rv != CKR_OK)
        return rv;
    if (pubType != 0 && priType != 0 && pubType != priType)
        return CKR_TEMPLATE_INCONSISTENT;
    const CK_KEY_TYPE given = pubType ? pubType : priType;
    CK_KEY_TYPE keyType = 0;
    if (mechanism->mechanism == kRsaKeyPairGen) {
        if (given != 0)
            return CKR_TEMPLATE_INCONSISTENT;
        keyType = CKK_RSA;
    } else if (mechanism->mechanism == g_p11Vendor.CKM_SM2_KEY_PAIR_GEN) {
        // A template that names a key type must name SM2 (CKK_RSA is 0).
        if ((pubNamed && pubType != g_p11Vendor.CKK_SM2) || (priNamed && priType != g_p11Vendor.CKK_SM2))
            return CKR_TEMPLATE_INCONSISTENT;
        keyType = g_p11Vendor.CKK_SM2;
    } else {
        return CKR_MECHANISM_INVALID;
    }
    P11Object *pub = nullptr, *pri = nullptr;
    rv = object_from_template(pubEntries, pubCount, P11_KIND_GENERATE, CKO_PUBLIC_KEY, keyType, &pub);
    if (rv == CKR_OK && keyType == CKK_RSA)
        rv = CheckPublicExponent(pub);
    if (rv == CKR_OK)
        rv = PublicKeyRules(pub, mechanism->mechanism);
    if (rv == CKR_OK)
        rv = object_from_template(priEntries, priCount, P11_KIND_GENERATE, CKO_PRIVATE_KEY, keyType, &pri);
    if (rv == CKR_OK)
        rv = PrivateKeyRules(pri, mechanism->mechanism);
    if (rv == CKR_OK)
        rv = ShareNames(pub, pri);
    // The private key is always private: only a logged-in read/write
    // session may make it.
    if (rv == CKR_OK && session->state != CKS_RW_USER_FUNCTIONS)
        rv = CKR_USER_NOT_LOGGED_IN;
    if (rv == CKR_OK)
        rv = GenerateOnToken(slot, keyType, pub, pri, pubHandle, priHandle);
    attr_list_free(pub);
    attr_list_free(pri);
    if (rv != CKR_OK) {
        *pubHandle = 0;
        *priHandle = 0;
    }
    return rv;
}

CK_RV p11_derive_key(void) { return CKR_FUNCTION_NOT_SUPPORTED; }
