// A type-1 token of the virtual token service behind the Slot API, with the
// product hook block of this build, the test edition and the scripted dialog
// responder that the library starts as its dialog server.
#pragma once

#include "type1_vtoken_card_fixture.h"

namespace t1slot {

using t1svc::Lower;

class SlotTokenTest : public t1svc::Type1CardTest {
protected:
    void SetUpDevice() override
    {
        t1svc::Type1CardTest::SetUpDevice();
        ASSERT_EQ(KV_OK, g_blkProductHook.HookGetProductProfile(&profile_));
        ASSERT_NE(nullptr, profile_);
        saved_ = *profile_;
        // A product code of this test: names of locks and tables are private.
        static uint32_t sequence = 0;
        ++sequence;
        uint32_t code = (uint32_t(getpid()) << 8) ^ (0x77000000u + sequence);
        profile_->u4ProductCode = code;
        profile_->blkDevSlotInit.productId = code;
        // Asynchronous confirmation windows, by default kept open while the token waits.
        profile_->u4DialogMode = 1;
        control_ = std::make_unique<dlg::ResponderControl>();
        ASSERT_TRUE(control_->Listening());
        setenv(KV_DIALOG_RESPONDER_SOCKET_VAR, control_->Socket().c_str(), 1);
        ASSERT_TRUE(control_->Script(dlg::Answer(4, UI_STATUS_DONE).Running(windowPolls_).Times(-1)));
        serial_ = t1svc::ProcessSerial("25", sequence);
        SetPins(serial_);
    }
    void TearDown() override
    {
        while (SlotLibRefCount())
            SlotLibFinal();
        control_.reset();
        unsetenv(KV_DIALOG_RESPONDER_SOCKET_VAR);
        Type1SetDrvSources(nullptr);
        FatSetSelectFunction(nullptr);
        t1svc::Type1CardTest::TearDown();
    }

    // The library started and the token's slot.
    uint32_t Start()
    {
        EXPECT_EQ(KV_OK, SlotLibInit());
        uint32_t ids[32], count = 32;
        EXPECT_EQ(KV_OK, SlotList(1, ids, &count));
        EXPECT_EQ(1u, count);
        return count == 1 ? ids[0] : 0;
    }
    // The token information into t, filled with fill first.
    KvResult ReadTokenInfo(uint32_t slot, BlkTokenInfoTag &t, uint8_t fill = 0)
    {
        memset(&t, fill, sizeof(t));
        t.u4Size = sizeof(t);
        return SlotGetTokenInfo(slot, &t);
    }
    BlkTokenInfoTag TokenInfo(uint32_t slot)
    {
        BlkTokenInfoTag t;
        EXPECT_EQ(KV_OK, ReadTokenInfo(slot, t));
        return t;
    }
    uint32_t TokenFlags(uint32_t slot) { return TokenInfo(slot).u4Flags; }
    // The confirmation windows shown, once n arrived.
    std::vector<dlg::ControlLine> Windows(size_t n) { return t1svc::Windows(*control_, n); }
    // Windows ended (also those never shown), once n arrived.
    size_t Ended(size_t n) { return t1svc::Ended(*control_, n); }

    std::unique_ptr<dlg::ResponderControl> control_;
    std::string serial_;
    // How many polls the responder keeps a window running before it answers.
    uint32_t windowPolls_ = 100000;
};

} // namespace t1slot
