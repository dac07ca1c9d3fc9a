// Auto-reset events over System V semaphore sets. A named set holds the
// signal (semaphore 0) and the number of open handles in all processes
// (semaphore 1, kept with undo-on-exit so that it stays right when a process
// dies).
#include "runtime/ipc_event.h"

#include "runtime/ipc_name.h"

#include <errno.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <time.h>
#include <unistd.h>

#include <new>

namespace kv {
namespace {

// Implements events as a semaphore that a set makes 1 and a successful wait takes back to 0. A
// name is turned into a key; key 0 gives a private set with the signal alone, any other key a
// shared set that also counts users. Creating joins an existing set or replaces one without users,
// while opening only joins. Close drops the user count and removes the set with the last user. The
// exported functions at the end pass straight to the Unix ones.
union SemArg {
    int value;
    struct semid_ds *status;
    unsigned short *values;
};

constexpr unsigned short kSignal = 0;
constexpr unsigned short kUsers = 1;
// Sleeps fall between passes, so ten passes wait about 9 x 100 ms = 0.9 s for a creator to finish.
constexpr int kOpenPasses = 10;
constexpr uint32_t kOpenPassSleepMs = 100;
constexpr int kCreateFailures = 3;
constexpr int kCreatePasses = 20;

int SetMode(IpcAccess access) { return access == IpcAccess::kOwnerOnly ? 0600 : 0666; }

// EIDRM means the set was removed during the call, EINVAL that its id no longer exists. Both tell
// that another process removed it.
bool Gone(int error) { return error == EIDRM || error == EINVAL; }

// Adds this handle to the set's user count, undone if the process dies.
int AddUser(int set)
{
    struct sembuf op = {kUsers, 1, SEM_UNDO};
    return semop(set, &op, 1);
}

// Opens a named set that a live process uses. A set without users (left by
// dead processes) is reported through `leftover`.
int SemOpen(key_t key, int *leftover, IpcAccess access)
{
    *leftover = -1;
    // Key 0 equals IPC_PRIVATE, for which semget would make a new set instead of finding one.
    if (key == 0)
        return -1;
    int set = -1;
    for (int pass = 0; pass < kOpenPasses; ++pass) {
        if (pass > 0)
            KvOsSleep(kOpenPassSleepMs);
        if (set < 0) {
            set = semget(key, 2, 0);
            if (set < 0)
                return -1;
        }
        struct semid_ds status;
        SemArg arg;
        arg.status = &status;
        if (semctl(set, 0, IPC_STAT, arg) != 0) {
            if (Gone(errno))
                continue;
            return -1;
        }
        // An owner-only object is joined only when it is ours.
        if (access == IpcAccess::kOwnerOnly && status.sem_perm.uid != geteuid())
            return -1;
        if (status.sem_otime == 0)
            continue; // the creator has not initialised it yet
        int users = semctl(set, kUsers, GETVAL);
        if (users < 0) {
            if (Gone(errno))
                continue;
            return -1;
        }
        if (users == 0) {
            *leftover = set;
            return -1;
        }
        if (AddUser(set) == 0)
            return set;
        if (!Gone(errno))
            return -1;
    }
    return -1;
}

// Alternates between exclusive creation and joining until one succeeds. A leftover set is removed
// and creation tried again; created is 1 only when this call made the set.
int SemCreateNamed(key_t key, uint8_t *created, IpcAccess access)
{
    *created = 0;
    int failures = 0;
    for (int pass = 0; pass < kCreatePasses; ++pass) {
        // IPC_EXCL lets just one process succeed for a key, so a single creator does the
        // initialising.
        int set = semget(key, 2, IPC_CREAT | IPC_EXCL | SetMode(access));
        if (set >= 0) {
            SemArg zero;
            zero.value = 0;
            // The first operation marks the set initialised for openers.
            struct sembuf first[2] = {{kSignal, 0, 0}, {kUsers, 1, SEM_UNDO}};
            // SETVAL leaves sem_otime at 0 and only semop sets it, so openers keep waiting until
            // both steps are done. The wait-for-zero on the signal passes at once, and the user is
            // added in the same atomic operation.
            if (semctl(set, kSignal, SETVAL, zero) != 0 || semop(set, first, 2) != 0) {
                semctl(set, 0, IPC_RMID);
                return -1;
            }
            *created = 1;
            return set;
        }
        if (errno != EEXIST)
            return -1;
        int leftover = -1;
        set = SemOpen(key, &leftover, access);
        if (set >= 0)
            return set;
        if (leftover >= 0) {
            // Another process may have removed the leftover first, which serves just as well.
            if (semctl(leftover, 0, IPC_RMID) != 0 && !Gone(errno))
                return -1;
            continue;
        }
        // Only failed joins without a leftover count here; the third one gives up, after two
        // sleeps of 50 ms.
        if (++failures >= kCreateFailures)
            return -1;
        KvOsSleep(50);
    }
    return -1;
}

// Makes a set with the signal semaphore alone, as no other process can find it by key and no users
// need counting.
int SemCreateUnnamed(uint8_t *created)
{
    int set = semget(IPC_PRIVATE, 1, IPC_CREAT | IPC_EXCL | 0600);
    if (set < 0)
        return -1;
    struct sembuf first = {kSignal, 0, 0};
    if (semop(set, &first, 1) != 0) {
        // The removal may overwrite errno, so the cause of the failure is kept across it.
        int error = errno;
        semctl(set, 0, IPC_RMID);
        errno = error;
        return -1;
    }
    *created = 1;
    return set;
}

KvResult CheckHandle(const BlkEventTag *event)
{
    if (event == nullptr)
        return KV_ERR_PARAM;
    if (event->magic != kEventMagic)
        return KV_ERR_HANDLE;
    return KV_OK;
}

void FreeHandle(BlkEventTag *event)
{
    KvMemSafeClear(event, sizeof(*event));
    delete event;
}

} // namespace

// Blocks until the semaphore is at least 1, then subtracts 1 in the same step, so one signal
// releases one waiter. Failures other than those mapped to KV_ERR_TIMEOUT come back as the errno
// value.
KvResult UnixSemTimedWait(int set, unsigned short number, int undo, uint32_t timeoutMs)
{
    struct sembuf op = {number, -1, static_cast<short>(undo ? SEM_UNDO : 0)};
    if (timeoutMs == KV_WAIT_INFINITE) {
        while (semop(set, &op, 1) != 0) {
            // A signal handler interrupting the wait is no result, so the wait starts again.
            if (errno != EINTR)
                return static_cast<KvResult>(errno);
        }
        return KV_OK;
    }
    if (timeoutMs == 0) {
        op.sem_flg |= IPC_NOWAIT;
        if (semop(set, &op, 1) == 0)
            return KV_OK;
        if (errno == EINTR)
            return KV_ERR_TIMEOUT;
        if (errno == EAGAIN) {
            // The short sleep keeps a caller that polls with a zero timeout from spinning.
            KvOsSleep(1);
            return KV_ERR_TIMEOUT;
        }
        return static_cast<KvResult>(errno);
    }
    struct timespec limit;
    limit.tv_sec = timeoutMs / 1000;
    // The remainder keeps the nanoseconds below one second, as the call requires: 1500 ms becomes
    // 1 s and 500000000 ns.
    limit.tv_nsec = static_cast<long>(timeoutMs % 1000) * 1000000L;
    while (semtimedop(set, &op, 1, &limit) != 0) {
        if (errno != EINTR)
            return static_cast<KvResult>(errno);
    }
    return KV_OK;
}

// Both out parameters are written only on success. The caller then owns the handle and gives it
// back with UnixEventClose.
KvResult UnixEventCreate(const char *name, uint32_t *created, BlkEventTag **outEvent, IpcAccess access)
{
    if (outEvent == nullptr || created == nullptr)
        return KV_ERR_PARAM;
    // The handle is allocated before the set, so running out of memory leaves no semaphore set
    // behind.
    BlkEventTag *event = new (std::nothrow) BlkEventTag();
    if (event == nullptr)
        return KV_ERR_PARAM;
    event->magic = kEventMagic;
    key_t key = static_cast<key_t>(IpcEventKey(name));
    uint8_t made = 0;
    int set = -1;
    if (key == 0) {
        event->unnamed = 1;
        set = SemCreateUnnamed(&made);
    } else {
        set = SemCreateNamed(key, &made, access);
    }
    if (set < 0) {
        FreeHandle(event);
        return KV_ERR_OPEN;
    }
    event->semaphores = set;
    event->created = made;
    *created = made;
    *outEvent = event;
    return KV_OK;
}

KvResult UnixEventOpen(const char *name, BlkEventTag **outEvent, IpcAccess access)
{
    if (outEvent == nullptr)
        return KV_ERR_PARAM;
    key_t key = static_cast<key_t>(IpcEventKey(name));
    // An unnamed event has no key to look up, so it cannot be opened.
    if (key == 0)
        return KV_ERR_NOT_FOUND;
    int leftover = -1;
    int set = SemOpen(key, &leftover, access);
    if (set < 0)
        return KV_ERR_OPEN;
    BlkEventTag *event = new (std::nothrow) BlkEventTag();
    if (event == nullptr) {
        // SemOpen has already counted this user; subtracting with SEM_UNDO takes back both the
        // count and its pending undo.
        struct sembuf op = {kUsers, -1, SEM_UNDO};
        semop(set, &op, 1);
        return KV_ERR_PARAM;
    }
    event->magic = kEventMagic;
    event->semaphores = set;
    *outEvent = event;
    return KV_OK;
}

KvResult UnixEventSet(BlkEventTag *event)
{
    KvResult r = CheckHandle(event);
    if (r != KV_OK)
        return r;
    SemArg one;
    // The value is set, not added to, so two sets before a wait still release only one waiter.
    one.value = 1;
    return semctl(event->semaphores, kSignal, SETVAL, one) == 0 ? KV_OK : KV_ERR_IO;
}

KvResult UnixEventReset(BlkEventTag *event)
{
    KvResult r = CheckHandle(event);
    if (r != KV_OK)
        return r;
    SemArg zero;
    zero.value = 0;
    return semctl(event->semaphores, kSignal, SETVAL, zero) == 0 ? KV_OK : KV_ERR_IO;
}

KvResult UnixEventWait(BlkEventTag *event, uint32_t timeoutMs)
{
    KvResult r = CheckHandle(event);
    if (r != KV_OK)
        return r;
    // Without undo, a signal taken here stays taken even when the process ends.
    return UnixSemTimedWait(event->semaphores, kSignal, 0, timeoutMs);
}

KvResult UnixEventTake(BlkEventTag *event, uint32_t timeoutMs)
{
    KvResult r = CheckHandle(event);
    if (r != KV_OK)
        return r;
    // The taking is undone at the process's end; a set or reset (SETVAL)
    // drops the undo in every process.
    return UnixSemTimedWait(event->semaphores, kSignal, 1, timeoutMs);
}

// The handle is freed only when KV_OK is returned; after an error the caller still holds it.
KvResult UnixEventClose(BlkEventTag *event)
{
    KvResult r = CheckHandle(event);
    if (r != KV_OK)
        return r;
    // An unnamed set has no user semaphore, so this case must come before the count is read.
    if (event->unnamed) {
        semctl(event->semaphores, 0, IPC_RMID);
        FreeHandle(event);
        return KV_OK;
    }
    int users = semctl(event->semaphores, kUsers, GETVAL);
    if (users < 0) {
        // A set that is already gone leaves only the handle to free.
        if (!Gone(errno))
            return KV_ERR_GENERAL;
    } else if (users <= 1) {
        // This handle is the last one counted. Removing the set also ends any wait still blocked
        // on it, with EIDRM.
        semctl(event->semaphores, 0, IPC_RMID);
    } else {
        // Also cancels this process's pending undo of its own addition.
        struct sembuf op = {kUsers, -1, SEM_UNDO};
        if (semop(event->semaphores, &op, 1) != 0)
            return KV_ERR_IO;
    }
    FreeHandle(event);
    return KV_OK;
}

} // namespace kv

