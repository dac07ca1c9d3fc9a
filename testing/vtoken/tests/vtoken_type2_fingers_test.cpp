// Type-2 card: fingerprints. Enrolment and verification wait for a finger
// (90E0) and end at a later poll; the cached value of a verification proves
// the match again over a challenge.
#include "type2_host.h"

#include <openssl/hmac.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace vt {
namespace {

// Plays the host side of the fingerprint commands, which go out as 80 57 with P1 and P2 choosing
// the operation. Enrolment and verification are answered as deferred, and the test then polls the
// card until a final answer arrives. A script set through Control decides what happens at the
// sensor: status codes, waiting, a mismatch, a cancel or a timeout. It stays in force until
// another script replaces it. Normal and cached verification share one try counter per holder, so
// the steps within a test depend on their order.
Bytes Fp(uint8_t p1, uint8_t p2, const Bytes &data) { return Short(0x80, 0x57, p1, p2, data); }

// The data opens with the two-byte application id and the holder, 0 for the SO and 1 for the user;
// the fields of the single operation follow.
Bytes Who(uint16_t app, uint8_t who, const Bytes &rest = {}) { return Cat(Cat(U16(app), {who}), rest); }

// The alias field has a fixed 16 bytes: shorter names are filled with zeros and longer ones are
// cut without notice.
Bytes Alias(const std::string &s)
{
    Bytes a = Text(s);
    a.resize(16, 0);
    return a;
}

struct FingerBench : Type2Bench {
    uint16_t app = 0;
    // A constructor cannot use the ASSERT macros of GoogleTest because they return from the
    // function, so a failed setup is reported and the test goes on.
    FingerBench()
    {
        app = NewApp("APP", "admin123", "user1234");
        EXPECT_EQ(Verify(app, 1, "user1234"), 0x9000);
    }
    Bytes EnrolCommand(uint8_t index, const std::string &alias)
    {
        // After the application and holder come the finger index, the 16-byte alias and two 16-bit
        // words, 24 bytes in total.
        return Fp(0x02, 0x01, Who(app, 1, Cat(Cat({index}, Alias(alias)), Cat(U16(1), U16(30)))));
    }
    // Runs the pending operation to its final answer, collecting the interim codes on the way.
    CardReply Finish(const CardReply &first, Bytes *codes = nullptr)
    {
        EXPECT_TRUE(first.deferred);
        EXPECT_EQ(first.interim, 0xE0);
        // Polls at most 2000 times with a pause of at least 1 ms, so a script that stays busy much
        // longer than two seconds ends in the failure below instead of hanging the test run.
        for (int i = 0; i < 2000; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            PendingStep s = card.PollPending();
            if (s.kind == PendingStep::Final)
                return s.reply;
            // Busy steps fall through and are polled again. Interim codes are kept as their low
            // byte, so 90E1 is collected as E1.
            if (s.kind == PendingStep::Interim && codes)
                codes->push_back(s.code);
        }
        ADD_FAILURE() << "the operation never ended";
        return {};
    }
    // The status word is dropped here. Tests that expect an empty list send the command themselves
    // and look for 6A83.
    Bytes Enrolled(uint8_t who = 1) { return S(Fp(0x00, 0x81, Who(app, who))).data; }
};

// The card works with the first half of the 32-byte HMAC-SHA-256, so the result is cut to 16
// bytes.
Bytes Hmac16(const Bytes &key, const Bytes &data)
{
    Bytes out(32);
    unsigned int n = 0;
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), data.data(), data.size(), out.data(), &n);
    out.resize(16);
    return out;
}

