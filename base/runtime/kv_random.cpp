// Random bytes over the OpenSSL random pool.
#include "kvbase.h"

#include <openssl/rand.h>
#include <pthread.h>

#include <climits>
#include <cstring>
#include <mutex>

namespace {

constexpr uint32_t kMaxChunk = 0x7FFFFFFFu; // RAND_bytes takes an int length
constexpr int kMaxZeroRedraws = 64;

void PutBigEndian32(uint8_t *out, uint32_t v)
{
    out[0] = static_cast<uint8_t>(v >> 24);
    out[1] = static_cast<uint8_t>(v >> 16);
    out[2] = static_cast<uint8_t>(v >> 8);
    out[3] = static_cast<uint8_t>(v);
}

// The library's draws and seeds take turns, and a fork waits for the one
// under way: OpenSSL keeps no fork in mind, so a parent's thread inside its
// pool at the fork would leave the pool's lock taken for good in the child,
// whose first draw would never return. The forking thread takes the turn and
// gives it back on both sides: in the child it is that thread's.
std::mutex g_poolTurn;
void TakePoolTurnBeforeFork() { g_poolTurn.lock(); }
void GivePoolTurnBack() { g_poolTurn.unlock(); }
const int g_forkHandler = pthread_atfork(TakePoolTurnBeforeFork, GivePoolTurnBack, GivePoolTurnBack);

// Feeds the tick count, process and thread identity and fresh pool bytes
// back into the pool before a draw.
void MixFreshValues()
{
    std::lock_guard<std::mutex> turn(g_poolTurn);
    uint8_t block[48] = {};
    PutBigEndian32(block, KvOsGetTickCount());
    PutBigEndian32(block + 4, KvOsGetCurrentPid());
    PutBigEndian32(block + 8, static_cast<uint32_t>(KvOsGetCurrentTid()));
    (void)RAND_bytes(block + 16, 32);
    RAND_seed(block, sizeof block);
    KvMemSafeClear(block, sizeof block);
}

} // namespace

extern "C" {

KvResult tinyRandBytes(void *buf, uint32_t n)
{
    if (buf == nullptr || n == 0)
        return KV_ERR_PARAM;
    uint8_t *p = static_cast<uint8_t *>(buf);
    std::memset(p, 0, n);
    uint32_t first = n > kMaxChunk ? kMaxChunk : n;
    std::lock_guard<std::mutex> turn(g_poolTurn);
    if (RAND_bytes(p, static_cast<int>(first)) != 1)
        return KV_ERR_RANDOM;
    if (n > first && RAND_bytes(p + first, static_cast<int>(n - first)) != 1)
        return KV_ERR_RANDOM;
    return KV_OK;
}

KvResult tinyRandBytesEx(void *buf, uint32_t n)
{
    if (buf == nullptr || n == 0)
        return KV_ERR_PARAM;
    std::memset(buf, 0, n);
    MixFreshValues();
    return tinyRandBytes(buf, n);
}

KvResult tinyRandSeed(const void *bytes, int32_t n)
{
    if (bytes == nullptr || n == 0)
        return KV_ERR_PARAM;
    const uint8_t *p = static_cast<const uint8_t *>(bytes);
    uint32_t total = static_cast<uint32_t>(n);
    uint32_t first = total > kMaxChunk ? kMaxChunk : total;
    std::lock_guard<std::mutex> turn(g_poolTurn);
    RAND_seed(p, static_cast<int>(first));
    if (total > first)
        RAND_seed(p + first, static_cast<int>(total - first));
    return KV_OK;
}

KvResult KvGetRand(void *buf, uint32_t n)
{
    if (buf == nullptr || n == 0)
        return KV_OK;
    return tinyRandBytesEx(buf, n);
}

KvResult KvGetRandNoZero(void *buf, uint32_t n)
{
    if (buf == nullptr || n == 0)
        return KV_OK;
    KvResult rv = tinyRandBytesEx(buf, n);
    if (rv != KV_OK)
        return rv;
    uint8_t *p = static_cast<uint8_t *>(buf);
    for (uint32_t i = 0; i < n; ++i) {
        // A working pool yields a non-zero byte within a few draws (a zero
        // comes 1 time in 256); a pool that keeps giving zeros is broken.
        for (int tries = 0; p[i] == 0; ++tries) {
            if (tries == kMaxZeroRedraws)
                return KV_ERR_RANDOM;
            rv = tinyRandBytes(p + i, 1);
            if (rv != KV_OK)
                return rv;
        }
    }
    return KV_OK;
}

KvResult KvGetRandCount(uint8_t *buf, uint32_t count)
{
    uint32_t n = count % 256;
    if (buf == nullptr || n == 0)
        return KV_OK;
    uint8_t fresh[16];
    KvResult rv = tinyRandBytesEx(fresh, sizeof fresh);
    if (rv != KV_OK)
        return rv;
    tinyRandSeed(fresh, sizeof fresh);
    KvMemSafeClear(fresh, sizeof fresh);
    for (uint32_t i = 0; i < n; ++i)
        buf[i] = static_cast<uint8_t>(i + 1);
    for (uint32_t i = n; i >= 1; --i) {
        uint8_t b = 0;
        rv = tinyRandBytes(&b, 1);
        if (rv != KV_OK)
            return rv;
        uint32_t k = b % i;
        if (k != i - 1) {
            uint8_t t = buf[i - 1];
            buf[i - 1] = buf[k];
            buf[k] = t;
        }
    }
    return KV_OK;
}
}
