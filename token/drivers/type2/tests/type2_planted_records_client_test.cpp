// Records a program without the login leaves under the library's own file
// names, through the token library of this build as outside programs use it:
// the program plants them with the card's own commands (SKF_Transmit), with
// any rights the card lets it choose, and logged-in programs (this one, and
// a PKCS#11 program with IPC of its own) read, write and make objects
// afterwards. A record proves only what its writer could have done itself;
// one nobody here may remove stands in nobody's way.
#include "client/skf_app_fixture.h"
#include "kv_line_child.h"
#include "support/type2_register_records.h"

#include <openssl/evp.h>
#include <p11-kit/pkcs11.h>

#include <set>
#include <sstream>

namespace skfclient {
namespace {

constexpr uint32_t kAnyone = 0xFF, kUser = 0x10, kOfficer = 0x01, kNobody = 0;
constexpr char kJournal[] = "KVOBJW", kRegister[] = "KVOBJ", kPrivateRegister[] = "KVOBJP";

// A second PKCS#11 program, logged in, with IPC and shared memory of its own:
// at each line it makes one public data object and answers "created" and the
// result in hex.
class OtherProgram : public kvtest::LineChild {
public:
    OtherProgram() : LineChild({KV_T2_P11_HELPER, kUserPin, "own-ipc"}) {}
};

// A journal entry as a writer lays it out: kind (2 a file written whole, 3 a
// file deleted, 4 bytes at an offset into a file, 1 a container's store, 5 a
// container taken back), store kind, rights, name and content.
struct Entry {
    uint8_t kind;
    std::string name, content;
    uint32_t writeRights = kAnyone;
    uint8_t storeKind = 0;
};

// A whole journal: its head (magic, version, entries, body length, SM3 of the
// body), then each entry, in host order.
std::string JournalOf(const std::vector<Entry> &entries)
{
    std::string body;
    const auto put32 = [&body](uint32_t v) { body.append(reinterpret_cast<const char *>(&v), 4); };
    for (const Entry &e : entries) {
        body += char(e.kind), body += char(e.storeKind), body += char(e.name.size()), body += char(0);
        put32(kAnyone), put32(e.writeRights), put32(uint32_t(e.content.size()));
        body += e.name + e.content;
    }
    unsigned char digest[32];
    unsigned int n = 0;
    EVP_Digest(body.data(), body.size(), digest, &n, EVP_sm3(), nullptr);
    const uint32_t head[3] = {1, uint32_t(entries.size()), uint32_t(body.size())};
    return std::string("KVWJ") + std::string(reinterpret_cast<const char *>(head), sizeof(head)) +
           std::string(reinterpret_cast<const char *>(digest), sizeof(digest)) + body;
}

std::string Offset(uint32_t at) { return std::string(reinterpret_cast<const char *>(&at), 4); }

class PlantedRecordsClientTest : public SkfAppTest {
protected:
    void TearDown() override
    {
        if (p11_)
            p11_->C_Finalize(nullptr);
        p11_ = nullptr;
        if (app_)
            F().CloseApplication(app_);
        if (dev_)
            F().DisConnectDev(dev_);
        SkfAppTest::TearDown();
    }
    // A type-2 token whose application holds a public file "pub", a file
    // only the user writes "prot" and a container "victim" with a
    // certificate, connected through SKF, its application open, nobody logged
    // in.
    void Start()
    {
        id_ = CreateType2();
        Card(id_, std::string("file app=") + kType2App + " name=pub size=6 data=" + Hex(Text("public")));
        Card(id_, std::string("file app=") + kType2App +
                      " name=prot size=6 read=255 write=16 data=" + Hex(Text("theirs")));
        Card(id_, std::string("container app=") + kType2App + " container=victim");
        Card(id_, std::string("cert app=") + kType2App + " container=victim half=2 der=30820001AA");
        Plug(id_);
        dev_ = Connect(DeviceNames().back());
        ASSERT_NE(nullptr, dev_);
        ASSERT_EQ(SAR_OK, F().OpenApplication(dev_, const_cast<char *>(kType2App), &app_));
        const std::string line = StatusLine(id_, std::string("name=") + kType2App);
        appId_ = uint16_t(std::stoul(line.substr(line.find(" id=") + 4)));
    }
    static Bytes Text(const std::string &s) { return Bytes(s.begin(), s.end()); }

