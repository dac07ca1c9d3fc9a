// The object operations: data and secret-key objects as object files on the
// card, certificate, public-key and private-key objects as the key-object
// stores of a container.
#include "drivers/type2/type2_creation.h"
#include "drivers/type2/type2_cache_internal.h"
#include "drivers/type2/type2_ops.h"

#include <stdio.h>
#include <stdlib.h>

namespace kv {
namespace type2 {
namespace {

constexpr uint32_t kPrivateBit = 1u << 16;
constexpr uint32_t kClassCert = 1, kClassPublic = 2, kClassPrivate = 3, kClassSecret = 4;
constexpr uint32_t kPublicRights = 0xFF, kPrivateRights = 0x11;
constexpr uint32_t kListRoom = 16897;
constexpr KvResult KV_T2_ERR_LIST_ROOM = 0xE060310Bu; // no room for the file listing

uint32_t ClassOf(uint32_t handle) { return handle >> 28; }
bool IsFileObject(uint32_t cls) { return cls == 0 || cls == kClassSecret; }

// "KVOBJ", the class as eight digits, the id as four.
void ObjectName(uint32_t handle, char name[18])
{
    snprintf(name, 18, "KVOBJ%08X%04X", unsigned(ClassOf(handle)), unsigned(handle & 0xFFFF));
}

// A key object: its container record, the kind number and the length word.
struct KeyObject {
    Type2CntRecord *cnt;
    uint32_t keyType;
    uint8_t kind;
    uint8_t *length; // a word of a packed record
    uint32_t Length() const
    {
        uint32_t v;
        memcpy(&v, length, sizeof(v));
        return v;
    }
    void SetLength(uint32_t v) { memcpy(length, &v, sizeof(v)); }
};

KvResult DecodeKeyObject(Type2DrvContext *ctx, const Type2AppRecord *app, uint32_t handle, KeyObject *out)
{
    uint32_t cls = ClassOf(handle);
    if (cls > kClassSecret)
        return KV_T2_ERR_ARG;
    KvResult rc = Type2CntGet(ctx, app, handle & 0xFFFF, &out->cnt);
    if (rc != 0)
        return rc;
    if (IsFileObject(cls))
        return KV_T2_ERR_NOT_OPEN;
    out->keyType = (handle >> 16) & 0xF;
    if (out->keyType != 1 && out->keyType != 2)
        return KV_T2_ERR_ARG;
    // Kinds 1-3 public key, private key, certificate of the exchange key; 4-6 of the signing key.
    static const uint8_t kKind[4] = {0, 3, 1, 2};
    out->kind = uint8_t(kKind[cls] + (out->keyType == 2 ? 3 : 0));
    Type2CntHalf &half = out->keyType == 2 ? out->cnt->sign : out->cnt->exch;
    out->length = reinterpret_cast<uint8_t *>(&half) + offsetof(Type2CntHalf, objLen) +
                  (cls - 1) * 4; // certificate, public key, private key
    return 0;
}

// Adds the handle of each stored key object of a container in listing order.
void AddKeyObjects(uint32_t appHandle, const Type2CntName &name, const Type2CntRecord &cnt,
                   uint32_t isPrivate, uint32_t *out, uint32_t *count)
{
    struct Item {
        uint32_t cls, keyType;
    };
    static const Item kPrivate[] = {{kClassPrivate, 1}, {kClassPrivate, 2}};
    static const Item kPublic[] = {{kClassPublic, 1}, {kClassCert, 1}, {kClassPublic, 2}, {kClassCert, 2}};
    const Item *items = isPrivate ? kPrivate : kPublic;
    uint32_t n = isPrivate ? 2 : 4;
    for (uint32_t i = 0; i < n; ++i) {
        const Type2CntHalf &half = items[i].keyType == 2 ? cnt.sign : cnt.exch;
        uint32_t len;
        memcpy(&len,
               reinterpret_cast<const uint8_t *>(&half) + offsetof(Type2CntHalf, objLen) +
                   (items[i].cls - 1) * 4,
               sizeof(len));
        if (len)
            out[(*count)++] = items[i].cls << 28 | (appHandle & 0xFF) << 20 | items[i].keyType << 16 |
                              (name.handle & 0xFFFF);
    }
}

// The key objects of the application's containers, each found or loaded by name.
KvResult ListKeyObjects(Type2DrvContext *ctx, Type2AppEntry *app, Type2AppRecord *record, uint32_t isPrivate,
                        uint32_t *out, uint32_t max, uint32_t *count)
{
    constexpr uint32_t kCntListRoom = 33281;
    char *names = nullptr;
    KvResult rc = KvMemAlloc(reinterpret_cast<void **>(&names), nullptr, kCntListRoom);
    if (rc != 0)
        return rc;
    uint32_t len = kCntListRoom - 1; // a NUL always follows the list
    rc = Type2EnumNames(ctx, record->appId, KV_T2_LIST_CONTAINERS, names, &len);
    if (CardSw(rc) == 0x6A94)
        rc = 0, len = 0;
    if (rc == 0)
        rc = Type2CntReconcile(ctx, app->handle, record, names, len);
    for (uint32_t at = 0; rc == 0 && at < len && names[at];) {
        uint32_t n = uint32_t(strnlen(names + at, len - at));
        Type2CntName *name = nullptr;
        Type2CntRecord *cnt = nullptr;
        if (*count + 4 > max)
            rc = KV_T2_ERR_TABLE_FULL;
        else if ((rc = Type2CntOpen(ctx, app, names + at, &name, &cnt)) == 0)
            AddKeyObjects(app->handle, *name, *cnt, isPrivate, out, count);
        else if (Type2CntVanished(ctx, rc))
            rc = 0;
        at += n + 1;
    }
    KvMemFree(reinterpret_cast<void **>(&names));
    return rc;
}

// The object files of the requested visibility, of the application's
// object-file list (names, len). One that another process made and has not
// written is left out, as it may never be, and so is one a whole object file
// replaces.
KvResult ListObjectFiles(Type2DrvContext *ctx, const Type2AppEntry *app, const Type2AppRecord *record,
                         const char *names, uint32_t len, uint32_t isPrivate, uint32_t *out, uint32_t max,
                         uint32_t *count)
{
    Type2Register reg;
    KvResult rc = Type2PendingRead(ctx, record->appId, names, len, &reg);
    for (uint32_t at = 0; rc == 0 && at < len && names[at];) {
        uint32_t n = uint32_t(strnlen(names + at, len - at));
        Type2FileInfo info;
        if (n == kObjectIdAt + 4 && !Type2PendingHidden(ctx, record->appId, reg, names, len, names + at) &&
            Type2ObjFileInfo(ctx, record->appId, names + at, &info) == 0) {
            uint32_t filePrivate = info.readRights != kPublicRights || info.writeRights != kPublicRights;
            char cls[9] = {};
            memcpy(cls, names + at + 5, 8);
            if (filePrivate == (isPrivate ? 1u : 0u)) {
                if (*count >= max) {
                    rc = KV_T2_ERR_TABLE_FULL;
                    break;
                }
                out[(*count)++] = (uint32_t(strtoul(cls, nullptr, 16)) & 0xF) << 28 |
                                  (app->handle & 0xFF) << 20 | (filePrivate ? kPrivateBit : 0) |
                                  ObjectIdOfName(names + at);
            }
        }
        at += n + 1;
    }
    return rc;
}

// The application's object-file list, read after a whole change left
// unfinished is made (one that wants a login this process lacks is left).
KvResult ObjectFileList(Type2DrvContext *ctx, const Type2AppRecord *record, char *names, uint32_t *len)
{
    const uint32_t room = *len;
    KvResult rc = Type2FileList(ctx, record, 1, names, len);
    if (rc != 0 || !NameListed(names, *len, KV_T2_JOURNAL))
        return rc;
    rc = Type2JournalSettleListed(ctx, record, names, *len);
    if (CardSw(rc) == 0x6982)
        return 0;
    *len = room;
    return rc != 0 ? rc : Type2FileList(ctx, record, 1, names, len);
}

// What a handle names in an open application: an object file by its name, or
// a key object of a container.
struct ObjectTarget {
    Type2DrvContext *ctx = nullptr;
    Type2AppRecord *record = nullptr;
    uint32_t cls = 0;
    bool file = false;
    char name[18] = {};
    KeyObject obj = {};
    uint16_t AppId() const { return uint16_t(record->appId); }
};

KvResult OpenObject(uint32_t slot, uint32_t app, uint32_t handle, ObjectTarget *t)
{
    KvResult rc = BeginApp(slot, app, &t->ctx, nullptr, &t->record);
    if (rc != 0)
        return rc;
    t->cls = ClassOf(handle);
    t->file = IsFileObject(t->cls);
    if (t->file) {
        ObjectName(handle, t->name);
        return 0;
    }
    return DecodeKeyObject(t->ctx, t->record, handle, &t->obj);
}

} // namespace

KvResult DrvObjectList(uint32_t slot, uint32_t app, uint32_t flag, uint32_t *handles, uint32_t *count)
{
    if (!count)
        return KV_T2_ERR_ARG;
    Type2DrvContext *ctx = nullptr;
    Type2AppEntry *entry = nullptr;
    Type2AppRecord *record = nullptr;
    KvResult rc = BeginApp(slot, app, &ctx, &entry, &record);
    if (rc != 0)
        return rc;
    // Four key objects per container and one handle per listed object file at most.
    constexpr uint32_t kMax = KV_T2_CNT_RECORDS * 4 + kListRoom / 18 + 1;
    uint32_t *found = nullptr;
    if ((rc = KvMemAlloc(reinterpret_cast<void **>(&found), nullptr, kMax * sizeof(uint32_t))) != 0)
        return rc;
    char *names = nullptr;
    if (KvMemAlloc(reinterpret_cast<void **>(&names), nullptr, kListRoom) != 0) {
        KvMemFree(reinterpret_cast<void **>(&found));
        return KV_T2_ERR_LIST_ROOM;
    }
    uint32_t n = 0, len = kListRoom;
    rc = ObjectFileList(ctx, record, names, &len);
    if (rc == 0)
        rc = ListKeyObjects(ctx, entry, record, flag, found, kMax, &n);
    if (rc == 0)
        rc = ListObjectFiles(ctx, entry, record, names, len, flag, found, kMax, &n);
    if (rc == 0)
        rc = KvGetReturnCount(found, n, handles, count, sizeof(uint32_t));
    KvMemFree(reinterpret_cast<void **>(&names));
    KvMemFree(reinterpret_cast<void **>(&found));
    return rc;
}

KvResult DrvObjectCreate(uint32_t slot, uint32_t app, uint32_t type, uint32_t size, uint32_t *handle)
{
    if (!handle)
        return KV_T2_ERR_ARG;
    Type2DrvContext *ctx = nullptr;
    Type2AppEntry *entry = nullptr;
    Type2AppRecord *record = nullptr;
    KvResult rc = BeginApp(slot, app, &ctx, &entry, &record);
    if (rc != 0)
        return rc;
    // An object file is new (in-handle 0: a fresh id) or made again under a
    // handle of the same class and visibility in this application, so a
    // caller that replaces an object by deleting and creating it keeps its
    // handle.
    if (*handle == 0 || IsFileObject(ClassOf(*handle))) {
        if (type != 0 && type != kClassSecret && type != 0x8000 && type != 0x8004)
            return KV_T2_ERR_ARG;
        bool isPrivate = (type & 0x8000) != 0;
        uint16_t id = uint16_t(*handle & 0xFFFF);
        if (*handle != 0 && id == 0)
            return KV_T2_ERR_ARG;
        // A replace starts: whatever an earlier one of this process left is
        // settled as any program's.
        const uint32_t replaces = Type2ReplacedKey(SlotReplacedMarked(), entry->handle);
        if (SlotReplacedMarked() != 0)
            ctx->replacing = {};
        // The card's list of now, read within this hold: the reclaim of
        // unfinished files, the new id and the room are measured on what the
        // card holds, whatever other programs made or left since.
        char names[KV_T2_BUFFER_SIZE];
        uint32_t len = 0;
        if ((rc = Type2FileListSettled(ctx, record, names, &len)) != 0)
            return rc;
        Type2Register reg;
        if ((rc = Type2PendingReclaim(ctx, record->appId, names, len, true, &reg)) != 0)
            return rc;
        // A private file left unwritten that the card would not let go shows
        // that it holds no login of this process now: a private file made
        // now could be neither written nor deleted, and would stay.
        if (isPrivate && reg.loginWanted != 0)
            return reg.loginWanted;
        const bool fresh = *handle == 0;
        Type2IdTaken taken = {};
        if (fresh && (rc = Type2ObjectIdTake(ctx, record, names, len, &taken)) != 0)
            return rc;
        if (fresh)
            id = taken.id;
        uint32_t h = (type & 0xF) << 28 | (entry->handle & 0xFF) << 20 | (isPrivate ? kPrivateBit : 0) | id;
        if (*handle != 0 && *handle != h)
            return KV_T2_ERR_ARG;
        char name[18];
        ObjectName(h, name);
        // A replace of another file: its record names both, and goes into the
        // private register when either is private.
        const uint32_t replaced = replaces != Type2ReplacedKey(h, entry->handle) ? replaces : 0;
        const bool privateRecord = isPrivate || (replaced != 0 && (SlotReplacedMarked() & kPrivateBit) != 0);
        if ((rc = Type2FileListRoom(ctx, record,
                                    {name, Type2PendingRegisterToMake(reg, privateRecord),
                                     fresh && !taken.cursorListed ? KV_T2_ID_CURSOR : nullptr})) != 0)
            return rc;
        uint32_t rights = isPrivate ? kPrivateRights : kPublicRights;
        rc = Type2ChangeContent(ctx, [&] {
            // The cursor moves past a fresh id before anything else, so that
            // no create hands the id out again, whatever this one makes.
            KvResult passed = fresh ? Type2ObjectIdPass(ctx, record, taken) : 0;
            if (passed != 0)
                return passed;
            // The record goes in before the file, within this hold, so that a
            // file handed out as made is known unfinished until it is written.
            uint32_t place = 0;
            const KvResult noted = Type2PendingNote(ctx, record, name, SlotCreateMarkedWithinHold(), replaced,
                                                    &reg, &place, privateRecord);
            if (noted != 0)
                return noted;
            KvResult made = Type2CmdCreateFile(slot, uint16_t(record->appId), record->longAnswer, name, size,
                                               rights, rights);
            // A file the card refused was not made; one whose answer was lost
            // may be there, handed to nobody: the next change takes it back.
            if (made != 0 && CardSw(made) != 0)
                Type2PendingUnnote(ctx, record->appId, reg, place);
            else if (made != 0)
                Type2PendingGiveUp(ctx, record->appId, name);
            return made;
        });
        if (rc == 0)
            *handle = h;
        return rc;
    }
    KeyObject obj;
    if ((rc = DecodeKeyObject(ctx, record, *handle, &obj)) != 0)
        return rc;
    // A store the card could not be given whole is not made.
    if (size > KV_T2_KEYOBJ_MAX)
        return KV_T2_ERR_TABLE_FULL;
    if ((rc = Type2JournalSettleForChange(ctx, record)) != 0 ||
        (rc = Type2CreationStep(ctx, record, obj.cnt->name, obj.cnt, obj.kind)) != 0)
        return rc;
    rc = Type2CmdCreateKeyObj(slot, uint16_t(record->appId), uint16_t(obj.cnt->cntId), obj.kind, size, 0xFF,
                              0xFF, 0xFF);
    if (rc != 0)
        return rc;
    obj.SetLength(size);
    Type2ObjDropAttr(ctx, record->appId, obj.cnt->cntId, obj.keyType, ClassOf(*handle));
    return 0;
}

KvResult DrvObjectWrite(uint32_t slot, uint32_t app, uint32_t handle, const uint8_t *buf, uint32_t len)
{
    // A key object's content marked part of a whole change is taken by it.
    Type2WholeCall whole(ClassOf(handle) >= kClassCert && ClassOf(handle) <= kClassPrivate);
    if (!buf && len)
        return whole.Refuse(KV_T2_ERR_ARG);
    ObjectTarget t;
    KvResult rc = OpenObject(slot, app, handle, &t);
    if (rc != 0)
        return whole.Refuse(rc);
    // Every process keeps the contents it read: a new one is published as
    // any change of the files is. A content longer than one command goes in
    // several; once it is whole, the file's record of an unfinished object
    // goes. A file this process made to write later is written only while
    // its record shows it is still this process's.
    if (t.file) {
        Type2Register reg;
        if ((rc = Type2JournalSettleForChange(t.ctx, t.record)) == 0 &&
            (rc = Type2PendingBeforeWrite(t.ctx, t.record->appId, t.name, &reg)) == 0)
            rc = Type2ChangeContent(t.ctx, [&] {
                KvResult written = Type2CmdWriteFileInPieces(slot, t.AppId(), t.name, 0, buf, len, 0);
                return written != 0 ? written
                                    : Type2PendingFinish(t.ctx, t.record->appId, t.name, &reg,
                                                         (handle & kPrivateBit) != 0);
            });
        // A file whose write failed, before its content went out or after,
        // may still be recorded as this process's unfinished one: the
        // caller's delete can fail as the write did, so the next change
        // takes it back (a file written again is kept).
        if (rc != 0)
            Type2PendingGiveUp(t.ctx, t.record->appId, t.name);
        return rc;
    }
    if (len > KV_T2_KEYOBJ_MAX)
        return whole.Refuse(KV_T2_ERR_TABLE_FULL);
    if ((rc = Type2CreationStep(t.ctx, t.record, t.obj.cnt->name, t.obj.cnt, t.obj.kind)) != 0)
        return whole.Refuse(rc);
    if (whole.Taken())
        return whole.Store(t.ctx, t.record, t.obj.cnt, t.obj.kind, buf, len);
    if ((rc = Type2JournalSettleForChange(t.ctx, t.record)) != 0 ||
        (rc = Type2CmdWriteKeyObj(slot, t.AppId(), uint16_t(t.obj.cnt->cntId), t.obj.kind, buf, len)) != 0)
        return rc;
    return Type2ObjStoreAttr(t.ctx, t.record->appId, t.obj.cnt->cntId, t.obj.keyType, t.cls, buf, len);
}

KvResult DrvObjectRead(uint32_t slot, uint32_t app, uint32_t handle, uint8_t *buf, uint32_t *len)
{
    if (!len)
        return KV_T2_ERR_ARG;
    ObjectTarget t;
    KvResult rc = OpenObject(slot, app, handle, &t);
    if (rc != 0)
        return rc;
    // A change built from an object file's content reads it as the card
    // holds it once a change another program left half made is finished.
    if (t.file && SlotReadMarkedForChange() != kSlotReadsNone &&
        (rc = Type2JournalSettle(t.ctx, t.record)) != 0)
        return rc;
    if (t.file)
        return Type2ObjFileRead(t.ctx, t.record->appId, t.name, buf, len);
    const KeyObject &obj = t.obj;
    uint32_t stored = obj.Length();
    if (stored == 0 || !buf) {
        *len = stored;
        return 0;
    }
    if (*len < stored) {
        *len = stored;
        return KV_T2_ERR_SIG_SMALL;
    }
    uint32_t got = *len;
    // A change built from the attributes reads them from the card (their
    // length was read anew with the container, Type2CntGet): another
    // program may have written the store since this process kept it.
    if (SlotReadMarkedForChange() == kSlotReadsNone &&
        Type2ObjReadAttr(t.ctx, t.record->appId, obj.cnt->cntId, obj.keyType, t.cls, buf, &got) == 0) {
        *len = got;
        return 0;
    }
    // A whole change left unfinished may be this store's: it is made first,
    // and the store is as it left it.
    if ((rc = Type2JournalSettle(t.ctx, t.record)) != 0)
        return rc;
    if ((stored = obj.Length()) == 0 || *len < stored) {
        *len = stored;
        return stored == 0 ? 0 : KV_T2_ERR_SIG_SMALL;
    }
    got = *len;
    rc = Type2CmdReadKeyObj(slot, t.AppId(), uint16_t(obj.cnt->cntId), obj.kind, stored, buf, &got);
    if (rc != 0)
        return rc;
    *len = got;
    Type2ObjStoreAttr(t.ctx, t.record->appId, obj.cnt->cntId, obj.keyType, t.cls, buf, got);
    return 0;
}

KvResult DrvObjectDelete(uint32_t slot, uint32_t app, uint32_t handle)
{
    ObjectTarget t;
    KvResult rc = OpenObject(slot, app, handle, &t);
    if (rc != 0)
        return rc;
    if (t.file) {
        // The list a search before the delete read; none kept costs no
        // card command here (a create reads the card's).
        if ((rc = Type2JournalSettleForChange(t.ctx, t.record)) != 0)
            return rc;
        char names[KV_T2_BUFFER_SIZE];
        uint32_t len = sizeof(names);
        if (Type2EnumNamesKept(t.ctx, t.record->appId, KV_T2_LIST_FILES, names, &len) == 0)
            Type2PendingReclaim(t.ctx, t.record->appId, names, len, false, nullptr);
        return Type2ChangeContent(t.ctx, [&] {
            KvResult deleted = Type2PendingBeforeDelete(t.ctx, t.record->appId, t.name);
            if (deleted == 0)
                deleted = Type2CmdDeleteFile(slot, t.AppId(), t.name);
            if (deleted == 0)
                Type2PendingDeleted(t.ctx, t.record->appId, t.name);
            return deleted;
        });
    }
    if ((rc = Type2JournalSettleForChange(t.ctx, t.record)) != 0 ||
        (rc = Type2CmdDeleteKeyObj(slot, t.AppId(), uint16_t(t.obj.cnt->cntId), t.obj.kind)) != 0)
        return rc;
    t.obj.SetLength(0);
    Type2ObjDropAttr(t.ctx, t.record->appId, t.obj.cnt->cntId, t.obj.keyType, t.cls);
    return 0;
}

} // namespace type2
} // namespace kv
