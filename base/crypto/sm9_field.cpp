// Processor feature probe for the SM9 field multiplication.
#include "crypto/sm9_field.h"

#if defined(__x86_64__)
#include <cpuid.h>
#endif

namespace kv {
namespace sm9 {

#if defined(__x86_64__)
namespace detail {

bool cpuHasMulxAdx()
{
    // Structured extended features, leaf 7: BMI2 is EBX bit 8, ADX bit 19.
    // Both work on general registers, so no operating-system support is needed.
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    if (!__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx))
        return false;
    const unsigned bmi2 = 1u << 8, adx = 1u << 19;
    return (ebx & bmi2) != 0 && (ebx & adx) != 0;
}

} // namespace detail
#endif

} // namespace sm9
} // namespace kv
