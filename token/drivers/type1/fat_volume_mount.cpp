// Mounting the type-1 volume: the header checks, the layout of its image in
// the shared cache, the header and table reads and the views of a process.
#include "fat_volume_internal.h"
#include "kv_build_settings.h"

#include <string.h>

namespace {

constexpr uint32_t kFileLimit = 0x10000; // card file offsets are 16-bit
constexpr uint32_t kMaxKeySlots = 32;
constexpr uint32_t kMaxCertSlots = 8;
constexpr uint32_t kMaxUnits = 32;
constexpr uint32_t kNoVolumeExtra = 23928;
constexpr uint32_t kNoVolumeRound = 16384;

uint32_t PubKeySlots(uint32_t keySlots) { return keySlots > 16 ? keySlots : 16; }

// Marks every block of the chain from first (by the given tables) not loaded.
void ForgetChain(BlkZuzEvaroCtxTag *c, const uint8_t *bitmap, const uint8_t *table, uint32_t area,
                 uint32_t first)
{
    const uint32_t limit = t1vol::AreaEnd(c, area) - t1vol::AreaFirst(c, area);
    uint32_t k = first, steps = 0;
    do
        t1vol::SetBit(t1vol::Loaded(c), k, false);
    while (++steps < limit && t1vol::NextInFile(c, bitmap, table, area, k, &k));
}

// Whether a block of the chain from first (by the given tables) is in changed.
bool ChainTouches(const BlkZuzEvaroCtxTag *c, const uint8_t *bitmap, const uint8_t *table, uint32_t area,
                  uint32_t first, const uint8_t *changed)
{
    const uint32_t limit = t1vol::AreaEnd(c, area) - t1vol::AreaFirst(c, area);
    uint32_t k = first, steps = 0;
    do
        if (t1vol::Bit(changed, k))
            return true;
    while (++steps < limit && t1vol::NextInFile(c, bitmap, table, area, k, &k));
    return false;
}

// After the area's tables were read from the card over the kept ones (given
// as before): the blocks of every file, by the old tables or the new, that
// holds a block whose bitmap bit or entry changed stop counting as loaded.
// The turn bit makes a file made again in the same blocks such a change.
// Whether anything changed.
bool ForgetChanged(BlkZuzEvaroCtxTag *c, uint32_t area, const uint8_t *oldBitmap, const uint8_t *oldTable)
{
    using namespace t1vol;
    uint8_t changed[KV_T1_MAX_BLOCKS / 8] = {};
    bool any = false;
    for (uint32_t k = AreaFirst(c, area); k < AreaEnd(c, area); ++k) {
        if (Bit(oldBitmap, k) != Bit(c->pu1Bitmap, k) || Entry(oldTable, k) != Entry(c->pu1Table, k)) {
            SetBit(changed, k, true);
            SetBit(Loaded(c), k, false);
            any = true;
        }
    }
    if (!any)
        return false;
    for (uint32_t k = AreaFirst(c, area); k < AreaEnd(c, area); ++k) {
        if ((Entry(oldTable, k) & KV_T1_FIRST_BIT) && Bit(oldBitmap, k) &&
            ChainTouches(c, oldBitmap, oldTable, area, k, changed))
            ForgetChain(c, oldBitmap, oldTable, area, k);
        if ((Entry(c->pu1Table, k) & KV_T1_FIRST_BIT) && Bit(c->pu1Bitmap, k) &&
            ChainTouches(c, c->pu1Bitmap, c->pu1Table, area, k, changed))
            ForgetChain(c, c->pu1Bitmap, c->pu1Table, area, k);
    }
    return true;
}

// Reads the tables of the areas (both: all of bitmap, backup and table) from
// the card over the image, then forgets what changed in them. One read from
// the first bitmap byte of the areas to the end of their table entries (the
// backup bitmap between them comes along); with area 1, from the header's
// marks and tables before the bitmap on.
KvResult ReadTables(BlkZuzEvaroCtxTag *c, uint32_t areas)
{
    using namespace t1vol;
    const BlkT1VolGeomTag &g = c->blkGeom;
    const uint32_t all = 2 * g.u4BitmapLen + g.u4TableLen;
    const uint32_t low = areas & AreaBit(1) ? 1 : 2, high = areas & AreaBit(2) ? 2 : 1;
    const uint32_t from = areas == 3 ? 0 : AreaFirst(c, low) / 8;
    const uint32_t to = areas == 3 ? all : 2 * g.u4BitmapLen + 2 * AreaEnd(c, high);
    const uint32_t heads = areas & AreaBit(1) ? kKeptHeadLen : 0; // from is 0 then
    FatWipedBuffer before(all), read(heads + all);
    if (!before.data() || !read.data())
        return KV_ERR_NO_MEMORY;
    uint8_t *tables = read.data() + heads;
    memcpy(before.data(), c->pu1Bitmap, all);
    memcpy(tables, c->pu1Bitmap, all);
    KvResult rc = FatVolSelectEf(c, KV_TYPE1_PRIMARY_FILE_ID);
    if (rc == 0)
        rc = FatCmdReadBinary(c->u4SlotId, KV_T1_BITMAP_AT + from - heads, to - from + heads,
                              tables + from - heads);
    if (rc != 0)
        return rc;
    // Both bitmaps from the first byte read on, as the card holds them.
    memcpy(c->au1BitmapsRead + from, tables + from, 2 * g.u4BitmapLen - from);
    if (areas == 3) {
        memcpy(c->pu1Bitmap, tables, all);
    } else {
        // Only the area's own bits and entries: the other area's stay as
        // they were, to be compared when that area is read.
        const uint8_t *bitmap = tables, *backup = bitmap + g.u4BitmapLen;
        for (uint32_t k = AreaFirst(c, low); k < AreaEnd(c, low); ++k) {
            SetBit(c->pu1Bitmap, k, Bit(bitmap, k));
            SetBit(c->pu1Backup, k, Bit(backup, k));
        }
        const uint32_t at = 2 * g.u4BitmapLen + 2 * AreaFirst(c, low);
        memcpy(c->pu1Bitmap + at, tables + at, 2 * (AreaEnd(c, low) - AreaFirst(c, low)));
    }
    bool areaOneChanged = false;
    for (uint32_t area = 1; area <= 2; ++area)
        if ((areas & AreaBit(area)) &&
            ForgetChanged(c, area, before.data(), before.data() + 2 * g.u4BitmapLen))
            areaOneChanged |= area == 1;
    c->u4AreasReadInHold |= areas;
    TookCardTables(c, heads ? read.data() : nullptr, areaOneChanged);
    return 0;
}

} // namespace

