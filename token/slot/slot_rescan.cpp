// The rescan that attaches new tokens and tears removed ones down, and the
// slot list built on it.
#include "kvslot.h"
#include "slot_keys.h"
#include "transport/devslot.h"

#include <pthread.h>
#include <string.h>

#include <atomic>
#include <mutex>
#include <new>

namespace {

// One refresh at a time in a process. Nothing waits for a slot lock under
// it: a holder of a slot lock may itself be waiting to rescan, and a slot's
// lock is shared with other processes, whose holders keep it as long as they
// like. So the slots a refresh found removed are torn down, and the slots it
// found new are attached, after it is released. Until then the slot table
// keeps a removed slot out of every enumeration (no token is attached in it
// before the old context is gone), and a new slot out of every list, lock
// and refresh but its attacher's (no thread finds it without a context and
// no second rescan attaches it). Events are delivered after it is released.
// In the library's order of locks (kvslot.h) it comes after the slots and
// before the shared table's lock.
std::recursive_mutex g_rescanMutex;

// A child after fork has one thread; the mutex may have been held by another
// thread of the parent at the fork.
void FreshRescanMutexInChild() { new (&g_rescanMutex) std::recursive_mutex(); }
const int g_rescanForkHandler = pthread_atfork(nullptr, nullptr, FreshRescanMutexInChild);

// The number of the token attached in each slot (SlotTokenNumber), and the
// last number given.
std::atomic<uint64_t> g_tokenNumbers[KV_DEV_SLOT_COUNT];
std::atomic<uint64_t> g_lastTokenNumber{0};

void SetTokenNumber(uint32_t slot, uint64_t number)
{
    if (slot >= 1 && slot <= KV_DEV_SLOT_COUNT)
        g_tokenNumbers[slot - 1].store(number, std::memory_order_release);
}

constexpr uint32_t kOpenRetryDelayMs = 200;
// How long one rescan waits, for all the new tokens it attaches together,
// for another program that holds one: long enough for that program's call
// to end, short enough that the call this rescan runs in (whatever token it
// names, or none, or the library's start) still answers at once. A token
// held longer is attached by a later rescan, which only tries its lock.
constexpr uint32_t kAttachWaitMs = 250;
constexpr uint32_t kIdentitySize = 16;

bool TransportBusy(KvResult rc)
{
    return rc == KV_ERR_DEV_PIPE || rc == KV_ERR_DEV_GAVE_UP || rc == KV_ERR_DEV_WRITE ||
           rc == KV_ERR_DEV_READ || rc == KV_ERR_DEV_USB_TIMEOUT;
}

uint32_t IdentityType(const uint8_t *identity)
{
    uint32_t type;
    memcpy(&type, identity + 4, sizeof(type));
    return type;
}

KvResult OpenToken(BlkSlotCtxTag *ctx, uint32_t tokenType)
{
    uint8_t identity[kIdentitySize] = {};
    auto devInfo = reinterpret_cast<uint8_t *>(&ctx->blkDevInfo);
    KvResult rc = SLOT_DRV(ctx, DrvOpen, identity, devInfo);
    if (TransportBusy(rc)) {
        KvOsSleep(kOpenRetryDelayMs);
        rc = SLOT_DRV(ctx, DrvOpen, identity, devInfo);
    } else if ((rc & 0xFFFFu) == 0x6FFAu) {
        rc = SLOT_DRV(ctx, DrvOpen, identity, devInfo);
    }
    if (rc == KV_OK && IdentityType(identity) != tokenType) {
        SLOT_DRV(ctx, DrvClose, 0u);
        rc = KV_ERR_SLOT_NOT_SUPPORTED;
    }
    // Another program kept the token for as long as the lock allowed (its
    // first card command waits for that program's claim), or a stop ended
    // the wait: the token is left to a later attach.
    if (rc == KV_ERR_TIMEOUT)
        return rc;
    return rc != KV_OK ? KV_ERR_SLOT_NOT_SUPPORTED : KV_OK;
}

// How an attach ended.
enum class Attach { kDone, kFailed, kLater };

Attach AttachOne(uint32_t slot, uint32_t waitMs, KvResult *result)
{
    BlkSlotCtxTag ctx;
    memset(&ctx, 0, sizeof(ctx));
    bool locked = false, opened = false;
    KvResult rc =
        KvListInit(&ctx.pSessionObjects, SlotSessionObjDuplicate, SlotSessionObjRelease, SlotObjCompare);
    ctx.u4SlotId = slot;
    if (rc == KV_OK) {
        // A lock with a time-out claims the device before it answers, so the
        // open's card commands wait for no other program either. The slot
        // is attached by a later rescan once that program lets go.
        rc = DevSlotLock(slot, waitMs);
        locked = rc == KV_OK;
    }
    uint32_t tokenType = 0, size = sizeof(tokenType);
    if (rc == KV_OK)
        rc = DevSlotGetProp(slot, kSlotPropTokenType, &tokenType, &size);
    if (rc == KV_OK) {
        ctx.blkDrv.u4Size = KV_DRV_TABLE_SIZE;
        ctx.blkDrv.u4Version = DRV_TABLE_VERSION;
        rc = SlotBuildDrvTable(tokenType, &ctx.blkDrv);
    }
    if (rc == KV_OK) {
        rc = OpenToken(&ctx, tokenType);
        opened = rc == KV_OK;
    }
    if (rc == KV_ERR_TIMEOUT) {
        if (locked)
            DevSlotUnlock(slot);
        KvListRelease(ctx.pSessionObjects);
        *result = KV_OK;
        return Attach::kLater;
    }
    if (rc == KV_OK) {
        uint32_t flags = 0;
        SLOT_DRV(&ctx, DrvGetEvent, 1u, &flags);
        if (flags == SLOT_EVENT_RESET)
            SLOT_DRV(&ctx, DrvRefreshCache, SLOT_EVENT_RESET);
        ctx.u4TokenType = tokenType;
        rc = KvGetRandNoZero(ctx.au1InstanceId, sizeof(ctx.au1InstanceId));
    }
    if (rc == KV_OK) {
        int32_t language = 0;
        if (KvOsGetLanguage(&language) == KV_OK)
            SLOT_DRV(&ctx, DrvSetLangId, uint32_t(language >= 0 && language <= 2 ? language : 1));
        rc = DevSlotSetProp(slot, KV_SLOT_PROP_CONTEXT, &ctx, sizeof(ctx));
    }
    if (rc != KV_OK) {
        // A token pulled while it was attached (its open waited for another
        // program's hold, say) is left out as a removal is: the rescan, and
        // the start of the library with it, goes on with the tokens that are
        // there. Nothing of the failed token stays: the next rescan finds
        // it again if it is back.
        uint32_t state = KV_SLOT_STATE_PRESENT;
        const bool gone = DevSlotGetState(slot, &state) == KV_OK && state != KV_SLOT_STATE_PRESENT;
        if (opened)
            SLOT_DRV(&ctx, DrvClose, 0u);
        if (locked)
            DevSlotUnlock(slot);
        if (ctx.pSessionObjects)
            KvListRelease(ctx.pSessionObjects);
        DevSlotClose(slot);
        *result = gone ? KV_OK : rc;
        return Attach::kFailed;
    }
    SetTokenNumber(slot, g_lastTokenNumber.fetch_add(1) + 1);
    // A mark left from an earlier token of the slot must not drop this one.
    SlotTearDownOnRelease(slot, false);
    SLOT_DRV(&ctx, DrvEndAccess);
    DevSlotUnlock(slot);
    *result = KV_OK;
    return Attach::kDone;
}

void CloseWithFreshTable(uint32_t slot, uint32_t tokenType, uint32_t removed)
{
    BlkDrvFunTag table;
    memset(&table, 0, sizeof(table));
    table.u4Size = KV_DRV_TABLE_SIZE;
    table.u4Version = DRV_TABLE_VERSION;
    if (SlotBuildDrvTable(tokenType, &table) == KV_OK && table.DrvClose)
        table.DrvClose(slot, removed);
}

// The slot table keeps no context or device information of the slot.
void ForgetContext(uint32_t slot)
{
    SetTokenNumber(slot, 0);
    DevSlotSetProp(slot, KV_SLOT_PROP_DEV_INFO_CACHE, nullptr, 0);
    DevSlotSetProp(slot, KV_SLOT_PROP_CONTEXT, nullptr, 0);
}

// How a tear-down ended.
enum class TornDown { kNow, kOnRelease, kLater };

// Tears one slot down. With deferIfHeld, a slot this thread holds further up
// (its own rescan found the token gone) keeps its context until this thread
// gives it back, which tears it down (SlotRelease); the removal is delivered
// now all the same. With tryOnly the slot lock is only tried: when another
// thread or process holds it, nothing is torn down or delivered (kLater).
TornDown TearDown(uint32_t slot, uint32_t fire, uint32_t removed, bool deferIfHeld, bool tryOnly)
{
    const uint32_t timeoutMs = tryOnly ? 0 : KV_WAIT_INFINITE;
    BlkSlotCtxTag *ctx = nullptr;
    bool locked = false;
    const KvResult acquired = SlotAcquire(slot, 1, &ctx, timeoutMs);
    if (acquired == KV_ERR_SLOT_LOCK_TIMEOUT)
        return TornDown::kLater;
    if (acquired == KV_OK) {
        // Only the holder of the slot lock changes the use count: what was
        // counted before this acquisition is this thread's own.
        if (deferIfHeld && ctx->u4UseCount > 1) {
            SlotTearDownOnRelease(slot, true);
            SlotRelease(ctx);
            if (fire)
                SlotFireEvent(slot, SLOT_EVENT_REMOVED);
            return TornDown::kOnRelease;
        }
        locked = true;
        // A token gone to this process is dropped without a card command.
        SlotDropContext(ctx, removed || DevSlotHeldTokenGone(slot) ? 1 : 0);
    } else {
        const KvResult rc = DevSlotLock(slot, timeoutMs);
        if (rc == KV_ERR_TIMEOUT)
            return TornDown::kLater;
        locked = rc == KV_OK;
        uint32_t tokenType = 0, size = sizeof(tokenType);
        if (DevSlotGetProp(slot, kSlotPropTokenType, &tokenType, &size) == KV_OK &&
            (tokenType == 1 || tokenType == 2)) {
            CloseWithFreshTable(slot, tokenType, removed);
        } else {
            CloseWithFreshTable(slot, 1, removed);
            CloseWithFreshTable(slot, 2, removed);
        }
        ForgetContext(slot);
    }
    if (locked)
        DevSlotUnlock(slot);
    if (fire)
        SlotFireEvent(slot, SLOT_EVENT_REMOVED);
    return TornDown::kNow;
}

} // namespace

