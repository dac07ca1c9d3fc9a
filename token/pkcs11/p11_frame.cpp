// The library frame: state, start and stop (also afresh in a child after
// fork), the global mutex and the enter/leave shape of every C_* call, the
// function list and the parallel-function stubs.
#include "kvpkcs11.h"
#include "p11_global_mutex.h"

#include "kvslotclient.h"

#include <pthread.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <new>

P11VendorConstants g_p11Vendor = P11VendorDefaults();

namespace {

// C_Initialize and C_Finalize are serialised by a word holding the holder's
// process id; a word left by another process (a child forked while its
// parent started or stopped) is taken over.
std::atomic<pid_t> gs_startStopHolder{0};
std::atomic<bool> gs_initialised{false};
// The process that ran the last start; another id means a child after fork.
std::atomic<pid_t> gs_startedPid{0};
// The global mutex is created by the first start and then kept for the
// process: a call that passed its initialisation test may still be waiting
// for it while C_Finalize runs. A child after fork gets a new one, since the
// parent's may be held by a thread the child does not have. It lives in the
// library's own storage, so an unload takes it along. In the library's order
// of locks (kvslot.h) it comes after a slot's hold: a call takes its token
// first and then the mutex, and a thread that holds the mutex waits for no
// token (a slot's gate, its named mutex) and for no other program's hold of
// its token (OtherProgramWait lets the mutex go meanwhile), so the wait for
// it always ends.
alignas(P11GlobalMutex) unsigned char gs_globalMutexStorage[sizeof(P11GlobalMutex)];
std::atomic<P11GlobalMutex *> gs_globalMutex{nullptr};

P11GlobalMutex *MakeGlobalMutex()
{
    P11GlobalMutex *mutex = new (gs_globalMutexStorage) P11GlobalMutex;
    return mutex->Ready() ? mutex : nullptr;
}

// C_WaitForSlotEvent calls polling without the mutex, and the calls that
// take or hold a token before it, or wait for another program's hold of
// their token with the mutex let go: C_Finalize lets them end first, so that
// none holds a token while the provider stops.
std::atomic<uint32_t> gs_pollers{0};
std::atomic<uint32_t> gs_tokenTakers{0};
// Of these, the calls that wait with the mutex let go: a child forked
// meanwhile does not free what they were changing.
std::atomic<uint32_t> gs_waitingCalls{0};

// C_Finalize's stop, which the calls under way see whatever other interface
// keeps the library started: a call that waits for its token or for the
// global mutex gives up, and one that holds the mutex ends with the card read
// it is in, without waiting for a person or a slot, so that the stop's wait
// for the mutex ends. The other interfaces' calls go on.
std::atomic<bool> gs_stopping{false};

} // namespace

// The calling thread's calls under way (their stop mark), the global mutex
// it holds for them, the slot whose token the innermost of them took before
// the mutex (0: none), the slot whose call waits for another program with
// the mutex let go (0: none), and whether the last of them ended once
// C_Finalize had come.
struct P11ThreadCalls {
    uint32_t depth = 0;
    uint32_t mutexDepth = 0;
    CK_ULONG reachable = 0;
    CK_ULONG waiting = 0;
    bool overtaken = false;
};

