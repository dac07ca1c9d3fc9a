// A small shared library carrying its own copy of the base library and
// exporting functions that reach that copy's private state.
#include "kvbase.h"
#include "runtime/ipc_mutex.h"
#include "runtime/kv_copy_probe.h"

extern "C" KV_EXPORT uint32_t CopyProbeCount(void) { return KvCopyProbeNext(); }

// The copy's own start count.
extern "C" KV_EXPORT uint32_t CopyProbeStart(void) { return KvCommonLibInit(); }

extern "C" KV_EXPORT uint32_t CopyProbeRelease(void) { return KvCommonLibRelease(); }

// A named mutex opened through this copy, and the process's file record it uses.
extern "C" KV_EXPORT BlkMutexTag *CopyProbeCreateMutex(const char *name)
{
    BlkMutexTag *mutex = nullptr;
    return KvMutexCreate(name, &mutex) == KV_OK ? mutex : nullptr;
}

extern "C" KV_EXPORT const void *CopyProbeMutexRecord(const BlkMutexTag *mutex) { return mutex->file; }

extern "C" KV_EXPORT uint32_t CopyProbeDestroyMutex(BlkMutexTag *mutex) { return KvMutexDestroy(mutex); }
