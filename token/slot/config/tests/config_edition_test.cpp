// The built-in blob and the product and test editions: the blob's layout and
// the values the token library reads from it.
#include "kvconfig.h"

#include "kv_build_settings.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

// Checks the product and test blobs linked into the program. A blob is a big-endian length word
// followed by the record area; OpenBlob splits the two and returns an owning handle, from which
// Text and Bytes fetch single values. BlobLayout also walks the raw records itself, so the layout
// is checked apart from the reader. Text changes the language of the handle it is given, and the
// change stays after the call.
extern "C" const uint8_t g_pu1ConfigProjTBNATolven[];
extern "C" const uint8_t g_pu1ConfigTestEdition[];

namespace {

struct HandleCloser {
    // unique_ptr skips its deleter for a null pointer, so a handle that failed to open needs no
    // special case.
    void operator()(BlkCfgHandleTag *h) const { KvCfgRelease(h); }
};
using Handle = std::unique_ptr<BlkCfgHandleTag, HandleCloser>;

uint32_t BigEndian32(const uint8_t *p)
{
    // The bytes 00 00 01 2C give 300. The numbers inside the record area are little-endian
    // instead.
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

Handle OpenBlob(const uint8_t *blob)
{
    BlkCfgHandleTag *h = nullptr;
    // A fatal ASSERT needs a void function, so this only records the failure; callers follow up
    // with ASSERT_TRUE on the handle.
    EXPECT_EQ(KvCfgInit(blob + 4, BigEndian32(blob), &h), KV_OK);
    return Handle(h);
}

// Language 1 has no case of its own in KvLang2CfgLang and so selects English; 0 selects Simplified
// and 2 Traditional.
std::string Text(BlkCfgHandleTag *h, uint32_t id, uint32_t language = 1)
{
    KvCfgSetLangId(h, language);
    char buf[2048];
    uint32_t len = sizeof(buf);
    KvResult rc = KvCfgGetString(h, id, buf, &len);
    EXPECT_EQ(rc, KV_OK) << std::hex << id;
    // On failure the buffer may hold nothing usable, so it is not read.
    return rc == KV_OK ? buf : "";
}

std::vector<uint8_t> Bytes(BlkCfgHandleTag *h, uint32_t id)
{
    uint8_t buf[64];
    uint32_t len = sizeof(buf);
    EXPECT_EQ(KvCfgGetValue(h, id, buf, &len), KV_OK) << std::hex << id;
    return std::vector<uint8_t>(buf, buf + len);
}

TEST(ConfigEdition, BlobLayout)
{
    EXPECT_EQ(BigEndian32(g_pu1ConfigProjTBNATolven), KvConfigDataLen());
    // Comparing addresses, not contents, shows that the linked edition is the product blob itself.
    EXPECT_EQ(KvConfigData(), g_pu1ConfigProjTBNATolven + 4);
    EXPECT_GT(KvConfigDataLen(), 0u);
    BlkCfgHandleTag *raw = nullptr;
    ASSERT_EQ(KvCfgInit(KvConfigData(), KvConfigDataLen(), &raw), KV_OK);
    KvCfgRelease(raw);

    // Every text record carries its three columns in the order 1, 0, 2.
    const uint8_t *area = KvConfigData();
    uint32_t pos = 0, texts = 0;
    auto le32 = [area](uint32_t at) {
        return uint32_t(area[at]) | uint32_t(area[at + 1]) << 8 | uint32_t(area[at + 2]) << 16 |
               uint32_t(area[at + 3]) << 24;
    };
    // A record starts with eight bytes, id and payload length, so the loop stops once no full
    // header is left.
    while (pos + 8 <= KvConfigDataLen()) {
        uint32_t id = le32(pos), n = le32(pos + 4);
        if (KV_CFG_ID_KIND(id) == KV_CFG_KIND_TEXT) {
            std::vector<int> columns;
            // Each column is one column byte, a four-byte length and the data. A stored length of
            // 6 therefore moves on by 11.
            for (uint32_t e = pos + 8; e < pos + 8 + n; e += 5 + le32(e + 1))
                columns.push_back(area[e]);
            EXPECT_EQ(columns, (std::vector<int>{1, 0, 2})) << std::hex << id;
            ++texts;
        }
        pos += 8 + n;
    }
    // Stopping exactly at the end shows that no record runs past the area and no stray bytes
    // follow the last one.
    EXPECT_EQ(pos, KvConfigDataLen());
    EXPECT_GE(texts, 19u); // the texts the token library reads, at least
}

TEST(ConfigEdition, ProductHoldsTheValuesTheLibraryReads)
{
    Handle h = OpenBlob(g_pu1ConfigProjTBNATolven);
    ASSERT_TRUE(h);
    const struct {
        uint32_t id;
        uint32_t value;
    } numbers[] = {
        {0x0004000E, 0x54565152}, {0x00020010, 8},     {0x00020011, 16},  {0x00020013, 8},
        {0x00020014, 16},         {0x00020019, 2},     {0x0002001A, 16},  {0x00120006, 0},
        {0x00120033, 1},          {0x00120032, 1},     {0x00120007, 1},   {0x00120009, 0},
        {0x0012000B, 0},          {0x0012000C, 1},     {0x0012000D, 1},   {0x0012000E, 2},
        {0x0012000A, 1},          {0x00120035, 1},     {0x00040001, 0},   {0x00120010, 0},
        {0x00120011, 1},          {0x00140013, 300},   {0x00140014, 300}, {0x00140015, 300},
        {0x00140012, 300},        {0x00140016, 300},   {0x0014001D, 300}, {0x0014001C, 300},
        {0x0014001F, 32},         {0x00140030, 0x401}, {0x00140001, 1},
    };
    for (const auto &n : numbers) {
        // A pattern that no row of the table expects, so a call that reports success without
        // writing the value is caught.
        uint32_t v = 0xA5A5A5A5;
        EXPECT_EQ(KvCfgGetU4(h.get(), n.id, &v), KV_OK) << std::hex << n.id;
        EXPECT_EQ(v, n.value) << std::hex << n.id;
    }
    const struct {
        uint32_t id;
        const char *english;
    } texts[] = {
        {0x0001001B, "USBKey"},
        {0x00110031, "KorvAppPlexoraV2"},
        {0x0001000B, "KRV Certificate Authority"},
        {0x00010007, "Korvane Technologies"},
        {0x00010006, "Korvane"},
        {0x0011002D, "Korvane PKCS11 library"},
        {0x0011002E, "Korvane USBKey"},
        {0x0001000F, "Tolven"},
        {0x00010002, "USBKey"},
        {0x00010003, "PIN"},
        {0x00010004, "User"},
        {0x00010005, "Admin"},
        {0x00010030, "Unsupported device!"},
        {0x00010048, "Unknown error, error code: 0x%08x!"},
        {0x00210011, "OK"},
        {0x00210012, "Cancel"},
        {0x0021009C, "Message"},
        {0x0021007E, "Please input USBKey PIN (8-16 chars, a combination of numbers and letters)"},
    };
    for (const auto &t : texts) {
        EXPECT_EQ(Text(h.get(), t.id), t.english) << std::hex << t.id;
        // Every column is there and expands.
        EXPECT_FALSE(Text(h.get(), t.id, 0).empty()) << std::hex << t.id;
        EXPECT_FALSE(Text(h.get(), t.id, 2).empty()) << std::hex << t.id;
    }
    // Default PINs: printable, of their lengths, and the default PIN record
    // is type 1, the length, then the user PIN.
    std::vector<uint8_t> user = Bytes(h.get(), 0x00000012), so = Bytes(h.get(), 0x00000015);
    EXPECT_EQ(user.size(), 8u);
    EXPECT_EQ(so.size(), 12u);
    // With the user PIN's 8 bytes the whole record is 10 bytes long: 1, 8, then the PIN.
    std::vector<uint8_t> record = {1, uint8_t(user.size())};
    record.insert(record.end(), user.begin(), user.end());
    // Compared without printing: default PINs stay out of test output.
    EXPECT_TRUE(Bytes(h.get(), 0x0010002F) == record);

    // One HID id: the maker's vendor id with the product id C10F.
    char expected[32];
    // The vendor id comes from the build settings, so the expected text follows a change there.
    // %04X pads to four upper-case digits.
    std::snprintf(expected, sizeof(expected), "HID=%04X%04X", unsigned(KV_MAKER_VENDOR_ID), 0xC10Fu);
    EXPECT_EQ(Text(h.get(), 0x00110002), expected);
    // Deny lists and the device-block text stay absent.
    for (uint32_t id : {0x00110003u, 0x00110005u}) {
        // A null buffer only asks for the size, which is enough to tell an absent id from a stored
        // one.
        uint32_t len = 0;
        EXPECT_EQ(KvCfgGetValue(h.get(), id, nullptr, &len), KV_ERR_NOT_FOUND) << std::hex << id;
    }
}

// Compares the expanded size of each text with the size of the field it is meant for. A template
// that fits can still outgrow its field once references are expanded.
TEST(ConfigEdition, ProfileTextsFitTheirFieldsInEveryColumn)
{
    const struct {
        uint32_t id;
        uint32_t room;
    } fields[] = {{0x0001001B, 32}, {0x00110031, 33}, {0x0001000B, 64}, {0x00010007, 64},
                  {0x00010006, 33}, {0x0011002D, 33}, {0x0011002E, 33}};
    // Each blob carries its own copy of the texts, so both are measured.
    for (const uint8_t *blob : {g_pu1ConfigProjTBNATolven, g_pu1ConfigTestEdition}) {
        Handle h = OpenBlob(blob);
        ASSERT_TRUE(h);
        for (const auto &f : fields)
            for (uint32_t language : {0u, 1u, 2u}) {
                KvCfgSetLangId(h.get(), language);
                uint32_t size = 0;
                // The size asked for here counts the NUL, so a room of 32 admits at most 31 bytes
                // of text.
                EXPECT_EQ(KvCfgGetString(h.get(), f.id, nullptr, &size), KV_OK);
                EXPECT_LE(size, f.room) << std::hex << f.id << " language " << language;
            }
    }
}

TEST(ConfigEdition, TestEditionAdmitsEveryMakerDevice)
{
    Handle product = OpenBlob(g_pu1ConfigProjTBNATolven), test = OpenBlob(g_pu1ConfigTestEdition);
    ASSERT_TRUE(product && test);
    uint32_t productCode = 0, testCode = 0, mask = 0;
    EXPECT_EQ(KvCfgGetU4(product.get(), 0x0004000E, &productCode), KV_OK);
    EXPECT_EQ(KvCfgGetU4(test.get(), 0x0004000E, &testCode), KV_OK);
    // testCode starts at 0, so this also fails if the lookup left it unwritten.
    EXPECT_NE(testCode, 0u);
    EXPECT_NE(testCode, productCode);
    EXPECT_EQ(KvCfgGetU4(test.get(), 0x00140001, &mask), KV_OK);
    // 7 sets the three lowest bits, where the product's value for the same id is 1.
    EXPECT_EQ(mask, 7u);
    char any[16];
    std::snprintf(any, sizeof(any), "%04XFFFF", unsigned(KV_MAKER_VENDOR_ID));
    // The product has one HID id ending in C10F; here the same vendor id with FFFF stands under
    // all three prefixes.
    EXPECT_EQ(Text(test.get(), 0x00110002), std::string("HID=") + any + ",PCSC=" + any + ",SCSI=" + any);
    // Everything else is the product's.
    EXPECT_EQ(Text(test.get(), 0x0021007E), Text(product.get(), 0x0021007E));
    EXPECT_TRUE(Bytes(test.get(), 0x00000015) == Bytes(product.get(), 0x00000015));
}

} // namespace
