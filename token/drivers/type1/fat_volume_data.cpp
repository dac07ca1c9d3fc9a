// Reading and writing the current file of the type-1 volume in runs of
// consecutive blocks, and certificates in the units of the certificate file.
#include "fat_volume_internal.h"

#include <string.h>

using namespace t1vol;

namespace {

struct Position {
    uint32_t area;
    uint32_t block; // the block holding the first byte
    uint32_t start; // offset of that byte in the block
    uint32_t limit; // blocks a walk may visit
};

// Checks the range against the current file and finds where it starts.
KvResult Locate(BlkZuzEvaroCtxTag *c, uint32_t offset, uint32_t len, Position *pos)
{
    uint32_t current = ZuzEvaroCache(c)->u4CurrentFile;
    if (current == 0 || current > Blocks(c))
        return KV_ERR_T1_NO_CURRENT;
    const uint32_t first = current - 1, area = AreaOf(c, first), bs = c->blkGeom.u4BlockSize;
    KvResult rc = LoadBlock(c, first);
    if (rc != 0)
        return rc;
    BlkFatFileEntryTag e;
    if (!ReadEntry(c, first, &e))
        return KV_ERR_T1_CHAIN;
    if (offset >= e.u4Size || (uint64_t)offset + len > e.u4Size)
        return KV_ERR_T1_OUTSIDE;
    pos->area = area;
    pos->limit = AreaEnd(c, area) - AreaFirst(c, area);
    uint64_t p = (uint64_t)KV_T1_ENTRY_SIZE + e.u1NameLen + offset;
    uint64_t links = p / bs;
    if (links >= pos->limit)
        return KV_ERR_T1_CHAIN;
    uint32_t k = first;
    for (uint64_t i = 0; i < links; ++i)
        if (!NextInFile(c, c->pu1Bitmap, c->pu1Table, area, k, &k))
            return KV_ERR_T1_CHAIN;
    pos->block = k;
    pos->start = (uint32_t)(p % bs);
    pos->limit -= (uint32_t)links;
    return 0;
}

// Length of the run of chained blocks with consecutive numbers from k; with
// sameState, only blocks whose loaded bit equals k's.
uint32_t Run(BlkZuzEvaroCtxTag *c, uint32_t area, uint32_t k, bool sameState)
{
    bool state = Bit(Loaded(c), k);
    uint32_t run = 1, next = 0;
    while (NextInFile(c, c->pu1Bitmap, c->pu1Table, area, k + run - 1, &next) && next == k + run &&
           (!sameState || Bit(Loaded(c), next) == state))
        ++run;
    return run;
}

void MarkLoaded(BlkZuzEvaroCtxTag *c, uint32_t k, uint32_t n, bool on)
{
    for (uint32_t i = 0; i < n; ++i)
        SetBit(Loaded(c), k + i, on);
}

// Moves from the last block of a run to the next one; counts the blocks
// visited against the walk's limit.
KvResult Advance(BlkZuzEvaroCtxTag *c, Position *pos, uint32_t run)
{
    if (run >= pos->limit)
        return KV_ERR_T1_CHAIN;
    pos->limit -= run;
    pos->start = 0;
    return NextInFile(c, c->pu1Bitmap, c->pu1Table, pos->area, pos->block + run - 1, &pos->block)
               ? 0
               : KV_ERR_T1_CHAIN;
}

uint32_t LowestBit(uint32_t v) { return (uint32_t)__builtin_ctz(v); }

// Whether every block the range from pos covers is in the image.
bool RangeLoaded(BlkZuzEvaroCtxTag *c, const Position &pos, uint32_t len)
{
    const uint32_t bs = c->blkGeom.u4BlockSize;
    uint64_t blocks = ((uint64_t)pos.start + len + bs - 1) / bs;
    uint32_t k = pos.block;
    for (uint32_t steps = 0; Bit(Loaded(c), k); ++steps) {
        if (--blocks == 0)
            return true;
        if (steps >= pos.limit || !NextInFile(c, c->pu1Bitmap, c->pu1Table, pos.area, k, &k))
            return false;
    }
    return false;
}

// Walks the current file's range in runs of consecutive blocks (with reading,
// runs of blocks alike in being loaded); step(pos, run, done, piece) moves the
// run's bytes, piece of them from the range's byte done on.
template <typename Step>
KvResult WalkRuns(BlkZuzEvaroCtxTag *ctx, uint32_t offset, uint32_t len, const uint8_t *buffer, bool reading,
                  Step step)
{
    if (len && !buffer)
        return KV_ERR_PARAM;
    Position pos;
    KvResult rc = KnownTables(ctx);
    if (rc == 0)
        rc = Locate(ctx, offset, len, &pos);
    if (rc != 0 || len == 0)
        return rc;
    // A write, a read that goes to the card and one a change builds from
    // follow the card's tables of this hold: blocks the kept table gives the
    // file may be another file's now, or hold another program's bytes.
    if (!(ctx->u4AreasReadInHold & AreaBit(pos.area)) &&
        (!reading || !RangeLoaded(ctx, pos, len) || SlotReadMarkedForChange() != kSlotReadsNone)) {
        uint32_t first = 0;
        BlkFatFileEntryTag e;
        if ((rc = FreshCurrent(ctx, &first, &e)) != 0 || (rc = Locate(ctx, offset, len, &pos)) != 0)
            return rc;
    }
    const uint32_t bs = ctx->blkGeom.u4BlockSize;
    for (uint32_t done = 0;;) {
        uint32_t run = Run(ctx, pos.area, pos.block, reading);
        if (run > pos.limit)
            run = pos.limit;
        uint32_t piece = run * bs - pos.start;
        if (piece > len - done)
            piece = len - done;
        if ((rc = step(pos, run, done, piece)) != 0)
            return rc;
        if ((done += piece) == len)
            return 0;
        if ((rc = Advance(ctx, &pos, run)) != 0)
            return rc;
    }
}

} // namespace

