// Token objects in the Slot API's object store of the provider's
// application: data objects and secret keys created, read, replaced and
// destroyed, their handles on both token types, and the search over them.
// Container keys and certificates are dispatched to the container store.
#include "kvpkcs11.h"
#include "kvslotclient.h"

#include <string.h>

#include <algorithm>
#include <vector>

namespace {

// A token object is read into a work buffer of this size.
constexpr uint32_t kWorkBuffer = 61440;
// Object ids one object-list call gives at most.
constexpr uint32_t kListRoom = 512;

constexpr uint32_t kKindData = 0;
constexpr uint32_t kKindPrivateData = 0x8000;
constexpr uint32_t kKindSecretKey = 4;
constexpr uint32_t kKindPrivateSecretKey = 0x8004;
constexpr CK_ULONG kFileObjectClass = 0x80000001ul;
constexpr CK_ULONG kNoClass = ~0ul;
// What the drivers answer for an object the token does not hold: the type-2
// card's file-not-found, the type-1 volume's entry-not-found.
constexpr KvResult kCardFileNotFound = KV_ERR_CARD_SW_BASE | 0x6A82u;
constexpr KvResult kVolumeEntryNotFound = 0xE060310Au;
// What a type-2 card answers for a container (or a key of one) it does not
// hold: another program deleted it; and the type-1 volume for a container
// record no longer in use.
constexpr KvResult kCardDataNotFound = KV_ERR_CARD_SW_BASE | 0x6A88u;
constexpr KvResult kVolumeRecordFree = 0xE0603105u;

// The slot lock for one operation.
class HeldSlotLock {
public:
    explicit HeldSlotLock(uint32_t slot) : slot_(slot) { status_ = token_lock(slot, &flag_); }
    ~HeldSlotLock()
    {
        if (status_ == KV_OK)
            token_unlock(slot_, flag_);
    }
    KvResult Status() const { return status_; }

private:
    uint32_t slot_;
    uint32_t flag_ = 0;
    KvResult status_;
};

KvResult TokenType(uint32_t slot, uint32_t *type)
{
    BlkTokenInfoTag info;
    memset(&info, 0, sizeof(info));
    info.u4Size = KV_TOKEN_INFO_SIZE;
    info.u4Version = KV_TOKEN_INFO_VERSION;
    KvResult rc = XSlotGetTokenInfo(slot, &info);
    if (rc == KV_OK)
        *type = info.u4TokenType;
    return rc;
}

// A slot's token held for one call, with its type.
class HeldToken {
public:
    explicit HeldToken(uint32_t slot) : lock_(slot)
    {
        status_ = lock_.Status();
        if (status_ == KV_OK)
            status_ = TokenType(slot, &type_);
    }
    KvResult Status() const { return status_; }
    uint32_t Type() const { return type_; }

private:
    HeldSlotLock lock_;
    uint32_t type_ = 0;
    KvResult status_;
};

CK_ULONG ClassOfKind(uint32_t kind)
{
    switch (kind) {
    case kKindData:
    case kKindPrivateData:
        return CKO_DATA;
    case 1:
        return CKO_CERTIFICATE;
    case 2:
        return CKO_PUBLIC_KEY;
    case 3:
        return CKO_PRIVATE_KEY;
    case kKindSecretKey:
    case kKindPrivateSecretKey:
        return CKO_SECRET_KEY;
    default:
        return kNoClass;
    }
}

// What a token handle names.
struct Decoded {
    CK_ULONG cls = kNoClass;
    uint32_t kind = 0; // type-2 tokens: the object kind the handle carries
    uint32_t objectId = 0;
    uint32_t app = 0;
    uint32_t cnt = 0; // container objects: the container and the key spec
    uint32_t keySpec = 0;
};

bool IsContainerClass(CK_ULONG cls)
{
    return cls == CKO_CERTIFICATE || cls == CKO_PUBLIC_KEY || cls == CKO_PRIVATE_KEY;
}

KvResult ProviderApplication(uint32_t slot, uint32_t *app)
{
    char name[64] = {};
    KvResult rc = p11_application_name(name, sizeof(name));
    return rc == KV_OK ? open_token_application(slot, name, app) : rc;
}

// The class, kind and number a handle carries; no card command.
KvResult DecodeClass(uint32_t slot, uint32_t tokenType, CK_OBJECT_HANDLE given, Decoded *out)
{
    const CK_OBJECT_HANDLE handle = alias_stored_handle(slot, given);
    // A made-up handle whose object went names nothing.
    if (alias_made_up(handle))
        return KvResult(CKR_OBJECT_HANDLE_INVALID);
    if (handle > 0xFFFFFFFFul)
        return KvResult(CKR_FUNCTION_FAILED);
    uint32_t h = uint32_t(handle);
    if (h & 0x80000000u) {
        // File objects only; no such object is issued.
        if ((h >> 28) != 9)
            return KvResult(CKR_FUNCTION_FAILED);
        out->cls = kFileObjectClass;
        return KV_OK;
    }
    if (tokenType == P11_TOKEN_TYPE1) {
        out->cls = h >> 24;
        out->objectId = h & 0xFFFFFFu;
        return KV_OK;
    }
    if (tokenType != P11_TOKEN_TYPE2)
        return KvResult(CKR_FUNCTION_FAILED);
    uint32_t kind = 0, number = 0, app = 0;
    KvResult rc = XSlotObjectParseHandle(slot, h, &kind, &number, &app);
    if (rc != KV_OK)
        return rc;
    out->cls = ClassOfKind(kind);
    out->kind = kind;
    if (out->cls == kNoClass)
        return KvResult(CKR_FUNCTION_FAILED);
    out->objectId = number;
    return KV_OK;
}

KvResult Decode(uint32_t slot, uint32_t tokenType, CK_OBJECT_HANDLE handle, Decoded *out)
{
    KvResult rc = DecodeClass(slot, tokenType, handle, out);
    if (rc != KV_OK || out->cls == kFileObjectClass)
        return rc;
    // The provider's objects live in its own application.
    return ProviderApplication(slot, &out->app);
}

// Decoding, and for container objects the container and key spec.
KvResult Resolve(uint32_t slot, uint32_t tokenType, CK_OBJECT_HANDLE handle, Decoded *out)
{
    KvResult rc = Decode(slot, tokenType, handle, out);
    if (rc != KV_OK || !IsContainerClass(out->cls))
        return rc;
    return XSlotObjectGetCntHandle(out->app, out->objectId, &out->cnt, &out->keySpec);
}

bool PrivateFlag(const uint8_t *flat, CK_ULONG size)
{
    uint8_t value = 0;
    CK_ULONG length = 1;
    return get_attribute_value(flat, size, CKA_PRIVATE, &value, &length) == KV_OK && length >= 1 && value;
}

// The kind a new object is stored as. Type-2 tokens keep secret keys in
// private object files, which the card reads out only after a login; type-1
// tokens keep them in their private area already.
uint32_t KindFor(uint32_t tokenType, CK_ULONG cls, const uint8_t *flat, CK_ULONG size)
{
    if (cls == CKO_SECRET_KEY)
        return tokenType == P11_TOKEN_TYPE2 ? kKindPrivateSecretKey : kKindSecretKey;
    return PrivateFlag(flat, size) ? kKindPrivateData : kKindData;
}

// The kind an existing object is made again as: on type-2 tokens the one its
// handle carries, so the handle stays the same (secret keys stored public by
// earlier versions stay public).
uint32_t KindOf(uint32_t tokenType, const Decoded &d, const uint8_t *flat, CK_ULONG size)
{
    return tokenType == P11_TOKEN_TYPE2 ? d.kind : KindFor(tokenType, d.cls, flat, size);
}

// The stored list of an object into a new work buffer. Private storage
// that the card keeps shut because another process ended its login is
// opened again from this process's own login below the Slot layer; without
// one the read answers that a login is wanted.
KvResult ReadStored(uint32_t app, uint32_t id, std::vector<uint8_t> *out)
{
    out->assign(kWorkBuffer, 0);
    uint32_t length = kWorkBuffer;
    KvResult rc = XSlotObjectRead(app, id, out->data(), &length);
    if (rc == P11_CARD_WANTS_LOGIN)
        rc = KvResult(CKR_USER_NOT_LOGGED_IN);
    if (rc != KV_OK) {
        out->clear();
        return rc;
    }
    out->resize(length <= kWorkBuffer ? length : 0);
    return KV_OK;
}

void Wipe(std::vector<uint8_t> &bytes)
{
    if (!bytes.empty())
        KvMemSafeClear(bytes.data(), uint32_t(bytes.size()));
}

// The stored list of a decoded object, into the caller's buffer; kept: the
// name of the container a container object's handle was given for, or NULL.
KvResult ReadResolved(const Decoded &d, const char *kept, uint8_t *buffer, CK_ULONG *size)
{
    if (d.cls == kFileObjectClass)
        return KvResult(CKR_OBJECT_HANDLE_INVALID); // the file-object table is never filled
    if (d.cls != CKO_DATA && d.cls != CKO_SECRET_KEY && !IsContainerClass(d.cls))
        return KvResult(CKR_ARGUMENTS_BAD);
    // Container objects are made up straight into the caller's buffer, which
    // answers the room they need when it is too small.
    if (IsContainerClass(d.cls))
        return read_container_object(d.app, d.cnt, d.keySpec, d.cls, kept, buffer, size);
    std::vector<uint8_t> stored;
    KvResult rc = ReadStored(d.app, d.objectId, &stored);
    if (rc == KV_OK && *size < stored.size()) {
        *size = stored.size();
        rc = KvResult(CKR_BUFFER_TOO_SMALL);
    } else if (rc == KV_OK) {
        if (!stored.empty())
            memcpy(buffer, stored.data(), stored.size());
        *size = stored.size();
    }
    Wipe(stored);
    return rc;
}

// What reading an object answers now.
KvResult ReadAgain(uint32_t app, uint32_t id)
{
    std::vector<uint8_t> probe;
    const KvResult rc = ReadStored(app, id, &probe);
    Wipe(probe);
    return rc;
}

// Creates a data object or secret key whose content the caller writes before
// it gives back the slot lock it holds: the driver notes so on the card, so
// that one left unwritten (the process killed, an answer lost) is taken back
// by the next change of any program, wherever it runs.
KvResult CreateWrittenWithinHold(uint32_t app, uint32_t kind, uint32_t size, uint32_t *id)
{
    const SlotCreateWithinHold mark;
    return XSlotObjectCreate(app, kind, size, id);
}

// Whether the stored object keeps its kind with the new content: the id of
// a type-1 object names its kind, so an object whose visibility changes
// must move.
bool KeepsKind(uint32_t app, uint32_t objectId, uint32_t kind)
{
    uint32_t ids[1] = {objectId}, n = 1;
    return XSlotObjectFilter(app, kind, ids, &n) == KV_OK && n == 1;
}

// Replaces a data object or secret key. On type-1 tokens the store writes
// the new content beside the old one and switches to it in one card write,
// under the same id: the handle stays, also in other processes. Otherwise
// the new content goes into a new object, and the old one is deleted only
// once that is complete; the driver records on the card that the new one
// replaces the old one, so that a process killed, or an answer lost, at any
// card command leaves exactly one of them to every program. The caller's
// handle names the new object from then on.
KvResult ReplaceStored(uint32_t slot, uint32_t tokenType, CK_OBJECT_HANDLE given, const Decoded &d,
                       const uint8_t *flat, uint32_t size)
{
    const uint32_t kind = KindOf(tokenType, d, flat, size);
    if (tokenType == P11_TOKEN_TYPE1 && KeepsKind(d.app, d.objectId, kind))
        return XSlotObjectWrite(d.app, d.objectId, flat, size);
    const SlotReplacing replacing(d.objectId);
    uint32_t id = 0;
    KvResult rc = CreateWrittenWithinHold(d.app, kind, size, &id);
    if (rc != KV_OK)
        return rc;
    if ((rc = XSlotObjectWrite(d.app, id, flat, size)) != KV_OK) {
        // The old object is untouched: the unfinished new one goes.
        XSlotObjectDelete(d.app, id);
        return rc;
    }
    // An old object the card answers it does not hold went before this
    // replace (another process deleted or replaced it): the new one goes
    // again, and the handle names nothing.
    rc = XSlotObjectDelete(d.app, d.objectId);
    if (token_object_gone(rc)) {
        XSlotObjectDelete(d.app, id);
        return rc;
    }
    // A delete whose answer was lost may have happened: the new object goes
    // again only when the old one is certainly still there; otherwise it is
    // the caller's object, also when the outcome stays unknown.
    if (rc != KV_OK) {
        const KvResult seen = ReadAgain(d.app, d.objectId);
        if (seen == KV_OK) {
            XSlotObjectDelete(d.app, id);
            return rc;
        }
        if (token_object_gone(seen))
            rc = KV_OK;
    }
    alias_moved(slot, given, make_object_handle(tokenType, id, d.cls));
    return rc;
}

} // namespace

