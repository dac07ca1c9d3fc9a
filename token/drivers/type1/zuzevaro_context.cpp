// The type-1 driver context of a slot, the token's shared cache (owner-only,
// one per token and user), the mount at open, the change counters and the
// id rules the operations share.
#include "fat_volume_internal.h"
#include "type1_profile.h"
#include "type1_skeys.h"

#include <stdio.h>
#include <string.h>
#include <unistd.h>

namespace {

// Opens and closes the type-1 driver context of a slot and gives the other operations checked
// access to it. ZuzEvaroOpen drops the old context, reads the device data, then maps the shared
// cache, whose name and size come from that data. A cache that still holds is taken over as it is;
// otherwise its image is loaded from the card. Later calls reach the context through Type1GetCtx,
// or through Type1GetMountedCtx when they need the volume. The context belongs to the slot's
// property, while the image, its flags and the change counters lie in the shared memory.
constexpr uint32_t kCacheNameSize = 600;
constexpr uint32_t kSerialRoom = 32;
constexpr uint32_t kIdentRoom = 64;

// Returns the block stored in the slot's property itself, not a copy, so writes through the
// pointer last until the property is replaced. The size goes in as the room for a pointer and
// comes back as the length of the block, which is why it is then compared with the context's size.
BlkZuzEvaroCtxTag *PeekCtx(uint32_t slot)
{
    uint8_t *p = nullptr;
    uint32_t size = sizeof(p);
    if (DevSlotGetProp(slot, KV_T1_PROP_CONTEXT, &p, &size) != 0 || !p || size < sizeof(BlkZuzEvaroCtxTag))
        return nullptr;
    return reinterpret_cast<BlkZuzEvaroCtxTag *>(p);
}

// Every select of a card file goes through the volume's selection word, so
// that no process skips a select the card needs.
KvResult SelectViaVolume(uint32_t slot, uint16_t fileId)
{
    BlkZuzEvaroCtxTag *ctx = PeekCtx(slot);
    if (ctx && ctx->pu1Cache)
        return FatVolSelectEf(ctx, fileId);
    // Taken while no cache is attached, as during FillDevice, when there is no shared selection
    // word to keep.
    return FatCmdSelectFile(slot, fileId);
}

void Reverse32(uint8_t *p)
{
    uint8_t t = p[0];
    p[0] = p[3];
    p[3] = t;
    t = p[1];
    p[1] = p[2];
    p[2] = t;
}

KvResult FillDevice(uint32_t slot, BlkZuzEvaroCtxTag *ctx)
{
    KvResult rc = FatCmdReadAttr(slot, 0x0201, &ctx->u2Attr0201);
    uint8_t words[KV_T1_DEV_WORDS_LEN];
    if (rc != 0 || (rc = FatCmdGetDevWords(slot, words)) != 0)
        return rc;
    memcpy(ctx->au4DevWords, words, sizeof(words));
    if (ctx->u4CustomerCode == 0) {
        ProductProfile *profile = nullptr;
        if ((rc = Type1Profile(&profile)) != 0)
            return rc;
        if (!profile)
            return KV_ERR_INVALID_DATA;
        ctx->u4CustomerCode = profile->u4ProductCode;
    }
    ctx->u4SlotId = slot;
    uint32_t len = kSerialRoom;
    if ((rc = FatCmdGetSerialNo(slot, ctx->au1Serial, &len)) != 0)
        return rc;
    ctx->u4SerialLen = len;
    // The token may give up to 64 bytes; the context keeps the first 32, as
    // the device-information cache does.
    uint8_t ident[kIdentRoom];
    len = sizeof(ident);
    if ((rc = FatCmdReadDevIdent(slot, ident, &len)) != 0)
        return rc;
    // An answer of 64 bytes is stored as 32, one of 20 as 20, and u4IdentLen gives the stored
    // length, not the card's.
    ctx->u4IdentLen = len < sizeof(ctx->au1Ident) ? len : (uint32_t)sizeof(ctx->au1Ident);
    memcpy(ctx->au1Ident, ident, ctx->u4IdentLen);
    // The flag is the top bit of the eighth byte: 0x80 gives 1, 0x7F gives 0.
    ctx->u4CapFlag = (words[7] >> 7) & 1;

    PFN_T1QueryAttr query = Type1Hook<PFN_T1QueryAttr>(4);
    if (!query)
        return KV_ERR_INVALID_DATA;
    uint8_t block[128] = {0};
    if ((rc = query(slot, block, sizeof(block))) != 0)
        return rc;
    // Two four-byte fields, at bytes 15 to 18 and 26 to 29, are turned in place before
    // FatFillDrvAttr takes the block.
    Reverse32(block + 15);
    Reverse32(block + 26);
    void *record = nullptr;
    if ((rc = FatFillDrvAttr(slot, block)) != 0 || (rc = SlotGetDrvAttr(slot, &record)) != 0)
        return rc;
    ctx->u4DevByte = block[5];
    return 0;
}

KvResult Attach(BlkZuzEvaroCtxTag *ctx, BlkShareMemTag *mem)
{
    void *data = nullptr;
    uint32_t size = 0;
    KvResult rc = KvShareMemGetData(mem, &data);
    if (rc == 0)
        rc = KvShareMemGetSize(mem, &size);
    if (rc != 0)
        return rc;
    // The handle is stored before the size is judged, so that a block found too small is still
    // closed by Detach when the failed open releases the context.
    ctx->pCacheHandle = mem;
    ctx->pu1Cache = static_cast<uint8_t *>(data);
    ctx->u4CacheMapped = size;
    return size < KV_T1_CACHE_HEAD + KV_T1_HEADER_SIZE ? KV_ERR_T1_CACHE_SMALL : 0;
}

void Detach(BlkZuzEvaroCtxTag *ctx)
{
    if (ctx->pCacheHandle)
        KvShareMemClose(ctx->pCacheHandle);
    ctx->pCacheHandle = nullptr;
    ctx->pu1Cache = nullptr;
    ctx->u4CacheMapped = 0;
    // Runs after pu1Cache is cleared, so that the views are derived from the absent mapping and
    // not from the closed one.
    FatVolDeriveViews(ctx);
}

KvResult Mount(uint32_t slot, BlkZuzEvaroCtxTag *ctx)
{
    char name[kCacheNameSize], stem[kCacheNameSize];
    KvResult rc = Type1CacheName(ctx->au1Serial, ctx->u4SerialLen, name, sizeof(name));
    if (rc != 0 ||
        (rc = DrvCacheName(KV_T1_TOKEN_TYPE, ctx->au1Serial, ctx->u4SerialLen, stem, sizeof(stem))) != 0)
        return rc;
    // The stem with its underscore is the cache name without the user id, which is what the search
    // for other users' caches needs. The underscore fits: Type1CacheName has already put it and at
    // least one digit into a buffer of the same size.
    strncat(stem, "_", sizeof(stem) - strlen(stem) - 1);

    uint8_t header[KV_T1_HEADER_SIZE], head[KV_T1_CACHE_HEAD];
    const uint32_t devWord2 = ctx->au4DevWords[3];
    BlkShareMemTag *mem = nullptr;
    // Size 0 asks for an existing cache only; KV_ERR_NO_OBJECT leads to the creation below, once
    // the header has told the size.
    rc = KvShareMemOpenPrivate(name, 0, &mem);
    if (rc == KV_ERR_NO_OBJECT) {
        // Two images of one volume, each unaware of the other's writes, would
        // corrupt it: another user's live cache of this token refuses it.
        uint32_t held = 0;
        if ((rc = KvShareMemHeldByOtherUser(stem, &held)) != 0)
            return rc;
        if (held)
            return KV_ERR_NOT_OWNER;
        if ((rc = FatVolReadHeader(slot, header, head)) != 0)
            return rc;
        uint32_t size = FatVolCacheSize(header, devWord2);
        if ((rc = KvShareMemOpenPrivate(name, size, &mem)) != 0)
            return rc;
        if ((rc = Attach(ctx, mem)) != 0)
            return rc;
        if (ctx->u4CacheMapped < size)
            return KV_ERR_T1_CACHE_SMALL;
        memcpy(head, &size, sizeof(size));
    } else if (rc != 0) {
        return rc;
    } else {
        if ((rc = Attach(ctx, mem)) != 0)
            return rc;
        BlkZuzEvaroCacheTag *cache = ZuzEvaroCache(ctx);
        // All four conditions must hold before the image is used without reading the card. Even
        // then the views are derived anew, because they are pointers into this process's own
        // mapping.
        if (cache->u4TokenType == KV_T1_TOKEN_TYPE && cache->u4SlotId == slot &&
            DrvStampFresh(cache->u8Stamp) && FatVolCacheConsistent(ctx->pu1Cache, ctx->u4CacheMapped)) {
            FatVolDeriveViews(ctx);
            return 0;
        }
        // Stale, filled for another slot or inconsistent: rebuilt from the card.
        return FatVolRebuild(ctx);
    }
    // The flag is set in the local head, which FatVolLoadTables receives along with the header.
    BlkZuzEvaroCacheTag *h = reinterpret_cast<BlkZuzEvaroCacheTag *>(head);
    if (ctx->au4DevWords[4] == 4)
        h->u4Flags |= KV_T1_CACHE_KIND4;
    return FatVolLoadTables(slot, ctx, header, head);
}

} // namespace

