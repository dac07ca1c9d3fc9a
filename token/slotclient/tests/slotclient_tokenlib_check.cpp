// The token library's build of the client: it binds the library's own table
// without loading a module and starts no monitor thread.
#include "client_test_support.h"
#include "kvslotclient.h"
#include "slot_vtoken_fixture.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace {

using namespace clienttest;

bool TokenLibraryMapped()
{
    std::ifstream maps("/proc/self/maps");
    std::stringstream text;
    text << maps.rdbuf();
    return text.str().find("libKvTOLVEN") != std::string::npos;
}

class SlotClientTokenLib : public slottest::SlotVtokenTest {};

TEST_F(SlotClientTokenLib, BindsItsOwnTableWithoutModuleOrThread)
{
    Token();
    uint32_t ids[32], count = 32;
    EXPECT_EQ(KV_ERR_CLIENT_NOT_STARTED, XSlotList(1, ids, &count));
    // The transports are up before the client starts, so any new thread
    // would be the client's.
    ASSERT_EQ(KV_OK, SlotLibInit());
    int before = ThreadCount();
    ASSERT_EQ(KV_OK, XSlotLibInit(nullptr, 1, OnEvent));
    EXPECT_EQ(before, ThreadCount());
    EXPECT_FALSE(TokenLibraryMapped());
    ASSERT_EQ(KV_OK, XSlotList(1, ids, &count));
    EXPECT_EQ(1u, count);
    BlkTokenInfoTag info = {};
    EXPECT_EQ(KV_OK, XSlotGetTokenInfo(ids[0], &info));
    EXPECT_EQ(588u, info.u4Size);
    EXPECT_EQ(1u, recdrv::CallsOf(11).size());
    EXPECT_EQ(KV_OK, XSlotLibFinal());
    EXPECT_EQ(KV_ERR_CLIENT_NOT_STARTED, XSlotList(1, ids, &count));
    EXPECT_EQ(1u, SlotLibRefCount());
}

} // namespace
