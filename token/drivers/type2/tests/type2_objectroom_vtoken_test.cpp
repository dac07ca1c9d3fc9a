// An application full of object files: a create that would make the card's
// file list longer than its one answer is refused before the card changes,
// whatever another program made behind this one's kept list, so every object
// stays listed, found and deletable; and an object file that a maker left
// unfinished is reclaimed, judged by the card alone, where nobody will write
// it.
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

// Who made an object file, as the create writes it into the new file: a
// record no attribute list can hold ("KVMK" with the length 0xFFFFFFFF),
// the machine and boot (the first halves of their ids), the process-id
// namespace, the process id and its start stamp; after it, an 'H' when the
// maker writes the file within the hold that made it.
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
    Bytes Note() const
    {
        Bytes b = {'K', 'V', 'M', 'K', 0xFF, 0xFF, 0xFF, 0xFF};
        b.insert(b.end(), machine, machine + 8);
        b.insert(b.end(), boot, boot + 8);
        for (int i = 0; i < 8; ++i)
            b.push_back(uint8_t(space >> (8 * i)));
        for (uint32_t v : {pid, stamp})
            for (int i = 0; i < 4; ++i)
                b.push_back(uint8_t(v >> (8 * i)));
        return b;
    }
    Bytes NoteWithinHold() const
    {
        Bytes b = Note();
        b.push_back('H');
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

    Type2DrvContext *ctx_ = nullptr;
    std::vector<uint32_t> made_; // the premade objects' handles
};

// The card answers its file list in one answer, which the enumerate command
// cannot continue: 227 object files fill it but for 7 bytes. A create that
// would make the list longer is refused with the full-table status before
// the card changes, whether the new name is an object file's or an ordinary
// file's, so every object and file stays listed, readable and deletable; a
// delete makes room again.
TEST_F(ObjectRoomTest, ACreateThatWouldOverfillTheFileListIsRefused)
{
    Start({120, 106, 1}); // 226 object files and "file0": 4,075 bytes of list
    if (HasFatalFailure())
        return;
    uint32_t object = 0;
    ASSERT_EQ(0u, ops_.DrvObjectCreate(slot_, 0, 0, 8, &object)) << "4,093 bytes";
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
        {"one-letter file",
         [&] { return ops_.DrvFileCreateViaNameEx(slot_, 0, "f", 8, 0xFF, 0xFF, &refused); }},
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
    EXPECT_EQ(106u, lists[1].size());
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
    EXPECT_EQ(full, CardFiles());
    EXPECT_EQ(106u, Listed(1).size());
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

// The cost of a create: one listing (the card's of now, whatever is kept),
// one create and two writes (the maker's note, then the content). Before its
// first change a cache reads each object file once to know it finished; a
// search that read the objects spares that, and later changes read nothing.
TEST_F(ObjectRoomTest, ACreateListsOnceAndReadsEachFileOnce)
{
    Start({20, 0, 0});
    if (HasFatalFailure())
        return;
    struct Row {
        const char *what;
        std::function<void()> before;
        size_t reads;
    };
    const Row rows[] = {
        {"first change of the cache", [] {}, 20},
        {"after a create", [] {}, 0},
        {"after a search", [&] { EXPECT_EQ(22u, Listed(0).size()); }, 0},
        {"first change of a new cache, after a search that read every object",
         [&] {
             memset(ctx_->cache->finished, 0, sizeof(ctx_->cache->finished));
             Type2ObjFilesDrop(ctx_);
             for (uint32_t h : Listed(0)) {
                 uint8_t content[128];
                 uint32_t len = sizeof(content);
                 EXPECT_EQ(0u, ops_.DrvObjectRead(slot_, 0, h, content, &len));
             }
         },
         0},
    };
    const Bytes content(64, 0x42);
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        row.before();
        ClearTrace();
        uint32_t made = 0;
        ASSERT_EQ(0u, ops_.DrvObjectCreate(slot_, 0, 0, 64, &made));
        ASSERT_EQ(0u, ops_.DrvObjectWrite(slot_, 0, made, content.data(), 64));
        EXPECT_EQ(1u, Sent(0x34)) << "listings";
        EXPECT_EQ(1u, Sent(0x30)) << "creates";
        EXPECT_EQ(2u, Sent(0x3A)) << "writes";
        EXPECT_EQ(row.reads, Sent(0x38)) << "reads";
    }
}

