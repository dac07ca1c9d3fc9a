// The reclaim of unfinished object files before an object change: each
// object file of the application's list that is not known finished is judged
// by its first bytes (type2_maker_note.cpp), and one that nobody will write
// is deleted. Files seen finished are kept per application in the shared
// cache, so that a file is read once in the cache's life; a search that reads
// an object's content counts too. The card alone decides: a fresh cache, a
// program that shares no cache with the maker, or a later run finds the same
// files.
#include "drivers/type2/type2_cache_internal.h"

#include <stdlib.h>

using namespace kv::type2;

namespace {

constexpr uint16_t kFileNotFound = 0x6A82;
constexpr uint32_t kObjectNameLength = 17; // "KVOBJ", eight class digits, four id digits

// The key of an object file's name; false for a name of another form.
bool KeyOf(const char *name, uint32_t n, uint32_t *key)
{
    if (n != kObjectNameLength || memcmp(name, "KVOBJ", 5) != 0)
        return false;
    uint32_t cls;
    if (memcmp(name + 5, "00000000", 8) == 0)
        cls = 0;
    else if (memcmp(name + 5, "00000004", 8) == 0)
        cls = 1;
    else
        return false;
    char digits[5] = {};
    memcpy(digits, name + 13, 4);
    char *end = nullptr;
    uint32_t id = uint32_t(strtoul(digits, &end, 16));
    if (end != digits + 4)
        return false;
    *key = cls << 16 | id;
    return true;
}

uint32_t *FindKey(Type2FinishedFiles &r, uint32_t key)
{
    for (uint32_t i = 0; i < r.count && i < KV_T2_FINISHED_KEYS; ++i)
        if ((r.keys[i] & ~KV_T2_FINISHED_REFUSED) == key)
            return &r.keys[i];
    return nullptr;
}

void RemoveKey(Type2FinishedFiles &r, uint32_t key)
{
    if (uint32_t *k = FindKey(r, key)) {
        *k = r.keys[r.count - 1];
        r.keys[--r.count] = 0;
    }
}

void PutKey(Type2FinishedFiles &r, uint32_t key)
{
    if (uint32_t *k = FindKey(r, key))
        *k = key;
    else if (r.count < KV_T2_FINISHED_KEYS)
        r.keys[r.count++] = key;
}

// The application's record; with take, a free one or the other
// application's, emptied, when it has none.
Type2FinishedFiles *Record(Type2SharedCache *c, uint32_t appId, bool take)
{
    if (!c)
        return nullptr;
    for (Type2FinishedFiles &r : c->finished)
        if (r.used && r.appId == appId) {
            if (r.count > KV_T2_FINISHED_KEYS)
                r.count = 0; // a record another process left broken is read again
            return &r;
        }
    if (!take)
        return nullptr;
    Type2FinishedFiles *free = &c->finished[0];
    for (Type2FinishedFiles &r : c->finished)
        if (!r.used) {
            free = &r;
            break;
        }
    memset(free, 0, sizeof(*free));
    free->appId = appId;
    free->used = 1;
    return free;
}

// Reads the first bytes of a file: its state, or the failure of the read.
KvResult Inspect(uint32_t slot, uint32_t appId, const char *name, Type2FileState *state)
{
    Answer first;
    KvResult rc = Type2CmdReadFileInPlace(slot, uint16_t(appId), name, 0, 0, first.data, &first.len);
    if (rc == 0)
        *state = Type2MakerNoteJudge(first.data, first.len);
    return rc;
}

Type2GivenUp *GivenUp(Type2DrvContext *ctx, uint32_t appId, const char *name)
{
    for (Type2GivenUp &g : ctx->givenUp)
        if (g.name[0] && g.appId == appId && strncmp(g.name, name, sizeof(g.name)) == 0)
            return &g;
    return nullptr;
}

} // namespace

void Type2PendingGiveUp(Type2DrvContext *ctx, uint32_t appId, const char *name)
{
    if (!ctx || !name || GivenUp(ctx, appId, name))
        return;
    for (Type2GivenUp &g : ctx->givenUp)
        if (!g.name[0]) {
            g.appId = appId;
            FieldSet(g.name, sizeof(g.name), name);
            return;
        }
}

