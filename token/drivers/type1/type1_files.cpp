// Application files of the type-1 volume: files created by id (unnamed) or by
// name, their attributes, data, listings and names, and the plain card-file
// selection. Area 1 is public, area 2 private; bit 31 of a file id marks area 2.
#include "fat_internal.h"
#include "kv_build_settings.h"
#include "kvtype1.h"
#include "type1_store.h"

#include <string.h>

namespace {

constexpr uint32_t kMaxFileName = 32;
constexpr uint32_t kAttrExSize = 176;
constexpr uint32_t kPublicRights = 0xFF;
constexpr uint32_t kPrivateRights = 0x11;
constexpr uint16_t kTokenRecordFile = 0xF001;
constexpr KvResult kNameExists = 0xE060310Cu;

uint16_t AreaFileId(uint32_t area) { return area == 1 ? KV_TYPE1_PRIMARY_FILE_ID : KV_T1_AREA2_FILE; }

uint32_t ExternalId(uint16_t cardId, uint32_t area) { return cardId | (area == 2 ? 0x80000000u : 0u); }

// The card ids applications may use (the token record and container table
// files are never listed).
bool ApplicationId(uint16_t id)
{
    return (id >= 0x0001 && id <= 0x1FFF) || (id >= 0x3000 && id <= 0x4FFF) || (id >= 0x8000 && id <= 0xEFFF);
}

// Checks an application file id and finds the file in its own area; the file
// becomes the volume's current file. For a change, the area's tables are the
// card's of this hold: another program may have moved the file.
KvResult FindById(BlkZuzEvaroCtxTag *ctx, uint32_t fileId, KvResult idCode, uint32_t *area,
                  const BlkFatFileEntryTag **entry, bool forChange = false)
{
    uint16_t cardId = 0;
    KvResult rc = Type1CheckFileId(ctx, fileId, idCode, area, &cardId);
    if (rc == 0 && forChange)
        rc = FatVolFreshArea(ctx, *area);
    return rc != 0 ? rc : FatVolFind(ctx, cardId, nullptr, *area, entry);
}

// An application's file by id: the application is checked first, then the file
// is found and becomes the volume's current file.
struct AppFile {
    BlkZuzEvaroCtxTag *ctx = nullptr;
    uint32_t area = 0;
    const BlkFatFileEntryTag *entry = nullptr;
};

KvResult OpenAppFile(uint32_t slot, uint32_t app, uint32_t fileId, AppFile *f, bool forChange = false)
{
    KvResult rc = Type1AppCtx(slot, app, &f->ctx);
    return rc != 0 ? rc : FindById(f->ctx, fileId, KV_ERR_T1_BAD_APP, &f->area, &f->entry, forChange);
}

// Looks a name up in area 1 and, only when it is not there, in area 2, in
// the card's tables of this hold: a change of the hold acts on the id found,
// and another program may have deleted the file and given its id to a file
// of its own since this process kept the tables.
KvResult FindByName(BlkZuzEvaroCtxTag *ctx, const char *name, uint32_t *area,
                    const BlkFatFileEntryTag **entry)
{
    KvResult rc = KV_ERR_T1_NOT_FOUND;
    for (uint32_t a = 1; a <= 2 && rc == KV_ERR_T1_NOT_FOUND; ++a) {
        *area = a;
        if ((rc = FatVolFreshArea(ctx, a)) == 0)
            rc = FatVolFind(ctx, 0, name, a, entry);
    }
    return rc;
}

// A name is one file across both areas: a public file of a private file's
// name would be found first by name and take the data its owner writes
// there. A private area whose files cannot be read yet (the user PIN was not
// verified since the token was powered) cannot show the name free, and its
// card answer is returned.
KvResult NameFree(BlkZuzEvaroCtxTag *ctx, const char *name)
{
    for (uint32_t area = 1; area <= 2; ++area) {
        KvResult rc = FatVolFindNameStrict(ctx, name, area);
        if (rc == 0)
            return kNameExists;
        if (rc != KV_ERR_T1_NOT_FOUND)
            return rc;
    }
    return 0;
}

KvResult CreateNamed(BlkZuzEvaroCtxTag *ctx, const char *name, uint32_t size, uint32_t area, uint32_t *fileId)
{
    if (!name || strnlen(name, kMaxFileName + 1) > kMaxFileName || (area != 1 && area != 2))
        return KV_ERR_SLOT_PARAM;
    KvResult rc = NameFree(ctx, name);
    if (rc != 0)
        return rc;
    uint16_t id = 0;
    if ((rc = FatVolSelectEf(ctx, AreaFileId(area))) != 0 || (rc = FatVolNextFreeId(ctx, area, &id)) != 0 ||
        (rc = FatVolCreate(ctx, id, size, area, name)) != 0)
        return rc;
    if (fileId)
        *fileId = ExternalId(id, area);
    return 0;
}

} // namespace

