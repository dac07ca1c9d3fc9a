// The product hook block of the token library. The type-1 driver's table
// filler (entry 2) is added with that driver.
#include "kvslot.h"
#include "drivers/type2/kvtype2.h"

extern const BlkProductHookTag g_blkProductHook = {
    sizeof(BlkProductHookTag), HookGetProductProfile, nullptr, HookGetType2DrvFunList, nullptr,
};
