// The slot layer above the transports: the table of attached tokens shared by
// every process of the product, the per-process slot records, slot properties
// and locks, and the exchange of command APDUs on a slot.
#pragma once

#include "kv_build_settings.h"
#include "transport/kvtransport.h"

#include <stddef.h>
#include <stdint.h>

#define KV_DEV_SLOT_COUNT 32u
#define KV_DEV_NAME_SIZE 4096u

#define KV_ERR_DEV_BAD_SLOT 0xE0601002u
#define KV_ERR_DEV_NO_MEMORY 0xE0601003u
#define KV_ERR_DEV_REFUSED 0xE0601005u

// Card status words the exchange reacts to, as results.
#define KV_ERR_DEV_TOKEN_GONE 0xE0616FF2u
#define KV_ERR_DEV_RETRY_ONCE 0xE0616FFAu
#define KV_ERR_DEV_SESSION_LOST 0xE0616FFFu

// Transport types without operations: the test id and "every device".
#define KV_TRANSPORT_TEST_ONLY 128u
#define KV_TRANSPORT_ANY 256u

// Record flags.
#define KV_SLOT_IN_USE 0x1u
#define KV_SLOT_OPEN 0x2u
#define KV_SLOT_CHAINING 0x4u

// Slot states.
#define KV_SLOT_STATE_PRESENT 1u
#define KV_SLOT_STATE_ABSENT 8u

// Slot properties.
enum DevSlotPropId : uint32_t {
    kSlotPropName = 3,
    kSlotPropFlags = 4,
    kSlotPropVidPid = 5,
    kSlotPropChaining = 6,
    kSlotPropTokenType = 7,
    kSlotPropBufferFirst = 256,
    kSlotPropBufferLast = 263,
};

// Transmit modes.
enum : uint32_t {
    kTransmitPlain = 0,
    kTransmitPlainSession = 1,
    kTransmitSecureRsa = 2,
    kTransmitSecureRsaLong = 3,
    kTransmitSecureSm2 = 4,
};

// Upper bound of 6AA6 and 61xx answers one exchange follows, so a token that
// keeps announcing more data cannot hold the caller for ever.
#define KV_APDU_MAX_ROUNDS 64u

// One record of the shared table; the layout is read by every process.
struct DeviceSlotRecord {
    uint32_t transportType;
    uint32_t flags;
    char name[KV_DEV_NAME_SIZE];
    char description[KV_DEV_NAME_SIZE];
    uint32_t vidPid;
};
static_assert(offsetof(DeviceSlotRecord, transportType) == 0, "record layout");
static_assert(offsetof(DeviceSlotRecord, flags) == 4, "record layout");
static_assert(offsetof(DeviceSlotRecord, name) == 8, "record layout");
static_assert(offsetof(DeviceSlotRecord, description) == 4104, "record layout");
static_assert(offsetof(DeviceSlotRecord, vidPid) == 8200, "record layout");
static_assert(sizeof(DeviceSlotRecord) == 8204, "record layout");

struct DeviceSlotTable {
    DeviceSlotRecord records[KV_DEV_SLOT_COUNT];
};
static_assert(sizeof(DeviceSlotTable) == 262528, "table layout");

// A record's flags are changed by several processes, some without the table
// lock: every change is one atomic OR or AND, so none undoes another.
inline uint32_t SlotFlags(const DeviceSlotRecord &record)
{
    return __atomic_load_n(&record.flags, __ATOMIC_ACQUIRE);
}
inline void SlotFlagsSet(DeviceSlotRecord &record, uint32_t bits)
{
    __atomic_fetch_or(&record.flags, bits, __ATOMIC_ACQ_REL);
}
inline void SlotFlagsClear(DeviceSlotRecord &record, uint32_t bits)
{
    __atomic_fetch_and(&record.flags, ~bits, __ATOMIC_ACQ_REL);
}

struct BlkMutexTag;
class SlotGate;

#define KV_SLOT_SESSION_UP 0x1u

struct DeviceSlotSession {
    uint32_t sessionId;
    uint8_t sessionKey[16];
    uint32_t flags;
};

#define KV_SLOT_BUFFER_COUNT 8u

