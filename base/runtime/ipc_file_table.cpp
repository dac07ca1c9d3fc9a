// Per-process file table and its registration record.
#include "runtime/ipc_file_table.h"

#include "runtime/ipc_name.h"

#include "kv_build_settings.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <new>
#include <string>

namespace kv {
namespace {

// Per library copy: the table pointer, the mapping of the registration record,
// the spin lock guarding both, and the mutex serialising registration steps.
BlkSHFileDataTag *g_table = nullptr;
bool g_released = false;
BlkSHDataTag *g_mapping = nullptr;
volatile int32_t g_copyLock = 0;
// What a child after fork inherited, kept referenced and never used.
BlkSHFileDataTag *volatile g_parentTable = nullptr;
BlkSHDataTag *volatile g_parentMapping = nullptr;
pthread_mutex_t g_registerMutex = PTHREAD_MUTEX_INITIALIZER;
// A child after fork has only the thread that forked, and the parent's
// table is not its own: another thread may have been changing it at the fork
// (a look-up or registration under its locks, or a release halfway, the
// table freed or the record unmapped but still named here). The child leaves
// all of it as it is and makes a table and registration of its own at its
// first use.
void ForgetParentTableInChild()
{
    g_parentTable = g_table;
    g_parentMapping = g_mapping;
    g_table = nullptr;
    g_mapping = nullptr;
    g_released = false;
    g_copyLock = 0;
    pthread_mutex_init(&g_registerMutex, nullptr);
}
const int g_forkHandler = pthread_atfork(nullptr, nullptr, ForgetParentTableInChild);

// Bounds of the registration loops: restarts of the whole protocol and
// 10 ms waits for a record lock that a copy of this process may hold.
constexpr int kMaxRegisterPasses = 50;
constexpr int kMaxLockWaits = 300;

struct RegisterLock {
    RegisterLock() { pthread_mutex_lock(&g_registerMutex); }
    ~RegisterLock() { pthread_mutex_unlock(&g_registerMutex); }
};

bool RecordIsOurs(const BlkSHDataTag *rec)
{
    return rec->magic == kSHDataMagic && rec->pid == KvOsGetCurrentPid() &&
           rec->stamp == CurrentProcessStamp();
}

void LockRecord(BlkSHDataTag *rec)
{
    while (!KvAtomicCAS32(&rec->spin, 0, 1))
        KvOsSleep(10);
}

void UnlockRecord(BlkSHDataTag *rec) { KvAtomicCAS32(&rec->spin, 1, 0); }

// Outcome of one attempt to open or create the record object.
enum class OpenOutcome { kMapped, kRetry, kFail };

OpenOutcome OpenRecord(const char *name, BlkSHDataTag **outRec)
{
    int fd = shm_open(name, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
        if (fchmod(fd, 0600) != 0 || ftruncate(fd, sizeof(BlkSHDataTag)) != 0) {
            close(fd);
            shm_unlink(name);
            return OpenOutcome::kFail;
        }
    } else if (errno == EEXIST) {
        fd = shm_open(name, O_RDWR | O_CLOEXEC | O_NOFOLLOW, 0);
        if (fd < 0)
            return OpenOutcome::kRetry;
        struct stat st;
        if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid()) {
            // A record that another user made is never adopted.
            close(fd);
            return OpenOutcome::kFail;
        }
        if (st.st_size == 0) { // its creator has not sized it yet
            KvOsSleep(10);
            close(fd);
            return OpenOutcome::kRetry;
        }
        if (st.st_size < static_cast<off_t>(sizeof(BlkSHDataTag))) {
            close(fd);
            shm_unlink(name);
            return OpenOutcome::kRetry;
        }
    } else {
        return OpenOutcome::kFail;
    }
    void *map = mmap(nullptr, sizeof(BlkSHDataTag), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);
    if (map == MAP_FAILED)
        return OpenOutcome::kFail;
    *outRec = static_cast<BlkSHDataTag *>(map);
    return OpenOutcome::kMapped;
}

// Marks a record left by an earlier process of the same id as destroyed and
// removes its name, so that every copy starts afresh with a new record.
void DiscardStaleRecord(const char *name, BlkSHDataTag *rec)
{
    rec->state = kSHDataDestroyed;
    shm_unlink(name);
}

// Whether the record object of the named process id is left over: the
// process is gone, or the id now belongs to a process with another start
// stamp. A record not filled in yet is left to its live creator.
bool RecordIsLeftOver(const char *name, int32_t pid, struct stat *seen)
{
    int fd = shm_open(name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW, 0);
    if (fd < 0)
        return false;
    bool leftOver = false;
    if (fstat(fd, seen) == 0 && S_ISREG(seen->st_mode) && seen->st_uid == geteuid()) {
        BlkSHDataTag rec{};
        const bool whole = pread(fd, &rec, sizeof(rec), 0) == static_cast<ssize_t>(sizeof(rec));
        // The process is looked at after its record was read, so that a record
        // its new owner wrote in between is seen as that owner's.
        const uint32_t stamp = ProcessStamp(pid);
        if (stamp == 0)
            leftOver = true;
        else if (whole && rec.pid != 0)
            leftOver = rec.pid != static_cast<uint32_t>(pid) || rec.stamp != stamp;
    }
    close(fd);
    return leftOver;
}

// Removes the records "/kv.<8 hex digits>.<pid>" of this user that processes
// which ended without releasing the library (killed by a signal, say) left.
void RemoveLeftOverRecords()
{
    DIR *dir = opendir("/dev/shm");
    if (dir == nullptr)
        return;
    const int32_t self = static_cast<int32_t>(KvOsGetCurrentPid());
    while (dirent *entry = readdir(dir)) {
        const char *n = entry->d_name;
        if (strncmp(n, "kv.", 3) != 0 || strlen(n) < 13 || strlen(n) > 22 || n[11] != '.')
            continue;
        if (strspn(n + 3, "0123456789abcdef") != 8 || strspn(n + 12, "0123456789") != strlen(n + 12))
            continue;
        const long pid = strtol(n + 12, nullptr, 10);
        if (pid <= 0 || pid > INT32_MAX || pid == self)
            continue;
        char name[32];
        snprintf(name, sizeof(name), "/%s", n);
        struct stat seen, now;
        // Removed only while the name still names the object judged.
        if (RecordIsLeftOver(name, static_cast<int32_t>(pid), &seen) &&
            stat((std::string("/dev/shm") + name).c_str(), &now) == 0 && now.st_ino == seen.st_ino &&
            now.st_dev == seen.st_dev) {
            shm_unlink(name);
        }
    }
    closedir(dir);
}

} // namespace

