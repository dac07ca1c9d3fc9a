// The call frame every SKF function shares: the layer's start and stop, the
// slot lock a call holds, the checks of the handle it is given and the
// common exit that releases the lock and turns the system's status codes into
// SAR codes.
#pragma once

#include "skf/skf_types.h"

#define KV_SAR_OK 0u
#define KV_SAR_FAIL 0x0A000001u
#define KV_SAR_INVALID_HANDLE 0x0A000005u
#define KV_SAR_NAME_LEN 0x0A000009u
#define KV_SAR_NOT_INITIALIZED 0x0A00000Cu
#define KV_SAR_TIMEOUT 0x0A00000Fu
#define KV_SAR_NOT_EVENT 0x0A000022u
#define KV_SAR_DEVICE_REMOVED 0x0A000023u
#define KV_SAR_PIN_INCORRECT 0x0A000024u
#define KV_SAR_PIN_LOCKED 0x0A000025u
#define KV_SAR_NO_SUCH_DEVICE 0x0A10000Du

// No time limit for a slot lock.
#define KV_SKF_WAIT_FOREVER 0xFFFFFFFFu

// Releases the slot lock recorded in *callLock (if any; callLock may be NULL),
// then maps status: 0 and SAR codes pass, system codes go through the table.
ULONG SkfExit(const char *operationName, KvResult status, uint32_t *callLock);
// The mapping alone.
ULONG SkfMapStatus(KvResult status);

// The slot lock of one call: 0, or slot id << 24 | 1 while the call holds
// that slot. A call locks its slot once, however many handles it resolves.
KvResult SkfSlotLock(uint32_t slotId, uint32_t timeoutMs, uint32_t *callLock);
KvResult SkfSlotUnlock(uint32_t *callLock);

// Resolves a handle, locks its slot, and returns the list's record. With
// checkDevice the device behind the handle must still be the token that was
// connected (same slot, same instance id), else KV_SAR_DEVICE_REMOVED. A slot
// whose token was pulled and has not come back cannot be locked: that answers
// KV_SAR_DEVICE_REMOVED with or without checkDevice, and the closes then drop
// the records on the host alone. A pull that hot-plug events announced since
// the last rescan is taken in once the slot is held: with checkDevice that
// answers KV_SAR_DEVICE_REMOVED too.
KvResult SkfCheckHandle(uint64_t handle, bool checkDevice, void **record, uint32_t *callLock);
// The same for a device handle, with the lock time-out of the caller.
KvResult SkfCheckDevHandle(uint64_t device, bool checkDevice, uint32_t timeoutMs, struct SkfDevRec **record,
                           uint32_t *callLock);
// The slot's current 8-byte instance id (drawn when its token attached).
KvResult SkfReadInstanceId(uint32_t slotId, uint64_t *id);

// Starts the layer once (the five entry functions call it); SkfLibFinal, at the
// library's end, tears it down again. Once the unload of the library (or the exit of the process
// that loaded it) has torn the layer down, nothing starts it again: the start
// and every call with a handle answer KV_SAR_NOT_INITIALIZED.
KvResult SkfLibInit(void);
void SkfLibFinal(void);
bool SkfLayerEnded(void);

// Counts an exported SKF call for its scope: the tear-down at the unload or
// the exit frees nothing such a call may still use.
class SkfCallScope {
public:
    SkfCallScope();
    ~SkfCallScope();
    SkfCallScope(const SkfCallScope &) = delete;
    SkfCallScope &operator=(const SkfCallScope &) = delete;

private:
    bool counted_;
};

// Read by the symmetric-key import: the device-authentication algorithm of
// the product and whether its ECB encryption runs in the host.
struct SkfDevAuthProfile {
    uint32_t size;
    uint32_t algorithm;
    uint32_t hostCipher;
};
const SkfDevAuthProfile *SkfGetDevAuthProfile(void);

// The closing of a hash, session-key, MAC or agreement handle; one of a
// token that was replaced goes on the host alone (its record, with the MAC
// records of a key), with nothing sent to the token.
KvResult SkfCloseHandle(uint64_t handle);
// The close cascades with what the records hold in the token: hash objects
// and session keys of the removed records are released when the token is
// still the one connected. kind is the handle's (device, application or
// container).
KvResult SkfCloseRecordsReleasing(uint64_t handle);

// Handle values as the exports pass them.
inline uint64_t SkfHandleValue(const void *handle) { return uint64_t(reinterpret_cast<uintptr_t>(handle)); }
inline HANDLE SkfHandleOf(uint64_t value) { return reinterpret_cast<HANDLE>(uintptr_t(value)); }
