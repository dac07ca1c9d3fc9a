// The product hook block of the token library: the product profile and the
// table fillers of the two drivers.
#include "kvslot.h"
#include "drivers/type2/kvtype2.h"

// The type-1 driver's filler (token/drivers/type1).
KvResult HookGetType1DrvFunList(BlkDrvFunTag *table);

extern const BlkProductHookTag g_blkProductHook = {
    sizeof(BlkProductHookTag), HookGetProductProfile, HookGetType1DrvFunList, HookGetType2DrvFunList, nullptr,
};
