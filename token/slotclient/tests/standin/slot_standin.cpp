/*
 * Fills a caller's function table with a few functions that succeed without any token and note
 * their calls in one global state. A test reads that state through the exported getter, and can
 * set holdInit there to keep a start waiting inside the library.
 */
#include "slot_standin.h"

#include <string.h>
#include <unistd.h>

namespace {

SlotStandinState g_state;

KvResult StandinLibInit(void)
{
    // Raised before the wait, so another thread that sees it knows the start has entered and can
    // then release it by clearing holdInit.
    __atomic_store_n(&g_state.inInit, 1, __ATOMIC_SEQ_CST);
    while (__atomic_load_n(&g_state.holdInit, __ATOMIC_SEQ_CST))
        usleep(1000);
    __atomic_store_n(&g_state.inInit, 0, __ATOMIC_SEQ_CST);
    ++g_state.inits;
    return KV_OK;
}

KvResult StandinLibFinal(void)
{
    ++g_state.finals;
    return KV_OK;
}

KvResult StandinGetTokenInfo(uint32_t, BlkTokenInfoTag *info)
{
    g_state.infoSize = info->u4Size;
    g_state.infoVersion = info->u4Version;
    return KV_OK;
}

KvResult StandinUiVerifyPin(uint32_t slot, uint32_t kind, const BlkUiVerifyModeTag *mode)
{
    g_state.pinSlot = slot;
    g_state.pinType = kind;
    g_state.mode = *mode;
    return KV_OK;
}

KvResult StandinRegDevEventCallback(uint32_t number, uint32_t flag, SlotEventCallback)
{
    g_state.callbackNumber = number;
    g_state.callbackFlag = flag;
    return KV_OK;
}

KvResult StandinList(uint32_t, uint32_t *, uint32_t *count)
{
    *count = 0;
    return KV_OK;
}

} // namespace

extern "C" __attribute__((visibility("default"))) SlotStandinState *SlotStandinGetState(void)
{
    return &g_state;
}

extern "C" __attribute__((visibility("default"))) KvResult SlotGetFunctionList(BlkSlotFunTag *list)
{
    // The caller's size is read before the clearing wipes it, and it bounds how much is cleared.
    uint32_t size = list->u4Size;
    memset(list, 0, size < sizeof(*list) ? size : sizeof(*list));
    list->u4Size = KV_SLOT_FUN_TABLE_SIZE;
    list->u4Version = KV_SLOT_FUN_VERSION;
    list->SlotLibInit = StandinLibInit;
    list->SlotLibFinal = StandinLibFinal;
    list->SlotList = StandinList;
    list->SlotGetTokenInfo = StandinGetTokenInfo;
    list->SlotRegDevEventCallback = StandinRegDevEventCallback;
    list->SlotUiVerifyPin = StandinUiVerifyPin;
    // With 60 places the limit is 8 + 8 * 60 = 488, so the last function set must start below byte
    // 488.
    static_assert(offsetof(BlkSlotFunTag, SlotUiVerifyPin) < 8 + 8 * SLOT_STANDIN_LAST_PLACE,
                  "stand-in places");
    return KV_OK;
}
