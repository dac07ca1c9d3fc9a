// The shared table of attached tokens: start and stop, enumeration and
// registration of devices, opening and closing slots, slot state and lists,
// slot locks and records.
#include "transport/devslot_gate.h"
#include "transport/devslot_state.h"
#include "transport/usb_manager.h"

#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <new>

namespace kv {
namespace devslot {

ProcessState &State()
{
    static ProcessState state;
    return state;
}

} // namespace devslot
} // namespace kv

using kv::devslot::DropSlotShare;
using kv::devslot::LetGoOfRecordLocked;
using kv::devslot::ProcessState;
using kv::devslot::SlotAttachPending;
using kv::devslot::SlotAttachWaiting;
using kv::devslot::SlotDetachWaiting;
using kv::devslot::SlotGone;
using kv::devslot::State;
using kv::devslot::ValidSlotId;

namespace {

// Transport types in the order they are started, enumerated and released.
constexpr uint32_t kTransportOrder[] = {KV_TRANSPORT_HID, KV_TRANSPORT_CCID, KV_TRANSPORT_MSD,
                                        KV_TRANSPORT_TEST_ONLY, KV_TRANSPORT_ANY};

PFN_DevOpsProvider g_opsProvider;

// Holds the table's process-shared lock for one scope; the lock is recursive
// per thread, so registration may run inside a refresh. In the library's
// order of locks (kvslot.h) it comes after the slots' holds and the rescan
// mutex: under it a slot's handle lock is only tried.
class TableLock {
public:
    explicit TableLock(BlkShareMemTag *mem) : mem_(mem), rc_(KvShareMemLock(mem)) {}
    ~TableLock()
    {
        if (rc_ == 0)
            KvShareMemUnlock(mem_);
    }
    KvResult result() const { return rc_; }
    TableLock(const TableLock &) = delete;
    TableLock &operator=(const TableLock &) = delete;

private:
    BlkShareMemTag *mem_;
    KvResult rc_;
};

// Holds a slot's in-process handle lock for one scope, if it can be taken
// within the time given.
class HandleLock {
public:
    HandleLock(BlkMutexTag *mutex, uint32_t timeoutMs)
        : mutex_(mutex), held_(mutex && KvMutexWait(mutex, timeoutMs) == 0)
    {
    }
    ~HandleLock()
    {
        if (held_)
            KvMutexRelease(mutex_);
    }
    bool held() const { return held_; }
    HandleLock(const HandleLock &) = delete;
    HandleLock &operator=(const HandleLock &) = delete;

private:
    BlkMutexTag *mutex_;
    bool held_;
};

// One batch of device look-ups for a scope: pending hot-plug events are
// handled once, by its first look-up.
class LookupBatch {
public:
    LookupBatch() { DevTransportBatchBegin(); }
    ~LookupBatch() { DevTransportBatchEnd(); }
    LookupBatch(const LookupBatch &) = delete;
    LookupBatch &operator=(const LookupBatch &) = delete;
};

// The refresh itself, under the table lock.
KvResult RefreshLocked(ProcessState &state, uint32_t *outRemoved, uint32_t *ioRemovedCount, uint32_t *outNew,
                       uint32_t *ioNewCount);

// Changes a slot's marks (detach and attach pending) under the table lock,
// which every refresh holds while it reads them.
template <typename Change> KvResult ChangeSlotMarks(uint32_t slotId, Change change)
{
    ProcessState &state = State();
    if (!ValidSlotId(slotId))
        return KV_ERR_DEV_BAD_SLOT;
    if (!state.table)
        return KV_ERR_DEV_NOT_STARTED;
    TableLock lock(state.tableMem);
    if (lock.result() != 0)
        return lock.result();
    change(state.locals[slotId - 1]);
    return 0;
}

void FreeBuffers(DeviceSlotLocal &local)
{
    for (uint32_t i = 0; i < KV_SLOT_BUFFER_COUNT; ++i) {
        if (local.buffers[i])
            KvMemFree((void **)&local.buffers[i]);
        local.bufferSizes[i] = 0;
    }
}

void WipeSession(DeviceSlotLocal &local) { KvMemSafeClear(&local.session, sizeof(local.session)); }

void ReleaseTransports(uint32_t mask, size_t startedCount)
{
    for (size_t i = startedCount; i-- > 0;) {
        TransportOps ops;
        if ((mask & kTransportOrder[i]) && DevSlotGetOps(kTransportOrder[i], &ops) == 0 && ops.Release)
            ops.Release();
    }
}

// Another process may have left a record without its terminator; such a
// name matches nothing rather than being read past its field.
bool NameIs(const DeviceSlotRecord &record, const char *name)
{
    return memchr(record.name, 0, sizeof(record.name)) && KvStrICmp(record.name, name) == 0;
}

// Closes the slot's transport handle and lets go of the record: it is marked
// closed unless another process still has the slot open. The caller holds
// the table lock.
KvResult CloseSlotLocked(uint32_t index, const TransportOps &ops)
{
    ProcessState &state = State();
    DeviceSlotLocal &local = state.locals[index];
    KvResult rc = ops.Close ? ops.Close(local.handle) : 0;
    local.session.flags &= ~KV_SLOT_SESSION_UP;
    local.handle = nullptr;
    __atomic_store_n(&local.deviceHeld, 0u, __ATOMIC_RELEASE); // the close gave it back
    __atomic_store_n(&local.gone, 0u, __ATOMIC_RELEASE);
    LetGoOfRecordLocked(index);
    return rc;
}

// Closes the handle of a slot whose token a refresh found gone while this
// thread held it; the caller holds the handle lock and no longer uses the
// handle. A failed table lock leaves the close to the next refresh.
void CloseGoneSlot(uint32_t index)
{
    ProcessState &state = State();
    TableLock lock(state.tableMem);
    DeviceSlotLocal &local = state.locals[index];
    if (lock.result() != 0 || !local.handle || !SlotGone(local))
        return;
    TransportOps ops;
    if (DevSlotGetOps(state.table->records[index].transportType, &ops) == 0)
        CloseSlotLocked(index, ops);
}

// A child after fork inherits the parent's state but not its threads, its
// slot locks or its own connection to the devices: it starts afresh. What it
// inherited stays referenced here and is never used, closed or released.
ProcessState g_parentState;

bool StartedByAnotherProcess(const ProcessState &state)
{
    return (state.initialised & 1u) && state.startedPid != getpid();
}

void ForgetParentState(ProcessState &state)
{
    g_parentState = state;
    memset(&state, 0, sizeof(state));
}

void OnDeviceCallback(const char *interfaceName, const char *description, uint32_t vidPid,
                      uint32_t transportType)
{
    (void)DevSlotOnDevice(interfaceName, description, vidPid, transportType);
}

} // namespace

