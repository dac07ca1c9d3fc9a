// Changes a cut must leave whole, made through the Slot layer as the
// provider makes them, by a program killed at each card command of the
// change that changes the card (the card ran it, its answer never came
// back): a program started afterwards, with IPC and shared memory of its
// own, finds the old content of every target or the new content of every
// target, and after its next change the card's free room is what it was
// before the change or what it is after it. The changes: a data object
// replaced (SlotReplacing: the new object made and written, the old one
// deleted), and the calls of a change marked whole (SlotWholeChange): a
// container key object's attributes written with their length, with
// another length or into a store not made yet; two files written with new
// lengths or their own, as a certificate and its attributes are; two files
// deleted. Parts of a container deleted together (a certificate with its
// attributes, a key pair with its keys' attributes), and a certificate
// another program imports after such a cut. A whole container deleted
// through a handle another program made old. And a creation of a
// container's parts in several calls (SlotCreation), which a program finds
// done whole or not at all.
#include "kv_step_child.h"
#include "type2_slot_fixture.h"

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <thread>

namespace {

using Step = kvtest::StepChild::Step;

// A program's token and application, in the program's own memory.
struct Session {
    uint32_t slot = 0, app = 0;
};

std::string Code(KvResult rc)
{
    char text[16];
    snprintf(text, sizeof(text), "%x", unsigned(rc));
    return text;
}

// The public data objects whose content begins "tag=": their values after
// it, sorted, joined by ','.
std::string TaggedObjects(const Session &s, const std::string &tag, std::vector<uint32_t> *handles = nullptr)
{
    uint32_t found[256], count = 256;
    if (SlotObjectList(s.app, 0, found, &count) != 0)
        return "(no list)";
    std::vector<std::string> values;
    for (uint32_t i = 0; i < count; ++i) {
        char buf[256];
        uint32_t len = sizeof(buf);
        if (SlotObjectRead(s.app, found[i], buf, &len) != 0)
            continue;
        const std::string content(buf, len), head = tag + "=";
        if (content.compare(0, head.size(), head) != 0)
            continue;
        values.push_back(content.substr(head.size()));
        if (handles)
            handles->push_back(found[i]);
    }
    std::sort(values.begin(), values.end());
    std::string text;
    for (const std::string &v : values)
        text += (text.empty() ? "" : ",") + v;
    return text;
}

// A container's key object of kind 1-6: its handle.
KvResult StoreHandle(const Session &s, const std::string &cnt, uint32_t kind, uint32_t *handle)
{
    uint32_t c = 0, keys[3] = {};
    KvResult rc = SlotCntFind(s.app, cnt.c_str(), &c);
    if (rc == 0)
        rc = SlotObjectGetKeyPairId(c, kind > 3 ? 2 : 1, &keys[0], &keys[1], &keys[2]);
    *handle = keys[(kind - 1) % 3];
    return rc;
}

// What the store holds; "none" when it is empty.
std::string StoreText(const Session &s, const std::string &cnt, uint32_t kind)
{
    uint32_t h = 0;
    char buf[512];
    uint32_t len = sizeof(buf);
    if (StoreHandle(s, cnt, kind, &h) != 0 || SlotObjectRead(s.app, h, buf, &len) != 0)
        return "(unread)";
    return len ? std::string(buf, len) : "none";
}

// What the file holds, read as the provider reads a certificate file: found
// by name, its size taken, then read; "none" when there is no such file.
std::string FileText(const Session &s, const std::string &name)
{
    uint32_t id = 0, attr[44] = {};
    if (SlotFileFindEx(s.app, name.c_str(), &id) != 0)
        return "none";
    if (SlotFileGetAttrEx(s.app, id, attr) != 0)
        return "(no size)";
    std::string text(attr[9], '\0');
    if (!text.empty() && SlotFileRead(s.app, id, &text[0], 0, uint32_t(text.size())) != 0)
        return "(unread)";
    return text;
}

// What a program finds of a container's half, read as programs read it:
// the containers listed, then the half's certificate, its key pair and the
// stores of its certificate, public and private key.
std::string HalfText(const Session &s, const std::string &cnt, uint32_t spec)
{
    char names[512];
    uint32_t len = sizeof(names), c = 0;
    BlkCntInfoTag info = {};
    if (SlotCntListName(s.app, names, &len) != 0 || SlotCntFind(s.app, cnt.c_str(), &c) != 0 ||
        SlotCntGetInfo(c, &info) != 0)
        return "(no container)";
    const BlkCntKeyInfoTag &half = spec == 2 ? info.blkSignKey : info.blkExchangeKey;
    std::string cert = "none";
    if (half.u4Flags & KV_CNT_KEY_CERT) {
        char der[512];
        uint32_t derLen = sizeof(der);
        cert = SlotCntReadCert(c, spec, der, &derLen) == 0 ? std::string(der, derLen) : "(unread)";
    }
    const uint32_t kinds = spec == 2 ? 3 : 0;
    return "cert " + cert + ", pair " + ((half.u4Flags & KV_CNT_KEY_PRIVATE) ? "held" : "none") +
           ", stores " + StoreText(s, cnt, kinds + 3) + "|" + StoreText(s, cnt, kinds + 1) + "|" +
           StoreText(s, cnt, kinds + 2);
}

// One kind of change, for the case named by a tag: what the card holds
// before it, the change itself, and what a program finds of its targets.
struct Change {
    const char *what;
    std::function<void(const std::string &tag)> prepare; // this test, on the card alone
    std::function<KvResult(const Session &, const std::string &tag)> make;
    std::function<std::string(const Session &, const std::string &tag)> read;
    std::function<void(const Session &, const std::string &tag)> remove;
    std::string older, newer; // what read finds before and after the change
};

// A change's remove: the container named by the prefix and the tag goes whole.
std::function<void(const Session &, const std::string &)> RemoveContainer(const std::string &prefix)
{
    return [prefix](const Session &s, const std::string &tag) {
        uint32_t c = 0;
        if (SlotCntFind(s.app, (prefix + tag).c_str(), &c) == 0)
            SlotCntDelete(c, 0x33);
    };
}

class ChangesTest : public Type2SlotTest {
protected:
    void SetUp() override
    {
        Type2SlotTest::SetUp();
        if (HasFatalFailure())
            return;
        Ok("switch immediate_timeouts=1");
        // The application's id cursor is made by the first object create.
        Session s;
        auto first = Program(s, {[&s] {
                                 uint32_t id = 0;
                                 KvResult rc = SlotObjectCreate(s.app, 0, 4, &id);
                                 if (rc == 0 && (rc = SlotObjectWrite(s.app, id, "none", 4)) == 0)
                                     rc = SlotObjectDelete(s.app, id);
                                 return Code(rc);
                             }});
        ASSERT_EQ("ready", first->Run(0));
        ASSERT_EQ("0", first->Run(1));
    }
    std::string Card(const std::string &op) { return "card id=" + std::to_string(device_) + " op=" + op; }
    static std::string Hex(const std::string &text)
    {
        static const char digits[] = "0123456789ABCDEF";
        std::string out;
        for (unsigned char c : text)
            out += digits[c >> 4], out += digits[c & 15];
        return out;
    }
    void PutFile(const std::string &name, const std::string &content)
    {
        Ok(Card("file app=DEFAULT name=" + name + " data=" + Hex(content)));
    }
    void PutStore(const std::string &cnt, uint32_t kind, const std::string &content)
    {
        Ok(Card("container app=DEFAULT container=" + cnt));
        Ok(Card("store app=DEFAULT container=" + cnt + " kind=" + std::to_string(kind) +
                " data=" + Hex(content)));
    }
    size_t CardFiles()
    {
        for (const std::string &line : Ok(Card("status"))) {
            const size_t at = line.find(" files=");
            if (line.find("name=DEFAULT") != std::string::npos && at != std::string::npos)
                return size_t(std::stoul(line.substr(at + 7)));
        }
        ADD_FAILURE() << "no application line";
        return 0;
    }
    std::vector<std::string> CommandLines()
    {
        return Ok("trace id=" + std::to_string(device_) + " what=commands");
    }
    void ClearTrace() { Ok("clear-trace id=" + std::to_string(device_)); }

