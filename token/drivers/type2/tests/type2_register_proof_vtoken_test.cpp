// A record found in a register of unfinished object files is what anyone
// who may write that register could have left: the next program deletes,
// hides or settles an object file on a record's word only where the
// register's own write right, as the card holds it, lets in no one the
// file's write right does not. Anyone may write the public register, so its
// records act on public object files alone; the private register, which
// only the user writes, acts on private ones too, and a file of its name
// that anyone may write proves no more than the public one.
#include "runtime/ipc_name.h"
#include "support/type2_register_records.h"
#include "type2_vtoken_driver.h"

#include <sys/wait.h>

#include <set>

namespace {

using t2reg::Maker;
using vt::Bytes;

constexpr uint32_t kAnyone = 0xFF, kPrivateRights = 0x11;
constexpr KvResult kLoginWanted = 0xE0616982u;

std::string ObjectName(uint16_t id)
{
    char name[18];
    snprintf(name, sizeof(name), "KVOBJ%08X%04X", 0u, unsigned(id));
    return name;
}

// A process of this machine that has ended: forked, gone, reaped (no
// process has its id and start stamp now).
Maker Ended()
{
    const pid_t child = fork();
    if (child == 0)
        _exit(0);
    int status = 0;
    waitpid(child, &status, 0);
    return Maker::Here(uint32_t(child), 1);
}

class RegisterProofTest : public Type2DriverVtokenTest {
protected:
    void Start()
    {
        vt::Type2Bench bench;
        bench.NewApp("DEFAULT", "admin123", "user1234", 3);
        StartCard(bench, 0x7E000000u);
        if (HasFatalFailure())
            return;
        LogIn();
    }
    void LogIn()
    {
        ASSERT_EQ(0u, ops_.DrvVerifyPin(slot_, 0, 1, reinterpret_cast<const uint8_t *>("user1234"), 8));
    }
    void LogOut() { ASSERT_EQ(0u, ops_.DrvClearSecureState(slot_, 0)); }
    // A file made on the card as any program may make one.
    void CardFile(const std::string &name, uint32_t size, uint32_t read, uint32_t write, const Bytes &content)
    {
        std::string line = "card id=" + std::to_string(device_) + " op=file app=DEFAULT name=" + name +
                           " size=" + std::to_string(size) + " read=" + std::to_string(read) +
                           " write=" + std::to_string(write);
        Ok(content.empty() ? line : line + " data=" + vt::ToHex(content));
    }
    bool CardHas(const std::string &name)
    {
        Type2FileInfo info;
        return Type2CmdGetFileInfo(slot_, 1, name.c_str(), &info) == 0;
    }
    Bytes CardBytes(const std::string &name)
    {
        Bytes b(256);
        uint32_t len = uint32_t(b.size());
        if (Type2CmdReadFile(slot_, 1, name.c_str(), 0, 0, b.data(), &len) != 0)
            return {};
        b.resize(len);
        return b;
    }
    // The ids of the objects of one visibility a listing shows.
    std::set<uint32_t> ListedIds(uint32_t flag)
    {
        std::vector<uint32_t> handles(256);
        uint32_t count = uint32_t(handles.size());
        const KvResult rc = ops_.DrvObjectList(slot_, 0, flag, handles.data(), &count);
        EXPECT_EQ(0u, rc) << std::hex << rc;
        std::set<uint32_t> ids;
        for (uint32_t i = 0; rc == 0 && i < count; ++i)
            ids.insert(handles[i] & 0xFFFF);
        return ids;
    }
    // Writes records into a register, one command each, as any program may.
    void WriteRecords(const char *reg, const std::vector<Bytes> &records)
    {
        for (size_t i = 0; i < records.size(); ++i)
            ASSERT_EQ(0u, Type2CmdWriteFile(slot_, 1, reg, uint32_t(i * t2reg::kRecordSize),
                                            records[i].data(), uint32_t(records[i].size())))
                << "record " << i;
    }
};

// The records another program leaves for the next one: of a file whose maker
// has ended, of one whose maker nobody here can judge, at the create that
// makes it old enough, of the old file of a replace beside its whole new
// one, and the oldest place of a full register. Each names a private object
// file, which a program without the login may not delete. Where the
// register may be written by anyone (the public one, or a file of the
// private one's name made so) the private object stays, listed and whole;
// in the private register the user wrote, the record acts as ever. A public
// object file's record acts from the public register as ever.
TEST_F(RegisterProofTest, ARecordActsOnlyOnAFileItsRegisterProvesItsWriterCouldChange)
{
    Start();
    if (HasFatalFailure())
        return;
    const Maker ended = Ended(), self = Maker::Here(uint32_t(getpid()), 0),
                otherMachine = self.OnAnotherMachine();
    enum class Where { kPublic, kPrivate, kPrivateAnyone };
    enum class Kind { kEndedMaker, kAgedOut, kReplaced, kFull };
    struct Row {
        const char *what;
        Where where;
        Kind kind;
        bool filePrivate;
        bool actedOn;
    };
    const Row rows[] = {
        {"public register, an ended maker", Where::kPublic, Kind::kEndedMaker, true, false},
        {"public register, aged out", Where::kPublic, Kind::kAgedOut, true, false},
        {"public register, replaced beside a whole file", Where::kPublic, Kind::kReplaced, true, false},
        {"public register, full", Where::kPublic, Kind::kFull, true, false},
        {"private register, an ended maker", Where::kPrivate, Kind::kEndedMaker, true, true},
        {"private register, aged out", Where::kPrivate, Kind::kAgedOut, true, true},
        {"private register, replaced beside a whole file", Where::kPrivate, Kind::kReplaced, true, true},
        {"private register, full", Where::kPrivate, Kind::kFull, true, true},
        {"private register anyone may write, an ended maker", Where::kPrivateAnyone, Kind::kEndedMaker, true,
         false},
        {"private register anyone may write, aged out", Where::kPrivateAnyone, Kind::kAgedOut, true, false},
        {"private register anyone may write, replaced", Where::kPrivateAnyone, Kind::kReplaced, true, false},
        {"private register anyone may write, full", Where::kPrivateAnyone, Kind::kFull, true, false},
        {"public register, a public file's ended maker", Where::kPublic, Kind::kEndedMaker, false, true},
        {"public register, a public file replaced", Where::kPublic, Kind::kReplaced, false, true},
        {"public register, full, a public file the oldest", Where::kPublic, Kind::kFull, false, true},
    };
    const Bytes content = {0, 0, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0x03, 0, 0, 0, 1, 0, 0, 0, 'P'};
    const Bytes written = {0, 0, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0};
    uint16_t id = 0x7000;
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        // The object the records name, and what the register holds beside it.
        const uint16_t target = ++id;
        const std::string name = ObjectName(target);
        const uint32_t rights = row.filePrivate ? kPrivateRights : kAnyone;
        CardFile(name, uint32_t(content.size()), rights, rights, content);
        std::vector<std::string> others;
        std::vector<Bytes> records;
        switch (row.kind) {
        case Kind::kEndedMaker:
            records.push_back(ended.Record(target));
            break;
        case Kind::kAgedOut:
            records.push_back(otherMachine.Record(target, false, KV_T2_PENDING_AGE_LIMIT - 1));
            break;
        case Kind::kReplaced:
            others.push_back(ObjectName(++id));
            CardFile(others.back(), uint32_t(written.size()), kAnyone, kAnyone, written);
            records.push_back(otherMachine.ReplacedRecord(target, id));
            break;
        case Kind::kFull:
            // The named file's record the oldest: the first place a create
            // that finds none free may take.
            records.push_back(otherMachine.Record(target, false, 20));
            for (uint32_t i = 1; i < KV_T2_REGISTER_RECORDS; ++i) {
                others.push_back(ObjectName(++id));
                CardFile(others.back(), 64, kAnyone, kAnyone, {});
                records.push_back(otherMachine.Record(id, false, i == 1 ? 10 : 0));
            }
            break;
        }
        const char *reg = row.where == Where::kPublic ? KV_T2_REGISTER : KV_T2_REGISTER_PRIVATE;
        const uint32_t regWrite = row.where == Where::kPrivate ? kPrivateRights : kAnyone;
        CardFile(reg, KV_T2_REGISTER_RECORDS * t2reg::kRecordSize, kAnyone, regWrite, {});
        if (regWrite == kAnyone) {
            // Planted by a program without the login, which may not delete
            // a private file itself.
            LogOut();
            if (row.filePrivate)
                EXPECT_EQ(kLoginWanted, Type2CmdDeleteFile(slot_, 1, name.c_str()));
            WriteRecords(reg, records);
            LogIn();
        } else {
            WriteRecords(reg, records);
        }
        if (HasFatalFailure())
            return;

        // A listing, then a create of the register's visibility.
        EXPECT_EQ(!row.actedOn, ListedIds(row.filePrivate ? 1 : 0).count(target) == 1)
            << "listed while the register does not prove its record";
        const uint32_t type = row.where == Where::kPublic ? 0 : 0x8000;
        uint32_t made = 0;
        ASSERT_EQ(0u, ops_.DrvObjectCreate(slot_, 0, type, uint32_t(written.size()), &made));
        ASSERT_EQ(0u, ops_.DrvObjectWrite(slot_, 0, made, written.data(), uint32_t(written.size())));
        EXPECT_EQ(!row.actedOn, CardHas(name)) << "the file the record names";
        if (!row.actedOn) {
            EXPECT_EQ(content, CardBytes(name));
            EXPECT_EQ(1u, ListedIds(row.filePrivate ? 1 : 0).count(target));
        }
        if (row.where == Where::kPrivateAnyone)
            EXPECT_FALSE(CardHas(KV_T2_REGISTER_PRIVATE)) << "made again for the create, then gone with it";

        ASSERT_EQ(0u, ops_.DrvObjectDelete(slot_, 0, made));
        for (const std::string &n : others)
            Type2CmdDeleteFile(slot_, 1, n.c_str());
        Type2CmdDeleteFile(slot_, 1, name.c_str());
        Type2CmdDeleteFile(slot_, 1, KV_T2_REGISTER);
        Type2CmdDeleteFile(slot_, 1, KV_T2_REGISTER_PRIVATE);
    }
}

