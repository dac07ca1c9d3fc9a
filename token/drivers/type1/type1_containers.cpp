// Containers of the type-1 volume: the token record and the container table
// (file 0xF002, 112-byte records) cached in the shared cache, container
// resolution, record write-back and the container listing operations.
#include "type1_store.h"

#include <string.h>

namespace {

constexpr uint32_t kNameMax = 64;

bool Used(const uint8_t *record) { return record[0] != 0; }

// The record's name: at most 64 bytes, the first zero ends it.
uint32_t NameLen(const uint8_t *record)
{
    return (uint32_t)strnlen(reinterpret_cast<const char *>(record), kNameMax);
}

// Over the name and its terminator: a prefix does not match.
bool NameIs(const uint8_t *record, const char *name, size_t len)
{
    return NameLen(record) == len && memcmp(record, name, len) == 0;
}

// The record of the container a creation whose last part is written with
// its stored object (SlotCreation) changes, or makes: held back, and
// written whole with the object. Until then only the calling thread's
// creation finds it.
// The card's record when the span took it is kept beside it: the write
// with the object finds the card's record unchanged, or another program took
// or changed it while the span stood aside for a person, and the span's
// record is not written over it.
struct HeldRecord {
    uint32_t span; // 0: none
    uint32_t slot, index;
    uint8_t record[KV_T1_CNT_SIZE];
    uint8_t onCard[KV_T1_CNT_SIZE];
};
thread_local HeldRecord t_held = {};
thread_local bool t_writeHeld = false;

bool IsHeld(BlkZuzEvaroCtxTag *ctx, uint32_t index)
{
    const HeldRecord &h = t_held;
    return h.span != 0 && h.span == SlotCreationWithObjectNumber() && h.slot == ctx->u4SlotId &&
           h.index == index;
}

} // namespace

KvResult Type1AppCtx(uint32_t slot, uint32_t app, BlkZuzEvaroCtxTag **ctx)
{
    KvResult rc = Type1CheckAppId(app, KV_ERR_T1_BAD_APP);
    return rc != 0 ? rc : Type1GetMountedCtx(slot, ctx);
}

KvResult Type1LoadTokenRecord(BlkZuzEvaroCtxTag *ctx, uint8_t **record)
{
    BlkZuzEvaroCacheTag *c = ZuzEvaroCache(ctx);
    if (!Type1CacheValid(ctx, KV_T1_VALID_TOKEN_RECORD)) {
        // The copy went because this process or another program changed the
        // record or files of area 1: the image of its block may be older,
        // and the file is looked for in the card's tables of this hold.
        KvResult rc = FatVolFreshArea(ctx, 1);
        if (rc == 0)
            rc = FatVolFind(ctx, KV_T1_RECORD_FILE, nullptr, 1, nullptr);
        if (rc == 0)
            rc = FatVolReadCard(ctx, 0, KV_T1_RECORD_SIZE, c->au1TokenRecord);
        if (rc != 0)
            return rc;
        if (Type1LabelAheadOwn(ctx, c->au1TokenRecord)) {
            *record = c->au1TokenRecord;
            return 0;
        }
        Type1CacheMarkValid(ctx, KV_T1_VALID_TOKEN_RECORD, true);
        // A label written ahead of a format that did not happen goes before
        // anything reads the record.
        if ((rc = Type1SettleLabelAhead(ctx, c->au1TokenRecord)) != 0) {
            Type1CacheMarkValid(ctx, KV_T1_VALID_TOKEN_RECORD, false);
            return rc;
        }
    }
    *record = c->au1TokenRecord;
    return 0;
}