namespace {

// A run is read whole into the image while its blocks are not loaded yet;
// fromCard, the blocks the range touches are read whatever the image holds.
KvResult ReadRuns(BlkZuzEvaroCtxTag *ctx, uint32_t offset, uint32_t len, uint8_t *buffer, bool fromCard)
{
    return WalkRuns(ctx, offset, len, buffer, !fromCard,
                    [&](const Position &pos, uint32_t run, uint32_t done, uint32_t piece) -> KvResult {
                        const uint32_t bs = ctx->blkGeom.u4BlockSize;
                        uint8_t *image = Image(ctx, pos.block);
                        if (fromCard)
                            run = (pos.start + piece + bs - 1) / bs;
                        if (fromCard || !Bit(Loaded(ctx), pos.block)) {
                            MarkLoaded(ctx, pos.block, run, false);
                            KvResult rc = FatVolSelectEf(ctx, AreaFile(pos.area));
                            if (rc != 0 || (rc = FatCmdReadBinary(ctx->u4SlotId, CardPos(ctx, pos.block),
                                                                  run * bs, image)) != 0)
                                return rc;
                            MarkLoaded(ctx, pos.block, run, true);
                        }
                        memcpy(buffer + done, image + pos.start, piece);
                        return 0;
                    });
}

} // namespace

KvResult FatVolRead(BlkZuzEvaroCtxTag *ctx, uint32_t offset, uint32_t len, uint8_t *buffer)
{
    return ReadRuns(ctx, offset, len, buffer, false);
}

KvResult FatVolReadCard(BlkZuzEvaroCtxTag *ctx, uint32_t offset, uint32_t len, uint8_t *buffer)
{
    return ReadRuns(ctx, offset, len, buffer, true);
}

