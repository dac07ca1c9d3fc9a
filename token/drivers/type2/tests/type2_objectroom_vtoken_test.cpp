// An application full of object files: a create that would make the card's
// file list longer than its one answer is refused before the card changes,
// whatever another program made behind this one's kept list, so every object
// stays listed, found and deletable; and an object file that a maker left
// unfinished is reclaimed, judged by its record in the application's register
// on the card alone, where nobody will write it, while content is never
// judged.
#include "kv_spawn.h"
#include "kv_step_child.h"
#include "runtime/ipc_name.h"
#include "support/type2_register_records.h"
#include "type2_vtoken_driver.h"

#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <set>

namespace {

using vt::Bytes;

std::string ObjectName(uint32_t cls, uint16_t id)
{
    char name[18];
    snprintf(name, sizeof(name), "KVOBJ%08X%04X", unsigned(cls), unsigned(id));
    return name;
}

using t2reg::Maker;

// This process as the register names it.
Maker Self() { return Maker::Here(uint32_t(getpid()), kv::CurrentProcessStamp()); }
// A live process of this namespace: the test's parent.
Maker Alive() { return Maker::Here(uint32_t(getppid()), kv::ProcessStamp(getppid())); }

// The note an earlier version wrote into the object file itself: a record no
// attribute list can hold ("KVMK" with the length 0xFFFFFFFF), then what a
// record holds after its key and flags.
Bytes EarlierNote(const Maker &m)
{
    Bytes b = {'K', 'V', 'M', 'K', 0xFF, 0xFF, 0xFF, 0xFF};
    const Bytes r = m.Record(1);
    b.insert(b.end(), r.begin() + 8, r.end());
    return b;
}

// A card whose application holds premade object files and ordinary files.
struct Filling {
    uint32_t publicObjects = 0, privateObjects = 0, files = 0;
};

class ObjectRoomTest : public Type2DriverVtokenTest {
protected:
    void Start(const Filling &f)
    {
        vt::Type2Bench bench;
        bench.NewApp("DEFAULT", "admin123", "user1234", 3);
        vt::Type2App *app = bench.card.FindApp("DEFAULT");
        ASSERT_NE(nullptr, app);
        // Object ids from 1 up, the content a flat list as the provider writes it.
        uint16_t id = 0;
        for (uint32_t i = 0; i < f.publicObjects + f.privateObjects; ++i) {
            bool isPrivate = i >= f.publicObjects;
            uint32_t rights = isPrivate ? 0x11 : 0xFF;
            Bytes content = {0, 0, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0x03, 0, 0, 0, 1, 0, 0, 0, uint8_t(i)};
            app->files.push_back({ObjectName(0, ++id), uint32_t(content.size()), rights, rights, content});
            made_.push_back(uint32_t(id) | (isPrivate ? 1u << 16 : 0));
        }
        for (uint32_t i = 0; i < f.files; ++i)
            app->files.push_back({"file" + std::to_string(i), 8, 0xFF, 0xFF, Bytes(8, 0x42)});
        StartCard(bench, 0x7B000000u);
        if (HasFatalFailure())
            return;
        ASSERT_EQ(0u, ops_.DrvVerifyPin(slot_, 0, 1, reinterpret_cast<const uint8_t *>("user1234"), 8));
        ASSERT_EQ(0u, Type2CtxGet(slot_, &ctx_));
    }
    // The handles of one visibility's objects.
    std::set<uint32_t> Listed(uint32_t flag)
    {
        std::vector<uint32_t> handles(1024);
        uint32_t count = uint32_t(handles.size());
        uint32_t rc = ops_.DrvObjectList(slot_, 0, flag, handles.data(), &count);
        EXPECT_EQ(0u, rc) << std::hex << rc;
        return rc == 0 ? std::set<uint32_t>(handles.begin(), handles.begin() + count) : std::set<uint32_t>();
    }
    // The files the card's application holds.
    size_t CardFiles()
    {
        for (const std::string &line : Ok("card id=" + std::to_string(device_) + " op=status")) {
            size_t at = line.find(" files=");
            if (line.find("name=DEFAULT") != std::string::npos && at != std::string::npos)
                return size_t(std::stoul(line.substr(at + 7)));
        }
        ADD_FAILURE() << "no application line";
        return 0;
    }
    bool CardHas(const std::string &name)
    {
        Type2FileInfo info;
        return Type2CmdGetFileInfo(slot_, 1, name.c_str(), &info) == 0;
    }

    // A file made on the card behind the driver's back, as another program would.
    void CardFile(const std::string &name, uint32_t size, uint32_t rights, const Bytes &content)
    {
        CardFile(name, size, rights, rights, content);
    }
    void CardFile(const std::string &name, uint32_t size, uint32_t read, uint32_t write, const Bytes &content)
    {
        std::string line = "card id=" + std::to_string(device_) + " op=file app=DEFAULT name=" + name +
                           " size=" + std::to_string(size) + " read=" + std::to_string(read) +
                           " write=" + std::to_string(write);
        Ok(content.empty() ? line : line + " data=" + vt::ToHex(content));
    }
    void ClearTrace() { Ok("clear-trace id=" + std::to_string(device_)); }

