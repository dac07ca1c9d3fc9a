// Reference-counted start-up and shut-down of the Slot API.
#include "kvslot.h"
#include "kvslotdialog.h"
#include "slot_pin.h"
#include "transport/devslot.h"

#include <pthread.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <new>
#include <thread>

namespace {

// The token library's own client and a control library's or the manager's
// client in the same process start the library under different locks, so
// the count is guarded here as well. In the library's order of locks
// (kvslot.h) it comes after the clients' start-up locks and PKCS#11's global
// mutex, before every slot.
std::timed_mutex g_startMutex;
// A child after fork has only the thread that forked: a start or stop its
// parent ran on another thread at the fork never ends in it.
void FreshStartMutexInChild() { new (&g_startMutex) std::timed_mutex(); }
const int g_forkHandler = pthread_atfork(nullptr, nullptr, FreshStartMutexInChild);
uint32_t g_refCount = 0;
// The process whose start the count describes. A child after fork inherits
// the count but none of the threads, connections or locks behind it, so it
// starts afresh and leaves the parent's objects alone.
pid_t g_startedPid = 0;
// Set when the process's exit handlers reach the library's (or the library
// is unloaded): a start from then on would begin among objects the exit
// destroys, and answers at once instead.
std::atomic<bool> g_exitBegun{false};

// How long the exit waits for a start or stop under way: a start's own waits
// (the dialog server's answer) end within it.
constexpr std::chrono::milliseconds kStartUnderWayMs{600};
// How long the library's end waits for calls under way that have no change
// under way: once no call waits for a slot any more they end within it.
constexpr uint32_t kCallsAtEndMs = 500;
// The most it waits for a change under way: its card commands time out
// within a minute.
constexpr auto kChangeAtEnd = std::chrono::seconds(65);
// The process whose library ended (SlotLibEnding).
std::atomic<pid_t> g_endedIn{0};
// SlotLibStartNumber.
std::atomic<uint64_t> g_startNumber{0};

// Registered when the library is loaded, so it runs after the exit handlers
// registered later (the interfaces' own ends) and before the library's
// objects go. A start under way ends first.
void MarkExitBegun()
{
    g_exitBegun.store(true);
    // Tried in turns rather than by a timed lock, whose wait the thread
    // sanitizer cannot see (it would take the unlock for a wrong one).
    const auto until = std::chrono::steady_clock::now() + kStartUnderWayMs;
    for (;;) {
        if (g_startMutex.try_lock()) {
            g_startMutex.unlock();
            return;
        }
        if (std::chrono::steady_clock::now() >= until)
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// A static object's end is registered with this library's handle, so an
// unload runs it and takes it off the exit's list; a plain atexit entry
// would be left pointing into the unloaded library where a sanitizer
// replaces atexit.
struct ExitWatch {
    ~ExitWatch() { MarkExitBegun(); }
};

__attribute__((constructor)) void WatchForExit() { static ExitWatch watch; }

KvResult StartUp()
{
    KvResult rc = KvCommonLibInit();
    if (rc != KV_OK)
        return rc;
    ProductProfile *profile = nullptr;
    auto getProfile = reinterpret_cast<PFN_HookGetProductProfile>(KvHookEntry(&g_blkProductHook, 1));
    rc = getProfile ? getProfile(&profile) : KV_ERR_INVALID_DATA;
    if (rc == KV_OK && !profile)
        rc = KV_ERR_INVALID_DATA;
    bool bridge = false;
    if (rc == KV_OK) {
        uint32_t mode = profile->u4DialogMode, offered = mode;
        if (g_blkSlotHook.SlotHookZero && g_blkSlotHook.SlotHookZero(&offered) == KV_OK)
            mode = offered;
        UiBridgeStart(mode, profile->u4ProductCode, nullptr);
        bridge = true;
        rc = DevSlotInit(&profile->blkDevSlotInit);
    }
    if (rc == KV_OK)
        DevSlotSetLoginKeeper(SlotKeepOwnLogin);
    if (rc == KV_OK && g_blkSlotHook.SlotHookStart)
        rc = g_blkSlotHook.SlotHookStart();
    if (rc != KV_OK) {
        DevSlotFinal();
        // A failed start leaves nothing behind, so the next one starts afresh.
        if (bridge)
            UiBridgeStop();
        KvCommonLibRelease();
    }
    return rc;
}

} // namespace

KvResult SlotLibInit(void)
{
    std::lock_guard<std::timed_mutex> lock(g_startMutex);
    if (g_exitBegun.load())
        return KV_ERR_DEV_NOT_STARTED;
    if (g_refCount && g_startedPid != getpid())
        g_refCount = 0;
    if (g_refCount) {
        ++g_refCount;
        return KV_OK;
    }
    KvResult rc = StartUp();
    if (rc == KV_OK) {
        g_refCount = 1;
        g_startedPid = getpid();
        SlotCallsShut(false);
    }
    return rc;
}

KvResult SlotLibFinal(void)
{
    std::lock_guard<std::timed_mutex> lock(g_startMutex);
    if (g_refCount == 0 || g_startedPid != getpid())
        return 0xFFFFFFFFu;
    if (--g_refCount)
        return KV_OK;
    // Calls still under way end with the card read they are in.
    DevSlotStopping(1);
    if (g_blkSlotHook.SlotHookStop) {
        KvResult rc = g_blkSlotHook.SlotHookStop();
        if (rc != KV_OK) {
            DevSlotStopping(0);
            return rc;
        }
    }
    uint32_t ids[KV_DEV_SLOT_COUNT], count = 0;
    KvResult rc = DevSlotList(1, ids, &count);
    if (rc != KV_OK) {
        DevSlotStopping(0);
        return rc;
    }
    // Nothing this stop frees may be in use by another thread: a call of the
    // library's own threads (a client's device monitor, an event callback)
    // or of the caller's. No call begins from now on, and the library ends
    // for the calls under way as at the process's end: none waits for a slot
    // or another program any more, none begins a change, a change under way
    // goes on to its end and a card read to its time-out. They are waited for
    // (at the process's end, only so long).
    const bool ended = g_endedIn.load() == getpid();
    SlotCallsShut(true);
    DevSlotStopEnds();
    if (ended ? !SlotCallsEndedAtEnd(SlotCallsEnded) : !SlotCallsEnded(KV_WAIT_INFINITE))
        return KV_OK;
    DevSlotStopTearsDown();
    // A slot another thread holds for a caller that is gone is torn down by
    // this thread on the process's behalf: that thread never lets go.
    for (uint32_t slot = KV_SLOT_FIRST; slot <= KV_SLOT_LAST; ++slot)
        DevSlotAdopt(slot);
    for (uint32_t i = 0; i < count && i < KV_DEV_SLOT_COUNT; ++i)
        SlotDetach(ids[i], 0, 0);
    // Slots listed no more that still have a context are torn down too: a
    // held slot whose token went, its holder not yet gone, or a removed slot
    // whose tear-down waited for another holder.
    for (uint32_t slot = KV_SLOT_FIRST; slot <= KV_SLOT_LAST; ++slot) {
        const bool removed = DevSlotDetachResume(slot) == KV_OK || SlotTearDownPending(slot);
        void *context = nullptr;
        uint32_t size = sizeof(context);
        if (DevSlotGetProp(slot, KV_SLOT_PROP_CONTEXT, &context, &size) == KV_OK && context)
            SlotDetach(slot, 0, removed ? 1 : 0);
        SlotTearDownOnRelease(slot, false);
    }
    UiBridgeStop();
    rc = DevSlotFinal();
    g_startNumber.fetch_add(1);
    SlotForgetEvents();
    KvCommonLibRelease();
    return rc;
}

KvResult SlotForsakeHold(uint32_t slot, uint64_t tid, uint32_t levels)
{
    return DevSlotForsake(slot, tid, levels) == KV_OK ? KV_OK : KV_ERR_SLOT_BAD_SLOT;
}

namespace {

std::atomic<PFN_SlotForsakeHolds> g_forsakeHolds{nullptr};

} // namespace

void SlotSetForsakeHolds(PFN_SlotForsakeHolds hook) { g_forsakeHolds.store(hook); }

void SlotLibEnding(void)
{
    const pid_t self = getpid();
    if (g_endedIn.exchange(self) == self)
        return;
    if (PFN_SlotForsakeHolds forsake = g_forsakeHolds.load())
        forsake();
    DevSlotEnding();
}

bool SlotCallsEndedAtEnd(PFN_SlotCallsEnded ended)
{
    const auto until = std::chrono::steady_clock::now() + kChangeAtEnd;
    // A turn begun while a change was under way is followed by another.
    for (bool changing = true; changing && std::chrono::steady_clock::now() < until;) {
        changing = DevSlotChangesUnderWay();
        if (ended(kCallsAtEndMs))
            return true;
    }
    return false;
}

void SlotLibStopComing(bool on)
{
    std::lock_guard<std::timed_mutex> lock(g_startMutex);
    if (g_startedPid != getpid())
        return;
    if (on && g_refCount == 1)
        DevSlotStopping(1);
    else if (!on && g_refCount != 0)
        DevSlotStopping(0);
}

uint64_t SlotLibStartNumber(void) { return g_startNumber.load(); }

void SlotSetCallerStop(PFN_SlotCallerStopped stopped) { DevSlotSetCallerStop(stopped); }

uint32_t SlotLibRefCount(void)
{
    std::lock_guard<std::timed_mutex> lock(g_startMutex);
    return g_startedPid == getpid() ? g_refCount : 0;
}
