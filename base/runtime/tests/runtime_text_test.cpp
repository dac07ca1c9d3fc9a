/*
 * Covers hex conversion, code page conversion, wildcard matching and small lookup helpers, mostly
 * through tables of inputs with expected results. The bounded conversions share one length
 * protocol: the caller passes the capacity in a variable, and the call may replace it with the
 * size used or needed, so the tests set it again where the next call needs another value. A null
 * output turns such a call into a size query. Hex conversions report an exact size, while
 * conversion between different code pages reports an upper bound that can exceed what is finally
 * written.
 */
#include "kvbase.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// KvHex2Asc takes no output size, so the buffer must have room for two digits per byte and the
// terminator before the call; 8 bytes need 17 characters.
std::string HexOf(const void *data, size_t n)
{
    std::vector<char> text(2 * n + 1);
    KvHex2Asc(static_cast<const uint8_t *>(data), static_cast<uint32_t>(n), text.data());
    return text.data();
}

TEST(TextHex, UnboundedForms)
{
    const uint8_t bytes[] = {0x00, 0x1F, 0xAB};
    char text[16];
    EXPECT_EQ(KvHex2Asc(bytes, 3, text), 6u);
    EXPECT_STREQ(text, "001FAB");
    // Leading zeros are dropped and the count shrinks with them: 001FAB becomes 1FAB with 4, and
    // an all-zero input becomes an empty string with 0.
    EXPECT_EQ(KvHex2AscNoZeroLeading(bytes, 3, text), 4u);
    EXPECT_STREQ(text, "1FAB");
    const uint8_t zeros[] = {0, 0};
    EXPECT_EQ(KvHex2AscNoZeroLeading(zeros, 2, text), 0u);
    EXPECT_STREQ(text, "");

    uint8_t out[4] = {0xEE, 0xEE, 0xEE, 0xEE};
    // An odd last digit becomes the high half of a byte whose low half is 0, so abc gives AB C0.
    // The third byte keeps its fill.
    EXPECT_EQ(KvAsc2Hex("abc", out), 2u);
    EXPECT_EQ(out[0], 0xAB);
    EXPECT_EQ(out[1], 0xC0);
    EXPECT_EQ(out[2], 0xEE);
    EXPECT_EQ(KvAsc2Hex("zz1F", out), 2u); // non-hex digits count as 0
    EXPECT_EQ(out[0], 0x00);
    EXPECT_EQ(out[1], 0x1F);
}

TEST(TextHex, BoundedBytesToText)
{
    const uint8_t bytes[] = {0xA5, 0x0F};
    char text[8];
    // Two bytes need 2 * 2 + 1 = 5 characters; the length includes the terminator on the way in
    // and on the way out.
    uint32_t len = 5;
    ASSERT_EQ(KvHexToAscA(bytes, 2, text, &len), KV_OK);
    EXPECT_EQ(len, 5u);
    EXPECT_STREQ(text, "A50F");

    std::memset(text, 'x', sizeof(text));
    len = 4;
    EXPECT_EQ(KvHexToAscA(bytes, 2, text, &len), KV_ERR_BUFFER_TOO_SMALL);
    EXPECT_EQ(len, 5u);
    EXPECT_EQ(text[0], 'x');

    // The capacity is judged here even with a null output: 1 fails but leaves 5 in len, which lets
    // the same call succeed next.
    len = 1;
    EXPECT_EQ(KvHexToAscA(bytes, 2, nullptr, &len), KV_ERR_BUFFER_TOO_SMALL);
    EXPECT_EQ(len, 5u);
    EXPECT_EQ(KvHexToAscA(bytes, 2, nullptr, &len), KV_OK);

    wchar_t wide[5];
    len = 5;
    ASSERT_EQ(KvHexToAscW(bytes, 2, wide, &len), KV_OK);
    EXPECT_EQ(std::wstring(wide), L"A50F");

    EXPECT_EQ(KvHexToAscA(nullptr, 2, text, &len), KV_ERR_PARAM);
    EXPECT_EQ(KvHexToAscA(bytes, 0, text, &len), KV_ERR_PARAM);
    EXPECT_EQ(KvHexToAscA(bytes, 2, text, nullptr), KV_ERR_PARAM);
}

