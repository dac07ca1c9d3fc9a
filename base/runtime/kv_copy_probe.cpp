// A per-copy call counter.
#include "runtime/kv_copy_probe.h"

namespace {

uint32_t g_calls = 0;

} // namespace

extern "C" uint32_t KvCopyProbeNext(void) { return __atomic_add_fetch(&g_calls, 1u, __ATOMIC_SEQ_CST); }
