// Start and stop of the SKF layer: the lazy start by the entry functions,
// the tear-down when the library is unloaded from the process that loaded it,
// and the spin lock that serialises the two.
#include "crypto/ec_group.h"
#include "skf/skf_events.h"
#include "skf/skf_frame.h"
#include "skf/skf_registry.h"

#include "kvslot.h"
#include "kvslotclient.h"

#include <pthread.h>
#include <unistd.h>

#include <atomic>

namespace {

// The holder's process id, or 0. The start lock is the first in the
// library's order of locks (kvslot.h), beside PKCS#11's start and stop word.
std::atomic<pid_t> gs_initLock{0};
// The process that loaded the library.
std::atomic<pid_t> gs_loadedBy{0};
// Set for good by the tear-down at the unload or the exit.
std::atomic<bool> gs_ended{false};
// True between a successful start and the tear-down; the Slot API client and
// the callback are released only by the start that took them.
bool gs_slotClientUp = false;
bool gs_callbackUp = false;
SkfDevAuthProfile gs_devAuth = {sizeof(SkfDevAuthProfile), 0, 0};

// The SKF calls under way in the process, and on this thread.
std::atomic<uint32_t> gs_callsUnderWay{0};
thread_local uint32_t ts_callDepth = 0;

// A child after fork has only the thread that forked. The layer its parent
// started (handle records, event ring, its use of the Slot API) belongs to
// the parent's threads, which may have held any of it: the child leaves it
// as it is. A handle from the parent then names nothing (its calls answer
// at once), and the child's first entry function starts the layer afresh,
// as the child's own, which its exit tears down.
void ForgetParentLayerInChild()
{
    gs_initLock.store(0);
    gs_slotClientUp = false;
    gs_callbackUp = false;
    gs_callsUnderWay.store(ts_callDepth != 0 ? 1u : 0u);
    SkfRegistryForgetInChild();
    SkfEventRingForgetInChild();
}
const int gs_forkHandler = pthread_atfork(nullptr, nullptr, ForgetParentLayerInChild);

constexpr uint32_t kInitLockPollMs = 10;
constexpr uint32_t kSymmSm1 = 0x100;
constexpr uint32_t kSymmSsf33 = 0x200;

class InitLock {
public:
    InitLock()
    {
        pid_t self = getpid();
        for (;;) {
            pid_t expected = 0;
            if (gs_initLock.compare_exchange_strong(expected, self))
                return;
            // A word left by another process (a parent that forked while it
            // held it) is taken back.
            pid_t seen = gs_initLock.load();
            if (seen != 0 && seen != self)
                gs_initLock.compare_exchange_strong(seen, 0);
            usleep(kInitLockPollMs * 1000);
        }
    }
    ~InitLock()
    {
        pid_t self = getpid();
        gs_initLock.compare_exchange_strong(self, 0);
    }
    InitLock(const InitLock &) = delete;
    InitLock &operator=(const InitLock &) = delete;
};

// Whether every SKF call under way on other threads has ended within
// timeoutMs.
bool OtherCallsEnded(uint32_t timeoutMs)
{
    for (uint32_t waited = 0; gs_callsUnderWay.load() > ts_callDepth; ++waited) {
        if (waited == timeoutMs)
            return false;
        usleep(1000);
    }
    return true;
}

// The holds of SKF_LockDev at the end of the library, which nobody gives back
// any more: from now on no call notes a new one.
void ForsakeHolds()
{
    gs_ended.store(true);
    // The locks this thread still holds through SKF_LockDev go first: a
    // waiting caller's rescan may wait for one of them (a token pulled
    // while it was held is torn down by the rescan once it is given back).
    for (uint32_t slotId : SkfTakeThreadLockLevels())
        XSlotUnlock(slotId);
    // Only their holders could give back the levels of other threads: nothing
    // waits for those slots any more, the waiting caller's rescan and the
    // other interfaces' calls included, and the Slot API's shut-down tears
    // them down on the process's behalf.
    for (const SkfHeldLevels &held : SkfTakeOtherThreadsLockLevels())
        SlotForsakeHold(held.slotId, held.thread, held.levels);
}

// With atEnd (the unload or the exit), the records and the Slot API client
// are freed only once the calls under way on other threads have ended.
void TearDown(bool atEnd)
{
    if (gs_callbackUp)
        XSlotRegDevEventCallback(KV_SLOT_CALLBACK_SKF, 0, nullptr);
    gs_callbackUp = false;
    SlotSetForsakeHolds(nullptr);
    if (atEnd)
        ForsakeHolds();
    // A caller that stays in the event wait (its rescan waiting for a slot
    // another process holds), or a call still under way, keeps the registry
    // and the Slot API client it may still use: they go with the process.
    if (!SkfEventRingClose())
        return;
    // At the end, the calls under way are waited for as the library's end
    // waits (a change under way goes on to its end); a call that is still
    // inside then keeps what it uses to the process's end.
    if (atEnd && !SlotCallsEndedAtEnd(OtherCallsEnded)) {
        kv::crypto::KeepBuiltInGroupsToTheEnd();
        return;
    }
    SkfRegistryClose();
    if (gs_slotClientUp)
        XSlotLibFinal();
    gs_slotClientUp = false;
    gs_devAuth = {sizeof(SkfDevAuthProfile), 0, 0};
}

KvResult ReadDevAuthProfile()
{
    PFN_HookGetProductProfile get = g_blkProductHook.HookGetProductProfile;
    if (!get)
        return KV_ERR_INVALID_DATA;
    ProductProfile *profile = nullptr;
    KvResult rc = get(&profile);
    if (rc)
        return rc;
    if (!profile)
        return 0xE0603004u;
    gs_devAuth.algorithm = profile->u4DevAuthAlgId;
    gs_devAuth.hostCipher = (profile->u4DevAuthAlgId & (kSymmSm1 | kSymmSsf33)) ? 0 : 1;
    return 0;
}

KvResult Start()
{
    // The layer is this process's now: its unload or exit tears it down.
    pid_t loader = gs_loadedBy.load();
    if (loader != 0)
        gs_loadedBy.compare_exchange_strong(loader, getpid());
    KvResult rc = XSlotLibInit(nullptr, 0, nullptr);
    if (rc)
        return rc;
    gs_slotClientUp = true;
    if ((rc = SkfRegistryOpen()) || (rc = SkfEventRingOpen()))
        return rc;
    rc = XSlotRegDevEventCallback(KV_SLOT_CALLBACK_SKF, 1, SkfDevEventCallback);
    if (rc)
        return rc;
    gs_callbackUp = true;
    SlotSetForsakeHolds(ForsakeHolds);
    return ReadDevAuthProfile();
}

} // namespace

