// Where objects live: session objects in the session that made them, with
// ids unique within the slot; token objects on the token, read afresh by
// every call. Lookup, storing, destroying and the search results.
#include "kvpkcs11.h"

#include <algorithm>
#include <memory>
#include <new>
#include <vector>

namespace {

constexpr CK_ULONG kTokenObjectRoom = P11_TOKEN_OBJECT_ROOM;
constexpr CK_ULONG kSearchGrowth = 10;

void FreeSessionObject(void *item)
{
    P11SessionObject *o = static_cast<P11SessionObject *>(item);
    attr_list_free(o->holder);
    delete o;
}

// The next id of the slot, chosen as session numbers are: highest + 1, or
// the first gap when the highest is the last; 0 when none is left.
uint64_t NextObjectId(const P11Slot *slot)
{
    std::vector<uint64_t> ids;
    for (const P11Session *s = slot->sessions; s; s = s->next)
        for (const P11ObjectList *n = s->objects; n; n = n->next)
            ids.push_back(static_cast<const P11SessionObject *>(n->item)->id);
    if (ids.empty())
        return 1;
    std::sort(ids.begin(), ids.end());
    if (ids.back() < P11_SESSION_OBJECT_ID_MAX)
        return ids.back() + 1;
    for (size_t i = 0; i + 1 < ids.size(); ++i)
        if (ids[i + 1] != ids[i] + 1)
            return ids[i] + 1;
    return 0;
}

P11ObjectList *FindInSession(P11Session *s, uint64_t id)
{
    return list_find(s->objects, &id, list_compare_u64);
}

CK_RV ReadTokenObject(CK_ULONG deviceSlot, CK_OBJECT_HANDLE handle, P11Object **out)
{
    // Not cleared first: a read writes only the bytes it reports, and only
    // those are read and wiped (all of the room when the read failed).
    std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[kTokenObjectRoom]);
    if (!buffer)
        return CKR_HOST_MEMORY;
    CK_ULONG size = kTokenObjectRoom;
    CK_RV rv = token_read_object(deviceSlot, handle, buffer.get(), &size);
    const bool fits = size <= kTokenObjectRoom;
    if (rv == CKR_OK)
        rv = fits ? flat_to_list(buffer.get(), size, out) : CKR_FUNCTION_FAILED;
    KvMemSafeClear(buffer.get(), uint32_t(rv == CKR_OK && fits ? size : kTokenObjectRoom));
    return rv;
}

} // namespace

bool session_sees_private(const P11Session *session)
{
    return session->state == CKS_RO_USER_FUNCTIONS || session->state == CKS_RW_USER_FUNCTIONS;
}

bool is_session_object_handle(CK_OBJECT_HANDLE handle)
{
    return ((handle & 0xFFFFFFFFul) >> 28) == (P11_SESSION_OBJECT_BIT >> 28);
}

CK_RV object_lookup(P11Session *session, CK_ULONG deviceSlot, CK_OBJECT_HANDLE handle, P11Object **object,
                    bool *owned, P11Session **owner)
{
    *object = nullptr;
    *owned = false;
    if (owner)
        *owner = nullptr;
    const bool seesPrivate = session_sees_private(session);
    if (is_session_object_handle(handle)) {
        if (handle > 0xFFFFFFFFul)
            return CKR_OBJECT_HANDLE_INVALID;
        uint64_t id = handle & 0x7FFFFFFFul;
        for (P11Session *s = session->slot->sessions; s; s = s->next) {
            if (P11ObjectList *node = FindInSession(s, id)) {
                P11Object *found = static_cast<P11SessionObject *>(node->item)->holder;
                if (!seesPrivate && object_is_private(found))
                    return CKR_USER_NOT_LOGGED_IN;
                *object = found;
                if (owner)
                    *owner = s;
                return CKR_OK;
            }
        }
        return CKR_OBJECT_HANDLE_INVALID;
    }
    // A private object is out of reach of a session without the login for
    // every function, whoever else is logged in to the token: the keys of
    // the token are refused by their handle, before any card command.
    if (!seesPrivate) {
        CK_ULONG cls = 0;
        if (token_object_class(deviceSlot, handle, &cls) == CKR_OK &&
            (cls == CKO_PRIVATE_KEY || cls == CKO_SECRET_KEY))
            return CKR_USER_NOT_LOGGED_IN;
    }
    CK_RV rv = ReadTokenObject(deviceSlot, handle, object);
    // What the token holds is a token object, whatever its stored list says
    // (keys unwrapped by earlier versions were stored without CKA_TOKEN).
    if (rv == CKR_OK && !object_is_token(*object))
        rv = attr_put_bool(*object, CKA_TOKEN, true);
    if (rv != CKR_OK) {
        attr_list_free(*object);
        *object = nullptr;
        return rv;
    }
    // Private data objects of the token need a login, as private session
    // objects do, and so does every secret key of the token: the token keeps
    // them in its private storage whatever their CKA_PRIVATE says.
    CK_ULONG cls = 0, subtype = 0;
    if (!seesPrivate && (object_is_private(*object) ||
                         (attr_class_and_type(*object, &cls, &subtype) && cls == CKO_SECRET_KEY))) {
        attr_list_free(*object);
        *object = nullptr;
        return CKR_USER_NOT_LOGGED_IN;
    }
    *owned = true;
    return CKR_OK;
}

