// Attribute templates as a caller hands them to the provider's functions,
// over the recording Slot table: C_CreateObject, C_GenerateKeyPair (RSA and
// SM2), C_GenerateKey, C_UnwrapKey (RSA and SM2), and C_CopyObject,
// C_SetAttributeValue, C_GetAttributeValue and the search on an object made
// from a first template. The template rules, validators and completeness
// checks, the key-pair and unwrap rules and the flat form all see the fuzzed
// entries; whatever would reach the token itself is refused by the stand-in,
// so only session objects are kept (and destroyed after each input).
//
// Input: an operation byte, a byte of session choice (bits 0-1: logged-in
// read/write, public read/write, logged-in read-only, public read-only) and
// secret-key mechanism (the rest), then the entries of up to two templates
// and the wrapped key. An entry is a type byte (an index into the known
// types; 0xFE ends the template, 0xFF takes the next four bytes as the type)
// and a length byte with the value's bytes (0xFF: no value pointer, with the
// next byte as the length the caller claims).
#include "kvpkcs11.h"
#include "recording_slot.h"

#include <stdlib.h>
#include <string.h>

#include <set>
#include <vector>

namespace {

CK_ATTRIBUTE_TYPE KnownType(uint8_t index)
{
    const P11VendorConstants &v = g_p11Vendor;
    const CK_ATTRIBUTE_TYPE kTypes[] = {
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
        CKA_PRIME_BITS,
        CKA_SUBPRIME_BITS,
        CKA_VALUE_BITS,
        CKA_VALUE_LEN,
        CKA_EXTRACTABLE,
        CKA_LOCAL,
        CKA_NEVER_EXTRACTABLE,
        CKA_ALWAYS_SENSITIVE,
        CKA_KEY_GEN_MECHANISM,
        CKA_MODIFIABLE,
        CKA_EC_PARAMS,
        CKA_EC_POINT,
        CKA_ALWAYS_AUTHENTICATE,
        CKA_HW_FEATURE_TYPE,
        CKA_VENDOR_DEFINED,
        v.CKA_SM2_KEY_BITS,
        v.CKA_VENDOR_ENVELOPE_ALG,
    };
    return kTypes[index % (sizeof kTypes / sizeof kTypes[0])];
}

// A template read from the input; the values point into the input's copy.
struct Template {
    std::vector<CK_ATTRIBUTE> entries;
};

class Reader {
public:
    Reader(uint8_t *data, size_t size) : m_data(data), m_size(size) {}
    bool More() const { return m_at < m_size; }
    uint8_t Byte() { return m_at < m_size ? m_data[m_at++] : 0; }
    Template Next()
    {
        Template t;
        while (More()) {
            const uint8_t code = Byte();
            if (code == 0xFE)
                break;
            CK_ATTRIBUTE entry = {};
            if (code == 0xFF) {
                uint32_t raw = 0;
                for (int i = 0; i < 4; ++i)
                    raw |= uint32_t(Byte()) << (8 * i);
                entry.type = raw;
            } else {
                entry.type = KnownType(code);
            }
            const uint8_t length = Byte();
            if (length == 0xFF) {
                entry.pValue = nullptr;
                entry.ulValueLen = Byte();
            } else {
                const size_t n = length < m_size - m_at ? length : m_size - m_at;
                entry.pValue = n ? m_data + m_at : nullptr;
                entry.ulValueLen = n;
                m_at += n;
            }
            t.entries.push_back(entry);
        }
        return t;
    }
    uint8_t *Rest() { return m_data + m_at; }
    size_t RestSize() const { return m_size - m_at; }

private:
    uint8_t *m_data;
    size_t m_size;
    size_t m_at = 0;
};

// Four sessions: read/write and read-only, on a slot with the user logged in
// and on one without.
CK_SESSION_HANDLE g_sessions[4];

void Start()
{
    recslot::Reset();
    recslot::SetSlots({1, 2});
    if (C_Initialize(nullptr) != CKR_OK)
        abort();
    CK_UTF8CHAR pin[] = "12345678";
    const CK_FLAGS rw = CKF_SERIAL_SESSION | CKF_RW_SESSION;
    if (C_OpenSession(1, rw, nullptr, nullptr, &g_sessions[0]) != CKR_OK ||
        C_OpenSession(2, rw, nullptr, nullptr, &g_sessions[1]) != CKR_OK ||
        C_OpenSession(1, CKF_SERIAL_SESSION, nullptr, nullptr, &g_sessions[2]) != CKR_OK ||
        C_OpenSession(2, CKF_SERIAL_SESSION, nullptr, nullptr, &g_sessions[3]) != CKR_OK ||
        C_Login(g_sessions[0], CKU_USER, pin, 8) != CKR_OK)
        abort();
    // A session object is made with no call that reaches the token: every
    // call the frame makes for one stays answered, all others are refused,
    // so that nothing is stored on (or read from) the stand-in.
    recslot::ClearCalls();
    CK_OBJECT_CLASS cls = CKO_DATA;
    CK_ATTRIBUTE data[] = {{CKA_CLASS, &cls, sizeof cls}};
    CK_OBJECT_HANDLE made = 0;
    if (C_CreateObject(g_sessions[0], data, 1, &made) != CKR_OK ||
        C_DestroyObject(g_sessions[0], made) != CKR_OK)
        abort();
    std::set<uint32_t> frame;
    for (const recslot::Call &call : recslot::Calls())
        frame.insert(call.fn);
    for (uint32_t fn = 1; fn <= 142; ++fn)
        if (!frame.count(fn))
            recslot::SetResult(fn, KV_ERR_SLOT_PARAM);
}

CK_ATTRIBUTE *Entries(Template &t) { return t.entries.empty() ? nullptr : t.entries.data(); }
CK_ULONG Count(const Template &t) { return CK_ULONG(t.entries.size()); }

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const bool started = (Start(), true);
    (void)started;
    if (size < 2 || size > 1u << 16)
        return 0;
    std::vector<uint8_t> copy(data, data + size);
    Reader in(copy.data(), copy.size());
    const uint8_t operation = in.Byte() % 10;
    const uint8_t choice = in.Byte();
    const CK_SESSION_HANDLE session = g_sessions[choice & 3];
    Template first = in.Next();
    Template second = in.Next();
    std::vector<CK_OBJECT_HANDLE> made;

