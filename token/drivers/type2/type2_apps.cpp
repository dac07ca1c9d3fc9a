// Applications across processes: the per-process handle table, the shared
// records with their reference counts, PIN and fingerprint information, and
// the change counters.
#include "drivers/type2/type2_cache_internal.h"

using namespace kv::type2;

namespace {

constexpr uint32_t kAppNameMax = 32;

// An empty name marks a free entry. The search stops before index KV_T2_DEVICE_APP, so the device
// application's entry cannot be found by name.
Type2AppEntry *FindEntry(Type2DrvContext *ctx, const char *name)
{
    for (uint32_t i = 0; i < KV_T2_DEVICE_APP; ++i)
        if (!FieldEmpty(ctx->apps[i].name) && FieldIs(ctx->apps[i].name, sizeof(ctx->apps[i].name), name))
            return &ctx->apps[i];
    return nullptr;
}

// Entry 0 is reserved for the profile's own application in fixed mode; others start at 1. The
// callers have already looked for the name without finding it. The entry stays free until they set
// the name, and null means that the table is full.
Type2AppEntry *TakeEntry(Type2DrvContext *ctx, const char *name)
{
    ProductProfile *profile = nullptr;
    if (Profile(&profile) == 0 && profile->u4FixedAppMode == 1 &&
        strnlen(profile->szAppName, sizeof(profile->szAppName)) <= kAppNameMax &&
        FieldIs(profile->szAppName, sizeof(profile->szAppName), name)) {
        // The memset also sets handle 0, which is this entry's index.
        memset(&ctx->apps[0], 0, sizeof(ctx->apps[0]));
        return &ctx->apps[0];
    }
    for (uint32_t i = 1; i < KV_T2_DEVICE_APP; ++i)
        if (FieldEmpty(ctx->apps[i].name)) {
            memset(&ctx->apps[i], 0, sizeof(ctx->apps[i]));
            // The handle equals the index in the table; Type2AppGet indexes with it and refuses an
            // entry where the two differ.
            ctx->apps[i].handle = i;
            return &ctx->apps[i];
        }
    return nullptr;
}

// List predicates: file handles of an application name, session keys and SM2
// contexts of an application handle.
int32_t FileOfApp(const void *stored, const void *key)
{
    // As in a comparison function, 0 means a match; the two predicates below follow the same
    // convention.
    const Type2FileHandle *f = static_cast<const Type2FileHandle *>(stored);
    return FieldIs(f->appName, sizeof(f->appName), static_cast<const char *>(key)) ? 0 : 1;
}
int32_t SessionOfApp(const void *stored, const void *key)
{
    uint32_t app;
    // The application handle sits 8 bytes into a stored session key. It is copied out rather than
    // read through a cast pointer, so the stored item needs no particular alignment.
    memcpy(&app, static_cast<const uint8_t *>(stored) + 8, 4);
    return app == *static_cast<const uint32_t *>(key) ? 0 : 1;
}
int32_t Sm2OfApp(const void *stored, const void *key)
{
    uint32_t app;
    // In an SM2 context the handle is the first word.
    memcpy(&app, stored, 4);
    return app == *static_cast<const uint32_t *>(key) ? 0 : 1;
}

void PutPinInfo(Type2PinInfo *out, const Type2AppRecord *app)
{
    // The order maximum, remaining, default PIN must match the one in which Type2PinInfoGet stores
    // the three values.
    out->maxRetries = app->pinInfo[0], out->remaining = app->pinInfo[1], out->defaultPin = app->pinInfo[2];
}

} // namespace

namespace kv {
namespace type2 {

// Taking a record does not reserve it: it counts as free until LoadAppRecord gives it a name.
Type2AppRecord *TakeAppRecord(Type2SharedCache *cache)
{
    for (uint32_t i = 0; i < KV_T2_DEVICE_APP; ++i)
        if (FieldEmpty(cache->apps[i].name)) {
            memset(&cache->apps[i], 0, sizeof(cache->apps[i]));
            return &cache->apps[i];
        }
    return nullptr;
}

Type2AppRecord *FindAppRecord(Type2SharedCache *cache, const char *name)
{
    for (uint32_t i = 0; i < KV_T2_DEVICE_APP; ++i)
        if (!FieldEmpty(cache->apps[i].name) &&
            FieldIs(cache->apps[i].name, sizeof(cache->apps[i].name), name))
            return &cache->apps[i];
    return nullptr;
}

// Opens the application on the card and rebuilds its record from the answer, counting one more
// reference. On failure the record is left as it was. On success the state starts at 0, which
// removes the stale mark and the flags for kept PIN and fingerprint information.
KvResult LoadAppRecord(Type2DrvContext *ctx, Type2AppRecord *r, const char *name)
{
    Type2OpenRecord open;
    KvResult rc = Type2CmdOpenApp(ctx->slotId, name, &open);
    if (rc != 0)
        return rc;
    // The count must outlive the memset, because other processes may hold references. A caller
    // that is already counted takes the extra one back afterwards.
    uint32_t references = r->references;
    memset(r, 0, sizeof(*r));
    r->appId = open.appId;
    FieldSet(r->name, sizeof(r->name), name);
    r->openWord = open.word0;
    r->openByte4 = open.byte4;
    r->openByte5 = open.byte5;
    r->openValue6 = open.value6;
    r->longAnswer = open.longAnswer;
    r->openByte11 = open.longAnswer ? open.byte11 : 0;
    r->references = references + 1;
    return 0;
}

} // namespace type2
} // namespace kv

