// Marks an outcome computed from secrets as public for the constant-time
// check under valgrind (the outcome is revealed anyway: a refused key, a
// failed MAC). Outside valgrind the client request costs a few instructions.
#ifndef KV_CRYPTO_SM9_CT_H
#define KV_CRYPTO_SM9_CT_H

#if defined(__has_include)
#if __has_include(<valgrind/memcheck.h>)
#include <valgrind/memcheck.h>
#define KV_SM9_HAVE_MEMCHECK 1
#endif
#endif

namespace kv {
namespace sm9 {

template <typename T> inline T declassify(T value)
{
#ifdef KV_SM9_HAVE_MEMCHECK
    (void)VALGRIND_MAKE_MEM_DEFINED(&value, sizeof(value));
#endif
    return value;
}

} // namespace sm9
} // namespace kv

#endif
