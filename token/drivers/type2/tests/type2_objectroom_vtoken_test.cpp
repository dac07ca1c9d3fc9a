// An application full of object files: a create that would make the card's
// file list longer than its one answer is refused before the card changes,
// so every object stays listed, found and deletable; and an object file that
// a maker left empty is reclaimed where nobody will write it.
#include "kv_spawn.h"
#include "type2_vtoken_driver.h"

#include <sys/wait.h>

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

    Type2PendingCreate *Note(const std::string &name)
    {
        for (Type2PendingCreate &p : ctx_->cache->pending)
            if (p.appId == 1 && name == std::string(p.name, strnlen(p.name, sizeof(p.name))))
                return &p;
        return nullptr;
    }
    bool Noted(const std::string &name) { return Note(name) != nullptr; }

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

// An object file whose create went out but whose write never came: the next
// object change deletes it when nobody will write it (its create failed, or
// its maker has ended) and while it still holds what the create made, and
// leaves it to a maker that may still write it.
TEST_F(ObjectRoomTest, AnEmptyObjectFileNobodyWritesIsReclaimed)
{
    Start({3, 0, 0});
    if (HasFatalFailure())
        return;
    // A process id that has ended: a program that exits at once, reaped.
    pid_t child = kvtest::Spawn({"true"});
    ASSERT_GT(child, 0);
    int status = 0;
    ASSERT_EQ(child, waitpid(child, &status, 0));

    struct Row {
        const char *what;
        uint32_t pid;    // the maker's process id (0: this process)
        bool otherSpace; // the maker in another process-id namespace
        bool written;    // the file holds content
        bool reclaimed;
    };
    const Row rows[] = {
        {"maker ended before the write", uint32_t(child), false, false, true},
        {"maker still alive", 0, false, false, false},
        {"maker in another namespace", uint32_t(child), true, false, false},
        {"maker ended after the write landed", uint32_t(child), false, true, false},
    };
    uint16_t id = 0x7100;
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        const std::string name = ObjectName(0, ++id);
        Type2PendingNote(ctx_->cache, 1, name.c_str());
        Type2PendingCreate *note = Note(name);
        ASSERT_NE(nullptr, note);
        if (row.pid)
            note->pid = row.pid;
        if (row.otherSpace)
            note->pidSpace ^= 1;
        ASSERT_EQ(0u, Type2CmdCreateFile(slot_, 1, 0, name.c_str(), 16, 0xFF, 0xFF));
        if (row.written)
            ASSERT_EQ(
                0u, Type2CmdWriteFile(slot_, 1, name.c_str(), 0, reinterpret_cast<const uint8_t *>("x"), 1));

        // The next object change of the application.
        uint32_t other = 0;
        ASSERT_EQ(0u, ops_.DrvObjectCreate(slot_, 0, 0, 8, &other));
        EXPECT_EQ(!row.reclaimed, CardHas(name));
        EXPECT_EQ(!row.reclaimed && !row.written, Noted(name)) << "the note goes with a decision";
        ASSERT_EQ(0u, ops_.DrvObjectDelete(slot_, 0, other));
        if (Type2PendingCreate *left = Note(name))
            memset(left, 0, sizeof(*left));
    }

    // A create whose answer is lost: the card made the file, the caller got a
    // failure and no handle, so nobody writes it; the next change deletes it.
    Ok("switch immediate_timeouts=1");
    const size_t before = CardFiles();
    Ok("fault id=" + std::to_string(device_) + " name=lost_answer prefix=8030");
    uint32_t lost = 0;
    EXPECT_NE(0u, ops_.DrvObjectCreate(slot_, 0, 0, 8, &lost));
    Ok("clear-faults id=" + std::to_string(device_));
    EXPECT_EQ(0u, lost);
    ASSERT_EQ(before + 1, CardFiles()) << "the card made it";
    uint32_t next = 0;
    ASSERT_EQ(0u, ops_.DrvObjectCreate(slot_, 0, 0, 8, &next));
    EXPECT_EQ(before + 1, CardFiles()) << "the lost one went, the new one came";
    ASSERT_EQ(0u, ops_.DrvObjectDelete(slot_, 0, next));
    EXPECT_EQ(before, CardFiles());
    // A refusal of the card made nothing and leaves no note.
    Ok("fault id=" + std::to_string(device_) + " name=sw value=0x6A84 prefix=8030");
    EXPECT_EQ(0xE0616A84u, ops_.DrvObjectCreate(slot_, 0, 0, 8, &lost));
    Ok("clear-faults id=" + std::to_string(device_));
    for (const Type2PendingCreate &p : ctx_->cache->pending)
        EXPECT_EQ(0, p.name[0]) << p.name;
}

} // namespace