KvResult FatVolWrite(BlkZuzEvaroCtxTag *ctx, uint32_t offset, uint32_t len, const uint8_t *data)
{
    return WalkRuns(
        ctx, offset, len, data, false,
        [&](const Position &pos, uint32_t, uint32_t done, uint32_t piece) -> KvResult {
            // The tables of the area were read in this hold (WalkRuns).
            KvResult rc = BeginChange(ctx);
            if (rc != 0)
                return rc;
            const uint32_t bs = ctx->blkGeom.u4BlockSize;
            uint32_t touched = (pos.start + piece + bs - 1) / bs;
            // A block the image held equals the card but for what this write
            // changes in it; another one is read back after a partial write.
            uint8_t held[KV_T1_MAX_BLOCKS / 8] = {};
            for (uint32_t i = 0; i < touched; ++i)
                SetBit(held, i, Bit(Loaded(ctx), pos.block + i));
            // Clear first: a failed write must not leave a stale block marked loaded.
            MarkLoaded(ctx, pos.block, touched, false);
            rc = FatVolSelectEf(ctx, AreaFile(pos.area));
            if (rc != 0 || (rc = FatCmdUpdateBinary(ctx->u4SlotId, data + done,
                                                    CardPos(ctx, pos.block) + pos.start, piece)) != 0)
                return rc;
            for (uint32_t i = 0; i < touched; ++i) {
                uint32_t k = pos.block + i, lo = i * bs;
                const uint32_t from = pos.start > lo ? pos.start : lo;
                const uint32_t end = pos.start + piece < lo + bs ? pos.start + piece : lo + bs;
                if ((from > lo || end < lo + bs) && !Bit(held, i) &&
                    (rc = FatCmdReadBinary(ctx->u4SlotId, CardPos(ctx, k), bs, Image(ctx, k))) != 0)
                    return rc;
                memcpy(Image(ctx, k) + (from - lo), data + done + (from - pos.start), end - from);
            }
            MarkLoaded(ctx, pos.block, touched, true);
            return 0;
        });
}

KvResult FatVolWriteWhole(BlkZuzEvaroCtxTag *ctx, uint32_t offset, uint32_t len, const uint8_t *data)
{
    Position pos;
    uint32_t maxCommand = 0;
    KvResult rc = KnownTables(ctx);
    if (rc != 0 || (rc = Locate(ctx, offset, len, &pos)) != 0 ||
        (rc = FatMaxLengths(ctx->u4SlotId, nullptr, &maxCommand)) != 0)
        return rc;
    // One command writes it whole or not at all.
    const uint32_t bs = ctx->blkGeom.u4BlockSize;
    if (len <= maxCommand && pos.start + len <= Run(ctx, pos.area, pos.block, false) * bs)
        return FatVolWrite(ctx, offset, len, data);
    const uint32_t first = ZuzEvaroCache(ctx)->u4CurrentFile - 1;
    BlkFatFileEntryTag e;
    if (!ReadEntry(ctx, first, &e))
        return KV_ERR_T1_CHAIN;
    FatWipedBuffer content(e.u4Size);
    if (!content.data())
        return KV_ERR_NO_MEMORY;
    // The bytes the write keeps as the card holds them: another program may
    // have written them in place since the image took them.
    if ((offset != 0 || len != e.u4Size) && (rc = FatVolReadCard(ctx, 0, e.u4Size, content.data())) != 0)
        return rc;
    memcpy(content.data() + offset, data, len);
    rc = FatVolReplace(ctx, e.u2Id, pos.area, content.data(), e.u4Size);
    // Without room for the copy the write goes in place, as it would have
    // gone before.
    return rc == KV_ERR_T1_FULL ? FatVolWrite(ctx, offset, len, data) : rc;
}