namespace {

thread_local P11ThreadCalls ts_calls;

bool Stopping() { return gs_stopping.load(std::memory_order_acquire); }

// Whether a call under way is to end: C_Finalize has come (or has run).
bool CallStops() { return Stopping() || !p11_initialised(); }

// A call of the calling thread begins or ends: from its start on, its waits
// for a token end once C_Finalize comes.
P11GlobalMutex *GlobalMutex() { return gs_globalMutex.load(std::memory_order_acquire); }

// A call that holds the mutex once, for the token it took, and must wait
// for another program's hold of that token lets the mutex go meanwhile and
// takes it again after, whatever came (C_Finalize waits for it as for a call
// that takes its token). Its slot is marked for the calls that would touch
// it under the mutex (p11_call_reach_if_waiting, slot_apply_removals).
void OtherProgramWait(uint32_t slot, int begins)
{
    P11ThreadCalls &calls = ts_calls;
    if (begins) {
        if (calls.waiting != 0 || calls.mutexDepth != 1 || slot == 0 || slot != calls.reachable ||
            slot > P11_SLOT_COUNT)
            return;
        p11_slot_table()[slot - 1].callWaiting = 1;
        calls.waiting = slot;
        gs_tokenTakers.fetch_add(1);
        gs_waitingCalls.fetch_add(1);
        GlobalMutex()->unlock();
        return;
    }
    if (calls.waiting == 0 || calls.waiting != slot)
        return;
    GlobalMutex()->lock();
    p11_slot_table()[slot - 1].callWaiting = 0;
    calls.waiting = 0;
    gs_waitingCalls.fetch_sub(1);
    gs_tokenTakers.fetch_sub(1);
}

void CallBegins(P11ThreadCalls &calls)
{
    if (calls.depth++ == 0) {
        calls.overtaken = false;
        SlotSetCallerStop(CallStops);
        SlotSetOtherProgramWait(OtherProgramWait);
    }
}

void CallEnds(P11ThreadCalls &calls)
{
    if (calls.depth != 0 && --calls.depth == 0) {
        calls.overtaken = CallStops();
        SlotSetCallerStop(nullptr);
        SlotSetOtherProgramWait(nullptr);
    }
}

// How often a call that holds its token looks at the stop while it waits
// for the global mutex.
constexpr uint32_t kMutexLookMs = 10;

// This process's id, kept so that the initialisation test of every call
// needs no system call; a child after fork takes its own at once.
std::atomic<pid_t> gs_selfPid{getpid()};
void TakeChildPid() { gs_selfPid.store(getpid()); }
const int gs_forkHandler = pthread_atfork(nullptr, nullptr, TakeChildPid);

pid_t SelfPid() { return gs_selfPid.load(std::memory_order_relaxed); }

constexpr uint32_t kFinalizeLookMs = 1;
constexpr uint32_t kFinalizeLooks = 5000;
constexpr uint32_t kOverrideRecordWords = 32;

using Clock = std::chrono::steady_clock;

// How long the exit guard waits, in all, for another thread's start or
// stop, for the pollers of C_WaitForSlotEvent and for the call that holds
// the global mutex. The library's end ends every wait of such a call (for a
// slot, another process's claim, a dialog's answer) and refuses its next
// card command, but a card command under way ends at its own time-out (60 s
// at most, on type-2 mass-storage tokens): the guard waits for that, and no
// longer. A call still inside after it is left to the end of the process,
// and so is the provider it may still be using.
constexpr auto kExitWait = std::chrono::seconds(65);

bool Passed(const Clock::time_point *deadline) { return deadline && Clock::now() >= *deadline; }

class StartStopLock {
public:
    // With a deadline it gives up once that has passed (Held() is false).
    explicit StartStopLock(const Clock::time_point *deadline = nullptr)
    {
        pid_t self = SelfPid();
        for (;;) {
            pid_t expected = 0;
            if (gs_startStopHolder.compare_exchange_weak(expected, self)) {
                m_held = true;
                return;
            }
            if (expected != 0 && expected != self)
                gs_startStopHolder.compare_exchange_weak(expected, 0);
            if (Passed(deadline))
                return;
            usleep(1000);
        }
    }
    ~StartStopLock()
    {
        if (m_held)
            gs_startStopHolder.store(0);
    }
    StartStopLock(const StartStopLock &) = delete;
    StartStopLock &operator=(const StartStopLock &) = delete;
    bool Held() const { return m_held; }

private:
    bool m_held = false;
};

// Takes the mutex, without limit or until the deadline.
bool LockBy(P11GlobalMutex &mutex, const Clock::time_point *deadline)
{
    if (!deadline) {
        mutex.lock();
        return true;
    }
    if (mutex.try_lock())
        return true;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now());
    return left.count() > 0 && mutex.LockWithin(uint32_t(left.count()));
}

// Takes the mutex for a call, which may hold its token meanwhile: in turns,
// so that the call gives up (false) once C_Finalize comes, letting go of the
// token that the stop's closes may wait for.
bool LockForCall(P11GlobalMutex &mutex)
{
    if (mutex.try_lock())
        return true;
    while (!mutex.LockWithin(kMutexLookMs))
        if (CallStops())
            return false;
    return true;
}

