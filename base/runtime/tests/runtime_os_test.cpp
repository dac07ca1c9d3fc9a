/*
 * Checks the operating-system layer: UUID text, kernel version parsing, process and thread
 * identity, ticks, debug output and the logging entry points. Parsing is tested on fixed strings
 * through the internal header, while the other calls run against the live system and are compared
 * with getpid, pthread_self or tolerant time bounds. Debug output is captured from stdout and
 * compared as a whole string, so the order of the calls decides the expected text.
 */
#include "kvbase.h"
#include "runtime/kv_os_internal.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <string>

namespace {

// Accepts exactly 36 characters, with dashes at the four fixed places and digits or upper-case A
// to F elsewhere; lower-case hex fails. The version and variant digits are not examined.
bool IsUuidText(const std::string &s)
{
    if (s.size() != 36)
        return false;
    for (size_t i = 0; i < s.size(); ++i) {
        bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? s[i] != '-'
                 : !(std::isdigit(static_cast<unsigned char>(s[i])) || (s[i] >= 'A' && s[i] <= 'F')))
            return false;
    }
    return true;
}

TEST(Uuid, TextFormAndBufferLimits)
{
    struct Case {
        uint32_t size;
        uint32_t expected;
    };
    // The text takes 36 characters plus a terminator, so 37 is the smallest size accepted and 36
    // is refused.
    const Case cases[] = {{37, 1}, {64, 1}, {36, 0}, {1, 0}, {0, 0}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.size);
        // Larger than the biggest size in the table, so the byte just after the given size exists
        // and can serve as a guard.
        char buf[80];
        std::memset(buf, 'x', sizeof buf);
        EXPECT_EQ(KvGenUuid(buf, c.size), c.expected);
        if (c.expected == 1) {
            EXPECT_TRUE(IsUuidText(buf)) << buf;
        } else {
            for (uint32_t i = 0; i < c.size; ++i)
                EXPECT_EQ(buf[i], 0) << "refused buffer is cleared";
        }
        EXPECT_EQ(buf[c.size], 'x') << "wrote past the size";
    }
    EXPECT_EQ(KvGenUuid(nullptr, 64), 0u);
    char a[37], b[37];
    ASSERT_EQ(KvGenUuid(a, sizeof a), 1u);
    ASSERT_EQ(KvGenUuid(b, sizeof b), 1u);
    EXPECT_STRNE(a, b);
}

TEST(KernelVersion, ParsesReleaseText)
{
    struct Case {
        const char *release;
        int32_t major, minor, patch;
    };
    // A major number counts only when a dot follows it: "3." gives 3, but "6" and "7-1.2" give
    // zeros throughout. A missing minor or patch number reads as 0.
    const Case cases[] = {
        {"5.15.0-91-generic", 5, 15, 0}, {"6.1", 6, 1, 0}, {"6", 0, 0, 0}, {"6.8.12", 6, 8, 12},
        {"4.19.0+-rt", 4, 19, 0},        {"3.", 3, 0, 0},  {"", 0, 0, 0},  {"7-1.2", 0, 0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.release);
        // Starting at -1 shows that all three outputs are written, even for text that cannot be
        // parsed.
        int32_t major = -1, minor = -1, patch = -1;
        kv::ParseKernelRelease(c.release, &major, &minor, &patch);
        EXPECT_EQ(major, c.major);
        EXPECT_EQ(minor, c.minor);
        EXPECT_EQ(patch, c.patch);
    }
    int32_t major = 0;
    // Outputs the caller does not want may be null.
    KvOsGetVersionNumber(&major, nullptr, nullptr);
    EXPECT_GE(major, 3) << "running kernel";
}

