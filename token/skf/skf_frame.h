// The call frame every SKF function shares: the common exit that releases the
// call's slot lock and turns the system's status codes into SAR codes.
#pragma once

#include "skf/skf_types.h"

#define KV_SAR_OK 0u
#define KV_SAR_FAIL 0x0A000001u
#define KV_SAR_INVALID_HANDLE 0x0A000005u

// Releases the slot lock recorded in *callLock (if any; callLock may be NULL),
// then maps status: 0 and SAR codes pass, system codes go through the table.
ULONG SkfExit(const char *operationName, KvResult status, uint32_t *callLock);
// The mapping alone.
ULONG SkfMapStatus(KvResult status);
