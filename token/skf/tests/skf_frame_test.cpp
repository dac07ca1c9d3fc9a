// The SKF frame: the export list against the token library's exports (no
// more and no fewer names than its interfaces have), no placeholder left,
// and the status mapping of the common exit.
#include "kv_build_settings.h"
#include "skf/skf_frame.h"
#include "skf/skf_functions.h"
#include "skf/skf_registry.h"

#include <algorithm>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <set>
#include <stdio.h>
#include <string>
#include <string.h>

namespace {

// Compares the library's exported names with the list from SkfExportNames, checks how status codes
// and flags are converted, and exercises the handle registry. The export tests read the built
// library at KV_PATH_TOKEN_LIB in two ways: dlsym shows that a name resolves, and the nm listing
// also reveals names nobody listed. The registry tests share a fixture that opens the registry
// before a test and closes it afterwards. Its helpers register records from the device downwards,
// since a lower record stores the handles of those above it. The cascade test then closes records
// and checks which handles still resolve.
TEST(SkfFrame, ExportListHasNinetyThreeDistinctNames)
{
    std::set<std::string> names;
    unsigned vendor = 0;
    for (const char *const *p = SkfExportNames(); *p; ++p) {
        // The flag from insert names the duplicate itself; the size check below would only show a
        // total that is too small.
        EXPECT_TRUE(names.insert(*p).second) << *p;
        // Searching backwards from position 0 can match only at the start, so this is a prefix
        // test that adds 0 or 1.
        vendor += std::string(*p).rfind("SKF_Ex_", 0) == 0;
    }
    EXPECT_EQ(93u, names.size());
    EXPECT_EQ(9u, vendor);
}

TEST(SkfFrame, TokenLibraryExportsEveryName)
{
    // RTLD_NOW resolves every undefined function at load time, so a missing dependency fails here
    // with dlerror's text and not at some later call.
    void *lib = dlopen(KV_PATH_TOKEN_LIB, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(nullptr, lib) << dlerror();
    for (const char *const *p = SkfExportNames(); *p; ++p)
        EXPECT_NE(nullptr, dlsym(lib, *p)) << *p;
    // The map hides what it does not list.
    EXPECT_EQ(nullptr, dlsym(lib, "SkfExit"));
    EXPECT_EQ(nullptr, dlsym(lib, "_Z6SkfExitPKcjPj"));
    dlclose(lib);
}

TEST(SkfFrame, NoPlaceholderLeft)
{
    unsigned count = 0;
    std::string names;
    // The count decides the result; the names are gathered only so that a failure tells which
    // functions are left.
    for (const char *const *p = SkfPlaceholderNames(); *p; ++p, ++count)
        names += std::string(" ") + *p;
    EXPECT_EQ(0u, count) << "SKF functions still placeholders:" << names;
}

// The dynamic symbols the token library defines, as nm lists them.
std::set<std::string> DefinedExports(const char *path)
{
    std::set<std::string> out;
    std::string cmd = std::string("nm -D --defined-only ") + path;
    FILE *pipe = popen(cmd.c_str(), "r");
    // A pipe that cannot be opened gives an empty set, which the caller must treat as a failure
    // and not as a library without exports.
    if (!pipe)
        return out;
    char line[512];
    while (fgets(line, sizeof(line), pipe)) {
        std::string text(line);
        // The name is the last word of the line. For "12 T AB" and a newline, end is 6 and start
        // is 4, so substr(5, 2) gives "AB".
        size_t end = text.find_last_not_of(" \n");
        size_t start = text.find_last_of(' ', end);
        if (end != std::string::npos && start != std::string::npos)
            out.insert(text.substr(start + 1, end - start));
    }
    pclose(pipe);
    return out;
}

TEST(SkfFrame, TokenLibraryExportsExactlyItsInterfaces)
{
    std::set<std::string> exported = DefinedExports(KV_PATH_TOKEN_LIB);
    // Stops here when nm is absent or fails, because otherwise each expected name would be
    // reported as not exported.
    ASSERT_FALSE(exported.empty()) << "nm gave nothing for " << KV_PATH_TOKEN_LIB;
    // Names that belong to neither the SKF list nor the C_ group. A new export of that sort must
    // be added here as well, or the first loop below fails.
    std::set<std::string> expected = {"SlotGetFunctionList", "KvClearCachePin", "KvGmEnvelopData",
                                      "KvCertReq"};
    for (const char *const *p = SkfExportNames(); *p; ++p)
        expected.insert(*p);
    // Names starting with C_ are only counted, so swapping one for another would go unnoticed as
    // long as the total stays 69.
    unsigned pkcs11 = 0;
    for (const std::string &name : exported) {
        if (name.rfind("C_", 0) == 0)
            ++pkcs11;
        else
            EXPECT_EQ(1u, expected.count(name)) << "exported but not listed: " << name;
    }
    // The opposite direction: the loop above finds extra names, this one finds missing ones.
    for (const std::string &name : expected)
        EXPECT_EQ(1u, exported.count(name)) << "listed but not exported: " << name;
    EXPECT_EQ(69u, pkcs11);
}

TEST(SkfFrame, ExitMapsSystemCodesByItsTable)
{
    // Zero and the tested codes from 0x0A000005 to 0x0AFFFFFF come back unchanged, while the
    // listed system codes are translated. The rows around 0xE06163C0 pin the edges of a range: C0
    // gives 0x0A000025, C1, C7 and CF give 0x0A000024, and D0 drops to 0x0A000001. The last two
    // rows show that codes of a foreign prefix end as 0x0A000001 too.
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
        {0xE0601001, 0x0A000023},
        {0xE060100A, 0x0A000023},
        {0xE0603002, 0x0A00000E},
        {0xE0603008, 0x0A00000F},
        {0xE0600004, 0x0A000010},
        {0xE0600003, 0x0A000011},
        {0xE0600005, 0x0A000020},
        {0xE060300C, 0x0A000020},
        {0xE060310A, 0x0A000001},
        {0xE060300D, 0x0A000001},
        {0x60600001, 0x0A000001},
        {0x0B000001, 0x0A000001},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(c.sar, SkfMapStatus(c.status)) << std::hex << c.status;
        // SkfExit must return the same code as SkfMapStatus whether its last argument points to
        // zero or is null.
        uint32_t noLock = 0;
        EXPECT_EQ(c.sar, SkfExit("KvSKF_Test", c.status, &noLock)) << std::hex << c.status;
        EXPECT_EQ(c.sar, SkfExit("KvSKF_Test", c.status, nullptr)) << std::hex << c.status;
    }
}

TEST(SkfFrame, BoolFlagsCountByTheirLowByte)
{
    // Only the low eight bits count, and they are read as a signed value: 0x100 has a zero low
    // byte and gives 0, 0xFF gives -1, and -256, which is 0xFFFFFF00, gives 0.
    struct Case {
        BOOL in, out;
    } cases[] = {{0, 0}, {1, 1}, {0x100, 0}, {0x101, 1}, {0xFF, -1}, {0x7F, 0x7F}, {-256, 0}};
    for (const Case &c : cases)
        EXPECT_EQ(c.out, SkfBool(c.in)) << std::hex << c.in;
}

// A fresh registry per test.
class SkfRegistry : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(0u, SkfRegistryOpen()); }
    void TearDown() override { SkfRegistryClose(); }

    // Two calls with the same slot register equal records, so only the returned handle tells them
    // apart. The helpers use EXPECT because a fatal ASSERT cannot be used in a function that
    // returns a value.
    uint64_t Device(uint32_t slot)
    {
        SkfDevRec d{};
        d.slotId = slot;
        d.instanceId = 0x1122334455667788ull;
        uint64_t h = 0;
        EXPECT_EQ(0u, SkfRegisterHandle(kSkfDevice, &d, &h));
        return h;
    }
    uint64_t App(uint64_t dev, uint32_t slot, const char *name)
    {
        SkfAppRec a{};
        a.device = dev, a.slotId = slot, a.slotApp = slot;
        strncpy(a.name, name, 32);
        uint64_t h = 0;
        EXPECT_EQ(0u, SkfRegisterHandle(kSkfApplication, &a, &h));
        return h;
    }
    uint64_t Cnt(uint64_t dev, uint64_t app, uint32_t slot, uint32_t slotCnt)
    {
        // Filled by position, with the slot given twice, so a change in the field order of
        // SkfCntRec must be followed here.
        SkfCntRec c{0, dev, app, slot, slot, slotCnt};
        uint64_t h = 0;
        EXPECT_EQ(0u, SkfRegisterHandle(kSkfContainer, &c, &h));
        return h;
    }
    // Zero for app and cnt describes a key made directly on the device handle; the cascade test
    // relies on that form.
    uint64_t Key(uint64_t dev, uint64_t app, uint64_t cnt, uint32_t slot)
    {
        SkfSKeyRec k{};
        k.device = dev, k.application = app, k.container = cnt, k.slotId = slot;
        uint64_t h = 0;
        EXPECT_EQ(0u, SkfRegisterHandle(kSkfSessionKey, &k, &h));
        return h;
    }
    // A MAC record names its session key as well as the device, application and container that the
    // key was made under.
    uint64_t Mac(uint64_t key, uint64_t dev, uint64_t app, uint64_t cnt, uint32_t slot)
    {
        SkfMacRec m{};
        m.sessionKey = key, m.device = dev, m.application = app, m.container = cnt, m.slotId = slot;
        uint64_t h = 0;
        EXPECT_EQ(0u, SkfRegisterHandle(kSkfMac, &m, &h));
        return h;
    }
    // Passing null for both outputs is part of the contract: a caller may ask only whether the
    // handle exists.
    bool Known(uint64_t h) { return SkfResolveHandle(h, nullptr, nullptr) == 0; }
};

