// The PIN commands byte by byte against values computed with OpenSSL (SHA-1,
// SM4-ECB, the SM4 CBC-MAC), with the challenge scripted; PINs that do not
// fit their blocks are refused before anything is sent.
#include "type2_drv_fake.h"
#include "type2_host.h"

// gcc names AddressSanitizer with a macro, clang as a feature.
#if defined(__SANITIZE_ADDRESS__)
#define T2_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
// The feature test is nested inside the defined check because a preprocessor without __has_feature
// could not parse both in one condition.
#define T2_ADDRESS_SANITIZER 1
#endif
#endif
#ifdef T2_ADDRESS_SANITIZER
#include <sanitizer/asan_interface.h>
#endif

namespace {

using namespace t2;
namespace host = vt::host;

// How often pattern lies in the 256 KiB of stack below the caller's frame,
// where the frames of the calls made before it were. Read without the
// address checks: those frames are dead.
__attribute__((noinline, no_sanitize("address"))) size_t DeadStackCount(const Bytes &pattern)
{
    // The function is never inlined, so this address is its own frame and everything the caller
    // still uses lies above it. The volatile reads keep the compiler from dropping or assuming the
    // contents of memory no live object owns.
    const volatile uint8_t *top = static_cast<const uint8_t *>(__builtin_frame_address(0));
    const volatile uint8_t *p = top - 256 * 1024;
    size_t found = 0;
    // Stops at the last position where the whole pattern still fits below top. An empty pattern
    // would match at every position, so callers pass a non-empty one.
    for (; p + pattern.size() <= top; ++p) {
        size_t i = 0;
        while (i < pattern.size() && p[i] == pattern[i])
            ++i;
        found += i == pattern.size();
    }
    return found;
}

// Under the address sanitizer's fake stack, frames live apart from the stack.
bool FramesOnTheStack()
{
#ifdef T2_ADDRESS_SANITIZER
    // A null fake stack means locals sit on the real stack, where DeadStackCount can see them.
    return __asan_get_current_fake_stack() == nullptr;
#else
    return true;
#endif
}

const Bytes kChallenge = H("11 22 33 44 55 66 77 88");

// Leaves out the terminating NUL, so a search also finds copies stored without one.
Bytes Str(const std::string &s) { return Bytes(s.begin(), s.end()); }

class PinCmdTest : public DrvFakeTest {
protected:
    void SetUp() override
    {
        DrvFakeTest::SetUp();
        ctx_ = Open();
        // app_ is the handle the operations take; the commands carry the application's id instead,
        // seen below as 00 01.
        app_ = OpenApp(ctx_, "APP", 0x0001);
    }
    Type2DrvContext *ctx_ = nullptr;
    uint32_t app_ = 0;
};

// The command expected for a PIN verify. With device set, p2 is ignored and the header is fixed.
Bytes VerifyExpected(uint8_t p2, const Bytes &id, const std::string &pin, bool device)
{
    // Both forms fill one 16-byte cipher block: the device PIN pads the 8-byte challenge with
    // eight zeros, the others put a two-byte length before it (08 00, low byte first) and 80 00 00
    // 00 00 00 after it, 2 + 8 + 6 = 16.
    Bytes block =
        device ? Cat(kChallenge, Bytes(8, 0)) : Cat(Cat(H("08 00"), kChallenge), H("80 00 00 00 00 00"));
    // The last byte counts what follows the header: 2 id bytes + 16 of cipher = 18 = 0x12.
    Bytes head = device ? H("80 33 00 00 00 00 12") : Bytes{0x80, 0x18, 0x00, p2, 0x00, 0x00, 0x12};
    return Cat(Cat(head, id), host::Cipher("SM4-ECB", host::K(pin), {}, block, true));
}

TEST_F(PinCmdTest, VerifyCommandsByPinType)
{
    // Types 1 and 2 differ only in P2; type 5 has its own instruction and puts E1 10 where the
    // application id would be.
    struct Case {
        uint32_t pinType;
        Bytes expected;
    } cases[] = {
        {1, VerifyExpected(1, H("00 01"), "user1234", false)},
        {2, VerifyExpected(0, H("00 01"), "user1234", false)},
        {5, VerifyExpected(0, H("E1 10"), "user1234", true)},
    };
    for (const Case &c : cases) {
        Clear();
        Script({{kChallenge, 0x9000}});
        uint8_t cmd[KV_T2_BUFFER_SIZE];
        uint32_t len = 0;
        ASSERT_EQ(0u,
                  Type2HookBuildVerifyPin(slot_, app_, c.pinType, (const uint8_t *)"user1234", 8, cmd, &len));
        EXPECT_EQ(Hex(c.expected), Hex(Bytes(cmd, cmd + len))) << c.pinType;
        // Building only fetches the challenge. The verify command comes back in cmd and is not
        // sent, hence one command here.
        ASSERT_EQ(1u, Sent().size());
        EXPECT_EQ(Hex(H("80 50 00 00 00 00 08")), Hex(Sent()[0])) << "the challenge, plain";
        EXPECT_EQ("P", Paths());
    }
    uint8_t cmd[KV_T2_BUFFER_SIZE];
    uint32_t len = 0;
    Clear();
    // No answer is scripted for these calls: an unknown PIN type, a handle that is not open and
    // one out of range must each fail before the challenge is requested.
    EXPECT_EQ(KV_T2_ERR_PARAM, Type2HookBuildVerifyPin(slot_, app_, 6, (const uint8_t *)"1", 1, cmd, &len));
    EXPECT_EQ(KV_T2_ERR_NOT_OPEN, Type2HookBuildVerifyPin(slot_, 7, 1, (const uint8_t *)"1", 1, cmd, &len));
    EXPECT_EQ(KV_T2_ERR_BAD_HANDLE,
              Type2HookBuildVerifyPin(slot_, 256, 1, (const uint8_t *)"1", 1, cmd, &len));
    EXPECT_TRUE(Sent().empty());
}

TEST_F(PinCmdTest, ChangeCommandsFillTheirBlocks)
{
    // The block adds three bytes to the new PIN before rounding: 13 + 3 = 16 is one cipher block,
    // 14 + 3 needs two, and 29 + 3 = 32 just fills two. The length byte is 2 id + cipher + 4 MAC,
    // so 2 + 32 + 4 = 38 = 0x26, and the total is 7 more, 45. Type 5 stays at 29 bytes for any new
    // PIN here, as it encrypts a derived key rather than the PIN.
    struct Case {
        uint32_t pinType;
        std::string fresh;
        uint8_t lc;
        size_t total;
    } cases[] = {{1, "abcdefghijklmn", 0x26, 45},
                 {1, "abcdefghijklm", 0x16, 29},
                 {2, "x", 0x16, 29},
                 {1, std::string(29, 'z'), 0x26, 45},
                 {5, "abcdefghijklmn", 0x16, 29}};
    for (const Case &c : cases) {
        Clear();
        Script({{kChallenge, 0x9000}});
        uint8_t cmd[KV_T2_BUFFER_SIZE];
        uint32_t len = 0;
        ASSERT_EQ(0u, Type2HookBuildChangePin(slot_, app_, c.pinType, (const uint8_t *)"old-pin", 7,
                                              (const uint8_t *)c.fresh.data(), (uint32_t)c.fresh.size(), cmd,
                                              &len))
            << c.fresh;
        Bytes key = host::K("old-pin");
        Bytes got(cmd, cmd + len), expected;
        if (c.pinType == 5) {
            Bytes cipher = host::Cipher("SM4-ECB", key, {}, host::K(c.fresh), true);
            // Here the MAC covers the cipher alone, and 14 counts cipher and MAC, 16 + 4 = 20.
            expected = Cat(Cat(H("80 33 00 00 00 00 16 E2 14"), cipher), host::Mac(key, kChallenge, cipher));
        } else {
            Bytes cipher = host::Cipher("SM4-ECB", key, {}, host::PinBlock(c.fresh), true);
            // The MAC covers this header too, so the length byte must already include the MAC's
            // four bytes.
            Bytes head = Cat(Bytes{0x84, 0x16, 0x00, uint8_t(c.pinType == 1), 0x00, 0x00, c.lc}, H("00 01"));
            expected = Cat(Cat(head, cipher), host::Mac(key, kChallenge, Cat(head, cipher)));
        }
        EXPECT_EQ(c.total, got.size()) << c.fresh;
        EXPECT_EQ(Hex(expected), Hex(got)) << c.fresh;
    }
}

TEST_F(PinCmdTest, UnblockCommandIsBuiltByTheDriver)
{
    Script({{kChallenge, 0x9000}});
    uint8_t cmd[KV_T2_BUFFER_SIZE];
    uint32_t len = 0;
    // 61 is the longest new PIN that fits: 61 + 3 = 64, four cipher blocks.
    std::string fresh(61, 'n');
    // Takes the application id itself, not the handle.
    ASSERT_EQ(0u, kv::type2::BuildUnblockPin(slot_, 0x0001, (const uint8_t *)"admin123", 8,
                                             (const uint8_t *)fresh.data(), 61, cmd, &len));
    Bytes key = host::K("admin123");
    Bytes cipher = host::Cipher("SM4-ECB", key, {}, host::PinBlock(fresh), true);
    Bytes head = Cat(Bytes{0x84, 0x1A, 0x00, 0x00, 0x00, 0x00, uint8_t(2 + cipher.size() + 4)}, H("00 01"));
    EXPECT_EQ(Hex(Cat(Cat(head, cipher), host::Mac(key, kChallenge, Cat(head, cipher)))),
              Hex(Bytes(cmd, cmd + len)));
    EXPECT_EQ(64u, cipher.size());
}

TEST_F(PinCmdTest, PinsTooLongAreRefusedWithNothingSent)
{
    // 30 and 62 are each one byte more than the longest new PIN the change and unblock tests above
    // build.
    std::string p30(30, 'a'), p62(62, 'b'), p65(65, 'c');
    struct Case {
        const char *what;
        std::function<KvResult()> call;
    } cases[] = {
        {"change to 30 bytes",
         [&] {
             return ops_.DrvChangePin(slot_, app_, 1, (const uint8_t *)"old", 3, (const uint8_t *)p30.data(),
                                      30);
         }},
        {"SO change to 30 bytes",
         [&] {
             return ops_.DrvChangePin(slot_, app_, 2, (const uint8_t *)"old", 3, (const uint8_t *)p30.data(),
                                      30);
         }},
        {"unblock to 62 bytes",
         [&] {
             return ops_.DrvUnblockPin(slot_, app_, (const uint8_t *)"so", 2, (const uint8_t *)p62.data(),
                                       62);
         }},
        {"verify 65 bytes",
         [&] { return ops_.DrvVerifyPin(slot_, app_, 1, (const uint8_t *)p65.data(), 65); }},
        {"change from 65 bytes",
         [&] {
             return ops_.DrvChangePin(slot_, app_, 5, (const uint8_t *)p65.data(), 65, (const uint8_t *)"n",
                                      1);
         }},
        {"change PIN type 6",
         [&] { return ops_.DrvChangePin(slot_, app_, 6, (const uint8_t *)"o", 1, (const uint8_t *)"n", 1); }},
        {"prepare 65 bytes",
         [&] {
             uint32_t type = 1;
             uint8_t out[80];
             // The output has room for more than 65 bytes, so a short buffer is not what causes
             // the refusal.
             uint32_t n = sizeof(out);
             return ops_.DrvPreparePin(slot_, &type, p65.data(), 65, out, &n);
         }},
    };
    for (const Case &c : cases) {
        Clear();
        EXPECT_EQ(KV_T2_ERR_ARG, c.call()) << c.what;
        EXPECT_TRUE(Sent().empty()) << c.what;
    }
    uint8_t cmd[KV_T2_BUFFER_SIZE];
    uint32_t len = 0;
    // The builder refuses the length by itself, not only through the operation table.
    EXPECT_EQ(KV_T2_ERR_ARG, Type2HookBuildChangePin(slot_, app_, 1, (const uint8_t *)"o", 1,
                                                     (const uint8_t *)p30.data(), 30, cmd, &len));
    EXPECT_TRUE(Sent().empty());
}

TEST_F(PinCmdTest, VerifyResultsFollowTheTriesLeft)
{
    // PIN information 6/6/default, then the challenge, then the card's answer.
    Script({{H("06 06 01"), 0x9000}, {kChallenge, 0x9000}, {{}, 0x63C2}});
    // The status word lands in the low half of the result, and its last digit, 2, is the number of
    // tries left.
    EXPECT_EQ(0xE06163C2u, ops_.DrvVerifyPin(slot_, app_, 1, (const uint8_t *)"wrong", 5));
    EXPECT_EQ("PPS", Paths());
    Clear();
    uint32_t maxTries = 0, left = 0, isDefault = 0;
    EXPECT_EQ(0u, ops_.DrvGetPinInfo(slot_, app_, 1, &maxTries, &left, &isDefault));
    EXPECT_EQ(6u, maxTries);
    EXPECT_EQ(2u, left);
    EXPECT_EQ(1u, isDefault);
    EXPECT_TRUE(Sent().empty()) << "the cached information answers";

    // Only two answers are scripted, since the cached PIN information is not read again. Success
    // puts the tries left back to the maximum, 6.
    Script({{kChallenge, 0x9000}, {{}, 0x9000}});
    EXPECT_EQ(0u, ops_.DrvVerifyPin(slot_, app_, 1, (const uint8_t *)"user1234", 8));
    EXPECT_EQ(0u, ops_.DrvGetPinInfo(slot_, app_, 1, &maxTries, &left, &isDefault));
    EXPECT_EQ(6u, left);
}

TEST_F(PinCmdTest, DevicePinVerifyLeavesTheApplicationRecords)
{
    // A byte copy of all application records, so a change to any field shows, not just to the PIN
    // counters.
    std::vector<uint8_t> before((uint8_t *)ctx_->cache->apps,
                                (uint8_t *)ctx_->cache->apps + sizeof(ctx_->cache->apps));
    Script({{kChallenge, 0x9000}, {{}, 0x9000}});
    EXPECT_EQ(0u, ops_.DrvVerifyPin(slot_, app_, 5, (const uint8_t *)"12345678", 8));
    ASSERT_EQ(2u, Sent().size());
    // Seven header bytes and the E1 10 id; VerifyCommandsByPinType checks the cipher that follows.
    EXPECT_EQ(Hex(H("80 33 00 00 00 00 12 E1 10")), Hex(Bytes(Sent()[1].begin(), Sent()[1].begin() + 9)));
    std::vector<uint8_t> after((uint8_t *)ctx_->cache->apps,
                               (uint8_t *)ctx_->cache->apps + sizeof(ctx_->cache->apps));
    EXPECT_TRUE(before == after);
}

TEST_F(PinCmdTest, UnblockOfAPinNotBlocked)
{
    Script({{kChallenge, 0x9000}, {{}, 0x6986}});
    // Status 6986 gets a fixed code of its own, unlike 63C2 above, which is carried inside the
    // result.
    EXPECT_EQ(0xE0603015u,
              ops_.DrvUnblockPin(slot_, app_, (const uint8_t *)"admin123", 8, (const uint8_t *)"n1", 2));
    EXPECT_EQ("PS", Paths());
}

TEST_F(PinCmdTest, NoPinOrKeyStaysInADeadFrame)
{
    // On a fake stack the scan would find nothing whatever the driver left behind, and the test
    // would pass without proving anything.
    if (!FramesOnTheStack())
        GTEST_SKIP() << "frames are kept apart from the stack";
    // These strings belong to this test's live frame, above the scanned range, so only copies left
    // by finished calls are counted.
    const std::string so = "SoPin#7Qx!", user = "UsPin#9Zk?";
    Script({{{}, 0x9000}, {Bytes{0, 0, 0, 1, 2, 3, 0, 4, 0, 9}, 0x9000}});
    uint32_t app = 0;
    ASSERT_EQ(0u, ops_.DrvAppCreate(slot_, "NEW", so.c_str(), 10, 5, user.c_str(), 10, 5, 0xFF, &app));
    ASSERT_EQ(2u, Sent().size());
    EXPECT_EQ(0u, DeadStackCount(Str(so)));
    EXPECT_EQ(0u, DeadStackCount(Str(user)));

    // A plain SM2 private value written to a container.
    Bytes secret =
        H("5E C2 E7 01 9A 44 D3 0B 6F 18 A2 77 C4 39 E0 85 12 DB 6A 93 F0 2E 48 B1 7C 05 D9 66 3A 8F 21 C4");
    Clear();
    Script({{{}, 0x9000}});
    ASSERT_EQ(0u, Type2CmdWriteKeyPair(slot_, 1, 1, 0x00020100u, secret.data(), uint32_t(secret.size())));
    ASSERT_EQ(1u, Sent().size());
    // Skipping four bytes still finds a leftover copy whose first word a later call has
    // overwritten.
    EXPECT_EQ(0u, DeadStackCount(Bytes(secret.begin() + 4, secret.end())))
        << "the value after its first word";
}

} // namespace
