// In-process recursive mutexes with a millisecond time-out.
#include "kvbase.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {

// An absolute deadline on the given clock.
timespec DeadlineAfter(clockid_t clock, uint32_t timeoutMs)
{
    timespec now;
    clock_gettime(clock, &now);
    uint64_t ns = static_cast<uint64_t>(now.tv_nsec) + static_cast<uint64_t>(timeoutMs % 1000u) * 1000000u;
    timespec deadline;
    deadline.tv_sec =
        now.tv_sec + static_cast<time_t>(timeoutMs / 1000u) + static_cast<time_t>(ns / 1000000000u);
    deadline.tv_nsec = static_cast<long>(ns % 1000000000u);
    return deadline;
}

#if defined(__SANITIZE_THREAD__)
#define KV_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define KV_THREAD_SANITIZER 1
#endif
#endif

int TimedLock(pthread_mutex_t *mutex, uint32_t timeoutMs)
{
#ifdef KV_THREAD_SANITIZER
    // The thread sanitizer does not see pthread_mutex_clocklock take the
    // mutex and then reports its unlock as the unlock of an unlocked mutex.
    // Its builds wait with the call it knows, on the wall clock.
    timespec deadline = DeadlineAfter(CLOCK_REALTIME, timeoutMs);
    return pthread_mutex_timedlock(mutex, &deadline);
#else
    // On the monotonic clock, so that a change of the wall clock neither
    // stretches nor cuts the wait.
    timespec deadline = DeadlineAfter(CLOCK_MONOTONIC, timeoutMs);
    return pthread_mutex_clocklock(mutex, CLOCK_MONOTONIC, &deadline);
#endif
}

} // namespace

extern "C" {

pthread_mutex_t *UnixNamelessMtxInitEx(pthread_mutex_t *memory)
{
    if (memory == nullptr)
        return nullptr;
    pthread_mutexattr_t attr;
    if (pthread_mutexattr_init(&attr) != 0)
        return nullptr;
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    int rc = pthread_mutex_init(memory, &attr);
    pthread_mutexattr_destroy(&attr);
    return rc == 0 ? memory : nullptr;
}

pthread_mutex_t *UnixNamelessMtxInit(void)
{
    auto *mutex = static_cast<pthread_mutex_t *>(std::calloc(1, sizeof(pthread_mutex_t)));
    if (mutex == nullptr)
        return nullptr;
    if (UnixNamelessMtxInitEx(mutex) == nullptr) {
        std::free(mutex);
        return nullptr;
    }
    return mutex;
}

KvResult UnixNamelessMtxLock(pthread_mutex_t *mutex, uint32_t timeoutMs)
{
    if (mutex == nullptr)
        return KV_ERR_PARAM;
    int rc;
    if (timeoutMs == 0xFFFFFFFFu) {
        rc = pthread_mutex_lock(mutex);
    } else if (timeoutMs == 0) {
        rc = pthread_mutex_trylock(mutex);
        if (rc == EBUSY) {
            Sleep(1);
            return KV_ERR_TIMEOUT;
        }
    } else {
        rc = TimedLock(mutex, timeoutMs);
        if (rc == ETIMEDOUT)
            return KV_ERR_TIMEOUT;
    }
    return rc == 0 ? KV_OK : KV_ERR_LOCK;
}

KvResult UnixNamelessMtxUnlock(pthread_mutex_t *mutex)
{
    if (mutex == nullptr)
        return KV_ERR_PARAM;
    return pthread_mutex_unlock(mutex) == 0 ? KV_OK : KV_ERR_PARAM;
}

KvResult UnixNamelessMtxDeinit(pthread_mutex_t **ioMutex)
{
    if (ioMutex == nullptr)
        return KV_ERR_PARAM;
    if (*ioMutex != nullptr) {
        pthread_mutex_destroy(*ioMutex);
        std::free(*ioMutex);
        *ioMutex = nullptr;
    }
    return KV_OK;
}
}