// A listing reads a register only where the card's list names one, and the
// private register's rights only where a record of it names a listed file,
// on top of the listing's own commands: the file list, the container list,
// and each object file's information.
TEST_F(RegisterProofTest, AListingReadsARegisterOnlyWhereTheCardHoldsOne)
{
    Start();
    if (HasFatalFailure())
        return;
    const Bytes written = {0, 0, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0};
    for (uint16_t id : {0x7101, 0x7102})
        CardFile(ObjectName(id), uint32_t(written.size()), kAnyone, kAnyone, written);
    const Maker alive = Maker::Here(uint32_t(getppid()), kv::ProcessStamp(getppid()));
    struct Row {
        const char *what;
        const char *reg;     // the register on the card (none: nullptr)
        uint16_t named;      // the file its record names
        size_t reads, infos; // beyond the listing's own
    };
    const Row rows[] = {
        {"no register", nullptr, 0, 0, 0},
        {"the public register, naming a listed file", KV_T2_REGISTER, 0x7102, 1, 0},
        {"the private register, naming a file not listed", KV_T2_REGISTER_PRIVATE, 0x7FFF, 1, 0},
        {"the private register, naming a listed file", KV_T2_REGISTER_PRIVATE, 0x7102, 1, 1},
    };
    auto sent = [&](uint8_t ins) { return SentWith(ins); };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        if (row.reg) {
            CardFile(row.reg, KV_T2_REGISTER_RECORDS * t2reg::kRecordSize, kAnyone,
                     row.reg == std::string(KV_T2_REGISTER) ? kAnyone : kPrivateRights, {});
            WriteRecords(row.reg, {alive.Record(row.named)});
        }
        // Another program's change, published: the card's list is read anew.
        Type2DrvContext *ctx = nullptr;
        ASSERT_EQ(0u, Type2CtxGet(slot_, &ctx));
        Type2ChangeContent(ctx, [] { return KvResult(0); });
        ops_.DrvEndAccess(slot_);
        Ok("clear-trace id=" + std::to_string(device_));
        const std::set<uint32_t> expected =
            row.named == 0x7102 ? std::set<uint32_t>{0x7101} : std::set<uint32_t>{0x7101, 0x7102};
        EXPECT_EQ(expected, ListedIds(0)) << "a live maker's unfinished file is left out";
        EXPECT_EQ(row.reads, sent(0x38)) << "reads";
        EXPECT_EQ(2 + row.infos, sent(0x36)) << "file information: each object file's, and the register's";
        if (row.reg)
            Type2CmdDeleteFile(slot_, 1, row.reg);
    }
}

