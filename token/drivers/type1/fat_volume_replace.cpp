// A file's whole content written so that a writer killed, or an answer lost,
// at any card command leaves the old content or the new one: into a file
// made for it and not written yet, the command that carries its entry (and
// clears the unfinished sign there) last; over an existing file, or as a
// file of its own, as a copy in free blocks that one write of the bitmap and
// its backup makes the file's, under the same id.
#include "fat_volume_internal.h"

#include <string.h>

using namespace t1vol;

namespace {

// The blocks of the chain from first, in chain order; 0 when the chain is
// broken or longer than the area.
uint32_t ChainOf(BlkZuzEvaroCtxTag *c, const uint8_t *bitmap, const uint8_t *table, uint32_t area,
                 uint32_t first, uint16_t *blocks)
{
    const uint32_t limit = AreaEnd(c, area) - AreaFirst(c, area);
    uint32_t n = 0;
    for (uint32_t k = first, next = 0;; k = next) {
        if (n == limit)
            return 0;
        blocks[n++] = uint16_t(k);
        if (!NextInFile(c, bitmap, table, area, k, &next))
            return (Entry(table, k) & KV_T1_LAST_BLOCK) == KV_T1_LAST_BLOCK ? n : 0;
    }
}

void MarkLoaded(BlkZuzEvaroCtxTag *c, const uint16_t *blocks, uint32_t n, bool on)
{
    for (uint32_t i = 0; i < n; ++i)
        SetBit(Loaded(c), blocks[i], on);
}

// Writes the chain's image (blocks[i] takes image + i x block size) in runs
// of consecutive block numbers; with firstLast, the card command that
// carries the first block's entry goes last, after every other byte of the
// chain: until it is answered the file stays as the card held it.
KvResult WriteRuns(BlkZuzEvaroCtxTag *c, uint32_t area, const uint16_t *blocks, uint32_t n,
                   const uint8_t *image, bool firstLast)
{
    const uint32_t bs = c->blkGeom.u4BlockSize;
    uint32_t maxCommand = 0, head = 0;
    KvResult rc = FatVolSelectEf(c, AreaFile(area));
    if (rc == 0 && firstLast)
        rc = FatMaxLengths(c->u4SlotId, nullptr, &maxCommand);
    for (uint32_t at = 0; rc == 0 && at < n;) {
        uint32_t run = 1;
        while (at + run < n && blocks[at + run] == blocks[at] + run)
            ++run;
        // The first run's head is what one command carries (the entry at
        // least; were it split, its last piece holds the entry's last byte).
        uint32_t from = 0;
        if (at == 0 && firstLast) {
            const uint32_t piece = maxCommand > KV_T1_ENTRY_SIZE ? maxCommand : KV_T1_ENTRY_SIZE;
            head = from = run * bs < piece ? run * bs : piece;
        }
        if (from < run * bs)
            rc = FatCmdUpdateBinary(c->u4SlotId, image + at * bs + from, CardPos(c, blocks[at]) + from,
                                    run * bs - from);
        at += run;
    }
    if (rc == 0 && head)
        rc = FatCmdUpdateBinary(c->u4SlotId, image, CardPos(c, blocks[0]), head);
    return rc;
}

// The image of a chain of n blocks holding the entry (with its name) and data.
void BuildImage(uint8_t *image, uint32_t n, uint32_t bs, const BlkFatFileEntryTag &e, const uint8_t *name,
                const uint8_t *data, uint32_t len)
{
    memset(image, 0, n * bs);
    memcpy(image, &e, sizeof(e));
    memcpy(image + KV_T1_ENTRY_SIZE, name, e.u1NameLen);
    if (len)
        memcpy(image + KV_T1_ENTRY_SIZE + e.u1NameLen, data, len);
}

} // namespace

KvResult FatVolFill(BlkZuzEvaroCtxTag *ctx, const uint8_t *data, uint32_t len)
{
    uint32_t first = 0;
    BlkFatFileEntryTag e;
    KvResult rc = FreshCurrent(ctx, &first, &e);
    if (rc != 0)
        return rc;
    const uint32_t area = AreaOf(ctx, first), bs = ctx->blkGeom.u4BlockSize;
    if (len != e.u4Size || (len && !data))
        return KV_ERR_T1_OUTSIDE;
    uint16_t blocks[KV_T1_MAX_BLOCKS];
    const uint32_t n = ChainOf(ctx, ctx->pu1Bitmap, ctx->pu1Table, area, first, blocks);
    if (n == 0 || (uint64_t)n * bs < (uint64_t)KV_T1_ENTRY_SIZE + e.u1NameLen + len)
        return KV_ERR_T1_CHAIN;
    FatWipedBuffer image(n * bs);
    if (!image.data())
        return KV_ERR_NO_MEMORY;
    if ((rc = BeginChange(ctx)) != 0)
        return rc;
    // The written file is finished: its entry loses the unfinished sign.
    const uint8_t *name = Image(ctx, first) + KV_T1_ENTRY_SIZE;
    const bool withinHold = MadeWithinHold(ctx, first);
    e.u1State = 0;
    BuildImage(image.data(), n, bs, e, name, data, len);
    // Clear first: a failed write must not leave a stale block marked loaded.
    MarkLoaded(ctx, blocks, n, false);
    if ((rc = WriteRuns(ctx, area, blocks, n, image.data(), true)) != 0) {
        // Left unfinished: a file to be written within the hold that made
        // it never will be, and this process's next change takes it back.
        if (withinHold)
            FatVolGiveUp(ctx, e.u2Id, area, true);
        return rc;
    }
    for (uint32_t i = 0; i < n; ++i)
        memcpy(Image(ctx, blocks[i]), image.data() + i * bs, bs);
    MarkLoaded(ctx, blocks, n, true);
    return 0;
}

