// Container keys and certificates as PKCS#11 objects: the container named by
// CKA_LABEL, the key spec by the "#1"/"#2" end of CKA_ID, the key material
// and certificate kept in the container and the other attributes in an
// optional stored object per key and certificate; certificates kept in two
// token files; reading, creating, replacing and destroying such objects.
#include "kvpkcs11.h"
#include "kvslotclient.h"

#include <string.h>

#include <algorithm>
#include <string>
#include <set>
#include <vector>

namespace {

constexpr uint32_t kWorkBuffer = 61440;
constexpr uint32_t kCntRoom = 256;
constexpr uint32_t kNameRoom = 65;
// The Slot layer's room for an application's file names.
constexpr uint32_t kFileNameListRoom = 16897;
constexpr uint32_t kLabelRoom = 256;
constexpr uint32_t kFindLabelRoom = 100;
constexpr uint32_t kKindCert = 1, kKindPublic = 2, kKindPrivate = 3;
constexpr uint32_t kFileRights = 255;
// The Slot API's mask for a container with everything it holds.
constexpr uint32_t kDeleteWhole = 0x33;

typedef KvResult (*PFN_ContainerForObject)(uint32_t app, const uint8_t *flat, CK_ULONG size, uint32_t *cnt,
                                           uint32_t *keySpec);

KvResult ReadInfo(uint32_t cnt, BlkCntInfoTag *info)
{
    memset(info, 0, sizeof(*info));
    return XSlotCntGetInfo(cnt, info);
}

// The container name as text (at most 64 characters).
void NameOf(const BlkCntInfoTag &info, char (&name)[kNameRoom])
{
    size_t n = strnlen(info.szName, kNameRoom - 1);
    memcpy(name, info.szName, n);
    name[n] = 0;
}

const BlkCntKeyInfoTag &Half(const BlkCntInfoTag &info, uint32_t keySpec)
{
    return keySpec == 2 ? info.blkSignKey : info.blkExchangeKey;
}

// A value of the list copied out (at most room bytes); absent or longer: 6.
KvResult ValueOf(const uint8_t *flat, CK_ULONG size, CK_ATTRIBUTE_TYPE type, CK_ULONG room,
                 std::vector<uint8_t> *out)
{
    const uint8_t *value = nullptr;
    CK_ULONG length = 0;
    KvResult rc = find_attribute(flat, size, type, &value, &length);
    if (rc != KV_OK)
        return rc;
    if (length > room)
        return KvResult(CKR_FUNCTION_FAILED);
    out->assign(value, value + length);
    return KV_OK;
}

KvResult StrippedCopy(const uint8_t *flat, CK_ULONG size, uint32_t mode, std::vector<uint8_t> *out)
{
    out->assign(size ? size : 1, 0);
    CK_ULONG length = out->size();
    KvResult rc = strip_private_attributes(out->data(), &length, flat, size, mode);
    out->resize(rc == KV_OK ? length : 0);
    return rc;
}

KvResult KeyPairIds(uint32_t cnt, uint32_t keySpec, uint32_t *pub, uint32_t *pri, uint32_t *cert)
{
    uint32_t a = 0, b = 0, c = 0;
    KvResult rc = XSlotObjectGetKeyPairId(cnt, keySpec, &a, &b, &c);
    if (rc == KV_OK) {
        if (pub)
            *pub = a;
        if (pri)
            *pri = b;
        if (cert)
            *cert = c;
    }
    return rc;
}

// The stored list into a new buffer.
KvResult ReadStored(uint32_t app, uint32_t id, std::vector<uint8_t> *out)
{
    out->assign(kWorkBuffer, 0);
    uint32_t length = kWorkBuffer;
    KvResult rc = XSlotObjectRead(app, id, out->data(), &length);
    out->resize(rc == KV_OK && length <= kWorkBuffer ? length : 0);
    return rc;
}

// Hands a built object to the caller: a size query or a short buffer gets
// the size.
KvResult GiveOut(const std::vector<uint8_t> &object, uint8_t *out, CK_ULONG *size)
{
    const CK_ULONG needed = object.size();
    if (!out || *size < needed) {
        *size = needed;
        return out ? KvResult(CKR_BUFFER_TOO_SMALL) : KV_OK;
    }
    if (needed)
        memcpy(out, object.data(), needed);
    *size = needed;
    return KV_OK;
}

void PutHeader(std::vector<uint8_t> *to, CK_ATTRIBUTE_TYPE type, uint32_t length)
{
    uint8_t header[8];
    uint32_t t = uint32_t(type);
    memcpy(header, &t, 4);
    memcpy(header + 4, &length, 4);
    to->insert(to->end(), header, header + 8);
}

KvResult ReadCertificate(uint32_t cnt, uint32_t keySpec, const BlkCntInfoTag &info,
                         std::vector<uint8_t> *cert)
{
    uint32_t length = Half(info, keySpec).u4CertLen;
    if (length > kWorkBuffer)
        return KvResult(CKR_DEVICE_MEMORY);
    cert->assign(length ? length : 1, 0);
    KvResult rc = XSlotCntReadCert(cnt, keySpec, cert->data(), &length);
    cert->resize(rc == KV_OK && length <= cert->size() ? length : 0);
    return rc;
}

KvResult ReadPublicKey(uint32_t cnt, uint32_t keySpec, BlkAsymKeyTag *key)
{
    memset(key, 0, sizeof(*key));
    KvResult rc = XSlotCntReadPubKey2(cnt, keySpec, key);
    if (rc != KV_OK)
        return rc;
    // The record's lengths decide how much of it is copied out.
    if (key->algorithm != KV_ASYM_ALG_SM2 && (key->byteLen > sizeof(key->body.rsa.modulus) ||
                                              key->body.rsa.pubExpLen > sizeof(key->body.rsa.pubExp)))
        return KvResult(CKR_FUNCTION_FAILED);
    return KV_OK;
}

// "name" + suffix in the 65-byte form of the two-file certificate.
KvResult FileName(const char *name, const char *suffix, char (&out)[kNameRoom])
{
    size_t n = strlen(name), s = strlen(suffix);
    if (n + s >= kNameRoom)
        return KvResult(CKR_BUFFER_TOO_SMALL);
    memcpy(out, name, n);
    memcpy(out + n, suffix, s + 1);
    return KV_OK;
}

KvResult ContainerName(uint32_t cnt, char (&name)[kNameRoom])
{
    BlkCntInfoTag info;
    KvResult rc = ReadInfo(cnt, &info);
    if (rc == KV_OK)
        NameOf(info, name);
    return rc;
}

KvResult FileSize(uint32_t app, uint32_t fileId, uint32_t *size)
{
    // The 176-byte attribute record: the name, then the size at offset 36.
    uint32_t attr[44] = {};
    KvResult rc = XSlotFileGetAttrEx(app, fileId, attr);
    if (rc == KV_OK)
        *size = attr[9];
    return rc;
}

KvResult ReadFile(uint32_t app, uint32_t fileId, uint32_t size, std::vector<uint8_t> *to)
{
    if (size > kWorkBuffer)
        return KvResult(CKR_DEVICE_MEMORY);
    size_t at = to->size();
    to->resize(at + size);
    return size ? XSlotFileRead(app, fileId, to->data() + at, 0, size) : KV_OK;
}

KvResult WriteFile(uint32_t app, const char *name, const uint8_t *data, uint32_t size)
{
    uint32_t fileId = 0;
    KvResult rc = XSlotFileCreateViaNameEx(app, name, size, kFileRights, kFileRights, &fileId);
    if (rc == KV_OK && size)
        rc = XSlotFileWrite(app, fileId, data, 0, size);
    return rc;
}

} // namespace