void DevSlotSetOpsProvider(PFN_DevOpsProvider provider) { g_opsProvider = provider; }

KvResult DevSlotGetOps(uint32_t transportType, TransportOps *ops)
{
    if (!ops)
        return KV_ERR_DEV_PARAM;
    memset(ops, 0, sizeof(*ops));
    if (transportType == KV_TRANSPORT_TEST_ONLY || transportType == KV_TRANSPORT_ANY)
        return KV_ERR_DEV_PARAM;
    return g_opsProvider ? g_opsProvider(transportType, ops) : DevTransportGetOps(transportType, ops);
}

KvResult DevSlotInit(const DeviceFilterBlock *filter)
{
    ProcessState &state = State();
    if (StartedByAnotherProcess(state))
        ForgetParentState(state);
    if (state.initialised & 1u)
        return 0;
    if (!filter)
        return KV_ERR_DEV_PARAM;
    KvResult rc = KvCommonLibInit();
    if (rc != 0)
        return rc;

    state.productId = filter->productId;
    memcpy(state.text, filter->text, sizeof(state.text));
    state.transportMask = filter->transportMask;
    memcpy(state.allow, filter->allow, sizeof(state.allow));
    memcpy(state.deny, filter->deny, sizeof(state.deny));

    char name[64];
    snprintf(name, sizeof(name), "D872B902-F0DD-46a8-94E5-ABD1FA179F3F_%08X", state.productId);
    BlkShareMemTag *mem = nullptr;
    void *data = nullptr;
    rc = KvShareMemOpen(name, sizeof(DeviceSlotTable), &mem);
    if (rc == 0)
        rc = KvShareMemGetData(mem, &data);
    if (rc != 0) {
        if (mem)
            KvShareMemClose(mem);
        KvCommonLibRelease();
        return rc;
    }

    DevTransportSetFilter(filter);
    size_t started = 0;
    for (; started < sizeof(kTransportOrder) / sizeof(kTransportOrder[0]); ++started) {
        uint32_t type = kTransportOrder[started];
        if (!(state.transportMask & type))
            continue;
        TransportOps ops;
        rc = DevSlotGetOps(type, &ops);
        if (rc == 0)
            rc = ops.Init ? ops.Init() : KV_ERR_DEV_PARAM;
        if (rc != 0)
            break;
    }
    if (rc != 0) {
        // Undo what this call started, newest first.
        ReleaseTransports(state.transportMask, started);
        KvShareMemClose(mem);
        KvCommonLibRelease();
        return rc;
    }

    state.tableMem = mem;
    state.table = static_cast<DeviceSlotTable *>(data);
    state.newSlotCount = 0;
    // A start after an end (the tests') or a stop runs as any other.
    __atomic_store_n(&state.endingTid, uint64_t(0), __ATOMIC_RELEASE);
    __atomic_store_n(&state.endingByStop, 0u, __ATOMIC_RELEASE);
    DevSlotStopping(0);
    state.startedPid = getpid();
    state.initialised |= 1u;
    return 0;
}