KvResult Type1DrvSelectFile(uint32_t slot, uint16_t fileId)
{
    BlkZuzEvaroCtxTag *ctx = nullptr;
    KvResult rc = Type1GetMountedCtx(slot, &ctx);
    return rc != 0 ? rc : FatVolSelectEf(ctx, fileId);
}

KvResult Type1DrvFileCreate(uint32_t slot, const void *file, uint32_t *id)
{
    BlkZuzEvaroCtxTag *ctx = nullptr;
    KvResult rc = Type1GetMountedCtx(slot, &ctx);
    if (rc != 0)
        return rc;
    if (!file)
        return KV_ERR_SLOT_PARAM;
    BlkFileCreateTag record;
    memcpy(&record, file, sizeof(record));
    uint32_t area = 0;
    uint16_t cardId = 0;
    if ((record.u4Area != 1 && record.u4Area != 2) ||
        Type1CheckFileId(ctx, record.u2FileId, KV_ERR_SLOT_PARAM, &area, &cardId) != 0)
        return KV_ERR_SLOT_PARAM;
    if ((rc = FatVolCreate(ctx, cardId, record.u4Size, record.u4Area, nullptr)) != 0)
        return rc;
    if (id)
        *id = ExternalId(cardId, record.u4Area);
    return 0;
}

KvResult Type1DrvFileDelete(uint32_t slot, uint32_t app, uint32_t fileId)
{
    AppFile f;
    // A change: the id is looked for in the card's tables of this hold. A
    // delete is whole by itself, marked or not.
    SlotWholeChangeTakeCall();
    KvResult rc = OpenAppFile(slot, app, fileId, &f, true);
    if (rc != 0)
        return rc;
    return FatVolDelete(f.ctx, (uint16_t)fileId, f.area);
}

KvResult Type1DrvFileFind(uint32_t slot, uint16_t fileId, uint32_t *found)
{
    BlkZuzEvaroCtxTag *ctx = nullptr;
    KvResult rc = Type1GetMountedCtx(slot, &ctx);
    if (rc != 0)
        return rc;
    if (!found || Type1CheckFileId(ctx, fileId, KV_ERR_SLOT_PARAM, nullptr, nullptr) != 0)
        return KV_ERR_SLOT_PARAM;
    rc = FatVolFind(ctx, fileId, nullptr, 1, nullptr);
    uint32_t area = 1;
    if (rc == KV_ERR_T1_NOT_FOUND) {
        rc = FatVolFind(ctx, fileId, nullptr, 2, nullptr);
        area = 2;
    }
    if (rc == 0)
        *found = ExternalId(fileId, area);
    return rc;
}