// ---- Naming ---------------------------------------------------------------------------

KvResult P11HookConvertName(const char *name, uint32_t keySpec, uint8_t *out, uint32_t *length)
{
    const char *suffix = keySpec == 2 ? "#1" : keySpec == 1 ? "#2" : nullptr;
    if (!suffix)
        return KvResult(CKR_OBJECT_HANDLE_INVALID);
    size_t n = strnlen(name, kNameRoom);
    if (n + 2 > *length)
        return KvResult(CKR_BUFFER_TOO_SMALL);
    memcpy(out, name, n);
    memcpy(out + n, suffix, 2);
    *length = uint32_t(n + 2);
    return KV_OK;
}

KvResult key_spec_of_id(const uint8_t *flat, CK_ULONG size, uint32_t *keySpec)
{
    const uint8_t *id = nullptr;
    CK_ULONG length = 0;
    if (find_attribute(flat, size, CKA_ID, &id, &length) != KV_OK || length < 2 || id[length - 2] != '#')
        return KvResult(CKR_FUNCTION_FAILED);
    if (id[length - 1] == '1')
        *keySpec = 2;
    else if (id[length - 1] == '2')
        *keySpec = 1;
    else
        return KvResult(CKR_FUNCTION_FAILED);
    return KV_OK;
}

namespace {

// The container an object's label names, 0 when there is none yet.
KvResult container_named_by(uint32_t app, const uint8_t *flat, CK_ULONG size, uint32_t *cnt,
                            std::vector<uint8_t> &label)
{
    KvResult rc = ValueOf(flat, size, CKA_LABEL, kLabelRoom, &label);
    if (rc != KV_OK)
        return rc;
    if (label.empty())
        return KvResult(CKR_TEMPLATE_INCOMPLETE);
    uint32_t handles[kCntRoom] = {}, n = kCntRoom;
    if ((rc = XSlotCntList(app, handles, &n)) != KV_OK)
        return rc;
    uint32_t found = 0;
    for (uint32_t i = 0; i < n && i < kCntRoom && !found; ++i) {
        BlkCntInfoTag info;
        if ((rc = ReadInfo(handles[i], &info)) != KV_OK)
            return rc;
        char name[kNameRoom];
        NameOf(info, name);
        if (strlen(name) == label.size() && memcmp(name, label.data(), label.size()) == 0)
            found = handles[i];
    }
    *cnt = found;
    return KV_OK;
}

} // namespace

KvResult container_for_object(uint32_t app, const uint8_t *flat, CK_ULONG size, uint32_t *cnt,
                              uint32_t *keySpec)
{
    // The key spec is checked first so that a bad CKA_ID makes no container.
    uint32_t spec = 0, found = 0;
    std::vector<uint8_t> label;
    KvResult rc = key_spec_of_id(flat, size, &spec);
    if (rc == KV_OK)
        rc = container_named_by(app, flat, size, &found, label);
    if (rc != KV_OK)
        return rc;
    if (!found) {
        std::string text(label.begin(), label.end());
        if (text.size() >= kNameRoom || text.find('\0') != std::string::npos)
            return KvResult(CKR_ATTRIBUTE_VALUE_INVALID);
        if ((rc = XSlotCntCreate(app, text.c_str(), &found)) != KV_OK)
            return rc;
    }
    *cnt = found;
    *keySpec = spec;
    return KV_OK;
}

KvResult find_container_by_label(uint32_t app, const uint8_t *flat, CK_ULONG size, uint32_t *cnt)
{
    std::vector<uint8_t> label;
    KvResult rc = ValueOf(flat, size, CKA_LABEL, kFindLabelRoom, &label);
    if (rc != KV_OK)
        return rc;
    uint32_t handles[kCntRoom] = {}, n = kCntRoom;
    if ((rc = XSlotCntList(app, handles, &n)) != KV_OK)
        return rc;
    // An exact name wins; otherwise the longest name the label starts with.
    uint32_t best = 0;
    size_t bestLength = 0;
    bool exact = false;
    for (uint32_t i = 0; i < n && i < kCntRoom && !exact; ++i) {
        BlkCntInfoTag info;
        if ((rc = ReadInfo(handles[i], &info)) != KV_OK)
            return rc;
        char name[kNameRoom];
        NameOf(info, name);
        size_t length = strlen(name);
        if (length > label.size() || memcmp(name, label.data(), length) != 0)
            continue;
        exact = length == label.size();
        if (!best || exact || length > bestLength) {
            best = handles[i];
            bestLength = length;
        }
    }
    if (!best)
        return KvResult(CKR_DEVICE_ERROR);
    *cnt = best;
    return KV_OK;
}

