// The kept name lists: the answers of enumerate-containers and enumerate-files
// per application, in the room of the shared cache that follows the largest
// object cache, each with the content change counter it was read under. A
// list whose counter is no longer the cache's is stale and read again: every
// process of the user sees a change our library made at its next listing.
// The records are read as hostile: one that does not fit its room, of an
// unknown kind or with an answer the card could not have given ends the walk
// or is read again from the card.
#include "drivers/type2/type2_cache_internal.h"

#include <vector>

using namespace kv::type2;

namespace {

#pragma pack(push, 1)
struct ListHead {
    uint32_t appId;
    uint32_t kind;
    uint32_t counter; // the content change counter when the card answered
    uint32_t status;  // 0, or the no-content status the card answered
    uint32_t len;     // answer bytes that follow
};
#pragma pack(pop)

constexpr uint32_t kHead = sizeof(ListHead);
constexpr uint16_t kNoContent = 0x6A94;

uint32_t ContentCounter(const Type2SharedCache *c) { return c->counters[0]; }

// Calls visit(offset, head) for each well-formed record in order.
template <typename Visit> void Walk(const uint8_t *area, Visit visit)
{
    for (uint32_t at = 0; KV_T2_NAME_LISTS_SIZE - at >= kHead;) {
        ListHead h;
        memcpy(&h, area + at, kHead);
        if ((h.kind != KV_T2_LIST_CONTAINERS && h.kind != KV_T2_LIST_FILES) || h.len > KV_T2_BUFFER_SIZE ||
            h.len > KV_T2_NAME_LISTS_SIZE - at - kHead)
            return;
        visit(at, h);
        at += kHead + h.len;
    }
}

// An answer the enumerate command gives: names ending with their NUL, or
// the card's no-content status with nothing.
bool AnswerValid(const ListHead &h, const uint8_t *bytes)
{
    if (h.status != 0)
        return CardSw(h.status) == kNoContent && h.len == 0;
    return h.len > 0 && bytes[h.len - 1] == 0;
}

// Writes the records that still hold, less the one of (appId, kind), then
// the new one when it fits.
void Keep(Type2SharedCache *c, const ListHead &fresh, const char *names)
{
    uint8_t *area = c->nameLists;
    std::vector<uint8_t> kept;
    kept.reserve(KV_T2_NAME_LISTS_SIZE);
    Walk(area, [&](uint32_t at, const ListHead &h) {
        if (h.counter != fresh.counter || (h.appId == fresh.appId && h.kind == fresh.kind))
            return;
        kept.insert(kept.end(), area + at, area + at + kHead + h.len);
    });
    if (KV_T2_NAME_LISTS_SIZE - kept.size() >= kHead + fresh.len) {
        const uint8_t *head = reinterpret_cast<const uint8_t *>(&fresh);
        kept.insert(kept.end(), head, head + kHead);
        kept.insert(kept.end(), names, names + fresh.len);
    }
    memcpy(area, kept.data(), kept.size());
    memset(area + kept.size(), 0, KV_T2_NAME_LISTS_SIZE - kept.size());
}

} // namespace

namespace {

enum Source { kKeptOrCard, kCard, kKeptOnly };

// The kept answer of (appId, kind) when one holds and the source allows it,
// else (but for kKeptOnly: KV_ERR_NOT_FOUND) the card's, kept for later
// readers.
KvResult EnumNames(Type2DrvContext *ctx, uint32_t appId, uint32_t kind, Source source, char *names,
                   uint32_t *ioLen)
{
    if (!ctx || !ctx->cache || !ioLen || (kind != KV_T2_LIST_CONTAINERS && kind != KV_T2_LIST_FILES))
        return KV_T2_ERR_ARG;
    Type2SharedCache *c = ctx->cache;
    const uint32_t now = ContentCounter(c);
    const uint8_t *area = c->nameLists;
    bool found = false;
    KvResult rc = 0;
    Walk(area, [&](uint32_t at, const ListHead &h) {
        if (source == kCard || found || h.appId != appId || h.kind != kind || h.counter != now ||
            !AnswerValid(h, area + at + kHead))
            return;
        found = true;
        rc = h.status != 0 ? h.status : KvGetReturnData(area + at + kHead, h.len, names, ioLen);
    });
    if (found)
        return rc;
    if (source == kKeptOnly)
        return KV_ERR_NOT_FOUND;
    // Every answer fits one buffer of the command layer.
    char list[KV_T2_BUFFER_SIZE];
    uint32_t len = sizeof(list);
    rc = kind == KV_T2_LIST_CONTAINERS ? Type2CmdEnumCnt(ctx->slotId, uint16_t(appId), list, &len)
                                       : Type2CmdEnumFiles(ctx->slotId, uint16_t(appId), list, &len);
    if (rc != 0 && CardSw(rc) != kNoContent)
        return rc;
    ListHead fresh = {appId, kind, now, rc, rc == 0 ? len : 0};
    if (AnswerValid(fresh, reinterpret_cast<const uint8_t *>(list))) {
        Keep(c, fresh, list);
        if (kind == KV_T2_LIST_FILES)
            Type2JournalSeen(ctx, appId, fresh.len != 0 && NameListed(list, fresh.len, KV_T2_JOURNAL));
    }
    return rc != 0 ? rc : KvGetReturnData(list, len, names, ioLen);
}

} // namespace

KvResult Type2EnumNames(Type2DrvContext *ctx, uint32_t appId, uint32_t kind, char *names, uint32_t *ioLen)
{
    return EnumNames(ctx, appId, kind, kKeptOrCard, names, ioLen);
}

KvResult Type2EnumNamesAnew(Type2DrvContext *ctx, uint32_t appId, uint32_t kind, char *names, uint32_t *ioLen)
{
    return EnumNames(ctx, appId, kind, kCard, names, ioLen);
}

KvResult Type2EnumNamesKept(Type2DrvContext *ctx, uint32_t appId, uint32_t kind, char *names, uint32_t *ioLen)
{
    return EnumNames(ctx, appId, kind, kKeptOnly, names, ioLen);
}

KvResult Type2NameListed(Type2DrvContext *ctx, uint32_t appId, uint32_t kind, const char *name, bool keptOnly,
                         bool *listed)
{
    if (!ctx || !ctx->cache || !name || !listed)
        return KV_T2_ERR_ARG;
    *listed = false;
    // The kept answer is searched where it lies.
    const Type2SharedCache *c = ctx->cache;
    const uint32_t now = ContentCounter(c);
    const uint8_t *area = c->nameLists;
    bool found = false;
    Walk(area, [&](uint32_t at, const ListHead &h) {
        if (found || h.appId != appId || h.kind != kind || h.counter != now ||
            !AnswerValid(h, area + at + kHead))
            return;
        found = true;
        *listed = h.status == 0 && NameListed(reinterpret_cast<const char *>(area + at + kHead), h.len, name);
    });
    if (found || keptOnly)
        return 0;
    char list[KV_T2_BUFFER_SIZE];
    uint32_t len = sizeof(list);
    KvResult rc = EnumNames(ctx, appId, kind, kCard, list, &len);
    if (CardSw(rc) == kNoContent)
        rc = 0, len = 0;
    *listed = rc == 0 && NameListed(list, len, name);
    return rc;
}

void Type2DropNameLists(Type2SharedCache *cache)
{
    if (cache)
        memset(cache->nameLists, 0, sizeof(cache->nameLists));
}
