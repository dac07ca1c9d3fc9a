// Counts the heap blocks that still hold a given text at the moment they are
// freed, through AddressSanitizer's free hook, which sees every block just
// before it goes back to the allocator: a secret that code wipes before
// freeing its buffers is never counted. Without AddressSanitizer nothing is
// seen and Available() is false. One watch at a time; the test's own copies
// of the text must outlive the watch.
#pragma once

#include <stddef.h>
#include <string.h>

#include <string>

#if defined(__SANITIZE_ADDRESS__)
#define KV_FREED_TEXT_WATCH 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KV_FREED_TEXT_WATCH 1
#endif
#endif

#ifdef KV_FREED_TEXT_WATCH
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void *, size_t),
                                                         void (*free_hook)(const volatile void *));
extern "C" size_t __sanitizer_get_allocated_size(const volatile void *p);
#endif

namespace kvtest {

class FreedTextWatch {
public:
    static bool Available()
    {
#ifdef KV_FREED_TEXT_WATCH
        return true;
#else
        return false;
#endif
    }

    explicit FreedTextWatch(const std::string &text)
    {
        State &s = TheState();
        s.count = 0;
        s.len = text.size() < sizeof(s.text) ? text.size() : sizeof(s.text);
        memcpy(s.text, text.data(), s.len);
#ifdef KV_FREED_TEXT_WATCH
        static const bool installed = __sanitizer_install_malloc_and_free_hooks(OnMalloc, OnFree) != 0;
        (void)installed;
#endif
        __atomic_store_n(&s.armed, true, __ATOMIC_RELEASE);
    }
    ~FreedTextWatch() { Stop(); }
    FreedTextWatch(const FreedTextWatch &) = delete;
    FreedTextWatch &operator=(const FreedTextWatch &) = delete;

    // Ends the counting; the count stays readable.
    void Stop() { __atomic_store_n(&TheState().armed, false, __ATOMIC_RELEASE); }
    size_t Count() const { return __atomic_load_n(&TheState().count, __ATOMIC_ACQUIRE); }

    // Whether a watch is counting and the block holds its text, for a test's
    // own look at the blocks one allocator frees (any build).
    static bool Holds(const void *block, size_t size)
    {
        const State &s = TheState();
        if (block == nullptr || !__atomic_load_n(&s.armed, __ATOMIC_ACQUIRE) || s.len == 0)
            return false;
        const char *bytes = static_cast<const char *>(block);
        for (size_t i = 0; i + s.len <= size; ++i)
            if (bytes[i] == s.text[0] && memcmp(bytes + i, s.text, s.len) == 0)
                return true;
        return false;
    }

private:
    struct State {
        bool armed = false;
        size_t count = 0;
        char text[256] = {};
        size_t len = 0;
    };
    static State &TheState()
    {
        static State state;
        return state;
    }
    static void OnMalloc(const volatile void *, size_t) {}
    static void OnFree(const volatile void *block)
    {
#ifdef KV_FREED_TEXT_WATCH
        const void *bytes = const_cast<const void *>(block);
        if (bytes != nullptr && Holds(bytes, __sanitizer_get_allocated_size(block)))
            __atomic_add_fetch(&TheState().count, 1, __ATOMIC_ACQ_REL);
#else
        (void)block;
#endif
    }
};

} // namespace kvtest