KvResult check_key_pair_templates(const uint8_t *pub, CK_ULONG pubSize, const uint8_t *pri, CK_ULONG priSize)
{
    std::vector<uint8_t> a, b;
    for (CK_ATTRIBUTE_TYPE type : {CKA_LABEL, CKA_ID}) {
        if (ValueOf(pub, pubSize, type, kLabelRoom, &a) != KV_OK ||
            ValueOf(pri, priSize, type, kLabelRoom, &b) != KV_OK)
            return KvResult(CKR_TEMPLATE_INCOMPLETE);
        if (a != b)
            return KvResult(CKR_TEMPLATE_INCONSISTENT);
    }
    uint32_t spec = 0;
    if (key_spec_of_id(pub, pubSize, &spec) != KV_OK)
        return KvResult(CKR_TEMPLATE_INCONSISTENT);
    return KV_OK;
}

// Hook-block entries 8, 9, 10 and 12.
KvResult P11HookStoreWrite(uint32_t app, const uint8_t *flat, CK_ULONG size, uint32_t *cnt, uint32_t *keySpec)
{
    return container_for_object(app, flat, size, cnt, keySpec);
}

KvResult P11HookStoreRead(uint32_t app, const uint8_t *flat, CK_ULONG size, uint32_t *cnt, uint32_t *keySpec)
{
    return container_for_object(app, flat, size, cnt, keySpec);
}

KvResult P11HookStoreFind(uint32_t app, const uint8_t *flat, CK_ULONG size, uint32_t *cnt)
{
    return find_container_by_label(app, flat, size, cnt);
}

KvResult P11HookStoreCompare(const uint8_t *pub, CK_ULONG pubSize, const uint8_t *pri, CK_ULONG priSize)
{
    return check_key_pair_templates(pub, pubSize, pri, priSize);
}

// ---- Key state and usage ------------------------------------------------------------------

KvResult cnt_key_state(const BlkCntInfoTag *info, uint32_t keySpec, CK_ULONG cls, bool *present, bool *stored)
{
    if (keySpec != 1 && keySpec != 2)
        return KvResult(CKR_FUNCTION_FAILED);
    const BlkCntKeyInfoTag &half = Half(*info, keySpec);
    switch (cls) {
    case CKO_CERTIFICATE:
        *present = half.u4Flags & KV_CNT_KEY_CERT;
        *stored = half.u4CertObjLen != 0;
        return KV_OK;
    case CKO_PUBLIC_KEY:
        *present = half.u4Flags & KV_CNT_KEY_PUBLIC;
        *stored = half.u4PubObjLen != 0;
        return KV_OK;
    case CKO_PRIVATE_KEY:
        *present = half.u4Flags & KV_CNT_KEY_PRIVATE;
        *stored = half.u4PriObjLen != 0;
        return KV_OK;
    default:
        return KvResult(CKR_FUNCTION_FAILED);
    }
}

bool container_slot_used(uint32_t cnt, CK_ULONG cls, uint32_t keySpec)
{
    BlkCntInfoTag info;
    bool present = false, stored = false;
    if (ReadInfo(cnt, &info) != KV_OK || cnt_key_state(&info, keySpec, cls, &present, &stored) != KV_OK)
        return false;
    return present || stored;
}

KvResult key_usage_of_spec(uint32_t cnt, const BlkCntInfoTag *info, uint32_t keySpec, uint32_t *usage)
{
    *usage = 1;
    bool present = false, stored = false;
    KvResult rc = cnt_key_state(info, keySpec, CKO_CERTIFICATE, &present, &stored);
    if (rc != KV_OK)
        return rc;
    // Without a certificate in the container there is nothing to read.
    if (!present)
        return KV_OK;
    std::vector<uint8_t> cert;
    if ((rc = ReadCertificate(cnt, keySpec, *info, &cert)) != KV_OK)
        return rc;
    // A certificate that does not parse restricts nothing: the key pair
    // stays usable as without one (only the certificate object is left out).
    BlkCertInfoTag parsed;
    memset(&parsed, 0, sizeof(parsed));
    parsed.u4ParseLevel = 2;
    if (cert.empty() || KvCertParse(cert.data(), uint32_t(cert.size()), nullptr, 0, &parsed) != KV_OK)
        return KV_OK;
    bool encrypt = true, sign = true;
    if (parsed.pu1Extensions) {
        // KeyUsage bits as X.509 numbers them (digitalSignature = bit 0);
        // extensions without KeyUsage leave the preset 0.
        uint32_t bits = 0;
        if (KvCertParseKeyUsage(parsed.pu1Extensions, parsed.u4ExtensionsLen, &bits) != KV_OK)
            return KV_OK;
        encrypt = bits & (0x04u | 0x08u | 0x10u | 0x80u | 0x100u);
        sign = bits & (0x01u | 0x02u);
    }
    if (encrypt == sign)
        return KV_OK;
    // Only a container with both certificates splits the uses.
    const uint32_t other = keySpec == 2 ? 1 : 2;
    bool otherPresent = false, otherStored = false;
    cnt_key_state(info, other, CKO_CERTIFICATE, &otherPresent, &otherStored);
    if (otherPresent || otherStored)
        *usage = encrypt ? 2 : 3;
    return KV_OK;
}

// ---- Shared routines ----------------------------------------------------------------------

