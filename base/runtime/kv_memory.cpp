// Heap blocks, guarded copies, wipes and byte-string helpers.
#include "kvbase.h"

#include <cstdlib>
#include <cstring>

extern "C" {

// Manages heap blocks, works on raw byte ranges and hands results back to callers. Blocks travel
// through a pointer to the caller's pointer, so that freeing can also clear it. The KvGetReturn
// functions share one protocol: a null output asks for the size, a buffer that is too small gets
// the needed size with an error, and otherwise the data is copied and the count updated.
KvResult KvMemAlloc(void **outBuf, const void *src, uint32_t n)
{
    if (outBuf == nullptr)
        return KV_ERR_PARAM;
    // malloc(0) may return NULL; a one-byte block keeps "success" meaningful.
    void *block = std::malloc(n == 0 ? 1 : n);
    *outBuf = block;
    if (block == nullptr)
        return KV_ERR_NO_MEMORY;
    if (n > 0) {
        if (src != nullptr)
            std::memcpy(block, src, n);
        else
            std::memset(block, 0, n);
    }
    return KV_OK;
}

KvResult KvMemRealloc(void **ioBuf, uint32_t *ioSize, uint32_t newSize)
{
    if (ioBuf == nullptr || ioSize == nullptr || newSize == 0)
        return KV_ERR_PARAM;
    if (*ioBuf == nullptr) {
        KvResult rv = KvMemAlloc(ioBuf, nullptr, newSize);
        if (rv == KV_OK)
            *ioSize = newSize;
        return rv;
    }
    // A request no larger than the recorded size keeps the block and its bytes; only the recorded
    // size changes.
    if (newSize > *ioSize) {
        // The result goes into a separate variable because a failed realloc leaves the old block
        // allocated; *ioBuf and *ioSize then still describe it.
        void *grown = std::realloc(*ioBuf, newSize);
        if (grown == nullptr)
            return KV_ERR_NO_MEMORY;
        // The block is scratch space: its former content is not kept.
        std::memset(grown, 0, newSize);
        *ioBuf = grown;
    }
    *ioSize = newSize;
    return KV_OK;
}

void KvMemFree(void **ioBuf)
{
    if (ioBuf == nullptr || *ioBuf == nullptr)
        return;
    std::free(*ioBuf);
    *ioBuf = nullptr;
}

KvResult KvMemCpy(void *dst, size_t dstSize, const void *src, size_t n)
{
    if (n == 0)
        return KV_OK;
    if (dst == nullptr)
        return KV_ERR_PARAM;
    // Both refusals below wipe the whole destination, so a caller that ignores the error does not
    // go on with stale bytes.
    if (src == nullptr) {
        std::memset(dst, 0, dstSize);
        return KV_ERR_INVALID_DATA;
    }
    if (dstSize < n) {
        std::memset(dst, 0, dstSize);
        return KV_ERR_DATA_LENGTH;
    }
    // memmove lets source and destination overlap.
    std::memmove(dst, src, n);
    return KV_OK;
}

void KvMemSet(void *buf, uint8_t value, size_t n)
{
    if (buf == nullptr || n == 0)
        return;
    // A word-wide fill followed by a compiler barrier that claims to read the
    // buffer, so the stores cannot be dropped as dead; the read-back through a
    // volatile pointer repeats the fill should the first byte not show it.
    volatile uint8_t *first = static_cast<volatile uint8_t *>(buf);
    do {
        memset(buf, value, n);
        __asm__ __volatile__("" : : "r"(buf) : "memory");
    } while (*first != value);
}

void KvMemSafeClear(void *buf, uint32_t n) { KvMemSet(buf, 0, n); }

// Works like memcmp, with 0 for a match: an empty range matches, while a null buffer with a
// non-zero length does not.
uint32_t KvMemCmpValue(const void *buf, uint8_t value, uint32_t n)
{
    if (n == 0)
        return 0;
    if (buf == nullptr)
        return 0xFFFFFFFFu;
    const uint8_t *p = static_cast<const uint8_t *>(buf);
    for (uint32_t i = 0; i < n; ++i)
        if (p[i] != value)
            return 0xFFFFFFFFu;
    return 0;
}

void KvMemRev(void *buf, uint32_t n)
{
    if (buf == nullptr || n < 2)
        return;
    uint8_t *p = static_cast<uint8_t *>(buf);
    // The check above keeps n - 1 from wrapping at n = 0. With an odd length the middle byte stays
    // in place.
    for (uint32_t i = 0, j = n - 1; i < j; ++i, --j) {
        uint8_t t = p[i];
        p[i] = p[j];
        p[j] = t;
    }
}

void KvMemRevCpy(const void *src, void *dst, uint32_t n)
{
    if (src == nullptr || dst == nullptr)
        return;
    const uint8_t *s = static_cast<const uint8_t *>(src);
    uint8_t *d = static_cast<uint8_t *>(dst);
    // The two ranges must not overlap: reversing 1 2 3 onto itself this way would give 3 2 3.
    // KvMemRev does the in-place case.
    for (uint32_t i = 0; i < n; ++i)
        d[i] = s[n - 1 - i];
}

void KvMemXor(const void *key, void *data, uint32_t n)
{
    if (key == nullptr || data == nullptr)
        return;
    const uint8_t *k = static_cast<const uint8_t *>(key);
    uint8_t *d = static_cast<uint8_t *>(data);
    // The key is not repeated, so it must hold at least n bytes. A second pass with the same key
    // restores the data.
    for (uint32_t i = 0; i < n; ++i)
        d[i] ^= k[i];
}

void KvMemNeg(void *buf, uint32_t n)
{
    if (buf == nullptr)
        return;
    uint8_t *p = static_cast<uint8_t *>(buf);
    for (uint32_t i = 0; i < n; ++i)
        p[i] = static_cast<uint8_t>(~p[i]);
}

uint8_t *KvEndianConvert(void *buf, uint16_t unit, uint32_t len)
{
    if (buf == nullptr || unit == 0 || len == 0 || len % unit != 0)
        return nullptr;
    uint8_t *p = static_cast<uint8_t *>(buf);
    if (unit == 1)
        return p;
    // Each unit is reversed on its own: with unit 2, the bytes 01 02 03 04 become 02 01 04 03.
    for (uint32_t off = 0; off < len; off += unit)
        KvMemRev(p + off, unit);
    return p + len;
}

void KvStringReplaceChar(const char *src, char *dst)
{
    if (src == nullptr || dst == nullptr)
        return;
    size_t i = 0;
    for (; src[i] != '\0'; ++i)
        dst[i] = (src[i] == '/' || src[i] == '\\') ? 'A' : src[i];
    dst[i] = '\0';
}

KvResult KvGetReturnCount(const void *src, uint32_t count, void *out, uint32_t *ioCount, uint32_t elemSize)
{
    if (ioCount == nullptr)
        return KV_ERR_PARAM;
    // Multiplied in 64 bits, since 0x10000 elements of 0x10000 bytes would wrap to 0 in 32 bits
    // and pass the check below.
    uint64_t bytes = static_cast<uint64_t>(count) * elemSize;
    // A byte size beyond 32 bits cannot be described to the caller.
    if (bytes > UINT32_MAX)
        return KV_ERR_PARAM;
    if (out == nullptr) {
        *ioCount = count;
        return KV_OK;
    }
    if (*ioCount < count) {
        *ioCount = count;
        return KV_ERR_BUFFER_TOO_SMALL;
    }
    size_t capacity = static_cast<size_t>(static_cast<uint64_t>(*ioCount) * elemSize);
    if (bytes > 0 && !KvMemCopy(out, capacity, src, static_cast<size_t>(bytes)))
        return KV_ERR_INVALID_DATA;
    *ioCount = count;
    return KV_OK;
}

KvResult KvGetReturnData(const void *src, uint32_t len, void *out, uint32_t *ioLen)
{
    return KvGetReturnCount(src, len, out, ioLen, 1);
}

KvResult KvGetReturnString(const char *src, uint32_t len, char *out, uint32_t *ioLen)
{
    if (ioLen == nullptr)
        return KV_ERR_PARAM;
    // Adding the terminator to this length would wrap to 0, and any buffer would then seem large
    // enough.
    if (len == UINT32_MAX)
        return KV_ERR_PARAM;
    // Sizes reported here include the terminator: a text of 3 characters needs 4.
    uint32_t needed = len + 1;
    if (out == nullptr) {
        *ioLen = needed;
        return KV_OK;
    }
    if (*ioLen < needed) {
        *ioLen = needed;
        return KV_ERR_BUFFER_TOO_SMALL;
    }
    if (len > 0) {
        if (src == nullptr)
            return KV_ERR_PARAM;
        std::memmove(out, src, len);
    }
    out[len] = '\0';
    *ioLen = needed;
    return KV_OK;
}
}