    // The register of unfinished object files made on the card with these
    // records, as this code writes them: the private one (only the user
    // writes it) holds the records of private files.
    void Register(const std::vector<Bytes> &records, bool ofPrivateFiles = false)
    {
        Bytes all;
        for (const Bytes &r : records)
            all.insert(all.end(), r.begin(), r.end());
        CardFile(ofPrivateFiles ? KV_T2_REGISTER_PRIVATE : KV_T2_REGISTER,
                 KV_T2_REGISTER_RECORDS * sizeof(Type2PendingRecord), 0xFF, ofPrivateFiles ? 0x11 : 0xFF,
                 all);
    }
    void DeleteRegisters()
    {
        Type2CmdDeleteFile(slot_, 1, KV_T2_REGISTER);
        Type2CmdDeleteFile(slot_, 1, KV_T2_REGISTER_PRIVATE);
    }
    bool CardHasRegister() { return CardHas(KV_T2_REGISTER) || CardHas(KV_T2_REGISTER_PRIVATE); }
    // The keys and ages of the records in use of both registers; none without one.
    std::vector<t2reg::Entry> Entries()
    {
        std::vector<t2reg::Entry> out;
        for (const char *name : {KV_T2_REGISTER, KV_T2_REGISTER_PRIVATE}) {
            Bytes reg(KV_T2_REGISTER_RECORDS * sizeof(Type2PendingRecord));
            uint32_t len = uint32_t(reg.size());
            if (Type2CmdReadFile(slot_, 1, name, 0, 0, reg.data(), &len) != 0)
                continue;
            const std::vector<t2reg::Entry> some = t2reg::Entries(reg.data(), len);
            out.insert(out.end(), some.begin(), some.end());
        }
        return out;
    }
    // The keys of the records in use of both registers; none without one.
    std::set<uint32_t> Recorded()
    {
        std::set<uint32_t> keys;
        for (const t2reg::Entry &e : Entries())
            keys.insert(e.key);
        return keys;
    }

    // The id the application's cursor holds; 0 when the card holds none.
    uint32_t Cursor()
    {
        uint32_t next = 0, len = sizeof(next);
        return Type2CmdReadFile(slot_, 1, KV_T2_ID_CURSOR, 0, 0, reinterpret_cast<uint8_t *>(&next), &len) ==
                           0 &&
                       len == sizeof(next)
                   ? next
                   : 0;
    }
    void SetCursor(uint32_t next)
    {
        ASSERT_EQ(0u, Type2CmdWriteFile(slot_, 1, KV_T2_ID_CURSOR, 0,
                                        reinterpret_cast<const uint8_t *>(&next), sizeof(next)));
    }
    // The ids of the object files the card holds.
    std::set<uint32_t> CardObjectIds()
    {
        char names[KV_T2_BUFFER_SIZE];
        uint32_t len = sizeof(names);
        std::set<uint32_t> ids;
        if (Type2CmdEnumFiles(slot_, 1, names, &len) != 0)
            return ids;
        for (uint32_t at = 0; at < len && names[at]; at += uint32_t(strnlen(names + at, len - at)) + 1)
            if (strnlen(names + at, len - at) == 17 && memcmp(names + at, "KVOBJ", 5) == 0)
                ids.insert(uint32_t(std::stoul(std::string(names + at + 13, 4), nullptr, 16)));
        return ids;
    }