KvResult SlotAttachNew(void)
{
    // The start this rescan runs in; an event callback may stop the library.
    const uint64_t start = SlotLibStartNumber();
    uint32_t removed[KV_DEV_SLOT_COUNT], removedCount = KV_DEV_SLOT_COUNT;
    uint32_t fresh[KV_DEV_SLOT_COUNT], freshCount = KV_DEV_SLOT_COUNT;
    bool attached[KV_DEV_SLOT_COUNT] = {};
    KvResult last = KV_OK;
    {
        std::lock_guard<std::recursive_mutex> rescan(g_rescanMutex);
        KvResult rc = DevSlotRefresh(removed, &removedCount, fresh, &freshCount);
        if (rc != KV_OK)
            return rc;
        if (removedCount > KV_DEV_SLOT_COUNT)
            removedCount = KV_DEV_SLOT_COUNT;
        if (freshCount > KV_DEV_SLOT_COUNT)
            freshCount = KV_DEV_SLOT_COUNT;
    }
    // The removal is delivered before the slot may be given to a token
    // again, so its insertion can never come first. A slot torn down later
    // by its holder is given again after that. A thread that holds a slot
    // only tries the lock of a removed one, as for a new one: the other
    // holder may be waiting, in its own rescan, for the slot this thread
    // holds. A slot it cannot take is reported removed again by a later
    // rescan, which tears it down and delivers the removal.
    const bool holder = DevSlotHoldsAny();
    for (uint32_t i = 0; i < removedCount; ++i) {
        const TornDown outcome = TearDown(removed[i], 1, 1, true, holder);
        if (SlotLibStartNumber() != start)
            return KV_ERR_DEV_NOT_STARTED;
        switch (outcome) {
        case TornDown::kNow:
            DevSlotDetachDone(removed[i]);
            break;
        case TornDown::kLater:
            DevSlotDetachLater(removed[i]);
            break;
        case TornDown::kOnRelease:
            break;
        }
    }
    // Another program may hold a new slot: it is waited for briefly, only
    // the first time a rescan meets the token, and only by a thread that
    // holds no slot itself (the other program's holder may be waiting, in
    // its own rescan, for the slot this thread holds). A slot it could not
    // take yet is left to a later rescan, and its arrival to that attach.
    const uint64_t waitUntil = KvOsGetTickCount64() + kAttachWaitMs;
    for (uint32_t i = 0; i < freshCount; ++i) {
        const uint64_t now = KvOsGetTickCount64();
        const uint32_t waitMs =
            holder || DevSlotAttachAgain(fresh[i]) || now >= waitUntil ? 0 : uint32_t(waitUntil - now);
        const Attach outcome = AttachOne(fresh[i], waitMs, &last);
        attached[i] = outcome == Attach::kDone;
        if (outcome == Attach::kLater)
            DevSlotAttachLater(fresh[i]);
        else
            DevSlotAttachDone(fresh[i]);
    }
    for (uint32_t i = 0; i < freshCount; ++i) {
        if (SlotLibStartNumber() != start)
            return KV_ERR_DEV_NOT_STARTED;
        if (attached[i])
            SlotFireEvent(fresh[i], SLOT_EVENT_INSERTED);
    }
    return last;
}

