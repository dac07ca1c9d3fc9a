// An application full of object files: a create that would make the card's
// file list longer than its one answer is refused before the card changes,
// whatever another program made behind this one's kept list, so every object
// stays listed, found and deletable; and an object file that a maker left
// unfinished is reclaimed, judged by its record in the application's register
// on the card alone, where nobody will write it, while content is never
// judged.
#include "kv_spawn.h"
#include "runtime/ipc_name.h"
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

std::string Hex(const Bytes &b)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (uint8_t v : b)
        out += digits[v >> 4], out += digits[v & 15];
    return out;
}

// The first half of an id written as hexadecimal digits in a file.
void IdHalf(const char *path, uint8_t out[8])
{
    std::ifstream in(path);
    std::string text, digits;
    in >> text;
    for (char c : text)
        if (c != '-')
            digits += c;
    for (size_t i = 0; i < 8 && digits.size() >= 16; ++i)
        out[i] = uint8_t(std::stoul(digits.substr(2 * i, 2), nullptr, 16));
}

// Who made an object file, as its record in the register names it: the
// machine and boot (the first halves of their ids), the process-id
// namespace, the process id and its start stamp.
struct Maker {
    uint8_t machine[8] = {}, boot[8] = {};
    uint64_t space = 0;
    uint32_t pid = 0, stamp = 0;

