// The attribute sets of container keys and certificates made up from the
// container when no stored object holds them, the data object of a token
// file, and the public-key records appended to stored objects. Each set is a
// fixed-order template array serialised into the flat form.
#include "kvpkcs11.h"

#include <string.h>

#include <vector>

namespace {

// P11HookConvertName writes at most 67 bytes, 65 of name and two of suffix, so its IDs fit; any
// other converter learns the limit through length.
constexpr uint32_t kIdRoom = 128;
const char kSm2Params[] = "ChinaSM2Curve"; // 13 bytes, stored without terminator

// KvHookEntry's result is cast to this type unchecked, so the signature must stay that of
// P11HookConvertName.
typedef KvResult (*PFN_ConvertName)(const char *name, uint32_t keySpec, uint8_t *out, uint32_t *length);

// CKA_ID of a container object through hook-block entry 1.
KvResult ContainerId(const char *name, uint32_t keySpec, uint8_t *id, uint32_t *length)
{
    // The converter is looked up on each call, and an empty entry is answered as an error instead
    // of being called. With the built-in converter, name "abc" and key spec 2 give "abc#1", key
    // spec 1 gives "abc#2".
    auto convert = reinterpret_cast<PFN_ConvertName>(KvHookEntry(&g_blkP11Hook, P11_HOOK_CONVERT_NAME));
    if (!convert)
        return KV_ERR_INVALID_DATA;
    *length = kIdRoom;
    return convert(name, keySpec, id, length);
}

// Writes one flat record: four bytes of type, four of length, then the value. The pointer is a
// reference and moves past the record, so calls in a row lay records end to end; a 32-byte value
// moves it by 40. Room is not checked here, the caller must have sized the buffer.
void PutRecord(uint8_t *&at, CK_ATTRIBUTE_TYPE type, const void *value, uint32_t length)
{
    uint32_t t = uint32_t(type);
    memcpy(at, &t, 4);
    memcpy(at + 4, &length, 4);
    // An empty value may come with a null pointer, which must not reach memcpy.
    if (length)
        memcpy(at + 8, value, length);
    at += 8 + length;
}

// The rows shared by the key builders, in their order, then the entries
// of the key material that each builder adds.
struct KeyRows {
    // The template entries point into these fields instead of copying them, so the struct must
    // live until the template is serialised.
    CK_ULONG cls;
    CK_ULONG keyType;
    CK_BBOOL yes = 1, no = 0;
    CK_BBOOL cipher, sign; // usage not 3 (encryption allowed), usage not 2 (signing allowed)
    uint8_t id[kIdRoom];
    uint32_t idLength = 0;
};

KvResult BuildKey(const std::vector<CK_ATTRIBUTE> &entries, uint8_t *out, CK_ULONG *length)
{
    return serialize_template(entries.data(), CK_ULONG(entries.size()), out, length);
}

// Keeps the pointer, not the bytes: the value must outlive the entry. The const is cast away only
// because CK_ATTRIBUTE has a non-const pointer; serialize_template just reads through it.
CK_ATTRIBUTE Entry(CK_ATTRIBUTE_TYPE type, const void *value, CK_ULONG length)
{
    return CK_ATTRIBUTE{type, const_cast<void *>(value), length};
}

} // namespace

// Changes the first entry of the type and leaves later duplicates alone. It never adds an entry,
// so the template must already have a row of that type, and the new value must live until
// serialisation.
KvResult set_template_value(CK_ATTRIBUTE *entries, CK_ULONG count, CK_ATTRIBUTE_TYPE type, const void *value,
                            CK_ULONG length)
{
    for (CK_ULONG i = 0; i < count; ++i) {
        if (entries[i].type == type) {
            entries[i].pValue = const_cast<void *>(value);
            entries[i].ulValueLen = length;
            return KV_OK;
        }
    }
    return KvResult(CKR_FUNCTION_FAILED);
}

