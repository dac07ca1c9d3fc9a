// Block padding for RSA blocks and block ciphers, and its removal.
#include "kvbase.h"

#include <cstring>

namespace {

// PKCS#1 type 2 needs at least this many random bytes in front of the data.
constexpr uint32_t kMinRandomPad = 8;

bool IsKnownMode(uint32_t mode)
{
    switch (mode) {
    case KV_PAD_ZERO:
    case KV_PAD_PKCS1_TYPE1:
    case KV_PAD_PKCS1_TYPE2:
    case KV_PAD_PKCS7:
    case KV_PAD_TYPE9:
    case KV_PAD_ISO7816:
        return true;
    default:
        return false;
    }
}

// Output length of a padded block, or 0 when the arguments are refused.
uint64_t PaddedLength(uint32_t srcLen, uint32_t mode, uint32_t blockLen)
{
    uint64_t L = srcLen, B = blockLen;
    switch (mode) {
    case KV_PAD_ZERO:
        return L <= B ? B : 0;
    case KV_PAD_PKCS1_TYPE1:
    case KV_PAD_TYPE9:
        return (B >= 4 && L >= 1 && L + 3 <= B) ? B : 0;
    case KV_PAD_PKCS1_TYPE2:
        return (L >= 1 && L + 3 + kMinRandomPad <= B) ? B : 0;
    case KV_PAD_PKCS7:
        return B <= 256 ? L + (B - L % B) : 0;
    case KV_PAD_ISO7816:
        return L == 0 ? B : (L + B - 1) / B * B;
    default:
        return 0;
    }
}

// Constant-time helpers over bytes: all-ones when the condition holds.
inline uint32_t MaskIsZero(uint32_t v)
{
    return static_cast<uint32_t>((static_cast<uint64_t>(v) - 1) >> 63) * 0xFFFFFFFFu;
}

inline uint32_t MaskEqual(uint32_t a, uint32_t b) { return MaskIsZero(a ^ b); }

inline uint32_t MaskLess(uint32_t a, uint32_t b)
{
    return static_cast<uint32_t>((static_cast<uint64_t>(a) - b) >> 63) * 0xFFFFFFFFu;
}

// Start of the data in a PKCS#1 type 1 or type 9 block, or 0 when malformed.
uint32_t FindBlockType1Data(const uint8_t *in, uint32_t n, uint8_t mode)
{
    if (in[0] != 0x00 || in[1] != mode)
        return 0;
    uint32_t i = 2;
    while (i < n && in[i] == 0xFF)
        ++i;
    if (i > n - 2 || in[i] != 0x00)
        return 0;
    return i + 1;
}

// Start of the data in a PKCS#1 type 2 block, or 0 when malformed (RFC 8017
// 7.2.2: 00 02, at least eight non-zero bytes, 00, the data). Reads
// every byte whatever it finds, so the time taken does not tell where the
// block went wrong.
uint32_t FindBlockType2Data(const uint8_t *in, uint32_t n)
{
    uint32_t good = MaskIsZero(in[0]) & MaskEqual(in[1], 0x02);
    uint32_t zeroIndex = 0;
    uint32_t found = 0;
    for (uint32_t i = 2; i < n; ++i) {
        uint32_t isZero = MaskIsZero(in[i]);
        uint32_t take = isZero & ~found;
        zeroIndex |= take & i;
        found |= isZero;
    }
    // The separating zero must lie at an index of at most n - 2, after at
    // least eight non-zero padding bytes (index 10 or later).
    uint32_t inRange = ~MaskLess(n - 2, zeroIndex) & ~MaskLess(zeroIndex, 2 + kMinRandomPad);
    good &= found & inRange;
    return (zeroIndex + 1) & good;
}

} // namespace

