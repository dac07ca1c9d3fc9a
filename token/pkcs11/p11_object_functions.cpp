// The object functions: create, copy, destroy, size, and reading and
// changing attributes. Each holds the global mutex and the slot's device
// lock for the whole call: a change's look-up, merge and write are one hold
// of the token, and what it builds from is read as the card holds it then.
#include "kvpkcs11.h"

#include <string.h>

namespace {

// The object a call works on, and whether the call must free it.
struct Looked {
    P11Object *object = nullptr;
    bool owned = false;
    P11Session *owner = nullptr;
    ~Looked()
    {
        if (owned)
            attr_list_free(object);
    }
};

// Enters the library for a session call and finds the session.
CK_RV Enter(CK_SESSION_HANDLE hSession, P11Frame *frame, P11Session **session, CK_ULONG *deviceSlot)
{
    CK_RV rv = enter_library(true, hSession, frame);
    if (rv == CKR_OK)
        rv = find_session(hSession, nullptr, deviceSlot, session);
    return rv;
}

CK_RV Lookup(P11Session *session, CK_ULONG deviceSlot, CK_OBJECT_HANDLE handle, Looked *out)
{
    CK_RV rv = object_lookup(session, deviceSlot, handle, &out->object, &out->owned, &out->owner);
    if (session_sees_private(session))
        return rv;
    // An object that no search of this session finds is unknown to it: a
    // private one (object_lookup keeps those from the session), or one that
    // the card keeps from it until the login.
    if (rv == CKR_USER_NOT_LOGGED_IN || rv == P11_CARD_WANTS_LOGIN)
        return CKR_OBJECT_HANDLE_INVALID;
    return rv;
}

// Who may change or destroy an object, by the calling session's state.
CK_RV MayChange(const P11Session *session, bool isToken, bool isPrivate)
{
    switch (session->state) {
    case CKS_RO_PUBLIC_SESSION:
        return isPrivate ? CKR_USER_NOT_LOGGED_IN : isToken ? CKR_SESSION_READ_ONLY : CKR_OK;
    case CKS_RO_USER_FUNCTIONS:
        return isToken ? CKR_SESSION_READ_ONLY : CKR_OK;
    case CKS_RW_PUBLIC_SESSION:
    case CKS_RW_SO_FUNCTIONS:
        return isPrivate ? CKR_USER_NOT_LOGGED_IN : CKR_OK;
    default:
        return CKR_OK;
    }
}

// Writes a token object back whole.
CK_RV WriteBack(CK_ULONG deviceSlot, CK_OBJECT_HANDLE handle, const P11Object *object)
{
    uint8_t *flat = nullptr;
    CK_ULONG size = 0;
    CK_RV rv = list_to_flat(object, &flat, &size);
    if (rv != CKR_OK)
        return rv;
    rv = token_write_object(deviceSlot, handle, flat, size);
    KvMemSafeClear(flat, uint32_t(size));
    KvMemFree(reinterpret_cast<void **>(&flat));
    return rv;
}

} // namespace

extern "C" KV_EXPORT CK_RV C_CreateObject(CK_SESSION_HANDLE hSession, CK_ATTRIBUTE_PTR pTemplate,
                                          CK_ULONG ulCount, CK_OBJECT_HANDLE_PTR phObject)
{
    if (!p11_initialised())
        return map_return_code("C_CreateObject", CKR_CRYPTOKI_NOT_INITIALIZED);
    if (!pTemplate || hSession == 0 || !phObject || ulCount == 0)
        return map_return_code("C_CreateObject", CKR_ARGUMENTS_BAD);
    P11Frame frame;
    P11Session *session = nullptr;
    CK_ULONG deviceSlot = 0;
    CK_RV rv = Enter(hSession, &frame, &session, &deviceSlot);
    CK_ULONG cls = 0, subtype = 0;
    if (rv == CKR_OK)
        rv = template_class_and_type(pTemplate, ulCount, &cls, &subtype);
    P11Object *object = nullptr;
    if (rv == CKR_OK)
        rv = object_from_template(pTemplate, ulCount, P11_KIND_CREATE, cls, subtype, &object);
    if (rv == CKR_OK && cls == CKO_PRIVATE_KEY && !object_is_private(object))
        rv = CKR_TEMPLATE_INCONSISTENT;
    CK_OBJECT_HANDLE handle = 0;
    if (rv == CKR_OK)
        rv = object_store(session, deviceSlot, object, cls, &handle);
    if (rv == CKR_OK)
        *phObject = handle;
    else
        attr_list_free(object);
    leave_library(&frame);
    return map_return_code("C_CreateObject", rv);
}

