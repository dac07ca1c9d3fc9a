// Base58 text with the Bitcoin alphabet; each leading zero byte becomes "1".
#include <cstring>

#include "kvbase.h"

namespace {

// Converts bytes to Base58 by long multiplication in a temporary array of base-58 digits, then
// maps the digits to characters.
constexpr char b58digits_ordered[] = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";

} // namespace

// On success *pu4Size counts the NUL too. Bytes 01 00 are 256 = 4 * 58 + 24, so the text is "5R"
// and the size 3.
extern "C" KvResult KvBase58Encode(const uint8_t *pu1Data, uint32_t u4Len, char *szOut, uint32_t *pu4Size)
{
    if (pu1Data == nullptr || u4Len == 0 || pu4Size == nullptr || szOut == nullptr)
        return KV_ERR_PARAM;
    uint32_t zeros = 0;
    while (zeros < u4Len && pu1Data[zeros] == 0)
        ++zeros;
    // log(256) / log(58) < 1.38 digits per byte.
    const uint64_t digitsLen = static_cast<uint64_t>(u4Len - zeros) * 138 / 100 + 1;
    if (digitsLen + zeros + 1 > 0xFFFFFFFFull)
        return KV_ERR_NO_MEMORY;
    void *block = nullptr;
    if (KvMemAlloc(&block, nullptr, static_cast<uint32_t>(digitsLen)) != KV_OK)
        return KV_ERR_NO_MEMORY;
    uint8_t *digits = static_cast<uint8_t *>(block);
    const uint32_t size = static_cast<uint32_t>(digitsLen);
    uint32_t high = size - 1; // most significant digit reached so far
    for (uint32_t i = zeros; i < u4Len; ++i) {
        uint32_t carry = pu1Data[i];
        uint32_t j = size - 1;
        for (;; --j) {
            // Stops only once the carry is used up and all digits reached by earlier bytes have
            // been multiplied by 256. Digits are read before they are first written, so the array
            // must start as zeros.
            if (carry == 0 && j < high)
                break;
            carry += 256u * digits[j];
            digits[j] = static_cast<uint8_t>(carry % 58);
            carry /= 58;
            if (j == 0)
                break;
        }
        high = j;
    }
    uint32_t first = 0;
    while (first < size && digits[first] == 0)
        ++first;
    KvResult rv = KV_OK;
    // Tests against the estimate, not the final length: the two bytes 01 00 need a capacity of 4.
    // On failure *pu4Size is unchanged.
    if (static_cast<uint64_t>(*pu4Size) < static_cast<uint64_t>(zeros) + size + 1) {
        rv = KV_ERR_BUFFER_TOO_SMALL;
    } else {
        std::memset(szOut, '1', zeros);
        uint32_t at = zeros;
        for (uint32_t j = first; j < size; ++j)
            szOut[at++] = b58digits_ordered[digits[j]];
        szOut[at] = '\0';
        *pu4Size = at + 1;
    }
    KvMemFree(&block);
    return rv;
}