CK_RV object_store(P11Session *session, CK_ULONG deviceSlot, P11Object *holder, CK_ULONG cls,
                   CK_OBJECT_HANDLE *handle)
{
    const bool token = object_is_token(holder), isPrivate = object_is_private(holder);
    switch (session->state) {
    case CKS_RO_PUBLIC_SESSION:
        if (isPrivate)
            return CKR_USER_NOT_LOGGED_IN;
        if (token)
            return CKR_SESSION_READ_ONLY;
        break;
    case CKS_RO_USER_FUNCTIONS:
        if (token)
            return CKR_SESSION_READ_ONLY;
        break;
    case CKS_RW_PUBLIC_SESSION:
    case CKS_RW_SO_FUNCTIONS:
        if (isPrivate)
            return CKR_USER_NOT_LOGGED_IN;
        break;
    default:
        break;
    }
    if (token) {
        uint8_t *flat = nullptr;
        CK_ULONG size = 0;
        CK_RV rv = list_to_flat(holder, &flat, &size);
        if (rv != CKR_OK)
            return rv;
        rv = token_create_object(deviceSlot, cls, flat, size, handle);
        KvMemSafeClear(flat, uint32_t(size));
        KvMemFree(reinterpret_cast<void **>(&flat));
        if (rv == CKR_OK)
            attr_list_free(holder);
        return rv;
    }
    uint64_t id = NextObjectId(session->slot);
    if (id == 0)
        return CKR_SESSION_COUNT;
    P11SessionObject *entry = new (std::nothrow) P11SessionObject{id, holder};
    if (!entry)
        return CKR_HOST_MEMORY;
    P11ObjectList *first = list_insert(session->objects, entry, list_compare_u64);
    if (!first) {
        delete entry;
        return CKR_HOST_MEMORY;
    }
    session->objects = first;
    *handle = P11_SESSION_OBJECT_BIT | CK_OBJECT_HANDLE(id);
    return CKR_OK;
}

void session_object_destroy(P11Session *owner, CK_OBJECT_HANDLE handle)
{
    if (P11ObjectList *node = FindInSession(owner, handle & 0x7FFFFFFFul))
        owner->objects = list_unlink(node, FreeSessionObject);
}

void session_objects_free(P11Session *session)
{
    list_free(session->objects, FreeSessionObject);
    session->objects = nullptr;
    search_end(session);
}

void slot_drop_private_objects(P11Slot *slot)
{
    for (P11Session *s = slot->sessions; s; s = s->next) {
        P11ObjectList *node = s->objects;
        while (node) {
            P11ObjectList *next = node->next;
            if (object_is_private(static_cast<P11SessionObject *>(node->item)->holder))
                s->objects = list_unlink(node, FreeSessionObject);
            node = next;
        }
    }
}

CK_RV search_push(P11Session *session, CK_OBJECT_HANDLE handle)
{
    if (session->foundCount == session->foundCapacity) {
        CK_ULONG capacity = session->foundCapacity + kSearchGrowth;
        CK_OBJECT_HANDLE *grown = new (std::nothrow) CK_OBJECT_HANDLE[capacity];
        if (!grown)
            return CKR_HOST_MEMORY;
        std::copy(session->found, session->found + session->foundCount, grown);
        delete[] session->found;
        session->found = grown;
        session->foundCapacity = capacity;
    }
    session->found[session->foundCount++] = handle;
    return CKR_OK;
}

void search_end(P11Session *session)
{
    delete[] session->found;
    session->found = nullptr;
    session->foundCount = session->foundCapacity = session->foundCursor = 0;
    session->searchActive = 0;
}
