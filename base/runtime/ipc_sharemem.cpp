// Named shared memory: an object file mapped into every process that opens
// it, locked through byte 2 of the file like a named mutex.
#include "runtime/ipc_sharemem.h"

#include <dirent.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <new>
#include <string>

namespace kv {
namespace {

// A handle passes only once UnixShmOpen has finished: the value-initialised struct starts with
// zero magic and null pointers, and magic is written last. Every function that dereferences a
// handle checks this first.
bool Valid(const BlkShareMemTag *mem)
{
    return mem != nullptr && mem->magic == kShareMemMagic && mem->file != nullptr && mem->address != nullptr;
}

// Needs a handle that passed Valid. The sum is taken in 64 bits so it cannot wrap: offset
// 0xFFFFFFFF with length 2 gives 0x100000001 and is refused, where a 32-bit sum would give 1 and
// pass. A zero length at offset equal to the size is accepted.
bool InRange(const BlkShareMemTag *mem, uint32_t offset, uint32_t length)
{
    return static_cast<uint64_t>(offset) + length <= mem->file->size;
}

// Owner and recursion live in the handle, so a thread that already holds the block through this
// handle can lock it again, and each lock needs its own unlock.
KvResult UnixShmLock(BlkShareMemTag *mem, uint32_t timeoutMs)
{
    if (!Valid(mem))
        return KV_ERR_PARAM;
    return FileMutexWait(mem->file, &mem->owner, &mem->recursion, timeoutMs);
}

KvResult UnixShmUnlock(BlkShareMemTag *mem)
{
    if (!Valid(mem))
        return KV_ERR_PARAM;
    return FileMutexRelease(mem->file, &mem->owner, &mem->recursion);
}

} // namespace

KvResult UnixShmOpen(const char *name, uint32_t size, BlkShareMemTag **outMem, IpcAccess access)
{
    BlkShareMemTag *mem = new (std::nothrow) BlkShareMemTag();
    if (mem == nullptr)
        return KV_ERR_NO_MEMORY;
    char path[kIpcPathSize] = {0};
    if (outMem == nullptr || FileName2Path(name, kObjectKindShm, path, sizeof(path)) == nullptr) {
        delete mem;
        return KV_ERR_PARAM;
    }
    int32_t first = 0;
    // A create-or-open clears a leftover of dead processes.
    mem->file = FileOpen(path, size, 1, &first, access);
    // Size 0 only joins a block that a live process holds, so its failure is reported as a missing
    // object rather than as a failed open.
    if (mem->file == nullptr) {
        delete mem;
        return size > 0 ? KV_ERR_OPEN : KV_ERR_NO_OBJECT;
    }
    void *address = MAP_FAILED;
    // The length comes from the process's shared record, not from the caller: after a first open
    // with 4096, a later open in the same process maps 4096 whatever size it passes. mmap rejects
    // a zero length, so that case keeps MAP_FAILED and takes the error path below.
    if (mem->file->size > 0) {
        address =
            mmap(nullptr, mem->file->size, PROT_READ | PROT_WRITE, MAP_SHARED, mem->file->descriptor, 0);
    }
    if (address == MAP_FAILED) {
        // Gives back the reference FileOpen took; without this the record would keep counting a
        // handle that does not exist.
        FileClose(mem->file);
        delete mem;
        return KV_ERR_OPEN;
    }
    mem->address = address;
    mem->magic = kShareMemMagic;
    *outMem = mem;
    return KV_OK;
}

KvResult UnixShmClose(BlkShareMemTag *mem)
{
    if (!Valid(mem))
        return KV_ERR_PARAM;
    // Every entry the calling thread still holds is dropped first. If another thread holds the
    // lock, the close stops here with KV_ERR_NOT_OWNER and the handle stays open and mapped.
    KvResult r = FileMutexReleaseAll(mem->file, &mem->owner, &mem->recursion);
    if (r != KV_OK)
        return r;
    // Saved now because the record may not outlive FileClose, while munmap still needs the length.
    uint32_t size = mem->file->size;
    r = FileClose(mem->file);
    if (r != KV_OK)
        return r;
    // The mapping does not depend on the descriptor, so it can be removed after the file is
    // closed.
    if (size > 0)
        munmap(mem->address, size);
    KvMemSafeClear(mem, sizeof(*mem));
    delete mem;
    return KV_OK;
}

} // namespace kv

using namespace kv;

