// The end of the library as the slot locks and the card commands see it (at
// the process's exit, at an unload, or at the library's last stop): no
// thread waits for a slot any more, the thread that tears the library down
// waits for other holders only briefly, and of the other threads' card
// commands only those of a change already under way go out.
#include "transport/devslot_gate.h"
#include "transport/devslot_state.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>

using kv::devslot::ProcessState;
using kv::devslot::State;

namespace {

// How long the thread that tears the library down may wait, in all, for the
// holders of its slots: calls under way end within it, a holder that never
// lets go (another process's) is not waited for beyond it.
constexpr uint64_t kEndingWaitMs = 150;
// A wait for another process's holder looks at the library's end this often.
constexpr uint32_t kTurnMs = 50;

uint64_t NowMs()
{
    return uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now().time_since_epoch())
                        .count());
}

uint64_t EndingTid() { return __atomic_load_n(&State().endingTid, __ATOMIC_ACQUIRE); }

// What the calling thread has under way: the slots it holds, and whether
// its change has sent a card command before the library's end. A call holds
// its slot from its start to its end, so the change is the call's; under a
// lock held for a caller across calls (SKF_LockDev) it spans the lock, and
// the SKF calls that begin after the end answer at once.
struct ChangeUnderWay {
    uint32_t holds;
    bool begun;
};
thread_local ChangeUnderWay ts_change = {0, false};
// The threads of the process whose change has begun: the library's end lets
// them go on to their end.
std::atomic<uint32_t> g_changesBegun{0};

void SetBegun(bool begun)
{
    if (ts_change.begun == begun)
        return;
    ts_change.begun = begun;
    if (begun)
        g_changesBegun.fetch_add(1, std::memory_order_acq_rel);
    else
        g_changesBegun.fetch_sub(1, std::memory_order_acq_rel);
}

// A child after fork has only the thread that forked.
void CountOnlyThisThreadInChild() { g_changesBegun.store(ts_change.begun ? 1u : 0u); }
const int g_forkHandler = pthread_atfork(nullptr, nullptr, CountOnlyThisThreadInChild);

// The library's last user stops it (DevSlotStopping).
std::atomic<bool> g_stopping{false};
// The stop of the interface whose call the calling thread is in.
thread_local PFN_DevSlotStopped ts_callerStop = nullptr;

// Card status words come back as 0xE0610000 | SW: the token answered.
constexpr KvResult kCardStatusFamily = 0xE0610000u;

// The end of the library, marked by its exit or unload, or by its last stop
// (byStop), which DevSlotFinal ends.
void MarkEnd(bool byStop)
{
    ProcessState &state = State();
    if (!(state.initialised & 1u) || EndingTid() != 0)
        return;
    const uint64_t tid = KvOsGetCurrentTid();
    __atomic_store_n(&state.endingByStop, byStop ? 1u : 0u, __ATOMIC_RELEASE);
    __atomic_store_n(&state.endingUntilMs, NowMs() + kEndingWaitMs, __ATOMIC_RELEASE);
    __atomic_store_n(&state.endingTid, tid, __ATOMIC_RELEASE);
    // Under the table lock, under which gates are made: a gate made later
    // finds the end marked.
    if (KvShareMemLock(state.tableMem) != 0)
        return;
    for (DeviceSlotLocal &local : state.locals)
        if (local.gate)
            local.gate->End(tid);
    KvShareMemUnlock(state.tableMem);
}

} // namespace

void DevSlotEnding(void) { MarkEnd(false); }

void DevSlotStopEnds(void) { MarkEnd(true); }

void DevSlotStopTearsDown(void)
{
    ProcessState &state = State();
    if (__atomic_load_n(&state.endingByStop, __ATOMIC_ACQUIRE) && EndingTid() == KvOsGetCurrentTid())
        __atomic_store_n(&state.endingUntilMs, NowMs() + kEndingWaitMs, __ATOMIC_RELEASE);
}

void DevSlotStopping(int on) { g_stopping.store(on != 0, std::memory_order_release); }

