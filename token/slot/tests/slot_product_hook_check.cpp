// The product's own hook block: the profile of the product edition through
// entry 1 and the tables of both drivers through entries 2 and 3.
#include "kvslot.h"

#include <gtest/gtest.h>

#include <string.h>

namespace {

TEST(SlotProductHook, ProfileAndBothDriverTables)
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

    memset(&table, 0, sizeof(table));
    table.u4Size = sizeof(table);
    ASSERT_EQ(SlotBuildDrvTable(2, &table), KV_OK);
    const void *places[KV_DRV_OPERATION_COUNT];
    memcpy(places, reinterpret_cast<const uint8_t *>(&table) + 8, sizeof(places));
    for (uint32_t n = 0; n < KV_DRV_OPERATION_COUNT; ++n)
        EXPECT_NE(places[n], nullptr) << "place " << n + 1;
}

} // namespace
