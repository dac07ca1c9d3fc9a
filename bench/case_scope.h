// What the runs of one case share and no other case may see: tokens in the
// token service, a loaded token library with its threads. The benchmark
// library calls a case several times while it sizes the runs, so such things
// are made at a case's first call and kept until the case has ended; the
// driver then releases them, and the next case starts from what it makes
// itself, whatever ran before it.
#pragma once

#include <functional>
#include <memory>

namespace bench {

// Runs `release` once the current case has ended. Releases run newest
// first, so what was made from something else goes before it.
void AtCaseEnd(std::function<void()> release);

// Called by the driver after each case's results.
void EndCase();

// The object in `held` for the current case: made at the case's first call,
// destroyed when it ends.
template <typename T> T &ForThisCase(std::unique_ptr<T> &held)
{
    if (!held) {
        held = std::make_unique<T>();
        AtCaseEnd([&held] { held.reset(); });
    }
    return *held;
}

} // namespace bench
