// The provider over the recording Slot table: two type-1 tokens in slots 1
// and 2 unless a test says otherwise.
#pragma once

#include "kvslotclient.h"
#include "recording_slot.h"

#include <gtest/gtest.h>

namespace p11test {

class ProviderTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        recslot::Reset();
        recslot::SetSlots({1, 2});
        ASSERT_EQ(CKR_OK, C_Initialize(nullptr));
        recslot::ClearCalls();
    }
    void TearDown() override
    {
        C_Finalize(nullptr);
        recslot::Reset();
    }
    CK_SESSION_HANDLE Open(CK_SLOT_ID slot, CK_FLAGS flags = CKF_SERIAL_SESSION | CKF_RW_SESSION)
    {
        CK_SESSION_HANDLE h = 0;
        EXPECT_EQ(CKR_OK, C_OpenSession(slot, flags, nullptr, nullptr, &h));
        return h;
    }
    CK_STATE State(CK_SESSION_HANDLE h)
    {
        CK_SESSION_INFO info{};
        EXPECT_EQ(CKR_OK, C_GetSessionInfo(h, &info));
        return info.state;
    }
    // Every lock a call took was given back.
    void ExpectLocksBalanced()
    {
        EXPECT_EQ(recslot::CallsOf(recslot::kSlotLock).size(), recslot::CallsOf(recslot::kSlotUnlock).size());
    }
};

inline CK_UTF8CHAR_PTR Pin(const char *text)
{
    return reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char *>(text));
}

} // namespace p11test
