// Files of the type-1 volume: find, create, delete, listing, ids, free space
// and the bitmap write. Blocks enter the image when first needed; every change
// goes to the card at once.
#include "fat_volume_internal.h"

#include <string.h>

using namespace t1vol;

namespace {

const KvResult kDeviceGone = KV_T1_SW(0x6FF2);

// Searches an area with the given bitmap and table (the image or working
// copies). Returns the first block or -1; *unread (when given) gets the
// answer of the first block that could not be read.
int64_t Search(BlkZuzEvaroCtxTag *c, const uint8_t *bitmap, const uint8_t *table, uint32_t area, uint16_t id,
               const char *name, KvResult *unread = nullptr)
{
    size_t nameLen = name ? strlen(name) : 0;
    for (uint32_t k = AreaFirst(c, area); k < AreaEnd(c, area); ++k) {
        if (!(Entry(table, k) & KV_T1_FIRST_BIT) || !Bit(bitmap, k))
            continue;
        KvResult rc = LoadBlock(c, k);
        if (rc != 0 && unread && *unread == 0)
            *unread = rc;
        if (rc == kDeviceGone)
            return -1;
        BlkFatFileEntryTag e;
        if (rc != 0 || !ReadEntry(c, k, &e))
            continue; // unreadable (a private block before login) or malformed
        bool match =
            name ? e.u1NameLen == nameLen && memcmp(Image(c, k) + KV_T1_ENTRY_SIZE, name, nameLen) == 0
                 : e.u2Id == id;
        if (match) {
            ZuzEvaroCache(c)->u4CurrentFile = k + 1;
            return k;
        }
    }
    return -1;
}

// The first block of the file of that id (or name) in the area by the
// image's tables, made current: 0, KV_ERR_T1_NOT_FOUND when every file of
// the area was read and none is it, else the answer of a first block that
// could not be read, whose file may be the one (a read that failed is no
// missing file).
KvResult Lookup(BlkZuzEvaroCtxTag *c, uint32_t area, uint16_t id, const char *name, uint32_t *first)
{
    KvResult unread = 0;
    const int64_t k = Search(c, c->pu1Bitmap, c->pu1Table, area, id, name, &unread);
    if (k < 0)
        return unread != 0 ? unread : KV_ERR_T1_NOT_FOUND;
    *first = uint32_t(k);
    return 0;
}

// Reads the area's tables from the card first when a search through the
// image would read one of its blocks from the card: a block the kept table
// calls a file's first may be another file's block now. So too for a search
// a change builds from.
KvResult ReadyToLoad(BlkZuzEvaroCtxTag *c, uint32_t area)
{
    KvResult rc = KnownTables(c);
    if (rc != 0 || (c->u4AreasReadInHold & AreaBit(area)))
        return rc;
    if (SlotReadMarkedForChange() != kSlotReadsNone)
        return FreshArea(c, area);
    for (uint32_t k = AreaFirst(c, area); k < AreaEnd(c, area); ++k)
        if ((Entry(c->pu1Table, k) & KV_T1_FIRST_BIT) && Bit(c->pu1Bitmap, k) && !Bit(Loaded(c), k))
            return FreshArea(c, area);
    return 0;
}

// The bitmap and its backup as a write of the new bitmap sends them, laid
// out as on the card: each bit of an area whose tables this hold read from
// bitmap (the change's, built on them); every other bit, of an area another
// program may have changed since this process read it, as this hold read it
// from the card or wrote it since (area 1's tables come with both copies
// whole). A change reads area 1's tables before it builds a bitmap: without
// them nothing is sent.
KvResult Sent(const BlkZuzEvaroCtxTag *c, const uint8_t *bitmap, uint8_t *both)
{
    if (!(c->u4AreasReadInHold & AreaBit(1)))
        return KV_ERR_PARAM;
    const uint32_t len = c->blkGeom.u4BitmapLen;
    memcpy(both, c->au1BitmapsRead, 2 * len);
    for (uint32_t area = 1; area <= 2; ++area) {
        if (!(c->u4AreasReadInHold & AreaBit(area)))
            continue;
        for (uint32_t k = AreaFirst(c, area); k < AreaEnd(c, area); ++k) {
            SetBit(both, k, Bit(bitmap, k));
            SetBit(both + len, k, Bit(bitmap, k));
        }
    }
    return 0;
}

// Sends n bytes of both (the bitmaps as Sent lays them out) from at, and
// notes them as the card's.
KvResult SendBitmaps(BlkZuzEvaroCtxTag *c, const uint8_t *both, uint32_t at, uint32_t n)
{
    KvResult rc = FatVolSelectEf(c, KV_TYPE1_PRIMARY_FILE_ID);
    if (rc == 0)
        rc = FatCmdUpdateBinary(c->u4SlotId, both + at, KV_T1_BITMAP_AT + at, n);
    if (rc == 0)
        memcpy(c->au1BitmapsRead + at, both + at, n);
    return rc;
}

KvResult CreateFile(BlkZuzEvaroCtxTag *ctx, uint16_t id, uint32_t size, uint32_t area, const char *name,
                    bool noted, bool withinHold)
{
    area = area == 1 ? 1 : 2;
    const uint32_t bs = ctx->blkGeom.u4BlockSize;
    size_t nameLen = name ? strlen(name) : 0;
    // The entry and its name (or the maker note) must fit the first block.
    if (nameLen > KV_T1_MAX_NAME || KV_T1_ENTRY_SIZE + nameLen > bs ||
        (noted && (nameLen || KV_T1_ENTRY_SIZE + kNoteLen > bs)))
        return KV_ERR_SLOT_PARAM;
    KvResult rc = FreshArea(ctx, area);
    if (rc != 0)
        return rc;
    // The id is free only when every file of the area was read.
    uint32_t existing = 0;
    if ((rc = Lookup(ctx, area, id, nullptr, &existing)) != KV_ERR_T1_NOT_FOUND)
        return rc == 0 ? KV_ERR_T1_EXISTS : rc;
    Working w(ctx);
    if (!w.Ok())
        return KV_ERR_NO_MEMORY;
    if ((rc = DropStrays(ctx, area, w.bitmap)) != 0)
        return rc;
    // First fit among the blocks the card counts free; blocks taken back
    // from strays by this change are given out from the next one on.
    const uint64_t needed = ((uint64_t)bs + size + nameLen + 16) / bs;
    uint16_t blocks[KV_T1_MAX_BLOCKS];
    uint32_t n = 0;
    for (uint32_t k = AreaFirst(ctx, area); k < AreaEnd(ctx, area) && n < needed; ++k)
        if (!Bit(ctx->pu1Bitmap, k))
            blocks[n++] = uint16_t(k);
    if (n < needed)
        return KV_ERR_T1_FULL;
    // Every entry is set whole: a stale entry of a freed block must not
    // leave a first-block mark behind.
    for (uint32_t i = 0; i < n; ++i) {
        SetBit(w.bitmap, blocks[i], true);
        Put16(w.table + 2 * blocks[i], i + 1 < n ? blocks[i + 1] : KV_T1_LAST_BLOCK);
    }
    const uint32_t first = blocks[0], last = blocks[n - 1];
    Put16(w.table + 2 * first, TurnedFirst(ctx->pu1Table, first, Entry(w.table, first)));

    FatWipedBuffer block(bs);
    if (!block.data())
        return KV_ERR_NO_MEMORY;
    memset(block.data(), 0, bs);
    BlkFatFileEntryTag e = {area, size, id, first, 0x5A, (uint8_t)nameLen, 0};
    memcpy(block.data(), &e, sizeof(e));
    if (nameLen)
        memcpy(block.data() + KV_T1_ENTRY_SIZE, name, nameLen);
    if (noted)
        PutMakerNote(block.data(), withinHold);
    if ((rc = BeginChange(ctx)) != 0)
        return rc;
    for (uint32_t i = 0; i < n; ++i)
        SetBit(Loaded(ctx), blocks[i], false);
    // Until the card has answered the last write, the tables every process
    // shares are not known: a write whose answer is lost, or whose process
    // dies waiting for it, leaves them to be read from the card again.
    Type1CacheMarkValid(ctx, KV_T1_VALID_TABLES, false);
    rc = FatVolSelectEf(ctx, AreaFile(area));
    if (rc != 0 || (rc = FatCmdUpdateBinary(ctx->u4SlotId, block.data(), CardPos(ctx, first), bs)) != 0)
        return rc;
    memcpy(Image(ctx, first), block.data(), bs);
    SetBit(Loaded(ctx), first, true);
    if ((rc = WriteEntries(ctx, w.table, first, last)) != 0 || (rc = FatVolWriteBitmap(ctx, w.bitmap)) != 0)
        return rc;
    Type1CacheMarkValid(ctx, KV_T1_VALID_TABLES, true);
    ZuzEvaroCache(ctx)->u4CurrentFile = first + 1;
    if (area == 1)
        ctx->u8KeyFilesMade |= KeyFileBit(id);
    return 0;
}

// Lists the files of an area into items (may be NULL).
uint32_t List(BlkZuzEvaroCtxTag *c, uint32_t area, BlkT1VolItemTag *items, uint32_t capacity)
{
    uint32_t n = 0;
    for (uint32_t k = AreaFirst(c, area); k < AreaEnd(c, area); ++k) {
        if (!(Entry(c->pu1Table, k) & KV_T1_FIRST_BIT) || !Bit(c->pu1Bitmap, k))
            continue;
        BlkFatFileEntryTag e;
        if (LoadBlock(c, k) != 0 || !ReadEntry(c, k, &e))
            continue;
        if (items && n < capacity)
            items[n] = {k, e.u2Id, e.u1NameLen, Image(c, k) + KV_T1_ENTRY_SIZE};
        ++n;
    }
    return n;
}

bool Kept(uint32_t kind, uint16_t id)
{
    if (kind == 1)
        return id >= 0x2000 && id <= 0x25FF;
    return !(id >= 0x2000 && id <= 0x2FFF) && !(id >= 0x5000 && id <= 0x7FFF) && id < 0xF000;
}

void ListLimited(BlkZuzEvaroCtxTag *c, uint32_t area, BlkT1VolItemTag *items, uint32_t *count)
{
    uint32_t n = List(c, area, items, KV_T1_LIST_LIMIT);
    *count = n < KV_T1_LIST_LIMIT ? n : KV_T1_LIST_LIMIT;
}

} // namespace

