// A page the service shares with the stand-ins through a file beside its
// socket (PATH.notices): a sequence number that moves whenever a hot-plug
// notice is queued for any context. A context whose last fetch saw the
// current number has nothing waiting, so its zero-time-out event check needs
// no round trip to the service: as cheap as libusb's own check of its event
// descriptors, which callers may make before every operation.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

namespace vt {

struct NoticePage {
    std::atomic<uint64_t> sequence;
    // Event checks answered without a round trip; the service adds them to
    // its count of libusb_handle_events_timeout_completed calls.
    std::atomic<uint64_t> quietChecks;
};
static_assert(std::atomic<uint64_t>::is_always_lock_free, "the page is shared between processes");

inline std::string NoticePagePath(const std::string &socketPath) { return socketPath + ".notices"; }

// Maps the page of the service at socketPath. create: a fresh file (a page
// left by an earlier service is replaced, never reused). Null on failure; the
// stand-in then asks the service at every check.
NoticePage *MapNoticePage(const std::string &socketPath, bool create);
void UnmapNoticePage(NoticePage *page);

} // namespace vt
