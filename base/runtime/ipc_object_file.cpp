// Opening, locking and closing IPC object files.
#include "runtime/ipc_object_file.h"

#include "runtime/ipc_file_table.h"

#include "kv_build_settings.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <new>
#include <string>

namespace kv {
namespace {

constexpr uint32_t kSyncByte = 0;     // open/close lock
constexpr uint32_t kPresenceByte = 1; // this process uses the object
constexpr uint32_t kObjectByte = 2;   // the object lock
constexpr int kMaxAttempts = 10;
constexpr uint32_t kRetrySleepMs = 10;

mode_t ObjectMode(IpcAccess access) { return access == IpcAccess::kOwnerOnly ? 0600 : 0666; }

// Creates the IPC directory (sticky, world-writable) when missing and checks
// that it is a real directory; its mode is set only when we own it.
bool EnsureIpcDirectory()
{
    std::string dir = KV_IPC_DIR;
    while (dir.size() > 1 && dir.back() == '/')
        dir.pop_back();
    if (mkdir(dir.c_str(), 01777) != 0 && errno != EEXIST)
        return false;
    struct stat st;
    if (lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return false;
    if (st.st_uid == geteuid() && (st.st_mode & 07777) != 01777) {
        if (chmod(dir.c_str(), 01777) != 0)
            return false;
    }
    return true;
}

int SetByteLock(int fd, short type, uint32_t byte, int command)
{
    struct flock fl;
    memset(&fl, 0, sizeof(fl));
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = byte;
    fl.l_len = 1;
    return fcntl(fd, command, &fl);
}

KvResult ReleaseByte(int fd, uint32_t byte)
{
    return SetByteLock(fd, F_UNLCK, byte, F_SETLKW) == 0 ? KV_OK : KV_ERR_UNLOCK;
}

KvResult SetSyncLock(int fd) { return FileRecordLockGet(fd, F_WRLCK, kSyncByte, KV_WAIT_INFINITE); }
KvResult ReleaseSyncLock(int fd) { return ReleaseByte(fd, kSyncByte); }
KvResult SetShareLock(int fd) { return FileRecordLockGet(fd, F_RDLCK, kPresenceByte, KV_WAIT_INFINITE); }

// Holder test: could we take byte 1 exclusively? *held is 1 when another
// process holds its presence lock.
bool CheckShareLock(int fd, bool *held)
{
    struct flock fl;
    memset(&fl, 0, sizeof(fl));
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = kPresenceByte;
    fl.l_len = 1;
    if (fcntl(fd, F_GETLK, &fl) != 0)
        return false;
    *held = fl.l_type != F_UNLCK;
    return true;
}

// The descriptor still names the file at the path (not removed or replaced).
bool SameFile(const char *path, int fd)
{
    struct stat byPath, byFd;
    if (lstat(path, &byPath) != 0 || fstat(fd, &byFd) != 0)
        return false;
    return byPath.st_dev == byFd.st_dev && byPath.st_ino == byFd.st_ino;
}

// Accepts only a regular file, and for owner-only objects only one we own.
bool AcceptableFile(int fd, IpcAccess access, off_t *size)
{
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
        return false;
    if (access == IpcAccess::kOwnerOnly && st.st_uid != geteuid())
        return false;
    *size = st.st_size;
    return true;
}

struct JoinResult {
    int fd = -1;
    uint32_t size = 0;
    int32_t firstHolder = 0;
};

// Joins an existing object file. `exclusive` refuses a file that no other
// process holds (an open-existing must not revive a leftover).
bool JoinFile(const char *path, bool exclusive, bool reset, IpcAccess access, JoinResult *out)
{
    for (int attempt = 0; attempt < kMaxAttempts; ++attempt) {
        int fd = open(path, O_RDWR | O_CLOEXEC | O_NOFOLLOW);
        if (fd < 0)
            return false;
        off_t size = 0;
        if (!AcceptableFile(fd, access, &size)) {
            close(fd);
            return false;
        }
        // Not fatal: the file may belong to another user.
        (void)fchmod(fd, ObjectMode(access));
        if (SetSyncLock(fd) != KV_OK) {
            close(fd);
            return false;
        }
        bool held = false;
        if (!SameFile(path, fd) || !CheckShareLock(fd, &held) || !AcceptableFile(fd, access, &size)) {
            close(fd);
            KvOsSleep(kRetrySleepMs);
            continue;
        }
        int32_t first = 0;
        if (!held) {
            if (size == 0) {
                // Its creator has not sized it yet, or was killed before it
                // did: a file still empty after every attempt is a leftover,
                // removed under the open/close lock so that the next create
                // makes it anew (a creator checks, under that lock, that its
                // file is still the one at the path).
                if (attempt + 1 == kMaxAttempts)
                    unlink(path);
                close(fd);
                if (attempt + 1 < kMaxAttempts)
                    KvOsSleep(kRetrySleepMs);
                continue;
            }
            if (exclusive) {
                close(fd);
                return false;
            }
            first = 1;
            if (reset && (ftruncate(fd, 0) != 0 || ftruncate(fd, size) != 0)) {
                close(fd);
                return false;
            }
        }
        if (SetShareLock(fd) != KV_OK) {
            close(fd);
            return false;
        }
        ReleaseSyncLock(fd);
        out->fd = fd;
        out->size = static_cast<uint32_t>(size);
        out->firstHolder = first;
        return true;
    }
    return false;
}

// Creates the file exclusively, sized and with our presence lock.
// Returns the descriptor, -1 with errno EEXIST when it exists, or -1.
int CreateFile(const char *path, uint32_t size, IpcAccess access)
{
    mode_t mode = ObjectMode(access);
    int fd = open(path, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
    if (fd < 0)
        return -1;
    if (fchmod(fd, mode) != 0 || SetSyncLock(fd) != KV_OK) {
        unlink(path);
        close(fd);
        errno = EIO;
        return -1;
    }
    // A joiner that took the file, still empty, for a killed creator's
    // leftover removed it before this process took the lock: made again.
    if (!SameFile(path, fd)) {
        close(fd);
        errno = EEXIST;
        return -1;
    }
    if (SetShareLock(fd) != KV_OK || ftruncate(fd, size) != 0) {
        unlink(path);
        close(fd);
        errno = EIO;
        return -1;
    }
    ReleaseSyncLock(fd);
    return fd;
}

void DestroyFileInfo(BlkFileInfoTag *info)
{
    UnixNamelessMtxDeinit(&info->mutex);
    KvMemSafeClear(info, sizeof(*info));
    delete info;
}

// Per-path transaction: serialises the threads of this process that open or
// close the same path.
KvResult FileTransactionBegin(const char *path, BlkFileDataTag **out)
{
    BlkSHFileDataTag *table = SHFileDataInit(0);
    if (table == nullptr || path == nullptr || path[0] == '\0')
        return KV_ERR_NO_MEMORY;
    BlkFileDataTag *data = nullptr;
    MapLock(table);
    auto it = table->transactions.find(path);
    if (it != table->transactions.end()) {
        data = it->second;
        data->references += 1;
    } else {
        data = new (std::nothrow) BlkFileDataTag();
        if (data != nullptr) {
            data->mutex = UnixNamelessMtxInit();
            if (data->mutex == nullptr) {
                delete data;
                data = nullptr;
            }
        }
        if (data != nullptr) {
            KvStrCopy(data->path, sizeof(data->path), path);
            data->references = 1;
            table->transactions[path] = data;
        }
    }
    MapUnlock(table);
    if (data == nullptr)
        return KV_ERR_NO_MEMORY;
    KvResult r = UnixNamelessMtxLock(data->mutex, KV_WAIT_INFINITE);
    if (r != KV_OK) {
        MapLock(table);
        // The reference is dropped as in FileTransactionEnd, without the unlock.
        if (--data->references == 0) {
            table->transactions.erase(data->path);
            UnixNamelessMtxDeinit(&data->mutex);
            delete data;
        }
        MapUnlock(table);
        return r;
    }
    *out = data;
    return KV_OK;
}

void FileTransactionEnd(BlkFileDataTag *data)
{
    BlkSHFileDataTag *table = SHFileDataInit(0);
    UnixNamelessMtxUnlock(data->mutex);
    if (table == nullptr)
        return;
    MapLock(table);
    if (--data->references == 0) {
        table->transactions.erase(data->path);
        UnixNamelessMtxDeinit(&data->mutex);
        KvMemSafeClear(data, sizeof(*data));
        delete data;
    }
    MapUnlock(table);
}

} // namespace

bool IpcFolderIdentity(uint64_t *device, uint64_t *inode)
{
    struct stat st;
    if (!EnsureIpcDirectory() || stat(KV_IPC_DIR, &st) != 0)
        return false;
    *device = static_cast<uint64_t>(st.st_dev);
    *inode = static_cast<uint64_t>(st.st_ino);
    return true;
}

char *FileName2Path(const char *name, int32_t kind, char *buffer, uint32_t size)
{
    if (name == nullptr || name[0] == '\0' || buffer == nullptr)
        return nullptr;
    if (!EnsureIpcDirectory())
        return nullptr;
    std::string path = KV_IPC_DIR;
    if (kind == kObjectKindMutex)
        path += "mtx.";
    if (kind == kObjectKindShm)
        path += "shm.";
    for (const char *p = name; *p; ++p) {
        path += (*p == ' ' || *p == '/' || *p == '\\') ? '_' : *p;
    }
    if (path.size() + 1 > size)
        return nullptr;
    memcpy(buffer, path.c_str(), path.size() + 1);
    return buffer;
}

KvResult FileRecordLockGet(int fd, short lockType, uint32_t byte, uint32_t timeoutMs)
{
    if (lockType != F_RDLCK && lockType != F_WRLCK)
        return KV_ERR_PARAM;
    if (timeoutMs == KV_WAIT_INFINITE) {
        while (SetByteLock(fd, lockType, byte, F_SETLKW) != 0) {
            if (errno != EINTR && errno != EDEADLK)
                return KV_ERR_LOCK;
        }
        return KV_OK;
    }
    // The wait is measured on the clock: a try and its pause together take
    // more than a millisecond, so counting tries would stretch it.
    const uint64_t until = KvOsGetTickCount64() + timeoutMs;
    for (;;) {
        if (SetByteLock(fd, lockType, byte, F_SETLK) == 0)
            return KV_OK;
        if (errno == EINTR)
            continue;
        if (errno != EACCES && errno != EAGAIN && errno != EDEADLK)
            return KV_ERR_LOCK;
        if (KvOsGetTickCount64() >= until)
            return KV_ERR_TIMEOUT;
        KvOsSleep(1);
    }
}

BlkFileInfoTag *FileOpen(const char *path, uint32_t size, int32_t reset, int32_t *firstHolder,
                         IpcAccess access)
{
    if (firstHolder == nullptr)
        return nullptr;
    BlkFileDataTag *tx = nullptr;
    if (FileTransactionBegin(path, &tx) != KV_OK)
        return nullptr;
    BlkSHFileDataTag *table = SHFileDataInit(0);

    BlkFileInfoTag *found = nullptr;
    MapLock(table);
    auto it = table->files.find(path);
    if (it != table->files.end()) {
        found = it->second;
        found->references += 1;
    }
    MapUnlock(table);
    if (found != nullptr) {
        *firstHolder = 0;
        FileTransactionEnd(tx);
        return found;
    }

    JoinResult file;
    bool opened = false;
    if (size == 0) {
        opened = JoinFile(path, true, reset != 0, access, &file);
    } else {
        for (int pass = 0; pass < kMaxAttempts && !opened; ++pass) {
            int fd = CreateFile(path, size, access);
            if (fd >= 0) {
                file.fd = fd;
                file.firstHolder = 1;
                opened = true;
            } else if (errno == EEXIST) {
                if (JoinFile(path, false, reset != 0, access, &file)) {
                    if (file.size < size && ftruncate(file.fd, size) != 0) {
                        close(file.fd);
                        break;
                    }
                    opened = true;
                } else {
                    KvOsSleep(kRetrySleepMs);
                }
            } else {
                break;
            }
        }
        file.size = size;
    }
    if (!opened) {
        FileTransactionEnd(tx);
        return nullptr;
    }

    BlkFileInfoTag *info = new (std::nothrow) BlkFileInfoTag();
    if (info != nullptr) {
        info->mutex = UnixNamelessMtxInit();
        if (info->mutex == nullptr) {
            delete info;
            info = nullptr;
        }
    }
    if (info == nullptr) {
        if (file.firstHolder)
            unlink(path);
        close(file.fd);
        FileTransactionEnd(tx);
        return nullptr;
    }
    KvStrCopy(info->path, sizeof(info->path), path);
    info->size = file.size;
    info->descriptor = file.fd;
    info->references = 1;
    MapLock(table);
    auto old = table->files.find(path);
    if (old != table->files.end())
        DestroyFileInfo(old->second);
    table->files[path] = info;
    MapUnlock(table);

    FileTransactionEnd(tx);
    *firstHolder = file.firstHolder;
    return info;
}

bool FileAtItsPath(const BlkFileInfoTag *record)
{
    return record != nullptr && record->descriptor >= 0 && SameFile(record->path, record->descriptor);
}

bool FileHeldElsewhere(const BlkFileInfoTag *record, bool *held)
{
    return record != nullptr && record->descriptor >= 0 && CheckShareLock(record->descriptor, held);
}

KvResult FileClose(BlkFileInfoTag *record)
{
    if (record == nullptr)
        return KV_ERR_PARAM;
    const std::string path = record->path;
    BlkFileDataTag *tx = nullptr;
    KvResult r = FileTransactionBegin(path.c_str(), &tx);
    if (r != KV_OK)
        return r;
    BlkSHFileDataTag *table = SHFileDataInit(0);

    if (record->references < 2) {
        r = SetSyncLock(record->descriptor);
        if (r != KV_OK) {
            FileTransactionEnd(tx);
            return r;
        }
        bool held = true;
        if (CheckShareLock(record->descriptor, &held) && !held &&
            SameFile(path.c_str(), record->descriptor)) {
            unlink(path.c_str());
        }
        // Closing drops every lock of this process on the file.
        close(record->descriptor);
        record->descriptor = -1;
    }

    MapLock(table);
    auto it = table->files.find(path);
    if (it != table->files.end() && --it->second->references == 0) {
        DestroyFileInfo(it->second);
        table->files.erase(it);
    }
    MapUnlock(table);
    FileTransactionEnd(tx);
    return KV_OK;
}

KvResult FileMutexWait(BlkFileInfoTag *record, HolderTid *owner, HoldCount *recursion, uint32_t timeoutMs)
{
    uint64_t tid = KvOsGetCurrentTid();
    if (tid == 0)
        return KV_ERR_GENERAL;
    const uint32_t held = recursion->load(std::memory_order_relaxed);
    if (held != 0 && owner->load(std::memory_order_relaxed) == tid) {
        recursion->store(held + 1, std::memory_order_relaxed);
        return KV_OK;
    }
    const uint64_t start = timeoutMs == KV_WAIT_INFINITE ? 0 : KvOsGetTickCount64();
    KvResult r = UnixNamelessMtxLock(record->mutex, timeoutMs);
    if (r != KV_OK)
        return r;
    // Record locks belong to the process: byte 2 is taken by the first of
    // the process's handles and released by the last, within what is left
    // of the time.
    if (record->objectHolds == 0) {
        if (timeoutMs != KV_WAIT_INFINITE) {
            const uint64_t spent = KvOsGetTickCount64() - start;
            timeoutMs = spent >= timeoutMs ? 0 : uint32_t(timeoutMs - spent);
        }
        r = FileRecordLockGet(record->descriptor, F_WRLCK, kObjectByte, timeoutMs);
        if (r != KV_OK) {
            UnixNamelessMtxUnlock(record->mutex);
            return r;
        }
    }
    record->objectHolds += 1;
    owner->store(tid, std::memory_order_relaxed);
    recursion->store(1, std::memory_order_relaxed);
    return KV_OK;
}

KvResult FileMutexRelease(BlkFileInfoTag *record, HolderTid *owner, HoldCount *recursion)
{
    uint64_t tid = KvOsGetCurrentTid();
    if (owner->load(std::memory_order_relaxed) != tid)
        return KV_ERR_NOT_OWNER;
    const uint32_t held = recursion->load(std::memory_order_relaxed);
    if (held == 0)
        return KV_ERR_GENERAL;
    recursion->store(held - 1, std::memory_order_relaxed);
    if (held > 1)
        return KV_OK;
    if (record->objectHolds == 1 && ReleaseByte(record->descriptor, kObjectByte) != KV_OK) {
        recursion->store(1, std::memory_order_relaxed);
        return KV_ERR_UNLOCK;
    }
    record->objectHolds -= 1;
    owner->store(0, std::memory_order_relaxed);
    KvResult r = UnixNamelessMtxUnlock(record->mutex);
    if (r != KV_OK) {
        // Restore the state as it was; the byte is taken again if it was dropped.
        if (record->objectHolds == 0) {
            FileRecordLockGet(record->descriptor, F_WRLCK, kObjectByte, KV_WAIT_INFINITE);
        }
        record->objectHolds += 1;
        owner->store(tid, std::memory_order_relaxed);
        recursion->store(1, std::memory_order_relaxed);
    }
    return r;
}

KvResult FileMutexAbandon(BlkFileInfoTag *record, HolderTid *owner, HoldCount *recursion)
{
    if (recursion->load(std::memory_order_relaxed) == 0)
        return KV_OK;
    if (record->objectHolds == 1 && ReleaseByte(record->descriptor, kObjectByte) != KV_OK)
        return KV_ERR_UNLOCK;
    pthread_mutex_t *fresh = UnixNamelessMtxInit();
    if (fresh == nullptr)
        return KV_ERR_NO_MEMORY;
    // Its holder never unlocks it: the memory goes as it is.
    free(record->mutex);
    record->mutex = fresh;
    record->objectHolds -= 1;
    owner->store(0, std::memory_order_relaxed);
    recursion->store(0, std::memory_order_relaxed);
    return KV_OK;
}

KvResult FileMutexReleaseAll(BlkFileInfoTag *record, HolderTid *owner, HoldCount *recursion)
{
    if (recursion->load(std::memory_order_relaxed) == 0)
        return KV_OK;
    if (owner->load(std::memory_order_relaxed) != KvOsGetCurrentTid())
        return KV_ERR_NOT_OWNER;
    recursion->store(1, std::memory_order_relaxed);
    return FileMutexRelease(record, owner, recursion);
}

} // namespace kv