void Type2FinishedAdd(Type2SharedCache *cache, uint32_t appId, const char *name)
{
    uint32_t key;
    Type2FinishedFiles *r = nullptr;
    if (name && KeyOf(name, uint32_t(strnlen(name, kObjectNameLength + 1)), &key) &&
        (r = Record(cache, appId, true)) != nullptr)
        PutKey(*r, key);
}

void Type2FinishedDrop(Type2SharedCache *cache, uint32_t appId, const char *name)
{
    uint32_t key;
    Type2FinishedFiles *r = nullptr;
    if (name && KeyOf(name, uint32_t(strnlen(name, kObjectNameLength + 1)), &key) &&
        (r = Record(cache, appId, false)) != nullptr)
        RemoveKey(*r, key);
}

void Type2FinishedLogin(Type2SharedCache *cache, uint32_t appId)
{
    Type2FinishedFiles *r = Record(cache, appId, false);
    for (uint32_t i = 0; r && i < r->count;)
        if (r->keys[i] & KV_T2_FINISHED_REFUSED)
            RemoveKey(*r, r->keys[i] & ~KV_T2_FINISHED_REFUSED);
        else
            ++i;
}

void Type2PendingReclaim(Type2DrvContext *ctx, uint32_t appId, const char *names, uint32_t len)
{
    if (!ctx || !ctx->cache || (!names && len))
        return;
    Type2FinishedFiles *r = Record(ctx->cache, appId, true);
    if (!r)
        return;
    // Keys of files no longer listed go; the listed ones not known finished
    // are judged.
    uint32_t listed[KV_T2_FINISHED_KEYS];
    uint32_t nListed = 0;
    for (uint32_t at = 0; at < len && names[at];) {
        const uint32_t n = uint32_t(strnlen(names + at, len - at));
        const char *name = names + at;
        at += n + 1;
        uint32_t key;
        if (!KeyOf(name, n, &key) || nListed == KV_T2_FINISHED_KEYS)
            continue;
        listed[nListed++] = key;
        if (FindKey(*r, key))
            continue; // finished, or not readable until a login
        char file[kObjectNameLength + 1] = {};
        memcpy(file, name, n);
        Type2FileState state;
        KvResult rc = Inspect(ctx->slotId, appId, file, &state);
        if (CardSw(rc) == 0 && rc != 0)
            return; // the token does not answer: judged at a later change
        if (rc != 0) {
            // A file the card does not let us read now (a private one before
            // the login) is read again after a login.
            if (CardSw(rc) != kFileNotFound)
                PutKey(*r, key | KV_T2_FINISHED_REFUSED);
            continue;
        }
        Type2GivenUp *given = GivenUp(ctx, appId, file);
        // The read above ran within this hold, which has claimed the token
        // from then on: a hold that was to write the file has ended.
        const bool holdEnded = state == kType2FileMadeWithinHold && DevSlotHoldClaimed(ctx->slotId);
        if (state == kType2FileFinished)
            PutKey(*r, key);
        else if (state == kType2FileAbandoned || holdEnded || (state == kType2FileOurs && given))
            rc = Type2ChangeContent(ctx,
                                    [&] { return Type2CmdDeleteFile(ctx->slotId, uint16_t(appId), file); });
        if (given && (state != kType2FileOurs || rc == 0))
            memset(given, 0, sizeof(*given));
    }
    // A file given up that is listed no more needs nothing.
    for (Type2GivenUp &g : ctx->givenUp) {
        bool onCard = false;
        for (uint32_t at = 0; g.name[0] && g.appId == appId && at < len && names[at] && !onCard;) {
            const uint32_t n = uint32_t(strnlen(names + at, len - at));
            onCard = n == strnlen(g.name, sizeof(g.name)) && memcmp(names + at, g.name, n) == 0;
            at += n + 1;
        }
        if (g.name[0] && g.appId == appId && !onCard)
            memset(&g, 0, sizeof(g));
    }
    for (uint32_t i = 0; i < r->count;) {
        bool stillListed = false;
        for (uint32_t j = 0; j < nListed && !stillListed; ++j)
            stillListed = listed[j] == (r->keys[i] & ~KV_T2_FINISHED_REFUSED);
        if (stillListed)
            ++i;
        else
            RemoveKey(*r, r->keys[i] & ~KV_T2_FINISHED_REFUSED);
    }
}
