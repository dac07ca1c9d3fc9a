// What a process keeps of the volume against what other programs change on
// the card, which they share with no process here: the header's tables
// (certificate table, certificate dates, key slots) taken with the block
// tables of area 1, the copies made from them dropped when another program
// changed them, and the generation of a file written in place, so that a
// program keeping an image of the file sees at its next table read that it
// changed.
//
// A file's own generation is bit 14 of the table entries after its first
// block's, a counter of one bit fewer than the file has blocks: it would come
// round to a value a program kept after a few writes. A file of fewer blocks
// than the container table (a single block has no generation at all) moves
// the container table's instead, the volume's generation, and a program that
// sees that one move drops every such file it keeps.
#include "fat_volume_internal.h"
#include "type1_store.h"

#include <string.h>

using namespace t1vol;

namespace {

// The blocks of the file from first in chain order, by the image's tables;
// 0 when the chain is broken or longer than the area.
uint32_t Chain(const BlkZuzEvaroCtxTag *c, uint32_t first, uint16_t *blocks)
{
    const uint32_t area = AreaOf(c, first), limit = AreaEnd(c, area) - AreaFirst(c, area);
    uint32_t n = 0;
    for (uint32_t k = first, next = 0;; k = next) {
        if (n == limit)
            return 0;
        blocks[n++] = uint16_t(k);
        if (!NextInFile(c, c->pu1Bitmap, c->pu1Table, area, k, &next))
            return (Entry(c->pu1Table, k) & KV_T1_LAST_BLOCK) == KV_T1_LAST_BLOCK ? n : 0;
    }
}

bool Generation(const uint8_t *table, uint32_t k) { return (Entry(table, k) & kTurnBit) != 0; }

// Files of fewer blocks than a full container table move the volume's
// generation.
uint32_t SmallFileBlocks(const BlkZuzEvaroCtxTag *c)
{
    const uint32_t bs = c->blkGeom.u4BlockSize;
    return (KV_T1_ENTRY_SIZE + KV_T1_MAX_CNTS * KV_T1_CNT_SIZE + bs - 1) / bs;
}

// Whether the file of first block k has fewer blocks than limit by the
// image's tables (a broken chain counts as small).
bool FewerBlocks(const BlkZuzEvaroCtxTag *c, uint32_t k, uint32_t limit)
{
    const uint32_t area = AreaOf(c, k);
    for (uint32_t n = 1, next = 0; n < limit; ++n, k = next)
        if (!NextInFile(c, c->pu1Bitmap, c->pu1Table, area, k, &next))
            return true;
    return false;
}

// Drops from the image every file of either area with fewer blocks than a
// full container table, as the image's tables give them: their writes in
// place move the volume's generation, which moved.
void DropSmallFiles(BlkZuzEvaroCtxTag *c)
{
    const uint32_t limit = SmallFileBlocks(c);
    for (uint32_t k = 0; k < Blocks(c); ++k) {
        if (!(Entry(c->pu1Table, k) & KV_T1_FIRST_BIT) || !Bit(c->pu1Bitmap, k) || !FewerBlocks(c, k, limit))
            continue;
        const uint32_t area = AreaOf(c, k);
        uint32_t b = k, next = 0;
        for (uint32_t n = 0; n < limit; ++n, b = next) {
            SetBit(Loaded(c), b, false);
            if (!NextInFile(c, c->pu1Bitmap, c->pu1Table, area, b, &next))
                break;
        }
    }
}

// The container table's first block, looked for among the first blocks of
// area 1, or -1; the current file stays.
int64_t GenerationFile(BlkZuzEvaroCtxTag *c)
{
    BlkZuzEvaroCacheTag *head = ZuzEvaroCache(c);
    const uint32_t current = head->u4CurrentFile;
    const int64_t k = SearchArea(c, 1, KV_T1_TABLE_FILE);
    head->u4CurrentFile = current;
    return k;
}

} // namespace

