// Taking and giving back a slot around every call, and the explicit locks.
#include "kvslot.h"
#include "slot_pin.h"
#include "transport/devslot.h"

#include <pthread.h>
#include <string.h>

#include <atomic>
#include <bitset>
#include <mutex>
#include <new>

namespace {

bool ValidSlot(uint32_t slot) { return slot >= KV_SLOT_FIRST && slot <= KV_SLOT_LAST; }

constexpr uint32_t kTokenType2 = 2;

// What a stop left to the end of another hold of the slot (SlotAppEndWithin):
// applications whose login ends and applications to close, with the token
// they are owed on. The last release of the slot in this process does them;
// a login made meanwhile keeps its application's login (SlotNoteNewLogin).
// The mutex is a leaf.
struct OwedEnds {
    std::mutex mutex;
    uint64_t tokenNumber = 0;
    std::bitset<256> logouts, closes;
};
OwedEnds g_owed[KV_SLOT_LAST - KV_SLOT_FIRST + 1];
// Bit slot - 1: the slot has ends owed (read at every last release).
std::atomic<uint32_t> g_owedSlots{0};

// A child after fork: a parent's thread may have held a mutex, and the
// parent's applications are not the child's to end.
void ForgetOwedInChild()
{
    for (OwedEnds &owed : g_owed) {
        new (&owed.mutex) std::mutex();
        owed.logouts.reset();
        owed.closes.reset();
    }
    g_owedSlots.store(0);
}
const int g_forkHandler = pthread_atfork(nullptr, nullptr, ForgetOwedInChild);

// Does what is owed to the slot the caller holds at its last level, while
// the token it is owed on is still attached (a token gone or replaced had
// its applications closed by its tear-down): a login ends as a logout ends
// it, then the close.
void EndOwed(BlkSlotCtxTag *ctx)
{
    const uint32_t slot = ctx->u4SlotId;
    if (!ValidSlot(slot))
        return;
    const uint32_t bit = 1u << (slot - KV_SLOT_FIRST);
    if (!(g_owedSlots.load() & bit))
        return;
    OwedEnds &owed = g_owed[slot - KV_SLOT_FIRST];
    std::bitset<256> logouts, closes;
    uint64_t tokenNumber = 0;
    {
        std::lock_guard<std::mutex> lock(owed.mutex);
        logouts = owed.logouts;
        closes = owed.closes;
        tokenNumber = owed.tokenNumber;
        owed.logouts.reset();
        owed.closes.reset();
        g_owedSlots.fetch_and(~bit);
    }
    if (tokenNumber == 0 || tokenNumber != SlotTokenNumber(slot))
        return;
    for (uint32_t index = 0; index < logouts.size(); ++index) {
        if (!logouts[index])
            continue;
        SlotPinCacheClear(ctx, index);
        if (ctx->u4TokenType == kTokenType2)
            SLOT_DRV(ctx, DrvClearSecureState, index);
    }
    for (uint32_t index = 0; index < closes.size(); ++index)
        if (closes[index])
            SLOT_DRV(ctx, DrvAppClose, index);
}

// Slots whose holder's own rescan found the token gone: set and read only by
// that holder, the context is dropped when it lets go.
std::atomic<bool> g_tearDownOnRelease[KV_SLOT_LAST - KV_SLOT_FIRST + 1];

// When a person last answered a dialog of the calling thread's Slot call
// (KvOsGetTickCount64); 0: none since the call began.
thread_local uint64_t ts_answeredTick = 0;

// How long a take of the slot may wait for another program: once a person
// answered, no longer than the bound after the answer allows.
uint32_t WithinAnswerBound(uint32_t timeoutMs)
{
    if (ts_answeredTick == 0)
        return timeoutMs;
    const uint64_t until = ts_answeredTick + KV_DEV_STEP_BACK_MS, now = KvOsGetTickCount64();
    const uint32_t left = now >= until ? 0 : uint32_t(until - now);
    return timeoutMs == KV_WAIT_INFINITE || left < timeoutMs ? left : timeoutMs;
}

// Whether the calling thread's takes of a slot are a listing's
// (SlotListingTake).
thread_local bool ts_listingTake = false;

// What is left of a time-out that began at start.
uint32_t TimeLeftOf(uint32_t timeoutMs, uint64_t start)
{
    if (timeoutMs == KV_WAIT_INFINITE)
        return timeoutMs;
    const uint64_t spent = KvOsGetTickCount64() - start;
    return spent >= timeoutMs ? 0 : uint32_t(timeoutMs - spent);
}

// The slot's mark, or null for an id outside the table.
std::atomic<bool> *TearDownMark(uint32_t slot)
{
    return ValidSlot(slot) ? &g_tearDownOnRelease[slot - KV_SLOT_FIRST] : nullptr;
}

KvResult ContextOf(uint32_t slot, BlkSlotCtxTag **ctx)
{
    void *buffer = nullptr;
    uint32_t size = sizeof(buffer);
    KvResult rc = DevSlotGetProp(slot, KV_SLOT_PROP_CONTEXT, &buffer, &size);
    if (rc != KV_OK)
        return rc;
    if (!buffer || size < sizeof(BlkSlotCtxTag))
        return KV_ERR_SLOT_BAD_SLOT;
    *ctx = static_cast<BlkSlotCtxTag *>(buffer);
    return KV_OK;
}

// What other processes changed since this process last held the slot: the
// driver reads it anew (a token gone to this process has nothing to poll).
KvResult PollDriver(BlkSlotCtxTag *c)
{
    if (DevSlotHeldTokenGone(c->u4SlotId))
        return KV_OK;
    uint32_t flags = 0;
    KvResult rc = SLOT_DRV(c, DrvGetEvent, 0u, &flags);
    if (rc != KV_OK)
        return rc;
    if (flags) {
        c->u4PendingEvents |= flags;
        SLOT_DRV(c, DrvRefreshCache, flags);
    }
    return KV_OK;
}

} // namespace

