// The device-event ring of the SKF layer: arrivals and removals that the Slot
// API reports through callback 5, kept until a caller of the event wait takes
// them.
#pragma once

#include "skf/skf_types.h"

#define KV_SKF_EVENT_RING_SIZE 128u

// Zeroes the ring and creates its mutex. SkfEventRingClose ends every wait
// and lets no new one begin; once no caller is inside (its rescan
// included) it destroys the mutex and answers true. A caller that does not
// leave within half a minute keeps the ring as it is: false.
KvResult SkfEventRingOpen(void);
bool SkfEventRingClose(void);
// In a child after fork: the parent's ring is left as it is, unused, and the
// child's is closed until its layer starts.
void SkfEventRingForgetInChild(void);
// Slot event callback number 5: queues arrivals (1) and removals (2).
void SkfDevEventCallback(uint32_t slotId, uint32_t event);