// A child after fork: the parent's sessions, caches, locks and adapter state
// are dropped without calling the token. They are freed (secrets wiped) when
// no thread of the parent held the global mutex at the fork, so none was
// changing them; otherwise they are left as they are.
void ForgetParentState()
{
    gs_initialised.store(false);
    P11GlobalMutex *parents = GlobalMutex();
    bool whole = !parents || parents->try_lock();
    if (parents && whole)
        parents->unlock();
    // A call that waited for another program with the mutex let go was
    // inside too.
    whole = whole && gs_waitingCalls.load() == 0;
    P11Slot *table = p11_slot_table();
    for (uint32_t i = 0; i < P11_SLOT_COUNT; ++i)
        slot_forget(&table[i], whole);
    token_adapter_forget(whole);
    gs_globalMutex.store(MakeGlobalMutex(), std::memory_order_release);
    gs_pollers.store(0);
    gs_tokenTakers.store(0);
    gs_waitingCalls.store(0);
    // A stop its parent ran at the fork is not the child's.
    gs_stopping.store(false);
}

CK_RV CheckInitArgs(const CK_C_INITIALIZE_ARGS *args)
{
    if (!args)
        return CKR_OK;
    if (args->pReserved)
        return CKR_ARGUMENTS_BAD;
    int given = (args->CreateMutex != nullptr) + (args->DestroyMutex != nullptr) +
                (args->LockMutex != nullptr) + (args->UnlockMutex != nullptr);
    if (given != 0 && given != 4)
        return CKR_ARGUMENTS_BAD;
    // The library runs threads of its own (USB events, dialog channel). A
    // caller that only says it cannot have them is refused; one that also
    // offers OS locking (p11-kit passes both) gets the library as it is.
    if ((args->flags & CKF_LIBRARY_CANT_CREATE_OS_THREADS) && !(args->flags & CKF_OS_LOCKING_OK))
        return CKR_NEED_TO_CREATE_THREADS;
    return CKR_OK;
}

// The vendor-constant override of the hook block, when there is one.
KvResult ApplyVendorOverride()
{
    auto hook =
        reinterpret_cast<PFN_P11HookVendorOverride>(KvHookEntry(&g_blkP11Hook, P11_HOOK_VENDOR_OVERRIDE));
    if (!hook)
        return KV_OK;
    uint32_t record[kOverrideRecordWords] = {};
    record[1] = sizeof(record);
    KvResult rc = hook(record);
    if (rc != KV_OK)
        return rc;
    if (record[1] == 0)
        return KV_OK;
    CK_ULONG *words = reinterpret_cast<CK_ULONG *>(&g_p11Vendor);
    for (uint32_t i = 0; i < sizeof(g_p11Vendor) / sizeof(CK_ULONG); ++i)
        words[i] = record[2 + i];
    return KV_OK;
}

// The start lists the tokens before it takes the global mutex to write the
// slot records: the list's rescan may wait for a token's holder. No call of
// this start is inside yet, and one that came before it leaves once it has
// the mutex, since the provider is not started.
CK_RV StartProvider()
{
    P11Slot *table = p11_slot_table();
    {
        std::lock_guard<P11GlobalMutex> held(*GlobalMutex());
        for (uint32_t i = 0; i < P11_SLOT_COUNT; ++i)
            slot_teardown(&table[i]);
    }
    if (token_adapter_start() != KV_OK)
        return CKR_FUNCTION_FAILED;
    if (ApplyVendorOverride() != KV_OK) {
        token_adapter_stop();
        return CKR_FUNCTION_FAILED;
    }
    CK_SLOT_ID ids[P11_SLOT_COUNT];
    CK_ULONG count = P11_SLOT_COUNT;
    if (token_list_slots(0, ids, &count) != KV_OK) {
        token_adapter_stop();
        return CKR_FUNCTION_FAILED;
    }
    std::lock_guard<P11GlobalMutex> held(*GlobalMutex());
    for (CK_ULONG i = 0; i < count; ++i)
        if (ids[i] >= 1 && ids[i] <= P11_SLOT_COUNT)
            table[ids[i] - 1].deviceSlot = ids[i];
    return CKR_OK;
}

void StopProvider()
{
    token_adapter_stop();
    P11Slot *table = p11_slot_table();
    for (uint32_t i = 0; i < P11_SLOT_COUNT; ++i)
        if (table[i].deviceSlot != 0)
            slot_teardown(&table[i]);
    for (uint32_t i = 0; i < P11_SLOT_COUNT; ++i)
        slot_teardown(&table[i]);
}

CK_FUNCTION_LIST gs_functionList;

// Set once the process has begun to exit (or the library to unload) with
// the provider started; from then on it does not start again, since the
// objects a start uses may already be gone.
std::atomic<bool> gs_exitBegun{false};

