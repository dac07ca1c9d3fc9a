// The Slot hook block of the product: the pre-call gate and the dialog-mode
// hook here, the PIN, dialog, container and signature entries beside the
// functions they serve.
#include "kvslot.h"
#include "slot_pin.h"

KvResult SlotHookPreCall(uint32_t, const uint64_t *)
{
    return KvOsProcRunInRemoteSession() ? KV_ERR_SLOT_REMOTE_SESSION : KV_OK;
}

KvResult SlotHookZero(uint32_t *out)
{
    if (out)
        *out = 0;
    return KV_OK;
}

#define SLOT_HOOK(fn) reinterpret_cast<void *>(fn)

extern const BlkSlotHookTag g_blkSlotHook = {
    sizeof(BlkSlotHookTag),
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    SLOT_HOOK(SlotHookRefreshCnt),
    nullptr,
    nullptr,
    nullptr,
    SLOT_HOOK(SlotHookSignParamDefaults),
    nullptr,
    nullptr,
    SLOT_HOOK(SlotHookGetPinPolicy),
    SLOT_HOOK(SlotHookGetCachePlace),
    SLOT_HOOK(SlotHookUiVerifyPin),
    SLOT_HOOK(SlotHookUiChangePin),
    nullptr,
    SLOT_HOOK(SlotHookKeyBytes),
    nullptr,
    SlotHookPreCall,
    SlotHookZero,
    nullptr,
};
