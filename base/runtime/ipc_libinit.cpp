// Reference-counted start and release of this copy of the base library, and
// the platform start and finish they run.
#include "runtime/ipc_file_table.h"

#include "kvbase.h"

#include <pthread.h>
#include <unistd.h>

namespace {

// One set per library copy.
uint32_t gs_u4LibRefCount = 0;
volatile int32_t gs_u4LibIsHandling = 0;
BlkShareMemTag *gs_hMap = nullptr;

// Its file, with one presence lock per process, marks that processes of the
// system are running. Its content is never used.
const char kPresenceMapName[] = "{8A2004A0-F603-4236-A2AB-66-Quillmark}";

// The process whose start the count describes. A child after fork inherits
// the count but not the presence lock or the file locks behind the IPC
// table, so it starts afresh; what it inherited stays referenced here and is
// never used, closed or removed.
pid_t gs_startedPid = 0;
BlkShareMemTag *gs_parentMap = nullptr;

// The child has one thread: a start or release the parent was running on
// another thread at the fork never ends in the child.
void OpenHandlingLockInChild() { gs_u4LibIsHandling = 0; }
const int gs_forkHandler = pthread_atfork(nullptr, nullptr, OpenHandlingLockInChild);

// Under gs_u4LibIsHandling.
bool StartedByAnotherProcess() { return gs_u4LibRefCount != 0 && gs_startedPid != getpid(); }

void ForgetParentStart()
{
    gs_parentMap = gs_hMap;
    gs_hMap = nullptr;
    gs_u4LibRefCount = 0;
    kv::UnixIpcForgetParent();
}

} // namespace

extern "C" {

KvResult KvOsCommonLibInit(void)
{
    kv::UnixIpcInit(); // a failure shows later as failing opens
    if (gs_hMap == nullptr && KvShareMemOpen(kPresenceMapName, 1, &gs_hMap) != KV_OK) {
        gs_hMap = nullptr;
    }
    KvLogInit();
    return KV_OK;
}

KvResult KvOsCommonLibFinal(void)
{
    KvLogFinal();
    if (gs_hMap != nullptr) {
        KvShareMemClose(gs_hMap);
        gs_hMap = nullptr;
    }
    kv::UnixIpcDeinit();
    return KV_OK;
}

KvResult KvCommonLibInit(void)
{
    KvAtomicGetLock(&gs_u4LibIsHandling);
    if (StartedByAnotherProcess())
        ForgetParentStart();
    if (gs_u4LibRefCount == 0) {
        KvOsCommonLibInit();
        gs_startedPid = getpid();
    }
    gs_u4LibRefCount += 1;
    KvAtomicReleaseLock(&gs_u4LibIsHandling);
    return KV_OK;
}

KvResult KvCommonLibRelease(void)
{
    KvAtomicGetLock(&gs_u4LibIsHandling);
    // A child releases nothing it did not start itself.
    if (gs_u4LibRefCount == 0 || StartedByAnotherProcess()) {
        KvAtomicReleaseLock(&gs_u4LibIsHandling);
        return 0xFFFFFFFFu;
    }
    gs_u4LibRefCount -= 1;
    if (gs_u4LibRefCount == 0)
        KvOsCommonLibFinal();
    KvAtomicReleaseLock(&gs_u4LibIsHandling);
    return KV_OK;
}

} // extern "C"
