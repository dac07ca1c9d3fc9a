// Conversion between bytes and hexadecimal text, 8-bit and wide.
#include <string.h>

#include "kvbase.h"

namespace {

// Turns bytes into upper-case hex text and back, for char and wchar_t alike. The templates carry
// the checked versions: they validate arguments, report the size needed and return a KvResult, and
// the A and W entry points just pick the character type. KvHex2Asc, KvHex2AscNoZeroLeading and
// KvAsc2Hex take no output size, so their callers must provide enough room. HexValue decides for
// all the parsing code what counts as a digit, in either case.
const char kHexDigits[] = "0123456789ABCDEF";

// Value of a hex digit, or -1 when the character is none.
int HexValue(uint32_t c)
{
    if (c >= '0' && c <= '9')
        return static_cast<int>(c - '0');
    if (c >= 'a' && c <= 'f')
        return static_cast<int>(c - 'a' + 10);
    if (c >= 'A' && c <= 'F')
        return static_cast<int>(c - 'A' + 10);
    return -1;
}

template <typename Char> KvResult HexToText(const uint8_t *data, uint32_t n, Char *out, uint32_t *outLen)
{
    // The limit on n is 0x7FFFFFFF, so that 2 * n + 1 reaches at most 0xFFFFFFFF and cannot wrap.
    if (data == nullptr || n == 0 || outLen == nullptr || n > (0xFFFFFFFFu - 1) / 2)
        return KV_ERR_PARAM;
    const uint32_t needed = 2 * n + 1;
    if (out == nullptr) {
        // Even a size query compares the incoming *outLen, so the caller must set it first. The
        // result is worked out before *outLen is overwritten: for 2 bytes, an incoming 0 gives
        // KV_ERR_BUFFER_TOO_SMALL and 5 gives KV_OK, and both leave 5.
        const KvResult rc = *outLen < needed ? KV_ERR_BUFFER_TOO_SMALL : KV_OK;
        *outLen = needed;
        return rc;
    }
    if (*outLen < needed) {
        *outLen = needed;
        return KV_ERR_BUFFER_TOO_SMALL;
    }
    for (uint32_t i = 0; i < n; ++i) {
        out[2 * i] = static_cast<Char>(kHexDigits[data[i] >> 4]);
        out[2 * i + 1] = static_cast<Char>(kHexDigits[data[i] & 0x0F]);
    }
    out[2 * n] = 0;
    *outLen = needed;
    return KV_OK;
}

template <typename Char> uint32_t TextLength(const Char *text)
{
    uint32_t n = 0;
    while (text[n] != 0 && n < 0x7FFFFFFFu)
        ++n;
    return n;
}

// A negative len means the text runs to its terminator. The size query and the capacity check come
// before any digit is looked at, so they can succeed on text that is not hex.
template <typename Char> KvResult TextToHex(const Char *text, int32_t len, uint8_t *out, uint32_t *outCount)
{
    if (text == nullptr || len == 0 || outCount == nullptr)
        return KV_ERR_PARAM;
    const uint32_t n = len < 0 ? TextLength(text) : static_cast<uint32_t>(len);
    if (n == 0)
        return KV_ERR_PARAM;
    if (n % 2 != 0)
        return KV_ERR_INVALID_DATA;
    const uint32_t bytes = n / 2;
    if (out == nullptr) {
        *outCount = bytes;
        return KV_OK;
    }
    if (*outCount < bytes) {
        *outCount = bytes;
        return KV_ERR_BUFFER_TOO_SMALL;
    }
    *outCount = 0;
    // *outCount grows with each byte stored, so after a bad digit it tells how much of the output
    // is valid: "12G4" stores 0x12, leaves 1 and returns KV_ERR_INVALID_DATA.
    for (uint32_t i = 0; i < bytes; ++i) {
        const int hi = HexValue(static_cast<uint32_t>(text[2 * i]));
        const int lo = HexValue(static_cast<uint32_t>(text[2 * i + 1]));
        if (hi < 0 || lo < 0)
            return KV_ERR_INVALID_DATA;
        out[i] = static_cast<uint8_t>(hi << 4 | lo);
        *outCount = i + 1;
    }
    return KV_OK;
}

template <typename Char> int32_t IsHexText(const Char *text, int32_t len)
{
    if (text == nullptr || len == 0)
        return 0;
    // With a negative len, empty text gives 1 because no character fails. With a positive len, a
    // terminator inside the range counts as a non-digit and gives 0.
    if (len < 0) {
        for (; *text != 0; ++text)
            if (HexValue(static_cast<uint32_t>(*text)) < 0)
                return 0;
        return 1;
    }
    for (int32_t i = 0; i < len; ++i)
        if (HexValue(static_cast<uint32_t>(text[i])) < 0)
            return 0;
    return 1;
}

} // namespace