KvResult get_attribute_value(const uint8_t *list, CK_ULONG length, CK_ATTRIBUTE_TYPE type, void *buffer,
                             CK_ULONG *size)
{
    const uint8_t *value = nullptr;
    CK_ULONG valueLength = 0;
    KvResult rc = find_attribute(list, length, type, &value, &valueLength);
    if (rc != KV_OK)
        return rc;
    // A value longer than the caller's buffer counts as absent.
    if (valueLength > *size)
        return KvResult(CKR_FUNCTION_FAILED);
    if (valueLength)
        memcpy(buffer, value, valueLength);
    *size = valueLength;
    return KV_OK;
}

KvResult find_attribute(const uint8_t *list, CK_ULONG length, CK_ATTRIBUTE_TYPE type, const uint8_t **value,
                        CK_ULONG *valueLength)
{
    if (!list || length == 0)
        return KvResult(CKR_FUNCTION_FAILED);
    uint64_t at = 0, end = length;
    while (end - at >= 8) {
        uint32_t t = 0, l = 0;
        memcpy(&t, list + at, 4);
        memcpy(&l, list + at + 4, 4);
        at += 8;
        // A record that runs past the end makes the list malformed.
        if (l > end - at)
            return KvResult(CKR_FUNCTION_FAILED);
        if (t == uint32_t(type)) {
            *value = list + at;
            *valueLength = l;
            return KV_OK;
        }
        at += l;
    }
    return KvResult(CKR_FUNCTION_FAILED);
}