TEST(TextHex, BoundedTextToBytes)
{
    struct Case {
        const char *text;
        int32_t len;
        uint32_t capacity;
        KvResult rc;
        uint32_t count;
        std::vector<uint8_t> bytes;
    };
    // What count holds afterwards depends on how far the call got. An odd length or an empty input
    // leaves the capacity of 4, a bad digit leaves the number of bytes done before it, 1 for 12zz,
    // and a small buffer leaves the 2 bytes needed.
    const Case cases[] = {
        {"0a1B", -1, 4, KV_OK, 2, {0x0A, 0x1B}},
        {"0a1B", 2, 4, KV_OK, 1, {0x0A}},
        {"0g", -1, 4, KV_ERR_INVALID_DATA, 0, {}},
        {"12zz", -1, 4, KV_ERR_INVALID_DATA, 1, {0x12}}, // bytes before the fault stay counted
        {"abc", -1, 4, KV_ERR_INVALID_DATA, 4, {}},      // odd length: count untouched
        {"a", 1, 4, KV_ERR_INVALID_DATA, 4, {}},
        {"0a1B", -1, 1, KV_ERR_BUFFER_TOO_SMALL, 2, {}},
        {"", -1, 4, KV_ERR_PARAM, 4, {}},
        {"00", 0, 4, KV_ERR_PARAM, 4, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        uint8_t out[4] = {};
        uint32_t count = c.capacity;
        EXPECT_EQ(KvAscToHexA(c.text, c.len, out, &count), c.rc);
        EXPECT_EQ(count, c.count);
        for (size_t i = 0; i < c.bytes.size(); ++i)
            EXPECT_EQ(out[i], c.bytes[i]);
    }

    uint32_t count = 0;
    // Unlike in KvHexToAscA, a capacity below the need is no error here when the output is null.
    EXPECT_EQ(KvAscToHexA("00112233", -1, nullptr, &count), KV_OK);
    EXPECT_EQ(count, 4u);
    EXPECT_EQ(KvAscToHexA(nullptr, -1, nullptr, &count), KV_ERR_PARAM);
    EXPECT_EQ(KvAscToHexA("00", -1, nullptr, nullptr), KV_ERR_PARAM);

    uint8_t out[2];
    count = 2;
    EXPECT_EQ(KvAscToHexW(L"fF01", -1, out, &count), KV_OK);
    EXPECT_EQ(out[0], 0xFF);
    EXPECT_EQ(out[1], 0x01);
    count = 2;
    EXPECT_EQ(KvAscToHexW(L"f\x4E2D", -1, out, &count), KV_ERR_INVALID_DATA);
}

TEST(TextHex, IsHexString)
{
    EXPECT_EQ(KvIsHexrStringA("09afAF", -1), 1);
    EXPECT_EQ(KvIsHexrStringA("", -1), 1);
    EXPECT_EQ(KvIsHexrStringA("0x", -1), 0);
    EXPECT_EQ(KvIsHexrStringA("0x", 1), 1);
    EXPECT_EQ(KvIsHexrStringA("00", 0), 0);
    EXPECT_EQ(KvIsHexrStringA(nullptr, -1), 0);
    EXPECT_EQ(KvIsHexStringW(L"Ab", -1), 1);
    EXPECT_EQ(KvIsHexStringW(L"g", -1), 0);
}

// "中文" in each code page.
const char kUtf8[] = "\xE4\xB8\xAD\xE6\x96\x87";
const char kGb18030[] = "\xD6\xD0\xCE\xC4";
const char kCp950[] = "\xA4\xA4\xA4\xE5";
const wchar_t kWide[] = {0x4E2D, 0x6587, 0};

TEST(TextCodePage, ChineseThroughEveryCodePage)
{
    struct Case {
        EnCodePage cp;
        const char *bytes;
    };
    const Case cases[] = {
        {KV_CP_DEFAULT, kUtf8}, {KV_CP_UTF8, kUtf8}, {KV_CP_GB18030, kGb18030}, {KV_CP_BIG5, kCp950}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.cp);
        wchar_t wide[8];
        uint32_t len = 8;
        ASSERT_EQ(KvMultiByteToWideChar(c.bytes, c.cp, wide, &len), KV_OK);
        EXPECT_EQ(len, 3u);
        EXPECT_EQ(std::memcmp(wide, kWide, sizeof(kWide)), 0);

        char narrow[16];
        len = sizeof(narrow);
        ASSERT_EQ(KvWideCharToMultiByte(kWide, c.cp, narrow, &len), KV_OK);
        EXPECT_EQ(len, std::strlen(c.bytes) + 1);
        EXPECT_STREQ(narrow, c.bytes);

        // Direct conversion must give the same bytes as the two steps through wide text above.
        len = sizeof(narrow);
        ASSERT_EQ(KvMultiByteToMultiByte(kUtf8, KV_CP_UTF8, c.cp, narrow, &len), KV_OK);
        EXPECT_STREQ(narrow, c.bytes);
        EXPECT_EQ(len, std::strlen(c.bytes) + 1);
        len = sizeof(narrow);
        ASSERT_EQ(KvMultiByteToMultiByte(c.bytes, c.cp, KV_CP_DEFAULT, narrow, &len), KV_OK);
        EXPECT_STREQ(narrow, kUtf8);
    }
    // Fixes wchar_t as 4 bytes with the low byte first: 0x4E2D is stored as 2D 4E 00 00.
    EXPECT_EQ(HexOf(kWide, 8), "2D4E000087650000");
}

