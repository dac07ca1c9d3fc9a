// Named mutex costs next to a process-shared pthread mutex: an uncontended
// wait/release pair, and a handoff between two processes that take turns.
#include "kvbase.h"

#include <benchmark/benchmark.h>

#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <string>

namespace {

// A page shared with a forked child: a process-shared pthread mutex and the
// turn word of the handoff.
struct SharedPage {
    pthread_mutex_t mutex;
    volatile int32_t turn;
    volatile int32_t stop;
};

SharedPage *MapSharedPage()
{
    void *page = mmap(nullptr, sizeof(SharedPage), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (page == MAP_FAILED)
        return nullptr;
    SharedPage *shared = static_cast<SharedPage *>(page);
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
    pthread_mutex_init(&shared->mutex, &attr);
    pthread_mutexattr_destroy(&attr);
    shared->turn = 0;
    shared->stop = 0;
    return shared;
}

std::string BenchName(const char *what) { return "kvbench " + std::to_string(getpid()) + " " + what; }

void NamedMutexPairOurs(benchmark::State &state)
{
    KvCommonLibInit();
    BlkMutexTag *mutex = nullptr;
    if (KvMutexCreate(BenchName("pair").c_str(), &mutex) != KV_OK) {
        state.SkipWithError("named mutex not created");
        KvCommonLibRelease();
        return;
    }
    for (auto _ : state) {
        KvMutexWait(mutex, KV_WAIT_INFINITE);
        KvMutexRelease(mutex);
    }
    state.SetItemsProcessed(state.iterations());
    KvMutexDestroy(mutex);
    KvCommonLibRelease();
}

void NamedMutexPairPthread(benchmark::State &state)
{
    SharedPage *shared = MapSharedPage();
    for (auto _ : state) {
        pthread_mutex_lock(&shared->mutex);
        pthread_mutex_unlock(&shared->mutex);
    }
    state.SetItemsProcessed(state.iterations());
    munmap(shared, sizeof(*shared));
}

// Two processes pass the turn back and forth; each pass takes the lock, sees
// its turn, hands it over and releases. One item is one pass by the parent.
void RunHandoff(benchmark::State &state, SharedPage *shared, const std::function<void()> &lock,
                const std::function<void()> &unlock)
{
    auto takeTurn = [&](int32_t me, int32_t other) -> bool {
        for (;;) {
            lock();
            bool mine = shared->turn == me;
            bool stop = shared->stop != 0;
            if (mine)
                shared->turn = other;
            unlock();
            if (mine)
                return true;
            if (stop)
                return false;
        }
    };
    pid_t child = fork();
    if (child == 0) {
        while (takeTurn(1, 0)) {
        }
        _exit(0);
    }
    for (auto _ : state) {
        takeTurn(0, 1);
    }
    lock();
    shared->stop = 1;
    unlock();
    // The child may be spinning for its turn; it is simply ended.
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    state.SetItemsProcessed(state.iterations());
}

void HandoffOurs(benchmark::State &state)
{
    KvCommonLibInit();
    SharedPage *shared = MapSharedPage();
    BlkMutexTag *mutex = nullptr;
    if (KvMutexCreate(BenchName("handoff").c_str(), &mutex) != KV_OK) {
        state.SkipWithError("named mutex not created");
    } else {
        RunHandoff(
            state, shared, [&] { KvMutexWait(mutex, KV_WAIT_INFINITE); }, [&] { KvMutexRelease(mutex); });
        KvMutexDestroy(mutex);
    }
    munmap(shared, sizeof(*shared));
    KvCommonLibRelease();
}

void HandoffPthread(benchmark::State &state)
{
    SharedPage *shared = MapSharedPage();
    RunHandoff(
        state, shared, [&] { pthread_mutex_lock(&shared->mutex); },
        [&] { pthread_mutex_unlock(&shared->mutex); });
    munmap(shared, sizeof(*shared));
}

} // namespace

BENCHMARK(NamedMutexPairOurs)->Name("ipc_mutex_pair/ours");
BENCHMARK(NamedMutexPairPthread)->Name("ipc_mutex_pair/pthread");
BENCHMARK(HandoffOurs)->Name("ipc_mutex_handoff/ours");
BENCHMARK(HandoffPthread)->Name("ipc_mutex_handoff/pthread");
