// Token files. The forms that take a slot id and a file area serve type-1
// tokens; type-2 tokens use the application-handle forms.
#include "slot_storage.h"

#include <string.h>

#include <vector>

using namespace slotstore;

namespace {

constexpr uint32_t kFileNameListSize = 16897;
// One byte more than the longest name, so a name of kMaxFileName characters still has room for its
// NUL.
constexpr uint32_t kFileNameSize = kMaxFileName + 1;

// File areas are numbered 1 and 2; 0 and anything above 2 are refused before the driver is called.
bool AreaOk(uint32_t area) { return area == 1 || area == 2; }

} // namespace

// The argument checks in this file sit inside the lambdas, so they run only once WithSlot or
// WithApp has supplied a context. An error met before that is therefore reported ahead of a bad
// argument.
KvResult SlotFileCreate(uint32_t slot, const void *record, uint32_t *fileId)
{
    return WithSlot(slot, [&](BlkSlotCtxTag *ctx) -> KvResult {
        if (!record || !fileId)
            return KV_ERR_SLOT_PARAM;
        // The record comes as untyped memory that may not be aligned, so it is copied. The area is
        // then checked on the same copy the driver receives. The caller must supply a whole
        // BlkFileCreateTag, since no length is passed.
        BlkFileCreateTag file;
        memcpy(&file, record, sizeof(file));
        if (!AreaOk(file.u4Area))
            return KV_ERR_SLOT_PARAM;
        return SLOT_DRV(ctx, DrvFileCreate, static_cast<const void *>(&file), fileId);
    });
}

KvResult SlotFileCreateViaName(uint32_t slot, const char *name, uint32_t size, uint32_t area,
                               uint32_t *fileId)
{
    return WithSlot(slot, [&](BlkSlotCtxTag *ctx) -> KvResult {
        if (!NameOk(name, kMaxFileName) || size == 0 || !AreaOk(area) || !fileId)
            return KV_ERR_SLOT_PARAM;
        return SLOT_DRV(ctx, DrvFileCreateViaName, name, size, area, fileId);
    });
}

// No area is given in this form, and both rights words go to the driver unchecked.
KvResult SlotFileCreateViaNameEx(uint32_t app, const char *name, uint32_t size, uint32_t readRights,
                                 uint32_t writeRights, uint32_t *fileId)
{
    return WithApp(app, [&](BlkSlotCtxTag *ctx, uint32_t appIndex) -> KvResult {
        if (!NameOk(name, kMaxFileName) || size == 0 || !fileId)
            return KV_ERR_SLOT_PARAM;
        return SLOT_DRV(ctx, DrvFileCreateViaNameEx, appIndex, name, size, readRights, writeRights, fileId);
    });
}

KvResult SlotFileDelete(uint32_t app, uint32_t fileId)
{
    return WithApp(app, [&](BlkSlotCtxTag *ctx, uint32_t appIndex) {
        return SLOT_DRV(ctx, DrvFileDelete, appIndex, fileId);
    });
}

KvResult SlotFileFind(uint32_t slot, uint16_t fileId, uint32_t *result)
{
    return WithSlot(slot, [&](BlkSlotCtxTag *ctx) -> KvResult {
        return result ? SLOT_DRV(ctx, DrvFileFind, fileId, result) : KV_ERR_SLOT_PARAM;
    });
}

KvResult SlotFileFindEx(uint32_t app, const char *name, uint32_t *fileId)
{
    return WithApp(app, [&](BlkSlotCtxTag *ctx, uint32_t appIndex) -> KvResult {
        if (!NameOk(name, kMaxFileName) || !fileId)
            return KV_ERR_SLOT_PARAM;
        return SLOT_DRV(ctx, DrvFileFindEx, appIndex, name, fileId);
    });
}

// No length goes with attr: the caller's buffer must be large enough for whatever attributes the
// driver writes. The same holds for SlotFileGetAttrEx.
KvResult SlotFileGetAttr(uint32_t slot, uint32_t fileId, uint32_t *attr)
{
    return WithSlot(slot, [&](BlkSlotCtxTag *ctx) -> KvResult {
        return attr ? SLOT_DRV(ctx, DrvFileGetAttr, fileId, static_cast<void *>(attr)) : KV_ERR_SLOT_PARAM;
    });
}