void DevSlotSetCallerStop(PFN_DevSlotStopped stopped) { ts_callerStop = stopped; }

bool DevSlotChangesUnderWay(void) { return g_changesBegun.load(std::memory_order_acquire) != 0; }

bool DevSlotLibraryEnding(void) { return kv::devslot::LibraryItselfEnding() || kv::devslot::CallerStopped(); }

namespace kv {
namespace devslot {

bool LibraryItselfEnding() { return EndingTid() != 0 || g_stopping.load(std::memory_order_acquire); }

bool CallerMayStop() { return ts_callerStop != nullptr; }

bool CallerStopped() { return ts_callerStop && ts_callerStop(); }

void EndGateIfEnding(SlotGate *gate)
{
    if (const uint64_t ender = EndingTid())
        gate->End(ender);
}

uint32_t EndingTimeLeft(uint64_t tid, uint32_t timeoutMs)
{
    if (tid == 0 || EndingTid() != tid)
        return timeoutMs;
    const uint64_t until = __atomic_load_n(&State().endingUntilMs, __ATOMIC_ACQUIRE), now = NowMs();
    const uint64_t left = until > now ? until - now : 0;
    return timeoutMs == KV_WAIT_INFINITE ? uint32_t(left) : uint32_t(std::min<uint64_t>(left, timeoutMs));
}

bool EndingStopsWait(uint64_t tid)
{
    const uint64_t ender = EndingTid();
    return (ender != 0 && (ender != tid || EndingTimeLeft(tid, KV_WAIT_INFINITE) == 0)) || CallerStopped();
}

bool EndingRefusesExchange()
{
    const uint64_t ender = EndingTid();
    if (ender == 0) {
        // A command sent as the end comes still counts as sent before it.
        if (ts_change.holds != 0)
            SetBegun(true);
        return false;
    }
    return ender != KvOsGetCurrentTid() && !ts_change.begun;
}

void NoteExchangeResult(KvResult rc)
{
    if (rc != 0 && (rc & 0xFFFF0000u) != kCardStatusFamily && EndingTid() != 0)
        SetBegun(false);
}

void NoteHoldTaken() { ++ts_change.holds; }

void NoteHoldGiven()
{
    if (ts_change.holds != 0 && --ts_change.holds == 0)
        SetBegun(false);
}

void StopEndOver()
{
    ProcessState &state = State();
    if (__atomic_exchange_n(&state.endingByStop, 0u, __ATOMIC_ACQ_REL))
        __atomic_store_n(&state.endingTid, uint64_t(0), __ATOMIC_RELEASE);
}

KvResult WaitForOtherProcesses(DeviceSlotLocal &local, uint64_t tid, uint32_t timeoutMs)
{
    // The time is measured on the clock, not counted in turns: each turn
    // ends a little after its time, and the lock answers within its own.
    const bool limited = timeoutMs != KV_WAIT_INFINITE;
    const uint64_t until = limited ? NowMs() + timeoutMs : 0;
    auto left = [&]() -> uint32_t {
        if (!limited)
            return KV_WAIT_INFINITE;
        const uint64_t now = NowMs();
        return now >= until ? 0 : uint32_t(until - now);
    };
    for (;;) {
        const uint64_t ender = EndingTid();
        // Once the library ends, another thread only tries.
        if (ender != 0 && ender != tid)
            return KvMutexWait(local.mutex, 0);
        if (ender == tid) {
            // A token already gone to this process is not waited for again.
            const uint32_t wait = SlotGone(local) ? 0 : EndingTimeLeft(tid, left());
            KvResult rc = KvMutexWait(local.mutex, wait);
            if (rc != KV_ERR_TIMEOUT)
                return rc;
            __atomic_store_n(&local.gone, 1u, __ATOMIC_RELEASE);
            return 0;
        }
        const uint32_t turn = std::min(left(), kTurnMs);
        KvResult rc = KvMutexWait(local.mutex, turn);
        if (rc != KV_ERR_TIMEOUT || (limited && left() == 0) || CallerStopped())
            return rc;
    }
}

} // namespace devslot
} // namespace kv
