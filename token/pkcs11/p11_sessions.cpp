// Sessions: handles, the slot's ordered session list, the login state that
// all sessions of a slot share, and the session functions.
#include "kvpkcs11.h"

#include <string.h>

namespace {

constexpr CK_SESSION_HANDLE kHandleLimit = 0x200000;
constexpr uint32_t kNumberMask = 0xFFFF;

uint32_t NumberOf(const P11Session *s) { return uint32_t(s->handle & kNumberMask); }

bool IsUserState(CK_STATE s) { return s == CKS_RO_USER_FUNCTIONS || s == CKS_RW_USER_FUNCTIONS; }

// The last session of each slot of the table, so that opening a session with
// the next higher number does not walk the whole list. A hint is trusted only
// while its slot's list is non-empty: every change to a non-empty list goes
// through Insert and Unlink, which keep it.
P11Session *gs_lastSession[P11_SLOT_COUNT];

P11Session **LastSessionOf(const P11Slot *slot)
{
    const P11Slot *table = p11_slot_table();
    if (slot < table || slot >= table + P11_SLOT_COUNT)
        return nullptr;
    return &gs_lastSession[slot - table];
}

P11Session *LastSession(const P11Slot *slot)
{
    if (!slot->sessions)
        return nullptr;
    P11Session **hint = LastSessionOf(slot);
    if (hint && *hint)
        return *hint;
    P11Session *s = slot->sessions;
    while (s->next)
        s = s->next;
    return s;
}

void Insert(P11Slot *slot, P11Session *session)
{
    P11Session *last = LastSession(slot);
    P11Session **at = &slot->sessions;
    if (last && last->handle < session->handle)
        at = &last->next;
    while (*at && (*at)->handle < session->handle)
        at = &(*at)->next;
    session->next = *at;
    *at = session;
    P11Session **hint = LastSessionOf(slot);
    if (hint && !session->next)
        *hint = session;
}

void Unlink(P11Slot *slot, P11Session *session)
{
    P11Session *previous = nullptr;
    for (P11Session **at = &slot->sessions; *at; previous = *at, at = &(*at)->next) {
        if (*at == session) {
            *at = session->next;
            P11Session **hint = LastSessionOf(slot);
            if (hint && !session->next)
                *hint = previous;
            session->next = nullptr;
            return;
        }
    }
}

// The number for a new session: one above the highest while that is within
// the limit, which the list's last session gives at once; else the lowest gap.
uint32_t NextNumber(const P11Slot *slot)
{
    const P11Session *last = LastSession(slot);
    if (last && NumberOf(last) + 1 <= P11_SESSION_NUMBER_MAX)
        return NumberOf(last) + 1;
    return session_next_number(slot);
}

// Whether the slot's sessions are logged in (they all share one state).
bool SlotLoggedIn(const P11Slot *slot)
{
    return slot_has_session_in(slot, 1) || slot_has_session_in(slot, 2);
}

void DropSlotSessions(P11Slot *slot)
{
    const bool loggedIn = SlotLoggedIn(slot);
    slot_free_sessions(slot, false);
    // The last session took the login with it; a failure (the token gone)
    // does not fail the close.
    if (loggedIn)
        token_logout(uint32_t(slot->deviceSlot));
    close_slot_applications(uint32_t(slot->deviceSlot));
}

} // namespace

CK_RV find_session(CK_SESSION_HANDLE handle, P11Slot **slot, CK_ULONG *deviceSlot, P11Session **session)
{
    if ((handle & kNumberMask) == 0 || handle >= kHandleLimit)
        return CKR_SESSION_HANDLE_INVALID;
    CK_ULONG index = handle >> 16;
    if (index >= P11_SLOT_COUNT)
        return CKR_SESSION_HANDLE_INVALID;
    P11Slot *record = &p11_slot_table()[index];
    for (P11Session *s = record->sessions; s; s = s->next) {
        if (s->handle == handle) {
            if (slot)
                *slot = record;
            if (deviceSlot)
                *deviceSlot = record->deviceSlot;
            if (session)
                *session = s;
            return CKR_OK;
        }
    }
    return CKR_SESSION_HANDLE_INVALID;
}

CK_ULONG session_slot_id(CK_SESSION_HANDLE handle)
{
    if ((handle & kNumberMask) == 0 || handle >= kHandleLimit)
        return 0;
    return (handle >> 16) + 1;
}

CK_RV session_state_of(CK_SESSION_HANDLE handle)
{
    P11Session *s = nullptr;
    if (find_session(handle, nullptr, nullptr, &s) != CKR_OK)
        return CKR_SESSION_HANDLE_INVALID;
    return s->state;
}