void MapLock(BlkSHFileDataTag *table) { UnixNamelessMtxLock(&table->mutex, KV_WAIT_INFINITE); }

void MapUnlock(BlkSHFileDataTag *table) { UnixNamelessMtxUnlock(&table->mutex); }

char *GetSHDataName(char *buffer, uint32_t size)
{
    char exe[4096];
    GetExecutableFilePath(exe, sizeof(exe));
    std::string salted = std::string(KV_SYSV_KEY_SALT) + exe;
    char name[64];
    int n = snprintf(name, sizeof(name), "/kv.%08x.%d", UnixName2Key(kNameKindPlain, salted.c_str()),
                     static_cast<int>(KvOsGetCurrentPid()));
    uint32_t len = size;
    if (KvGetReturnString(name, static_cast<uint32_t>(n), buffer, &len) != KV_OK || buffer == nullptr) {
        return nullptr;
    }
    return buffer;
}

BlkSHFileDataTag *SHDataInit(BlkSHFileDataTag *table, BlkSHDataTag **outMapping)
{
    if (table == nullptr || outMapping == nullptr)
        return nullptr;
    RegisterLock guard;
    char name[64];
    if (GetSHDataName(name, sizeof(name)) == nullptr)
        return nullptr;

    for (int pass = 0; pass < kMaxRegisterPasses; ++pass) {
        BlkSHDataTag *rec = nullptr;
        OpenOutcome outcome = OpenRecord(name, &rec);
        if (outcome == OpenOutcome::kFail)
            return nullptr;
        if (outcome == OpenOutcome::kRetry)
            continue;

        // Take the record's lock. A lock held by a record of another process
        // (a crashed process that had our id) is never released: discard it.
        bool restart = false;
        int waits = 0;
        while (!KvAtomicCAS32(&rec->spin, 0, 1)) {
            // The pid is written last when a record is filled in, so a record
            // with a pid also shows its stamp.
            bool filled = __atomic_load_n(&rec->pid, __ATOMIC_ACQUIRE) != 0;
            bool stale = (filled && !RecordIsOurs(rec)) || ++waits > kMaxLockWaits;
            if (rec->state == kSHDataDestroyed || stale) {
                if (stale && rec->state != kSHDataDestroyed)
                    DiscardStaleRecord(name, rec);
                restart = true;
                break;
            }
            KvOsSleep(10);
        }
        if (restart) {
            munmap(rec, sizeof(*rec));
            continue;
        }

        bool started = false;
        if (rec->state == kSHDataNew) {
            rec->magic = kSHDataMagic;
            rec->state = kSHDataInUse;
            rec->copies = 1;
            rec->table = reinterpret_cast<uintptr_t>(table);
            rec->stamp = CurrentProcessStamp();
            __atomic_store_n(&rec->pid, KvOsGetCurrentPid(), __ATOMIC_RELEASE);
            started = true;
        } else if (rec->state == kSHDataInUse && RecordIsOurs(rec) && rec->table != 0) {
            rec->copies += 1;
        } else {
            if (rec->state != kSHDataDestroyed)
                DiscardStaleRecord(name, rec);
            UnlockRecord(rec);
            munmap(rec, sizeof(*rec));
            continue;
        }
        BlkSHFileDataTag *result = reinterpret_cast<BlkSHFileDataTag *>(static_cast<uintptr_t>(rec->table));
        UnlockRecord(rec);
        *outMapping = rec;
        // The process starts its table: clear up after processes that could not.
        if (started)
            RemoveLeftOverRecords();
        return result;
    }
    return nullptr;
}

