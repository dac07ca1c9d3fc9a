// Object search: the handles are collected at C_FindObjectsInit (session
// objects of every session of the slot, then the token's objects) under the
// slot lock, and handed out in pieces by C_FindObjects under the global
// mutex alone.
#include "kvpkcs11.h"

#include <algorithm>
#include <vector>

namespace {

CK_RV CollectSessionObjects(P11Session *session, const CK_ATTRIBUTE *entries, CK_ULONG count)
{
    for (P11Session *s = session->slot->sessions; s; s = s->next) {
        for (P11ObjectList *node = s->objects; node; node = node->next) {
            const P11SessionObject *o = static_cast<const P11SessionObject *>(node->item);
            if (object_is_private(o->holder) && !session_sees_private(session))
                continue;
            if (count && entries && !attr_template_matches(entries, count, o->holder))
                continue;
            CK_RV rv = search_push(session, P11_SESSION_OBJECT_BIT | CK_OBJECT_HANDLE(o->id));
            if (rv != CKR_OK)
                return rv;
        }
    }
    return CKR_OK;
}

CK_RV CollectTokenObjects(P11Session *session, CK_ULONG deviceSlot, const CK_ATTRIBUTE *entries,
                          CK_ULONG count)
{
    CK_ULONG cls = 0, subtype = 0;
    search_class_and_type(entries, count, &cls, &subtype);
    // One pass over the token; the list has room for any number of objects.
    std::vector<CK_OBJECT_HANDLE> handles;
    CK_RV rv = find_token_objects(deviceSlot, cls, &handles);
    if (rv != CKR_OK)
        return rv;
    for (CK_OBJECT_HANDLE h : handles) {
        P11Object *object = nullptr;
        bool owned = false;
        rv = object_lookup(session, deviceSlot, h, &object, &owned, nullptr);
        // The user's session finds every object of the user or none: a
        // private object the card keeps shut even after this process's own
        // login verified it again fails the search instead of shortening it.
        if ((rv == CKR_USER_NOT_LOGGED_IN || rv == P11_CARD_WANTS_LOGIN) && session_sees_private(session))
            return CKR_USER_NOT_LOGGED_IN;
        if (rv != CKR_OK)
            continue; // an object gone since the listing, or unreadable, is skipped
        // Private token objects, container private keys among them, are
        // found only by the user's sessions.
        bool match = (session_sees_private(session) || !object_is_private(object)) &&
                     (!(count && entries) || attr_template_matches(entries, count, object));
        if (owned)
            attr_list_free(object);
        if (match && (rv = search_push(session, h)) != CKR_OK)
            return rv;
    }
    return CKR_OK;
}

} // namespace

extern "C" KV_EXPORT CK_RV C_FindObjectsInit(CK_SESSION_HANDLE hSession, CK_ATTRIBUTE_PTR pTemplate,
                                             CK_ULONG ulCount)
{
    if (hSession == 0)
        return map_return_code("C_FindObjectsInit", CKR_ARGUMENTS_BAD);
    if (!p11_initialised())
        return map_return_code("C_FindObjectsInit", CKR_CRYPTOKI_NOT_INITIALIZED);
    P11Frame frame;
    CK_RV rv = enter_library(true, hSession, &frame);
    P11Session *session = nullptr;
    CK_ULONG deviceSlot = 0;
    if (rv == CKR_OK)
        rv = find_session(hSession, nullptr, &deviceSlot, &session);
    if (rv == CKR_OK && session->searchActive)
        rv = CKR_OPERATION_ACTIVE;
    if (rv == CKR_OK)
        rv = CollectSessionObjects(session, pTemplate, ulCount);
    if (rv == CKR_OK)
        rv = CollectTokenObjects(session, deviceSlot, pTemplate, ulCount);
    if (rv == CKR_OK)
        session->searchActive = 1;
    else if (session && !session->searchActive)
        search_end(session);
    leave_library(&frame);
    CK_RV result = map_return_code("C_FindObjectsInit", rv);
    // A card status that no PKCS#11 code names is no answer of a search.
    if ((rv & 0xFFFF0000ul) == KV_ERR_CARD_SW_BASE && result >= CKR_VENDOR_DEFINED)
        result = CKR_DEVICE_ERROR;
    return result;
}

extern "C" KV_EXPORT CK_RV C_FindObjects(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE_PTR phObject,
                                         CK_ULONG ulMaxObjectCount, CK_ULONG_PTR pulObjectCount)
{
    if (!phObject || hSession == 0 || !pulObjectCount)
        return map_return_code("C_FindObjects", CKR_ARGUMENTS_BAD);
    if (!p11_initialised())
        return map_return_code("C_FindObjects", CKR_CRYPTOKI_NOT_INITIALIZED);
    // The handles were collected at C_FindObjectsInit: handing them out
    // never reaches the token, so only the global mutex is held.
    P11Frame frame;
    CK_RV rv = enter_library(false, hSession, &frame);
    P11Session *session = nullptr;
    if (rv == CKR_OK)
        rv = find_session(hSession, nullptr, nullptr, &session);
    if (rv == CKR_OK && !session->searchActive)
        rv = CKR_OPERATION_NOT_INITIALIZED;
    if (rv == CKR_OK) {
        CK_ULONG left =
            session->foundCursor < session->foundCount ? session->foundCount - session->foundCursor : 0;
        CK_ULONG n = std::min(left, ulMaxObjectCount);
        if (n > 0 && !session->found) {
            rv = CKR_FUNCTION_FAILED;
        } else {
            std::copy(session->found + session->foundCursor, session->found + session->foundCursor + n,
                      phObject);
            session->foundCursor += n;
            *pulObjectCount = n;
        }
    }
    leave_library(&frame);
    return map_return_code("C_FindObjects", rv);
}

extern "C" KV_EXPORT CK_RV C_FindObjectsFinal(CK_SESSION_HANDLE hSession)
{
    if (hSession == 0)
        return map_return_code("C_FindObjectsFinal", CKR_ARGUMENTS_BAD);
    if (!p11_initialised())
        return map_return_code("C_FindObjectsFinal", CKR_CRYPTOKI_NOT_INITIALIZED);
    P11Frame frame;
    CK_RV rv = enter_library(false, hSession, &frame);
    P11Session *session = nullptr;
    if (rv == CKR_OK)
        rv = find_session(hSession, nullptr, nullptr, &session);
    if (rv == CKR_OK)
        search_end(session);
    leave_library(&frame);
    return map_return_code("C_FindObjectsFinal", rv);
}