namespace {

KvResult CertWalk(BlkZuzEvaroCtxTag *c, const BlkFatCertTableTag *table, uint32_t certSlot, uint8_t *out,
                  const uint8_t *in, uint32_t len)
{
    if (certSlot == 0 || certSlot > table->u1Slots || certSlot > 8 ||
        len > table->slot[certSlot - 1].u4Length)
        return KV_ERR_T1_CERT;
    const uint32_t slotUnits = table->slot[certSlot - 1].u4Units;
    const uint32_t units = c->blkGeom.u4Units, size = c->blkGeom.u4UnitSize;
    if (len && size == 0)
        return KV_ERR_T1_CHAIN;
    // The units the length needs, checked before anything is read or written.
    uint32_t need = len ? (uint32_t)(((uint64_t)len + size - 1) / size) : 0, open = slotUnits;
    for (; need && open; --need, open &= open - 1)
        if (LowestBit(open) >= units)
            return KV_ERR_T1_CHAIN;
    if (need)
        return KV_ERR_T1_CERT;
    KvResult rc = in ? BeginChange(c) : 0;
    if (rc != 0)
        return rc;
    BlkZuzEvaroCacheTag *head = ZuzEvaroCache(c);
    uint32_t done = 0, pos = 0;
    while (pos < len) {
        uint32_t open = slotUnits & ~done;
        if (open == 0)
            return KV_ERR_T1_CERT;
        uint32_t u = LowestBit(open);
        if (u >= units) // a unit the volume does not have lies outside the image
            return KV_ERR_T1_CHAIN;
        if (size == 0)
            return KV_ERR_T1_CHAIN;
        bool present = (head->u4CertsPresent >> u) & 1;
        uint32_t run = 1;
        while (u + run < units && ((slotUnits >> (u + run)) & 1) &&
               (((head->u4CertsPresent >> (u + run)) & 1) == present))
            ++run;
        uint32_t piece = run * size < len - pos ? run * size : len - pos;
        uint8_t *image = c->pu1Certs + u * size;
        uint32_t runBits = (run >= 32 ? 0xFFFFFFFFu : ((1u << run) - 1)) << u;
        // A present run is copied from the image: the certificate file is
        // selected only for a command.
        if ((!out || !present) && (rc = FatVolSelectEf(c, KV_T1_CERT_FILE)) != 0)
            return rc;
        if (out) {
            if (!present) {
                if ((rc = FatCmdReadBinary(c->u4SlotId, u * size, run * size, image)) != 0)
                    return rc;
                head->u4CertsPresent |= runBits;
            }
            memcpy(out + pos, image, piece);
        } else {
            if ((rc = FatCmdUpdateBinary(c->u4SlotId, in + pos, u * size, piece)) != 0)
                return rc;
            memcpy(image, in + pos, piece);
            uint32_t touched = (piece + size - 1) / size;
            head->u4CertsPresent |= (touched >= 32 ? 0xFFFFFFFFu : ((1u << touched) - 1)) << u;
        }
        done |= runBits;
        pos += piece;
    }
    return 0;
}

} // namespace

KvResult FatVolCertRead(BlkZuzEvaroCtxTag *ctx, uint32_t certSlot, uint8_t *buffer, uint32_t len)
{
    if (len && !buffer)
        return KV_ERR_PARAM;
    // The table and units as the card holds them when a change builds on them.
    KvResult rc = ProvenForChange(ctx, 1);
    if (rc != 0)
        return rc;
    BlkFatCertTableTag table;
    memcpy(&table, ctx->pu1Header + offsetof(BlkFatVolHeaderTag, blkCerts), sizeof(table));
    return CertWalk(ctx, &table, certSlot, buffer ? buffer : reinterpret_cast<uint8_t *>(&table), nullptr,
                    len);
}

KvResult FatVolCertFits(BlkZuzEvaroCtxTag *ctx, uint32_t certSlot, uint32_t len)
{
    BlkFatCertTableTag table;
    memcpy(&table, ctx->pu1Header + offsetof(BlkFatVolHeaderTag, blkCerts), sizeof(table));
    if (certSlot == 0 || certSlot > table.u1Slots || certSlot > 8 || len > table.slot[certSlot - 1].u4Length)
        return KV_ERR_T1_CERT;
    return 0;
}

KvResult FatVolCertWrite(BlkZuzEvaroCtxTag *ctx, const BlkFatCertTableTag *table, uint32_t certSlot,
                         const uint8_t *data, uint32_t len)
{
    // The table is built on the header's as this hold read it with area 1's
    // tables; without that read nothing is written.
    if (!table || (len && !data) || !(ctx->u4AreasReadInHold & AreaBit(1)))
        return KV_ERR_PARAM;
    KvResult rc = CertWalk(ctx, table, certSlot, nullptr, data, len);
    if (rc != 0)
        return rc;
    const uint32_t at = offsetof(BlkFatVolHeaderTag, blkCerts);
    if ((rc = FatVolSelectEf(ctx, KV_TYPE1_PRIMARY_FILE_ID)) != 0 ||
        (rc = FatCmdUpdateBinary(ctx->u4SlotId, reinterpret_cast<const uint8_t *>(table), at,
                                 sizeof(*table))) != 0)
        return rc;
    memcpy(ctx->pu1Header + at, table, sizeof(*table));
    return 0;
}
