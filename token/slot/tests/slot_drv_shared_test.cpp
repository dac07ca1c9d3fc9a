// Helpers both drivers share: cache names, freshness stamps, public-key
// copies and symmetric key lengths.
#include "kvslot.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

// Checks the small helpers with tables of cases: each row gives the inputs, the expected result
// code and the expected output. Output buffers are filled with a marker value first, so a byte
// that a helper writes by mistake or leaves unwritten shows up. The stamp tests run on a settable
// clock, while the fork test calls the same touch helper from two processes. The key tests send a
// public key from a full record to a public-only one and back, comparing whole records each time.
TEST(SlotDrvShared, CacheNames)
{
    const uint8_t serial[] = {0x01, 0xAB};
    const struct {
        // Types 2 and 1 select different name prefixes. A size of 8 still answers KV_OK with the
        // name cut to seven characters and a terminator, so success does not promise that the
        // serial is in the name. An unsupported type leaves an empty string, not the old contents.
        uint32_t type;
        uint32_t size;
        KvResult rc;
        const char *name;
    } cases[] = {
        {2, 64, KV_OK, "VORUZIV_630_01AB"}, {1, 64, KV_OK, "ZUZEVARO_630_01AB"}, {2, 8, KV_OK, "VORUZIV"},
        {5, 64, KV_ERR_NOT_SUPPORTED, ""},  {0, 64, KV_ERR_NOT_SUPPORTED, ""},
    };
    for (const auto &c : cases) {
        char name[80];
        std::memset(name, 'Z', sizeof(name));
        EXPECT_EQ(DrvCacheName(c.type, serial, sizeof(serial), name, c.size), c.rc) << c.type;
        EXPECT_STREQ(name, c.name) << c.type;
        // Nothing past the buffer the caller named.
        EXPECT_EQ(name[c.size], 'Z') << c.type;
    }
    // 255 serial bytes make 510 hex characters; 256 make too many.
    std::vector<uint8_t> longSerial(256, 0x5A);
    // 256 bytes would need 12 + 512 characters and a terminator, 525 in all, which fits here. The
    // refusal below therefore comes from the serial's length and not from the caller's buffer.
    char name[600];
    EXPECT_EQ(DrvCacheName(2, longSerial.data(), 255, name, sizeof(name)), KV_OK);
    EXPECT_EQ(std::strlen(name), 12u + 510u);
    EXPECT_EQ(DrvCacheName(2, longSerial.data(), 256, name, sizeof(name)), KV_ERR_BUFFER_TOO_SMALL);
    EXPECT_EQ(DrvCacheName(2, nullptr, 2, name, sizeof(name)), KV_ERR_PARAM);
}

uint64_t g_now = 0;
uint64_t FakeClock() { return g_now; }

class SlotStamps : public ::testing::Test {
protected:
    void SetUp() override { DrvStampSetClock(FakeClock); }
    // The clock is set through a free function and would outlast the fixture, so FakeClock is
    // taken out after each test.
    void TearDown() override { DrvStampSetClock(nullptr); }
};

TEST_F(SlotStamps, FreshForEightHundredMilliseconds)
{
    const uint64_t unset = ~uint64_t(0);
    // The rows fit a signed age, now minus stamp, that is fresh up to and including 800. An unset
    // stamp then reads as -1: at 799 the age is 800 and fresh, at 800 it is 801 and stale. A stamp
    // 5000 ahead gives -5000, which is fresh too.
    const struct {
        uint64_t now;
        uint64_t stamp;
        uint32_t fresh;
    } cases[] = {
        {100000, 100000 - 799, 1}, {100000, 100000 - 800, 1},
        {100000, 100000 - 801, 0}, {100000, 100000 + 5000, 1},
        {100000, 100000, 1},       {0, unset, 1},
        {799, unset, 1},           {800, unset, 0},
        {100000, unset, 0},
    };
    for (const auto &c : cases) {
        g_now = c.now;
        EXPECT_EQ(DrvStampFresh(c.stamp), c.fresh) << c.now << " " << c.stamp;
    }
}

TEST_F(SlotStamps, TouchMovesForwardOnly)
{
    const uint64_t unset = ~uint64_t(0);
    const struct {
        uint64_t now;
        uint64_t stamp;
        // A stamp ahead of the clock stays (9000 at time 5000), but the unset value, although the
        // largest unsigned number, is replaced by 5000.
        uint64_t after;
    } cases[] = {{5000, 1000, 5000}, {5000, 5000, 5000}, {5000, 9000, 9000}, {5000, unset, 5000}};
    for (const auto &c : cases) {
        g_now = c.now;
        uint64_t stamp = c.stamp, process = 0;
        DrvStampTouch(&stamp, &process);
        EXPECT_EQ(stamp, c.after) << c.stamp;
        EXPECT_EQ(process, uint64_t(getpid()));
    }
    uint64_t word = 0;
    EXPECT_EQ(DrvSetWordOne(&word), 0u);
    EXPECT_EQ(word, 1u);
}

