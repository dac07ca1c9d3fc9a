// Start and stop of the SKF layer: the lazy start by the entry functions,
// the tear-down when the library is unloaded from the process that loaded it,
// and the spin lock that serialises the two.
#include "skf/skf_events.h"
#include "skf/skf_frame.h"
#include "skf/skf_registry.h"

#include "kvslot.h"
#include "kvslotclient.h"

#include <unistd.h>

#include <atomic>

namespace {

// The holder's process id, or 0.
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

void TearDown()
{
    if (gs_callbackUp)
        XSlotRegDevEventCallback(KV_SLOT_CALLBACK_SKF, 0, nullptr);
    gs_callbackUp = false;
    // The locks this thread still holds through SKF_LockDev go first: a
    // waiting caller's rescan may wait for one of them (a token pulled
    // while it was held is torn down by the rescan once it is given back).
    for (uint32_t slotId : SkfTakeThreadLockLevels())
        XSlotUnlock(slotId);
    // The levels other threads hold are never given back (no SKF call runs
    // once the tear-down has begun), and only their holders could give them
    // back: nothing waits for those slots any more, the waiting caller's
    // rescan included, and the Slot API's shut-down tears them down on the
    // process's behalf.
    for (const SkfHeldLevels &held : SkfTakeOtherThreadsLockLevels())
        SlotForsakeHold(held.slotId, held.thread, held.levels);
    // A caller that stays in the event wait (its rescan waiting for a slot
    // another process holds) keeps the registry and the Slot API client it
    // may still use: they go with the process.
    if (!SkfEventRingClose())
        return;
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
    return ReadDevAuthProfile();
}

} // namespace

namespace {

// Runs the tear-down when the library is unloaded or the process exits, only
// in the process that loaded the library, so a child created by fork that
// exits leaves its parent's handles alone. It is a static made at the first
// start: static objects and exit handlers go in the reverse order of their
// making, so it runs while the objects the tear-down uses (made when the
// library was loaded) still exist; a start still running on another thread
// when the process exits is waited for (the init lock). A destructor function
// of the library would run after them when the process exits with the
// library still loaded. From then on nothing starts the layer again: a thread
// that goes on calling while the exit handlers run would otherwise start the
// Slot API and the dialog client among objects already destroyed.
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

// Makes the guard at the first start. The crypto library registers its own
// exit handler at its first use, which is often a rescan of a waiting caller
// after the start: used once before the guard is made, it is torn down after
// this layer, whose waiters it serves until then.
void ArmUnloadGuard()
{
    uint8_t warmUp = 0;
    KvGetRand(&warmUp, sizeof(warmUp));
    static UnloadGuard guard;
}

} // namespace

KvResult SkfLibInit(void)
{
    if (gs_ended.load())
        return KV_SAR_NOT_INITIALIZED;
    InitLock lock;
    if (gs_ended.load())
        return KV_SAR_NOT_INITIALIZED;
    if (SkfRegistryIsOpen())
        return 0;
    ArmUnloadGuard();
    KvResult rc = Start();
    if (rc)
        TearDown();
    return rc;
}

bool SkfLayerEnded(void) { return gs_ended.load(std::memory_order_relaxed); }

void SkfLibFinal(void)
{
    InitLock lock;
    TearDown();
}

const SkfDevAuthProfile *SkfGetDevAuthProfile(void) { return &gs_devAuth; }

// The load records the process.
__attribute__((constructor)) static void SkfOnLoad(void) { gs_loadedBy.store(getpid()); }
