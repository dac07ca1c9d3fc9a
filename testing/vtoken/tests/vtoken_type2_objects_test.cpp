// Type-2 card: applications, files, containers, certificates and key-object
// stores — their answers, access rules and not-found status words.
#include "type2_host.h"

#include <gtest/gtest.h>

namespace vt {
namespace {

// Builds the body of a file-creation command: the name zero-padded to the fixed field width, then
// size, read right and write right as 32-bit words. With the default field that is 32 + 12 = 44
// bytes, and with a 64-byte field 76. A name longer than the field would be cut by the resize.
Bytes CreateFileData(const std::string &name, uint32_t size, uint32_t read, uint32_t write, size_t field = 32)
{
    Bytes d = Text(name);
    d.resize(field, 0);
    return Cat(Cat(Cat(d, U32(size)), U32(read)), U32(write));
}

// The offset is split: its low 16 bits travel in the data and the next 8 in P2, so 0x12345 is sent
// as 0x2345 with P2 = 1. Offset bits above 24 are dropped by the cast. The read length stands
// before the name length here, unlike in WriteFile.
Bytes ReadFile(uint16_t app, const std::string &name, uint32_t offset, uint16_t length)
{
    Bytes d = Cat(
        Cat(Cat(U16(app), U16(offset & 0xFFFF)), Cat(U16(length), U16(static_cast<uint32_t>(name.size())))),
        Text(name));
    return Ext(0x80, 0x38, 0, static_cast<uint8_t>(offset >> 16), d);
}

// Splits the offset as ReadFile does, but the data length follows the name and directly precedes
// the data, so the two request layouts are not interchangeable.
Bytes WriteFile(uint16_t app, const std::string &name, uint32_t offset, const Bytes &data)
{
    Bytes d =
        Cat(Cat(Cat(U16(app), U16(offset & 0xFFFF)), U16(static_cast<uint32_t>(name.size()))), Text(name));
    d = Cat(Cat(d, U16(static_cast<uint32_t>(data.size()))), data);
    return Ext(0x80, 0x3A, 0, static_cast<uint8_t>(offset >> 16), d);
}

TEST(Type2Objects, ApplicationsAreCreatedListedOpenedAndDeleted)
{
    Type2Bench b;
    EXPECT_EQ(b.P({0x80, 0x22, 0x00, 0x00, 0x00, 0x00, 0x00}).sw, 0x6A88) << "no application";
    uint16_t first = b.NewApp("FIRST");
    // The creation data carries eight bytes beyond the description, and the card must accept them.
    // The retry count of 20 is deliberately too high, for the cap checked below.
    Bytes withExtra = Cat(Type2Bench::Description("SECOND", "so", "user", 20), Cat(U32(7), U32(8)));
    EXPECT_EQ(b.S(Tlv(0xE4, withExtra)).sw, 0x9000);
    // Each listed name ends with a zero byte, and one further zero closes the list.
    EXPECT_EQ(b.P({0x80, 0x22, 0x00, 0x00, 0x00, 0x00, 0x00}).data,
              Cat(Text("FIRST"), Cat({0}, Cat(Text("SECOND"), {0, 0}))));
    CardReply open = b.P(Ext(0x26, Text("SECOND")));
    EXPECT_EQ(open.data, (Bytes{0x00, 0x00, 0x00, 0xFF, 0x01, 0x02, 0x00, 0x03, 0x00, 0x02}))
        << "file-creation rights, A, B, C, id";
    // The id is written as a literal 2 because SECOND was created by a raw command, not through
    // NewApp, which returns the id.
    EXPECT_EQ(b.P(Ext(0x80, 0x14, 0, 1, U16(2))).data, (Bytes{15, 15, 1})) << "retries capped at 15";
    EXPECT_EQ(b.S(Ext(0x20, Type2Bench::Description("FIRST", "a", "b"))).sw, 0x6A89);
    EXPECT_EQ(b.P(Ext(0x24, Text("NONE"))).sw, 0x6A8B);
    EXPECT_EQ(b.P(Ext(0x24, Text("FIRST"))).sw, 0x9000);
    // After deletion, lookup by name and lookup by id must both fail. Opening a missing
    // application answers 0x6A88, while deleting one answers 0x6A8B.
    EXPECT_EQ(b.P(Ext(0x26, Text("FIRST"))).sw, 0x6A88);
    EXPECT_EQ(b.P(Ext(0x80, 0x14, 0, 1, U16(first))).sw, 0x6A88);
    // The setting takes effect when an application is created, so SECOND keeps its short answer
    // and only THIRD gets the long form.
    ASSERT_EQ(b.card.Control("set", {{"long_names", "1"}}), "ok");
    EXPECT_EQ(b.P(Ext(0x26, Text("SECOND"))).data.size(), 10u) << "created before long names were on";
    uint16_t third = b.NewApp("THIRD");
    EXPECT_EQ(b.P(Ext(0x26, Text("THIRD"))).data, (Bytes{0x00, 0x00, 0x00, 0xFF, 0x01, 0x02, 0x00, 0x03, 0x00,
                                                         static_cast<uint8_t>(third), 0x00, 0x01}))
        << "long-file-name applications answer 12 bytes";
    // The setting is switched off before the file is created, so success with a 64-byte name field
    // shows that the form is stored with the application and not read from the current setting.
    ASSERT_EQ(b.card.Control("set", {{"long_names", "0"}}), "ok");
    Bytes longCreate = Cat(Cat(Text("F"), Bytes(63, 0)), Cat(U32(16), Cat(U32(0xFF), U32(0xFF))));
    EXPECT_EQ(b.P(Ext(0x80, 0x30, 0, static_cast<uint8_t>(third), longCreate)).sw, 0x9000)
        << "the application keeps its 64-byte name field";
}

TEST(Type2Objects, FilesFollowTheirRightsAndBounds)
{
    Type2Bench b;
    uint16_t app = b.NewApp("APP", "admin123", "user1234", 6, 0x10);
    // The size 0x12400 exceeds 16 bits, so offsets near the end of the file can only be reached
    // through P2. Right 0x11 admits either PIN, 0x10 the user PIN alone.
    Bytes create =
        Ext(0x80, 0x30, 0, static_cast<uint8_t>(app), CreateFileData("secret", 0x12400, 0x11, 0x10));
    EXPECT_EQ(b.P(create).sw, 0x6982) << "creation right is the user PIN";
    EXPECT_EQ(b.Verify(app, 1, "user1234"), 0x9000);
    EXPECT_EQ(b.P(create).sw, 0x9000);
    EXPECT_EQ(b.P(create).sw, 0x6A89);
    EXPECT_EQ(b.P(Ext(0x80, 0x36, 0, static_cast<uint8_t>(app), Text("secret"))).data,
              Cat(Cat(U32(0x12400), U32(0x11)), U32(0x10)));
    EXPECT_EQ(b.P(WriteFile(app, "secret", 0x12345, Text("hello"))).sw, 0x9000)
        << "offset above 16 bits in P2";
    EXPECT_EQ(b.P(ReadFile(app, "secret", 0x12345, 5)).data, Text("hello"));
    // Only 0x12400 - 0x123FE = 2 of the 5 requested bytes exist, and the read returns those
    // instead of failing.
    EXPECT_EQ(b.P(ReadFile(app, "secret", 0x123FE, 5)).data, Bytes(2, 0)) << "a read stops at the end";
    // From 0x12340 to the end are 0xC0 = 192 bytes: 5 zeros, the 5 written at 0x12345, and 182
    // zeros. Unwritten parts of a file read as zero.
    EXPECT_EQ(b.P(ReadFile(app, "secret", 0x12340, 0)).data,
              Cat(Cat(Bytes(5, 0), Text("hello")), Bytes(182, 0)))
        << "length 0 reads to the end of the file";
    EXPECT_EQ(b.P(ReadFile(app, "secret", 0, 0)).data.size(), 4094u) << "as far as one answer holds";
    EXPECT_EQ(b.P(ReadFile(app, "secret", 0x12401, 1)).sw, 0x6B00);
    // Three bytes from 0x123FE would end at 0x12401, one past the end. Unlike a read, a write is
    // refused and not shortened.
    EXPECT_EQ(b.P(WriteFile(app, "secret", 0x123FE, Text("abc"))).sw, 0x6B00);
    EXPECT_EQ(b.P(ReadFile(app, "secret", 0, 2049)).sw, 0x6700) << "above the one-exchange limit";

    // Drops the login gained above, so the following checks start without any PIN verified.
    b.P(Ext(0x1C, U16(app)));
    EXPECT_EQ(b.P(ReadFile(app, "secret", 0x12345, 5)).sw, 0x6982) << "read right 0x11 before login";
    EXPECT_EQ(b.Verify(app, 0, "admin123"), 0x9000);
    EXPECT_EQ(b.P(ReadFile(app, "secret", 0x12345, 5)).data, Text("hello")) << "the SO may read";
    EXPECT_EQ(b.P(WriteFile(app, "secret", 0, Text("x"))).sw, 0x6982) << "write right 0x10 is the user's";
    // Only the SO has logged in since the logout, and that is not enough to delete the file; the
    // same command passes once the user PIN is verified.
    EXPECT_EQ(b.P(Ext(0x80, 0x32, 0, static_cast<uint8_t>(app), Text("secret"))).sw, 0x6982);
    EXPECT_EQ(b.Verify(app, 1, "user1234"), 0x9000);
    EXPECT_EQ(b.P(Ext(0x80, 0x32, 0, static_cast<uint8_t>(app), Text("secret"))).sw, 0x9000);
    EXPECT_EQ(b.P({0x80, 0x34, 0x00, static_cast<uint8_t>(app), 0x00, 0x00, 0x00}).sw, 0x6A94);
}

TEST(Type2Objects, FileNameFieldFollowsTheApplicationsForm)
{
    Type2Bench b;
    b.card.settings.longNames = true;
    uint16_t app = b.NewApp();
    // The application was created with long names on, so the 44-byte body with a 32-byte name
    // field has the wrong length; the 76-byte body that follows is accepted.
    EXPECT_EQ(b.P(Ext(0x80, 0x30, 0, static_cast<uint8_t>(app), CreateFileData("a", 8, 0xFF, 0xFF))).sw,
              0x6700);
    EXPECT_EQ(b.P(Ext(0x80, 0x30, 0, static_cast<uint8_t>(app), CreateFileData("a", 8, 0xFF, 0xFF, 64))).sw,
              0x9000);
    EXPECT_EQ(b.P({0x80, 0x34, 0x00, static_cast<uint8_t>(app), 0x00, 0x00, 0x00}).data, (Bytes{'a', 0, 0}));
}

TEST(Type2Objects, NotFoundAndAccessRulesAsOneTable)
{
    Type2Bench b;
    uint16_t app = b.NewApp();
    // No PIN is ever verified for this application. It serves the empty-list cases and also the
    // missing-login case, since the login to the other application does not carry over.
    uint16_t empty = b.NewApp("EMPTY");
    b.Verify(app, 1, "user1234");
    uint16_t cnt = b.NewContainer(app, "C1");
    // Each row is a command that must be refused, with its expected status word. Ids 99 and 9 are
    // chosen because no application or container here has them.
    struct Case {
        const char *name;
        Bytes apdu;
        uint16_t sw;
    } cases[] = {
        {"open container of no application", Ext(0x42, Cat(U16(99), Text("C1"))), 0x6A88},
        {"open unknown container", Ext(0x42, Cat(U16(app), Text("C9"))), 0x6A88},
        {"containers of an application without any", Ext(0x46, U16(empty)), 0x6A94},
        {"files of an application without any",
         {0x80, 0x34, 0x00, static_cast<uint8_t>(empty), 0, 0, 0},
         0x6A94},
        {"container exists", Ext(0x40, Cat(U16(app), Text("C1"))), 0x6E02},
        {"container name of 65 bytes", Ext(0x40, Cat(U16(app), Bytes(65, 'n'))), 0x6700},
        {"container without login", Ext(0x40, Cat(U16(empty), Text("C2"))), 0x6982},
        {"read of an absent key object", Tlv(0xE7, Cat(Cat(U16(app), U16(cnt)), Cat({1}, U32(10)))), 0x6A93},
        {"delete of an absent key object", Tlv(0xE9, Cat(Cat(U16(app), U16(cnt)), {2, 0})), 0x6A93},
        {"key object kind 7", Tlv(0xE9, Cat(Cat(U16(app), U16(cnt)), {7, 0})), 0x6A86},
        {"delete of an unknown application", Ext(0x24, Text("NOPE")), 0x6A8B},
        {"duplicate application name", Ext(0x20, Type2Bench::Description("EMPTY", "a", "b")), 0x6A89},
        {"certificate not there", Ext(0x80, 0x4E, 1, 0, Cat(U16(app), U16(cnt))), 0x6A88},
        {"file of an unknown application", Ext(0x80, 0x36, 0, 99, Text("f")), 0x6A88},
        {"unknown file", Ext(0x80, 0x36, 0, static_cast<uint8_t>(app), Text("f")), 0x6A82},
        {"public key of an empty container", Ext(0x80, 0x88, 1, 0, Cat(U16(app), U16(cnt))), 0x6A88},
        {"signature without a key", Ext(0x80, 0x74, 2, 0, Cat(Cat(U16(app), U16(cnt)), Bytes(32))), 0x6A88},
        {"signature in an unknown container", Ext(0x80, 0x74, 2, 0, Cat(Cat(U16(app), U16(9)), Bytes(32))),
         0x6A88},
    };
    for (const auto &c : cases) {
        // A refused command must leave the saved state byte for byte the same. This also keeps the
        // rows independent of each other, so one can be added or moved without affecting the rest.
        Bytes before = b.card.SaveState();
        EXPECT_EQ(b.S(c.apdu).sw, c.sw) << c.name;
        EXPECT_EQ(b.card.SaveState(), before) << c.name;
    }
}

TEST(Type2Objects, ContainersCertificatesAndKeyObjectStores)
{
    Type2Bench b;
    uint16_t app = b.NewApp();
    b.Verify(app, 1, "user1234");
    uint16_t c1 = b.NewContainer(app, "first");
    // 64 characters is the longest name accepted; the table test above shows 65 bytes being
    // refused with 0x6700.
    uint16_t c2 = b.NewContainer(app, std::string(64, 'L'));
    EXPECT_EQ(c1, 1);
    EXPECT_EQ(c2, 2);
    EXPECT_EQ(b.P(Ext(0x46, U16(app))).data, Cat(Text("first"), Cat({0}, Cat(Bytes(64, 'L'), {0, 0}))));
    Bytes cert = Text("certificate bytes");
    // The certificate half is chosen by a data byte when writing (1 for signing) but by P1 when
    // reading. The 32-bit length, 17 here, is part of both the request and the answer.
    EXPECT_EQ(b.P(Ext(0x4C, Cat(Cat(U16(app), U16(c1)), Cat({1}, Cat(U32(17), cert))))).sw, 0x9000);
    EXPECT_EQ(b.P(Ext(0x80, 0x4E, 1, 0, Cat(U16(app), U16(c1)))).data, Cat(U32(17), cert));
    EXPECT_EQ(b.P(Ext(0x80, 0x4E, 0, 0, Cat(U16(app), U16(c1)))).sw, 0x6A88) << "the exchange half has none";
    CardReply info = b.P(Ext(0x4A, Cat(U16(app), Text("first"))));
    ASSERT_EQ(info.data.size(), 19u);
    EXPECT_EQ(info.data[9], 1) << "signing certificate present";
    EXPECT_EQ(info.data[10], 0);

    Bytes ids = Cat(U16(app), U16(c1));
    // Creates store 4 with a size of 100, read word 0xFF (no login needed) and write word 0x10
    // (user PIN).
    EXPECT_EQ(b.P(Tlv(0xE5, Cat(ids, Cat({4}, Cat(Cat(U32(100), U32(0xFF)), Cat(U32(0x10), U32(0xFF))))))).sw,
              0x9000);
    EXPECT_EQ(b.P(Tlv(0xE8, Cat(ids, Cat({4}, Cat(U32(5), Text("obj-4")))))).sw, 0x9000);
    EXPECT_EQ(b.P(Tlv(0xE8, Cat(ids, Cat({4}, Cat(U32(101), Bytes(101)))))).sw, 0x6700)
        << "above the store's size";
    // The answer holds seven 32-bit sizes indexed by store number from 0 to 6, so store 4 is the
    // fifth word. Stores not created report 0.
    CardReply lengths = b.P(Tlv(0xE6, ids));
    EXPECT_EQ(lengths.data,
              Cat(Cat(Cat(U32(0), U32(0)), Cat(U32(0), U32(0))), Cat(U32(100), Cat(U32(0), U32(0)))))
        << "the sizes of the stores";
    // The leading word is the size of the store, 100, and not the number of bytes returned, 5.
    EXPECT_EQ(b.P(Tlv(0xE7, Cat(ids, Cat({4}, U32(5))))).data, Cat(U32(100), Text("obj-4")));
    // Both 0 and a length above the store's size are taken as the full 100 bytes: 5 of content and
    // 95 zeros.
    for (uint32_t all : {0u, 101u})
        EXPECT_EQ(b.P(Tlv(0xE7, Cat(ids, Cat({4}, U32(all))))).data,
                  Cat(Cat(U32(100), Text("obj-4")), Bytes(95)))
            << "length " << all << " reads the whole store, zero after the content";
    b.P(Ext(0x1C, U16(app)));
    EXPECT_EQ(b.P(Tlv(0xE8, Cat(ids, Cat({4}, Cat(U32(1), Text("x")))))).sw, 0x6982) << "write word 0x10";
    EXPECT_EQ(b.P(Tlv(0xE5, Cat(ids, Cat({5}, Cat(Cat(U32(10), U32(0xFF)), Cat(U32(0x10), U32(0xFF))))))).sw,
              0x6982)
        << "a store with a protected write word needs the user PIN";
    EXPECT_EQ(b.P(Tlv(0xE7, Cat(ids, Cat({4}, U32(5))))).data, Cat(U32(100), Text("obj-4")))
        << "read word 0xFF";

    b.Verify(app, 1, "user1234");
    EXPECT_EQ(b.P(Ext(0x48, Cat(U16(app), Text("first")))).sw, 0x9000);
    EXPECT_EQ(b.P(Ext(0x42, Cat(U16(app), Text("first")))).sw, 0x6A88);
    // Container 1 has been deleted and 2 still exists; the next id is 3, so an old id can't come
    // to mean a different container.
    EXPECT_EQ(b.NewContainer(app, "third"), 3) << "ids are not reused";
}

TEST(Type2Objects, StateSurvivesSaveAndLoadWithoutTheVolatilePart)
{
    Type2Bench b;
    uint16_t app = b.NewApp();
    b.Verify(app, 1, "user1234");
    uint16_t cnt = b.NewContainer(app, "keys");
    ASSERT_EQ(b.P(Ext(0x80, 0x30, 0, static_cast<uint8_t>(app), CreateFileData("f", 4, 0xFF, 0xFF))).sw,
              0x9000);
    ASSERT_EQ(b.P(WriteFile(app, "f", 0, Text("data"))).sw, 0x9000);
    ASSERT_EQ(b.P(Ext(0x70, Cat(Cat(U16(app), U16(cnt)), U32(256)))).sw, 0x9000);
    // A wrong SO PIN is entered before saving so that the state holds a used-up try: 5 of 6
    // remain, as the status word's last digit shows.
    EXPECT_EQ(b.Verify(app, 0, "wrong"), 0x63C5);
    Bytes state = b.card.SaveState();

    Type2Card loaded;
    ASSERT_TRUE(loaded.LoadState(state));
    // Saving the loaded card must reproduce the same bytes, which would expose any saved field
    // that loading drops or alters.
    EXPECT_EQ(loaded.SaveState(), state);
    EXPECT_FALSE(loaded.FindApp(app)->userOk);
    // A bench is needed to send commands to the restored card, showing that file content, retry
    // counters and the generated key all work after loading.
    Type2Bench again;
    ASSERT_TRUE(again.card.LoadState(state));
    EXPECT_EQ(again.P(ReadFile(app, "f", 0, 4)).data, Text("data"));
    EXPECT_EQ(again.P(Ext(0x80, 0x14, 0, 0, U16(app))).data, (Bytes{6, 5, 1}));
    CardReply pub = again.S(Ext(0x80, 0x88, 0, 0, Cat(U16(app), U16(cnt))));
    EXPECT_EQ(pub.data.size(), 68u);

    // Truncated states must be rejected: empty, cut after 3 bytes, cut in half, and short by a
    // single byte. Each attempt uses a fresh card so that an earlier failure can't influence it.
    for (size_t cut : {size_t(0), size_t(3), state.size() / 2, state.size() - 1}) {
        Type2Card damaged;
        EXPECT_FALSE(damaged.LoadState(Bytes(state.begin(), state.begin() + static_cast<long>(cut)))) << cut;
    }
}

} // namespace
} // namespace vt
