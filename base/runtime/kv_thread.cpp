// The thread object with its cooperative stop.
#include "kvbase.h"
#include "runtime/kv_thread_registry.h"

namespace {

constexpr uint32_t kStopPollMs = 100;
constexpr int kStopPolls = 29; // about 2.9 s before the thread is cancelled

bool IsOpen(const BlkThreadTag *thread) { return thread != nullptr && thread->threadId != 0; }

// The state word is shared with the thread itself without a lock; relaxed
// atomic accesses are plain 32-bit loads and stores.
uint32_t LoadState(const BlkThreadTag *thread) { return __atomic_load_n(&thread->state, __ATOMIC_RELAXED); }

void StoreState(BlkThreadTag *thread, uint32_t state)
{
    __atomic_store_n(&thread->state, state, __ATOMIC_RELAXED);
}

void FreeHandle(BlkThreadTag *thread)
{
    thread->threadId = 0;
    thread->reserved = 0;
    StoreState(thread, 0);
    void *block = thread;
    KvMemFree(&block);
}

} // namespace

extern "C" {

KvResult KvThreadBegin(KvThreadFunc func, void *arg, BlkThreadTag **outThread)
{
    if (func == nullptr || outThread == nullptr)
        return KV_ERR_PARAM;
    void *block = nullptr;
    if (KvMemAlloc(&block, nullptr, sizeof(BlkThreadTag)) != KV_OK)
        return KV_ERR_NO_MEMORY;
    auto *thread = static_cast<BlkThreadTag *>(block);
    thread->threadId = LinuxBeginthreadex(func, arg);
    if (thread->threadId == 0) {
        KvMemFree(&block);
        return KV_ERR_GENERAL;
    }
    *outThread = thread;
    return KV_OK;
}

uint32_t KvThreadShouldExit(BlkThreadTag *thread)
{
    if (thread == nullptr)
        return 0;
    pthread_testcancel();
    return LoadState(thread) == KV_THREAD_STOP_REQUESTED ? 1u : 0u;
}

uint32_t KvThreadGetState(BlkThreadTag *thread) { return IsOpen(thread) ? LoadState(thread) : 0u; }

KvResult KvThreadSetState(BlkThreadTag *thread, uint32_t state)
{
    if (!IsOpen(thread) || state < KV_THREAD_RUNNING || state > KV_THREAD_ENDED)
        return KV_ERR_PARAM;
    StoreState(thread, state);
    return KV_OK;
}

KvResult KvThreadEnd(BlkThreadTag *thread)
{
    if (!IsOpen(thread))
        return KV_ERR_PARAM;
    StoreState(thread, KV_THREAD_STOP_REQUESTED);
    int polls = 0;
    while (LinuxThreadIsRunning(thread->threadId)) {
        if (polls == kStopPolls) {
            LinuxSetThreadExitState(thread->threadId);
            break;
        }
        Sleep(kStopPollMs);
        ++polls;
    }
    LinuxWaitThreadToExit(thread->threadId, nullptr);
    StoreState(thread, KV_THREAD_ENDED);
    FreeHandle(thread);
    return KV_OK;
}

KvResult KvThreadCloseHandle(BlkThreadTag *thread)
{
    if (!IsOpen(thread))
        return KV_ERR_PARAM;
    // Nothing will join the thread: detached, the system frees it when it
    // ends. A thread the registry no longer knows was joined already.
    const pthread_t id = static_cast<pthread_t>(thread->threadId);
    if (kv::ThreadRegistryOrphan(id))
        pthread_detach(id);
    FreeHandle(thread);
    return KV_OK;
}
}