TEST_F(SkfRegistry, HandlesCarryTheirKindAndResolveToSlotAndDevice)
{
    uint64_t dev = Device(3);
    EXPECT_EQ(0u, dev >> 24) << "a device handle is a plain 24-bit number";
    EXPECT_NE(0u, dev);
    uint64_t app = App(dev, 3, "APP"), cnt = Cnt(dev, app, 3, 0x010003);
    EXPECT_EQ(kSkfApplication, SkfHandleKindOf(app));
    EXPECT_EQ(kSkfContainer, SkfHandleKindOf(cnt));
    uint32_t slot = 0;
    uint64_t parent = 0;
    // The parent reported for a container is its device, not the application between them; a
    // device reports itself.
    ASSERT_EQ(0u, SkfResolveHandle(cnt, &slot, &parent));
    EXPECT_EQ(3u, slot);
    EXPECT_EQ(dev, parent);
    ASSERT_EQ(0u, SkfResolveHandle(dev, &slot, &parent));
    EXPECT_EQ(dev, parent);
    using Handles = std::vector<uint64_t>;
    // Slot and whole name must both match: another slot or the shorter "AP" finds nothing.
    EXPECT_EQ(Handles{app}, SkfFindAppsByName(3, "APP"));
    EXPECT_EQ(Handles{}, SkfFindAppsByName(4, "APP"));
    EXPECT_EQ(Handles{}, SkfFindAppsByName(3, "AP"));
    EXPECT_EQ(Handles{cnt}, SkfFindCntsBySlotCnt(0x010003));
    EXPECT_EQ(Handles{}, SkfFindCntsBySlotCnt(0x020003));
    // Every open handle is found, through any device handle.
    uint64_t otherDev = Device(3);
    uint64_t appAgain = App(otherDev, 3, "APP"), cntAgain = Cnt(otherDev, appAgain, 3, 0x010003);
    Handles apps = SkfFindAppsByName(3, "APP"), cnts = SkfFindCntsBySlotCnt(0x010003);
    // Both sides are put in ascending order because the order in which the lookups return handles
    // is not part of the test.
    std::sort(apps.begin(), apps.end());
    std::sort(cnts.begin(), cnts.end());
    EXPECT_EQ((Handles{std::min(app, appAgain), std::max(app, appAgain)}), apps);
    EXPECT_EQ((Handles{std::min(cnt, cntAgain), std::max(cnt, cntAgain)}), cnts);

    // Null, kind 7 and above, stale identifiers and high bits are unknown.
    for (uint64_t bad : {uint64_t(0), uint64_t(7) << 24 | 1, uint64_t(0xFF) << 24 | 1, app ^ 1,
                         app | uint64_t(1) << 32, app ^ uint64_t(3) << 24})
        EXPECT_EQ(KV_SAR_INVALID_HANDLE, SkfResolveHandle(bad, &slot, &parent)) << std::hex << bad;
}

