// Layout of the shared-memory handle and the owner-only open used by channels.
#ifndef KV_RUNTIME_IPC_SHAREMEM_H
#define KV_RUNTIME_IPC_SHAREMEM_H

#include "runtime/ipc_object_file.h"

#include "kvbase.h"

constexpr uint32_t kShareMemMagic = 0x5353484Du;

struct BlkShareMemTag {
    uint32_t magic;
    void *address;
    kv::BlkFileInfoTag *file;
    kv::HolderTid owner; // thread holding the block's lock through this handle
    kv::HoldCount recursion;
};

namespace kv {

KvResult UnixShmOpen(const char *name, uint32_t size, BlkShareMemTag **outMem,
                     IpcAccess access = IpcAccess::kShared);
KvResult UnixShmClose(BlkShareMemTag *mem);

} // namespace kv

#endif