extern "C" KV_EXPORT CK_RV C_CopyObject(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject,
                                        CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount,
                                        CK_OBJECT_HANDLE_PTR phNewObject)
{
    if (!p11_initialised())
        return map_return_code("C_CopyObject", CKR_CRYPTOKI_NOT_INITIALIZED);
    if (!phNewObject || !pTemplate || ulCount == 0 || hSession == 0 || hObject == 0)
        return map_return_code("C_CopyObject", CKR_ARGUMENTS_BAD);
    P11Frame frame;
    P11Session *session = nullptr;
    CK_ULONG deviceSlot = 0;
    CK_RV rv = Enter(hSession, &frame, &session, &deviceSlot);
    // The copy is built from all the source holds.
    const SlotReadForChange reads(kSlotReadsAll);
    Looked source;
    if (rv == CKR_OK)
        rv = Lookup(session, deviceSlot, hObject, &source);
    P11Object *copy = nullptr;
    if (rv == CKR_OK)
        rv = object_copy_with_template(pTemplate, ulCount, source.object, &copy);
    CK_ULONG cls = 0, subtype = 0;
    if (rv == CKR_OK && !attr_class_and_type(copy, &cls, &subtype))
        rv = CKR_TEMPLATE_INCONSISTENT;
    // A public key on the token names the key a container holds, and its
    // key material is kept nowhere else: a copy there could only give its
    // attributes to a key already there (the source itself, or another
    // container's key) and answer that key's handle. Only a copy into the
    // session is a new object.
    if (rv == CKR_OK && cls == CKO_PUBLIC_KEY && object_is_token(copy))
        rv = CKR_TEMPLATE_INCONSISTENT;
    CK_OBJECT_HANDLE handle = 0;
    if (rv == CKR_OK)
        rv = object_store(session, deviceSlot, copy, cls, &handle);
    // The copy's template is the source's: a key whose secret value the
    // token keeps to itself gives a copy nothing to hold.
    if (rv == CKR_TEMPLATE_INCOMPLETE)
        rv = CKR_TEMPLATE_INCONSISTENT;
    if (rv == CKR_OK)
        *phNewObject = handle;
    else
        attr_list_free(copy);
    leave_library(&frame);
    return map_return_code("C_CopyObject", rv);
}

extern "C" KV_EXPORT CK_RV C_DestroyObject(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject)
{
    if (hSession == 0 || hObject == 0)
        return map_return_code("C_DestroyObject", CKR_ARGUMENTS_BAD);
    if (!p11_initialised())
        return map_return_code("C_DestroyObject", CKR_CRYPTOKI_NOT_INITIALIZED);
    P11Frame frame;
    P11Session *session = nullptr;
    CK_ULONG deviceSlot = 0;
    CK_RV rv = Enter(hSession, &frame, &session, &deviceSlot);
    Looked target;
    if (rv == CKR_OK)
        rv = Lookup(session, deviceSlot, hObject, &target);
    if (rv == CKR_OK && !target.owned) {
        // Session objects are removed from the session that owns them.
        session_object_destroy(target.owner, hObject);
        target.object = nullptr;
    } else if (rv == CKR_OK) {
        bool isPrivate = object_is_private(target.object);
        CK_STATE state = session->state;
        if (isPrivate && state != CKS_RW_USER_FUNCTIONS)
            rv = CKR_USER_NOT_LOGGED_IN;
        else if (!isPrivate && (state == CKS_RO_PUBLIC_SESSION || state == CKS_RO_USER_FUNCTIONS))
            rv = CKR_SESSION_READ_ONLY;
        if (rv == CKR_OK)
            rv = token_destroy_object(deviceSlot, hObject);
    }
    leave_library(&frame);
    return map_return_code("C_DestroyObject", rv);
}

extern "C" KV_EXPORT CK_RV C_GetObjectSize(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject,
                                           CK_ULONG_PTR pulSize)
{
    if (hSession == 0 || hObject == 0 || !pulSize)
        return map_return_code("C_GetObjectSize", CKR_ARGUMENTS_BAD);
    if (!p11_initialised())
        return map_return_code("C_GetObjectSize", CKR_CRYPTOKI_NOT_INITIALIZED);
    P11Frame frame;
    P11Session *session = nullptr;
    CK_ULONG deviceSlot = 0;
    CK_RV rv = Enter(hSession, &frame, &session, &deviceSlot);
    Looked target;
    if (rv == CKR_OK)
        rv = Lookup(session, deviceSlot, hObject, &target);
    if (rv == CKR_OK)
        *pulSize = attr_list_size(target.object);
    leave_library(&frame);
    return map_return_code("C_GetObjectSize", rv);
}