    // A program of its own on the token, whose first step starts the library,
    // opens the application and logs the user in.
    static std::unique_ptr<kvtest::StepChild> Program(Session &s, std::vector<Step> steps)
    {
        steps.insert(steps.begin(), [&s] {
            uint32_t ids[4], count = 4;
            if (SlotLibInit() != 0 || SlotList(1, ids, &count) != 0 || count != 1)
                return std::string("no slot");
            s.slot = ids[0];
            return SlotAppOpen(s.slot, "DEFAULT", &s.app) == 0 && SlotVerifyPin(s.app, 1, "user1234", 8) == 0
                       ? std::string("ready")
                       : std::string("no application");
        });
        return std::make_unique<kvtest::StepChild>(std::move(steps), true);
    }

    // The change made by a program of its own within one hold of the slot,
    // as the provider makes it. With a command to cut at, the card's answer
    // to that sending of it is lost and the program is killed once the card
    // has it. The card commands of the change, as hex lines.
    std::vector<std::string> Made(const Change &c, const std::string &tag, const std::string &cut = "",
                                  size_t sending = 0)
    {
        Session s;
        auto changer = Program(s, {[&s, &c, tag] {
                                   if (SlotLock(s.slot) != 0)
                                       return std::string("no hold");
                                   const KvResult rc = c.make(s, tag);
                                   SlotUnlock(s.slot);
                                   return Code(rc);
                               }});
        EXPECT_EQ("ready", changer->Run(0));
        ClearTrace();
        if (cut.empty()) {
            EXPECT_EQ("0", changer->Run(1));
            return CommandLines();
        }
        Ok("fault id=" + std::to_string(device_) + " name=lost_answer prefix=" + cut +
           " skip=" + std::to_string(sending));
        changer->Send(1);
        auto sent = [&] {
            size_t n = 0;
            for (const std::string &line : CommandLines())
                n += line.compare(0, cut.size(), cut) == 0;
            return n > sending;
        };
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!sent() && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        EXPECT_TRUE(sent()) << "the change never sent it";
        kill(changer->Pid(), SIGKILL);
        changer->End();
        Ok("clear-faults id=" + std::to_string(device_));
        return CommandLines();
    }

