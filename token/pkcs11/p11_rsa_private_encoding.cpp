// The PKCS#8 PrivateKeyInfo of an RSA private key object, as C_WrapKey
// encrypts it: a PKCS#1 RSAPrivateKey of the eight CRT attributes inside an
// OCTET STRING, with the rsaEncryption algorithm identifier. A small DER
// writer of its own: INTEGER, SEQUENCE and OCTET STRING with lengths up to
// three bytes.
#include "kvpkcs11.h"

#include <string.h>

#include <new>
#include <vector>

namespace {

constexpr uint8_t kInteger = 0x02, kSequence = 0x30, kOctetString = 0x04;
// rsaEncryption (1.2.840.113549.1.1.1) with NULL parameters.
const uint8_t kRsaAlgorithm[] = {0x30, 0x0D, 0x06, 0x09, 0x2A, 0x86, 0x48, 0x86,
                                 0xF7, 0x0D, 0x01, 0x01, 0x01, 0x05, 0x00};

// The eight attributes in the order of the RSAPrivateKey.
const CK_ATTRIBUTE_TYPE kParts[] = {CKA_MODULUS, CKA_PUBLIC_EXPONENT, CKA_PRIVATE_EXPONENT, CKA_PRIME_1,
                                    CKA_PRIME_2, CKA_EXPONENT_1,      CKA_EXPONENT_2,       CKA_COEFFICIENT};

// A buffer whose bytes are wiped when it goes: it holds private key parts.
struct SecretBytes {
    std::vector<uint8_t> bytes;
    ~SecretBytes()
    {
        if (!bytes.empty())
            KvMemSafeClear(bytes.data(), uint32_t(bytes.size()));
    }
};

} // namespace

CK_RV der_put_tlv(uint8_t tag, const uint8_t *content, CK_ULONG length, std::vector<uint8_t> *out)
{
    if (length > 0xFFFFFFul)
        return CKR_FUNCTION_FAILED;
    out->push_back(tag);
    if (length < 128) {
        out->push_back(uint8_t(length));
    } else if (length < 256) {
        out->push_back(0x81);
        out->push_back(uint8_t(length));
    } else if (length < 65536) {
        out->push_back(0x82);
        out->push_back(uint8_t(length >> 8));
        out->push_back(uint8_t(length));
    } else {
        out->push_back(0x83);
        out->push_back(uint8_t(length >> 16));
        out->push_back(uint8_t(length >> 8));
        out->push_back(uint8_t(length));
    }
    if (length)
        out->insert(out->end(), content, content + length);
    return CKR_OK;
}

// An unsigned big-endian number as an INTEGER: a 0x00 first when the high
// bit of its first byte is set.
CK_RV der_put_unsigned(const uint8_t *value, CK_ULONG length, std::vector<uint8_t> *out)
{
    SecretBytes content;
    content.bytes.reserve(length + 1);
    if (length && (value[0] & 0x80))
        content.bytes.push_back(0);
    if (length)
        content.bytes.insert(content.bytes.end(), value, value + length);
    return der_put_tlv(kInteger, content.bytes.data(), content.bytes.size(), out);
}

CK_RV der_rsa_private_key(const P11Object *key, uint8_t **out, CK_ULONG *outLength)
{
    *out = nullptr;
    *outLength = 0;
    try {
        SecretBytes fields, rsaKey, info, wrapped;
        // Room for everything up front: growing would leave copies of key
        // parts in freed memory.
        CK_ULONG room = 64 + sizeof(kRsaAlgorithm);
        for (CK_ATTRIBUTE_TYPE type : kParts)
            if (const P11Attribute *a = attr_find(key, type))
                room += 8 + a->length;
        for (SecretBytes *b : {&fields, &rsaKey, &info, &wrapped})
            b->bytes.reserve(room);
        const uint8_t zero = 0;
        CK_RV rv = der_put_tlv(kInteger, &zero, 1, &fields.bytes);
        for (CK_ATTRIBUTE_TYPE type : kParts) {
            const P11Attribute *a = attr_find(key, type);
            if (!a)
                return CKR_FUNCTION_FAILED;
            if (rv == CKR_OK)
                rv = der_put_unsigned(a->value, a->length, &fields.bytes);
        }
        if (rv == CKR_OK)
            rv = der_put_tlv(kSequence, fields.bytes.data(), fields.bytes.size(), &rsaKey.bytes);
        if (rv == CKR_OK)
            rv = der_put_tlv(kInteger, &zero, 1, &info.bytes);
        if (rv == CKR_OK) {
            info.bytes.insert(info.bytes.end(), kRsaAlgorithm, kRsaAlgorithm + sizeof(kRsaAlgorithm));
            rv = der_put_tlv(kOctetString, rsaKey.bytes.data(), rsaKey.bytes.size(), &info.bytes);
        }
        if (rv == CKR_OK)
            rv = der_put_tlv(kSequence, info.bytes.data(), info.bytes.size(), &wrapped.bytes);
        if (rv != CKR_OK)
            return rv;
        void *buffer = nullptr;
        if (KvMemAlloc(&buffer, wrapped.bytes.data(), uint32_t(wrapped.bytes.size())) != KV_OK)
            return CKR_HOST_MEMORY;
        *out = static_cast<uint8_t *>(buffer);
        *outLength = wrapped.bytes.size();
        return CKR_OK;
    } catch (const std::bad_alloc &) {
        return CKR_HOST_MEMORY;
    }
}
