// Dialog payload protection: key derivation against an independent
// computation, the blob's layout, its age window on a replaceable clock, and
// blobs with hostile length fields.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "crypto_test_util.h"
#include "kvbase.h"

using kvtest::Bytes;
using kvtest::ToHex;

namespace {

// Checks the protection of dialog payloads: the derived key against a second computation from
// OpenSSL digests, then the blob's layout, its age limit and its handling of damaged length
// fields. The blob tests replace the library's clock with one that returns this variable, so a
// test moves time by assigning to it. The value is shared and outlives a test, so a test that
// depends on a certain time must set it first. These functions return 1 or true for success and 0
// or false for refusal, unlike the KvResult calls.
time_t g_now = 1700000000;
time_t FakeClock() { return g_now; }

// The destructor puts the default clock back even when a fatal assertion leaves the test early, so
// a frozen time cannot reach later tests.
struct ClockGuard {
    ClockGuard() { SafeCommunication::SetClock(FakeClock); }
    ~ClockGuard() { SafeCommunication::SetClock(nullptr); }
};

Bytes Sha1(const Bytes &b) { return kvtest::OsslDigest("SHA1", b); }

TEST(UiProtect, KeyDerivationMatchesTheConstruction)
{
    std::mt19937 rng(31);
    Bytes seed = kvtest::RandomBytes(rng, 32);
    Bytes a = Sha1(Bytes(seed.begin(), seed.begin() + 16));
    std::string text = "QuorbPentalX7";
    Bytes b = Sha1(Bytes(text.begin(), text.end()));
    Bytes m;
    // Each pass adds 16 bytes of the seed digest and the last 14 of the text digest, 60 bytes in
    // all. Their SHA-1 gives 20 key bytes, and bytes 12 to 15 of the seed digest fill up the 24.
    for (int i = 0; i < 2; ++i) {
        m.insert(m.end(), a.begin(), a.begin() + 16);
        m.insert(m.end(), b.begin() + 6, b.end());
    }
    Bytes want = Sha1(m);
    want.insert(want.end(), a.begin() + 12, a.begin() + 16);

    uint8_t key[24];
    int32_t len = 24;
    ASSERT_EQ(KvTripleDesDeriveKey(seed.data(), 16, key, &len), 1);
    EXPECT_EQ(len, 24);
    EXPECT_EQ(ToHex(key, 24), ToHex(want));
    // Only the first 16 seed bytes count.
    uint8_t key32[24];
    len = 24;
    ASSERT_EQ(SafeCommunication::TripleDes168GenKey(seed.data(), 32, key32, &len), 1);
    EXPECT_EQ(ToHex(key32, 24), ToHex(want));
    // One seed byte changes the key.
    seed[3] ^= 1;
    ASSERT_EQ(KvTripleDesDeriveKey(seed.data(), 16, key32, &len), 1);
    EXPECT_NE(ToHex(key32, 24), ToHex(want));

    uint8_t untouched[24] = {0};
    len = 24;
    EXPECT_EQ(KvTripleDesDeriveKey(seed.data(), 15, untouched, &len), 0);
    len = 23;
    EXPECT_EQ(KvTripleDesDeriveKey(seed.data(), 16, untouched, &len), 0);
    // Covers both refusals, the 15-byte seed and the 23-byte output: neither may write a partial
    // key.
    EXPECT_EQ(ToHex(untouched, 24), std::string(48, '0'));
}

TEST(UiProtect, BlobLayoutAndSizes)
{
    ClockGuard clock;
    Bytes data(16, 0x42);
    int32_t len = 0;
    ASSERT_EQ(SafeCommunication::SetAuthenticationParam(data.data(), 16, nullptr, &len), 1);
    // 8 bytes of header, 16 of data, 8 of second header and 48 of ciphertext make 80.
    EXPECT_EQ(len, 80);
    Bytes blob(80, 0xEE);
    len = 79;
    EXPECT_EQ(SafeCommunication::SetAuthenticationParam(data.data(), 16, blob.data(), &len), 0);
    // One byte too little room must leave the whole buffer alone, not just its end.
    EXPECT_EQ(blob, Bytes(80, 0xEE));
    len = 80;
    ASSERT_EQ(SafeCommunication::SetAuthenticationParam(data.data(), 16, blob.data(), &len), 1);
    EXPECT_EQ(len, 80);
    // Two little-endian 32-bit numbers, 0x11 and the data length 16. The second header at 24 holds
    // 0x22 and the ciphertext length 0x30, which is 48.
    EXPECT_EQ(ToHex(blob.data(), 8), "1100000010000000");
    EXPECT_EQ(Bytes(blob.begin() + 8, blob.begin() + 24), data);
    EXPECT_EQ(ToHex(blob.data() + 24, 8), "2200000030000000");
    EXPECT_EQ(SafeCommunication::SetAuthenticationParam(data.data(), 15, nullptr, &len), 0);
    EXPECT_EQ(SafeCommunication::SetAuthenticationParam(nullptr, 16, nullptr, &len), 0);
}

TEST(UiProtect, BlobAgeWindow)
{
    ClockGuard clock;
    Bytes data(16);
    ASSERT_EQ(SafeCommunication::GenRand(data.data(), 16), 1);
    g_now = 1700000000;
    Bytes blob(80);
    int32_t len = 80;
    ASSERT_EQ(SafeCommunication::SetAuthenticationParam(data.data(), 16, blob.data(), &len), 1);
    struct {
        int offset;
        bool accepted;
    } cases[] = {{0, true}, {120, true}, {121, false}, {-1, false}, {3600, false}};
    for (const auto &c : cases) {
        g_now = 1700000000 + c.offset;
        EXPECT_EQ(SafeCommunication::VerifyAuthenticationParam(blob.data(), 80), c.accepted) << c.offset;
    }
    // The loop ends an hour ahead; without going back, the changed blob would be refused for its
    // age and the check would prove nothing.
    g_now = 1700000000;
    Bytes changed = blob;
    changed[10] ^= 1;
    EXPECT_FALSE(SafeCommunication::VerifyAuthenticationParam(changed.data(), 80));
}

TEST(UiProtect, HostileLengthFieldsAreRefusedWithoutOverreading)
{
    ClockGuard clock;
    Bytes data(16, 7);
    Bytes blob(80);
    int32_t len = 80;
    ASSERT_EQ(SafeCommunication::SetAuthenticationParam(data.data(), 16, blob.data(), &len), 1);
    struct {
        const char *what;
        size_t offset;
        // Offset 4 is the data length and 28 the ciphertext length. 64 data bytes would be the
        // most that leave room for the second header, 8 + 64 + 8 = 80, so 65 is just too long. 56
        // is a multiple of 8, but 32 + 56 = 88 runs past the end.
        uint32_t value;
    } cases[] = {{"huge data length", 4, 0x7FFFFFF0u},        {"negative data length", 4, 0xFFFFFFF0u},
                 {"data length one too long", 4, 65},         {"huge cipher length", 28, 0x7FFFFFFFu},
                 {"negative cipher length", 28, 0x80000000u}, {"cipher length not whole blocks", 28, 44},
                 {"cipher length over the stamp", 28, 56}};
    for (const auto &c : cases) {
        // An exactly sized heap copy lets the address sanitizer see any read past the end.
        Bytes bad = blob;
        std::memcpy(bad.data() + c.offset, &c.value, 4);
        std::unique_ptr<uint8_t[]> exact(new uint8_t[bad.size()]);
        std::memcpy(exact.get(), bad.data(), bad.size());
        EXPECT_FALSE(SafeCommunication::VerifyAuthenticationParam(exact.get(), 80)) << c.what;
    }
    EXPECT_FALSE(SafeCommunication::VerifyAuthenticationParam(blob.data(), 79));
    EXPECT_FALSE(SafeCommunication::VerifyAuthenticationParam(blob.data(), 7));
    EXPECT_FALSE(SafeCommunication::VerifyAuthenticationParam(nullptr, 80));
}

TEST(UiProtect, SimpleHashAndRandomBytes)
{
    const uint8_t one[1] = {1}, two[2] = {1, 2};
    EXPECT_EQ(KvSimpleHash(one, 0), 0u);
    EXPECT_EQ(KvSimpleHash(one, 1), 1u);
    EXPECT_EQ(KvSimpleHash(two, 2), 0x00080002u);
    EXPECT_EQ(SafeCommunication::SimpleHash(two, 2), 0x00080002u);

    // Seeds use the whole byte range, not just 0 and 1.
    uint8_t seed[64] = {0};
    ASSERT_EQ(SafeCommunication::GenRand(seed, 64), 1);
    int large = 0;
    for (uint8_t b : seed)
        large += b > 1;
    // About 63 of 64 random bytes exceed 1, so the limit leaves wide room for chance.
    EXPECT_GT(large, 32);
    EXPECT_EQ(SafeCommunication::GenRand(nullptr, 4), 0);
}

} // namespace