TEST(OsLayer, IdentitiesTicksAndSessions)
{
    int32_t language = 7;
    EXPECT_EQ(KvOsGetLanguage(nullptr), KV_ERR_PARAM);
    EXPECT_EQ(KvOsGetLanguage(&language), KV_OK);
    EXPECT_EQ(language, 0);
    EXPECT_EQ(KvOsProcRunInRemoteSession(), 0u);
    EXPECT_EQ(KvOsProcRunInActiveSession(), 1u);
    EXPECT_EQ(KvOsGetCurrentPid(), static_cast<uint32_t>(getpid()));
    // The thread id is the pthread handle, not the number the kernel gives the thread.
    EXPECT_EQ(KvOsGetCurrentTid(), static_cast<uint64_t>(pthread_self()));
    EXPECT_EQ(KvOsIs64Bit(), sizeof(void *) == 8 ? 1u : 0u);

    uint64_t t64 = KvOsGetTickCount64();
    uint32_t t32 = KvOsGetTickCount();
    // The unsigned difference stays right when the low half wraps between the two reads:
    // 0xFFFFFFFF followed by 1 gives 2.
    EXPECT_LE(static_cast<uint32_t>(t32 - static_cast<uint32_t>(t64)), 5u);

    uint64_t before = KvOsGetTickCount64();
    EXPECT_EQ(KvOsSleep(30), KV_OK);
    uint64_t slept = KvOsGetTickCount64() - before;
    // The lower bound ties the sleep argument and the tick counter to the same unit; the upper one
    // leaves room for a busy machine.
    EXPECT_GE(slept, 30u);
    EXPECT_LT(slept, 1000u);
}

TEST(DebugOutput, ByteArrayLines)
{
    uint8_t bytes[40];
    for (int i = 0; i < 40; ++i)
        bytes[i] = static_cast<uint8_t>(0xA0 + i);
    testing::internal::CaptureStdout();
    _OutputDebugStr_ByteArray("title", bytes, 40);
    _OutputDebugStr_DWORD("v=", 0xBEEF);
    _OutputDebugStr_Str("|");
    _OutputDebugStr_Fmt("%d", 5);
    std::fflush(stdout);
    std::string out = testing::internal::GetCapturedStdout();
    std::string line1, line2;
    // A line of the dump holds 32 bytes, so 40 bytes give one full line and one of 8.
    for (int i = 0; i < 32; ++i) {
        char hex[3];
        std::snprintf(hex, sizeof hex, "%02X", bytes[i]);
        line1 += hex;
    }
    for (int i = 32; i < 40; ++i) {
        char hex[3];
        std::snprintf(hex, sizeof hex, "%02X", bytes[i]);
        line2 += hex;
    }
    // The number is padded to eight digits and gets no newline. The text ends at the bar, so the
    // formatted call adds nothing to stdout.
    EXPECT_EQ(out, "title\n" + line1 + "\n" + line2 + "\nv=0000BEEF|");

    // A long title is cut to 511 characters.
    std::string title(600, 't');
    testing::internal::CaptureStdout();
    // With no bytes to dump, only the title line appears, without an empty hex line after it.
    _OutputDebugStr_ByteArray(title.c_str(), bytes, 0);
    std::fflush(stdout);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), std::string(511, 't') + "\n");
}

TEST(Logging, EntryPointsHaveNoEffect)
{
    KvLogInit();
    KvLogEx(1, "%s", "x");
    KvLogByteArrayEx(1, "t", "ab", 2);
    EXPECT_EQ(KvLogSetParam(1, 2), KV_OK);
    EXPECT_EQ(KvLogViewerConnect(), KV_OK);
    uint32_t len = 9;
    // A null buffer is accepted and the length stays at 9, so callers cannot take it as a count of
    // log data.
    EXPECT_EQ(KvLogViewerGet(nullptr, &len), KV_OK);
    EXPECT_EQ(len, 9u);
    void *section = nullptr;
    KvCriticalSectionCreate(&section);
    KvCriticalSectionEnter(section);
    KvCriticalSectionLeave(section);
    KvCriticalSectionDestory(&section);
    KvLogFinal();
}

} // namespace
