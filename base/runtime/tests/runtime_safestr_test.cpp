/*
 * Pins down the results of the bounded string and memory functions at the edges of their size
 * limits. Table rows give a destination size, an input and the expected return value, where 1
 * means complete and 0 means cut or refused. The copy, concatenation and print tables run each row
 * through the 8-bit function and then its wide twin, so both must agree. Their buffers are filled
 * with x first, which makes a missing terminator or a write past the limit visible.
 */
#include "kvbase.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// Sizes count characters including the terminator, for the 8-bit and the wide call alike.
struct TextCase {
    const char *name;
    const char *initial; // destination before the call
    size_t size;
    const char *src;
    int expected;
    const char *result;
};

TEST(BoundedText, CopyResults)
{
    const TextCase cases[] = {
        {"fits", "", 4, "abc", 1, "abc"},
        {"cut", "", 3, "abc", 0, "ab"},
        {"size 1 non-empty", "", 1, "abc", 0, ""},
        {"size 1 empty", "", 1, "", 1, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        char dst[8];
        std::memset(dst, 'x', sizeof dst);
        EXPECT_EQ(KvStrCopy(dst, c.size, c.src), c.expected);
        EXPECT_STREQ(dst, c.result);
        // The largest size in this table is 4, so the index stays inside dst and finds the fill
        // unless the copy ran over.
        EXPECT_EQ(dst[c.size], 'x') << "wrote past the size";

        wchar_t wdst[8];
        std::wstring wsrc(c.src, c.src + std::strlen(c.src));
        wmemset(wdst, L'x', 8);
        EXPECT_EQ(KvWcsCopy(wdst, c.size, wsrc.c_str()), c.expected);
        EXPECT_EQ(std::wstring(wdst), std::wstring(c.result, c.result + std::strlen(c.result)));
    }
    char dst[4] = "zz";
    // With size 0 there is no room even for a terminator, so zz has to stay as it was.
    EXPECT_EQ(KvStrCopy(dst, 0, "a"), 0);
    EXPECT_EQ(KvStrCopy(nullptr, 4, "a"), 0);
    EXPECT_EQ(KvStrCopy(dst, 4, nullptr), 0);
    EXPECT_STREQ(dst, "zz");
}

TEST(BoundedText, ConcatenationResults)
{
    // The size is that of the whole destination, not of the space left: abc in size 5 has room for
    // d and the terminator, so appending de gives abcd and 0.
    const TextCase cases[] = {
        {"fits", "abc", 6, "de", 1, "abcde"},
        {"cut", "abc", 5, "de", 0, "abcd"},
        {"empty append to full", "abcd", 5, "", 1, "abcd"},
        {"append to full", "abcd", 5, "e", 0, "abcd"},
        {"empty destination", "", 3, "xy", 1, "xy"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        char dst[8];
        std::memset(dst, 'x', sizeof dst);
        std::strcpy(dst, c.initial);
        EXPECT_EQ(KvStrCat(dst, c.size, c.src), c.expected);
        EXPECT_STREQ(dst, c.result);
        EXPECT_EQ(dst[c.size], 'x');

        wchar_t wdst[8];
        wmemset(wdst, L'x', 8);
        std::wstring init(c.initial, c.initial + std::strlen(c.initial));
        wcscpy(wdst, init.c_str());
        std::wstring wsrc(c.src, c.src + std::strlen(c.src));
        EXPECT_EQ(KvWcsCat(wdst, c.size, wsrc.c_str()), c.expected);
        EXPECT_EQ(std::wstring(wdst), std::wstring(c.result, c.result + std::strlen(c.result)));
    }
    // A destination without a terminator inside its size is left alone.
    char full[4] = {'a', 'b', 'c', 'd'};
    EXPECT_EQ(KvStrCat(full, 4, "e"), 0);
    EXPECT_EQ(std::string(full, 4), "abcd");
}

TEST(BoundedText, PrintResults)
{
    struct Case {
        size_t size;
        int expected;
        const char *result;
    };
    // "%s%d" of "abcdefgh" and 12 is 10 characters long.
    const Case cases[] = {{11, 1, "abcdefgh12"}, {10, 0, "abcdefgh1"}, {3, 0, "ab"}, {1, 0, ""}};
    // Size 11 holds the 10 characters and the terminator; size 10 loses the 2.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.size);
        char dst[16];
        std::memset(dst, 'x', sizeof dst);
        EXPECT_EQ(KvStrPrintf(dst, c.size, "%s%d", "abcdefgh", 12), c.expected);
        EXPECT_STREQ(dst, c.result);

        // A cut wide text reports 0 as the 8-bit print does.
        wchar_t wdst[16];
        wmemset(wdst, L'x', 16);
        // The standard swprintf returns a negative value on a cut, not the needed length as
        // snprintf does, yet both functions here must report the same 0.
        EXPECT_EQ(KvWcsPrintf(wdst, c.size, L"%ls%d", L"abcdefgh", 12), c.expected);
        std::string r = c.result;
        EXPECT_EQ(std::wstring(wdst), std::wstring(r.begin(), r.end()));
    }
    char dst[4] = "zz";
    EXPECT_EQ(KvStrPrintf(dst, 0, "a"), 0);
    EXPECT_EQ(KvStrPrintf(nullptr, 4, "a"), 0);
    EXPECT_STREQ(dst, "zz");
}

TEST(BoundedText, LengthsAndComparison)
{
    EXPECT_EQ(KvStrlen(nullptr), 0u);
    EXPECT_EQ(KvStrlen("abc"), 3u);
    EXPECT_EQ(KvWcslen(L"abcd"), 4u);
    EXPECT_EQ(KvStrnlen("abcde", 3), 3u);
    EXPECT_EQ(KvStrnlen("ab", 3), 2u);
    EXPECT_EQ(KvStrnlen("abc", 0), 0u);
    EXPECT_EQ(KvWcsnlen(L"abcde", 3), 3u);

    EXPECT_EQ(KvStrCmp(nullptr, ""), 0);
    EXPECT_LT(KvStrCmp("a", "b"), 0);
    EXPECT_EQ(KvStrICmp("HeLLo", "hello"), 0);
    EXPECT_GT(KvStrICmp("b", nullptr), 0);
    EXPECT_EQ(KvWcsICmp(L"ABC", L"abc"), 0);
    EXPECT_LT(KvWcsCmp(nullptr, L"a"), 0);
}

TEST(BoundedMemory, CompareOrdering)
{
    struct Case {
        const char *a;
        uint32_t lenA;
        const char *b;
        uint32_t lenB;
        int sign;
        bool ignoreCase;
    };
    // Bytes decide first and the length only breaks a tie: b is above abc, while ab is below it. A
    // null block counts as empty even when a length of 5 is passed with it.
    const Case cases[] = {
        {nullptr, 0, "x", 0, 0, false}, {nullptr, 5, "x", 1, -1, false}, {"x", 1, nullptr, 0, 1, false},
        {"ab", 2, "abc", 3, -1, false}, {"b", 1, "abc", 3, 1, false},    {"abc", 3, "abc", 3, 0, false},
        {"aB", 2, "Ab", 2, 0, true},    {"aB", 2, "Ab", 2, 1, false},    {"a", 1, "AB", 2, -1, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << (c.a ? c.a : "NULL") << " vs " << (c.b ? c.b : "NULL"));
        int r = c.ignoreCase ? KvMemICmp(c.a, c.lenA, c.b, c.lenB) : KvMemCmp(c.a, c.lenA, c.b, c.lenB);
        // The rows fix just the sign, so the result is reduced to -1, 0 or 1.
        EXPECT_EQ((r > 0) - (r < 0), c.sign);
    }
    // The difference is that of the bytes as unsigned values.
    const uint8_t hi[1] = {0xF0}, lo[1] = {0x10};
    // 0xF0 - 0x10 is 0xE0, or 224; signed chars would give -32.
    EXPECT_EQ(KvMemCmp(hi, 1, lo, 1), 0xE0);
}

TEST(BoundedMemory, MoveRefusesWhileCopyWipes)
{
    char src[4] = {'a', 'b', 'c', 'd'};
    char dst[4] = {'x', 'x', 'x', 'x'};
    EXPECT_EQ(KvMemMove(nullptr, 0, nullptr, 0), 1);
    EXPECT_EQ(KvMemMove(dst, 3, src, 4), 0);
    EXPECT_EQ(std::string(dst, 4), "xxxx");
    // Move and copy both refuse 4 bytes for a room of 3, but the copy also zeroes those 3 bytes,
    // so old content can't be taken for the result.
    EXPECT_EQ(KvMemCopy(dst, 3, src, 4), 0);
    EXPECT_EQ(std::string(dst, 3), std::string(3, '\0'));
    EXPECT_EQ(KvMemMove(dst, 4, src, 4), 1);
    EXPECT_EQ(std::string(dst, 4), "abcd");

    wchar_t wdst[3] = {L'x', L'x', L'x'};
    const wchar_t wsrc[3] = {L'1', L'2', L'3'};
    EXPECT_EQ(KvWMemMove(wdst, 2, wsrc, 3), 0);
    EXPECT_EQ(KvWMemMove(wdst, 3, wsrc, 3), 1);
    EXPECT_EQ(wdst[2], L'3');
    EXPECT_EQ(KvWMemCopy(wdst, 2, wsrc, 3), 0);
    EXPECT_EQ(wdst[0], 0);
}

TEST(BoundedText, CaseAndTokens)
{
    char text[] = "abcDEF";
    EXPECT_STREQ(KvStrUpper(text, 4), "ABCDEF");
    // A limit beyond the text stops at the terminator.
    EXPECT_STREQ(KvStrLower(text, 100), "abcdef");
    EXPECT_EQ(KvStrUpper(nullptr, 3), nullptr);
    wchar_t wide[] = L"ab\u4e2d";
    KvWcsUpper(wide, 10);
    EXPECT_EQ(std::wstring(wide), L"AB\u4e2d");

    char list[] = "a,b,,c";
    char *pos = nullptr;
    std::string joined;
    // The list goes in once; later calls pass null and continue from pos. Adjacent commas give no
    // empty token, so a,b,,c yields three tokens.
    for (char *t = KvStrTok(list, ",", &pos); t; t = KvStrTok(nullptr, ",", &pos))
        joined += std::string(t) + "|";
    EXPECT_EQ(joined, "a|b|c|");
    EXPECT_EQ(KvStrTok(list, ",", nullptr), nullptr);
    EXPECT_EQ(KvStrTok(list, nullptr, &pos), nullptr);
    pos = nullptr;
    EXPECT_EQ(KvStrTok(nullptr, ",", &pos), nullptr);
}

} // namespace
