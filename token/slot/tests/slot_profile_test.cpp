// The product profile: loaded field by field from editions, complete or not
// at all, and the USB id lists of its device block.
#include "kvslot.h"

#include "kv_build_settings.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

// The editions are declared without a size, so their length can only come from the data: four
// length bytes stand in front of the configuration area itself.
extern "C" const uint8_t g_pu1SlotEditionProduct[];
extern "C" const uint8_t g_pu1SlotEditionNoModel[];
extern "C" const uint8_t g_pu1SlotEditionColumns[];

namespace {

// Reads the length with the highest byte first, so the bytes 00 00 01 20 give 0x120, or 288. It
// counts the area only, not the four bytes that hold it.
uint32_t AreaLength(const uint8_t *blob)
{
    return uint32_t(blob[0]) << 24 | uint32_t(blob[1]) << 16 | uint32_t(blob[2]) << 8 | blob[3];
}

// Steps over the four length bytes, since ProfileLoad expects the area itself and its length.
KvResult Load(const uint8_t *blob, ProductProfile &p) { return ProfileLoad(blob + 4, AreaLength(blob), &p); }

// A configuration handle over the product edition, for reading expected values.
struct Config {
    // Starts as null, so the destructor has a defined value to pass on even if the parse in the
    // constructor fails. The failed check there records the error but does not stop the test.
    BlkCfgHandleTag *h = nullptr;
    explicit Config(const uint8_t *blob) { EXPECT_EQ(KvCfgInit(blob + 4, AreaLength(blob), &h), KV_OK); }
    ~Config() { KvCfgRelease(h); }
    // Returns the raw value under an id. The length goes in as the size of the buffer and comes
    // back as the size of the value, which then sets how many bytes are copied out.
    std::vector<uint8_t> Bytes(uint32_t id)
    {
        uint8_t buf[64];
        uint32_t len = sizeof(buf);
        EXPECT_EQ(KvCfgGetValue(h, id, buf, &len), KV_OK);
        return std::vector<uint8_t>(buf, buf + len);
    }
};

TEST(SlotProfile, ProductEditionGivesTheBuiltInValues)
{
    // Static storage makes the profile start as all zeros. Each loading test keeps its own one,
    // because a profile that has been loaded once ignores later loads; the tests could not use
    // different editions on a shared object.
    static ProductProfile p;
    ASSERT_EQ(Load(g_pu1SlotEditionProduct, p), KV_OK);
    // A table with field names instead of separate checks, so that a failure names its field and
    // the remaining fields are still compared.
    const struct {
        const char *field;
        uint32_t value;
        uint32_t expected;
    } numbers[] = {
        {"u4ProductCode", p.u4ProductCode, 0x54565152},
        {"u4UserPinMinLen", p.u4UserPinMinLen, 8},
        {"u4UserPinMaxLen", p.u4UserPinMaxLen, 16},
        {"u4DefaultUserPinLen", p.u4DefaultUserPinLen, 8},
        {"u4SoPinMinLen", p.u4SoPinMinLen, 8},
        {"u4SoPinMaxLen", p.u4SoPinMaxLen, 16},
        {"u4DefaultSoPinLen", p.u4DefaultSoPinLen, 12},
        {"u4LabelMinLen", p.u4LabelMinLen, 2},
        {"u4LabelMaxLen", p.u4LabelMaxLen, 16},
        {"u4UseDefaultPin", p.u4UseDefaultPin, 0},
        {"u4Type1Mode", p.u4Type1Mode, 1},
        {"u4TokenInfoFlag", p.u4TokenInfoFlag, 1},
        {"u4PinCacheMode", p.u4PinCacheMode, 1},
        {"device product code", p.blkDevSlotInit.productId, 0x54565152},
        {"transport mask", p.blkDevSlotInit.transportMask, 1},
        {"HID allow count", p.blkDevSlotInit.allow[kListHid].count, 1},
        {"HID allow id", p.blkDevSlotInit.allow[kListHid].ids[0],
         uint32_t(KV_MAKER_VENDOR_ID) << 16 | 0xC10F},
        {"CCID allow count", p.blkDevSlotInit.allow[kListCcid].count, 0},
        {"mass-storage allow count", p.blkDevSlotInit.allow[kListMsd].count, 0},
        {"HID deny count", p.blkDevSlotInit.deny[kListHid].count, 0},
        {"CCID deny count", p.blkDevSlotInit.deny[kListCcid].count, 0},
        {"mass-storage deny count", p.blkDevSlotInit.deny[kListMsd].count, 0},
        {"u4DialogMode", p.u4DialogMode, 0},
        {"u4PinDialogOption", p.u4PinDialogOption, 1},
        {"u4DevAuthAlgId", p.u4DevAuthAlgId, 0x401},
        {"u4AppMode", p.u4AppMode, 0},
        {"u4DefaultPinRecordLen", p.u4DefaultPinRecordLen, 10},
        {"u4KeyGenProgress", p.u4KeyGenProgress, 0},
        {"u4PinCacheStoreMode", p.u4PinCacheStoreMode, 0},
        {"u4FixedAppMode", p.u4FixedAppMode, 1},
        {"u4VerifyPinInfoMask", p.u4VerifyPinInfoMask, 0},
        {"u4Type2WordA", p.u4Type2WordA, 0},
        {"u4Type2WordB", p.u4Type2WordB, 0},
        {"u4VerifyDialogWord", p.u4VerifyDialogWord, 0},
        {"u4SkipEventCheck", p.u4SkipEventCheck, 0},
    };
    for (const auto &n : numbers)
        EXPECT_EQ(n.value, n.expected) << n.field;
    // The expected values of the PIN policies in order. Only the value differs between them; the
    // enable word and the third word must be 0 for each policy in this edition.
    const uint32_t policies[KV_PIN_POLICY_COUNT] = {0, 0, 1, 1, 2, 1, 1};
    for (uint32_t i = 0; i < KV_PIN_POLICY_COUNT; ++i) {
        EXPECT_EQ(p.blkPinPolicy[i].u4Value, policies[i]) << "PIN policy " << i + 1;
        EXPECT_EQ(p.blkPinPolicy[i].u4Enable, 0u) << "PIN policy " << i + 1;
        EXPECT_EQ(p.blkPinPolicy[i].u4Third, 0u) << "PIN policy " << i + 1;
    }
    for (uint32_t i = 0; i < KV_CONFIRM_PARAM_COUNT; ++i) {
        EXPECT_EQ(p.blkConfirm[i].u4Value, 300u) << "confirmation " << i + 1;
        // Index 3, the fourth confirmation, is the only one enabled, while the value 300 is the
        // same for all of them.
        EXPECT_EQ(p.blkConfirm[i].u4Enable, i == 3 ? 1u : 0u) << "confirmation " << i + 1;
    }
    const struct {
        const char *field;
        const char *value;
        const char *expected;
    } texts[] = {
        {"szDeviceWord", p.szDeviceWord, "USBKey"},
        {"device text", p.blkDevSlotInit.text, ""},
        {"szAppName", p.szAppName, "KorvAppPlexoraV2"},
        {"szCaName", p.szCaName, "KRV Certificate Authority"},
        {"szCompanyName", p.szCompanyName, "Korvane Technologies"},
        {"szAppNamePrefix", p.szAppNamePrefix, "krv_app_"},
        {"szManufacturer", p.szManufacturer, "Korvane"},
        {"szLibraryDesc", p.szLibraryDesc, "Korvane PKCS11 library"},
        {"szTokenModel", p.szTokenModel, "Korvane USBKey"},
    };
    for (const auto &t : texts)
        EXPECT_STREQ(t.value, t.expected) << t.field;
    // Default PINs come from the edition, never from this file.
    Config config(g_pu1SlotEditionProduct);
    // Reads the two default PINs from the same edition through the configuration reader, so the
    // expected bytes do not go through the profile code under test.
    std::vector<uint8_t> user = config.Bytes(0x00000012), so = config.Bytes(0x00000015);
    // Compared without printing: default PINs stay out of test output.
    EXPECT_TRUE(std::vector<uint8_t>(p.au1DefaultUserPin, p.au1DefaultUserPin + p.u4DefaultUserPinLen) ==
                user);
    EXPECT_TRUE(std::vector<uint8_t>(p.au1DefaultSoPin, p.au1DefaultSoPin + p.u4DefaultSoPinLen) == so);
    // The default PIN record is the bytes 1 and 8 followed by the user PIN. With its 8 bytes the
    // record is 2 + 8 = 10 long, which agrees with the u4DefaultPinRecordLen expected above.
    std::vector<uint8_t> record = {1, 8};
    record.insert(record.end(), user.begin(), user.end());
    EXPECT_TRUE(std::vector<uint8_t>(p.au1DefaultPinRecord,
                                     p.au1DefaultPinRecord + p.u4DefaultPinRecordLen) == record);
    // The OR of the four words is 0 only if each of them is 0, so one check covers both
    // parameters.
    EXPECT_EQ(p.blkType2Param15[0] | p.blkType2Param15[1] | p.blkType2Param16[0] | p.blkType2Param16[1], 0u);
}

// Uses an edition built to differ from the product one: its texts vary by language column, its
// application name is empty and its flags are set the other way round.
TEST(SlotProfile, ColumnsFlagsAndAnEmptyApplicationName)
{
    static ProductProfile p;
    ASSERT_EQ(Load(g_pu1SlotEditionColumns, p), KV_OK);
    // Read before the switch to English: the platform's column (Simplified
    // Chinese on this platform); after it: English.
    EXPECT_STREQ(p.szDeviceWord, "sc-word");
    EXPECT_STREQ(p.szManufacturer, "en-maker");
    EXPECT_STREQ(p.szLibraryDesc, "en-library");
    EXPECT_STREQ(p.szTokenModel, "en-model");
    EXPECT_STREQ(p.szAppName, "");
    // Goes with the empty application name: the product edition, which has a name, gets 1 here.
    EXPECT_EQ(p.u4FixedAppMode, 0u);
    for (uint32_t i = 0; i < KV_PIN_POLICY_COUNT; ++i)
        EXPECT_EQ(p.blkPinPolicy[i].u4Enable, 1u) << "PIN policy " << i + 1;
    // Without a confirmation word nothing is enabled, whatever the feature word.
    for (uint32_t i = 0; i < KV_CONFIRM_PARAM_COUNT; ++i)
        EXPECT_EQ(p.blkConfirm[i].u4Enable, 0u) << "confirmation " << i + 1;
    // A deny list is read into its own array and leaves one id, while the product edition has no
    // denied ids at all.
    EXPECT_EQ(p.blkDevSlotInit.deny[kListCcid].count, 1u);
    EXPECT_EQ(p.blkDevSlotInit.deny[kListCcid].ids[0], 0x12345678u);
}

// Three stages on one profile: failed loads that must leave it zero, the first good load, and
// later calls that must change nothing. The order is part of the test, since after the good load
// the failures could no longer be seen.
TEST(SlotProfile, LoadsOnceAndOnlyWhole)
{
    static ProductProfile p;
    // An area without a value read late: the reader's code, nothing published.
    EXPECT_EQ(Load(g_pu1SlotEditionNoModel, p), KV_ERR_NOT_FOUND);
    // The product code, the PIN length and the device word are values that a partial load would
    // already have filled in. Their zeros show that nothing is handed to the caller's profile
    // until the whole edition has been read.
    EXPECT_EQ(p.u4ProductCode, 0u);
    EXPECT_EQ(p.u4UserPinMinLen, 0u);
    EXPECT_EQ(p.szDeviceWord[0], '\0');
    // A malformed area fails in the parse.
    const uint8_t bad[] = {1, 2, 3};
    EXPECT_EQ(ProfileLoad(bad, sizeof(bad), &p), KV_ERR_INVALID_DATA);
    EXPECT_EQ(ProfileLoad(bad, 0, nullptr), KV_ERR_PARAM);
    // The next load of a good area succeeds; a later one reads nothing.
    ASSERT_EQ(Load(g_pu1SlotEditionProduct, p), KV_OK);
    EXPECT_STREQ(p.szTokenModel, "Korvane USBKey");
    // The second edition is a good one with another token model, yet the call returns KV_OK and
    // the model stays that of the first.
    ASSERT_EQ(Load(g_pu1SlotEditionColumns, p), KV_OK);
    EXPECT_STREQ(p.szTokenModel, "Korvane USBKey");
    // The same malformed bytes that failed above now give KV_OK, because a loaded profile is
    // returned before the area is parsed.
    EXPECT_EQ(ProfileLoad(bad, sizeof(bad), &p), KV_OK);
}

// The hook hands out a pointer to one shared profile, not a copy for each caller. The entry
// reached through the hook block must lead to that same object.
TEST(SlotProfile, HookServesTheBuiltInEdition)
{
    ProductProfile *first = nullptr, *second = nullptr;
    ASSERT_EQ(HookGetProductProfile(&first), KV_OK);
    ASSERT_EQ(HookGetProductProfile(&second), KV_OK);
    EXPECT_EQ(first, second);
    EXPECT_NE(first->u4ProductCode, 0u);
    EXPECT_EQ(HookGetProductProfile(nullptr), KV_ERR_PARAM);
    // Entries are numbered from 1 and come back as a general pointer, so the caller must cast to
    // the type that belongs to the number. Entries 4 and 5 give null.
    auto entry = reinterpret_cast<PFN_HookGetProductProfile>(KvHookEntry(&g_blkProductHook, 1));
    ASSERT_NE(entry, nullptr);
    ProductProfile *viaBlock = nullptr;
    EXPECT_EQ(entry(&viaBlock), KV_OK);
    EXPECT_EQ(viaBlock, first);
    EXPECT_EQ(KvHookEntry(&g_blkProductHook, 4), nullptr);
    EXPECT_EQ(KvHookEntry(&g_blkProductHook, 5), nullptr);
    EXPECT_EQ(g_blkProductHook.u8Size, 0x28u);
}

// Eight threads race for the first load of one profile. Each must find it complete when its own
// call returns, also a thread that did not do the loading itself.
TEST(SlotProfile, ConcurrentFirstLoadsAgree)
{
    static ProductProfile p;
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&failures] {
            // Checks the product code as well as the token model, which is among the values read
            // late. A thread that returned while another was still loading could see the first
            // without the second.
            if (Load(g_pu1SlotEditionProduct, p) != KV_OK || p.u4ProductCode != 0x54565152 ||
                std::strcmp(p.szTokenModel, "Korvane USBKey") != 0)
                ++failures;
        });
    for (std::thread &t : threads)
        t.join();
    EXPECT_EQ(failures.load(), 0);
}