KvResult strip_private_attributes(uint8_t *out, CK_ULONG *outSize, const uint8_t *list, CK_ULONG size,
                                  uint32_t mode)
{
    auto dropped = [mode](uint32_t type) {
        if (type == CKA_VALUE || (type >= CKA_PRIVATE_EXPONENT && type <= CKA_COEFFICIENT) ||
            type == uint32_t(g_p11Vendor.CKA_SM2_PRIVATE_VALUE))
            return true;
        return mode == 2 &&
               (type == CKA_MODULUS || type == CKA_PUBLIC_EXPONENT ||
                type == uint32_t(g_p11Vendor.CKA_SM2_X) || type == uint32_t(g_p11Vendor.CKA_SM2_Y));
    };
    uint64_t at = 0, end = size, written = 0;
    while (end - at >= 8) {
        uint32_t t = 0, l = 0;
        memcpy(&t, list + at, 4);
        memcpy(&l, list + at + 4, 4);
        if (l > end - at - 8)
            return KvResult(CKR_FUNCTION_FAILED);
        if (!dropped(t)) {
            if (written + 8 + l > *outSize)
                return KvResult(CKR_BUFFER_TOO_SMALL);
            memcpy(out + written, list + at, 8 + l);
            written += 8 + l;
        }
        at += 8 + l;
    }
    *outSize = CK_ULONG(written);
    return KV_OK;
}

// Writes the stored object of a container key or certificate whole: made
// when the container keeps none, its content replaced otherwise. The driver
// makes the write one change that a cut at any card command leaves whole or
// not at all; a write the card refuses changes nothing and is answered.
KvResult write_stored_object(uint32_t app, uint32_t kind, uint32_t id, const uint8_t *list, CK_ULONG size)
{
    if (kind < kKindCert || kind > kKindPrivate)
        return KvResult(0xE0603004u);
    const SlotWholeChange change(1);
    return XSlotObjectWrite(app, id, list, uint32_t(size));
}

KvResult container_object_handle(uint32_t tokenType, uint32_t keySpec, uint32_t cnt, CK_ULONG cls,
                                 CK_OBJECT_HANDLE *handle)
{
    if (cls != CKO_CERTIFICATE && cls != CKO_PUBLIC_KEY && cls != CKO_PRIVATE_KEY)
        return KvResult(0xE0603004u);
    uint32_t ids[3] = {};
    KvResult rc = KeyPairIds(cnt, keySpec, &ids[0], &ids[1], &ids[2]);
    if (rc != KV_OK)
        return rc;
    uint32_t id = cls == CKO_PUBLIC_KEY ? ids[0] : cls == CKO_PRIVATE_KEY ? ids[1] : ids[2];
    *handle = make_object_handle(tokenType, id, cls);
    return KV_OK;
}

KvResult give_container_handle(uint32_t slot, uint32_t tokenType, uint32_t keySpec, uint32_t cnt,
                               CK_ULONG cls, CK_OBJECT_HANDLE *handle)
{
    char name[kNameRoom];
    CK_OBJECT_HANDLE stored = 0;
    KvResult rc = container_object_handle(tokenType, keySpec, cnt, cls, &stored);
    if (rc == KV_OK)
        rc = ContainerName(cnt, name);
    if (rc == KV_OK)
        *handle = container_handle_given(slot, stored, name);
    return rc;
}

// ---- Reading -------------------------------------------------------------------------------

// The container's information, for a key or certificate that must be
// present; whether its PKCS#11 object is stored on the token.
namespace {

// Whether the container is the one of the kept name (any, without one).
bool IsKept(const BlkCntInfoTag &info, const char *kept)
{
    return !kept || strncmp(info.szName, kept, sizeof(info.szName)) == 0;
}

KvResult ReadPresent(uint32_t cnt, uint32_t keySpec, CK_OBJECT_CLASS cls, const char *kept,
                     BlkCntInfoTag *info, bool *stored)
{
    KvResult rc = ReadInfo(cnt, info);
    // The container as this process keeps it: another one in its place is
    // none of the handle's.
    if (rc == KV_OK && !IsKept(*info, kept))
        return KvResult(CKR_OBJECT_HANDLE_INVALID);
    bool present = false;
    if (rc == KV_OK)
        rc = cnt_key_state(info, keySpec, cls, &present, stored);
    if (rc != KV_OK)
        return rc;
    return present ? KV_OK : KvResult(CKR_KEY_HANDLE_INVALID);
}

} // namespace

KvResult read_container_cert(uint32_t app, uint32_t cnt, uint32_t keySpec, const char *kept, uint8_t *out,
                             CK_ULONG *size)
{
    BlkCntInfoTag info;
    bool stored = false;
    KvResult rc = ReadPresent(cnt, keySpec, CKO_CERTIFICATE, kept, &info, &stored);
    if (rc != KV_OK)
        return rc;
    std::vector<uint8_t> cert, object;
    if ((rc = ReadCertificate(cnt, keySpec, info, &cert)) != KV_OK)
        return rc;
    if (!stored) {
        // Made up once, in the caller's buffer, which answers the room the
        // object needs when it is too small.
        char name[kNameRoom];
        NameOf(info, name);
        return build_certificate_object(keySpec, name, cert.data(), uint32_t(cert.size()), CKC_X_509, out,
                                        size);
    }
    uint32_t id = 0;
    if ((rc = KeyPairIds(cnt, keySpec, nullptr, nullptr, &id)) != KV_OK ||
        (rc = ReadStored(app, id, &object)) != KV_OK)
        return rc;
    PutHeader(&object, CKA_VALUE, uint32_t(cert.size()));
    object.insert(object.end(), cert.begin(), cert.end());
    return GiveOut(object, out, size);
}