TEST_F(SkfRegistry, CascadesRemoveWhatWasMadeUnderTheHandle)
{
    // Two separate families are built, so each close can be checked for what it removes and for
    // what it must leave alone.
    uint64_t devA = Device(1), devB = Device(2);
    uint64_t appA = App(devA, 1, "A"), appB = App(devB, 2, "B");
    uint64_t cntA1 = Cnt(devA, appA, 1, 0x0101), cntA2 = Cnt(devA, appA, 1, 0x0201),
             cntB = Cnt(devB, appB, 2, 0x0102);
    uint64_t keyA1 = Key(devA, appA, cntA1, 1), keyA2 = Key(devA, appA, cntA2, 1),
             keyDev = Key(devA, 0, 0, 1);
    uint64_t keyB = Key(devB, appB, cntB, 2);
    uint64_t macA1 = Mac(keyA1, devA, appA, cntA1, 1), macB = Mac(keyB, devB, appB, cntB, 2);

    // The MAC refers to the container through its key as well, and has to vanish together with
    // them.
    ASSERT_EQ(0u, SkfCloseCntRecords(cntA1));
    for (uint64_t gone : {cntA1, keyA1, macA1})
        EXPECT_FALSE(Known(gone));
    for (uint64_t kept : {cntA2, keyA2, keyDev, appA})
        EXPECT_TRUE(Known(kept));

    ASSERT_EQ(0u, SkfCloseAppRecords(appA));
    for (uint64_t gone : {appA, cntA2, keyA2})
        EXPECT_FALSE(Known(gone));
    EXPECT_TRUE(Known(keyDev)) << "a key made on the device handle belongs to no application";

    ASSERT_EQ(0u, SkfCloseDevRecords(devA));
    EXPECT_FALSE(Known(devA));
    EXPECT_FALSE(Known(keyDev));
    for (uint64_t kept : {devB, appB, cntB, keyB, macB})
        EXPECT_TRUE(Known(kept)) << "another device's records stay";
    EXPECT_NE(0u, SkfCloseDevRecords(devA)) << "a device closed twice is not found";
}

TEST_F(SkfRegistry, IdentifiersAreUniquePerList)
{
    std::set<uint64_t> seen;
    for (int i = 0; i < 2000; i++) {
        // The record is the same each time, so the uniqueness has to come from the registry.
        uint64_t h = Device(1);
        ASSERT_TRUE(seen.insert(h).second);
        // The low 24 bits hold the identifier, and all ones must never be handed out.
        ASSERT_NE(0xFFFFFFu, h & 0xFFFFFF);
    }
    EXPECT_EQ(2000u, SkfRecordCount(kSkfDevice));
    SkfRegistryClose();
    // After closing, an old handle must give the ordinary invalid-handle code, even with no
    // registry open.
    EXPECT_EQ(KV_SAR_INVALID_HANDLE, SkfResolveHandle(*seen.begin(), nullptr, nullptr));
    // Reopening has to start empty, and it also leaves TearDown an open registry to close.
    ASSERT_EQ(0u, SkfRegistryOpen());
    EXPECT_EQ(0u, SkfRecordCount(kSkfDevice));
}

} // namespace
