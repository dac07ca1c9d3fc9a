// The driver frame: change polling between two processes sharing the
// token's cache, the cache refresh after a change, open and close.
#include "type2_drv_fake.h"

#include <sys/wait.h>

namespace {

using namespace t2;

class FrameTest : public DrvFakeTest {
protected:
    // Runs fn in a second process that opens the token for itself; its exit status.
    template <typename Fn> int InOtherProcess(Fn fn)
    {
        pid_t pid = fork();
        if (pid == 0) {
            uint8_t identity[16], dev[112];
            // The child's copy of our context is not its own: it opens afresh.
            if (ops_.DrvOpen(slot_, identity, dev) != 0)
                _exit(10);
            int rc = fn();
            ops_.DrvClose(slot_, 1);
            _exit(rc);
        }
        int status = -1;
        waitpid(pid, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    uint32_t Poll(uint32_t mode)
    {
        uint32_t flags = 0xFFFFFFFFu;
        EXPECT_EQ(0u, ops_.DrvGetEvent(slot_, mode, &flags));
        return flags;
    }
};

TEST_F(FrameTest, ChangesOfAnotherProcessAreReportedOnce)
{
    Type2DrvContext *ctx = Open();
    ASSERT_NE(nullptr, ctx);
    ctx->cache->pollWord = 0;
    ASSERT_EQ(0, InOtherProcess([&] {
                  return int(ops_.DrvNotifyChange(slot_, 0x10) | ops_.DrvNotifyChange(slot_, 0x10));
              }));
    EXPECT_EQ(0u, Poll(1)) << "mode 1 looks at no counter";
    EXPECT_EQ(1u, ctx->cache->pollWord);
    EXPECT_EQ(0x10u, Poll(0));
    EXPECT_EQ(0u, Poll(0)) << "the snapshot now equals the cache";

    ASSERT_EQ(0,
              InOtherProcess([&] { return int(ops_.DrvNotifyChange(slot_, 0x04 | 0x20 | 0x400 | 0x08)); }));
    EXPECT_EQ(0x20u | 0x400u | 0x08u, Poll(0)) << "0x04 is never reported";
    EXPECT_EQ(0u, Poll(0));
}

TEST_F(FrameTest, RefreshDropsWhatAnotherProcessChanged)
{
    Type2DrvContext *ctx = Open();
    uint32_t app = OpenApp(ctx, "APP", 1);
    Type2AppRecord *rec = nullptr;
    ASSERT_EQ(0u, Type2AppGet(ctx, app, 0, nullptr, &rec));
    rec->pinInfo[0] = 6, rec->pinInfo[1] = 5;
    rec->state = KV_T2_APP_PIN_INFO;
    memset(ctx->apps[app].userPin, 0xAB, KV_T2_PIN_RECORD_SIZE);
    ctx->cache->cnts[3].appId = 1;
    strcpy(ctx->cache->cnts[3].name, "C1");
    Type2FileHandle file = {};
    file.handle = 0x10;
    KvListAdd(ctx->files, &file);

    // A PIN change elsewhere: the per-process PIN records go, the shared state stays.
    EXPECT_EQ(0u, ops_.DrvRefreshCache(slot_, 0x20));
    EXPECT_EQ(0u, ctx->files->u4Count);
    EXPECT_EQ(0, ctx->apps[app].userPin[0]);
    EXPECT_EQ(uint32_t(KV_T2_APP_PIN_INFO), uint32_t(rec->state));

    EXPECT_EQ(0u, ops_.DrvRefreshCache(slot_, 0x04));
    EXPECT_EQ(uint32_t(KV_T2_APP_STALE), uint32_t(rec->state));
    EXPECT_EQ(0u, uint32_t(rec->pinInfo[0]));
    EXPECT_EQ(0u, uint32_t(ctx->cache->summaryFlags & 1));
    EXPECT_EQ('\0', ctx->cache->cnts[3].name[0]) << "the container part is emptied";
}

TEST_F(FrameTest, OpenFillsTheIdentityAndCloseReleasesEverything)
{
    uint8_t identity[16], dev[112];
    memset(identity, 0xEE, sizeof(identity));
    memset(dev, 0xEE, sizeof(dev));
    ASSERT_EQ(0u, ops_.DrvOpen(slot_, identity, dev));
    uint32_t words[4];
    memcpy(words, identity, sizeof(words));
    EXPECT_EQ(KV_T2_CACHE_SIZE, words[0]);
    EXPECT_EQ(2u, words[1]);
    EXPECT_EQ(slot_, words[3]);
    for (int i = 0; i < 108; ++i)
        ASSERT_EQ(0, dev[i]) << i;
    EXPECT_EQ(1, dev[108]);
    EXPECT_EQ(0u, ops_.DrvEndAccess(slot_));

    EXPECT_EQ(0u, ops_.DrvClose(slot_, 1));
    Type2DrvContext *ctx = nullptr;
    ASSERT_EQ(0u, Type2CtxGet(slot_, &ctx));
    const uint8_t *p = reinterpret_cast<const uint8_t *>(ctx);
    bool zero = true;
    for (size_t i = 0; i < sizeof(*ctx); ++i)
        zero = zero && p[i] == 0;
    EXPECT_TRUE(zero) << "property 261 is rewritten with zeros";
    EXPECT_EQ(0u, ops_.DrvClose(slot_, 1)) << "an empty context closes with 0";
    EXPECT_EQ(0u, ops_.DrvRefreshCache(slot_, 0x04));
    uint32_t flags = 5;
    EXPECT_NE(0u, ops_.DrvGetEvent(slot_, 0, &flags));
}

TEST_F(FrameTest, OpenLooksForTheDefaultApplication)
{
    profile_->u4FixedAppMode = 1;
    char saved[sizeof(profile_->szAppName)];
    memcpy(saved, profile_->szAppName, sizeof(saved));
    strcpy(profile_->szAppName, "DEFAULT");
    // The default application does not exist (6A88): it is created with the
    // extended command (vendor attribute E4) and opened again; a failed
    // creation still lets the open succeed.
    Script({{{}, 0x6A88}, {{}, 0x6985}});
    uint8_t identity[16], dev[112];
    EXPECT_EQ(0u, ops_.DrvOpen(slot_, identity, dev));
    ASSERT_EQ(2u, Sent().size());
    EXPECT_EQ(0x26, Sent()[0][1]) << "the default application is opened by name";
    ASSERT_LT(5u, Sent()[1].size());
    EXPECT_EQ(0xE4, Sent()[1][5]) << "the profile's application takes the extended create";
    memcpy(profile_->szAppName, saved, sizeof(saved));
}

} // namespace
