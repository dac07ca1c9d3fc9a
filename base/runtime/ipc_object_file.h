// IPC object files: named mutexes and shared memory are files in the IPC
// directory carrying three one-byte record locks (0 open/close, 1 presence,
// 2 object lock), opened once per process through the per-process table.
#ifndef KV_RUNTIME_IPC_OBJECT_FILE_H
#define KV_RUNTIME_IPC_OBJECT_FILE_H

#include "kvbase.h"

#include <pthread.h>
#include <stdint.h>

#include <atomic>

namespace kv {

constexpr uint32_t kIpcPathSize = 4096;

// Which thread holds a handle's recursive lock, and how often. The holder
// writes them; any thread reads them without the lock to learn whether it is
// the holder, so both are atomics. Relaxed order is enough: a thread finds its
// own id there only after its own earlier write put it there.
using HolderTid = std::atomic<uint64_t>;
using HoldCount = std::atomic<uint32_t>;

// Kinds of object paths.
enum : int32_t { kObjectKindMutex = 1, kObjectKindShm = 2 };

// Who may use a named object: every local user, or only its owner (objects
// carrying private data).
enum class IpcAccess { kShared, kOwnerOnly };

// One record per object path per process, shared by every handle.
struct BlkFileInfoTag {
    pthread_mutex_t *mutex; // recursive; serialises threads on the object lock
    char path[kIpcPathSize];
    uint32_t size;        // size of the process's first open
    int32_t descriptor;   // the process's one descriptor of the file
    uint32_t references;  // open handles in the process
    uint32_t objectHolds; // handles of the process holding byte 2 (under `mutex`)
};

// One per path while threads of the process open or close it.
struct BlkFileDataTag {
    char path[kIpcPathSize];
    pthread_mutex_t *mutex;
    uint32_t references;
};

// The object path of a name: the IPC directory, the kind's prefix and the
// name with blanks, '/' and '\\' replaced by '_'. NULL when the directory is
// unusable, the name is NULL or empty, or the path does not fit.
char *FileName2Path(const char *name, int32_t kind, char *buffer, uint32_t size);

// Which folder the IPC directory is (created when missing): its device and
// inode. False when it is unusable.
bool IpcFolderIdentity(uint64_t *device, uint64_t *inode);

// Opens (size > 0: creates or joins; size 0: joins a file a live process
// holds) and returns the process's record with a reference taken, or NULL.
// *firstHolder is 1 when this call created the file or found it unheld.
BlkFileInfoTag *FileOpen(const char *path, uint32_t size, int32_t reset, int32_t *firstHolder,
                         IpcAccess access = IpcAccess::kShared);
// Drops one reference; the last one in the process closes the descriptor and,
// when no other process holds the file, removes it.
KvResult FileClose(BlkFileInfoTag *record);
// Whether the record's file is still the one at its path: false once it was
// deleted (or its folder was) or replaced by another file of the name.
bool FileAtItsPath(const BlkFileInfoTag *record);
// Whether a process other than this one has the record's file open (holds
// its presence lock), in whatever process-id namespace it runs; the kernel
// drops the hold with the process. False when it cannot be told.
bool FileHeldElsewhere(const BlkFileInfoTag *record, bool *held);

// Takes a read or write lock on one byte with a timeout in milliseconds.
KvResult FileRecordLockGet(int fd, short lockType, uint32_t byte, uint32_t timeoutMs);

// The object lock (byte 2) with a per-handle owner and recursion count.
KvResult FileMutexWait(BlkFileInfoTag *record, HolderTid *owner, HoldCount *recursion, uint32_t timeoutMs);
KvResult FileMutexRelease(BlkFileInfoTag *record, HolderTid *owner, HoldCount *recursion);
// Releases every entry the calling thread holds through one handle, before the
// handle is closed. KV_ERR_NOT_OWNER when another thread holds it.
KvResult FileMutexReleaseAll(BlkFileInfoTag *record, HolderTid *owner, HoldCount *recursion);
// Drops the hold of a thread of this process that will never release it
// (nothing else may wait in the mutex): its in-process lock is replaced by a
// fresh one and the process's object lock goes with the last hold.
KvResult FileMutexAbandon(BlkFileInfoTag *record, HolderTid *owner, HoldCount *recursion);

} // namespace kv

#endif
