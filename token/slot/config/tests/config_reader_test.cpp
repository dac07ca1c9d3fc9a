// The configuration reader: parsing of record areas, lookups by kind and the
// caller-buffer convention, language columns and reference expansion.
#include "config_records.h"
#include "kvconfig.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

using cfgtest::Records;

namespace {

struct HandleCloser {
    void operator()(BlkCfgHandleTag *h) const { KvCfgRelease(h); }
};
using Handle = std::unique_ptr<BlkCfgHandleTag, HandleCloser>;

// Hands ownership of the new handle to the caller. EXPECT is used because gtest's ASSERT macros
// need a function returning void, so a test can get an empty Handle and has to check it. Tests
// also pass temporary Records that are gone after the statement, so they rely on the handle not
// pointing into the area.
Handle Open(const Records &r)
{
    BlkCfgHandleTag *h = nullptr;
    EXPECT_EQ(KvCfgInit(r.data(), r.size(), &h), KV_OK);
    return Handle(h);
}

// With rc the caller judges the result; without it a failure is reported here. A failure returns
// an empty string, just as an empty text does, so only rc tells the two apart.
std::string GetString(BlkCfgHandleTag *h, uint32_t id, KvResult *rc = nullptr)
{
    char text[4096] = {};
    uint32_t len = sizeof(text);
    KvResult r = KvCfgGetString(h, id, text, &len);
    if (rc)
        *rc = r;
    else
        EXPECT_EQ(r, KV_OK) << std::hex << id;
    return r == KV_OK ? std::string(text) : std::string();
}

struct BadArea {
    const char *name;
    Records records;
};

Records BadTextEntry(std::vector<uint8_t> data) { return Records().Raw(0x00010001, data); }

TEST(ConfigReader, MalformedAreasAreRefusedWhole)
{
    // In the wrap case the good record takes 9 bytes and the next header ends at offset 17. 17 +
    // 0xFFFFFFFC is 13 in 32 bits, which looks inside the 18-byte area, so a length has to be
    // compared with the bytes left. The case with five bytes left is a full entry header (column
    // 1, length 2) with no text behind it.
    const BadArea cases[] = {
        {"record length past the end",
         Records().Number(0x00020001, 1, 1).Tail({0x02, 0, 0x02, 0, 10, 0, 0, 0, 1, 2})},
        {"length near 2^32 wraps a 32-bit sum",
         Records().Number(0x00020001, 1, 1).Tail({0x02, 0, 0x02, 0, 0xFC, 0xFF, 0xFF, 0xFF, 1})},
        {"one stray byte", Records().Number(0x00020001, 1, 1).Tail({0})},
        {"eight stray bytes", Records().Number(0x00020001, 1, 1).Tail({1, 2, 3, 4, 5, 6, 7, 8})},
        {"last record of length 0", Records().Number(0x00020001, 1, 1).Raw(0x00020002, {})},
        {"text entry length past the record", BadTextEntry({0, 9, 0, 0, 0, 'a', 0})},
        {"text entry length near 2^32", BadTextEntry({0, 0xFC, 0xFF, 0xFF, 0xFF, 'a', 0})},
        {"one byte left in a text", BadTextEntry({0, 2, 0, 0, 0, 'a', 0, 1})},
        {"five bytes left in a text", BadTextEntry({0, 2, 0, 0, 0, 'a', 0, 1, 2, 0, 0, 0})},
        {"duplicate id", Records().Number(0x00020001, 1, 1).Number(0x00020001, 2, 1)},
        {"duplicate text column", Records().Text(0x00010001, {{0, "a"}, {0, "b"}})},
        {"group out of range", Records().Number(0x00820001, 1, 1)},
        {"column out of range", Records().Text(0x00010001, {{64, "a"}})},
    };
    for (const BadArea &c : cases) {
        // The bad record follows good ones, so a partial tree would exist.
        BlkCfgHandleTag *h = reinterpret_cast<BlkCfgHandleTag *>(0x1);
        // h starts as a non-null dummy, so the null check below proves that a refused area clears
        // the output instead of leaving it alone.
        EXPECT_EQ(KvCfgInit(c.records.data(), c.records.size(), &h), KV_ERR_INVALID_DATA) << c.name;
        EXPECT_EQ(h, nullptr) << c.name;
        BlkCfgTreeTag *tree = reinterpret_cast<BlkCfgTreeTag *>(0x1);
        EXPECT_EQ(CfgTreeParse(c.records.data(), c.records.size(), &tree), KV_ERR_INVALID_DATA) << c.name;
        EXPECT_EQ(tree, nullptr) << c.name;
    }
}

TEST(ConfigReader, ReadsOnlyTheAreaItIsGiven)
{
    // The area ends inside the second record: the bytes after it exist in
    // memory but must not be read as its rest.
    Records r = Records().Number(0x00020001, 1, 1).Number(0x00040002, 7, 4);
    // The records take 9 and 12 bytes. The copy holds 19 of these 21, so the second record
    // announces 4 data bytes and has 2. The heap block is exactly that size, which lets a memory
    // checker catch a read past it.
    std::unique_ptr<uint8_t[]> exact(new uint8_t[r.size() - 2]);
    std::copy(r.bytes.begin(), r.bytes.end() - 2, exact.get());
    BlkCfgHandleTag *h = nullptr;
    EXPECT_EQ(KvCfgInit(exact.get(), r.size() - 2, &h), KV_ERR_INVALID_DATA);
    EXPECT_EQ(h, nullptr);
}

TEST(ConfigReader, EmptyAreaAndNullArguments)
{
    // An area of no bytes is valid if its pointer is not null, and Records supplies such a
    // pointer. The null pointer further down is a parameter error at the same size of 0.
    Handle h = Open(Records());
    ASSERT_TRUE(h);
    uint32_t len = 16;
    uint8_t buf[16];
    EXPECT_EQ(KvCfgGetValue(h.get(), 0x00020001, buf, &len), KV_ERR_NOT_FOUND);

    BlkCfgHandleTag *out = reinterpret_cast<BlkCfgHandleTag *>(0x1);
    EXPECT_EQ(KvCfgInit(nullptr, 0, &out), KV_ERR_PARAM);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(KvCfgInit(buf, 0, nullptr), KV_ERR_PARAM);
    EXPECT_EQ(KvCfgRelease(nullptr), KV_OK);
    EXPECT_EQ(CfgTreeDestroy(nullptr), KV_OK);
    EXPECT_EQ(KvCfgSetLangId(nullptr, 1), KV_ERR_PARAM);
    EXPECT_EQ(KvCfgGetValue(nullptr, 0x00020001, buf, &len), KV_ERR_PARAM);
    EXPECT_EQ(KvCfgGetValue(h.get(), 0x00020001, buf, nullptr), KV_ERR_PARAM);
    uint32_t v = 0;
    EXPECT_EQ(KvCfgGetU4(nullptr, 0x00020001, &v), KV_ERR_PARAM);
    EXPECT_EQ(KvCfgGetU4(h.get(), 0x00020001, nullptr), KV_ERR_PARAM);
    char text[8];
    EXPECT_EQ(KvCfgGetString(nullptr, 0x00010001, text, &len), KV_ERR_PARAM);
    EXPECT_EQ(KvCfgGetString(h.get(), 0x00010001, text, nullptr), KV_ERR_PARAM);
}

TEST(ConfigReader, TreeRefusesPlacesOutOfRangeAndTakenPlaces)
{
    BlkCfgTreeTag *tree = nullptr;
    ASSERT_EQ(CfgTreeCreate(&tree), KV_OK);
    const uint8_t one = 1;
    // The three refused calls are each one past a limit: groups run from 0 to 7, items from 0 to
    // 4095, columns from 0 to 63. The accepted call uses the highest place in all three.
    EXPECT_EQ(CfgTreeAddValue(tree, 8, 0, 0, 2, &one, 1), KV_ERR_PARAM);
    EXPECT_EQ(CfgTreeAddValue(tree, 0, 4096, 0, 2, &one, 1), KV_ERR_PARAM);
    EXPECT_EQ(CfgTreeAddValue(tree, 0, 0, 64, 2, &one, 1), KV_ERR_PARAM);
    EXPECT_EQ(CfgTreeAddValue(tree, 7, 4095, 63, 2, &one, 1), KV_OK);
    EXPECT_EQ(CfgTreeAddValue(tree, 7, 4095, 63, 2, &one, 1), KV_ERR_PARAM);
    uint32_t kind = 0, len = 1;
    uint8_t out = 0;
    EXPECT_EQ(CfgTreeGetValue(tree, 7, 4095, 63, &kind, &out, &len), KV_OK);
    EXPECT_EQ(kind, 2u);
    EXPECT_EQ(out, 1);
    // A free column beside a used one is not found. A lookup outside the ranges gets the same
    // answer, while an add there is a parameter error.
    EXPECT_EQ(CfgTreeGetValue(tree, 7, 4095, 62, &kind, &out, &len), KV_ERR_NOT_FOUND);
    EXPECT_EQ(CfgTreeGetValue(tree, 8, 0, 0, &kind, &out, &len), KV_ERR_NOT_FOUND);
    CfgTreeDestroy(tree);
}

TEST(ConfigReader, ValueLookupsByKindAndBuffer)
{
    Handle h = Open(Records()
                        .Number(0x00020010, 8, 1)
                        .Number(0x00030003, 0xBEEF, 2)
                        .Number(0x00040001, 0xFFFFFFFF, 4)
                        .Raw(0x00000012, {'1', '2', '3', '4'})
                        // A record whose kind bits disagree with how it is asked for.
                        .Number(0x00020005, 5, 1)
                        .Text(0x00010002, "USBKey"));
    ASSERT_TRUE(h);

    // The start pattern shows that narrow values fill the whole word: the one-byte 8 must come
    // back as 8, not as 0xA5A5A508.
    uint32_t value = 0xA5A5A5A5;
    EXPECT_EQ(KvCfgGetU4(h.get(), 0x00020010, &value), KV_OK);
    EXPECT_EQ(value, 8u);
    EXPECT_EQ(KvCfgGetU4(h.get(), 0x00030003, &value), KV_OK);
    EXPECT_EQ(value, 0xBEEFu);
    EXPECT_EQ(KvCfgGetU4(h.get(), 0x00040001, &value), KV_OK);
    EXPECT_EQ(value, 0xFFFFFFFFu);
    EXPECT_EQ(KvCfgGetU4(h.get(), 0x00020099, &value), KV_ERR_NOT_FOUND);
    // Both ids exist, but their kind digits are 0 (raw) and 1 (text). The kind in the id is enough
    // for refusal, even though the raw item has four bytes.
    EXPECT_EQ(KvCfgGetU4(h.get(), 0x00000012, &value), KV_ERR_PARAM);
    EXPECT_EQ(KvCfgGetU4(h.get(), 0x00010002, &value), KV_ERR_PARAM);

    // Item 5 of group 0 is stored as u8: asked as u32 it is a kind mismatch.
    KvCfgSetLangId(h.get(), 1);
    uint8_t buf[8] = {};
    uint32_t len = sizeof(buf);
    // The id asks for kind 4 where kind 2 is stored. The answer is invalid data and not "not
    // found", because group and item alone find the place and the kind is compared afterwards.
    EXPECT_EQ(KvCfgGetValue(h.get(), 0x00040005, buf, &len), KV_ERR_INVALID_DATA);
    EXPECT_EQ(KvCfgGetU4(h.get(), 0x00040005, &value), KV_ERR_INVALID_DATA);
    char text[16];
    len = sizeof(text);
    EXPECT_EQ(KvCfgGetString(h.get(), 0x00010005, text, &len), KV_ERR_INVALID_DATA);
    EXPECT_EQ(KvCfgGetString(h.get(), 0x00020010, text, &len), KV_ERR_PARAM);

    // Caller buffers: size query, short buffer, exact fit.
    len = 0;
    EXPECT_EQ(KvCfgGetValue(h.get(), 0x00000012, nullptr, &len), KV_OK);
    EXPECT_EQ(len, 4u);
    uint8_t guard[5] = {0xEE, 0xEE, 0xEE, 0xEE, 0xEE};
    len = 3;
    // On a short buffer len changes from the capacity given to the size needed, so a caller can
    // allocate and retry. guard[3] lies just past the announced 3 bytes and must stay untouched.
    EXPECT_EQ(KvCfgGetValue(h.get(), 0x00000012, guard, &len), KV_ERR_BUFFER_TOO_SMALL);
    EXPECT_EQ(len, 4u);
    EXPECT_EQ(guard[3], 0xEE);
    len = 4;
    EXPECT_EQ(KvCfgGetValue(h.get(), 0x00000012, guard, &len), KV_OK);
    EXPECT_EQ(std::string(guard, guard + 4), "1234");
    EXPECT_EQ(guard[4], 0xEE);

    len = 0;
    EXPECT_EQ(KvCfgGetString(h.get(), 0x00010002, nullptr, &len), KV_OK);
    // The size of a text counts its NUL, so 6 characters need 7 bytes. The 6-byte buffer below
    // could hold the characters alone and is still too short.
    EXPECT_EQ(len, 7u);
    char shortText[6];
    len = sizeof(shortText);
    EXPECT_EQ(KvCfgGetString(h.get(), 0x00010002, shortText, &len), KV_ERR_BUFFER_TOO_SMALL);
    EXPECT_EQ(len, 7u);
}

TEST(ConfigReader, LanguageCodesSelectColumns)
{
    Handle h = Open(Records().Text(0x00010001, {{1, "simplified"}, {0, "english"}, {2, "traditional"}}));
    ASSERT_TRUE(h);
    // Language codes are not column numbers: 1 and 0 are swapped, 2 stays, and 9 falls back to
    // column 0 with KV_OK. The columns above are stored in the order 1, 0, 2, so taking the
    // position for the column would fail here.
    const struct {
        uint32_t language;
        uint8_t column;
        const char *text;
    } cases[] = {{1, 0, "english"}, {0, 1, "simplified"}, {2, 2, "traditional"}, {9, 0, "english"}};
    for (const auto &c : cases) {
        uint8_t column = 0xFF;
        EXPECT_EQ(KvLang2CfgLang(c.language, &column), KV_OK);
        EXPECT_EQ(column, c.column) << c.language;
        ASSERT_EQ(KvCfgSetLangId(h.get(), c.language), KV_OK);
        EXPECT_EQ(GetString(h.get(), 0x00010001), c.text) << c.language;
    }
    // A column the text does not have is absent.
    Handle partial = Open(Records().Text(0x00010001, {{0, "english"}}));
    KvCfgSetLangId(partial.get(), 0);
    KvResult rc = KV_OK;
    // Code 0 selects column 1, which this text lacks, and there is no fallback to column 0.
    // Passing rc keeps GetString from reporting the expected failure.
    GetString(partial.get(), 0x00010001, &rc);
    EXPECT_EQ(rc, KV_ERR_NOT_FOUND);
}

TEST(ConfigReader, ReferencesExpand)
{
    Records r;
    r.Text(0x00010002, "USBKey").Text(0x00010003, "PIN").Number(0x00020010, 8, 1).Number(0x00020011, 16, 1);
    // Numbers expand as signed 32-bit decimals: the u32 0xFFFFFFFF reads as -1, while the u16
    // 65535 stays positive.
    r.Number(0x00040020, 0xFFFFFFFF, 4).Number(0x00030021, 65535, 2).Raw(0x00000012, {'9', '9'});
    r.Text(0x0021007E, "Please input $(0x00010002) $(0x00010003) ($(0x00020010)-$(0x00020011) chars, a "
                       "combination of numbers and letters)");
    // Six texts, each naming the next: five passes leave the last reference.
    r.Text(0x00010101, "a$(0x00010102)")
        .Text(0x00010102, "b$(0x00010103)")
        .Text(0x00010103, "c$(0x00010104)");
    r.Text(0x00010104, "d$(0x00010105)")
        .Text(0x00010105, "e$(0x00010106)")
        .Text(0x00010106, "f$(0x00010107)");
    r.Text(0x00010107, "g");
    // A reference that cannot be resolved stays as written: a bad digit, no digits, no closing
    // bracket, an absent id or a raw record. Fewer than eight digits are accepted; of nine, the
    // low 32 bits count, so 0x100010002 means 0x00010002. In the nested case the inner reference
    // expands first, and 0xPIN is no number, so the outer one remains.
    const struct {
        const char *source;
        const char *expanded;
    } cases[] = {
        {"$(0x00010002)", "USBKey"},
        {"[$(0x10002)]", "[USBKey]"},
        {"$(0x0001000g) x", "$(0x0001000g) x"},
        {"$(0x$(0x00010003))", "$(0xPIN)"},
        {"$(0x00040020)", "-1"},
        {"$(0x00030021)", "65535"},
        {"$(0x00010099)", "$(0x00010099)"},
        {"$(0x00000012)", "$(0x00000012)"},
        {"$(0x)", "$(0x)"},
        {"$(0x00010002", "$(0x00010002"},
        {"$(0x100010002)", "USBKey"},
    };
    // Ids from 0x200 up keep clear of those used above, since one duplicate id would make the
    // whole area invalid.
    uint32_t item = 0x200;
    std::vector<std::pair<uint32_t, const char *>> expected;
    for (const auto &c : cases) {
        r.Text(0x00010000 | item, c.source);
        expected.push_back({0x00010000 | item++, c.expanded});
    }
    Handle h = Open(r);
    ASSERT_TRUE(h);
    KvCfgSetLangId(h.get(), 1);
    // References reach across groups: this text is in group 2 and the items it names are in group
    // 0. The plain brackets around 8-16 are kept.
    EXPECT_EQ(GetString(h.get(), 0x0021007E),
              "Please input USBKey PIN (8-16 chars, a combination of numbers and letters)");
    for (const auto &[id, text] : expected)
        EXPECT_EQ(GetString(h.get(), id), text) << std::hex << id;
    // One pass turns the text into "ab" plus the reference to 0x00010103; the fifth adds "f" and
    // leaves 0x00010107 unexpanded, still with KV_OK. Starting one text later, the same five
    // passes reach "g".
    EXPECT_EQ(GetString(h.get(), 0x00010101), "abcdef$(0x00010107)");
    EXPECT_EQ(GetString(h.get(), 0x00010102), "bcdefg");
}

TEST(ConfigReader, ExpansionPastTheWorkBufferIsRefused)
{
    // A short text (work buffer 1024) whose references bring 8 * 200 bytes.
    Records r;
    r.Text(0x00010002, std::string(200, 'x'));
    // Each reference is 13 characters, so the stored text has only 104. It is the 1600 expanded
    // bytes that do not fit.
    r.Text(0x00010001, "$(0x00010002)$(0x00010002)$(0x00010002)$(0x00010002)$(0x00010002)$(0x00010002)"
                       "$(0x00010002)$(0x00010002)");
    // 1023 bytes of output fit a work buffer of 1024 with its NUL; 1024 do not.
    r.Text(0x00010006, std::string(1000, 'x'));
    r.Text(0x00010003, std::string(23, 'y') + "$(0x00010006)");
    r.Text(0x00010004, std::string(24, 'y') + "$(0x00010006)");
    // A referenced text longer than 1023 bytes stays a reference.
    r.Text(0x00010007, std::string(1023, 'z'));
    r.Text(0x00010008, std::string(1024, 'z'));
    r.Text(0x00010009, "$(0x00010007)");
    r.Text(0x0001000A, "$(0x00010008)");
    Handle h = Open(r);
    ASSERT_TRUE(h);
    KvResult rc = KV_OK;
    GetString(h.get(), 0x00010001, &rc);
    EXPECT_EQ(rc, KV_ERR_BUFFER_TOO_SMALL);
    EXPECT_EQ(GetString(h.get(), 0x00010003, &rc).size(), 1023u);
    EXPECT_EQ(rc, KV_OK);
    GetString(h.get(), 0x00010004, &rc);
    EXPECT_EQ(rc, KV_ERR_BUFFER_TOO_SMALL);
    EXPECT_EQ(GetString(h.get(), 0x00010009).size(), 1023u);
    // A referenced text that is too long is no error: the call succeeds and keeps the reference,
    // whereas too much output fails the whole call.
    EXPECT_EQ(GetString(h.get(), 0x0001000A), "$(0x00010008)");
}

TEST(ConfigReader, RawTextsBeyondTheReaderRoomAreRefused)
{
    // With their NUL the texts take 2047 and 2048 bytes. GetString offers 4096, so the refusal
    // comes from the reader's own room and not from the caller's buffer.
    Handle h =
        Open(Records().Text(0x00010001, std::string(2046, 'a')).Text(0x00010002, std::string(2047, 'a')));
    ASSERT_TRUE(h);
    KvResult rc = KV_OK;
    EXPECT_EQ(GetString(h.get(), 0x00010001, &rc).size(), 2046u);
    GetString(h.get(), 0x00010002, &rc);
    EXPECT_EQ(rc, KV_ERR_BUFFER_TOO_SMALL);
}

} // namespace
