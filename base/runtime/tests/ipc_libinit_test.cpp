// Reference-counted start and release of the library copy.
#include "ipc_test_support.h"

#include "runtime/ipc_file_table.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace {

// The platform start registers the file table; the platform finish removes
// the registration, after which this copy has no table.
bool PlatformStarted() { return kv::SHFileDataInit(0) != nullptr; }

TEST(IpcLibInit, StartAndFinishRunOncePerOutermostPair)
{
    ASSERT_EQ(KV_OK, KvCommonLibInit());
    ASSERT_TRUE(PlatformStarted());
    kv::BlkSHFileDataTag *table = kv::SHFileDataInit(0);
    ASSERT_EQ(KV_OK, KvCommonLibInit());
    EXPECT_EQ(table, kv::SHFileDataInit(0)); // the second start made no new table
    EXPECT_EQ(KV_OK, KvCommonLibRelease());
    EXPECT_TRUE(PlatformStarted());
    EXPECT_EQ(KV_OK, KvCommonLibRelease());
    EXPECT_FALSE(PlatformStarted());
    EXPECT_EQ(0xFFFFFFFFu, KvCommonLibRelease());
    EXPECT_FALSE(PlatformStarted());
}

TEST(IpcLibInit, ConcurrentStartsAndReleasesEndAtZero)
{
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([] {
            for (int i = 0; i < 20; ++i) {
                KvCommonLibInit();
                KvCommonLibRelease();
            }
        });
    }
    for (std::thread &t : threads)
        t.join();
    EXPECT_EQ(0xFFFFFFFFu, KvCommonLibRelease());
    EXPECT_FALSE(PlatformStarted());
}

} // namespace
