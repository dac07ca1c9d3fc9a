// Code-page conversion through iconv: UTF-8, GB18030 and CP950 to and from
// UTF-32LE wide text, and between the 8-bit code pages.
#include <errno.h>
#include <iconv.h>
#include <stdlib.h>
#include <string.h>
#include <wchar.h>

#include "kvbase.h"

namespace {

// Converts zero-terminated text by sending it, terminator included, through a single iconv call.
// The three converting entry points turn their page numbers into iconv names, refuse empty text
// and lengths whose bound would overflow 32 bits, and answer a null output buffer with an upper
// bound before Convert is reached. The length argument goes in as the capacity and comes back as
// the length used, or as the bound when the buffer is too small. Each conversion opens and closes
// its own iconv descriptor, so nothing is shared between calls.
struct CodePageName {
    uint32_t u4CodePage;
    const char *szName;
};

const CodePageName gs_pblkCodePage[] = {
    {KV_CP_GB18030, "GB18030"},
    {KV_CP_BIG5, "CP950"},
    {KV_CP_UTF8, "UTF-8"},
};

// The byte order is part of the name so that iconv writes no byte-order mark in front of the text.
// The wide functions count 4 bytes per wchar_t to match.
const char kWideName[] = "UTF-32LE";
constexpr size_t kWorkAreaSize = 4096;

const char *CodePageToName(uint32_t codePage)
{
    if (codePage == KV_CP_DEFAULT)
        return "UTF-8";
    for (const CodePageName &row : gs_pblkCodePage)
        if (row.u4CodePage == codePage)
            return row.szName;
    return nullptr;
}

// Runs one iconv pass over `inBytes` bytes (terminator included) into
// `outCapacity` bytes. On success `*outUsed` holds the bytes written.
KvResult Convert(const char *from, const char *to, const void *in, size_t inBytes, void *out,
                 size_t outCapacity, size_t *outUsed)
{
    iconv_t cd = iconv_open(to, from);
    if (cd == reinterpret_cast<iconv_t>(-1))
        return KV_ERR_PARAM;

    // iconv wants a writable input pointer; work on a copy of the input.
    char stackArea[kWorkAreaSize];
    char *work = stackArea;
    // Inputs of up to 4095 bytes stay on the stack; longer ones take a heap block, which is freed
    // at the end.
    if (inBytes > kWorkAreaSize - 1) {
        work = static_cast<char *>(malloc(inBytes));
        if (work == nullptr) {
            iconv_close(cd);
            return KV_ERR_NO_MEMORY;
        }
    }
    memcpy(work, in, inBytes);

    char *inPtr = work;
    size_t inLeft = inBytes;
    char *outPtr = static_cast<char *>(out);
    size_t outLeft = outCapacity;
    const size_t rc = iconv(cd, &inPtr, &inLeft, &outPtr, &outLeft);
    // Saved at once, because iconv_close and free may change errno before it is examined.
    const int err = errno;
    KvResult result = KV_OK;
    // A positive return from iconv counts inexact conversions and passes as success. On failure
    // the output may already hold part of the text, while *outUsed keeps its old value.
    if (rc == static_cast<size_t>(-1) || inLeft != 0)
        result =
            (rc == static_cast<size_t>(-1) && err == E2BIG) ? KV_ERR_BUFFER_TOO_SMALL : KV_ERR_INVALID_DATA;
    else
        *outUsed = outCapacity - outLeft;

    iconv_close(cd);
    if (work != stackArea)
        free(work);
    return result;
}

} // namespace

extern "C" {

KvResult KvMultiByteToWideChar(const char *szText, EnCodePage u4CodePage, wchar_t *wszOut, uint32_t *pu4Len)
{
    const char *from = CodePageToName(u4CodePage);
    if (szText == nullptr || szText[0] == '\0' || from == nullptr || pu4Len == nullptr)
        return KV_ERR_PARAM;
    const size_t textLen = strlen(szText);
    if (textLen >= 0xFFFFFFFFu)
        return KV_ERR_PARAM;
    // A character takes at least one input byte, so bytes plus terminator is enough: a 2-byte
    // UTF-8 character gives a bound of 3, although 2 units are used.
    const uint32_t bound = static_cast<uint32_t>(textLen + 1);
    if (wszOut == nullptr) {
        *pu4Len = bound;
        return KV_OK;
    }
    size_t used = 0;
    const KvResult rc = Convert(from, kWideName, szText, textLen + 1, wszOut,
                                static_cast<size_t>(*pu4Len) * sizeof(uint32_t), &used);
    if (rc == KV_OK)
        *pu4Len = static_cast<uint32_t>(used / sizeof(uint32_t));
    else if (rc == KV_ERR_BUFFER_TOO_SMALL)
        *pu4Len = bound;
    return rc;
}

KvResult KvWideCharToMultiByte(const wchar_t *wszText, EnCodePage u4CodePage, char *szOut, uint32_t *pu4Len)
{
    const char *to = CodePageToName(u4CodePage);
    if (wszText == nullptr || wszText[0] == 0 || to == nullptr || pu4Len == nullptr)
        return KV_ERR_PARAM;
    const size_t chars = wcslen(wszText);
    // The largest length let through is 0x3FFFFFFE, for which 4 * (chars + 1) is 0xFFFFFFFC and
    // still fits 32 bits.
    if (chars >= 0x3FFFFFFFu)
        return KV_ERR_PARAM;
    const uint32_t bound = static_cast<uint32_t>(4 * (chars + 1));
    if (szOut == nullptr) {
        *pu4Len = bound;
        return KV_OK;
    }
    size_t used = 0;
    const KvResult rc =
        Convert(kWideName, to, wszText, (chars + 1) * sizeof(uint32_t), szOut, *pu4Len, &used);
    if (rc == KV_OK)
        *pu4Len = static_cast<uint32_t>(used);
    else if (rc == KV_ERR_BUFFER_TOO_SMALL)
        *pu4Len = bound;
    return rc;
}

KvResult KvMultiByteToMultiByte(const char *szText, EnCodePage u4From, EnCodePage u4To, char *szOut,
                                uint32_t *pu4Len)
{
    const char *from = CodePageToName(u4From);
    const char *to = CodePageToName(u4To);
    if (szText == nullptr || szText[0] == '\0' || from == nullptr || to == nullptr || pu4Len == nullptr)
        return KV_ERR_PARAM;
    const size_t textLen = strlen(szText);
    if (textLen >= 0x3FFFFFFFu)
        return KV_ERR_PARAM;
    // Equal pages skip iconv; the bytes are handed on as they are, with the terminator counted in
    // the length.
    if (u4From == u4To)
        return KvGetReturnData(szText, static_cast<uint32_t>(textLen + 1), szOut, pu4Len);
    const uint32_t bound = static_cast<uint32_t>(4 * (textLen + 1));
    if (szOut == nullptr) {
        *pu4Len = bound;
        return KV_OK;
    }
    size_t used = 0;
    const KvResult rc = Convert(from, to, szText, textLen + 1, szOut, *pu4Len, &used);
    if (rc == KV_OK)
        *pu4Len = static_cast<uint32_t>(used);
    else if (rc == KV_ERR_BUFFER_TOO_SMALL)
        *pu4Len = bound;
    return rc;
}

// Unlike the converters above, this accepts empty text, and it passes the length without the
// terminator.
KvResult KvChar2Char(const char *szText, char *szOut, uint32_t *pu4Len)
{
    if (szText == nullptr)
        return KV_ERR_PARAM;
    return KvGetReturnString(szText, static_cast<uint32_t>(strlen(szText)), szOut, pu4Len);
}

} // extern "C"
