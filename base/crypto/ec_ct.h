// Marks values as public for the constant-time check under valgrind.
//
// Secret-handling code keeps secrets out of branches and memory indexes;
// the few outcomes that may be revealed (a rejected nonce is drawn again,
// an unusable key is refused) are declassified here, so that a run with the
// secrets marked undefined reports only real leaks. Outside valgrind the
// client request costs a handful of instructions.
#ifndef KV_CRYPTO_EC_CT_H
#define KV_CRYPTO_EC_CT_H

#include <cstddef>

#if defined(__has_include)
#if __has_include(<valgrind/memcheck.h>)
#include <valgrind/memcheck.h>
#define KV_EC_HAVE_MEMCHECK 1
#endif
#endif

namespace kv::crypto {

template <typename T> inline T Declassify(T value)
{
#ifdef KV_EC_HAVE_MEMCHECK
    (void)VALGRIND_MAKE_MEM_DEFINED(&value, sizeof(value));
#endif
    return value;
}

// The bytes of a value that is public by nature (a public key computed from
// its private key).
inline void DeclassifyBytes(void *data, size_t len)
{
#ifdef KV_EC_HAVE_MEMCHECK
    (void)VALGRIND_MAKE_MEM_DEFINED(data, len);
#else
    (void)data;
    (void)len;
#endif
}

} // namespace kv::crypto

#endif
