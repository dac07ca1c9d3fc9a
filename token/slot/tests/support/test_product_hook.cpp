// The product hook block of test programs: the profile of the linked edition
// and the recording driver for both token types.
#include "recording_driver.h"

extern const BlkProductHookTag g_blkProductHook = {
    sizeof(BlkProductHookTag),
    HookGetProductProfile,
    RecDrvGetType1DrvFunList,
    RecDrvGetType2DrvFunList,
    nullptr,
};
