// The host caches on a slot of the made-up transport: the device summary,
// the shared cache's create, attach and re-initialisation (another process
// is played by a second handle on the block), its validation, and the
// application, container, PIN, fingerprint, object and file bookkeeping.
#include "type2_fake_slot.h"

#include "kv_build_settings.h"
#include "slot/kvslot.h"

#include <functional>

#include <sys/stat.h>
#include <unistd.h>

namespace {

using namespace t2;

// The time, in milliseconds, that the cache stamps see during these tests. Tests move it by hand,
// so whether a block counts as fresh does not depend on how fast they run. It is not reset between
// tests and only grows.
uint64_t g_now = 1000000;
uint64_t TestClock() { return g_now; }

// The file behind a shared block of this name, for looking at its permissions.
std::string CachePath(const std::string &name) { return std::string(KV_IPC_DIR) + "shm." + name; }

// Fixture that plays two processes in one. Open gives this process's context, HoldAsOtherProcess
// maps the same block a second time, and CloseOurs drops only the first hold. The block therefore
// outlives a close, and a test can alter it before the next Open decides between attaching and
// re-initialising.
class CacheTest : public FakeSlotTest {
protected:
    void SetUp() override
    {
        FakeSlotTest::SetUp();
        DrvStampSetClock(TestClock);
        // Each test its own token serial, so caches of tests never meet.
        static int sequence = 0;
        Type2DevInfo d = DevInfo(2);
        // The process id keeps parallel runs apart, the sequence number the tests of one run. With
        // a process id of up to seven digits the serial has 1 + 7 + 4 = 12 characters, the length
        // the summary test expects.
        snprintf(d.serial, sizeof(d.serial), "T%07d%04d", (int)getpid(), sequence++);
        // With the device information already stored on the slot, opening and summarising need not
        // ask the card for it.
        ASSERT_EQ(0u, DevSlotSetProp(slot_, KV_T2_PROP_DEVINFO, &d, sizeof(d)));
        ProductProfile *profile = nullptr;
        ASSERT_EQ(0u, HookGetProductProfile(&profile));
        profile_ = profile;
        // The profile is shared by the whole process and a test may change it, so a copy is kept
        // for TearDown to put back.
        saved_ = *profile;
    }
    void TearDown() override
    {
        Type2DrvContext *ctx = nullptr;
        // A test may have released the context itself, which leaves mem null; only a context still
        // holding its block is released here.
        if (Type2CtxGet(slot_, &ctx) == 0 && ctx->mem)
            Type2CtxRelease(ctx, 1);
        if (other_)
            KvShareMemClose(other_);
        *profile_ = saved_;
        DrvStampSetClock(nullptr);
        FakeSlotTest::TearDown();
    }
    Type2DrvContext *Open()
    {
        // EXPECT is used rather than ASSERT because gtest's ASSERT macros return without a value
        // and so cannot stand in a function that returns one.
        EXPECT_EQ(0u, Type2DevOpen(slot_));
        Type2DrvContext *ctx = nullptr;
        EXPECT_EQ(0u, Type2CtxGet(slot_, &ctx));
        return ctx;
    }
    // A second holder of the block, standing for another process.
    Type2SharedCache *HoldAsOtherProcess(Type2DrvContext *ctx)
    {
        char name[512];
        // The name is made from the summary inside the block, so the token has to be open when
        // this helper is called.
        EXPECT_EQ(0u, Type2CacheName(&ctx->cache->summary, name, sizeof(name)));
        name_ = name;
        EXPECT_EQ(0u, KvShareMemOpenPrivate(name, 0, &other_));
        void *data = nullptr;
        // The pointer stays good after CloseOurs, since other_ keeps its own hold. There is just
        // one other_, so a test takes this second hold once.
        KvShareMemGetData(other_, &data);
        return static_cast<Type2SharedCache *>(data);
    }
    // This process lets go of the token, the other keeps the block.
    void CloseOurs()
    {
        Type2DrvContext *ctx = nullptr;
        ASSERT_EQ(0u, Type2CtxGet(slot_, &ctx));
        ASSERT_EQ(0u, Type2CtxRelease(ctx, 1));
    }
    Type2AppRecord *OpenApp(Type2DrvContext *ctx, const char *name, uint16_t id,
                            Type2AppEntry **entry = nullptr)
    {
        // The last two of the ten answer bytes are the application id, high byte first: id 0x12 is
        // sent as 00 12. The answer has to be scripted before the open that reads it.
        Script({{Bytes{0, 0, 0, 1, 2, 3, 0, 4, uint8_t(id >> 8), uint8_t(id)}, 0x9000}});
        // An open gives two things: the entry, with this process's handle and open count, and the
        // record in the shared block, which other processes may use as well.
        Type2AppEntry *e = nullptr;
        Type2AppRecord *r = nullptr;
        EXPECT_EQ(0u, Type2AppOpenByName(ctx, name, &e, &r));
        if (entry)
            *entry = e;
        return r;
    }

