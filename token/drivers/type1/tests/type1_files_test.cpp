// Application files of the type-1 driver through its operation table, on the
// virtual token's type-1 card in process: files by id and by name, their
// areas, rights, data, listings and names, checked against an independent
// reader of the card files; bad input answers its code before any command.
#include "type1_volume_card.h"

#include <algorithm>

namespace {

using namespace t1v;

// Bit 31 of a file id marks area 2; the low 16 bits are the id on the card. So card file 0x8001 of
// area 2 is 0x80008001 to the table's operations, while VolKey takes the area and the bare id
// apart.
constexpr uint32_t kPrivate = 0x80000000u;

class Type1FilesTest : public VolumeTableTest {};

TEST_F(Type1FilesTest, TableCarriesTheFileOperations)
{
    EXPECT_EQ(&Type1DrvSelectFile, table_.DrvSelectFile);
    EXPECT_EQ(&Type1DrvFileCreate, table_.DrvFileCreate);
    EXPECT_EQ(&Type1DrvFileRead, table_.DrvFileRead);
    EXPECT_EQ(&Type1DrvFileWrite, table_.DrvFileWrite);
    EXPECT_EQ(&Type1DrvFileGetName, table_.DrvFileGetName);
}

TEST_F(Type1FilesTest, FilesByIdInBothAreas)
{
    Open();
    Login();
    // The initialisers run area, size, file id. The id goes in without the area bit, even for area
    // 2; the create adds the bit to the id it gives back, and later calls need that form.
    BlkFileCreateTag pub = {1, 40, 0x0101, 0}, priv = {2, 300, 0x8001, 0};
    uint32_t id = 0;
    ASSERT_EQ(0u, table_.DrvFileCreate(slot_, &pub, &id));
    EXPECT_EQ(0x0101u, id);
    ASSERT_EQ(0u, table_.DrvFileCreate(slot_, &priv, &id));
    EXPECT_EQ(0x8001u | kPrivate, id);
    EXPECT_EQ(KV_ERR_T1_EXISTS, table_.DrvFileCreate(slot_, &pub, nullptr));

    // Find looks in area 1 first, then area 2.
    uint32_t found = 0;
    ASSERT_EQ(0u, table_.DrvFileFind(slot_, 0x0101, &found));
    EXPECT_EQ(0x0101u, found);
    ASSERT_EQ(0u, table_.DrvFileFind(slot_, 0x8001, &found));
    EXPECT_EQ(0x8001u | kPrivate, found);
    EXPECT_EQ(KV_ERR_T1_NOT_FOUND, table_.DrvFileFind(slot_, 0x0102, &found));
    // A file id looks only in its own area.
    uint8_t buf[300];
    // Without bit 31 the id names area 1. The file 0x8001 exists, but in area 2, so the read must
    // not fall through to it as the find does.
    EXPECT_EQ(KV_ERR_T1_NOT_FOUND, table_.DrvFileRead(slot_, 0, 0x8001, buf, 0, 1));

    BlkFileCreateTag attr = {};
    ASSERT_EQ(0u, table_.DrvFileGetAttr(slot_, 0x8001 | kPrivate, &attr));
    EXPECT_EQ(2u, attr.u4Area);
    EXPECT_EQ(300u, attr.u4Size);
    EXPECT_EQ(0x8001u, attr.u2FileId);

    Bytes data(300);
    // The step 13 is odd, so the byte values repeat only after 256 places. Data read or written at
    // a wrong offset nearby therefore compares unequal, which a constant fill would not show.
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = (uint8_t)(i * 13 + 5);
    ASSERT_EQ(0u, table_.DrvFileWrite(slot_, 255, 0x8001 | kPrivate, data.data(), 0, 300));
    ASSERT_EQ(0u, table_.DrvFileWrite(slot_, 0, 0x0101, data.data(), 10, 30));
    EXPECT_EQ(data, CardFiles()[VolKey(2, 0x8001)].data);
    Bytes pubData = CardFiles()[VolKey(1, 0x0101)].data;
    ASSERT_EQ(40u, pubData.size());
    // The write put 30 bytes at offset 10 of a 40-byte file, 10 + 30 = 40, so it ends exactly at
    // the last byte and the comparison may run to the end of the file.
    EXPECT_EQ(Bytes(data.begin(), data.begin() + 30), Bytes(pubData.begin() + 10, pubData.end()));
    ASSERT_EQ(0u, table_.DrvFileRead(slot_, 0, 0x8001 | kPrivate, buf, 100, 200));
    EXPECT_EQ(0, memcmp(buf, data.data() + 100, 200));
    // Offset 30 plus 11 bytes is 41, one past the 40-byte file. The read above, 100 + 200 = 300,
    // ended exactly on the limit and was allowed.
    EXPECT_EQ(KV_ERR_T1_OUTSIDE, table_.DrvFileRead(slot_, 0, 0x0101, buf, 30, 11));

    // Listing: application ids only (the token record files stay hidden).
    uint32_t ids[8], count = 8;
    ASSERT_EQ(0u, table_.DrvFileEnum(slot_, 1, ids, &count));
    ASSERT_EQ(1u, count);
    EXPECT_EQ(0x0101u, ids[0]);
    // The count is room on the way in and the number of ids on the way out. With room for 0 the
    // call fails but sets the count to 1, and the next call passes that value back as its room.
    count = 0;
    EXPECT_EQ(KV_ERR_BUFFER_TOO_SMALL, table_.DrvFileEnum(slot_, 2, ids, &count));
    EXPECT_EQ(1u, count);
    ASSERT_EQ(0u, table_.DrvFileEnum(slot_, 2, ids, &count));
    EXPECT_EQ(0x8001u | kPrivate, ids[0]);

    ASSERT_EQ(0u, table_.DrvFileDelete(slot_, 0, 0x0101));
    EXPECT_EQ(0u, CardFiles().count(VolKey(1, 0x0101)));
    EXPECT_EQ(KV_ERR_T1_NOT_FOUND, table_.DrvFileDelete(slot_, 0, 0x0101));
    ExpectImageEqualsCard();
}

TEST_F(Type1FilesTest, FilesByName)
{
    Open();
    Login();
    uint32_t a = 0, b = 0, c = 0;
    ASSERT_EQ(0u, table_.DrvFileCreateViaName(slot_, "alpha", 20, 1, &a));
    ASSERT_EQ(0u, table_.DrvFileCreateViaName(slot_, "beta", 20, 1, &b));
    // A file created by name gets its id from the driver: here 0xAA00 and upward in area 1, 0xAC00
    // in area 2. The second area-1 file gets the next id, and the area-2 id again carries bit 31.
    EXPECT_EQ(0xAA00u, a);
    EXPECT_EQ(0xAA01u, b);
    ASSERT_EQ(0u, table_.DrvFileCreateViaName(slot_, "omega", 5, 2, &c));
    EXPECT_EQ(0xAC00u | kPrivate, c);
    EXPECT_EQ("omega", CardFiles()[VolKey(2, 0xAC00)].name);
    // A name is one file across both areas, whichever area the create chooses.
    for (const char *taken : {"alpha", "omega"}) {
        SCOPED_TRACE(taken);
        for (uint32_t area : {1u, 2u})
            EXPECT_EQ(0xE060310Cu, table_.DrvFileCreateViaName(slot_, taken, 5, area, nullptr)) << area;
        // Rights 0xFF lead to area 1 and 0x11 to area 2, so this loop tries the taken name against
        // both areas through the rights form, as the loop above did with plain area numbers.
        for (uint32_t rights : {0xFFu, 0x11u})
            EXPECT_EQ(0xE060310Cu, table_.DrvFileCreateViaNameEx(slot_, 0, taken, 5, rights, rights, nullptr))
                << rights;
    }

    // Rights choose the area.
    struct Case {
        const char *name;
        uint32_t read, write, area;
    };
    // Area 2 is chosen when either right is 0x01, 0x10 or 0x11; one such right is enough, as in
    // read 0xFF with write 0x11. Pairs made of 0x00, 0xEE and 0xFF give area 1.
    const Case cases[] = {
        {"r-ff-w-ff", 0xFF, 0xFF, 1}, {"r-10-w-00", 0x10, 0x00, 2}, {"r-00-w-01", 0x00, 0x01, 2},
        {"r-00-w-00", 0x00, 0x00, 1}, {"r-ff-w-11", 0xFF, 0x11, 2}, {"r-ee-w-00", 0xEE, 0x00, 1},
    };
    for (const Case &t : cases) {
        SCOPED_TRACE(t.name);
        uint32_t id = 0;
        ASSERT_EQ(0u, table_.DrvFileCreateViaNameEx(slot_, 0, t.name, 8, t.read, t.write, &id));
        EXPECT_EQ(t.area, id >> 31 ? 2u : 1u);
        uint8_t attr[176];
        // The record is filled with 0xCC first, so the 128 zero bytes expected at its end prove
        // that the call wrote them and did not merely leave them.
        memset(attr, 0xCC, sizeof(attr));
        ASSERT_EQ(0u, table_.DrvFileGetAttrEx(slot_, 0, id, attr));
        EXPECT_EQ(0, memcmp(attr, t.name, strlen(t.name) + 1));
        EXPECT_EQ(8u, Le32(Bytes(attr, attr + 176), 36));
        // The rights reported are those of the area, not those asked for: a file created with read
        // 0x10 and write 0x00 lies in area 2 and reports 0x11 for both. The size is the word at
        // 36, the rights are the words at 40 and 44.
        uint32_t rights = t.area == 2 ? 0x11 : 0xFF;
        EXPECT_EQ(rights, Le32(Bytes(attr, attr + 176), 40));
        EXPECT_EQ(rights, Le32(Bytes(attr, attr + 176), 44));
        EXPECT_EQ(Bytes(128, 0), Bytes(attr + 48, attr + 176));
        uint32_t found = 0;
        ASSERT_EQ(0u, table_.DrvFileFindEx(slot_, 0, t.name, &found));
        EXPECT_EQ(id, found);
    }

    uint32_t found = 0;
    ASSERT_EQ(0u, table_.DrvFileFindEx(slot_, 255, "omega", &found));
    EXPECT_EQ(c, found);
    EXPECT_EQ(KV_ERR_T1_NOT_FOUND, table_.DrvFileFindEx(slot_, 0, "gamma", &found));

    char name[8];
    uint32_t len = sizeof(name);
    ASSERT_EQ(0u, table_.DrvFileGetName(slot_, 0, b, name, &len));
    EXPECT_EQ(std::string("beta"), std::string(name, len));
    // Room for 2 is too little for "beta"; the call fails and sets the length to the 4 bytes
    // needed. The terminator is not counted, which is why the check above builds its string from
    // the length.
    len = 2;
    EXPECT_EQ(KV_ERR_BUFFER_TOO_SMALL, table_.DrvFileGetName(slot_, 0, b, name, &len));
    EXPECT_EQ(4u, len);
    EXPECT_EQ(KV_ERR_SLOT_PARAM, table_.DrvFileGetName(slot_, 0, b, name, nullptr));

    char names[256];
    len = sizeof(names);
    ASSERT_EQ(0u, table_.DrvFileEnumName(slot_, 0, names, &len));
    std::string all(names, len);
    // Each name in the list ends with a zero byte. The string lengths are given outright, 5 + 1 +
    // 4 + 1 = 11, because a literal taken without a length would stop at the first zero. Position
    // 0 also fixes the order of creation.
    EXPECT_EQ(0u, all.find(std::string("alpha\0beta\0", 11)));
    EXPECT_NE(std::string::npos, all.find(std::string("r-10-w-00\0", 10)));
    EXPECT_EQ('\0', all.back());

    // A 33-byte name is refused before any command.
    ClearSent();
    const std::string longName(33, 'n');
    EXPECT_EQ(KV_ERR_SLOT_PARAM, table_.DrvFileCreateViaName(slot_, longName.c_str(), 4, 1, nullptr));
    // Area 3 and a null name are refused in the same way. The empty command list checked below
    // covers all three calls, since it was cleared just before them.
    EXPECT_EQ(KV_ERR_SLOT_PARAM, table_.DrvFileCreateViaName(slot_, "ok", 4, 3, nullptr));
    EXPECT_EQ(KV_ERR_SLOT_PARAM, table_.DrvFileCreateViaName(slot_, nullptr, 4, 1, nullptr));
    EXPECT_TRUE(Sent().empty());
    ExpectImageEqualsCard();

    // A volume that already holds a name in both areas (made before the rule
    // above) gives the area-1 file.
    Bytes &area2 = Area2();
    const std::string omega = "omega";
    // The name is changed directly in the card's bytes, past the driver. "omega" and "alpha" are
    // both 5 letters long, so nothing else in the area moves.
    auto at = std::search(area2.begin(), area2.end(), omega.begin(), omega.end());
    ASSERT_NE(area2.end(), at);
    memcpy(&*at, "alpha", 5);
    // The marks of what is loaded are cleared so that the driver reads the area from the card
    // again; with them set it could answer from its copy, which still says "omega".
    memset(Cache()->au1Loaded, 0, sizeof(Cache()->au1Loaded));
    ASSERT_EQ(0u, table_.DrvFileFindEx(slot_, 255, "alpha", &found));
    EXPECT_EQ(0xAA00u, found);
}

// Before the user PIN is verified the private area's names cannot be read:
// no name can be shown free then, since a private file may have it.
TEST_F(Type1FilesTest, NamesOfAnUnreadablePrivateAreaAreNotFree)
{
    Open();
    Login();
    ASSERT_EQ(0u, table_.DrvFileCreateViaName(slot_, "private", 8, 2, nullptr));
    // The power loss ends the card's login state. The loaded marks and the remembered selection go
    // too, so that the driver has to ask the card again and meets its refusal.
    card_.PowerLoss();
    memset(Cache()->au1Loaded, 0, sizeof(Cache()->au1Loaded));
    FatVolForgetSelection(ctx_);
    // "public" is on no area at all, yet it gets the same answer as "private". The low half of the
    // code, 6982, is the ISO 7816 status for a security condition not met. After the login below
    // the two names part: one is taken, one is free.
    for (const char *name : {"private", "public"})
        EXPECT_EQ(0xE0616982u, table_.DrvFileCreateViaName(slot_, name, 8, 1, nullptr)) << name;
    Login();
    EXPECT_EQ(0xE060310Cu, table_.DrvFileCreateViaName(slot_, "private", 8, 1, nullptr));
    EXPECT_EQ(0u, table_.DrvFileCreateViaName(slot_, "public", 8, 1, nullptr));
    ExpectImageEqualsCard();
}

TEST_F(Type1FilesTest, EnumNameRefusesAnUnnamedApplicationFile)
{
    Open();
    // A file created by id has no name. One such application file makes the whole name listing
    // fail; it is not skipped.
    BlkFileCreateTag rec = {1, 4, 0x0300, 0};
    ASSERT_EQ(0u, table_.DrvFileCreate(slot_, &rec, nullptr));
    char names[64];
    uint32_t len = sizeof(names);
    EXPECT_EQ(KV_ERR_T1_CHAIN, table_.DrvFileEnumName(slot_, 0, names, &len));
}

TEST_F(Type1FilesTest, TokenRecordFileOnlyForItsEdition)
{
    Open();
    uint8_t rec[56];
    EXPECT_EQ(KV_ERR_T1_BAD_APP, table_.DrvFileRead(slot_, 0, 0xF001, rec, 0, 56));
    uint32_t found = 0;
    EXPECT_EQ(KV_ERR_SLOT_PARAM, table_.DrvFileFind(slot_, 0xF001, &found));

    // With this customer code and attribute word the id refused above is accepted by find, read
    // and write. The two refusals differ in their code: the read says bad application, the find
    // says bad parameter.
    ctx_->u4CustomerCode = kCustomerPlnk;
    ctx_->u2Attr0201 = 1;
    ASSERT_EQ(0u, table_.DrvFileFind(slot_, 0xF001, &found));
    EXPECT_EQ(0xF001u, found);
    ASSERT_EQ(0u, table_.DrvFileRead(slot_, 0, 0xF001, rec, 0, 56));
    EXPECT_EQ(CardFiles()[VolKey(1, 0xF001)].data, Bytes(rec, rec + 56));
    Type1CacheMarkValid(ctx_, KV_T1_VALID_TOKEN_RECORD, true);
    // Flipping a bit makes the byte differ from the card's, so the last check shows that the write
    // arrived. The valid flag is set by hand just before, so that its being clear afterwards is
    // the work of the write.
    rec[0] ^= 1;
    ASSERT_EQ(0u, table_.DrvFileWrite(slot_, 0, 0xF001, rec, 0, 1));
    EXPECT_FALSE(Type1CacheValid(ctx_, KV_T1_VALID_TOKEN_RECORD)) << "the next reader loads the record again";
    EXPECT_EQ(rec[0], CardFiles()[VolKey(1, 0xF001)].data[0]);
}

TEST_F(Type1FilesTest, BadInputAnswersBeforeAnyCommand)
{
    Open();
    Login();
    BlkFileCreateTag rec = {1, 4, 0x0400, 0};
    ASSERT_EQ(0u, table_.DrvFileCreate(slot_, &rec, nullptr));
    Bytes before = Primary();
    uint8_t buf[176];
    uint32_t u = 0, len = sizeof(buf);
    const KvResult kApp = KV_ERR_T1_BAD_APP, kParam = KV_ERR_SLOT_PARAM;
    // Each file id fails the id check; each operation answers its own code.
    const uint32_t badIds[] = {0x0000, 0x2200, 0x5100, 0xF000, 0xF001, 0xF003, 0x00010400, 0x40000400};
    // The last two ids end in 0x0400, the file that exists. A check that dropped the bits between
    // 16 and 30 would find it and wrongly succeed.
    for (uint32_t id : badIds) {
        SCOPED_TRACE(testing::Message() << std::hex << id);
        ClearSent();
        EXPECT_EQ(kApp, table_.DrvFileGetAttr(slot_, id, buf));
        EXPECT_EQ(kApp, table_.DrvFileGetAttrEx(slot_, 0, id, buf));
        EXPECT_EQ(kApp, table_.DrvFileRead(slot_, 0, id, buf, 0, 1));
        EXPECT_EQ(kApp, table_.DrvFileWrite(slot_, 0, id, buf, 0, 1));
        EXPECT_EQ(kApp, table_.DrvFileDelete(slot_, 0, id));
        EXPECT_EQ(kApp, table_.DrvFileGetName(slot_, 0, id, (char *)buf, &len));
        // Create and find take a 16-bit id. A wider one such as 0x00010400 would be cut to 0x0400,
        // a good id, so it is left out here.
        if (id <= 0xFFFF) {
            BlkFileCreateTag create = {1, 4, (uint16_t)id, 0};
            EXPECT_EQ(kParam, table_.DrvFileCreate(slot_, &create, &u));
            EXPECT_EQ(kParam, table_.DrvFileFind(slot_, (uint16_t)id, &u));
        }
        EXPECT_TRUE(Sent().empty());
    }
    // Application ids other than 0 and 255.
    for (uint32_t app : {1u, 254u, 256u}) {
        SCOPED_TRACE(app);
        ClearSent();
        // The file id is good in this loop, so the application id alone is at fault. 256 is in the
        // list because its low byte is 0, which a check of one byte would accept.
        EXPECT_EQ(kApp, table_.DrvFileRead(slot_, app, 0x0400, buf, 0, 1));
        EXPECT_EQ(kApp, table_.DrvFileWrite(slot_, app, 0x0400, buf, 0, 1));
        EXPECT_EQ(kApp, table_.DrvFileDelete(slot_, app, 0x0400));
        EXPECT_EQ(kApp, table_.DrvFileGetAttrEx(slot_, app, 0x0400, buf));
        EXPECT_EQ(kApp, table_.DrvFileGetName(slot_, app, 0x0400, (char *)buf, &len));
        EXPECT_EQ(kApp, table_.DrvFileFindEx(slot_, app, "x", &u));
        EXPECT_EQ(kApp, table_.DrvFileCreateViaNameEx(slot_, app, "x", 4, 0, 0, &u));
        EXPECT_EQ(kApp, table_.DrvFileEnumName(slot_, app, (char *)buf, &len));
        EXPECT_TRUE(Sent().empty());
    }
    ClearSent();
    BlkFileCreateTag area3 = {3, 4, 0x0401, 0};
    EXPECT_EQ(kParam, table_.DrvFileCreate(slot_, &area3, &u));
    EXPECT_EQ(kParam, table_.DrvFileCreate(slot_, nullptr, &u));
    EXPECT_EQ(kParam, table_.DrvFileEnum(slot_, 0, &u, &len));
    EXPECT_EQ(kParam, table_.DrvFileEnum(slot_, 3, &u, &len));
    EXPECT_EQ(kParam, table_.DrvFileFind(slot_, 0x0400, nullptr));
    EXPECT_TRUE(Sent().empty());
    EXPECT_EQ(before, Primary());
}

TEST_F(Type1FilesTest, WithoutAVolumeEveryOperationSaysSo)
{
    // The open succeeds even though the volume cannot be mounted; the failure shows up in the file
    // operations, each with the same code.
    ASSERT_EQ("ok", card_.Control("fixture", {{"name", "bad-magic"}}));
    ASSERT_EQ(0u, ZuzEvaroOpen(slot_));
    uint32_t u = 0;
    uint8_t buf[4];
    EXPECT_EQ(KV_ERR_T1_NOT_MOUNTED, table_.DrvFileRead(slot_, 0, 0x0101, buf, 0, 1));
    EXPECT_EQ(KV_ERR_T1_NOT_MOUNTED, table_.DrvFileFind(slot_, 0x0101, &u));
    EXPECT_EQ(KV_ERR_T1_NOT_MOUNTED, table_.DrvSelectFile(slot_, 0x1000));
}

TEST_F(Type1FilesTest, SelectFileGoesThroughTheSelectionCache)
{
    Open();
    ClearSent();
    // The second select of the same file sends nothing: one SELECT is counted for the two calls,
    // and the cache holds the selected id.
    ASSERT_EQ(0u, table_.DrvSelectFile(slot_, 0x1000));
    ASSERT_EQ(0u, table_.DrvSelectFile(slot_, 0x1000));
    EXPECT_EQ(1u, Selects());
    EXPECT_EQ(0x1000u, Cache()->u2SelectedEf);
}

} // namespace
