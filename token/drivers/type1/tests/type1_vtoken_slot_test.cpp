// The type-1 driver behind the Slot API, with the product hook block of this
// build and the test edition, against the virtual token service: the attach
// opens the token, the token information comes from the driver, and an
// unformatted token is formatted in place with a new user PIN.
#include "type1_vtoken_slot_fixture.h"

namespace {

// Windows that the responder answers after 1000 polls, not held open.
class Type1SlotApiTest : public t1slot::SlotTokenTest {
protected:
    Type1SlotApiTest() { windowPolls_ = 1000; }
};

TEST_F(Type1SlotApiTest, AttachAndTokenInformation)
{
    uint32_t slot = Start();
    ASSERT_NE(0u, slot);
    BlkTokenInfoTag t;
    ASSERT_EQ(KV_OK, ReadTokenInfo(slot, t));
    EXPECT_EQ(2u, t.u4Version);
    EXPECT_EQ(0x0008050Du, t.u4Flags);
    EXPECT_EQ(64384u, t.u4FreeSpace);
    EXPECT_EQ(1u, t.u4TokenType);
    uint8_t sn[32];
    uint32_t len = sizeof(sn);
    ASSERT_EQ(KV_OK, SlotGetChipSn(slot, sn, &len));
    EXPECT_EQ(serial_, vt::ToHex(vt::Bytes(sn, sn + len))) << "the device record DrvOpen filled";
}

TEST_F(Type1SlotApiTest, InitTokenFormatsAnUnformattedTokenWithANewUserPin)
{
    Card("fixture name=unformatted");
    profile_->u4UseDefaultPin = 1;
    const std::string defaultPin((const char *)profile_->au1DefaultUserPin, profile_->u4DefaultUserPinLen);
    // The format gives the card's default user PIN back: the profile's.
    Card("set user_pin=" + defaultPin);
    Card("script what=format steps=wait,confirm");
    uint32_t slot = Start();
    ASSERT_NE(0u, slot);
    BlkTokenInfoTag t;
    ASSERT_EQ(KV_OK, ReadTokenInfo(slot, t, 0x5A));
    EXPECT_EQ(0x5A5A5A5Au, t.u4FreeSpace) << "no volume, nothing reported";

    BlkInitTokenParamTag init;
    memset(&init, 0, sizeof(init));
    init.blkInPlace.u4LabelLen = KV_INIT_LEN_KEEP;
    memcpy(init.blkInPlace.au1UserPin, "NewPin99", 8);
    init.blkInPlace.u4UserPinLen = 8;
    ASSERT_EQ(KV_OK, SlotInitToken(slot, &init));
    t.u4Size = sizeof(t);
    ASSERT_EQ(KV_OK, SlotGetTokenInfo(slot, &t));
    EXPECT_EQ(64384u, t.u4FreeSpace) << "the new volume is mounted";
    // The card takes the new user PIN (the PIN operations of the driver
    // are not part of this test: its card form goes straight to the card).
    ASSERT_EQ(KV_OK, SlotLock(slot));
    uint8_t form[64];
    uint32_t formLen = sizeof(form), type = 1;
    ASSERT_EQ(0u, Type1DrvPreparePin(slot, &type, "NewPin99", 8, form, &formLen));
    EXPECT_EQ(0u, FatAuthSend(slot, 1, form, formLen));
    EXPECT_EQ(KV_OK, SlotUnlock(slot));
}

} // namespace