    // The card's commands as a program without the login sends them: the
    // answer of SKF_Transmit.
    ULONG Send(uint8_t ins, uint8_t p2, const Bytes &data, uint8_t p1 = 0)
    {
        Bytes command = {0x80, ins, p1, p2, 0x00, uint8_t(data.size() >> 8), uint8_t(data.size())};
        command.insert(command.end(), data.begin(), data.end());
        BYTE answer[4096];
        ULONG length = sizeof(answer);
        return F().Transmit(dev_, command.data(), ULONG(command.size()), answer, &length);
    }
    static Bytes Be(uint32_t v, int bytes)
    {
        Bytes b;
        for (int i = bytes - 1; i >= 0; --i)
            b.push_back(uint8_t(v >> (8 * i)));
        return b;
    }
    // Makes a file of the application with the rights given (the card lets
    // anyone make one with any rights).
    void MakeFile(const std::string &name, uint32_t size, uint32_t read, uint32_t write)
    {
        Bytes data = Text(name);
        data.resize(32, 0);
        for (uint32_t v : {size, read, write}) {
            const Bytes word = Be(v, 4);
            data.insert(data.end(), word.begin(), word.end());
        }
        ASSERT_EQ(SAR_OK, Send(0x30, uint8_t(appId_), data, uint8_t(appId_ >> 8))) << name;
    }
    // Writes bytes into a file anyone may write, a piece at a time.
    void WriteFile(const std::string &name, const std::string &content)
    {
        for (size_t at = 0; at < content.size(); at += 1024) {
            const std::string piece = content.substr(at, 1024);
            Bytes data = Be(appId_, 2);
            for (const Bytes &b : {Be(uint32_t(at & 0xFFFF), 2), Be(uint32_t(name.size()), 2), Text(name),
                                   Be(uint32_t(piece.size()), 2), Text(piece)})
                data.insert(data.end(), b.begin(), b.end());
            ASSERT_EQ(SAR_OK, Send(0x3A, uint8_t(at >> 16), data)) << name;
        }
    }
    void Plant(const std::string &name, const std::string &content)
    {
        MakeFile(name, uint32_t(content.size()), kAnyone, kAnyone);
        WriteFile(name, content);
    }
    // What the card holds of a file: rights and content, "(none)" for no file.
    std::string OnCard(const std::string &name)
    {
        std::vector<std::string> lines;
        std::string error, out;
        if (!service_->Command("card id=" + std::to_string(id_) + " op=file-info app=" + kType2App +
                                   " name=" + name,
                               &lines, &error))
            return "(none)";
        for (const std::string &line : lines)
            if (line.compare(0, 5, "read=") == 0 || line.compare(0, 6, "write=") == 0 ||
                line.compare(0, 5, "data=") == 0)
                out += line + " ";
        return out;
    }
    bool HasCert(const std::string &cnt)
    {
        std::vector<std::string> lines;
        std::string error;
        return service_->Command("card id=" + std::to_string(id_) + " op=cert app=" + kType2App +
                                     " container=" + cnt + " half=2",
                                 &lines, &error) &&
               std::find(lines.begin(), lines.end(), "der=30820001AA") != lines.end();
    }
    // Gone, as only a program that deletes the application could make it go.
    void Remove(const std::string &name)
    {
        Card(id_, std::string("file app=") + kType2App + " name=" + name + " write=255");
        ASSERT_EQ(SAR_OK, Send(0x32, uint8_t(appId_), Text(name), uint8_t(appId_ >> 8)));
    }

