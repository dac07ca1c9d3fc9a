// The product's own hook block: the profile of the product edition through
// entry 1; no driver fillers until the drivers supply them.
#include "kvslot.h"

#include <gtest/gtest.h>

namespace
{

TEST(SlotProductHook, ProfileOnlyUntilTheDriversArrive)
{
    EXPECT_EQ(g_blkProductHook.u8Size, 0x28u);
    auto entry = reinterpret_cast<PFN_HookGetProductProfile>(KvHookEntry(&g_blkProductHook, 1));
    ASSERT_NE(entry, nullptr);
    ProductProfile *profile = nullptr;
    ASSERT_EQ(entry(&profile), KV_OK);
    EXPECT_EQ(profile->u4ProductCode, 0x54565152u);
    EXPECT_EQ(profile->blkDevSlotInit.transportMask, 1u);

    for (uint32_t type : {1u, 2u}) {
        BlkDrvFunTag table;
        table.u4Size = sizeof(table);
        EXPECT_EQ(SlotBuildDrvTable(type, &table), KV_ERR_INVALID_DATA) << type;
    }
}

} // namespace