    Type2DrvContext *ctx_ = nullptr;
    std::vector<uint32_t> made_; // the premade objects' handles
};

// The card answers its file list in one answer, which the enumerate command
// cannot continue: 227 object files fill it but for 7 bytes, room for the
// register of unfinished object files ("KVOBJ") while the last is made. A
// create that would make the list longer is refused with the full-table
// status before the card changes, whether the new name is an object file's
// or an ordinary file's, so every object and file stays listed, readable and
// deletable; a delete makes room again.
TEST_F(ObjectRoomTest, ACreateThatWouldOverfillTheFileListIsRefused)
{
    Start({120, 105, 1}); // 225 object files and "file0": 4,057 bytes of list
    if (HasFatalFailure())
        return;
    uint32_t object = 0;
    ASSERT_EQ(0u, ops_.DrvObjectCreate(slot_, 0, 0, 8, &object)) << "4,081 bytes with the register";
    ASSERT_EQ(0u, ops_.DrvObjectWrite(slot_, 0, object, reinterpret_cast<const uint8_t *>("12345678"), 8));
    const size_t full = CardFiles();

    struct Row {
        const char *what;
        std::function<uint32_t()> create;
    };
    uint32_t refused = 0;
    const Row rows[] = {
        {"public data object", [&] { return ops_.DrvObjectCreate(slot_, 0, 0, 8, &refused); }},
        {"private secret key", [&] { return ops_.DrvObjectCreate(slot_, 0, 0x8004, 8, &refused); }},
        {"file of a nineteen-character name",
         [&] {
             return ops_.DrvFileCreateViaNameEx(slot_, 0, "a-file-of-nineteen-", 8, 0xFF, 0xFF, &refused);
         }},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        EXPECT_EQ(KV_T2_ERR_TABLE_FULL, row.create());
        EXPECT_EQ(0u, refused);
        EXPECT_EQ(full, CardFiles()) << "the card is not changed";
    }
    // A name the card holds is not a longer list: the card answers for it.
    EXPECT_EQ(KV_ERR_SLOT_FILE_EXISTS,
              ops_.DrvFileCreateViaNameEx(slot_, 0, "file0", 8, 0xFF, 0xFF, &refused));

    // Every object is listed and every file enumerated.
    std::set<uint32_t> lists[2] = {Listed(0), Listed(1)};
    EXPECT_EQ(121u, lists[0].size());
    EXPECT_EQ(105u, lists[1].size());
    for (uint32_t h : made_)
        EXPECT_EQ(1u, lists[h >> 16 & 1].count(h)) << std::hex << h;
    EXPECT_EQ(1u, lists[0].count(object));
    char names[64];
    uint32_t len = sizeof(names);
    ASSERT_EQ(0u, ops_.DrvFileEnumName(slot_, 0, names, &len));
    EXPECT_EQ(std::string("file0\0\0", 7), std::string(names, len));

    // A deleted object makes room for one more.
    uint8_t content[64];
    uint32_t contentLen = sizeof(content);
    ASSERT_EQ(0u, ops_.DrvObjectRead(slot_, 0, made_.back(), content, &contentLen));
    ASSERT_EQ(0u, ops_.DrvObjectDelete(slot_, 0, made_.back()));
    EXPECT_FALSE(CardHas(ObjectName(0, uint16_t(made_.back()))));
    uint32_t again = 0;
    ASSERT_EQ(0u, ops_.DrvObjectCreate(slot_, 0, 0x8000, 8, &again));
    ASSERT_EQ(0u, ops_.DrvObjectWrite(slot_, 0, again, reinterpret_cast<const uint8_t *>("abcdefgh"), 8));
    EXPECT_EQ(full, CardFiles());
    EXPECT_EQ(105u, Listed(1).size());
}

// Another program that shares no cache with this one makes a file: the kept
// list no longer shows what the card holds. A create measures the card's list
// of now and is refused before the card changes.
TEST_F(ObjectRoomTest, ACreateMeasuresTheCardsListNotTheKeptOne)
{
    Start({120, 106, 1}); // 4,075 bytes of list
    if (HasFatalFailure())
        return;
    EXPECT_EQ(120u, Listed(0).size()) << "the list is kept";
    Bytes content = {0, 0, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0x03, 0, 0, 0, 1, 0, 0, 0, 'x'};
    CardFile(ObjectName(0, 0x7FFF), uint32_t(content.size()), 0xFF, content); // 4,093 bytes
    const size_t full = CardFiles();
    struct Row {
        const char *what;
        std::function<uint32_t()> create;
    };
    uint32_t refused = 0;
    const Row rows[] = {
        {"public data object", [&] { return ops_.DrvObjectCreate(slot_, 0, 0, 8, &refused); }},
        {"one-letter file",
         [&] { return ops_.DrvFileCreateViaNameEx(slot_, 0, "f", 8, 0xFF, 0xFF, &refused); }},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        EXPECT_EQ(KV_T2_ERR_TABLE_FULL, row.create());
        EXPECT_EQ(0u, refused);
        EXPECT_EQ(full, CardFiles()) << "the card is not changed";
    }
    EXPECT_EQ(121u, Listed(0).size());
}

// The cost of a create and its write: one listing (the card's of now,
// whatever is kept); the id cursor read and moved on; the register made, the
// file's record written and the file made; the content written, and the
// register deleted once it names no file, or the record cleared while
// another file's stays. A card without a cursor (as an earlier version left
// it) gets one, made and written. The write of a file made for a write
// within the same hold knows where its record is; another reads the register
// first. Beside a record whose maker it cannot judge, a create writes that
// record's age too. A private object's record goes into the private
// register, whose rights a create that finds it reads first; a public
// create reads that register too. No object file is read, however many the
// application holds and whatever the cache knows of them.
TEST_F(ObjectRoomTest, ACreateListsOnceAndReadsNoObjectFile)
{
    Start({20, 0, 0});
    if (HasFatalFailure())
        return;
    const Maker alive = Alive(), elsewhere = alive.InAnotherNamespace();
    struct Row {
        const char *what;
        bool withinHold;
        const Maker *another; // the maker of another file the register names
        size_t creates, writes, reads, deletes;
        bool cursor = true;          // the card holds the id cursor
        uint32_t type = 0;           // of the object made
        bool anotherPrivate = false; // the other file, and so its record's register
        size_t infos = 0;            // file information asked
    };
    const Row rows[] = {
        {"written within the hold that made it", true, nullptr, 2, 3, 1, 1},
        {"written in another hold", false, nullptr, 2, 3, 2, 1},
        {"within its hold, beside another maker's file", true, &alive, 1, 4, 2, 0},
        {"in another hold, beside another maker's file", false, &alive, 1, 4, 3, 0},
        {"within its hold, beside a file of a maker in a container", true, &elsewhere, 1, 5, 2, 0},
        {"within its hold, on a card without a cursor", true, nullptr, 3, 3, 0, 1, false},
        {"private, within its hold", true, nullptr, 2, 3, 1, 1, true, 0x8000},
        {"private, in another hold", false, nullptr, 2, 3, 2, 1, true, 0x8000},
        {"private, beside another maker's private file", true, &alive, 1, 4, 2, 0, true, 0x8000, true, 1},
        {"public, beside another maker's private file", true, &alive, 2, 3, 2, 1, true, 0, true},
    };
    const Bytes content(64, 0x42);
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        if (row.cursor && !CardHas(KV_T2_ID_CURSOR)) {
            uint32_t first = 0;
            ASSERT_EQ(0u, ops_.DrvObjectCreate(slot_, 0, 0, 64, &first));
            ASSERT_EQ(0u, ops_.DrvObjectDelete(slot_, 0, first));
        }
        if (!row.cursor)
            ASSERT_EQ(0u, Type2CmdDeleteFile(slot_, 1, KV_T2_ID_CURSOR));
        if (row.another) {
            CardFile(ObjectName(0, 0x7E00), 8, row.anotherPrivate ? 0x11 : 0xFF, {});
            Register({row.another->Record(0x7E00)}, row.anotherPrivate);
        }
        Type2ObjFilesDrop(ctx_);
        ClearTrace();
        uint32_t made = 0;
        // A hold reads the card's list once; another hold reads it again.
        ASSERT_EQ(0u, DevSlotLock(slot_, 5000));
        {
            std::unique_ptr<SlotCreateWithinHold> mark;
            if (row.withinHold)
                mark = std::make_unique<SlotCreateWithinHold>();
            ASSERT_EQ(0u, ops_.DrvObjectCreate(slot_, 0, row.type, 64, &made));
        }
        if (!row.withinHold) {
            ASSERT_EQ(0u, DevSlotUnlock(slot_));
            ASSERT_EQ(0u, DevSlotLock(slot_, 5000));
        }
        ASSERT_EQ(0u, ops_.DrvObjectWrite(slot_, 0, made, content.data(), 64));
        ASSERT_EQ(0u, DevSlotUnlock(slot_));
        EXPECT_EQ(row.withinHold ? 1u : 2u, SentWith(0x34)) << "listings";
        EXPECT_EQ(row.infos, SentWith(0x36)) << "file information";
        EXPECT_EQ(row.creates, SentWith(0x30)) << "creates";
        EXPECT_EQ(row.writes, SentWith(0x3A)) << "writes";
        EXPECT_EQ(row.reads, SentWith(0x38)) << "reads";
        EXPECT_EQ(row.deletes, SentWith(0x32)) << "deletes";
        EXPECT_EQ(row.another ? std::set<uint32_t>{KV_T2_PENDING_USED | 0x7E00} : std::set<uint32_t>(),
                  Recorded());
        ASSERT_EQ(0u, ops_.DrvObjectDelete(slot_, 0, made));
        if (row.another) {
            ASSERT_EQ(0u, Type2CmdDeleteFile(slot_, 1, ObjectName(0, 0x7E00).c_str()));
            ASSERT_EQ(0u, Type2CmdDeleteFile(slot_, 1,
                                             row.anotherPrivate ? KV_T2_REGISTER_PRIVATE : KV_T2_REGISTER));
        }
    }
}

