// The device filter of the type-2 tests against the virtual token: HID only,
// any product of the maker, under a product id the caller makes unique to its
// process so that concurrent test programs reach their own token.
#pragma once

#include "kv_build_settings.h"
#include "transport/kvtransport.h"

inline DeviceFilterBlock VtokenHidFilter(uint32_t productId)
{
    DeviceFilterBlock filter = {};
    filter.productId = productId;
    filter.transportMask = KV_TRANSPORT_HID;
    filter.allow[kListHid].count = 1;
    filter.allow[kListHid].ids[0] = (uint32_t)(KV_MAKER_VENDOR_ID) << 16 | 0xFFFFu;
    return filter;
}
