// Pieces of the operating-system layer that tests reach directly.
#ifndef KV_RUNTIME_OS_INTERNAL_H
#define KV_RUNTIME_OS_INTERNAL_H

#include <cstdint>

namespace kv {

// Splits a kernel release text such as "5.15.0-91-generic" into its numbers;
// each out pointer may be NULL.
void ParseKernelRelease(const char *release, int32_t *major, int32_t *minor, int32_t *patch);

} // namespace kv

#endif
