// PKCS#5 padding of the block-cipher primitives.
#include <string.h>

#include "kvbase.h"

extern "C" {

// Appends padding in place and later checks and strips it, both returning 1 on success and 0 on
// refusal. The pad value is a single byte, hence the 255 limit, and the buffer needs up to
// u4BlockLen spare bytes after the data.
int mrAddPkcs5Padding(uint8_t *pu1Buf, uint64_t u8Len, uint32_t u4BlockLen, uint64_t *pu8OutLen)
{
    if (pu1Buf == nullptr || u4BlockLen == 0 || u4BlockLen > 255)
        return 0;
    // For 16-byte blocks, 13 bytes gain 3 and 16 bytes gain a full 16.
    uint32_t p = u4BlockLen - static_cast<uint32_t>(u8Len % u4BlockLen);
    memset(pu1Buf + u8Len, static_cast<int>(p), p);
    if (pu8OutLen != nullptr)
        *pu8OutLen = u8Len + p;
    return 1;
}

int mrRemovePkcs5Padding(const uint8_t *pu1Buf, uint64_t u8Len, uint32_t u4BlockLen, uint64_t *pu8OutLen)
{
    if (pu1Buf == nullptr || u4BlockLen == 0 || u8Len % u4BlockLen != 0)
        return 0;
    if (u8Len == 0) {
        if (pu8OutLen != nullptr)
            *pu8OutLen = 0;
        return 1;
    }
    uint8_t p = pu1Buf[u8Len - 1];
    if (p > u8Len)
        return 0;
    for (uint32_t i = 2; i <= p; ++i)
        if (pu1Buf[u8Len - i] != p)
            return 0;
    if (pu8OutLen != nullptr)
        *pu8OutLen = u8Len - p;
    return 1;
}

} // extern "C"
