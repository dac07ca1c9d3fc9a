// Login, logout and the PIN functions of a session.
#include "kvpkcs11.h"

#include <string.h>

namespace {

// Logs a user in and out of a slot and sets PINs on its token. Each entry point makes its early
// checks, enters the library, finds the session, then runs a chain of steps that each go ahead
// only while rv is CKR_OK, so the first failure is the one reported. C_Login leaves the user type,
// and for CKU_SO the PIN, in the slot; C_InitPIN and C_SetPIN depend on that state, and C_Logout
// clears the cached PIN.
constexpr CK_ULONG kMaxPinLen = 32;
constexpr uint32_t kCachedPinRoom = 64;

bool SlotHasUser(const P11Slot *slot) { return slot_has_session_in(slot, 2); }
bool SlotHasSo(const P11Slot *slot) { return slot_has_session_in(slot, 1); }

} // namespace

extern "C" KV_EXPORT CK_RV C_Login(CK_SESSION_HANDLE hSession, CK_USER_TYPE userType, CK_UTF8CHAR_PTR pPin,
                                   CK_ULONG ulPinLen)
{
    if (!p11_initialised())
        return map_return_code("C_Login", CKR_CRYPTOKI_NOT_INITIALIZED);
    // Checked before the library is entered: a 33-byte PIN is refused without looking up the
    // session or reaching the token, so it costs no login attempt.
    if (ulPinLen > kMaxPinLen)
        return map_return_code("C_Login", CKR_PIN_LEN_RANGE);
    P11Frame frame;
    CK_RV rv = enter_library(true, hSession, &frame);
    P11Slot *slot = nullptr;
    P11Session *session = nullptr;
    if (rv == CKR_OK)
        rv = find_session(hSession, &slot, nullptr, &session);
    // The class that decides the conflict checks and the new session state. The token and
    // slot->loggedInUser get userType as the caller gave it.
    uint32_t effective = 0;
    if (rv == CKR_OK)
        rv = check_login_user_type(uint32_t(slot->deviceSlot), userType, &effective);
    if (rv == CKR_OK && session_busy(session))
        rv = CKR_FUNCTION_FAILED;
    if (rv == CKR_OK && effective == CKU_USER) {
        if (SlotHasUser(slot))
            rv = CKR_USER_ALREADY_LOGGED_IN;
        else if (SlotHasSo(slot))
            rv = CKR_USER_ANOTHER_ALREADY_LOGGED_IN;
    } else if (rv == CKR_OK) {
        // Same tests as for a user login, with the two answers swapped: the class already logged
        // in gives ALREADY_LOGGED_IN, the other one ANOTHER_ALREADY_LOGGED_IN.
        if (SlotHasUser(slot))
            rv = CKR_USER_ANOTHER_ALREADY_LOGGED_IN;
        else if (SlotHasSo(slot))
            rv = CKR_USER_ALREADY_LOGGED_IN;
        else if (slot_has_session_in(slot, 4))
            rv = CKR_SESSION_READ_ONLY_EXISTS;
    }
    if (rv == CKR_OK)
        rv = token_login(uint32_t(slot->deviceSlot), pPin, ulPinLen, userType);
    // Slot state changes only after the token has accepted the PIN, so a refused login leaves the
    // slot as it was.
    if (rv == CKR_OK) {
        slot->loggedInUser = userType;
        slot_set_login_state(slot, effective, true);
        // C_InitPIN has no parameter for the SO PIN but must hand it to the token, so it is kept
        // from here until logout.
        if (userType == CKU_SO)
            pin_cache_store(slot, pPin, ulPinLen);
    }
    rv = pin_retry_to_ckr(session, rv);
    leave_library(&frame);
    return map_return_code("C_Login", rv);
}

extern "C" KV_EXPORT CK_RV C_Logout(CK_SESSION_HANDLE hSession)
{
    if (!p11_initialised())
        return map_return_code("C_Logout", CKR_CRYPTOKI_NOT_INITIALIZED);
    P11Frame frame;
    CK_RV rv = enter_library(true, hSession, &frame);
    P11Slot *slot = nullptr;
    P11Session *session = nullptr;
    if (rv == CKR_OK)
        rv = find_session(hSession, &slot, nullptr, &session);
    if (rv == CKR_OK && session_busy(session))
        rv = CKR_FUNCTION_FAILED;
    if (rv == CKR_OK && slot_has_session_in(slot, 3))
        rv = CKR_USER_NOT_LOGGED_IN;
    if (rv == CKR_OK) {
        pin_cache_clear(slot);
        slot_drop_private_objects(slot);
        slot_set_login_state(slot, slot->loggedInUser, false);
        // The token's login ends too; a failure (the token gone) does not
        // change the result.
        token_logout(uint32_t(slot->deviceSlot));
    }
    // Reached on every path once enter_library was called, its failure included; a return added in
    // between would skip it.
    leave_library(&frame);
    return map_return_code("C_Logout", rv);
}

