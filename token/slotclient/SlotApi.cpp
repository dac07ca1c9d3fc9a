// The client's start-up lock, the binding of the token library's table, the
// reference-counted start and stop and the device monitor thread.
#include "slotapi_internal.h"

#if KV_SLOTCLIENT_BUILD == KV_SLOTCLIENT_TOKENLIB
#include "kvslot.h"
#endif

#include <dlfcn.h>
#include <pthread.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <new>

BlkSlotFunTag gs_blkSlotFunList;
void *gs_hSlotModule = nullptr;

thread_local uint32_t ts_u4ForwarderDepth = 0;

namespace {

uint32_t gs_u4LibRefCount = 0;
std::atomic<BlkThreadTag *> gs_hMonitorThread{nullptr};
// The start-up lock: in the library's order of locks (kvslot.h) after
// PKCS#11's global mutex and before the Slot layer's start mutex.
volatile int32_t gs_u4LibIsHandling = 0;
// The process whose start the count describes. A child after fork inherits
// the count and the monitor's handle but none of the threads behind them:
// its first start or stop forgets them (the handle stays referenced here,
// never used), so that its start starts the Slot API afresh.
pid_t gs_startedPid = 0;
BlkThreadTag *volatile gs_parentMonitor = nullptr;

constexpr uint32_t kLockPollMs = 10;
constexpr uint32_t kMonitorPeriodMs = 200;
constexpr uint32_t kListRoom = 32;

uint32_t _AtomicCASUint32(volatile int32_t *word, uint32_t expected, uint32_t desired)
{
    return uint32_t(KvAtomicCASVal32(word, int32_t(expected), int32_t(desired))) == expected ? 1 : 0;
}

// Under the start-up lock.
void ForgetParentStart()
{
    if (gs_u4LibRefCount == 0 || gs_startedPid == getpid())
        return;
    gs_u4LibRefCount = 0;
    gs_parentMonitor = gs_hMonitorThread.exchange(nullptr);
}

#if KV_SLOTCLIENT_BUILD == KV_SLOTCLIENT_MANAGER
bool _SlotLibTryLock() { return _AtomicCASUint32(&gs_u4LibIsHandling, 0, 1) != 0; }

void _SlotLibReleaseLock() { _AtomicCASUint32(&gs_u4LibIsHandling, 1, 0); }
#else
// The word holds the process id of the holder; a word left by another
// process id (a child forked while its parent held the lock) is taken over.
bool _SlotLibTryLock()
{
    uint32_t self = uint32_t(getpid());
    if (_AtomicCASUint32(&gs_u4LibIsHandling, 0, self))
        return true;
    uint32_t holder = uint32_t(__atomic_load_n(&gs_u4LibIsHandling, __ATOMIC_ACQUIRE));
    if (holder != 0 && holder != self)
        _AtomicCASUint32(&gs_u4LibIsHandling, holder, 0);
    return false;
}

void _SlotLibReleaseLock() { _AtomicCASUint32(&gs_u4LibIsHandling, uint32_t(getpid()), 0); }
#endif

// Set by the last stop while the library's stop waits for the calls under
// way, with the start-up lock held.
std::atomic<bool> gs_stopWaitsForCalls{false};

// Takes the start-up lock; false without it when this thread is inside a
// call (an event callback) and the holder is a stop that waits for that
// call to end, which waiting here would never let happen.
bool _SlotLibGetLock()
{
    while (!_SlotLibTryLock()) {
        if (ts_u4ForwarderDepth != 0 && gs_stopWaitsForCalls.load())
            return false;
        KvOsSleep(kLockPollMs);
    }
    ForgetParentStart();
    return true;
}

// Publishes a bound table: the places first, the size word last.
void Publish(const BlkSlotFunTag &table)
{
    __atomic_store_n(&gs_blkSlotFunList.u4Version, table.u4Version, __ATOMIC_RELAXED);
#define SLOTCLIENT_STORE(n, name, ret, params, args, client, state) \
    __atomic_store_n(&gs_blkSlotFunList.name, table.name, __ATOMIC_RELEASE);
    KV_SLOT_FUNCTIONS(SLOTCLIENT_STORE)
#undef SLOTCLIENT_STORE
    __atomic_store_n(&gs_blkSlotFunList.u4Size, table.u4Size, __ATOMIC_RELEASE);
}

void Unbind() { __atomic_store_n(&gs_blkSlotFunList.u4Size, 0u, __ATOMIC_RELEASE); }

// The monitor thread's own handle, on that thread.
thread_local BlkThreadTag *ts_monitorSelf = nullptr;
// Set on the monitor thread by a stop from its own callback: nobody joins
// it then, so it frees its own handle as it ends.
thread_local bool ts_monitorEndsItself = false;

KvResult _SlotGetFuncList(const char *path, BlkSlotFunTag *list)
{
    memset(list, 0, sizeof(*list));
    list->u4Version = KV_SLOT_FUN_VERSION;
    list->u4Size = KV_SLOT_FUN_TABLE_SIZE;
#if KV_SLOTCLIENT_BUILD == KV_SLOTCLIENT_TOKENLIB
    (void)path;
    // The library's interfaces lock the slot for their calls only.
    KvResult rc = SlotGetOwnFunctionList(list);
#else
    // Kept mapped after the last close: a forwarder that read a place just
    // before the table was unbound must not jump into unloaded code.
    void *module = __atomic_load_n(&gs_hSlotModule, __ATOMIC_ACQUIRE);
    if (!module && path)
        module = dlopen(path, RTLD_NOW | RTLD_NODELETE);
    __atomic_store_n(&gs_hSlotModule, module, __ATOMIC_RELEASE);
    KvResult rc = KV_ERR_CLIENT_NO_LIBRARY;
    if (module) {
        auto get = reinterpret_cast<KvResult (*)(BlkSlotFunTag *)>(dlsym(module, "SlotGetFunctionList"));
        rc = get ? get(list) : KV_ERR_CLIENT_NO_LIBRARY;
    }
#endif
    if (rc != KV_OK)
        list->u4Size = 0;
    return rc;
}

// One pass: the rescan (insertions and removals reach the callbacks), then
// the change events of every listed slot. Cancellation is allowed only in
// the sleep, so a cancel can never leave a slot mutex or a USB lock held.
long ThreadMonitorProc(void *)
{
    BlkThreadTag *self;
    while (!(self = gs_hMonitorThread.load()))
        KvOsSleep(1);
    ts_monitorSelf = self;
    int previous;
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &previous);
    // Running, unless a stop was already requested (which must not be lost).
    uint32_t started = KV_THREAD_STARTED;
    __atomic_compare_exchange_n(&self->state, &started, KV_THREAD_RUNNING, false, __ATOMIC_ACQ_REL,
                                __ATOMIC_ACQUIRE);
    for (;;) {
        // A stop asked for while the library stops is seen before each call.
        uint32_t list[kListRoom], count = kListRoom;
        if (!KvThreadShouldExit(self) && XSlotList(1, list, &count) == KV_OK)
            for (uint32_t i = 0; i < count && i < kListRoom && !KvThreadShouldExit(self); ++i)
                XSlotGetEvent(list[i], nullptr);
        if (KvThreadShouldExit(self))
            break;
        // A stop seen here ends the thread at once: after one from its own
        // callback nobody would cancel the sleep.
        pthread_setcancelstate(PTHREAD_CANCEL_ENABLE, &previous);
        KvOsSleep(kMonitorPeriodMs);
        uint32_t stop = KvThreadShouldExit(self);
        pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &previous);
        if (stop)
            break;
    }
    ts_monitorSelf = nullptr;
    if (ts_monitorEndsItself) {
        ts_monitorEndsItself = false;
        KvThreadCloseHandle(self);
    } else {
        KvThreadSetState(self, KV_THREAD_ENDED);
    }
    return 0;
}