CK_OBJECT_HANDLE make_object_handle(uint32_t tokenType, uint32_t objectId, CK_ULONG cls)
{
    if (tokenType == P11_TOKEN_TYPE1)
        return CK_OBJECT_HANDLE((uint32_t(cls) << 24) | (objectId & 0xFFFFFFu));
    return objectId;
}

CK_RV token_create_object(CK_ULONG deviceSlot, CK_ULONG cls, const uint8_t *flat, CK_ULONG size,
                          CK_OBJECT_HANDLE *handle)
{
    uint32_t slot = uint32_t(deviceSlot);
    HeldToken token(slot);
    KvResult rc = token.Status();
    const uint32_t tokenType = token.Type();
    if (rc != KV_OK)
        return rc;
    if (IsContainerClass(cls)) {
        uint32_t app = 0;
        rc = ProviderApplication(slot, &app);
        return rc == KV_OK ? create_container_object(slot, tokenType, app, cls, flat, size, handle) : rc;
    }
    if (cls == kFileObjectClass)
        return CKR_FUNCTION_FAILED; // no file name is ever given
    if (cls != CKO_DATA && cls != CKO_SECRET_KEY)
        return CKR_ARGUMENTS_BAD;
    if (size > P11_TOKEN_OBJECT_ROOM)
        return CKR_DEVICE_MEMORY;
    uint32_t app = 0;
    rc = ProviderApplication(slot, &app);
    uint32_t id = 0;
    if (rc == KV_OK)
        rc = CreateWrittenWithinHold(app, KindFor(tokenType, cls, flat, size), uint32_t(size), &id);
    if (rc == KV_OK) {
        rc = XSlotObjectWrite(app, id, flat, uint32_t(size));
        // An object whose content could not be written is not left behind.
        if (rc != KV_OK)
            XSlotObjectDelete(app, id);
    }
    if (rc == KV_OK)
        *handle = alias_given_handle(slot, make_object_handle(tokenType, id, cls));
    return rc;
}