// Meant to be called twice: with a null out it only answers the size, then it writes. On entry
// length is the room in out, on success the bytes written.
KvResult serialize_template(const CK_ATTRIBUTE *entries, CK_ULONG count, uint8_t *out, CK_ULONG *length)
{
    // Summed in 64 bits, since several lengths that each fit 32 bits can add up to more.
    uint64_t total = 0;
    for (CK_ULONG i = 0; i < count; ++i)
        total += 8 + uint64_t(entries[i].ulValueLen);
    if (total > 0xFFFFFFFFu)
        return KvResult(CKR_ARGUMENTS_BAD);
    if (!out) {
        *length = CK_ULONG(total);
        return KV_OK;
    }
    // Checked before the first record is written, so a short buffer stays untouched and the caller
    // learns the size to retry with.
    if (*length < total) {
        *length = CK_ULONG(total);
        return KvResult(CKR_BUFFER_TOO_SMALL);
    }
    uint8_t *at = out;
    for (CK_ULONG i = 0; i < count; ++i)
        PutRecord(at, entries[i].type, entries[i].pValue, uint32_t(entries[i].ulValueLen));
    *length = CK_ULONG(total);
    return KV_OK;
}

// Six headers and the three fixed values take 54 bytes, so a 3-character name with a 10-byte value
// gives 67. The application row stays in place with length 0.
KvResult build_data_object(const char *name, const uint8_t *value, CK_ULONG valueLength, bool isPrivate,
                           uint8_t *out, CK_ULONG *length)
{
    CK_ULONG cls = CKO_DATA;
    CK_BBOOL yes = 1, priv = isPrivate ? 1 : 0;
    const CK_ATTRIBUTE entries[] = {
        Entry(CKA_CLASS, &cls, 4),
        Entry(CKA_TOKEN, &yes, 1),
        Entry(CKA_PRIVATE, &priv, 1),
        Entry(CKA_APPLICATION, nullptr, 0),
        Entry(CKA_LABEL, name, strlen(name)),
        Entry(CKA_VALUE, value, valueLength),
    };
    return serialize_template(entries, 6, out, length);
}

