// Rejection sampling of uniform numbers in [1, max] from the random pool.
#include "crypto/random_scalar.h"

#include "crypto/ec_ct.h"

#include "kvbase/kv_common.h"

#include <atomic>
#include <vector>

namespace kv::crypto {
namespace {

std::atomic<testing::ScalarSource> g_source{nullptr};
std::atomic<void *> g_sourceContext{nullptr};

// Each draw is accepted with probability above 1/2, so a sane pool never
// comes close to this; a source stuck on bad values ends here.
constexpr int kMaxDraws = 256;

// 1 when a <= b over len big-endian bytes, without branching on the bytes.
uint32_t LessOrEqual(const uint8_t *a, const uint8_t *b, size_t len)
{
    uint32_t greater = 0, decided = 0;
    for (size_t i = 0; i < len; ++i) {
        uint32_t x = a[i], y = b[i];
        uint32_t gt = (y - x) >> 31; // x > y
        uint32_t lt = (x - y) >> 31; // x < y
        greater |= gt & ~decided;
        decided |= gt | lt;
    }
    return greater ^ 1u;
}

uint32_t IsZero(const uint8_t *a, size_t len)
{
    uint32_t acc = 0;
    for (size_t i = 0; i < len; ++i)
        acc |= a[i];
    return (acc - 1u) >> 31;
}

KvResult DrawCandidate(uint8_t *out, size_t len)
{
    testing::ScalarSource source = g_source.load();
    if (source)
        return source(g_sourceContext.load(), out, len);
    return KvGetRand(out, static_cast<uint32_t>(len));
}

} // namespace

KvResult RandomInRange(const uint8_t *max, size_t len, uint8_t *out)
{
    if (!max || !out || len == 0 || len > 0xFFFFFFFFu)
        return KV_ERR_PARAM;
    size_t top = 0;
    while (top < len && max[top] == 0)
        ++top;
    if (top == len)
        return KV_ERR_PARAM;
    uint8_t mask = 0xFF;
    while ((mask >> 1) >= max[top])
        mask >>= 1;

    std::vector<uint8_t> candidate(len);
    KvResult rc = KV_ERR_RANDOM;
    for (int draw = 0; draw < kMaxDraws; ++draw) {
        rc = DrawCandidate(candidate.data(), len);
        if (rc != KV_OK)
            break;
        for (size_t i = 0; i < top; ++i)
            candidate[i] = 0;
        candidate[top] &= mask;
        // Whether a draw is rejected tells nothing about the value accepted.
        uint32_t accept =
            Declassify(LessOrEqual(candidate.data(), max, len) & (IsZero(candidate.data(), len) ^ 1u));
        if (accept) {
            for (size_t i = 0; i < len; ++i)
                out[i] = candidate[i];
            break;
        }
        rc = KV_ERR_RANDOM;
    }
    KvMemSafeClear(candidate.data(), static_cast<uint32_t>(len));
    return rc;
}

KvResult RandomBnInRange(const BIGNUM *max, Bn &out)
{
    if (!max || BN_is_zero(max) || BN_is_negative(max))
        return KV_ERR_PARAM;
    size_t len = static_cast<size_t>(BN_num_bytes(max));
    std::vector<uint8_t> bound(len), value(len);
    if (BN_bn2binpad(max, bound.data(), static_cast<int>(len)) != static_cast<int>(len))
        return KV_ERR_PARAM;
    KvResult rc = RandomInRange(bound.data(), len, value.data());
    if (rc == KV_OK) {
        if (!out.ok())
            rc = KV_ERR_NO_MEMORY;
        else {
            out.setConstTime();
            if (!out.fromBytes(value.data(), len))
                rc = KV_ERR_NO_MEMORY;
        }
    }
    KvMemSafeClear(value.data(), static_cast<uint32_t>(len));
    return rc;
}

namespace testing {
void SetScalarSource(ScalarSource source, void *context)
{
    g_sourceContext.store(context);
    g_source.store(source);
}
void ClearScalarSource()
{
    g_source.store(nullptr);
    g_sourceContext.store(nullptr);
}
} // namespace testing

} // namespace kv::crypto
