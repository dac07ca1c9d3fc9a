/* Named IPC objects: object files, mutexes, events, shared memory, library start-up. */
#ifndef KVBASE_KV_IPC_H
#define KVBASE_KV_IPC_H

#include "kvbase/kv_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Timeouts are milliseconds: KV_WAIT_INFINITE waits without limit, 0 tries once. */
#define KV_WAIT_INFINITE 0xFFFFFFFFu

/* Handles are owned by the caller from the creating call to the matching
   destroy or close. Their layout is private to the library. */
typedef struct BlkMutexTag BlkMutexTag;
typedef struct BlkEventTag BlkEventTag;
typedef struct BlkShareMemTag BlkShareMemTag;

/* Mutexes. A NULL or empty name makes a recursive in-process mutex; a name
   makes a mutex shared by every process that uses the same name. *created
   is 1 when this call made the named mutex or found it without a live
   holder. The global flag of the ...2 forms is refused (KV_ERR_NOT_SUPPORTED). */
KvResult KvMutexCreate(const char *name, BlkMutexTag **outMutex);
KvResult KvMutexCreateEx(const char *name, uint32_t *created, BlkMutexTag **outMutex);
KvResult KvMutexCreate2(uint32_t global, const char *name, uint32_t *created, BlkMutexTag **outMutex);
/* Opens a named mutex only while a live process holds it (else KV_ERR_NO_OBJECT). */
KvResult KvMutexOpen(const char *name, BlkMutexTag **outMutex);
KvResult KvMutexOpen2(uint32_t global, const char *name, BlkMutexTag **outMutex);
KvResult KvMutexWait(BlkMutexTag *mutex, uint32_t timeoutMs);
KvResult KvMutexRelease(BlkMutexTag *mutex);
/* Releases what the calling thread still holds through the handle, closes
   it and frees it. On failure the handle stays valid. */
KvResult KvMutexDestroy(BlkMutexTag *mutex);
/* Closes and frees a mutex that another thread of this process holds and will
   never release (no thread may use the handle or wait in it any more). A
   named mutex's lock of this process goes with it, so other processes may
   take it. On failure the handle stays valid. */
KvResult KvMutexAbandon(BlkMutexTag *mutex);
/* *flag = 1 when the handle's create call reported created. */
KvResult UnixMtxGetFlag(BlkMutexTag *mutex, uint32_t *flag);

/* Auto-reset events. A named event is shared by every process using the
   name; a NULL or empty name makes a private event. */
KvResult KvEventCreate(const char *name, BlkEventTag **outEvent);
KvResult KvEventCreateEx(const char *name, uint32_t *created, BlkEventTag **outEvent);
KvResult KvEventCreate2(uint32_t global, const char *name, uint32_t *created, BlkEventTag **outEvent);
KvResult KvEventOpen(const char *name, BlkEventTag **outEvent);
KvResult KvEventOpen2(uint32_t global, const char *name, BlkEventTag **outEvent);
KvResult KvEventSet(BlkEventTag *event);
KvResult KvEventReset(BlkEventTag *event);
/* 0 when signalled (the signal is consumed); KV_ERR_TIMEOUT for timeout 0;
   11 (EAGAIN) when a positive timeout expires; else a system error number. */
KvResult KvEventWait(BlkEventTag *event, uint32_t timeoutMs);
KvResult KvEventClose(BlkEventTag *event);
/* The name of an event that belongs to the IPC folder: the name followed by
   the folder's device and inode, as a channel's events carry its block's.
   Programs of two IPC folders never share such an event, though they share
   System V IPC. KV_ERR_BUFFER_TOO_SMALL when it does not fit the size,
   KV_ERR_OPEN when the folder is unusable. */
KvResult KvIpcFolderEventName(const char *name, char *out, uint32_t size);

/* Named shared memory. size > 0 creates or opens the block; size 0 opens an
   existing block held by a live process. */
KvResult KvShareMemOpen(const char *name, uint32_t size, BlkShareMemTag **outMem);
/* reservedName is not used on this platform. */
KvResult KvShareMemCreate2(const char *reservedName, uint32_t global, const char *name, uint32_t size,
                           BlkShareMemTag **outMem);
KvResult KvShareMemOpen2(uint32_t global, const char *name, BlkShareMemTag **outMem);
KvResult KvShareMemGetData(BlkShareMemTag *mem, void **outData);
KvResult KvShareMemGetSize(BlkShareMemTag *mem, uint32_t *outSize);
KvResult KvShareMemLockTimeout(BlkShareMemTag *mem, uint32_t timeoutMs);
KvResult KvShareMemLock(BlkShareMemTag *mem);
KvResult KvShareMemUnlock(BlkShareMemTag *mem);
/* Copies under the block's lock; KV_ERR_NO_MEMORY when offset + length
   lies outside the block. */
KvResult KvShareMemRead(BlkShareMemTag *mem, uint32_t offset, void *buffer, uint32_t length);
KvResult KvShareMemWrite(BlkShareMemTag *mem, uint32_t offset, const void *data, uint32_t length);
KvResult KvShareMemClose(BlkShareMemTag *mem);
/* Owner-only named shared memory (mode 0600), as KvShareMemOpen otherwise.
   A block of that name owned by another user is refused with
   KV_ERR_NOT_OWNER. */
KvResult KvShareMemOpenPrivate(const char *name, uint32_t size, BlkShareMemTag **outMem);
/* *held = 1 when a shared-memory block whose name begins with stem is owned
   by another user and held by a live process, else 0. */
KvResult KvShareMemHeldByOtherUser(const char *stem, uint32_t *held);

/* Reference-counted start and release of this copy of the library. The
   first start runs the platform start, the last release the platform
   finish. Release without a start returns 0xFFFFFFFF. */
KvResult KvCommonLibInit(void);
KvResult KvCommonLibRelease(void);
KvResult KvOsCommonLibInit(void);
KvResult KvOsCommonLibFinal(void);

#ifdef __cplusplus
}
#endif

#endif