// What one process keeps for a slot.
struct DeviceSlotLocal {
    uint32_t slotId;
    uint32_t tokenType;
    void *handle;
    BlkMutexTag *mutex;
    // Held by this process's holder of the slot lock: the handle is closed
    // only by a thread that holds it, so no thread of the process closes
    // the handle under another one that sends through it.
    BlkMutexTag *handleLock;
    // How deep the holder of the handle lock has taken the slot lock.
    uint32_t handleDepth;
    // The lowest level of the hold that its program took as a lock of its
    // own (DevSlotKeepForProgram); 0: none. From it up the hold never steps
    // aside. Used by the holder only.
    uint32_t programDepth;
    // Which thread of this process holds the slot lock: the others wait
    // here (devslot_gate.h).
    SlotGate *gate;
    // The thread of this process that holds the slot lock (0: none). Read
    // with __atomic.
    uint64_t holderTid;
    // Set when a refresh found the token gone while a thread of this process
    // held the slot: the slot is reported removed and refuses new commands;
    // its handle is closed when the holder lets go. Read with __atomic.
    uint32_t gone;
    // Set by the refresh that reports the slot removed, cleared by
    // DevSlotDetachDone: until then the enumeration gives the slot to no
    // device, so no token is attached in it before the old one's context is
    // torn down. Changed under the table lock with __atomic, read under it
    // or with __atomic (DevSlotRemovalTaken).
    uint32_t detachPending;
    // Set with detachPending when the thread the removal was reported to
    // could not take the slot lock (DevSlotDetachLater): the slot refuses
    // every lock, and the next refresh that takes a removed list reports it
    // removed again, to its own thread. Read with __atomic.
    uint32_t detachWaiting;
    // Set by the refresh that reports the slot new, cleared by
    // DevSlotAttachDone: until then only the thread of that refresh
    // (attachTid) may lock the slot, lists and states leave it out, and no
    // refresh checks it or gives it to a device. Read with __atomic.
    // attachTid 0 with the mark set: its attach could not take the slot lock
    // yet (DevSlotAttachLater); the next refresh that finds the token still
    // there reports it new again, to its own thread.
    uint32_t attachPending;
    uint64_t attachTid;
    // Set when the refresh reported the slot new again, after an attach that
    // could not take the slot lock: its attacher has waited for the holder
    // once already. Read with __atomic.
    uint32_t attachAgain;
    // This process's share of the slot while its handle is open: the
    // record's in-use flags are cleared only when no live process holds one.
    BlkMutexTag *share;
    // Whether the holder keeps the token's device claimed (devslot_hold.cpp):
    // from the first exchange of its hold until the hold ends, so that no
    // other program's command falls inside it. Read with __atomic.
    uint32_t deviceHeld;
    // Which claim of this process it is, counted from 1 (0 before the
    // first): what a holder learnt of the card holds while it is unchanged.
    uint32_t claimNumber;
    // Until when (KvOsGetTickCount64; UINT64_MAX: no limit) the first
    // exchange of the hold waits for another program's claim to end: what
    // the holder's last DevSlotLock call allowed. Used by the holder only.
    uint64_t holdWaitUntil;
    // While the holder waits for a person (DevSlotStepAside) and after a
    // step back that failed: what refuses the hold's exchanges (0: none),
    // and whether the hold gave its named mutex back and has not taken it
    // again. Used by the holder only.
    KvResult awayRefusal;
    uint32_t mutexLetGo;
    DeviceSlotSession session;
    uint8_t *buffers[KV_SLOT_BUFFER_COUNT];
    uint32_t bufferSizes[KV_SLOT_BUFFER_COUNT];
    uint32_t attached;
};

// Token type of an id vendor << 16 | product.
uint32_t DevClassify(uint32_t vidPid);
// Whether the filter of DevSlotInit accepts the id on the transport type.
KvResult DevVidPidAllowed(uint32_t transportType, uint32_t vidPid);

KvResult DevSlotInit(const DeviceFilterBlock *filter);
KvResult DevSlotFinal(void);
KvResult DevSlotEnumerate(uint32_t *outSlotIds, uint32_t *ioCount);
KvResult DevSlotOnDevice(const char *interfaceName, const char *description, uint32_t vidPid,
                         uint32_t transportType);