KvResult SlotAttachNamed(uint32_t slot, uint32_t timeoutMs)
{
    if (DevSlotAttachTake(slot) != KV_OK)
        return KV_OK;
    const uint64_t start = SlotLibStartNumber();
    KvResult result = KV_OK;
    const Attach outcome = AttachOne(slot, timeoutMs, &result);
    if (outcome == Attach::kLater) {
        DevSlotAttachLater(slot);
        return KV_ERR_SLOT_LOCK_TIMEOUT;
    }
    DevSlotAttachDone(slot);
    if (outcome == Attach::kDone && SlotLibStartNumber() == start)
        SlotFireEvent(slot, SLOT_EVENT_INSERTED);
    return KV_OK;
}

void SlotDropContext(BlkSlotCtxTag *ctx, uint32_t removed)
{
    const uint32_t slot = ctx->u4SlotId;
    if (ctx->pSessionObjects) {
        KvListRelease(ctx->pSessionObjects);
        ctx->pSessionObjects = nullptr;
    }
    SLOT_DRV(ctx, DrvClose, removed);
    ForgetContext(slot);
}

bool SlotRescanDue(void) { return DevSlotRefreshDue(); }

uint64_t SlotTokenNumber(uint32_t slot)
{
    // A removal a refresh took in counts at once, before its tear-down can
    // take the slot from the thread that holds it.
    if (slot < 1 || slot > KV_DEV_SLOT_COUNT || DevSlotRemovalTaken(slot))
        return 0;
    return g_tokenNumbers[slot - 1].load(std::memory_order_acquire);
}

