// Raw LZ4 blocks: sizes, round trips and hostile input.
#include "kvbase.h"

#include <gtest/gtest.h>

#include <string.h>

#include <random>
#include <vector>

namespace {

// Checks the raw LZ4 calls for the sizes they report, for round trips and for the refusal of bad
// input. The fixture makes a fresh compression handle for each test and expects its release to
// succeed, so a test that alters the handle must restore it. Compression goes through that handle,
// while decompression needs none and works from the buffers alone. In both directions the length
// argument carries the capacity in and the resulting size out.
class IpcLz4Test : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(KV_OK, KvLz4CompressInit(&m_handle)); }
    void TearDown() override { EXPECT_EQ(KV_OK, KvLz4CompressDeinit(&m_handle)); }

    // Compresses in two calls: with no output buffer the first yields the worst-case size, and the
    // second writes the block and replaces that size with the real one. The checks are EXPECT
    // because gtest's ASSERT macros cannot be used in a function that returns a value.
    std::vector<uint8_t> Compress(const std::vector<uint8_t> &data, int32_t acceleration = 1)
    {
        uint32_t length = 0;
        EXPECT_EQ(KV_OK, KvLz4CompressData(m_handle, acceleration, data.data(),
                                           static_cast<uint32_t>(data.size()), nullptr, &length));
        std::vector<uint8_t> out(length);
        EXPECT_EQ(KV_OK, KvLz4CompressData(m_handle, acceleration, data.data(),
                                           static_cast<uint32_t>(data.size()), out.data(), &length));
        out.resize(length);
        return out;
    }

    void *m_handle = nullptr;
};

// Gives the same bytes on every run, as the generator is seeded with the size. Compressible data
// repeats a 30-byte line; the rest is pseudo-random.
std::vector<uint8_t> Sample(size_t size, bool compressible)
{
    std::vector<uint8_t> data(size);
    std::mt19937 random(static_cast<unsigned>(size));
    for (size_t i = 0; i < size; ++i) {
        data[i] = compressible ? static_cast<uint8_t>("log line of the token library\n"[i % 30])
                               : static_cast<uint8_t>(random());
    }
    return data;
}

TEST_F(IpcLz4Test, BoundAndRoundTrips)
{
    uint8_t source[1000] = {0};
    uint32_t length = 0;
    ASSERT_EQ(KV_OK, KvLz4CompressData(m_handle, 1, source, sizeof(source), nullptr, &length));
    // LZ4's bound is n + n/255 + 16, here 1000 + 3 + 16 = 1019.
    EXPECT_EQ(1019u, length);
    // One byte below the bound is refused, although 1000 zeros would pack into far less; the call
    // then reports the size needed.
    std::vector<uint8_t> small(1018);
    length = static_cast<uint32_t>(small.size());
    EXPECT_EQ(KV_ERR_BUFFER_TOO_SMALL,
              KvLz4CompressData(m_handle, 1, source, sizeof(source), small.data(), &length));
    EXPECT_EQ(1019u, length);

    // The sizes run from a single byte to 70000, which is beyond the 65535 bytes an LZ4 match can
    // reach back.
    struct Case {
        size_t size;
        bool compressible;
        int32_t acceleration;
    } cases[] = {{1, false, 1}, {1000, true, 1}, {70000, true, 8}, {70000, false, 1}, {5120, false, 100}};
    for (const Case &c : cases) {
        std::vector<uint8_t> data = Sample(c.size, c.compressible);
        std::vector<uint8_t> packed = Compress(data, c.acceleration);
        if (c.compressible) {
            EXPECT_LT(packed.size(), data.size() / 4) << c.size;
        }
        // The 16 spare bytes make the reported size differ from the capacity passed in.
        std::vector<uint8_t> unpacked(c.size + 16);
        uint32_t capacity = static_cast<uint32_t>(unpacked.size());
        ASSERT_EQ(KV_OK, KvLz4DecompressData(packed.data(), static_cast<int32_t>(packed.size()),
                                             unpacked.data(), &capacity));
        ASSERT_EQ(c.size, capacity);
        unpacked.resize(capacity);
        EXPECT_EQ(data, unpacked) << c.size;
    }
}