KvResult SlotFileGetAttrEx(uint32_t app, uint32_t fileId, uint32_t *attr)
{
    return WithApp(app, [&](BlkSlotCtxTag *ctx, uint32_t appIndex) -> KvResult {
        return attr ? SLOT_DRV(ctx, DrvFileGetAttrEx, appIndex, fileId, static_cast<void *>(attr))
                    : KV_ERR_SLOT_PARAM;
    });
}

// A zero length is an error here, not an empty read. The offset and length are passed on as given,
// with no comparison to the file's size, and the buffer must have room for len bytes.
KvResult SlotFileRead(uint32_t app, uint32_t fileId, void *buffer, uint32_t offset, uint32_t len)
{
    return WithApp(app, [&](BlkSlotCtxTag *ctx, uint32_t appIndex) -> KvResult {
        if (len == 0 || !buffer)
            return KV_ERR_SLOT_PARAM;
        return SLOT_DRV(ctx, DrvFileRead, appIndex, fileId, static_cast<uint8_t *>(buffer), offset, len);
    });
}

KvResult SlotFileWrite(uint32_t app, uint32_t fileId, const void *data, uint32_t offset, uint32_t len)
{
    return WithApp(app, [&](BlkSlotCtxTag *ctx, uint32_t appIndex) -> KvResult {
        if (len == 0 || !data)
            return KV_ERR_SLOT_PARAM;
        return SLOT_DRV(ctx, DrvFileWrite, appIndex, fileId, static_cast<const uint8_t *>(data), offset, len);
    });
}

// count is required even when ids is null; ids itself is left to KvGetReturnCount.
KvResult SlotFileEnum(uint32_t slot, uint32_t area, uint32_t *ids, uint32_t *count)
{
    return WithSlot(slot, [&](BlkSlotCtxTag *ctx) -> KvResult {
        if (!AreaOk(area) || !count)
            return KV_ERR_SLOT_PARAM;
        // The driver fills a full-size local list, so the caller's smaller capacity never reaches
        // it. n goes in as the capacity and comes back as the number of ids.
        uint32_t local[kMaxListIds] = {}, n = kMaxListIds;
        KvResult r = SLOT_DRV(ctx, DrvFileEnum, area, local, &n);
        if (r != KV_OK)
            return r;
        // The reported count is capped at the array's size; a larger one would make the copy read
        // past local.
        return KvGetReturnCount(local, n < kMaxListIds ? n : kMaxListIds, ids, count, sizeof(uint32_t));
    });
}

KvResult SlotFileEnumName(uint32_t app, char *names, uint32_t *len)
{
    return WithApp(app, [&](BlkSlotCtxTag *ctx, uint32_t appIndex) -> KvResult {
        if (!len)
            return KV_ERR_SLOT_PARAM;
        // The list of names is large, so it lives on the heap and not on the calling thread's
        // stack.
        std::vector<char> local(kFileNameListSize, '\0');
        uint32_t n = kFileNameListSize;
        KvResult r = SLOT_DRV(ctx, DrvFileEnumName, appIndex, local.data(), &n);
        if (r != KV_OK)
            return r;
        // Capped for the same reason as in SlotFileEnum. The length is the driver's count of
        // bytes, not a string length, so NULs inside the list do not cut it short.
        return KvGetReturnData(local.data(), n < kFileNameListSize ? n : kFileNameListSize, names, len);
    });
}

KvResult SlotFileGetName(uint32_t app, uint32_t fileId, char *name, uint32_t *len)
{
    return WithApp(app, [&](BlkSlotCtxTag *ctx, uint32_t appIndex) -> KvResult {
        if (!len)
            return KV_ERR_SLOT_PARAM;
        char local[kFileNameSize] = {};
        uint32_t n = kFileNameSize;
        KvResult r = SLOT_DRV(ctx, DrvFileGetName, appIndex, fileId, local, &n);
        if (r != KV_OK)
            return r;
        // The name is the text up to its NUL, within the bytes the driver
        // reported and the buffer.
        uint32_t limit = n < kMaxFileName ? n : kMaxFileName;
        // If the driver reports 4 bytes for "abc" and its NUL, the length handed on is 3; if it
        // reports 2, only "ab" is returned.
        return KvGetReturnString(local, uint32_t(strnlen(local, limit)), name, len);
    });
}

KvResult SlotSelectFile(uint32_t slot, uint16_t fileId)
{
    return WithSlot(slot, [&](BlkSlotCtxTag *ctx) { return SLOT_DRV(ctx, DrvSelectFile, fileId); });
}
