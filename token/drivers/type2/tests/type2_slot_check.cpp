// The type-2 driver behind the Slot layer on the virtual token's type-2
// card: attach, token information, media id, and the PIN operations reached
// through an acquired slot. The program carries a product hook block that
// installs the type-2 table.
#include "drivers/type2/kvtype2.h"
#include "kv_build_settings.h"
#include "slot/kvslot.h"
#include "type2_host.h"
#include "vtoken_fixture.h"

#include <fstream>
#include <unistd.h>

namespace {

const uint8_t *P(const char *s) { return reinterpret_cast<const uint8_t *>(s); }

class Type2SlotTest : public vt::VtokenTest {
protected:
    void SetUp() override
    {
        vt::VtokenTest::SetUp();
        if (HasFatalFailure())
            return;
        ASSERT_EQ(KV_OK, g_blkProductHook.HookGetProductProfile(&profile_));
        saved_ = *profile_;
        static uint32_t sequence = 0;
        uint32_t code = (uint32_t(getpid()) << 8) ^ (0x5B000000u + sequence++);
        profile_->u4ProductCode = code;
        profile_->blkDevSlotInit.productId = code;
        profile_->u4FixedAppMode = 1;
        strcpy(profile_->szAppName, "DEFAULT");

        vt::Type2Bench bench;
        bench.NewApp("DEFAULT", "admin123", "user1234", 3);
        serial_ = bench.card.serial;
        std::string path = service_->Folder() + "/type2.card";
        vt::Bytes state = bench.card.SaveState();
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char *>(state.data()), state.size());
        Create("kind=hid2 card=type2 pid=0xC10F cardfile=" + path);
    }
    void TearDown() override
    {
        while (SlotLibRefCount())
            SlotLibFinal();
        if (profile_)
            *profile_ = saved_;
        vt::VtokenTest::TearDown();
    }
    uint32_t Attach()
    {
        EXPECT_EQ(KV_OK, SlotLibInit());
        uint32_t ids[8], count = 8;
        EXPECT_EQ(KV_OK, SlotList(1, ids, &count));
        EXPECT_EQ(1u, count);
        return count ? ids[0] : 0;
    }

    ProductProfile *profile_ = nullptr;
    ProductProfile saved_;
    std::string serial_;
};

TEST_F(Type2SlotTest, AttachTokenInformationAndPins)
{
    uint32_t slot = Attach();
    ASSERT_NE(0u, slot);
    BlkTokenInfoTag info = {};
    info.u4Size = KV_TOKEN_INFO_SIZE;
    ASSERT_EQ(KV_OK, SlotGetTokenInfo(slot, &info));
    EXPECT_EQ(0x408u | 0x80000u | 0x5u, info.u4Flags & ~0x100u) << std::hex << info.u4Flags;
    EXPECT_EQ(2u, info.u4TokenType);
    EXPECT_EQ(serial_, std::string((const char *)info.au1Serial, info.u4SerialLen));
    info.u4Size = 391;
    EXPECT_EQ(0xE0603004u, SlotGetTokenInfo(slot, &info));
    info.u4Size = KV_TOKEN_INFO_V0_SIZE;
    EXPECT_EQ(KV_OK, SlotGetTokenInfo(slot, &info));

    uint8_t id[64];
    uint32_t len = sizeof(id);
    ASSERT_EQ(KV_OK, SlotGetMediaId(slot, id, &len));
    EXPECT_EQ(serial_, std::string((const char *)id, len));

    BlkSlotCtxTag *ctx = nullptr;
    ASSERT_EQ(KV_OK, SlotAcquire(slot, 1, &ctx, KV_WAIT_INFINITE));
    EXPECT_EQ(0u, SLOT_DRV(ctx, DrvVerifyPin, 0, 1, P("user1234"), 8));
    EXPECT_EQ(0xE06163C2u, SLOT_DRV(ctx, DrvVerifyPin, 0, 1, P("wrong"), 5));
    uint32_t maxTries = 0, left = 0, isDefault = 0;
    EXPECT_EQ(0u, SLOT_DRV(ctx, DrvGetPinInfo, 0, 1, &maxTries, &left, &isDefault));
    EXPECT_EQ(2u, left);
    EXPECT_EQ(1u, isDefault);
    EXPECT_EQ(0u, SLOT_DRV(ctx, DrvChangePin, 0, 1, P("user1234"), 8, P("changed1"), 8));
    SlotRelease(ctx);

    info.u4Size = KV_TOKEN_INFO_SIZE;
    ASSERT_EQ(KV_OK, SlotGetTokenInfo(slot, &info));
    EXPECT_EQ(0u, info.u4Flags & 0x80000u) << "the default PIN is gone";
    EXPECT_EQ(3u, info.u4PinTriesLeft);
}

} // namespace
