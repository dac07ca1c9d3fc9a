// The device-event ring and the event wait.
#include "skf/skf_events.h"

#include "skf/skf_frame.h"
#include "skf/skf_functions.h"
#include "skf/skf_hooks.h"

#include "kvslotclient.h"

#include <string.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

namespace {

struct SkfEventEntry {
    uint32_t slotId;
    uint32_t event; // 0 empty, 1 arrived, 2 removed
    uint64_t stamp;
};

struct SkfEventRing {
    uint32_t waiters;
    uint32_t cancels;
    SkfEventEntry entries[KV_SKF_EVENT_RING_SIZE];
    uint32_t readIndex;
    uint32_t writeIndex;
    // A leaf in the library's order of locks (kvslot.h): the device-event
    // callback takes it wherever an event is found, under a slot's hold too.
    BlkMutexTag *mutex;
};

SkfEventRing gs_ring;
// The ring's mutex a child after fork inherited: a thread of its parent may
// hold it. Kept referenced (the store is kept), never used.
BlkMutexTag *volatile gs_parentRingMutex = nullptr;
// Callers inside the ring (waits, cancellations, callbacks) and the mark of
// its close, which lets no new one in.
std::atomic<uint32_t> gs_ringUsers{0};
std::atomic<bool> gs_ringClosing{false};

constexpr uint32_t kEventArrived = 1;
constexpr uint32_t kEventRemoved = 2;
constexpr uint32_t kWaitPollMs = 10;
constexpr ULONG kDevNameSize = 16;
// How long the close waits for the callers inside to leave (a rescan that
// attaches a token takes a few seconds on a loaded machine).
constexpr uint32_t kClosePolls = 30000;
constexpr uint32_t kClosePollUs = 1000;

// One caller's stay inside the ring; entered is false once the ring closes.
class RingUse {
public:
    RingUse()
    {
        // Counted before the mark is read: a close that has set the mark
        // either sees this caller or is seen by it.
        gs_ringUsers.fetch_add(1);
        entered_ = !gs_ringClosing.load();
        if (!entered_)
            gs_ringUsers.fetch_sub(1);
    }
    ~RingUse()
    {
        if (entered_)
            gs_ringUsers.fetch_sub(1);
    }
    RingUse(const RingUse &) = delete;
    RingUse &operator=(const RingUse &) = delete;
    bool Entered() const { return entered_; }

private:
    bool entered_;
};

bool LockRing() { return gs_ring.mutex && KvMutexWait(gs_ring.mutex, KV_SKF_WAIT_FOREVER) == 0; }

void UnlockRing() { KvMutexRelease(gs_ring.mutex); }

// Lets the Slot API look for arrivals and removals; its callbacks queue them.
void Rescan()
{
    uint32_t ids[32];
    uint32_t count = 32;
    XSlotList(1, ids, &count);
}

} // namespace

KvResult SkfEventRingOpen(void)
{
    memset(&gs_ring, 0, sizeof(gs_ring));
    KvResult rc = KvMutexCreate(nullptr, &gs_ring.mutex);
    if (rc)
        gs_ring.mutex = nullptr;
    gs_ringClosing.store(false);
    return rc;
}

bool SkfEventRingClose(void)
{
    gs_ringClosing.store(true);
    for (uint32_t i = 0; gs_ringUsers.load() != 0; i++) {
        if (i == kClosePolls)
            return false;
        usleep(kClosePollUs);
    }
    if (gs_ring.mutex)
        KvMutexDestroy(gs_ring.mutex);
    memset(&gs_ring, 0, sizeof(gs_ring));
    return true;
}

void SkfEventRingForgetInChild(void)
{
    if (gs_ring.mutex)
        gs_parentRingMutex = gs_ring.mutex;
    memset(&gs_ring, 0, sizeof(gs_ring));
    gs_ringUsers.store(0);
    gs_ringClosing.store(false);
}