KvResult Type1DrvFileFindEx(uint32_t slot, uint32_t app, const char *name, uint32_t *fileId)
{
    BlkZuzEvaroCtxTag *ctx = nullptr;
    KvResult rc = Type1AppCtx(slot, app, &ctx);
    if (rc != 0)
        return rc;
    if (!name || !fileId)
        return KV_ERR_SLOT_PARAM;
    // A longer name was never given to a file.
    if (strnlen(name, kMaxFileName + 1) > kMaxFileName)
        return KV_ERR_T1_NOT_FOUND;
    uint32_t area = 0;
    const BlkFatFileEntryTag *entry = nullptr;
    if ((rc = FindByName(ctx, name, &area, &entry)) != 0)
        return rc;
    uint16_t cardId = entry->u2Id;
    if (Type1CheckFileId(ctx, cardId, KV_ERR_SLOT_PARAM, nullptr, nullptr) != 0) {
        *fileId = 0;
        return KV_ERR_SLOT_PARAM;
    }
    *fileId = ExternalId(cardId, area);
    return 0;
}

KvResult Type1DrvFileGetAttr(uint32_t slot, uint32_t fileId, void *attr)
{
    BlkZuzEvaroCtxTag *ctx = nullptr;
    KvResult rc = Type1GetMountedCtx(slot, &ctx);
    if (rc != 0)
        return rc;
    uint32_t area = 0;
    const BlkFatFileEntryTag *entry = nullptr;
    if ((rc = FindById(ctx, fileId, KV_ERR_T1_BAD_APP, &area, &entry)) != 0)
        return rc;
    if (!attr)
        return KV_ERR_SLOT_PARAM;
    BlkFileCreateTag out = {area, entry->u4Size, entry->u2Id, 0};
    memcpy(attr, &out, sizeof(out));
    return 0;
}

KvResult Type1DrvFileGetAttrEx(uint32_t slot, uint32_t app, uint32_t fileId, void *attr)
{
    AppFile f;
    KvResult rc = OpenAppFile(slot, app, fileId, &f);
    if (rc != 0)
        return rc;
    if (!attr)
        return KV_ERR_SLOT_PARAM;
    uint8_t out[kAttrExSize] = {0};
    // The name follows the entry in the file's first block.
    uint32_t nameLen = f.entry->u1NameLen < kMaxFileName ? f.entry->u1NameLen : kMaxFileName;
    memcpy(out, reinterpret_cast<const uint8_t *>(f.entry) + KV_T1_ENTRY_SIZE, nameLen);
    const uint32_t rights = f.area == 2 ? kPrivateRights : kPublicRights;
    const uint32_t words[3] = {f.entry->u4Size, rights, rights};
    memcpy(out + 36, words, sizeof(words));
    memcpy(attr, out, sizeof(out));
    return 0;
}

KvResult Type1DrvFileRead(uint32_t slot, uint32_t app, uint32_t fileId, uint8_t *buf, uint32_t offset,
                          uint32_t len)
{
    AppFile f;
    KvResult rc = OpenAppFile(slot, app, fileId, &f);
    if (rc != 0)
        return rc;
    return FatVolRead(f.ctx, offset, len, buf);
}

KvResult Type1DrvFileWrite(uint32_t slot, uint32_t app, uint32_t fileId, const uint8_t *buf, uint32_t offset,
                           uint32_t len)
{
    // Marked as a change a cut leaves whole, a write at offset 0 gives the
    // file's whole new content, of any length.
    const bool whole = SlotWholeChangeNumber() != 0 && offset == 0;
    SlotWholeChangeTakeCall();
    AppFile f;
    KvResult rc = OpenAppFile(slot, app, fileId, &f, true);
    if (rc != 0)
        return rc;
    // Old content or new, whenever the write stops.
    rc = whole ? FatVolReplace(f.ctx, uint16_t(fileId), f.area, buf, len)
               : FatVolWriteWhole(f.ctx, offset, len, buf);
    // The token record's copy in the cache no longer matches the card.
    if ((uint16_t)fileId == kTokenRecordFile)
        Type1CacheMarkValid(f.ctx, KV_T1_VALID_TOKEN_RECORD, false);
    return rc;
}

KvResult Type1DrvFileCreateViaName(uint32_t slot, const char *name, uint32_t size, uint32_t rights,
                                   uint32_t *fileId)
{
    BlkZuzEvaroCtxTag *ctx = nullptr;
    KvResult rc = Type1GetMountedCtx(slot, &ctx);
    return rc != 0 ? rc : CreateNamed(ctx, name, size, rights, fileId);
}

