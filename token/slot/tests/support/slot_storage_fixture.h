// Slot storage tests: the virtual token with the recording driver and its
// token storage behind the Slot layer, and the process's product profile
// given back as it was after each test.
#pragma once

#include "recording_store.h"
#include "slot_vtoken_fixture.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace slottest {

class SlotStorageTest : public SlotVtokenTest {
protected:
    void SetUp() override
    {
        SlotVtokenTest::SetUp();
        ASSERT_EQ(KV_OK, g_blkProductHook.HookGetProductProfile(&profile_));
        saved_ = *profile_;
        recstore::Install();
    }

    void TearDown() override
    {
        SlotVtokenTest::TearDown();
        *profile_ = saved_;
    }

    // Attaches one token of the type (1 or 2) and returns its slot; the
    // driver's attribute record is all zero (PINs are entered on the host).
    uint32_t Attach(uint32_t type)
    {
        type == 1 ? Type1Token() : Token();
        uint32_t slot = StartWithOneSlot();
        uint8_t attr[312] = {};
        EXPECT_EQ(KV_OK, DevSlotSetProp(slot, KV_SLOT_PROP_DRV_ATTR, attr, sizeof(attr)));
        return slot;
    }

    // The change notices published so far, in order.
    static std::vector<uint64_t> Notices()
    {
        std::vector<uint64_t> out;
        for (const recdrv::Call &c : recdrv::CallsOf(5))
            out.push_back(c.args[1]);
        return out;
    }

    static std::vector<uint8_t> Bytes(std::initializer_list<uint8_t> head, size_t size)
    {
        std::vector<uint8_t> out(head);
        out.resize(size);
        return out;
    }

    ProductProfile *profile_ = nullptr;
    ProductProfile saved_{};
};

} // namespace slottest