KvResult DevSlotFinal(void)
{
    ProcessState &state = State();
    if (StartedByAnotherProcess(state))
        ForgetParentState(state);
    if (!(state.initialised & 1u))
        return 0;
    {
        TableLock lock(state.tableMem);
        if (lock.result() != 0)
            return lock.result();
        for (uint32_t i = 0; i < KV_DEV_SLOT_COUNT; ++i) {
            DeviceSlotLocal &local = state.locals[i];
            // The locks of a slot whose holder forsook it stay that
            // thread's for ever: they go without being given back, and this
            // process's hold of the slot with them.
            const bool forsaken = local.gate && local.gate->Forsaken();
            if (local.mutex) {
                forsaken ? KvMutexAbandon(local.mutex) : KvMutexDestroy(local.mutex);
                local.mutex = nullptr;
            }
            if (local.handleLock) {
                forsaken ? KvMutexAbandon(local.handleLock) : KvMutexDestroy(local.handleLock);
                local.handleLock = nullptr;
            }
            delete local.gate;
            local.gate = nullptr;
            if (local.handle) {
                TransportOps ops;
                KvResult rc = DevSlotGetOps(state.table->records[i].transportType, &ops);
                if (rc != 0)
                    return rc;
                if (ops.Close)
                    ops.Close(local.handle);
                local.handle = nullptr;
            }
            // The record keeps its flags; the share goes as at the end of
            // the process.
            DropSlotShare(i);
            FreeBuffers(local);
            WipeSession(local);
        }
        for (uint32_t type : kTransportOrder) {
            if (!(state.transportMask & type))
                continue;
            TransportOps ops;
            KvResult rc = DevSlotGetOps(type, &ops);
            if (rc == 0)
                rc = ops.Release ? ops.Release() : KV_ERR_DEV_PARAM;
            if (rc != 0)
                return rc;
        }
    }
    KvShareMemClose(state.tableMem);
    state.tableMem = nullptr;
    state.table = nullptr;
    memset(state.locals, 0, sizeof(state.locals));
    state.newSlotCount = 0;
    KvCommonLibRelease();
    state.initialised &= ~1u;
    // The stop is over: whatever uses this process's channels next waits as
    // ever.
    DevSlotStopping(0);
    kv::devslot::StopEndOver();
    return 0;
}

KvResult DevSlotEnumerate(uint32_t *outSlotIds, uint32_t *ioCount)
{
    ProcessState &state = State();
    if (!state.table)
        return KV_ERR_DEV_NOT_STARTED;
    LookupBatch batch;
    state.newSlotCount = 0;
    for (uint32_t type : kTransportOrder) {
        if (!(state.transportMask & type))
            continue;
        TransportOps ops;
        KvResult rc = DevSlotGetOps(type, &ops);
        if (rc != 0)
            return rc;
        if (!ops.Enumerate)
            return KV_ERR_DEV_PARAM;
        rc = ops.Enumerate(OnDeviceCallback);
        if (rc != 0)
            return rc;
    }
    return KvGetReturnCount(state.newSlots, state.newSlotCount, outSlotIds, ioCount, sizeof(uint32_t));
}

KvResult DevSlotOnDevice(const char *interfaceName, const char *description, uint32_t vidPid,
                         uint32_t transportType)
{
    ProcessState &state = State();
    if (!interfaceName)
        return KV_ERR_DEV_PARAM;
    KvResult rc = DevVidPidAllowed(transportType, vidPid);
    if (rc != 0)
        return rc;
    if (!state.table)
        return KV_ERR_DEV_NOT_STARTED;
    DeviceSlotRecord *records = state.table->records;

    {
        TableLock lock(state.tableMem);
        if (lock.result() != 0)
            return lock.result();
        // A token already open, or back in a slot whose removal is still
        // being torn down or whose failed attach is not yet done, waits for
        // a later enumeration.
        for (uint32_t i = 0; i < KV_DEV_SLOT_COUNT; ++i) {
            const DeviceSlotLocal &local = state.locals[i];
            if (!NameIs(records[i], interfaceName))
                continue;
            if (local.detachPending || SlotAttachPending(local))
                __atomic_store_n(&state.refreshWanted, 1u, __ATOMIC_RELEASE);
            if (local.handle || local.detachPending || SlotAttachPending(local))
                return 0;
        }
    }

    TableLock lock(state.tableMem);
    if (lock.result() != 0)
        return lock.result();
    int taken = -1, firstFree = -1;
    for (uint32_t i = 0; i < KV_DEV_SLOT_COUNT && taken < 0; ++i) {
        if (state.locals[i].detachPending || SlotAttachPending(state.locals[i]))
            continue;
        if (records[i].transportType == transportType && NameIs(records[i], interfaceName))
            taken = (int)i;
        else if (firstFree < 0 && !(SlotFlags(records[i]) & KV_SLOT_IN_USE))
            firstFree = (int)i;
    }

    // Whether this call marks the record; only then may a failed open unmark
    // it, and only when no other process has the slot open.
    bool markedHere;
    if (taken >= 0) {
        DeviceSlotRecord &rec = records[taken];
        markedHere = (SlotFlags(rec) & (KV_SLOT_IN_USE | KV_SLOT_OPEN)) != (KV_SLOT_IN_USE | KV_SLOT_OPEN);
        SlotFlagsSet(rec, KV_SLOT_IN_USE | KV_SLOT_OPEN);
    } else {
        if (firstFree < 0)
            return 0; // every record is in use: the device stays without a slot
        taken = firstFree;
        DeviceSlotRecord &rec = records[taken];
        memset(rec.name, 0, sizeof(rec.name));
        strncpy(rec.name, interfaceName, sizeof(rec.name) - 1);
        memset(rec.description, 0, sizeof(rec.description));
        if (description)
            strncpy(rec.description, description, sizeof(rec.description) - 1);
        SlotFlagsSet(rec, KV_SLOT_IN_USE | KV_SLOT_OPEN);
        rec.transportType = transportType;
        rec.vidPid = vidPid;
        markedHere = true;
    }

    uint32_t slotId = (uint32_t)taken + 1;
    DeviceSlotLocal &local = state.locals[taken];
    local.slotId = slotId;
    rc = DevSlotOpen(slotId, DevClassify(vidPid));
    if (rc != 0) {
        if (markedHere)
            LetGoOfRecordLocked((uint32_t)taken);
        local.attached = 0;
        local.slotId = 0;
    } else {
        local.attached = 1;
        if (state.newSlotCount < KV_DEV_SLOT_COUNT)
            state.newSlots[state.newSlotCount++] = slotId;
    }
    return 0;
}

