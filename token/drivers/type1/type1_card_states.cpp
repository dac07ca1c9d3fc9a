// Start numbers of the card's single states (type1_card_states.h).
#include "type1_card_states.h"

#include <stddef.h>
#include <string.h>

namespace {

uint8_t *StartAt(BlkZuzEvaroCtxTag *ctx, uint32_t kind)
{
    // A token without a shared cache is seen by this process only.
    uint8_t *base = ctx->pu1Cache ? ctx->pu1Cache + offsetof(BlkZuzEvaroCacheTag, au2CardStarts)
                                  : reinterpret_cast<uint8_t *>(ctx->au2LocalStarts);
    return base + 2 * (kind & 3);
}

} // namespace

uint16_t Type1CardStart(BlkZuzEvaroCtxTag *ctx, uint32_t kind)
{
    uint8_t *at = StartAt(ctx, kind);
    uint16_t next = 0;
    memcpy(&next, at, 2);
    if (++next == 0)
        next = 1;
    memcpy(at, &next, 2);
    return next;
}

bool Type1CardOwns(BlkZuzEvaroCtxTag *ctx, uint32_t kind, uint16_t start)
{
    uint16_t now = 0;
    memcpy(&now, StartAt(ctx, kind), 2);
    return start != 0 && now == start;
}
