// An application whose file list is nearly one answer long, through the token
// library of this build as outside programs use it: PKCS#11 finds every data
// object, SKF lists every file, a create that would make the list longer is
// refused with the device-memory answer, whatever another program with a
// cache of its own made meanwhile, and a delete makes room again. A second
// PKCS#11 program killed after the card made its object file and before it
// was written leaves no name or space lost, whichever program changes the
// objects next; a file whose maker lives and has yet to write it stays.
// Unfinished objects whose maker no other program can judge (in a container,
// on another computer) never keep the others from making objects.
#include "client/skf_app_fixture.h"
#include "kv_line_child.h"
#include "support/type2_register_records.h"

#include <p11-kit/pkcs11.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <set>
#include <sstream>
#include <thread>

namespace skfclient {
namespace {

// A data object's flat attribute list: class, token, private and a label.
std::string DataObjectHex(unsigned n)
{
    char label[9];
    snprintf(label, sizeof(label), "%08X", 0x64300000u + n); // "d0" and a number as hex digits
    return std::string("000000000400000000000000") + "01000000010000000" + "1" + "02000000010000000" + "0" +
           "0300000004000000" + std::string(label);
}

// What a second program shares with this test besides the token.
enum class Own {
    kNothing,    // it shares this test's named IPC objects and shared memory
    kIpc,        // none of them (nor another helper's)
    kIpcAndPids, // none, and its process ids are its own (a container)
};

// A second PKCS#11 program, driven line by line.
class P11Helper : public kvtest::LineChild {
public:
    explicit P11Helper(Own own = Own::kNothing) : LineChild(Args(own)) {}

private:
    static std::vector<std::string> Args(Own own)
    {
        std::vector<std::string> args{KV_T2_P11_HELPER, kUserPin};
        if (own != Own::kNothing)
            args.push_back(own == Own::kIpc ? "own-ipc" : "own-ipc-pids");
        return args;
    }
};

class ObjectRoomClientTest : public SkfAppTest {
protected:
    void TearDown() override
    {
        if (p11_) {
            p11_->C_Finalize(nullptr);
            p11_ = nullptr;
        }
        SkfAppTest::TearDown();
    }
    // A type-2 token whose application holds `objects` data objects and the file "notes".
    uint32_t Filled(unsigned objects)
    {
        uint32_t id = CreateType2();
        for (unsigned i = 1; i <= objects; ++i) {
            char name[18];
            snprintf(name, sizeof(name), "KVOBJ00000000%04X", i);
            Card(id, std::string("file app=") + kType2App + " name=" + name + " data=" + DataObjectHex(i));
        }
        Card(id, std::string("file app=") + kType2App + " name=notes data=4E4F544553");
        Plug(id);
        return id;
    }
    // How many commands that begin with the hex prefix the card has run since the trace was cleared.
    size_t Ran(uint32_t id, const std::string &prefix)
    {
        size_t n = 0;
        for (const std::string &line : Commands(id))
            n += line.compare(0, prefix.size(), prefix) == 0;
        return n;
    }
    // A type-2 token whose application holds `objects` data objects, the id
    // cursor (as creates of this version leave it) and ordinary files with
    // long names that fill its file list to 4,069 bytes: room for one more
    // object's name and, while that object is made, the register of
    // unfinished object files.
    uint32_t NearlyFull(unsigned objects)
    {
        uint32_t id = CreateType2();
        std::vector<std::string> names;
        for (unsigned i = 1; i <= objects; ++i) {
            char name[18];
            snprintf(name, sizeof(name), "KVOBJ00000000%04X", i);
            Card(id, std::string("file app=") + kType2App + " name=" + name + " data=" + DataObjectHex(i));
        }
        Card(id, std::string("file app=") + kType2App + " name=" + t2reg::kIdCursor + " data=00010000");
        // The bytes of the ordinary names with their terminators: names of 32
        // characters, the last two sharing what is left.
        size_t left = 4068 - 18 * objects - sizeof(t2reg::kIdCursor);
        for (unsigned i = 0; left > 0; ++i) {
            const size_t take = left > 66 ? 33 : left > 33 ? left / 2 : left;
            std::string name = "file" + std::to_string(i);
            name.resize(take - 1, 'x');
            Card(id, std::string("file app=") + kType2App + " name=" + name + " data=00");
            left -= take;
        }
        Plug(id);
        return id;
    }
    size_t CardFiles(uint32_t id)
    {
        std::string line = StatusLine(id, std::string("name=") + kType2App);
        size_t at = line.find(" files=");
        return at == std::string::npos ? 0 : size_t(std::stoul(line.substr(at + 7)));
    }
    // PKCS#11 of the loaded library, a read-write session with the user logged in.
    CK_SESSION_HANDLE Session()
    {
        // The provider's process-wide mutex lives until the process ends:
        // the library stays loaded for the leak check to see it.
        keepLoaded_ = true;
        auto get = reinterpret_cast<CK_C_GetFunctionList>(dlsym(library_->module, "C_GetFunctionList"));
        if (!get || get(&p11_) != CKR_OK || p11_->C_Initialize(nullptr) != CKR_OK) {
            ADD_FAILURE() << "no PKCS#11";
            p11_ = nullptr;
            return 0;
        }
        CK_SLOT_ID slot = 0;
        CK_ULONG count = 1;
        CK_SESSION_HANDLE h = 0;
        EXPECT_EQ(CKR_OK, p11_->C_GetSlotList(CK_TRUE, &slot, &count));
        EXPECT_EQ(CKR_OK,
                  p11_->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &h));
        EXPECT_EQ(CKR_OK, p11_->C_Login(h, CKU_USER, (CK_UTF8CHAR_PTR)kUserPin, strlen(kUserPin)));
        return h;
    }
    CK_RV CreateData(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE *out)
    {
        CK_OBJECT_CLASS data = CKO_DATA;
        CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
        char label[] = "new";
        CK_ATTRIBUTE t[] = {{CKA_CLASS, &data, sizeof(data)},
                            {CKA_TOKEN, &yes, 1},
                            {CKA_PRIVATE, &no, 1},
                            {CKA_LABEL, label, 3}};
        return p11_->C_CreateObject(h, t, 4, out);
    }
    std::vector<CK_OBJECT_HANDLE> FindData(CK_SESSION_HANDLE h)
    {
        CK_OBJECT_CLASS data = CKO_DATA;
        CK_ATTRIBUTE t[] = {{CKA_CLASS, &data, sizeof(data)}};
        std::vector<CK_OBJECT_HANDLE> found(1024);
        CK_ULONG n = 0;
        EXPECT_EQ(CKR_OK, p11_->C_FindObjectsInit(h, t, 1));
        EXPECT_EQ(CKR_OK, p11_->C_FindObjects(h, found.data(), found.size(), &n));
        EXPECT_EQ(CKR_OK, p11_->C_FindObjectsFinal(h));
        found.resize(n);
        return found;
    }