extern "C" {

KvResult KvPadding(const void *src, uint32_t srcLen, uint32_t mode, uint32_t blockLen, void *out,
                   uint32_t *outLen)
{
    if ((src == nullptr && srcLen > 0) || blockLen == 0 || !IsKnownMode(mode))
        return KV_ERR_PARAM;
    uint64_t total = PaddedLength(srcLen, mode, blockLen);
    if (total == 0 || total > UINT32_MAX)
        return KV_ERR_PARAM;
    if (out == nullptr) {
        if (outLen != nullptr)
            *outLen = static_cast<uint32_t>(total);
        return KV_OK;
    }

    uint8_t *o = static_cast<uint8_t *>(out);
    const uint32_t L = srcLen, B = blockLen;
    switch (mode) {
    case KV_PAD_ZERO:
        // Data goes to the right first: out may be the source itself.
        if (L > 0)
            std::memmove(o + (B - L), src, L);
        std::memset(o, 0, B - L);
        break;
    case KV_PAD_PKCS1_TYPE1:
    case KV_PAD_TYPE9:
        std::memmove(o + (B - L), src, L);
        o[0] = 0x00;
        o[1] = static_cast<uint8_t>(mode);
        std::memset(o + 2, 0xFF, B - L - 3);
        o[B - L - 1] = 0x00;
        break;
    case KV_PAD_PKCS1_TYPE2: {
        // Draw the random bytes before touching the output, so a pool
        // failure leaves it (and an in-place source) as it was.
        uint32_t padLen = B - L - 3;
        void *random = nullptr;
        if (KvMemAlloc(&random, nullptr, padLen) != KV_OK)
            return KV_ERR_NO_MEMORY;
        KvResult rv = KvGetRandNoZero(random, padLen);
        if (rv != KV_OK) {
            KvMemFree(&random);
            return rv;
        }
        std::memmove(o + (B - L), src, L);
        o[0] = 0x00;
        o[1] = 0x02;
        std::memcpy(o + 2, random, padLen);
        o[B - L - 1] = 0x00;
        KvMemSafeClear(random, padLen);
        KvMemFree(&random);
        break;
    }
    case KV_PAD_PKCS7: {
        uint32_t p = static_cast<uint32_t>(total - L);
        if (L > 0)
            std::memmove(o, src, L);
        std::memset(o + L, static_cast<int>(p & 0xFF), p);
        break;
    }
    case KV_PAD_ISO7816:
        if (L > 0)
            std::memmove(o, src, L);
        if (total > L) {
            o[L] = 0x80;
            std::memset(o + L + 1, 0, static_cast<size_t>(total - L - 1));
        }
        break;
    }
    if (outLen != nullptr)
        *outLen = static_cast<uint32_t>(total);
    return KV_OK;
}

KvResult KvPaddingRemove(const void *in, uint32_t len, uint32_t mode, uint32_t blockLen, void *out,
                         uint32_t *ioOutLen)
{
    if (in == nullptr || len == 0 || blockLen == 0 || !IsKnownMode(mode))
        return KV_ERR_PARAM;
    const uint8_t *p = static_cast<const uint8_t *>(in);
    const uint32_t N = len, B = blockLen;
    uint32_t start = 0; // the data is p[start .. start + dataLen)
    uint32_t dataLen = 0;

    switch (mode) {
    case KV_PAD_ZERO:
        if (N != B)
            return KV_ERR_PARAM;
        while (start < N && p[start] == 0)
            ++start;
        dataLen = N - start;
        break;
    case KV_PAD_PKCS1_TYPE1:
    case KV_PAD_TYPE9:
        if (N != B || B < 4)
            return KV_ERR_PARAM;
        start = FindBlockType1Data(p, N, static_cast<uint8_t>(mode));
        if (start == 0)
            return KV_ERR_INVALID_DATA;
        dataLen = N - start;
        break;
    case KV_PAD_PKCS1_TYPE2:
        if (N != B || B < 4)
            return KV_ERR_PARAM;
        start = FindBlockType2Data(p, N);
        if (start == 0)
            return KV_ERR_INVALID_DATA;
        dataLen = N - start;
        break;
    case KV_PAD_PKCS7: {
        if (N % B != 0)
            return KV_ERR_PARAM;
        uint32_t pad = p[N - 1];
        if (pad == 0 || pad > B || pad > N)
            return KV_ERR_INVALID_DATA;
        for (uint32_t i = N - pad; i < N; ++i)
            if (p[i] != pad)
                return KV_ERR_INVALID_DATA;
        dataLen = N - pad;
        break;
    }
    case KV_PAD_ISO7816: {
        if (N % B != 0)
            return KV_ERR_PARAM;
        uint32_t last = N;
        while (last > 0 && p[last - 1] == 0)
            --last;
        if (last == 0 || N - last > B)
            return KV_ERR_INVALID_DATA;
        // Only a trailing 0x80 marks padding; other data is returned whole.
        dataLen = p[last - 1] == 0x80 ? last - 1 : N;
        return KvGetReturnData(p, dataLen, out, ioOutLen);
    }
    }

    if (out != nullptr && dataLen > 0)
        std::memmove(out, p + start, dataLen);
    if (ioOutLen != nullptr)
        *ioOutLen = dataLen;
    return KV_OK;
}
}