TEST_F(IpcLz4Test, MalformedInputIsRefusedWithoutOverrun)
{
    std::vector<uint8_t> data = Sample(4000, true);
    std::vector<uint8_t> packed = Compress(data);
    // Output area followed by guard bytes that must stay untouched.
    std::vector<uint8_t> out(4000 + 64, 0xEE);

    // In the third input the token has no literals and the match offset is 65535 while nothing has
    // been written yet. In the fourth the literal length is 15 + 255 + 255 + 1 = 526, but one byte
    // follows. The last is a valid block that needs 4000 bytes and gets 3999.
    struct Case {
        const char *what;
        std::vector<uint8_t> input;
        uint32_t capacity;
    } cases[] = {
        {"truncated", std::vector<uint8_t>(packed.begin(), packed.end() - 3), 4000},
        {"half", std::vector<uint8_t>(packed.begin(), packed.begin() + packed.size() / 2), 4000},
        {"match before the start", {0x00, 0xFF, 0xFF}, 4000},
        {"literals past the input", {0xF0, 0xFF, 0xFF, 0x01, 'a'}, 4000},
        {"output larger than the capacity", packed, 3999},
    };
    for (const Case &c : cases) {
        // A refused block may already have written part of its output, so the pattern is renewed
        // for each case.
        std::fill(out.begin(), out.end(), 0xEE);
        uint32_t capacity = c.capacity;
        EXPECT_EQ(
            KV_ERR_INVALID_DATA,
            KvLz4DecompressData(c.input.data(), static_cast<int32_t>(c.input.size()), out.data(), &capacity))
            << c.what;
        EXPECT_EQ(c.capacity, capacity) << c.what;
        // The guard starts at the capacity passed in, so in the last case it also covers byte
        // 3999.
        for (size_t i = c.capacity; i < out.size(); ++i)
            ASSERT_EQ(0xEE, out[i]) << c.what << " at " << i;
    }
}

TEST_F(IpcLz4Test, BadArgumentsAndHandles)
{
    uint8_t source[16] = {1, 2, 3};
    uint8_t dest[64];
    uint32_t length = sizeof(dest);
    EXPECT_EQ(KV_ERR_PARAM, KvLz4CompressInit(nullptr));
    EXPECT_EQ(KV_ERR_PARAM, KvLz4CompressData(nullptr, 1, source, 16, dest, &length));
    EXPECT_EQ(KV_ERR_PARAM, KvLz4CompressData(m_handle, 1, nullptr, 16, dest, &length));
    EXPECT_EQ(KV_ERR_PARAM, KvLz4CompressData(m_handle, 1, source, 0, dest, &length));
    // The size is LZ4's input maximum, far more than the 16 bytes of source, so the refusal has to
    // come before the data is read.
    EXPECT_EQ(KV_ERR_PARAM, KvLz4CompressData(m_handle, 1, source, 0x7E000000u, dest, &length));
    EXPECT_EQ(KV_ERR_PARAM, KvLz4CompressData(m_handle, 1, source, 16, source, &length));
    EXPECT_EQ(KV_ERR_PARAM, KvLz4CompressData(m_handle, 1, source, 16, dest, nullptr));
    EXPECT_EQ(KV_ERR_PARAM, KvLz4DecompressData(source, 0, dest, &length));
    EXPECT_EQ(KV_ERR_PARAM, KvLz4DecompressData(nullptr, 16, dest, &length));
    EXPECT_EQ(KV_ERR_PARAM, KvLz4DecompressData(source, 16, source, &length));
    EXPECT_EQ(KV_ERR_PARAM, KvLz4DecompressData(source, 16, dest, nullptr));
    // The refused calls leave the length as it was.
    EXPECT_EQ(sizeof(dest), length);

    // Releasing nothing succeeds, whether the pointer itself or the handle it points to is null.
    void *none = nullptr;
    EXPECT_EQ(KV_OK, KvLz4CompressDeinit(nullptr));
    EXPECT_EQ(KV_OK, KvLz4CompressDeinit(&none));
    // An overwritten magic: refused, nothing freed (the handle still works once mended).
    uint32_t magic;
    memcpy(&magic, m_handle, sizeof(magic));
    uint32_t broken = magic ^ 1;
    memcpy(m_handle, &broken, sizeof(broken));
    // A copy is passed, so that m_handle stays valid for TearDown even if the call were to clear
    // its argument.
    void *handle = m_handle;
    EXPECT_EQ(KV_ERR_PARAM, KvLz4CompressDeinit(&handle));
    EXPECT_EQ(m_handle, handle);
    EXPECT_EQ(KV_ERR_PARAM, KvLz4CompressData(m_handle, 1, source, 16, dest, &length));
    // Without the restored magic the release in TearDown would be refused too.
    memcpy(m_handle, &magic, sizeof(magic));
}

} // namespace
