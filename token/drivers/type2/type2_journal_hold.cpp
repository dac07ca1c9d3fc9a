// What this process learnt within its hold of the token of the applications'
// journals. No other program sends the card a command while this hold has
// the device claimed, so an application whose file list the card gave under
// a claim without the journal has none until this process makes one, for as
// long as that claim lasts. A new claim knows nothing: between two, any
// program may have left one.
#include "drivers/type2/type2_cache_internal.h"

namespace kv {
namespace type2 {

bool Type2JournalKnownAbsent(Type2DrvContext *ctx, uint32_t appId)
{
    if (!ctx)
        return false;
    const uint32_t claim = DevSlotClaimNumber(ctx->slotId);
    for (const auto &k : ctx->journalAbsent)
        if (claim != 0 && k.claim == claim && k.appId == appId)
            return true;
    return false;
}

} // namespace type2
} // namespace kv

void Type2JournalSeen(Type2DrvContext *ctx, uint32_t appId, bool present)
{
    if (!ctx)
        return;
    const uint32_t claim = DevSlotClaimNumber(ctx->slotId);
    auto *list = ctx->journalAbsent;
    auto *free = static_cast<decltype(list)>(nullptr);
    for (uint32_t i = 0; i < KV_T2_JOURNAL_KNOWN; ++i) {
        auto &k = list[i];
        // What an earlier claim learnt, and anything of this application, goes.
        if (k.claim != claim || k.appId == appId)
            k = {};
        if (!free && k.claim == 0)
            free = &k;
    }
    if (!present && claim != 0 && free)
        *free = {appId, claim};
}
