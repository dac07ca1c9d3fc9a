// Helpers both drivers share: the name of a token's shared cache, the
// freshness stamps of that cache, and the cache-reset word.
#include "kvslot.h"

#include <atomic>
#include <cstdio>
#include <cstring>

#include <pthread.h>
#include <unistd.h>

namespace {

constexpr uint64_t kFreshMs = 800;
constexpr uint64_t kStampUnset = ~uint64_t(0);
constexpr uint32_t kSerialTextRoom = 512; // 511 hex characters and the NUL

std::atomic<PFN_DrvClock> g_clock{nullptr};

uint64_t Now()
{
    PFN_DrvClock clock = g_clock.load();
    return clock ? clock() : KvOsGetTickCount64();
}

// This process's id for the stamp written at every slot release, kept so that
// no release needs a system call for it; a child after fork takes its own.
std::atomic<uint32_t> g_selfPid{uint32_t(getpid())};
void TakeChildPid() { g_selfPid.store(uint32_t(getpid())); }
const int g_forkHandler = pthread_atfork(nullptr, nullptr, TakeChildPid);

} // namespace

void DrvStampSetClock(PFN_DrvClock clock) { g_clock.store(clock); }

KvResult DrvCacheName(uint32_t tokenType, const uint8_t *serial, uint32_t serialLen, char *name,
                      uint32_t nameSize)
{
    char hex[kSerialTextRoom];
    uint32_t hexLen = sizeof(hex);
    KvResult rc = KvHexToAscA(serial, serialLen, hex, &hexLen);
    if (rc != KV_OK)
        return rc;
    if (!name)
        return KV_ERR_PARAM;
    std::memset(name, 0, nameSize);
    const char *format = tokenType == 1 ? "ZUZEVARO_630_%s" : tokenType == 2 ? "VORUZIV_630_%s" : nullptr;
    if (!format)
        return KV_ERR_NOT_SUPPORTED;
    if (nameSize)
        std::snprintf(name, nameSize, format, hex);
    return KV_OK;
}

uint32_t DrvStampFresh(uint64_t stamp)
{
    uint64_t now = Now();
    if (now >= stamp)
        return now - stamp <= kFreshMs;
    // A stamp ahead of the clock is fresh, except the unset one, whose age
    // counts from just before zero.
    if (stamp != kStampUnset)
        return 1;
    return now + 1 <= kFreshMs;
}

void DrvStampTouch(uint64_t *stamp, uint64_t *process)
{
    if (process)
        *process = g_selfPid.load(std::memory_order_relaxed);
    if (!stamp)
        return;
    uint64_t now = Now();
    if (now >= *stamp || *stamp == kStampUnset)
        *stamp = now;
}

uint32_t DrvSetWordOne(uint64_t *word)
{
    if (word)
        *word = 1;
    return 0;
}
