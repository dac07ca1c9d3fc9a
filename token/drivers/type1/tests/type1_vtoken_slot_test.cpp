// The type-1 driver behind the Slot API, with the product hook block of this
// build and the test edition, against the virtual token service: the attach
// opens the token, the token information comes from the driver, and an
// unformatted token is formatted in place with a new user PIN.
#include "type1_vtoken_slot_fixture.h"

#include <algorithm>
#include <string>
#include <vector>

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

// Every key-pair id of eight containers goes back to the container it came
// from, and the object list shows exactly the ids written.
TEST_F(Type1SlotApiTest, ContainerObjectIdsRoundTrip)
{
    uint32_t slot = Start();
    ASSERT_NE(0u, slot);
    ASSERT_EQ(KV_OK, SlotVerifyPin(slot, 1, "12345678", 8));
    std::vector<uint32_t> written;
    uint32_t app = 0;
    const uint8_t object[16] = {0x30, 0x0E};
    for (int i = 0; i < 8; ++i) {
        SCOPED_TRACE(i);
        uint32_t cnt = 0;
        ASSERT_EQ(KV_OK, SlotCntCreate(slot, ("cnt" + std::to_string(i)).c_str(), &cnt));
        app = cnt & 0xFFFFu;
        for (uint32_t spec : {1u, 2u}) {
            uint32_t ids[3] = {};
            ASSERT_EQ(KV_OK, SlotObjectGetKeyPairId(cnt, spec, &ids[0], &ids[1], &ids[2]));
            for (uint32_t id : ids) {
                uint32_t back = 0, second = 0;
                ASSERT_EQ(KV_OK, SlotObjectGetCntHandle(app, id, &back, &second)) << std::hex << id;
                EXPECT_EQ(cnt, back) << std::hex << id;
                EXPECT_EQ(spec, second) << std::hex << id;
            }
            // The public-key object of the key pair, written through the object calls.
            uint32_t pub = ids[0];
            ASSERT_EQ(KV_OK, SlotObjectCreate(app, 2, sizeof(object), &pub));
            ASSERT_EQ(ids[0], pub);
            ASSERT_EQ(KV_OK, SlotObjectWrite(app, pub, object, sizeof(object)));
            written.push_back(pub);
        }
    }
    uint32_t listed[64], count = 64;
    ASSERT_EQ(KV_OK, SlotObjectList(app, 0, listed, &count));
    std::vector<uint32_t> got(listed, listed + count);
    std::sort(got.begin(), got.end());
    std::sort(written.begin(), written.end());
    EXPECT_EQ(written, got);
}

} // namespace
