// The in-process side of a slot lock: which thread of this process holds the
// slot and how deep. The other threads of the process wait here, not in the
// named mutex, so that a wait can be ended when the holder will never let go
// (its library is being torn down while it holds the slot), which a wait in
// a mutex that thread owns could not.
//
// Every call takes the slot, so its common paths take no mutex: a free slot
// is claimed with one compare-and-swap, and the holder counts its levels
// alone. The mutex serves the waits and a forsake; while a forsake is under
// way (special_) every path takes it. The holder's level changes and a
// forsake's look at them are ordered both ways (sequentially consistent
// store, then load), so one of the two always sees the other.
#pragma once

#include <stdint.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

class SlotGate {
public:
    enum class Entry {
        kFirst,   // the slot is the caller's now: it takes the named mutex next
        kAgain,   // the caller held it already: one level more
        kTimeout, // another thread held it for the whole time given
        kRefused, // its holder forsook it: nobody takes it any more
    };

    // Waits up to timeoutMs (KV_WAIT_INFINITE: no limit) while another thread
    // holds the slot; *leftMs is what is left of the time.
    Entry Enter(uint64_t tid, uint32_t timeoutMs, uint32_t *leftMs);
    // Undoes a first entry whose named mutex could not be taken.
    void Withdraw(uint64_t tid);

    enum class Exit {
        kNotHolder, // the caller does not hold the slot
        kInner,     // a level of several: the caller still holds the slot
        kLast,      // the caller let go: it releases the named mutex next
        kKept,      // the last level of a slot its holder forsook: it stays shut
    };
    // Leaves one level. On the last, lastLevel() runs while the other threads
    // are still shut out, then they are let in: one may then wait in the named
    // mutex, but only until the caller has released it, which it does next.
    template <typename LastLevel> Exit Leave(uint64_t tid, LastLevel lastLevel)
    {
        if (tid != 0 && holder_.load(std::memory_order_relaxed) == tid && !special_.load()) {
            const uint32_t depth = depth_.load(std::memory_order_relaxed);
            if (depth > 1) {
                depth_.store(depth - 1);
                // A forsake that looked at the deeper level completes here.
                if (special_.load()) {
                    std::lock_guard<std::mutex> lock(mutex_);
                    CompleteForsake();
                }
                return Exit::kInner;
            }
            if (depth == 1) {
                depth_.store(0);
                if (!special_.load()) {
                    lastLevel();
                    holder_.store(0);
                    if (waiters_.load() > 0) {
                        // Taken after the store: a waiter either saw the slot
                        // free or already sleeps when it is woken.
                        std::lock_guard<std::mutex> lock(mutex_);
                        changed_.notify_all();
                    }
                    return Exit::kLast;
                }
                // A forsake began meanwhile: the level is left under the mutex.
                depth_.store(1);
            }
        }
        std::lock_guard<std::mutex> lock(mutex_);
        const uint32_t depth = depth_.load();
        if (holder_.load() != tid || tid == 0 || depth == 0)
            return Exit::kNotHolder;
        depth_.store(depth - 1);
        if (depth > 1) {
            CompleteForsake();
            return Exit::kInner;
        }
        // Only an adopter's own levels end here; it keeps one until the end.
        if (forsaken_)
            return Exit::kKept;
        lastLevel();
        // A holder that let go of every level leaves nothing to forsake.
        if (forsakingTid_ == tid) {
            forsakingTid_ = 0;
            special_.store(Special());
        }
        holder_.store(0);
        WakeWaiters();
        return Exit::kLast;
    }

    // The holder tid's levels will never be given back: once that thread
    // holds no more than levels (it may be inside a call that ends), the slot
    // refuses every other thread, and the waiting ones stop waiting. False
    // when tid does not hold the slot.
    bool Forsake(uint64_t tid, uint32_t levels);
    // Whether the slot was forsaken (the named mutex and the handle lock then
    // stay with the thread that forsook them, and only Adopt gets in).
    bool Forsaken();
    // Whether a forsake was asked for, done or not: the holder's call in
    // progress stops waiting for other programs.
    bool ForsakeAsked();
    // The library ends, torn down by thread ender: from now on no other
    // thread waits here (those waiting give up, kRefused, as does one that
    // finds the slot held); a free slot may still be taken.
    void End(uint64_t ender);
    // The calling thread becomes the holder of a forsaken slot, with one
    // level it keeps, after the holder's call in progress (if any) has ended.
    // False when the slot was not forsaken.
    bool Adopt(uint64_t tid);

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::atomic<uint64_t> holder_{0};
    // Written by the holder only, read by a forsake.
    std::atomic<uint32_t> depth_{0};
    // Threads waiting in Enter or Adopt: a slot let go with none wakes nobody.
    std::atomic<uint32_t> waiters_{0};
    // A forsake is asked for or done, or the library ends: every path takes
    // the mutex.
    std::atomic<bool> special_{false};
    // Under the mutex: a forsake asked for while the holder was deeper than
    // the levels kept, and whether it is done.
    uint64_t forsakingTid_ = 0;
    uint32_t forsakenLevels_ = 0;
    bool forsaken_ = false;
    // Under the mutex: the thread that tears the library down once it ends.
    uint64_t ender_ = 0;

    // Under the mutex: whether every path must take it.
    bool Special() const { return forsakingTid_ != 0 || forsaken_ || ender_ != 0; }
    // Under the mutex: whether tid gives up instead of waiting.
    bool EndedFor(uint64_t tid) const { return ender_ != 0 && ender_ != tid; }
    // Marks the slot forsaken when its holder is down to the levels it kept.
    void CompleteForsake();
    // Under the mutex: wakes the waiting threads, if any.
    void WakeWaiters();
};