namespace t1vol {

int64_t KeptGenerationFile(BlkZuzEvaroCtxTag *c)
{
    for (uint32_t k = 0; k < c->blkGeom.u4Blocks1; ++k) {
        BlkFatFileEntryTag e;
        if ((Entry(c->pu1Table, k) & KV_T1_FIRST_BIT) && Bit(c->pu1Bitmap, k) && Bit(Loaded(c), k) &&
            ReadEntry(c, k, &e) && e.u2Id == KV_T1_TABLE_FILE && e.u4FirstBlock == k && e.u1Mark == 0x5A)
            return k;
    }
    return -1;
}

void TookCardTables(BlkZuzEvaroCtxTag *c, uint32_t freshAreas, const uint8_t *heads, bool areaOneChanged,
                    int64_t generationFile)
{
    for (uint32_t area = 1; area <= 2; ++area)
        if (freshAreas & AreaBit(area))
            for (uint32_t k = AreaFirst(c, area); k < AreaEnd(c, area); ++k)
                SetBit(c->au1GenerationsRead, k, Generation(c->pu1Table, k));
    bool headsChanged = false;
    if (heads) {
        // The certificate table ends the header image; the certificate-date
        // and key-slot areas follow it in the cache as on the card.
        uint8_t *kept = c->pu1Header + kHeadTablesAt;
        headsChanged = memcmp(kept, heads, kHeadTablesLen) != 0;
        if (headsChanged)
            memcpy(kept, heads, kHeadTablesLen);
    }
    if (!areaOneChanged && !headsChanged)
        return;
    // The volume's generation moved when the container table's chain is no
    // longer the one kept (or it was not in the image to be told).
    if (areaOneChanged && (generationFile < 0 || !Bit(Loaded(c), uint32_t(generationFile))))
        DropSmallFiles(c);
    // Another program changed files of area 1 or the header's tables: the
    // token record, the container table, certificates and public keys kept
    // from them are read again when next needed (the first two from blocks
    // still in the image when their files did not change).
    uint32_t copies = KV_T1_VALID_TOKEN_RECORD | KV_T1_VALID_CONTAINERS;
    for (uint32_t n = 0; n < 16; ++n)
        copies |= KV_T1_VALID_PUBKEY(n);
    Type1CacheMarkValid(c, copies, false);
    ZuzEvaroCache(c)->u4CertsPresent = 0;
}

KvResult AdvanceGeneration(BlkZuzEvaroCtxTag *c, uint32_t first)
{
    uint16_t blocks[KV_T1_MAX_BLOCKS];
    uint32_t n = Chain(c, first, blocks);
    // A broken chain that may still carry the write (a cycle behind the
    // range) has no generation.
    if (n == 0)
        return 0;
    if (n < SmallFileBlocks(c)) {
        // A file made in this hold is new to every other program already.
        if (Generation(c->pu1Table, first) != Bit(c->au1GenerationsRead, first))
            return 0;
        // The volume's generation instead, from the card's tables of area 1
        // of this hold. A volume without a container table of two blocks or
        // more has none, and a file then moves its own if it has one.
        KvResult rc = FreshArea(c, 1);
        if (rc != 0)
            return rc;
        uint16_t volume[KV_T1_MAX_BLOCKS];
        const int64_t k = GenerationFile(c);
        const uint32_t m = k < 0 ? 0 : Chain(c, uint32_t(k), volume);
        if (m >= 2) {
            memcpy(blocks, volume, m * sizeof(volume[0]));
            n = m;
        }
    }
    // The generation is bit 14 of the entries after the first block's, whose
    // bit turns only when a file is made there: a write never turns it back
    // for a program that kept the file made there before.
    if (n < 2)
        return 0;
    // Once in a hold: a file whose generation is no longer the one this
    // hold read was made in it or was written in place in it already.
    uint32_t ones = 0, lowest = n;
    for (uint32_t i = 0; i < n; ++i) {
        const bool bit = Generation(c->pu1Table, blocks[i]);
        if (bit != Bit(c->au1GenerationsRead, blocks[i]))
            return 0;
        if (i > 0 && bit && ones++ == 0)
            lowest = i;
    }
    // The next value in Gray order changes one bit, so one table entry of
    // two bytes is written: the first bit after an even number of ones,
    // else the bit after the lowest one (the last bit wraps around).
    const uint32_t at = ones % 2 == 0 ? 1 : lowest + 1 < n ? lowest + 1 : lowest;
    const uint32_t k = blocks[at];
    uint8_t entry[2];
    Put16(entry, Entry(c->pu1Table, k) ^ kTurnBit);
    // As any table write: unknown until the card has answered.
    Type1CacheMarkValid(c, KV_T1_VALID_TABLES, false);
    KvResult rc = FatVolSelectEf(c, KV_TYPE1_PRIMARY_FILE_ID);
    if (rc == 0)
        rc = FatCmdUpdateBinary(c->u4SlotId, entry, TableAt(c) + 2 * k, 2);
    if (rc != 0)
        return rc;
    memcpy(c->pu1Table + 2 * k, entry, 2);
    Type1CacheMarkValid(c, KV_T1_VALID_TABLES, true);
    return 0;
}

} // namespace t1vol