// Two counts work together: openCount is the number of opens in this process, while references in
// the shared record counts a process once. The branches below cover entry and record being
// present, missing or stale, and each must leave both counts right.
KvResult Type2AppOpenByName(Type2DrvContext *ctx, const char *name, Type2AppEntry **outEntry,
                            Type2AppRecord **outRecord)
{
    if (!ctx || !ctx->cache || !name || !*name || strnlen(name, kAppNameMax + 1) > kAppNameMax)
        return KV_T2_ERR_PARAM;
    Type2AppEntry *e = FindEntry(ctx, name);
    Type2AppRecord *r = FindAppRecord(ctx->cache, name);
    bool newEntry = false, newRecord = false;
    KvResult rc = 0;
    if (e && r && !(r->state & KV_T2_APP_STALE)) {
        // Open already, fresh: only the count rises.
    } else if (e && !r) {
        // This process has the name open but the shared record is gone. A fresh record starts at 0
        // references, and the load brings it to 1 for this entry.
        if (!(r = TakeAppRecord(ctx->cache)))
            return KV_T2_ERR_TABLE_FULL;
        newRecord = true;
        rc = LoadAppRecord(ctx, r, name);
    } else if (e) {
        // A stale record this entry already counts: the reload does not count it again.
        rc = LoadAppRecord(ctx, r, name);
        // With 3 references the load makes 4 and this brings it back to 3. A count that was 0
        // becomes 1 and stays there, since this entry does hold the record.
        if (rc == 0 && r->references > 1)
            r->references--;
    } else if (r) {
        // The entry is taken before the count is touched, so a full table leaves the shared record
        // unchanged.
        if (!(e = TakeEntry(ctx, name)))
            return KV_T2_ERR_TABLE_FULL;
        newEntry = true;
        // Either way exactly one reference is added for the new entry: LoadAppRecord adds it
        // itself, and a fresh record is counted directly without a card command.
        if (r->state & KV_T2_APP_STALE)
            rc = LoadAppRecord(ctx, r, name);
        else
            r->references++;
    } else {
        r = TakeAppRecord(ctx->cache);
        if (!r)
            return KV_T2_ERR_TABLE_FULL;
        e = TakeEntry(ctx, name);
        if (!e) {
            memset(r, 0, sizeof(*r));
            return KV_T2_ERR_TABLE_FULL;
        }
        newEntry = newRecord = true;
        rc = LoadAppRecord(ctx, r, name);
    }
    // Only what this call took is emptied again. An entry or record that was there before stays,
    // as earlier opens still depend on it.
    if (rc != 0) {
        if (newEntry)
            memset(e, 0, sizeof(*e));
        if (newRecord)
            memset(r, 0, sizeof(*r));
        return rc;
    }
    // Setting the name is what makes a new entry visible to FindEntry, so it happens after the
    // card has accepted the open.
    FieldSet(e->name, sizeof(e->name), name);
    e->openCount++;
    if (outEntry)
        *outEntry = e;
    if (outRecord)
        *outRecord = r;
    return 0;
}

// Looks in the tables without a card command or a change of counts. Success says that this process
// has an entry; the record can still come back null or stale.
KvResult Type2AppFindOpen(Type2DrvContext *ctx, const char *name, Type2AppEntry **entry,
                          Type2AppRecord **record)
{
    if (!ctx || !name)
        return KV_T2_ERR_PARAM;
    Type2AppEntry *e = FindEntry(ctx, name);
    if (!e)
        return KV_T2_ERR_NOT_OPEN;
    if (entry)
        *entry = e;
    if (record)
        *record = ctx->cache ? FindAppRecord(ctx->cache, name) : nullptr;
    return 0;
}

