// Bounded text and memory functions: every write is limited by the size of
// the destination and every text written is NUL-terminated.
#include "kvbase.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <cwctype>

namespace {

// Counts characters before the terminator but reads at most maxLen of them. The index is tested
// before the character, so an unterminated buffer is not read past maxLen; a result equal to
// maxLen means no terminator was found.
template <typename Ch> size_t BoundedLength(const Ch *text, size_t maxLen)
{
    size_t n = 0;
    while (n < maxLen && text[n] != 0)
        ++n;
    return n;
}

// Copies as much of src as fits and returns 1 only when all of it did. With size 4 and "abcdef"
// the bounded length is 4, so fits is false, n becomes 3, dst holds "abc" and the result is 0.
// Null arguments or a zero size also give 0, with nothing written.
template <typename Ch> int CopyText(Ch *dst, size_t size, const Ch *src)
{
    if (dst == nullptr || src == nullptr || size == 0)
        return 0;
    size_t n = BoundedLength(src, size); // stops at size: source may be longer
    bool fits = n < size;
    if (!fits)
        n = size - 1;
    // memmove, not memcpy, because src may overlap dst.
    std::memmove(dst, src, n * sizeof(Ch));
    dst[n] = 0;
    return fits ? 1 : 0;
}

// Appends with the same truncation rule as CopyText. With size 6, "abc" in dst and "wxyz" to add,
// have is 3 and room is 2; dst ends as "abcwx" and the result is 0.
template <typename Ch> int CatText(Ch *dst, size_t size, const Ch *src)
{
    if (dst == nullptr || src == nullptr || size == 0)
        return 0;
    // Nothing to append counts as success before dst is even measured, so dst is not touched.
    if (src[0] == 0)
        return 1;
    size_t have = BoundedLength(dst, size);
    if (have >= size) // unterminated within its size: leave it alone
        return 0;
    size_t room = size - have - 1;
    // Looking one character beyond the room is enough to tell an exact fit from a source that is
    // too long.
    size_t n = BoundedLength(src, room + 1);
    bool fits = n <= room;
    if (!fits)
        n = room;
    std::memmove(dst + have, src, n * sizeof(Ch));
    dst[have + n] = 0;
    return fits ? 1 : 0;
}

// The cast keeps the argument in the range toupper accepts; a negative value other than EOF is
// undefined there.
int UpperByte(int c) { return std::toupper(static_cast<unsigned char>(c)); }

// Wide characters from -128 to 255 go through the byte mapping of the
// current locale; all others stay as they are.
wchar_t MapWide(wchar_t c, int (*map)(int))
{
    int32_t v = static_cast<int32_t>(c);
    if (v < -128 || v > 255)
        return c;
    // Negative values are sign-extended bytes: -28 becomes 228 here. If the locale leaves 228
    // alone, the original -28 is returned, not 228, so unmapped characters keep their exact value.
    int byte = v & 0xFF;
    int mapped = map(byte);
    return mapped == byte ? c : static_cast<wchar_t>(mapped);
}

// The equality rule is passed in, so exact and case-blind comparison share one loop. A null
// pointer counts as empty whatever its length, and empty sorts before non-empty.
template <typename Map> int CompareBytes(const void *a, uint32_t lenA, const void *b, uint32_t lenB, Map same)
{
    bool emptyA = a == nullptr || lenA == 0;
    bool emptyB = b == nullptr || lenB == 0;
    if (emptyA && emptyB)
        return 0;
    if (emptyA)
        return -1;
    if (emptyB)
        return 1;
    const unsigned char *pa = static_cast<const unsigned char *>(a);
    const unsigned char *pb = static_cast<const unsigned char *>(b);
    uint32_t n = lenA < lenB ? lenA : lenB;
    for (uint32_t i = 0; i < n; ++i)
        if (!same(pa[i], pb[i]))
            return static_cast<int>(pa[i]) - static_cast<int>(pb[i]);
    // The common part is equal, so the shorter block sorts first: lengths 2 and 3 give -1.
    return static_cast<int>(static_cast<int64_t>(lenA) - static_cast<int64_t>(lenB));
}

} // namespace

