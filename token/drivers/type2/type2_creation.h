// A creation of a container's parts the caller marks (SlotCreation), made
// whole on the card by the application's journal (type2_creation.cpp).
#pragma once

#include "drivers/type2/type2_cache_internal.h"

namespace kv {
namespace type2 {

// Before a call of a marked creation changes the card: the first records
// what taking the creation back means (the container of that name made by
// this call when cnt is NULL, else the parts its halves hold now), later
// ones must be of the same container. storeKind (1-6, 0 for none): the
// key-object store the call writes; pairHalf (1 exchange, 2 signature, 0
// for none): the half whose key pair the call puts on the card; each
// refused when the container held it before: a creation replaces nothing
// (the card would put the new pair in place of the old before anything
// could be taken back). Nothing outside a creation.
KvResult Type2CreationStep(Type2DrvContext *ctx, const Type2AppRecord *app, const char *cntName,
                           Type2CntRecord *cnt, uint32_t storeKind, uint32_t pairHalf = 0);
// Whether the calling thread's creation recorded on this application's card
// covers what its calls make: their stores are then written as they are.
bool Type2CreationCovers(const Type2DrvContext *ctx, uint32_t appId);
// The container a creation recorded as made by it was the card's already:
// the journal that would take it back goes (an error when it may not have).
KvResult Type2CreationNotMade();
// A container create the card refused (rc) made nothing: a creation that
// recorded it drops its journal. Answers rc.
KvResult Type2CreationRefused(KvResult rc);

} // namespace type2
} // namespace kv