    // The id the application's cursor holds on the card.
    uint32_t CursorOnCard(uint32_t id)
    {
        for (const std::string &line :
             Card(id, std::string("file-info app=") + kType2App + " name=" + t2reg::kIdCursor))
            if (line.compare(0, 5, "data=") == 0 && line.size() >= 13) {
                uint32_t next = 0;
                for (int i = 3; i >= 0; --i)
                    next = next << 8 | uint32_t(std::stoul(line.substr(5 + 2 * i, 2), nullptr, 16));
                return next;
            }
        return 0;
    }
    // Adds the ids of the object files the card was told to make since the
    // trace was cleared (the create-file commands' names), then clears it.
    void TakeIdsSent(uint32_t id, std::set<uint32_t> *sent)
    {
        for (const std::string &line : Commands(id)) {
            // 80 30 app 00 00 Ll, then the name field of 32 bytes or more.
            if (line.compare(0, 4, "8030") != 0 || line.size() < 14 + 64)
                continue;
            const std::string field = Text(line.substr(14, 64));
            const std::string name = field.substr(0, strnlen(field.data(), field.size()));
            if (name.size() == 17 && name.compare(0, 5, "KVOBJ") == 0)
                sent->insert(uint32_t(std::stoul(name.substr(13), nullptr, 16)));
        }
        ClearCommands(id);
    }
    static std::string Text(const std::string &hex)
    {
        std::string text;
        for (size_t at = 0; at + 2 <= hex.size(); at += 2)
            text += char(std::stoul(hex.substr(at, 2), nullptr, 16));
        return text;
    }