namespace t1vol {

KvResult FindInArea(BlkZuzEvaroCtxTag *c, uint32_t area, uint16_t id, uint32_t *first)
{
    return Lookup(c, area, id, nullptr, first);
}

KvResult WriteEntries(BlkZuzEvaroCtxTag *c, const uint8_t *table, uint32_t lo, uint32_t hi)
{
    if (hi < lo || AreaOf(c, lo) != AreaOf(c, hi) || !(c->u4AreasReadInHold & AreaBit(AreaOf(c, lo))))
        return KV_ERR_PARAM;
    const uint32_t span = 2 * (hi - lo + 1);
    KvResult rc = FatVolSelectEf(c, KV_TYPE1_PRIMARY_FILE_ID);
    if (rc == 0)
        rc = FatCmdUpdateBinary(c->u4SlotId, table + 2 * lo, TableAt(c) + 2 * lo, span);
    if (rc == 0)
        memcpy(c->pu1Table + 2 * lo, table + 2 * lo, span);
    return rc;
}

KvResult ZeroBlocks(BlkZuzEvaroCtxTag *c, uint32_t area, const uint16_t *blocks, uint32_t n)
{
    const uint32_t bs = c->blkGeom.u4BlockSize, perWrite = 1024 / bs;
    static const uint8_t zeros[1024] = {0};
    KvResult rc = FatVolSelectEf(c, AreaFile(area));
    for (uint32_t at = 0; rc == 0 && at < n;) {
        uint32_t run = 1;
        while (run < perWrite && at + run < n && blocks[at + run] == blocks[at] + run)
            ++run;
        // The zeroed blocks' images are not refreshed, so they stop counting as
        // equal to the card.
        for (uint32_t i = 0; i < run; ++i)
            SetBit(Loaded(c), blocks[at + i], false);
        rc = FatCmdUpdateBinary(c->u4SlotId, zeros, CardPos(c, blocks[at]), run * bs);
        at += run;
    }
    return rc;
}

KvResult SwitchBitmap(BlkZuzEvaroCtxTag *c, const uint8_t *bitmap)
{
    const uint32_t len = c->blkGeom.u4BitmapLen;
    uint8_t both[2 * KV_T1_MAX_BITMAP];
    uint32_t first = 0, span = 0, maxCommand = 0;
    KvResult rc = Sent(c, bitmap, both);
    if (rc != 0)
        return rc;
    FatVolDiffSpan(c->au1BitmapsRead, both, len, &first, &span);
    if (span == 0)
        return 0;
    if ((rc = FatMaxLengths(c->u4SlotId, nullptr, &maxCommand)) != 0)
        return rc;
    // From the first changed byte of the bitmap to the last of its backup.
    const uint32_t whole = len + span;
    if (whole > maxCommand)
        return FatVolWriteBitmap(c, bitmap);
    if ((rc = SendBitmaps(c, both, first, whole)) != 0)
        return rc;
    memcpy(c->pu1Bitmap, bitmap, len);
    memcpy(c->pu1Backup, bitmap, len);
    return 0;
}

KvResult LoadBlock(BlkZuzEvaroCtxTag *c, uint32_t k)
{
    if (Bit(Loaded(c), k))
        return 0;
    // The area's card file is selected only now that a block is really read.
    KvResult rc = FatVolSelectEf(c, AreaFile(AreaOf(c, k)));
    if (rc == 0)
        rc = FatCmdReadBinary(c->u4SlotId, CardPos(c, k), c->blkGeom.u4BlockSize, Image(c, k));
    if (rc == 0)
        SetBit(Loaded(c), k, true);
    return rc;
}

} // namespace t1vol