TEST(SlotProfile, CustomerTags)
{
    // The tags hold ASCII letters with the first one in the highest byte. A tag of three letters
    // leaves the top byte 0, as in 0x00484D52.
    EXPECT_EQ(kCustomerPlnk, 0x504C4E4Bu);
    EXPECT_EQ(kCustomerWqde, 0x57514445u);
    EXPECT_EQ(kCustomerZutl, 0x5A55544Cu);
    EXPECT_EQ(kCustomerHmr, 0x00484D52u);
    ProductProfile *p = nullptr;
    ASSERT_EQ(HookGetProductProfile(&p), KV_OK);
    // The built-in edition must not carry one of the customer tags as its product code.
    for (uint32_t tag : {kCustomerPlnk, kCustomerWqde, kCustomerZutl, kCustomerHmr})
        EXPECT_NE(p->u4ProductCode, tag);
}

// Checks the parser for lists of hexadecimal ids separated by bars. A piece that cannot be read
// still takes its place as 0, so the ids after it keep their positions.
TEST(SlotProfile, HexLists)
{
    // Builds "1|2|...|40", more pieces than the capacity of 32. The numbers are written in decimal
    // but read as hexadecimal, so the piece "10" becomes 0x10.
    std::string forty;
    for (int i = 1; i <= 40; ++i)
        forty += (i > 1 ? "|" : "") + std::to_string(i);
    const struct {
        const char *what;
        std::string text;
        uint32_t capacity;
        std::vector<uint32_t> ids;
    } cases[] = {
        {"empty", "", 32, {}},
        {"one id", "2B4CC10F", 32, {0x2B4CC10F}},
        {"unreadable piece counts as 0", "1|zz|3", 32, {1, 0, 3}},
        {"trailing bar ends the list", "1|2|", 32, {1, 2}},
        {"empty piece inside", "1||3", 32, {1, 0, 3}},
        {"0x prefix and digits after", "0x10|12zz", 32, {0x10, 0x12}},
        {"longer than 32 bits keeps the low bits", "123456789", 32, {0x23456789}},
        {"capacity", forty, 32, {}},
        {"capacity 0", "1|2", 0, {}},
    };
    for (const auto &c : cases) {
        // Forty places are more than the largest capacity in the table, so the element just behind
        // the ids taken can be read even when 32 were stored. The fill value shows whether the
        // parser wrote there.
        std::vector<uint32_t> ids(40, 0xEEEEEEEE);
        // The count works both ways: the capacity goes in and the number of ids stored comes out.
        uint32_t count = c.capacity;
        std::string text = c.text;
        ProfileParseHexList(text.data(), ids.data(), &count);
        std::vector<uint32_t> expected = c.ids;
        // The expected ids of the long list are its first 32 pieces read in base 16, so the last
        // one is "32", or 0x32. The other eight pieces must be dropped without an error.
        if (c.text == forty)
            for (uint32_t i = 1; i <= 32; ++i)
                expected.push_back(std::stoul(std::to_string(i), nullptr, 16));
        EXPECT_EQ(std::vector<uint32_t>(ids.begin(), ids.begin() + count), expected) << c.what;
        EXPECT_EQ(ids[count], 0xEEEEEEEEu) << c.what << ": written past the ids taken";
    }
    uint32_t count = 4;
    // A null text counts as an empty list: the count goes from 4 to 0, and the id array may then
    // be null too.
    ProfileParseHexList(nullptr, nullptr, &count);
    EXPECT_EQ(count, 0u);
}

