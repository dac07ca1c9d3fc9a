// Process-wide state of the slot layer, shared by its source files.
#pragma once

#include "transport/devslot.h"

#include <sys/types.h>

namespace kv {
namespace devslot {

struct ProcessState {
    uint32_t productId;
    char text[64];
    uint32_t transportMask;
    VidPidList allow[kListCount];
    VidPidList deny[kListCount];
    BlkShareMemTag *tableMem;
    DeviceSlotTable *table;
    DeviceSlotLocal locals[KV_DEV_SLOT_COUNT];
    uint32_t initialised;
    pid_t startedPid; // the process whose start this state describes
    uint32_t newSlots[KV_DEV_SLOT_COUNT];
    uint32_t newSlotCount;
    // The transports' change count that the last complete refresh saw, and
    // whether a refresh must run anyway (one failed, or a slot's attach or
    // tear-down waits for a later one). Read and written with __atomic.
    uint64_t refreshedChanges;
    uint32_t refreshWanted;
    uint64_t refreshCount; // refreshes run, for the tests that count them
    // Set once the library ends (DevSlotEnding): the thread that tears it
    // down, and until when (steady milliseconds) it may wait for a slot.
    // Read with __atomic.
    uint64_t endingTid;
    uint64_t endingUntilMs;
    // The end was marked by the library's last stop (DevSlotStopEnds), which
    // DevSlotFinal ends. Read with __atomic.
    uint32_t endingByStop;
};

ProcessState &State();

inline bool ValidSlotId(uint32_t slotId) { return slotId >= 1 && slotId <= KV_DEV_SLOT_COUNT; }

// Whether a refresh found the slot's token gone while its handle was held.
inline bool SlotGone(const DeviceSlotLocal &local)
{
    return __atomic_load_n(&local.gone, __ATOMIC_ACQUIRE) != 0;
}

// Whether a refresh reported the slot new and its attach is not done yet.
inline bool SlotAttachPending(const DeviceSlotLocal &local)
{
    return __atomic_load_n(&local.attachPending, __ATOMIC_ACQUIRE) != 0;
}

// Whether the slot waits for a refresh to report it new again: its last
// attach could not take the slot lock.
inline bool SlotAttachWaiting(const DeviceSlotLocal &local)
{
    return SlotAttachPending(local) && __atomic_load_n(&local.attachTid, __ATOMIC_ACQUIRE) == 0;
}

// Whether the slot's tear-down waits for a refresh to report it removed
// again: the thread its removal was reported to could not take its lock.
inline bool SlotDetachWaiting(const DeviceSlotLocal &local)
{
    return __atomic_load_n(&local.detachWaiting, __ATOMIC_ACQUIRE) != 0;
}

// The device claim of a hold (devslot_hold.cpp). A DevSlotLock call that
// began at startTick with timeoutMs notes how long the hold's first exchange
// may wait for the claim.
void NoteHoldWait(DeviceSlotLocal &local, uint64_t startTick, uint32_t timeoutMs);
// Before an exchange on the slot: the holder claims the device for the rest
// of its hold, waiting while another program has it claimed (KV_ERR_TIMEOUT
// when the wait ends first, as for a busy slot lock). Another thread's
// exchange is refused (KV_ERR_DEV_OPEN, as another program's open would be)
// while the holder keeps the device claimed; otherwise it opens and closes
// the device around itself.
KvResult HoldDeviceForExchange(uint32_t index);
// The holder claims the device now, within the time its DevSlotLock calls
// allowed: KV_ERR_TIMEOUT when another program kept it that long, 0 otherwise
// (also for a token gone, whose next exchange answers that).
KvResult ClaimForHolder(uint32_t index);
// The hold ends: the device is given back.
void LetGoOfDevice(uint32_t index);
// The hold ends: whether it still has its named mutex to give back (it has
// not when it stepped aside and could not come back, DevSlotStepBack).
bool EndStepAside(DeviceSlotLocal &local);
// Takes the slot's named mutex for tid, which is through the slot's gate, in
// turns, so that the wait ends when the library ends: another thread then
// gives up (KV_ERR_TIMEOUT), and the thread that tears the library down waits
// only within its time and then holds the slot within this process alone,
// its token gone to it (devslot_ending.cpp).
KvResult WaitForOtherProcesses(DeviceSlotLocal &local, uint64_t tid, uint32_t timeoutMs);
// Once the library ends: the time left for the thread that tears it down.
uint32_t EndingTimeLeft(uint64_t tid, uint32_t timeoutMs);
// Once the library ends, a wait for another program stops: at once in
// another thread, when its time is up in the thread that tears it down; and
// so does the wait of a call whose interface stops (CallerStopped).
bool EndingStopsWait(uint64_t tid);
// Before each card command of the calling thread. Until the library ends
// it notes that the change of the thread's hold (its call) has begun on the
// card; once it ends, it refuses the command of another thread than the one
// that tears the library down, unless that thread's change began before: a
// change under way goes on to its end, no change begins.
bool EndingRefusesExchange();
// After each card command: once the library ends, a command that got no
// answer from the token (a transport failure) ends the call's change, which
// can no longer be completed: its next command is refused.
void NoteExchangeResult(KvResult rc);
// The calling thread took the first level of a slot, or gave its last back.
void NoteHoldTaken();
void NoteHoldGiven();
// A gate made after the library began to end learns it at once.
void EndGateIfEnding(SlotGate *gate);
// Whether the library itself ends or stops, for every thread (not only the
// caller's interface, as DevSlotLibraryEnding also answers).
bool LibraryItselfEnding();
// Whether the calling thread's call belongs to an interface that may stop
// on its own (DevSlotSetCallerStop), and whether it stops now: its waits
// for a slot then look at it in turns and give up.
bool CallerMayStop();
bool CallerStopped();
// DevSlotFinal: an end the library's last stop marked is over with it.
void StopEndOver();

// This process's share of a slot (devslot_share.cpp): held while the slot's
// transport handle is open. The callers hold the table lock.
KvResult TakeSlotShare(uint32_t index);
void DropSlotShare(uint32_t index);
// Drops the share and clears the record's in-use and open flags unless a
// live process other than this one still has the slot open.
void LetGoOfRecordLocked(uint32_t index);

} // namespace devslot
} // namespace kv
