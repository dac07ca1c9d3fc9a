// State private to one copy of the base library, so that a test can show
// two copies in one process do not share it.
#ifndef KV_RUNTIME_COPY_PROBE_H
#define KV_RUNTIME_COPY_PROBE_H

#include <stdint.h>

extern "C" {

// Counts the calls made on this copy; returns the new count.
uint32_t KvCopyProbeNext(void);
}

#endif
