// Which processes have a slot's device open. Each one holds a share of the
// slot while its transport handle is open: a named object of the slot that
// the process keeps open, so the object's presence lock says that a live
// process has the slot open and goes away by itself when the process ends.
// The record's in-use and open flags are cleared only by the last live
// process that lets go: one process closing the slot (a failed attach, its
// own refresh finding the token gone) takes it from no other process's list,
// and no other device is given the record while one of them still has it
// open.
#include "transport/devslot_state.h"

#include <stdio.h>

namespace kv {
namespace devslot {
namespace {

void ShareName(uint32_t index, char *name, size_t size)
{
    snprintf(name, size, "KvDevOpen_%08X_%02u", State().productId, index);
}

// Whether a live process other than this one holds a share of the slot; this
// process holds none when it asks. A name no live process holds does not
// open (a file left by a process that ended is not revived).
bool SharedByAnotherProcess(uint32_t index)
{
    char name[64];
    ShareName(index, name, sizeof(name));
    BlkMutexTag *other = nullptr;
    if (KvMutexOpen(name, &other) != 0 || !other)
        return false;
    KvMutexDestroy(other);
    return true;
}

} // namespace

KvResult TakeSlotShare(uint32_t index)
{
    DeviceSlotLocal &local = State().locals[index];
    if (local.share)
        return 0;
    char name[64];
    ShareName(index, name, sizeof(name));
    BlkMutexTag *share = nullptr;
    KvResult rc = KvMutexCreate(name, &share);
    if (rc != 0)
        return rc;
    if (!share)
        return KV_ERR_DEV_PARAM;
    local.share = share;
    return 0;
}

void DropSlotShare(uint32_t index)
{
    DeviceSlotLocal &local = State().locals[index];
    if (local.share)
        KvMutexDestroy(local.share);
    local.share = nullptr;
}

void LetGoOfRecordLocked(uint32_t index)
{
    DropSlotShare(index);
    if (!SharedByAnotherProcess(index))
        SlotFlagsClear(State().table->records[index], KV_SLOT_IN_USE | KV_SLOT_OPEN);
}

} // namespace devslot
} // namespace kv
