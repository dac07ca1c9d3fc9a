/*
 * Tests thread handles and the recursive mutex by timing and by shared flags. Most tests start a
 * worker with Start, which returns once the handle is published and the worker reports itself
 * started, then end it with KvThreadEnd. The time this takes tells the routes apart: a polling or
 * finished worker is joined soon, while one that ignores the stop request is cancelled after a
 * wait. The mutex test probes from a second thread, because the owner can take the lock again.
 */
#include "kvbase.h"

#include <gtest/gtest.h>

#include <pthread.h>

#include <atomic>

namespace {

// Read and written by the test and the worker at once, hence the atomics. It lives on the test's
// stack, so the thread has to be joined before the test returns.
struct Worker {
    std::atomic<BlkThreadTag *> handle{nullptr};
    std::atomic<bool> started{false};
    std::atomic<int> loops{0};
};

long PollingLoop(void *arg)
{
    auto *w = static_cast<Worker *>(arg);
    while (w->handle == nullptr) // handle is published right after KvThreadBegin
        Sleep(1);
    KvThreadSetState(w->handle, KV_THREAD_RUNNING);
    // Set after the state, so that once Start returns the worker can't overwrite a state that the
    // test sets.
    w->started = true;
    while (!KvThreadShouldExit(w->handle)) {
        ++w->loops;
        Sleep(5);
    }
    return 0;
}

// Never asks whether to stop, but sleeps: a cancellation point.
long DeafLoop(void *arg)
{
    auto *w = static_cast<Worker *>(arg);
    w->started = true;
    for (;;)
        Sleep(20);
    return 0;
}

long Quick(void *arg)
{
    static_cast<Worker *>(arg)->started = true;
    return 42;
}

// Returns void because gtest's ASSERT macros leave a function by a plain return.
void Start(Worker &w, KvThreadFunc func)
{
    BlkThreadTag *h = nullptr;
    ASSERT_EQ(KvThreadBegin(func, &w, &h), KV_OK);
    ASSERT_NE(h, nullptr);
    EXPECT_NE(h->threadId, 0u);
    EXPECT_EQ(h->reserved, 0u);
    w.handle = h;
    while (!w.started)
        Sleep(1);
}

TEST(Thread, PollingThreadStopsQuickly)
{
    Worker w;
    Start(w, PollingLoop);
    while (KvThreadGetState(w.handle) != KV_THREAD_RUNNING)
        Sleep(1);
    uint64_t before = KvOsGetTickCount64();
    EXPECT_EQ(KvThreadEnd(w.handle), KV_OK);
    // The loop looks at the stop request about every 5 ms; 400 ms is generous yet far below the
    // 2800 ms of a forced end.
    EXPECT_LT(KvOsGetTickCount64() - before, 400u);
    EXPECT_GT(w.loops.load(), 0);
}

TEST(Thread, EndedThreadIsJoinedWithoutWaiting)
{
    Worker w;
    Start(w, Quick);
    Sleep(50); // the thread has returned but nobody joined it yet
    EXPECT_EQ(LinuxThreadIsRunning(w.handle.load()->threadId), 0u);
    uint64_t before = KvOsGetTickCount64();
    EXPECT_EQ(KvThreadEnd(w.handle), KV_OK);
    EXPECT_LT(KvOsGetTickCount64() - before, 50u);
}

TEST(Thread, DeafThreadIsCancelledAfterTheWait)
{
    Worker w;
    Start(w, DeafLoop);
    EXPECT_EQ(LinuxThreadIsRunning(w.handle.load()->threadId), 1u);
    uint64_t before = KvOsGetTickCount64();
    EXPECT_EQ(KvThreadEnd(w.handle), KV_OK);
    uint64_t took = KvOsGetTickCount64() - before;
    EXPECT_GE(took, 2800u);
    EXPECT_LT(took, 6000u); // generous: sleeps overrun on a loaded machine
}

TEST(Thread, StateAndHandleChecks)
{
    Worker w;
    Start(w, PollingLoop);
    struct Case {
        uint32_t state;
        KvResult expected;
    };
    // A refused state must leave the former one in place, which the read after each call checks.
    const Case cases[] = {{0, KV_ERR_PARAM}, {4, KV_ERR_PARAM}, {1, KV_OK}, {3, KV_OK}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.state);
        uint32_t before = KvThreadGetState(w.handle);
        EXPECT_EQ(KvThreadSetState(w.handle, c.state), c.expected);
        EXPECT_EQ(KvThreadGetState(w.handle), c.expected == KV_OK ? c.state : before);
    }
    EXPECT_EQ(KvThreadEnd(w.handle), KV_OK);

