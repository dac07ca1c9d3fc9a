// Block arithmetic the volume files share. Every block number handled here
// was checked against the context's geometry, never taken from the card or
// the shared cache unchecked.
#pragma once

#include "fat_internal.h"
#include "kv_build_settings.h"

#include <string.h>

namespace t1vol {

inline uint32_t Blocks(const BlkZuzEvaroCtxTag *c) { return c->blkGeom.u4Blocks1 + c->blkGeom.u4Blocks2; }
inline uint32_t AreaFirst(const BlkZuzEvaroCtxTag *c, uint32_t area)
{
    return area == 1 ? 0 : c->blkGeom.u4Blocks1;
}
inline uint32_t AreaEnd(const BlkZuzEvaroCtxTag *c, uint32_t area)
{
    return area == 1 ? c->blkGeom.u4Blocks1 : Blocks(c);
}
inline bool InArea(const BlkZuzEvaroCtxTag *c, uint32_t area, uint32_t k)
{
    return k >= AreaFirst(c, area) && k < AreaEnd(c, area);
}
inline uint32_t AreaOf(const BlkZuzEvaroCtxTag *c, uint32_t k) { return k < c->blkGeom.u4Blocks1 ? 1 : 2; }
inline uint16_t AreaFile(uint32_t area) { return area == 1 ? KV_TYPE1_PRIMARY_FILE_ID : KV_T1_AREA2_FILE; }
inline uint32_t TableAt(const BlkZuzEvaroCtxTag *c) { return KV_T1_BITMAP_AT + 2 * c->blkGeom.u4BitmapLen; }
inline uint32_t CardPos(const BlkZuzEvaroCtxTag *c, uint32_t k)
{
    const BlkT1VolGeomTag &g = c->blkGeom;
    return k < g.u4Blocks1 ? TableAt(c) + g.u4TableLen + k * g.u4BlockSize
                           : (k - g.u4Blocks1) * g.u4BlockSize;
}
inline uint8_t *Image(const BlkZuzEvaroCtxTag *c, uint32_t k)
{
    return c->pu1Area1 + k * c->blkGeom.u4BlockSize;
}

inline uint16_t Get16(const uint8_t *p) { return (uint16_t)(p[0] | p[1] << 8); }
inline void Put16(uint8_t *p, uint32_t v)
{
    p[0] = (uint8_t)v;
    p[1] = (uint8_t)(v >> 8);
}
inline uint16_t Entry(const uint8_t *table, uint32_t k) { return Get16(table + 2 * k); }
// Bit 14 of a first block's entry turns over each time the block becomes
// the first block of a file, so that a process whose kept table is older
// sees at once that the file there is another one, even of the same shape
// (the volume's stamp tells it whatever the number of changes).
constexpr uint32_t kTurnBit = 0x4000;
// The entry of block k as a new file's first block linking to link, given
// the card's table before.
inline uint16_t TurnedFirst(const uint8_t *cardTable, uint32_t k, uint32_t link)
{
    return (uint16_t)(KV_T1_FIRST_BIT | ((Entry(cardTable, k) & kTurnBit) ^ kTurnBit) |
                      (link & KV_T1_LAST_BLOCK));
}
inline bool Bit(const uint8_t *bitmap, uint32_t k) { return (bitmap[k / 8] >> (k % 8)) & 1; }
inline void SetBit(uint8_t *bitmap, uint32_t k, bool on)
{
    if (on)
        bitmap[k / 8] |= (uint8_t)(1u << (k % 8));
    else
        bitmap[k / 8] &= (uint8_t) ~(1u << (k % 8));
}
inline uint8_t *Loaded(BlkZuzEvaroCtxTag *c) { return ZuzEvaroCache(c)->au1Loaded; }

// The next block of k's chain when it stays inside area; false otherwise
// (also for the end mark).
inline bool Next(const BlkZuzEvaroCtxTag *c, const uint8_t *table, uint32_t area, uint32_t k, uint32_t *next)
{
    uint32_t n = Entry(table, k) & KV_T1_LAST_BLOCK;
    *next = n;
    return InArea(c, area, n);
}

// The next block of a file: inside the area, marked in use in bitmap and not
// the first block of another file. A chain that runs into a free block or
// another file is broken.
inline bool NextInFile(const BlkZuzEvaroCtxTag *c, const uint8_t *bitmap, const uint8_t *table, uint32_t area,
                       uint32_t k, uint32_t *next)
{
    return Next(c, table, area, k, next) && Bit(bitmap, *next) && !(Entry(table, *next) & KV_T1_FIRST_BIT);
}

// The file entry at the start of block k's image, when it is well formed
// for this block size.
inline bool ReadEntry(const BlkZuzEvaroCtxTag *c, uint32_t k, BlkFatFileEntryTag *e)
{
    memcpy(e, Image(c, k), sizeof(*e));
    return KV_T1_ENTRY_SIZE + e->u1NameLen <= c->blkGeom.u4BlockSize;
}

KvResult LoadBlock(BlkZuzEvaroCtxTag *c, uint32_t k);

// The bitmap and table of the image, read from the card again when a change
// that did not finish (a lost answer, a writer that died) left them unknown.
inline KvResult KnownTables(BlkZuzEvaroCtxTag *c)
{
    return Type1CacheValid(c, KV_T1_VALID_TABLES) ? 0 : FatVolReloadTables(c);
}

inline uint32_t AreaBit(uint32_t area) { return area == 1 ? 1u : 2u; }
// The area's bitmap and table as the card holds them, read at most once in
// a hold of the slot: another program, one with an image of its own too,
// may have changed them since this process last held it. Blocks whose file
// may have changed stop counting as loaded, and all of them when the
// volume's stamp moved. Area 1's tables, with the header's marks, come with
// the first read of area 2's.
KvResult FreshArea(BlkZuzEvaroCtxTag *c, uint32_t area);
// What a read serves from the image when the calling thread's reads build a
// change of this hold (SlotReadForChange): the area's tables, with the
// volume's stamp, are read in the hold first, so that nothing kept from
// before another program's change is served. The change reads them anyway:
// reading them first costs no card command.
inline KvResult ProvenForChange(BlkZuzEvaroCtxTag *c, uint32_t area)
{
    return SlotReadMarkedForChange() != kSlotReadsNone ? FreshArea(c, area) : 0;
}
// The current file after FreshArea of its area: its first block and entry,
// KV_ERR_T1_NOT_FOUND when the card holds another file (or none) there now.
KvResult FreshCurrent(BlkZuzEvaroCtxTag *c, uint32_t *first, BlkFatFileEntryTag *entry);
// The first block of file id in the area by the image's tables, made
// current: 0, KV_ERR_T1_NOT_FOUND when every file of the area was read and
// none is it, else the answer of a first block that could not be read.
KvResult FindInArea(BlkZuzEvaroCtxTag *c, uint32_t area, uint16_t id, uint32_t *first);
// The header's marks (the cursors and the stamp) and its tables from the
// certificate table to the bitmap: the certificate table, the
// certificate-date and key-slot areas. They are read with the block tables
// of area 1, from the marks on.
constexpr uint32_t kMarksAt = offsetof(BlkFatVolHeaderTag, au1Cursors);
constexpr uint32_t kMarksLen = offsetof(BlkFatVolHeaderTag, u2Magic) - kMarksAt;
constexpr uint32_t kCursors = sizeof(BlkFatVolHeaderTag::au1Cursors) / 2;
static_assert(kCursors == KV_T1_TURNS, "a cursor for each kind given in turn");
constexpr uint32_t kHeadTablesAt = offsetof(BlkFatVolHeaderTag, blkCerts);
constexpr uint32_t kHeadTablesLen = KV_T1_BITMAP_AT - kHeadTablesAt;
constexpr uint32_t kKeptHeadLen = KV_T1_BITMAP_AT - kMarksAt;
// After a read of the areas' tables from the card (head: what was read of
// the header from the marks on with area 1, or NULL): takes the marks and
// the header's tables, drops every block and copy the image keeps when the
// card's stamp is not the image's, and the copies made from the header's
// tables or files of area 1 when those changed.
void TookCardTables(BlkZuzEvaroCtxTag *c, const uint8_t *head, bool areaOneChanged);
// The header's marks in the image, just read from the card with it.
void TookMarks(BlkZuzEvaroCtxTag *c);
// Before the first card command of a change in a hold (area 1's tables read
// in it): writes a new stamp, with the cursors the change moved; later in
// the hold, only cursors moved since.
KvResult BeginChange(BlkZuzEvaroCtxTag *c);
// Writes the block table's entries of blocks lo to hi, one area's, from
// table (a working copy built on the image's) and takes them into the
// image. The area's tables were read in this hold, so the entries of the
// blocks between the change's that it sends are the card's.
KvResult WriteEntries(BlkZuzEvaroCtxTag *c, const uint8_t *table, uint32_t lo, uint32_t hi);
// Writes the bitmap and its backup where they differ from the card's in one
// card command (they follow each other on the card), so that the change
// they make happens whole or not at all; in two when one command cannot
// carry them (FatVolWriteBitmap). Either sends the bits of an area whose
// tables this hold did not read as this hold read them from the card.
KvResult SwitchBitmap(BlkZuzEvaroCtxTag *c, const uint8_t *bitmap);
// Overwrites the blocks with zeros, runs of consecutive ones at most 1024
// bytes per write.
KvResult ZeroBlocks(BlkZuzEvaroCtxTag *c, uint32_t area, const uint16_t *blocks, uint32_t n);

// The bitmap and table copies a change works on.
struct Working {
    uint8_t *bitmap = nullptr;
    uint8_t *table = nullptr;
    explicit Working(const BlkZuzEvaroCtxTag *c)
    {
        if (KvMemAlloc((void **)&bitmap, nullptr, c->blkGeom.u4BitmapLen) != 0 ||
            KvMemAlloc((void **)&table, nullptr, c->blkGeom.u4TableLen) != 0)
            return;
        memcpy(bitmap, c->pu1Bitmap, c->blkGeom.u4BitmapLen);
        memcpy(table, c->pu1Table, c->blkGeom.u4TableLen);
    }
    ~Working()
    {
        if (bitmap)
            KvMemFree((void **)&bitmap);
        if (table)
            KvMemFree((void **)&table);
    }
    Working(const Working &) = delete;
    Working &operator=(const Working &) = delete;
    bool Ok() const { return bitmap && table; }
};

// The bit of a container key's object file id in the context's key files
// made (kinds 5-7, key spec 1 or 2, container index below 8); 0 for any
// other id, which no container record counts.
inline uint64_t KeyFileBit(uint16_t id)
{
    const uint32_t kind = id >> 12, spec = (id >> 8) & 0xF, index = id & 0xFF;
    if (kind < 5 || kind > 7 || spec < 1 || spec > 2 || index >= 8)
        return 0;
    return uint64_t(1) << ((kind - 5) * 16 + (spec - 1) * 8 + index);
}

// ---- Maker notes and blocks of no file (fat_volume_stray.cpp) ----
// An object file made for content written next carries the unfinished sign
// in its entry (a byte no content reaches) and its maker's note where the
// content goes: the note's mark, the maker's process-id namespace, process
// id and start stamp, then whether the maker writes the content within the
// hold that made the file. The first block's last write, the content's,
// clears both. The note is laid out as before the sign existed, so readers
// that know the note alone judge it as they did.
constexpr uint32_t kNoteLen = 15;
constexpr uint8_t kUnfinished = 0xA7;
// Sets the unfinished sign in the entry of a new object file's first block
// image and writes this process's maker note after it (the block size
// leaves room for it).
void PutMakerNote(uint8_t *firstBlock, bool withinHold);
// Whether loaded first block k holds this process's maker note.
bool UnwrittenByMe(BlkZuzEvaroCtxTag *c, uint32_t k);
// Whether loaded first block k holds the note of a create written within
// the hold that made it.
bool MadeWithinHold(BlkZuzEvaroCtxTag *c, uint32_t k);
// Whether the file of first block k, as the card holds it now, is one this
// process may see (not an object file still being made by another, nor one
// it gave up); the block is read from the card again when the image says
// it is unfinished, as the writes that finish an object change no table.
KvResult SeenNow(BlkZuzEvaroCtxTag *c, uint32_t k, bool *seen);
// Clears in bitmap (a working copy) the area's blocks that the card marks
// in use and no file reaches: blocks of no well-formed entry's chain, object
// files whose maker will not write them, and key objects no container record
// counts. The tables are fresh.
KvResult DropStrays(BlkZuzEvaroCtxTag *c, uint32_t area, uint8_t *bitmap);

} // namespace t1vol