const BlkFatFileEntryTag *FatVolFindInArea(BlkZuzEvaroCtxTag *ctx, uint16_t id, uint32_t area,
                                           const char *name)
{
    if (ReadyToLoad(ctx, area) != 0)
        return nullptr;
    int64_t k = Search(ctx, ctx->pu1Bitmap, ctx->pu1Table, area, id, name);
    return k < 0 ? nullptr : reinterpret_cast<const BlkFatFileEntryTag *>(Image(ctx, (uint32_t)k));
}

KvResult FatVolFind(BlkZuzEvaroCtxTag *ctx, uint16_t id, const char *name, uint32_t areaMask,
                    const BlkFatFileEntryTag **entry)
{
    KvResult rc = KnownTables(ctx), unread = 0;
    if (rc != 0)
        return rc;
    for (uint32_t area = 1; area <= 2; ++area) {
        if (!(areaMask & area))
            continue;
        // Tables or blocks the card did not give are no sign that the file
        // is gone.
        if ((rc = ReadyToLoad(ctx, area)) != 0)
            return rc;
        uint32_t first = 0;
        const KvResult found = Lookup(ctx, area, id, name, &first);
        if (found == 0) {
            if (entry)
                *entry = reinterpret_cast<const BlkFatFileEntryTag *>(Image(ctx, first));
            return 0;
        }
        if (unread == 0 && found != KV_ERR_T1_NOT_FOUND)
            unread = found;
    }
    return unread != 0 ? unread : KV_ERR_T1_NOT_FOUND;
}