// Loads the image again into the mapping the context already has. The mapping does not grow here,
// so a volume that needs more room is refused. After a failure Type1GetMountedCtx answers
// KV_ERR_T1_NOT_MOUNTED, since the mounted flag was cleared first.
KvResult FatVolRebuild(BlkZuzEvaroCtxTag *ctx)
{
    if (!ctx || !ctx->pu1Cache || ctx->u4CacheMapped < KV_T1_CACHE_HEAD + KV_T1_HEADER_SIZE)
        return KV_ERR_T1_NOT_MOUNTED;
    // Unmounted until the new image is complete; a failure leaves it so.
    ZuzEvaroCache(ctx)->u4Flags &= ~KV_T1_CACHE_MOUNTED;
    FatVolDeriveViews(ctx);
    // The header read selects on its own: until it succeeds the card's
    // selection is unknown to every process.
    ZuzEvaroCache(ctx)->u2SelectedEf = 0;
    uint8_t header[KV_T1_HEADER_SIZE], head[KV_T1_CACHE_HEAD];
    KvResult rc = FatVolReadHeader(ctx->u4SlotId, header, head);
    if (rc != 0)
        return rc;
    uint32_t size = FatVolCacheSize(header, ctx->au4DevWords[3]);
    if (size > ctx->u4CacheMapped)
        return KV_ERR_T1_CACHE_SMALL;
    memcpy(head, &size, sizeof(size));
    // The stamp, the last process and the change counters survive.
    memcpy(head + 16, ctx->pu1Cache + 16, 48);
    BlkZuzEvaroCacheTag *h = reinterpret_cast<BlkZuzEvaroCacheTag *>(head);
    if (ctx->au4DevWords[4] == 4)
        h->u4Flags |= KV_T1_CACHE_KIND4;
    return FatVolLoadTables(ctx->u4SlotId, ctx, header, head);
}