// The stop of C_Finalize, also run by the exit guard, whose waits end at
// the deadline.
CK_RV StopStarted(CK_VOID_PTR reserved, const Clock::time_point *deadline = nullptr)
{
    StartStopLock serialised(deadline);
    if (!serialised.Held())
        return CKR_FUNCTION_FAILED;
    if (!p11_initialised())
        return CKR_CRYPTOKI_NOT_INITIALIZED;
    if (reserved)
        return CKR_ARGUMENTS_BAD;
    gs_initialised.store(false);
    // A call under way ends with the card read it is in once the stop is
    // marked, before the wait for it: it would otherwise repeat a read that
    // timed out, wait for a person or a slot, and the next call win the
    // mutex. PKCS#11's own calls see its mark whoever else uses the library;
    // the library's is set too when this is its last stop.
    gs_stopping.store(true, std::memory_order_release);
    XSlotLibStopComing(true);
    // A blocking C_WaitForSlotEvent sees the flag at its next poll and leaves;
    // a call waiting for its token or for the mutex gives up at once.
    for (uint32_t i = 0;
         i < kFinalizeLooks && (gs_pollers.load() != 0 || gs_tokenTakers.load() != 0) && !Passed(deadline);
         ++i)
        usleep(kFinalizeLookMs * 1000);
    // Once the stop has had the mutex, no call is inside, and the next ones
    // find the provider stopped and leave at once: the stop runs without it,
    // since its tear-downs wait for their tokens' holders, which may wait for
    // the mutex (the library's order).
    // A call that waits for another program with the mutex let go is still
    // inside: its slot and sessions are not torn down under it (an exit
    // whose deadline passed leaves them to the process's end).
    // Such a call leaves at once, but a loaded machine may run it only after
    // the looks above: the stop lets go of the mutex for it again, until it
    // has left or the deadline has passed.
    P11GlobalMutex &mutex = *GlobalMutex();
    bool locked = LockBy(mutex, deadline);
    while (locked && gs_waitingCalls.load() != 0) {
        mutex.unlock();
        usleep(kFinalizeLookMs * 1000);
        locked = !Passed(deadline) && LockBy(mutex, deadline);
    }
    if (locked) {
        mutex.unlock();
        StopProvider();
    }
    // The library still started (another interface's use began meanwhile)
    // does not keep the mark; the next start's calls run unmarked.
    XSlotLibStopComing(false);
    gs_stopping.store(false, std::memory_order_release);
    return locked ? CKR_OK : CKR_FUNCTION_FAILED;
}

// Stops a provider still started when the process exits or the library is
// unloaded, in the process that started it (a child after fork is not
// started and leaves its parent's objects alone). It is a static made after
// the first successful start: statics go in the reverse order of their
// making, so it runs while the objects the stop uses (made when the library
// was loaded and during that start) still exist. A caller's C_Finalize from
// an exit handler registered before the library was loaded (a crypto
// library's cleanup) runs after those objects are gone; it then finds the
// provider stopped and touches nothing of them. The library's end comes
// first: no call waits for a slot any more (the holds of the SKF device lock
// are forsaken, a dialog's answer is not waited for), so the calls that hold
// the global mutex leave it; the guard waits for them only so long.
struct ExitGuard {
    ~ExitGuard()
    {
        gs_exitBegun.store(true);
        if (p11_initialised())
            SlotLibEnding();
        const Clock::time_point deadline = Clock::now() + kExitWait;
        StopStarted(nullptr, &deadline);
    }
};

} // namespace

bool p11_initialised(void)
{
    return gs_initialised.load(std::memory_order_acquire) && gs_startedPid.load() == SelfPid();
}

bool p11_call_overtaken(void)
{
    const bool overtaken = ts_calls.overtaken;
    ts_calls.overtaken = false;
    return overtaken;
}

void p11_lock(void)
{
    if (P11GlobalMutex *m = GlobalMutex())
        m->lock();
}

void p11_unlock(void)
{
    if (P11GlobalMutex *m = GlobalMutex())
        m->unlock();
}

CK_RV p11_call_begin(P11Frame *frame)
{
    *frame = P11Frame();
    if (!GlobalMutex() || !p11_initialised())
        return CKR_CRYPTOKI_NOT_INITIALIZED;
    frame->calls = &ts_calls;
    CallBegins(*frame->calls);
    // Hot-plug events since the last rescan make the call rescan, before it
    // takes anything: a tear-down there may wait for its token's holder.
    rescan_devices_if_due();
    return CKR_OK;
}

