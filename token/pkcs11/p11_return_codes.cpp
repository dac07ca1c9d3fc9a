// The vendor-constant defaults and the translation of the system's status
// codes into CK_RV values at the C_* edge.
#include "kvpkcs11.h"

#include <string.h>

namespace {

struct StatusRow {
    uint32_t status;
    CK_RV rv;
};

// clang-format off
constexpr StatusRow kStatusRows[] = {
    {P11_PIN_MUST_CHANGE, P11_PIN_MUST_CHANGE_CKR},
    {0xE0600002u, CKR_HOST_MEMORY},        // out of memory
    {0xE0601003u, CKR_HOST_MEMORY},        // transport out of memory
    {0xE0600005u, CKR_BUFFER_TOO_SMALL},   // buffer too small
    {0xE0602000u, CKR_ARGUMENTS_BAD},      // driver: outside what a card command takes; nothing sent
    {0xE0602002u, CKR_BUFFER_TOO_SMALL},   // buffer too small (driver)
    {0xE0600010u, CKR_TOKEN_NOT_PRESENT},  // token not present
    {0xE0601001u, CKR_DEVICE_REMOVED},     // transport: no device (the token went)
    {0xE060100Au, CKR_DEVICE_REMOVED},     // transport: open failed (the token went)
    {0xE060100Du, CKR_DEVICE_ERROR},       // transport: the token's answer did not come
    {0xE0601002u, CKR_SLOT_ID_INVALID},    // invalid device id
    {0xE0603000u, CKR_SLOT_ID_INVALID},    // invalid slot id
    {0xE0603007u, CKR_CANCEL},             // cancelled by the user
    {0xE060300Du, CKR_USER_NOT_LOGGED_IN}, // no cached PIN
    {0xE0616982u, CKR_USER_NOT_LOGGED_IN}, // card: security status not satisfied
    {0xE060300Eu, CKR_SIGNATURE_INVALID},  // signature invalid
    {0xE060300Fu, CKR_PIN_LOCKED},         // PIN locked
    {0xE0616983u, CKR_PIN_LOCKED},         // card: PIN blocked
    {0xE0603108u, CKR_DEVICE_MEMORY},      // token storage full
    {0xE060310Bu, CKR_DEVICE_MEMORY},      // type-1 volume: no free block in the area
    {0xE0616A84u, CKR_DEVICE_MEMORY},      // card: not enough memory (a type-2 file)
};
// clang-format on

constexpr uint32_t kWrongPinFamily = 0xE06163C0u;

// The functions given a slot ID, or neither a slot nor a session: only they
// may answer that the slot is unknown or holds no token. Every other function
// is given a session, whose token is then gone.
const char *const kSlotFunctions[] = {
    "C_Initialize",       "C_Finalize",         "C_GetInfo",          "C_GetSlotList", "C_GetSlotInfo",
    "C_GetTokenInfo",     "C_GetMechanismList", "C_GetMechanismInfo", "C_InitToken",   "C_OpenSession",
    "C_CloseAllSessions", "C_WaitForSlotEvent", "C_SetTokenInfo",
};

bool GivenASession(const char *function)
{
    if (!function)
        return false;
    for (const char *name : kSlotFunctions)
        if (strcmp(name, function) == 0)
            return false;
    return true;
}

CK_RV Translate(CK_RV status)
{
    for (const StatusRow &row : kStatusRows)
        if (row.status == status)
            return row.rv;
    uint32_t family = uint32_t(status) >> 16;
    if (family == 0xE060u || family == 0xE061u || family == 0x6060u)
        return CKR_VENDOR_DEFINED + (status & 0xFFFFu);
    return status;
}

} // namespace

const P11VendorConstants &P11VendorDefaults()
{
    static const P11VendorConstants defaults = {
#define P11_VENDOR_DEFAULT(name, value) value,
        P11_VENDOR_CONSTANTS(P11_VENDOR_DEFAULT)
#undef P11_VENDOR_DEFAULT
    };
    return defaults;
}

CK_RV map_return_code(const char *function, CK_RV status)
{
    const bool overtaken = p11_call_overtaken();
    auto hook = reinterpret_cast<PFN_P11HookMapReturn>(KvHookEntry(&g_blkP11Hook, P11_HOOK_RETURN_OVERRIDE));
    if (hook) {
        CK_RV out = CKR_VENDOR_DEFINED;
        if (hook(function, status, &out) == 1)
            return out;
    }
    // No code above 32 bits is a PKCS#11 code: callers would see it cut.
    if (status > 0xFFFFFFFFul)
        return CKR_GENERAL_ERROR;
    if (overtaken && (status == KV_ERR_TIMEOUT || status == KV_ERR_SLOT_LOCK_TIMEOUT))
        return CKR_CRYPTOKI_NOT_INITIALIZED;
    const CK_RV rv = Translate(status);
    if ((rv == CKR_SLOT_ID_INVALID || rv == CKR_TOKEN_NOT_PRESENT) && GivenASession(function))
        return CKR_DEVICE_REMOVED;
    return rv;
}

CK_RV pin_retry_to_ckr(P11Session *session, CK_RV status)
{
    if ((status & 0xFFFFFFF0ul) != kWrongPinFamily)
        return status;
    if (session)
        session->deviceError = status;
    return CKR_PIN_INCORRECT;
}

void p11_make_uuid(char *buffer, uint32_t size) { KvGenUuid(buffer, size); }
