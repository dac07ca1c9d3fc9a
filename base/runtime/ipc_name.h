// Name hashing and process facts used to name IPC objects.
#ifndef KV_RUNTIME_IPC_NAME_H
#define KV_RUNTIME_IPC_NAME_H

#include <stdint.h>

namespace kv {

// Kinds of UnixName2Key: each adds its prefix before the name.
enum : int32_t { kNameKindPlain = 0, kNameKindShm = 1, kNameKindEvent = 2, kNameKindMutex = 3 };

// 31-bit hash h = h * 131 + c over the kind prefix and the name; 0 for a NULL
// or empty name.
uint32_t UnixName2Key(int32_t kind, const char *name);

// System V key of a named event: the kind-2 hash of the build's key salt
// followed by the name (the salt is empty in production builds). 0 for a
// NULL or empty name.
uint32_t IpcEventKey(const char *name);

// Clears the buffer and copies the executable's path into it; always 0.
uint32_t GetExecutableFilePath(char *buffer, uint32_t size);

// Start time of a process as 14 digits yyyymmddHHMMSS in a buffer of at
// least 15 bytes; NULL when the process or its start time is unknown.
char *GetProcessStartTime(int32_t pid, char *buffer);

// A value that differs between two processes that had the same process id:
// the kernel's start time of this process in clock ticks (low 32 bits).
uint32_t CurrentProcessStamp();
// The same value for any process; 0 when the process does not exist or has
// ended (also when it was not reaped yet).
uint32_t ProcessStamp(int32_t pid);
// The process-id namespace this process runs in (the inode of
// /proc/self/ns/pid): process ids of two namespaces say nothing of each
// other. 0 when it cannot be told.
uint64_t CurrentPidSpace();

// Who this process is, as /proc names it. /proc was mounted for one
// process-id namespace, which need not be this process's own (a namespace
// of its own that mounted none sees its parent's); a note of this process
// is judged through it.
// The mark of a /proc mounted for another namespace: a value no namespace's
// number takes (those are above 0xEFFFFFF0), in 32 bits.
constexpr uint64_t kProcMountTag = 0x80000000u;
struct ProcIdentity {
    // This process's namespace; when /proc is another namespace's, that
    // /proc mount (kProcMountTag and its device): only processes that share
    // it may look this process up, by the id it gives (below). 0 when /proc
    // cannot be read.
    uint64_t pidSpace;
    // The id /proc gives this process (getpid() when /proc has none).
    uint32_t pid;
    // ProcessStamp(pid) through /proc; 0 when it cannot be read.
    uint32_t stamp;
};
ProcIdentity CurrentProcIdentity();
// The /proc this process sees, as ProcIdentity names it; 0 when it cannot
// be read. A maker named by it is looked up through this process's /proc.
uint64_t CurrentProcMount();

} // namespace kv

#endif