// A configuration with one list text under the allow id.
struct ListConfig {
    BlkCfgHandleTag *h = nullptr;
    explicit ListConfig(const char *text)
    {
        std::vector<uint8_t> r;
        // Appends a number with its lowest byte first, the order used inside a configuration area.
        // The length in front of a whole edition has the opposite order.
        auto put = [&r](uint32_t v) {
            for (int i = 0; i < 4; ++i)
                r.push_back(uint8_t(v >> (8 * i)));
        };
        // A null text builds an area without any record, which is a different case from a record
        // that holds an empty list.
        if (text) {
            std::string t(text);
            put(0x00110002);
            // The record length covers three columns, each with one column byte, four length
            // bytes, the text and its terminator. For "HID=" that is 3 * (5 + 4 + 1) = 30.
            put(uint32_t(3 * (5 + t.size() + 1)));
            // The same text is stored in each of the three columns, so the result does not depend
            // on which language column the reader picks.
            for (uint8_t column : {1, 0, 2}) {
                r.push_back(column);
                put(uint32_t(t.size() + 1));
                r.insert(r.end(), t.begin(), t.end());
                r.push_back(0);
            }
        }
        // The data pointer of an empty vector may be null, so an area of length 0 is passed with
        // the address of a real byte instead.
        static const uint8_t empty = 0;
        EXPECT_EQ(KvCfgInit(r.empty() ? &empty : r.data(), uint32_t(r.size()), &h), KV_OK);
    }
    ~ListConfig() { KvCfgRelease(h); }
};