KvResult Type2AppGet(Type2DrvContext *ctx, uint32_t handle, uint32_t load, Type2AppEntry **outEntry,
                     Type2AppRecord **outRecord)
{
    if (!ctx || !ctx->cache)
        return KV_T2_ERR_ARG;
    if (handle > KV_T2_DEVICE_APP)
        return KV_T2_ERR_BAD_HANDLE;
    // The device application has the slot after the ordinary ones in both tables. Both are rebuilt
    // on every call with fixed values, so nothing stored in them lasts. The all-ones state serves
    // as its mark elsewhere, for example to keep PIN information from being cached.
    if (handle == KV_T2_DEVICE_APP) {
        Type2AppEntry &e = ctx->apps[handle];
        memset(&e, 0, sizeof(e));
        e.handle = handle;
        e.openCount = 0xFFFFFFFFu;
        Type2AppRecord &r = ctx->cache->apps[handle];
        memset(&r, 0, sizeof(r));
        r.appId = 0xFFFF;
        r.state = 0xFFFFFFFFu;
        r.references = 0xFFFFFFFFu;
        if (outEntry)
            *outEntry = &e;
        if (outRecord)
            *outRecord = &r;
        return 0;
    }
    Type2AppEntry *e = &ctx->apps[handle];
    // Besides being open, the entry must hold its own index and a terminated name, because the
    // name is used as a string from here on.
    if (e->handle != handle || FieldEmpty(e->name) || e->openCount == 0 ||
        strnlen(e->name, sizeof(e->name)) == sizeof(e->name))
        return KV_T2_ERR_NOT_OPEN;
    Type2AppRecord *r = FindAppRecord(ctx->cache, e->name);
    // Without load the caller must expect a null or stale record. With it, a missing or stale
    // record is reopened on the card first.
    if (load && (!r || (r->state & KV_T2_APP_STALE))) {
        bool taken = !r;
        if (taken && !(r = TakeAppRecord(ctx->cache)))
            return KV_T2_ERR_NOT_OPEN;
        KvResult rc = LoadAppRecord(ctx, r, e->name);
        if (rc != 0) {
            if (taken)
                memset(r, 0, sizeof(*r));
            return rc;
        }
        // The entry was counted when it was opened, so a reload must not add to that: 2 references
        // become 3 in the load and 2 again here. A newly taken record goes from 0 to 1 and keeps
        // it.
        if (r->references > 1)
            r->references--;
    }
    if (outEntry)
        *outEntry = e;
    if (outRecord)
        *outRecord = r;
    return 0;
}

// Must run while the entry still has its name and handle, since file handles and container names
// are found by the one, session keys and SM2 contexts by the other.
void Type2AppDropHostState(Type2DrvContext *ctx, Type2AppEntry *e)
{
    ListDropIf(ctx->files, FileOfApp, e->name);
    uint32_t handle = e->handle; // the entry is packed: the predicates get an aligned copy
    ListDropIf(ctx->sessions, SessionOfApp, &handle);
    ListDropIf(ctx->sm2Ctx, Sm2OfApp, &handle);
    for (Type2CntName &n : ctx->cntNames)
        if (!FieldEmpty(n.cntName) && FieldIs(n.appName, sizeof(n.appName), e->name))
            memset(&n, 0, sizeof(n));
    KvMemSafeClear(e->userPin, sizeof(e->userPin));
    KvMemSafeClear(e->fpPin, sizeof(e->fpPin));
}

// Objects and containers are found by the record's appId and fingerprints by its name, so the
// record itself is cleared last.
void Type2AppForget(Type2DrvContext *ctx, Type2AppRecord *r)
{
    Type2ObjDropApp(ctx, r->appId);
    for (Type2CntRecord &c : ctx->cache->cnts)
        if (!FieldEmpty(c.name) && c.appId == r->appId)
            memset(&c, 0, sizeof(c));
    // An unterminated name is not handed on, as Type2FpForget uses it as a string.
    if (strnlen(r->name, sizeof(r->name)) < sizeof(r->name))
        Type2FpForget(ctx, r->name);
    KvMemSafeClear(r, sizeof(*r));
}

