// 32-bit atomics, the sleeping spin lock and the millisecond sleep.
#include "kvbase.h"

extern "C" {

// Wraps the compiler's sequentially consistent atomics on 32-bit integers and builds a sleeping
// lock on them. The lock word is 0 when free and 1 when held, so it must start at 0, and it
// records no owner.
int32_t KvAtomicCASVal32(volatile int32_t *p, int32_t expected, int32_t desired)
{
    if (p == nullptr)
        return 0;
    // On failure the builtin stores the value found into expected.
    __atomic_compare_exchange_n(p, &expected, desired, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    return expected;
}

int32_t KvAtomicCAS32(volatile int32_t *p, int32_t expected, int32_t desired)
{
    if (p == nullptr)
        return 0;
    return __atomic_compare_exchange_n(p, &expected, desired, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST) ? 1
                                                                                                         : 0;
}

int32_t KvAtomicAdd32(volatile int32_t *p, int32_t addend)
{
    if (p == nullptr)
        return 0;
    // Returns the value before the addition: adding 3 to 5 returns 5 and leaves 8.
    return __atomic_fetch_add(p, addend, __ATOMIC_SEQ_CST);
}

int32_t KvAtomicSub32(volatile int32_t *p, int32_t subtrahend)
{
    if (p == nullptr)
        return 0;
    return __atomic_fetch_sub(p, subtrahend, __ATOMIC_SEQ_CST);
}

int32_t KvAtomicGetLock(volatile int32_t *lock)
{
    if (lock == nullptr)
        return 0;
    // Only the caller whose swap turns 0 into 1 gets out; there is no time-out.
    while (!KvAtomicCAS32(lock, 0, 1))
        KvOsSleep(10);
    return 1;
}

int32_t KvAtomicReleaseLock(volatile int32_t *lock) { return KvAtomicCAS32(lock, 1, 0); }

KvResult KvOsSleep(uint32_t milliseconds)
{
    Sleep(milliseconds);
    return KV_OK;
}
}