// An object file whose create went out but whose content never came: the
// next object change deletes it, then its record, when nobody will write it
// (its maker has ended, or was to write it within a hold that has ended,
// whoever and wherever it is) and leaves it to a maker that may still write
// it. That a hold has ended is known only within a hold that claimed the
// token. Only the register says what is unfinished: content is never
// judged, whatever it holds. The files are made on the card alone: no cache
// of this process knows them.
TEST_F(ObjectRoomTest, AnUnfinishedObjectFileNobodyWritesIsReclaimed)
{
    Start({3, 0, 0});
    if (HasFatalFailure())
        return;
    // A process id that has ended: a program that exits at once, reaped.
    pid_t child = kvtest::Spawn({"true"});
    ASSERT_GT(child, 0);
    int status = 0;
    ASSERT_EQ(child, waitpid(child, &status, 0));
    const Maker self = Self(), alive = Alive();
    Maker ended = self, reused = self, earlierBoot = self;
    ended.pid = uint32_t(child);
    reused.stamp ^= 1;
    const Maker elsewhere = ended.InAnotherNamespace(), otherMachine = ended.OnAnotherMachine();
    earlierBoot.boot[0] ^= 1;
    const Bytes written = {0, 0, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0};
    // Without a machine id an earlier boot cannot be told from another machine.
    const bool machineKnown = std::any_of(self.machine, self.machine + 8, [](uint8_t b) { return b != 0; });

    struct Row {
        const char *what;
        const Maker *maker; // whose record the register holds (none: no record)
        bool withinHold;    // the record says the file is written within the hold that made it
        uint32_t rights;
        Bytes content; // what the file holds (nothing: the card's zeros)
        bool reclaimed;
        bool held = false; // the next change is made within a hold of the slot
        uint32_t age = 0;  // the creates that met the record and could not judge its maker
    };
    // A maker nobody here can judge goes at the create that makes its record
    // this old.
    constexpr uint32_t kOld = KV_T2_PENDING_AGE_LIMIT - 1;
    const Row rows[] = {
        {"maker ended before the write", &ended, false, 0xFF, {}, true},
        {"private, maker ended before the write", &ended, false, 0x11, {}, true},
        {"maker ended after the write landed", &ended, false, 0xFF, written, true},
        {"maker still alive", &self, false, 0xFF, {}, false},
        {"maker's process id now another process's", &reused, false, 0xFF, {}, true},
        {"maker in another namespace", &elsewhere, false, 0xFF, {}, false},
        {"maker of an earlier boot", &earlierBoot, false, 0xFF, {}, machineKnown},
        {"maker on another machine", &otherMachine, false, 0xFF, {}, false},
        {"live maker, within its hold", &alive, true, 0xFF, {}, true, true},
        {"maker in another namespace, within its hold", &elsewhere, true, 0xFF, {}, true, true},
        {"maker on another machine, within its hold", &otherMachine, true, 0xFF, {}, true, true},
        {"this process, within a hold", &self, true, 0xFF, {}, false, true},
        {"within its hold, judged outside a hold", &elsewhere, true, 0xFF, {}, false, false},
        {"within its hold, its maker ended", &ended, true, 0xFF, {}, true, false},
        {"another namespace, this create its last", &elsewhere, false, 0xFF, {}, true, false, kOld},
        {"another machine, this create its last", &otherMachine, false, 0xFF, {}, true, false, kOld},
        {"private, another machine, this create its last", &otherMachine, false, 0x11, {}, true, false, kOld},
        {"within its hold, outside one, this create its last", &elsewhere, true, 0xFF, {}, true, false, kOld},
        {"another namespace, one create short", &elsewhere, false, 0xFF, {}, false, false, kOld - 1},
        {"live maker of this namespace, as old", &alive, false, 0xFF, {}, false, false, kOld},
        {"this process, as old", &self, false, 0xFF, {}, false, false, kOld},
        // Content written whole (its record cleared) that looks like what
        // an earlier version kept in an unfinished file.
        {"the zeros of a file made", nullptr, false, 0xFF, {}, false, true},
        {"an ended maker's note as earlier versions wrote it", nullptr, false, 0xFF, EarlierNote(ended),
         false, true},
        {"the note of a create within its hold", nullptr, false, 0xFF,
         [&] {
             Bytes b = EarlierNote(alive);
             b.push_back('H');
             return b;
         }(),
         false, true},
    };
    uint16_t id = 0x7100;
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        const std::string name = ObjectName(0, ++id);
        CardFile(name, 64, row.rights, row.content);
        if (row.maker)
            Register({row.maker->Record(id, row.withinHold, row.age)}, row.rights != 0xFF);

        // The next object change of the application, and its write.
        uint32_t other = 0;
        if (row.held)
            ASSERT_EQ(0u, DevSlotLock(slot_, 5000));
        const KvResult made = ops_.DrvObjectCreate(slot_, 0, 0, 64, &other);
        if (row.held)
            ASSERT_EQ(0u, DevSlotUnlock(slot_));
        ASSERT_EQ(0u, made);
        ASSERT_EQ(0u, ops_.DrvObjectWrite(slot_, 0, other, written.data(), uint32_t(written.size())));
        EXPECT_EQ(!row.reclaimed, CardHas(name));
        EXPECT_EQ(row.maker && !row.reclaimed ? std::set<uint32_t>{KV_T2_PENDING_USED | id}
                                              : std::set<uint32_t>(),
                  Recorded())
            << "the record goes with its file, and the register with the last record";
        if (row.maker && !row.reclaimed) {
            // One create more for a maker this process cannot judge; none
            // for one it judges alive; this process's own is young again.
            const bool unjudged = row.maker == &elsewhere || row.maker == &otherMachine ||
                                  (row.maker == &earlierBoot && !machineKnown);
            const uint32_t age = row.maker == &self ? 0 : unjudged ? row.age + 1 : row.age;
            EXPECT_EQ((std::vector<t2reg::Entry>{{KV_T2_PENDING_USED | id, age}}), Entries());
        }
        ASSERT_EQ(0u, ops_.DrvObjectDelete(slot_, 0, other));
        Type2CmdDeleteFile(slot_, 1, name.c_str());
        DeleteRegisters();
    }

    // A delete is an object change too, judged on the list the search
    // before it read.
    const std::string left = ObjectName(4, 0x7200);
    CardFile(left, 64, 0x11, {});
    Register({[&] {
                 Bytes r = ended.Record(0x7200);
                 r[2] |= 1; // class 4
                 return r;
             }()},
             true);
    EXPECT_FALSE(Listed(0).empty());
    ASSERT_EQ(0u, ops_.DrvObjectDelete(slot_, 0, made_.back()));
    EXPECT_FALSE(CardHas(left));
    EXPECT_FALSE(CardHasRegister()) << "the register that names no file goes";

    // Private files the card does not let this process delete before the
    // login stay, with their records, until a change after it. A create
    // that meets them before the login makes a public object, whose record
    // goes into the public register however full the private one is; it
    // answers the card's want of a login, making nothing, for a private
    // one, which could be neither written nor deleted.
    const struct {
        const char *what;
        uint32_t files; // private files of an ended maker, each recorded
        uint32_t type;
        KvResult answer;
    } shutRows[] = {
        {"public object", 1, 0, 0},
        {"private object", 1, 0x8000, 0xE0616982u},
        {"public object, the private register full", KV_T2_REGISTER_RECORDS, 0, 0},
        {"private secret key, the register full", KV_T2_REGISTER_RECORDS, 0x8004, 0xE0616982u},
    };
    uint16_t shutId = 0x7300;
    for (const auto &row : shutRows) {
        SCOPED_TRACE(row.what);
        ASSERT_EQ(0u, ops_.DrvClearSecureState(slot_, 0));
        std::vector<std::string> shut;
        std::vector<Bytes> records;
        for (uint32_t i = 0; i < row.files; ++i) {
            shut.push_back(ObjectName(0, ++shutId));
            CardFile(shut.back(), 64, 0x11, {});
            records.push_back(ended.Record(shutId));
        }
        Register(records, true);
        const size_t files = CardFiles();
        uint32_t beforeLogin = 0;
        EXPECT_EQ(row.answer, ops_.DrvObjectCreate(slot_, 0, row.type, 64, &beforeLogin));
        // A public object made: it, and the public register for its record.
        EXPECT_EQ(files + (row.answer == 0 ? 2 : 0), CardFiles());
        EXPECT_EQ(row.files + (row.answer == 0 ? 1 : 0), Recorded().size());
        for (const std::string &name : shut)
            EXPECT_TRUE(CardHas(name)) << name;
        ASSERT_EQ(0u, ops_.DrvVerifyPin(slot_, 0, 1, reinterpret_cast<const uint8_t *>("user1234"), 8));
        if (beforeLogin)
            ASSERT_EQ(0u,
                      ops_.DrvObjectWrite(slot_, 0, beforeLogin, written.data(), uint32_t(written.size())));
        uint32_t afterLogin = 0;
        ASSERT_EQ(0u, ops_.DrvObjectCreate(slot_, 0, 0, 64, &afterLogin));
        for (const std::string &name : shut)
            EXPECT_FALSE(CardHas(name)) << name;
        ASSERT_EQ(0u, ops_.DrvObjectWrite(slot_, 0, afterLogin, written.data(), uint32_t(written.size())));
        EXPECT_FALSE(CardHasRegister());
        if (beforeLogin)
            ASSERT_EQ(0u, ops_.DrvObjectDelete(slot_, 0, beforeLogin));
        ASSERT_EQ(0u, ops_.DrvObjectDelete(slot_, 0, afterLogin));
    }

    // A create interrupted at each of its commands, the answer lost (the card
    // ran it; the caller got a failure and no handle, so nobody writes what
    // it made), or refused by the card: the next change and its write leave
    // the application as before. The id cursor is past every id the create
    // may have made, and the next object takes the first id from there on,
    // one no create has given before.
    Ok("switch immediate_timeouts=1");
    const size_t before = CardFiles();
    SetCursor(0x6000);
    struct Step {
        const char *what;
        const char *fault;
    };
    const Step steps[] = {
        {"file list read, answer lost", "name=lost_answer prefix=8034 skip=0"},
        {"id cursor read, answer lost", "name=lost_answer prefix=8038 skip=0"},
        {"id cursor moved, answer lost", "name=lost_answer prefix=803A skip=0"},
        {"register made, answer lost", "name=lost_answer prefix=8030 skip=0"},
        {"record written, answer lost", "name=lost_answer prefix=803A skip=1"},
        {"file made, answer lost", "name=lost_answer prefix=8030 skip=1"},
        {"id cursor's move refused", "name=sw value=0x6A84 prefix=803A skip=0"},
        {"register refused", "name=sw value=0x6A84 prefix=8030 skip=0"},
        {"file refused", "name=sw value=0x6A84 prefix=8030 skip=1"},
    };
    std::set<uint32_t> given;
    for (const Step &step : steps) {
        SCOPED_TRACE(step.what);
        Ok("fault id=" + std::to_string(device_) + " " + step.fault);
        uint32_t lost = 0;
        const KvResult rc = ops_.DrvObjectCreate(slot_, 0, 0, 64, &lost);
        Ok("clear-faults id=" + std::to_string(device_));
        EXPECT_NE(0u, rc);
        EXPECT_EQ(0u, lost);
        if (strstr(step.fault, "value=0x6A84")) {
            EXPECT_EQ(0xE0616A84u, rc);
            EXPECT_EQ(before, CardFiles()) << "a refusal made nothing";
        }
        const uint32_t cursor = Cursor();
        for (uint32_t id : CardObjectIds())
            if (id >= 0x6000)
                EXPECT_LT(id, cursor)
                    << std::hex << "a file the create made is not behind the cursor: " << id;
        uint32_t next = 0;
        ASSERT_EQ(0u, ops_.DrvObjectCreate(slot_, 0, 0, 64, &next));
        ASSERT_EQ(0u, ops_.DrvObjectWrite(slot_, 0, next, written.data(), uint32_t(written.size())));
        EXPECT_EQ(before + 1, CardFiles()) << "what the create left went, the new object came";
        EXPECT_EQ(cursor, next & 0xFFFF) << "the first id from the cursor on";
        EXPECT_TRUE(given.insert(next & 0xFFFF).second) << "an id given before";
        EXPECT_EQ((next & 0xFFFF) + 1, Cursor());
        ASSERT_EQ(0u, ops_.DrvObjectDelete(slot_, 0, next));
        EXPECT_EQ(before, CardFiles());
    }
}

