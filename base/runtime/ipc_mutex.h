// Layout of the mutex handle and the owner-only creation used by channels.
#ifndef KV_RUNTIME_IPC_MUTEX_H
#define KV_RUNTIME_IPC_MUTEX_H

#include "runtime/ipc_object_file.h"

#include "kvbase.h"

#include <pthread.h>

constexpr uint32_t kMutexMagic = 0x004D5458u;

struct BlkMutexTag {
    uint32_t magic;
    uint32_t created;
    uint32_t unnamed;
    pthread_mutex_t *inProcess; // unnamed only
    kv::BlkFileInfoTag *file;   // named only
    kv::HolderTid owner;        // thread holding the mutex through this handle
    kv::HoldCount recursion;
};

namespace kv {

KvResult UnixMtxCreate(const char *name, uint32_t *created, BlkMutexTag **outMutex,
                       IpcAccess access = IpcAccess::kShared);
KvResult UnixMtxOpen(const char *name, BlkMutexTag **outMutex, IpcAccess access = IpcAccess::kShared);
KvResult UnixMtxWait(BlkMutexTag *mutex, uint32_t timeoutMs);
KvResult UnixMtxRelease(BlkMutexTag *mutex);
KvResult UnixMtxDestroy(BlkMutexTag *mutex);
KvResult UnixMtxAbandon(BlkMutexTag *mutex);

} // namespace kv

#endif