KvResult SHDataDeinit(BlkSHDataTag *mapping, int *lastUser)
{
    RegisterLock guard;
    if (lastUser != nullptr)
        *lastUser = 0;
    if (mapping == nullptr)
        return KV_OK;
    if (mapping->magic != kSHDataMagic)
        return KV_ERR_HANDLE;
    int last = 0;
    LockRecord(mapping);
    if (mapping->pid == KvOsGetCurrentPid()) {
        if (mapping->copies > 0)
            mapping->copies -= 1;
        if (mapping->copies == 0) {
            char name[64];
            if (GetSHDataName(name, sizeof(name)) != nullptr)
                shm_unlink(name);
            mapping->state = kSHDataDestroyed;
            mapping->table = 0;
            last = 1;
        }
    }
    UnlockRecord(mapping);
    munmap(mapping, sizeof(*mapping));
    if (lastUser != nullptr)
        *lastUser = last;
    return KV_OK;
}

BlkSHFileDataTag *SHFileDataInit(int create)
{
    KvAtomicGetLock(&g_copyLock);
    BlkSHFileDataTag *result = g_table;
    if (result == nullptr && !(g_released && create == 0)) {
        BlkSHFileDataTag *fresh = new (std::nothrow) BlkSHFileDataTag();
        if (fresh != nullptr && UnixNamelessMtxInitEx(&fresh->mutex) != nullptr) {
            BlkSHDataTag *mapping = nullptr;
            result = SHDataInit(fresh, &mapping);
            if (result != fresh)
                SHFileDataDeInit(&fresh);
            if (result != nullptr) {
                g_table = result;
                g_mapping = mapping;
                g_released = false;
            }
        } else {
            delete fresh;
        }
    }
    KvAtomicReleaseLock(&g_copyLock);
    return result;
}

void SHFileDataDeInit(BlkSHFileDataTag **table)
{
    if (table == nullptr || *table == nullptr)
        return;
    pthread_mutex_destroy(&(*table)->mutex);
    delete *table;
    *table = nullptr;
}

KvResult UnixIpcInit() { return SHFileDataInit(1) != nullptr ? KV_OK : KV_ERR_NOT_INITIALISED; }

KvResult UnixIpcDeinit()
{
    KvAtomicGetLock(&g_copyLock);
    int last = 0;
    if (SHDataDeinit(g_mapping, &last) == KV_OK && last)
        SHFileDataDeInit(&g_table);
    g_table = nullptr;
    g_mapping = nullptr;
    g_released = true;
    KvAtomicReleaseLock(&g_copyLock);
    return KV_OK;
}

} // namespace kv
