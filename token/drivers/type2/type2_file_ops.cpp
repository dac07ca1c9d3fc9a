// The file operations: per-process file handles over the card's named files.
// Names beginning with the object-file prefix belong to the object operations
// and are refused or hidden here.
#include "drivers/type2/type2_cache_internal.h"
#include "drivers/type2/type2_creation.h"
#include "drivers/type2/type2_ops.h"
#include "drivers/type2/type2_whole_internal.h"

#include <algorithm>

namespace kv {
namespace type2 {
namespace {

constexpr uint32_t kListRoom = 16897;
constexpr uint32_t kFileNameMax = 32;
const char kObjectPrefix[] = "KVOBJ";

// The attribute record handed to the Slot layer.
constexpr uint32_t kAttrSize = 176;
constexpr uint32_t kAttrSizeAt = 36;
constexpr uint32_t kAttrReadAt = 40;
constexpr uint32_t kAttrWriteAt = 44;

// The card's status for a create-file command of a name the application has.
constexpr KvResult kCardFileExists = 0xE0616A89u;

bool IsObjectName(const char *name) { return strncmp(name, kObjectPrefix, sizeof(kObjectPrefix) - 1) == 0; }

// The device information is stale after the free space changed.
void SpaceChanged(Type2DrvContext *ctx)
{
    ctx->cache->summaryFlags &= ~1u;
    DevSlotSetProp(ctx->slotId, KV_T2_PROP_DEVINFO, nullptr, 0);
}

// The table entry of a handle issued for this application.
KvResult Entry(uint32_t slot, uint32_t app, uint32_t handle, Type2DrvContext **ctx, Type2AppRecord **record,
               Type2FileHandle *out)
{
    Type2AppEntry *entry = nullptr;
    KvResult rc = BeginApp(slot, app, ctx, &entry, record);
    if (rc != 0)
        return rc;
    if ((rc = Type2FileAttr(*ctx, handle, out)) != 0)
        return rc;
    return FieldIs(out->appName, sizeof(out->appName), entry->name) ? 0 : KV_ERR_NOT_FOUND;
}

// The table entry alone, where nothing else of the application is needed.
KvResult Entry(uint32_t slot, uint32_t app, uint32_t handle, Type2FileHandle *out)
{
    Type2DrvContext *ctx = nullptr;
    Type2AppRecord *record = nullptr;
    return Entry(slot, app, handle, &ctx, &record, out);
}

// A read or write in pieces: its arguments and the application's file.
KvResult BeginTransfer(uint32_t slot, uint32_t app, uint32_t fileId, const uint8_t *buf, uint32_t offset,
                       uint32_t len, Type2DrvContext **ctx, Type2AppRecord **record, Type2FileHandle *f)
{
    if (!buf && len)
        return KV_T2_ERR_ARG;
    if (offset > UINT32_MAX - len)
        return KV_T2_ERR_ARG;
    return Entry(slot, app, fileId, ctx, record, f);
}

} // namespace

KvResult DrvFileCreateViaNameEx(uint32_t slot, uint32_t app, const char *name, uint32_t size,
                                uint32_t readRights, uint32_t writeRights, uint32_t *fileId)
{
    if (!name || !fileId)
        return KV_T2_ERR_ARG;
    if (IsObjectName(name))
        return KV_T2_ERR_ARG;
    Type2DrvContext *ctx = nullptr;
    Type2AppEntry *entry = nullptr;
    Type2AppRecord *record = nullptr;
    KvResult rc = BeginApp(slot, app, &ctx, &entry, &record);
    if (rc != 0)
        return rc;
    Type2FileHandle f = {};
    uint32_t n = uint32_t(strnlen(name, kFileNameMax));
    memcpy(f.name, name, n);
    if (n == 0)
        return KV_T2_ERR_ARG;
    // Measured on the card's list of now: another program may have made
    // files that no list of this one shows, and unfinished object files
    // nobody will write give their names back first.
    char names[KV_T2_BUFFER_SIZE];
    uint32_t len = 0;
    if ((rc = Type2FileListSettled(ctx, record, names, &len)) != 0)
        return rc;
    Type2PendingReclaim(ctx, record->appId, names, len, true, nullptr);
    if ((rc = Type2FileListRoom(ctx, record, {f.name})) != 0)
        return rc;
    rc = Type2ChangeContent(ctx, [&] {
        return Type2CmdCreateFile(slot, uint16_t(record->appId), record->longAnswer, f.name, size, readRights,
                                  writeRights);
    });
    // The card's "name taken" is the Slot API's "file exists", as on type 1.
    if (rc == kCardFileExists)
        return KV_ERR_SLOT_FILE_EXISTS;
    if (rc != 0)
        return rc;
    SpaceChanged(ctx);
    if ((rc = Type2FileNewHandle(ctx, entry->handle, &f.handle)) != 0)
        return rc;
    FieldSet(f.appName, sizeof(f.appName), entry->name);
    f.size = size, f.readRights = readRights, f.writeRights = writeRights;
    if ((rc = KvListAdd(ctx->files, &f)) != 0)
        return rc;
    *fileId = f.handle;
    return 0;
}

KvResult DrvFileFindEx(uint32_t slot, uint32_t app, const char *name, uint32_t *fileId)
{
    if (!name || !fileId)
        return KV_T2_ERR_ARG;
    if (strnlen(name, 5) > 4 && IsObjectName(name))
        return KV_T2_ERR_NO_KEY;
    Type2DrvContext *ctx = nullptr;
    Type2AppEntry *entry = nullptr;
    Type2AppRecord *record = nullptr;
    KvResult rc = BeginApp(slot, app, &ctx, &entry, &record);
    return rc != 0 ? rc : Type2FileHandleFor(ctx, entry, record, name, fileId);
}

KvResult DrvFileDelete(uint32_t slot, uint32_t app, uint32_t fileId)
{
    // A delete marked part of a whole change is taken by it.
    Type2WholeCall whole(true);
    Type2DrvContext *ctx = nullptr;
    Type2AppRecord *record = nullptr;
    Type2FileHandle f;
    KvResult rc = Entry(slot, app, fileId, &ctx, &record, &f);
    if (rc != 0)
        return whole.Refuse(rc);
    if (whole.Taken())
        return whole.FileDelete(ctx, record, f);
    if ((rc = Type2JournalSettleForChange(ctx, record)) != 0)
        return rc;
    rc = Type2ChangeContent(ctx, [&] { return Type2FileDelete(ctx, record, fileId); });
    // The card may have freed space even when its answer was a failure.
    SpaceChanged(ctx);
    return rc;
}

KvResult DrvFileGetAttrEx(uint32_t slot, uint32_t app, uint32_t fileId, void *attr)
{
    if (!attr)
        return KV_T2_ERR_ARG;
    Type2FileHandle f;
    KvResult rc = Entry(slot, app, fileId, &f);
    if (rc != 0)
        return rc;
    uint8_t *out = static_cast<uint8_t *>(attr);
    memset(out, 0, kAttrSize);
    memcpy(out, f.name, strnlen(f.name, kFileNameMax));
    memcpy(out + kAttrSizeAt, &f.size, 4);
    memcpy(out + kAttrReadAt, &f.readRights, 4);
    memcpy(out + kAttrWriteAt, &f.writeRights, 4);
    return 0;
}

KvResult DrvFileRead(uint32_t slot, uint32_t app, uint32_t fileId, uint8_t *buf, uint32_t offset,
                     uint32_t len)
{
    Type2DrvContext *ctx = nullptr;
    Type2AppRecord *record = nullptr;
    Type2FileHandle f;
    uint32_t piece = 0;
    KvResult rc = BeginTransfer(slot, app, fileId, buf, offset, len, &ctx, &record, &f);
    if (rc == 0)
        rc = Type2JournalSettle(ctx, record);
    if (rc == 0)
        rc = Type2FileReadPiece(ctx, &piece);
    return rc != 0 ? rc
                   : Type2CmdReadFileInPieces(slot, uint16_t(record->appId), f.name, offset, buf, len, piece);
}

KvResult DrvFileWrite(uint32_t slot, uint32_t app, uint32_t fileId, const uint8_t *buf, uint32_t offset,
                      uint32_t len)
{
    // A write of the whole content (from offset 0) marked part of a whole
    // change is taken by it.
    Type2WholeCall whole(offset == 0);
    Type2DrvContext *ctx = nullptr;
    Type2AppRecord *record = nullptr;
    Type2FileHandle f;
    KvResult rc = BeginTransfer(slot, app, fileId, buf, offset, len, &ctx, &record, &f);
    if (rc != 0)
        return whole.Refuse(rc);
    if (whole.Taken())
        return whole.FileWrite(ctx, record, f, buf, len);
    uint32_t piece = 0;
    if ((rc = Type2FileWritePiece(ctx, &piece)) != 0)
        return rc;
    // More than one command is made whole; inside a creation, whose journal
    // is the application's one, it goes in place.
    if (len > std::min(piece, Type2WriteFileRoom(f.name)) && !Type2CreationCovers(ctx, record->appId)) {
        bool inPlace = false;
        rc = FileRangeWrite(ctx, record, f, buf, offset, len, &inPlace);
        if (!inPlace)
            return rc;
    }
    if ((rc = Type2JournalSettleForChange(ctx, record)) != 0)
        return rc;
    return Type2CmdWriteFileInPieces(slot, uint16_t(record->appId), f.name, offset, buf, len, piece);
}

KvResult DrvFileEnumName(uint32_t slot, uint32_t app, char *names, uint32_t *len)
{
    if (!len)
        return KV_T2_ERR_ARG;
    Type2DrvContext *ctx = nullptr;
    Type2AppRecord *record = nullptr;
    KvResult rc = BeginApp(slot, app, &ctx, nullptr, &record);
    if (rc != 0)
        return rc;
    // Without a buffer the caller learns the length: list into one of full size.
    char *room = names;
    uint32_t written = names ? *len : kListRoom;
    if (!names && (rc = KvMemAlloc(reinterpret_cast<void **>(&room), nullptr, kListRoom)) != 0)
        return rc;
    // A whole change left unfinished is made before its files are listed;
    // one that wants a login this process lacks leaves the names as they are.
    rc = Type2JournalSettle(ctx, record);
    if (CardSw(rc) == 0x6982)
        rc = 0;
    if (rc == 0 && written == 0)
        rc = KV_ERR_BUFFER_TOO_SMALL;
    else if (rc == 0)
        rc = Type2FileList(ctx, record, 0, room, &written);
    if (rc == 0 && written == 0)
        written = 1; // an empty list is its closing NUL
    if (!names)
        KvMemFree(reinterpret_cast<void **>(&room));
    if (rc == 0)
        *len = written;
    return rc;
}

KvResult DrvFileGetName(uint32_t slot, uint32_t app, uint32_t fileId, char *name, uint32_t *len)
{
    if (!len)
        return KV_T2_ERR_ARG;
    Type2FileHandle f;
    KvResult rc = Entry(slot, app, fileId, &f);
    if (rc != 0)
        return rc;
    return KvGetReturnData(f.name, uint32_t(strnlen(f.name, kFileNameMax)), name, len);
}

} // namespace type2
} // namespace kv