void SkfDevEventCallback(uint32_t slotId, uint32_t event)
{
    RingUse use;
    if (!use.Entered() || !LockRing())
        return;
    if (event == kEventArrived || event == kEventRemoved) {
        uint32_t w = gs_ring.writeIndex;
        if (gs_ring.entries[w].event != 0) {
            w = (w + 1) % KV_SKF_EVENT_RING_SIZE;
            // Full: the oldest undelivered event gives its place.
            if (w == gs_ring.readIndex)
                gs_ring.readIndex = (gs_ring.readIndex + 1) % KV_SKF_EVENT_RING_SIZE;
        }
        gs_ring.entries[w] = {slotId, event, uint64_t(clock())};
        gs_ring.writeIndex = w;
    }
    UnlockRing();
}

ULONG KvSKF_WaitForDevEvent(LPSTR szDevName, ULONG *pulDevNameLen, ULONG *pulEvent)
{
    static const char kOp[] = "KvSKF_WaitForDevEvent";
    KvResult rc = SkfLibInit();
    if (rc)
        return SkfExit(kOp, rc, nullptr);
    if (PFN_SkfHookWaitForDevEvent hook = g_blkSkfHook.SkfHookWaitForDevEvent) {
        rc = hook(szDevName, pulDevNameLen, pulEvent);
        if (rc)
            return SkfExit(kOp, rc, nullptr);
    }
    if (!pulDevNameLen || !pulEvent)
        return SkfExit(kOp, KV_SAR_INVALID_PARAM, nullptr);
    if (!szDevName) {
        *pulDevNameLen = kDevNameSize;
        *pulEvent = 0;
        return SkfExit(kOp, 0, nullptr);
    }
    if (*pulDevNameLen < kDevNameSize) {
        *pulDevNameLen = kDevNameSize;
        return SkfExit(kOp, KV_SAR_BUFFER_TOO_SMALL, nullptr);
    }
    RingUse use;
    if (!use.Entered() || !LockRing())
        return SkfExit(kOp, KV_SAR_NOT_EVENT, nullptr);
    gs_ring.waiters++;
    UnlockRing();
    uint32_t slotId = 0, event = 0;
    for (;;) {
        if (!LockRing())
            return SkfExit(kOp, KV_SAR_NOT_EVENT, nullptr);
        // The layer's tear-down ends every wait.
        if (gs_ring.cancels || gs_ringClosing.load()) {
            if (gs_ring.cancels)
                gs_ring.cancels--;
            gs_ring.waiters--;
            UnlockRing();
            return SkfExit(kOp, KV_SAR_NOT_EVENT, nullptr);
        }
        // The ring mutex is a leaf lock: the rescan runs other layers'
        // callbacks under their locks, and theirs may rescan too.
        UnlockRing();
        Rescan();
        if (!LockRing()) {
            // The waiter count stays as it is: without the mutex it cannot
            // be changed safely.
            return SkfExit(kOp, KV_SAR_NOT_EVENT, nullptr);
        }
        SkfEventEntry &entry = gs_ring.entries[gs_ring.readIndex];
        if (entry.event != 0) {
            slotId = entry.slotId;
            event = entry.event;
            entry.event = 0;
            if (gs_ring.readIndex != gs_ring.writeIndex)
                gs_ring.readIndex = (gs_ring.readIndex + 1) % KV_SKF_EVENT_RING_SIZE;
            gs_ring.waiters--;
            UnlockRing();
            break;
        }
        UnlockRing();
        usleep(kWaitPollMs * 1000);
    }
    KvStrPrintf(szDevName, *pulDevNameLen, "KVTOKEN%08x", slotId);
    *pulDevNameLen = ULONG(strlen(szDevName) + 1);
    *pulEvent = event;
    return SkfExit(kOp, 0, nullptr);
}

ULONG KvSKF_CancelWaitForDevEvent(void)
{
    static const char kOp[] = "KvSKF_CancelWaitForDevEvent";
    KvResult rc = SkfLibInit();
    if (rc)
        return SkfExit(kOp, rc, nullptr);
    RingUse use;
    if (!use.Entered() || !LockRing())
        return SkfExit(kOp, KV_SAR_FAIL, nullptr);
    if (gs_ring.waiters)
        gs_ring.cancels++;
    UnlockRing();
    return SkfExit(kOp, 0, nullptr);
}