namespace {

// Usage 2 leaves encryption only, 3 signing only, and 1 allows both. The rows are gathered as
// pointers into r, name and key, and their bytes are copied only in BuildKey at the end.
KvResult BuildKeyObject(CK_ULONG cls, uint32_t usage, uint32_t keySpec, const char *name,
                        const BlkAsymKeyTag *key, uint8_t *out, CK_ULONG *length)
{
    KeyRows r;
    r.cls = cls;
    // Every algorithm other than SM2 is handled as RSA.
    const bool sm2 = key->algorithm == KV_ASYM_ALG_SM2;
    r.keyType = sm2 ? g_p11Vendor.CKK_SM2 : CKK_RSA;
    r.cipher = usage != 3;
    r.sign = usage != 2;
    KvResult rc = ContainerId(name, keySpec, r.id, &r.idLength);
    if (rc != KV_OK)
        return rc;
    const CK_ULONG nameLength = strlen(name);
    const CK_BBOOL isPrivate = cls == CKO_PRIVATE_KEY;
    std::vector<CK_ATTRIBUTE> e = {Entry(CKA_CLASS, &r.cls, 4), Entry(CKA_KEY_TYPE, &r.keyType, 4),
                                   Entry(CKA_TOKEN, &r.yes, 1),
                                   Entry(CKA_PRIVATE, isPrivate ? &r.yes : &r.no, 1)};
    if (isPrivate) {
        e.push_back(Entry(CKA_DECRYPT, &r.cipher, 1));
        e.push_back(Entry(CKA_SIGN, &r.sign, 1));
    } else {
        e.push_back(Entry(CKA_VERIFY, &r.sign, 1));
    }
    e.push_back(Entry(CKA_ID, r.id, r.idLength));
    e.push_back(Entry(CKA_LABEL, name, nameLength));
    // RSA public keys also carry their size, which clients read to size
    // their buffers and choose their tests.
    uint32_t bits = key->byteLen * 8;
    // Taken for SM2 keys too, but only the RSA branches put them into a row.
    const uint8_t *exponent = key->body.rsa.pubExp;
    uint32_t exponentLength = key->body.rsa.pubExpLen;
    // Private-key objects get the public half of the key only; no row holds a secret value.
    if (sm2 && isPrivate) {
        e.push_back(Entry(CKA_SENSITIVE, &r.yes, 1));
        e.push_back(Entry(CKA_UNWRAP, &r.cipher, 1));
        e.push_back(Entry(g_p11Vendor.CKA_SM2_X, key->body.sm2.x, 32));
        e.push_back(Entry(g_p11Vendor.CKA_SM2_Y, key->body.sm2.y, 32));
    } else if (isPrivate) {
        e.push_back(Entry(CKA_MODULUS, key->body.rsa.modulus, key->byteLen));
        e.push_back(Entry(CKA_PUBLIC_EXPONENT, exponent, exponentLength));
        e.push_back(Entry(CKA_SENSITIVE, &r.yes, 1));
        e.push_back(Entry(CKA_UNWRAP, &r.cipher, 1));
    } else if (sm2) {
        e.push_back(Entry(CKA_ENCRYPT, &r.cipher, 1));
        e.push_back(Entry(CKA_WRAP, &r.cipher, 1));
        e.push_back(Entry(g_p11Vendor.CKA_SM2_PARAMS, kSm2Params, sizeof(kSm2Params) - 1));
        e.push_back(Entry(g_p11Vendor.CKA_SM2_X, key->body.sm2.x, 32));
        e.push_back(Entry(g_p11Vendor.CKA_SM2_Y, key->body.sm2.y, 32));
    } else {
        e.push_back(Entry(CKA_MODULUS, key->body.rsa.modulus, key->byteLen));
        e.push_back(Entry(CKA_PUBLIC_EXPONENT, exponent, exponentLength));
        e.push_back(Entry(CKA_ENCRYPT, &r.cipher, 1));
        e.push_back(Entry(CKA_WRAP, &r.cipher, 1));
        // A modulus of 256 bytes gives 2048 here.
        e.push_back(Entry(CKA_MODULUS_BITS, &bits, 4));
    }
    // Must stay ahead of BuildKey: the rows so far hold only pointers and lengths, and serialising
    // is what would read past the key record's arrays if a length were too large. A size query is
    // refused in the same way.
    if (!sm2 &&
        (key->byteLen > sizeof(key->body.rsa.modulus) || exponentLength > sizeof(key->body.rsa.pubExp)))
        return KvResult(CKR_FUNCTION_FAILED);
    return BuildKey(e, out, length);
}

} // namespace

// The four builders differ only in object class. SM2 or RSA rows are chosen by key->algorithm, not
// by the function called, so callers pick the builder by that same field.
KvResult build_sm2_private_key(uint32_t usage, uint32_t keySpec, const char *name, const BlkAsymKeyTag *key,
                               uint8_t *out, CK_ULONG *length)
{
    return BuildKeyObject(CKO_PRIVATE_KEY, usage, keySpec, name, key, out, length);
}

KvResult build_rsa_private_key(uint32_t usage, uint32_t keySpec, const char *name, const BlkAsymKeyTag *key,
                               uint8_t *out, CK_ULONG *length)
{
    return BuildKeyObject(CKO_PRIVATE_KEY, usage, keySpec, name, key, out, length);
}

KvResult build_sm2_public_key(uint32_t usage, uint32_t keySpec, const char *name, const BlkAsymKeyTag *key,
                              uint8_t *out, CK_ULONG *length)
{
    return BuildKeyObject(CKO_PUBLIC_KEY, usage, keySpec, name, key, out, length);
}

KvResult build_rsa_public_key(uint32_t usage, uint32_t keySpec, const char *name, const BlkAsymKeyTag *key,
                              uint8_t *out, CK_ULONG *length)
{
    return BuildKeyObject(CKO_PUBLIC_KEY, usage, keySpec, name, key, out, length);
}