KvResult Type1DrvFileCreateViaNameEx(uint32_t slot, uint32_t app, const char *name, uint32_t size,
                                     uint32_t readRights, uint32_t writeRights, uint32_t *fileId)
{
    BlkZuzEvaroCtxTag *ctx = nullptr;
    KvResult rc = Type1AppCtx(slot, app, &ctx);
    if (rc != 0)
        return rc;
    bool restricted = ((readRights | writeRights) & kPrivateRights) != 0;
    bool everyone = readRights == kPublicRights && writeRights == kPublicRights;
    return CreateNamed(ctx, name, size, restricted && !everyone ? 2 : 1, fileId);
}

KvResult Type1DrvFileEnum(uint32_t slot, uint32_t area, uint32_t *ids, uint32_t *count)
{
    BlkZuzEvaroCtxTag *ctx = nullptr;
    KvResult rc = Type1GetMountedCtx(slot, &ctx);
    if (rc != 0)
        return rc;
    if ((area != 1 && area != 2) || !count)
        return KV_ERR_SLOT_PARAM;
    uint32_t found[KV_T1_LIST_LIMIT], n = KV_T1_LIST_LIMIT;
    if ((rc = FatVolEnumIds(ctx, area, 0, found, &n)) != 0)
        return rc;
    uint32_t kept = 0;
    for (uint32_t i = 0; i < n; ++i)
        if (ApplicationId((uint16_t)found[i]))
            found[kept++] = ExternalId((uint16_t)found[i], area);
    return KvGetReturnCount(found, kept, ids, count, sizeof(uint32_t));
}

KvResult Type1DrvFileEnumName(uint32_t slot, uint32_t app, char *names, uint32_t *len)
{
    BlkZuzEvaroCtxTag *ctx = nullptr;
    KvResult rc = Type1AppCtx(slot, app, &ctx);
    if (rc != 0)
        return rc;
    if (!len)
        return KV_ERR_SLOT_PARAM;
    static_assert(KV_T1_LIST_LIMIT * (kMaxFileName + 1) * 2 < UINT32_MAX, "listing size");
    FatWipedBuffer text(2 * KV_T1_LIST_LIMIT * (kMaxFileName + 1));
    FatWipedBuffer space(KV_T1_LIST_LIMIT * sizeof(BlkT1VolItemTag));
    if (!text.data() || !space.data())
        return KV_ERR_NO_MEMORY;
    auto *items = reinterpret_cast<BlkT1VolItemTag *>(space.data());
    uint32_t used = 0;
    for (uint32_t area = 1; area <= 2; ++area) {
        uint32_t n = KV_T1_LIST_LIMIT;
        if ((rc = FatVolEnumItems(ctx, area, 0, items, &n)) != 0)
            return rc;
        for (uint32_t i = 0; i < n; ++i) {
            if (!ApplicationId(items[i].u2Id))
                continue;
            if (items[i].u1NameLen == 0 || items[i].u1NameLen > kMaxFileName)
                return KV_ERR_T1_CHAIN;
            memcpy(text.data() + used, items[i].pu1Name, items[i].u1NameLen);
            used += items[i].u1NameLen;
            text.data()[used++] = 0;
        }
    }
    return KvGetReturnData(text.data(), used, names, len);
}

KvResult Type1DrvFileGetName(uint32_t slot, uint32_t app, uint32_t fileId, char *name, uint32_t *len)
{
    AppFile f;
    KvResult rc = OpenAppFile(slot, app, fileId, &f);
    if (rc != 0)
        return rc;
    if (!len)
        return KV_ERR_SLOT_PARAM;
    if (f.entry->u1NameLen > kMaxFileName)
        return KV_ERR_GENERAL;
    return KvGetReturnData(reinterpret_cast<const uint8_t *>(f.entry) + KV_T1_ENTRY_SIZE, f.entry->u1NameLen,
                           name, len);
}