    // An all-zero record acts as a closed handle.
    BlkThreadTag closed = {};
    EXPECT_EQ(KvThreadEnd(nullptr), KV_ERR_PARAM);
    EXPECT_EQ(KvThreadEnd(&closed), KV_ERR_PARAM);
    EXPECT_EQ(KvThreadCloseHandle(&closed), KV_ERR_PARAM);
    EXPECT_EQ(KvThreadSetState(&closed, 1), KV_ERR_PARAM);
    EXPECT_EQ(KvThreadGetState(&closed), 0u);
    EXPECT_EQ(KvThreadShouldExit(nullptr), 0u);

    BlkThreadTag *h = nullptr;
    EXPECT_EQ(KvThreadBegin(nullptr, nullptr, &h), KV_ERR_PARAM);
    EXPECT_EQ(KvThreadBegin(Quick, &w, nullptr), KV_ERR_PARAM);
}

TEST(Thread, ClosedHandleLeavesThreadRunningAndDetached)
{
    // Nobody joins a thread whose handle was closed, so the close detaches it
    // and the system frees it when it ends, whether it is still running then
    // or has ended already.
    static std::atomic<bool> go{false};
    // Static, because a lambda converts to a plain function pointer just when it captures nothing.
    static std::atomic<bool> finished{false};
    const struct {
        const char *what;
        bool endsBeforeClose;
    } cases[] = {{"running", false}, {"ended", true}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // The cases share both flags, so they are reset before the thread exists. With go set in
        // advance the thread runs straight through; otherwise it is held until the checks are
        // done.
        go = c.endsBeforeClose;
        finished = false;
        BlkThreadTag *h = nullptr;
        ASSERT_EQ(KvThreadBegin(
                      [](void *) -> long {
                          while (!go)
                              Sleep(1);
                          finished = true;
                          return 0;
                      },
                      nullptr, &h),
                  KV_OK);
        const uint64_t id = h->threadId;
        if (c.endsBeforeClose) {
            while (!finished)
                Sleep(1);
            // finished is set before the thread returns, so its real end needs a second wait.
            while (LinuxThreadIsRunning(id) != 0)
                Sleep(1);
        }
        EXPECT_EQ(KvThreadCloseHandle(h), KV_OK);
        if (!c.endsBeforeClose) {
            EXPECT_EQ(LinuxThreadIsRunning(id), 1u);
            pthread_attr_t attr;
            // The id of a detached thread may be used only while the thread lives; go still being
            // false ensures that.
            ASSERT_EQ(pthread_getattr_np(static_cast<pthread_t>(id), &attr), 0);
            int detached = PTHREAD_CREATE_JOINABLE;
            EXPECT_EQ(pthread_attr_getdetachstate(&attr, &detached), 0);
            pthread_attr_destroy(&attr);
            EXPECT_EQ(detached, PTHREAD_CREATE_DETACHED);
            go = true;
            while (!finished)
                Sleep(1);
        }
    }
    // Nobody joins the threads; give the last one time to leave before the test ends.
    Sleep(20);
}

TEST(Thread, RawJoinCollectsResult)
{
    Worker w;
    // This layer hands out a bare id, 0 on failure, and the join delivers the 42 returned by
    // Quick.
    uint64_t id = LinuxBeginthreadex(Quick, &w);
    ASSERT_NE(id, 0u);
    int32_t code = 0;
    EXPECT_EQ(LinuxWaitThreadToExit(id, &code), 0);
    EXPECT_EQ(code, 42);
    EXPECT_EQ(LinuxBeginthreadex(nullptr, nullptr), 0u);
}

