/*
 * Checks the buffer-return, copy, allocation, byte and atomic helpers by calling them directly on
 * local data, with no fixture and no state shared between tests. The table-driven tests refill
 * their destination with a marker value for every row, so an untouched buffer can be told from a
 * copied or wiped one. In the buffer-return calls the length goes in as capacity and comes out as
 * the size needed. The allocation and atomic tests are sequences in which a step relies on the
 * value left by the one before, so their order matters.
 */
#include "kvbase.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// One row of the convention: capacity is what the length variable holds before the call, storedLen
// what it must hold afterwards, and copied tells whether the output may have changed.
struct ReturnCase {
    const char *name;
    bool nullBuffer;
    uint32_t capacity;
    KvResult expected;
    uint32_t storedLen;
    bool copied;
};

// Buffer-return convention for five source bytes.
TEST(BufferReturn, DataFollowsConvention)
{
    const uint8_t src[5] = {1, 2, 3, 4, 5};
    const ReturnCase cases[] = {
        {"size query", true, 0, KV_OK, 5, false},
        {"one short", false, 4, KV_ERR_BUFFER_TOO_SMALL, 5, false},
        {"exact", false, 5, KV_OK, 5, true},
        {"larger", false, 8, KV_OK, 5, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Bytes out(8, 0xEE);
        uint32_t len = c.capacity;
        // A null buffer turns the call into a size query that succeeds. A capacity of 4 fails but
        // still stores 5, so the caller learns the size either way; a capacity of 8 is lowered to
        // 5.
        EXPECT_EQ(KvGetReturnData(src, 5, c.nullBuffer ? nullptr : out.data(), &len), c.expected);
        EXPECT_EQ(len, c.storedLen);
        if (c.copied)
            EXPECT_EQ(0, std::memcmp(out.data(), src, 5));
        else
            EXPECT_EQ(out, Bytes(8, 0xEE)) << "buffer touched";
    }
    EXPECT_EQ(KvGetReturnData(src, 5, nullptr, nullptr), KV_ERR_PARAM);
}

// The length passed in leaves out the terminator while the reported size includes it: "hello" goes
// in as 5 and comes back as 6, so a 5-byte buffer is refused.
TEST(BufferReturn, StringSizeCountsTerminator)
{
    const ReturnCase cases[] = {
        {"size query", true, 0, KV_OK, 6, false},
        {"no room for NUL", false, 5, KV_ERR_BUFFER_TOO_SMALL, 6, false},
        {"exact", false, 6, KV_OK, 6, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        char out[8];
        // With no NUL in the filler, the later string comparison can only succeed if the call
        // wrote the terminator itself.
        std::memset(out, 'x', sizeof out);
        uint32_t len = c.capacity;
        EXPECT_EQ(KvGetReturnString("hello", 5, c.nullBuffer ? nullptr : out, &len), c.expected);
        EXPECT_EQ(len, c.storedLen);
        if (c.copied)
            EXPECT_STREQ(out, "hello");
        else
            EXPECT_EQ(std::string(out, 8), std::string(8, 'x'));
    }
    // Only the given length is copied, and the copy is terminated.
    char out[4];
    uint32_t len = sizeof out;
    EXPECT_EQ(KvGetReturnString("abcdef", 2, out, &len), KV_OK);
    EXPECT_STREQ(out, "ab");
    EXPECT_EQ(len, 3u);
    EXPECT_EQ(KvGetReturnString("a", 1, out, nullptr), KV_ERR_PARAM);
}

TEST(BufferReturn, CountIsInElementsAndRefusesOverflow)
{
    const uint32_t src[3] = {7, 8, 9};
    uint32_t out[3] = {};
    uint32_t count = 2;
    // Capacity 2 is too small for three elements, and the refusal stores 3 in count. The next call
    // uses that stored value as its capacity, which is why it succeeds without a reset.
    EXPECT_EQ(KvGetReturnCount(src, 3, out, &count, 4), KV_ERR_BUFFER_TOO_SMALL);
    EXPECT_EQ(count, 3u);
    EXPECT_EQ(KvGetReturnCount(src, 3, out, &count, 4), KV_OK);
    EXPECT_EQ(out[2], 9u);
    // 0x40000000 elements of 8 bytes do not fit a 32-bit size.
    count = 0;
    // The product is 0x200000000, whose low 32 bits are zero, so a wrapped size would look like an
    // empty result instead of an error.
    EXPECT_EQ(KvGetReturnCount(src, 0x40000000u, nullptr, &count, 8), KV_ERR_PARAM);
    EXPECT_EQ(count, 0u);
}

TEST(MemCpy, GuardedCopyResults)
{
    struct Case {
        const char *name;
        bool nullDst, nullSrc;
        size_t dstSize, n;
        KvResult expected;
        uint8_t fill; // what the destination holds afterwards
    };
    const Case cases[] = {
        {"copy", false, false, 4, 4, KV_OK, 0xAB},
        {"nothing to copy", true, true, 0, 0, KV_OK, 0xEE},
        {"null destination", true, false, 4, 4, KV_ERR_PARAM, 0xEE},
        {"null source wipes", false, true, 4, 4, KV_ERR_INVALID_DATA, 0x00},
        {"short destination wipes", false, false, 3, 4, KV_ERR_DATA_LENGTH, 0x00},
    };
    const uint8_t src[4] = {0xAB, 0xAB, 0xAB, 0xAB};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        uint8_t dst[4] = {0xEE, 0xEE, 0xEE, 0xEE};
        EXPECT_EQ(KvMemCpy(c.nullDst ? nullptr : dst, c.dstSize, c.nullSrc ? nullptr : src, c.n), c.expected);
        // Only the declared size is inspected: the short row looks at 3 bytes, while the row with
        // size 0 looks at all 4 to show that nothing was written.
        for (size_t i = 0; i < (c.dstSize ? c.dstSize : 4); ++i)
            EXPECT_EQ(dst[i], c.fill) << i;
    }
    // Overlapping regions are copied as memmove would.
    char text[] = "abcdef";
    // The destination starts one byte into the source, so a plain forward byte copy would repeat
    // the first letter. The NUL at index 6 lies outside the copied range and still ends the text.
    EXPECT_EQ(KvMemCpy(text + 1, 5, text, 5), KV_OK);
    EXPECT_STREQ(text, "aabcde");
}

TEST(MemAlloc, AllocReallocFree)
{
    void *block = reinterpret_cast<void *>(1);
    EXPECT_EQ(KvMemAlloc(nullptr, nullptr, 4), KV_ERR_PARAM);
    const char src[4] = {'k', 'v', 'x', 'y'};
    // The placeholder pointer must be replaced here, since the following lines read through it;
    // hence an assertion that stops the test.
    ASSERT_EQ(KvMemAlloc(&block, src, 4), KV_OK);
    EXPECT_EQ(0, std::memcmp(block, src, 4));

    uint32_t size = 4;
    // The refused calls must leave the block usable, because the growth below starts from it.
    EXPECT_EQ(KvMemRealloc(&block, &size, 0), KV_ERR_PARAM);
    EXPECT_EQ(KvMemRealloc(nullptr, &size, 8), KV_ERR_PARAM);
    EXPECT_EQ(KvMemRealloc(&block, nullptr, 8), KV_ERR_PARAM);
    // Unlike the C realloc, growing does not keep the old contents: the four bytes copied in above
    // must read as zero too.
    ASSERT_EQ(KvMemRealloc(&block, &size, 64), KV_OK);
    EXPECT_EQ(size, 64u);
    EXPECT_EQ(KvMemCmpValue(block, 0, 64), 0u) << "grown block must read zero throughout";
    ASSERT_EQ(KvMemRealloc(&block, &size, 16), KV_OK);
    EXPECT_EQ(size, 16u);
    KvMemFree(&block);
    EXPECT_EQ(block, nullptr);
    // Freeing sets the caller's pointer to null, which makes a repeated call through the same
    // variable harmless.
    KvMemFree(&block);
    KvMemFree(nullptr);

    // A missing block is allocated at the new size.
    size = 0;
    ASSERT_EQ(KvMemRealloc(&block, &size, 10), KV_OK);
    EXPECT_EQ(size, 10u);
    EXPECT_EQ(KvMemCmpValue(block, 0, 10), 0u);
    KvMemFree(&block);
}

TEST(ByteHelpers, TransformsInPlace)
{
    Bytes b = {1, 2, 3, 4, 5, 6, 7, 8};
    // Bytes are reversed within each 4-byte unit, and the result points just past the converted
    // data.
    uint8_t *end = KvEndianConvert(b.data(), 4, 8);
    EXPECT_EQ(b, (Bytes{4, 3, 2, 1, 8, 7, 6, 5}));
    EXPECT_EQ(end, b.data() + 8);

    Bytes six = {1, 2, 3, 4, 5, 6};
    // Six is not a multiple of four, so nothing is converted. A unit of 1 leaves nothing to swap
    // and returns the start pointer, not the end.
    EXPECT_EQ(KvEndianConvert(six.data(), 4, 6), nullptr);
    EXPECT_EQ(six, (Bytes{1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(KvEndianConvert(six.data(), 1, 6), six.data());
    EXPECT_EQ(KvEndianConvert(six.data(), 0, 6), nullptr);

    Bytes r = {1, 2, 3};
    KvMemRev(r.data(), 3);
    EXPECT_EQ(r, (Bytes{3, 2, 1}));
    Bytes rc(3);
    KvMemRevCpy(r.data(), rc.data(), 3);
    EXPECT_EQ(rc, (Bytes{1, 2, 3}));

    Bytes data = {0x0F, 0xF0};
    const uint8_t key[2] = {0xFF, 0xFF};
    KvMemXor(key, data.data(), 2);
    EXPECT_EQ(data, (Bytes{0xF0, 0x0F}));
    // This is a bitwise complement, not an arithmetic negation: 0xF0 becomes 0x0F, where negation
    // would give 0x10.
    KvMemNeg(data.data(), 2);
    EXPECT_EQ(data, (Bytes{0x0F, 0xF0}));

    Bytes secret = {9, 9, 9};
    KvMemSafeClear(secret.data(), 3);
    EXPECT_EQ(KvMemCmpValue(secret.data(), 0, 3), 0u);
    KvMemSet(secret.data(), 0x5A, 2);
    EXPECT_EQ(secret, (Bytes{0x5A, 0x5A, 0}));
    // Zero means that every byte equals the value. The third byte is still 0 here, so the result
    // is all ones; a length of 0 counts as a match.
    EXPECT_EQ(KvMemCmpValue(secret.data(), 0x5A, 3), 0xFFFFFFFFu);
    EXPECT_EQ(KvMemCmpValue(secret.data(), 0x77, 0), 0u);

    char path[] = "a/b\\c";
    char replaced[sizeof path];
    // Both kinds of slash become the letter A. The length does not change, so an output as large
    // as the input, terminator included, is enough.
    KvStringReplaceChar(path, replaced);
    EXPECT_STREQ(replaced, "aAbAc");
}

TEST(Atomics, CompareSwapAddAndSpinLock)
{
    int32_t v = 5;
    // The CASVal form returns the value found before the call, so a swap took place only if that
    // equals the expected value. The CAS form below returns 1 or 0 instead.
    EXPECT_EQ(KvAtomicCASVal32(&v, 4, 9), 5);
    EXPECT_EQ(v, 5);
    EXPECT_EQ(KvAtomicCASVal32(&v, 5, 9), 5);
    EXPECT_EQ(v, 9);
    EXPECT_EQ(KvAtomicCAS32(&v, 9, 1), 1);
    EXPECT_EQ(KvAtomicCAS32(&v, 9, 1), 0);
    // Add and subtract also return the earlier value: 1 becomes 4, then 4 becomes 2.
    EXPECT_EQ(KvAtomicAdd32(&v, 3), 1);
    EXPECT_EQ(KvAtomicSub32(&v, 2), 4);
    EXPECT_EQ(v, 2);
    EXPECT_EQ(KvAtomicCASVal32(nullptr, 0, 1), 0);
    EXPECT_EQ(KvAtomicAdd32(nullptr, 1), 0);

    int32_t lock = 0;
    EXPECT_EQ(KvAtomicGetLock(&lock), 1);
    EXPECT_EQ(lock, 1);
    EXPECT_EQ(KvAtomicReleaseLock(&lock), 1);
    EXPECT_EQ(KvAtomicReleaseLock(&lock), 0) << "releasing a free lock";
    EXPECT_EQ(KvAtomicGetLock(nullptr), 0);
}

} // namespace
