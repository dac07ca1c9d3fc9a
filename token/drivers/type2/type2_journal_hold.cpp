// What this process learnt within its hold of the token of the applications'
// journals. No other program sends the card a command while a hold has it
// claimed, so an application whose file list the card gave in this hold
// without the journal has none until this process makes one. Every hold
// starts knowing nothing: between holds any program may have left one.
#include "drivers/type2/type2_cache_internal.h"

namespace kv {
namespace type2 {
namespace {

uint32_t *Known(Type2DrvContext *ctx, uint32_t appId)
{
    for (uint32_t &k : ctx->journalAbsent)
        if (k == appId + 1)
            return &k;
    return nullptr;
}

} // namespace

bool Type2JournalKnownAbsent(Type2DrvContext *ctx, uint32_t appId) { return ctx && Known(ctx, appId); }

} // namespace type2
} // namespace kv

using namespace kv::type2;

void Type2JournalHoldEnds(Type2DrvContext *ctx)
{
    if (ctx)
        memset(ctx->journalAbsent, 0, sizeof(ctx->journalAbsent));
}

void Type2JournalSeen(Type2DrvContext *ctx, uint32_t appId, bool present)
{
    if (!ctx)
        return;
    uint32_t *known = Known(ctx, appId);
    if (present) {
        if (known)
            *known = 0;
        return;
    }
    if (known)
        return;
    uint32_t *list = ctx->journalAbsent;
    for (uint32_t i = 0; i < KV_T2_JOURNAL_KNOWN; ++i)
        if (list[i] == 0) {
            list[i] = appId + 1;
            return;
        }
    // A full table forgets the oldest: that application is asked again.
    memmove(list, list + 1, (KV_T2_JOURNAL_KNOWN - 1) * sizeof(*list));
    list[KV_T2_JOURNAL_KNOWN - 1] = appId + 1;
}
