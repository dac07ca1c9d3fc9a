// The SKF frame: the export list against the token library's exports, the
// placeholders still left, and the status mapping of the common exit.
#include "kv_build_settings.h"
#include "skf/skf_frame.h"
#include "skf/skf_functions.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <set>
#include <stdio.h>
#include <string>

namespace {

TEST(SkfFrame, ExportListHasNinetyThreeDistinctNames)
{
    std::set<std::string> names;
    unsigned vendor = 0;
    for (const char *const *p = SkfExportNames(); *p; ++p) {
        EXPECT_TRUE(names.insert(*p).second) << *p;
        vendor += std::string(*p).rfind("SKF_Ex_", 0) == 0;
    }
    EXPECT_EQ(93u, names.size());
    EXPECT_EQ(9u, vendor);
}

TEST(SkfFrame, TokenLibraryExportsEveryName)
{
    void *lib = dlopen(KV_PATH_TOKEN_LIB, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(nullptr, lib) << dlerror();
    for (const char *const *p = SkfExportNames(); *p; ++p)
        EXPECT_NE(nullptr, dlsym(lib, *p)) << *p;
    // The map hides what it does not list.
    EXPECT_EQ(nullptr, dlsym(lib, "SkfExit"));
    EXPECT_EQ(nullptr, dlsym(lib, "_Z6SkfExitPKcjPj"));
    dlclose(lib);
}

TEST(SkfFrame, RemainingPlaceholders)
{
    unsigned count = 0;
    std::string names;
    for (const char *const *p = SkfPlaceholderNames(); *p; ++p, ++count)
        names += std::string(" ") + *p;
    printf("%u SKF functions are placeholders:%s\n", count, names.c_str());
    EXPECT_LE(count, 93u);
    // A placeholder answers "not supported" through the common exit.
    EXPECT_EQ(KV_SAR_NOT_SUPPORTED, KvSKF_CancelWaitForDevEvent());
}

TEST(SkfFrame, ExitMapsSystemCodesByItsTable)
{
    struct Case {
        KvResult status;
        ULONG sar;
    } cases[] = {
        {0, 0},
        {0x0A000005, 0x0A000005},
        {0x0A10000D, 0x0A10000D},
        {0x0AFFFFFF, 0x0AFFFFFF},
        {0xE0616983, 0x0A000025},
        {0xE06163C0, 0x0A000025},
        {0xE06163C1, 0x0A000024},
        {0xE06163C7, 0x0A000024},
        {0xE06163CF, 0x0A000024},
        {0xE06163D0, 0x0A000001},
        {0xE0616982, 0x0A100016},
        {0xE0603001, 0x0A000003},
        {0xE0603005, 0x0A000005},
        {0xE0603004, 0x0A000006},
        {0xE0601000, 0x0A00000C},
        {0xE0603002, 0x0A00000E},
        {0xE0603008, 0x0A00000F},
        {0xE0600004, 0x0A000010},
        {0xE0600003, 0x0A000011},
        {0xE0600005, 0x0A000020},
        {0xE060310A, 0x0A000001},
        {0xE060300D, 0x0A000001},
        {0x60600001, 0x0A000001},
        {0x0B000001, 0x0A000001},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(c.sar, SkfMapStatus(c.status)) << std::hex << c.status;
        uint32_t noLock = 0;
        EXPECT_EQ(c.sar, SkfExit("KvSKF_Test", c.status, &noLock)) << std::hex << c.status;
        EXPECT_EQ(c.sar, SkfExit("KvSKF_Test", c.status, nullptr)) << std::hex << c.status;
    }
}

TEST(SkfFrame, BoolFlagsCountByTheirLowByte)
{
    struct Case {
        BOOL in, out;
    } cases[] = {{0, 0}, {1, 1}, {0x100, 0}, {0x101, 1}, {0xFF, -1}, {0x7F, 0x7F}, {-256, 0}};
    for (const Case &c : cases)
        EXPECT_EQ(c.out, SkfBool(c.in)) << std::hex << c.in;
}

} // namespace