KvResult DevSlotOpen(uint32_t slotId, uint32_t tokenType);
KvResult DevSlotClose(uint32_t slotId);
KvResult DevSlotGetState(uint32_t slotId, uint32_t *outState);
// outIds must hold KV_DEV_SLOT_COUNT entries.
KvResult DevSlotList(uint32_t flag, uint32_t *outIds, uint32_t *outCount);
// A slot whose token is gone is reported removed at once. If a thread of
// this process holds it, its handle is closed when that thread lets go of
// the slot (DevSlotUnlock) or by a later refresh; until then the record stays
// taken and the slot answers KV_ERR_DEV_NO_DEVICE. Every slot reported
// removed stays out of the enumeration until DevSlotDetachDone; every slot
// reported new belongs to the calling thread until DevSlotAttachDone.
KvResult DevSlotRefresh(uint32_t *outRemoved, uint32_t *ioRemovedCount, uint32_t *outNew,
                        uint32_t *ioNewCount);
// Whether a refresh may find something new: a token interface arrived or
// left since the last complete refresh (the pending hot-plug events are
// applied first), or a refresh failed or left a slot's attach or tear-down
// to a later one. Cheap: no device is listed.
bool DevSlotRefreshDue(void);
// Whether a refresh reported the slot's token removed and its tear-down is
// not done yet (DevSlotDetachDone). Set before that refresh counts the
// hot-plug events as seen, so a caller that finds no refresh due (read
// first) finds a removal it took in here. Cheap, without a lock.
bool DevSlotRemovalTaken(uint32_t slotId);
// Refreshes run in this process so far.
uint64_t DevSlotRefreshCount(void);
// The caller has torn down what it kept for a slot the refresh reported
// removed: a later enumeration may give the slot to a device again.
KvResult DevSlotDetachDone(uint32_t slotId);
// The caller could not take the lock of a slot the refresh reported removed
// (another thread or process holds it): the slot stays out of every
// enumeration, list and lock, and a later refresh of any thread reports it
// removed again; its removal is the tear-down's to deliver.
KvResult DevSlotDetachLater(uint32_t slotId);
// The caller tears down, now, a slot whose tear-down waited (library
// shut-down): its lock is no longer refused. KV_ERR_DEV_NO_DEVICE when the
// slot's tear-down did not wait.
KvResult DevSlotDetachResume(uint32_t slotId);
// The caller has attached, or failed to attach, a slot the refresh reported
// new: other threads may lock it and a later refresh checks it again.
KvResult DevSlotAttachDone(uint32_t slotId);
// The caller could not take the lock of a slot the refresh reported new
// (another process holds it): the slot stays open, so the record stays in
// use for the other processes, and out of every list and lock of this one; a
// later refresh of any thread reports it new again while the token is there.
KvResult DevSlotAttachLater(uint32_t slotId);
// Whether the refresh that reported the slot new reported it again, after an
// attach of it that could not take its lock (DevSlotAttachLater).
bool DevSlotAttachAgain(uint32_t slotId);
// Whether the slot's attach waits for a later refresh (DevSlotAttachLater).
// Cheap, without a lock.
bool DevSlotAttachWaits(uint32_t slotId);
// The calling thread attaches, now, a slot whose attach waits for a later
// refresh, as a refresh that reported it new again would have it do: until
// DevSlotAttachDone or DevSlotAttachLater the slot is its own.
// KV_ERR_DEV_NO_DEVICE when the slot's attach does not wait (any more).
KvResult DevSlotAttachTake(uint32_t slotId);
// Whether the calling thread holds the lock of any slot of this process.
bool DevSlotHoldsAny(void);
KvResult DevSlotGetProp(uint32_t slotId, uint32_t propId, void *out, uint32_t *ioSize);
KvResult DevSlotSetProp(uint32_t slotId, uint32_t propId, const void *data, uint32_t size);
// The slot lock, recursive per thread: another thread of this process is
// waited for at the slot's gate, another process in the named mutex. A
// time-out, or a slot whose holder forsook it, gives KV_ERR_TIMEOUT; an
// unlock by a thread that does not hold the slot KV_ERR_NOT_OWNER. Programs
// that share no IPC folder are kept out by the device itself, claimed until
// the last level is given back: a lock with a time-out claims it before it
// answers (KV_ERR_TIMEOUT, holding nothing, when another program keeps it
// for the whole time), a lock without one at its first exchange. The parts
// of a hold are taken in this order: the gate, the named mutex, the handle
// lock, the claim (the library's order of locks is written in kvslot.h).
KvResult DevSlotLock(uint32_t slotId, uint32_t timeoutMs);
KvResult DevSlotUnlock(uint32_t slotId);
// The library is being torn down while thread tid of this process holds the
// slot with levels it will never give back (they were taken for a caller
// that is gone): once that thread is no deeper than levels, the slot refuses
// every lock (KV_ERR_TIMEOUT), waiting ones included, and only the
// tear-down takes it (DevSlotAdopt). KV_ERR_DEV_NO_DEVICE when tid does not
// hold the slot.
KvResult DevSlotForsake(uint32_t slotId, uint64_t tid, uint32_t levels);
// The library is being unloaded or the process exits, and the calling
// thread tears it down: from now on no other thread of this process waits for
// a slot (one waiting for another thread or another process gives up with
// KV_ERR_TIMEOUT and holds nothing), and the calling thread waits for the
// holders of its slots for a short time only: a slot another process still
// holds then is its own within this process, its token gone to it, so that
// it is torn down without a card command.
void DevSlotEnding(void);
// The last user of the library stops it (on; the device layer's start and
// final turn it off): as while it ends, a card command that timed out is not tried again
// and a dialog wait stops, so that the stop waits for no token that stopped
// answering beyond the card read under way.
void DevSlotStopping(int on);
// The calls of the calling thread are, until it is set back (NULL), an
// interface's whose own stop may come while another interface keeps the
// library started (PKCS#11's C_Finalize beside SKF). Once stopped() answers
// true, this thread's calls end as at the library's end: a card read that
// timed out is not repeated, a dialog wait stops, and a wait for a slot
// (another thread's hold, another program's, the device claim) gives up;
// the other threads' calls go on.
typedef bool (*PFN_DevSlotStopped)(void);
void DevSlotSetCallerStop(PFN_DevSlotStopped stopped);
// The calls of the calling thread are, until it is set back (NULL), an
// interface's that keeps a lock of its own over their card commands
// (PKCS#11's global mutex). A wait of the thread for another program's hold
// of a slot it holds (the device claim of its hold's first exchange, and
// after a dialog its step back) is told to it, wait(slotId, 1) before and
// wait(slotId, 0) after, so that it lets that lock go meanwhile and takes
// it again: its program's other calls go on.
typedef void (*PFN_DevSlotOtherProgramWait)(uint32_t slotId, int begins);
void DevSlotSetOtherProgramWait(PFN_DevSlotOtherProgramWait wait);
// The library's last stop, on the calling thread, ends the library for the
// other threads as DevSlotEnding does: none waits for a slot any more and
// none begins a change. The calling thread's own waits for the holders of
// its slots have their short time from DevSlotStopTearsDown on, once the
// calls under way have ended; DevSlotFinal ends it all, so a later start
// runs as any other.
void DevSlotStopEnds(void);
void DevSlotStopTearsDown(void);