TEST(Type2Fingers, EnrolmentWaitsForTheFingerAndStoresItOnlyWhenConfirmed)
{
    FingerBench b;
    ASSERT_EQ(
        b.card.Control("confirm",
                       {{"what", "enrol"},
                        {"script", "status:90E1,busy:1,status:90E2,status:90E3,status:90E4,status:90E5,"
                                   "status:90E6,status:90E7,status:90E8,status:90E9,status:90EA,confirm"}}),
        "ok");
    Bytes codes;
    CardReply done = b.Finish(b.S(b.EnrolCommand(3, "thumb")), &codes);
    // The first E0 belongs to the deferred reply and is checked inside Finish, and busy:1 gives no
    // code. That leaves the ten status entries of the script, in their order.
    EXPECT_EQ(codes, (Bytes{0xE1, 0xE2, 0xE3, 0xE4, 0xE5, 0xE6, 0xE7, 0xE8, 0xE9, 0xEA}));
    EXPECT_EQ(done.sw, 0x9000);
    EXPECT_EQ(b.Enrolled(), Cat({18, 1, 3}, Alias("thumb"))) << "L = 1 + 17 per finger, who, index, alias";
    // The same tries pair, 0 5, appears twice; the last byte is 0 because a finger is enrolled and
    // becomes 1 when there is none.
    EXPECT_EQ(b.S(Fp(0x01, 0x00, Who(b.app, 1, {0}))).data, (Bytes{0, 5, 0, 5, 0}));

    struct Ending {
        const char *script;
        uint16_t sw;
    } endings[] = {{"cancel", 0x6FF8}, {"timeout", 0x6FF9}};
    for (const auto &e : endings) {
        ASSERT_EQ(b.card.Control("confirm", {{"what", "enrol"}, {"script", e.script}}), "ok");
        EXPECT_EQ(b.Finish(b.S(b.EnrolCommand(4, "index"))).sw, e.sw) << e.script;
        // The 19 bytes are the length byte, the holder and the 17 bytes of "thumb", so the second
        // finger left no trace.
        EXPECT_EQ(b.Enrolled().size(), 19u) << "nothing stored after " << e.script;
    }
    ASSERT_EQ(b.card.Control("confirm", {{"what", "enrol"}, {"script", "none"}}), "ok");
    EXPECT_EQ(b.Finish(b.S(b.EnrolCommand(4, "index"))).sw, 0x9000)
        << "no script: confirmed at the first poll";
    EXPECT_EQ(b.Enrolled().size(), 1u + 1 + 2 * 17);
}

TEST(Type2Fingers, CommandsAreCheckedWhenTheyArrive)
{
    FingerBench b;
    uint16_t app = b.app;
    // The rows run on one shared card in this order, so a row must not change what a later one
    // relies on. The flag wrapped chooses the secure path.
    struct Case {
        const char *name;
        Bytes apdu;
        bool wrapped;
        uint16_t sw;
    } cases[] = {
        {"list with none enrolled", Fp(0x00, 0x81, Who(app, 1)), true, 0x6A83},
        {"list sent plain", Fp(0x00, 0x81, Who(app, 1)), false, 0x6982},
        {"list of an unknown application", Fp(0x00, 0x81, Who(9, 1)), true, 0x6A88},
        {"holder 2", Fp(0x00, 0x81, Who(app, 2)), true, 0x6A80},
        {"P2 not in the table", Fp(0x00, 0x80, Who(app, 1)), true, 0x6A86},
        {"wrong length", Fp(0x01, 0x00, Who(app, 1)), true, 0x6700},
        {"enrol index 10", Fp(0x02, 0x01, Who(app, 1, Cat(Cat({10}, Alias("x")), U32(0)))), true, 0x6A86},
        {"enrol for the SO without the SO PIN",
         Fp(0x02, 0x01, Who(app, 0, Cat(Cat({1}, Alias("x")), U32(0)))), true, 0x6982},
        {"verify with none enrolled", Fp(0x03, 0x01, Who(app, 1)), true, 0x6A83},
        {"delete one with none enrolled", Fp(0x04, 0x01, Who(app, 1, {0})), true, 0x6A83},
        {"delete all with none enrolled", Fp(0x04, 0x00, Who(app, 1)), true, 0x6A83},
        {"cached check with none issued", Fp(0x0D, 0x00, Who(app, 1, Cat({3}, Bytes(24)))), true, 0x6A83},
        {"cancel with nothing pending", {0x80, 0x57, 0x05, 0x00, 0x00}, false, 0x6FFA},
        {"text without its NUL", Fp(0x0B, 0x01, Who(app, 1, Bytes(17, 'a'))), false, 0x6A80},
        {"text for the SO without the SO PIN", Fp(0x0B, 0x01, Who(app, 0, Bytes(17, 0))), false, 0x6982},
        {"text of 16 characters", Fp(0x0B, 0x01, Who(app, 1, Cat(Text("0123456789abcdef"), {0}))), false,
         0x9000},
    };
    for (const auto &c : cases) {
        CardReply r = c.wrapped ? b.S(c.apdu) : b.P(c.apdu);
        // Enrol and verify commands with bad input must be refused at once. A deferred reply would
        // make the host wait for a finger that can never help.
        EXPECT_FALSE(r.deferred) << c.name;
        EXPECT_EQ(r.sw, c.sw) << c.name;
    }
    // The refused text without its NUL stored nothing that remains, and the accepted one is kept
    // with its closing NUL, 17 bytes in all.
    EXPECT_EQ(b.card.apps[0].fingers[1].text, Cat(Text("0123456789abcdef"), {0}));
}

