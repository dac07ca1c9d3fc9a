// The driver's file operations and the object-handle computations end to end
// against the virtual token's type-2 card over HID type-2.
#include "drivers/type2/type2_ops.h"
#include "kv_build_settings.h"
#include "kv_forced_draws.h"
#include "type2_host.h"
#include "type2_vtoken_driver.h"
#include "vtoken_fixture.h"

#include <algorithm>
#include <functional>
#include <fstream>
#include <unistd.h>

namespace {

using vt::Bytes;

class FilesVtokenTest : public Type2DriverVtokenTest {
protected:
    void Start(uint16_t exchangeLimit)
    {
        vt::Type2Bench bench;
        bench.card.settings.exchangeLimit = exchangeLimit;
        bench.NewApp("DEFAULT", "admin123", "user1234", 3);
        StartCard(bench, 0x74000000u);
        if (HasFatalFailure())
            return;
        ASSERT_EQ(0u, ops_.DrvVerifyPin(slot_, 0, 1, reinterpret_cast<const uint8_t *>("user1234"), 8));
    }
    // The card commands sent so far with this instruction byte (class 80), as sent.
    std::vector<Bytes> SentCommands(uint8_t ins)
    {
        std::vector<Bytes> out;
        for (const std::string &line : Ok("trace id=" + std::to_string(device_) + " what=commands")) {
            Bytes b;
            if (vt::FromHex(line.substr(0, line.find(' ')), b) && b.size() > 7 && b[0] == 0x80 && b[1] == ins)
                out.push_back(b);
        }
        return out;
    }
    uint32_t Create(const char *name, uint32_t size, uint32_t *id)
    {
        return ops_.DrvFileCreateViaNameEx(slot_, 0, name, size, 0xFF, 0xFF, id);
    }
    using vt::VtokenTest::Create;
};

TEST_F(FilesVtokenTest, CreateFindAttributesAndDelete)
{
    Start(2048);
    char empty[4] = {'x', 'x', 'x', 'x'};
    uint32_t emptyLen = sizeof(empty);
    ASSERT_EQ(0u, ops_.DrvFileEnumName(slot_, 0, empty, &emptyLen));
    EXPECT_EQ(1u, emptyLen) << "an empty list is its closing NUL";
    EXPECT_EQ(0, empty[0]);
    uint32_t id = 0;
    ASSERT_EQ(0u, ops_.DrvFileCreateViaNameEx(slot_, 0, "notes", 300, 0x11, 0xFF, &id));
    EXPECT_EQ(0u, id & 0xF00F0000u) << "application handle in bits 20-27, sixteen random bits below";
    EXPECT_NE(0u, id & 0xFFFFu);

    uint8_t attr[176];
    memset(attr, 0xAA, sizeof(attr));
    ASSERT_EQ(0u, ops_.DrvFileGetAttrEx(slot_, 0, id, attr));
    EXPECT_STREQ("notes", reinterpret_cast<const char *>(attr));
    uint32_t words[3];
    memcpy(words, attr + 36, sizeof(words));
    EXPECT_EQ(300u, words[0]);
    EXPECT_EQ(0x11u, words[1]);
    EXPECT_EQ(0xFFu, words[2]);
    EXPECT_EQ(0u, attr[175]);

    uint32_t found = 0;
    EXPECT_EQ(0u, ops_.DrvFileFindEx(slot_, 0, "notes", &found));
    EXPECT_EQ(id, found) << "the table answers for a known name";

    char name[40];
    uint32_t len = 3;
    EXPECT_EQ(KV_ERR_BUFFER_TOO_SMALL, ops_.DrvFileGetName(slot_, 0, id, name, &len));
    EXPECT_EQ(5u, len);
    len = sizeof(name);
    ASSERT_EQ(0u, ops_.DrvFileGetName(slot_, 0, id, name, &len));
    EXPECT_EQ("notes", std::string(name, len));

    EXPECT_EQ(0u, ops_.DrvFileDelete(slot_, 0, id));
    EXPECT_EQ(KV_ERR_NOT_FOUND, ops_.DrvFileDelete(slot_, 0, id));
    EXPECT_EQ(KV_ERR_NOT_FOUND, ops_.DrvFileGetAttrEx(slot_, 0, id, attr));
    EXPECT_NE(0u, ops_.DrvFileFindEx(slot_, 0, "notes", &found)) << "gone from the card";
    EXPECT_EQ(KV_ERR_NOT_FOUND, ops_.DrvFileRead(slot_, 0, 0x1234, attr, 0, 4));
}

TEST_F(FilesVtokenTest, ObjectFileNamesStayOutOfTheFileOperations)
{
    Start(2048);
    size_t before = Commands();
    uint32_t id = 0;
    EXPECT_EQ(KV_T2_ERR_ARG, Create("KVOBJ000000000001", 10, &id));
    EXPECT_EQ(KV_T2_ERR_ARG, Create("KVOBJ", 10, &id));
    EXPECT_EQ(KV_T2_ERR_NO_KEY, ops_.DrvFileFindEx(slot_, 0, "KVOBJ00000000002B", &id));
    EXPECT_EQ(before, Commands()) << "nothing sent";
    const size_t asked = SentCommands(0x36).size();
    ops_.DrvFileFindEx(slot_, 0, "KVOB", &id);
    EXPECT_EQ(asked + 1, SentCommands(0x36).size()) << "a four-character name goes to the card";

    // Three files and two object files (made on the card by name): the
    // enumeration shows exactly the three.
    for (const char *n : {"alpha", "beta", "gamma"})
        ASSERT_EQ(0u, Create(n, 16, &id));
    for (const char *n : {"KVOBJ000000000001", "KVOBJ000000040042"})
        ASSERT_EQ(0u, Type2CmdCreateFile(slot_, 1, 0, n, 16, 0xFF, 0xFF));
    uint32_t len = 0;
    ASSERT_EQ(0u, ops_.DrvFileEnumName(slot_, 0, nullptr, &len));
    char names[200];
    uint32_t small = len - 1;
    EXPECT_EQ(KV_ERR_BUFFER_TOO_SMALL, ops_.DrvFileEnumName(slot_, 0, names, &small));
    ASSERT_EQ(0u, ops_.DrvFileEnumName(slot_, 0, names, &len));
    std::vector<std::string> listed;
    for (uint32_t at = 0; at < len && names[at]; at += uint32_t(strlen(names + at)) + 1)
        listed.push_back(names + at);
    std::sort(listed.begin(), listed.end());
    EXPECT_EQ((std::vector<std::string>{"alpha", "beta", "gamma"}), listed);
    EXPECT_EQ(len, uint32_t(6 + 5 + 6 + 1));
}

TEST_F(FilesVtokenTest, ObjectFiles)
{
    Start(2048);
    uint32_t handle = 0;
    ASSERT_EQ(0u, ops_.DrvObjectCreate(slot_, 0, 0, 40, &handle));
    EXPECT_EQ(0u, handle & 0xF00F0000u) << "a public data object in application handle 0";
    uint32_t secret = 0;
    ASSERT_EQ(0u, ops_.DrvObjectCreate(slot_, 0, 0x8004, 16, &secret));
    EXPECT_EQ(4u << 28 | 1u << 16, secret & 0xFFFF0000u);
    EXPECT_NE(handle & 0xFFFF, secret & 0xFFFF);

    // The card holds them under their object-file names with the rights of their visibility.
    char name[18];
    snprintf(name, sizeof(name), "KVOBJ00000004%04X", secret & 0xFFFF);
    Type2FileInfo info;
    ASSERT_EQ(0u, Type2CmdGetFileInfo(slot_, 1, name, &info));
    EXPECT_EQ(16u, info.size);
    EXPECT_EQ(0x11u, info.readRights);
    EXPECT_EQ(0x11u, info.writeRights);
    snprintf(name, sizeof(name), "KVOBJ00000000%04X", handle & 0xFFFF);
    ASSERT_EQ(0u, Type2CmdGetFileInfo(slot_, 1, name, &info));
    EXPECT_EQ(0xFFu, info.readRights);

    // Three ordinary files beside them change nothing.
    uint32_t file = 0;
    for (const char *n : {"alpha", "beta", "gamma"})
        ASSERT_EQ(0u, Create(n, 16, &file));
    for (uint32_t flag : {0u, 1u}) {
        uint32_t listed[8], count = 8, none = 0;
        ASSERT_EQ(0u, ops_.DrvObjectList(slot_, 0, flag, listed, &count));
        EXPECT_EQ(std::vector<uint32_t>{flag ? secret : handle},
                  std::vector<uint32_t>(listed, listed + count));
        EXPECT_EQ(KV_ERR_BUFFER_TOO_SMALL, ops_.DrvObjectList(slot_, 0, flag, listed, &none));
        EXPECT_EQ(1u, none);
    }

    Bytes value(16, 0x5C);
    ASSERT_EQ(0u, ops_.DrvObjectWrite(slot_, 0, secret, value.data(), 16));
    uint32_t len = 0;
    ASSERT_EQ(0u, ops_.DrvObjectRead(slot_, 0, secret, nullptr, &len));
    EXPECT_EQ(16u, len);
    Bytes back(len);
    ASSERT_EQ(0u, ops_.DrvObjectRead(slot_, 0, secret, back.data(), &len));
    EXPECT_EQ(value, back);

    char names[64];
    uint32_t namesLen = sizeof(names);
    ASSERT_EQ(0u, ops_.DrvFileEnumName(slot_, 0, names, &namesLen));
    EXPECT_EQ(6u + 5 + 6 + 1, namesLen) << "object files are not files";

    ASSERT_EQ(0u, ops_.DrvObjectDelete(slot_, 0, secret));
    EXPECT_NE(0u, ops_.DrvObjectRead(slot_, 0, secret, back.data(), &len));

    // Made again under its handle (a replace), the object keeps its id; the
    // handle's class must match, and an existing file is not made twice.
    uint32_t again = secret;
    ASSERT_EQ(0u, ops_.DrvObjectCreate(slot_, 0, 0x8004, 24, &again));
    EXPECT_EQ(secret, again);
    snprintf(name, sizeof(name), "KVOBJ00000004%04X", secret & 0xFFFF);
    ASSERT_EQ(0u, Type2CmdGetFileInfo(slot_, 1, name, &info));
    EXPECT_EQ(24u, info.size);
    EXPECT_EQ(0x11u, info.readRights);
    uint32_t twice = secret;
    EXPECT_NE(0u, ops_.DrvObjectCreate(slot_, 0, 0x8004, 24, &twice));
    // Another class, visibility or application than the handle's would
    // give the object another handle.
    for (uint32_t type : {0u, 4u, 0x8000u}) {
        uint32_t other = secret;
        EXPECT_EQ(KV_T2_ERR_ARG, ops_.DrvObjectCreate(slot_, 0, type, 24, &other)) << type;
        EXPECT_EQ(secret, other);
    }
    uint32_t otherApp = secret | 1u << 20;
    EXPECT_EQ(KV_T2_ERR_ARG, ops_.DrvObjectCreate(slot_, 0, 0x8004, 24, &otherApp));
    ASSERT_EQ(0u, ops_.DrvObjectDelete(slot_, 0, secret));

    size_t before = Commands();
    uint32_t fresh = 0;
    for (uint32_t bad : {1u, 3u, 5u, 0x8001u, 0x10000u})
        EXPECT_EQ(KV_T2_ERR_ARG, ops_.DrvObjectCreate(slot_, 0, bad, 8, &fresh)) << bad;
    EXPECT_EQ(KV_T2_ERR_ARG, ops_.DrvObjectCreate(slot_, 0, 0, 8, nullptr));
    EXPECT_EQ(KV_T2_ERR_ARG, ops_.DrvObjectRead(slot_, 0, 0x50000001u, back.data(), &len));
    EXPECT_EQ(KV_T2_ERR_ARG, ops_.DrvObjectWrite(slot_, 0, 0x60000001u, back.data(), 1));
    EXPECT_EQ(KV_T2_ERR_ARG, ops_.DrvObjectDelete(slot_, 0, 0x70000001u));
    EXPECT_EQ(before, Commands()) << "nothing sent";
}

// A new object file's id comes from the application's cursor on the card,
// in turn: the first id from the cursor on that no object file holds, around
// the end, and the cursor goes past it before the file is made. A card
// without a cursor, or whose cursor holds no id, starts from an id drawn at
// random. A deleted object's id is not given again, however the draws fall.
TEST_F(FilesVtokenTest, ObjectIdsComeInTurnFromTheCardsCursor)
{
    Start(2048);
    for (const char *n : {"KVOBJ000000000001", "KVOBJ000000000002", "KVOBJ000000040003"})
        ASSERT_EQ(0u, Type2CmdCreateFile(slot_, 1, 0, n, 16, 0xFF, 0xFF));
    auto word = [](uint32_t v) {
        return Bytes{uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
    };
    const struct {
        const char *what;
        bool cursor;   // the card holds a cursor file
        Bytes content; // its content
        uint32_t held; // an object file made beside it (0: none)
        uint32_t id;   // the id given (0: drawn)
    } rows[] = {
        {"the cursor's id", true, word(0x6000), 0, 0x6000},
        {"the last id", true, word(0xFFFF), 0, 0xFFFF},
        {"ids held passed over", true, word(2), 0, 4},
        {"ids held passed over, around the end", true, word(0xFFFF), 0xFFFF, 4},
        {"no cursor", false, {}, 0, 0},
        {"a cursor never written", true, word(0), 0, 0},
        {"a cursor beyond the ids", true, word(0x10000), 0, 0},
        {"a cursor too short", true, {0x00, 0x60}, 0, 0},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.what);
        Type2CmdDeleteFile(slot_, 1, KV_T2_ID_CURSOR);
        if (row.cursor) {
            ASSERT_EQ(0u, Type2CmdCreateFile(slot_, 1, 0, KV_T2_ID_CURSOR, uint32_t(row.content.size()), 0xFF,
                                             0xFF));
            ASSERT_EQ(0u, Type2CmdWriteFile(slot_, 1, KV_T2_ID_CURSOR, 0, row.content.data(),
                                            uint32_t(row.content.size())));
        }
        char held[18];
        snprintf(held, sizeof(held), "KVOBJ00000000%04X", row.held);
        if (row.held)
            ASSERT_EQ(0u, Type2CmdCreateFile(slot_, 1, 0, held, 16, 0xFF, 0xFF));
        uint32_t made = 0;
        ASSERT_EQ(0u, ops_.DrvObjectCreate(slot_, 0, 0, 8, &made));
        const uint32_t id = made & 0xFFFF;
        if (row.id)
            EXPECT_EQ(row.id, id);
        EXPECT_TRUE(id > 3 && id != row.held) << std::hex << id << ": held";
        Bytes next(4);
        uint32_t len = 4;
        ASSERT_EQ(0u, Type2CmdReadFile(slot_, 1, KV_T2_ID_CURSOR, 0, 0, next.data(), &len));
        EXPECT_EQ(word(id % 0xFFFF + 1), next) << "the cursor goes past the id";
        ASSERT_EQ(0u, ops_.DrvObjectDelete(slot_, 0, made));
        if (row.held)
            ASSERT_EQ(0u, Type2CmdDeleteFile(slot_, 1, held));
    }

    // Draws that give a deleted object's id, as a random draw may: the next
    // object takes the next id in turn all the same.
    uint32_t gone = 0, next = 0;
    ASSERT_EQ(0u, ops_.DrvObjectCreate(slot_, 0, 0, 8, &gone));
    ASSERT_EQ(0u, ops_.DrvObjectDelete(slot_, 0, gone));
    kvtest::ForceDraws(uint16_t(gone));
    const KvResult made = ops_.DrvObjectCreate(slot_, 0, 0, 8, &next);
    kvtest::ForgetForcedDraws();
    ASSERT_EQ(0u, made);
    EXPECT_EQ((gone & 0xFFFF) % 0xFFFF + 1, next & 0xFFFF);
}

// Every operation that creates or deletes a container, a file or an object
// file publishes a content change (which another process polls), and the
// kept list it changed is read from the card once afterwards; so does one
// whose answer is lost after the card did the work, and so does a raw
// command. The list read again holds what the card holds. A create or a
// delete of a file or an object file reads the card's list itself first, as
// another program may have changed it, or left a change half made.
TEST_F(FilesVtokenTest, CreatingAndDeletingPublishAContentChange)
{
    Start(2048);
    Ok("switch immediate_timeouts=1");
    Type2DrvContext *ctx = nullptr;
    ASSERT_EQ(0u, Type2CtxGet(slot_, &ctx));
    uint32_t file = 0, object = 0, cnt = 0, lost = 0;
    const uint8_t kFiles = 0x34, kContainers = 0x46;
    // The raw create-file command of "raw" (application 1, 32-byte name field).
    Bytes rawCreate = {0x80, 0x30, 0x00, 0x01, 0x00, 0x00, 0x2C, 'r', 'a', 'w'};
    rawCreate.resize(7 + 32);
    for (uint32_t word : {16u, 0xFFu, 0xFFu})
        rawCreate.insert(rawCreate.end(), {0, 0, 0, uint8_t(word)});
    struct Step {
        const char *what;
        std::function<uint32_t()> run;
        uint8_t listing;
        const char *lose; // the command whose answer is lost, or none
        const char *name; // listed afterwards, or with a leading '-' not listed
        size_t own;       // listings the operation sends itself
    } steps[] = {
        {"file created", [&] { return Create("notes", 16, &file); }, kFiles, nullptr, "notes", 1},
        {"file deleted", [&] { return ops_.DrvFileDelete(slot_, 0, file); }, kFiles, nullptr, "-notes", 1},
        {"object file created", [&] { return ops_.DrvObjectCreate(slot_, 0, 0, 16, &object); }, kFiles,
         nullptr, nullptr, 1},
        {"object file deleted", [&] { return ops_.DrvObjectDelete(slot_, 0, object); }, kFiles, nullptr,
         nullptr, 1},
        {"container created", [&] { return ops_.DrvCntCreate(slot_, 0, "made", &cnt); }, kContainers, nullptr,
         "made", 0},
        {"container deleted", [&] { return ops_.DrvCntDelete(slot_, 0, cnt, 0x33); }, kContainers, nullptr,
         "-made", 0},
        {"container created, its answer lost", [&] { return ops_.DrvCntCreate(slot_, 0, "lost", &lost); },
         kContainers, "8040", "lost", 0},
        {"container deleted, its answer lost",
         [&] {
             EXPECT_EQ(0u, ops_.DrvCntFind(slot_, 0, "lost", &lost));
             return ops_.DrvCntDelete(slot_, 0, lost, 0x33);
         },
         kContainers, "8048", "-lost", 0},
        {"file created, its answer lost", [&] { return Create("lost", 16, &file); }, kFiles, "8030", "lost",
         1},
        {"file created by a raw command",
         [&] {
             uint8_t reply[16];
             uint32_t replyLen = sizeof(reply);
             return ops_.DrvSendApdu(slot_, 0, rawCreate.data(), uint32_t(rawCreate.size()), reply,
                                     &replyLen);
         },
         kFiles, nullptr, "raw", 0},
    };
    // The listing commands sent so far (they carry no data).
    auto listings = [&](uint8_t ins) { return SentWith(ins); };
    std::vector<std::string> names;
    auto list = [&](uint8_t listing) {
        char buffer[256];
        uint32_t len = sizeof(buffer);
        uint32_t rc = listing == kFiles ? ops_.DrvFileEnumName(slot_, 0, buffer, &len)
                                        : ops_.DrvCntListName(slot_, 0, buffer, &len);
        names.clear();
        for (uint32_t at = 0; rc == 0 && at < len && buffer[at]; at += uint32_t(names.back().size()) + 1)
            names.emplace_back(buffer + at);
        return rc;
    };
    for (const Step &s : steps) {
        SCOPED_TRACE(s.what);
        ASSERT_EQ(0u, list(s.listing));
        const uint32_t before = ctx->cache->counters[0];
        const size_t listed = listings(s.listing);
        if (s.lose)
            Ok("fault id=" + std::to_string(device_) + " name=lost_answer prefix=" + s.lose);
        const uint32_t rc = s.run();
        Ok("clear-faults id=" + std::to_string(device_));
        EXPECT_EQ(s.lose != nullptr, rc != 0) << std::hex << rc;
        EXPECT_EQ(before + 1, ctx->cache->counters[0]);
        ASSERT_EQ(0u, list(s.listing));
        ASSERT_EQ(0u, list(s.listing));
        EXPECT_EQ(listed + s.own + 1, listings(s.listing));
        if (s.name) {
            const bool shown = s.name[0] != '-';
            const std::string name = shown ? s.name : s.name + 1;
            EXPECT_EQ(shown, std::find(names.begin(), names.end(), name) != names.end())
                << ::testing::PrintToString(names);
        }
    }
}

// A container that the kept list names but the card no longer has (made and
// deleted past the driver) is absent from the listings, and the list is
// read from the card again.
TEST_F(FilesVtokenTest, AContainerGoneBehindTheKeptListIsAbsent)
{
    Start(2048);
    uint16_t cardId = 0;
    ASSERT_EQ(0u, Type2CmdCreateCnt(slot_, 1, "gone", &cardId));
    uint32_t cnt = 0;
    ASSERT_EQ(0u, ops_.DrvCntCreate(slot_, 0, "kept", &cnt));
    char names[64];
    uint32_t len = sizeof(names);
    ASSERT_EQ(0u, ops_.DrvCntListName(slot_, 0, names, &len));
    ASSERT_EQ(Bytes({'g', 'o', 'n', 'e', 0, 'k', 'e', 'p', 't', 0, 0}), Bytes(names, names + len));
    ASSERT_EQ(0u, Type2CmdDeleteCnt(slot_, 1, "gone"));

    uint32_t handles[4], count = 4;
    ASSERT_EQ(0u, ops_.DrvCntList(slot_, 0, handles, &count));
    EXPECT_EQ(std::vector<uint32_t>{cnt}, std::vector<uint32_t>(handles, handles + count));
    uint32_t objects[8];
    count = 8;
    EXPECT_EQ(0u, ops_.DrvObjectList(slot_, 0, 0, objects, &count));
    len = sizeof(names);
    ASSERT_EQ(0u, ops_.DrvCntListName(slot_, 0, names, &len));
    EXPECT_EQ(Bytes({'k', 'e', 'p', 't', 0, 0}), Bytes(names, names + len));
}

TEST_F(FilesVtokenTest, KeyObjectStores)
{
    Start(2048);
    uint16_t cardCnt = 0;
    ASSERT_EQ(0u, Type2CmdCreateCnt(slot_, 1, "keys", &cardCnt));
    Type2DrvContext *ctx = nullptr;
    ASSERT_EQ(0u, Type2CtxGet(slot_, &ctx));
    Type2AppEntry *app = nullptr;
    Type2AppRecord *record = nullptr;
    ASSERT_EQ(0u, Type2AppGet(ctx, 0, 1, &app, &record));
    Type2CntName *cnt = nullptr;
    Type2CntRecord *cntRecord = nullptr;
    ASSERT_EQ(0u, Type2CntOpen(ctx, app, "keys", &cnt, &cntRecord));
    uint32_t pub = 0, priv = 0, cert = 0;
    ASSERT_EQ(0u, ops_.DrvObjectGetKeyPairId(slot_, 0, cnt->handle, 2, &pub, &priv, &cert));

    uint8_t buf[64];
    uint32_t len = sizeof(buf);
    EXPECT_EQ(0u, ops_.DrvObjectRead(slot_, 0, cert, buf, &len)) << "loads the container record";
    size_t before = Commands();
    len = sizeof(buf);
    EXPECT_EQ(0u, ops_.DrvObjectRead(slot_, 0, priv, buf, &len));
    EXPECT_EQ(0u, len);
    EXPECT_EQ(before, Commands()) << "an empty key object is read without the card";

    uint32_t handle = priv;
    ASSERT_EQ(0u, ops_.DrvObjectCreate(slot_, 0, 3, 40, &handle));
    Bytes attrs(40, 0x3E);
    ASSERT_EQ(0u, ops_.DrvObjectWrite(slot_, 0, priv, attrs.data(), 40));
    len = 39;
    EXPECT_EQ(KV_T2_ERR_SIG_SMALL, ops_.DrvObjectRead(slot_, 0, priv, buf, &len));
    EXPECT_EQ(40u, len);
    len = sizeof(buf);
    before = Commands();
    ASSERT_EQ(0u, ops_.DrvObjectRead(slot_, 0, priv, buf, &len));
    EXPECT_EQ(attrs, Bytes(buf, buf + len));
    EXPECT_EQ(before, Commands()) << "from the key-object cache";
    len = sizeof(buf);
    EXPECT_EQ(0u, ops_.DrvObjectRead(slot_, 0, pub, buf, &len));
    EXPECT_EQ(0u, len) << "the other kinds stay empty";

    uint32_t listed[8], count = 8;
    ASSERT_EQ(0u, ops_.DrvObjectList(slot_, 0, 1, listed, &count));
    EXPECT_EQ(std::vector<uint32_t>{priv}, std::vector<uint32_t>(listed, listed + count));
    count = 8;
    ASSERT_EQ(0u, ops_.DrvObjectList(slot_, 0, 0, listed, &count));
    EXPECT_EQ(0u, count);

    ASSERT_EQ(0u, ops_.DrvObjectDelete(slot_, 0, priv));
    len = sizeof(buf);
    EXPECT_EQ(0u, ops_.DrvObjectRead(slot_, 0, priv, buf, &len));
    EXPECT_EQ(0u, len);

    // A store holds what one command carries and one answer gives back; one
    // byte more is no room, with nothing sent.
    Bytes largest(KV_T2_KEYOBJ_MAX, 0x5C), back(KV_T2_KEYOBJ_MAX);
    handle = priv;
    ASSERT_EQ(0u, ops_.DrvObjectCreate(slot_, 0, 3, KV_T2_KEYOBJ_MAX, &handle));
    ASSERT_EQ(0u, ops_.DrvObjectWrite(slot_, 0, priv, largest.data(), KV_T2_KEYOBJ_MAX));
    len = KV_T2_KEYOBJ_MAX;
    // Kind 5: the private key of key type 2, read from the card.
    ASSERT_EQ(0u, Type2CmdReadKeyObj(slot_, uint16_t(record->appId), uint16_t(cntRecord->cntId), 5,
                                     KV_T2_KEYOBJ_MAX, back.data(), &len));
    EXPECT_EQ(largest, back);
    before = Commands();
    largest.push_back(0x5C);
    EXPECT_EQ(KV_T2_ERR_TABLE_FULL,
              ops_.DrvObjectWrite(slot_, 0, priv, largest.data(), KV_T2_KEYOBJ_MAX + 1));
    EXPECT_EQ(before, Commands());
    ASSERT_EQ(0u, ops_.DrvObjectDelete(slot_, 0, priv));
    before = Commands();
    handle = priv;
    EXPECT_EQ(KV_T2_ERR_TABLE_FULL, ops_.DrvObjectCreate(slot_, 0, 3, KV_T2_KEYOBJ_MAX + 1, &handle));
    EXPECT_EQ(before, Commands());

    // A container that does not exist, a key type outside 1 and 2.
    uint32_t unknown = 3u << 28 | 1u << 16 | 0x7777u;
    EXPECT_EQ(KV_T2_ERR_NOT_OPEN, ops_.DrvObjectRead(slot_, 0, unknown, buf, &len));
    uint32_t badType = (priv & ~0xF0000u) | 3u << 16;
    EXPECT_EQ(KV_T2_ERR_ARG, ops_.DrvObjectCreate(slot_, 0, 3, 8, &badType));
}

// A data object of 100 bytes reads with any buffer at least as long, whatever
// the token's one-exchange limit M: the read asks for the rest of the file.
TEST_F(FilesVtokenTest, ObjectReadsWithBuffersAboveTheExchangeLimit)
{
    Start(2048);
    uint32_t handle = 0;
    ASSERT_EQ(0u, ops_.DrvObjectCreate(slot_, 0, 0, 100, &handle));
    Bytes value(100);
    for (size_t i = 0; i < value.size(); ++i)
        value[i] = uint8_t(i * 3 + 1);
    ASSERT_EQ(0u, ops_.DrvObjectWrite(slot_, 0, handle, value.data(), 100));
    for (uint32_t size : {100u, 2048u, 2049u, 4096u, 61440u}) {
        SCOPED_TRACE(size);
        Bytes buf(size, 0xEE);
        uint32_t len = size;
        ASSERT_EQ(0u, ops_.DrvObjectRead(slot_, 0, handle, buf.data(), &len));
        ASSERT_EQ(100u, len);
        EXPECT_EQ(value, Bytes(buf.begin(), buf.begin() + 100));
    }
    Bytes small(99, 0xEE);
    uint32_t len = 99;
    EXPECT_EQ(KV_ERR_BUFFER_TOO_SMALL, ops_.DrvObjectRead(slot_, 0, handle, small.data(), &len));
    EXPECT_EQ(100u, len) << "the length needed";
    EXPECT_EQ(Bytes(99, 0xEE), small) << "nothing copied";
}

// A 10 KiB file goes out in pieces of M - 41 and comes back in pieces of M,
// both bounded by the 4,096-byte command and answer buffers whatever M the
// token advertises.
class PiecesTest : public FilesVtokenTest, public ::testing::WithParamInterface<uint16_t> {};

TEST_P(PiecesTest, LargeFile)
{
    const uint32_t limit = GetParam();
    const uint32_t readPiece = std::min(limit, 4094u), writePiece = std::min(limit, 4096u) - 41;
    Start(uint16_t(limit));
    Bytes data(10240);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = uint8_t(i * 7 + i / 251);
    uint32_t id = 0;
    ASSERT_EQ(0u, Create("big", uint32_t(data.size()), &id));
    // The file's own pieces: a write of several goes through a journal first.
    auto writesOfBig = [&] {
        std::vector<Bytes> out;
        for (Bytes &c : SentCommands(0x3A))
            if (c.size() > 16 && Bytes(c.begin() + 13, c.begin() + 16) == Bytes{'b', 'i', 'g'})
                out.push_back(std::move(c));
        return out;
    };
    size_t writes = writesOfBig().size(), reads = SentCommands(0x38).size();
    ASSERT_EQ(0u, ops_.DrvFileWrite(slot_, 0, id, data.data(), 0, uint32_t(data.size())));
    std::vector<Bytes> written = writesOfBig();
    ASSERT_EQ((data.size() + writePiece - 1) / writePiece, written.size() - writes);
    for (size_t i = writes; i < written.size(); ++i) {
        const Bytes &c = written[i]; // header 7, app, offset, name length, "big", data length, data
        ASSERT_EQ(7u + 6 + 3 + 2 + (c[16] << 8 | c[17]), c.size());
        EXPECT_LE(uint32_t(c[16] << 8 | c[17]), writePiece);
    }
    Bytes back(data.size(), 0xEE);
    ASSERT_EQ(0u, ops_.DrvFileRead(slot_, 0, id, back.data(), 0, uint32_t(back.size())));
    std::vector<Bytes> read = SentCommands(0x38);
    ASSERT_EQ((data.size() + readPiece - 1) / readPiece, read.size() - reads);
    for (size_t i = reads; i < read.size(); ++i)
        EXPECT_LE(uint32_t(read[i][11] << 8 | read[i][12]), readPiece) << "the length asked for";
    EXPECT_EQ(data, back);

    // A part in the middle, and a read past the end that the card cuts short.
    Bytes part(100, 0xEE);
    ASSERT_EQ(0u, ops_.DrvFileRead(slot_, 0, id, part.data(), 5000, 100));
    EXPECT_EQ(Bytes(data.begin() + 5000, data.begin() + 5100), part);
    // What the card does not deliver reads as zero, whether the short piece is
    // the last one (success) or not; three pieces cover the in-place reads.
    Bytes tail(data.end() - 10, data.end());
    for (uint32_t pieces : {1u, 3u}) {
        SCOPED_TRACE(pieces);
        Bytes past(pieces * readPiece, 0xEE), expected = tail;
        expected.resize(past.size(), 0);
        EXPECT_EQ(
            pieces == 1 ? 0u : KV_T2_ERR_KEYOBJ_SHORT,
            ops_.DrvFileRead(slot_, 0, id, past.data(), uint32_t(data.size()) - 10, uint32_t(past.size())));
        EXPECT_EQ(expected, past);
    }
}

// An object file longer than one command is written in pieces as large as a
// command carries whatever M, in order (its record in the register keeps the
// file unfinished until the last is in, also when the write stops short),
// and read back whole: the read to the end, then, when that answer was
// full, the rest in pieces of M at most. Sizes about one answer's room, and
// a buffer one byte short.
TEST_P(PiecesTest, LargeObject)
{
    const uint32_t limit = GetParam();
    const uint32_t readPiece = std::min(limit, 4094u), writeRoom = 4096 - 15 - 17; // "KVOBJ" + 12 digits
    Start(uint16_t(limit));
    for (uint32_t size : {4094u, 4095u, 10240u}) {
        SCOPED_TRACE(size);
        Bytes data(size);
        for (size_t i = 0; i < data.size(); ++i)
            data[i] = uint8_t(i * 7 + i / 251);
        uint32_t handle = 0;
        ASSERT_EQ(0u, ops_.DrvObjectCreate(slot_, 0, 0, size, &handle));
        const uint32_t pieces = (size + writeRoom - 1) / writeRoom;
        if (pieces > 1) {
            // A write cut before its last piece leaves the file recorded
            // unfinished.
            Ok("fault id=" + std::to_string(device_) +
               " name=sw value=0x6581 prefix=803A skip=" + std::to_string(pieces - 1));
            EXPECT_NE(0u, ops_.DrvObjectWrite(slot_, 0, handle, data.data(), size));
            Ok("clear-faults id=" + std::to_string(device_));
            Bytes record(4);
            uint32_t len = uint32_t(record.size());
            ASSERT_EQ(0u, Type2CmdReadFile(slot_, 1, KV_T2_REGISTER, 0, 4, record.data(), &len));
            uint32_t key = 0;
            memcpy(&key, record.data(), sizeof(key));
            EXPECT_EQ(KV_T2_PENDING_USED | (handle & 0xFFFF), key);
        }
        const size_t writes = SentCommands(0x3A).size();
        ASSERT_EQ(0u, ops_.DrvObjectWrite(slot_, 0, handle, data.data(), size));
        std::vector<Bytes> written = SentCommands(0x3A);
        written.erase(written.begin(), written.begin() + long(writes));
        ASSERT_EQ((size + writeRoom - 1) / writeRoom, written.size());
        for (size_t i = 0; i < written.size(); ++i) {
            const Bytes &c = written[i]; // header 7, app, offset, name length, name (17), data length, data
            const uint32_t offset = uint32_t(c[3]) << 16 | c[9] << 8 | c[10], n = c[30] << 8 | c[31];
            EXPECT_LE(n, writeRoom);
            EXPECT_EQ(i * writeRoom, offset) << "the pieces in order";
        }
        const size_t reads = SentCommands(0x38).size();
        Bytes back(size, 0xEE), small(size - 1, 0xEE);
        uint32_t len = size - 1;
        EXPECT_EQ(KV_ERR_BUFFER_TOO_SMALL, ops_.DrvObjectRead(slot_, 0, handle, small.data(), &len));
        EXPECT_EQ(size, len) << "the length needed";
        len = size;
        ASSERT_EQ(0u, ops_.DrvObjectRead(slot_, 0, handle, back.data(), &len));
        EXPECT_EQ(size, len);
        EXPECT_EQ(data, back);
        std::vector<Bytes> read = SentCommands(0x38);
        read.erase(read.begin(), read.begin() + long(reads));
        // The short buffer reads the first answer only; a content one answer
        // holds was read whole then, and is kept.
        const size_t rest = (size - std::min(size, 4094u) + readPiece - 1) / readPiece;
        EXPECT_EQ(size <= 4094 ? 1 : 2 + rest, read.size());
        for (size_t i = 0; i < read.size(); ++i)
            EXPECT_LE(uint32_t(read[i][11] << 8 | read[i][12]), readPiece) << "the length asked for";
        ASSERT_EQ(0u, ops_.DrvObjectDelete(slot_, 0, handle));
    }
}

INSTANTIATE_TEST_SUITE_P(ExchangeLimits, PiecesTest,
                         ::testing::Values(uint16_t(1024), uint16_t(2048), uint16_t(8192)));

TEST(ObjectHandles, KeyPairIdsContainerOfAHandleAndFilter)
{
    BlkDrvFunTag ops = {};
    ASSERT_EQ(0u, HookGetType2DrvFunList(&ops));
    uint32_t pub = 0, priv = 0, cert = 0;
    ASSERT_EQ(0u, ops.DrvObjectGetKeyPairId(0, 2, 5, 1, &pub, &priv, &cert));
    EXPECT_EQ(2u << 28 | 2u << 20 | 1u << 16 | 5u, pub);
    EXPECT_EQ(3u << 28 | 2u << 20 | 1u << 16 | 5u, priv);
    EXPECT_EQ(1u << 28 | 2u << 20 | 1u << 16 | 5u, cert);
    EXPECT_EQ(0u, ops.DrvObjectGetKeyPairId(0, 2, 0x12345, 2, nullptr, &priv, nullptr));
    EXPECT_EQ(3u << 28 | 2u << 20 | 2u << 16 | 0x2345u, priv) << "container id cut to 16 bits";

    struct {
        uint32_t handle, result, cnt, keyType;
    } decode[] = {
        {priv, 0, 0x2345, 2},
        {cert, 0, 5, 1},
        {0x00100042u, 0, 0xFFFFFFFFu, 0},
        {0x40110042u, 0, 0xFFFFFFFFu, 0},
        {0x50100001u, KV_T2_ERR_ARG, 99, 99},
    };
    for (const auto &c : decode) {
        uint32_t cnt = 99, keyType = 99;
        EXPECT_EQ(c.result, ops.DrvObjectGetCntHandle(0, 1, c.handle, &cnt, &keyType))
            << std::hex << c.handle;
        EXPECT_EQ(c.cnt, cnt);
        EXPECT_EQ(c.keyType, keyType);
    }
    uint32_t cnt = 0, keyType = 0;
    EXPECT_EQ(KV_T2_ERR_BAD_HANDLE, ops.DrvObjectGetCntHandle(0, 256, cert, &cnt, &keyType));

    const uint32_t privSecret = 4u << 28 | 1u << 20 | 1u << 16 | 0x42, pubSecret = 4u << 28 | 1u << 20 | 0x43,
                   data = 1u << 20 | 0x44, privData = 1u << 20 | 1u << 16 | 0x45;
    struct {
        uint32_t selector;
        std::vector<uint32_t> kept;
    } filters[] = {
        {0x8004, {privSecret}},
        {4, {pubSecret}},
        {0, {data}},
        {0x8000, {privData}},
        {1, {cert}},
        {3, {priv}},
        {2, {}},
    };
    for (const auto &f : filters) {
        uint32_t ids[] = {privSecret, pubSecret, data, privData, cert, priv};
        uint32_t count = 6;
        ASSERT_EQ(0u, ops.DrvObjectFilter(0, 1, f.selector, ids, &count)) << f.selector;
        EXPECT_EQ(f.kept, std::vector<uint32_t>(ids, ids + count)) << f.selector;
    }
    uint32_t ids[] = {privSecret}, count = 1;
    for (uint32_t bad : {5u, 0x8001u, 0x8003u, 0x10004u})
        EXPECT_EQ(KV_T2_ERR_UNSUPPORTED, ops.DrvObjectFilter(0, 1, bad, ids, &count)) << bad;
    EXPECT_EQ(KV_T2_ERR_BAD_HANDLE, ops.DrvObjectFilter(0, 256, 4, ids, &count));
}

} // namespace
