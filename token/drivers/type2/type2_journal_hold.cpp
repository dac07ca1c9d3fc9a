// What this process learnt within its hold of the token of the applications'
// journals. No other program sends the card a command while this hold has
// the device claimed, so an application whose file list the card gave under
// a claim without the journal has none until this process makes one, for as
// long as that claim lasts. A new claim knows nothing: between two, any
// program may have left one.
#include "drivers/type2/type2_cache_internal.h"

namespace kv {
namespace type2 {

namespace {

// Whether this claim learnt of the application that the card holds no
// journal (standing 0) or one this process passes over (1).
bool Known(Type2DrvContext *ctx, uint32_t appId, uint32_t standing)
{
    if (!ctx)
        return false;
    const uint32_t claim = DevSlotClaimNumber(ctx->slotId);
    for (const auto &k : ctx->journalAbsent)
        if (claim != 0 && k.claim == claim && k.appId == appId && k.standing == standing)
            return true;
    return false;
}

// What this claim learnt of the application: what an earlier claim learnt,
// and anything earlier of this application, goes.
void Learnt(Type2DrvContext *ctx, uint32_t appId, bool known, uint32_t standing)
{
    if (!ctx)
        return;
    const uint32_t claim = DevSlotClaimNumber(ctx->slotId);
    auto *list = ctx->journalAbsent;
    auto *free = static_cast<decltype(list)>(nullptr);
    for (uint32_t i = 0; i < KV_T2_JOURNAL_KNOWN; ++i) {
        auto &k = list[i];
        if (k.claim != claim || k.appId == appId)
            k = {};
        if (!free && k.claim == 0)
            free = &k;
    }
    if (known && claim != 0 && free)
        *free = {appId, claim, standing};
}

} // namespace

bool Type2JournalKnownAbsent(Type2DrvContext *ctx, uint32_t appId) { return Known(ctx, appId, 0); }

bool Type2JournalPassedOver(Type2DrvContext *ctx, uint32_t appId) { return Known(ctx, appId, 1); }

void Type2JournalStands(Type2DrvContext *ctx, uint32_t appId) { Learnt(ctx, appId, true, 1); }

} // namespace type2
} // namespace kv

void Type2JournalSeen(Type2DrvContext *ctx, uint32_t appId, bool present)
{
    kv::type2::Learnt(ctx, appId, !present, 0);
}
