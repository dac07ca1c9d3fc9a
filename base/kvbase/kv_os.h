/* Operating-system layer, threads, in-process mutexes. */
#ifndef KVBASE_KV_OS_H
#define KVBASE_KV_OS_H

#include "kvbase/kv_types.h"

#include <pthread.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Win32-style compatibility set. */
int Sleep(uint32_t milliseconds);
uint32_t GetLastError(void);
uint64_t GetCurrentThreadId(void);
uint32_t GetCurrentProcessId(void);
/* Milliseconds of the monotonic clock; GetTickCount is its low 32 bits. */
uint64_t GetTickCount64(void);
uint32_t GetTickCount(void);

/* A thread function; its result is not collected. */
typedef long (*KvThreadFunc)(void *arg);

/* Joinable thread with system contention scope; its identifier, 0 on failure. */
uint64_t LinuxBeginthreadex(KvThreadFunc func, void *arg);
/* 1 while the thread runs, 0 once it has ended. */
uint32_t LinuxThreadIsRunning(uint64_t threadId);
/* Requests cancellation; the system's result. */
int LinuxSetThreadExitState(uint64_t threadId);
/* Joins without limit; stores the low 32 bits of the thread's result. */
int LinuxWaitThreadToExit(uint64_t threadId, int32_t *exitCode);
/* 1 for a 64-bit system, 0 otherwise, 0xFFFFFFFE no output, 0xFFFFFFFF no command. */
uint32_t LinuxIs64bit(void);

KvResult KvOsGetLanguage(int32_t *language);
uint32_t KvOsProcRunInRemoteSession(void);
uint32_t KvOsProcRunInActiveSession(void);
uint32_t KvOsGetLastError(void);
uint64_t KvOsGetCurrentTid(void);
uint32_t KvOsGetCurrentPid(void);
uint64_t KvOsGetTickCount64(void);
uint32_t KvOsGetTickCount(void);
uint32_t KvOsIs64Bit(void);
/* Numbers of the running kernel's release; each pointer may be NULL. */
void KvOsGetVersionNumber(int32_t *major, int32_t *minor, int32_t *patch);
/* Random UUID text of 36 upper-case hex characters in 8-4-4-4-12 groups;
   needs at least 37 bytes. 1 when written, 0 for a bad buffer, else the
   random generator's code. */
uint32_t KvGenUuid(char *text, uint32_t size);

/* Thread states. */
#define KV_THREAD_STARTED 0u
#define KV_THREAD_RUNNING 1u
#define KV_THREAD_STOP_REQUESTED 2u
#define KV_THREAD_ENDED 3u

typedef struct BlkThreadTag {
    uint64_t threadId; /* 0: closed or never started */
    uint64_t reserved; /* always 0 */
    uint32_t state;    /* KV_THREAD_* */
} BlkThreadTag;

KvResult KvThreadBegin(KvThreadFunc func, void *arg, BlkThreadTag **outThread);
/* Cancellation point; 1 once a stop was requested. */
uint32_t KvThreadShouldExit(BlkThreadTag *thread);
uint32_t KvThreadGetState(BlkThreadTag *thread);
KvResult KvThreadSetState(BlkThreadTag *thread, uint32_t state);
/* Requests a stop, waits for the thread (cancelling it after about 2.9 s),
   joins it and frees the handle. */
KvResult KvThreadEnd(BlkThreadTag *thread);
/* Frees the handle and leaves the thread running. */
KvResult KvThreadCloseHandle(BlkThreadTag *thread);

/* In-process recursive mutexes. Timeouts in milliseconds: 0xFFFFFFFF waits
   without limit, 0 tries once. */
pthread_mutex_t *UnixNamelessMtxInit(void);
pthread_mutex_t *UnixNamelessMtxInitEx(pthread_mutex_t *memory);
KvResult UnixNamelessMtxLock(pthread_mutex_t *mutex, uint32_t timeoutMs);
KvResult UnixNamelessMtxUnlock(pthread_mutex_t *mutex);
KvResult UnixNamelessMtxDeinit(pthread_mutex_t **ioMutex);

#ifdef __cplusplus
}
#endif

#endif