KvResult Type2AppClose(Type2DrvContext *ctx, uint32_t handle, uint32_t cardGone, uint32_t force)
{
    // The device application is never closed.
    if (handle == KV_T2_DEVICE_APP)
        return 0;
    Type2AppEntry *e = nullptr;
    Type2AppRecord *r = nullptr;
    // Load is 0 because closing must not reopen a stale application on the card. A handle that is
    // not open is reported as success, so a second close is no error.
    if (Type2AppGet(ctx, handle, 0, &e, &r) != 0)
        return 0;
    // Both flags end all opens of this process at once. Otherwise, with openCount 2, the first
    // close returns below with 1 left and the second goes on to release the entry.
    if (force || cardGone)
        e->openCount = 0;
    else
        e->openCount--;
    if (e->openCount > 0)
        return 0;
    Type2AppDropHostState(ctx, e);
    if (r && r->references != 0) {
        // Other processes may still use the application, so the card is told to close it only when
        // the last reference goes. That command needs appId and therefore precedes Type2AppForget.
        // Its result is ignored, and the host side is released regardless.
        if (--r->references == 0) {
            if (!cardGone)
                Type2CmdCloseApp(ctx->slotId, uint16_t(r->appId));
            Type2AppForget(ctx, r);
        }
    } else if (r) {
        memset(r, 0, sizeof(*r));
    }
    memset(e, 0, sizeof(*e));
    return 0;
}

KvResult Type2PinInfoGet(Type2DrvContext *ctx, Type2AppRecord *app, uint32_t pinType, Type2PinInfo *out)
{
    if (!ctx || !app || !out)
        return KV_T2_ERR_ARG;
    // Information is kept for PIN type 1 alone. The all-ones test is needed because the device
    // application's state has every bit set, so the flag would seem to announce kept values that
    // were never stored.
    if (pinType == 1 && (app->state & KV_T2_APP_PIN_INFO) && app->state != 0xFFFFFFFFu) {
        PutPinInfo(out, app);
        return 0;
    }
    KvResult rc = Type2CmdGetPinInfo(ctx->slotId, uint16_t(app->appId), pinType, out);
    if (rc == 0 && pinType == 1 && app->state != 0xFFFFFFFFu) {
        app->pinInfo[0] = out->maxRetries, app->pinInfo[1] = out->remaining,
        app->pinInfo[2] = out->defaultPin;
        app->state |= KV_T2_APP_PIN_INFO;
    }
    return rc;
}

KvResult Type2FpInfoGet(Type2DrvContext *ctx, Type2AppRecord *app, uint8_t who, Type2FpInfo *out)
{
    if (!ctx || !app || !out)
        return KV_T2_ERR_ARG;
    // Works like the PIN information: kept for who 1, with the device application excluded by its
    // all-ones state.
    if (who == 1 && (app->state & KV_T2_APP_FP_INFO) && app->state != 0xFFFFFFFFu) {
        out->first = app->fpInfo[0], out->second = app->fpInfo[1], out->state = app->fpInfo[2];
        return 0;
    }
    KvResult rc = Type2CmdFpInfo(ctx->slotId, uint16_t(app->appId), who, 0, out);
    if (rc == 0 && who == 1 && app->state != 0xFFFFFFFFu) {
        app->fpInfo[0] = out->first, app->fpInfo[1] = out->second, app->fpInfo[2] = out->state;
        app->state |= KV_T2_APP_FP_INFO;
    }
    return rc;
}

KvResult Type2FpListGet(Type2DrvContext *ctx, const Type2AppRecord *app, uint8_t who, Type2FpRecord *out)
{
    if (!ctx || !ctx->cache || !app || !out)
        return KV_T2_ERR_ARG;
    // A kept record with a count above 10 is passed over, and the list is then asked from the
    // card.
    if (who == 1)
        for (const Type2FpRecord &f : ctx->cache->fps)
            if (!FieldEmpty(f.name) && FieldIs(f.name, sizeof(f.name), app->name) && f.count <= 10) {
                memcpy(out, &f, sizeof(f));
                return 0;
            }
    Type2FpGroup group;
    uint32_t count = 1;
    KvResult rc = Type2CmdFpList(ctx->slotId, uint16_t(app->appId), who, &group, &count);
    if (rc != 0)
        return rc;
    memset(out, 0, sizeof(*out));
    out->appId = app->appId;
    memcpy(out->name, app->name, sizeof(out->name));
    // Forces a terminator, because the name is compared as a string when the record is looked up
    // or forgotten.
    out->name[sizeof(out->name) - 1] = 0;
    out->who = who;
    out->count = group.count;
    memcpy(out->entries, group.entries, sizeof(out->entries));
    // The result is kept if there is a free slot. With none free the caller still gets the list,
    // and the next call asks the card again.
    if (who == 1)
        for (Type2FpRecord &f : ctx->cache->fps)
            if (FieldEmpty(f.name)) {
                memcpy(&f, out, sizeof(f));
                break;
            }
    return 0;
}

