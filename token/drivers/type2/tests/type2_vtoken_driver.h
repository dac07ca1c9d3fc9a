// A virtual type-2 token made from a prepared card, attached as the only slot
// of a slot table of the test's own and opened by the driver with the
// product's fixed application "DEFAULT".
#pragma once

#include "drivers/type2/type2_ops.h"
#include "kv_build_settings.h"
#include "type2_host.h"
#include "type2_vtoken_filter.h"
#include "vtoken_fixture.h"

#include <fstream>
#include <string.h>
#include <unistd.h>

class Type2DriverVtokenTest : public vt::VtokenTest {
protected:
    // Writes the card to a file of the service, creates the token on it, and
    // attaches and opens it. productTag keeps slot tables of test programs
    // apart; pinCacheMode, when not negative, replaces the profile's word.
    void StartCard(vt::Type2Bench &bench, uint32_t productTag, int pinCacheMode = -1)
    {
        AttachCard(bench, productTag, pinCacheMode);
        uint8_t identity[16], dev[112];
        ASSERT_EQ(0u, ops_.DrvOpen(slot_, identity, dev));
    }
    // All of that but the driver's open.
    void AttachCard(vt::Type2Bench &bench, uint32_t productTag, int pinCacheMode = -1)
    {
        std::string path = service_->Folder() + "/type2.card";
        vt::Bytes state = bench.card.SaveState();
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char *>(state.data()), state.size());
        device_ = Create("kind=hid2 card=type2 cardfile=" + path);

        ASSERT_EQ(0u, HookGetProductProfile(&profile_));
        saved_ = *profile_;
        profile_->u4FixedAppMode = 1;
        strcpy(profile_->szAppName, "DEFAULT");
        if (pinCacheMode >= 0)
            profile_->u4PinCacheMode = uint32_t(pinCacheMode);
        static uint32_t sequence = 0;
        DeviceFilterBlock filter = VtokenHidFilter(((uint32_t)getpid() << 8) ^ (productTag + sequence++));
        ASSERT_EQ(0u, DevSlotInit(&filter));
        started_ = true;
        uint32_t ids[32], count = 32;
        ASSERT_EQ(0u, DevSlotEnumerate(ids, &count));
        ASSERT_EQ(1u, count);
        slot_ = ids[0];
        Type2HookInstall(&g_blkType2Hook);
        ASSERT_EQ(0u, HookGetType2DrvFunList(&ops_));
    }
    // Closes the token and the slot table and puts the profile back, so that
    // a test may start another card.
    void StopCard()
    {
        if (started_) {
            if (ops_.DrvClose) // a start that failed before the table was had
                ops_.DrvClose(slot_, 1);
            DevSlotSetProp(slot_, KV_T2_PROP_DEVINFO, nullptr, 0);
            DevSlotFinal();
            started_ = false;
        }
        if (profile_)
            *profile_ = saved_;
    }
    void TearDown() override
    {
        StopCard();
        vt::VtokenTest::TearDown();
    }
    size_t Commands() { return Ok("trace id=" + std::to_string(device_) + " what=commands").size(); }
    // The commands with this instruction byte (class 80) since the trace was cleared.
    size_t SentWith(uint8_t ins)
    {
        size_t n = 0;
        for (const std::string &line : Ok("trace id=" + std::to_string(device_) + " what=commands")) {
            vt::Bytes b;
            n += vt::FromHex(line.substr(0, line.find(' ')), b) && b.size() >= 2 && b[0] == 0x80 &&
                 b[1] == ins;
        }
        return n;
    }

    ProductProfile *profile_ = nullptr;
    ProductProfile saved_;
    BlkDrvFunTag ops_ = {};
    uint32_t slot_ = 0, device_ = 0;
    bool started_ = false;
};
