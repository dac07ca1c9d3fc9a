// Win32-style compatibility set and the raw thread functions below the
// library's thread object.
#include "kvbase.h"
#include "runtime/kv_thread_registry.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <unistd.h>

namespace {

struct ThreadStart {
    KvThreadFunc func;
    void *arg;
};

// Marks the thread ended however it leaves: by returning or by being
// cancelled (cancellation unwinds the stack and runs this destructor).
struct EndMarker {
    ~EndMarker() { kv::ThreadRegistryMarkEnded(pthread_self()); }
};

void *RunThread(void *raw)
{
    ThreadStart start = *static_cast<ThreadStart *>(raw);
    std::free(raw);
    pthread_setcancelstate(PTHREAD_CANCEL_ENABLE, nullptr);
    pthread_setcanceltype(PTHREAD_CANCEL_DEFERRED, nullptr);
    EndMarker marker;
    long result = start.func(start.arg);
    return reinterpret_cast<void *>(result);
}

} // namespace

extern "C" {

int Sleep(uint32_t milliseconds)
{
    // Formed in 64 bits, so every 32-bit count of milliseconds is honoured.
    uint64_t us = static_cast<uint64_t>(milliseconds) * 1000u;
    timespec ts;
    ts.tv_sec = static_cast<time_t>(us / 1000000u);
    ts.tv_nsec = static_cast<long>((us % 1000000u) * 1000u);
    while (nanosleep(&ts, &ts) != 0) {
        if (errno != EINTR)
            return -1;
    }
    return 0;
}

uint32_t GetLastError(void) { return static_cast<uint32_t>(errno); }

uint64_t GetCurrentThreadId(void) { return static_cast<uint64_t>(pthread_self()); }

uint32_t GetCurrentProcessId(void) { return static_cast<uint32_t>(getpid()); }

uint64_t GetTickCount64(void)
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

uint32_t GetTickCount(void) { return static_cast<uint32_t>(GetTickCount64()); }

uint64_t LinuxBeginthreadex(KvThreadFunc func, void *arg)
{
    if (func == nullptr)
        return 0;
    auto *start = static_cast<ThreadStart *>(std::malloc(sizeof(ThreadStart)));
    if (start == nullptr)
        return 0;
    start->func = func;
    start->arg = arg;

    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) {
        std::free(start);
        return 0;
    }
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_JOINABLE);
    pthread_attr_setscope(&attr, PTHREAD_SCOPE_SYSTEM);
    // The registry entry must exist before the thread can mark its end.
    kv::ThreadRegistryLock();
    pthread_t thread;
    int rc = pthread_create(&thread, &attr, RunThread, start);
    if (rc == 0)
        kv::ThreadRegistryAddLocked(thread);
    kv::ThreadRegistryUnlock();
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        std::free(start);
        return 0;
    }
    return static_cast<uint64_t>(thread);
}

uint32_t LinuxThreadIsRunning(uint64_t threadId)
{
    pthread_t thread = static_cast<pthread_t>(threadId);
    int known = kv::ThreadRegistryHasEnded(thread);
    if (known >= 0)
        return known ? 0u : 1u;
    // A thread this library did not start: fall back to the null signal.
    return pthread_kill(thread, 0) == ESRCH ? 0u : 1u;
}

int LinuxSetThreadExitState(uint64_t threadId) { return pthread_cancel(static_cast<pthread_t>(threadId)); }

int LinuxWaitThreadToExit(uint64_t threadId, int32_t *exitCode)
{
    pthread_t thread = static_cast<pthread_t>(threadId);
    void *result = nullptr;
    int rc = pthread_join(thread, &result);
    if (rc == 0) {
        kv::ThreadRegistryForget(thread);
        if (exitCode != nullptr)
            *exitCode = static_cast<int32_t>(reinterpret_cast<intptr_t>(result));
    }
    return rc;
}

uint32_t LinuxIs64bit(void)
{
    FILE *pipe = popen("getconf LONG_BIT", "r");
    if (pipe == nullptr)
        return 0xFFFFFFFFu;
    char text[3] = {};
    size_t got = std::fread(text, 1, 2, pipe);
    pclose(pipe);
    if (got == 0)
        return 0xFFFFFFFEu;
    return std::strncmp(text, "64", 2) == 0 ? 1u : 0u;
}
}