KvResult read_container_public_key(uint32_t app, uint32_t cnt, uint32_t keySpec, const char *kept,
                                   uint8_t *out, CK_ULONG *size)
{
    BlkCntInfoTag info;
    bool stored = false;
    KvResult rc = ReadPresent(cnt, keySpec, CKO_PUBLIC_KEY, kept, &info, &stored);
    if (rc != KV_OK)
        return rc;
    BlkAsymKeyTag key;
    uint32_t usage = 1;
    if ((rc = ReadPublicKey(cnt, keySpec, &key)) != KV_OK ||
        (rc = key_usage_of_spec(cnt, &info, keySpec, &usage)) != KV_OK)
        return rc;
    std::vector<uint8_t> object;
    if (!stored) {
        char name[kNameRoom];
        NameOf(info, name);
        auto build = key.algorithm == KV_ASYM_ALG_SM2 ? build_sm2_public_key : build_rsa_public_key;
        CK_ULONG length = 0;
        if ((rc = build(usage, keySpec, name, &key, nullptr, &length)) != KV_OK)
            return rc;
        object.resize(length);
        if ((rc = build(usage, keySpec, name, &key, object.data(), &length)) != KV_OK)
            return rc;
        return GiveOut(object, out, size);
    }
    uint32_t id = 0;
    if ((rc = KeyPairIds(cnt, keySpec, &id, nullptr, nullptr)) != KV_OK ||
        (rc = ReadStored(app, id, &object)) != KV_OK)
        return rc;
    const size_t listEnd = object.size();
    object.resize(listEnd + public_records_size(&key));
    if (key.algorithm == KV_ASYM_ALG_SM2) {
        append_sm2_public(&key, object.data() + listEnd);
    } else {
        append_rsa_public(&key, object.data() + listEnd);
        // Every RSA public key tells its size.
        const uint8_t *bits = nullptr;
        CK_ULONG bitsLength = 0;
        if (find_attribute(object.data(), listEnd, CKA_MODULUS_BITS, &bits, &bitsLength) != KV_OK) {
            uint32_t value = key.byteLen * 8;
            PutHeader(&object, CKA_MODULUS_BITS, 4);
            object.insert(object.end(), reinterpret_cast<uint8_t *>(&value),
                          reinterpret_cast<uint8_t *>(&value) + 4);
        }
    }
    return GiveOut(object, out, size);
}

KvResult read_container_private_key(uint32_t app, uint32_t cnt, uint32_t keySpec, const char *kept,
                                    uint8_t *out, CK_ULONG *size)
{
    BlkCntInfoTag info;
    bool stored = false;
    KvResult rc = ReadPresent(cnt, keySpec, CKO_PRIVATE_KEY, kept, &info, &stored);
    if (rc != KV_OK)
        return rc;
    uint32_t usage = 1;
    if ((rc = key_usage_of_spec(cnt, &info, keySpec, &usage)) != KV_OK)
        return rc;
    std::vector<uint8_t> object;
    if (stored) {
        uint32_t id = 0;
        if ((rc = KeyPairIds(cnt, keySpec, nullptr, &id, nullptr)) != KV_OK ||
            (rc = ReadStored(app, id, &object)) != KV_OK)
            return rc;
        return GiveOut(object, out, size);
    }
    BlkAsymKeyTag key;
    if ((rc = ReadPublicKey(cnt, keySpec, &key)) != KV_OK)
        return rc;
    char name[kNameRoom];
    NameOf(info, name);
    auto build = key.algorithm == KV_ASYM_ALG_SM2 ? build_sm2_private_key : build_rsa_private_key;
    CK_ULONG length = 0;
    if ((rc = build(usage, keySpec, name, &key, nullptr, &length)) != KV_OK)
        return rc;
    object.resize(length);
    if ((rc = build(usage, keySpec, name, &key, object.data(), &length)) != KV_OK)
        return rc;
    return GiveOut(object, out, size);
}

KvResult read_cert_files(uint32_t app, uint32_t cnt, const char *kept, uint8_t *out, CK_ULONG *size)
{
    char name[kNameRoom], certName[kNameRoom], attrName[kNameRoom];
    KvResult rc = ContainerName(cnt, name);
    if (rc == KV_OK && kept && strcmp(name, kept) != 0)
        return KvResult(CKR_OBJECT_HANDLE_INVALID);
    if (rc == KV_OK && (rc = FileName(name, "Cert0", certName)) == KV_OK)
        rc = FileName(name, "CertA0", attrName);
    uint32_t certFile = 0, attrFile = 0, certSize = 0, attrSize = 0;
    if (rc == KV_OK && (rc = XSlotFileFindEx(app, certName, &certFile)) == KV_OK &&
        (rc = XSlotFileFindEx(app, attrName, &attrFile)) == KV_OK &&
        (rc = FileSize(app, certFile, &certSize)) == KV_OK)
        rc = FileSize(app, attrFile, &attrSize);
    if (rc != KV_OK)
        return rc;
    const CK_ULONG total = CK_ULONG(attrSize) + 8 + certSize;
    if (!out || *size < total) {
        *size = total;
        return out ? KvResult(CKR_BUFFER_TOO_SMALL) : KV_OK;
    }
    std::vector<uint8_t> object;
    if ((rc = ReadFile(app, attrFile, attrSize, &object)) != KV_OK)
        return rc;
    PutHeader(&object, CKA_VALUE, certSize);
    if ((rc = ReadFile(app, certFile, certSize, &object)) != KV_OK)
        return rc;
    return GiveOut(object, out, size);
}

// ---- Writing -------------------------------------------------------------------------------

KvResult write_container_cert(uint32_t app, uint32_t cnt, uint32_t keySpec, const uint8_t *flat,
                              CK_ULONG size, bool replace)
{
    std::vector<uint8_t> value, stripped;
    KvResult rc = ValueOf(flat, size, CKA_VALUE, size, &value);
    if (rc != KV_OK || (rc = StrippedCopy(flat, size, 1, &stripped)) != KV_OK)
        return rc;
    uint32_t id = 0;
    if ((rc = KeyPairIds(cnt, keySpec, nullptr, nullptr, &id)) != KV_OK)
        return rc;
    // A replace keeps the container's certificate: a certificate's value
    // cannot be set. A new one is written before its stored object, the
    // last part of its creation.
    if (!replace && (rc = XSlotCntWriteCert(cnt, keySpec, value.data(), uint32_t(value.size()))) != KV_OK)
        return rc;
    return write_stored_object(app, kKindCert, id, stripped.data(), stripped.size());
}

