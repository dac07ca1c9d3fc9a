// The file listing filtered by the object-file prefix and the per-process
// file handles.
#include "drivers/type2/type2_cache_internal.h"

using namespace kv::type2;

namespace {

constexpr uint32_t kListRoom = 16897;
constexpr uint32_t kFileNameMax = 32;
// The file list is one answer of the enumerate command, which cannot be
// continued: the names, their terminators and the closing NUL share one
// answer buffer with the status word.
constexpr uint32_t kListAnswerMax = KV_T2_BUFFER_SIZE - 2;
// Bounds the search for a free handle, so a crowded list ends in an error and not in an endless
// loop.
constexpr uint32_t kMaxDraws = 65535;
const char kObjectPrefix[] = "KVOBJ";

// The key is a bare 32-bit handle, not a record as in SameFile; 0 means a match in both.
int32_t SameHandle(const void *stored, const void *key)
{
    return static_cast<const Type2FileHandle *>(stored)->handle == *static_cast<const uint32_t *>(key) ? 0
                                                                                                       : 1;
}

// The same file of the same application, by name.
int32_t SameFile(const void *stored, const void *key)
{
    const Type2FileHandle *a = static_cast<const Type2FileHandle *>(stored);
    const Type2FileHandle *b = static_cast<const Type2FileHandle *>(key);
    // Both names must match, since two applications may each have a file of the same name. The
    // compares stop at the field size and so need no terminator.
    return strncmp(a->name, b->name, sizeof(a->name)) == 0 &&
                   strncmp(a->appName, b->appName, sizeof(a->appName)) == 0
               ? 0
               : 1;
}

// Hands out a pointer into the list's own element, good only while that element stays listed.
KvResult FindByHandle(Type2DrvContext *ctx, uint32_t handle, Type2FileHandle **out)
{
    if (!ctx || !ctx->files)
        return KV_T2_ERR_ARG;
    for (BlkListNodeTag *n = ctx->files->pHead; n; n = n->pNext)
        if (SameHandle(n->pvElem, &handle) == 0) {
            *out = static_cast<Type2FileHandle *>(n->pvElem);
            return 0;
        }
    return KV_ERR_NOT_FOUND;
}

} // namespace

// Lists the object files when objects is 1 and the other files for any other value. On entry
// *ioLen is the capacity of out, on success the bytes used; after a failure other than the
// empty-list status it is unchanged.
KvResult Type2FileList(Type2DrvContext *ctx, const Type2AppRecord *app, uint32_t objects, char *out,
                       uint32_t *ioLen)
{
    if (!ctx || !app || !out || !ioLen)
        return KV_T2_ERR_ARG;
    uint32_t capacity = *ioLen;
    memset(out, 0, capacity);
    char *names = nullptr;
    KvResult rc = KvMemAlloc(reinterpret_cast<void **>(&names), nullptr, kListRoom);
    if (rc != 0)
        return rc;
    uint32_t len = kListRoom - 1; // a NUL always follows the list
    rc = Type2EnumNames(ctx, app->appId, KV_T2_LIST_FILES, names, &len);
    // The card's status for an empty list is a success of length 0, whereas a list whose names are
    // all filtered out has length 1, its closing NUL.
    if (CardSw(rc) == 0x6A94) {
        *ioLen = 0;
        KvMemFree(reinterpret_cast<void **>(&names));
        return 0;
    }
    uint32_t written = 0;
    for (uint32_t at = 0; rc == 0 && at < len && names[at];) {
        uint32_t n = uint32_t(strnlen(names + at, len - at));
        // The length is tested first, so a name shorter than the five prefix bytes is never
        // compared beyond its end.
        bool isObject = n >= sizeof(kObjectPrefix) - 1 && memcmp(names + at, kObjectPrefix, 5) == 0;
        if (isObject == (objects == 1)) {
            // room goes in as the space left and comes back as what the name took.
            uint32_t room = capacity - written;
            rc = KvGetReturnString(names + at, n, out + written, &room);
            if (rc == 0)
                written += room;
        }
        // Steps over the name and its NUL: in "AB", "CD" the offsets run 0, 3, 6, and the empty
        // name at 6 ends the loop.
        at += n + 1;
    }
    if (rc == 0) {
        // The closing NUL needs a byte of its own, so names that fill out exactly are still too
        // long.
        if (written >= capacity)
            rc = KV_ERR_BUFFER_TOO_SMALL;
        else
            out[written++] = '\0';
    }
    if (rc == 0)
        *ioLen = written;
    KvMemFree(reinterpret_cast<void **>(&names));
    return rc;
}