namespace {

// The container table: the kept copy, or, fromCard, the card's, read once
// in a hold.
KvResult LoadContainers(BlkZuzEvaroCtxTag *ctx, bool fromCard, uint8_t **table, uint32_t *count)
{
    // A change reads the block tables and the header's tables of this hold
    // first: another program may have changed the files of area 1. So does
    // a read a change builds from, after which the kept copy is current.
    KvResult rc = fromCard ? FatVolFreshArea(ctx, 1) : FatVolProvenForChange(ctx, 1);
    uint8_t *rec = nullptr;
    // The count is set when the token is formatted; a record write changes
    // no other byte a change of the table uses.
    if (rc != 0 || (rc = Type1LoadTokenRecord(ctx, &rec)) != 0)
        return rc;
    // The count comes from the card and sizes a copy into the eight-record area.
    const uint32_t n = rec[KV_T1_REC_COUNT_AT];
    if (n > KV_T1_MAX_CNTS)
        return KV_ERR_T1_CHAIN;
    BlkZuzEvaroCacheTag *c = ZuzEvaroCache(ctx);
    const bool readInHold = (ctx->u4AreasReadInHold & KV_T1_READ_CONTAINERS) != 0;
    if (!Type1CacheValid(ctx, KV_T1_VALID_CONTAINERS) || (fromCard && !readInHold)) {
        Type1CacheMarkValid(ctx, KV_T1_VALID_CONTAINERS, false);
        rc = FatVolFind(ctx, KV_T1_TABLE_FILE, nullptr, 1, nullptr);
        if (rc == 0 && n)
            rc = fromCard ? FatVolReadCard(ctx, 0, n * KV_T1_CNT_SIZE, c->au1Containers)
                          : FatVolRead(ctx, 0, n * KV_T1_CNT_SIZE, c->au1Containers);
        if (rc != 0)
            return rc;
        Type1CacheMarkValid(ctx, KV_T1_VALID_CONTAINERS, true);
        if (fromCard)
            ctx->u4AreasReadInHold |= KV_T1_READ_CONTAINERS;
    }
    *table = c->au1Containers;
    *count = n;
    return 0;
}

KvResult Resolve(BlkZuzEvaroCtxTag *ctx, bool fromCard, uint32_t index, uint8_t **record)
{
    uint8_t *table = nullptr;
    uint32_t count = 0;
    KvResult rc = LoadContainers(ctx, fromCard, &table, &count);
    if (rc != 0)
        return rc;
    if (index == 0 || index > count)
        return KV_ERR_T1_BAD_CNT;
    uint8_t *onCard = table + (index - 1) * KV_T1_CNT_SIZE;
    if (IsHeld(ctx, index)) {
        *record = t_held.record;
        return 0;
    }
    if (!Used(onCard))
        return KV_ERR_T1_BAD_CNT;
    *record = onCard;
    return 0;
}

} // namespace

KvResult Type1LoadContainers(BlkZuzEvaroCtxTag *ctx, uint8_t **table, uint32_t *count)
{
    return LoadContainers(ctx, false, table, count);
}

KvResult Type1LoadContainersKeepingFile(BlkZuzEvaroCtxTag *ctx, uint8_t **table, uint32_t *count)
{
    BlkZuzEvaroCacheTag *c = ZuzEvaroCache(ctx);
    const uint32_t current = c->u4CurrentFile;
    const KvResult rc = LoadContainers(ctx, false, table, count);
    c->u4CurrentFile = current;
    return rc;
}

KvResult Type1FreshContainers(BlkZuzEvaroCtxTag *ctx, uint8_t **table, uint32_t *count)
{
    return LoadContainers(ctx, true, table, count);
}

KvResult Type1ResolveContainer(BlkZuzEvaroCtxTag *ctx, uint32_t index, uint8_t **record)
{
    return Resolve(ctx, false, index, record);
}

KvResult Type1ResolveContainerForChange(BlkZuzEvaroCtxTag *ctx, uint32_t index, uint8_t **record)
{
    return Resolve(ctx, true, index, record);
}

const uint8_t *Type1HeldContainer(BlkZuzEvaroCtxTag *ctx, uint32_t index)
{
    return IsHeld(ctx, index) ? t_held.record : nullptr;
}

KvResult Type1WriteHeldContainer(BlkZuzEvaroCtxTag *ctx, uint32_t index, const uint8_t record[KV_T1_CNT_SIZE])
{
    t_writeHeld = true;
    const KvResult rc = Type1WriteContainer(ctx, index, record);
    t_writeHeld = false;
    return rc;
}

