// Preloaded after the sanitizer runtime into the outside clients, which are
// not built with the sanitizers themselves. In a client linked with p11-kit
// (p11tool) p11-kit's constructor runs before the runtime's own and calls
// newlocale; newlocale's first allocation then starts the runtime while
// glibc's locale lock is held for writing. The runtime's start formats a
// dlerror text, and its translation asks the same lock for reading: refused
// to the thread that holds it for writing, but unlocked all the same, which
// ends the write lock early; newlocale's own unlock then leaves the lock with
// minus one reader. After the next translated message (an error text),
// freelocale in p11-kit's destructor waits at exit for ever. This newlocale
// allocates once before it goes on to glibc's, so the runtime starts outside
// the lock.
//
// Built without the sanitizers: it runs before the runtime has started.
#include <dlfcn.h>
#include <locale.h>
#include <stdlib.h>

extern "C" __attribute__((visibility("default"))) locale_t newlocale(int mask, const char *name,
                                                                     locale_t base)
{
    using Newlocale = locale_t (*)(int, const char *, locale_t);
    void *volatile block = malloc(1);
    free(block);
    auto next = reinterpret_cast<Newlocale>(dlsym(RTLD_NEXT, "newlocale"));
    return next ? next(mask, name, base) : nullptr;
}