extern "C" KV_EXPORT CK_RV C_GetAttributeValue(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject,
                                               CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount)
{
    if (!p11_initialised())
        return map_return_code("C_GetAttributeValue", CKR_CRYPTOKI_NOT_INITIALIZED);
    if (hObject == 0 || hSession == 0 || ulCount == 0 || !pTemplate)
        return map_return_code("C_GetAttributeValue", CKR_ARGUMENTS_BAD);
    P11Frame frame;
    P11Session *session = nullptr;
    CK_ULONG deviceSlot = 0;
    CK_RV rv = Enter(hSession, &frame, &session, &deviceSlot);
    Looked target;
    if (rv == CKR_OK)
        rv = Lookup(session, deviceSlot, hObject, &target);
    CK_RV result = CKR_OK;
    for (CK_ULONG i = 0; rv == CKR_OK && i < ulCount; ++i) {
        CK_ATTRIBUTE &entry = pTemplate[i];
        // An unreadable value is reported, never left for the caller to
        // take its own buffer as the value.
        if (!attr_readable(target.object, entry.type)) {
            entry.ulValueLen = CK_UNAVAILABLE_INFORMATION;
            result = CKR_ATTRIBUTE_SENSITIVE;
            continue;
        }
        P11AttributeRoom room;
        const P11Attribute *a = attr_as_read(target.object, entry.type, &room);
        if (!a) {
            entry.ulValueLen = CK_UNAVAILABLE_INFORMATION;
            result = CKR_ATTRIBUTE_TYPE_INVALID;
            continue;
        }
        if (!entry.pValue) {
            entry.ulValueLen = CK_ULONG(a->length);
        } else if (entry.ulValueLen < a->length) {
            entry.ulValueLen = CK_UNAVAILABLE_INFORMATION;
            result = CKR_BUFFER_TOO_SMALL;
        } else {
            if (a->length)
                memcpy(entry.pValue, a->value, a->length);
            entry.ulValueLen = CK_ULONG(a->length);
        }
    }
    if (rv == CKR_OK)
        rv = result;
    leave_library(&frame);
    return map_return_code("C_GetAttributeValue", rv);
}

extern "C" KV_EXPORT CK_RV C_SetAttributeValue(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject,
                                               CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount)
{
    if (!p11_initialised())
        return map_return_code("C_SetAttributeValue", CKR_CRYPTOKI_NOT_INITIALIZED);
    if (hObject == 0 || hSession == 0 || ulCount == 0 || !pTemplate)
        return map_return_code("C_SetAttributeValue", CKR_ARGUMENTS_BAD);
    P11Frame frame;
    P11Session *session = nullptr;
    CK_ULONG deviceSlot = 0;
    CK_RV rv = Enter(hSession, &frame, &session, &deviceSlot);
    // The stored attributes written back keep every other program's change.
    const SlotReadForChange reads(kSlotReadsStored);
    Looked target;
    if (rv == CKR_OK)
        rv = Lookup(session, deviceSlot, hObject, &target);
    if (rv == CKR_OK && !object_is_modifiable(target.object))
        rv = CKR_ATTRIBUTE_READ_ONLY;
    if (rv == CKR_OK)
        rv = MayChange(session, target.owned, object_is_private(target.object));
    CK_ULONG cls = 0, subtype = 0;
    if (rv == CKR_OK && !attr_class_and_type(target.object, &cls, &subtype))
        rv = CKR_FUNCTION_FAILED;
    // The change is made on a copy, so a failing step leaves the object as it was.
    P11Object *given = nullptr, *changed = nullptr;
    if (rv == CKR_OK) {
        given = object_new();
        changed = object_new();
        rv = given && changed ? CKR_OK : CKR_HOST_MEMORY;
    }
    if (rv == CKR_OK)
        rv = attr_add_template(given, pTemplate, ulCount);
    if (rv == CKR_OK)
        rv = attr_validate(given, cls, subtype, P11_KIND_SET);
    if (rv == CKR_OK)
        rv = attr_list_copy(changed, target.object);
    if (rv == CKR_OK) {
        rv = attr_merge(changed, given);
        given = nullptr;
    }
    if (rv == CKR_OK && target.owned)
        rv = WriteBack(deviceSlot, hObject, changed);
    if (rv == CKR_OK) {
        // The object keeps its holder; its list becomes the changed one.
        P11ObjectList *old = target.object->first;
        target.object->first = changed->first;
        changed->first = old;
    }
    attr_list_free(given);
    attr_list_free(changed);
    leave_library(&frame);
    return map_return_code("C_SetAttributeValue", rv);
}