    // PKCS#11 of the loaded library, a read-write session with the user
    // logged in, and SKF's login of the same user.
    CK_SESSION_HANDLE LogIn()
    {
        keepLoaded_ = true;
        if (!p11_) {
            auto get = reinterpret_cast<CK_C_GetFunctionList>(dlsym(library_->module, "C_GetFunctionList"));
            if (!get || get(&p11_) != CKR_OK || p11_->C_Initialize(nullptr) != CKR_OK) {
                ADD_FAILURE() << "no PKCS#11";
                p11_ = nullptr;
                return 0;
            }
            CK_SLOT_ID slot = 0;
            CK_ULONG count = 1;
            EXPECT_EQ(CKR_OK, p11_->C_GetSlotList(CK_TRUE, &slot, &count));
            EXPECT_EQ(CKR_OK, p11_->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr,
                                                  &session_));
        }
        EXPECT_EQ(CKR_OK, p11_->C_Login(session_, CKU_USER, (CK_UTF8CHAR_PTR)kUserPin, strlen(kUserPin)));
        EXPECT_EQ(SAR_OK, Login(app_));
        return session_;
    }
    void LogOut()
    {
        EXPECT_EQ(CKR_OK, p11_->C_Logout(session_));
        EXPECT_EQ(SAR_OK, F().ClearSecureState(app_));
    }
    CK_RV CreateData(bool isPrivate, const std::string &value, CK_OBJECT_HANDLE *out)
    {
        CK_OBJECT_CLASS data = CKO_DATA;
        CK_BBOOL yes = CK_TRUE, priv = isPrivate ? CK_TRUE : CK_FALSE;
        char label[] = "made";
        CK_ATTRIBUTE t[] = {{CKA_CLASS, &data, sizeof(data)},
                            {CKA_TOKEN, &yes, 1},
                            {CKA_PRIVATE, &priv, 1},
                            {CKA_LABEL, label, 4},
                            {CKA_VALUE, const_cast<char *>(value.data()), value.size()}};
        return p11_->C_CreateObject(session_, t, 5, out);
    }
    std::vector<CK_OBJECT_HANDLE> FindData()
    {
        CK_OBJECT_CLASS data = CKO_DATA;
        CK_ATTRIBUTE t[] = {{CKA_CLASS, &data, sizeof(data)}};
        std::vector<CK_OBJECT_HANDLE> found(64);
        CK_ULONG n = 0;
        EXPECT_EQ(CKR_OK, p11_->C_FindObjectsInit(session_, t, 1));
        EXPECT_EQ(CKR_OK, p11_->C_FindObjects(session_, found.data(), found.size(), &n));
        EXPECT_EQ(CKR_OK, p11_->C_FindObjectsFinal(session_));
        found.resize(n);
        return found;
    }
    std::string Value(CK_OBJECT_HANDLE object)
    {
        char got[64] = {};
        CK_ATTRIBUTE v = {CKA_VALUE, got, sizeof(got)};
        return p11_->C_GetAttributeValue(session_, object, &v, 1) == CKR_OK ? std::string(got, v.ulValueLen)
                                                                            : "(none)";
    }
    // The object files the card holds.
    std::set<std::string> ObjectFiles()
    {
        std::set<std::string> names;
        for (const std::string &line : Card(id_, std::string("app-info name=") + kType2App))
            if (line.compare(0, 6, "files=") == 0) {
                std::istringstream list(line.substr(6));
                for (std::string name; std::getline(list, name, ',');)
                    if (name.size() == 17 && name.compare(0, 5, "KVOBJ") == 0)
                        names.insert(name);
            }
        return names;
    }
    // SKF's read of a file's first six bytes.
    ULONG Read(const char *name, std::string *content = nullptr)
    {
        BYTE buf[6] = {};
        ULONG len = sizeof(buf);
        const ULONG rv = F().ReadFile(app_, const_cast<char *>(name), 0, sizeof(buf), buf, &len);
        if (content)
            content->assign(buf, buf + len);
        return rv;
    }

