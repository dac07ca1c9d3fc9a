// The driver's application and container operations end to end against the
// virtual token's type-2 card over HID type-2.
#include "drivers/type2/type2_ops.h"
#include "kv_build_settings.h"
#include "slot/kvslotapi.h"
#include "type2_host.h"
#include "type2_vtoken_driver.h"
#include "vtoken_fixture.h"

#include <fstream>
#include <set>
#include <unistd.h>

namespace {

using vt::Bytes;

// Fixture for the driver's application and container calls. SetUp fills the bench before StartCard
// takes it over, so a test starts from the two applications and two containers made here and can
// compare whole sets of names. Names and Apps turn a list answer into a set, which keeps the tests
// independent of the order in which the card lists things.
class AppCntVtokenTest : public Type2DriverVtokenTest {
protected:
    void SetUp() override
    {
        // Names vt::VtokenTest directly, so a SetUp of the class in between would not run; this
        // fixture builds and starts its own card below.
        vt::VtokenTest::SetUp();
        // A fatal assertion in the called SetUp only leaves that function, so the failure has to
        // be asked for here before going on.
        if (HasFatalFailure())
            return;
        // The card has its default application with two containers and a second application.
        vt::Type2Bench bench;
        uint16_t app = bench.NewApp("DEFAULT", "admin123", "user1234", 3);
        // The login with PIN kind 1 comes before the containers are made, as it does before
        // DrvCntCreate makes a new one in the tests below.
        EXPECT_EQ(0x9000, bench.Verify(app, 1, "user1234"));
        bench.NewContainer(app, "first");
        bench.NewContainer(app, "second");
        bench.NewApp("OTHER", "admin123", "user1234", 3);
        StartCard(bench, 0x74000000u);
    }
    // Walks names that each end in NUL, with an empty name closing the list. "DEFAULT\0OTHER\0\0"
    // is 15 bytes long: the offset goes 0, 8, 14 and stops at the NUL there. strlen is not bounded
    // by len, so every name must be terminated inside the buffer.
    std::set<std::string> Names(const char *list, uint32_t len)
    {
        std::set<std::string> out;
        for (uint32_t at = 0; at < len && list[at]; at += uint32_t(strlen(list + at)) + 1)
            out.insert(list + at);
        return out;
    }
    std::set<std::string> Apps()
    {
        char list[512];
        // The length goes in as the room in the buffer and comes back as the bytes used, which
        // Names takes as its bound.
        uint32_t len = sizeof(list);
        EXPECT_EQ(0u, ops_.DrvAppEnum(slot_, list, &len));
        return Names(list, len);
    }
};

TEST_F(AppCntVtokenTest, ApplicationsOpenInformationAndDelete)
{
    EXPECT_EQ((std::set<std::string>{"DEFAULT", "OTHER"}), Apps());
    uint32_t len = 3;
    char small[3];
    EXPECT_NE(0u, ops_.DrvAppEnum(slot_, small, &len)) << "a list longer than the buffer is refused";

    // 99 is none of the expected results, so a handle of 0 for DEFAULT must have been written by
    // the call and is not a leftover start value.
    uint32_t def = 99, other = 99, again = 99, id = 0;
    ASSERT_EQ(0u, ops_.DrvAppOpen(slot_, "DEFAULT", &def));
    EXPECT_EQ(0u, def) << "the profile's application has handle 0";
    ASSERT_EQ(0u, ops_.DrvAppOpen(slot_, "OTHER", &other));
    EXPECT_NE(def, other);
    EXPECT_EQ(0u, ops_.DrvAppOpen(slot_, "OTHER", &again));
    EXPECT_EQ(other, again) << "an open application keeps its handle";
    EXPECT_NE(0u, ops_.DrvAppOpen(slot_, "MISSING", &again));

    uint32_t defId = 0;
    EXPECT_EQ(0u, ops_.DrvAppGetId(slot_, def, &defId));
    EXPECT_EQ(0u, ops_.DrvAppGetId(slot_, other, &id));
    EXPECT_NE(defId, id);
    // 77 lies in the handle range but was never opened, while 256 is outside the range; the two
    // cases have separate codes.
    EXPECT_EQ(KV_T2_ERR_NOT_OPEN, ops_.DrvAppGetId(slot_, 77, &id));
    EXPECT_EQ(KV_T2_ERR_BAD_HANDLE, ops_.DrvAppGetId(slot_, 256, &id));

    BlkAppInfoTag info;
    // The 0xAA filling shows up any field the call leaves unwritten: a reserved word that was
    // skipped would not read as 0.
    memset(&info, 0xAA, sizeof(info));
    ASSERT_EQ(0u, ops_.DrvAppGetInfo(slot_, other, &info));
    EXPECT_EQ(0u, info.u4Reserved);
    EXPECT_EQ(49u, info.u4Size);
    EXPECT_STREQ("OTHER", info.szName);

    // Two opens need two closes; the handle is gone after the last.
    EXPECT_EQ(0u, ops_.DrvAppClose(slot_, other));
    EXPECT_EQ(0u, ops_.DrvAppGetId(slot_, other, &id));
    EXPECT_EQ(0u, ops_.DrvAppClose(slot_, other));
    EXPECT_EQ(KV_T2_ERR_NOT_OPEN, ops_.DrvAppGetId(slot_, other, &id));

    // Deleting an open application drops its handle; a failed delete changes nothing.
    ASSERT_EQ(0u, ops_.DrvAppOpen(slot_, "OTHER", &other));
    EXPECT_EQ(0u, ops_.DrvAppDelete(slot_, "OTHER"));
    EXPECT_EQ(KV_T2_ERR_NOT_OPEN, ops_.DrvAppGetId(slot_, other, &id));
    EXPECT_EQ((std::set<std::string>{"DEFAULT"}), Apps());
    // The name is gone now, so this delete fails. The two lines after it check that DEFAULT still
    // answers under its old handle with the id read at the start.
    EXPECT_NE(0u, ops_.DrvAppDelete(slot_, "OTHER"));
    EXPECT_EQ(0u, ops_.DrvAppGetId(slot_, def, &id));
    EXPECT_EQ(defId, id);
}

TEST_F(AppCntVtokenTest, ContainersListFindCreateAndInformation)
{
    uint32_t app = 99;
    ASSERT_EQ(0u, ops_.DrvAppOpen(slot_, "DEFAULT", &app));

    char names[256];
    uint32_t len = sizeof(names);
    ASSERT_EQ(0u, ops_.DrvCntListName(slot_, app, names, &len));
    EXPECT_EQ((std::set<std::string>{"first", "second"}), Names(names, len));

    uint32_t ids[4], count = 4;
    // The count goes in as the number of entries ids can take and comes back as the number of
    // containers.
    ASSERT_EQ(0u, ops_.DrvCntList(slot_, app, ids, &count));
    ASSERT_EQ(2u, count);
    // The mask clears the low seven bits, where the container's number sits, and leaves the base
    // that container handles share.
    EXPECT_EQ(KV_T2_CNT_HANDLE_BASE, ids[0] & 0xFF80u);
    count = 1;
    EXPECT_EQ(0xE060300Cu, ops_.DrvCntList(slot_, app, ids, &count)) << "more containers than the count";

    uint32_t found = 0;
    ASSERT_EQ(0u, ops_.DrvCntFind(slot_, app, "second", &found));
    EXPECT_TRUE(found == ids[0] || found == ids[1]);
    EXPECT_NE(0u, ops_.DrvCntFind(slot_, app, "absent", &found));

    // A known name creates nothing and sends nothing but the reads before
    // any change (the device information and the file list), for what
    // another program left half made.
    size_t before = Commands();
    uint32_t same = 0;
    EXPECT_EQ(0u, ops_.DrvCntCreate(slot_, app, "second", &same));
    EXPECT_EQ(found, same);
    EXPECT_EQ(before + 2, Commands());

    uint32_t fresh = 0, cardId = 0;
    // The PIN is passed with its length, 8, and without the closing NUL. Making a new container
    // needs this login; opening "second" by name above is done ahead of it.
    ASSERT_EQ(0u, ops_.DrvVerifyPin(slot_, app, 1, reinterpret_cast<const uint8_t *>("user1234"), 8));
    ASSERT_EQ(0u, ops_.DrvCntCreate(slot_, app, "third", &fresh));
    EXPECT_NE(found, fresh);
    EXPECT_EQ(0u, ops_.DrvCntGetId(slot_, app, fresh, &cardId));
    len = sizeof(names);
    ASSERT_EQ(0u, ops_.DrvCntListName(slot_, app, names, &len));
    EXPECT_EQ((std::set<std::string>{"first", "second", "third"}), Names(names, len));

    BlkCntInfoTag info;
    memset(&info, 0xAA, sizeof(info));
    ASSERT_EQ(0u, ops_.DrvCntGetInfo(slot_, app, fresh, &info));
    EXPECT_STREQ("third", info.szName);
    EXPECT_EQ(5u, info.u4NameLen);
    // A new container has no keys and no certificate yet. These fields must be written as zero
    // over the 0xAA filling.
    EXPECT_EQ(0u, info.u1Index);
    EXPECT_EQ(0u, info.blkSignKey.u4Flags);
    EXPECT_EQ(0u, info.blkExchangeKey.u4Flags);
    EXPECT_EQ(0u, info.blkSignKey.u4CertLen);

    // 0x8077 is formed like a container handle but carries number 0x77 = 119, which nothing here
    // uses. The next line turns it round: a good container handle under an application handle that
    // is not open.
    EXPECT_EQ(KV_T2_ERR_NOT_OPEN, ops_.DrvCntGetId(slot_, app, 0x8077u, &cardId));
    EXPECT_EQ(KV_T2_ERR_NOT_OPEN, ops_.DrvCntGetInfo(slot_, 77, fresh, &info));
}

// A creation of a container's parts (SlotCreation) that ends without its
// Done() takes back what it made and nothing else: not a container of its
// name the card already held (another program's, unknown here), which the
// create opens. Its journal goes either way.
TEST_F(AppCntVtokenTest, ACreationTakesBackOnlyWhatItMade)
{
    uint32_t app = 99;
    ASSERT_EQ(0u, ops_.DrvAppOpen(slot_, "DEFAULT", &app));
    ASSERT_EQ(0u, ops_.DrvVerifyPin(slot_, app, 1, reinterpret_cast<const uint8_t *>("user1234"), 8));
    const std::string card = "card id=" + std::to_string(device_) + " op=";
    // Made on the card behind this process's back.
    Ok(card + "container app=DEFAULT container=theirs");
    // Asks the card itself, past the driver and its caches. The output and error text are dropped,
    // so a command that fails for whatever reason counts as "not there".
    auto onCard = [&](const std::string &op) {
        std::vector<std::string> lines;
        std::string error;
        return control_->Command(card + op, &lines, &error);
    };
    // One byte over KV_T2_CERT_MAX makes the write fail after the container has been made, which
    // is the half-finished state the second row needs.
    const Bytes cert(200, 0x31), tooLong(KV_T2_CERT_MAX + 1, 0x31);
    struct Row {
        const char *what;
        const char *name;
        const Bytes *cert; // written into its signing half
        bool done;
        bool stays;
    };
    const Row rows[] = {
        {"its name the card holds", "theirs", nullptr, false, true},
        {"made, its certificate refused", "mine", &tooLong, false, false},
        {"made, ended without Done", "ended", &cert, false, false},
        {"made whole", "whole", &cert, true, true},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        // Starts as a failure value, so a row that skips Done() compares as not done.
        KvResult done = 1;
        {
            // Lives only in the inner block. Leaving the block without Done() is what takes things
            // back, so the checks have to stand after the closing brace.
            SlotCreation creation;
            uint32_t cnt = 0;
            const KvResult made = ops_.DrvCntCreate(slot_, app, row.name, &cnt);
            EXPECT_EQ(0u, made) << std::hex << made;
            // The result of the write is not looked at, because one row wants it refused; what
            // counts is what is left on the card.
            if (made == 0 && row.cert)
                ops_.DrvCntWriteCert(slot_, app, cnt, 2, row.cert->data(), uint32_t(row.cert->size()));
            if (row.done)
                done = creation.Done();
        }
        EXPECT_EQ(row.done, done == 0);
        EXPECT_EQ(row.stays, onCard("container-info app=DEFAULT container=" + std::string(row.name)));
        EXPECT_FALSE(onCard("file-info app=DEFAULT name=" KV_T2_JOURNAL));
        char names[256];
        uint32_t len = sizeof(names);
        // The driver's own list must agree with the card, so a container taken back may not linger
        // in the host's records.
        ASSERT_EQ(0u, ops_.DrvCntListName(slot_, app, names, &len));
        EXPECT_EQ(row.stays, Names(names, len).count(row.name) == 1);
    }
}

} // namespace

