// The token's device claimed for a whole hold of the slot lock. The slot's
// named mutex keeps out only the programs that share this product's IPC
// folder; the USB claim keeps out every other program too (another copy of
// the library in a sandbox or container, any other smart-card tool), as the
// system grants it to one handle at a time. A lock with a time-out claims
// the device before it answers, so that it answers within that time; a lock
// without one claims it at its first exchange, which waits as long as the
// lock would have, so that a call answered from what the process keeps
// claims nothing. The claim is given back when the hold ends; the transport's
// Close, and the system when the process ends, give it back as well.
//
// A hold whose thread waits for a person at the host (a PIN dialog) steps
// aside: it gives back the claim and the named mutex, so that no program
// waits for that person, and takes them again once the person answered,
// within a bound, checking that the token is still the one it held. A hold
// its program took as a lock of its own stays: that program's calls before
// the dialog and after it hold together.
//
// A wait for another program is told to the interface of the thread's call
// (DevSlotSetOtherProgramWait), which lets a lock of its own go meanwhile.
#include "transport/devslot_gate.h"
#include "transport/devslot_state.h"

#include <stdint.h>

namespace kv {
namespace devslot {

namespace {

// Another program's claim shows only as a refused claim, so the wait tries
// again, soon and then often: a program that holds the token call after call
// lets go only between two calls, and a try must fall into that gap.
constexpr uint32_t kFirstRetryMs = 1;
constexpr uint32_t kLongestRetryMs = 2;

constexpr uint64_t kNoLimit = UINT64_MAX;

// The interface of the calling thread's call, told of its waits for other
// programs.
thread_local PFN_DevSlotOtherProgramWait ts_otherProgramWait = nullptr;

// A wait for another program's hold of a slot, told to the interface once
// it begins and again at its end (the end of the scope).
class OtherProgramWait {
public:
    explicit OtherProgramWait(uint32_t slotId) : slotId_(slotId) {}
    ~OtherProgramWait()
    {
        if (told_)
            told_(slotId_, 0);
    }
    OtherProgramWait(const OtherProgramWait &) = delete;
    OtherProgramWait &operator=(const OtherProgramWait &) = delete;
    void Begins()
    {
        if (told_ || !ts_otherProgramWait)
            return;
        told_ = ts_otherProgramWait;
        told_(slotId_, 1);
    }

private:
    uint32_t slotId_;
    PFN_DevSlotOtherProgramWait told_ = nullptr;
};

bool Held(const DeviceSlotLocal &local) { return __atomic_load_n(&local.deviceHeld, __ATOMIC_ACQUIRE) != 0; }

bool HeldByCaller(const DeviceSlotLocal &local)
{
    return __atomic_load_n(&local.holderTid, __ATOMIC_ACQUIRE) == KvOsGetCurrentTid();
}

// A caller whose slot is being forsaken or whose library ends meanwhile
// stops waiting for other programs: its call is to end.
bool WaitEnds(const DeviceSlotLocal &local, uint64_t now, uint64_t untilTick)
{
    return now >= untilTick || (local.gate && local.gate->ForsakeAsked()) ||
           EndingStopsWait(KvOsGetCurrentTid());
}

// The holder claims the device unless it has it, waiting while another
// program has it claimed until untilTick (kNoLimit: no limit).
KvResult ClaimUntil(uint32_t index, uint64_t untilTick)
{
    ProcessState &state = State();
    DeviceSlotLocal &local = state.locals[index];
    if (Held(local) || !state.table)
        return 0;
    TransportOps ops;
    if (DevSlotGetOps(state.table->records[index].transportType, &ops) != 0 || !ops.Hold)
        return 0; // a transport without holds opens the device around each exchange
    OtherProgramWait wait(index + 1);
    for (uint32_t retryMs = kFirstRetryMs;; retryMs = kLongestRetryMs) {
        const KvResult rc = ops.Hold(local.handle);
        if (rc == 0) {
            local.claimNumber = local.claimNumber + 1 != 0 ? local.claimNumber + 1 : 1;
            __atomic_store_n(&local.deviceHeld, 1u, __ATOMIC_RELEASE);
            return 0;
        }
        if (rc != KV_ERR_DEV_CLAIMED)
            return rc;
        const uint64_t now = KvOsGetTickCount64();
        if (WaitEnds(local, now, untilTick))
            return KV_ERR_TIMEOUT;
        wait.Begins();
        const uint64_t left = untilTick - now;
        KvOsSleep(left < retryMs ? uint32_t(left) : retryMs);
    }
}

// What is left of the time until untilTick, for a wait in the named mutex.
uint32_t TimeLeft(uint64_t untilTick)
{
    const uint64_t now = KvOsGetTickCount64();
    return now >= untilTick ? 0 : uint32_t(untilTick - now);
}

} // namespace

void NoteHoldWait(DeviceSlotLocal &local, uint64_t startTick, uint32_t timeoutMs)
{
    local.holdWaitUntil = timeoutMs == KV_WAIT_INFINITE ? kNoLimit : startTick + timeoutMs;
}

KvResult HoldDeviceForExchange(uint32_t index)
{
    if (EndingRefusesExchange())
        return KV_ERR_TIMEOUT;
    DeviceSlotLocal &local = State().locals[index];
    if (!HeldByCaller(local))
        return Held(local) ? KV_ERR_DEV_OPEN : 0;
    // A hold that stepped aside sends nothing until it is back.
    if (local.awayRefusal != 0)
        return local.awayRefusal;
    return ClaimUntil(index, local.holdWaitUntil);
}

KvResult ClaimForHolder(uint32_t index)
{
    const DeviceSlotLocal &local = State().locals[index];
    // A token already gone has nothing to claim: its next call answers that;
    // so does the next exchange of a hold that could not step back.
    if (!local.handle || SlotGone(local) || local.awayRefusal != 0)
        return 0;
    const KvResult rc = HoldDeviceForExchange(index);
    // Any other failure of the device (pulled meanwhile) is the next
    // exchange's to report.
    return rc == KV_ERR_TIMEOUT ? rc : 0;
}

void LetGoOfDevice(uint32_t index)
{
    ProcessState &state = State();
    DeviceSlotLocal &local = state.locals[index];
    if (!Held(local))
        return;
    TransportOps ops;
    if (local.handle && state.table && DevSlotGetOps(state.table->records[index].transportType, &ops) == 0 &&
        ops.LetGo)
        ops.LetGo(local.handle);
    __atomic_store_n(&local.deviceHeld, 0u, __ATOMIC_RELEASE);
}

bool EndStepAside(DeviceSlotLocal &local)
{
    const bool mutexHeld = local.mutexLetGo == 0;
    local.awayRefusal = 0;
    local.mutexLetGo = 0;
    return mutexHeld;
}

} // namespace devslot
} // namespace kv