    // What a program started now finds of the targets, then the card's free
    // room after that program's next change (an object made, written and
    // deleted), as the free space it reads and the files the card holds; the
    // targets then go.
    struct Found {
        std::string content;
        std::string room;
    };
    Found Afresh(const Change &c, const std::string &tag)
    {
        Session s;
        auto reader =
            Program(s, {
                           [&s, &c, tag] {
                               // Within one hold, as the provider reads.
                               SlotLock(s.slot);
                               const std::string found = c.read(s, tag);
                               SlotUnlock(s.slot);
                               return found;
                           },
                           [&s] {
                               uint32_t id = 0;
                               KvResult rc = SlotObjectCreate(s.app, 0, 4, &id);
                               if (rc == 0 && (rc = SlotObjectWrite(s.app, id, "next", 4)) == 0)
                                   rc = SlotObjectDelete(s.app, id);
                               BlkTokenInfoTag info = {};
                               info.u4Size = KV_TOKEN_INFO_SIZE;
                               if (rc == 0)
                                   rc = SlotGetTokenInfo(s.slot, &info);
                               return rc == 0 ? std::to_string(info.u4FreeSpace) : "(" + Code(rc) + ")";
                           },
                           [&s, &c, tag] {
                               c.remove(s, tag);
                               return std::string("removed");
                           },
                       });
        Found f;
        EXPECT_EQ("ready", reader->Run(0));
        f.content = reader->Run(1);
        f.room = reader->Run(2);
        f.room += " free, " + std::to_string(CardFiles()) + " files";
        EXPECT_EQ("removed", reader->Run(3));
        return f;
    }