// A program without the login cannot write the private register, nor a
// private object file: its private create answers the card's want of a
// login and leaves no object file. The private register it may have made
// names no file: it stands in no create's way, and the next logged-in
// change removes it.
TEST_F(RegisterProofTest, APrivateCreateWithoutTheLoginLeavesNothingInTheWay)
{
    Start();
    if (HasFatalFailure())
        return;
    const Bytes written = {0, 0, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0};
    auto objectFiles = [&] {
        char names[KV_T2_BUFFER_SIZE];
        uint32_t len = sizeof(names);
        size_t n = 0;
        if (Type2CmdEnumFiles(slot_, 1, names, &len) == 0)
            for (uint32_t at = 0; at < len && names[at]; at += uint32_t(strnlen(names + at, len - at)) + 1)
                n += strnlen(names + at, len - at) == 17;
        return n;
    };
    uint32_t first = 0;
    ASSERT_EQ(0u, ops_.DrvObjectCreate(slot_, 0, 0, 12, &first)); // the id cursor is made
    ASSERT_EQ(0u, ops_.DrvObjectWrite(slot_, 0, first, written.data(), uint32_t(written.size())));
    const size_t before = objectFiles();
    LogOut();
    for (int attempt = 0; attempt < 2; ++attempt) {
        SCOPED_TRACE(attempt);
        uint32_t refused = 0;
        EXPECT_EQ(kLoginWanted, ops_.DrvObjectCreate(slot_, 0, 0x8000, 12, &refused));
        EXPECT_EQ(0u, refused);
        EXPECT_EQ(before, objectFiles()) << "no object file made";
        EXPECT_FALSE(CardHas(KV_T2_REGISTER)) << "nor a public record";
        // A public object is made and written beside it, and listed.
        uint32_t made = 0;
        ASSERT_EQ(0u, ops_.DrvObjectCreate(slot_, 0, 0, 12, &made));
        ASSERT_EQ(0u, ops_.DrvObjectWrite(slot_, 0, made, written.data(), uint32_t(written.size())));
        EXPECT_EQ(1u, ListedIds(0).count(made & 0xFFFF));
        ASSERT_EQ(0u, ops_.DrvObjectDelete(slot_, 0, made));
    }
    LogIn();
    uint32_t made = 0;
    ASSERT_EQ(0u, ops_.DrvObjectCreate(slot_, 0, 0, 12, &made));
    ASSERT_EQ(0u, ops_.DrvObjectWrite(slot_, 0, made, written.data(), uint32_t(written.size())));
    EXPECT_FALSE(CardHas(KV_T2_REGISTER_PRIVATE)) << "the logged-in change removed it";
    uint32_t mine = 0;
    ASSERT_EQ(0u, ops_.DrvObjectCreate(slot_, 0, 0x8000, 12, &mine));
    ASSERT_EQ(0u, ops_.DrvObjectWrite(slot_, 0, mine, written.data(), uint32_t(written.size())));
    EXPECT_EQ(1u, ListedIds(1).count(mine & 0xFFFF));
    EXPECT_FALSE(CardHas(KV_T2_REGISTER_PRIVATE));
    EXPECT_FALSE(CardHas(KV_T2_REGISTER));
}

} // namespace
