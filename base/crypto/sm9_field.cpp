// Processor feature probe for the SM9 field multiplication.
#include "crypto/sm9_field.h"

namespace kv {
namespace sm9 {

#if defined(__x86_64__)
namespace detail {

bool cpuHasMulxAdx()
{
    // May run from a static initializer, before the runtime's own probe.
    __builtin_cpu_init();
    return __builtin_cpu_supports("bmi2") && __builtin_cpu_supports("adx");
}

} // namespace detail
#endif

} // namespace sm9
} // namespace kv