    // Commands that change nothing on the card: a cut at one leaves what the
    // cut at the change before it leaves (or the card as it was), so it is
    // not made again.
    static bool ChangesNothing(const std::string &cmd)
    {
        static const char *const reads[] = {"8004", "8034", "8036", "8038", "8042", "8046", "804A"};
        return std::find(std::begin(reads), std::end(reads), cmd) != std::end(reads);
    }

    // The change cut at each of its card commands that changes the card, as
    // a dry run lists them.
    void CutEverywhere(const Change &c)
    {
        // The dry run: the room before and after, the commands.
        c.prepare("dry");
        const std::string before = Afresh(c, "dry").room;
        c.prepare("dry");
        const std::vector<std::string> commands = Made(c, "dry");
        const Found after = Afresh(c, "dry");
        EXPECT_EQ(c.newer, after.content);
        ASSERT_FALSE(commands.empty());
        std::map<std::string, size_t> seen;
        for (size_t i = 0; i < commands.size(); ++i) {
            const std::string cmd = commands[i].substr(0, 4);
            const size_t sending = seen[cmd]++;
            if (ChangesNothing(cmd))
                continue;
            char tag[8]; // as long as the dry run's: the targets take the same room
            snprintf(tag, sizeof(tag), "c%02zu", i);
            SCOPED_TRACE(std::string(c.what) + ", cut at " + cmd + " #" + std::to_string(sending) + " (" +
                         std::to_string(i + 1) + " of " + std::to_string(commands.size()) + ")");
            c.prepare(tag);
            Made(c, tag, cmd, sending);
            const Found found = Afresh(c, tag);
            EXPECT_TRUE(found.content == c.older || found.content == c.newer) << found.content;
            EXPECT_TRUE(found.room == before || found.room == after.room)
                << found.room << " (before: " << before << ", after: " << after.room << ")";
        }
    }
};

// A data object replaced as the provider replaces one: the new object made
// (its create written within its hold) naming the old one, written, and the
// old one deleted; a write that fails takes the new one back, as does an
// old one's delete that fails while the old one is still there.
TEST_F(ChangesTest, AReplacedObjectIsTheOldOrTheNewOne)
{
    if (HasFatalFailure())
        return;
    uint16_t next = 0x6000;
    const Change replace = {
        "a data object replaced",
        [&](const std::string &tag) {
            char name[18];
            snprintf(name, sizeof(name), "KVOBJ00000000%04X", unsigned(next++));
            PutFile(name, tag + "=old");
        },
        [](const Session &s, const std::string &tag) -> KvResult {
            std::vector<uint32_t> found;
            TaggedObjects(s, tag, &found);
            if (found.size() != 1)
                return KV_ERR_NOT_FOUND;
            const uint32_t old = found[0];
            const std::string content = tag + "=new";
            const SlotReplacing replacing(old);
            uint32_t made = 0;
            KvResult rc = 0;
            {
                const SlotCreateWithinHold mark;
                rc = SlotObjectCreate(s.app, 0, uint32_t(content.size()), &made);
            }
            if (rc != 0)
                return rc;
            if ((rc = SlotObjectWrite(s.app, made, content.data(), uint32_t(content.size()))) != 0) {
                SlotObjectDelete(s.app, made);
                return rc;
            }
            if ((rc = SlotObjectDelete(s.app, old)) != 0) {
                char probe[64];
                uint32_t len = sizeof(probe);
                if (SlotObjectRead(s.app, old, probe, &len) == 0)
                    SlotObjectDelete(s.app, made);
            }
            return rc;
        },
        [](const Session &s, const std::string &tag) { return TaggedObjects(s, tag); },
        [](const Session &s, const std::string &tag) {
            std::vector<uint32_t> found;
            TaggedObjects(s, tag, &found);
            for (uint32_t h : found)
                SlotObjectDelete(s.app, h);
        },
        "old",
        "new",
    };
    CutEverywhere(replace);
}

// Parts of a container that take more than one card command to delete: a
// certificate with its stored attributes, a key pair with the stores of its
// keys. A cut anywhere leaves the old parts or none of them; and a
// certificate another program imports after the cut is its own, with none
// of the old attributes, whatever reads the card later.
TEST_F(ChangesTest, ContainerPartsDeletedTogetherAreTheOldOrNone)
{
    if (HasFatalFailure())
        return;
    const std::string cert = "the old certificate", later = "a later certificate";
    auto partsChange = [this](const char *what, uint32_t mask, bool withKey, const std::string &older,
                              const std::string &certText) -> Change {
        return {
            what,
            [this, withKey, certText](const std::string &tag) {
                const std::string cnt = "P" + tag;
                if (withKey) {
                    Ok(Card("key app=DEFAULT container=" + cnt +
                            " half=2 pem=" KV_T2_TEST_KEYS "/pool_rsa1024.pem"));
                    PutStore(cnt, 4, "public attributes");
                    PutStore(cnt, 5, "private attributes");
                } else {
                    Ok(Card("container app=DEFAULT container=" + cnt));
                    Ok(Card("cert app=DEFAULT container=" + cnt + " half=2 der=" + Hex(certText)));
                    PutStore(cnt, 6, "certificate attributes");
                }
            },
            [mask](const Session &s, const std::string &tag) -> KvResult {
                uint32_t c = 0;
                KvResult rc = SlotCntFind(s.app, ("P" + tag).c_str(), &c);
                return rc != 0 ? rc : SlotCntDelete(c, 2 | mask);
            },
            [](const Session &s, const std::string &tag) { return HalfText(s, "P" + tag, 2); },
            RemoveContainer("P"),
            older,
            "cert none, pair none, stores none|none|none",
        };
    };
    const Change certificate =
        partsChange("a certificate with its attributes", 0x10, false,
                    "cert " + cert + ", pair none, stores certificate attributes|none|none", cert);
    const Change privateKey =
        partsChange("a private key with its pair and both keys' attributes", 0x2000, true,
                    "cert none, pair held, stores none|public attributes|private attributes", "");
    for (const Change *c : {&certificate, &privateKey}) {
        SCOPED_TRACE(c->what);
        CutEverywhere(*c);
    }

    // A certificate another program imports after each cut of the
    // certificate's deletion replaces the old one, its attributes kept, when
    // the cut left the old certificate (as a program that reads first
    // finds), and has no attributes when it left none.
    certificate.prepare("idry");
    const std::vector<std::string> commands = Made(certificate, "idry");
    std::map<std::string, size_t> seen;
    for (size_t i = 0; i < commands.size(); ++i) {
        const std::string cmd = commands[i].substr(0, 4);
        const size_t sending = seen[cmd]++;
        if (ChangesNothing(cmd))
            continue;
        char tag[8];
        snprintf(tag, sizeof(tag), "r%02zu", i);
        SCOPED_TRACE("a later certificate, cut at " + cmd + " #" + std::to_string(sending));
        certificate.prepare(tag);
        Made(certificate, tag, cmd, sending);
        const bool kept = Afresh(certificate, tag).content == certificate.older;
        snprintf(tag, sizeof(tag), "i%02zu", i);
        certificate.prepare(tag);
        Made(certificate, tag, cmd, sending);
        Session s;
        const std::string cnt = "P" + std::string(tag);
        auto importer = Program(
            s, {[&s, cnt, later] {
                uint32_t c = 0;
                KvResult rc = SlotCntFind(s.app, cnt.c_str(), &c);
                return Code(rc != 0 ? rc : SlotCntWriteCert(c, 2, later.data(), uint32_t(later.size())));
            }});
        ASSERT_EQ("ready", importer->Run(0));
        ASSERT_EQ("0", importer->Run(1));
        importer.reset();
        const std::string attributes = kept ? "certificate attributes" : "none";
        EXPECT_EQ("cert " + later + ", pair none, stores " + attributes + "|none|none",
                  Afresh(certificate, tag).content);
    }
}

// The card deletes a whole container by its name. Through a handle kept
// while another program deleted the container (and made one again under
// its name), the delete answers that the handle's container is gone, and
// the container made again stays.
TEST_F(ChangesTest, AWholeDeleteThroughAnOldHandleLeavesAContainerMadeAgain)
{
    if (HasFatalFailure())
        return;
    struct Row {
        const char *what;
        bool madeAgain;
    };
    const Row rows[] = {
        {"deleted", false},
        {"deleted and made again under its name", true},
    };
    const size_t n = std::size(rows);
    auto name = [](size_t i) { return "G" + std::to_string(i); };
    // The card's id of the container of that name.
    auto cardId = [this](const std::string &cnt) {
        const std::vector<std::string> lines = Ok(Card("container-info app=DEFAULT container=" + cnt));
        return lines.empty() ? std::string("(none)") : lines[0];
    };
    for (size_t i = 0; i < n; ++i)
        Ok(Card("container app=DEFAULT container=" + name(i)));
    // The holder finds every container (its record read whole), then
    // deletes each through its handle.
    Session holder, other;
    std::vector<Step> holderSteps = {[&holder, name] {
        BlkCntInfoTag info;
        for (size_t i = 0; i < n; ++i) {
            uint32_t c = 0;
            if (SlotCntFind(holder.app, name(i).c_str(), &c) != 0 || SlotCntGetInfo(c, &info) != 0)
                return "not found: " + name(i);
        }
        return std::string("found");
    }};
    std::vector<Step> otherSteps;
    for (size_t i = 0; i < n; ++i) {
        holderSteps.push_back([&holder, i, name] {
            uint32_t c = 0;
            KvResult rc = SlotCntFind(holder.app, name(i).c_str(), &c);
            return Code(rc != 0 ? rc : SlotCntDelete(c, 0x33));
        });
        otherSteps.push_back([&other, i, name, &rows] {
            uint32_t c = 0;
            KvResult rc = SlotCntFind(other.app, name(i).c_str(), &c);
            if (rc == 0)
                rc = SlotCntDelete(c, 0x33);
            if (rc == 0 && rows[i].madeAgain)
                rc = SlotCntCreate(other.app, name(i).c_str(), &c);
            return Code(rc);
        });
    }
    auto first = Program(holder, holderSteps);
    auto second = Program(other, otherSteps);
    ASSERT_EQ("ready", first->Run(0));
    ASSERT_EQ("ready", second->Run(0));
    ASSERT_EQ("found", first->Run(1));
    for (size_t i = 0; i < n; ++i) {
        SCOPED_TRACE(rows[i].what);
        ASSERT_EQ("0", second->Run(1 + i));
        const std::string made = rows[i].madeAgain ? cardId(name(i)) : "";
        EXPECT_EQ("e0616a88", first->Run(2 + i)) << "the handle's container is gone";
        if (rows[i].madeAgain)
            EXPECT_EQ(made, cardId(name(i))) << "the container made again stays";
    }
}

// The calls of changes marked whole, made as the provider will make them.
TEST_F(ChangesTest, AChangeMarkedWholeLeavesTheOldOrTheNewContentOfEveryTarget)
{
    if (HasFatalFailure())
        return;
    // A container's key objects: attributes of the signing certificate (kind 6).
    auto storeChange = [](const char *what, const std::string &older, const std::string &newer,
                          bool made) -> Change {
        return {
            what,
            nullptr,
            [newer](const Session &s, const std::string &tag) -> KvResult {
                uint32_t h = 0;
                const SlotReadForChange reads(kSlotReadsStored);
                KvResult rc = StoreHandle(s, "W" + tag, 6, &h);
                const SlotWholeChange change(1);
                return rc != 0 ? rc : SlotObjectWrite(s.app, h, newer.data(), uint32_t(newer.size()));
            },
            [](const Session &s, const std::string &tag) { return StoreText(s, "W" + tag, 6); },
            RemoveContainer("W"),
            made ? std::string("none") : older,
            newer,
        };
    };
    const std::string attrs = "the stored attributes", longer = "the stored attributes, longer";
    std::vector<Change> changes = {
        storeChange("a store with its length", attrs, "THE STORED ATTRIBUTES", false),
        storeChange("a store longer", attrs, longer, false),
        storeChange("a store made", attrs, longer, true),
    };
    for (size_t i = 0; i < changes.size(); ++i) {
        const bool made = i == 2;
        changes[i].prepare = [this, made, attrs](const std::string &tag) {
            PutStore("W" + tag, made ? 3 : 6, attrs);
        };
    }
    // Two files, as a certificate file and its attributes: written whole or deleted.
    auto fileChange = [this](const char *what, std::pair<std::string, std::string> older,
                             std::pair<std::string, std::string> newer, bool deleted) -> Change {
        return {
            what,
            [this, older](const std::string &tag) {
                PutFile("A" + tag, older.first);
                PutFile("B" + tag, older.second);
            },
            [newer, deleted](const Session &s, const std::string &tag) -> KvResult {
                uint32_t a = 0, b = 0;
                KvResult rc = SlotFileFindEx(s.app, ("A" + tag).c_str(), &a);
                if (rc == 0)
                    rc = SlotFileFindEx(s.app, ("B" + tag).c_str(), &b);
                const SlotWholeChange change(2);
                if (rc == 0)
                    rc = deleted
                             ? SlotFileDelete(s.app, a)
                             : SlotFileWrite(s.app, a, newer.first.data(), 0, uint32_t(newer.first.size()));
                if (rc == 0)
                    rc = deleted
                             ? SlotFileDelete(s.app, b)
                             : SlotFileWrite(s.app, b, newer.second.data(), 0, uint32_t(newer.second.size()));
                return rc;
            },
            [](const Session &s, const std::string &tag) {
                return FileText(s, "A" + tag) + "|" + FileText(s, "B" + tag);
            },
            [](const Session &s, const std::string &tag) {
                for (const std::string &name : {"A" + tag, "B" + tag}) {
                    uint32_t id = 0;
                    if (SlotFileFindEx(s.app, name.c_str(), &id) == 0)
                        SlotFileDelete(s.app, id);
                }
            },
            older.first + "|" + older.second,
            deleted ? std::string("none|none") : newer.first + "|" + newer.second,
        };
    };
    changes.push_back(fileChange("two files, new lengths", {"a certificate", "its attributes"},
                                 {"a longer certificate", "attrs"}, false));
    changes.push_back(fileChange("two files, their lengths", {"a certificate", "its attributes"},
                                 {"A CERTIFICATE", "ITS ATTRIBUTES"}, false));
    changes.push_back(fileChange("two files deleted", {"a certificate", "its attributes"}, {}, true));
    for (const Change &c : changes) {
        SCOPED_TRACE(c.what);
        CutEverywhere(c);
    }
}

// What a program finds of a container when it lists the application's
// containers: "none" when they do not name it, else each half's key flags
// and its certificate, public-key and private-key stores' lengths.
std::string ContainerParts(const Session &s, const std::string &name)
{
    char names[1024] = {};
    uint32_t len = sizeof(names) - 1, c = 0;
    if (SlotCntListName(s.app, names, &len) != 0)
        return "(no list)";
    bool listed = false;
    for (uint32_t at = 0; at < len && names[at]; at += uint32_t(strlen(names + at)) + 1)
        listed = listed || name == names + at;
    BlkCntInfoTag info = {};
    if (!listed)
        return "none";
    if (SlotCntFind(s.app, name.c_str(), &c) != 0 || SlotCntGetInfo(c, &info) != 0)
        return "(unread)";
    auto half = [](const BlkCntKeyInfoTag &k) {
        return std::to_string(k.u4Flags) + "/" + std::to_string(k.u4CertObjLen) + "/" +
               std::to_string(k.u4PubObjLen) + "/" + std::to_string(k.u4PriObjLen);
    };
    return "sign " + half(info.blkSignKey) + ", exchange " + half(info.blkExchangeKey);
}

// A key-object store of the container written whole, as the provider writes
// a stored object.
KvResult WriteStore(const Session &s, const std::string &cnt, uint32_t kind, const std::string &content)
{
    uint32_t h = 0;
    KvResult rc = StoreHandle(s, cnt, kind, &h);
    const SlotWholeChange change(1);
    return rc != 0 ? rc : SlotObjectWrite(s.app, h, content.data(), uint32_t(content.size()));
}

// A creation of a container's parts as the provider makes one: the
// container or a half's key pair or certificate, then the stored objects
// beside them. Cut anywhere, a program started afresh finds none of it or
// all of it, whichever call it lists the containers by.
TEST_F(ChangesTest, ACreationOfAContainersPartsIsFoundWholeOrNotAtAll)
{
    if (HasFatalFailure())
        return;
    const std::string cert(300, '\x31'), certAttrs = "the certificate's attributes";
    const std::string pubAttrs = "the public key's attributes",
                      priAttrs = "the private key's attributes, longer";
    auto flags = [](uint32_t f, size_t certObj, size_t pubObj, size_t priObj) {
        return std::to_string(f) + "/" + std::to_string(certObj) + "/" + std::to_string(pubObj) + "/" +
               std::to_string(priObj);
    };
    const std::string empty = flags(0, 0, 0, 0);
    const std::string signCert = flags(KV_CNT_KEY_CERT, certAttrs.size(), 0, 0);
    const std::string pair =
        flags(KV_CNT_KEY_PUBLIC | KV_CNT_KEY_PRIVATE, 0, pubAttrs.size(), priAttrs.size());
    const std::vector<Change> changes = {
        {
            "a certificate into a new container",
            [](const std::string &) {},
            [cert, certAttrs](const Session &s, const std::string &tag) -> KvResult {
                SlotCreation creation;
                uint32_t c = 0;
                KvResult rc = SlotCntCreate(s.app, ("N" + tag).c_str(), &c);
                if (rc == 0)
                    rc = SlotCntWriteCert(c, 2, cert.data(), uint32_t(cert.size()));
                if (rc == 0)
                    rc = WriteStore(s, "N" + tag, 6, certAttrs);
                return rc != 0 ? rc : creation.Done();
            },
            [](const Session &s, const std::string &tag) { return ContainerParts(s, "N" + tag); },
            RemoveContainer("N"),
            "none",
            "sign " + signCert + ", exchange " + empty,
        },
        {
            "a key pair into the other half of a container",
            [this, cert, certAttrs](const std::string &tag) {
                Ok(Card("container app=DEFAULT container=H" + tag));
                Ok(Card("cert app=DEFAULT container=H" + tag + " half=2 der=" + Hex(cert)));
                PutStore("H" + tag, 6, certAttrs);
            },
            [pubAttrs, priAttrs](const Session &s, const std::string &tag) -> KvResult {
                SlotCreation creation;
                uint32_t c = 0;
                KvResult rc = SlotCntFind(s.app, ("H" + tag).c_str(), &c);
                if (rc == 0)
                    rc = SlotCntGenKey(c, 1, KV_ASYM_ALG_RSA, 1024, 0, nullptr);
                if (rc == 0)
                    rc = WriteStore(s, "H" + tag, 1, pubAttrs);
                if (rc == 0)
                    rc = WriteStore(s, "H" + tag, 2, priAttrs);
                return rc != 0 ? rc : creation.Done();
            },
            [](const Session &s, const std::string &tag) { return ContainerParts(s, "H" + tag); },
            RemoveContainer("H"),
            "sign " + signCert + ", exchange " + empty,
            "sign " + signCert + ", exchange " + pair,
        },
    };
    for (const Change &c : changes) {
        SCOPED_TRACE(c.what);
        CutEverywhere(c);
    }
}

} // namespace