// Gives the list unfiltered, object files included. names must hold KV_T2_BUFFER_SIZE bytes, as
// the incoming *len is overwritten and not read as a capacity.
KvResult Type2FileListAnew(Type2DrvContext *ctx, const Type2AppRecord *app, char *names, uint32_t *len)
{
    if (!ctx || !app || !names || !len)
        return KV_T2_ERR_ARG;
    *len = KV_T2_BUFFER_SIZE;
    KvResult rc = Type2EnumNamesAnew(ctx, app->appId, KV_T2_LIST_FILES, names, len);
    if (CardSw(rc) == 0x6A94)
        rc = 0, *len = 0;
    return rc;
}

// Checks before a creation that the grown list would still fit one answer. With 20 bytes listed, a
// new name "DATA" makes 25: four letters and a NUL.
KvResult Type2FileListRoom(Type2DrvContext *ctx, const Type2AppRecord *app,
                           std::initializer_list<const char *> added)
{
    if (!ctx || !app)
        return KV_T2_ERR_ARG;
    char names[KV_T2_BUFFER_SIZE];
    uint32_t len = sizeof(names);
    KvResult rc = Type2EnumNames(ctx, app->appId, KV_T2_LIST_FILES, names, &len);
    if (CardSw(rc) == 0x6A94)
        rc = 0, len = 1; // the empty list: its closing NUL
    if (rc != 0)
        return rc;
    // The bytes the names add to the list: none for one the card holds.
    uint32_t grown = len;
    // Each name is compared with the card's list only, so a new name given twice is counted twice.
    for (const char *name : added) {
        if (!name)
            continue;
        char sent[kFileNameMax + 1]; // what the card takes of the name
        FieldSet(sent, sizeof(sent), name);
        if (!NameListed(names, len, sent))
            grown += uint32_t(strlen(sent)) + 1;
    }
    return grown > kListAnswerMax ? KV_T2_ERR_TABLE_FULL : 0;
}

// Only finds a free value; the caller must add the record to the list before the handle is taken.
KvResult Type2FileNewHandle(Type2DrvContext *ctx, uint32_t appHandle, uint32_t *handle)
{
    if (!ctx || !ctx->files || !handle)
        return KV_T2_ERR_ARG;
    for (uint32_t draw = 0; draw < kMaxDraws; ++draw) {
        uint32_t r = 0;
        KvResult rc = KvGetRand(&r, sizeof(r));
        if (rc != 0)
            return rc;
        // A zero low half is drawn again, so no handle is 0 even when the application's bits are.
        if ((r & 0xFFFF) == 0)
            continue;
        // The low byte of the application's handle goes to bits 20-27, the random half to bits
        // 0-15: 0x123 and 0x4567 give 0x02304567. Applications may share that byte, so the search
        // covers the whole list.
        uint32_t h = ((appHandle << 20) & 0x0FF00000u) | (r & 0xFFFF);
        Type2FileHandle *existing = nullptr;
        if (FindByHandle(ctx, h, &existing) != 0) {
            *handle = h;
            return 0;
        }
    }
    return KV_T2_ERR_TABLE_FULL;
}

// Gives a file the handle this process already has for it, or a new one after the card has
// confirmed the file.
KvResult Type2FileHandleFor(Type2DrvContext *ctx, const Type2AppEntry *app, const Type2AppRecord *record,
                            const char *name, uint32_t *handle)
{
    if (!ctx || !ctx->files || !app || !record || !handle || !NameLength(name, 32))
        return KV_T2_ERR_PARAM;
    // Serves as the search key first and, if nothing is kept, as the new record.
    Type2FileHandle key = {};
    FieldSet(key.name, sizeof(key.name), name);
    FieldSet(key.appName, sizeof(key.appName), app->name);
    void *found = nullptr;
    bool kept = key.appName[0] && KvListFind(ctx->files, &key, &found) == 0 && found;
    // A change built from the file's content measures it as the card holds
    // it now: another program may have made the file again since.
    if (kept && SlotReadMarkedForChange() == kSlotReadsNone) {
        *handle = static_cast<Type2FileHandle *>(found)->handle;
        return 0;
    }
    // A whole change left unfinished may be this file's: it is made first.
    KvResult rc = Type2JournalSettle(ctx, record);
    // Filled from the card only after the journal is settled, so the size is that of the finished
    // change.
    Type2FileInfo info;
    if (rc == 0)
        rc = Type2CmdGetFileInfo(ctx->slotId, uint16_t(record->appId), name, &info);
    if (rc != 0)
        return rc;
    // The settle may have dropped what this process kept.
    if (kept)
        kept = KvListFind(ctx->files, &key, &found) == 0 && found;
    if (kept) {
        // The handle value stays the same, so callers holding it go on working and see the fresh
        // size and rights.
        Type2FileHandle *f = static_cast<Type2FileHandle *>(found);
        f->size = info.size;
        f->readRights = info.readRights;
        f->writeRights = info.writeRights;
        *handle = f->handle;
        return 0;
    }
    if ((rc = Type2FileNewHandle(ctx, app->handle, &key.handle)) != 0)
        return rc;
    key.size = info.size;
    key.readRights = info.readRights;
    key.writeRights = info.writeRights;
    // The handle is reported only once its record is listed; otherwise later calls could not find
    // it.
    if ((rc = KvListAdd(ctx->files, &key)) != 0)
        return rc;
    *handle = key.handle;
    return 0;
}