namespace {

// Runs the tear-down when the library is unloaded or the process exits, only
// in the process that loaded the library, so a child created by fork that
// exits leaves its parent's handles alone. It is a static made at the first
// call: static objects and exit handlers go in the reverse order of their
// making, so it runs while the objects the tear-down uses (made when the
// library was loaded) still exist, and before the crypto library's own exit
// handler, which its first use registered when the library was loaded. A
// start still under way on another thread when the process exits is waited
// for (the init lock). A destructor function of the library would run after
// them when the process exits with the library still loaded. From then on
// nothing starts the layer again: a thread that goes on calling while the
// exit handlers run would otherwise start the Slot API and the dialog client
// among objects already destroyed. The library's end comes first (in
// SkfLibFinal): the other interfaces' calls stop waiting for the holds of
// SKF_LockDev, whichever interface's guard runs first.
struct UnloadGuard {
    ~UnloadGuard()
    {
        pid_t loader = gs_loadedBy.exchange(0);
        if (loader != 0 && loader == getpid()) {
            gs_ended.store(true);
            SkfLibFinal();
        }
    }
};

} // namespace

KvResult SkfLibInit(void)
{
    if (gs_ended.load())
        return KV_SAR_NOT_INITIALIZED;
    static UnloadGuard guard;
    InitLock lock;
    if (gs_ended.load())
        return KV_SAR_NOT_INITIALIZED;
    if (SkfRegistryIsOpen())
        return 0;
    KvResult rc = Start();
    if (rc)
        TearDown(false);
    return rc;
}

// Ordered with the count of calls under way: a call counted after the
// tear-down found none under way sees the layer ended.
bool SkfLayerEnded(void) { return gs_ended.load(); }

void SkfLibFinal(void)
{
    InitLock lock;
    SlotLibEnding();
    TearDown(true);
}

SkfCallScope::SkfCallScope()
{
    gs_callsUnderWay.fetch_add(1);
    // A call begun after the end answers at once and touches nothing the
    // tear-down frees: it is not waited for.
    counted_ = !gs_ended.load();
    if (counted_)
        ++ts_callDepth;
    else
        gs_callsUnderWay.fetch_sub(1);
}

SkfCallScope::~SkfCallScope()
{
    if (!counted_)
        return;
    --ts_callDepth;
    gs_callsUnderWay.fetch_sub(1);
}

const SkfDevAuthProfile *SkfGetDevAuthProfile(void) { return &gs_devAuth; }

// The load records the process and uses the crypto library once, so that its
// exit handler is older than the unload guard.
__attribute__((constructor)) static void SkfOnLoad(void)
{
    gs_loadedBy.store(getpid());
    uint8_t warmUp = 0;
    KvGetRand(&warmUp, sizeof(warmUp));
}