    const CK_MECHANISM_TYPE secretGen[] = {0x120,
                                           0x130,
                                           0x131,
                                           0x140,
                                           0x350,
                                           0x370,
                                           0x1080,
                                           g_p11Vendor.CKM_VC16_KEY_GEN,
                                           g_p11Vendor.CKM_VC32_KEY_GEN};
    uint8_t preMasterVersion[2] = {3, 1};
    CK_OBJECT_HANDLE a = 0, b = 0;
    switch (operation) {
    case 0:
        if (C_CreateObject(session, Entries(first), Count(first), &a) == CKR_OK)
            made.push_back(a);
        break;
    case 1:
    case 2: {
        CK_MECHANISM mechanism = {operation == 1 ? CK_MECHANISM_TYPE(0) : g_p11Vendor.CKM_SM2_KEY_PAIR_GEN,
                                  nullptr, 0};
        if (C_GenerateKeyPair(session, &mechanism, Entries(first), Count(first), Entries(second),
                              Count(second), &a, &b) == CKR_OK) {
            made.push_back(a);
            made.push_back(b);
        }
        break;
    }
    case 3: {
        CK_MECHANISM mechanism = {secretGen[(choice >> 2) % (sizeof secretGen / sizeof secretGen[0])],
                                  preMasterVersion, sizeof preMasterVersion};
        if (C_GenerateKey(session, &mechanism, Entries(first), Count(first), &a) == CKR_OK)
            made.push_back(a);
        break;
    }
    case 4:
    case 5: {
        // The unwrapping key: the token's own, or a session object made
        // from the second template.
        CK_OBJECT_HANDLE unwrapping = 0;
        if (!second.entries.empty() &&
            C_CreateObject(session, Entries(second), Count(second), &b) == CKR_OK) {
            made.push_back(b);
            unwrapping = b;
        }
        CK_MECHANISM mechanism = {operation == 4 ? CKM_RSA_PKCS : g_p11Vendor.CKM_SM2_ENCRYPT, nullptr, 0};
        if (C_UnwrapKey(session, &mechanism, unwrapping, in.Rest(), CK_ULONG(in.RestSize()), Entries(first),
                        Count(first), &a) == CKR_OK)
            made.push_back(a);
        break;
    }
    default: {
        if (C_CreateObject(session, Entries(first), Count(first), &a) != CKR_OK)
            break;
        made.push_back(a);
        if (operation == 6) {
            if (C_CopyObject(session, a, Entries(second), Count(second), &b) == CKR_OK)
                made.push_back(b);
        } else if (operation == 7) {
            C_SetAttributeValue(session, a, Entries(second), Count(second));
        } else if (operation == 8) {
            // The second template as the caller's buffers: each value as
            // long as it claims, or none for asking the lengths.
            std::vector<std::vector<uint8_t>> buffers;
            for (CK_ATTRIBUTE &entry : second.entries) {
                buffers.emplace_back(entry.pValue ? entry.ulValueLen : 0);
                entry.pValue = entry.pValue ? buffers.back().data() : nullptr;
            }
            C_GetAttributeValue(session, a, Entries(second), Count(second));
        } else {
            CK_OBJECT_HANDLE found[4];
            CK_ULONG count = 0;
            if (C_FindObjectsInit(session, Entries(second), Count(second)) == CKR_OK) {
                C_FindObjects(session, found, 4, &count);
                C_FindObjectsFinal(session);
            }
        }
        break;
    }
    }
    for (CK_OBJECT_HANDLE handle : made)
        if (is_session_object_handle(handle))
            C_DestroyObject(session, handle);
    recslot::ClearCalls();
    return 0;
}