bool slot_has_session_in(const P11Slot *slot, uint32_t cls)
{
    for (const P11Session *s = slot->sessions; s; s = s->next) {
        switch (cls) {
        case 1:
            if (s->state == CKS_RW_SO_FUNCTIONS)
                return true;
            break;
        case 2:
            if (IsUserState(s->state))
                return true;
            break;
        case 3:
            if (s->state == CKS_RO_PUBLIC_SESSION || s->state == CKS_RW_PUBLIC_SESSION)
                return true;
            break;
        case 4:
            if (s->state == CKS_RO_PUBLIC_SESSION || s->state == CKS_RO_USER_FUNCTIONS)
                return true;
            break;
        default:
            break;
        }
    }
    return false;
}

void slot_set_login_state(P11Slot *slot, CK_USER_TYPE user, bool loggedIn)
{
    for (P11Session *s = slot->sessions; s; s = s->next) {
        if (loggedIn && user == CKU_USER) {
            if (s->state == CKS_RO_PUBLIC_SESSION)
                s->state = CKS_RO_USER_FUNCTIONS;
            else if (s->state == CKS_RW_PUBLIC_SESSION)
                s->state = CKS_RW_USER_FUNCTIONS;
        } else if (loggedIn) {
            s->state = CKS_RW_SO_FUNCTIONS;
        } else if (user == CKU_USER) {
            if (s->state == CKS_RW_USER_FUNCTIONS)
                s->state = CKS_RW_PUBLIC_SESSION;
            else if (s->state == CKS_RO_USER_FUNCTIONS)
                s->state = CKS_RO_PUBLIC_SESSION;
        } else {
            s->state = CKS_RW_PUBLIC_SESSION;
        }
    }
}

bool session_busy(const P11Session *session)
{
    if (session->searchActive)
        return true;
    return p11_session_ops_active(session);
}

void session_free(P11Session *session)
{
    if (!session)
        return;
    p11_session_ops_end(session);
    session_objects_free(session);
    KvMemFree(reinterpret_cast<void **>(&session));
}

void slot_free_sessions(P11Slot *slot, bool tokenGone)
{
    P11Session *s = slot->sessions;
    slot->sessions = nullptr;
    while (s) {
        P11Session *next = s->next;
        if (tokenGone)
            p11_session_ops_forget(s);
        session_free(s);
        s = next;
    }
    pin_cache_clear(slot);
}

uint32_t session_next_number(const P11Slot *slot)
{
    if (!slot->sessions)
        return 1;
    uint32_t gap = 0;
    uint32_t highest = 0;
    for (const P11Session *s = slot->sessions; s; s = s->next) {
        uint32_t n = NumberOf(s);
        if (gap == 0 && (!s->next || NumberOf(s->next) != n + 1) && n + 1 <= P11_SESSION_NUMBER_MAX &&
            s->next)
            gap = n + 1;
        highest = n;
    }
    if (highest + 1 <= P11_SESSION_NUMBER_MAX)
        return highest + 1;
    return gap;
}

extern "C" KV_EXPORT CK_RV C_OpenSession(CK_SLOT_ID slotID, CK_FLAGS flags, CK_VOID_PTR pApplication,
                                         CK_NOTIFY Notify, CK_SESSION_HANDLE_PTR phSession)
{
    if (!(flags & CKF_SERIAL_SESSION))
        return map_return_code("C_OpenSession", CKR_SESSION_PARALLEL_NOT_SUPPORTED);
    if (!p11_initialised())
        return map_return_code("C_OpenSession", CKR_CRYPTOKI_NOT_INITIALIZED);
    if (!phSession)
        return map_return_code("C_OpenSession", CKR_ARGUMENTS_BAD);
    P11Frame frame;
    CK_RV rv = enter_library(false, 0, &frame);
    if (rv == CKR_OK)
        rv = p11_call_reach_if_waiting(&frame, slotID);
    P11Slot *slot = nullptr;
    uint32_t index = 0;
    if (rv == CKR_OK)
        rv = find_slot(slotID, &slot, &index);
    // A slot without a token, or whose token went since the last rescan,
    // opens no session. While the token of the open sessions is attached
    // the slot has one; the first session asks the slot, whose token it
    // takes first.
    if (rv == CKR_OK)
        slot_drop_if_token_gone(slot);
    if (rv == CKR_OK && !slot->sessions) {
        rv = p11_call_reach(&frame, slotID);
        if (rv == CKR_OK)
            rv = find_slot(slotID, &slot, &index);
        if (rv == CKR_OK)
            slot_drop_if_token_gone(slot);
    }
    if (rv == CKR_OK && !slot->sessions) {
        if (!token_present(uint32_t(slotID)))
            rv = CKR_TOKEN_NOT_PRESENT;
        else
            slot->tokenNumber = token_number(uint32_t(slotID));
    }
    // Login and logout change every session of the slot at once and a new
    // session takes the slot's state, so the first session tells the state.
    CK_STATE loginState = CKS_RO_PUBLIC_SESSION;
    if (rv == CKR_OK && slot->sessions)
        loginState = slot->sessions->state;
    if (rv == CKR_OK && !(flags & CKF_RW_SESSION) && loginState == CKS_RW_SO_FUNCTIONS)
        rv = CKR_SESSION_READ_WRITE_SO_EXISTS;
    P11Session *session = nullptr;
    if (rv == CKR_OK) {
        if (KvMemAlloc(reinterpret_cast<void **>(&session), nullptr, sizeof(P11Session)) != KV_OK)
            rv = CKR_HOST_MEMORY;
        if (rv == CKR_OK) {
            bool rw = (flags & CKF_RW_SESSION) != 0;
            if (IsUserState(loginState))
                session->state = rw ? CKS_RW_USER_FUNCTIONS : CKS_RO_USER_FUNCTIONS;
            else if (loginState == CKS_RW_SO_FUNCTIONS)
                session->state = CKS_RW_SO_FUNCTIONS;
            else
                session->state = rw ? CKS_RW_PUBLIC_SESSION : CKS_RO_PUBLIC_SESSION;
            uint32_t number = NextNumber(slot);
            if (number == 0) {
                session_free(session);
                session = nullptr;
                rv = CKR_SESSION_COUNT;
            }
            if (rv == CKR_OK) {
                session->handle = CK_SESSION_HANDLE(index) << 16 | number;
                session->flags = flags;
                session->application = pApplication;
                session->notify = Notify;
                session->slot = slot;
                Insert(slot, session);
                *phSession = session->handle;
            }
        }
    }
    leave_library(&frame);
    return map_return_code("C_OpenSession", rv);
}

