// A small shared library carrying its own copy of the base library and
// exporting one function that reaches that copy's private state.
#include "kvbase.h"
#include "runtime/kv_copy_probe.h"

extern "C" KV_EXPORT uint32_t CopyProbeCount(void)
{
    return KvCopyProbeNext();
}
