// Device events: the callback table, delivery in a fixed order and the poll
// of SlotGetEvent.
//
// An event is found wherever a rescan or a poll runs, often by a thread that
// holds a slot or an interface's lock (an SKF call holds its slot, a PKCS#11
// call its global mutex). A callback delivered there must wait for nothing
// another thread may hold while it waits for that thread (the library's
// order of locks, kvslot.h). So there are two kinds of receiver:
// - the library's own interfaces register through their own table
//   (SlotRegOwnEventCallback); their callbacks only mark what changed,
//   taking no lock or only a lock under which nothing waits, and are
//   delivered at once, on the thread that found the event;
// - a program's callbacks (a Slot API client's, the manager's) may do or
//   wait for anything: their events are queued in the order found and
//   delivered only by a program's list or poll (through the published
//   table) that ends holding no slot, at its end and inside it, so that a
//   stop waits for them as for the call. The Slot API client's monitor makes
//   those calls, so the callbacks run on it; a program's other calls deliver
//   nothing, since it may make them holding locks of its own that its
//   callbacks take.
#include "kvslot.h"
#include "transport/devslot.h"

#include <pthread.h>

#include <atomic>
#include <deque>
#include <mutex>
#include <new>

namespace {

constexpr uint32_t kCallbackCount = 8;

struct Receiver {
    std::atomic<SlotEventCallback> callback{nullptr};
    // Registered by one of the library's own interfaces: it only marks.
    std::atomic<bool> marks{false};
};
Receiver g_receivers[kCallbackCount];

// Change notices, delivered one by one in this order when a set holds
// neither an insertion nor a removal.
constexpr uint32_t kNoticeOrder[] = {0x4, 0x8, 0x10, 0x20, 0x40, 0x80, 0x100, 0x400, 0x200};

// Events found for the programs' callbacks and not yet delivered, oldest
// first, each with the start it was found in. The queue's mutex is a leaf:
// nothing is waited for under it. Beyond the room the oldest event goes.
struct Found {
    uint32_t slot;
    uint32_t flags;
    uint64_t start;
};
constexpr size_t kQueueRoom = 256;
std::mutex g_queueMutex;
std::deque<Found> *g_queue;
std::atomic<size_t> g_queued{0};
// The thread delivering the queue (0: none): one at a time, in order.
std::atomic<uint64_t> g_deliverer{0};

// A child after fork has only the thread that forked: a parent's thread may
// have held the mutex or been delivering. The parent's events are not the
// child's, which starts the library afresh.
void FreshQueueInChild()
{
    new (&g_queueMutex) std::mutex();
    g_queue = nullptr;
    g_queued.store(0);
    g_deliverer.store(0);
}
const int g_forkHandler = pthread_atfork(nullptr, nullptr, FreshQueueInChild);

KvResult Register(uint32_t number, uint32_t flag, SlotEventCallback callback, bool marks)
{
    if (number < 1 || number > kCallbackCount)
        return KV_ERR_SLOT_PARAM;
    Receiver &receiver = g_receivers[number - 1];
    receiver.callback.store(nullptr);
    receiver.marks.store(marks);
    receiver.callback.store(flag ? callback : nullptr);
    return KV_OK;
}

// Delivers one set of events to the receivers of one kind, in the fixed
// order; false once a callback stopped the library (the start changed):
// nothing more of that start is delivered.
bool Deliver(uint32_t slot, uint32_t flags, uint64_t start, bool marks)
{
    auto deliver = [&](SlotEventCallback callback, uint32_t event) {
        if (SlotLibStartNumber() != start)
            return false;
        callback(slot, event);
        return true;
    };
    for (Receiver &receiver : g_receivers) {
        SlotEventCallback callback = receiver.callback.load();
        if (!callback || receiver.marks.load() != marks)
            continue;
        if ((flags & SLOT_EVENT_REMOVED) && !deliver(callback, SLOT_EVENT_REMOVED))
            return false;
        if ((flags & SLOT_EVENT_INSERTED) && !deliver(callback, SLOT_EVENT_INSERTED))
            return false;
        if (flags & (SLOT_EVENT_INSERTED | SLOT_EVENT_REMOVED))
            continue;
        for (uint32_t notice : kNoticeOrder)
            if ((flags & notice) && !deliver(callback, notice))
                return false;
    }
    return SlotLibStartNumber() == start;
}

bool AnyProgramReceiver()
{
    for (Receiver &receiver : g_receivers)
        if (receiver.callback.load() && !receiver.marks.load())
            return true;
    return false;
}

void Queue(const Found &found)
{
    std::lock_guard<std::mutex> lock(g_queueMutex);
    if (!g_queue && !(g_queue = new (std::nothrow) std::deque<Found>))
        return;
    if (g_queue->size() == kQueueRoom)
        g_queue->pop_front();
    g_queue->push_back(found);
    g_queued.store(g_queue->size());
}

// The oldest event of the start, dropping those of a start that ended.
bool TakeQueued(uint64_t start, Found *found)
{
    std::lock_guard<std::mutex> lock(g_queueMutex);
    while (g_queue && !g_queue->empty() && g_queue->front().start < start)
        g_queue->pop_front();
    const bool taken = g_queue && !g_queue->empty() && g_queue->front().start == start;
    if (taken) {
        *found = g_queue->front();
        g_queue->pop_front();
    }
    g_queued.store(g_queue ? g_queue->size() : 0);
    return taken;
}

} // namespace

KvResult SlotRegDevEventCallback(uint32_t number, uint32_t flag, SlotEventCallback callback)
{
    return Register(number, flag, callback, false);
}

KvResult SlotRegOwnEventCallback(uint32_t number, uint32_t flag, SlotEventCallback callback)
{
    return Register(number, flag, callback, true);
}

KvResult SlotFireEvent(uint32_t slot, uint32_t flags)
{
    if (!flags)
        return KV_OK;
    // A callback that stopped the library ends the delivery.
    const uint64_t start = SlotLibStartNumber();
    if (Deliver(slot, flags, start, true) && AnyProgramReceiver())
        Queue({slot, flags, start});
    return KV_OK;
}

void SlotDeliverEvents(void)
{
    if (g_queued.load() == 0 || DevSlotHoldsAny())
        return;
    // Only the events of the start this call runs in: once a callback
    // stopped the library, the events of a start it made are delivered by
    // that start's calls.
    const uint64_t start = SlotLibStartNumber(), self = KvOsGetCurrentTid();
    for (;;) {
        // A thread that finds another delivering leaves its events to it; a
        // callback's own calls find themselves.
        uint64_t none = 0;
        if (!g_deliverer.compare_exchange_strong(none, self))
            return;
        Found found;
        while (SlotLibStartNumber() == start && TakeQueued(start, &found))
            Deliver(found.slot, found.flags, found.start, false);
        g_deliverer.store(0);
        // What another thread queued after the last take and left here.
        if (g_queued.load() == 0 || SlotLibStartNumber() != start)
            return;
    }
}

void SlotForgetEvents(void)
{
    std::lock_guard<std::mutex> lock(g_queueMutex);
    if (g_queue)
        g_queue->clear();
    g_queued.store(0);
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