TEST(TextCodePage, SizesAndFailures)
{
    wchar_t wide[8];
    uint32_t len = 0;
    EXPECT_EQ(KvMultiByteToWideChar(kUtf8, KV_CP_UTF8, nullptr, &len), KV_OK);
    EXPECT_EQ(len, 7u); // byte length + 1 is an upper bound

    len = 2; // room for the two characters but not the terminator
    EXPECT_EQ(KvMultiByteToWideChar(kUtf8, KV_CP_UTF8, wide, &len), KV_ERR_BUFFER_TOO_SMALL);
    EXPECT_EQ(len, 7u);

    // The input stops inside a three-byte sequence. Invalid data leaves len at its capacity,
    // unlike a buffer that is too small.
    len = 8;
    EXPECT_EQ(KvMultiByteToWideChar("\xE4\xB8", KV_CP_UTF8, wide, &len), KV_ERR_INVALID_DATA);
    EXPECT_EQ(len, 8u);
    EXPECT_EQ(KvMultiByteToWideChar("a\xFF", KV_CP_UTF8, wide, &len), KV_ERR_INVALID_DATA);
    EXPECT_EQ(KvMultiByteToWideChar("", KV_CP_UTF8, wide, &len), KV_ERR_PARAM);
    EXPECT_EQ(KvMultiByteToWideChar(nullptr, KV_CP_UTF8, wide, &len), KV_ERR_PARAM);
    EXPECT_EQ(KvMultiByteToWideChar("a", 936, wide, &len), KV_ERR_PARAM);
    EXPECT_EQ(KvMultiByteToWideChar("a", KV_CP_UTF8, wide, nullptr), KV_ERR_PARAM);

    char narrow[4];
    len = 0;
    EXPECT_EQ(KvWideCharToMultiByte(kWide, KV_CP_UTF8, nullptr, &len), KV_OK);
    // Four bytes are reckoned for each character and for the terminator, 3 * 4 = 12, though this
    // text needs 7 in UTF-8.
    EXPECT_EQ(len, 12u);
    len = sizeof(narrow);
    EXPECT_EQ(KvWideCharToMultiByte(kWide, KV_CP_UTF8, narrow, &len), KV_ERR_BUFFER_TOO_SMALL);
    EXPECT_EQ(len, 12u);
    const wchar_t notGb[] = {0xD800, 0}; // a lone surrogate has no mapping
    len = sizeof(narrow);
    EXPECT_EQ(KvWideCharToMultiByte(notGb, KV_CP_GB18030, narrow, &len), KV_ERR_INVALID_DATA);

    // The same code page on both sides is a plain copy with the size rules.
    len = 2;
    EXPECT_EQ(KvMultiByteToMultiByte("abc", KV_CP_GB18030, KV_CP_GB18030, narrow, &len),
              KV_ERR_BUFFER_TOO_SMALL);
    EXPECT_EQ(len, 4u);
    // len still holds the 4 reported by the failed call, which is exactly the size of narrow, so
    // it serves as the capacity.
    EXPECT_EQ(KvMultiByteToMultiByte("abc", KV_CP_GB18030, KV_CP_GB18030, narrow, &len), KV_OK);
    EXPECT_STREQ(narrow, "abc");
    len = 0;
    EXPECT_EQ(KvMultiByteToMultiByte("abc", KV_CP_GB18030, KV_CP_UTF8, nullptr, &len), KV_OK);
    // With two different pages the bound is (3 + 1) * 4 = 16, not the exact 4 of a plain copy.
    EXPECT_EQ(len, 16u);

    len = 0;
    EXPECT_EQ(KvChar2Char("abc", nullptr, &len), KV_OK);
    EXPECT_EQ(len, 4u);
}