TEST(Type2Fingers, VerificationCountsMismatchesAndIssuesACachedValue)
{
    FingerBench b;
    ASSERT_EQ(b.Finish(b.S(b.EnrolCommand(0, "one"))).sw, 0x9000);
    // P2 02 asks for a cached value along with the result, and carries one more 16-bit word than
    // P2 01.
    Bytes verify = Fp(0x03, 0x01, Who(b.app, 1)), verifyCached = Fp(0x03, 0x02, Who(b.app, 1, U16(0)));

    ASSERT_EQ(b.card.Control("confirm", {{"what", "verify"}, {"script", "status:90E1,mismatch"}}), "ok");
    EXPECT_EQ(b.Finish(b.S(verify)).data, (Bytes{1, 0, 4})) << "r = 1, four tries left";
    // The same script answers a second time, so the counter falls from 4 to 3 without a new
    // Control call.
    EXPECT_EQ(b.Finish(b.S(verify)).data, (Bytes{1, 0, 3}));
    ASSERT_EQ(b.card.Control("confirm", {{"what", "verify"}, {"script", "none"}}), "ok");
    CardReply match = b.Finish(b.S(verifyCached));
    // The answer is the 3 result bytes followed by a cached value of 24 bytes.
    ASSERT_EQ(match.data.size(), 27u);
    EXPECT_EQ(Bytes(match.data.begin(), match.data.begin() + 3), (Bytes{0, 0, 5}))
        << "a match restores the tries";
    EXPECT_TRUE(b.card.apps[0].fingers[1].verified);
    Bytes v(match.data.begin() + 3, match.data.end());

    // The cached value proves the match again over the last 16-byte challenge.
    auto cached = [&](uint8_t hashCode, const Bytes &v8, bool flip) {
        Bytes challenge = b.P({0x80, 0x50, 0x00, 0x00, 0x00, 0x00, 0x10}).data;
        // The whole 24-byte value is the HMAC key, but the command carries just its first 8 bytes
        // as a name. The key itself does not travel again.
        Bytes mac = Hmac16(v, challenge);
        mac[0] ^= flip ? 1 : 0;
        return b.S(Fp(0x0D, 0x00, Who(b.app, 1, Cat(Cat({hashCode}, v8), mac)))).sw;
    };
    Bytes v8(v.begin(), v.begin() + 8);
    EXPECT_EQ(cached(3, v8, false), 0x9000);
    EXPECT_EQ(cached(2, v8, false), 0x6A81) << "only HMAC-SHA-256";
    EXPECT_EQ(cached(3, Bytes(8, 0xEE), false), 0x6A8C) << "no such value";
    // A wrong MAC costs a try of the same counter, from 5 to 4, and takes back the verified state.
    EXPECT_EQ(cached(3, v8, true), 0x63C4);
    EXPECT_FALSE(b.card.apps[0].fingers[1].verified);
    // The previous call spent the challenge, so this MAC over 16 zero bytes is not judged at all:
    // 6984 comes first.
    Bytes mac = Hmac16(v, Bytes(16));
    EXPECT_EQ(b.S(Fp(0x0D, 0x00, Who(b.app, 1, Cat(Cat({3}, v8), mac)))).sw, 0x6984) << "challenge used";
    ASSERT_EQ(b.card.Control("finger", {{"app", "APP"}, {"who", "user"}, {"left", "0"}}), "ok");
    EXPECT_EQ(cached(3, v8, false), 0x6300) << "no tries left";
    EXPECT_EQ(b.S(verify).sw, 0x6983) << "blocked before the attempt";

    // The last mismatch blocks.
    ASSERT_EQ(b.card.Control("finger", {{"app", "APP"}, {"who", "user"}, {"left", "1"}}), "ok");
    ASSERT_EQ(b.card.Control("confirm", {{"what", "verify"}, {"script", "mismatch"}}), "ok");
    EXPECT_EQ(b.Finish(b.S(verify)).data, (Bytes{1, 0, 0}));
    EXPECT_EQ(b.S(verify).sw, 0x6983);

    ASSERT_EQ(b.card.Control("set", {{"cached_values", "0"}}), "ok");
    // No tries are left at this point, yet the answer is 6A86 and not 6983, so the switch is
    // looked at before the counter.
    EXPECT_EQ(b.S(verifyCached).sw, 0x6A86) << "cached values switched off";
}