CK_RV token_object_class(CK_ULONG deviceSlot, CK_OBJECT_HANDLE handle, CK_ULONG *cls)
{
    HeldToken token{uint32_t(deviceSlot)};
    Decoded d;
    KvResult rc = token.Status();
    if (rc == KV_OK && (rc = DecodeClass(uint32_t(deviceSlot), token.Type(), handle, &d)) == KV_OK)
        *cls = d.cls;
    return rc;
}

CK_RV token_read_object(CK_ULONG deviceSlot, CK_OBJECT_HANDLE handle, uint8_t *buffer, CK_ULONG *size)
{
    uint32_t slot = uint32_t(deviceSlot);
    HeldToken token(slot);
    KvResult rc = token.Status();
    const uint32_t tokenType = token.Type();
    Decoded d;
    if (rc == KV_OK)
        rc = Resolve(slot, tokenType, handle, &d);
    const bool container = rc == KV_OK && IsContainerClass(d.cls);
    // The container's name the handle was given for, checked by the read on
    // the container as this process keeps it.
    std::string kept;
    const bool named = container && container_handle_name(slot, handle, &kept);
    if (rc == KV_OK)
        rc = ReadResolved(d, named ? kept.c_str() : nullptr, buffer, size);
    // An object another process deleted is no object of this handle.
    return token_object_gone(rc) || (container && container_object_gone(rc))
               ? KvResult(CKR_OBJECT_HANDLE_INVALID)
               : rc;
}