KvResult DevSlotOpen(uint32_t slotId, uint32_t tokenType)
{
    ProcessState &state = State();
    if (!ValidSlotId(slotId))
        return KV_ERR_DEV_BAD_SLOT;
    if (!state.table)
        return KV_ERR_DEV_NOT_STARTED;
    TableLock lock(state.tableMem);
    if (lock.result() != 0)
        return lock.result();
    uint32_t index = slotId - 1;
    DeviceSlotRecord &rec = state.table->records[index];
    DeviceSlotLocal &local = state.locals[index];

    TransportOps ops;
    KvResult rc = DevSlotGetOps(rec.transportType, &ops);
    if (rc != 0)
        return rc;
    if (!local.handle) {
        if (!ops.Open)
            return KV_ERR_DEV_PARAM;
        char name[KV_DEV_NAME_SIZE];
        memcpy(name, rec.name, sizeof(name));
        name[sizeof(name) - 1] = '\0';
        void *handle = nullptr;
        rc = ops.Open(name, tokenType, &handle);
        if (rc != 0)
            return rc;
        rc = kv::devslot::TakeSlotShare(index);
        if (rc != 0) {
            if (ops.Close)
                ops.Close(handle);
            return rc;
        }
        local.handle = handle;
        local.tokenType = tokenType;
    }
    if (local.mutex)
        return 0;

    char mutexName[64];
    snprintf(mutexName, sizeof(mutexName), "KvDevMutex_%08X_%02u", state.productId, index);
    BlkMutexTag *mutex = nullptr, *handleLock = nullptr;
    SlotGate *gate = new (std::nothrow) SlotGate();
    rc = gate ? KvMutexCreate(mutexName, &mutex) : KV_ERR_DEV_NO_MEMORY;
    if (rc == 0 && mutex)
        rc = KvMutexCreate(nullptr, &handleLock);
    if (rc != 0 || !mutex || !handleLock) {
        delete gate;
        if (mutex)
            KvMutexDestroy(mutex);
        if (ops.Close)
            ops.Close(local.handle);
        local.handle = nullptr;
        DropSlotShare(index);
        return rc != 0 ? rc : KV_ERR_DEV_PARAM;
    }
    kv::devslot::EndGateIfEnding(gate);
    local.handleLock = handleLock;
    local.gate = gate;
    local.mutex = mutex;
    return 0;
}

KvResult DevSlotClose(uint32_t slotId)
{
    ProcessState &state = State();
    if (!ValidSlotId(slotId))
        return KV_ERR_DEV_BAD_SLOT;
    if (!state.table)
        return KV_ERR_DEV_NO_DEVICE;
    uint32_t index = slotId - 1;
    // The handle lock comes before the table lock, as in DevSlotLock callers
    // that read the table.
    HandleLock handleLock(state.locals[index].handleLock, KV_WAIT_INFINITE);
    TableLock lock(state.tableMem);
    if (lock.result() != 0)
        return lock.result();
    if (!state.locals[index].handle)
        return KV_ERR_DEV_NO_DEVICE;
    TransportOps ops;
    KvResult rc = DevSlotGetOps(state.table->records[index].transportType, &ops);
    if (rc != 0)
        return rc;
    return CloseSlotLocked(index, ops);
}