KvResult FatVolFindNameStrict(BlkZuzEvaroCtxTag *ctx, const char *name, uint32_t area)
{
    // Asked before a create: the card's tables of this hold say which
    // names are taken.
    KvResult rc = FreshArea(ctx, area);
    uint32_t first = 0;
    return rc != 0 ? rc : Lookup(ctx, area, 0, name, &first);
}

KvResult FatVolCreate(BlkZuzEvaroCtxTag *ctx, uint16_t id, uint32_t size, uint32_t area, const char *name)
{
    return CreateFile(ctx, id, size, area, name, false, false);
}

KvResult FatVolCreateObject(BlkZuzEvaroCtxTag *ctx, uint16_t id, uint32_t size, uint32_t area,
                            bool withinHold)
{
    return CreateFile(ctx, id, size, area, nullptr, true, withinHold);
}

KvResult FatVolDelete(BlkZuzEvaroCtxTag *ctx, uint16_t id, uint32_t area)
{
    area = area == 1 ? 1 : 2;
    uint32_t first = 0;
    KvResult rc = FreshArea(ctx, area);
    if (rc != 0 || (rc = Lookup(ctx, area, id, nullptr, &first)) != 0)
        return rc;
    Working w(ctx);
    if (!w.Ok())
        return KV_ERR_NO_MEMORY;
    // The walk starts at the block the entry was found in and may take at most
    // as many steps as the area has blocks: a cyclic chain or one leaving the
    // area is refused before anything is written.
    const uint32_t limit = AreaEnd(ctx, area) - AreaFirst(ctx, area);
    uint16_t blocks[KV_T1_MAX_BLOCKS];
    uint32_t k = first, next = 0, steps = 0;
    for (;;) {
        SetBit(w.bitmap, k, false);
        if (steps == limit)
            return KV_ERR_T1_CHAIN;
        blocks[steps++] = uint16_t(k);
        // A block already freed by this walk (a cycle), a free block or
        // another file's first block ends the walk as broken.
        if (!NextInFile(ctx, w.bitmap, w.table, area, k, &next)) {
            if ((Entry(w.table, k) & KV_T1_LAST_BLOCK) != KV_T1_LAST_BLOCK)
                return KV_ERR_T1_CHAIN;
            break;
        }
        k = next;
    }
    if ((rc = DropStrays(ctx, area, w.bitmap)) != 0 || (rc = BeginChange(ctx)) != 0)
        return rc;
    // Unknown until the last write is answered, as with a create.
    Type1CacheMarkValid(ctx, KV_T1_VALID_TABLES, false);
    if ((rc = ZeroBlocks(ctx, area, blocks, steps)) != 0)
        return rc;
    // The first block's entry keeps only its turn bit.
    Put16(w.table + 2 * first, Entry(w.table, first) & kTurnBit);
    if ((rc = WriteEntries(ctx, w.table, first, first)) != 0 || (rc = FatVolWriteBitmap(ctx, w.bitmap)) != 0)
        return rc;
    Type1CacheMarkValid(ctx, KV_T1_VALID_TABLES, true);
    return 0;
}