KvResult write_container_public_key(uint32_t app, uint32_t cnt, uint32_t keySpec, const uint8_t *flat,
                                    CK_ULONG size)
{
    std::vector<uint8_t> stripped;
    KvResult rc = StrippedCopy(flat, size, 2, &stripped);
    uint32_t id = 0;
    if (rc == KV_OK)
        rc = KeyPairIds(cnt, keySpec, &id, nullptr, nullptr);
    if (rc != KV_OK)
        return rc;
    return write_stored_object(app, kKindPublic, id, stripped.data(), stripped.size());
}

KvResult write_cert_files(uint32_t app, uint32_t cnt, const uint8_t *flat, CK_ULONG size, bool replace)
{
    std::vector<uint8_t> value, stripped;
    KvResult rc = ValueOf(flat, size, CKA_VALUE, size, &value);
    if (rc != KV_OK || (rc = StrippedCopy(flat, size, 1, &stripped)) != KV_OK)
        return rc;
    char name[kNameRoom], certName[kNameRoom], attrName[kNameRoom];
    if ((rc = ContainerName(cnt, name)) != KV_OK || (rc = FileName(name, "Cert0", certName)) != KV_OK ||
        (rc = FileName(name, "CertA0", attrName)) != KV_OK)
        return rc;
    if (!replace) {
        rc = WriteFile(app, certName, value.data(), uint32_t(value.size()));
        return rc == KV_OK ? WriteFile(app, attrName, stripped.data(), uint32_t(stripped.size())) : rc;
    }
    // A replace changes the attributes alone (a certificate's value cannot
    // be set): the attribute file is written whole with its new length, in
    // one change that a cut leaves whole or not at all.
    uint32_t attrFile = 0;
    if ((rc = XSlotFileFindEx(app, attrName, &attrFile)) != KV_OK)
        return rc;
    const SlotWholeChange change(1);
    return XSlotFileWrite(app, attrFile, stripped.data(), 0, uint32_t(stripped.size()));
}

KvResult replace_private_key_object(uint32_t app, uint32_t cnt, uint32_t keySpec, const uint8_t *flat,
                                    CK_ULONG size)
{
    std::vector<uint8_t> stripped;
    KvResult rc = StrippedCopy(flat, size, 3, &stripped);
    uint32_t id = 0;
    if (rc == KV_OK)
        rc = KeyPairIds(cnt, keySpec, nullptr, &id, nullptr);
    if (rc == KV_OK)
        rc = write_stored_object(app, kKindPrivate, id, stripped.data(), stripped.size());
    if (!stripped.empty())
        KvMemSafeClear(stripped.data(), uint32_t(stripped.size()));
    return rc;
}

// ---- Destroying ----------------------------------------------------------------------------

KvResult delete_container_if_empty(uint32_t cnt)
{
    BlkCntInfoTag info;
    KvResult rc = ReadInfo(cnt, &info);
    if (rc != KV_OK)
        return rc;
    for (uint32_t spec : {1u, 2u}) {
        for (CK_ULONG cls : {CKO_CERTIFICATE, CKO_PUBLIC_KEY, CKO_PRIVATE_KEY}) {
            bool present = false, stored = false;
            cnt_key_state(&info, spec, cls, &present, &stored);
            if (present || stored)
                return KV_OK;
        }
    }
    return XSlotCntDelete(cnt, kDeleteWhole);
}

namespace {

// Whether the container's card keeps its key pairs whole (a type-2 card):
// its private key goes only with the pair, and the public half only with
// the private one.
KvResult KeepsPairsWhole(uint32_t cnt, bool *whole)
{
    BlkTokenInfoTag token;
    memset(&token, 0, sizeof(token));
    token.u4Size = KV_TOKEN_INFO_SIZE;
    token.u4Version = KV_TOKEN_INFO_VERSION;
    KvResult rc = XSlotGetTokenInfo(SlotHandleSlot(cnt), &token);
    *whole = rc == KV_OK && token.u4TokenType == P11_TOKEN_TYPE2;
    return rc;
}

// Whether some part of the container stays once the part of class cls and
// keySpec goes (with its whole pair when it is a private key of such a card).
bool PartStays(const BlkCntInfoTag &info, uint32_t keySpec, CK_ULONG cls, bool pairWhole)
{
    for (uint32_t spec : {1u, 2u}) {
        for (CK_ULONG part : {CKO_CERTIFICATE, CKO_PUBLIC_KEY, CKO_PRIVATE_KEY}) {
            const bool goes =
                spec == keySpec &&
                (part == cls || (pairWhole && cls == CKO_PRIVATE_KEY && part == CKO_PUBLIC_KEY));
            bool present = false, stored = false;
            cnt_key_state(&info, spec, part, &present, &stored);
            if (!goes && (present || stored))
                return true;
        }
    }
    return false;
}

} // namespace