KvResult SlotDetach(uint32_t slot, uint32_t fire, uint32_t removed)
{
    TearDown(slot, fire, removed, false, false);
    return KV_OK;
}

KvResult SlotList(uint32_t flag, uint32_t *list, uint32_t *count)
{
    KvResult gate = SlotPreCall(flag, list, count);
    if (gate != KV_OK) {
        // The gate refused the process: every open slot is closed in order.
        // A thread that holds a slot only tries the others, as its rescan
        // does; a slot it cannot take is closed by a later list.
        const uint64_t start = SlotLibStartNumber();
        const bool holder = DevSlotHoldsAny();
        uint32_t ids[KV_DEV_SLOT_COUNT], n = 0;
        if (DevSlotList(1, ids, &n) != KV_OK)
            return gate;
        for (uint32_t i = 0; i < n && i < KV_DEV_SLOT_COUNT; ++i) {
            const TornDown outcome = TearDown(ids[i], 1, 0, false, holder);
            if (SlotLibStartNumber() != start)
                return gate;
            if (outcome == TornDown::kNow)
                DevSlotClose(ids[i]);
        }
        if (count)
            *count = 0;
        return KV_OK;
    }
    if (!list || !count)
        return KV_ERR_SLOT_PARAM;
    *count = 0;
    KvResult rc = SlotAttachNew();
    if (rc != KV_OK)
        return rc;
    uint32_t ids[KV_DEV_SLOT_COUNT], n = 0;
    rc = DevSlotList(flag, ids, &n);
    if (rc != KV_OK)
        return rc;
    if (n > KV_DEV_SLOT_COUNT)
        n = KV_DEV_SLOT_COUNT;
    memcpy(list, ids, n * sizeof(uint32_t));
    *count = n;
    return KV_OK;
}