    uint32_t id_ = 0;
    uint16_t appId_ = 0;
    DEVHANDLE dev_ = nullptr;
    HAPPLICATION app_ = nullptr;
    CK_FUNCTION_LIST_PTR p11_ = nullptr;
    CK_SESSION_HANDLE session_ = 0;
};

// A journal entry that made a file again with a right stricter than its own
// let the file's right vouch for bytes nobody it lets in wrote, and entries
// could name the library's own files: the private register made again with
// the user's right, holding the planter's record of the user's private object
// replaced by a public one; the journal made again with the user's right
// around another, which writes a file only the user writes and deletes the
// user's container (an entry the card refuses after it kept it there). A
// logged-in program that finds either changes nothing the planter could not
// change itself, and the journal goes.
TEST_F(PlantedRecordsClientTest, AJournalAProgramWithoutTheLoginLeavesMakesOnlyWhatItCould)
{
    Start();
    if (HasFatalFailure())
        return;
    LogIn();
    ASSERT_NE(nullptr, p11_);
    CK_OBJECT_HANDLE secret = 0, open = 0;
    ASSERT_EQ(CKR_OK, CreateData(true, "the user's", &secret));
    const std::set<std::string> secretFiles = ObjectFiles();
    ASSERT_EQ(CKR_OK, CreateData(false, "anyone's", &open));
    std::set<std::string> openFiles = ObjectFiles();
    ASSERT_EQ(1u, secretFiles.size());
    for (const std::string &name : secretFiles)
        openFiles.erase(name);
    ASSERT_EQ(1u, openFiles.size());
    const auto idOf = [](const std::string &file) {
        return uint16_t(std::stoul(file.substr(13), nullptr, 16));
    };
    const uint16_t secretId = idOf(*secretFiles.begin()), openId = idOf(*openFiles.begin());
    LogOut();

    // The planter's record: the private object's file is the old one of a
    // replace whose whole new file is the public object's.
    std::vector<uint8_t> record = t2reg::Maker::Here(1, 1).ReplacedRecord(secretId, openId);
    std::string reg(record.begin(), record.end());
    reg.resize(t2reg::kRecords * t2reg::kRecordSize, '\0');
    const Entry refused = {1, std::string("\0cnt", 4), "x", kAnyone, 4};
    const std::string inner = JournalOf({{4, "prot", Offset(0) + "MINE!!"}, {5, "victim", ""}});
    struct Row {
        const char *what;
        std::function<void()> plant;
    };
    const Row rows[] = {
        {"the private register made again only the user's",
         [&] {
             MakeFile(kPrivateRegister, uint32_t(reg.size()), kAnyone, kAnyone);
             Plant(kJournal, JournalOf({{2, kPrivateRegister, reg, kUser}}));
         }},
        {"the journal made again around another",
         [&] {
             Plant(kJournal, JournalOf({{2, kJournal, inner, kUser}, refused}));
         }},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        const std::string registerBefore = OnCard(kPrivateRegister);
        row.plant();
        if (HasFatalFailure())
            return;
        LogIn();
        for (int read = 0; read < 2; ++read) {
            std::string content;
            EXPECT_EQ(SAR_OK, Read("prot", &content));
            EXPECT_EQ("theirs", content);
        }
        EXPECT_EQ("(none)", OnCard(kJournal));
        EXPECT_EQ(registerBefore == "(none)" ? OnCard(kPrivateRegister) : registerBefore,
                  OnCard(kPrivateRegister));
        EXPECT_EQ(std::string::npos, OnCard(kPrivateRegister).find("write=16")) << OnCard(kPrivateRegister);
        EXPECT_TRUE(HasCert("victim"));
        EXPECT_EQ(2u, FindData().size()) << "the private object is found";
        CK_OBJECT_HANDLE made = 0;
        ASSERT_EQ(CKR_OK, CreateData(false, "new", &made));
        EXPECT_EQ(1u, ObjectFiles().count(*secretFiles.begin())) << "its file stays";
        EXPECT_EQ("the user's", Value(secret));
        EXPECT_EQ(CKR_OK, p11_->C_DestroyObject(session_, made));
        LogOut();
    }
}

// A program without the login makes a file under a record's name with a
// write right nobody holds, or only the officer: nobody logged in here can
// remove or write it. Logged-in programs, this one and another with IPC of
// its own, read and write the public file and the user's, list the files
// and make objects as before; only a private object, whose record the
// private register must hold, answers that the token has no room for it,
// never that the user is not logged in.
TEST_F(PlantedRecordsClientTest, AReservedNameNobodyHereMayWriteStopsNoLoggedInProgram)
{
    Start();
    if (HasFatalFailure())
        return;
    struct Row {
        const char *name;
        uint32_t size, write;
        CK_RV privateCreate;
    };
    const Row rows[] = {
        {kJournal, 1, kNobody, CKR_OK},
        {kJournal, 640, kOfficer, CKR_OK},
        {kRegister, 640, kNobody, CKR_OK},
        {kRegister, 640, kOfficer, CKR_OK},
        {kPrivateRegister, 640, kNobody, CKR_DEVICE_MEMORY},
        {kPrivateRegister, 640, kOfficer, CKR_DEVICE_MEMORY},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(std::string(row.name) + " write=" + std::to_string(row.write));
        MakeFile(row.name, row.size, kAnyone, row.write);
        if (HasFatalFailure())
            return;
        LogIn();
        ASSERT_NE(nullptr, p11_);
        for (const char *name : {"pub", "prot"}) {
            std::string content;
            EXPECT_EQ(SAR_OK, Read(name, &content)) << name;
            EXPECT_EQ(SAR_OK, F().WriteFile(app_, const_cast<char *>(name), 0, (BYTE *)content.data(),
                                            ULONG(content.size())))
                << name;
        }
        ULONG size = 0;
        EXPECT_EQ(SAR_OK, F().EnumFiles(app_, nullptr, &size));
        FindData(); // a search answers
        CK_OBJECT_HANDLE made = 0;
        EXPECT_EQ(CKR_OK, CreateData(false, "public", &made));
        EXPECT_EQ(CKR_OK, p11_->C_DestroyObject(session_, made));
        const CK_RV rv = CreateData(true, "private", &made);
        EXPECT_EQ(row.privateCreate, rv);
        if (rv == CKR_OK)
            EXPECT_EQ(CKR_OK, p11_->C_DestroyObject(session_, made));
        {
            OtherProgram other;
            ASSERT_EQ("ready", other.Line());
            other.Send("create\n");
            EXPECT_EQ("created 0", other.Line());
        }
        LogOut();
        Remove(row.name);
        for (CK_OBJECT_HANDLE object : FindData())
            p11_->C_DestroyObject(session_, object);
    }
}

// A journal entry whose name holds a NUL byte first is of no form this code
// writes: the journal only goes, whichever kind the entry is, and every
// program reads, lists and makes objects on.
TEST_F(PlantedRecordsClientTest, AJournalEntryNamedWithANulOnlyGoes)
{
    Start();
    if (HasFatalFailure())
        return;
    const Entry rows[] = {
        {2, std::string("\0pub", 4), "public!"},
        {3, std::string("\0pub", 4), ""},
        {4, std::string("\0pub", 4), Offset(0) + "PU"},
        {1, std::string("\0cnt", 4), "attributes", kAnyone, 4},
    };
    for (const Entry &row : rows) {
        SCOPED_TRACE("kind " + std::to_string(row.kind));
        Plant(kJournal, JournalOf({row}));
        if (HasFatalFailure())
            return;
        std::string content;
        EXPECT_EQ(SAR_OK, Read("pub", &content)) << "without the login";
        EXPECT_EQ("public", content);
        EXPECT_EQ("(none)", OnCard(kJournal));
        LogIn();
        ASSERT_NE(nullptr, p11_);
        EXPECT_EQ(SAR_OK, Read("prot", &content));
        ULONG size = 0;
        EXPECT_EQ(SAR_OK, F().EnumFiles(app_, nullptr, &size));
        EXPECT_TRUE(FindData().empty());
        CK_OBJECT_HANDLE made = 0;
        EXPECT_EQ(CKR_OK, CreateData(false, "public", &made));
        EXPECT_EQ(CKR_OK, p11_->C_DestroyObject(session_, made));
        LogOut();
    }
}

} // namespace
} // namespace skfclient