extern "C" KV_EXPORT CK_RV C_CloseSession(CK_SESSION_HANDLE hSession)
{
    if (!p11_initialised())
        return map_return_code("C_CloseSession", CKR_CRYPTOKI_NOT_INITIALIZED);
    P11Frame frame;
    CK_RV rv = enter_library(false, hSession, &frame);
    P11Slot *slot = nullptr;
    P11Session *session = nullptr;
    if (rv == CKR_OK)
        rv = find_session(hSession, &slot, nullptr, &session);
    // The last session's close ends the login on the token and closes the
    // provider's applications there, and an operation under way may keep an
    // object there: such a close takes the token first.
    if (rv == CKR_OK && ((slot->sessions == session && !session->next) || session_busy(session))) {
        rv = p11_call_reach(&frame, session_slot_id(hSession));
        if (rv == CKR_OK)
            rv = find_session(hSession, &slot, nullptr, &session);
        if (rv == CKR_OK && slot_drop_if_token_gone(slot))
            rv = CKR_SESSION_HANDLE_INVALID;
    }
    if (rv == CKR_OK) {
        const bool loggedIn = SlotLoggedIn(slot);
        Unlink(slot, session);
        session_free(session);
        if (!slot->sessions) {
            pin_cache_clear(slot);
            if (loggedIn)
                token_logout(uint32_t(slot->deviceSlot));
            close_slot_applications(uint32_t(slot->deviceSlot));
        }
    }
    leave_library(&frame);
    return map_return_code("C_CloseSession", rv);
}

extern "C" KV_EXPORT CK_RV C_CloseAllSessions(CK_SLOT_ID slotID)
{
    if (!p11_initialised())
        return map_return_code("C_CloseAllSessions", CKR_CRYPTOKI_NOT_INITIALIZED);
    if (slotID == 0)
        return map_return_code("C_CloseAllSessions", CKR_SLOT_ID_INVALID);
    P11Frame frame;
    CK_RV rv = enter_library(false, 0, &frame);
    if (rv == CKR_OK)
        rv = p11_call_reach_if_waiting(&frame, slotID);
    P11Slot *slot = nullptr;
    if (rv == CKR_OK)
        rv = find_slot(slotID, &slot, nullptr);
    // Sessions of a token gone go without it; the others end their login
    // and close the provider's applications on the token, taken first.
    if (rv == CKR_OK)
        slot_drop_if_token_gone(slot);
    if (rv == CKR_OK && (slot->sessions || token_has_applications(uint32_t(slotID))))
        rv = p11_call_reach(&frame, slotID);
    if (rv == CKR_OK)
        DropSlotSessions(slot);
    leave_library(&frame);
    return map_return_code("C_CloseAllSessions", rv);
}

extern "C" KV_EXPORT CK_RV C_GetSessionInfo(CK_SESSION_HANDLE hSession, CK_SESSION_INFO_PTR pInfo)
{
    if (!p11_initialised())
        return map_return_code("C_GetSessionInfo", CKR_CRYPTOKI_NOT_INITIALIZED);
    if (!pInfo)
        return map_return_code("C_GetSessionInfo", CKR_ARGUMENTS_BAD);
    P11Frame frame;
    CK_RV rv = enter_library(true, hSession, &frame);
    P11Slot *slot = nullptr;
    P11Session *session = nullptr;
    if (rv == CKR_OK)
        rv = find_session(hSession, &slot, nullptr, &session);
    if (rv == CKR_OK) {
        pInfo->slotID = slot->deviceSlot;
        pInfo->state = session->state;
        pInfo->flags = session->flags;
        pInfo->ulDeviceError = session->deviceError;
    }
    leave_library(&frame);
    return map_return_code("C_GetSessionInfo", rv);
}