KvResult Type2FileDelete(Type2DrvContext *ctx, const Type2AppRecord *app, uint32_t handle)
{
    Type2FileHandle *f = nullptr;
    KvResult rc = FindByHandle(ctx, handle, &f);
    if (rc != 0)
        return rc;
    if (!app)
        return KV_T2_ERR_ARG;
    // A terminated copy of the name, so the card command does not depend on the list's storage.
    char name[33];
    FieldSet(name, sizeof(name), f->name);
    // The card goes first: if it refuses, the record stays and the handle remains usable.
    if ((rc = Type2CmdDeleteFile(ctx->slotId, uint16_t(app->appId), name)) != 0)
        return rc;
    Type2FileHandle key = {};
    // The record to drop is named by its handle alone; the other fields of the key stay zero.
    key.handle = handle;
    return KvListDelete(ctx->files, &key);
}

// The caller gets a snapshot: changing it does not alter the list, and later updates do not reach
// it.
KvResult Type2FileAttr(Type2DrvContext *ctx, uint32_t handle, Type2FileHandle *out)
{
    Type2FileHandle *f = nullptr;
    KvResult rc = FindByHandle(ctx, handle, &f);
    if (rc != 0)
        return rc;
    if (!out)
        return KV_T2_ERR_ARG;
    memcpy(out, f, sizeof(*out));
    // Lets callers treat the name as a C string even if the stored field was full.
    out->name[sizeof(out->name) - 1] = 0;
    return 0;
}

namespace {

constexpr uint32_t kWriteOverhead = 41; // command bytes around a write piece

// The device's one-exchange limit; the callers bound it further by the
// command and answer buffers, whatever the device advertises.
KvResult ExchangeLimit(Type2DrvContext *ctx, uint32_t *limit)
{
    if (!ctx || !ctx->cache || !limit)
        return KV_T2_ERR_ARG;
    Type2DevSummary *summary = nullptr;
    KvResult rc = Type2DevSummaryGet(ctx->slotId, reinterpret_cast<uint8_t *>(ctx->cache), &summary);
    // The limit is written only on success, so callers must look at the result first.
    if (rc == 0)
        *limit = summary->maxAnswer;
    return rc;
}

} // namespace

KvResult Type2WritePieceFor(uint32_t limit, uint32_t *piece)
{
    if (limit > KV_T2_BUFFER_SIZE)
        limit = KV_T2_BUFFER_SIZE;
    // Without this the unsigned subtraction would wrap to a huge piece. A limit of 42 gives pieces
    // of one byte; 41 is refused.
    if (limit <= kWriteOverhead)
        return KV_T2_ERR_ANSWER;
    *piece = limit - kWriteOverhead;
    return 0;
}

KvResult Type2FileWritePiece(Type2DrvContext *ctx, uint32_t *piece)
{
    uint32_t limit = 0;
    KvResult rc = ExchangeLimit(ctx, &limit);
    return rc != 0 ? rc : Type2WritePieceFor(limit, piece);
}

// The limit is passed on without a cap, which Type2CmdReadFileInPieces applies itself. Zero is
// refused because a read could not advance with it.
KvResult Type2FileReadPiece(Type2DrvContext *ctx, uint32_t *piece)
{
    KvResult rc = ExchangeLimit(ctx, piece);
    return rc == 0 && *piece == 0 ? KV_T2_ERR_ANSWER : rc;
}

// Brings kept handles in line with a file deleted or resized by other means than its handle; size
// is ignored when deleted is set.
void Type2FileHandlesFollow(Type2DrvContext *ctx, const char *appName, const char *name, bool deleted,
                            uint32_t size)
{
    if (!ctx || !ctx->files || !appName || !name)
        return;
    Type2FileHandle key = {};
    FieldSet(key.name, sizeof(key.name), name);
    FieldSet(key.appName, sizeof(key.appName), appName);
    if (deleted) {
        ListDropIf(ctx->files, SameFile, &key);
        return;
    }
    // Goes on after a match, so every record of the file gets the new size; the rights are left as
    // they were.
    for (BlkListNodeTag *n = ctx->files->pHead; n; n = n->pNext)
        if (SameFile(n->pvElem, &key) == 0)
            static_cast<Type2FileHandle *>(n->pvElem)->size = size;
}