KvResult DevSlotGetState(uint32_t slotId, uint32_t *outState)
{
    ProcessState &state = State();
    if (!(state.initialised & 1u))
        return KV_ERR_DEV_NOT_STARTED;
    if (!outState)
        return KV_ERR_DEV_PARAM;
    *outState = KV_SLOT_STATE_ABSENT;
    if (!ValidSlotId(slotId))
        return 0;
    TableLock lock(state.tableMem);
    if (lock.result() != 0)
        return lock.result();
    uint32_t index = slotId - 1;
    const DeviceSlotLocal &local = state.locals[index];
    // A slot being attached is absent to every thread but its attacher, which
    // learns whether the token is still there.
    if (!local.mutex || !local.handle || SlotGone(local) ||
        (SlotAttachPending(local) &&
         __atomic_load_n(&local.attachTid, __ATOMIC_ACQUIRE) != KvOsGetCurrentTid()))
        return 0;
    TransportOps ops;
    if (DevSlotGetOps(state.table->records[index].transportType, &ops) == 0 && ops.CheckPresent &&
        ops.CheckPresent(local.handle) == 0)
        *outState = KV_SLOT_STATE_PRESENT;
    return 0;
}

KvResult DevSlotList(uint32_t flag, uint32_t *outIds, uint32_t *outCount)
{
    ProcessState &state = State();
    if (!(state.initialised & 1u))
        return KV_ERR_DEV_NOT_STARTED;
    if (!outIds || !outCount)
        return KV_ERR_DEV_PARAM;
    TableLock lock(state.tableMem);
    if (lock.result() != 0)
        return lock.result();
    uint32_t count = 0;
    for (uint32_t i = 0; i < KV_DEV_SLOT_COUNT; ++i) {
        const DeviceSlotLocal &local = state.locals[i];
        bool listed = flag != 1 || ((SlotFlags(state.table->records[i]) & KV_SLOT_IN_USE) && local.mutex &&
                                    local.handle && !SlotGone(local) && !SlotAttachPending(local));
        if (listed)
            outIds[count++] = i + 1;
    }
    *outCount = count;
    return 0;
}

KvResult DevSlotRefresh(uint32_t *outRemoved, uint32_t *ioRemovedCount, uint32_t *outNew,
                        uint32_t *ioNewCount)
{
    ProcessState &state = State();
    if (!(state.initialised & 1u))
        return KV_ERR_DEV_NOT_STARTED;
    // The presence checks, the enumeration and the opens of new tokens
    // handle the pending hot-plug events once: the first look-up of the
    // batch is the change count's, so every change it counts is seen below.
    // A slot left to a later refresh from now on asks for one again.
    LookupBatch batch;
    __atomic_add_fetch(&state.refreshCount, 1, __ATOMIC_RELAXED);
    __atomic_store_n(&state.refreshWanted, 0u, __ATOMIC_RELEASE);
    const uint64_t changes = DevTransportChangeCount();
    KvResult rc = RefreshLocked(state, outRemoved, ioRemovedCount, outNew, ioNewCount);
    if (rc == 0)
        __atomic_store_n(&state.refreshedChanges, changes, __ATOMIC_RELEASE);
    else
        __atomic_store_n(&state.refreshWanted, 1u, __ATOMIC_RELEASE);
    return rc;
}

bool DevSlotRemovalTaken(uint32_t slotId)
{
    return ValidSlotId(slotId) &&
           __atomic_load_n(&State().locals[slotId - 1].detachPending, __ATOMIC_ACQUIRE) != 0;
}

bool DevSlotRefreshDue(void)
{
    ProcessState &state = State();
    if (!(state.initialised & 1u))
        return false;
    // Made-up transports of the tests count no changes: every call checks.
    if (g_opsProvider || __atomic_load_n(&state.refreshWanted, __ATOMIC_ACQUIRE))
        return true;
    return DevTransportChangeCount() != __atomic_load_n(&state.refreshedChanges, __ATOMIC_ACQUIRE);
}

uint64_t DevSlotRefreshCount(void) { return __atomic_load_n(&State().refreshCount, __ATOMIC_RELAXED); }