KvResult destroy_container_object(uint32_t app, uint32_t cnt, uint32_t keySpec, CK_ULONG cls)
{
    if (cls == CKO_CERTIFICATE && keySpec == 0) {
        char name[kNameRoom], certName[kNameRoom], attrName[kNameRoom];
        KvResult rc = ContainerName(cnt, name);
        if (rc == KV_OK && (rc = FileName(name, "Cert0", certName)) == KV_OK)
            rc = FileName(name, "CertA0", attrName);
        uint32_t certFile = 0, attrFile = 0;
        if (rc == KV_OK && (rc = XSlotFileFindEx(app, certName, &certFile)) == KV_OK)
            rc = XSlotFileFindEx(app, attrName, &attrFile);
        if (rc != KV_OK)
            return rc;
        // Both files go in one change: a cut leaves both or neither.
        const SlotWholeChange change(2);
        rc = XSlotFileDelete(app, certFile);
        return rc == KV_OK ? XSlotFileDelete(app, attrFile) : rc;
    }
    // Judged from the card within this change's hold: what the destroy
    // takes, and whether anything of the container stays.
    BlkCntInfoTag info;
    bool present = false, stored = false, pairWhole = false;
    KvResult rc = ReadInfo(cnt, &info);
    if (rc == KV_OK && (rc = cnt_key_state(&info, keySpec, cls, &present, &stored)) == KV_OK)
        rc = KeepsPairsWhole(cnt, &pairWhole);
    if (rc != KV_OK)
        return rc;
    if (!present && !stored)
        return KvResult(CKR_OBJECT_HANDLE_INVALID);
    // The public half beside its private key is refused before anything
    // changes, on either card: a type-2 card keeps its key pairs whole, and
    // a type-1 container's private key without a stored object is read
    // through its public half.
    bool privateHeld = false, privateStored = false;
    cnt_key_state(&info, keySpec, CKO_PRIVATE_KEY, &privateHeld, &privateStored);
    if (cls == CKO_PUBLIC_KEY && privateHeld)
        return KvResult(CKR_FUNCTION_FAILED);
    // The container's last part goes with the container in one deletion:
    // never an empty container between the two. (The type-2 driver deletes
    // a container by name only while the card's container of that name is
    // the handle's, not one another program made again under it.)
    if (!PartStays(info, keySpec, cls, pairWhole))
        return XSlotCntDelete(cnt, kDeleteWhole);
    const uint32_t mask = cls == CKO_PUBLIC_KEY ? 0x1000u : cls == CKO_PRIVATE_KEY ? 0x2000u : 0x10u;
    return XSlotCntDelete(cnt, keySpec | mask);
}

// ---- Creating and replacing ------------------------------------------------------------------

namespace {

// Whether a private-key template carries its secret value (the private
// exponent of an RSA key, the private value of an SM2 key); a key of
// another type is left to the import to judge.
bool HasPrivateValue(const uint8_t *flat, CK_ULONG size)
{
    uint32_t keyType = 0;
    CK_ULONG length = sizeof(keyType);
    if (get_attribute_value(flat, size, CKA_KEY_TYPE, &keyType, &length) != KV_OK || length != 4)
        return true;
    const CK_ATTRIBUTE_TYPE secret = keyType == CKK_RSA ? CK_ATTRIBUTE_TYPE(CKA_PRIVATE_EXPONENT)
                                     : keyType == g_p11Vendor.CKK_SM2 ? g_p11Vendor.CKA_SM2_PRIVATE_VALUE
                                                                      : 0;
    if (secret == 0)
        return true;
    const uint8_t *value = nullptr;
    CK_ULONG valueLength = 0;
    return find_attribute(flat, size, secret, &value, &valueLength) == KV_OK && valueLength != 0;
}

// A public-key object names the key its container holds and adds
// attributes to it: the template's key material is kept nowhere, so a
// container without the key (or none of the label) gets no object that
// names nothing, and nothing is made, not even for a moment. (A copy never
// comes here: C_CopyObject refuses a public key's copy onto the token.)
KvResult AddPublicKeyAttributes(uint32_t slot, uint32_t tokenType, uint32_t app, const uint8_t *flat,
                                CK_ULONG size, CK_OBJECT_HANDLE *handle)
{
    uint32_t cnt = 0, keySpec = 0;
    std::vector<uint8_t> label;
    KvResult rc = key_spec_of_id(flat, size, &keySpec);
    if (rc == KV_OK)
        rc = container_named_by(app, flat, size, &cnt, label);
    if (rc != KV_OK)
        return rc;
    if (!cnt)
        return KvResult(CKR_TEMPLATE_INCONSISTENT);
    BlkCntInfoTag info;
    bool present = false, stored = false;
    if ((rc = ReadInfo(cnt, &info)) == KV_OK &&
        (rc = cnt_key_state(&info, keySpec, CKO_PUBLIC_KEY, &present, &stored)) == KV_OK)
        rc = !present ? KvResult(CKR_TEMPLATE_INCONSISTENT)
             : stored ? KvResult(CKR_FUNCTION_FAILED)
                      : write_container_public_key(app, cnt, keySpec, flat, size);
    return rc == KV_OK ? give_container_handle(slot, tokenType, keySpec, cnt, CKO_PUBLIC_KEY, handle) : rc;
}

// The application's containers; false when they cannot be listed.
bool ListContainers(uint32_t app, std::vector<uint32_t> *out)
{
    uint32_t handles[kCntRoom] = {}, n = kCntRoom;
    if (XSlotCntList(app, handles, &n) != KV_OK)
        return false;
    out->assign(handles, handles + (n < kCntRoom ? n : kCntRoom));
    return true;
}

} // namespace