KvResult Type1WriteContainer(BlkZuzEvaroCtxTag *ctx, uint32_t index, const uint8_t record[KV_T1_CNT_SIZE])
{
    // The span written is found against the card's table of this hold,
    // never against a copy kept from before another program's change.
    uint8_t *table = nullptr;
    uint32_t count = 0;
    KvResult rc = Type1FreshContainers(ctx, &table, &count);
    if (rc != 0)
        return rc;
    if (index == 0 || index > count)
        return KV_ERR_T1_BAD_CNT;
    // Within a span that writes a part with its stored object, the record
    // waits for the object.
    uint8_t *cached = table + (index - 1) * KV_T1_CNT_SIZE;
    const uint32_t held = SlotCreationWithObjectNumber();
    if (held != 0 && !t_writeHeld && (t_held.span != held || IsHeld(ctx, index))) {
        if (!IsHeld(ctx, index)) {
            t_held = {held, ctx->u4SlotId, index, {}, {}};
            memcpy(t_held.onCard, cached, KV_T1_CNT_SIZE);
        }
        memcpy(t_held.record, record, KV_T1_CNT_SIZE);
        return 0;
    }
    // The held record is on the card with this write.
    const bool wasHeld = IsHeld(ctx, index);
    if (wasHeld && memcmp(cached, t_held.onCard, KV_T1_CNT_SIZE) != 0) {
        t_held = {};
        return KV_ERR_T1_BAD_CNT;
    }
    uint32_t first = 0, span = 0;
    FatVolDiffSpan(cached, record, KV_T1_CNT_SIZE, &first, &span);
    if (span == 0) {
        if (wasHeld)
            t_held = {};
        return 0;
    }
    // Until the card has answered, the table every process shares is not
    // known: a write whose answer is lost, or whose process dies waiting for
    // it, leaves it to be read from the card again.
    Type1CacheMarkValid(ctx, KV_T1_VALID_CONTAINERS, false);
    rc = FatVolFind(ctx, KV_T1_TABLE_FILE, nullptr, 1, nullptr);
    if (rc == 0)
        rc = FatVolWrite(ctx, (index - 1) * KV_T1_CNT_SIZE + first, span, record + first);
    if (wasHeld)
        t_held = {};
    if (rc != 0)
        return rc;
    memmove(cached, record, KV_T1_CNT_SIZE);
    Type1CacheMarkValid(ctx, KV_T1_VALID_CONTAINERS, true);
    return 0;
}

namespace {

// The listing operations and the create: the application first, then their
// own arguments, then the container table (the card's for the create).
KvResult OpenTable(uint32_t slot, uint32_t app, bool argsOk, BlkZuzEvaroCtxTag **ctx, uint8_t **table,
                   uint32_t *n, bool forChange = false)
{
    KvResult rc = Type1AppCtx(slot, app, ctx);
    if (rc != 0)
        return rc;
    if (!argsOk)
        return KV_ERR_SLOT_PARAM;
    return forChange ? Type1FreshContainers(*ctx, table, n) : Type1LoadContainers(*ctx, table, n);
}

} // namespace

KvResult Type1DrvCntGetId(uint32_t slot, uint32_t app, uint32_t cnt, uint32_t *id)
{
    BlkZuzEvaroCtxTag *ctx = nullptr;
    uint8_t *record = nullptr;
    KvResult rc = Type1AppCtx(slot, app, &ctx);
    if (rc != 0 || (rc = Type1ResolveContainer(ctx, cnt, &record)) != 0)
        return rc;
    if (!id)
        return KV_ERR_SLOT_PARAM;
    *id = 0;
    return 0;
}

KvResult Type1DrvCntList(uint32_t slot, uint32_t app, uint32_t *indexes, uint32_t *count)
{
    BlkZuzEvaroCtxTag *ctx = nullptr;
    uint8_t *table = nullptr;
    uint32_t n = 0;
    KvResult rc = OpenTable(slot, app, indexes && count, &ctx, &table, &n);
    if (rc != 0)
        return rc;
    uint32_t used = 0;
    for (uint32_t i = 0; i < n; ++i)
        if (Used(table + i * KV_T1_CNT_SIZE))
            indexes[used++] = i + 1;
    *count = used;
    return 0;
}

