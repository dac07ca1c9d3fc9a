// The type-1 driver behind the Slot API, with the product hook block of this
// build and the test edition, against the virtual token service: the attach
// opens the token, the token information comes from the driver, and an
// unformatted token is formatted in place with a new user PIN.
#include "kv_build_settings.h"
#include "kvtype1.h"
#include "model/bytes.h"
#include "responder_control.h"
#include "vtoken_fixture.h"

#include <stdlib.h>
#include <unistd.h>

#include <memory>

namespace {

class Type1SlotApiTest : public vt::VtokenTest {
protected:
    void SetUp() override
    {
        vt::VtokenTest::SetUp();
        if (HasFatalFailure())
            return;
        ASSERT_EQ(KV_OK, g_blkProductHook.HookGetProductProfile(&profile_));
        ASSERT_NE(nullptr, profile_);
        saved_ = *profile_;
        // A product code of this test: names of locks and tables are private.
        static uint32_t sequence = 0;
        uint32_t code = (uint32_t(getpid()) << 8) ^ (0x76000000u + sequence++);
        profile_->u4ProductCode = code;
        profile_->blkDevSlotInit.productId = code;
        // Asynchronous confirmation windows, answered by the scripted
        // responder that the library starts as its dialog server.
        profile_->u4DialogMode = 1;
        control_ = std::make_unique<dlg::ResponderControl>();
        ASSERT_TRUE(control_->Listening());
        setenv(KV_DIALOG_RESPONDER_SOCKET_VAR, control_->Socket().c_str(), 1);
        ASSERT_TRUE(control_->Script(dlg::Answer(4, UI_STATUS_DONE).Running(1000).Times(-1)));
        id_ = Create("kind=hid1 pid=0xD022 card=type1");
        char serial[17];
        snprintf(serial, sizeof(serial), "24%08X%06X", (unsigned)getpid(), sequence);
        serial_ = serial;
        Card("set user_pin=12345678 so_pin=Admin1234 pins_reset=1 serial=" + serial_);
    }
    void TearDown() override
    {
        while (SlotLibRefCount())
            SlotLibFinal();
        control_.reset();
        unsetenv(KV_DIALOG_RESPONDER_SOCKET_VAR);
        Type1SetDrvSources(nullptr);
        FatSetSelectFunction(nullptr);
        if (profile_)
            *profile_ = saved_;
        vt::VtokenTest::TearDown();
    }
    std::vector<std::string> Card(const std::string &args)
    {
        return Ok("card id=" + std::to_string(id_) + " op=" + args);
    }
    uint32_t Start()
    {
        EXPECT_EQ(KV_OK, SlotLibInit());
        uint32_t ids[32], count = 32;
        EXPECT_EQ(KV_OK, SlotList(1, ids, &count));
        EXPECT_EQ(1u, count);
        return count == 1 ? ids[0] : 0;
    }

    ProductProfile *profile_ = nullptr;
    ProductProfile saved_;
    std::unique_ptr<dlg::ResponderControl> control_;
    uint32_t id_ = 0;
    std::string serial_;
};

TEST_F(Type1SlotApiTest, AttachAndTokenInformation)
{
    uint32_t slot = Start();
    ASSERT_NE(0u, slot);
    BlkTokenInfoTag t;
    memset(&t, 0, sizeof(t));
    t.u4Size = sizeof(t);
    ASSERT_EQ(KV_OK, SlotGetTokenInfo(slot, &t));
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
    memset(&t, 0x5A, sizeof(t));
    t.u4Size = sizeof(t);
    ASSERT_EQ(KV_OK, SlotGetTokenInfo(slot, &t));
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
