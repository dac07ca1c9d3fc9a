// An application whose file list is nearly one answer long, through the token
// library of this build as outside programs use it: PKCS#11 finds every data
// object, SKF lists every file, a create that would make the list longer is
// refused with the device-memory answer, and a delete makes room again. A
// second PKCS#11 process killed after the card made its object file and
// before it was written leaves no space lost.
#include "client/skf_app_fixture.h"
#include "kv_line_child.h"

#include <p11-kit/pkcs11.h>
#include <signal.h>
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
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

// The second PKCS#11 process, driven line by line.
class P11Helper : public kvtest::LineChild {
public:
    P11Helper() : LineChild({KV_T2_P11_HELPER, kUserPin}) {}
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

    CK_FUNCTION_LIST_PTR p11_ = nullptr;
};

TEST_F(ObjectRoomClientTest, AFullFileListKeepsEveryObjectFindable)
{
    // 224 object files and "notes": 4,039 bytes of list, room for three more names.
    const uint32_t id = Filled(224);
    CK_SESSION_HANDLE h = Session();
    ASSERT_NE(nullptr, p11_);
    CK_OBJECT_HANDLE made = 0;
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(CKR_OK, CreateData(h, &made)) << i;
    const size_t full = CardFiles(id);
    EXPECT_EQ(CKR_DEVICE_MEMORY, CreateData(h, &made));
    EXPECT_EQ(full, CardFiles(id)) << "the card is not changed";

    std::vector<CK_OBJECT_HANDLE> found = FindData(h);
    EXPECT_EQ(227u, found.size());

    // SKF lists the file and refuses one more, the card unchanged.
    HAPPLICATION app = nullptr;
    DEVHANDLE dev = Connect(DeviceNames().back());
    ASSERT_EQ(SAR_OK, F().OpenApplication(dev, const_cast<char *>(kType2App), &app));
    ULONG size = 0;
    ASSERT_EQ(SAR_OK, F().EnumFiles(app, nullptr, &size));
    std::vector<char> list(size);
    ASSERT_EQ(SAR_OK, F().EnumFiles(app, list.data(), &size));
    EXPECT_EQ(std::string("notes\0\0", 7), std::string(list.data(), size));
    ASSERT_EQ(SAR_OK, Login(app));
    char name[] = "x";
    EXPECT_EQ(SAR_NO_ROOM, F().CreateFile(app, name, 8, 0xFF, 0xFF));
    EXPECT_EQ(full, CardFiles(id));

    // A destroyed object makes room for one more.
    ASSERT_EQ(CKR_OK, p11_->C_DestroyObject(h, found.front()));
    EXPECT_EQ(226u, FindData(h).size());
    EXPECT_EQ(CKR_OK, CreateData(h, &made));
    EXPECT_EQ(227u, FindData(h).size());
    EXPECT_EQ(full, CardFiles(id));
    EXPECT_EQ(SAR_OK, F().CloseApplication(app));
    EXPECT_EQ(SAR_OK, F().DisConnectDev(dev));
}

TEST_F(ObjectRoomClientTest, ACreateKilledBeforeItsWriteLosesNoSpace)
{
    const uint32_t id = Filled(5);
    const size_t before = CardFiles(id);
    {
        P11Helper helper;
        ASSERT_EQ("ready", helper.Line());
        // The card makes the file and the answer never comes: the helper
        // is killed while it waits for it, before its write.
        Ok("fault id=" + std::to_string(id) + " name=lost_answer prefix=8030");
        helper.Send("go\n");
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (CardFiles(id) == before && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        helper.Kill();
        Ok("clear-faults id=" + std::to_string(id));
        ASSERT_EQ(before + 1, CardFiles(id)) << "the card made the helper's file";
    }
    CK_SESSION_HANDLE h = Session();
    ASSERT_NE(nullptr, p11_);
    EXPECT_EQ(5u, FindData(h).size()) << "the empty file is no object";
    // The next object change takes the empty file away.
    CK_OBJECT_HANDLE made = 0;
    ASSERT_EQ(CKR_OK, CreateData(h, &made));
    EXPECT_EQ(before + 1, CardFiles(id));
    EXPECT_EQ(6u, FindData(h).size());
    ASSERT_EQ(CKR_OK, p11_->C_DestroyObject(h, made));
    EXPECT_EQ(before, CardFiles(id));
}

} // namespace
} // namespace skfclient