bool FatVolGeometry(const uint8_t header[KV_T1_HEADER_SIZE], BlkT1VolGeomTag *geom)
{
    BlkFatVolHeaderTag h;
    memcpy(&h, header, sizeof(h));
    if (h.u2Magic != KV_T1_MAGIC)
        return false;
    uint32_t bs = h.u2BlockSize;
    if (bs < 32 || bs > 256 || (bs & (bs - 1)) != 0)
        return false;
    if (h.u4Area1Size % bs != 0 || h.u4Area2Size % bs != 0 || h.u4Area2Size > kFileLimit)
        return false;
    uint64_t n1 = h.u4Area1Size / bs, n2 = h.u4Area2Size / bs;
    if (n1 + n2 > KV_T1_MAX_BLOCKS)
        return false;
    if (h.u1BitmapLen < (n1 + n2 + 7) / 8 || h.u2TableLen != 2 * (n1 + n2))
        return false;
    if (KV_T1_BITMAP_AT + 2ull * h.u1BitmapLen + h.u2TableLen + h.u4Area1Size > kFileLimit)
        return false;
    const BlkFatCertTableTag &c = h.blkCerts;
    if (h.u1KeySlots > kMaxKeySlots || c.u1Slots > kMaxCertSlots || c.u1Units > kMaxUnits ||
        (uint32_t)c.u1Units * c.u2UnitSize > kFileLimit)
        return false;
    geom->u4BlockSize = bs;
    geom->u4Blocks1 = (uint32_t)n1;
    geom->u4Blocks2 = (uint32_t)n2;
    geom->u4BitmapLen = h.u1BitmapLen;
    geom->u4TableLen = h.u2TableLen;
    geom->u4Area1Size = h.u4Area1Size;
    geom->u4Area2Size = h.u4Area2Size;
    geom->u4KeySlots = h.u1KeySlots;
    geom->u4Units = c.u1Units;
    geom->u4UnitSize = c.u2UnitSize;
    return true;
}

