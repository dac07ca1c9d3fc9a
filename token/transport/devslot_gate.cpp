// The in-process side of a slot lock.
#include "transport/devslot_gate.h"

#include "kvbase.h"

#include <chrono>

SlotGate::Entry SlotGate::Enter(uint64_t tid, uint32_t timeoutMs, uint32_t *leftMs)
{
    std::unique_lock<std::mutex> lock(mutex_);
    *leftMs = timeoutMs;
    if (holder_ == tid && tid != 0) {
        ++depth_;
        return Entry::kAgain;
    }
    auto settled = [this] { return forsaken_ || holder_ == 0; };
    // The clock is read only when another thread holds the slot: the free
    // slot is the common case and is taken at the cost of the mutex alone.
    if (!settled()) {
        const auto start = std::chrono::steady_clock::now();
        ++waiters_;
        bool ready = true;
        if (timeoutMs == KV_WAIT_INFINITE)
            changed_.wait(lock, settled);
        else
            ready = changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), settled);
        --waiters_;
        if (!ready) {
            *leftMs = 0;
            return Entry::kTimeout;
        }
        if (timeoutMs != KV_WAIT_INFINITE) {
            const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::steady_clock::now() - start);
            *leftMs = waited.count() >= timeoutMs ? 0 : timeoutMs - uint32_t(waited.count());
        }
    }
    if (forsaken_)
        return Entry::kRefused;
    holder_ = tid;
    depth_ = 1;
    return Entry::kFirst;
}

void SlotGate::Withdraw(uint64_t tid)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (holder_ != tid || depth_ != 1)
        return;
    holder_ = 0;
    depth_ = 0;
    WakeWaiters();
}

void SlotGate::WakeWaiters()
{
    if (waiters_ > 0)
        changed_.notify_all();
}

bool SlotGate::Forsake(uint64_t tid, uint32_t levels)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (holder_ != tid || tid == 0 || depth_ < levels || levels == 0)
        return false;
    forsakingTid_ = tid;
    forsakenLevels_ = levels;
    CompleteForsake();
    return true;
}

void SlotGate::CompleteForsake()
{
    if (forsaken_ || forsakingTid_ == 0 || holder_ != forsakingTid_ || depth_ > forsakenLevels_)
        return;
    forsaken_ = true;
    changed_.notify_all();
}

bool SlotGate::Forsaken()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return forsaken_;
}

bool SlotGate::Adopt(uint64_t tid)
{
    std::unique_lock<std::mutex> lock(mutex_);
    // A call of the holder still in progress ends first: it may use the slot.
    ++waiters_;
    changed_.wait(lock, [this] { return forsaken_ || forsakingTid_ == 0; });
    --waiters_;
    if (!forsaken_)
        return false;
    holder_ = tid;
    depth_ = 1;
    return true;
}
