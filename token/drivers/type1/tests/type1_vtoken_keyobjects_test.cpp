// The stored object of a container key (the PKCS#11 attributes of its public
// key) written, made and deleted through the Slot API as the provider does,
// cut at every card command: the answer lost in this process, or the writer
// killed while it waits for it. This process, a program started afresh that
// reads the card and a program with IPC and shared memory of its own find the
// old object or the new one whole, and the next change gives the room back.
#include "type1_vtoken_programs.h"

#include <sys/mman.h>

#include <map>
#include <memory>

namespace {

using vt::Bytes;

// The public-key object of the exchange key of container 1.
constexpr uint32_t kKey = 0x5100;

Bytes Pattern(uint8_t seed, size_t n)
{
    Bytes b(n);
    for (size_t i = 0; i < n; ++i)
        b[i] = uint8_t(seed * 37 + i * 11 + (i >> 3) * 5);
    return b;
}

uint32_t App(uint32_t slot) { return SlotMakeAppHandle(slot, 0); }

std::string Failed(KvResult rc)
{
    char text[32];
    snprintf(text, sizeof(text), "failed %08X", rc);
    return text;
}

// What a program finds: each listed key object of the public area with its
// content, then the free space.
std::string Survey(uint32_t slot)
{
    uint32_t ids[64], n = 64;
    KvResult rc = SlotObjectList(App(slot), 0, ids, &n);
    if (rc != KV_OK)
        return Failed(rc);
    std::string text;
    for (uint32_t i = 0; i < n; ++i) {
        if (ids[i] < 0x5000 || ids[i] > 0x7FFF)
            continue;
        Bytes content(4096);
        uint32_t len = uint32_t(content.size());
        rc = SlotObjectRead(App(slot), ids[i], content.data(), &len);
        content.resize(rc == KV_OK ? len : 0);
        char id[8];
        snprintf(id, sizeof(id), "%04X=", ids[i]);
        text += id + (rc == KV_OK ? vt::ToHex(content) : Failed(rc)) + "\n";
    }
    BlkTokenInfoTag t;
    memset(&t, 0, sizeof(t));
    t.u4Size = sizeof(t);
    if ((rc = SlotGetTokenInfo(slot, &t)) != KV_OK)
        return text + Failed(rc);
    return text + "free=" + std::to_string(t.u4FreeSpace) + "\n";
}

// The survey's lines of key objects, without the free space.
std::string Objects(const std::string &survey) { return survey.substr(0, survey.find("free=")); }

// The key objects a program with IPC of its own, started afresh, finds.
std::string FreshLook()
{
    const uint32_t slot = t1slot::StartedSlot();
    const std::string text = slot ? Objects(Survey(slot)) : "no start";
    while (SlotLibRefCount())
        SlotLibFinal();
    t1slot::ForgetOwnIpc();
    return text;
}
std::string FreeOf(const std::string &survey)
{
    const size_t at = survey.find("free=");
    return at == std::string::npos ? survey : survey.substr(at);
}

std::string Line(const Bytes &content)
{
    char id[8];
    snprintf(id, sizeof(id), "%04X=", kKey);
    return id + vt::ToHex(content) + "\n";
}

const Bytes kOldContent = Pattern(1, 300), kNewContent = Pattern(2, 700);

// The provider's writes of the stored object today: delete, create, write.
KvResult DeleteCreateWrite(uint32_t slot, const Bytes &content)
{
    SlotObjectDelete(App(slot), kKey);
    uint32_t id = kKey;
    KvResult rc = SlotObjectCreate(App(slot), 2, uint32_t(content.size()), &id);
    return rc == KV_OK ? SlotObjectWrite(App(slot), kKey, content.data(), uint32_t(content.size())) : rc;
}

enum State { kAbsent, kOlder, kNewer, kNeither };

// A change of the stored object and the states it goes between; whole: a
// cut leaves one of them.
struct KeyChange {
    const char *name;
    State before, after;
    KvResult (*change)(uint32_t slot);
    bool whole;
};

// A rewrite (old content 300 bytes, new 700: more blocks and card commands)
// in one write marked as a change a cut leaves whole, and as today's
// provider makes it; a first creation in one marked write, and as create,
// then write; a delete.
const KeyChange kChanges[] = {
    {"RewriteInOneMarkedWrite", kOlder, kNewer,
     [](uint32_t s) {
         const SlotWholeChange change(1);
         return SlotObjectWrite(App(s), kKey, kNewContent.data(), uint32_t(kNewContent.size()));
     },
     true},
    {"RewriteAsDeleteCreateAndWrite", kOlder, kNewer,
     [](uint32_t s) { return DeleteCreateWrite(s, kNewContent); }, false},
    {"FirstCreationInOneMarkedWrite", kAbsent, kNewer,
     [](uint32_t s) {
         const SlotWholeChange change(1);
         return SlotObjectWrite(App(s), kKey, kNewContent.data(), uint32_t(kNewContent.size()));
     },
     true},
    {"FirstCreationAsCreateThenWrite", kAbsent, kNewer,
     [](uint32_t s) {
         uint32_t id = kKey;
         KvResult rc = SlotObjectCreate(App(s), 2, uint32_t(kNewContent.size()), &id);
         return rc == KV_OK ? SlotObjectWrite(App(s), kKey, kNewContent.data(), uint32_t(kNewContent.size()))
                            : rc;
     },
     true},
    {"Delete", kOlder, kAbsent, [](uint32_t s) { return SlotObjectDelete(App(s), kKey); }, true},
};

// A change of the public area that takes back what a cut left there.
KvResult NextChange(uint32_t slot)
{
    uint32_t id = 0;
    KvResult rc = SlotFileCreateViaNameEx(App(slot), "next", 64, 0xFF, 0xFF, &id);
    return rc == KV_OK ? SlotFileDelete(App(slot), id) : rc;
}

// What a fresh program finds, then once it made the next change, the free
// space.
std::string SurveyThenNextChange(uint32_t slot)
{
    const std::string found = Objects(Survey(slot));
    const KvResult rc = NextChange(slot);
    return found + (rc == KV_OK ? FreeOf(Survey(slot)) : "next change " + Failed(rc));
}

class Type1KeyObjectsTest : public t1slot::SlotProgramsTest {
protected:
    // The stamps' clock, in memory this process shares with its step
    // children: it stands still, and moved on by a second it makes the
    // shared image stale to all of them, so the next mount reads the card.
    void SetUpTest() override
    {
        void *page =
            mmap(nullptr, sizeof(uint64_t), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        ASSERT_NE(MAP_FAILED, page);
        sharedNow_ = static_cast<uint64_t *>(page);
        *sharedNow_ = 80000;
        DrvStampSetClock([] { return *sharedNow_; });
    }
    void TearDownTest() override
    {
        DrvStampSetClock(nullptr);
        munmap(sharedNow_, sizeof(uint64_t));
    }
    static void MakeSharedImageStale() { *sharedNow_ += 1000; }

    // The state made as today's provider makes it, once the next change has
    // taken back what came before.
    static void Make(uint32_t slot, State state)
    {
        SlotObjectDelete(App(slot), kKey);
        if (state != kAbsent)
            EXPECT_EQ(KV_OK, DeleteCreateWrite(slot, state == kOlder ? kOldContent : kNewContent));
        EXPECT_EQ(KV_OK, NextChange(slot));
    }

    static inline uint64_t *sharedNow_ = nullptr;
};

// Each change cut at every card command (a writer killed only at its
// writes: at a read it leaves what its lost answer leaves). A whole change
// leaves every reader (this process, a fresh program reading the card, a
// program with IPC of its own) the object as it was before or as the change
// leaves it, never half made, and once the next change is made the free
// space is the one of that object (once its maker, still living, gave up
// an object it made and could not write). Today's rewrite leaves the object gone
// at some cut, and sends more card commands than the marked write. The
// rows share one token and its set-up.
TEST_F(Type1KeyObjectsTest, CutAtAnyCommandLeavesTheOldOrTheNewObject)
{
    // A program with its own IPC, started afresh for each look.
    kvtest::StepChild own({FreshLook}, true, true);
    ASSERT_TRUE(own.Started());
    // A program sharing this one's IPC, started afresh for each look, with
    // the shared image stale: it mounts the volume from the card.
    kvtest::StepChild fresh({[] {
                                const uint32_t slot = t1slot::StartedSlot();
                                std::string text = "no start";
                                if (slot && SlotVerifyPin(slot, 1, "12345678", 8) == KV_OK)
                                    text = SurveyThenNextChange(slot);
                                while (SlotLibRefCount())
                                    SlotLibFinal();
                                return text;
                            }},
                            false);
    ASSERT_TRUE(fresh.Started());
    const uint32_t slot = StartLoggedIn();
    ASSERT_NE(0u, slot);
    uint32_t cnt = 0, pub = 0;
    ASSERT_EQ(KV_OK, SlotCntCreate(slot, "keys", &cnt));
    ASSERT_EQ(KV_OK, SlotObjectGetKeyPairId(cnt, 1, &pub, nullptr, nullptr));
    ASSERT_EQ(kKey, pub);
    std::map<State, std::string> found;
    for (State state : {kAbsent, kOlder, kNewer}) {
        Make(slot, state);
        found[state] = Survey(slot);
    }
    ASSERT_EQ("", Objects(found[kAbsent]));
    ASSERT_EQ(Line(kOldContent), Objects(found[kOlder]));
    ASSERT_EQ(Line(kNewContent), Objects(found[kNewer]));

    // A dry run lists the card commands of today's rewrite.
    Make(slot, kOlder);
    ClearTrace();
    ASSERT_EQ(KV_OK, DeleteCreateWrite(slot, kNewContent));
    const size_t todays = Trace("commands").size();

    for (const KeyChange &row : kChanges) {
        SCOPED_TRACE(row.name);
        Make(slot, row.before);
        ClearTrace();
        ASSERT_EQ(KV_OK, row.change(slot));
        const std::vector<t1slot::Sending> sendings = t1slot::Sendings(Trace("commands"));
        ASSERT_EQ(Objects(found[row.after]), Objects(Survey(slot)));
        if (row.after == kNewer && row.whole)
            EXPECT_GT(todays, sendings.size());

        size_t lost = 0;
        for (size_t i = 0; i < sendings.size(); ++i) {
            const t1slot::Sending &at = sendings[i];
            // The card holds the same after either cut at a command, so the
            // program with IPC of its own (it reads only the card) looks once.
            std::string theirs;
            for (const bool killed : {false, true}) {
                if (killed && (at.head != "80D6" || !row.whole))
                    continue;
                SCOPED_TRACE(std::string(killed ? "killed at " : "answer lost at ") + at.head + " #" +
                             std::to_string(at.number) + " (command " + std::to_string(i) + ")");
                Make(slot, row.before);
                if (killed)
                    KilledAt(at.head, at.number, [&](uint32_t s) { row.change(s); });
                else
                    AnswerLostAt(at.head, at.number, [&] { row.change(slot); });
                // The program with IPC of its own looks before the fresh one
                // makes the next change.
                const std::string here = Objects(Survey(slot));
                if (!killed)
                    theirs = own.Run(0);
                MakeSharedImageStale();
                std::string card = fresh.Run(0);
                EXPECT_EQ(here, Objects(card)) << "a fresh program reading the card";
                EXPECT_EQ(here, theirs) << "a program with IPC of its own";
                const State left = here == Objects(found[row.before])  ? row.before
                                   : here == Objects(found[row.after]) ? row.after
                                                                       : kNeither;
                // An object this process made and could not write stays its
                // own to write while it lives; it gives it up as a program
                // does, by deleting it, and the next change gives the room
                // back.
                if (!killed && row.before == kAbsent && left == kAbsent) {
                    const KvResult rc = SlotObjectDelete(App(slot), kKey);
                    EXPECT_TRUE(rc == KV_OK || rc == KV_ERR_T1_NOT_FOUND) << rc;
                    MakeSharedImageStale();
                    card = fresh.Run(0);
                }
                if (!row.whole) {
                    lost += left == kNeither;
                    continue;
                }
                EXPECT_NE(kNeither, left) << here.substr(0, 80);
                if (left != kNeither)
                    EXPECT_EQ(FreeOf(found[left]), FreeOf(card)) << "after the next change";
            }
        }
        if (!row.whole)
            EXPECT_NE(0u, lost) << "today's rewrite left the object at every cut";
    }
    EXPECT_EQ(0, own.End());
    EXPECT_EQ(0, fresh.End());
}

// A container key's object a program makes through the Slot API and writes
// in a later call stays through other changes, its maker's own and other
// programs', while its maker lives, wherever its process ids are, and its
// maker writes it then; one whose maker ended before it wrote it goes with
// the next change, and the free space is what it was before.
TEST_F(Type1KeyObjectsTest, AKeyObjectStaysUntilItsLivingMakerWritesIt)
{
    enum Maker { kHere, kOther, kContained };
    const struct {
        const char *what;
        Maker maker;
        bool ends;
    } rows[] = {
        {"made here", kHere, false},
        {"made by another program", kOther, false},
        {"made by another program with process ids of its own", kContained, false},
        {"made by another program that ended before it wrote it", kOther, true},
    };
    const Bytes content = Pattern(3, 100);
    // The maker's variables: it runs in a process of its own.
    uint32_t theirSlot = 0;
    const std::vector<kvtest::StepChild::Step> steps = {
        [&] {
            uint32_t id = kKey;
            theirSlot = t1slot::StartedSlot();
            return theirSlot && SlotVerifyPin(theirSlot, 1, "12345678", 8) == KV_OK &&
                           SlotObjectCreate(App(theirSlot), 2, uint32_t(content.size()), &id) == KV_OK
                       ? std::to_string(id)
                       : std::string("no object");
        },
        [&] {
            return std::to_string(
                SlotObjectWrite(App(theirSlot), kKey, content.data(), uint32_t(content.size())));
        },
    };
    std::vector<std::unique_ptr<kvtest::StepChild>> makers;
    for (const auto &row : rows) {
        makers.push_back(row.maker == kHere
                             ? nullptr
                             : std::make_unique<kvtest::StepChild>(steps, true, row.maker == kContained));
        ASSERT_TRUE(!makers.back() || makers.back()->Started());
    }
    // A fresh program with IPC of its own: the key objects it finds.
    kvtest::StepChild fresh({FreshLook}, true, true);
    ASSERT_TRUE(fresh.Started());
    const uint32_t slot = StartLoggedIn();
    ASSERT_NE(0u, slot);
    uint32_t cnt = 0;
    ASSERT_EQ(KV_OK, SlotCntCreate(slot, "keys", &cnt));
    for (size_t i = 0; i < sizeof(rows) / sizeof(rows[0]); ++i) {
        SCOPED_TRACE(rows[i].what);
        kvtest::StepChild *maker = makers[i].get();
        const std::string before = Survey(slot);
        uint32_t id = kKey;
        if (maker)
            ASSERT_EQ(std::to_string(kKey), maker->Run(0));
        else
            ASSERT_EQ(KV_OK, SlotObjectCreate(App(slot), 2, uint32_t(content.size()), &id));
        if (rows[i].ends) {
            const pid_t pid = maker->Pid();
            EXPECT_EQ(0, maker->End());
            kvtest::RemoveRegistrationOf(pid);
        }
        ASSERT_EQ(KV_OK, NextChange(slot));
        if (rows[i].ends) {
            EXPECT_EQ(before, Survey(slot)) << "taken back";
            continue;
        }
        EXPECT_EQ("0", maker ? maker->Run(1)
                             : std::to_string(SlotObjectWrite(App(slot), kKey, content.data(),
                                                              uint32_t(content.size()))));
        EXPECT_EQ(Line(content), fresh.Run(0));
        SlotObjectDelete(App(slot), kKey);
        ASSERT_EQ(KV_OK, NextChange(slot));
        EXPECT_EQ(before, Survey(slot));
        if (maker)
            EXPECT_EQ(0, maker->End());
    }
    EXPECT_EQ(0, fresh.End());
}

} // namespace
