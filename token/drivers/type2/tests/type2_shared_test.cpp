// The shared directory cache between real processes on the virtual type-2
// card: a process opening the token within 800 ms of another's access
// attaches and finds its application and container records and certificate
// (the token's command trace shows no command for them), one opening a
// second later re-initialises and reloads, and a process of another user is
// refused while the cache is held. Every process of the test reads one clock
// that the test moves, so the window is counted in the test's steps and not
// in how long a loaded machine takes to start a process.
#include "drivers/type2/kvtype2.h"
#include "kv_build_settings.h"
#include "slot/kvslot.h"
#include "transport_child_process.h"
#include "type2_host.h"
#include "type2_test_support.h"
#include "type2_vtoken_filter.h"
#include "vtoken_fixture.h"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using child::Channel;
using child::Reap;
using child::Spawn;

const BlkType2HookTag kHooks = t2support::Block(t2support::SecureSm2);

// The user PIN verified with the card's challenge.
KvResult VerifyUser(uint32_t slot, uint16_t app, const std::string &pin)
{
    uint8_t challenge[8];
    KvResult rc = Type2GetRandom(slot, 0, challenge, 8);
    if (rc != 0)
        return rc;
    vt::Bytes block = vt::Cat({0x08, 0x00}, vt::Bytes(challenge, challenge + 8));
    block.push_back(0x80);
    block.resize(16, 0);
    vt::Bytes cmd = vt::Cat(vt::Cat({0x80, 0x18, 0x00, 0x01, 0x00, 0x00, 0x12}, vt::U16(app)),
                            vt::host::Cipher("SM4-ECB", vt::host::K(pin), {}, block, true));
    uint8_t answer[64];
    uint32_t len = sizeof(answer);
    return Type2SendSecure(slot, app, 0, cmd.data(), (uint32_t)cmd.size(), answer, &len);
}

// The clock of the cache stamps, in a page the forked children share.
uint64_t *g_sharedNow = nullptr;
uint64_t SharedClock() { return __atomic_load_n(g_sharedNow, __ATOMIC_SEQ_CST); }

// Result words a child sends back.
enum : uint32_t { kOk = 1, kFailed = 2 };