void FatVolFillOffsets(const BlkT1VolGeomTag *g, BlkZuzEvaroCacheTag *head)
{
    head->u4HeaderAt = KV_T1_CACHE_HEADER_AT;
    head->u4BitmapAt = KV_T1_CACHE_TABLES_AT;
    head->u4BackupAt = head->u4BitmapAt + g->u4BitmapLen;
    head->u4TableAt = head->u4BackupAt + g->u4BitmapLen;
    head->u4Area1At = head->u4TableAt + g->u4TableLen;
    head->u4Area2At = head->u4Area1At + g->u4Area1Size;
    head->u4CertsAt = head->u4Area2At + g->u4Area2Size;
    head->u4PubKeysAt = head->u4CertsAt + g->u4Units * g->u4UnitSize;
    head->u4Blocks1 = g->u4Blocks1;
    head->u4Blocks2 = g->u4Blocks2;
}

uint32_t FatVolCacheSize(const uint8_t header[KV_T1_HEADER_SIZE], uint32_t devWord2)
{
    BlkT1VolGeomTag g;
    if (FatVolGeometry(header, &g)) {
        BlkZuzEvaroCacheTag head = {};
        FatVolFillOffsets(&g, &head);
        return head.u4PubKeysAt + KV_T1_PUBKEY_RECORD * PubKeySlots(g.u4KeySlots);
    }
    uint64_t rounded = ((uint64_t)devWord2 + kNoVolumeRound - 1) / kNoVolumeRound * kNoVolumeRound;
    uint64_t size = rounded + kNoVolumeExtra;
    return size > 0x7FFFFFFF ? 0x7FFFFFFF : (uint32_t)size;
}

bool FatVolCacheConsistent(const uint8_t *cache, uint32_t mapped)
{
    if (mapped < KV_T1_CACHE_TABLES_AT)
        return false;
    BlkZuzEvaroCacheTag head;
    memcpy(&head, cache, sizeof(head));
    if (head.u4Size > mapped || head.u4Size < KV_T1_CACHE_TABLES_AT)
        return false;
    BlkT1VolGeomTag g;
    BlkZuzEvaroCacheTag expect = {};
    bool volume = FatVolGeometry(cache + KV_T1_CACHE_HEADER_AT, &g);
    if (volume)
        FatVolFillOffsets(&g, &expect);
    if (memcmp(&head.u4HeaderAt, &expect.u4HeaderAt,
               offsetof(BlkZuzEvaroCacheTag, u4CurrentFile) - offsetof(BlkZuzEvaroCacheTag, u4HeaderAt)) != 0)
        return false;
    if (!volume)
        return (head.u4Flags & KV_T1_CACHE_MOUNTED) == 0;
    if ((uint64_t)head.u4PubKeysAt + KV_T1_PUBKEY_RECORD * PubKeySlots(g.u4KeySlots) > head.u4Size)
        return false;
    return head.u4CurrentFile <= g.u4Blocks1 + g.u4Blocks2;
}

KvResult FatVolReadHeader(uint32_t slot, uint8_t header[KV_T1_HEADER_SIZE], uint8_t head[KV_T1_CACHE_HEAD])
{
    memset(header, 0, KV_T1_HEADER_SIZE);
    memset(head, 0, KV_T1_CACHE_HEAD);
    BlkZuzEvaroCacheTag h = {};
    KvResult rc = FatCmdSelectFile(slot, KV_TYPE1_PRIMARY_FILE_ID);
    if (rc == 0)
        rc = FatCmdReadBinary(slot, 0, KV_T1_HEADER_SIZE, header);
    if (rc == 0) {
        h.u2SelectedEf = KV_TYPE1_PRIMARY_FILE_ID;
        BlkT1VolGeomTag g;
        // A header that fails the checks counts as no volume, so the token
        // can still be initialised again.
        if (FatVolGeometry(header, &g)) {
            h.u4Flags |= KV_T1_CACHE_MOUNTED;
            FatVolFillOffsets(&g, &h);
        }
    }
    h.u4SlotId = slot;
    h.u4TokenType = KV_T1_TOKEN_TYPE;
    memcpy(head, &h, sizeof(h));
    return rc;
}

