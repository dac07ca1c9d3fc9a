// GLib's mutex, condition variable and idle queue, seen by ThreadSanitizer.
//
// GLib builds GMutex and GCond on futexes, not on the pthread calls the
// sanitizer intercepts, so the toolkit lock (gdk_threads_enter) orders
// nothing in its eyes: every window handler would look unsynchronised with
// the thread that changed the window under the toolkit lock. Linked into the
// GTK programs of a ThreadSanitizer build, these definitions come first in
// the symbol search and tell the sanitizer what GLib's own do: a lock
// acquires what the last unlock of the same mutex released, and a condition
// wait gives its mutex up and takes it again. GLib's other libraries and
// GDK reach them through the symbol table; GLib itself calls its own mutex
// functions directly, so its internal hand-offs (the main loop's queue, the
// thread pools) stay unseen: see gtk_suppressions.txt. For this program's
// own g_idle_add calls the callback is ordered after the call, as the main
// loop's queue orders it.
//
// Only the order is told, not who owns a mutex: GLib takes a mutex both
// through these wrappers and past them, and ownership seen for half of the
// calls would read as locking mistakes.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <sanitizer/tsan_interface.h>
#include <stdint.h>
#include <stdlib.h>

#define KV_EXPORTED __attribute__((visibility("default")))

typedef int gboolean;

typedef void (*MutexCall)(void *);
typedef gboolean (*MutexTry)(void *);
typedef void (*CondWait)(void *, void *);
typedef gboolean (*CondWaitUntil)(void *, void *, int64_t);
typedef gboolean (*SourceFunc)(void *);
typedef void (*DestroyNotify)(void *);
typedef unsigned (*IdleAdd)(SourceFunc, void *);
typedef unsigned (*IdleAddFull)(int, SourceFunc, void *, DestroyNotify);

// The next definition of a name after this program: GLib's. Looked up on
// first use, which may come from any thread and before this program's
// constructors run.
static void *GlibFunction(void **known, const char *name)
{
    void *function = __atomic_load_n(known, __ATOMIC_ACQUIRE);
    if (function)
        return function;
    function = dlsym(RTLD_NEXT, name);
    if (!function)
        abort();
    __atomic_store_n(known, function, __ATOMIC_RELEASE);
    return function;
}

#define KV_GLIB(type, name)    \
    static void *name##_known; \
    const type name##_glib = (type)GlibFunction(&name##_known, #name)

KV_EXPORTED void g_mutex_lock(void *mutex)
{
    KV_GLIB(MutexCall, g_mutex_lock);
    g_mutex_lock_glib(mutex);
    __tsan_acquire(mutex);
}

KV_EXPORTED gboolean g_mutex_trylock(void *mutex)
{
    KV_GLIB(MutexTry, g_mutex_trylock);
    const gboolean locked = g_mutex_trylock_glib(mutex);
    if (locked)
        __tsan_acquire(mutex);
    return locked;
}

KV_EXPORTED void g_mutex_unlock(void *mutex)
{
    KV_GLIB(MutexCall, g_mutex_unlock);
    __tsan_release(mutex);
    g_mutex_unlock_glib(mutex);
}

KV_EXPORTED void g_cond_wait(void *cond, void *mutex)
{
    KV_GLIB(CondWait, g_cond_wait);
    __tsan_release(mutex);
    g_cond_wait_glib(cond, mutex);
    __tsan_acquire(mutex);
}

KV_EXPORTED gboolean g_cond_wait_until(void *cond, void *mutex, int64_t endTime)
{
    KV_GLIB(CondWaitUntil, g_cond_wait_until);
    __tsan_release(mutex);
    const gboolean signalled = g_cond_wait_until_glib(cond, mutex, endTime);
    __tsan_acquire(mutex);
    return signalled;
}

// A callback this program queued with g_idle_add, with its data.
struct HandOff {
    SourceFunc function;
    void *data;
};

static gboolean RunHandedOff(void *record)
{
    struct HandOff *handOff = record;
    __tsan_acquire(handOff);
    return handOff->function(handOff->data);
}

static void DropHandOff(void *record) { free(record); }

// Whether the code at address lies in this program, not in a library. Calls
// from the toolkit pass through untouched: it removes its idle callbacks by
// their data, which a hand-off record would hide.
static int InThisProgram(const void *address)
{
    Dl_info caller, self;
    return dladdr(address, &caller) && dladdr((const void *)&InThisProgram, &self) &&
           caller.dli_fbase == self.dli_fbase;
}

KV_EXPORTED unsigned g_idle_add(SourceFunc function, void *data)
{
    enum { kDefaultIdlePriority = 200 }; // G_PRIORITY_DEFAULT_IDLE
    if (!InThisProgram(__builtin_return_address(0))) {
        KV_GLIB(IdleAdd, g_idle_add);
        return g_idle_add_glib(function, data);
    }
    KV_GLIB(IdleAddFull, g_idle_add_full);
    struct HandOff *handOff = malloc(sizeof *handOff);
    if (!handOff)
        abort();
    handOff->function = function;
    handOff->data = data;
    __tsan_release(handOff);
    return g_idle_add_full_glib(kDefaultIdlePriority, RunHandedOff, handOff, DropHandOff);
}