TEST(TextCodePage, LongInputUsesHeapCopy)
{
    std::string text;
    for (int i = 0; i < 3000; ++i)
        text += kUtf8; // 18,000 bytes
    // 3000 repeats of two characters and one terminator make 6001. In GB18030 each of these
    // characters takes 2 bytes, which gives the 12001 below.
    std::vector<wchar_t> wide(6001);
    uint32_t len = static_cast<uint32_t>(wide.size());
    ASSERT_EQ(KvMultiByteToWideChar(text.c_str(), KV_CP_UTF8, wide.data(), &len), KV_OK);
    EXPECT_EQ(len, 6001u);
    std::vector<char> back(4 * 6001);
    len = static_cast<uint32_t>(back.size());
    ASSERT_EQ(KvWideCharToMultiByte(wide.data(), KV_CP_GB18030, back.data(), &len), KV_OK);
    EXPECT_EQ(len, 12001u);
}

TEST(TextMatch, WildcardTable)
{
    struct Case {
        const char *pattern;
        const char *text;
        uint32_t ignoreCase;
        int32_t match;
    };
    // A match must cover the whole text. Inside brackets a reversed range such as [c-a] still
    // works, a missing ] is taken as closed at the pattern's end, a final - is literal, and an
    // escaped character stays case-exact even when case is ignored. A backslash at the very end of
    // a pattern stands for itself.
    const Case cases[] = {
        {"a*c", "abc", 0, 1},   {"a*c", "ac", 0, 1},    {"a*c", "abd", 0, 0},     {"a?c", "ac", 0, 0},
        {"a?c", "abc", 0, 1},   {"*", "", 0, 1},        {"*a", "", 0, 0},         {"**", "", 0, 1},
        {"a**b", "axxb", 0, 1}, {"*b*", "abc", 0, 1},   {"*.txt", "a.txt", 0, 1}, {"*.txt", "a.txt.gz", 0, 0},
        {"", "", 0, 1},         {"", "a", 0, 0},        {"abc", "ab", 0, 0},      {"[a-c]x", "bx", 0, 1},
        {"[a-c]x", "Bx", 0, 0}, {"[a-c]x", "Bx", 1, 1}, {"[c-a]", "b", 0, 1},     {"[^a]", "a", 0, 0},
        {"[^a]", "b", 0, 1},    {"[abc]", "c", 0, 1},   {"[ab", "b", 0, 1},       {"[\\]]", "]", 0, 1},
        {"[\\A]", "a", 1, 0},   {"[A]", "a", 1, 1},     {"[a-]", "-", 0, 1},      {"\\*", "*", 0, 1},
        {"\\*", "a", 0, 0},     {"a\\", "a\\", 0, 1},   {"\\?x", "?x", 0, 1},     {"ABC", "abc", 1, 1},
        {"ABC", "abc", 0, 0},   {"?", "", 0, 0},        {"[a]", "", 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.pattern) + " ~ " + c.text);
        EXPECT_EQ(KvStrMatch(c.pattern, c.text, c.ignoreCase), c.match);
    }
    // Explicit lengths hide the differing third character. In the next call -1 takes the text up
    // to its terminator, so its c stays unmatched.
    EXPECT_EQ(KvStrMatchLen("abX", 2, "abY", 2, 0), 1);
    EXPECT_EQ(KvStrMatchLen("ab", 2, "abc", -1, 0), 0);
    // Many stars against a long near-miss text stay fast (no exponential retry).
    const std::string many = "*a*a*a*a*a*a*a*a*a*a*a*a*b";
    const std::string longText(20000, 'a');
    EXPECT_EQ(KvStrMatch(many.c_str(), longText.c_str(), 0), 0);
    EXPECT_EQ(KvStrMatch(many.c_str(), (longText + "b").c_str(), 0), 1);
    EXPECT_EQ(KvStrMatch(nullptr, "a", 0), 0);
    EXPECT_EQ(KvStrMatch("a", nullptr, 0), 0);
}