CK_RV p11_call_take(P11Frame *frame, CK_ULONG slot)
{
    frame->taken = KV_OK;
    if (slot >= 1 && slot <= P11_SLOT_COUNT) {
        // Counted before the look at the stop, which C_Finalize marks before
        // it counts: either this call sees the stop, or the stop sees it.
        if (!frame->takingToken) {
            gs_tokenTakers.fetch_add(1);
            frame->takingToken = true;
        }
        if (CallStops()) {
            leave_library(frame);
            return CKR_CRYPTOKI_NOT_INITIALIZED;
        }
        frame->taken = frame->listing ? device_lock_listed(slot) : device_lock(slot);
        if (frame->taken == KV_OK) {
            frame->slotHeld = true;
            frame->lockedSlot = slot;
        }
    }
    P11GlobalMutex &mutex = *GlobalMutex();
    if ((frame->taken != KV_OK && CallStops()) || !LockForCall(mutex)) {
        leave_library(frame);
        return CKR_CRYPTOKI_NOT_INITIALIZED;
    }
    P11ThreadCalls &calls = *frame->calls;
    frame->mutexHeld = true;
    ++calls.mutexDepth;
    frame->reachableBefore = calls.reachable;
    calls.reachable = frame->lockedSlot;
    if (!p11_initialised()) {
        leave_library(frame);
        return CKR_CRYPTOKI_NOT_INITIALIZED;
    }
    // From here C_Finalize waits for the mutex.
    if (frame->takingToken) {
        frame->takingToken = false;
        gs_tokenTakers.fetch_sub(1);
    }
    // Removals the Slot layer marked since (this call's rescan, another
    // thread's) take their slots' sessions with them.
    slot_apply_removals();
    return CKR_OK;
}

CK_RV p11_call_reach(P11Frame *frame, CK_ULONG slot)
{
    if (frame->slotHeld && frame->lockedSlot == slot)
        return CKR_OK;
    if (frame->slotHeld || !frame->mutexHeld)
        return CKR_GENERAL_ERROR;
    P11ThreadCalls &calls = *frame->calls;
    // Inside another call of this thread the mutex stays: that call holds it.
    if (calls.mutexDepth > 1) {
        frame->taken = device_lock(slot);
        if (frame->taken == KV_OK) {
            frame->slotHeld = true;
            frame->lockedSlot = slot;
            calls.reachable = slot;
        }
        return CKR_OK;
    }
    gs_tokenTakers.fetch_add(1);
    frame->takingToken = true;
    calls.reachable = frame->reachableBefore;
    --calls.mutexDepth;
    frame->mutexHeld = false;
    p11_unlock();
    return p11_call_take(frame, slot);
}

CK_RV p11_call_reach_if_waiting(P11Frame *frame, CK_ULONG slot)
{
    if (slot < 1 || slot > P11_SLOT_COUNT || !p11_slot_table()[slot - 1].callWaiting ||
        frame->calls->waiting == slot)
        return CKR_OK;
    return p11_call_reach(frame, slot);
}

CK_RV enter_slot(CK_SLOT_ID slotID, P11Frame *frame)
{
    CK_RV rv = p11_call_begin(frame);
    return rv == CKR_OK ? p11_call_take(frame, slotID) : rv;
}

CK_RV enter_slot_listed(CK_SLOT_ID slotID, P11Frame *frame)
{
    CK_RV rv = p11_call_begin(frame);
    frame->listing = true;
    return rv == CKR_OK ? p11_call_take(frame, slotID) : rv;
}

CK_RV enter_library(bool lockSlot, CK_SESSION_HANDLE session, P11Frame *frame)
{
    CK_RV rv = p11_call_begin(frame);
    if (rv == CKR_OK)
        rv = p11_call_take(frame, lockSlot ? session_slot_id(session) : 0);
    if (rv != CKR_OK || (!lockSlot && session == 0))
        return rv;
    if (!lockSlot) {
        rv = p11_call_reach_if_waiting(frame, session_slot_id(session));
        if (rv != CKR_OK)
            return rv;
    }
    // The session may have been closed, or its token pulled, while the call
    // waited: it answers as a call made after that.
    P11Slot *slot = nullptr;
    CK_ULONG deviceSlot = 0;
    rv = find_session(session, &slot, &deviceSlot, nullptr);
    if (rv == CKR_OK && slot_drop_if_token_gone(slot))
        rv = CKR_SESSION_HANDLE_INVALID;
    if (rv == CKR_OK && lockSlot && !frame->slotHeld)
        rv = frame->taken;
    if (rv == CKR_OK && lockSlot && deviceSlot != frame->lockedSlot)
        rv = CKR_SESSION_HANDLE_INVALID;
    if (rv != CKR_OK)
        leave_library(frame);
    return rv;
}