void DevSlotSetOtherProgramWait(PFN_DevSlotOtherProgramWait wait) { kv::devslot::ts_otherProgramWait = wait; }

uint32_t DevSlotHeldMask(void)
{
    using namespace kv::devslot;
    uint32_t mask = 0;
    for (uint32_t i = 0; i < KV_DEV_SLOT_COUNT; ++i)
        if (HeldByCaller(State().locals[i]))
            mask |= 1u << i;
    return mask;
}

KvResult DevSlotKeepForProgram(uint32_t slotId)
{
    using namespace kv::devslot;
    if (!ValidSlotId(slotId))
        return KV_ERR_DEV_BAD_SLOT;
    DeviceSlotLocal &local = State().locals[slotId - 1];
    if (!HeldByCaller(local) || local.handleDepth == 0)
        return KV_ERR_NOT_OWNER;
    // Levels are given back newest first: the lowest one the program took
    // is the last of its own to go.
    if (local.programDepth == 0 || local.handleDepth < local.programDepth)
        local.programDepth = local.handleDepth;
    return 0;
}

bool DevSlotKeptForProgram(uint32_t slotId)
{
    using namespace kv::devslot;
    if (!ValidSlotId(slotId))
        return false;
    const DeviceSlotLocal &local = State().locals[slotId - 1];
    return HeldByCaller(local) && local.programDepth != 0;
}