KvResult FatVolDeriveViews(BlkZuzEvaroCtxTag *ctx)
{
    uint8_t *cache = ctx->pu1Cache;
    ctx->pu1Header = cache ? cache + KV_T1_CACHE_HEADER_AT : nullptr;
    ctx->pu1CertDates = ctx->pu1KeySlots = ctx->pu1Bitmap = ctx->pu1Backup = ctx->pu1Table = nullptr;
    ctx->pu1Area1 = ctx->pu1Area2 = ctx->pu1Certs = ctx->pu1PubKeys = nullptr;
    memset(&ctx->blkGeom, 0, sizeof(ctx->blkGeom));
    if (!cache || !FatVolCacheConsistent(cache, ctx->u4CacheMapped))
        return KV_ERR_T1_NOT_MOUNTED;
    BlkZuzEvaroCacheTag *head = ZuzEvaroCache(ctx);
    if (!(head->u4Flags & KV_T1_CACHE_MOUNTED))
        return KV_ERR_T1_NOT_MOUNTED;
    // The views follow the header image, checked against the head above; the
    // geometry kept here bounds every later walk and copy.
    FatVolGeometry(cache + KV_T1_CACHE_HEADER_AT, &ctx->blkGeom);
    ctx->pu1CertDates = cache + KV_T1_CACHE_DATES_AT;
    ctx->pu1KeySlots = cache + KV_T1_CACHE_KEY_SLOTS_AT;
    ctx->pu1Bitmap = cache + head->u4BitmapAt;
    ctx->pu1Backup = cache + head->u4BackupAt;
    ctx->pu1Table = cache + head->u4TableAt;
    ctx->pu1Area1 = cache + head->u4Area1At;
    ctx->pu1Area2 = cache + head->u4Area2At;
    ctx->pu1Certs = cache + head->u4CertsAt;
    ctx->pu1PubKeys = cache + head->u4PubKeysAt;
    return 0;
}

KvResult FatVolLoadTables(uint32_t slot, BlkZuzEvaroCtxTag *ctx, const uint8_t *header, const uint8_t *head)
{
    uint8_t *cache = ctx->pu1Cache;
    ctx->pu1Header = cache + KV_T1_CACHE_HEADER_AT;
    BlkT1VolGeomTag g = {};
    bool volume = FatVolGeometry(header, &g);
    uint32_t len = 256 + (volume ? 2 * g.u4BitmapLen + g.u4TableLen : 0);
    if (ctx->u4CacheMapped < KV_T1_CACHE_DATES_AT + len)
        return KV_ERR_T1_CACHE_SMALL;
    uint8_t *buffer = nullptr;
    if (KvMemAlloc((void **)&buffer, nullptr, len) != 0 || !buffer) {
        memcpy(cache, head, KV_T1_CACHE_HEAD);
        memcpy(cache + KV_T1_CACHE_HEADER_AT, header, KV_T1_HEADER_SIZE);
        return KV_ERR_NO_MEMORY;
    }
    (void)slot;
    KvResult rc = FatCmdReadBinary(ctx->u4SlotId, KV_T1_CERT_DATES_AT, len, buffer);
    if (rc == 0)
        memcpy(cache + KV_T1_CACHE_DATES_AT, buffer, len);
    memcpy(cache, head, KV_T1_CACHE_HEAD);
    memcpy(cache + KV_T1_CACHE_HEADER_AT, header, KV_T1_HEADER_SIZE);
    if (rc == 0 && FatVolDeriveViews(ctx) == 0) {
        Type1CacheMarkValid(ctx, KV_T1_VALID_TABLES, true);
        ctx->u4AreasReadInHold = t1vol::AreaBit(1) | t1vol::AreaBit(2);
        t1vol::TookMarks(ctx);
        memcpy(ctx->au1BitmapsRead, ctx->pu1Bitmap, 2 * ctx->blkGeom.u4BitmapLen);
    }
    KvMemFree((void **)&buffer);
    return rc;
}

