// The driver frame: the common start of the operations, open at attach, close
// at detach, the end of an access, the change poll, change publication and
// the cache refresh after a change another process made.
#include "drivers/type2/type2_cache_internal.h"
#include "drivers/type2/type2_ops.h"

using namespace kv::type2;

namespace {

// Frames the work on an attached token. DrvOpen opens the device and, in fixed application mode,
// its default application; later operations enter through Begin or BeginApp, which refuse a closed
// context, and DrvClose releases it. Changes travel through counters in the shared cache:
// DrvGetEvent compares them with this context's own copy, and DrvRefreshCache drops what the given
// flags make stale.
constexpr uint32_t kIdentitySize = 16;
constexpr uint32_t kDevRecordSize = 112;
constexpr uint32_t kChangeCounters = 5;
// The change flags in the order of the shared counters.
constexpr uint32_t kCounterFlags[kChangeCounters] = {
    KV_T2_CHANGE_CONTENT, KV_T2_CHANGE_0x08, KV_T2_CHANGE_PIN, KV_T2_CHANGE_0x200, KV_T2_CHANGE_0x400};

// Reports a match for whatever it is given, so ListDropIf empties the whole list.
int32_t Every(const void *, const void *) { return 0; }

// Property 261 read directly: *ctx stays NULL when it is empty.
KvResult PeekContext(uint32_t slot, Type2DrvContext **ctx)
{
    *ctx = nullptr;
    uint8_t *p = nullptr;
    uint32_t size = sizeof(p);
    KvResult rc = DevSlotGetProp(slot, KV_T2_PROP_CONTEXT, &p, &size);
    if (rc != 0)
        return rc;
    // A context without its shared cache counts as closed and is reported as none, so DrvClose and
    // DrvRefreshCache return 0 for it where Begin would fail.
    if (p && size >= sizeof(Type2DrvContext) && reinterpret_cast<Type2DrvContext *>(p)->cache)
        *ctx = reinterpret_cast<Type2DrvContext *>(p);
    return 0;
}

void DropDevInfo(Type2DrvContext *ctx) { DevSlotSetProp(ctx->slotId, KV_T2_PROP_DEVINFO, nullptr, 0); }

} // namespace