// Whether a thread of this process has a change under way that the
// library's end lets go on (it sent a card command before the end): the end
// waits for it, bounded by its card commands' own time-outs.
bool DevSlotChangesUnderWay(void);
// Whether the library of this process has begun to end (DevSlotEnding ran)
// or to stop (DevSlotStopping), or the interface of the calling thread's
// call stops (DevSlotSetCallerStop): a thread that waits for a person (a PIN
// dialog) stops waiting, a transfer that timed out is not repeated.
bool DevSlotLibraryEnding(void);
// The calling thread, which tears the library down, holds a forsaken slot
// from now on, after a call of its holder still in progress has ended; the
// slot's locks go with DevSlotFinal. KV_ERR_DEV_NO_DEVICE when the slot was
// not forsaken.
KvResult DevSlotAdopt(uint32_t slotId);
// Whether the token of a slot the calling thread holds is gone: a refresh
// found it gone, or its handle is closed.
bool DevSlotHeldTokenGone(uint32_t slotId);
// Whether the calling thread holds the slot and its hold has claimed the
// device (with its first exchange): until this hold ends no other program's
// hold runs, so whatever another hold began and left unfinished was given up.
bool DevSlotHoldClaimed(uint32_t slotId);
// The number of that claim, while the calling thread's hold has the device
// claimed; 0 otherwise. Whatever the holder read from the card under one
// number is the card's until the number changes: between two claims any
// program may have changed the card.
uint32_t DevSlotClaimNumber(uint32_t slotId);
// The slots whose lock the calling thread holds: bit slotId - 1.
uint32_t DevSlotHeldMask(void);
// The level of the slot the calling thread took last is a lock its program
// took itself (SKF_LockDev, the Slot API's SlotLock): from that level up the
// hold keeps every other program off the token until the level is given
// back, also while the thread waits for a person (it never steps aside).
// KV_ERR_NOT_OWNER when the thread does not hold the slot.
KvResult DevSlotKeepForProgram(uint32_t slotId);
// Whether the calling thread holds the slot with a level its program took.
bool DevSlotKeptForProgram(uint32_t slotId);
// The calling thread, which holds the slot, is about to wait for a person at
// the host (a dialog): its hold lets go of what keeps every other program off
// the token, the device claim and the named slot mutex, so that their starts
// and calls go on meanwhile (other threads of this process still wait at the
// slot's gate). The hold sends nothing until it steps back. False when there
// is nothing to let go of: the thread does not hold the slot, it stepped
// aside already, its program holds the slot as a lock of its own
// (DevSlotKeepForProgram), or the library ends (the wait for the person
// ends at once).
bool DevSlotStepAside(uint32_t slotId);
// The person answered at answeredTick (KvOsGetTickCount64): the hold takes
// the named mutex again and claims the device, waiting for another program's
// hold until KV_DEV_STEP_BACK_MS after the answer (KV_ERR_TIMEOUT then,
// having sent nothing), and checks that the token it held is still there,
// the same device (KV_ERR_DEV_NO_DEVICE when it was pulled or another took
// its place). After a failure the hold sends nothing until it ends. A hold
// that did not step aside (its program's lock) claims the device within the
// same bound if its lock had not claimed it yet: KV_ERR_TIMEOUT then, and
// its next exchange waits as its lock would.
KvResult DevSlotStepBack(uint32_t slotId, uint64_t answeredTick);
// KV_DEV_STEP_BACK_MS (the build's setting): how long, after a person
// answered, a call waits for another program to let go of the token. A card
// command ends within 60 s (the longest, of a type-2 mass-storage token); a
// program that holds the token longer, under a lock of its own, is not
// waited for beyond that.
// *ioRespLen: room of the response on entry, answer length on return.
KvResult DevSlotGetStatus(uint32_t slotId, uint8_t *response, uint32_t *ioRespLen);
KvResult DevSlotGetRecords(uint32_t slotId, DeviceSlotLocal **outLocal, DeviceSlotRecord **outShared);