TEST(TextUtil, TrimFindAndLines)
{
    EXPECT_STREQ(KvStrTrimLeftA(" \t\r\nab "), "ab ");
    EXPECT_STREQ(KvStrTrimLeftA("   "), "");
    EXPECT_EQ(std::wstring(KvStrTrimLeftW(L"  x")), L"x");
    const char *text = "key=value;x";
    // The earliest position in the text wins, not the order of the set: = at 3 comes before ; at
    // 9.
    EXPECT_EQ(KvStrFindOneOfCharA(text, ";="), text + 3);
    EXPECT_EQ(KvStrFindOneOfCharA(text, "#"), nullptr);
    EXPECT_EQ(KvStrFindOneOfCharA(text, ""), nullptr);
    EXPECT_EQ(KvStrFindOneOfCharA("", "a"), nullptr);
    const wchar_t *wide = L"ab,c";
    EXPECT_EQ(KvStrFindOneOfCharW(wide, L","), wide + 2);
    EXPECT_EQ(KvStrGetOneLineLengthA("abc\r\ndef"), 3u);
    EXPECT_EQ(KvStrGetOneLineLengthA("abc"), 3u);
    EXPECT_EQ(KvStrGetOneLineLengthW(L"\nx"), 0u);
}

TEST(TextUtil, IdTables)
{
    // The tables carry no length and end with a marker entry. Of the two entries for id 2 the
    // first one wins.
    const BlkIdNameTag names[] = {{1, "one"}, {2, "two"}, {2, "deux"}, {0, ""}};
    EXPECT_STREQ(KvFindNameViaId(2, names), "two");
    EXPECT_EQ(KvFindNameViaId(3, names), nullptr);
    EXPECT_EQ(KvFindIdViaName("deux", names), 2u);
    EXPECT_EQ(KvFindIdViaName("three", names), KV_ID_NOT_FOUND);

    const BlkIdValueTag values[] = {{1, 10}, {2, 20}, {3, 20}, {0xFFFFFFFF, 0xFFFFFFFF}};
    EXPECT_EQ(KvFindValueViaId(2, values), 20u);
    EXPECT_EQ(KvFindIdViaValue(20, values), 2u);
    EXPECT_EQ(KvFindIdViaValue(30, values), KV_ID_NOT_FOUND);
    const BlkIdValueTag endOnly[] = {{0xFFFFFFFF, 0xFFFFFFFF}};
    // The marker is not a hit, even when its own id is asked for.
    EXPECT_EQ(KvFindValueViaId(0xFFFFFFFF, endOnly), KV_ID_NOT_FOUND);
}

TEST(TextUtil, CurrentPathEndsWithSlash)
{
    // No size is passed to the call, so the buffer must have this constant's length.
    char path[KV_CURRENT_PATH_SIZE];
    ASSERT_EQ(KvGetCurrentPath(path), KV_OK);
    const std::string p(path);
    ASSERT_FALSE(p.empty());
    EXPECT_EQ(p.front(), '/');
    EXPECT_EQ(p.back(), '/');
}

TEST(TextUtil, VidPidFromDeviceName)
{
    struct Case {
        const char *name;
        int32_t found;
        uint32_t id;
    };
    // The VID digits fill the upper 16 bits and the PID digits the lower. When the second part is
    // missing or short the return is 0, yet id already holds the unshifted first part, so id
    // counts only after a return of 1.
    const Case cases[] = {
        {"USB\\VID_1234&PID_5678", 1, 0x12345678},
        {"usb\\vid_abcd&pid_00ef\\6&1", 1, 0xABCD00EF},
        {"vid_1234", 0, 0x1234},
        {"vid_1234&pid_56", 0, 0x1234},
        {"no ids", 0, 0xDEADBEEF},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        uint32_t id = 0xDEADBEEF;
        EXPECT_EQ(KvGetVidPidFromName(c.name, &id), c.found);
        EXPECT_EQ(id, c.id);
    }
}

} // namespace
