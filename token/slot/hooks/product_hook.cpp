// The product hook block of the token library. The driver table fillers
// (entries 2 and 3) belong to the drivers and are added with them.
#include "kvslot.h"

// The type-1 driver's filler (token/drivers/type1).
KvResult HookGetType1DrvFunList(BlkDrvFunTag *table);

extern const BlkProductHookTag g_blkProductHook = {
    sizeof(BlkProductHookTag), HookGetProductProfile, HookGetType1DrvFunList, nullptr, nullptr,
};