// A create that finds every place of the register taken deletes the file of
// the oldest record whose maker it cannot judge (a program in a container or
// on another computer, which may have been killed) and takes its place, so
// that such records never refuse creates for good; records whose makers it
// judges alive, files the card keeps before the login, and private files
// named in the register anyone may write, are passed over. A private
// object's create takes a place of the private register. The records left
// count one create more.
TEST_F(ObjectRoomTest, ACreateThatFindsEveryPlaceTakenTakesTheOldestPlaceNobodyCanJudge)
{
    Start({2, 0, 0});
    if (HasFatalFailure())
        return;
    const Maker alive = Alive(), elsewhere = alive.InAnotherNamespace(),
                otherMachine = alive.OnAnotherMachine();
    struct Place {
        const Maker *maker;
        uint32_t age;
        bool isPrivate;
    };
    struct Row {
        const char *what;
        std::vector<Place> places; // the register's 16, in order
        bool loggedIn;
        KvResult answer;
        int taken;                    // the place whose file goes (-1: none)
        bool privateRegister = false; // the records and the create are of private objects
    };
    auto many = [](const Maker *maker, std::vector<uint32_t> ages) {
        std::vector<Place> out;
        for (uint32_t age : ages)
            out.push_back({maker, age, false});
        return out;
    };
    auto with = [](std::vector<Place> places, size_t at, Place place) {
        places[at] = place;
        return places;
    };
    auto privately = [](std::vector<Place> places) {
        for (Place &p : places)
            p.isPrivate = true;
        return places;
    };
    const std::vector<uint32_t> zeros(KV_T2_REGISTER_RECORDS, 0);
    const std::vector<uint32_t> mixed = {3, 0, 7, 9, 1, 9, 2, 0, 4, 5, 0, 1, 6, 8, 2, 3};
    const Row rows[] = {
        {"a killed container's sixteen", many(&elsewhere, zeros), true, 0, 0},
        {"another computer's sixteen", many(&otherMachine, zeros), true, 0, 0},
        {"unjudged makers of several ages: the oldest first", many(&elsewhere, mixed), true, 0, 3},
        {"live makers of this namespace", many(&alive, zeros), true, KV_T2_ERR_TABLE_FULL, -1},
        {"live makers and one in a container", with(many(&alive, mixed), 12, {&otherMachine, 0, false}), true,
         0, 12},
        {"the oldest private before the login", with(many(&elsewhere, mixed), 3, {&elsewhere, 9, true}),
         false, 0, 5},
        {"the oldest private, logged in", with(many(&elsewhere, mixed), 3, {&elsewhere, 9, true}), true, 0,
         5},
        {"the private register's sixteen", privately(many(&elsewhere, mixed)), true, 0, 3, true},
        {"the private register's sixteen before the login", privately(many(&elsewhere, mixed)), false,
         0xE0616982u, -1, true},
    };
    const Bytes written = {0, 0, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0};
    uint16_t id = 0x7400;
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        std::vector<Bytes> records;
        std::vector<t2reg::Entry> left;
        std::vector<std::string> names;
        for (size_t i = 0; i < row.places.size(); ++i) {
            const Place &p = row.places[i];
            names.push_back(ObjectName(0, ++id));
            CardFile(names.back(), 64, p.isPrivate ? 0x11 : 0xFF, {});
            records.push_back(p.maker->Record(id, false, p.age));
            if (int(i) != row.taken)
                left.push_back({KV_T2_PENDING_USED | id, p.age + (p.maker == &alive ? 0 : 1)});
        }
        Register(records, row.privateRegister);
        if (!row.loggedIn)
            ASSERT_EQ(0u, ops_.DrvClearSecureState(slot_, 0));
        uint32_t made = 0;
        EXPECT_EQ(row.answer, ops_.DrvObjectCreate(slot_, 0, row.privateRegister ? 0x8000 : 0, 64, &made));
        if (made)
            EXPECT_EQ(0u, ops_.DrvObjectWrite(slot_, 0, made, written.data(), uint32_t(written.size())));
        for (size_t i = 0; i < names.size(); ++i)
            EXPECT_EQ(int(i) != row.taken, CardHas(names[i])) << names[i];
        std::vector<t2reg::Entry> entries = Entries();
        std::sort(entries.begin(), entries.end());
        std::sort(left.begin(), left.end());
        if (row.answer == 0)
            EXPECT_EQ(left, entries) << "the records left, one create older";
        if (!row.loggedIn)
            ASSERT_EQ(0u, ops_.DrvVerifyPin(slot_, 0, 1, reinterpret_cast<const uint8_t *>("user1234"), 8));
        if (made)
            ASSERT_EQ(0u, ops_.DrvObjectDelete(slot_, 0, made));
        for (const std::string &name : names)
            Type2CmdDeleteFile(slot_, 1, name.c_str());
        DeleteRegisters();
    }

    // A create interrupted at each command it sends beside a killed
    // container's sixteen records (the answer lost: the card ran it, the
    // caller got a failure and no handle) leaves no object that is not
    // whole: the next create and its write succeed, and the lists show the
    // objects written alone.
    Ok("switch immediate_timeouts=1");
    const struct {
        const char *what;
        const char *fault;
    } steps[] = {
        {"ages written", "name=lost_answer prefix=803A skip=0"},
        {"the id cursor moved", "name=lost_answer prefix=803A skip=1"},
        {"the oldest file deleted", "name=lost_answer prefix=8032 skip=0"},
        {"the record written", "name=lost_answer prefix=803A skip=2"},
        {"the file made", "name=lost_answer prefix=8030 skip=0"},
    };
    const std::set<uint32_t> premade(made_.begin(), made_.end());
    for (const auto &step : steps) {
        SCOPED_TRACE(step.what);
        std::vector<Bytes> records;
        std::vector<std::string> names;
        for (uint32_t i = 0; i < KV_T2_REGISTER_RECORDS; ++i) {
            names.push_back(ObjectName(0, ++id));
            CardFile(names.back(), 64, 0xFF, {});
            records.push_back(elsewhere.Record(id));
        }
        Register(records);
        Ok("fault id=" + std::to_string(device_) + " " + step.fault);
        uint32_t lost = 0;
        const KvResult rc = ops_.DrvObjectCreate(slot_, 0, 0, 64, &lost);
        Ok("clear-faults id=" + std::to_string(device_));
        EXPECT_NE(0u, rc);
        EXPECT_EQ(0u, lost);
        EXPECT_EQ(premade, Listed(0)) << "nothing unfinished is listed";
        uint32_t next = 0;
        ASSERT_EQ(0u, ops_.DrvObjectCreate(slot_, 0, 0, 64, &next));
        ASSERT_EQ(0u, ops_.DrvObjectWrite(slot_, 0, next, written.data(), uint32_t(written.size())));
        std::set<uint32_t> listed = premade;
        listed.insert(next);
        EXPECT_EQ(listed, Listed(0)) << "the objects written, and only they";
        ASSERT_EQ(0u, ops_.DrvObjectDelete(slot_, 0, next));
        for (const std::string &name : names)
            Type2CmdDeleteFile(slot_, 1, name.c_str());
        DeleteRegisters();
    }
}

