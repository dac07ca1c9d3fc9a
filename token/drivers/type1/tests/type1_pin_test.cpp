// The PIN operations of the type-1 table against the virtual type-1 card in
// process (no confirmation on the token, dialogs off): a whole PIN life from
// the default PIN through a block and an unblock, the user PIN's retry
// counters in the shared cache after each step, and bad input refused before
// anything reaches the card.
#include "type1_pin_forms.h"
#include "type1_volume_card.h"

namespace {

using namespace t1v;

// Tested against the word TokenFlags returns. Bit 19 is set on a fresh volume and cleared by the
// first user PIN change.
constexpr uint32_t kUserFlagNewPin = 1u << 19;

class Type1PinTest : public t1pin::WithPinOps<VolumeCardTest> {
public:
    // ops_ starts zeroed, so the helpers of WithPinOps have no function to call until
    // HookGetType1DrvFunList has filled it. A failed ASSERT returns before Open, and gtest then
    // skips the test body.
    void SetUp() override
    {
        VolumeCardTest::SetUp();
        UiBridgeStart(UI_MODE_OFF, 0, nullptr);
        ASSERT_EQ(0u, HookGetType1DrvFunList(&ops_));
        Open();
    }
    // The cached user counters: maximum, remaining, and whether they are valid.
    struct Counters {
        uint32_t maxTries, left;
        bool valid;
    };
    // Counters and validity are separate: after a PIN change the numbers can still be read here
    // while valid is false. Compare with CardLeft to tell a stale cache from a count that really
    // moved on the card.
    Counters Cached()
    {
        return {Cache()->au4PinInfo[0], Cache()->au4PinInfo[1], Type1CacheValid(ctx_, KV_T1_VALID_PIN_INFO)};
    }
    // ref is the card's own PIN reference, not the driver's PIN type. The user PIN is 1 in both,
    // but the SO PIN is type 2 for the driver and reference 3 here.
    uint32_t CardLeft(uint8_t ref) { return card_.PinOf(ref)->left; }
    // Reads the flags from the file stored on the virtual card, not from the cache, so a change
    // counts only once it was written. The word is little-endian at bytes 44 to 47, which puts bit
    // 19 in byte 46 as 0x08.
    uint32_t TokenFlags() { return Le32(CardFiles()[VolKey(1, 0xF001)].data, 44); }
};

TEST_F(Type1PinTest, UserPinFromDefaultThroughBlockAndUnblock)
{
    ASSERT_NE(0u, TokenFlags() & kUserFlagNewPin) << "a new volume asks for a new user PIN";
    ASSERT_EQ(0u, Verify("12345678"));
    EXPECT_TRUE(card_.Verified(1));
    Counters c = Cached();
    EXPECT_TRUE(c.valid);
    EXPECT_EQ(10u, c.maxTries);
    EXPECT_EQ(10u, c.left);

    // The change clears the new-PIN flag and drops the cached counters, which
    // the next read takes from the card.
    uint32_t count10 = Cache()->u4Count10, count20 = Cache()->u4Count20;
    ASSERT_EQ(0u, Change(1, "12345678", "24681357"));
    EXPECT_EQ(0u, TokenFlags() & kUserFlagNewPin);
    // Both counts are compared with values taken just before the change, so exactly one step is
    // required whatever opening the volume left in them.
    EXPECT_EQ(count10 + 1, Cache()->u4Count10);
    EXPECT_EQ(count20 + 1, Cache()->u4Count20);
    c = Cached();
    EXPECT_FALSE(c.valid);
    EXPECT_EQ(c.maxTries, c.left);
    // dflt starts at 9, a value the call is not expected to give, so the 0 checked below proves
    // that DrvGetPinInfo wrote it.
    uint32_t maxTries = 0, left = 0, dflt = 9;
    ASSERT_EQ(0u, ops_.DrvGetPinInfo(slot_, 0, 1, &maxTries, &left, &dflt));
    EXPECT_EQ(10u, left);
    EXPECT_EQ(0u, dflt) << "no longer the default PIN";

    // Wrong PINs count down in the card's status and in the cached counters.
    for (uint32_t expect = 9; expect + 1 > 0; --expect) {
        // expect is unsigned and runs from 9 down to 0. The next decrement wraps to 0xFFFFFFFF,
        // where expect + 1 is 0 and the loop ends after ten wrong PINs. A plain expect >= 0 would
        // never end.
        SCOPED_TRACE(expect);
        // The low half of the result is the card's status word 63Cx, with the tries left in the
        // last digit. The first wrong PIN leaves 9 and gives 0xE06163C9, the tenth leaves 0 and
        // gives 0xE06163C0.
        EXPECT_EQ(0xE06163C0u + expect, Verify("00000000"));
        EXPECT_EQ(expect, Cached().left);
        EXPECT_EQ(expect, CardLeft(1));
    }
    EXPECT_FALSE(card_.Verified(1));
    // Once no try is left the status turns from 63Cx to 6983, whichever PIN is sent. The right PIN
    // gets the same answer, in a verification and as the old PIN of a change.
    EXPECT_EQ(0xE0616983u, Verify("00000000"));
    EXPECT_EQ(0xE0616983u, Verify("24681357")) << "blocked";
    EXPECT_EQ(0u, Cached().left);
    EXPECT_EQ(0xE0616983u, Change(1, "24681357", "13572468"));
    EXPECT_EQ(0u, Cached().left);

    // A wrong SO PIN costs an SO try and leaves the user counters alone.
    EXPECT_EQ(0xE06163C9u, Unblock("Admin9999", "13572468"));
    EXPECT_EQ(9u, CardLeft(3));
    EXPECT_EQ(0u, Cached().left);
    // The right SO PIN restores both counters: the user's from 0 to 10 and the SO's from 9 to 10.
    // Unlike a change, the unblock ends with valid cached counters.
    ASSERT_EQ(0u, Unblock("Admin1234", "13572468"));
    c = Cached();
    EXPECT_TRUE(c.valid) << "read from the card again";
    EXPECT_EQ(10u, c.maxTries);
    EXPECT_EQ(10u, c.left);
    EXPECT_EQ(10u, CardLeft(1));
    EXPECT_EQ(10u, CardLeft(3));
    // The PIN from before the block now counts as wrong, so the unblock replaced it and did not
    // just reset the counter. The try it costs also lets the next success show the cache going
    // from 9 back to 10.
    EXPECT_EQ(0xE06163C9u, Verify("24681357"));
    EXPECT_EQ(9u, Cached().left);
    ASSERT_EQ(0u, Verify("13572468"));
    EXPECT_EQ(10u, Cached().left) << "back to the maximum";
    EXPECT_TRUE(card_.Verified(1));
}

TEST_F(Type1PinTest, OtherPinsLeaveTheUserCountersAlone)
{
    // Two wrong tries move the user counter to 8 first. A driver that wrongly reset it would show
    // 10, and one that stored the SO count of the second case below would show 9.
    ASSERT_EQ(0xE06163C9u, Verify("00000000"));
    ASSERT_EQ(0xE06163C8u, Verify("00000000"));
    const Counters before = Cached();
    ASSERT_EQ(8u, before.left);
    uint32_t flags = TokenFlags(), count20 = Cache()->u4Count20;
    // The order of the cases matters: the first makes Admin5678 the SO PIN, so Admin1234 is wrong
    // in the second and costs an SO try, and the third needs the new PIN.
    struct Case {
        const char *what;
        std::function<KvResult()> run;
        KvResult rc;
    } cases[] = {
        {"SO PIN change", [&] { return Change(2, "Admin1234", "Admin5678"); }, 0},
        {"wrong SO PIN in a change", [&] { return Change(2, "Admin1234", "Admin0000"); }, 0xE06163C9u},
        {"SO PIN verification",
         [&] {
             // The Verify helper is fixed to PIN type 1, so the SO PIN goes to the table directly.
             Bytes f = Form(2, "Admin5678");
             return ops_.DrvVerifyPin(slot_, 0, 2, f.data(), (uint32_t)f.size());
         },
         0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.rc, c.run());
        EXPECT_EQ(before.left, Cached().left);
        EXPECT_EQ(before.maxTries, Cached().maxTries);
        EXPECT_EQ(before.valid, Cached().valid);
    }
    EXPECT_EQ(flags, TokenFlags()) << "only a user PIN change clears the new-PIN flag";
    // A user PIN change steps this count by one; the SO PIN change above must not.
    EXPECT_EQ(count20, Cache()->u4Count20);
    EXPECT_EQ(8u, CardLeft(1));
    EXPECT_TRUE(card_.Verified(3));
}

TEST_F(Type1PinTest, BadInputIsRefusedBeforeAnyCommand)
{
    // big is really 65 bytes long, one more than the 64 the PIN buffers hold, so even a driver
    // that failed to refuse it would read only memory the test owns.
    Bytes form = Form(1, "12345678"), so = Form(2, "Admin1234"), big(65, 0x31), max(64, 0x31);
    // Borrowed from form, which must not be resized while the cases still have to run.
    const uint8_t *f = form.data();
    BlkRemoteUnblockTag remote = {};
    // 0xE0603004 stands for a bad argument (PIN type, length or null pointer) and 0xE0603005 for
    // an application other than 0. The verify, change and unblock rows each have a single bad
    // argument, so the code can come only from that check.
    struct Case {
        const char *what;
        std::function<KvResult()> run;
        KvResult rc;
    } cases[] = {
        {"verify, PIN type 4", [&] { return ops_.DrvVerifyPin(slot_, 0, 4, f, 16); }, 0xE0603004u},
        {"verify, PIN type 5", [&] { return ops_.DrvVerifyPin(slot_, 0, 5, f, 16); }, 0xE0603004u},
        {"verify, 65 bytes", [&] { return ops_.DrvVerifyPin(slot_, 0, 1, big.data(), 65); }, 0xE0603004u},
        {"verify, no PIN", [&] { return ops_.DrvVerifyPin(slot_, 0, 1, nullptr, 16); }, 0xE0603004u},
        {"verify, application 9", [&] { return ops_.DrvVerifyPin(slot_, 9, 1, f, 16); }, 0xE0603005u},
        {"change, PIN type 4", [&] { return ops_.DrvChangePin(slot_, 0, 4, f, 16, f, 16); }, 0xE0603004u},
        {"change, PIN type 5", [&] { return ops_.DrvChangePin(slot_, 0, 5, f, 16, f, 16); }, 0xE0603004u},
        {"change, old PIN 65 bytes", [&] { return ops_.DrvChangePin(slot_, 0, 1, big.data(), 65, f, 16); },
         0xE0603004u},
        {"change, new PIN 65 bytes", [&] { return ops_.DrvChangePin(slot_, 0, 1, f, 16, big.data(), 65); },
         0xE0603004u},
        {"change, application 1", [&] { return ops_.DrvChangePin(slot_, 1, 1, f, 16, f, 16); }, 0xE0603005u},
        {"unblock, SO PIN 65 bytes", [&] { return ops_.DrvUnblockPin(slot_, 0, big.data(), 65, f, 16); },
         0xE0603004u},
        {"unblock, new PIN 65 bytes",
         [&] { return ops_.DrvUnblockPin(slot_, 0, so.data(), 16, big.data(), 65); }, 0xE0603004u},
        // The command carries two 16-byte card forms: nothing shorter is read past its end.
        {"unblock, 8-byte SO PIN", [&] { return ops_.DrvUnblockPin(slot_, 0, so.data(), 8, f, 16); },
         0xE0603004u},
        {"unblock, 64-byte new PIN",
         [&] { return ops_.DrvUnblockPin(slot_, 0, so.data(), 16, max.data(), 64); }, 0xE0603004u},
        {"unblock, application 2", [&] { return ops_.DrvUnblockPin(slot_, 2, so.data(), 16, f, 16); },
         0xE0603005u},
        {"remote unblock, no record",
         [&] { return ops_.DrvUnblockPinRemote(slot_, 0, nullptr, nullptr, 0, f, 16); }, 0xE0603004u},
        {"remote unblock, 65-byte PIN",
         [&] { return ops_.DrvUnblockPinRemote(slot_, 0, &remote, nullptr, 0, big.data(), 65); },
         0xE0603004u},
        {"remote unblock, application 3",
         [&] { return ops_.DrvUnblockPinRemote(slot_, 3, &remote, nullptr, 0, f, 16); }, 0xE0603005u},
    };
    // A good verification first leaves valid cached counters, so a refused call that dropped or
    // altered them would be noticed.
    ASSERT_EQ(0u, Verify("12345678"));
    const Counters before = Cached();
    const Bytes primary = Primary();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Emptied for each case, so that a command found in Sent belongs to this call alone.
        ClearSent();
        EXPECT_EQ(c.rc, c.run());
        EXPECT_TRUE(Sent().empty());
        EXPECT_EQ(before.left, Cached().left);
        EXPECT_EQ(before.valid, Cached().valid);
    }
    EXPECT_EQ(primary, Primary());
    EXPECT_EQ(10u, CardLeft(1));
    EXPECT_EQ(10u, CardLeft(3));
}

// The record is checked before the absent command is reported: a record that passes gives
// 0xE0600003, a bad one 0xE0603004. UnblockRemote switches the profile to mode 2 only for the
// length of each call.
TEST_F(Type1PinTest, RemoteUnblockHasNoCommandInThisBuild)
{
    Bytes form = Form(1, "13572468");
    BlkRemoteUnblockTag record = {};
    record.u4HashAlg = 0x80000006u;
    EXPECT_EQ(0xE0600003u, UnblockRemote(record, form));
    EXPECT_EQ(0u, Count(0x80, 0x2C));
    // A record the key byte cannot be taken from: mode 1, or a hash without a row.
    record.u4Mode = 1;
    EXPECT_EQ(0xE0603004u, UnblockRemote(record, form));
    // Back to the accepted mode, so that the hash is the only thing wrong with the record.
    record.u4Mode = 0;
    record.u4HashAlg = 0x80000001u;
    EXPECT_EQ(0xE0603004u, UnblockRemote(record, form));
}

} // namespace