KvResult _SlotLibInit(const char *path, uint32_t number, SlotEventCallback callback)
{
#if KV_SLOTCLIENT_BUILD == KV_SLOTCLIENT_TOKENLIB
    callback = nullptr;
#endif
    KvResult rc = KV_OK;
    if (__atomic_load_n(&gs_blkSlotFunList.u4Size, __ATOMIC_ACQUIRE) == 0) {
        BlkSlotFunTag table;
        rc = _SlotGetFuncList(path, &table);
        if (rc == KV_OK)
            Publish(table);
    }
    if (rc != KV_OK) {
        if (callback)
            XSlotRegDevEventCallback(number, 0, callback);
        return rc;
    }
    if (gs_u4LibRefCount) {
        ++gs_u4LibRefCount;
        return KV_OK;
    }
    PFN_SlotLibInit init = SLOTCLIENT_PLACE(SlotLibInit);
    rc = init ? init() : KV_ERR_SLOT_NO_PLACE;
    if (rc != KV_OK) {
        if (callback)
            XSlotRegDevEventCallback(number, 0, callback);
        return rc;
    }
    if (callback) {
        rc = XSlotRegDevEventCallback(number, 1, callback);
        BlkThreadTag *thread = nullptr;
        if (rc == KV_OK)
            rc = KvThreadBegin(ThreadMonitorProc, nullptr, &thread);
        if (rc != KV_OK) {
            PFN_SlotLibFinal final = SLOTCLIENT_PLACE(SlotLibFinal);
            if (final)
                final();
            XSlotRegDevEventCallback(number, 0, callback);
            return rc;
        }
        gs_hMonitorThread.store(thread);
    }
    gs_startedPid = getpid();
    ++gs_u4LibRefCount;
    return KV_OK;
}

} // namespace