// A certificate that does not parse gives an error and no object, since the serial number, subject
// and issuer come from the parsed record.
KvResult build_certificate_object(uint32_t keySpec, const char *name, const uint8_t *cert,
                                  uint32_t certLength, CK_ULONG certType, uint8_t *out, CK_ULONG *length)
{
    BlkCertInfoTag info;
    memset(&info, 0, sizeof(info));
    info.u4ParseLevel = 2;
    KvResult rc = KvCertParse(cert, certLength, nullptr, 0, &info);
    if (rc != KV_OK)
        return rc;
    uint8_t id[kIdRoom];
    uint32_t idLength = 0;
    if ((rc = ContainerId(name, keySpec, id, &idLength)) != KV_OK)
        return rc;
    CK_ULONG cls = CKO_CERTIFICATE;
    CK_BBOOL yes = 1, no = 0;
    // Serial number content, subject and issuer; empty when they cannot be
    // taken out of the certificate.
    std::vector<uint8_t> serial(info.u4SerialNumberLen);
    // Goes in as the size of the serial buffer and is then used as the length of the content; any
    // failure sets it to 0.
    uint32_t serialLength = uint32_t(serial.size());
    if (!info.pu1SerialNumber || serial.empty() ||
        KvCertParseSn(info.pu1SerialNumber, info.u4SerialNumberLen, serial.data(), &serialLength) != KV_OK)
        serialLength = 0;
    // Serial number, subject and issuer are given together or not at all. When one is missing, all
    // three rows stay with length 0, so the array keeps its ten entries and their pointers are not
    // read.
    const bool names = info.pu1Subject && info.pu1Issuer && serialLength;
    const CK_ATTRIBUTE entries[] = {
        Entry(CKA_CLASS, &cls, 4),
        Entry(CKA_CERTIFICATE_TYPE, &certType, 4),
        Entry(CKA_TOKEN, &yes, 1),
        Entry(CKA_PRIVATE, &no, 1),
        Entry(CKA_ID, id, idLength),
        Entry(CKA_LABEL, name, strlen(name)),
        Entry(CKA_SERIAL_NUMBER, serial.data(), names ? serialLength : 0),
        Entry(CKA_SUBJECT, info.pu1Subject, names ? info.u4SubjectLen : 0),
        Entry(CKA_ISSUER, info.pu1Issuer, names ? info.u4IssuerLen : 0),
        Entry(CKA_VALUE, cert, certLength),
    };
    return serialize_template(entries, 10, out, length);
}

// Must match byte for byte what the two append functions write, because read_container_public_key
// grows its buffer by exactly this much. SM2 is two records of 8 + 32 bytes; RSA with a 256-byte
// modulus and 3-byte exponent is 16 + 256 + 3 = 275.
CK_ULONG public_records_size(const BlkAsymKeyTag *key)
{
    if (key->algorithm == KV_ASYM_ALG_SM2)
        return 80;
    return 16 + CK_ULONG(key->byteLen) + key->body.rsa.pubExpLen;
}

void append_sm2_public(const BlkAsymKeyTag *key, uint8_t *out)
{
    // PutRecord advances out, so the second coordinate starts at offset 40.
    PutRecord(out, g_p11Vendor.CKA_SM2_X, key->body.sm2.x, 32);
    PutRecord(out, g_p11Vendor.CKA_SM2_Y, key->body.sm2.y, 32);
}

// Copies by the lengths in the key record without checking them; ReadPublicKey has to have bounded
// them first. The modulus size in bits is not written here, the reader adds it when the stored
// list lacks it.
void append_rsa_public(const BlkAsymKeyTag *key, uint8_t *out)
{
    PutRecord(out, CKA_MODULUS, key->body.rsa.modulus, key->byteLen);
    PutRecord(out, CKA_PUBLIC_EXPONENT, key->body.rsa.pubExp, key->body.rsa.pubExpLen);
}
