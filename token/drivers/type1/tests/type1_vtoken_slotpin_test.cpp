// The user and SO PINs of a type-1 token through the Slot API, against the
// virtual token service: a format brings the default PINs back, a change
// ends the default state, wrong PINs count down to a blocked PIN, the SO PIN
// unblocks it, and the cached counters follow every step.
#include "type1_vtoken_slot_fixture.h"

namespace {

struct PinInfo {
    uint32_t max = 0, left = 0, isDefault = 0;
};

class Type1SlotPinTest : public t1slot::SlotTokenTest {
protected:
    PinInfo Info(uint32_t kind)
    {
        PinInfo i;
        EXPECT_EQ(KV_OK, SlotGetPinInfo(slot_, kind, &i.max, &i.left, &i.isDefault));
        return i;
    }
    KvResult Verify(uint32_t kind, const std::string &pin)
    {
        return SlotVerifyPin(slot_, kind, pin.data(), (uint32_t)pin.size());
    }
    KvResult Change(uint32_t kind, const std::string &from, const std::string &to)
    {
        return SlotChangePin(slot_, kind, from.data(), (uint32_t)from.size(), to.data(), (uint32_t)to.size());
    }
};

constexpr uint32_t kDefaultPinFlag = 0x80000;

TEST_F(Type1SlotPinTest, FormatChangeBlockAndUnblock)
{
    // A user PIN of its own and a used-up try before the format.
    Card("set-pin ref=1 pin=99999999 left=4 state=1");
    slot_ = Start();
    ASSERT_NE(0u, slot_);

    BlkInitTokenParamTag init;
    memset(&init, 0, sizeof(init));
    init.blkInPlace.u4LabelLen = KV_INIT_LEN_KEEP;
    init.blkInPlace.u4UserPinLen = 0;
    ASSERT_EQ(KV_OK, SlotInitToken(slot_, &init));
    EXPECT_TRUE(TokenFlags(slot_) & kDefaultPinFlag);
    PinInfo i = Info(1);
    EXPECT_EQ(10u, i.max);
    EXPECT_EQ(10u, i.left) << "the format gives full counters";
    EXPECT_EQ(1u, i.isDefault);

    ASSERT_EQ(KV_OK, Verify(1, "12345678")) << "the default user PIN";
    ASSERT_EQ(KV_OK, Change(1, "12345678", "Fresh2468"));
    EXPECT_FALSE(TokenFlags(slot_) & kDefaultPinFlag) << "the user PIN is no longer the default";
    i = Info(1);
    EXPECT_EQ(10u, i.left);
    EXPECT_EQ(0u, i.isDefault);

    EXPECT_EQ(0xE06163C9u, Verify(1, "00000000"));
    EXPECT_EQ(9u, Info(1).left);
    // The SO PIN's change leaves the user counters alone.
    ASSERT_EQ(KV_OK, Change(2, "Admin1234", "Admin5678"));
    i = Info(1);
    EXPECT_EQ(10u, i.max);
    EXPECT_EQ(9u, i.left);

    // Down to a blocked PIN: no window while three or more tries are left,
    // one opened before the command from two tries on.
    t1svc::ClearSettledLog(*control_);
    for (uint32_t left = 8; left + 1 > 0; --left) {
        SCOPED_TRACE(left);
        const size_t before = Ended(0);
        EXPECT_EQ(0xE06163C0u + left, Verify(1, "00000000"));
        EXPECT_EQ(left, Info(1).left);
        const size_t windows = left + 1 <= 2 ? 1 : 0;
        EXPECT_EQ(before + windows, Ended(before + windows));
    }
    EXPECT_EQ(0xE0616983u, Verify(1, "00000000"));
    EXPECT_EQ(0xE0616983u, Verify(1, "Fresh2468")) << "blocked: the right PIN no longer opens it";
    EXPECT_EQ(0u, Info(1).left);

    ASSERT_EQ(KV_OK, SlotUnblockPin(slot_, "Admin5678", 9, "Unblocked7", 10));
    i = Info(1);
    EXPECT_EQ(10u, i.max);
    EXPECT_EQ(10u, i.left) << "the unblock restores the maximum";
    EXPECT_EQ(KV_OK, Verify(1, "Unblocked7"));
    EXPECT_EQ(KV_OK, Verify(2, "Admin5678")) << "the changed SO PIN";
}

} // namespace
