// The product profile as the type-1 driver reaches it, and the deadline of
// an on-token confirmation.
#pragma once

#include "kvtype1.h"

// Product hook entry 1; an empty entry gives KV_ERR_INVALID_DATA.
KvResult Type1Profile(ProductProfile **profile);
// The same, KV_ERR_SLOT_PARAM when the entry gives no profile.
KvResult Type1NeedProfile(ProductProfile **profile);
// (now + countdown seconds) x 1000, cut to 32 bits, as the dialog server reads it.
uint32_t Type1Deadline(uint32_t countdown);
KvResult Type1HookPrepareConfirm(uint32_t slot, tagBlkUiParam *record);