struct LockProbe {
    pthread_mutex_t *mutex;
    uint32_t timeoutMs;
    KvResult result;
    uint64_t tookMs;
};

void *TryFromOtherThread(void *arg)
{
    auto *p = static_cast<LockProbe *>(arg);
    uint64_t before = KvOsGetTickCount64();
    p->result = UnixNamelessMtxLock(p->mutex, p->timeoutMs);
    p->tookMs = KvOsGetTickCount64() - before;
    if (p->result == KV_OK)
        UnixNamelessMtxUnlock(p->mutex);
    return nullptr;
}

LockProbe ProbeFromOtherThread(pthread_mutex_t *m, uint32_t timeoutMs)
{
    LockProbe probe{m, timeoutMs, 0xFFFFFFFFu, 0};
    pthread_t t;
    pthread_create(&t, nullptr, TryFromOtherThread, &probe);
    // The join ends the other thread's use of this stack record and makes its fields readable
    // without atomics.
    pthread_join(t, nullptr);
    return probe;
}

TEST(NamelessMutex, RecursiveTimedLock)
{
    pthread_mutex_t *m = UnixNamelessMtxInit();
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(UnixNamelessMtxLock(m, 0xFFFFFFFFu), KV_OK);
    EXPECT_EQ(UnixNamelessMtxLock(m, 0), KV_OK) << "recursive";

    struct Case {
        uint32_t timeoutMs;
        uint64_t minMs, maxMs;
    };
    // A timeout of 0 still takes at least 1 ms to give up, and the lower limit for 120 ms leaves
    // 10 ms of slack.
    const Case busy[] = {{0, 1, 200}, {120, 110, 1000}};
    for (const auto &c : busy) {
        SCOPED_TRACE(c.timeoutMs);
        LockProbe p = ProbeFromOtherThread(m, c.timeoutMs);
        EXPECT_EQ(p.result, KV_ERR_TIMEOUT);
        EXPECT_GE(p.tookMs, c.minMs);
        EXPECT_LT(p.tookMs, c.maxMs);
    }
    // The lock was taken twice, so one unlock is not enough to let the other thread in.
    EXPECT_EQ(UnixNamelessMtxUnlock(m), KV_OK);
    EXPECT_EQ(ProbeFromOtherThread(m, 100).result, KV_ERR_TIMEOUT) << "still held once";
    EXPECT_EQ(UnixNamelessMtxUnlock(m), KV_OK);
    EXPECT_EQ(ProbeFromOtherThread(m, 100).result, KV_OK);
    EXPECT_EQ(UnixNamelessMtxUnlock(m), KV_ERR_PARAM) << "not owned";

    EXPECT_EQ(UnixNamelessMtxDeinit(&m), KV_OK);
    EXPECT_EQ(m, nullptr);
    // The first call set m to null, which makes a repeated call succeed.
    EXPECT_EQ(UnixNamelessMtxDeinit(&m), KV_OK);
    EXPECT_EQ(UnixNamelessMtxDeinit(nullptr), KV_ERR_PARAM);
    EXPECT_EQ(UnixNamelessMtxLock(nullptr, 0), KV_ERR_PARAM);
    EXPECT_EQ(UnixNamelessMtxUnlock(nullptr), KV_ERR_PARAM);
    EXPECT_EQ(UnixNamelessMtxInitEx(nullptr), nullptr);

    pthread_mutex_t inPlace;
    EXPECT_EQ(UnixNamelessMtxInitEx(&inPlace), &inPlace);
    EXPECT_EQ(UnixNamelessMtxLock(&inPlace, 10), KV_OK);
    EXPECT_EQ(UnixNamelessMtxUnlock(&inPlace), KV_OK);
    // The storage belongs to the test, so the mutex is destroyed directly, not through
    // UnixNamelessMtxDeinit.
    pthread_mutex_destroy(&inPlace);
}

} // namespace
