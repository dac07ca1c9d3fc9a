/*
 * Checks the random functions without knowing what they will return: draws are compared with each
 * other and with zeros, the no-zero form is scanned for zeros, and the counted form is sorted back
 * to 1..n. Null and empty arguments are refused by the tinyRand functions but accepted by
 * KvGetRand.
 */
#include "kvbase.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

TEST(RandomBytes, DrawsAndRefusesBadArguments)
{
    uint8_t buf[32];
    EXPECT_EQ(tinyRandBytes(nullptr, 4), KV_ERR_PARAM);
    EXPECT_EQ(tinyRandBytes(buf, 0), KV_ERR_PARAM);
    EXPECT_EQ(tinyRandBytesEx(nullptr, 4), KV_ERR_PARAM);
    EXPECT_EQ(tinyRandSeed(nullptr, 4), KV_ERR_PARAM);
    EXPECT_EQ(tinyRandSeed(buf, 0), KV_ERR_PARAM);
    EXPECT_EQ(tinyRandSeed(buf, sizeof buf), KV_OK);

    Bytes a(32), b(32);
    ASSERT_EQ(tinyRandBytes(a.data(), 32), KV_OK);
    ASSERT_EQ(tinyRandBytesEx(b.data(), 32), KV_OK);
    EXPECT_NE(a, b);
    EXPECT_NE(a, Bytes(32, 0));
    // Nothing to draw is not an error for the callers' functions.
    EXPECT_EQ(KvGetRand(nullptr, 8), KV_OK);
    EXPECT_EQ(KvGetRand(buf, 0), KV_OK);
    ASSERT_EQ(KvGetRand(a.data(), 32), KV_OK);
    EXPECT_NE(a, b);
}

TEST(RandomBytes, NoZeroLeavesNoZeroByte)
{
    // 4096 bytes hold about 16 zeros when drawn freely.
    Bytes big(4096);
    ASSERT_EQ(KvGetRandNoZero(big.data(), static_cast<uint32_t>(big.size())), KV_OK);
    EXPECT_EQ(std::count(big.begin(), big.end(), 0), 0);
}

TEST(RandomBytes, CountGivesPermutation)
{
    struct Case {
        uint32_t count;
        uint32_t n;
    };
    // The count wraps at 256: 256 writes nothing, 257 writes the single value 1, and 255 gives the
    // longest permutation without a repeat or a zero that bytes can hold.
    const Case cases[] = {{0, 0}, {1, 1}, {2, 2}, {200, 200}, {255, 255}, {256, 0}, {257, 1}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.count);
        // The fill makes a write past the n values visible.
        Bytes buf(256, 0xEE);
        ASSERT_EQ(KvGetRandCount(buf.data(), c.count), KV_OK);
        Bytes head(buf.begin(), buf.begin() + c.n);
        std::sort(head.begin(), head.end());
        for (uint32_t i = 0; i < c.n; ++i)
            EXPECT_EQ(head[i], i + 1);
        EXPECT_TRUE(std::all_of(buf.begin() + c.n, buf.end(), [](uint8_t v) { return v == 0xEE; }));
    }
    // Two shuffles of 200 numbers differ.
    Bytes a(200), b(200);
    KvGetRandCount(a.data(), 200);
    KvGetRandCount(b.data(), 200);
    EXPECT_NE(a, b);
}

} // namespace
