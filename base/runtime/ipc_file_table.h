// The per-process table of open IPC object files, shared by every copy of
// the base library loaded into one process through a registration record.
#ifndef KV_RUNTIME_IPC_FILE_TABLE_H
#define KV_RUNTIME_IPC_FILE_TABLE_H

#include "kvbase.h"

#include <pthread.h>
#include <stdint.h>

#include <map>
#include <string>

namespace kv {

struct BlkFileInfoTag;
struct BlkFileDataTag;

// The process's table. Every copy of the library in the process uses the
// same instance; all copies are built from the same source, so they agree on
// its layout. Both maps are accessed only under `mutex` (MapLock/MapUnlock).
struct BlkSHFileDataTag {
    pthread_mutex_t mutex;                                // recursive
    std::map<std::string, BlkFileInfoTag *> files;        // open object files
    std::map<std::string, BlkFileDataTag *> transactions; // opens/closes in progress
};

// The 32-byte registration record in the process-private shared-memory
// object "/kv.%08x.%d".
struct BlkSHDataTag {
    uint32_t magic;
    uint32_t state;
    uint32_t copies;
    int32_t spin;
    uint64_t table;
    uint32_t pid;
    uint32_t stamp; // start stamp of the creating process (see CurrentProcessStamp)
};
static_assert(sizeof(BlkSHDataTag) == 32, "registration record is 32 bytes");

constexpr uint32_t kSHDataMagic = 0x53484400u;
enum : uint32_t { kSHDataNew = 0, kSHDataInUse = 1, kSHDataDestroyed = 2 };

// The process's table; with create 0 a released copy gets none. The first
// use creates and registers the table even without UnixIpcInit.
BlkSHFileDataTag *SHFileDataInit(int create);
// Destroys the table's mutex and maps (not the records they point to).
void SHFileDataDeInit(BlkSHFileDataTag **table);
// Registers this copy; returns the process's table (the given one or the one
// another copy published first), or none.
BlkSHFileDataTag *SHDataInit(BlkSHFileDataTag *table, BlkSHDataTag **outMapping);
KvResult SHDataDeinit(BlkSHDataTag *mapping, int *lastUser);
// The record's name through the caller-buffer convention; NULL on failure.
char *GetSHDataName(char *buffer, uint32_t size);

// A child after fork starts with no table: it never uses, closes or removes
// its parent's, and makes its own at its first use.
KvResult UnixIpcInit();
KvResult UnixIpcDeinit();

// Lock and unlock of the table's mutex.
void MapLock(BlkSHFileDataTag *table);
void MapUnlock(BlkSHFileDataTag *table);

} // namespace kv

#endif