// An object file whose create went out but whose content never came: the
// next object change deletes it when nobody will write it (the card's zeros
// of a create whose hold ended, the note of a maker that has ended, or that
// of a maker that was to write it within a hold that has ended, whoever and
// wherever it is) and leaves it to a maker that may still write it. That a
// hold has ended is known only within a hold that claimed the token. The
// files are made on the card alone: no cache of this process knows them.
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

    const Bytes endedNote = ended.Note();
    const Bytes cut(endedNote.begin(), endedNote.begin() + 20);
    struct Row {
        const char *what;
        Bytes content; // what the file holds (nothing: the card's zeros)
        uint32_t size;
        uint32_t rights;
        bool reclaimed;
        Bytes later;       // what a writer wrote over it
        bool held = false; // the next change is made within a hold of the slot
    };
    const Row rows[] = {
        {"maker ended before the write", ended.Note(), 64, 0xFF, true, {}},
        {"private, maker ended before the write", ended.Note(), 64, 0x11, true, {}},
        {"maker still alive", self.Note(), 64, 0xFF, false, {}},
        {"maker's process id now another process's", reused.Note(), 64, 0xFF, true, {}},
        {"maker in another namespace", elsewhere.Note(), 64, 0xFF, false, {}},
        {"maker of an earlier boot", earlierBoot.Note(), 64, 0xFF, machineKnown, {}},
        {"maker on another machine", otherMachine.Note(), 64, 0xFF, false, {}},
        {"create whose hold ended before its note", {}, 64, 0xFF, true, {}},
        {"zeros too few to hold a note", {}, 4, 0xFF, false, {}},
        {"note cut to a small file", cut, 20, 0xFF, false, {}},
        {"maker ended after the write landed", ended.Note(), 64, 0xFF, false, written},
        {"live maker, within its hold", alive.NoteWithinHold(), 64, 0xFF, true, {}, true},
        {"maker in another namespace, within its hold", elsewhere.NoteWithinHold(), 64, 0xFF, true, {}, true},
        {"maker on another machine, within its hold",
         otherMachine.NoteWithinHold(),
         64,
         0xFF,
         true,
         {},
         true},
        {"this process, within a hold", self.NoteWithinHold(), 64, 0xFF, false, {}, true},
        {"within its hold, judged outside a hold", elsewhere.NoteWithinHold(), 64, 0xFF, false, {}, false},
        {"within its hold, its maker ended", ended.NoteWithinHold(), 64, 0xFF, true, {}, false},
        {"within its hold, written", alive.NoteWithinHold(), 64, 0xFF, false, written, true},
    };
    uint16_t id = 0x7100;
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        const std::string name = ObjectName(0, ++id);
        CardFile(name, row.size, row.rights, row.content);
        if (!row.later.empty())
            CardFile(name, row.size, row.rights, row.later);

        // The next object change of the application.
        uint32_t other = 0;
        if (row.held)
            ASSERT_EQ(0u, DevSlotLock(slot_, 5000));
        const KvResult made = ops_.DrvObjectCreate(slot_, 0, 0, 64, &other);
        if (row.held)
            ASSERT_EQ(0u, DevSlotUnlock(slot_));
        ASSERT_EQ(0u, made);
        EXPECT_EQ(!row.reclaimed, CardHas(name));
        ASSERT_EQ(0u, ops_.DrvObjectDelete(slot_, 0, other));
    }

    // A delete is an object change too, judged on the list the search
    // before it read.
    const std::string left = ObjectName(4, 0x7200);
    CardFile(left, 64, 0x11, ended.Note());
    EXPECT_FALSE(Listed(0).empty());
    ASSERT_EQ(0u, ops_.DrvObjectDelete(slot_, 0, made_.back()));
    EXPECT_FALSE(CardHas(left));

    // A private file the card does not let this process read before the
    // login is judged at the first change after it.
    const std::string shut = ObjectName(0, 0x7300);
    ASSERT_EQ(0u, ops_.DrvClearSecureState(slot_, 0));
    CardFile(shut, 64, 0x11, ended.Note());
    uint32_t beforeLogin = 0;
    ASSERT_EQ(0u, ops_.DrvObjectCreate(slot_, 0, 0, 64, &beforeLogin));
    EXPECT_TRUE(CardHas(shut));
    ASSERT_EQ(0u, ops_.DrvVerifyPin(slot_, 0, 1, reinterpret_cast<const uint8_t *>("user1234"), 8));
    ASSERT_EQ(0u, ops_.DrvObjectDelete(slot_, 0, beforeLogin));
    uint32_t afterLogin = 0;
    ASSERT_EQ(0u, ops_.DrvObjectCreate(slot_, 0, 0, 64, &afterLogin));
    EXPECT_FALSE(CardHas(shut));
    ASSERT_EQ(0u, ops_.DrvObjectDelete(slot_, 0, afterLogin));

    // A create whose answer is lost: the card made the file, the caller got a
    // failure and no handle, so nobody writes it; the next change deletes it.
    Ok("switch immediate_timeouts=1");
    const size_t before = CardFiles();
    Ok("fault id=" + std::to_string(device_) + " name=lost_answer prefix=8030");
    uint32_t lost = 0;
    EXPECT_NE(0u, ops_.DrvObjectCreate(slot_, 0, 0, 64, &lost));
    Ok("clear-faults id=" + std::to_string(device_));
    EXPECT_EQ(0u, lost);
    ASSERT_EQ(before + 1, CardFiles()) << "the card made it";
    uint32_t next = 0;
    ASSERT_EQ(0u, ops_.DrvObjectCreate(slot_, 0, 0, 64, &next));
    EXPECT_EQ(before + 1, CardFiles()) << "the lost one went, the new one came";
    ASSERT_EQ(0u, ops_.DrvObjectDelete(slot_, 0, next));
    EXPECT_EQ(before, CardFiles());
    // A maker's note whose answer is lost: the file is handed to nobody and goes.
    Ok("fault id=" + std::to_string(device_) + " name=lost_answer prefix=803A");
    EXPECT_NE(0u, ops_.DrvObjectCreate(slot_, 0, 0, 64, &lost));
    Ok("clear-faults id=" + std::to_string(device_));
    EXPECT_EQ(0u, lost);
    ASSERT_EQ(0u, ops_.DrvObjectCreate(slot_, 0, 0, 64, &next));
    EXPECT_EQ(before + 1, CardFiles());
    ASSERT_EQ(0u, ops_.DrvObjectDelete(slot_, 0, next));
    // A refusal of the card made nothing.
    Ok("fault id=" + std::to_string(device_) + " name=sw value=0x6A84 prefix=8030");
    EXPECT_EQ(0xE0616A84u, ops_.DrvObjectCreate(slot_, 0, 0, 64, &lost));
    Ok("clear-faults id=" + std::to_string(device_));
    EXPECT_EQ(before, CardFiles());
}

} // namespace
