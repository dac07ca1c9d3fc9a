// Reference-counted start and release of this copy of the base library, and
// the platform start and finish they run.
#include "runtime/ipc_file_table.h"

#include "kvbase.h"

namespace {

// One set per library copy.
uint32_t gs_u4LibRefCount = 0;
volatile int32_t gs_u4LibIsHandling = 0;
BlkShareMemTag *gs_hMap = nullptr;

// Its file, with one presence lock per process, marks that processes of the
// system are running. Its content is never used.
const char kPresenceMapName[] = "{8A2004A0-F603-4236-A2AB-66-Quillmark}";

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