extern "C" {

KvResult KvShareMemOpen(const char *name, uint32_t size, BlkShareMemTag **outMem)
{
    return UnixShmOpen(name, size, outMem);
}

KvResult KvShareMemCreate2(const char *reservedName, uint32_t global, const char *name, uint32_t size,
                           BlkShareMemTag **outMem)
{
    (void)reservedName;
    // Only the value 0 is supported; reservedName has no effect.
    if (global != 0)
        return KV_ERR_NOT_SUPPORTED;
    return UnixShmOpen(name, size, outMem);
}

KvResult KvShareMemOpen2(uint32_t global, const char *name, BlkShareMemTag **outMem)
{
    // Size 0 makes this a pure join: it never creates the block.
    return KvShareMemCreate2(nullptr, global, name, 0, outMem);
}

KvResult KvShareMemGetData(BlkShareMemTag *mem, void **outData)
{
    if (!Valid(mem) || outData == nullptr)
        return KV_ERR_PARAM;
    *outData = mem->address;
    return KV_OK;
}

KvResult KvShareMemGetSize(BlkShareMemTag *mem, uint32_t *outSize)
{
    if (!Valid(mem) || outSize == nullptr)
        return KV_ERR_PARAM;
    *outSize = mem->file->size;
    return KV_OK;
}

KvResult KvShareMemLockTimeout(BlkShareMemTag *mem, uint32_t timeoutMs)
{
    return UnixShmLock(mem, timeoutMs);
}

KvResult KvShareMemLock(BlkShareMemTag *mem) { return UnixShmLock(mem, KV_WAIT_INFINITE); }

KvResult KvShareMemUnlock(BlkShareMemTag *mem) { return UnixShmUnlock(mem); }

KvResult KvShareMemRead(BlkShareMemTag *mem, uint32_t offset, void *buffer, uint32_t length)
{
    if (!Valid(mem) || buffer == nullptr)
        return KV_ERR_PARAM;
    if (!InRange(mem, offset, length))
        return KV_ERR_NO_MEMORY;
    // The lock is recursive per handle, so a thread that locked the block itself can still call
    // this without blocking on its own hold.
    KvResult r = UnixShmLock(mem, KV_WAIT_INFINITE);
    if (r != KV_OK)
        return r;
    r = KvMemCpy(buffer, length, static_cast<uint8_t *>(mem->address) + offset, length);
    UnixShmUnlock(mem);
    return r;
}

KvResult KvShareMemWrite(BlkShareMemTag *mem, uint32_t offset, const void *data, uint32_t length)
{
    if (!Valid(mem) || data == nullptr)
        return KV_ERR_PARAM;
    if (!InRange(mem, offset, length))
        return KV_ERR_NO_MEMORY;
    KvResult r = UnixShmLock(mem, KV_WAIT_INFINITE);
    if (r != KV_OK)
        return r;
    // InRange has already ensured offset does not exceed the size, so the room left cannot
    // underflow: size 100 and offset 90 leave 10 bytes.
    r = KvMemCpy(static_cast<uint8_t *>(mem->address) + offset, mem->file->size - offset, data, length);
    UnixShmUnlock(mem);
    return r;
}

KvResult KvShareMemClose(BlkShareMemTag *mem) { return UnixShmClose(mem); }

} // extern "C"

// ---- Owner-only blocks ------------------------------------------------------

namespace {

// Whether a live process holds a lock on the file (from the kernel's table of
// locks, which needs no access to the file itself).
bool FileLockedByAnyone(const struct stat &st)
{
    // When the table cannot be opened the answer is false, so false also covers "could not tell".
    FILE *locks = fopen("/proc/locks", "r");
    if (locks == nullptr)
        return false;
    char line[256];
    bool found = false;
    while (!found && fgets(line, sizeof(line), locks) != nullptr) {
        // "1: POSIX  ADVISORY  READ 1234 08:01:5678 1 1" (a "->" marks a waiter)
        if (strstr(line, "->") != nullptr)
            continue;
        unsigned maj = 0, mnr = 0;
        unsigned long long inode = 0;
        char *p = line;
        // Skips five fields, treating a run of blanks as one gap. In the sample line this steps
        // over "1:", "POSIX", "ADVISORY", "READ" and "1234" and stops at "08:01:5678".
        for (int field = 0; field < 5 && p != nullptr; ++field) {
            p = strchr(p, ' ');
            while (p != nullptr && *p == ' ')
                ++p;
        }
        // Device numbers are hexadecimal and the inode is decimal, so the sample yields 8, 1 and
        // 5678. Lines of another shape are skipped.
        if (p == nullptr || sscanf(p, "%x:%x:%llu", &maj, &mnr, &inode) != 3)
            continue;
        found = inode == st.st_ino && maj == major(st.st_dev) && mnr == minor(st.st_dev);
    }
    fclose(locks);
    return found;
}

} // namespace

extern "C" {

KvResult KvShareMemOpenPrivate(const char *name, uint32_t size, BlkShareMemTag **outMem)
{
    char path[kIpcPathSize] = {0};
    if (outMem == nullptr || FileName2Path(name, kObjectKindShm, path, sizeof(path)) == nullptr)
        return KV_ERR_PARAM;
    struct stat st;
    // Gives a foreign owner its own result, which UnixShmOpen would report only as a failed open.
    // lstat looks at the entry itself, not at a link's target; a missing file passes, since the
    // open may create it.
    if (lstat(path, &st) == 0 && st.st_uid != geteuid())
        return KV_ERR_NOT_OWNER;
    return UnixShmOpen(name, size, outMem, IpcAccess::kOwnerOnly);
}

// Builds the stem's object path, splits it at the last slash into folder and file-name prefix,
// then looks for a locked regular file of another user whose name starts with that prefix. A stem
// "ab" therefore also matches the files of "ab1" and "abc".
KvResult KvShareMemHeldByOtherUser(const char *stem, uint32_t *held)
{
    char path[kIpcPathSize] = {0};
    if (held == nullptr || FileName2Path(stem, kObjectKindShm, path, sizeof(path)) == nullptr)
        return KV_ERR_PARAM;
    *held = 0;
    char *slash = strrchr(path, '/');
    if (slash == nullptr)
        return KV_ERR_PARAM;
    *slash = '\0';
    // Still points into path, just past the terminator that now ends the folder part.
    const char *prefix = slash + 1;
    size_t prefixLen = strlen(prefix);
    DIR *dir = opendir(path);
    if (dir == nullptr)
        return KV_ERR_OPEN;
    while (struct dirent *entry = readdir(dir)) {
        if (strncmp(entry->d_name, prefix, prefixLen) != 0)
            continue;
        std::string file = std::string(path) + "/" + entry->d_name;
        struct stat st;
        if (lstat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid == geteuid())
            continue;
        if (FileLockedByAnyone(st)) {
            *held = 1;
            break;
        }
    }
    closedir(dir);
    return KV_OK;
}

} // extern "C"