KvResult FatVolListEntries(BlkZuzEvaroCtxTag *ctx, uint32_t area, BlkT1VolItemTag *items, uint32_t *count)
{
    if (!count)
        return KV_ERR_PARAM;
    area = area == 1 ? 1 : 2;
    KvResult rc = ReadyToLoad(ctx, area);
    if (rc != 0)
        return rc;
    uint32_t n = List(ctx, area, items, *count);
    *count = items && n > *count ? *count : n;
    return 0;
}

KvResult FatVolEnumItems(BlkZuzEvaroCtxTag *ctx, uint32_t area, uint32_t kind, BlkT1VolItemTag *items,
                         uint32_t *count)
{
    if (!count || (!items && *count))
        return KV_ERR_PARAM;
    area = area == 1 ? 1 : 2;
    KvResult rc = ReadyToLoad(ctx, area);
    if (rc != 0)
        return rc;
    FatWipedBuffer space(KV_T1_LIST_LIMIT * sizeof(BlkT1VolItemTag));
    if (!space.data())
        return KV_ERR_NO_MEMORY;
    auto *all = reinterpret_cast<BlkT1VolItemTag *>(space.data());
    uint32_t n = 0;
    ListLimited(ctx, area, all, &n);
    uint32_t kept = 0;
    for (uint32_t i = 0; i < n; ++i) {
        if (!Kept(kind, all[i].u2Id))
            continue;
        if (kept < *count)
            items[kept] = all[i];
        ++kept;
    }
    rc = kept > *count ? KV_ERR_BUFFER_TOO_SMALL : 0;
    *count = kept;
    return rc;
}

KvResult FatVolEnumIds(BlkZuzEvaroCtxTag *ctx, uint32_t area, uint32_t kind, uint32_t *ids, uint32_t *count)
{
    if (!count || (!ids && *count))
        return KV_ERR_PARAM;
    FatWipedBuffer space(KV_T1_LIST_LIMIT * sizeof(BlkT1VolItemTag));
    if (!space.data())
        return KV_ERR_NO_MEMORY;
    auto *items = reinterpret_cast<BlkT1VolItemTag *>(space.data());
    uint32_t n = KV_T1_LIST_LIMIT;
    KvResult rc = FatVolEnumItems(ctx, area, kind, items, &n);
    if (rc != 0)
        return rc;
    for (uint32_t i = 0; i < n && i < *count; ++i)
        ids[i] = items[i].u2Id;
    rc = n > *count ? KV_ERR_BUFFER_TOO_SMALL : 0;
    *count = n;
    return rc;
}