// A file this process made for a later write (the Slot API's create, then
// its write) that another program took back meanwhile, unable to judge this
// process, is this process's no more: its write answers that the file is
// gone and changes nothing, whether the name is free or another program's
// file took it; with its record in place the write lands.
TEST_F(ObjectRoomTest, AFileTakenFromItsMakerIsNotWrittenUnderItsName)
{
    Start({2, 0, 0});
    if (HasFatalFailure())
        return;
    const Maker alive = Alive();
    const Bytes theirs = {0, 0, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0x03, 0, 0, 0, 1, 0, 0, 0, 'T'};
    const Bytes mine = {0, 0, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0x03, 0, 0, 0, 1, 0, 0, 0, 'M'};
    enum class After { kKept, kTaken, kMadeAgain, kMadeAgainAndWritten };
    struct Row {
        const char *what;
        After after;
    };
    const Row rows[] = {
        {"its record in place", After::kKept},
        {"taken, the name free", After::kTaken},
        {"taken, the name another program's unfinished file", After::kMadeAgain},
        {"taken, the name another program's object", After::kMadeAgainAndWritten},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        uint32_t made = 0;
        ASSERT_EQ(0u, ops_.DrvObjectCreate(slot_, 0, 0, 64, &made));
        const std::string name = ObjectName(0, uint16_t(made));
        if (row.after != After::kKept) {
            // Another program's create: the file and its record go.
            ASSERT_EQ(0u, Type2CmdDeleteFile(slot_, 1, name.c_str()));
            ASSERT_EQ(0u, Type2CmdDeleteFile(slot_, 1, KV_T2_REGISTER));
            if (row.after == After::kMadeAgain) {
                CardFile(name, 64, 0xFF, {});
                Register({alive.Record(uint16_t(made))});
            } else if (row.after == After::kMadeAgainAndWritten) {
                CardFile(name, uint32_t(theirs.size()), 0xFF, theirs);
            }
        }
        const KvResult rc = ops_.DrvObjectWrite(slot_, 0, made, mine.data(), uint32_t(mine.size()));
        Bytes content(64);
        uint32_t len = uint32_t(content.size());
        const KvResult read = Type2CmdReadFile(slot_, 1, name.c_str(), 0, 0, content.data(), &len);
        content.resize(read == 0 ? len : 0);
        switch (row.after) {
        case After::kKept:
            EXPECT_EQ(0u, rc);
            EXPECT_EQ(mine, Bytes(content.begin(), content.begin() + std::min(content.size(), mine.size())));
            break;
        case After::kTaken:
            EXPECT_EQ(0xE0616A82u, rc);
            EXPECT_FALSE(CardHas(name));
            break;
        case After::kMadeAgain:
            EXPECT_EQ(0xE0616A82u, rc);
            EXPECT_EQ(Bytes(64, 0), content) << "their file is as they made it";
            EXPECT_EQ(std::set<uint32_t>{KV_T2_PENDING_USED | (made & 0xFFFF)}, Recorded());
            break;
        case After::kMadeAgainAndWritten:
            EXPECT_EQ(0xE0616A82u, rc);
            EXPECT_EQ(theirs, content) << "their object is as they wrote it";
            break;
        }
        Type2CmdDeleteFile(slot_, 1, name.c_str());
        DeleteRegisters();
    }
}

