// The type-1 shared cache across processes against the virtual token service:
// a second open within 800 ms attaches without a volume read, a stale stamp
// re-reads the header and keeps the counters, change counters are seen by
// the other process, and another user's process is refused the token while
// this user's cache is held.
#include "type1_vtoken_card_fixture.h"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>

namespace {

uint64_t g_now = 50000;
uint64_t Clock() { return g_now; }

class Type1VolumeServiceTest : public t1svc::Type1CardTest {
protected:
    void SetUpTest() override
    {
        ASSERT_NO_FATAL_FAILURE(AttachCard(t1svc::ProcessSerial("21", 1), 0x73000000u));
        DrvStampSetClock(Clock);
    }
    void TearDownTest() override { DrvStampSetClock(nullptr); }
    void CloseSlot() override
    {
        ZuzEvaroRelease(slot_);
        FatSetSelectFunction(nullptr);
    }
    size_t VolumeReads()
    {
        size_t n = 0;
        for (const std::string &line : Trace("commands")) {
            std::string l = line;
            std::transform(l.begin(), l.end(), l.begin(), [](unsigned char c) { return (char)toupper(c); });
            n += l.find("80B0") != std::string::npos;
        }
        return n;
    }
    // Runs body in a child process, which inherits this process's slot layer
    // (this process waits meanwhile); the child's exit code is body's result.
    uint32_t InChild(const std::function<uint32_t()> &body)
    {
        pid_t pid = fork();
        if (pid == 0) {
            uint32_t rc = body();
            ZuzEvaroRelease(slot_);
            _exit((int)(rc & 0xFF));
        }
        int status = 0;
        waitpid(pid, &status, 0);
        return WIFEXITED(status) ? (uint32_t)WEXITSTATUS(status) : 0xFF;
    }
};

TEST_F(Type1VolumeServiceTest, ProcessesShareOneCache)
{
    ASSERT_EQ(0u, ZuzEvaroOpen(slot_));
    BlkZuzEvaroCtxTag *ctx = nullptr;
    ASSERT_EQ(0u, Type1GetMountedCtx(slot_, &ctx));
    BlkZuzEvaroCacheTag *cache = ZuzEvaroCache(ctx);
    EXPECT_EQ(146489u, cache->u4Size);

    // Within 800 ms: attached without a volume read; its change is seen here.
    size_t reads = VolumeReads();
    g_now += 500;
    EXPECT_EQ(0u, InChild([&] {
                  BlkZuzEvaroCtxTag *c = nullptr;
                  if (ZuzEvaroOpen(slot_) != 0 || Type1GetMountedCtx(slot_, &c) != 0)
                      return 1u;
                  return Type1DrvNotifyChange(slot_, 0x30) == 0 ? 0u : 2u;
              }));
    EXPECT_EQ(reads, VolumeReads());
    EXPECT_EQ(1u, cache->u4Count10);
    EXPECT_EQ(1u, cache->u4Count20);
    EXPECT_EQ(2u, cache->u4CountTotal);
    EXPECT_EQ(g_now, cache->u8Stamp);

    // One second later: the header is read again, the counters stay.
    g_now += 1000;
    EXPECT_EQ(0u, InChild([&] {
                  BlkZuzEvaroCtxTag *c = nullptr;
                  if (ZuzEvaroOpen(slot_) != 0 || Type1GetMountedCtx(slot_, &c) != 0)
                      return 1u;
                  return ZuzEvaroCache(c)->u4CountTotal == 2 ? 0u : 3u;
              }));
    EXPECT_GT(VolumeReads(), reads);
    EXPECT_EQ(2u, cache->u4CountTotal);
    EXPECT_EQ(0u, Type1GetMountedCtx(slot_, &ctx));
}

TEST_F(Type1VolumeServiceTest, AnotherUserIsRefusedWhileTheCacheIsHeld)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs to switch users (not root)";
    ASSERT_EQ(0u, ZuzEvaroOpen(slot_));
    uint32_t rc = InChild([&] {
        // The other user cannot reach this user's transport locks; the
        // capability block is answered here so that the open gets as far as
        // the cache.
        static BlkType1HookTag hooks = g_blkType1Hook;
        hooks.Type1HookQueryAttr = [](uint32_t, uint8_t *block, uint32_t len) {
            memset(block, 0, len);
            return 0u;
        };
        Type1SetHookBlock(&hooks);
        if (setgid(65534) != 0 || setuid(65534) != 0)
            return 0xE1u;
        KvResult r = ZuzEvaroOpen(slot_);
        if (r != KV_ERR_NOT_OWNER)
            fprintf(stderr, "other user: %08X\n", r);
        return r == KV_ERR_NOT_OWNER ? 0u : 0x10u;
    });
    if (rc == 0xE1)
        GTEST_SKIP() << "the other user could not reach the token here (" << rc << ")";
    EXPECT_EQ(0u, rc);
}

} // namespace