extern "C" {

size_t KvStrlen(const char *text) { return text == nullptr ? 0 : std::strlen(text); }

size_t KvWcslen(const wchar_t *text) { return text == nullptr ? 0 : std::wcslen(text); }

size_t KvStrnlen(const char *text, size_t maxLen)
{
    return text == nullptr ? 0 : BoundedLength(text, maxLen);
}

size_t KvWcsnlen(const wchar_t *text, size_t maxLen)
{
    return text == nullptr ? 0 : BoundedLength(text, maxLen);
}

// The first call passes the text and later calls pass null to continue from savePos. strtok_r
// writes terminators into the text, so it must be writable and stay alive between calls.
char *KvStrTok(char *text, const char *delims, char **savePos)
{
    if (savePos == nullptr || delims == nullptr)
        return nullptr;
    // With neither a text nor a saved position there is nothing to continue, and strtok_r must not
    // be called.
    if (text == nullptr && *savePos == nullptr)
        return nullptr;
    return strtok_r(text, delims, savePos);
}

int KvMemMove(void *dst, size_t dstSize, const void *src, size_t count)
{
    // Tested before the pointers, so moving nothing succeeds even with null arguments.
    if (count == 0)
        return 1;
    if (dst == nullptr || src == nullptr || dstSize < count)
        return 0;
    std::memmove(dst, src, count);
    return 1;
}

int KvWMemMove(wchar_t *dst, size_t dstSize, const wchar_t *src, size_t count)
{
    // Sizes are counted in wide characters. Without this test the multiplication could wrap, and a
    // huge count would reach the byte version as a small one.
    if (dstSize > SIZE_MAX / sizeof(wchar_t) || count > SIZE_MAX / sizeof(wchar_t))
        return 0;
    return KvMemMove(dst, dstSize * sizeof(wchar_t), src, count * sizeof(wchar_t));
}

int KvMemCopy(void *dst, size_t dstSize, const void *src, size_t count)
{
    return KvMemCpy(dst, dstSize, src, count) == KV_OK ? 1 : 0;
}

int KvWMemCopy(wchar_t *dst, size_t dstSize, const wchar_t *src, size_t count)
{
    if (dstSize > SIZE_MAX / sizeof(wchar_t) || count > SIZE_MAX / sizeof(wchar_t))
        return 0;
    return KvMemCopy(dst, dstSize * sizeof(wchar_t), src, count * sizeof(wchar_t));
}

int KvMemCmp(const void *a, uint32_t lenA, const void *b, uint32_t lenB)
{
    return CompareBytes(a, lenA, b, lenB, [](unsigned char x, unsigned char y) { return x == y; });
}

int KvMemICmp(const void *a, uint32_t lenA, const void *b, uint32_t lenB)
{
    return CompareBytes(a, lenA, b, lenB,
                        [](unsigned char x, unsigned char y) { return UpperByte(x) == UpperByte(y); });
}

// Null compares as an empty string, so null and "" are equal; the three comparisons below follow
// the same rule.
int KvStrCmp(const char *a, const char *b) { return std::strcmp(a ? a : "", b ? b : ""); }

int KvStrICmp(const char *a, const char *b) { return strcasecmp(a ? a : "", b ? b : ""); }

int KvWcsCmp(const wchar_t *a, const wchar_t *b) { return std::wcscmp(a ? a : L"", b ? b : L""); }

int KvWcsICmp(const wchar_t *a, const wchar_t *b) { return wcscasecmp(a ? a : L"", b ? b : L""); }

// Changes the text in place, stopping at the terminator or after maxLen characters, and returns
// the same pointer so calls can be nested.
char *KvStrUpper(char *text, size_t maxLen)
{
    if (text == nullptr)
        return text;
    for (size_t i = 0; i < maxLen && text[i] != '\0'; ++i)
        text[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(text[i])));
    return text;
}

char *KvStrLower(char *text, size_t maxLen)
{
    if (text == nullptr)
        return text;
    for (size_t i = 0; i < maxLen && text[i] != '\0'; ++i)
        text[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[i])));
    return text;
}

wchar_t *KvWcsUpper(wchar_t *text, size_t maxLen)
{
    if (text == nullptr)
        return text;
    for (size_t i = 0; i < maxLen && text[i] != 0; ++i)
        text[i] = MapWide(text[i], [](int c) { return std::toupper(c); });
    return text;
}

wchar_t *KvWcsLower(wchar_t *text, size_t maxLen)
{
    if (text == nullptr)
        return text;
    for (size_t i = 0; i < maxLen && text[i] != 0; ++i)
        text[i] = MapWide(text[i], [](int c) { return std::tolower(c); });
    return text;
}

int KvStrCopy(char *dst, size_t size, const char *src) { return CopyText(dst, size, src); }

int KvWcsCopy(wchar_t *dst, size_t size, const wchar_t *src) { return CopyText(dst, size, src); }

int KvStrCat(char *dst, size_t size, const char *src) { return CatText(dst, size, src); }

int KvWcsCat(wchar_t *dst, size_t size, const wchar_t *src) { return CatText(dst, size, src); }

// Uses up args, so the caller must not read from it again without a new va_start or va_copy.
int KvStrVPrintf(char *dst, size_t size, const char *format, va_list args)
{
    if (dst == nullptr || format == nullptr || size == 0)
        return 0;
    int n = std::vsnprintf(dst, size, format, args);
    // vsnprintf returns the length the whole text needs, so a result equal to size already means
    // truncation: "abcd" into size 4 returns 4 and leaves "abc".
    if (n >= 0 && static_cast<size_t>(n) < size)
        return 1;
    dst[size - 1] = '\0';
    return 0;
}

int KvStrPrintf(char *dst, size_t size, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    int ok = KvStrVPrintf(dst, size, format, args);
    va_end(args);
    return ok;
}

int KvWcsVPrintf(wchar_t *dst, size_t size, const wchar_t *format, va_list args)
{
    if (dst == nullptr || format == nullptr || size == 0)
        return 0;
    // vswprintf answers -1 for a text that did not fit (and for encoding
    // errors) and leaves the buffer unterminated; terminate it here.
    int n = std::vswprintf(dst, size, format, args);
    if (n >= 0 && static_cast<size_t>(n) < size)
        return 1;
    dst[size - 1] = 0;
    return 0;
}

int KvWcsPrintf(wchar_t *dst, size_t size, const wchar_t *format, ...)
{
    va_list args;
    va_start(args, format);
    int ok = KvWcsVPrintf(dst, size, format, args);
    va_end(args);
    return ok;
}
}