extern "C" {

// The buffer must hold 2 * u4Len + 1 characters. Null data yields empty text, and the returned
// length leaves out the terminator.
uint32_t KvHex2Asc(const uint8_t *pu1Data, uint32_t u4Len, char *szText)
{
    if (szText == nullptr)
        return 0;
    if (pu1Data == nullptr)
        u4Len = 0;
    for (uint32_t i = 0; i < u4Len; ++i) {
        szText[2 * i] = kHexDigits[pu1Data[i] >> 4];
        szText[2 * i + 1] = kHexDigits[pu1Data[i] & 0x0F];
    }
    szText[2 * u4Len] = '\0';
    return 2 * u4Len;
}

uint32_t KvHex2AscNoZeroLeading(const uint8_t *pu1Data, uint32_t u4Len, char *szText)
{
    uint32_t skip = 0;
    // Whole zero bytes are skipped, not single digits: 00 0A BC becomes "0ABC". Data made up of
    // zeros gives empty text.
    while (pu1Data != nullptr && skip < u4Len && pu1Data[skip] == 0)
        ++skip;
    return KvHex2Asc(pu1Data == nullptr ? nullptr : pu1Data + skip, u4Len - skip, szText);
}

KvResult KvHexToAscA(const uint8_t *pu1Data, uint32_t u4Len, char *szText, uint32_t *pu4TextLen)
{
    return HexToText(pu1Data, u4Len, szText, pu4TextLen);
}

KvResult KvHexToAscW(const uint8_t *pu1Data, uint32_t u4Len, wchar_t *wszText, uint32_t *pu4TextLen)
{
    return HexToText(pu1Data, u4Len, wszText, pu4TextLen);
}

uint32_t KvAsc2Hex(const char *szText, uint8_t *pu1Out)
{
    if (szText == nullptr || pu1Out == nullptr)
        return 0;
    uint32_t written = 0;
    for (const char *p = szText; *p != '\0'; p += 2) {
        // A character that is no hex digit counts as 0 rather than stopping the conversion, so
        // "G5" gives 0x05.
        const int hi = HexValue(static_cast<unsigned char>(p[0]));
        uint8_t byte = static_cast<uint8_t>((hi < 0 ? 0 : hi) << 4);
        if (p[1] == '\0') { // a last single digit fills the high half
            pu1Out[written++] = byte;
            // Without this break, the step of 2 would carry p past the terminator.
            break;
        }
        const int lo = HexValue(static_cast<unsigned char>(p[1]));
        byte = static_cast<uint8_t>(byte | (lo < 0 ? 0 : lo));
        pu1Out[written++] = byte;
    }
    return written;
}

KvResult KvAscToHexA(const char *szText, int32_t i4Len, uint8_t *pu1Out, uint32_t *pu4OutLen)
{
    return TextToHex(szText, i4Len, pu1Out, pu4OutLen);
}

KvResult KvAscToHexW(const wchar_t *wszText, int32_t i4Len, uint8_t *pu1Out, uint32_t *pu4OutLen)
{
    return TextToHex(wszText, i4Len, pu1Out, pu4OutLen);
}

int32_t KvIsHexrStringA(const char *szText, int32_t i4Len) { return IsHexText(szText, i4Len); }

int32_t KvIsHexStringW(const wchar_t *wszText, int32_t i4Len) { return IsHexText(wszText, i4Len); }

} // extern "C"