KvResult SlotAcquire(uint32_t slot, uint32_t poll, BlkSlotCtxTag **ctx, uint32_t timeoutMs)
{
    if (!ctx)
        return KV_ERR_SLOT_PARAM;
    *ctx = nullptr;
    if (!ValidSlot(slot))
        return KV_ERR_SLOT_BAD_SLOT;
    // A token another program held when a rescan met it is attached by the
    // first call that names it, which may wait for that program: within the
    // call's own time. A listing's call only tries it: while that program
    // holds it, the slot is one without a token, as the list shows it.
    KvResult rc = KV_OK;
    if (DevSlotAttachWaits(slot)) {
        if (ts_listingTake) {
            if (SlotAttachNamed(slot, 0) != KV_OK)
                return KV_ERR_SLOT_BAD_SLOT;
        } else {
            const uint64_t start = KvOsGetTickCount64();
            rc = SlotAttachNamed(slot, WithinAnswerBound(timeoutMs));
            if (rc != KV_OK)
                return rc;
            timeoutMs = TimeLeftOf(timeoutMs, start);
        }
    }
    rc = DevSlotLock(slot, WithinAnswerBound(timeoutMs));
    if (rc != KV_OK)
        return rc == KV_ERR_TIMEOUT ? KV_ERR_SLOT_LOCK_TIMEOUT : KV_ERR_SLOT_BAD_SLOT;
    BlkSlotCtxTag *c = nullptr;
    if (ContextOf(slot, &c) != KV_OK) {
        DevSlotUnlock(slot);
        return KV_ERR_SLOT_BAD_SLOT;
    }
    if (poll == 1 && c->u4UseCount == 0 && (rc = PollDriver(c)) != KV_OK) {
        DevSlotUnlock(slot);
        return rc;
    }
    if (c->u4UseCount++ == 0)
        __atomic_store_n(&c->u8HolderTid, KvOsGetCurrentTid(), __ATOMIC_RELEASE);
    *ctx = c;
    return KV_OK;
}

KvResult SlotAcquireWait(uint32_t slot, BlkSlotCtxTag **ctx)
{
    return SlotAcquire(slot, 1, ctx, KV_WAIT_INFINITE);
}

SlotListingTake::SlotListingTake() : outer_(!ts_listingTake) { ts_listingTake = true; }

SlotListingTake::~SlotListingTake()
{
    if (outer_)
        ts_listingTake = false;
}

KvResult SlotAcquireListed(uint32_t slot, BlkSlotCtxTag **ctx)
{
    SlotListingTake listing;
    return SlotAcquireWait(slot, ctx);
}

void SlotTearDownOnRelease(uint32_t slot, bool on)
{
    if (std::atomic<bool> *mark = TearDownMark(slot))
        mark->store(on);
}

