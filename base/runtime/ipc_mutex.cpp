// Named and unnamed mutexes.
#include "runtime/ipc_mutex.h"

#include <cstdlib>
#include <new>

namespace kv {
namespace {

// Gate that the handle-taking functions below pass first. It reads the handle's own fields, so a
// caller must not use a handle again once a destroy or abandon has succeeded.
KvResult CheckHandle(const BlkMutexTag *mutex)
{
    if (mutex == nullptr)
        return KV_ERR_PARAM;
    if (mutex->magic != kMutexMagic)
        return KV_ERR_HANDLE;
    // Exactly one backing is expected: an unnamed handle needs its in-process mutex, a named one
    // its file record.
    if (mutex->unnamed ? mutex->inProcess == nullptr : mutex->file == nullptr) {
        return KV_ERR_INVALID_DATA;
    }
    return KV_OK;
}

// Frees the handle alone. The file reference or in-process mutex behind it has to be given up
// first, or it leaks.
void FreeHandle(BlkMutexTag *mutex)
{
    KvMemSafeClear(mutex, sizeof(*mutex));
    delete mutex;
}

} // namespace

// A null or empty name gives an unnamed mutex, any other name a file-backed one. Both outputs are
// written only on success, so a failed call leaves the caller's variables as they were.
KvResult UnixMtxCreate(const char *name, uint32_t *created, BlkMutexTag **outMutex, IpcAccess access)
{
    if (outMutex == nullptr || created == nullptr)
        return KV_ERR_PARAM;
    // The empty parentheses zero the fields, so `created`, `unnamed` and both pointers start at 0
    // on every path.
    BlkMutexTag *mutex = new (std::nothrow) BlkMutexTag();
    if (mutex == nullptr)
        return KV_ERR_PARAM;
    mutex->magic = kMutexMagic;
    if (name != nullptr && name[0] != '\0') {
        char path[kIpcPathSize] = {0};
        if (FileName2Path(name, kObjectKindMutex, path, sizeof(path)) == nullptr) {
            FreeHandle(mutex);
            return KV_ERR_PARAM;
        }
        int32_t first = 0;
        // Three bytes, one for each record lock: byte 0 for open and close, byte 1 for presence,
        // byte 2 for the mutex itself. A non-zero size also lets FileOpen create the file.
        mutex->file = FileOpen(path, 3, 0, &first, access);
        if (mutex->file == nullptr) {
            FreeHandle(mutex);
            return KV_ERR_OPEN;
        }
        // `first` is also 1 when a leftover file was joined that no other process held, and 0 when
        // this process already has the path open.
        mutex->created = first ? 1 : 0;
    } else {
        mutex->inProcess = UnixNamelessMtxInit();
        if (mutex->inProcess == nullptr) {
            FreeHandle(mutex);
            return KV_ERR_OPEN;
        }
        mutex->unnamed = 1;
    }
    *created = mutex->created;
    *outMutex = mutex;
    return KV_OK;
}

// Named mutexes only: FileName2Path refuses a null or empty name, which ends here as a parameter
// error.
KvResult UnixMtxOpen(const char *name, BlkMutexTag **outMutex, IpcAccess access)
{
    if (outMutex == nullptr)
        return KV_ERR_PARAM;
    char path[kIpcPathSize] = {0};
    if (FileName2Path(name, kObjectKindMutex, path, sizeof(path)) == nullptr)
        return KV_ERR_PARAM;
    BlkMutexTag *mutex = new (std::nothrow) BlkMutexTag();
    if (mutex == nullptr)
        return KV_ERR_PARAM;
    int32_t first = 0;
    // Size 0 means open existing: FileOpen then creates nothing and refuses a file that no process
    // is using.
    mutex->file = FileOpen(path, 0, 0, &first, access);
    if (mutex->file == nullptr) {
        FreeHandle(mutex);
        return KV_ERR_NO_OBJECT;
    }
    mutex->magic = kMutexMagic;
    *outMutex = mutex;
    return KV_OK;
}

KvResult UnixMtxWait(BlkMutexTag *mutex, uint32_t timeoutMs)
{
    KvResult r = CheckHandle(mutex);
    if (r != KV_OK)
        return r;
    if (mutex->file != nullptr && !mutex->unnamed) {
        // Owner and count belong to this handle, while the file record is shared by all handles of
        // the path in the process. A repeated wait by the owning thread through the same handle
        // only raises the count.
        return FileMutexWait(mutex->file, &mutex->owner, &mutex->recursion, timeoutMs);
    }
    r = UnixNamelessMtxLock(mutex->inProcess, timeoutMs);
    if (r == KV_OK) {
        // Kept only so that destroy can release what its thread still holds.
        mutex->owner.store(KvOsGetCurrentTid(), std::memory_order_relaxed);
        mutex->recursion.store(mutex->recursion.load(std::memory_order_relaxed) + 1,
                               std::memory_order_relaxed);
    }
    return r;
}

KvResult UnixMtxRelease(BlkMutexTag *mutex)
{
    KvResult r = CheckHandle(mutex);
    if (r != KV_OK)
        return r;
    if (!mutex->unnamed)
        return FileMutexRelease(mutex->file, &mutex->owner, &mutex->recursion);
    // The bookkeeping changes while the lock is still held: once it is
    // unlocked another thread may take it and write the same fields.
    const uint64_t owner = mutex->owner.load(std::memory_order_relaxed);
    const uint32_t held = mutex->recursion.load(std::memory_order_relaxed);
    // When the books don't name this thread, they stay untouched and the unlock below decides the
    // result.
    bool mine = held > 0 && owner == KvOsGetCurrentTid();
    if (mine) {
        mutex->recursion.store(held - 1, std::memory_order_relaxed);
        // With a count of 2 the first release stores 1 and keeps the owner; the second stores 0
        // and clears it.
        if (held == 1)
            mutex->owner.store(0, std::memory_order_relaxed);
    }
    r = UnixNamelessMtxUnlock(mutex->inProcess);
    // A failed unlock puts the saved values back, so a later release or destroy still finds the
    // hold.
    if (r != KV_OK && mine) {
        mutex->recursion.store(held, std::memory_order_relaxed);
        mutex->owner.store(owner, std::memory_order_relaxed);
    }
    return r;
}

// Releases what the calling thread still holds, then frees the handle. On an error return the
// handle is not freed and still belongs to the caller.
KvResult UnixMtxDestroy(BlkMutexTag *mutex)
{
    KvResult r = CheckHandle(mutex);
    if (r != KV_OK)
        return r;
    if (mutex->unnamed) {
        uint32_t held = mutex->recursion.load(std::memory_order_relaxed);
        if (held > 0) {
            if (mutex->owner.load(std::memory_order_relaxed) != KvOsGetCurrentTid())
                return KV_ERR_NOT_OWNER;
            // One unlock for each recorded wait: a count of 3 unlocks three times and stores 2, 1,
            // 0.
            for (; held > 0; --held) {
                UnixNamelessMtxUnlock(mutex->inProcess);
                mutex->recursion.store(held - 1, std::memory_order_relaxed);
            }
        }
        UnixNamelessMtxDeinit(&mutex->inProcess);
        FreeHandle(mutex);
        return KV_OK;
    }
    // Succeeds at once when nothing is held through this handle, and refuses when another thread
    // holds it.
    r = FileMutexReleaseAll(mutex->file, &mutex->owner, &mutex->recursion);
    if (r != KV_OK)
        return r;
    // Drops this handle's reference; the last one in the process closes the descriptor and removes
    // the record. The handle must go right after, since its file pointer may no longer be valid.
    r = FileClose(mutex->file);
    if (r != KV_OK)
        return r;
    FreeHandle(mutex);
    return KV_OK;
}

// Unlike destroy, this does not check the owner, so a thread other than the holder can give the
// mutex up.
KvResult UnixMtxAbandon(BlkMutexTag *mutex)
{
    KvResult r = CheckHandle(mutex);
    if (r != KV_OK)
        return r;
    if (mutex->unnamed) {
        // Its holder never unlocks it: the memory goes as it is.
        std::free(mutex->inProcess);
        FreeHandle(mutex);
        return KV_OK;
    }
    // If this was the process's last hold, byte 2 is unlocked and other processes can take the
    // mutex. The record gets a fresh in-process mutex for the handles that still share it.
    r = FileMutexAbandon(mutex->file, &mutex->owner, &mutex->recursion);
    if (r == KV_OK)
        r = FileClose(mutex->file);
    if (r != KV_OK)
        return r;
    FreeHandle(mutex);
    return KV_OK;
}

} // namespace kv