void Type2FpForget(Type2DrvContext *ctx, const char *appName)
{
    // The loop goes on after a match, so duplicates for the same name are cleared too.
    for (Type2FpRecord &f : ctx->cache->fps)
        if (!FieldEmpty(f.name) && FieldIs(f.name, sizeof(f.name), appName))
            memset(&f, 0, sizeof(f));
}

// Clears the kept PINs of all applications, not of one: place 1 means this process's entries,
// place 2 the shared records. Type 1 selects the user PIN and type 6 the fingerprint one.
void Type2PinCacheClear(Type2DrvContext *ctx, uint32_t pinType, uint32_t place)
{
    if (pinType != 1 && pinType != 6)
        return;
    if (place == 1)
        for (Type2AppEntry &e : ctx->apps)
            KvMemSafeClear(pinType == 1 ? e.userPin : e.fpPin, KV_T2_PIN_RECORD_SIZE);
    else if (place == 2 && ctx->cache)
        for (Type2AppRecord &r : ctx->cache->apps)
            KvMemSafeClear(pinType == 1 ? r.userPin : r.fpPin, KV_T2_PIN_RECORD_SIZE);
}

void Type2PinInfoDrop(Type2DrvContext *ctx, uint32_t pinType)
{
    // A type other than 1 or 6 gives a mask of 0, and the function returns without a change.
    const uint32_t kept = pinType == 1 ? KV_T2_APP_PIN_INFO : pinType == 6 ? KV_T2_APP_FP_INFO : 0;
    if (!ctx->cache || !kept)
        return;
    // The device application's all-ones state is left whole; clearing a bit would end its role as
    // a mark.
    for (Type2AppRecord &r : ctx->cache->apps)
        if (r.state != 0xFFFFFFFFu)
            r.state &= ~kept;
}

KvResult Type2PublishChange(Type2DrvContext *ctx, uint32_t flags)
{
    if (!ctx || !ctx->cache)
        return KV_T2_ERR_ARG;
    static const uint32_t kFlags[5] = {KV_T2_CHANGE_CONTENT, KV_T2_CHANGE_0x08, KV_T2_CHANGE_PIN,
                                       KV_T2_CHANGE_0x200, KV_T2_CHANGE_0x400};
    Type2SharedCache *c = ctx->cache;
    // Each flag raises the counter at its own index, and counter 5 rises once per flag as the
    // common one. Content and PIN together raise counters 0 and 2 by one each and counter 5 by
    // two.
    for (uint32_t i = 0; i < 5; ++i) {
        if (!(flags & kFlags[i]))
            continue;
        c->counters[i]++;
        c->counters[5]++;
        // These two kinds of change also make the kept device summary outdated, so the next reader
        // has to build it anew.
        if (kFlags[i] == KV_T2_CHANGE_CONTENT || kFlags[i] == KV_T2_CHANGE_0x08) {
            c->summaryFlags &= ~1u;
            DevSlotSetProp(ctx->slotId, KV_T2_PROP_DEVINFO, nullptr, 0);
        }
    }
    return 0;
}

// Drops kept files, name lists and the summary without raising a change counter. Application
// entries, their counts and kept PINs stay.
void Type2DropKeptContent(Type2DrvContext *ctx)
{
    if (!ctx || !ctx->cache)
        return;
    KvListDeleteAll(ctx->files, nullptr, nullptr);
    Type2ObjFilesDrop(ctx);
    Type2DropNameLists(ctx->cache);
    ctx->cache->summaryFlags &= ~1u;
    DevSlotSetProp(ctx->slotId, KV_T2_PROP_DEVINFO, nullptr, 0);
}

KvResult Type2PublishPinChange(Type2DrvContext *ctx, Type2AppRecord *app)
{
    if (!ctx || !ctx->cache || !app)
        return KV_T2_ERR_ARG;
    // With the flag gone, the next Type2PinInfoGet for type 1 asks the card instead of returning
    // the retry count from before the change.
    app->state &= ~KV_T2_APP_PIN_INFO;
    ctx->cache->summaryFlags &= ~1u;
    DevSlotSetProp(ctx->slotId, KV_T2_PROP_DEVINFO, nullptr, 0);
    Type2PublishChange(ctx, KV_T2_CHANGE_CONTENT | KV_T2_CHANGE_PIN);
    ctx->cache->counters[2]++;
    return 0;
}
