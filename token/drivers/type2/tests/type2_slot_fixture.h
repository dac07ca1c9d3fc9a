// The type-2 driver behind the Slot layer, for test programs whose product
// hook block installs the type-2 table: a token service of the test's own
// with one type-2 token, whose card has the application "DEFAULT" (SO PIN
// "admin123", user PIN "user1234"), and a product profile of the test's own
// (fixed application "DEFAULT"), so that the slot table is this test's.
#pragma once

#include "drivers/type2/kvtype2.h"
#include "kv_build_settings.h"
#include "slot/kvslot.h"
#include "slot/kvslotapi.h"
#include "type2_host.h"
#include "vtoken_fixture.h"

#include <fstream>
#include <strings.h>
#include <unistd.h>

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
        device_ = Create("kind=hid2 card=type2 pid=0xC10F cardfile=" + path);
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
    // Commands of class 80 with this instruction the card processed.
    size_t Sent(const std::string &ins)
    {
        size_t n = 0;
        for (const std::string &line : Ok("trace id=" + std::to_string(device_) + " what=commands"))
            n += strncasecmp(line.c_str(), ("80" + ins).c_str(), 4) == 0;
        return n;
    }

    std::string serial_;
    uint32_t device_ = 0;
};
