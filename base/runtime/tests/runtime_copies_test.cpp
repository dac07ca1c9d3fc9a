#include "kvbase.h"
#include "runtime/kv_copy_probe.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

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

}  // namespace