extern "C" KV_EXPORT CK_RV C_InitPIN(CK_SESSION_HANDLE hSession, CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen)
{
    // The range 1 to 32 also keeps the cast of ulPinLen to uint8_t below from losing bits.
    if (!pPin || ulPinLen < 1 || ulPinLen > kMaxPinLen)
        return map_return_code("C_InitPIN", CKR_ARGUMENTS_BAD);
    if (!p11_initialised())
        return map_return_code("C_InitPIN", CKR_CRYPTOKI_NOT_INITIALIZED);
    P11Frame frame;
    CK_RV rv = enter_library(true, hSession, &frame);
    P11Slot *slot = nullptr;
    P11Session *session = nullptr;
    if (rv == CKR_OK)
        rv = find_session(hSession, &slot, nullptr, &session);
    if (rv == CKR_OK && session->state != CKS_RW_SO_FUNCTIONS)
        rv = CKR_USER_NOT_LOGGED_IN;
    // The session state alone is not enough: C_Login caches a PIN only for CKU_SO itself.
    if (rv == CKR_OK && slot->loggedInUser != CKU_SO)
        rv = CKR_USER_TYPE_INVALID;
    uint8_t soPin[kCachedPinRoom];
    // Goes in as the room in soPin and is then used as the length of the PIN read.
    CK_ULONG soLen = sizeof(soPin);
    if (rv == CKR_OK)
        rv = pin_cache_read(slot, soPin, &soLen);
    if (rv == CKR_OK)
        rv = token_init_pin(uint32_t(slot->deviceSlot), soPin, uint8_t(soLen), pPin, uint8_t(ulPinLen));
    // Wiped whatever the result, so the SO PIN does not stay on the stack.
    KvMemSafeClear(soPin, sizeof(soPin));
    rv = pin_retry_to_ckr(session, rv);
    leave_library(&frame);
    return map_return_code("C_InitPIN", rv);
}

extern "C" KV_EXPORT CK_RV C_SetPIN(CK_SESSION_HANDLE hSession, CK_UTF8CHAR_PTR pOldPin, CK_ULONG ulOldLen,
                                    CK_UTF8CHAR_PTR pNewPin, CK_ULONG ulNewLen)
{
    if (!p11_initialised())
        return map_return_code("C_SetPIN", CKR_CRYPTOKI_NOT_INITIALIZED);
    P11Frame frame;
    CK_RV rv = enter_library(true, hSession, &frame);
    P11Slot *slot = nullptr;
    P11Session *session = nullptr;
    if (rv == CKR_OK)
        rv = find_session(hSession, &slot, nullptr, &session);
    // Whose PIN changes follows from the session state: the user's in a read-write public session,
    // that of whoever is logged in for the user and SO states. Any other state is refused as
    // read-only.
    CK_USER_TYPE owner = CKU_USER;
    if (rv == CKR_OK) {
        if (session->state == CKS_RW_PUBLIC_SESSION)
            owner = CKU_USER;
        else if (session->state == CKS_RW_USER_FUNCTIONS || session->state == CKS_RW_SO_FUNCTIONS)
            owner = slot->loggedInUser;
        else
            rv = CKR_SESSION_READ_ONLY;
    }
    if (rv == CKR_OK && (ulOldLen > kMaxPinLen || ulNewLen > kMaxPinLen))
        rv = CKR_ARGUMENTS_BAD;
    // A length without its PIN would be read from a null pointer.
    if (rv == CKR_OK && ((!pOldPin && ulOldLen) || (!pNewPin && ulNewLen)))
        rv = CKR_ARGUMENTS_BAD;
    if (rv == CKR_OK)
        rv = token_set_pin(uint32_t(slot->deviceSlot), owner, pOldPin, ulOldLen, pNewPin, ulNewLen);
    rv = pin_retry_to_ckr(session, rv);
    leave_library(&frame);
    return map_return_code("C_SetPIN", rv);
}
