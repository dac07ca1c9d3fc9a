// Whether the test program runs under ThreadSanitizer, which starts no
// thread in a child forked beside other threads: the tests whose children
// start the library (and its threads) there are skipped under it.
#pragma once

namespace kvtest {

#if defined(__SANITIZE_THREAD__)
constexpr bool kUnderThreadSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr bool kUnderThreadSanitizer = true;
#else
constexpr bool kUnderThreadSanitizer = false;
#endif
#else
constexpr bool kUnderThreadSanitizer = false;
#endif

} // namespace kvtest
