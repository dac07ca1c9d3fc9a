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
// first, each with the start it was found in: a ring without allocation.
// The queue's mutex is a leaf: nothing is waited for under it. A full queue
// is folded to one set per slot (Fold), so a removal is never lost and an
// insertion is never delivered without the removal before it.
struct Found {
    uint32_t slot;
    uint32_t flags;
    uint64_t start;
};
constexpr size_t kQueueRoom = 256;
std::mutex g_queueMutex;
Found g_ring[kQueueRoom];
size_t g_first = 0, g_count = 0; // under the mutex
std::atomic<size_t> g_queued{0};
// The thread delivering the queue (0: none): one at a time, in order.
std::atomic<uint64_t> g_deliverer{0};

// A child after fork has only the thread that forked: a parent's thread may
// have held the mutex or been delivering. The parent's events are not the
// child's, which starts the library afresh.
void FreshQueueInChild()
{
    new (&g_queueMutex) std::mutex();
    g_first = g_count = 0;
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

Found &QueuedAt(size_t i) { return g_ring[(g_first + i) % kQueueRoom]; }

// The events of one slot folded in their order: a removal among them is
// kept, followed by an insertion when the slot's last event was one; an
// insertion alone stays one; change notices count only without either (a
// program reads an inserted token whole).
struct Folded {
    bool seen = false, removed = false, inserted = false, present = false;
    uint32_t notices = 0;
    void Add(uint32_t flags)
    {
        seen = true;
        if (flags & SLOT_EVENT_REMOVED)
            removed = true, present = false;
        if (flags & SLOT_EVENT_INSERTED)
            inserted = true, present = true;
        notices |= flags & ~(SLOT_EVENT_INSERTED | SLOT_EVENT_REMOVED);
    }
    uint32_t Flags() const
    {
        if (removed)
            return SLOT_EVENT_REMOVED | (present ? SLOT_EVENT_INSERTED : 0u);
        return inserted ? SLOT_EVENT_INSERTED : notices;
    }
};

// Under the mutex, with the queue full: the events of the newest start
// become one set per slot, in the order each slot first appears; those of a
// start that ended go (they are never delivered). Slots are 1 to
// KV_DEV_SLOT_COUNT, so the fold leaves room.
void Fold()
{
    const uint64_t start = QueuedAt(g_count - 1).start;
    Folded folded[KV_DEV_SLOT_COUNT];
    uint32_t order[KV_DEV_SLOT_COUNT], slots = 0;
    for (size_t i = 0; i < g_count; ++i) {
        const Found &found = QueuedAt(i);
        if (found.start != start || found.slot < 1 || found.slot > KV_DEV_SLOT_COUNT)
            continue;
        Folded &slot = folded[found.slot - 1];
        if (!slot.seen)
            order[slots++] = found.slot;
        slot.Add(found.flags);
    }
    g_first = g_count = 0;
    for (uint32_t i = 0; i < slots; ++i)
        if (const uint32_t flags = folded[order[i] - 1].Flags())
            g_ring[g_count++] = {order[i], flags, start};
}

void Queue(const Found &found)
{
    std::lock_guard<std::mutex> lock(g_queueMutex);
    if (g_count == kQueueRoom)
        Fold();
    QueuedAt(g_count++) = found;
    g_queued.store(g_count);
}

// The oldest event of the start, dropping those of a start that ended.
bool TakeQueued(uint64_t start, Found *found)
{
    std::lock_guard<std::mutex> lock(g_queueMutex);
    auto popFront = [] {
        g_first = (g_first + 1) % kQueueRoom;
        --g_count;
    };
    while (g_count && QueuedAt(0).start < start)
        popFront();
    const bool taken = g_count && QueuedAt(0).start == start;
    if (taken) {
        *found = QueuedAt(0);
        popFront();
    }
    g_queued.store(g_count);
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
    g_first = g_count = 0;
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