// The operation table of a transport type; tests put a provider of made-up
// transports in place of the USB ones (NULL restores them).
typedef KvResult (*PFN_DevOpsProvider)(uint32_t transportType, TransportOps *ops);
void DevSlotSetOpsProvider(PFN_DevOpsProvider provider);
KvResult DevSlotGetOps(uint32_t transportType, TransportOps *ops);

// The APDU sender of one plain exchange.
struct ApduSenderContext {
    KvResult (*transmit)(void *handle, uint32_t mode, const uint8_t *command, uint32_t commandLen,
                         uint8_t *response, uint32_t *ioRespLen);
    uint32_t chaining;
    void *handle;
    uint32_t transportMode;
};

// Sends a command with ENVELOPE chaining, 6AA6 repetition and 61xx fetching.
// *ioRespLen holds the room of the response on entry and the collected length
// on return; response and ioRespLen may both be NULL to drop the data.
KvResult DevApduSend(const ApduSenderContext *ctx, const uint8_t *command, uint32_t commandLen,
                     uint8_t *response, uint32_t *ioRespLen);

// Sends a command on a slot by transmit mode, repeating it once on 6FFA,
// 6FFB and 6FFF. *ioRespLen: room on entry, total answer length on return.
// The first exchange of a hold claims the device for the rest of the hold;
// while another program has it claimed it waits as long as the hold's
// DevSlotLock call allowed, then gives KV_ERR_TIMEOUT (DevSlotGetStatus too).
KvResult DevSlotTransmit(uint32_t slotId, uint32_t mode, const uint8_t *command, uint32_t commandLen,
                         uint8_t *response, uint32_t *ioRespLen);

// The holder's own login, which another program may have ended on the card
// between two holds (its logout, a wrong PIN, its application closed): when a
// command answers 6982 (security status not satisfied), DevSlotTransmit calls
// the keeper once, on the holder's thread with the slot held, and sends the
// command again when it answers 0 (it verified the card again). The keeper
// sends its own commands through DevSlotTransmit; those are not kept again.
typedef KvResult (*PFN_DevSlotLoginKeeper)(uint32_t slotId);
void DevSlotSetLoginKeeper(PFN_DevSlotLoginKeeper keeper);