void leave_library(P11Frame *frame)
{
    // The token goes before the mutex: once C_Finalize has had the mutex, no
    // call that held it still holds a token, and the provider stops.
    if (frame->slotHeld)
        device_unlock(frame->lockedSlot);
    if (frame->mutexHeld) {
        P11ThreadCalls &calls = *frame->calls;
        calls.reachable = frame->reachableBefore;
        --calls.mutexDepth;
        p11_unlock();
    }
    if (frame->takingToken)
        gs_tokenTakers.fetch_sub(1);
    if (frame->calls)
        CallEnds(*frame->calls);
    *frame = P11Frame();
}

bool p11_may_reach(CK_ULONG slot)
{
    const P11ThreadCalls &calls = ts_calls;
    return calls.mutexDepth == 0 || slot == calls.reachable;
}

extern "C" KV_EXPORT CK_RV C_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR ppFunctionList)
{
    // Filled once: callers on several threads must not write it concurrently.
    static std::once_flag filled;
    std::call_once(filled, [] {
        gs_functionList.version = {2, 20};
#define P11_FILL_PLACE(name, params, args) gs_functionList.name = name;
        P11_FUNCTIONS(P11_FILL_PLACE)
#undef P11_FILL_PLACE
    });
    if (!ppFunctionList)
        return CKR_ARGUMENTS_BAD;
    *ppFunctionList = &gs_functionList;
    return CKR_OK;
}

extern "C" KV_EXPORT CK_RV C_Initialize(CK_VOID_PTR pInitArgs)
{
    StartStopLock serialised;
    pid_t self = SelfPid();
    pid_t started = gs_startedPid.load();
    if (started != 0 && started != self)
        ForgetParentState();
    if (gs_initialised.load())
        return map_return_code("C_Initialize", CKR_CRYPTOKI_ALREADY_INITIALIZED);
    if (!GlobalMutex())
        gs_globalMutex.store(MakeGlobalMutex(), std::memory_order_release);
    if (!GlobalMutex())
        return map_return_code("C_Initialize", CKR_MUTEX_BAD);
    gs_startedPid.store(self);
    CK_RV rv = CheckInitArgs(static_cast<const CK_C_INITIALIZE_ARGS *>(pInitArgs));
    if (rv == CKR_OK && gs_exitBegun.load())
        rv = CKR_FUNCTION_FAILED;
    if (rv == CKR_OK)
        rv = StartProvider();
    if (rv != CKR_OK)
        return map_return_code("C_Initialize", rv);
    static ExitGuard guard;
    register_slot_events(slot_event_callback);
    gs_initialised.store(true, std::memory_order_release);
    return CKR_OK;
}

extern "C" KV_EXPORT CK_RV C_Finalize(CK_VOID_PTR pReserved)
{
    return map_return_code("C_Finalize", StopStarted(pReserved));
}

extern "C" KV_EXPORT CK_RV C_GetInfo(CK_INFO_PTR pInfo)
{
    if (!pInfo)
        return map_return_code("C_GetInfo", CKR_ARGUMENTS_BAD);
    if (!p11_initialised())
        return map_return_code("C_GetInfo", CKR_CRYPTOKI_NOT_INITIALIZED);
    P11Frame frame;
    CK_RV rv = enter_library(false, 0, &frame);
    if (rv == CKR_OK) {
        CK_INFO info;
        rv = token_get_library_info(&info);
        if (rv == CKR_OK)
            *pInfo = info;
    }
    leave_library(&frame);
    return map_return_code("C_GetInfo", rv);
}

extern "C" KV_EXPORT CK_RV C_GetFunctionStatus(CK_SESSION_HANDLE) { return CKR_FUNCTION_NOT_PARALLEL; }

extern "C" KV_EXPORT CK_RV C_CancelFunction(CK_SESSION_HANDLE) { return CKR_FUNCTION_NOT_PARALLEL; }

uint32_t p11_poller_enter(void)
{
    CallBegins(ts_calls);
    return gs_pollers.fetch_add(1) + 1;
}

void p11_poller_leave(void)
{
    gs_pollers.fetch_sub(1);
    CallEnds(ts_calls);
}