namespace kv {
namespace type2 {

KvResult Begin(uint32_t slot, Type2DrvContext **ctx)
{
    KvResult rc = Type2CtxGet(slot, ctx);
    if (rc == 0 && !(*ctx)->cache)
        rc = KV_T2_ERR_NOT_OPEN; // closed: nothing to work on
    return rc;
}

KvResult BeginApp(uint32_t slot, uint32_t app, Type2DrvContext **ctx, Type2AppEntry **entry,
                  Type2AppRecord **record)
{
    KvResult rc = Begin(slot, ctx);
    if (rc != 0)
        return rc;
    Type2AppRecord *r = nullptr;
    if ((rc = Type2AppGet(*ctx, app, 1, entry, &r)) != 0)
        return rc;
    // The lookup can succeed without yielding a record; stopping here lets callers use the record
    // unchecked.
    if (!r)
        return KV_T2_ERR_NOT_OPEN;
    if (record)
        *record = r;
    return 0;
}

KvResult DrvOpen(uint32_t slot, uint8_t *identity, uint8_t *devInfo)
{
    if (!identity || !devInfo)
        return KV_T2_ERR_ARG;
    ProductProfile *profile = nullptr;
    KvResult rc = Profile(&profile);
    if (rc != 0)
        return rc;
    // Cleared before the device is touched, so a failed open leaves zeros and not an old identity.
    memset(identity, 0, kIdentitySize);
    // Must precede Begin, which refuses a context that has no shared cache yet.
    if ((rc = Type2DevOpen(slot)) != 0)
        return rc;
    Type2DrvContext *ctx = nullptr;
    if ((rc = Begin(slot, &ctx)) != 0)
        return rc;
    memcpy(identity, ctx->cache, kIdentitySize);
    memset(devInfo, 0, kDevRecordSize);
    uint32_t one = 1;
    // The last word, at offset 108 of the 112 bytes, is 1 in host order; the rest stays zero.
    memcpy(devInfo + kDevRecordSize - 4, &one, 4);
    if (profile->u4FixedAppMode != 1)
        return 0;
    Type2DefaultApp d;
    if ((rc = DefaultApp(slot, &d)) != 0)
        return rc;
    bool finished = false;
    // An unfinished initialisation is ended before the application is opened, since it may be what
    // creates it. From here on each way out wipes d.
    if ((rc = Type2InitEndPending(slot, ctx, d, &finished)) != 0) {
        KvMemSafeClear(&d, sizeof(d));
        return rc;
    }
    // An end that made the application opened it, unless it found it made.
    rc = finished && Type2AppFindOpen(ctx, d.name, nullptr, nullptr) == 0
             ? 0
             : Type2AppOpenByName(ctx, d.name, nullptr, nullptr);
    // Only the card status 0x6A88 leads to creation. Neither a failed open nor a failed creation
    // fails the attach: the device itself is open, and 0 is returned.
    if (CardSw(rc) == 0x6A88)
        Type2CreateDefaultApp(slot, d);
    KvMemSafeClear(&d, sizeof(d));
    return 0;
}

KvResult DrvClose(uint32_t slot, uint32_t removed)
{
    Type2DrvContext *ctx = nullptr;
    KvResult rc = PeekContext(slot, &ctx);
    if (rc != 0 || !ctx)
        return rc;
    return Type2CtxRelease(ctx, removed != 0);
}

KvResult DrvEndAccess(uint32_t slot)
{
    Type2DrvContext *ctx = nullptr;
    KvResult rc = Begin(slot, &ctx);
    if (rc != 0)
        return rc;
    DrvStampTouch(&ctx->cache->stamp, &ctx->cache->process);
    return 0;
}

KvResult DrvGetEvent(uint32_t slot, uint32_t mode, uint32_t *flags)
{
    if (!flags)
        return KV_T2_ERR_ARG;
    *flags = 0;
    Type2DrvContext *ctx = nullptr;
    KvResult rc = Begin(slot, &ctx);
    if (rc != 0)
        return rc;
    Type2SharedCache *c = ctx->cache;
    DrvSetWordOne(&c->pollWord);
    // The counter after the five flagged ones serves as a gate: unless it is ahead of our copy,
    // the others are not looked at. With shared counters {3,0,1,0,0,8} and own {2,0,1,0,0,7}, 8 >
    // 7 passes and only index 0 is ahead, giving KV_T2_CHANGE_CONTENT.
    if (mode != 0 || c->counters[kChangeCounters] <= ctx->counters[kChangeCounters])
        return 0;
    for (uint32_t i = 0; i < kChangeCounters; ++i)
        if (c->counters[i] > ctx->counters[i])
            *flags |= kCounterFlags[i];
    // Taking over the counters makes the next poll report later changes only.
    memcpy(ctx->counters, c->counters, sizeof(ctx->counters));
    return 0;
}

KvResult DrvNotifyChange(uint32_t slot, uint32_t flags)
{
    Type2DrvContext *ctx = nullptr;
    KvResult rc = Begin(slot, &ctx);
    if (rc != 0)
        return rc;
    return Type2PublishChange(ctx, flags);
}

KvResult DrvRefreshCache(uint32_t slot, uint32_t flags)
{
    Type2DrvContext *ctx = nullptr;
    KvResult rc = PeekContext(slot, &ctx);
    if (rc != 0 || !ctx)
        return rc;
    // Device information and the file list are dropped whatever the flags say, even for 0.
    DropDevInfo(ctx);
    ListDropIf(ctx->files, Every, nullptr);
    if (flags & (KV_T2_CHANGE_0x08 | KV_T2_CHANGE_PIN | KV_T2_CHANGE_0x400)) {
        Type2PinCacheClear(ctx, 1, 1);
        Type2PinCacheClear(ctx, 6, 1);
    }
    // This part reaches into the shared cache: container records, stored objects and name lists go
    // together.
    if (flags & 0x04) {
        ctx->cache->summaryFlags &= ~1u;
        Type2ResetPinInfo(ctx->cache);
        Type2EmptyContainers(ctx);
    }
    return 0;
}

} // namespace type2
} // namespace kv
