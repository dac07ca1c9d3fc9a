// State shared by the client's start-up and its forwarders.
#pragma once

#include "kvslotclient.h"

// The bound table; a size word of 0 means unbound. Places and the size word
// are published with atomic stores, so forwarders read them without a lock.
extern BlkSlotFunTag gs_blkSlotFunList;
extern void *gs_hSlotModule;

// The client is started: a bound table and, except in the token library's
// own build, a loaded module.
inline bool SlotClientBound()
{
    if (__atomic_load_n(&gs_blkSlotFunList.u4Size, __ATOMIC_ACQUIRE) == 0)
        return false;
#if KV_SLOTCLIENT_BUILD != KV_SLOTCLIENT_TOKENLIB
    if (!__atomic_load_n(&gs_hSlotModule, __ATOMIC_ACQUIRE))
        return false;
#endif
    return true;
}

#define SLOTCLIENT_PLACE(name) __atomic_load_n(&gs_blkSlotFunList.name, __ATOMIC_ACQUIRE)