namespace {

// Writes data whole as file id of the area into blocks the card counts free;
// one write of the bitmap and its backup makes them the file and frees the
// blocks of the file of that id, which keeps its name. Without such a file,
// mayMake makes a new one (without a name): a cut before that write leaves
// none, and only where every file of the area was read, so that no id is
// given twice.
KvResult PutWhole(BlkZuzEvaroCtxTag *ctx, uint16_t id, uint32_t area, const uint8_t *data, uint32_t len,
                  bool mayMake)
{
    area = area == 1 ? 1 : 2;
    if (len && !data)
        return KV_ERR_PARAM;
    uint32_t oldFirst = 0;
    KvResult rc = FreshArea(ctx, area);
    if (rc == 0)
        rc = FindInArea(ctx, area, id, &oldFirst);
    if (rc != 0 && !(mayMake && rc == KV_ERR_T1_NOT_FOUND))
        return rc;
    const bool replacing = rc == 0;
    const uint32_t bs = ctx->blkGeom.u4BlockSize;
    uint16_t old[KV_T1_MAX_BLOCKS], fresh[KV_T1_MAX_BLOCKS];
    uint32_t oldCount = 0;
    BlkFatFileEntryTag e = {};
    if (replacing && ((oldCount = ChainOf(ctx, ctx->pu1Bitmap, ctx->pu1Table, area, oldFirst, old)) == 0 ||
                      !ReadEntry(ctx, oldFirst, &e)))
        return KV_ERR_T1_CHAIN;
    Working w(ctx);
    if (!w.Ok())
        return KV_ERR_NO_MEMORY;
    if ((rc = DropStrays(ctx, area, w.bitmap)) != 0)
        return rc;
    // The copy takes blocks the card counts free; the old file's blocks are
    // freed by the same bitmap write that makes the copy the file.
    const uint64_t needed = ((uint64_t)bs + len + e.u1NameLen + 16) / bs;
    uint32_t n = 0;
    for (uint32_t k = AreaFirst(ctx, area); k < AreaEnd(ctx, area) && n < needed; ++k)
        if (!Bit(ctx->pu1Bitmap, k))
            fresh[n++] = uint16_t(k);
    if (n < needed)
        return KV_ERR_T1_FULL;
    for (uint32_t i = 0; i < oldCount; ++i)
        SetBit(w.bitmap, old[i], false);
    for (uint32_t i = 0; i < n; ++i) {
        SetBit(w.bitmap, fresh[i], true);
        Put16(w.table + 2 * fresh[i], i + 1 < n ? fresh[i + 1] : KV_T1_LAST_BLOCK);
    }
    Put16(w.table + 2 * fresh[0], TurnedFirst(ctx->pu1Table, fresh[0], Entry(w.table, fresh[0])));

    FatWipedBuffer image(n * bs);
    if (!image.data())
        return KV_ERR_NO_MEMORY;
    const BlkFatFileEntryTag copy = {area, len, id, fresh[0], 0x5A, e.u1NameLen, 0};
    BuildImage(image.data(), n, bs, copy, Image(ctx, replacing ? oldFirst : fresh[0]) + KV_T1_ENTRY_SIZE,
               data, len);
    if ((rc = BeginChange(ctx)) != 0)
        return rc;
    MarkLoaded(ctx, fresh, n, false);
    // Until the card has answered the bitmap write, the tables every process
    // shares are not known.
    Type1CacheMarkValid(ctx, KV_T1_VALID_TABLES, false);
    if ((rc = WriteRuns(ctx, area, fresh, n, image.data(), false)) != 0)
        return rc;
    for (uint32_t i = 0; i < n; ++i)
        memcpy(Image(ctx, fresh[i]), image.data() + i * bs, bs);
    MarkLoaded(ctx, fresh, n, true);
    if ((rc = WriteEntries(ctx, w.table, fresh[0], fresh[n - 1])) != 0 ||
        (rc = SwitchBitmap(ctx, w.bitmap)) != 0)
        return rc;
    Type1CacheMarkValid(ctx, KV_T1_VALID_TABLES, true);
    ZuzEvaroCache(ctx)->u4CurrentFile = fresh[0] + 1;
    // The old content goes as a delete's does; the replace is complete
    // whether or not these writes arrive.
    MarkLoaded(ctx, old, oldCount, false);
    if (oldCount)
        ZeroBlocks(ctx, area, old, oldCount);
    return 0;
}

} // namespace

KvResult FatVolReplace(BlkZuzEvaroCtxTag *ctx, uint16_t id, uint32_t area, const uint8_t *data, uint32_t len)
{
    return PutWhole(ctx, id, area, data, len, false);
}

KvResult FatVolPut(BlkZuzEvaroCtxTag *ctx, uint16_t id, uint32_t area, const uint8_t *data, uint32_t len)
{
    return PutWhole(ctx, id, area, data, len, true);
}