namespace {

TEST_F(AppCntVtokenTest, CreateOpensTheNewApplicationAndRefusesLongPins)
{
    uint32_t app = 99, def = 99;
    size_t before = Commands();
    // 17 bytes is one more than the longest PIN accepted. The unchanged command count shows that
    // the length is checked before anything goes to the card.
    EXPECT_EQ(KV_T2_ERR_ARG,
              ops_.DrvAppCreate(slot_, "NEW", "admin123", 8, 5, "0123456789abcdefX", 17, 5, 0xFF, &app))
        << "a PIN the card would cut is refused";
    EXPECT_EQ(before, Commands()) << "nothing was sent";
    // Opened first so that def holds a live handle, which the new application's handle must differ
    // from.
    ASSERT_EQ(0u, ops_.DrvAppOpen(slot_, "DEFAULT", &def));
    EXPECT_EQ(0xE0603109u,
              ops_.DrvAppCreate(slot_, "DEFAULT", "admin123", 8, 5, "user1234", 8, 5, 0xFF, &app));

    // At exactly 16 bytes the PIN is accepted. The returned handle is used below for the login and
    // the information without a DrvAppOpen.
    ASSERT_EQ(0u, ops_.DrvAppCreate(slot_, "NEW", "admin123", 8, 5, "0123456789abcdef", 16, 5, 0xFF, &app));
    EXPECT_NE(def, app);
    EXPECT_EQ((std::set<std::string>{"DEFAULT", "NEW", "OTHER"}), Apps());
    EXPECT_EQ(0u, ops_.DrvVerifyPin(slot_, app, 1, reinterpret_cast<const uint8_t *>("0123456789abcdef"), 16))
        << "the whole 16-byte PIN logs in";
    BlkAppInfoTag info = {};
    ASSERT_EQ(0u, ops_.DrvAppGetInfo(slot_, app, &info));
    EXPECT_STREQ("NEW", info.szName);
}

} // namespace