// Splits one text into three lists by key: HID=, PCSC= and SCSI= fill the first, second and third
// list. The keys may come in any order, and a text without a key fills none.
TEST(SlotProfile, VidPidLists)
{
    const struct {
        const char *what;
        const char *text;
        std::vector<uint32_t> hid, ccid, msd;
    } cases[] = {
        {"no record", nullptr, {}, {}, {}},
        {"HID= alone", "HID=", {}, {}, {}},
        {"unreadable id", "HID=1|zz|3", {1, 0, 3}, {}, {}},
        {"three lists", "HID=1|2,PCSC=3,SCSI=4|5|6", {1, 2}, {3}, {4, 5, 6}},
        {"any order", "SCSI=7,HID=8", {8}, {}, {7}},
        {"no keys", "1|2|3", {}, {}, {}},
        {"HID= then a comma", "HID=,PCSC=9", {}, {9}, {}},
    };
    for (const auto &c : cases) {
        ListConfig config(c.text);
        VidPidList lists[3];
        // Fills the arrays with a pattern first, so that the zeros expected behind the stored ids
        // must have been written by the parser. The pattern also overwrites the counts, which are
        // therefore set to the capacity afterwards.
        std::memset(lists, 0xEE, sizeof(lists));
        for (VidPidList &l : lists)
            l.count = KV_VIDPID_MAX;
        // The second argument selects the text: 1 reads the allow list, 0 further down the deny
        // list.
        ProfileParseVidPidLists(config.h, 1, lists[0].ids, &lists[0].count, lists[1].ids, &lists[1].count,
                                lists[2].ids, &lists[2].count);
        const std::vector<uint32_t> *expected[3] = {&c.hid, &c.ccid, &c.msd};
        for (int k = 0; k < 3; ++k) {
            EXPECT_EQ(std::vector<uint32_t>(lists[k].ids, lists[k].ids + lists[k].count), *expected[k])
                << c.what << " list " << k;
            // The rest of each array is zero.
            for (uint32_t i = lists[k].count; i < KV_VIDPID_MAX; ++i)
                EXPECT_EQ(lists[k].ids[i], 0u) << c.what << " list " << k;
        }
        // The deny text (another id) is absent here: empty lists.
        for (VidPidList &l : lists)
            l.count = KV_VIDPID_MAX;
        ProfileParseVidPidLists(config.h, 0, lists[0].ids, &lists[0].count, lists[1].ids, &lists[1].count,
                                lists[2].ids, &lists[2].count);
        EXPECT_EQ(lists[0].count + lists[1].count + lists[2].count, 0u) << c.what;
    }
}

} // namespace