bool SlotTearDownPending(uint32_t slot)
{
    std::atomic<bool> *mark = TearDownMark(slot);
    return mark && mark->load();
}

KvResult SlotRelease(BlkSlotCtxTag *ctx)
{
    if (!ctx)
        return KV_OK;
    // The end of this process's hold: what a stop left to it is done within
    // it, before the driver stamps what it keeps.
    if (ctx->u4UseCount == 1)
        EndOwed(ctx);
    SLOT_DRV(ctx, DrvEndAccess);
    if (ctx->u4UseCount == 0)
        return KV_OK;
    const uint32_t slot = ctx->u4SlotId;
    bool tearDown = false;
    if (--ctx->u4UseCount == 0) {
        __atomic_store_n(&ctx->u8HolderTid, 0, __ATOMIC_RELEASE);
        std::atomic<bool> *mark = TearDownMark(slot);
        tearDown = mark && mark->exchange(false);
    }
    // Dropped before the lock is given back: no other thread finds the
    // context of a token that is gone.
    if (tearDown)
        SlotDropContext(ctx, 1);
    DevSlotUnlock(slot);
    if (tearDown)
        DevSlotDetachDone(slot);
    return KV_OK;
}

namespace {

// The context of a slot this thread holds. Only the holder may read it or
// give an acquisition back: the context is replaced and the count changed
// under the slot mutex, which another thread does not hold.
KvResult HeldContext(uint32_t slot, BlkSlotCtxTag **ctx)
{
    if (!ValidSlot(slot))
        return KV_ERR_SLOT_BAD_SLOT;
    KvResult rc = ContextOf(slot, ctx);
    if (rc != KV_OK)
        return rc;
    if (__atomic_load_n(&(*ctx)->u8HolderTid, __ATOMIC_ACQUIRE) != KvOsGetCurrentTid())
        return KV_ERR_SLOT_BAD_SLOT;
    return KV_OK;
}

} // namespace

KvResult SlotHeldInstanceId(uint32_t slot, uint8_t id[8])
{
    BlkSlotCtxTag *ctx = nullptr;
    KvResult rc = id ? HeldContext(slot, &ctx) : KV_ERR_SLOT_BAD_SLOT;
    if (rc != KV_OK)
        return rc;
    memcpy(id, ctx->au1InstanceId, sizeof(ctx->au1InstanceId));
    return KV_OK;
}

bool SlotHeldTokenGone(uint32_t slot) { return ValidSlot(slot) && DevSlotHeldTokenGone(slot); }

KvResult SlotLock(uint32_t slot) { return SlotLockTimeout(slot, KV_WAIT_INFINITE); }

// A lock with a time-out claims the token within it (DevSlotLock); one
// without claims it at its first card command, waiting as long as it takes.
KvResult SlotLockTimeout(uint32_t slot, uint32_t timeoutMs)
{
    BlkSlotCtxTag *ctx = nullptr;
    return SlotAcquire(slot, 1, &ctx, timeoutMs);
}

KvResult SlotAppEndWithin(uint32_t app, bool endLogin, bool close, uint32_t timeoutMs)
{
    const uint32_t slot = SlotHandleSlot(app);
    if (!ValidSlot(slot))
        return KV_ERR_SLOT_BAD_SLOT;
    SlotCallScope call(true);
    if (!call.Entered())
        return KV_ERR_DEV_NOT_STARTED;
    const uint64_t tokenNumber = SlotTokenNumber(slot);
    if (tokenNumber == 0)
        return KV_OK; // the token's tear-down closed its applications
    // Owed before the slot is tried: a hold that ends meanwhile does it.
    OwedEnds &owed = g_owed[slot - KV_SLOT_FIRST];
    {
        std::lock_guard<std::mutex> lock(owed.mutex);
        if (owed.tokenNumber != tokenNumber) {
            owed.logouts.reset();
            owed.closes.reset();
            owed.tokenNumber = tokenNumber;
        }
        if (endLogin)
            owed.logouts.set(SlotHandleApp(app));
        if (close)
            owed.closes.set(SlotHandleApp(app));
        g_owedSlots.fetch_or(1u << (slot - KV_SLOT_FIRST));
    }
    BlkSlotCtxTag *ctx = nullptr;
    const KvResult rc = SlotAcquire(slot, 1, &ctx, timeoutMs);
    if (rc != KV_OK)
        return rc == KV_ERR_SLOT_LOCK_TIMEOUT ? KV_OK : rc;
    return SlotRelease(ctx);
}

