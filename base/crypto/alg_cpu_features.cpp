// Run-time CPU feature detection through CPUID, computed once per process.
#include "crypto/alg_cpu_features.h"

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

namespace kv {
namespace crypto {

namespace {

struct Features {
    bool sha = false;
    bool aesni = false;
    bool avx2 = false;
    bool avx2gfni = false;
    bool bmi2 = false;
    bool adx = false;

    Features()
    {
#if defined(__x86_64__) || defined(__i386__)
        __builtin_cpu_init();
        unsigned a = 0, b = 0, c = 0, d = 0;
        bool ssse3 = __builtin_cpu_supports("ssse3") && __builtin_cpu_supports("sse4.1");
        if (__get_cpuid(1, &a, &b, &c, &d))
            aesni = ssse3 && (c & (1u << 25)) != 0;
        if (__get_cpuid_count(7, 0, &a, &b, &c, &d)) {
            sha = ssse3 && (b & (1u << 29)) != 0;
            bmi2 = (b & (1u << 8)) != 0;
            adx = (b & (1u << 19)) != 0;
            // avx2 from the compiler's check includes the OS's support of the wide registers.
            avx2 = __builtin_cpu_supports("avx2");
            avx2gfni = avx2 && (c & (1u << 8)) != 0;
        }
#endif
    }
};

const Features &Get()
{
    static const Features features;
    return features;
}

} // namespace

bool HasShaExtensions() { return Get().sha; }
bool HasAesNi() { return Get().aesni; }
bool HasAvx2() { return Get().avx2; }
bool HasAvx2Gfni() { return Get().avx2gfni; }
bool HasBmi2() { return Get().bmi2; }
bool HasAdx() { return Get().adx; }

} // namespace crypto
} // namespace kv
