// Device events: the callback table, delivery in a fixed order and the poll
// of SlotGetEvent.
#include "kvslot.h"

#include <atomic>

namespace {

constexpr uint32_t kCallbackCount = 8;
std::atomic<SlotEventCallback> g_callbacks[kCallbackCount];

// Change notices, delivered one by one in this order when a set holds
// neither an insertion nor a removal.
constexpr uint32_t kNoticeOrder[] = {0x4, 0x8, 0x10, 0x20, 0x40, 0x80, 0x100, 0x400, 0x200};

} // namespace

KvResult SlotRegDevEventCallback(uint32_t number, uint32_t flag, SlotEventCallback callback)
{
    if (number < 1 || number > kCallbackCount)
        return KV_ERR_SLOT_PARAM;
    g_callbacks[number - 1].store(flag ? callback : nullptr);
    return KV_OK;
}

KvResult SlotFireEvent(uint32_t slot, uint32_t flags)
{
    if (!flags)
        return KV_OK;
    // A callback that stopped the library ends the delivery.
    const uint64_t start = SlotLibStartNumber();
    auto deliver = [&](SlotEventCallback callback, uint32_t event) {
        if (SlotLibStartNumber() != start)
            return false;
        callback(slot, event);
        return true;
    };
    for (auto &place : g_callbacks) {
        SlotEventCallback callback = place.load();
        if (!callback)
            continue;
        if ((flags & SLOT_EVENT_REMOVED) && !deliver(callback, SLOT_EVENT_REMOVED))
            return KV_OK;
        if ((flags & SLOT_EVENT_INSERTED) && !deliver(callback, SLOT_EVENT_INSERTED))
            return KV_OK;
        if (flags & (SLOT_EVENT_INSERTED | SLOT_EVENT_REMOVED))
            continue;
        for (uint32_t notice : kNoticeOrder)
            if ((flags & notice) && !deliver(callback, notice))
                return KV_OK;
    }
    return KV_OK;
}

KvResult SlotGetEvent(uint32_t slot, uint32_t *events)
{
    BlkSlotCtxTag *ctx = nullptr;
    KvResult rc = SlotAcquire(slot, 0, &ctx, KV_WAIT_INFINITE);
    if (rc != KV_OK)
        return rc;
    uint32_t flags = 0;
    rc = SLOT_DRV(ctx, DrvGetEvent, 0u, &flags);
    if (rc == KV_OK && flags) {
        rc = SLOT_DRV(ctx, DrvRefreshCache, flags);
        if (rc == KV_OK)
            ctx->u4PendingEvents |= flags;
    }
    if (rc != KV_OK) {
        SlotRelease(ctx);
        return rc;
    }
    uint32_t set = ctx->u4PendingEvents;
    if (events)
        *events = set;
    ctx->u4PendingEvents = 0;
    SlotRelease(ctx);
    return SlotFireEvent(slot, set);
}
