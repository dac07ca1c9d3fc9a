// Slot tests of PINs: the virtual token for the slot, the PIN token of the
// recording driver behind it, and the product profile restored after each
// test.
#pragma once

#include "pin_token.h"
#include "slot_vtoken_fixture.h"

#include <stdlib.h>
#include <unistd.h>

namespace pintest {

inline ProductProfile *Profile()
{
    ProductProfile *profile = nullptr;
    g_blkProductHook.HookGetProductProfile(&profile);
    return profile;
}

class PinTest : public slottest::SlotVtokenTest {
protected:
    void SetUp() override
    {
        slottest::SlotVtokenTest::SetUp();
        saved_ = *Profile();
        Profile()->u4PinCacheMode = KV_PIN_PLACE_PROCESS;
        char folder[] = "/tmp/kv-pin-cache-XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(folder));
        shared_ = folder;
        pintoken::Install(shared_);
    }

    void TearDown() override
    {
        slottest::SlotVtokenTest::TearDown();
        uint32_t code = Profile()->u4ProductCode;
        *Profile() = saved_;
        Profile()->u4ProductCode = code;
        std::string command = "rm -rf '" + shared_ + "'";
        if (system(command.c_str()) != 0)
            ADD_FAILURE() << "could not remove " << shared_;
    }

    // Starts the library with one token of the given type; attribute
    // record words at 296 (verification entry) and 300 (change entry).
    uint32_t Start(uint32_t tokenType = 2, uint32_t verifyEntry = 0, uint32_t changeEntry = 0)
    {
        tokenType == 1 ? Type1Token() : Token();
        uint32_t slot = StartWithOneSlot();
        SetAttr(slot, verifyEntry, changeEntry);
        pintoken::TokenOf(slot).tokenType = tokenType;
        return slot;
    }

    static void SetAttr(uint32_t slot, uint32_t verifyEntry, uint32_t changeEntry)
    {
        uint8_t attr[312] = {};
        memcpy(attr + 296, &verifyEntry, 4);
        memcpy(attr + 300, &changeEntry, 4);
        ASSERT_EQ(KV_OK, DevSlotSetProp(slot, KV_SLOT_PROP_DRV_ATTR, attr, sizeof(attr)));
    }

    // A type-1 and a type-2 token at once.
    struct Slots {
        uint32_t type1 = 0, type2 = 0;
    };
    Slots StartBoth()
    {
        Type1Token();
        Token();
        EXPECT_EQ(KV_OK, SlotLibInit());
        Slots out;
        for (uint32_t slot : List()) {
            uint32_t type = 0, size = sizeof(type);
            DevSlotGetProp(slot, kSlotPropTokenType, &type, &size);
            (type == 1 ? out.type1 : out.type2) = slot;
            SetAttr(slot, 0, 0);
            pintoken::TokenOf(slot).tokenType = type;
        }
        EXPECT_NE(0u, out.type1);
        EXPECT_NE(0u, out.type2);
        return out;
    }

    // Forgets the recorded calls and the PIN token's state of every slot.
    void Fresh(uint32_t slot, uint32_t tokenType, uint32_t verifyEntry, uint32_t changeEntry)
    {
        recdrv::Reset();
        pintoken::Install(shared_);
        SetAttr(slot, verifyEntry, changeEntry);
        pintoken::TokenOf(slot).tokenType = tokenType;
    }

    static size_t Count(uint32_t op) { return recdrv::CallsOf(op).size(); }

    ProductProfile saved_;
    std::string shared_;
};

} // namespace pintest