using namespace kv;

extern "C" {

KvResult KvEventCreate(const char *name, BlkEventTag **outEvent)
{
    uint32_t created = 0;
    return UnixEventCreate(name, &created, outEvent);
}

KvResult KvEventCreateEx(const char *name, uint32_t *created, BlkEventTag **outEvent)
{
    return UnixEventCreate(name, created, outEvent);
}

KvResult KvEventCreate2(uint32_t global, const char *name, uint32_t *created, BlkEventTag **outEvent)
{
    // A nonzero global is refused before the name or the out parameters are looked at.
    if (global != 0)
        return KV_ERR_NOT_SUPPORTED;
    return UnixEventCreate(name, created, outEvent);
}

KvResult KvEventOpen(const char *name, BlkEventTag **outEvent) { return UnixEventOpen(name, outEvent); }

KvResult KvEventOpen2(uint32_t global, const char *name, BlkEventTag **outEvent)
{
    if (global != 0)
        return KV_ERR_NOT_SUPPORTED;
    return UnixEventOpen(name, outEvent);
}

KvResult KvEventSet(BlkEventTag *event) { return UnixEventSet(event); }
KvResult KvEventReset(BlkEventTag *event) { return UnixEventReset(event); }
KvResult KvEventWait(BlkEventTag *event, uint32_t timeoutMs) { return UnixEventWait(event, timeoutMs); }
KvResult KvEventClose(BlkEventTag *event) { return UnixEventClose(event); }

} // extern "C"
