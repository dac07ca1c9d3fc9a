// The end of a slot's driver context, the access stamp, change polling
// between processes and the reload of what another process changed.
#include "type1_profile.h"

#include <string.h>

namespace {

constexpr uint32_t kPinCacheFrom = 0x4C;
constexpr uint32_t kPinCacheTo = 0x94;

} // namespace

KvResult Type1DrvClose(uint32_t slot, uint32_t removed)
{
    (void)removed;
    // The release wipes the context (cached PIN, session keys, cipher
    // states) before its property is freed.
    ZuzEvaroRelease(slot);
    return DevSlotSetProp(slot, KV_T1_PROP_DRV_ATTR, nullptr, 0);
}

KvResult Type1DrvEndAccess(uint32_t slot)
{
    BlkZuzEvaroCtxTag *ctx = nullptr;
    KvResult rc = Type1GetMountedCtx(slot, &ctx);
    if (rc != 0)
        return rc;
    BlkZuzEvaroCacheTag *c = ZuzEvaroCache(ctx);
    uint64_t stamp = c->u8Stamp, process = c->u8Process;
    DrvStampTouch(&stamp, &process);
    c->u8Stamp = stamp;
    c->u8Process = process;
    return 0;
}

KvResult Type1DrvGetEvent(uint32_t slot, uint32_t mode, uint32_t *flags)
{
    if (!flags)
        return KV_ERR_SLOT_PARAM;
    *flags = 0;
    BlkZuzEvaroCtxTag *ctx = nullptr;
    ProductProfile *profile = nullptr;
    KvResult rc = Type1GetCtx(slot, &ctx);
    // A token without a volume is polled too: the counters live in the cache
    // head, and a refusal here would shut every Slot call out, the format
    // of that token included.
    if (rc == 0 && !ctx->pu1Cache)
        rc = KV_ERR_T1_NOT_MOUNTED;
    // The Slot API polls here when a process takes the slot. While nobody
    // held it, any program may have selected another card file, one that
    // shares none of our memory too: the selection is known again only once
    // this holder has made it, and the volume's tables once it read them.
    if (rc == 0)
        FatVolHoldStarts(ctx);
    if (rc != 0 || (rc = Type1Profile(&profile)) != 0 || mode == 1)
        return rc;
    BlkZuzEvaroCacheTag *c = ZuzEvaroCache(ctx);
    uint32_t shared[6];
    memcpy(shared, &c->u4Count10, sizeof(shared));
    // Counter order: 0x10, 0x08, 0x20, 0x200, 0x400, total.
    if (shared[5] <= ctx->au4Counters[5])
        return 0;
    static const uint32_t flagOf[5] = {0x10, 0x08, 0x20, 0x200, 0x400};
    uint32_t raised = 0;
    for (uint32_t i = 0; i < 5; ++i)
        if (shared[i] > ctx->au4Counters[i])
            raised |= flagOf[i];
    if (raised & 0x08)
        FatVolRebaseViews(slot);
    // The token parameter is cached per process; a write by another process
    // is published as 0x10, so the next read asks the card again.
    if (raised & 0x10) {
        if (BlkFatDevInfoTag *info = FatDevInfoPeek(slot))
            info->u2TokenParam = (uint16_t)(info->u2TokenParam & ~KV_T1_PARAM_VALID);
    }
    memcpy(ctx->au4Counters, shared, sizeof(shared));
    *flags = raised;
    return 0;
}

KvResult Type1DrvRefreshCache(uint32_t slot, uint32_t flags)
{
    BlkZuzEvaroCtxTag *ctx = nullptr;
    KvResult rc = Type1GetCtx(slot, &ctx);
    if (rc != 0)
        return rc;
    if (flags & (0x08 | 0x20))
        Type1DrvRefreshInfo(slot, 1, 1);
    if (!(flags & 0x04))
        return 0;
    if (!ctx->pu1Cache)
        return KV_ERR_T1_NOT_MOUNTED;
    ctx->u2Attr0201 = 0;
    // The cached PIN record survives the rebuild, as do the stamp and the
    // counters.
    uint8_t kept[kPinCacheTo - kPinCacheFrom];
    memcpy(kept, ctx->pu1Cache + kPinCacheFrom, sizeof(kept));
    rc = FatVolRebuild(ctx);
    memcpy(ctx->pu1Cache + kPinCacheFrom, kept, sizeof(kept));
    KvMemSafeClear(kept, sizeof(kept));
    if (rc == 0)
        ctx->pu1Header = ctx->pu1Cache + KV_T1_CACHE_HEADER_AT;
    return rc;
}
