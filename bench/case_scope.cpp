/*
 * Holds pending release callbacks in one list that AtCaseEnd fills and EndCase empties from the
 * back.
 */
#include "case_scope.h"

#include <utility>
#include <vector>

namespace bench {
namespace {

std::vector<std::function<void()>> &Releases()
{
    static std::vector<std::function<void()>> releases;
    return releases;
}

} // namespace

void AtCaseEnd(std::function<void()> release) { Releases().push_back(std::move(release)); }

void EndCase()
{
    std::vector<std::function<void()>> &releases = Releases();
    while (!releases.empty()) {
        // Moved out and popped before the call, so a release may itself call AtCaseEnd; the loop
        // then runs that one too.
        std::function<void()> release = std::move(releases.back());
        releases.pop_back();
        release();
    }
}

} // namespace bench
