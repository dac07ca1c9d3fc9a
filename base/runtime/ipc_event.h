// Layout of the event handle, the owner-only creation used by channels and
// the common semaphore wait.
#ifndef KV_RUNTIME_IPC_EVENT_H
#define KV_RUNTIME_IPC_EVENT_H

#include "runtime/ipc_object_file.h"

#include "kvbase.h"

constexpr uint32_t kEventMagic = 0x4553454Du;

struct BlkEventTag {
    uint32_t magic;
    int32_t semaphores; // System V semaphore set
    uint8_t unnamed;
    uint8_t created;
};

namespace kv {

KvResult UnixEventCreate(const char *name, uint32_t *created, BlkEventTag **outEvent,
                         IpcAccess access = IpcAccess::kShared);
KvResult UnixEventOpen(const char *name, BlkEventTag **outEvent, IpcAccess access = IpcAccess::kShared);
KvResult UnixEventSet(BlkEventTag *event);
KvResult UnixEventReset(BlkEventTag *event);
KvResult UnixEventWait(BlkEventTag *event, uint32_t timeoutMs);
// Waits as UnixEventWait does; should the process end before the event is
// next set or reset (by any process), the system sets it again, so that what
// it announced is not lost with the process that took it.
KvResult UnixEventTake(BlkEventTag *event, uint32_t timeoutMs);
KvResult UnixEventClose(BlkEventTag *event);

// Subtracts 1 from one semaphore of a set, optionally with undo-on-exit.
KvResult UnixSemTimedWait(int set, unsigned short number, int undo, uint32_t timeoutMs);

} // namespace kv

#endif