KvResult Type1CacheName(const uint8_t *serial, uint32_t serialLen, char *name, uint32_t nameSize)
{
    KvResult rc = DrvCacheName(KV_T1_TOKEN_TYPE, serial, serialLen, name, nameSize);
    if (rc != 0)
        return rc;
    size_t used = strlen(name);
    int n = snprintf(name + used, nameSize - used, "_%u", (unsigned)getuid());
    // snprintf returns the length it needed without the terminator: "_1000" needs 5, so 5 bytes of
    // room are too few and 6 are enough.
    return n < 0 || (size_t)n >= nameSize - used ? KV_ERR_BUFFER_TOO_SMALL : 0;
}

void ZuzEvaroRelease(uint32_t slot)
{
    BlkZuzEvaroCtxTag *ctx = PeekCtx(slot);
    if (!ctx)
        return;
    Detach(ctx);
    Type1SKeyReleaseAll(ctx);
    // The context lies in the property's own block, so it must be cleared before the property is
    // dropped; afterwards the pointer is dead. With no context the release does nothing and may be
    // repeated.
    KvMemSafeClear(ctx, sizeof(*ctx));
    DevSlotSetProp(slot, KV_T1_PROP_CONTEXT, nullptr, 0);
}

KvResult ZuzEvaroOpen(uint32_t slot)
{
    ZuzEvaroRelease(slot);
    FatForgetRemoval(slot);
    // A null source with a size reserves the block, which PeekCtx then finds and the steps below
    // fill in place.
    KvResult rc = DevSlotSetProp(slot, KV_T1_PROP_CONTEXT, nullptr, sizeof(BlkZuzEvaroCtxTag));
    BlkZuzEvaroCtxTag *ctx = rc == 0 ? PeekCtx(slot) : nullptr;
    if (!ctx)
        return rc ? rc : KV_ERR_NO_MEMORY;
    FatSetSelectFunction(SelectViaVolume);
    // FillDevice must come first: Mount takes the serial number for the name and the device words
    // for the cache size.
    if ((rc = FillDevice(slot, ctx)) != 0 || (rc = Mount(slot, ctx)) != 0) {
        ZuzEvaroRelease(slot);
        return rc;
    }
    BlkZuzEvaroCacheTag *cache = ZuzEvaroCache(ctx);
    ctx->pu1Header = ctx->pu1Cache + KV_T1_CACHE_HEADER_AT;
    // Without a table the open still succeeds, but only Type1GetCtx will hand out the context.
    if (!ctx->pu1Table)
        cache->u4Flags &= ~KV_T1_CACHE_MOUNTED;
    // The context keeps the counters as they stood at open; Type1PublishChange raises the shared
    // ones, not this copy.
    memcpy(ctx->au4Counters, ctx->pu1Cache + offsetof(BlkZuzEvaroCacheTag, u4Count10),
           sizeof(ctx->au4Counters));
    DrvStampTouch(reinterpret_cast<uint64_t *>(ctx->pu1Cache + offsetof(BlkZuzEvaroCacheTag, u8Stamp)),
                  reinterpret_cast<uint64_t *>(ctx->pu1Cache + offsetof(BlkZuzEvaroCacheTag, u8Process)));
    return 0;
}

