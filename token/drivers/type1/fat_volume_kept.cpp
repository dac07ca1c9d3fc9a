// What a process keeps of the volume against what other programs change on
// the card, which they share with no process here: the header's tables
// (certificate table, certificate dates, key slots) taken with the block
// tables of area 1, the copies made from them dropped when another program
// changed them, and the generation of a file written in place, so that a
// program keeping an image of the file sees at its next table read that it
// changed.
#include "fat_volume_internal.h"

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

} // namespace

namespace t1vol {

void TookCardTables(BlkZuzEvaroCtxTag *c, uint32_t freshAreas, const uint8_t *heads, bool areaOneChanged)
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
    const uint32_t n = Chain(c, first, blocks);
    // The generation is bit 14 of the entries after the first block's, whose
    // bit turns only when a file is made there: a write never turns it back
    // for a program that kept the file made there before. A file of one
    // block, or a broken chain that may still carry the write (a cycle
    // behind the range), has none.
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

KvResult FatVolAdvanceGeneration(BlkZuzEvaroCtxTag *ctx)
{
    uint32_t first = 0;
    BlkFatFileEntryTag entry;
    KvResult rc = FreshCurrent(ctx, &first, &entry);
    return rc != 0 ? rc : AdvanceGeneration(ctx, first);
}
