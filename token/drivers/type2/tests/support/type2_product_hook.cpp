// A product hook block for test programs that run the type-2 driver behind
// the Slot layer: the profile of the linked edition and the type-2 table.
#include "drivers/type2/kvtype2.h"
#include "slot/kvslot.h"

extern const BlkProductHookTag g_blkProductHook = {
    sizeof(BlkProductHookTag), HookGetProductProfile, nullptr, HookGetType2DrvFunList, nullptr,
};
