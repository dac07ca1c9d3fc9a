#include "kvbase.h"
#include "runtime/kv_copy_probe.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <unistd.h>

#include <string>

namespace {

using ProbeFn = uint32_t (*)(void);

struct Library {
    void *handle = nullptr;
    ProbeFn probe = nullptr;

    Library(const char *path, int flags)
    {
        handle = dlopen(path, RTLD_NOW | flags);
        if (handle != nullptr)
            probe = reinterpret_cast<ProbeFn>(dlsym(handle, "CopyProbeCount"));
    }
    ~Library()
    {
        if (handle != nullptr)
            dlclose(handle);
    }
};

TEST(LibraryCopies, EachCopyKeepsItsOwnState)
{
    // The first copy's symbols are offered to everything loaded after it, as
    // an application loading a module with RTLD_GLOBAL would; exported base
    // functions would then bind the second copy to the first one's state.
    Library a(KV_COPY_PROBE_A, RTLD_GLOBAL), b(KV_COPY_PROBE_B, RTLD_LOCAL);
    ASSERT_NE(a.handle, nullptr) << dlerror();
    ASSERT_NE(b.handle, nullptr) << dlerror();
    ASSERT_NE(a.probe, nullptr);
    ASSERT_NE(b.probe, nullptr);

    EXPECT_EQ(a.probe(), 1u);
    EXPECT_EQ(a.probe(), 2u);
    EXPECT_EQ(b.probe(), 1u) << "second copy saw the first copy's state";
    EXPECT_EQ(KvCopyProbeNext(), 1u) << "the program's own copy was shared";
    EXPECT_EQ(a.probe(), 3u);

    // Only the one function leaves each library; the base library stays inside.
    EXPECT_EQ(dlsym(a.handle, "KvCopyProbeNext"), nullptr);
    EXPECT_EQ(dlsym(a.handle, "KvMemAlloc"), nullptr);
}

TEST(LibraryCopies, SeparateStartCountsOneFileTable)
{
    Library a(KV_COPY_PROBE_A, RTLD_LOCAL), b(KV_COPY_PROBE_B, RTLD_LOCAL);
    ASSERT_NE(a.handle, nullptr) << dlerror();
    ASSERT_NE(b.handle, nullptr) << dlerror();
    auto start = [](const Library &l) {
        return reinterpret_cast<ProbeFn>(dlsym(l.handle, "CopyProbeStart"));
    };
    auto release = [](const Library &l) {
        return reinterpret_cast<ProbeFn>(dlsym(l.handle, "CopyProbeRelease"));
    };
    using CreateFn = BlkMutexTag *(*)(const char *);
    using RecordFn = const void *(*)(const BlkMutexTag *);
    using DestroyFn = uint32_t (*)(BlkMutexTag *);
    auto createA = reinterpret_cast<CreateFn>(dlsym(a.handle, "CopyProbeCreateMutex"));
    auto createB = reinterpret_cast<CreateFn>(dlsym(b.handle, "CopyProbeCreateMutex"));
    auto recordA = reinterpret_cast<RecordFn>(dlsym(a.handle, "CopyProbeMutexRecord"));
    auto destroyA = reinterpret_cast<DestroyFn>(dlsym(a.handle, "CopyProbeDestroyMutex"));
    auto destroyB = reinterpret_cast<DestroyFn>(dlsym(b.handle, "CopyProbeDestroyMutex"));
    ASSERT_TRUE(start(a) && release(a) && start(b) && release(b) && createA && createB && recordA &&
                destroyA && destroyB);

    ASSERT_EQ(start(a)(), 0u);
    ASSERT_EQ(start(a)(), 0u);
    ASSERT_EQ(start(b)(), 0u);

    // One object opened through both copies: one record with two references.
    const std::string name = "copies " + std::to_string(getpid());
    BlkMutexTag *viaA = createA(name.c_str());
    BlkMutexTag *viaB = createB(name.c_str());
    ASSERT_NE(viaA, nullptr);
    ASSERT_NE(viaB, nullptr);
    EXPECT_EQ(recordA(viaA), recordA(viaB)) << "each copy kept its own file table";
    EXPECT_EQ(destroyB(viaB), 0u);
    EXPECT_EQ(destroyA(viaA), 0u);

    // Separate counts: b's single start is released once, a's two twice.
    EXPECT_EQ(release(b)(), 0u);
    EXPECT_EQ(release(b)(), 0xFFFFFFFFu);
    EXPECT_EQ(release(a)(), 0u);
    EXPECT_EQ(release(a)(), 0u);
    EXPECT_EQ(release(a)(), 0xFFFFFFFFu);
}

} // namespace