// The touching process is the caller's own, also in a child after fork (the
// id is kept between touches, so a stale one would name the parent).
TEST(SlotDrvShared, TouchNamesTheChildAfterFork)
{
    uint64_t stamp = 0, process = 0;
    // Touching before the fork makes sure that an id kept by the helper is the parent's when the
    // child inherits it.
    DrvStampTouch(&stamp, &process);
    ASSERT_EQ(process, uint64_t(getpid()));
    int pipeFds[2];
    ASSERT_EQ(pipe(pipeFds), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        uint64_t childProcess = 0;
        DrvStampTouch(&stamp, &childProcess);
        const uint64_t self = uint64_t(getpid());
        const uint8_t ok = childProcess == self ? 1 : 0;
        // _exit ends the child without running the test framework's remaining code or the exit
        // handlers copied from the parent.
        _exit(write(pipeFds[1], &ok, 1) == 1 ? 0 : 1);
    }
    // With the parent's write end closed, a child that dies before writing makes the read return 0
    // instead of blocking for ever.
    close(pipeFds[1]);
    uint8_t ok = 0;
    EXPECT_EQ(read(pipeFds[0], &ok, 1), 1);
    EXPECT_EQ(ok, 1);
    close(pipeFds[0]);
    int status = 0;
    EXPECT_EQ(waitpid(child, &status, 0), child);
    DrvStampTouch(&stamp, &process);
    EXPECT_EQ(process, uint64_t(getpid()));
}

TEST(SlotDrvShared, PublicKeyCopies)
{
    // Source: every byte set, so any byte copied outside a field shows.
    const struct {
        const char *what;
        uint32_t algorithm;
        std::vector<std::pair<size_t, size_t>> fields; // copied (offset, length) besides the header
    } cases[] = {
        {"RSA", KV_ASYM_ALG_RSA, {{8, 4}, {12, 512}, {524, 512}}},
        {"SM2", KV_ASYM_ALG_SM2, {{8, 32}, {40, 32}}},
        {"other curve", 0x105, {{8, 256}, {264, 256}}},
    };
    for (const auto &c : cases) {
        BlkAsymKeyTag source;
        std::memset(&source, 0x77, sizeof(source));
        source.algorithm = c.algorithm;
        // byteLen is 32 in every row, yet RSA expects 512-byte fields and the other curve 256-byte
        // ones, so those lengths do not follow byteLen.
        source.byteLen = 32;
        std::vector<uint8_t> expected(sizeof(BlkAsymKeyTag), 0);
        std::memcpy(expected.data(), &source, 8);
        for (const auto &[offset, length] : c.fields)
            std::memset(expected.data() + offset, 0x77, length);

        // The public record has only the public part; a guard follows it.
        std::vector<uint8_t> pub(KV_ASYM_PUBLIC_PART_SIZE + 16, 0xEE);
        ASSERT_EQ(SlotPubKeyCopy(&source, pub.data()), KV_OK);
        EXPECT_EQ(std::vector<uint8_t>(pub.begin(), pub.begin() + KV_ASYM_PUBLIC_PART_SIZE),
                  std::vector<uint8_t>(expected.begin(), expected.begin() + KV_ASYM_PUBLIC_PART_SIZE))
            << c.what;
        EXPECT_EQ(pub[KV_ASYM_PUBLIC_PART_SIZE], 0xEE) << c.what;

        BlkAsymKeyTag pair;
        // The filler differs from both 0x77 and zero, so a byte the copy fails to write breaks the
        // whole-record comparison below.
        std::memset(&pair, 0x55, sizeof(pair));
        ASSERT_EQ(SlotPubKeyCopyToPair(pub.data(), &pair), KV_OK);
        EXPECT_EQ(std::memcmp(&pair, expected.data(), sizeof(pair)), 0)
            << c.what << ": private part not zero";
    }
    BlkAsymKeyTag key{};
    EXPECT_EQ(SlotPubKeyCopy(nullptr, &key), KV_ERR_PARAM);
    EXPECT_EQ(SlotPubKeyCopyToPair(&key, nullptr), KV_ERR_PARAM);
}

TEST(SlotDrvShared, SymmetricKeyLengths)
{
    const struct {
        uint32_t algorithm;
        KvResult rc;
        uint32_t length;
    } cases[] = {
        {KV_SYMM_DES, KV_OK, 8},        {KV_SYMM_3DES_2KEY, KV_OK, 16},
        {KV_SYMM_AES128, KV_OK, 16},    {KV_SYMM_SSF33, KV_OK, 16},
        {KV_SYMM_SM1, KV_OK, 16},       {KV_SYMM_SM4, KV_OK, 16},
        {KV_SYMM_3DES_3KEY, KV_OK, 24}, {KV_SYMM_AES192, KV_OK, 24},
        {KV_SYMM_AES256, KV_OK, 32},    {KV_SYMM_RC4, KV_ERR_SLOT_PARAM, 0xAA},
        {0, KV_ERR_SLOT_PARAM, 0xAA},   {0x3, KV_ERR_SLOT_PARAM, 0xAA},
    };
    for (const auto &c : cases) {
        // A refused algorithm must leave the caller's length alone, which is why those rows expect
        // 0xAA back.
        uint32_t length = 0xAA;
        EXPECT_EQ(SlotSymmKeyLen(c.algorithm, &length), c.rc) << std::hex << c.algorithm;
        EXPECT_EQ(length, c.length) << std::hex << c.algorithm;
    }
    // The length pointer is optional: without it the call still answers whether the algorithm is
    // known.
    EXPECT_EQ(SlotSymmKeyLen(KV_SYMM_SM4, nullptr), KV_OK);
}

} // namespace
