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

// The depth of this thread's calls through the forwarders. Event callbacks
// run inside one (XSlotList, XSlotGetEvent): a start or stop from a callback
// must not wait for a stop that waits for that call to end.
extern thread_local uint32_t ts_u4ForwarderDepth;

class ForwarderCall {
public:
    ForwarderCall() { ++ts_u4ForwarderDepth; }
    ~ForwarderCall() { --ts_u4ForwarderDepth; }
    ForwarderCall(const ForwarderCall &) = delete;
    ForwarderCall &operator=(const ForwarderCall &) = delete;
};