    static Maker Self()
    {
        Maker m;
        IdHalf("/etc/machine-id", m.machine);
        IdHalf("/proc/sys/kernel/random/boot_id", m.boot);
        struct stat st;
        if (stat("/proc/self/ns/pid", &st) == 0)
            m.space = st.st_ino;
        m.pid = uint32_t(getpid());
        m.stamp = kv::CurrentProcessStamp();
        return m;
    }
    // The record of the object file of the id (class 0), flagged when the
    // maker writes the file within the hold that made it.
    Bytes Record(uint16_t id, bool withinHold = false) const
    {
        Bytes b;
        for (uint32_t v : {KV_T2_PENDING_USED | id, withinHold ? KV_T2_PENDING_WITHIN_HOLD : 0u})
            for (int i = 0; i < 4; ++i)
                b.push_back(uint8_t(v >> (8 * i)));
        b.insert(b.end(), machine, machine + 8);
        b.insert(b.end(), boot, boot + 8);
        for (int i = 0; i < 8; ++i)
            b.push_back(uint8_t(space >> (8 * i)));
        for (uint32_t v : {pid, stamp})
            for (int i = 0; i < 4; ++i)
                b.push_back(uint8_t(v >> (8 * i)));
        return b;
    }
    // The note an earlier version wrote into the object file itself: a
    // record no attribute list can hold ("KVMK" with the length 0xFFFFFFFF),
    // then what Record holds after its key and flags.
    Bytes EarlierNote() const
    {
        Bytes b = {'K', 'V', 'M', 'K', 0xFF, 0xFF, 0xFF, 0xFF};
        const Bytes r = Record(1);
        b.insert(b.end(), r.begin() + 8, r.end());
        return b;
    }
};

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
        std::string line = "card id=" + std::to_string(device_) + " op=file app=DEFAULT name=" + name +
                           " size=" + std::to_string(size) + " read=" + std::to_string(rights) +
                           " write=" + std::to_string(rights);
        Ok(content.empty() ? line : line + " data=" + Hex(content));
    }
    // The commands with this instruction byte (class 80) since the trace was cleared.
    size_t Sent(uint8_t ins)
    {
        size_t n = 0;
        for (const std::string &line : Ok("trace id=" + std::to_string(device_) + " what=commands")) {
            Bytes b;
            n += vt::FromHex(line.substr(0, line.find(' ')), b) && b.size() >= 2 && b[0] == 0x80 &&
                 b[1] == ins;
        }
        return n;
    }
    void ClearTrace() { Ok("clear-trace id=" + std::to_string(device_)); }

    // The register of unfinished object files made on the card with these records.
    void Register(const std::vector<Bytes> &records)
    {
        Bytes all;
        for (const Bytes &r : records)
            all.insert(all.end(), r.begin(), r.end());
        CardFile(KV_T2_REGISTER, KV_T2_REGISTER_RECORDS * sizeof(Type2PendingRecord), 0xFF, all);
    }
    // The keys of the register's records in use; none without a register.
    std::set<uint32_t> Recorded()
    {
        std::set<uint32_t> keys;
        Bytes reg(KV_T2_REGISTER_RECORDS * sizeof(Type2PendingRecord));
        uint32_t len = uint32_t(reg.size());
        if (Type2CmdReadFile(slot_, 1, KV_T2_REGISTER, 0, 0, reg.data(), &len) != 0)
            return keys;
        for (uint32_t at = 0; at + sizeof(Type2PendingRecord) <= len; at += sizeof(Type2PendingRecord)) {
            uint32_t key = 0;
            memcpy(&key, reg.data() + at, sizeof(key));
            if (key)
                keys.insert(key);
        }
        return keys;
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
// whatever is kept); the register made, the file's record written and the
// file made; the content written, and the register deleted once it names no
// file, or the record cleared while another file's stays. The write of a
// file made for a write within the same hold knows where its record is;
// another reads the register first. No object file is read, however many
// the application holds and whatever the cache knows of them.
TEST_F(ObjectRoomTest, ACreateListsOnceAndReadsNoObjectFile)
{
    Start({20, 0, 0});
    if (HasFatalFailure())
        return;
    struct Row {
        const char *what;
        bool withinHold;
        bool another; // another maker's record is in the register
        size_t creates, writes, reads, deletes;
    };
    const Row rows[] = {
        {"written within the hold that made it", true, false, 2, 2, 0, 1},
        {"written in another hold", false, false, 2, 2, 1, 1},
        {"within its hold, beside another maker's file", true, true, 1, 3, 1, 0},
        {"in another hold, beside another maker's file", false, true, 1, 3, 2, 0},
    };
    const Bytes content(64, 0x42);
    const Maker self = Maker::Self();
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        Maker alive = self;
        alive.pid = uint32_t(getppid()), alive.stamp = kv::ProcessStamp(getppid());
        if (row.another) {
            CardFile(ObjectName(0, 0x7E00), 8, 0xFF, {});
            Register({alive.Record(0x7E00)});
        }
        Type2ObjFilesDrop(ctx_);
        ClearTrace();
        uint32_t made = 0;
        {
            std::unique_ptr<SlotCreateWithinHold> mark;
            if (row.withinHold)
                mark = std::make_unique<SlotCreateWithinHold>();
            ASSERT_EQ(0u, ops_.DrvObjectCreate(slot_, 0, 0, 64, &made));
        }
        ASSERT_EQ(0u, ops_.DrvObjectWrite(slot_, 0, made, content.data(), 64));
        EXPECT_EQ(1u, Sent(0x34)) << "listings";
        EXPECT_EQ(row.creates, Sent(0x30)) << "creates";
        EXPECT_EQ(row.writes, Sent(0x3A)) << "writes";
        EXPECT_EQ(row.reads, Sent(0x38)) << "reads";
        EXPECT_EQ(row.deletes, Sent(0x32)) << "deletes";
        EXPECT_EQ(row.another ? std::set<uint32_t>{KV_T2_PENDING_USED | 0x7E00} : std::set<uint32_t>(),
                  Recorded());
        ASSERT_EQ(0u, ops_.DrvObjectDelete(slot_, 0, made));
        if (row.another) {
            ASSERT_EQ(0u, Type2CmdDeleteFile(slot_, 1, ObjectName(0, 0x7E00).c_str()));
            ASSERT_EQ(0u, Type2CmdDeleteFile(slot_, 1, KV_T2_REGISTER));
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
    const Maker self = Maker::Self();
    Maker ended = self, reused = self, elsewhere = self, earlierBoot = self, otherMachine = self,
          alive = self;
    ended.pid = uint32_t(child);
    alive.pid = uint32_t(getppid()), alive.stamp = kv::ProcessStamp(getppid());
    reused.stamp ^= 1;
    elsewhere.pid = uint32_t(child), elsewhere.space ^= 1;
    earlierBoot.boot[0] ^= 1;
    otherMachine.pid = uint32_t(child), otherMachine.machine[0] ^= 1, otherMachine.boot[0] ^= 1;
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
    };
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
        // Content written whole (its record cleared) that looks like what
        // an earlier version kept in an unfinished file.
        {"the zeros of a file made", nullptr, false, 0xFF, {}, false, true},
        {"an ended maker's note as earlier versions wrote it", nullptr, false, 0xFF, ended.EarlierNote(),
         false, true},
        {"the note of a create within its hold", nullptr, false, 0xFF,
         [&] {
             Bytes b = alive.EarlierNote();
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
            Register({row.maker->Record(id, row.withinHold)});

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
        ASSERT_EQ(0u, ops_.DrvObjectDelete(slot_, 0, other));
        Type2CmdDeleteFile(slot_, 1, name.c_str());
        Type2CmdDeleteFile(slot_, 1, KV_T2_REGISTER);
    }

    // A delete is an object change too, judged on the list the search
    // before it read.
    const std::string left = ObjectName(4, 0x7200);
    CardFile(left, 64, 0x11, {});
    Register({[&] {
        Bytes r = ended.Record(0x7200);
        r[2] |= 1; // class 4
        return r;
    }()});
    EXPECT_FALSE(Listed(0).empty());
    ASSERT_EQ(0u, ops_.DrvObjectDelete(slot_, 0, made_.back()));
    EXPECT_FALSE(CardHas(left));
    EXPECT_FALSE(CardHas(KV_T2_REGISTER)) << "the register that names no file goes";

    // Private files the card does not let this process delete before the
    // login stay, with their records, until a change after it. A create
    // that meets them before the login makes a public object; it answers
    // the card's want of a login, making nothing, for a private one, which
    // could be neither written nor deleted, and when their records fill the
    // register.
    const struct {
        const char *what;
        uint32_t files; // private files of an ended maker, each recorded
        uint32_t type;
        KvResult answer;
    } shutRows[] = {
        {"public object", 1, 0, 0},
        {"private object", 1, 0x8000, 0xE0616982u},
        {"public object, the register full", KV_T2_REGISTER_RECORDS, 0, 0xE0616982u},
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
        Register(records);
        const size_t files = CardFiles();
        uint32_t beforeLogin = 0;
        EXPECT_EQ(row.answer, ops_.DrvObjectCreate(slot_, 0, row.type, 64, &beforeLogin));
        EXPECT_EQ(files + (row.answer == 0 ? 1 : 0), CardFiles());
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
        EXPECT_FALSE(CardHas(KV_T2_REGISTER));
        if (beforeLogin)
            ASSERT_EQ(0u, ops_.DrvObjectDelete(slot_, 0, beforeLogin));
        ASSERT_EQ(0u, ops_.DrvObjectDelete(slot_, 0, afterLogin));
    }

    // A create interrupted at each of its commands, the answer lost (the card
    // ran it; the caller got a failure and no handle, so nobody writes what
    // it made), or refused by the card: the next change and its write leave
    // the application as before.
    Ok("switch immediate_timeouts=1");
    const size_t before = CardFiles();
    struct Step {
        const char *what;
        const char *fault;
    };
    const Step steps[] = {
        {"register made, answer lost", "name=lost_answer prefix=8030 skip=0"},
        {"record written, answer lost", "name=lost_answer prefix=803A skip=0"},
        {"file made, answer lost", "name=lost_answer prefix=8030 skip=1"},
        {"register refused", "name=sw value=0x6A84 prefix=8030 skip=0"},
        {"file refused", "name=sw value=0x6A84 prefix=8030 skip=1"},
    };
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
        uint32_t next = 0;
        ASSERT_EQ(0u, ops_.DrvObjectCreate(slot_, 0, 0, 64, &next));
        ASSERT_EQ(0u, ops_.DrvObjectWrite(slot_, 0, next, written.data(), uint32_t(written.size())));
        EXPECT_EQ(before + 1, CardFiles()) << "what the create left went, the new object came";
        ASSERT_EQ(0u, ops_.DrvObjectDelete(slot_, 0, next));
        EXPECT_EQ(before, CardFiles());
    }
}

} // namespace