KvResult Type1DrvCntListName(uint32_t slot, uint32_t app, char *names, uint32_t *len)
{
    BlkZuzEvaroCtxTag *ctx = nullptr;
    uint8_t *table = nullptr;
    uint32_t n = 0;
    KvResult rc = OpenTable(slot, app, names && len, &ctx, &table, &n);
    if (rc != 0)
        return rc;
    memset(names, 0, *len);
    uint32_t used = 0;
    for (uint32_t i = 0; i < n; ++i) {
        const uint8_t *rec = table + i * KV_T1_CNT_SIZE;
        if (!Used(rec))
            continue;
        uint32_t l = NameLen(rec);
        // The name, its terminator and the list's final zero must fit.
        if ((uint64_t)used + l + 2 > *len)
            return KV_ERR_T1_FULL;
        memcpy(names + used, rec, l);
        used += l + 1;
    }
    if (used + 1 > *len)
        return KV_ERR_T1_FULL;
    *len = used + 1;
    return 0;
}

KvResult Type1DrvCntFind(uint32_t slot, uint32_t app, const char *name, uint32_t *cnt)
{
    BlkZuzEvaroCtxTag *ctx = nullptr;
    uint8_t *table = nullptr;
    uint32_t n = 0;
    // In the card's table of this hold: a change of the hold acts on the
    // record found, which another program may have given to a container of
    // its own since this process kept the table.
    KvResult rc = OpenTable(slot, app, name && cnt, &ctx, &table, &n, true);
    if (rc != 0)
        return rc;
    const size_t l = strnlen(name, kNameMax + 1);
    if (l > kNameMax)
        return KV_ERR_T1_NO_CNT;
    for (uint32_t i = 0; i < n; ++i) {
        const uint8_t *rec = table + i * KV_T1_CNT_SIZE;
        if (Used(rec) && NameIs(rec, name, l)) {
            *cnt = i + 1;
            return 0;
        }
    }
    return KV_ERR_T1_NO_CNT;
}

KvResult Type1DrvCntCreate(uint32_t slot, uint32_t app, const char *name, uint32_t *cnt)
{
    BlkZuzEvaroCtxTag *ctx = nullptr;
    uint8_t *table = nullptr;
    uint32_t n = 0;
    const size_t l = name ? strnlen(name, kNameMax + 1) : 0;
    KvResult rc = OpenTable(slot, app, name && l != 0 && l <= kNameMax && cnt, &ctx, &table, &n, true);
    if (rc != 0)
        return rc;
    uint8_t used[1] = {};
    for (uint32_t i = 0; i < n; ++i) {
        const uint8_t *rec = table + i * KV_T1_CNT_SIZE;
        if (!Used(rec))
            continue;
        if (NameIs(rec, name, l))
            return KV_ERR_T1_EXISTS;
        used[0] |= uint8_t(1u << i);
    }
    // In turn: the record of a container deleted is given again only after
    // the others, so that a handle another program kept of it names none.
    uint32_t offset = 0;
    if (n == 0 || (rc = FatVolTakeInTurn(ctx, KV_T1_TURN_CONTAINERS, used, n, &offset)) != 0)
        return n == 0 ? KV_ERR_T1_NO_ID : rc;
    const uint32_t free = offset + 1;
    uint8_t record[KV_T1_CNT_SIZE] = {0};
    memcpy(record, name, l);
    if ((rc = Type1WriteContainer(ctx, free, record)) != 0)
        return rc;
    Type1PublishChange(ctx, 0x10);
    *cnt = free;
    return 0;
}

KvResult Type1DrvChangeLabel(uint32_t slot, const char *label, uint32_t len)
{
    BlkZuzEvaroCtxTag *ctx = nullptr;
    KvResult rc = Type1GetMountedCtx(slot, &ctx);
    if (rc != 0)
        return rc;
    if (len > KV_T1_LABEL_MAX || (len && !label))
        return KV_ERR_SLOT_PARAM;
    // The label zero-padded to 32 bytes and its length byte.
    uint8_t field[KV_T1_LABEL_FIELD] = {0};
    if (len)
        memcpy(field, label, len);
    field[KV_T1_LABEL_MAX] = (uint8_t)len;
    // The record is looked for in the card's tables of this hold.
    rc = FatVolFreshArea(ctx, 1);
    if (rc == 0)
        rc = Type1WriteLabelField(ctx, field);
    if (rc != 0)
        return rc;
    Type1PublishChange(ctx, 0x10);
    return 0;
}
