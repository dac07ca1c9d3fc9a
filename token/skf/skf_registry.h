// The SKF handle registry: seven tables of handle records, one per handle
// kind, under one recursive in-process list mutex. A handle is the kind in
// bits 24-31 over a random 24-bit identifier unique in its table.
#pragma once

#include "skf/skf_types.h"

#include <vector>

enum SkfHandleKind : uint32_t {
    kSkfDevice = 0,
    kSkfApplication = 1,
    kSkfContainer = 2,
    kSkfHash = 3,
    kSkfSessionKey = 4,
    kSkfMac = 5,
    kSkfAgreement = 6,
    kSkfKindCount = 7,
};

inline uint32_t SkfHandleKindOf(uint64_t handle) { return uint32_t(handle >> 24) & 0xFF; }

struct SkfDevRec {
    uint64_t handle;
    uint32_t slotId;
    uint64_t instanceId;
    // The slot-lock levels SKF_LockDev took through this handle and
    // SKF_UnlockDev has not given back, and the thread that holds them.
    uint64_t lockThread;
    uint32_t lockLevels;
};
struct SkfAppRec {
    uint64_t handle;
    uint64_t device;
    uint32_t slotId;
    char name[33];
    uint32_t slotApp;
};
struct SkfCntRec {
    uint64_t handle;
    uint64_t device;
    uint64_t application;
    uint32_t slotId;
    uint32_t slotApp;
    uint32_t slotCnt;
    // The name the container was opened or created by: the Slot handle
    // alone may come to name another container (SkfCheckCntForUse).
    char name[65];
};
struct SkfHashRec {
    uint64_t handle;
    uint64_t device;
    uint32_t slotHash;
    uint32_t slotId;
    uint32_t hashAlg;
    uint32_t zPending;
    uint8_t z[32];
    // Made with a public key: the data hashed starts with Z.
    uint32_t withZ;
};
struct SkfSKeyRec {
    uint64_t handle;
    uint64_t device;
    uint64_t application;
    uint64_t container;
    uint32_t slotId;
    uint32_t symmAlg;
    uint32_t cipherMode;
    uint32_t padding;
    uint32_t keyLen;
    uint8_t key[32];
    uint8_t partial[32];
    uint32_t partialLen;
    uint32_t hostCipher;
    uint64_t slotKey;
};
struct SkfMacRec {
    uint64_t handle;
    uint64_t sessionKey;
    uint64_t device;
    uint64_t application;
    uint64_t container;
    uint32_t slotId;
    uint64_t reserved[4];
    uint64_t slotKey;
};
struct SkfAgreementRec {
    uint64_t handle;
    uint64_t device;
    uint64_t application;
    uint64_t container;
    uint32_t slotId;
    uint32_t symmAlg;
    uint32_t cipherMode;
    uint64_t slotAgreement;
};

// Creates the seven tables and the list mutex; SkfRegistryClose frees every
// record (token objects are not touched) and the mutex.
KvResult SkfRegistryOpen(void);
void SkfRegistryClose(void);
bool SkfRegistryIsOpen(void);
// In a child after fork: the parent's records are left as they are, unused
// (a thread of the parent may have been changing them), and the child's
// registry is closed until its layer starts.
void SkfRegistryForgetInChild(void);

// Holds the list mutex for one list operation or cascade.
void SkfListLock(void);
void SkfListUnlock(void);

// Draws an identifier, writes the handle into the record's first field and
// stores a copy. record points to the kind's record type.
KvResult SkfRegisterHandle(uint32_t kind, void *record, uint64_t *handle);
// The slot id and device handle behind a handle; 0x0A000005 for a null
// handle, a kind above 6 or a handle not in its table, 0x0A00000C once the
// layer was torn down at its unload. Takes no slot lock.
KvResult SkfResolveHandle(uint64_t handle, uint32_t *slotId, uint64_t *device);
// The registry's own record of handle (use it under the slot lock of its slot).
KvResult SkfFindRecord(uint64_t handle, void **record);
// Removes one record (0xE0600008 when absent).
KvResult SkfDeleteRecord(uint64_t handle);

// The close cascades: every record made under the handle, then the handle.
KvResult SkfCloseDevRecords(uint64_t device);
KvResult SkfCloseAppRecords(uint64_t application);
KvResult SkfCloseCntRecords(uint64_t container);
// Removes every MAC record made from the session key.
KvResult SkfDeleteMacsOfKey(uint64_t sessionKey);
// Calls visit for every record of a kind, in no particular order, under the
// list mutex (visit must not send anything to the token).
void SkfForEachRecord(uint32_t kind, void (*visit)(const void *record, void *context), void *context);
// The number of records of a kind (tests and the benchmark).
uint32_t SkfRecordCount(uint32_t kind);

// Every open application of the slot with that exact name, through any
// device handle.
std::vector<uint64_t> SkfFindAppsByName(uint32_t slotId, const char *name);
// Every open container with that slot container handle.
std::vector<uint64_t> SkfFindCntsBySlotCnt(uint32_t slotCnt);

// The slot-lock levels of SKF_LockDev kept per device handle, so that no
// call gives back more than the calling thread holds on the token: one more
// for the calling thread, which now holds the slot; one fewer for
// SKF_UnlockDev, which also gives the slot id and whether the thread held a
// level on the token through this handle or another; and all the calling
// thread holds through the handle, taken away, for SKF_DisConnectDev. A
// level is not noted once the layer's tear-down has begun (false): the
// caller gives it back itself, as the tear-down cannot.
bool SkfNoteDevLock(uint64_t device);
KvResult SkfNoteDevUnlock(uint64_t device, uint32_t *slotId, bool *held);
uint32_t SkfTakeDevLockLevels(uint64_t device);
// Every level the calling thread holds through any device handle, taken
// away: the slot id once per level.
std::vector<uint32_t> SkfTakeThreadLockLevels(void);
// Every level the other threads hold through any device handle, taken away:
// one entry per thread and token.
struct SkfHeldLevels {
    uint32_t slotId;
    uint64_t thread;
    uint32_t levels;
};
std::vector<SkfHeldLevels> SkfTakeOtherThreadsLockLevels(void);
