// The common exit of the SKF functions.
#include "skf/skf_frame.h"
#include "skf/skf_hooks.h"

namespace {

struct StatusRow {
    KvResult status;
    ULONG sar;
};

// System status and the SAR code a caller sees.
constexpr StatusRow kStatusMap[] = {
    {0xE0616983u, 0x0A000025u}, // card: PIN blocked
    {0xE06163C0u, 0x0A000025u}, // card: wrong PIN, no tries left
    {0xE0616982u, 0x0A100016u}, // card: security status not satisfied
    {0xE0603001u, 0x0A000003u}, // slot: not supported
    {0xE0603005u, 0x0A000005u}, // slot: invalid handle
    {0xE0603004u, 0x0A000006u}, // slot: invalid parameter
    {0xE0601000u, 0x0A00000Cu}, // transport not initialised
    {0xE0601001u, 0x0A000023u}, // transport: no device (the token went)
    {0xE060100Au, 0x0A000023u}, // transport: open failed (the token went)
    {0xE060100Du, 0x0A00000Fu}, // transport: the token's answer did not come
    {0xE0603002u, 0x0A00000Eu}, // slot: shared-memory error
    {0xE0603008u, 0x0A00000Fu}, // slot: lock time-out
    {0xE060000Bu, 0x0A00000Fu}, // time-out: the token claimed by another program
    {0xE0600004u, 0x0A000010u}, // invalid data length
    {0xE0600003u, 0x0A000011u}, // invalid data, or missing hook entry
    {0xE0600005u, 0x0A000020u}, // buffer too small
    {0xE060300Cu, 0x0A000020u}, // slot: buffer too small, the length given back
};

constexpr KvResult kWrongPinFirst = 0xE06163C1u; // tries left in the low nibble
constexpr KvResult kWrongPinLast = 0xE06163CFu;
constexpr ULONG kSarPinIncorrect = 0x0A000024u;

} // namespace

ULONG SkfMapStatus(KvResult status)
{
    if (status == 0 || status >> 24 == 0x0A)
        return status;
    if (status >= kWrongPinFirst && status <= kWrongPinLast)
        return kSarPinIncorrect;
    for (const StatusRow &row : kStatusMap)
        if (row.status == status)
            return row.sar;
    return KV_SAR_FAIL;
}

ULONG SkfExit(const char *operationName, KvResult status, uint32_t *callLock)
{
    if (callLock)
        SkfSlotUnlock(callLock);
    if (PFN_SkfHookMapStatus hook = g_blkSkfHook.SkfHookMapStatus) {
        ULONG replaced = 0;
        if (hook(operationName, status, &replaced) == 1)
            return replaced;
    }
    return SkfMapStatus(status);
}
