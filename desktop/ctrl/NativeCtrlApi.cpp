// Conversions between the texts of the JSON method service and the values of
// the control API: decimal and hexadecimal numbers, Base64 and "||" lists.
#include "ctrl_internal.h"
#include "ctrl_service.h"

#include <string.h>

namespace {

// Longest number text the conversions accept.
constexpr uint32_t kMaxDigits = 9;

// Gives 0 to 9 or, with hex set, 10 to 15 for letters of either case, and -1 for anything else.
// ConvertDigits turns that -1 into its own failure value.
int32_t DigitValue(char c, bool hex)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (hex && c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (hex && c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Converts the first len characters, or the whole text if it is shorter. The length check covers
// the whole text, so ten characters fail even when len is small. Failure is 0xFFFFFFFF, which a
// decimal text cannot produce, as nine digits end at 999999999.
uint32_t ConvertDigits(const char *text, uint32_t len, bool hex)
{
    if (text == nullptr)
        return 0xFFFFFFFFu;
    // Never looks further than the tenth character: a longer text fails anyway.
    const size_t textLen = strnlen(text, kMaxDigits + 1);
    if (textLen < 1 || textLen > kMaxDigits)
        return 0xFFFFFFFFu;
    // A len of 0 leaves nothing to convert and gives 0, not a failure.
    const uint32_t count = len < textLen ? len : static_cast<uint32_t>(textLen);
    const uint32_t base = hex ? 16 : 10;
    uint32_t value = 0;
    for (uint32_t i = 0; i < count; ++i) {
        const int32_t digit = DigitValue(text[i], hex);
        if (digit < 0)
            return 0xFFFFFFFFu;
        // Each digit is weighted by its place among the characters used: "120" with len 2 gives 1
        // * 10 + 2 * 1 = 12.
        value += static_cast<uint32_t>(digit) * Power(base, count - 1 - i);
    }
    return value;
}

bool IsBase64Char(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
           c == '/' || c == '=';
}

} // namespace

uint32_t Power(uint32_t u4Base, uint32_t u4Exponent)
{
    // Exponents above nine give 0; ConvertDigits stays at eight or below.
    if (u4Exponent > kMaxDigits)
        return 0;
    uint32_t product = 1;
    for (uint32_t i = 0; i < u4Exponent; ++i)
        product *= u4Base;
    return product;
}

uint32_t StringToU4(const char *szText, uint32_t u4Len) { return ConvertDigits(szText, u4Len, false); }

uint32_t StringToU4Hex(const char *szText, uint32_t u4Len) { return ConvertDigits(szText, u4Len, true); }

// Skips the first two characters without comparing them and reads the rest as hexadecimal: "0x10"
// gives 16. With nothing after the prefix the result is 0xFFFFFFFF.
uint32_t CtrlPrefixedHexToU4(const char *szText)
{
    if (szText == nullptr || strnlen(szText, 2) < 2)
        return 0xFFFFFFFFu;
    return StringToU4Hex(szText + 2, static_cast<uint32_t>(strnlen(szText + 2, kMaxDigits + 1)));
}

bool IsDoubleCert(uint32_t u4CertType) { return u4CertType >= 3 && u4CertType <= 5; }

uint32_t CtrlBinary2Base64Str(const uint8_t *pu1Data, uint32_t u4Len, char **ppszText)
{
    if (pu1Data == nullptr || ppszText == nullptr)
        return 0xFFFFFFFFu;
    *ppszText = nullptr;
    // Four characters for each started group of three bytes, plus the final zero: 5 bytes need 7 /
    // 3 * 4 + 1 = 9. The 64-bit sum keeps a large length from wrapping before the check below.
    const uint64_t size = (static_cast<uint64_t>(u4Len) + 2) / 3 * 4 + 1;
    if (size > 0xFFFFFFFFu)
        return KV_ERR_DATA_LENGTH;
    void *block = nullptr;
    if (KvMemAlloc(&block, nullptr, static_cast<uint32_t>(size)) != KV_OK)
        return KV_ERR_NO_MEMORY;
    // Zero bytes encode to an empty text, which the zero-filled block already is.
    if (u4Len > 0 &&
        KvBase64Encode(pu1Data, u4Len, static_cast<char *>(block), static_cast<uint32_t>(size)) == 0) {
        KvMemFree(&block);
        return KV_ERR_DATA_LENGTH;
    }
    *ppszText = static_cast<char *>(block);
    return KV_OK;
}

// Checks only the alphabet and that the length is a multiple of four, so an empty text passes.
// Where the padding stands is left to the decoder.
uint32_t CtrlIsBase64(const char *szText)
{
    if (szText == nullptr)
        return 0;
    size_t len = 0;
    for (; szText[len] != '\0'; ++len) {
        if (!IsBase64Char(szText[len]))
            return 0;
    }
    return len % 4 == 0 ? 1 : 0;
}

KvResult CtrlBase64Str2Binary(const char *szText, uint8_t **ppu1Data, uint32_t *pu4Len)
{
    if (ppu1Data == nullptr || pu4Len == nullptr)
        return KV_ERR_PARAM;
    *ppu1Data = nullptr;
    *pu4Len = 0;
    // A missing text is a success with no block and length 0, which lets optional members pass
    // through Call::Base64 unchanged.
    if (szText == nullptr)
        return KV_OK;
    if (CtrlIsBase64(szText) == 0)
        return KV_ERR_INVALID_DATA;
    const size_t textLen = strlen(szText);
    if (textLen >= 0xFFFFFFFFu / 3)
        return KV_ERR_DATA_LENGTH;
    void *block = nullptr;
    // Eight characters decode to at most six bytes, so seven are allocated. The extra byte also
    // gives an empty text a block of its own, with length 0.
    if (KvMemAlloc(&block, nullptr, static_cast<uint32_t>(textLen / 4 * 3 + 1)) != KV_OK)
        return KV_ERR_NO_MEMORY;
    if (textLen > 0) {
        // Padding in the middle of the text is not Base64 either.
        const uint32_t count =
            KvBase64Decode(szText, static_cast<uint32_t>(textLen), static_cast<uint8_t *>(block));
        if (count == 0) {
            KvMemFree(&block);
            return KV_ERR_INVALID_DATA;
        }
        *pu4Len = count;
    }
    *ppu1Data = static_cast<uint8_t *>(block);
    return KV_OK;
}

// Turns texts that each end in a zero byte into one text: "A", zero, "B", zero, zero becomes
// "A||B". An empty text or u4ListLen ends the list, whichever comes first.
KvResult CtrlFormatStringList(const char *pszList, uint32_t u4ListLen, char *pszOut, uint32_t *pu4Size)
{
    if (pszList == nullptr || pu4Size == nullptr)
        return KV_ERR_PARAM;
    // The join is built apart from the list, so the output may be the list
    // and any number of texts fits.
    BlkArrayTag *joined = nullptr;
    KvResult rv = KvArrayInit(&joined);
    uint32_t at = 0;
    while (rv == KV_OK && at < u4ListLen && pszList[at] != '\0') {
        const uint32_t len = static_cast<uint32_t>(strnlen(pszList + at, u4ListLen - at));
        if (at != 0)
            rv = KvArrayAppend(joined, "||", 2);
        if (rv == KV_OK)
            rv = KvArrayAppend(joined, pszList + at, len);
        // Steps over the text and its zero byte, so at is 0 only for the first text and the
        // separator goes between texts.
        at += len + 1;
    }
    if (rv == KV_OK) {
        const uint32_t size = KvArrayGetSize(joined);
        if (size == 0) {
            if (pszOut != nullptr && *pu4Size > 0)
                pszOut[0] = '\0';
            *pu4Size = 0;
        } else {
            rv = KvGetReturnString(reinterpret_cast<const char *>(KvArrayGetData(joined)), size, pszOut,
                                   pu4Size);
        }
    }
    KvArrayReleaseEx(&joined);
    return rv;
}