    CK_FUNCTION_LIST_PTR p11_ = nullptr;
};

TEST_F(ObjectRoomClientTest, AFullFileListKeepsEveryObjectFindable)
{
    // 223 object files and "notes": 4,021 bytes of list, room for three more
    // objects, each beside the register of unfinished object files ("KVOBJ")
    // while it is made.
    const uint32_t id = Filled(223);
    CK_SESSION_HANDLE h = Session();
    ASSERT_NE(nullptr, p11_);
    CK_OBJECT_HANDLE made = 0;
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(CKR_OK, CreateData(h, &made)) << i;
    const size_t full = CardFiles(id);
    EXPECT_EQ(CKR_DEVICE_MEMORY, CreateData(h, &made));
    EXPECT_EQ(full, CardFiles(id)) << "the card is not changed";

    std::vector<CK_OBJECT_HANDLE> found = FindData(h);
    EXPECT_EQ(226u, found.size());

    // SKF lists the file and refuses one whose name the list has no room
    // for, the card unchanged.
    HAPPLICATION app = nullptr;
    DEVHANDLE dev = Connect(DeviceNames().back());
    ASSERT_EQ(SAR_OK, F().OpenApplication(dev, const_cast<char *>(kType2App), &app));
    ULONG size = 0;
    ASSERT_EQ(SAR_OK, F().EnumFiles(app, nullptr, &size));
    std::vector<char> list(size);
    ASSERT_EQ(SAR_OK, F().EnumFiles(app, list.data(), &size));
    EXPECT_EQ(std::string("notes\0\0", 7), std::string(list.data(), size));
    ASSERT_EQ(SAR_OK, Login(app));
    char name[] = "a-name-of-nineteen-";
    EXPECT_EQ(SAR_NO_ROOM, F().CreateFile(app, name, 8, 0xFF, 0xFF));
    EXPECT_EQ(full, CardFiles(id));

    // A destroyed object makes room for one more.
    ASSERT_EQ(CKR_OK, p11_->C_DestroyObject(h, found.front()));
    EXPECT_EQ(225u, FindData(h).size());
    EXPECT_EQ(CKR_OK, CreateData(h, &made));
    EXPECT_EQ(226u, FindData(h).size());
    EXPECT_EQ(full, CardFiles(id));
    EXPECT_EQ(SAR_OK, F().CloseApplication(app));
    EXPECT_EQ(SAR_OK, F().DisConnectDev(dev));
}

// Another program with a cache of its own takes the last name the file list
// has room for: this program's create, whose kept list still shows the room,
// is refused before the card changes, so every search still answers.
TEST_F(ObjectRoomClientTest, AnotherProgramsObjectCountsInTheRoom)
{
    // 225 object files and "notes": room for one more object.
    const uint32_t id = Filled(225);
    CK_SESSION_HANDLE h = Session();
    ASSERT_NE(nullptr, p11_);
    EXPECT_EQ(225u, FindData(h).size());
    {
        P11Helper other(Own::kIpc);
        ASSERT_EQ("ready", other.Line());
        other.Send("create\n");
        ASSERT_EQ("created 0", other.Line());
    }
    const size_t full = CardFiles(id);
    CK_OBJECT_HANDLE made = 0;
    EXPECT_EQ(CKR_DEVICE_MEMORY, CreateData(h, &made));
    EXPECT_EQ(full, CardFiles(id)) << "the card is not changed";
    EXPECT_EQ(226u, FindData(h).size());
}

// A writer killed in the middle of a create or a replace, with its create's
// answer lost or after its content's write went out, leaves an unfinished
// file, named in the register of unfinished object files, that takes the
// application's last name. The next object change takes both away,
// whichever program makes it: this test's, which may share no cache with the
// killed one, or a later one with a cache of its own while no program holds
// the killed one's cache; the name is there again. Also when the killed
// writer ran in a container, whose process ids no other program can judge:
// its create was to be written within its hold.
TEST_F(ObjectRoomClientTest, AKilledWriterLeavesNoNameBehind)
{
    const uint32_t id = NearlyFull(5); // room for one more object
    CK_SESSION_HANDLE h = Session();
    ASSERT_NE(nullptr, p11_);
    // The file's create is the second create of a create (the register's
    // goes first); its content is the third write (the id cursor's and its
    // record go first).
    struct Row {
        const char *what;
        const char *line;   // what the killed helper does
        const char *killAt; // the command whose answer never comes back
        size_t skip;        // after this many of its kind
        Own own;            // what the killed helper shares with this test
        bool nextHere;      // this test makes the next change, else a later program of its own
    };
    const Row rows[] = {
        {"create, its answer lost", "create", "8030", 1, Own::kNothing, true},
        {"create in a program of its own", "create", "803A", 2, Own::kIpc, true},
        {"replace in a program of its own", "replace", "803A", 2, Own::kIpc, true},
        {"create, then a later program", "create", "803A", 2, Own::kIpc, false},
        {"create's answer lost, then a later program", "create", "8030", 1, Own::kIpc, false},
        {"replace, then a later program", "replace", "803A", 2, Own::kIpc, false},
        {"create in a container", "create", "803A", 2, Own::kIpcAndPids, true},
        {"replace in a container", "replace", "803A", 2, Own::kIpcAndPids, true},
        {"create in a container, then a later program", "create", "803A", 2, Own::kIpcAndPids, false},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        const size_t before = CardFiles(id);
        {
            P11Helper helper(row.own);
            ASSERT_EQ("ready", helper.Line());
            ClearCommands(id);
            Ok("fault id=" + std::to_string(id) + " name=lost_answer prefix=" + row.killAt +
               " skip=" + std::to_string(row.skip));
            helper.Send((std::string(row.line) + "\n").c_str());
            auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            while (Ran(id, row.killAt) <= row.skip && std::chrono::steady_clock::now() < until)
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            helper.Kill();
            Ok("clear-faults id=" + std::to_string(id));
            ASSERT_EQ(before + 2, CardFiles(id)) << "the card made the helper's file and the register";
        }
        EXPECT_EQ(5u, FindData(h).size()) << "the unfinished file is no object";
        CK_OBJECT_HANDLE made = 0;
        if (row.nextHere) {
            ASSERT_EQ(CKR_OK, CreateData(h, &made));
        } else {
            P11Helper later(Own::kIpc);
            ASSERT_EQ("ready", later.Line());
            later.Send("create\n");
            ASSERT_EQ("created 0", later.Line());
        }
        EXPECT_EQ(before + 1, CardFiles(id))
            << "the unfinished file and the register went, the new object came";
        // This program's create measures the card's list (its kept one may
        // be old after another program's change) and reads it for later
        // searches.
        EXPECT_EQ(CKR_DEVICE_MEMORY, CreateData(h, &made)) << "the room is as before";
        std::vector<CK_OBJECT_HANDLE> found = FindData(h);
        ASSERT_EQ(6u, found.size());
        ASSERT_EQ(CKR_OK, p11_->C_DestroyObject(h, found.back()));
        ASSERT_EQ(before, CardFiles(id));
    }
}

// A program killed at any command of its create (its answer lost, so the
// card ran it) leaves the application's id cursor past every id its create
// may have made: the next object, made by another program, gets an id no
// create sent to the card before, and the cursor goes past that one. So a
// handle kept of any object made before names none made since.
TEST_F(ObjectRoomClientTest, AKilledCreateLeavesTheIdCursorPastEveryIdItMayHaveMade)
{
    const uint32_t id = Filled(5);
    CK_SESSION_HANDLE h = Session();
    ASSERT_NE(nullptr, p11_);
    const struct {
        const char *what;
        const char *killAt; // the command whose answer never comes back
        size_t skip;        // after this many of its kind
    } rows[] = {
        {"the file list read", "8034", 0},  {"the id cursor read", "8038", 0},
        {"the id cursor moved", "803A", 0}, {"the register made", "8030", 0},
        {"the record written", "803A", 1},  {"the file made", "8030", 1},
        {"the content written", "803A", 2}, {"the register deleted", "8032", 0},
    };
    std::set<uint32_t> sent;
    ClearCommands(id);
    CK_OBJECT_HANDLE made = 0;
    ASSERT_EQ(CKR_OK, CreateData(h, &made)) << "the first create makes the cursor";
    for (const auto &row : rows) {
        SCOPED_TRACE(row.what);
        {
            P11Helper helper(Own::kIpc);
            ASSERT_EQ("ready", helper.Line());
            TakeIdsSent(id, &sent);
            Ok("fault id=" + std::to_string(id) + " name=lost_answer prefix=" + row.killAt +
               " skip=" + std::to_string(row.skip));
            helper.Send("create\n");
            auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            while (Ran(id, row.killAt) <= row.skip && std::chrono::steady_clock::now() < until)
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            helper.Kill();
            Ok("clear-faults id=" + std::to_string(id));
            ASSERT_GT(Ran(id, row.killAt), row.skip) << "the helper's create never got there";
        }
        TakeIdsSent(id, &sent);
        ASSERT_EQ(CKR_OK, CreateData(h, &made));
        const uint32_t mine = uint32_t(made & 0xFFFF);
        EXPECT_EQ(0u, sent.count(mine)) << std::hex << "an id a create sent before: " << mine;
        EXPECT_EQ(mine + 1, CursorOnCard(id));
        TakeIdsSent(id, &sent);
    }
    EXPECT_LE(sizeof(rows) / sizeof(rows[0]) + 1, sent.size()) << "the creates' names read from the trace";
}

// A Slot API caller may make an object file and write it under another hold:
// other programs' object changes meanwhile, with or without a cache or
// process ids of their own, leave the file to its live maker, whose write
// then lands.
TEST_F(ObjectRoomClientTest, AFileItsLiveMakerHasYetToWriteStays)
{
    const uint32_t id = Filled(5);
    CK_SESSION_HANDLE h = Session();
    ASSERT_NE(nullptr, p11_);
    const std::string device = DeviceNames().back();
    uint32_t slotApp = 0, object = 0;
    ASSERT_EQ(0u,
              Slot().SlotAppOpen(uint32_t(std::stoul(device.substr(7), nullptr, 16)), kType2App, &slotApp));
    // A data object with a label, longer than its maker's note.
    const std::string flat = "000000000400000000000000" // CKA_CLASS: CKO_DATA
                             "010000000100000001"       // CKA_TOKEN: true
                             "0300000019000000"         // CKA_LABEL: "a label of the live maker"
                             "61206C6162656C206F6620746865206C697665206D616B6572";
    ASSERT_EQ(0u, Slot().SlotObjectCreate(slotApp, 0, uint32_t(flat.size() / 2), &object));
    const size_t before = CardFiles(id);
    const Own others[] = {Own::kIpc, Own::kIpcAndPids, Own::kNothing};
    for (Own own : others) {
        P11Helper other(own);
        ASSERT_EQ("ready", other.Line());
        other.Send("create\n");
        ASSERT_EQ("created 0", other.Line()) << int(own);
    }
    EXPECT_EQ(before + 3, CardFiles(id)) << "the maker's file stayed";
    Bytes content;
    for (size_t at = 0; at < flat.size(); at += 2)
        content.push_back(uint8_t(std::stoul(flat.substr(at, 2), nullptr, 16)));
    EXPECT_EQ(0u, Slot().SlotObjectWrite(slotApp, object, content.data(), uint32_t(content.size())));
    EXPECT_EQ(9u, FindData(h).size());
    EXPECT_EQ(0u, Slot().SlotAppClose(slotApp));
}

// Anyone may write the register of unfinished object files: a program
// without the login plants records through SKF_Transmit naming a private
// data object's file, as of a maker that has ended, or as the old file of a
// replace beside a whole object. The next logged-in PKCS#11 program finds
// the private object, and its create leaves it, whole.
TEST_F(ObjectRoomClientTest, RecordsAProgramWithoutTheLoginPlantsTakeNoPrivateObject)
{
    const uint32_t id = Filled(2);
    CK_SESSION_HANDLE h = Session();
    ASSERT_NE(nullptr, p11_);
    CK_OBJECT_CLASS data = CKO_DATA;
    CK_BBOOL yes = CK_TRUE;
    char label[] = "secret", value[] = "the user's";
    CK_ATTRIBUTE t[] = {{CKA_CLASS, &data, sizeof(data)},
                        {CKA_TOKEN, &yes, 1},
                        {CKA_PRIVATE, &yes, 1},
                        {CKA_LABEL, label, 6},
                        {CKA_VALUE, value, 10}};
    CK_OBJECT_HANDLE secret = 0;
    ASSERT_EQ(CKR_OK, p11_->C_CreateObject(h, t, 5, &secret));
    // Its file: the object file the card holds besides the two made before.
    auto objectFiles = [&] {
        std::set<std::string> names;
        for (const std::string &line : Card(id, std::string("app-info name=") + kType2App))
            if (line.compare(0, 6, "files=") == 0) {
                std::istringstream list(line.substr(6));
                for (std::string name; std::getline(list, name, ',');)
                    if (name.size() == 17 && name.compare(0, 5, "KVOBJ") == 0)
                        names.insert(name);
            }
        return names;
    };
    std::set<std::string> files = objectFiles();
    files.erase("KVOBJ000000000001");
    files.erase("KVOBJ000000000002");
    ASSERT_EQ(1u, files.size());
    const std::string file = *files.begin();
    const uint16_t secretId = uint16_t(std::stoul(file.substr(13), nullptr, 16));
    ASSERT_EQ(CKR_OK, p11_->C_Logout(h));

    // A process of this machine that has ended.
    const pid_t child = fork();
    if (child == 0)
        _exit(0);
    int status = 0;
    waitpid(child, &status, 0);
    const t2reg::Maker ended = t2reg::Maker::Here(uint32_t(child), 1);
    const struct {
        const char *what;
        std::vector<uint8_t> record;
    } rows[] = {
        {"a maker that has ended", ended.Record(secretId)},
        {"the old file of a replace beside a whole object", ended.ReplacedRecord(secretId, 1)},
    };
    const std::string appLine = StatusLine(id, std::string("name=") + kType2App);
    const uint16_t appId = uint16_t(std::stoul(appLine.substr(appLine.find(" id=") + 4)));
    DEVHANDLE dev = Connect(DeviceNames().back());
    ASSERT_NE(nullptr, dev);
    for (const auto &row : rows) {
        SCOPED_TRACE(row.what);
        Card(id, std::string("file app=") + kType2App + " name=KVOBJ size=640 read=255 write=255");
        // Written with the card's write-file command by a program without the
        // login: application, offset, name, length, the record.
        Bytes command = {0x80, 0x3A, 0x00, 0x00, 0x00, 0x00, 0x00};
        const Bytes body = {uint8_t(appId >> 8), uint8_t(appId), 0, 0, 0, 5, 'K', 'V', 'O', 'B', 'J', 0, 40};
        command.insert(command.end(), body.begin(), body.end());
        command.insert(command.end(), row.record.begin(), row.record.end());
        command[6] = uint8_t(command.size() - 7);
        BYTE answer[256];
        ULONG length = sizeof(answer);
        ASSERT_EQ(SAR_OK, F().Transmit(dev, command.data(), ULONG(command.size()), answer, &length));
        std::string planted;
        for (const std::string &line : Card(id, std::string("file-info app=") + kType2App + " name=KVOBJ"))
            if (line.compare(0, 5, "data=") == 0)
                planted = line.substr(5, 80);
        std::string recordHex;
        for (uint8_t b : row.record) {
            char two[3];
            snprintf(two, sizeof(two), "%02X", b);
            recordHex += two;
        }
        ASSERT_EQ(recordHex, planted) << "the card took the record";

        ASSERT_EQ(CKR_OK, p11_->C_Login(h, CKU_USER, (CK_UTF8CHAR_PTR)kUserPin, strlen(kUserPin)));
        EXPECT_EQ(3u, FindData(h).size()) << "the private object is found";
        CK_OBJECT_HANDLE made = 0;
        ASSERT_EQ(CKR_OK, CreateData(h, &made));
        EXPECT_EQ(4u, FindData(h).size());
        EXPECT_EQ(1u, objectFiles().count(file)) << "its file stays";
        char got[16] = {};
        CK_ATTRIBUTE v = {CKA_VALUE, got, sizeof(got)};
        EXPECT_EQ(CKR_OK, p11_->C_GetAttributeValue(h, secret, &v, 1));
        EXPECT_EQ(std::string(value), std::string(got, v.ulValueLen));
        EXPECT_EQ(CKR_OK, p11_->C_DestroyObject(h, made));
        ASSERT_EQ(CKR_OK, p11_->C_Logout(h));
    }
    EXPECT_EQ(SAR_OK, F().DisConnectDev(dev));
}

// Records of unfinished objects whose maker no other program can judge (a
// program in a container, whose process ids say nothing outside it, or on
// another computer) fill the register of unfinished object files, and were
// killed with their objects unwritten: a create that finds every place
// taken takes the oldest one's place, whichever program makes it, so that
// such records never refuse creates for good. The sixteen come from a Slot
// API program killed in a container, or are put on the card as one in a
// container or on another computer leaves them.
TEST_F(ObjectRoomClientTest, SixteenUnfinishedObjectsNobodyCanJudgeRefuseNoCreate)
{
    enum class LeftBy { kKilledInAContainer, kAnotherNamespace, kAnotherComputer };
    struct Row {
        const char *what;
        LeftBy leftBy;
    };
    const Row rows[] = {
        {"a Slot API program killed in a container", LeftBy::kKilledInAContainer},
        {"a maker in another process-id namespace", LeftBy::kAnotherNamespace},
        {"a maker on another computer", LeftBy::kAnotherComputer},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        const uint32_t id = CreateType2();
        for (unsigned i = 1; i <= 5; ++i) {
            char name[18];
            snprintf(name, sizeof(name), "KVOBJ00000000%04X", i);
            Card(id, std::string("file app=") + kType2App + " name=" + name + " data=" + DataObjectHex(i));
        }
        if (row.leftBy != LeftBy::kKilledInAContainer) {
            // A process of this machine and boot whose process ids are of
            // another namespace, or the same on another computer.
            const t2reg::Maker here = t2reg::Maker::Here(2, 0x1234);
            const t2reg::Maker maker =
                row.leftBy == LeftBy::kAnotherNamespace ? here.InAnotherNamespace() : here.OnAnotherMachine();
            std::string records;
            for (uint16_t n = 0; n < t2reg::kRecords; ++n) {
                char name[18];
                snprintf(name, sizeof(name), "KVOBJ00000000%04X", 0x7700 + n);
                Card(id, std::string("file app=") + kType2App + " name=" + name + " size=64");
                const std::vector<uint8_t> r = maker.Record(uint16_t(0x7700 + n));
                records += Hex(r.data(), r.size());
            }
            Card(id, std::string("file app=") + kType2App + " name=KVOBJ size=" +
                         std::to_string(t2reg::kRecords * t2reg::kRecordSize) + " data=" + records);
        }
        Plug(id);
        CK_SESSION_HANDLE h = Session();
        ASSERT_NE(nullptr, p11_);
        if (row.leftBy == LeftBy::kKilledInAContainer) {
            P11Helper container(Own::kIpcAndPids);
            ASSERT_EQ("ready", container.Line());
            for (uint32_t n = 0; n < t2reg::kRecords; ++n) {
                container.Send((std::string("slot-create ") + kType2App + "\n").c_str());
                ASSERT_EQ("slot-created 0", container.Line()) << n;
            }
            container.Kill();
        }
        // The Slot API program's creates made the id cursor.
        const size_t cursor = row.leftBy == LeftBy::kKilledInAContainer ? 1 : 0;
        const size_t left = CardFiles(id);
        ASSERT_EQ(5 + 1 + t2reg::kRecords + cursor, left)
            << "five objects, sixteen unfinished files, the register and the id cursor where a create made it";
        EXPECT_EQ(5u, FindData(h).size()) << "the unfinished files are no objects";

        CK_OBJECT_HANDLE made = 0;
        EXPECT_EQ(CKR_OK, CreateData(h, &made)) << "this program's create";
        {
            P11Helper second(Own::kIpc);
            ASSERT_EQ("ready", second.Line());
            second.Send("create\n");
            EXPECT_EQ("created 0", second.Line()) << "a second program's create";
        }
        EXPECT_EQ(7u, FindData(h).size());
        EXPECT_EQ(left - 1 + 2 + 1 - cursor, CardFiles(id))
            << "the oldest unfinished file went, two objects came (and the id cursor, where none was)";
        p11_->C_Finalize(nullptr);
        p11_ = nullptr;
        Unplug(id);
    }
}

// A live Slot API program in a container, which no other program can judge,
// makes objects and writes them later: other programs' creates meanwhile,
// more than the register has places, leave its files to it, and its writes
// land. Only a create that finds every place taken takes the oldest one's
// place; its write then answers that the file is gone (no object is
// written, nor another's), and the rest land.
TEST_F(ObjectRoomClientTest, ALiveWriterInAContainerIsNotBrokenByAging)
{
    const uint32_t id = Filled(5);
    CK_SESSION_HANDLE h = Session();
    ASSERT_NE(nullptr, p11_);
    struct Row {
        const char *what;
        uint32_t made;            // by the writer in the container
        uint32_t here, elsewhere; // creates by this program and by a second one meanwhile
        const char *written;      // the writer's results, in order
    };
    const Row rows[] = {
        {"one object, more creates by others than places", 1, 12, 12, "slot-written 0"},
        {"every place taken", t2reg::kRecords, 1, 0, "slot-written e0616a82 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        const size_t objects = FindData(h).size();
        P11Helper writer(Own::kIpcAndPids);
        ASSERT_EQ("ready", writer.Line());
        for (uint32_t n = 0; n < row.made; ++n) {
            writer.Send((std::string("slot-create ") + kType2App + "\n").c_str());
            ASSERT_EQ("slot-created 0", writer.Line()) << n;
        }
        CK_OBJECT_HANDLE made = 0;
        for (uint32_t n = 0; n < row.here; ++n)
            ASSERT_EQ(CKR_OK, CreateData(h, &made)) << n;
        if (row.elsewhere) {
            P11Helper second(Own::kIpc);
            ASSERT_EQ("ready", second.Line());
            for (uint32_t n = 0; n < row.elsewhere; ++n) {
                second.Send("create\n");
                ASSERT_EQ("created 0", second.Line()) << n;
            }
        }
        writer.Send("slot-write\n");
        EXPECT_EQ(row.written, writer.Line());
        const size_t lost = row.made == t2reg::kRecords ? 1 : 0;
        EXPECT_EQ(objects + row.made - lost + row.here + row.elsewhere, FindData(h).size());
    }
    EXPECT_EQ(6u + 1 + 24 + 16 + 1 - 1 + 1, CardFiles(id))
        << "nothing unfinished is left, nor the register; the id cursor stays";
}

} // namespace
} // namespace skfclient