bool DevSlotStepAside(uint32_t slotId)
{
    using namespace kv::devslot;
    if (!ValidSlotId(slotId) || DevSlotLibraryEnding())
        return false;
    DeviceSlotLocal &local = State().locals[slotId - 1];
    if (!HeldByCaller(local) || !local.mutex || local.awayRefusal != 0 || local.programDepth != 0)
        return false;
    LetGoOfDevice(slotId - 1);
    // A hold that is not the named mutex's (the tear-down's own, of a token
    // gone to it) has none to give back.
    local.mutexLetGo = KvMutexRelease(local.mutex) == 0 ? 1u : 0u;
    local.awayRefusal = KV_ERR_TIMEOUT;
    return true;
}

KvResult DevSlotStepBack(uint32_t slotId, uint64_t answeredTick)
{
    using namespace kv::devslot;
    if (!ValidSlotId(slotId))
        return KV_ERR_DEV_BAD_SLOT;
    ProcessState &state = State();
    DeviceSlotLocal &local = state.locals[slotId - 1];
    if (!HeldByCaller(local))
        return KV_ERR_NOT_OWNER;
    // Every wait from the answer on ends at the same time, whatever the call
    // takes next: what is claimed here is not waited for again.
    const uint64_t until = answeredTick + KV_DEV_STEP_BACK_MS;
    if (local.awayRefusal == 0) {
        // Kept through the dialog: a lock without a time-out that sent
        // nothing before it has not claimed the device yet.
        if (local.programDepth == 0 || !local.handle || SlotGone(local))
            return 0;
        const KvResult rc = ClaimUntil(slotId - 1, until);
        return rc == KV_ERR_TIMEOUT ? rc : 0;
    }
    if (local.mutexLetGo) {
        OtherProgramWait wait(slotId);
        wait.Begins();
        const KvResult rc = WaitForOtherProcesses(local, KvOsGetCurrentTid(), TimeLeft(until));
        if (rc != 0) {
            local.awayRefusal = rc;
            return rc;
        }
        local.mutexLetGo = 0;
    }
    // The handle stays the device it was opened on: a token pulled meanwhile,
    // or plugged again, or another in its place, is another device.
    TransportOps ops;
    const bool present = local.handle && !SlotGone(local) && state.table &&
                         DevSlotGetOps(state.table->records[slotId - 1].transportType, &ops) == 0 &&
                         (!ops.CheckPresent || ops.CheckPresent(local.handle) == 0);
    if (!present) {
        local.awayRefusal = KV_ERR_DEV_NO_DEVICE;
        return KV_ERR_DEV_NO_DEVICE;
    }
    // Any other failure of the device (pulled meanwhile) is the next
    // exchange's to report.
    if (ClaimUntil(slotId - 1, until) == KV_ERR_TIMEOUT) {
        local.awayRefusal = KV_ERR_TIMEOUT;
        return KV_ERR_TIMEOUT;
    }
    local.holdWaitUntil = until;
    local.awayRefusal = 0;
    return 0;
}

bool DevSlotHoldClaimed(uint32_t slotId) { return DevSlotClaimNumber(slotId) != 0; }

uint32_t DevSlotClaimNumber(uint32_t slotId)
{
    using namespace kv::devslot;
    if (!ValidSlotId(slotId))
        return 0;
    const DeviceSlotLocal &local = State().locals[slotId - 1];
    return HeldByCaller(local) && Held(local) ? local.claimNumber : 0;
}