class SharedCacheTest : public vt::VtokenTest {
protected:
    void SetUp() override
    {
        vt::VtokenTest::SetUp();
        if (HasFatalFailure())
            return;
        id_ = Create("kind=hid2 card=type2");
        filter_ = VtokenHidFilter(((uint32_t)getpid() << 8) ^ 0x73000000u);
        snprintf(media_, sizeof(media_), "SHARED%08X", (unsigned)getpid());
        void *page =
            mmap(nullptr, sizeof(uint64_t), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        ASSERT_NE(MAP_FAILED, page);
        g_sharedNow = static_cast<uint64_t *>(page);
        *g_sharedNow = 1000000;
        DrvStampSetClock(SharedClock);
    }
    void TearDown() override
    {
        DrvStampSetClock(nullptr);
        if (g_sharedNow)
            munmap(g_sharedNow, sizeof(uint64_t));
        g_sharedNow = nullptr;
        vt::VtokenTest::TearDown();
    }
    void AdvanceClock(uint64_t ms) { __atomic_add_fetch(g_sharedNow, ms, __ATOMIC_SEQ_CST); }

    // In a child: the slot layer, the hooks and the slot of the token.
    uint32_t ChildSlot()
    {
        uint32_t ids[32], count = 32;
        if (DevSlotInit(&filter_) != 0 || DevSlotEnumerate(ids, &count) != 0 || count != 1)
            return 0;
        Type2HookInstall(&kHooks);
        return ids[0];
    }

    std::vector<std::string> Commands() { return control_->Trace(id_, "commands"); }
    size_t CountPrefix(const std::vector<std::string> &lines, const std::string &prefix)
    {
        size_t n = 0;
        for (const std::string &l : lines)
            n += l.compare(0, prefix.size(), prefix) == 0;
        return n;
    }

    uint32_t id_ = 0;
    DeviceFilterBlock filter_ = {};
    char media_[32];
};

TEST_F(SharedCacheTest, ASecondProcessAttachesALaterOneReinitialises)
{
    // The token: its own serial, an application and a container with a signing key and certificate.
    pid_t setup = Spawn([&] {
        uint32_t slot = ChildSlot();
        Type2AppDesc d = t2support::AppDesc("APP");
        Type2OpenRecord open;
        uint16_t cnt = 0;
        BlkAsymKeyTag key;
        uint8_t cert[700];
        memset(cert, 0x30, sizeof(cert));
        bool ok = slot && Type2CmdSetMediaId(slot, (const uint8_t *)media_, (uint32_t)strlen(media_)) == 0 &&
                  Type2CmdCreateApp(slot, &d) == 0 && Type2CmdOpenApp(slot, "APP", &open) == 0 &&
                  VerifyUser(slot, open.appId, "user1234") == 0 &&
                  Type2CmdCreateCnt(slot, open.appId, "C1", &cnt) == 0 &&
                  Type2CmdGenKeyPairTlv(slot, open.appId, cnt, KV_ASYM_ALG_SM2, 256, 2, &key) == 0 &&
                  Type2CmdImportCert(slot, open.appId, cnt, 2, cert, sizeof(cert)) == 0;
        DevSlotFinal();
        _exit(ok ? 0 : 3);
    });
    int status = Reap(setup);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

    // Process A opens the token, the application and the container (loading it), and holds the cache.
    Channel fromA, toA;
    pid_t a = Spawn([&] {
        uint32_t slot = ChildSlot();
        Type2DrvContext *ctx = nullptr;
        Type2AppEntry *e = nullptr;
        Type2AppRecord *r = nullptr;
        Type2CntName *n = nullptr;
        Type2CntRecord *c = nullptr;
        bool ok = slot && Type2DevOpen(slot) == 0 && Type2CtxGet(slot, &ctx) == 0 &&
                  Type2AppOpenByName(ctx, "APP", &e, &r) == 0 && Type2CntOpen(ctx, e, "C1", &n, &c) == 0 &&
                  Type2CntGet(ctx, r, n->handle, &c) == 0 && (c->loadFlags & KV_T2_CNT_SIGN_CERT);
        char name[512] = {};
        if (ok)
            Type2CacheName(&ctx->cache->summary, name, sizeof(name));
        struct stat st;
        std::string path = std::string(KV_IPC_DIR) + "shm." + name;
        ok = ok && stat(path.c_str(), &st) == 0 && (st.st_mode & 0777) == 0600 &&
             strstr(name, ("_" + std::to_string(geteuid())).c_str()) != nullptr;
        fromA.Put(ok ? kOk : kFailed);
        toA.Get();
        if (ctx)
            Type2CtxRelease(ctx, 0);
        DevSlotFinal();
    });
    ASSERT_EQ(kOk, fromA.Get()) << "first process";
    Ok("clear-trace id=" + std::to_string(id_));

    // Process B, right away: attaches; records, key and certificate come from the cache.
    Channel fromB;
    pid_t b = Spawn([&] {
        uint32_t slot = ChildSlot();
        Type2DrvContext *ctx = nullptr;
        Type2AppEntry *e = nullptr;
        Type2AppRecord *r = nullptr;
        Type2CntName *n = nullptr;
        Type2CntRecord *c = nullptr;
        uint8_t cert[1024];
        uint32_t len = sizeof(cert);
        BlkAsymKeyTag key;
        bool ok = slot && Type2DevOpen(slot) == 0 && Type2CtxGet(slot, &ctx) == 0 &&
                  Type2AppOpenByName(ctx, "APP", &e, &r) == 0 && r->references == 2 &&
                  Type2CntOpen(ctx, e, "C1", &n, &c) == 0 && Type2CntGet(ctx, r, n->handle, &c) == 0 &&
                  Type2CntReadPubKey(ctx, e->handle, n->handle, c, 2, &key) == 0 &&
                  Type2ObjReadCert(ctx, r->appId, c->cntId, 2, cert, &len) == 0 && len == 700;
        fromB.Put(ok ? kOk : kFailed);
        if (ctx)
            Type2CtxRelease(ctx, 0);
        DevSlotFinal();
    });
    EXPECT_EQ(kOk, fromB.Get()) << "second process";
    Reap(b);
    std::vector<std::string> trace = Commands();
    EXPECT_EQ(0u, CountPrefix(trace, "8026")) << "no application open";
    EXPECT_EQ(0u, CountPrefix(trace, "8042")) << "no container open";
    EXPECT_EQ(0u, CountPrefix(trace, "804A")) << "no container information";
    EXPECT_EQ(0u, CountPrefix(trace, "804E")) << "no certificate";
    EXPECT_EQ(0u, CountPrefix(trace, "80330000") - CountPrefix(trace, "8033000000"))
        << "no key-object lengths";
    for (const std::string &line : trace)
        EXPECT_TRUE(line.compare(0, 4, "8004") == 0 || line.compare(0, 4, "8050") == 0 ||
                    line.compare(0, 4, "8028") == 0)
            << "unexpected command " << line.substr(0, 16);

    // While a process of another user holds its cache of this token, ours is refused (the other
    // user's process holds a block of the same name stem; it needs no access to the token).
    if (geteuid() == 0) {
        char stem[128];
        ASSERT_EQ(0u, DrvCacheName(2, (const uint8_t *)media_, (uint32_t)strlen(media_), stem, sizeof(stem)));
        std::string foreign = std::string(stem) + "_65534";
        Channel fromOther, toOther;
        pid_t other = Spawn([&] {
            BlkShareMemTag *mem = nullptr;
            bool ok = setgid(65534) == 0 && setuid(65534) == 0 &&
                      KvShareMemOpenPrivate(foreign.c_str(), KV_T2_CACHE_SIZE, &mem) == 0;
            fromOther.Put(ok ? kOk : kFailed);
            toOther.Get();
            if (mem)
                KvShareMemClose(mem);
        });
        if (fromOther.Get() == kOk) {
            Channel fromD;
            pid_t d = Spawn([&] {
                uint32_t slot = ChildSlot();
                fromD.Put(slot ? Type2DevOpen(slot) : 0);
                DevSlotFinal();
            });
            EXPECT_EQ(KV_ERR_NOT_OWNER, fromD.Get());
            Reap(d);
        } else {
            printf("the other user could not make its block: refusal not checked\n");
        }
        toOther.Put(1);
        Reap(other);
    } else {
        printf("not root: the other-user refusal is not checked\n");
    }

    // One second after the last access: a new process re-initialises and loads the application again.
    toA.Put(1);
    Reap(a);
    Ok("clear-trace id=" + std::to_string(id_));
    Channel fromHolder, toHolder;
    pid_t holder = Spawn([&] {
        uint32_t slot = ChildSlot();
        Type2DrvContext *ctx = nullptr;
        Type2AppEntry *e = nullptr;
        Type2AppRecord *r = nullptr;
        bool ok = slot && Type2DevOpen(slot) == 0 && Type2CtxGet(slot, &ctx) == 0 &&
                  Type2AppOpenByName(ctx, "APP", &e, &r) == 0;
        fromHolder.Put(ok ? kOk : kFailed);
        toHolder.Get();
        // The last holder's release removes the owner-only cache.
        if (ctx)
            Type2CtxRelease(ctx, 0);
        DevSlotFinal();
    });
    ASSERT_EQ(kOk, fromHolder.Get());
    AdvanceClock(1100);
    Ok("clear-trace id=" + std::to_string(id_));
    Channel fromC;
    pid_t c = Spawn([&] {
        uint32_t slot = ChildSlot();
        Type2DrvContext *ctx = nullptr;
        Type2AppEntry *e = nullptr;
        Type2AppRecord *r = nullptr;
        bool ok = slot && Type2DevOpen(slot) == 0 && Type2CtxGet(slot, &ctx) == 0;
        // The names stay, marked stale; the open reloads.
        ok = ok && ctx->cache->apps[0].state == KV_T2_APP_STALE &&
             strcmp(ctx->cache->apps[0].name, "APP") == 0 && Type2AppOpenByName(ctx, "APP", &e, &r) == 0 &&
             r->state == 0;
        fromC.Put(ok ? kOk : kFailed);
        if (ctx)
            Type2CtxRelease(ctx, 0);
        DevSlotFinal();
    });
    EXPECT_EQ(kOk, fromC.Get()) << "later process";
    Reap(c);
    EXPECT_EQ(1u, CountPrefix(Commands(), "8026")) << "the application is loaded again";
    toHolder.Put(1);
    Reap(holder);
}

} // namespace