    ProductProfile *profile_ = nullptr;
    ProductProfile saved_;
    // The second hold on the block, null when a test takes none; TearDown closes it.
    BlkShareMemTag *other_ = nullptr;
    std::string name_;
};

TEST_F(CacheTest, DeviceSummaryMapsTheCapabilities)
{
    // Pointers to members let one loop set any input word and check any summary word. Some rows
    // set several bits to show which one wins: device auth 0x0E holds 0x02, 0x04 and 0x08 and
    // gives 0x1, while 0x0C lacks 0x02 and gives 0x8.
    struct Case {
        const char *what;
        uint32_t Type2DevInfo::*in;
        uint32_t value;
        uint32_t Type2DevSummary::*out;
        uint32_t expected;
    } cases[] = {
        {"symmetric modes", &Type2DevInfo::symmCaps, 0x1E, &Type2DevSummary::symmCaps, 0xF},
        {"symmetric SM1 and vendor bit", &Type2DevInfo::symmCaps, 0x80000100, &Type2DevSummary::symmCaps,
         0x20100 | 0x700},
        {"symmetric SSF33", &Type2DevInfo::symmCaps, 0x200, &Type2DevSummary::symmCaps, 0x10200},
        {"symmetric SM4", &Type2DevInfo::symmCaps, 0x400, &Type2DevSummary::symmCaps, 0x40400},
        {"RSA", &Type2DevInfo::asymCaps, 0x10000, &Type2DevSummary::asymCaps, 0x1},
        {"SM2 sub-bits", &Type2DevInfo::asymCaps, 0x20F00, &Type2DevSummary::asymCaps, 0xE},
        {"SM2 sub-bits without SM2", &Type2DevInfo::asymCaps, 0xF00, &Type2DevSummary::asymCaps, 0},
        {"hashes", &Type2DevInfo::hashCaps, 0x37, &Type2DevSummary::hashCaps, 0x3E},
        {"device auth 0x02", &Type2DevInfo::devAuthAlg, 0x0E, &Type2DevSummary::devAuthCaps, 0x1},
        {"device auth 0x08 before 0x04", &Type2DevInfo::devAuthAlg, 0x0C, &Type2DevSummary::devAuthCaps, 0x8},
        {"device auth SM4-ECB", &Type2DevInfo::devAuthAlg, 0x401, &Type2DevSummary::devAuthCaps, 0x40000},
        {"device auth SM1-ECB", &Type2DevInfo::devAuthAlg, 0x101, &Type2DevSummary::devAuthCaps, 0x20000},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Type2DevInfo d = DevInfo(2);
        d.*c.in = c.value;
        ASSERT_EQ(0u, DevSlotSetProp(slot_, KV_T2_PROP_DEVINFO, &d, sizeof(d)));
        // A zeroed buffer stands in for the directory part of a shared block. Its flag bit 0 is
        // clear, so the summary has to be built anew for each case.
        std::vector<uint8_t> image(KV_T2_DIRECTORY_SIZE, 0);
        Type2DevSummary *s = nullptr;
        ASSERT_EQ(0u, Type2DevSummaryGet(slot_, image.data(), &s));
        EXPECT_EQ(c.expected, s->*c.out) << std::hex;
    }
    Type2DevInfo d = DevInfo(2);
    // A zero in byte230 or value232 comes out as 0xFFFFFFFF, while the 9 in byte231 is passed on
    // unchanged.
    d.pinEntryCode = 3, d.byte230 = 0, d.byte231 = 9, d.value232 = 0;
    memcpy(d.manufacturer, "MAKER", 5);
    DevSlotSetProp(slot_, KV_T2_PROP_DEVINFO, &d, sizeof(d));
    std::vector<uint8_t> image(KV_T2_DIRECTORY_SIZE, 0);
    Type2DevSummary *s = nullptr;
    ASSERT_EQ(0u, Type2DevSummaryGet(slot_, image.data(), &s));
    // The unary plus hands the macro a copy of the value instead of a reference to the field
    // inside the image, and makes a narrow field compare and print as a number.
    EXPECT_EQ(4u, +s->pinEntryCode);
    EXPECT_EQ(0xFFFFFFFFu, +s->byte230);
    EXPECT_EQ(9u, +s->byte231);
    EXPECT_EQ(0xFFFFFFFFu, +s->value232);
    EXPECT_EQ(5u, +s->manufacturerLen);
    EXPECT_EQ(12u, +s->serialTextLen);
    // Bit 0 says that the summary is filled in. Changes that make the device information out of
    // date clear it again.
    EXPECT_EQ(1u, reinterpret_cast<Type2SharedCache *>(image.data())->summaryFlags & 1);
    EXPECT_EQ(0u, Sent().size());
}

// Follows one block through its life: created, attached to while fresh, re-initialised when too
// old, and re-initialised when it belongs to another slot. The second hold keeps the block in
// being across the closes.
TEST_F(CacheTest, CreateAttachAndReinitialise)
{
    Type2DrvContext *ctx = Open();
    ASSERT_NE(nullptr, ctx->cache);
    EXPECT_EQ(KV_T2_CACHE_SIZE, +ctx->cache->size);
    EXPECT_EQ(slot_, +ctx->cache->slotId);
    // The data area begins right after the directory, in the same mapping.
    EXPECT_EQ(reinterpret_cast<uint8_t *>(ctx->cache) + KV_T2_DIRECTORY_SIZE, ctx->data);
    // The token attribute record.
    uint8_t *attr = nullptr;
    uint32_t size = sizeof(attr);
    // The property holds a pointer to the record, not the record itself, hence the size of a
    // pointer.
    ASSERT_EQ(0u, DevSlotGetProp(slot_, KV_T2_PROP_ATTR, &attr, &size));
    uint32_t w272;
    memcpy(&w272, attr + 272, 4);
    EXPECT_EQ(1u, w272);

    Type2SharedCache *shared = HoldAsOtherProcess(ctx);
    // The effective user id is part of the name, so different users get different blocks; the file
    // mode below leaves access to the owner alone.
    EXPECT_NE(std::string::npos, name_.find("_" + std::to_string(geteuid())));
    struct stat st;
    ASSERT_EQ(0, stat(CachePath(name_).c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 0777);
    OpenApp(ctx, "APP1", 7);
    // Written through the other hold as a value to follow: it has to survive both the attach and
    // the re-initialisation.
    shared->counters[0] = 5;
    CloseOurs();
    EXPECT_STREQ("", shared->apps[0].name) << "closed by its only user: forgotten";

    // Within 800 ms: attach, the records stay as they are.
    strcpy(shared->apps[3].name, "KEEP");
    shared->apps[3].appId = 9;
    shared->cnts[0].appId = 9;
    strcpy(shared->cnts[0].name, "C");
    // 700 ms is inside the 800 ms limit. The open that follows stamps the block again, so the next
    // step counts from there.
    g_now += 700;
    ctx = Open();
    EXPECT_EQ(9u, +ctx->cache->cnts[0].appId) << "attached";
    EXPECT_EQ(5u, +ctx->counters[0]);
    CloseOurs();

    // One second after the last access: re-initialised, counters and
    // application names kept, the applications stale, containers gone.
    g_now += 1000;
    ctx = Open();
    EXPECT_STREQ("KEEP", shared->apps[3].name);
    // A stale record keeps its name but must be loaded again before its id is used. Container
    // records have no such state and are emptied.
    EXPECT_EQ(KV_T2_APP_STALE, +shared->apps[3].state);
    EXPECT_EQ(5u, +shared->counters[0]);
    EXPECT_STREQ("", shared->cnts[0].name);
    CloseOurs();

    // Another slot: re-initialised with the new slot id even when fresh.
    strcpy(shared->cnts[0].name, "C");
    shared->slotId = slot_ + 1;
    // After 10 ms the block would be attached to if the slot matched, so the lost container name
    // can only come from the changed slot id.
    g_now += 10;
    ctx = Open();
    EXPECT_EQ(slot_, +shared->slotId);
    EXPECT_STREQ("", shared->cnts[0].name);
}

TEST_F(CacheTest, ADamagedCacheIsReinitialisedNeverFollowed)
{
    struct Case {
        const char *what;
        // A plain function pointer is enough, since none of the lambdas captures anything.
        void (*damage)(Type2SharedCache *c);
    } cases[] = {
        {"wrong data-area offset", [](Type2SharedCache *c) { c->dataOffset = 100; }},
        {"stored object length 200,000", [](Type2SharedCache *c) { c->objectsLen = 200000; }},
        {"unterminated container name",
         [](Type2SharedCache *c) { memset(c->cnts[1].name, 'x', sizeof(c->cnts[1].name)); }},
        {"unterminated application name",
         [](Type2SharedCache *c) { memset(c->apps[2].name, 'x', sizeof(c->apps[2].name)); }},
        {"eleven fingerprints",
         [](Type2SharedCache *c) { strcpy(c->fps[0].name, "A"), c->fps[0].count = 11; }},
        {"RSA key of 300 bytes",
         [](Type2SharedCache *c) {
             // held marks the signing key as present. The three words then overwrite the start of
             // the stored key: the algorithm, the length of 300, and a 4.
             c->cnts[2].sign.held = 1;
             uint32_t w[3] = {KV_ASYM_ALG_RSA, 300, 4};
             memcpy(c->cnts[2].sign.pub, w, 12);
         }},
        {"size word", [](Type2SharedCache *c) { c->size = 0x1000; }},
        {"token type", [](Type2SharedCache *c) { c->tokenType = 1; }},
    };
    Type2DrvContext *ctx = Open();
    Type2SharedCache *shared = HoldAsOtherProcess(ctx);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        CloseOurs();
        // The marker tells the two outcomes apart: an attach would keep it, a re-initialisation
        // wipes it. No case damages container record 0, so the marker can be read back either way.
        strcpy(shared->cnts[0].name, "MARK");
        c.damage(shared);
        g_now += 10; // fresh: a sound cache would be attached to
        ctx = Open();
        ASSERT_NE(nullptr, ctx->cache);
        EXPECT_STREQ("", shared->cnts[0].name) << "re-initialised";
        // The block must be valid again after each round, which also gives the next case a sound
        // block to damage.
        EXPECT_TRUE(Type2CacheValid(shared));
        EXPECT_EQ(KV_T2_DIRECTORY_SIZE, +shared->dataOffset);
    }
}

TEST_F(CacheTest, ApplicationHandlesAndReferenceCounts)
{
    // The application named by the profile gets handle 0; the other one opened below gets 1.
    profile_->u4FixedAppMode = 1;
    strcpy(profile_->szAppName, "DEFAULT");
    Type2DrvContext *ctx = Open();
    Type2AppEntry *e = nullptr;
    Type2AppRecord *def = OpenApp(ctx, "DEFAULT", 0x11, &e);
    EXPECT_EQ(0u, +e->handle);
    Type2AppRecord *other = OpenApp(ctx, "OTHER", 0x12, &e);
    EXPECT_EQ(1u, +e->handle);
    ASSERT_NE(nullptr, def);
    EXPECT_EQ(0x11u, +def->appId);
    // Two counts are kept. references counts the processes using the shared record and openCount
    // the opens within this process, so opening OTHER again raises openCount to 2 and leaves
    // references at 1.
    EXPECT_EQ(1u, +def->references);

    // Opened twice, closed once: still open; the second close tells the card.
    Clear();
    Type2AppRecord *again = nullptr;
    ASSERT_EQ(0u, Type2AppOpenByName(ctx, "OTHER", &e, &again));
    EXPECT_EQ(other, again);
    EXPECT_EQ(2u, +e->openCount);
    EXPECT_EQ(1u, +other->references);
    EXPECT_EQ(0u, Sent().size()) << "a fresh record answers";
    EXPECT_EQ(0u, Type2AppClose(ctx, 1, 0, 0));
    EXPECT_EQ(0u, Sent().size());
    EXPECT_STREQ("OTHER", ctx->apps[1].name);
    // This takes openCount from 1 to 0 and with it the last reference, so the card gets the close
    // command with id 00 12 at its end, and both the entry and the record are emptied.
    EXPECT_EQ(0u, Type2AppClose(ctx, 1, 0, 0));
    ASSERT_EQ(1u, Sent().size());
    EXPECT_EQ(Hex(H("80 28 00 00 00 00 02 00 12")), Hex(Sent()[0]));
    EXPECT_STREQ("", ctx->apps[1].name);
    EXPECT_STREQ("", other->name);

    // A record another process also uses is not closed on the card.
    Clear();
    // Raised by hand to play a second process. The close then lowers the count to 1 and keeps the
    // application open on the card.
    def->references = 2;
    EXPECT_EQ(0u, Type2AppClose(ctx, 0, 0, 0));
    EXPECT_EQ(0u, Sent().size());
    EXPECT_EQ(1u, +def->references);

    Type2AppRecord *r = nullptr;
    EXPECT_EQ(KV_T2_ERR_BAD_HANDLE, Type2AppGet(ctx, 256, 1, &e, &r));
    // 255 is accepted without an open and gives a record whose id is 0xFFFF. 5 is in range too,
    // but nothing is open there.
    ASSERT_EQ(0u, Type2AppGet(ctx, 255, 1, &e, &r));
    EXPECT_EQ(0xFFFFu, +r->appId);
    EXPECT_EQ(KV_T2_ERR_NOT_OPEN, Type2AppGet(ctx, 5, 1, &e, &r));

    // A stale record is reloaded on use without counting its entry twice.
    OpenApp(ctx, "THIRD", 0x13, &e);
    uint32_t h = e->handle;
    Type2AppRecord *third = nullptr;
    ASSERT_EQ(0u, Type2AppGet(ctx, h, 0, &e, &third));
    third->state = KV_T2_APP_STALE;
    Clear();
    Script({{H("00 00 00 01 02 03 00 04 00 23"), 0x9000}});
    // The stale state makes this call send one command and take the new id from the answer, 0x23
    // in place of 0x13. The reference count stays 1 because this process was already counted.
    ASSERT_EQ(0u, Type2AppGet(ctx, h, 1, &e, &third));
    EXPECT_EQ(1u, Sent().size());
    EXPECT_EQ(0x23u, +third->appId);
    EXPECT_EQ(0u, +third->state);
    EXPECT_EQ(1u, +third->references);
}

TEST_F(CacheTest, ContainersLoadOnceAndReconcileWithTheCard)
{
    Type2DrvContext *ctx = Open();
    Type2AppEntry *app = nullptr;
    Type2AppRecord *rec = OpenApp(ctx, "APP", 0x21, &app);
    Clear();
    // The two answer bytes are the container's id, 5. The handle is separate from it: the base
    // with the number of the first free name entry, 0.
    Script({{H("00 05"), 0x9000}});
    Type2CntName *n = nullptr;
    Type2CntRecord *c = nullptr;
    ASSERT_EQ(0u, Type2CntOpen(ctx, app, "C1", &n, &c));
    EXPECT_EQ(KV_T2_CNT_HANDLE_BASE | 0u, +n->handle);
    EXPECT_EQ(5u, +c->cntId);
    // The first lookup with loading reads information, lengths, the signing key and its certificate.
    Bytes sm2Pub = Cat(Cat(H("00 00 01 00"), Fill(32, 0x11)), Fill(32, 0x22));
    Bytes info = Cat(H("00 00 00 01 00 00 00 00 00 01 00"), Fill(8, 0));
    // The last two words, 0x40 and 3, end up in objLen[2] and objLen[0] of the signing half, so
    // their order is not that of the array.
    Bytes lens = Cat(Fill(20, 0), H("00 00 00 40 00 00 00 03"));
    Bytes cert = Fill(300, 0x30);
    Type2CntRecord *loaded = nullptr;
    // A load that fails gives the code of what failed, and leaves nothing half loaded.
    struct Failure {
        const char *what;
        std::initializer_list<fake::Answer> answers;
        KvResult expected;
    } failures[] = {
        {"information of the wrong shape", {{H("00 00"), 0x9000}}, KV_T2_ERR_ANSWER},
        {"information refused", {{{}, 0x6A88}}, 0xE0616A88u},
        {"signing key of the wrong shape",
         {{info, 0x9000}, {lens, 0x9000}, {H("00 00 01"), 0x9000}},
         KV_T2_ERR_ANSWER},
    };
    for (const Failure &f : failures) {
        Clear();
        Script(f.answers);
        // A refusal by the card keeps its status in the low half of the code: 6A88 becomes
        // 0xE0616A88. An answer of the wrong shape gives KV_T2_ERR_ANSWER, even when earlier
        // answers of the same load were good.
        EXPECT_EQ(f.expected, Type2CntGet(ctx, rec, n->handle, &loaded)) << f.what;
        // With no flag set, the next lookup starts over from the information, which is why the
        // good run below scripts all four answers again.
        EXPECT_EQ(0u, +c->loadFlags) << f.what;
    }
    Clear();
    // The answers must come in the order the load asks for them. The certificate has its length in
    // front, 00 00 01 2C = 300.
    Script({{info, 0x9000}, {lens, 0x9000}, {sm2Pub, 0x9000}, {Cat(H("00 00 01 2C"), cert), 0x9000}});
    ASSERT_EQ(0u, Type2CntGet(ctx, rec, n->handle, &loaded));
    EXPECT_EQ(4u, Sent().size());
    EXPECT_EQ(KV_T2_CNT_LOADED | KV_T2_CNT_SIGN_KEY | KV_T2_CNT_SIGN_CERT, +loaded->loadFlags);
    EXPECT_EQ(300u, +loaded->sign.certLen);
    EXPECT_EQ(3u, +loaded->sign.objLen[0]);
    EXPECT_EQ(0x40u, +loaded->sign.objLen[2]);
    Clear();
    ASSERT_EQ(0u, Type2CntGet(ctx, rec, n->handle, &loaded));
    EXPECT_EQ(0u, Sent().size()) << "loaded once";
    BlkAsymKeyTag key;
    // Half 2 is the signing key and is there, half 1 has no key in this container, and 3 is not a
    // half at all. The good read also adds an item to sm2Ctx, which the reconcile below has to
    // remove.
    ASSERT_EQ(0u, Type2CntReadPubKey(ctx, 1, n->handle, loaded, 2, &key));
    EXPECT_EQ(KV_ASYM_ALG_SM2, key.algorithm);
    EXPECT_EQ(1u, +ctx->sm2Ctx->u4Count);
    EXPECT_EQ(KV_T2_ERR_NO_KEY, Type2CntReadPubKey(ctx, 1, +n->handle, loaded, 1, &key));
    EXPECT_EQ(KV_T2_ERR_ARG, Type2CntReadPubKey(ctx, 1, +n->handle, loaded, 3, &key));
    uint8_t out[512];
    uint32_t len = sizeof(out);
    ASSERT_EQ(0u, Type2ObjReadCert(ctx, 0x21, 5, 2, out, &len));
    EXPECT_EQ(cert, Bytes(out, out + len));
    // Puts an attribute item beside the certificate, so the reconcile has two kinds of item to
    // drop.
    Type2ObjStoreAttr(ctx, 0x21, 5, 2, 1, out, 10);

    // A list without C1: its record, name entry, certificate and key-object items go.
    const char list[] = "C2\0";
    ASSERT_EQ(0u, Type2CntReconcile(ctx, app->handle, rec, list, sizeof(list)));
    EXPECT_STREQ("", c->name);
    EXPECT_STREQ("", n->cntName);
    len = sizeof(out);
    EXPECT_EQ(KV_T2_ERR_NOT_OPEN, Type2ObjReadCert(ctx, 0x21, 5, 2, out, &len));
    EXPECT_EQ(KV_T2_ERR_NOT_OPEN, Type2ObjReadAttr(ctx, 0x21, 5, 2, 1, out, &len));
    EXPECT_EQ(0u, +ctx->cache->objectsLen) << "the last item took its application node";
    EXPECT_EQ(0u, +ctx->sm2Ctx->u4Count);
    // C1 had number 0, so its handle was the bare base; after the reconcile that handle no longer
    // leads anywhere.
    EXPECT_EQ(KV_T2_ERR_NOT_OPEN, Type2CntGet(ctx, rec, KV_T2_CNT_HANDLE_BASE, &loaded));
}

TEST_F(CacheTest, ObjectCacheKeepsItsBoundAndRefusesDamage)
{
    Type2DrvContext *ctx = Open();
    std::vector<uint8_t> cert(60000, 0x41);
    // Two certificates of 60,000 bytes fit. Another 20,000 would bring the total to 140,000, which
    // is over the bound.
    ASSERT_EQ(0u, Type2ObjStoreCert(ctx, 1, 1, 2, cert.data(), 60000));
    ASSERT_EQ(0u, Type2ObjStoreCert(ctx, 1, 2, 2, cert.data(), 60000));
    uint32_t before = ctx->cache->objectsLen;
    // A copy of the bytes in use, since an unchanged length alone would not show that a refused
    // store left the items as they were.
    std::vector<uint8_t> snapshot(ctx->cache->objects, ctx->cache->objects + before);
    EXPECT_EQ(0u, Type2ObjStoreCert(ctx, 2, 1, 1, cert.data(), 20000)) << "too big: silently not stored";
    EXPECT_EQ(before, +ctx->cache->objectsLen);
    EXPECT_EQ(snapshot, std::vector<uint8_t>(ctx->cache->objects, ctx->cache->objects + before));
    // Replacing keeps one item.
    ASSERT_EQ(0u, Type2ObjStoreCert(ctx, 1, 2, 2, cert.data(), 100));
    uint32_t len = 0;
    EXPECT_EQ(0u, Type2ObjReadCert(ctx, 1, 2, 2, nullptr, &len)) << "a size query";
    EXPECT_EQ(100u, len);
    len = 100;
    std::vector<uint8_t> out(100);
    ASSERT_EQ(0u, Type2ObjReadCert(ctx, 1, 2, 2, out.data(), &len));
    EXPECT_EQ(100u, len);
    EXPECT_EQ(KV_T2_ERR_ARG, Type2ObjReadCert(ctx, 1, 2, 2, out.data(), nullptr));
    // Bytes that do not parse empty the cache instead of being followed.
    uint32_t bad[2] = {0x80000001u, 0x7FFFFFFFu};
    memcpy(ctx->cache->objects, bad, 8);
    len = 100;
    // The caller gets the same code as for an item that was never stored, and the length goes to
    // 0, so the cache can be filled again.
    EXPECT_EQ(KV_T2_ERR_NOT_OPEN, Type2ObjReadCert(ctx, 1, 2, 2, out.data(), &len));
    EXPECT_EQ(0u, +ctx->cache->objectsLen);
}

// The container list of an application is kept with the content counter it
// was read under: asked again only after a content change (another
// process's or this one's), a re-opened token or kept bytes that are not an
// answer the card could give.
TEST_F(CacheTest, NameListsAreKeptWhileTheContentCounterHolds)
{
    Type2DrvContext *ctx = Open();
    OpenApp(ctx, "APP", 0x31);
    Type2SharedCache *other = HoldAsOtherProcess(ctx);
    Type2DevInfo *info = nullptr;
    ASSERT_EQ(0u, Type2GetDevInfo(slot_, &info));
    const Type2DevInfo device = *info; // content changes drop it
    // The length is given because the names contain NULs: 3 bytes for C0, 3 for C1 and the closing
    // NUL make 7.
    const std::string names = std::string("C0\0C1\0\0", 7);
    auto list = [&] {
        char out[32];
        uint32_t len = sizeof(out);
        EXPECT_EQ(0u, Type2EnumNames(ctx, 0x31, KV_T2_LIST_CONTAINERS, out, &len));
        return std::string(out, len);
    };
    // The first kept record: its length word and its last answer byte.
    const uint32_t lengthAt = 16, answerAt = 20;
    struct Case {
        const char *what;
        std::function<void()> change;
        // How many commands the second listing may send: 0 when the kept list is used, 1 when the
        // card is asked again.
        size_t commands;
    } cases[] = {
        {"nothing changed", [] {}, 0},
        {"a PIN change", [&] { Type2PublishChange(ctx, KV_T2_CHANGE_PIN); }, 0},
        {"another process's content change",
         [&] {
             // Raises the content counter and the total, as Type2PublishChange does for a change
             // of content.
             other->counters[0]++;
             other->counters[5]++;
         },
         1},
        {"this process's own content change", [&] { Type2PublishChange(ctx, KV_T2_CHANGE_CONTENT); }, 1},
        {"a length past the room", [&] { memset(other->nameLists + lengthAt, 0x7F, 4); }, 1},
        {"an answer without its closing NUL", [&] { other->nameLists[answerAt + names.size() - 1] = 'x'; },
         1},
        {"lists dropped", [&] { Type2DropNameLists(other); }, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Clear();
        // Two answers are ready, as the first listing may need one of its own. Only what is sent
        // after it is counted, so each case measures its change alone.
        Script({{Bytes(names.begin(), names.end()), 0x9000}, {Bytes(names.begin(), names.end()), 0x9000}});
        EXPECT_EQ(names, list());
        size_t kept = Sent().size();
        c.change();
        EXPECT_EQ(names, list());
        EXPECT_EQ(c.commands, Sent().size() - kept);
    }
    // Another application's list is kept beside the first.
    OpenApp(ctx, "TWO", 0x32);
    Clear();
    Script({{H("44 00 00"), 0x9000}});
    char out[8];
    uint32_t len = sizeof(out);
    ASSERT_EQ(0u, Type2EnumNames(ctx, 0x32, KV_T2_LIST_CONTAINERS, out, &len));
    // Still answered from the kept record, so the one command counted below is the one for
    // application 0x32.
    EXPECT_EQ(names, list());
    EXPECT_EQ(1u, Sent().size());
    // A token opened again, here attached to the other process's fresh
    // block, starts without lists.
    CloseOurs();
    // The content changes above dropped the device information, so the saved copy is put back
    // before the token is opened again.
    ASSERT_EQ(0u, DevSlotSetProp(slot_, KV_T2_PROP_DEVINFO, &device, sizeof(device)));
    ctx = Open();
    OpenApp(ctx, "APP", 0x31);
    Clear();
    Script({{Bytes(names.begin(), names.end()), 0x9000}});
    EXPECT_EQ(names, list());
    EXPECT_EQ(1u, Sent().size());
}

TEST_F(CacheTest, FileListsPinAndFingerprintInformation)
{
    Type2DrvContext *ctx = Open();
    Type2AppEntry *app = nullptr;
    Type2AppRecord *rec = OpenApp(ctx, "APP", 0x31, &app);
    const std::string files = std::string("KVOBJ01\0plain\0KVOBJ02\0KVO\0\0", 28);
    // With objects set to 1 the KVOBJ names pass, with 0 all the others. "KVO" has only part of
    // the prefix and so belongs to the plain files.
    struct {
        uint32_t objects;
        std::string expected;
    } lists[] = {{1, std::string("KVOBJ01\0KVOBJ02\0\0", 17)}, {0, std::string("plain\0KVO\0\0", 11)}};
    // One answer serves both filters: the second listing is the kept one.
    Clear();
    Script({{Bytes(files.begin(), files.end()), 0x9000}});
    for (const auto &l : lists) {
        char out[64];
        uint32_t len = sizeof(out);
        ASSERT_EQ(0u, Type2FileList(ctx, rec, l.objects, out, &len));
        EXPECT_EQ(l.expected, std::string(out, len));
    }
    EXPECT_EQ(1u, Sent().size());
    // After each change the card is asked again; its no-content answer is kept too.
    Type2PublishChange(ctx, KV_T2_CHANGE_CONTENT);
    Clear();
    Script({{{}, 0x6A94}});
    char out[8];
    uint32_t len = sizeof(out);
    for (int pass = 0; pass < 2; ++pass) {
        // The call writes 0 into len, so the room has to be set again for each pass.
        len = sizeof(out);
        EXPECT_EQ(0u, Type2FileList(ctx, rec, 1, out, &len));
        EXPECT_EQ(0u, len);
    }
    EXPECT_EQ(1u, Sent().size());
    Type2PublishChange(ctx, KV_T2_CHANGE_CONTENT);
    Script({{Bytes(files.begin(), files.end()), 0x9000}});
    // The filtered list needs 17 bytes and has room for 8.
    len = 8;
    EXPECT_EQ(KV_ERR_BUFFER_TOO_SMALL, Type2FileList(ctx, rec, 1, out, &len));

    // File handles: the card is asked once per name.
    Clear();
    Script({{H("00 00 01 00 00 00 00 FF 00 00 00 11"), 0x9000}});
    uint32_t h1 = 0, h2 = 0;
    ASSERT_EQ(0u, Type2FileHandleFor(ctx, app, rec, "F", &h1));
    ASSERT_EQ(0u, Type2FileHandleFor(ctx, app, rec, "F", &h2));
    EXPECT_EQ(h1, h2);
    EXPECT_EQ(1u, Sent().size());
    // The upper part of a file handle carries the application handle shifted up by 20 bits, so
    // handle 1 would give 0x00100000. The low 16 bits are masked off here.
    EXPECT_EQ((app->handle << 20) & 0x0FF00000u, h1 & 0xFFFF0000u);
    Type2FileHandle attr;
    ASSERT_EQ(0u, Type2FileAttr(ctx, h1, &attr));
    EXPECT_EQ(0x100u, +attr.size);
    ASSERT_EQ(0u, Type2FileDelete(ctx, rec, h1));
    EXPECT_EQ(KV_ERR_NOT_FOUND, Type2FileAttr(ctx, h1, &attr));

    // User PIN information is read once; the SO PIN's every time.
    Clear();
    // One answer is for the user PIN and two are for the SO PIN, which makes the three commands
    // counted below. The second byte is the number of tries left, 9 for the user PIN.
    Script({{H("0A 09 01"), 0x9000}, {H("0F 0F 00"), 0x9000}, {H("0F 0F 00"), 0x9000}});
    Type2PinInfo pin;
    ASSERT_EQ(0u, Type2PinInfoGet(ctx, rec, 1, &pin));
    ASSERT_EQ(0u, Type2PinInfoGet(ctx, rec, 1, &pin));
    EXPECT_EQ(9u, pin.remaining);
    ASSERT_EQ(0u, Type2PinInfoGet(ctx, rec, 2, &pin));
    ASSERT_EQ(0u, Type2PinInfoGet(ctx, rec, 2, &pin));
    EXPECT_EQ(3u, Sent().size());
    // A PIN change drops the cached values and raises the counters.
    uint32_t total = ctx->cache->counters[5];
    ASSERT_EQ(0u, Type2PublishPinChange(ctx, rec));
    EXPECT_EQ(0u, +rec->state & KV_T2_APP_PIN_INFO);
    // One call to Type2PublishPinChange raises both the PIN counter and the total by two. The PIN
    // counter started at 0, since the changes published earlier in this test were of content.
    EXPECT_EQ(total + 2, +ctx->cache->counters[5]);
    EXPECT_EQ(2u, +ctx->cache->counters[2]);

    // The who-1 list is read from the card once, the who-0 list every time.
    Bytes group = Cat(H("12 01 03"), Fill(16, 0x41));
    Clear();
    Script({{group, 0x9000}, {group, 0x9000}, {group, 0x9000}});
    Type2FpRecord fp;
    ASSERT_EQ(0u, Type2FpListGet(ctx, rec, 1, &fp));
    ASSERT_EQ(0u, Type2FpListGet(ctx, rec, 1, &fp));
    EXPECT_EQ(1u, +fp.count);
    EXPECT_EQ(3u, +fp.entries[0].id);
    EXPECT_EQ(1u, Sent().size());
    ASSERT_EQ(0u, Type2FpListGet(ctx, rec, 0, &fp));
    ASSERT_EQ(0u, Type2FpListGet(ctx, rec, 0, &fp));
    EXPECT_EQ(3u, Sent().size());
    // Forgetting goes by the application's name, and the next who-1 list has to come from the card
    // again.
    Type2FpForget(ctx, "APP");
    Clear();
    Script({{group, 0x9000}});
    ASSERT_EQ(0u, Type2FpListGet(ctx, rec, 1, &fp));
    EXPECT_EQ(1u, Sent().size());
}

} // namespace

namespace {

TEST_F(CacheTest, ChangesArePublishedAndTheReleaseClosesEveryApplication)
{
    Type2DrvContext *ctx = Open();
    ctx->cache->summaryFlags |= 1;
    struct {
        uint32_t flags;
        uint32_t counter; // index of the counter raised
        // True for the changes that make the device information out of date. They remove the
        // stored property and clear the summary's flag; the other changes leave both alone.
        bool dropsInfo;
    } cases[] = {{0x10, 0, true}, {0x08, 1, true}, {0x20, 2, false}, {0x200, 3, false}, {0x400, 4, false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.flags);
        Type2DevInfo *info = nullptr;
        ASSERT_EQ(0u, Type2GetDevInfo(slot_, &info)); // cached from the set-up, no command
        // Copied by value, because a change may drop the stored information. It is put back at the
        // end of the round, so the next round finds it without a command.
        Type2DevInfo keep = *info;
        ctx->cache->summaryFlags |= 1;
        // Both counters are compared with their values from before the change, since the total
        // goes on rising from case to case.
        uint32_t before = ctx->cache->counters[c.counter], total = ctx->cache->counters[5];
        ASSERT_EQ(0u, Type2PublishChange(ctx, c.flags));
        EXPECT_EQ(before + 1, +ctx->cache->counters[c.counter]);
        EXPECT_EQ(total + 1, +ctx->cache->counters[5]);
        EXPECT_EQ(c.dropsInfo ? 0u : 1u, ctx->cache->summaryFlags & 1);
        uint8_t *p = nullptr;
        uint32_t size = sizeof(p);
        EXPECT_EQ(c.dropsInfo, DevSlotGetProp(slot_, KV_T2_PROP_DEVINFO, &p, &size) != 0);
        DevSlotSetProp(slot_, KV_T2_PROP_DEVINFO, &keep, sizeof(keep));
    }

    // The release closes what is open (the card is told), then zeroes the context.
    OpenApp(ctx, "A1", 0x41);
    OpenApp(ctx, "A2", 0x42);
    Clear();
    // Both applications are closed in the order they were opened, 0x41 before 0x42, without a
    // Type2AppClose from the caller.
    ASSERT_EQ(0u, Type2CtxRelease(ctx, 0));
    ASSERT_EQ(2u, Sent().size());
    EXPECT_EQ(Hex(H("80 28 00 00 00 00 02 00 41")), Hex(Sent()[0]));
    EXPECT_EQ(Hex(H("80 28 00 00 00 00 02 00 42")), Hex(Sent()[1]));
    // The null mem is also what tells TearDown that this context has already been released.
    EXPECT_EQ(nullptr, ctx->mem);
    EXPECT_EQ(nullptr, ctx->files);
    EXPECT_EQ(KV_T2_ERR_ARG, Type2CtxRelease(nullptr, 0));
}

} // namespace