using namespace kv;

extern "C" {

KvResult KvMutexCreate(const char *name, BlkMutexTag **outMutex)
{
    // UnixMtxCreate requires a place for the flag; the value is dropped here, but UnixMtxGetFlag
    // can still read it from the handle.
    uint32_t created = 0;
    return UnixMtxCreate(name, &created, outMutex);
}

KvResult KvMutexCreateEx(const char *name, uint32_t *created, BlkMutexTag **outMutex)
{
    return UnixMtxCreate(name, created, outMutex);
}

KvResult KvMutexCreate2(uint32_t global, const char *name, uint32_t *created, BlkMutexTag **outMutex)
{
    // Refused before anything is created, so both outputs stay unwritten.
    if (global != 0)
        return KV_ERR_NOT_SUPPORTED;
    return UnixMtxCreate(name, created, outMutex);
}

KvResult KvMutexOpen(const char *name, BlkMutexTag **outMutex) { return UnixMtxOpen(name, outMutex); }

KvResult KvMutexOpen2(uint32_t global, const char *name, BlkMutexTag **outMutex)
{
    if (global != 0)
        return KV_ERR_NOT_SUPPORTED;
    return UnixMtxOpen(name, outMutex);
}

KvResult KvMutexWait(BlkMutexTag *mutex, uint32_t timeoutMs) { return UnixMtxWait(mutex, timeoutMs); }

KvResult KvMutexRelease(BlkMutexTag *mutex) { return UnixMtxRelease(mutex); }

KvResult KvMutexDestroy(BlkMutexTag *mutex) { return UnixMtxDestroy(mutex); }

KvResult KvMutexAbandon(BlkMutexTag *mutex) { return UnixMtxAbandon(mutex); }

// Reports what creation recorded in the handle: 0 for opened and unnamed mutexes, whose field is
// never set.
KvResult UnixMtxGetFlag(BlkMutexTag *mutex, uint32_t *flag)
{
    if (flag == nullptr)
        return KV_ERR_PARAM;
    KvResult r = CheckHandle(mutex);
    if (r != KV_OK)
        return r;
    *flag = mutex->created != 0 ? 1 : 0;
    return KV_OK;
}

} // extern "C"