namespace {

KvResult RefreshLocked(ProcessState &state, uint32_t *outRemoved, uint32_t *ioRemovedCount, uint32_t *outNew,
                       uint32_t *ioNewCount)
{
    TableLock lock(state.tableMem);
    if (lock.result() != 0)
        return lock.result();

    uint32_t removed[KV_DEV_SLOT_COUNT];
    uint32_t removedCount = 0;
    uint32_t again[KV_DEV_SLOT_COUNT];
    uint32_t againCount = 0;
    for (uint32_t i = 0; i < KV_DEV_SLOT_COUNT; ++i) {
        DeviceSlotLocal &local = state.locals[i];
        // A removed slot whose tear-down could not take its lock is this
        // caller's to tear down now. Its handle is closed, or gone and
        // closed below once nobody holds it; either way it is not reported
        // a second time there.
        if (outRemoved && SlotDetachWaiting(local)) {
            __atomic_store_n(&local.detachWaiting, 0u, __ATOMIC_RELEASE);
            removed[removedCount++] = i + 1;
        }
        // A slot whose attach is under way is its attacher's: a token gone
        // meanwhile fails that attach, or is found by a refresh after it.
        const bool waiting = SlotAttachWaiting(local);
        if (!local.mutex || !local.handle || (SlotAttachPending(local) && !waiting))
            continue;
        TransportOps ops;
        KvResult rc = DevSlotGetOps(state.table->records[i].transportType, &ops);
        if (rc != 0)
            return rc;
        if (waiting) {
            // Never reported inserted, so a token gone meanwhile is closed
            // without a removal; one still there is this caller's to attach.
            if (ops.CheckPresent && ops.CheckPresent(local.handle) != 0) {
                HandleLock handleLock(local.handleLock, 0);
                if (handleLock.held() && local.handleDepth == 0) {
                    CloseSlotLocked(i, ops);
                    __atomic_store_n(&local.attachPending, 0u, __ATOMIC_RELEASE);
                }
            } else if (outNew) {
                again[againCount++] = i + 1;
            }
            continue;
        }
        bool reported = SlotGone(local);
        if (!reported && (!ops.CheckPresent || ops.CheckPresent(local.handle) == 0))
            continue;
        // A thread of this process that holds the slot (this one further
        // up, or another) may still send through the handle: the slot is
        // marked gone and the handle closed when the holder lets go.
        // Waiting here could deadlock, as the holder may need the table lock.
        HandleLock handleLock(local.handleLock, 0);
        if (handleLock.held() && local.handleDepth == 0)
            CloseSlotLocked(i, ops);
        else
            __atomic_store_n(&local.gone, 1u, __ATOMIC_RELEASE);
        if (!reported) {
            // Set before this refresh counts the hot-plug events as seen:
            // whoever finds no refresh due finds the removal taken in.
            __atomic_store_n(&local.detachPending, 1u, __ATOMIC_RELEASE);
            removed[removedCount++] = i + 1;
        }
    }
    KvResult rc = KvGetReturnCount(removed, removedCount, outRemoved, ioRemovedCount, sizeof(uint32_t));
    if (rc != 0)
        return rc;

    uint32_t fresh[KV_DEV_SLOT_COUNT];
    uint32_t freshCount = KV_DEV_SLOT_COUNT;
    rc = DevSlotEnumerate(fresh, &freshCount);
    if (rc != 0)
        return rc;
    // The enumeration gives no device to a waiting slot: the two lists hold
    // different slots.
    const uint32_t enumerated = freshCount;
    for (uint32_t i = 0; i < againCount && freshCount < KV_DEV_SLOT_COUNT; ++i)
        fresh[freshCount++] = again[i];
    rc = KvGetReturnCount(fresh, freshCount, outNew, ioNewCount, sizeof(uint32_t));
    if (rc != 0 || !outNew)
        return rc;
    // The caller attaches the new slots after it lets other rescans run;
    // until then they are this thread's alone.
    const uint64_t tid = KvOsGetCurrentTid();
    for (uint32_t i = 0; i < freshCount && i < KV_DEV_SLOT_COUNT; ++i) {
        DeviceSlotLocal &local = state.locals[fresh[i] - 1];
        __atomic_store_n(&local.attachAgain, i >= enumerated ? 1u : 0u, __ATOMIC_RELEASE);
        __atomic_store_n(&local.attachTid, tid, __ATOMIC_RELEASE);
        __atomic_store_n(&local.attachPending, 1u, __ATOMIC_RELEASE);
    }
    return 0;
}

} // namespace

KvResult DevSlotDetachDone(uint32_t slotId)
{
    return ChangeSlotMarks(slotId, [](DeviceSlotLocal &local) {
        __atomic_store_n(&local.detachPending, 0u, __ATOMIC_RELEASE);
        __atomic_store_n(&local.detachWaiting, 0u, __ATOMIC_RELEASE);
    });
}

KvResult DevSlotDetachLater(uint32_t slotId)
{
    __atomic_store_n(&State().refreshWanted, 1u, __ATOMIC_RELEASE);
    return ChangeSlotMarks(slotId, [](DeviceSlotLocal &local) {
        if (local.detachPending)
            __atomic_store_n(&local.detachWaiting, 1u, __ATOMIC_RELEASE);
    });
}

KvResult DevSlotDetachResume(uint32_t slotId)
{
    bool waited = false;
    KvResult rc = ChangeSlotMarks(slotId, [&waited](DeviceSlotLocal &local) {
        waited = __atomic_exchange_n(&local.detachWaiting, 0u, __ATOMIC_ACQ_REL) != 0;
    });
    return rc != 0 ? rc : waited ? 0 : KV_ERR_DEV_NO_DEVICE;
}