void SlotNoteNewLogin(const BlkSlotCtxTag *ctx, uint32_t app)
{
    if (!ctx || !ValidSlot(ctx->u4SlotId))
        return;
    const uint32_t slot = ctx->u4SlotId;
    if (!(g_owedSlots.load() & 1u << (slot - KV_SLOT_FIRST)))
        return;
    OwedEnds &owed = g_owed[slot - KV_SLOT_FIRST];
    std::lock_guard<std::mutex> lock(owed.mutex);
    if (app < owed.logouts.size() && owed.tokenNumber == SlotTokenNumber(slot))
        owed.logouts.reset(app);
}

KvResult SlotUnlock(uint32_t slot)
{
    BlkSlotCtxTag *ctx = nullptr;
    KvResult rc = HeldContext(slot, &ctx);
    return rc != KV_OK ? rc : SlotRelease(ctx);
}

KvResult SlotHoldForProgram(uint32_t slot)
{
    return ValidSlot(slot) && DevSlotKeepForProgram(slot) == 0 ? KV_OK : KV_ERR_SLOT_BAD_SLOT;
}

KvResult SlotProgramLock(uint32_t slot) { return SlotProgramLockTimeout(slot, KV_WAIT_INFINITE); }

KvResult SlotProgramLockTimeout(uint32_t slot, uint32_t timeoutMs)
{
    KvResult rc = SlotLockTimeout(slot, timeoutMs);
    if (rc == KV_OK && (rc = SlotHoldForProgram(slot)) != KV_OK)
        SlotUnlock(slot);
    return rc;
}

void SlotSetOtherProgramWait(PFN_SlotOtherProgramWait wait) { DevSlotSetOtherProgramWait(wait); }

void SlotForgetAnswer(void) { ts_answeredTick = 0; }

SlotPersonWait::SlotPersonWait()
{
    const uint32_t held = DevSlotHeldMask();
    for (uint32_t slot = KV_SLOT_FIRST; slot <= KV_SLOT_LAST; ++slot) {
        if (!(held & 1u << (slot - 1)))
            continue;
        // The program's own lock stays: nothing it read may change meanwhile.
        if (DevSlotKeptForProgram(slot)) {
            kept_ |= 1u << (slot - 1);
            continue;
        }
        // The driver stamps what it keeps, as when a call gives the slot back.
        BlkSlotCtxTag *ctx = nullptr;
        const bool hasContext = HeldContext(slot, &ctx) == KV_OK;
        if (hasContext)
            SLOT_DRV(ctx, DrvEndAccess);
        if (!DevSlotStepAside(slot))
            continue;
        aside_ |= 1u << (slot - 1);
        if (hasContext)
            memcpy(ids_[slot - 1], ctx->au1InstanceId, sizeof(ids_[slot - 1]));
        else
            memset(ids_[slot - 1], 0, sizeof(ids_[slot - 1]));
    }
}

KvResult SlotPersonWait::Back()
{
    if (!answered_) {
        answered_ = true;
        ts_answeredTick = KvOsGetTickCount64();
    }
    KvResult first = KV_OK;
    for (uint32_t slot = KV_SLOT_FIRST; slot <= KV_SLOT_LAST; ++slot) {
        const uint32_t bit = 1u << (slot - 1);
        if (!((aside_ | kept_) & bit))
            continue;
        const bool aside = aside_ & bit;
        aside_ &= ~bit;
        kept_ &= ~bit;
        KvResult rc = DevSlotStepBack(slot, ts_answeredTick);
        if (rc != KV_OK)
            rc = rc == KV_ERR_TIMEOUT ? KV_ERR_SLOT_LOCK_TIMEOUT : KV_ERR_DEV_NO_DEVICE;
        // What the hold read before may have changed meanwhile: it is read
        // anew, as at the start of a call.
        BlkSlotCtxTag *ctx = nullptr;
        if (rc == KV_OK && aside && HeldContext(slot, &ctx) == KV_OK) {
            if (memcmp(ctx->au1InstanceId, ids_[slot - 1], sizeof(ctx->au1InstanceId)) != 0)
                rc = KV_ERR_DEV_NO_DEVICE;
            else
                rc = PollDriver(ctx);
        }
        if (first == KV_OK)
            first = rc;
    }
    return first;
}
