// The product's own hook block: the profile of the product edition through
// entry 1 and the type-1 driver's table through entry 2; the type-2 filler
// is not there yet.
#include "kvslot.h"

#include <gtest/gtest.h>

namespace
{

TEST(SlotProductHook, ProfileAndTheDriversThatArrived)
{
    EXPECT_EQ(g_blkProductHook.u8Size, 0x28u);
    auto entry = reinterpret_cast<PFN_HookGetProductProfile>(KvHookEntry(&g_blkProductHook, 1));
    ASSERT_NE(entry, nullptr);
    ProductProfile *profile = nullptr;
    ASSERT_EQ(entry(&profile), KV_OK);
    EXPECT_EQ(profile->u4ProductCode, 0x54565152u);
    EXPECT_EQ(profile->blkDevSlotInit.transportMask, 1u);

    BlkDrvFunTag table;
    table.u4Size = sizeof(table);
    ASSERT_EQ(SlotBuildDrvTable(1, &table), KV_OK);
    EXPECT_NE(table.DrvNotifyChange, nullptr);
    EXPECT_EQ(table.DrvSKeyCreateHandle, nullptr);
    table.u4Size = sizeof(table);
    EXPECT_EQ(SlotBuildDrvTable(2, &table), KV_ERR_INVALID_DATA);
}

} // namespace