TEST(Type2Fingers, CancelAndOtherCommandsEndAPendingOperationUnapplied)
{
    FingerBench b;
    // One minute of busy time is far longer than the test runs, so the enrolment cannot complete
    // by itself.
    ASSERT_EQ(b.card.Control("confirm", {{"what", "enrol"}, {"script", "busy:60000"}}), "ok");
    EXPECT_TRUE(b.S(b.EnrolCommand(1, "a")).deferred);
    EXPECT_EQ(b.card.PollPending().kind, PendingStep::Busy);
    // The core drops the pending answer when the cancel command arrives.
    b.card.DropPending();
    // Dropping the answer does not make the card forget the operation. The cancel command still
    // finds one to end and succeeds, and the second cancel finds none.
    EXPECT_EQ(b.P({0x80, 0x57, 0x05, 0x00, 0x00}).sw, 0x9000);
    EXPECT_EQ(b.P({0x80, 0x57, 0x05, 0x00, 0x00}).sw, 0x6FFA) << "nothing pending any more";
    EXPECT_EQ(b.S(Fp(0x00, 0x81, Who(b.app, 1))).sw, 0x6A83) << "the finger was not stored";

    EXPECT_TRUE(b.S(b.EnrolCommand(1, "a")).deferred);
    EXPECT_EQ(b.P({0x80, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00}).sw, 0x9000) << "another command runs normally";
    // The device information was answered in between, and the enrolment is still waiting.
    EXPECT_EQ(b.card.PollPending().kind, PendingStep::Busy);
    EXPECT_EQ(b.S(Fp(0x00, 0x81, Who(b.app, 1))).sw, 0x6A83);

    EXPECT_TRUE(b.S(b.EnrolCommand(1, "a")).deferred);
    b.card.PowerLoss();
    EXPECT_EQ(b.Verify(b.app, 1, "user1234"), 0x9000);
    EXPECT_EQ(b.S(Fp(0x00, 0x81, Who(b.app, 1))).sw, 0x6A83) << "a power loss ends it too";

    // The test's control command may end it as well.
    EXPECT_TRUE(b.S(b.EnrolCommand(1, "a")).deferred);
    // Ending the operation with 9000 applies it, unlike the endings above, so the finger is now in
    // the list.
    EXPECT_EQ(b.card.FinishPending(0x9000, {}).sw, 0x9000);
    EXPECT_EQ(b.Enrolled().size(), 19u);
}

TEST(Type2Fingers, FingersSurviveTheCardFileAndCachedValuesDoNot)
{
    FingerBench b;
    ASSERT_EQ(b.Finish(b.S(b.EnrolCommand(2, "kept"))).sw, 0x9000);
    CardReply match = b.Finish(b.S(Fp(0x03, 0x02, Who(b.app, 1, U16(0)))));
    ASSERT_EQ(match.data.size(), 27u);
    ASSERT_EQ(b.card.Control("finger", {{"app", "APP"}, {"who", "user"}, {"left", "2"}}), "ok");

    Type2Bench c;
    ASSERT_TRUE(c.card.LoadState(b.card.SaveState()));
    EXPECT_EQ(c.card.apps[0].fingers[1].fingers.size(), 1u);
    EXPECT_EQ(c.card.apps[0].fingers[1].left, 2);
    EXPECT_FALSE(c.card.apps[0].fingers[1].verified);
    Bytes v8(match.data.begin() + 3, match.data.begin() + 11);
    // No cached value came over with the file, so the card answers 6A83 as if none had been
    // issued. A card that holds one answers 6A8C to an unknown name.
    EXPECT_EQ(c.S(Fp(0x0D, 0x00, Who(b.app, 1, Cat(Cat({3}, v8), Bytes(16))))).sw, 0x6A83);

    // Deleting one finger, then all.
    ASSERT_EQ(b.Finish(b.S(b.EnrolCommand(5, "second"))).sw, 0x9000);
    // Index 7 was not enrolled. The refusal must leave fingers 2 and 5 alone, which the next steps
    // rely on.
    EXPECT_EQ(b.S(Fp(0x04, 0x01, Who(b.app, 1, {7}))).sw, 0x6A83);
    EXPECT_EQ(b.S(Fp(0x04, 0x01, Who(b.app, 1, {2}))).sw, 0x9000);
    EXPECT_EQ(b.Enrolled(), Cat({18, 1, 5}, Alias("second")));
    EXPECT_EQ(b.S(Fp(0x04, 0x00, Who(b.app, 1))).sw, 0x9000);
    EXPECT_EQ(b.S(Fp(0x01, 0x00, Who(b.app, 1, {0}))).data.back(), 1) << "none enrolled";
}

} // namespace
} // namespace vt