KvResult XSlotLibInit(const char *path, uint32_t number, SlotEventCallback callback)
{
    KvCommonLibInit();
    if (!_SlotLibGetLock()) {
        KvCommonLibRelease();
        return KV_ERR_CLIENT_STOPPING;
    }
    KvResult rc = _SlotLibInit(path, number, callback);
    _SlotLibReleaseLock();
    // The base library is held once per started use, so finals balance it.
    if (rc != KV_OK)
        KvCommonLibRelease();
    return rc;
}

KvResult XSlotLibFinal(void)
{
    // A stop under way waits for this thread's call, and its count is 0.
    if (!_SlotLibGetLock())
        return KV_OK;
    if (gs_u4LibRefCount == 0) {
        _SlotLibReleaseLock();
        return KV_OK;
    }
    KvResult rc = KV_OK;
    if (--gs_u4LibRefCount == 0) {
        // The handle stays published until the thread is joined: a thread
        // that has not read it yet still finds it and sees the stop. The
        // monitor is asked to stop before the library stops and joined
        // after: the library's stop shuts its calls out and waits for the
        // one under way, which ends with the card read it is in, before it
        // frees anything; the thread then calls no more. A stop from the
        // monitor's own callback is not joined: the thread ends once the
        // callback returns and frees its handle itself.
        BlkThreadTag *thread = gs_hMonitorThread.load();
        const bool fromMonitor = thread && thread == ts_monitorSelf;
        if (thread)
            KvThreadSetState(thread, KV_THREAD_STOP_REQUESTED);
        if (fromMonitor) {
            ts_monitorEndsItself = true;
            gs_hMonitorThread.store(nullptr);
        }
        PFN_SlotLibFinal final = SLOTCLIENT_PLACE(SlotLibFinal);
        gs_stopWaitsForCalls.store(true);
        rc = final ? final() : KV_ERR_SLOT_NO_PLACE;
        if (thread && !fromMonitor)
            KvThreadEnd(thread);
        gs_stopWaitsForCalls.store(false);
        gs_hMonitorThread.store(nullptr);
        if (rc != KV_OK) {
            ++gs_u4LibRefCount;
        } else {
            Unbind();
#if KV_SLOTCLIENT_BUILD != KV_SLOTCLIENT_TOKENLIB
            void *module = __atomic_exchange_n(&gs_hSlotModule, nullptr, __ATOMIC_ACQ_REL);
            if (module)
                dlclose(module);
#endif
        }
    }
    _SlotLibReleaseLock();
    if (rc == KV_OK)
        KvCommonLibRelease();
    return rc;
}

#if KV_SLOTCLIENT_BUILD == KV_SLOTCLIENT_TOKENLIB
void XSlotLibStopComing(bool on)
{
    if (!_SlotLibGetLock())
        return;
    if (!on || gs_u4LibRefCount == 1)
        SlotLibStopComing(on);
    _SlotLibReleaseLock();
}

bool XSlotLibKeptByOthers(void)
{
    if (!_SlotLibGetLock())
        return true;
    const bool kept = gs_u4LibRefCount > 1 || SlotLibRefCount() > 1;
    _SlotLibReleaseLock();
    return kept;
}
#endif

KvResult LoadSlotApi(void) { return XSlotLibInit(TOKEN_LIBRARY_PATH, 0, nullptr); }

KvResult FreeSlotApi(void) { return XSlotLibFinal(); }

#if KV_SLOTCLIENT_BUILD == KV_SLOTCLIENT_MANAGER
KvResult SlotLibInitA(const char *path, SlotEventCallback callback)
{
    KvResult rc = XSlotLibInit(path, KV_SLOT_CALLBACK_MANAGER, callback);
    if (rc != KV_OK)
        XSlotRegDevEventCallback(KV_SLOT_CALLBACK_MANAGER, 0, callback);
    return rc;
}

KvResult SlotLibInitW(const wchar_t *path, SlotEventCallback callback)
{
    static const uint32_t kPathRoom = 8192;
    char *narrow = new (std::nothrow) char[kPathRoom];
    if (!narrow)
        return KV_ERR_NO_MEMORY;
    uint32_t len = kPathRoom;
    KvResult rc = KvWideCharToMultiByte(path, KV_CP_DEFAULT, narrow, &len);
    if (rc == KV_OK)
        rc = SlotLibInitA(narrow, callback);
    delete[] narrow;
    return rc;
}
#endif
