// The Slot hook block of the product: the pre-call gate and the dialog-mode
// hook. The other entries come with the functions that call them.
#include "kvslot.h"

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

extern const BlkSlotHookTag g_blkSlotHook = {
    sizeof(BlkSlotHookTag),
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    SlotHookPreCall,
    SlotHookZero,
    nullptr,
};