KvResult FatVolNextFreeId(BlkZuzEvaroCtxTag *ctx, uint32_t area, uint16_t *id)
{
    if (!id)
        return KV_ERR_PARAM;
    area = area == 1 ? 1 : 2;
    // Chosen for a create: from the card's tables of this hold.
    KvResult rc = FreshArea(ctx, area);
    if (rc != 0)
        return rc;
    FatWipedBuffer space(KV_T1_LIST_LIMIT * sizeof(BlkT1VolItemTag));
    if (!space.data())
        return KV_ERR_NO_MEMORY;
    auto *items = reinterpret_cast<BlkT1VolItemTag *>(space.data());
    uint32_t n = List(ctx, area, items, KV_T1_LIST_LIMIT);
    if (n > KV_T1_LIST_LIMIT)
        n = KV_T1_LIST_LIMIT;
    const uint32_t low = area == 1 ? 0xAA00 : 0xAC00, count = area == 1 ? 0x100 : 0x200;
    uint8_t used[0x200 / 8] = {};
    for (uint32_t i = 0; i < n; ++i)
        if (items[i].u2Id >= low && items[i].u2Id < low + count)
            SetBit(used, items[i].u2Id - low, true);
    uint32_t offset = 0;
    rc = FatVolTakeInTurn(ctx, area == 1 ? KV_T1_TURN_NAMED_1 : KV_T1_TURN_NAMED_2, used, count, &offset);
    if (rc == 0)
        *id = uint16_t(low + offset);
    return rc;
}

KvResult FatVolFreshArea(BlkZuzEvaroCtxTag *ctx, uint32_t area) { return FreshArea(ctx, area == 1 ? 1 : 2); }

KvResult FatVolProvenForChange(BlkZuzEvaroCtxTag *ctx, uint32_t area)
{
    return ProvenForChange(ctx, area == 1 ? 1 : 2);
}

KvResult FatVolFreeSpace(BlkZuzEvaroCtxTag *ctx, uint32_t *free1, uint32_t *free2)
{
    if (!free1 || !free2)
        return KV_ERR_PARAM;
    KvResult rc = KnownTables(ctx);
    if (rc != 0)
        return rc;
    uint32_t n[2] = {0, 0};
    for (uint32_t k = 0; k < Blocks(ctx); ++k)
        if (!Bit(ctx->pu1Bitmap, k))
            ++n[AreaOf(ctx, k) - 1];
    *free1 = n[0] * ctx->blkGeom.u4BlockSize;
    *free2 = n[1] * ctx->blkGeom.u4BlockSize;
    return 0;
}

void FatVolDiffSpan(const uint8_t *a, const uint8_t *b, uint32_t len, uint32_t *first, uint32_t *span)
{
    uint32_t lo = 0, hi = len;
    while (lo < len && a[lo] == b[lo])
        ++lo;
    while (hi > lo && a[hi - 1] == b[hi - 1])
        --hi;
    *first = lo;
    *span = hi - lo;
}

KvResult FatVolWriteChanged(BlkZuzEvaroCtxTag *ctx, uint8_t *cached, const uint8_t *fresh, uint32_t len,
                            uint32_t at, uint32_t *first, uint32_t *span)
{
    // The header's tables are the card's once area 1's tables were read in
    // this hold; a change that did not read them built fresh on nothing read.
    if (!(ctx->u4AreasReadInHold & AreaBit(1)))
        return KV_ERR_PARAM;
    FatVolDiffSpan(cached, fresh, len, first, span);
    if (*span == 0)
        return 0;
    KvResult rc = BeginChange(ctx);
    if (rc == 0)
        rc = FatVolSelectEf(ctx, KV_TYPE1_PRIMARY_FILE_ID);
    if (rc == 0)
        rc = FatCmdUpdateBinary(ctx->u4SlotId, fresh + *first, at + *first, *span);
    if (rc != 0)
        return rc;
    memcpy(cached, fresh, len);
    return 0;
}

KvResult FatVolWriteBitmap(BlkZuzEvaroCtxTag *ctx, const uint8_t *bitmap)
{
    const uint32_t len = ctx->blkGeom.u4BitmapLen;
    uint8_t both[2 * KV_T1_MAX_BITMAP];
    uint32_t first = 0, span = 0;
    KvResult rc = Sent(ctx, bitmap, both);
    if (rc == 0)
        FatVolDiffSpan(ctx->au1BitmapsRead, both, len, &first, &span);
    if (rc != 0 || span == 0)
        return rc;
    if ((rc = BeginChange(ctx)) != 0 || (rc = SendBitmaps(ctx, both, first, span)) != 0)
        return rc;
    memcpy(ctx->pu1Bitmap, bitmap, len);
    if ((rc = SendBitmaps(ctx, both, len + first, span)) != 0)
        return rc;
    memcpy(ctx->pu1Backup, bitmap, len);
    return 0;
}
