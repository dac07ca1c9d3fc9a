// Applications and files through the test client: rights, handles, the
// product's reserved file names on kind-1 tokens, reading and writing.
#include "client/skf_app_fixture.h"

#include <string.h>

#include <algorithm>
#include <functional>

namespace skfclient {
namespace {

class SkfApps : public SkfAppTest {
protected:
    // The names of a NUL-separated list that ends with an extra NUL.
    static std::vector<std::string> Names(const std::vector<char> &list, ULONG size)
    {
        std::vector<std::string> names;
        for (size_t at = 0; at < size && list[at] != '\0';) {
            names.emplace_back(&list[at]);
            at += names.back().size() + 1;
        }
        return names;
    }
    std::vector<std::string> Files(HAPPLICATION app, ULONG *size)
    {
        *size = 0;
        EXPECT_EQ(SAR_OK, F().EnumFiles(app, nullptr, size));
        std::vector<char> list(*size + 1, 'x');
        EXPECT_EQ(SAR_OK, F().EnumFiles(app, list.data(), size));
        return Names(list, *size);
    }
};

TEST_F(SkfApps, CreateOpenEnumerateAndDelete)
{
    Token t = PlugToken(2);
    char name[] = "SecondApp", admin[] = "Admin5678", user[] = "User5678";
    HAPPLICATION second = nullptr;
    EXPECT_EQ(SAR_INVALIDPARAMERR, F().CreateApplication(t.dev, name, admin, 6, user, 6, 0x02, &second));
    EXPECT_EQ(SAR_INVALIDPARAMERR, F().CreateApplication(t.dev, name, admin, 6, user, 6, 0xFF, nullptr));
    EXPECT_EQ(SAR_INVALIDHANDLEERR, F().CreateApplication(t.app, name, admin, 6, user, 6, 0xFF, &second));
    ASSERT_EQ(SAR_OK, F().CreateApplication(t.dev, name, admin, 6, user, 6, 0xFF, &second));

    ULONG size = 0;
    ASSERT_EQ(SAR_OK, F().EnumApplication(t.dev, nullptr, &size));
    std::vector<char> list(size);
    ULONG small = size - 1;
    EXPECT_EQ(SAR_BUFFER_TOO_SMALL, F().EnumApplication(t.dev, list.data(), &small));
    ASSERT_EQ(SAR_OK, F().EnumApplication(t.dev, list.data(), &size));
    EXPECT_EQ((std::vector<std::string>{kType2App, name}), Names(list, size));

    // Two opens are two handles; the new application's PIN works in either.
    HAPPLICATION again = nullptr, third = nullptr;
    ASSERT_EQ(SAR_OK, F().OpenApplication(t.dev, name, &again));
    ASSERT_EQ(SAR_OK, F().OpenApplication(t.dev, name, &third));
    EXPECT_NE(again, third);
    EXPECT_NE(second, again);
    ULONG tries = 0;
    ASSERT_EQ(SAR_OK, F().VerifyPIN(again, USER_TYPE, user, &tries));
    char cntName[] = "c1";
    HCONTAINER cnt = nullptr;
    ASSERT_EQ(SAR_OK, F().CreateContainer(second, cntName, &cnt));

    // Closing one handle leaves the others open.
    ASSERT_EQ(SAR_OK, F().CloseApplication(third));
    EXPECT_EQ(SAR_INVALIDHANDLEERR, F().CloseApplication(third));
    ASSERT_EQ(SAR_OK, F().ClearSecureState(again));

    // Deleting the application invalidates every handle of it and the
    // container handle under it, also once the next application made has
    // taken its place on the token.
    ASSERT_EQ(SAR_OK, F().DeleteApplication(t.dev, name));
    ULONG type = 0;
    EXPECT_EQ(SAR_INVALIDHANDLEERR, F().GetContainerType(cnt, &type));
    EXPECT_EQ(SAR_FAIL, F().OpenApplication(t.dev, name, &third));
    char nextName[] = "NextApp", nextUser[] = "UserY222";
    HAPPLICATION next = nullptr;
    ASSERT_EQ(SAR_OK, F().CreateApplication(t.dev, nextName, admin, 6, nextUser, 6, 0xFF, &next));
    for (HAPPLICATION gone : {second, again}) {
        EXPECT_EQ(SAR_INVALIDHANDLEERR, F().VerifyPIN(gone, USER_TYPE, nextUser, &tries));
        EXPECT_EQ(SAR_INVALIDHANDLEERR, F().CloseApplication(gone));
    }
    EXPECT_EQ(SAR_OK, F().VerifyPIN(next, USER_TYPE, nextUser, &tries));
    ASSERT_EQ(SAR_OK, F().DeleteApplication(t.dev, nextName));
    EXPECT_EQ(SAR_INVALIDPARAMERR, F().OpenApplication(t.dev, name, nullptr));
    // The default application is untouched.
    EXPECT_EQ(SAR_OK, Login(t.app));
}

TEST_F(SkfApps, ReplacedTokenStillClosesItsApplication)
{
    Token t = PlugToken(2);
    Unplug(t.id);
    Plug(t.id);
    EXPECT_EQ(SAR_DEVICE_REMOVED, F().ClearSecureState(t.app));
    EXPECT_EQ(SAR_OK, F().CloseApplication(t.app));
    EXPECT_EQ(SAR_INVALIDHANDLEERR, F().CloseApplication(t.app));
}

TEST_F(SkfApps, FilesRightsReadAndWrite)
{
    for (int type : {1, 2}) {
        SCOPED_TRACE(type);
        Token t = PlugToken(type);
        ASSERT_EQ(SAR_OK, Login(t.app));
        char name[] = "data.bin";
        struct Case {
            ULONG read, write, result;
        };
        const Case rights[] = {{0x12, 0x11, SAR_INVALIDPARAMERR},
                               {0x11, 0x12, SAR_INVALIDPARAMERR},
                               {0x02, 0xFF, SAR_INVALIDPARAMERR},
                               {0x11, 0x11, SAR_OK}};
        for (const Case &c : rights)
            EXPECT_EQ(c.result, F().CreateFile(t.app, name, 120, c.read, c.write))
                << c.read << " " << c.write;
        // A name taken is "file exists" on both token types.
        EXPECT_EQ(SAR_FILE_ALREADY_EXIST, F().CreateFile(t.app, name, 120, 0x11, 0x11));
        char empty[] = "", longName[] = "abcdefghijabcdefghijabcdefghijabc";
        EXPECT_EQ(SAR_INVALIDPARAMERR, F().CreateFile(t.app, empty, 10, 0xFF, 0xFF));
        EXPECT_EQ(SAR_INVALIDPARAMERR, F().CreateFile(t.app, longName, 10, 0xFF, 0xFF));

        BYTE content[120];
        for (size_t i = 0; i < sizeof(content); ++i)
            content[i] = BYTE(i * 7 + 1);
        EXPECT_EQ(SAR_INVALIDPARAMERR, F().WriteFile(t.app, name, 0, content, 0));
        ASSERT_EQ(SAR_OK, F().WriteFile(t.app, name, 0, content, sizeof(content)));

        // 100 bytes at 90 of a 120-byte file: the 30 that are there.
        BYTE out[100] = {};
        ULONG outLen = sizeof(out);
        ASSERT_EQ(SAR_OK, F().ReadFile(t.app, name, 90, 100, out, &outLen));
        EXPECT_EQ(30u, outLen);
        EXPECT_EQ(0, memcmp(out, content + 90, 30));
        // At and past the end nothing is read and nothing written.
        for (ULONG offset : {120u, 200u}) {
            BYTE marked[10];
            memset(marked, 0xA5, sizeof(marked));
            outLen = sizeof(marked);
            EXPECT_EQ(SAR_OK, F().ReadFile(t.app, name, offset, 10, marked, &outLen)) << offset;
            EXPECT_EQ(0u, outLen) << offset;
            for (BYTE b : marked)
                ASSERT_EQ(0xA5, b) << offset;
        }
        outLen = 99;
        EXPECT_EQ(SAR_BUFFER_TOO_SMALL, F().ReadFile(t.app, name, 0, 100, out, &outLen));
        EXPECT_EQ(100u, outLen);
        EXPECT_EQ(SAR_INVALIDPARAMERR, F().ReadFile(t.app, name, 0, 0, out, &outLen));

        FILEATTRIBUTE info;
        memset(&info, 0x5A, sizeof(info));
        ASSERT_EQ(SAR_OK, F().GetFileInfo(t.app, name, &info));
        EXPECT_STREQ(name, info.FileName);
        EXPECT_EQ(120u, info.FileSize);
        if (type == 2) {
            EXPECT_EQ(0x11u, info.ReadRights);
            EXPECT_EQ(0x11u, info.WriteRights);
        }
        EXPECT_EQ(SAR_INVALIDPARAMERR, F().GetFileInfo(t.app, longName, &info));
        EXPECT_EQ(SAR_INVALIDPARAMERR, F().GetFileInfo(t.app, name, nullptr));

        char missing[] = "missing";
        EXPECT_EQ(SAR_FAIL, F().ReadFile(t.app, missing, 0, 10, out, &outLen));
        ASSERT_EQ(SAR_OK, F().DeleteFile(t.app, name));
        EXPECT_EQ(SAR_FAIL, F().DeleteFile(t.app, name));
        EXPECT_EQ(SAR_INVALIDHANDLEERR, F().DeleteFile(t.dev, name));
        Unplug(t.id);
    }
}

// A file name is one file, whatever area its rights choose: without the PIN
// nobody makes a public file of a private file's name (the owner's data would
// go where anyone reads it), and a private file cannot take a public one's
// name either; the Slot API's create by name refuses the same.
TEST_F(SkfApps, AFileNameIsOneFileWhateverItsRights)
{
    for (int type : {1, 2}) {
        SCOPED_TRACE(type);
        Token t = PlugToken(type);
        char secret[] = "secret.dat", open[] = "open.dat";
        ASSERT_EQ(SAR_OK, Login(t.app));
        ASSERT_EQ(SAR_OK, F().CreateFile(t.app, secret, 64, 0x10, 0x10));
        ASSERT_EQ(SAR_OK, F().CreateFile(t.app, open, 64, 0xFF, 0xFF));
        uint32_t slotApp = 0, fileId = 0;
        ASSERT_EQ(0u, Slot().SlotAppOpen(t.slot, kType2App, &slotApp));
        const struct {
            const char *what;
            char *name;
            ULONG rights;
            bool pin;
        } cases[] = {{"public over private", secret, 0xFF, false},
                     {"private over public", open, 0x11, true},
                     {"public over private, with the PIN", secret, 0xFF, true}};
        for (const auto &c : cases) {
            SCOPED_TRACE(c.what);
            ASSERT_EQ(SAR_OK, c.pin ? Login(t.app) : F().ClearSecureState(t.app));
            EXPECT_EQ(0xE060310Cu,
                      Slot().SlotFileCreateViaNameEx(slotApp, c.name, 64, c.rights, c.rights, &fileId))
                << "through the Slot API";
            EXPECT_EQ(SAR_FILE_ALREADY_EXIST, F().CreateFile(t.app, c.name, 64, c.rights, c.rights));
        }
        EXPECT_EQ(0u, Slot().SlotAppClose(slotApp));
        ULONG size = 0;
        std::vector<std::string> names = Files(t.app, &size);
        std::sort(names.begin(), names.end());
        EXPECT_EQ((std::vector<std::string>{open, secret}), names) << "each name once";

        // Once the token lost power the private file is out of reach without
        // the PIN: its data, and on type 1 (where the host reads the names)
        // every name, as a private file may have it.
        BYTE data[32];
        for (size_t i = 0; i < sizeof(data); ++i)
            data[i] = BYTE(0xC0 + i);
        ASSERT_EQ(SAR_OK, F().WriteFile(t.app, secret, 0, data, sizeof(data)));
        Unplug(t.id);
        Plug(t.id);
        EXPECT_EQ(SAR_OK, F().DisConnectDev(t.dev));
        DEVHANDLE dev = Connect(DeviceNames().back());
        HAPPLICATION app = nullptr;
        ASSERT_EQ(SAR_OK, F().OpenApplication(dev, const_cast<char *>(kType2App), &app));
        BYTE out[32] = {};
        ULONG outLen = sizeof(out);
        EXPECT_NE(SAR_OK, F().ReadFile(app, secret, 0, sizeof(out), out, &outLen));
        EXPECT_NE(0, memcmp(out, data, sizeof(data)));
        char fresh[] = "fresh.dat";
        EXPECT_EQ(type == 1 ? SAR_KV_SECURITY_STATUS : SAR_FILE_ALREADY_EXIST,
                  F().CreateFile(app, secret, 64, 0xFF, 0xFF));
        EXPECT_EQ(type == 1 ? SAR_KV_SECURITY_STATUS : SAR_OK, F().CreateFile(app, fresh, 64, 0xFF, 0xFF));
        ASSERT_EQ(SAR_OK, Login(app));
        EXPECT_EQ(SAR_FILE_ALREADY_EXIST, F().CreateFile(app, secret, 64, 0xFF, 0xFF));
        outLen = sizeof(out);
        ASSERT_EQ(SAR_OK, F().ReadFile(app, secret, 0, sizeof(out), out, &outLen));
        EXPECT_EQ(0, memcmp(out, data, sizeof(data)));
        EXPECT_EQ(SAR_OK, F().DisConnectDev(dev));
        Unplug(t.id);
    }
}

TEST_F(SkfApps, ReservedNamesOnKind1TokensOnly)
{
    char reserved[] = "krv_app_mine", plain[] = "plain";
    BYTE data[4] = {1, 2, 3, 4};
    {
        Token t = PlugToken(1);
        ASSERT_EQ(SAR_OK, Login(t.app));
        ULONG size = 0;
        EXPECT_TRUE(Files(t.app, &size).empty());
        EXPECT_EQ(0u, size);
        // A reserved file made past the SKF layer: a list of only reserved
        // files is one NUL; the file stays readable.
        uint32_t slotApp = 0, fileId = 0;
        ASSERT_EQ(0u, Slot().SlotAppOpen(t.slot, kType2App, &slotApp));
        ASSERT_EQ(0u, Slot().SlotFileCreateViaNameEx(slotApp, reserved, 16, 0xFF, 0xFF, &fileId));
        EXPECT_TRUE(Files(t.app, &size).empty());
        EXPECT_EQ(1u, size);
        BYTE out[16];
        ULONG outLen = sizeof(out);
        EXPECT_EQ(SAR_OK, F().ReadFile(t.app, reserved, 0, 4, out, &outLen));
        FILEATTRIBUTE info;
        EXPECT_EQ(SAR_OK, F().GetFileInfo(t.app, reserved, &info));
        EXPECT_EQ(SAR_NOTSUPPORTYETERR, F().CreateFile(t.app, reserved, 16, 0xFF, 0xFF));
        EXPECT_EQ(SAR_NOTSUPPORTYETERR, F().WriteFile(t.app, reserved, 0, data, sizeof(data)));
        EXPECT_EQ(SAR_NOTSUPPORTYETERR, F().DeleteFile(t.app, reserved));
        ASSERT_EQ(SAR_OK, F().CreateFile(t.app, plain, 16, 0xFF, 0xFF));
        EXPECT_EQ((std::vector<std::string>{plain}), Files(t.app, &size));
        EXPECT_EQ(strlen(plain) + 2, size);
        EXPECT_EQ(SAR_OK, F().DeleteFile(t.app, plain));
        ASSERT_EQ(SAR_OK, F().CreateFile(t.app, plain, 16, 0xFF, 0xFF));
        char list[8];
        size = 6;
        EXPECT_EQ(SAR_BUFFER_TOO_SMALL, F().EnumFiles(t.app, list, &size));
        EXPECT_EQ(strlen(plain) + 2, size);
        Unplug(t.id);
    }
    {
        Token t = PlugToken(2);
        ASSERT_EQ(SAR_OK, Login(t.app));
        ASSERT_EQ(SAR_OK, F().CreateFile(t.app, reserved, 16, 0xFF, 0xFF));
        EXPECT_EQ(SAR_OK, F().WriteFile(t.app, reserved, 0, data, sizeof(data)));
        ULONG size = 0;
        EXPECT_EQ((std::vector<std::string>{reserved}), Files(t.app, &size));
        EXPECT_EQ(SAR_OK, F().DeleteFile(t.app, reserved));
    }
}

// A token pulled before the library has taken the removal in, or while a
// call runs: every application and file call on it answers that the device
// is gone, as SKF_Transmit and the lock calls do, not that the call failed
// nor what this process kept of the token.
TEST_F(SkfApps, ApplicationAndFileCallsOnAPulledTokenAnswerDeviceRemoved)
{
    char file[] = "kept.bin", fresh[] = "fresh.bin", app2[] = "App2", admin[] = "Admin5678",
         user[] = "User5678";
    BYTE data[16] = {1, 2, 3}, out[16];
    ULONG size = 0, len = 0;
    FILEATTRIBUTE info;
    HAPPLICATION made = nullptr;
    DEVINFO devInfo;
    BYTE command[] = {0x80, 0x50, 0x00, 0x00, 0x08}, answer[64];
    Token t;
    const struct {
        const char *call;
        std::function<ULONG()> run;
    } calls[] = {
        {"SKF_CreateFile", [&] { return F().CreateFile(t.app, fresh, 16, 0xFF, 0xFF); }},
        {"SKF_DeleteFile", [&] { return F().DeleteFile(t.app, file); }},
        {"SKF_EnumFiles", [&] { return F().EnumFiles(t.app, nullptr, &size); }},
        {"SKF_GetFileInfo", [&] { return F().GetFileInfo(t.app, file, &info); }},
        {"SKF_ReadFile", [&] { return F().ReadFile(t.app, file, 0, 16, out, &(len = 16)); }},
        {"SKF_WriteFile", [&] { return F().WriteFile(t.app, file, 0, data, 16); }},
        {"SKF_CreateApplication",
         [&] { return F().CreateApplication(t.dev, fresh, admin, 6, user, 6, 0xFF, &made); }},
        {"SKF_EnumApplication", [&] { return F().EnumApplication(t.dev, nullptr, &size); }},
        {"SKF_OpenApplication",
         [&] { return F().OpenApplication(t.dev, const_cast<char *>(kType2App), &made); }},
        {"SKF_DeleteApplication", [&] { return F().DeleteApplication(t.dev, app2); }},
        // Calls of the other levels go through the same frame; SKF_Transmit
        // goes past it.
        {"SKF_GetDevInfo", [&] { return F().GetDevInfo(t.dev, &devInfo); }},
        {"SKF_EnumContainer", [&] { return F().EnumContainer(t.app, nullptr, &size); }},
        {"SKF_Transmit",
         [&] { return F().Transmit(t.dev, command, sizeof(command), answer, &(len = sizeof(answer))); }},
    };
    for (int type : {1, 2}) {
        t = PlugToken(type);
        ASSERT_EQ(SAR_OK, Login(t.app));
        ASSERT_EQ(SAR_OK, F().CreateFile(t.app, file, 16, 0xFF, 0xFF));
        // A second application to delete (type-1 tokens have one only).
        if (type == 2) {
            ASSERT_EQ(SAR_OK, F().CreateApplication(t.dev, app2, admin, 6, user, 6, 0xFF, &made));
            ASSERT_EQ(SAR_OK, F().CloseApplication(made));
        }
        for (const auto &c : calls) {
            SCOPED_TRACE(testing::Message() << "type " << type << ", " << c.call);
            if (!t.dev) {
                Plug(t.id);
                t.dev = Connect(DeviceNames().back());
                ASSERT_EQ(SAR_OK, F().OpenApplication(t.dev, const_cast<char *>(kType2App), &t.app));
                ASSERT_EQ(SAR_OK, Login(t.app));
            }
            // Pulled, and not listed since: a listing would take the removal in.
            Ok("unplug id=" + std::to_string(t.id));
            EXPECT_EQ(SAR_DEVICE_REMOVED, c.run());
            EXPECT_EQ(SAR_OK, F().DisConnectDev(t.dev));
            t.dev = nullptr;
            ASSERT_TRUE(WaitForDeviceCount(0));
        }
        // Gone while the call runs: its command meets a device that is no more.
        SCOPED_TRACE(testing::Message() << "type " << type << ", gone during SKF_WriteFile");
        Plug(t.id);
        t.dev = Connect(DeviceNames().back());
        ASSERT_EQ(SAR_OK, F().OpenApplication(t.dev, const_cast<char *>(kType2App), &t.app));
        ASSERT_EQ(SAR_OK, Login(t.app));
        Ok("fault id=" + std::to_string(t.id) + " name=xfer_no_device count=-1");
        EXPECT_EQ(SAR_DEVICE_REMOVED, F().WriteFile(t.app, file, 0, data, 16));
        Ok("clear-faults id=" + std::to_string(t.id));
        EXPECT_EQ(SAR_OK, F().DisConnectDev(t.dev));
        Unplug(t.id);
    }
}

// A file made by raw commands (those the library sent to make it, sent
// again through SKF_Transmit after the file was deleted) is listed by the
// next SKF_EnumFiles of the process that sent them, on both token types.
TEST_F(SkfApps, FileMadeByRawCommandsIsListed)
{
    for (int type : {1, 2}) {
        SCOPED_TRACE(type);
        Token t = PlugToken(type);
        ASSERT_EQ(SAR_OK, Login(t.app));
        char name[] = "raw.bin";
        ClearCommands(t.id);
        ASSERT_EQ(SAR_OK, F().CreateFile(t.app, name, 64, 0xFF, 0xFF));
        const std::vector<std::string> made = Commands(t.id);
        ASSERT_EQ(SAR_OK, F().DeleteFile(t.app, name));
        ULONG size = 0;
        EXPECT_TRUE(Files(t.app, &size).empty());
        for (const std::string &line : made) {
            Bytes command;
            for (size_t at = 0; at + 1 < line.size() && line[at] != ' '; at += 2)
                command.push_back(BYTE(std::stoul(line.substr(at, 2), nullptr, 16)));
            // The type-2 file list the create reads first to check its room
            // makes nothing (and answers "no files" on an empty application).
            if (type == 2 && command.size() > 1 && command[1] == 0x34)
                continue;
            // Room for the longest answer: the type-1 create reads the volume's
            // tables first.
            BYTE answer[4096];
            ULONG length = sizeof(answer);
            ASSERT_EQ(SAR_OK, F().Transmit(t.dev, command.data(), ULONG(command.size()), answer, &length))
                << line;
        }
        EXPECT_EQ((std::vector<std::string>{name}), Files(t.app, &size));
        EXPECT_EQ(SAR_OK, F().DeleteFile(t.app, name));
        Unplug(t.id);
    }
}

} // namespace
} // namespace skfclient
