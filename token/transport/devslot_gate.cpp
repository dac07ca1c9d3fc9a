// The in-process side of a slot lock.
#include "transport/devslot_gate.h"
#include "transport/devslot_state.h"

#include "kvbase.h"

#include <algorithm>
#include <chrono>

namespace {

// A call whose interface may stop on its own looks at that stop this often
// while it waits.
constexpr auto kStopLook = std::chrono::milliseconds(50);

} // namespace

SlotGate::Entry SlotGate::Enter(uint64_t tid, uint32_t timeoutMs, uint32_t *leftMs)
{
    *leftMs = timeoutMs;
    if (tid != 0 && !special_.load()) {
        if (holder_.load(std::memory_order_relaxed) == tid) {
            depth_.store(depth_.load(std::memory_order_relaxed) + 1);
            return Entry::kAgain;
        }
        uint64_t free = 0;
        if (waiters_.load() == 0 && holder_.compare_exchange_strong(free, tid)) {
            depth_.store(1);
            return Entry::kFirst;
        }
    }
    std::unique_lock<std::mutex> lock(mutex_);
    if (holder_.load() == tid && tid != 0) {
        depth_.store(depth_.load() + 1);
        return Entry::kAgain;
    }
    // Counted before the slot is tried below: a Leave on the free path frees the slot first and
    // reads waiters_ after, so either this thread finds the slot free or that Leave sees it
    // waiting and wakes it.
    ++waiters_;
    auto settled = [this, tid] { return forsaken_ || holder_.load() == 0 || EndedFor(tid); };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    const bool mayStop = kv::devslot::CallerMayStop();
    Entry entry = Entry::kTimeout;
    for (;;) {
        if (forsaken_) {
            entry = Entry::kRefused;
            break;
        }
        // A thread on the free path may take the slot first: then wait again.
        uint64_t free = 0;
        if (holder_.compare_exchange_strong(free, tid)) {
            depth_.store(1);
            entry = Entry::kFirst;
            break;
        }
        // Looked at after the claim, so that a free slot is still taken while the library ends;
        // only a held one is refused.
        if (EndedFor(tid) || (mayStop && kv::devslot::CallerStopped())) {
            entry = Entry::kRefused;
            break;
        }
        if (mayStop) {
            // In turns, so that the call's own stop is seen.
            const auto turn = std::chrono::steady_clock::now() + kStopLook;
            // The end of a turn is not a time-out, only the deadline is. With 120 ms given, the
            // turns end near 50, 100 and 120 ms, and the last one leaves the loop.
            if (!changed_.wait_until(lock, timeoutMs == KV_WAIT_INFINITE ? turn : std::min(turn, deadline),
                                     settled) &&
                timeoutMs != KV_WAIT_INFINITE && std::chrono::steady_clock::now() >= deadline)
                break;
        } else if (timeoutMs == KV_WAIT_INFINITE) {
            changed_.wait(lock, settled);
        } else if (!changed_.wait_until(lock, deadline, settled)) {
            break;
        }
    }
    --waiters_;
    if (entry == Entry::kTimeout) {
        *leftMs = 0;
    } else if (timeoutMs != KV_WAIT_INFINITE) {
        // What the wait used up is taken off: 40 of 100 ms waited leaves about 60 for the named
        // mutex. An unlimited wait keeps *leftMs as set at the start.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        *leftMs = left.count() <= 0 ? 0 : uint32_t(left.count());
    }
    return entry;
}

void SlotGate::Withdraw(uint64_t tid)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (holder_.load() != tid || depth_.load() != 1)
        return;
    depth_.store(0);
    holder_.store(0);
    WakeWaiters();
}

void SlotGate::WakeWaiters()
{
    if (waiters_.load() > 0)
        changed_.notify_all();
}

bool SlotGate::Forsake(uint64_t tid, uint32_t levels)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Set before depth_ is read, while Leave stores depth_ before it reads special_: a level given
    // back at the same moment is either seen here or completed there.
    special_.store(true);
    if (holder_.load() != tid || tid == 0 || depth_.load() < levels || levels == 0) {
        // Recomputed, not cleared: an earlier forsake or the library's end still needs every path
        // to take the mutex.
        special_.store(Special());
        return false;
    }
    forsakingTid_ = tid;
    forsakenLevels_ = levels;
    // With levels 1 and depth 3 nothing is marked yet; the Leave that brings the depth to 1 calls
    // this again and completes it.
    CompleteForsake();
    return true;
}

void SlotGate::CompleteForsake()
{
    if (forsaken_ || forsakingTid_ == 0 || holder_.load() != forsakingTid_ || depth_.load() > forsakenLevels_)
        return;
    forsaken_ = true;
    changed_.notify_all();
}

bool SlotGate::Forsaken()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return forsaken_;
}

bool SlotGate::ForsakeAsked()
{
    if (!special_.load())
        return false;
    std::lock_guard<std::mutex> lock(mutex_);
    return forsaken_ || forsakingTid_ != 0;
}

void SlotGate::End(uint64_t ender)
{
    std::lock_guard<std::mutex> lock(mutex_);
    ender_ = ender;
    special_.store(true);
    changed_.notify_all();
}

bool SlotGate::Adopt(uint64_t tid)
{
    std::unique_lock<std::mutex> lock(mutex_);
    // A call of the holder still in progress ends first: it may use the slot.
    ++waiters_;
    // This wait has no time limit: it ends when the forsake completes, or when the holder leaves
    // its last level and so clears forsakingTid_. With no forsake asked for, it returns at once.
    changed_.wait(lock, [this] { return forsaken_ || forsakingTid_ == 0; });
    --waiters_;
    if (!forsaken_)
        return false;
    // forsaken_ stays set, so the adopter goes deeper through kAgain while other threads are still
    // refused.
    holder_.store(tid);
    depth_.store(1);
    return true;
}