KvResult DevSlotAttachDone(uint32_t slotId)
{
    return ChangeSlotMarks(slotId, [](DeviceSlotLocal &local) {
        __atomic_store_n(&local.attachPending, 0u, __ATOMIC_RELEASE);
        __atomic_store_n(&local.attachTid, uint64_t(0), __ATOMIC_RELEASE);
    });
}

KvResult DevSlotAttachLater(uint32_t slotId)
{
    __atomic_store_n(&State().refreshWanted, 1u, __ATOMIC_RELEASE);
    return ChangeSlotMarks(slotId, [](DeviceSlotLocal &local) {
        if (SlotAttachPending(local))
            __atomic_store_n(&local.attachTid, uint64_t(0), __ATOMIC_RELEASE);
    });
}

bool DevSlotAttachAgain(uint32_t slotId)
{
    return ValidSlotId(slotId) &&
           __atomic_load_n(&State().locals[slotId - 1].attachAgain, __ATOMIC_ACQUIRE) != 0;
}

bool DevSlotAttachWaits(uint32_t slotId)
{
    return ValidSlotId(slotId) && SlotAttachWaiting(State().locals[slotId - 1]);
}

KvResult DevSlotAttachTake(uint32_t slotId)
{
    bool taken = false;
    const uint64_t tid = KvOsGetCurrentTid();
    KvResult rc = ChangeSlotMarks(slotId, [&taken, tid](DeviceSlotLocal &local) {
        // A refresh closes a waiting slot whose token went; under the table
        // lock the handle is there or the mark is gone.
        taken = SlotAttachWaiting(local) && local.handle && !SlotGone(local);
        if (taken) {
            __atomic_store_n(&local.attachAgain, 1u, __ATOMIC_RELEASE);
            __atomic_store_n(&local.attachTid, tid, __ATOMIC_RELEASE);
        }
    });
    return rc != 0 ? rc : taken ? 0 : KV_ERR_DEV_NO_DEVICE;
}

bool DevSlotHoldsAny(void)
{
    const uint64_t tid = KvOsGetCurrentTid();
    for (const DeviceSlotLocal &local : State().locals)
        if (__atomic_load_n(&local.holderTid, __ATOMIC_ACQUIRE) == tid)
            return true;
    return false;
}

namespace {

KvResult LockSlot(uint32_t slotId, uint32_t timeoutMs)
{
    if (!ValidSlotId(slotId))
        return KV_ERR_DEV_BAD_SLOT;
    DeviceSlotLocal &local = State().locals[slotId - 1];
    if (!local.mutex || !local.handleLock || !local.gate)
        return KV_ERR_DEV_NO_DEVICE;
    // A slot being attached has no context yet: to every thread but its
    // attacher it is not there, and nobody waits behind another process's
    // holder for it.
    const uint64_t tid = KvOsGetCurrentTid();
    if (SlotAttachPending(local) && __atomic_load_n(&local.attachTid, __ATOMIC_ACQUIRE) != tid)
        return KV_ERR_DEV_NO_DEVICE;
    // A removed slot whose tear-down waits for its holder is not there
    // either: its token is gone, and a thread waiting for it could wait for
    // ever behind a holder that waits for this thread.
    if (SlotDetachWaiting(local))
        return KV_ERR_DEV_NO_DEVICE;
    // Once the library ends, its tear-down waits for other holders briefly.
    timeoutMs = kv::devslot::EndingTimeLeft(tid, timeoutMs);
    // A wait without limit (every PKCS#11 and SKF call's) needs no clock.
    const uint64_t startTick = timeoutMs == KV_WAIT_INFINITE ? 0 : KvOsGetTickCount64();
    uint32_t leftMs = timeoutMs;
    switch (local.gate->Enter(tid, timeoutMs, &leftMs)) {
    case SlotGate::Entry::kAgain:
        ++local.handleDepth;
        kv::devslot::NoteHoldWait(local, startTick, timeoutMs);
        return 0;
    case SlotGate::Entry::kTimeout:
    case SlotGate::Entry::kRefused:
        return KV_ERR_TIMEOUT;
    case SlotGate::Entry::kFirst:
        break;
    }
    // No other thread of this process waits in the named mutex: only other
    // processes' holders are waited for here.
    KvResult rc = kv::devslot::WaitForOtherProcesses(local, tid, leftMs);
    if (rc != 0) {
        local.gate->Withdraw(tid);
        return rc;
    }
    // Only a rescan closing the handle or DevSlotClose hold it without the
    // slot lock, each briefly.
    rc = KvMutexWait(local.handleLock, KV_WAIT_INFINITE);
    if (rc != 0) {
        KvMutexRelease(local.mutex);
        local.gate->Withdraw(tid);
        return rc;
    }
    local.handleDepth = 1;
    local.programDepth = 0;
    kv::devslot::NoteHoldWait(local, startTick, timeoutMs);
    __atomic_store_n(&local.holderTid, tid, __ATOMIC_RELEASE);
    kv::devslot::NoteHoldTaken();
    return 0;
}

} // namespace