KvResult FatVolReloadTables(BlkZuzEvaroCtxTag *ctx)
{
    // Bitmap, backup and table follow each other on the card and in the
    // image; a read that fails leaves them marked unknown.
    if (!ctx->pu1Bitmap)
        return KV_ERR_T1_NOT_MOUNTED;
    KvResult rc = ReadTables(ctx, 3);
    if (rc == 0)
        Type1CacheMarkValid(ctx, KV_T1_VALID_TABLES, true);
    return rc;
}

namespace t1vol {

KvResult FreshArea(BlkZuzEvaroCtxTag *c, uint32_t area)
{
    if (!Type1CacheValid(c, KV_T1_VALID_TABLES))
        return FatVolReloadTables(c);
    if (c->u4AreasReadInHold & AreaBit(area))
        return 0;
    // Area 1's with area 2's: a change of either sees the volume's stamp
    // (in one read: area 2's reaches over area 1's entries).
    return ReadTables(c, (AreaBit(area) | AreaBit(1)) & ~c->u4AreasReadInHold);
}

KvResult FreshCurrent(BlkZuzEvaroCtxTag *c, uint32_t *first, BlkFatFileEntryTag *entry)
{
    const uint32_t current = ZuzEvaroCache(c)->u4CurrentFile;
    if (current == 0 || current > Blocks(c))
        return KV_ERR_T1_NO_CURRENT;
    const uint32_t k = current - 1;
    KvResult rc = LoadBlock(c, k);
    BlkFatFileEntryTag before;
    if (rc != 0)
        return rc;
    if (!ReadEntry(c, k, &before))
        return KV_ERR_T1_CHAIN;
    // The file as the image has it: its entry and name.
    uint8_t kept[KV_T1_ENTRY_SIZE + KV_T1_MAX_NAME];
    memcpy(kept, Image(c, k), KV_T1_ENTRY_SIZE + before.u1NameLen);
    if ((rc = FreshArea(c, AreaOf(c, k))) != 0)
        return rc;
    // The card may hold another file there now (of another id or name), or
    // none.
    if (!(Entry(c->pu1Table, k) & KV_T1_FIRST_BIT) || !Bit(c->pu1Bitmap, k) || (rc = LoadBlock(c, k)) != 0 ||
        !ReadEntry(c, k, entry) || entry->u2Id != before.u2Id || entry->u4FirstBlock != k ||
        entry->u1NameLen != before.u1NameLen ||
        memcmp(Image(c, k) + KV_T1_ENTRY_SIZE, kept + KV_T1_ENTRY_SIZE, before.u1NameLen) != 0)
        return rc != 0 ? rc : KV_ERR_T1_NOT_FOUND;
    *first = k;
    return 0;
}

} // namespace t1vol

KvResult FatVolRebaseViews(uint32_t slot)
{
    BlkZuzEvaroCtxTag *ctx = nullptr;
    KvResult rc = Type1GetCtx(slot, &ctx);
    if (rc != 0 || !ctx->pu1Cache)
        return rc;
    // A head that no longer agrees with its header image is read again.
    if (FatVolDeriveViews(ctx) != 0 && !FatVolCacheConsistent(ctx->pu1Cache, ctx->u4CacheMapped))
        return FatVolRebuild(ctx);
    return 0;
}

KvResult FatVolSelectEf(BlkZuzEvaroCtxTag *ctx, uint16_t fileId)
{
    BlkZuzEvaroCacheTag *head = ZuzEvaroCache(ctx);
    if (head->u2SelectedEf == fileId && fileId != 0)
        return 0;
    KvResult rc = FatCmdSelectFile(ctx->u4SlotId, fileId);
    // A failed select leaves no file selected on the card.
    head->u2SelectedEf = rc == 0 ? fileId : 0;
    return rc;
}

void FatVolForgetSelection(BlkZuzEvaroCtxTag *ctx)
{
    if (ctx && ctx->pu1Cache)
        ZuzEvaroCache(ctx)->u2SelectedEf = 0;
}

void FatVolHoldStarts(BlkZuzEvaroCtxTag *ctx)
{
    FatVolForgetSelection(ctx);
    if (ctx) {
        ctx->u4AreasReadInHold = 0;
        ctx->u8KeyFilesMade = 0;
        FatForgetRemoval(ctx->u4SlotId);
    }
}