KvResult Type1GetCtx(uint32_t slot, BlkZuzEvaroCtxTag **out)
{
    uint8_t *p = nullptr;
    uint32_t size = sizeof(p);
    KvResult rc = DevSlotGetProp(slot, KV_T1_PROP_CONTEXT, &p, &size);
    if (rc != 0)
        return rc;
    if (!p || size < sizeof(BlkZuzEvaroCtxTag))
        return KV_ERR_T1_NOT_MOUNTED;
    BlkZuzEvaroCtxTag *ctx = reinterpret_cast<BlkZuzEvaroCtxTag *>(p);
    // Zero counts as not yet read, so a card whose attribute is 0 is asked again at each call.
    if (ctx->u2Attr0201 == 0 && (rc = FatCmdReadAttr(slot, 0x0201, &ctx->u2Attr0201)) != 0)
        return rc;
    *out = ctx;
    return 0;
}

KvResult Type1GetMountedCtx(uint32_t slot, BlkZuzEvaroCtxTag **out)
{
    BlkZuzEvaroCtxTag *ctx = nullptr;
    KvResult rc = Type1GetCtx(slot, &ctx);
    if (rc != 0)
        return rc;
    // A token that went in this hold: the volume's image would answer in the
    // card's place (a file that exists, one not found).
    if ((rc = FatRemovalAnswered(slot)) != 0)
        return rc;
    if (!ctx->pu1Cache || !ctx->pu1Table || !(ZuzEvaroCache(ctx)->u4Flags & KV_T1_CACHE_MOUNTED))
        return KV_ERR_T1_NOT_MOUNTED;
    *out = ctx;
    return 0;
}

// Raises the counter of each listed flag that is set, and the total once for each: 0x18 adds one
// to u4Count08 and u4Count10 and two to u4CountTotal. Other bits are ignored. The context must
// have its cache attached, as nothing checks it here.
void Type1PublishChange(BlkZuzEvaroCtxTag *ctx, uint32_t flags)
{
    BlkZuzEvaroCacheTag *c = ZuzEvaroCache(ctx);
    const struct {
        uint32_t flag;
        size_t at;
    } order[] = {
        {0x200, offsetof(BlkZuzEvaroCacheTag, u4Count200)}, {0x08, offsetof(BlkZuzEvaroCacheTag, u4Count08)},
        {0x10, offsetof(BlkZuzEvaroCacheTag, u4Count10)},   {0x20, offsetof(BlkZuzEvaroCacheTag, u4Count20)},
        {0x400, offsetof(BlkZuzEvaroCacheTag, u4Count400)},
    };
    uint8_t *base = reinterpret_cast<uint8_t *>(c);
    for (const auto &o : order) {
        if (!(flags & o.flag))
            continue;
        uint32_t v;
        memcpy(&v, base + o.at, 4);
        ++v;
        memcpy(base + o.at, &v, 4);
        c->u4CountTotal = c->u4CountTotal + 1;
    }
}

KvResult Type1CheckAppId(uint32_t app, KvResult failCode) { return app == 0 || app == 255 ? 0 : failCode; }

KvResult Type1CheckFileId(const BlkZuzEvaroCtxTag *ctx, uint32_t fileId, KvResult failCode, uint32_t *area,
                          uint16_t *cardId)
{
    // Bit 31 picks the area and the low 16 bits are the card's id; a bit set between them is
    // refused. So 0x80003001 gives area 2 and id 0x3001, while 0x3001 alone gives area 1.
    if (fileId & 0x7FFF0000u)
        return failCode;
    uint16_t id = (uint16_t)fileId;
    bool ok = id != 0 && (id <= 0x1FFF || (id >= 0x3000 && id <= 0x4FFF) || (id >= 0x8000 && id <= 0xEFFF));
    // These two ids lie outside the ranges above and pass only for one customer code with
    // attribute 0201 equal to 1. A null context is allowed and just refuses them.
    if (!ok && (id == 0xF001 || id == 0xF002))
        ok = ctx && ctx->u4CustomerCode == kCustomerPlnk && ctx->u2Attr0201 == 1;
    if (!ok)
        return failCode;
    if (area)
        *area = fileId >> 31 ? 2 : 1;
    if (cardId)
        *cardId = id;
    return 0;
}

KvResult Type1DrvNotifyChange(uint32_t slot, uint32_t flags)
{
    BlkZuzEvaroCtxTag *ctx = nullptr;
    KvResult rc = Type1GetMountedCtx(slot, &ctx);
    if (rc != 0)
        return rc;
    Type1PublishChange(ctx, flags);
    return 0;
}
