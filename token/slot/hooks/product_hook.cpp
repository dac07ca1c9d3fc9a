// The product hook block of the token library. The driver table fillers
// (entries 2 and 3) belong to the drivers and are added with them.
#include "kvslot.h"

extern const BlkProductHookTag g_blkProductHook = {
    sizeof(BlkProductHookTag), HookGetProductProfile, nullptr, nullptr, nullptr,
};