KvResult create_container_object(uint32_t slot, uint32_t tokenType, uint32_t app, CK_ULONG cls,
                                 const uint8_t *flat, CK_ULONG size, CK_OBJECT_HANDLE *handle)
{
    auto locate = reinterpret_cast<PFN_ContainerForObject>(KvHookEntry(&g_blkP11Hook, P11_HOOK_STORE_READ));
    if (!locate)
        return KV_ERR_INVALID_DATA;
    // A private-key object's key goes into the container: a template
    // without its secret value (a copy of a key the token holds) has none to
    // give, and is refused before the PIN is asked or anything is made.
    if (cls == CKO_PRIVATE_KEY && !HasPrivateValue(flat, size))
        return KvResult(CKR_TEMPLATE_INCOMPLETE);
    if (cls == CKO_PUBLIC_KEY)
        return AddPublicKeyAttributes(slot, tokenType, app, flat, size, handle);
    // The PIN of a key import is asked before anything changes on the token:
    // no other program's change falls between the import's while the person
    // types, and a cancelled or wrong PIN leaves no trace of the import (the
    // container's signature pair that sealing for a type-2 token may make).
    if (cls == CKO_PRIVATE_KEY) {
        const KvResult verified = verify_pin_for_import(app);
        if (verified != KV_OK)
            return verified;
    }
    // A create that fails leaves the token as it was: the container it made
    // goes again (one that was there before stays). The container, its key
    // or certificate and the stored object are one creation; a certificate
    // or private key of a key spec is written last with its stored object
    // (the built-in look-up gives each such part its key spec; another may
    // store a certificate in files).
    uint32_t specOfId = 0;
    const bool lastWithObject = locate == P11HookStoreRead && key_spec_of_id(flat, size, &specOfId) == KV_OK;
    std::vector<uint32_t> before;
    const bool listed = ListContainers(app, &before);
    uint32_t cnt = 0, keySpec = 0;
    SlotCreation creation(lastWithObject);
    KvResult rc = locate(app, flat, size, &cnt, &keySpec);
    if (rc != KV_OK)
        return rc;
    const bool made = listed && std::find(before.begin(), before.end(), cnt) == before.end();
    if (cls == CKO_CERTIFICATE && keySpec == 0) {
        rc = write_cert_files(app, cnt, flat, size, false);
    } else if (cls == CKO_CERTIFICATE) {
        rc = container_slot_used(cnt, CKO_CERTIFICATE, keySpec)
                 ? KvResult(CKR_FUNCTION_FAILED)
                 : write_container_cert(app, cnt, keySpec, flat, size, false);
    } else {
        rc = container_slot_used(cnt, CKO_PRIVATE_KEY, keySpec)
                 ? KvResult(CKR_FUNCTION_FAILED)
                 : import_private_key(slot, app, cnt, keySpec, flat, size, false);
    }
    if (rc == KV_OK)
        return (rc = creation.Done()) == KV_OK
                   ? give_container_handle(slot, tokenType, keySpec, cnt, cls, handle)
                   : rc;
    if (made)
        delete_container_if_empty(cnt);
    return rc;
}

KvResult replace_container_object(uint32_t slot, uint32_t app, uint32_t cnt, uint32_t keySpec, CK_ULONG cls,
                                  const uint8_t *flat, CK_ULONG size)
{
    if (cls == CKO_CERTIFICATE && keySpec == 0)
        return write_cert_files(app, cnt, flat, size, true);
    if (cls == CKO_CERTIFICATE)
        return write_container_cert(app, cnt, keySpec, flat, size, true);
    if (cls == CKO_PUBLIC_KEY)
        return write_container_public_key(app, cnt, keySpec, flat, size);
    return import_private_key(slot, app, cnt, keySpec, flat, size, true);
}

KvResult read_container_object(uint32_t app, uint32_t cnt, uint32_t keySpec, CK_ULONG cls, const char *kept,
                               uint8_t *out, CK_ULONG *size)
{
    if (cls == CKO_CERTIFICATE && keySpec == 0)
        return read_cert_files(app, cnt, kept, out, size);
    if (cls == CKO_CERTIFICATE)
        return read_container_cert(app, cnt, keySpec, kept, out, size);
    if (cls == CKO_PUBLIC_KEY)
        return read_container_public_key(app, cnt, keySpec, kept, out, size);
    return read_container_private_key(app, cnt, keySpec, kept, out, size);
}

// ---- Search ----------------------------------------------------------------------------------

KvResult find_container_objects(uint32_t slot, uint32_t tokenType, uint32_t app,
                                std::vector<P11ListedContainer> *containers,
                                std::vector<CK_OBJECT_HANDLE> *found)
{
    uint32_t handles[kCntRoom] = {}, n = kCntRoom;
    KvResult rc = XSlotCntList(app, handles, &n);
    if (rc != KV_OK)
        return rc;
    struct Step {
        uint32_t keySpec;
        CK_ULONG cls;
    };
    static const Step kOrder[] = {{2, CKO_PUBLIC_KEY},  {2, CKO_CERTIFICATE}, {1, CKO_PUBLIC_KEY},
                                  {1, CKO_CERTIFICATE}, {2, CKO_PRIVATE_KEY}, {1, CKO_PRIVATE_KEY}};
    for (uint32_t i = 0; i < n && i < kCntRoom; ++i) {
        BlkCntInfoTag info;
        if ((rc = ReadInfo(handles[i], &info)) != KV_OK)
            return rc;
        char name[kNameRoom];
        NameOf(info, name);
        containers->push_back({handles[i], name});
        for (const Step &s : kOrder) {
            bool present = false, stored = false;
            cnt_key_state(&info, s.keySpec, s.cls, &present, &stored);
            if (!present && !stored)
                continue;
            CK_OBJECT_HANDLE h = 0;
            if ((rc = container_object_handle(tokenType, s.keySpec, handles[i], s.cls, &h)) != KV_OK)
                return rc;
            found->push_back(container_handle_given(slot, h, name));
        }
    }
    return KV_OK;
}

void find_cert_files(uint32_t slot, uint32_t tokenType, uint32_t app,
                     const std::vector<P11ListedContainer> &containers, std::vector<CK_OBJECT_HANDLE> *found)
{
    if (containers.empty())
        return;
    // The application's file names once (the driver keeps them while they
    // hold), instead of asking the token for each container's file.
    std::vector<char> list(kFileNameListRoom, '\0');
    uint32_t length = kFileNameListRoom - 1;
    if (XSlotFileEnumName(app, list.data(), &length) != KV_OK)
        return;
    std::set<std::string> files;
    for (uint32_t at = 0; at < length && list[at];) {
        size_t n = strnlen(&list[at], length - at);
        files.emplace(&list[at], n);
        at += uint32_t(n) + 1;
    }
    for (const P11ListedContainer &c : containers) {
        char certName[kNameRoom];
        CK_OBJECT_HANDLE h = 0;
        if (FileName(c.name.c_str(), "Cert0", certName) != KV_OK || !files.count(certName) ||
            container_object_handle(tokenType, 0, c.handle, CKO_CERTIFICATE, &h) != KV_OK)
            continue;
        found->push_back(container_handle_given(slot, h, c.name.c_str()));
    }
}