CK_RV token_write_object(CK_ULONG deviceSlot, CK_OBJECT_HANDLE handle, const uint8_t *flat, CK_ULONG size)
{
    if (handle == 0)
        return CKR_OBJECT_HANDLE_INVALID;
    uint32_t slot = uint32_t(deviceSlot);
    HeldToken token(slot);
    KvResult rc = token.Status();
    const uint32_t tokenType = token.Type();
    Decoded d;
    if (rc == KV_OK)
        rc = Resolve(slot, tokenType, handle, &d);
    if (rc == KV_OK && IsContainerClass(d.cls))
        rc = container_handle_check(slot, handle, d.app, d.cnt);
    if (rc != KV_OK)
        return rc;
    if (IsContainerClass(d.cls)) {
        rc = replace_container_object(slot, d.app, d.cnt, d.keySpec, d.cls, flat, size);
        return container_object_gone(rc) ? KvResult(CKR_OBJECT_HANDLE_INVALID) : rc;
    }
    if (d.cls == kFileObjectClass)
        return CKR_OBJECT_HANDLE_INVALID;
    if (d.cls != CKO_DATA && d.cls != CKO_SECRET_KEY)
        return CKR_ARGUMENTS_BAD;
    if (size > P11_TOKEN_OBJECT_ROOM)
        return CKR_DEVICE_MEMORY;
    rc = ReplaceStored(slot, tokenType, handle, d, flat, uint32_t(size));
    // An object another process deleted is no object of this handle.
    return token_object_gone(rc) ? KvResult(CKR_OBJECT_HANDLE_INVALID) : rc;
}

