// Reference-counted start and release of this copy of the base library, and
// the platform start and finish they run.
#include "runtime/ipc_file_table.h"

#include "kvbase.h"

#include <pthread.h>

namespace {

// One set per library copy.
uint32_t gs_u4LibRefCount = 0;
volatile int32_t gs_u4LibIsHandling = 0;
BlkShareMemTag *gs_hMap = nullptr;

// Its file, with one presence lock per process, marks that processes of the
// system are running. Its content is never used.
const char kPresenceMapName[] = "{8A2004A0-F603-4236-A2AB-66-Quillmark}";

// A child after fork has only the thread that forked, and its parent's
// start is not its own: another thread may have been inside a start or
// release at the fork, with the count and the presence block halfway (the
// block closed but still named here). The child starts from no start: the
// block it inherited stays referenced here, never used, closed or removed,
// and its first start opens one of its own (the table does the same,
// ipc_file_table.cpp).
BlkShareMemTag *volatile gs_parentMap = nullptr;
void ForgetParentStartInChild()
{
    gs_parentMap = gs_hMap;
    gs_hMap = nullptr;
    gs_u4LibRefCount = 0;
    gs_u4LibIsHandling = 0;
}
const int gs_forkHandler = pthread_atfork(nullptr, nullptr, ForgetParentStartInChild);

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
    if (gs_u4LibRefCount == 0)
        KvOsCommonLibInit();
    gs_u4LibRefCount += 1;
    KvAtomicReleaseLock(&gs_u4LibIsHandling);
    return KV_OK;
}

KvResult KvCommonLibRelease(void)
{
    KvAtomicGetLock(&gs_u4LibIsHandling);
    // A child releases nothing it did not start itself.
    if (gs_u4LibRefCount == 0) {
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