// Programs with process ids of their own under the machine's /proc, as a
// container that mounts none starts them: each is process 1 of a namespace
// whose number comes back once it ended, and /proc/1 is another process. A
// later program never takes such a maker's file for its own (it would show
// the file unfinished, or a replaced object beside its replacement), nor a
// maker that ended for one that may still write, nor one that runs for one
// that ended.
TEST(MakerTest, AProgramWithProcessIdsOfItsOwnIsToldFromEveryOther)
{
    auto own = [] {
        Type2Maker m;
        Type2MakerOwn(&m);
        return std::string(reinterpret_cast<const char *>(&m), sizeof(m));
    };
    struct Row {
        const char *what;
        bool makerRuns;     // while the later program judges
        bool numberAgain;   // the later namespace got the ended one's number
        std::set<int> fits; // the judgements that fit
    };
    const Row rows[] = {
        {"a maker that ended", false, false, {kType2FileAbandoned, kType2FileUnjudged}},
        {"a maker that ended, its namespace's number given again",
         false,
         true,
         {kType2FileAbandoned, kType2FileUnjudged}},
        {"a maker that runs", true, false, {kType2FileBeingMade, kType2FileUnjudged}},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        auto maker =
            std::make_unique<kvtest::StepChild>(std::vector<kvtest::StepChild::Step>{own}, true, true);
        ASSERT_TRUE(maker->Started());
        const std::string made = maker->Run(0);
        ASSERT_EQ(sizeof(Type2Maker), made.size());
        if (!row.makerRuns)
            maker.reset();
        kvtest::StepChild judge({[&made, &row] {
                                    Type2Maker m, self;
                                    memcpy(&m, made.data(), sizeof(m));
                                    Type2MakerOwn(&self);
                                    if (row.numberAgain)
                                        m.pidSpace = self.pidSpace;
                                    return std::to_string(int(Type2MakerJudge(m, false)));
                                }},
                                true, true);
        ASSERT_TRUE(judge.Started());
        const std::string judged = judge.Run(0);
        EXPECT_EQ(1u, row.fits.count(atoi(judged.c_str()))) << "judged " << judged;
    }
}

} // namespace