CK_RV token_destroy_object(CK_ULONG deviceSlot, CK_OBJECT_HANDLE handle)
{
    uint32_t slot = uint32_t(deviceSlot);
    HeldToken token(slot);
    KvResult rc = token.Status();
    const uint32_t tokenType = token.Type();
    Decoded d;
    if (rc == KV_OK)
        rc = Resolve(slot, tokenType, handle, &d);
    if (rc == KV_OK && IsContainerClass(d.cls))
        rc = container_handle_check(slot, handle, d.app, d.cnt);
    if (rc != KV_OK)
        return rc;
    if (IsContainerClass(d.cls)) {
        rc = destroy_container_object(d.app, d.cnt, d.keySpec, d.cls);
        if (rc == KV_OK) {
            container_handle_forget(slot, handle);
            alias_forget(slot, handle);
        }
        return container_object_gone(rc) ? KvResult(CKR_OBJECT_HANDLE_INVALID) : rc;
    }
    if (d.cls == kFileObjectClass)
        return CKR_OBJECT_HANDLE_INVALID;
    if (d.cls != CKO_DATA && d.cls != CKO_SECRET_KEY)
        return CKR_ARGUMENTS_BAD;
    rc = XSlotObjectDelete(d.app, d.objectId);
    if (rc == KV_OK)
        alias_forget(slot, handle);
    // An object another process deleted is no object of this handle.
    return token_object_gone(rc) ? KvResult(CKR_OBJECT_HANDLE_INVALID) : rc;
}

CK_RV find_token_objects(CK_ULONG deviceSlot, CK_ULONG cls, std::vector<CK_OBJECT_HANDLE> *out)
{
    uint32_t slot = uint32_t(deviceSlot);
    HeldToken token(slot);
    KvResult rc = token.Status();
    const uint32_t tokenType = token.Type();
    if (rc != KV_OK)
        return rc;
    std::vector<CK_OBJECT_HANDLE> &found = *out;
    found.clear();
    const bool known = tokenType == P11_TOKEN_TYPE1 || tokenType == P11_TOKEN_TYPE2;
    uint32_t app = 0;
    if (known && (rc = ProviderApplication(slot, &app)) != KV_OK)
        return rc;
    // Container keys and certificates first, then certificates in two files
    // (type-2 tokens only).
    if (known && (cls == 0xFFFFFFFFul || cls == kNoClass || IsContainerClass(cls))) {
        std::vector<P11ListedContainer> containers;
        if ((rc = find_container_objects(slot, tokenType, app, &containers, &found)) != KV_OK)
            return rc;
        if (tokenType == P11_TOKEN_TYPE2)
            find_cert_files(slot, tokenType, app, containers, &found);
    }
    if (known && !IsContainerClass(cls)) {
        // Both visibility lists; the drivers differ in which list holds
        // secret keys (type-2 tokens: private ones, and public ones stored by
        // earlier versions), so each kind is filtered out of both.
        std::vector<uint32_t> listed;
        for (uint32_t selector : {0u, 1u}) {
            uint32_t ids[kListRoom] = {}, n = kListRoom;
            rc = XSlotObjectList(app, selector, ids, &n);
            if (rc != KV_OK)
                return rc;
            listed.insert(listed.end(), ids, ids + (n < kListRoom ? n : kListRoom));
        }
        // Public data objects, then private data objects, then secret keys.
        struct Pass {
            uint32_t kind;
            CK_ULONG cls;
        };
        const Pass passes[] = {{kKindData, CKO_DATA},
                               {kKindPrivateData, CKO_DATA},
                               {kKindSecretKey, CKO_SECRET_KEY},
                               {kKindPrivateSecretKey, CKO_SECRET_KEY}};
        for (const Pass &p : passes) {
            std::vector<uint32_t> ids = listed;
            uint32_t n = uint32_t(ids.size());
            if (n == 0)
                break;
            rc = XSlotObjectFilter(app, p.kind, ids.data(), &n);
            if (rc != KV_OK)
                return rc;
            // The objects this process replaced keep the handles it gave out.
            for (uint32_t i = 0; i < n && i < ids.size(); ++i) {
                CK_OBJECT_HANDLE h =
                    alias_given_handle(deviceSlot, make_object_handle(tokenType, ids[i], p.cls));
                if (std::find(found.begin(), found.end(), h) == found.end())
                    found.push_back(h);
            }
        }
    }
    return CKR_OK;
}

bool token_object_gone(KvResult status)
{
    return status == kCardFileNotFound || status == kVolumeEntryNotFound;
}

bool container_object_gone(KvResult status)
{
    return token_object_gone(status) || status == kCardDataNotFound || status == kVolumeRecordFree;
}