KvResult DevSlotLock(uint32_t slotId, uint32_t timeoutMs)
{
    // A lock with a time-out answers within it, so it claims the device now:
    // no exchange of its hold then waits for another program, and a caller
    // that holds one token while it locks another never waits for ever for a
    // program that does the same the other way round. The tear-down at the
    // library's end claims nothing: its time is its own (devslot_ending.cpp).
    const bool claim = timeoutMs != KV_WAIT_INFINITE && !DevSlotLibraryEnding();
    KvResult rc = LockSlot(slotId, timeoutMs);
    if (rc != 0 || !claim)
        return rc;
    rc = kv::devslot::ClaimForHolder(slotId - 1);
    if (rc != 0)
        DevSlotUnlock(slotId);
    return rc;
}

KvResult DevSlotUnlock(uint32_t slotId)
{
    if (!ValidSlotId(slotId))
        return 0;
    DeviceSlotLocal &local = State().locals[slotId - 1];
    if (!local.mutex || !local.gate)
        return 0;
    // The last level of the holder gives up its marks before any other
    // thread of the process may pass the gate.
    auto lastLevel = [&local] {
        local.handleDepth = 0;
        local.programDepth = 0;
        __atomic_store_n(&local.holderTid, uint64_t(0), __ATOMIC_RELEASE);
    };
    switch (local.gate->Leave(KvOsGetCurrentTid(), lastLevel)) {
    case SlotGate::Exit::kNotHolder:
        return KV_ERR_NOT_OWNER;
    case SlotGate::Exit::kInner:
    case SlotGate::Exit::kKept:
        if (local.handleDepth > 0)
            --local.handleDepth;
        // The level its program took is given back: the hold is the
        // library's again.
        if (local.programDepth > local.handleDepth)
            local.programDepth = 0;
        return 0;
    case SlotGate::Exit::kLast:
        break;
    }
    // It still holds the named mutex: the device is given back, and a handle
    // whose token went while it held the slot is closed, before any other
    // thread may take it.
    kv::devslot::LetGoOfDevice(slotId - 1);
    const bool mutexHeld = kv::devslot::EndStepAside(local);
    if (SlotGone(local))
        CloseGoneSlot(slotId - 1);
    KvMutexRelease(local.handleLock);
    kv::devslot::NoteHoldGiven();
    return mutexHeld ? KvMutexRelease(local.mutex) : 0;
}

KvResult DevSlotForsake(uint32_t slotId, uint64_t tid, uint32_t levels)
{
    if (!ValidSlotId(slotId))
        return KV_ERR_DEV_BAD_SLOT;
    SlotGate *gate = State().locals[slotId - 1].gate;
    return gate && gate->Forsake(tid, levels) ? 0 : KV_ERR_DEV_NO_DEVICE;
}

KvResult DevSlotAdopt(uint32_t slotId)
{
    if (!ValidSlotId(slotId))
        return KV_ERR_DEV_BAD_SLOT;
    DeviceSlotLocal &local = State().locals[slotId - 1];
    if (!local.gate || !local.gate->Adopt(KvOsGetCurrentTid()))
        return KV_ERR_DEV_NO_DEVICE;
    __atomic_store_n(&local.holderTid, KvOsGetCurrentTid(), __ATOMIC_RELEASE);
    return 0;
}

bool DevSlotHeldTokenGone(uint32_t slotId)
{
    if (!ValidSlotId(slotId))
        return false;
    const DeviceSlotLocal &local = State().locals[slotId - 1];
    if (__atomic_load_n(&local.holderTid, __ATOMIC_ACQUIRE) != KvOsGetCurrentTid())
        return false;
    // The holder's handle is closed only by the holder itself.
    return SlotGone(local) || !local.handle;
}

KvResult DevSlotGetStatus(uint32_t slotId, uint8_t *response, uint32_t *ioRespLen)
{
    ProcessState &state = State();
    if (!ValidSlotId(slotId))
        return KV_ERR_DEV_BAD_SLOT;
    uint32_t index = slotId - 1;
    if (!state.table || !state.locals[index].handle || SlotGone(state.locals[index]))
        return KV_ERR_DEV_NO_DEVICE;
    TransportOps ops;
    KvResult rc = DevSlotGetOps(state.table->records[index].transportType, &ops);
    if (rc != 0)
        return rc;
    if (!ops.Status)
        return KV_ERR_DEV_PARAM;
    rc = kv::devslot::HoldDeviceForExchange(index);
    if (rc != 0)
        return rc;
    return ops.Status(state.locals[index].handle, response, ioRespLen);
}

KvResult DevSlotGetRecords(uint32_t slotId, DeviceSlotLocal **outLocal, DeviceSlotRecord **outShared)
{
    ProcessState &state = State();
    if (!ValidSlotId(slotId))
        return KV_ERR_DEV_BAD_SLOT;
    if (outLocal)
        *outLocal = &state.locals[slotId - 1];
    if (outShared)
        *outShared = state.table ? &state.table->records[slotId - 1] : nullptr;
    return 0;
}
