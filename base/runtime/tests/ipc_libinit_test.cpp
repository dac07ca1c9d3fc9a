// Reference-counted start and release of the library copy.
#include "ipc_test_support.h"

#include "runtime/ipc_file_table.h"

#include "kv_registration_cleanup.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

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

// A forked child inherits the parent's start but none of the locks behind
// it. Starting in the child gives it a table of its own, in which a named
// mutex the parent holds is held; releasing in a child that did not start
// leaves the parent's registration alone. The parent goes on unharmed.
TEST(IpcLibInit, AForkedChildStartsAfreshAndLeavesTheParentsStartAlone)
{
    enum Failure { kStartFailed = 1, kParentTable = 2, kGotParentsMutex = 4, kReleasedParents = 8 };
    for (bool startInChild : {true, false}) {
        SCOPED_TRACE(startInChild);
        ASSERT_EQ(KV_OK, KvCommonLibInit());
        kv::BlkSHFileDataTag *parentTable = kv::SHFileDataInit(0);
        ASSERT_NE(nullptr, parentTable);
        const std::string name = UniqueName("fork mutex");
        BlkMutexTag *mutex = nullptr;
        ASSERT_EQ(KV_OK, KvMutexCreate(name.c_str(), &mutex));
        ASSERT_EQ(KV_OK, KvMutexWait(mutex, 0));

        pid_t child = fork();
        ASSERT_NE(-1, child);
        if (child == 0) {
            int failures = 0;
            if (startInChild) {
                if (KvCommonLibInit() != KV_OK)
                    failures |= kStartFailed;
                if (kv::SHFileDataInit(0) == parentTable)
                    failures |= kParentTable;
                BlkMutexTag *own = nullptr;
                if (KvMutexCreate(name.c_str(), &own) == KV_OK && KvMutexWait(own, 0) == KV_OK)
                    failures |= kGotParentsMutex;
                if (KvCommonLibRelease() != KV_OK)
                    failures |= kStartFailed;
            } else if (KvCommonLibRelease() != 0xFFFFFFFFu) {
                failures |= kReleasedParents;
            }
            _exit(failures);
        }
        int status = 0;
        ASSERT_EQ(child, waitpid(child, &status, 0));
        kvtest::RemoveRegistrationOf(child);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(0, WEXITSTATUS(status));

        EXPECT_EQ(parentTable, kv::SHFileDataInit(0));
        EXPECT_EQ(KV_OK, KvMutexRelease(mutex));
        EXPECT_EQ(KV_OK, KvMutexDestroy(mutex));
        EXPECT_EQ(KV_OK, KvCommonLibRelease());
        EXPECT_FALSE(PlatformStarted());
    }
}

} // namespace
