// The edition generator: every source the reader would misread is refused
// with a message naming the id, and a good source round-trips through the
// reader in every column.
#include "edition_gen.h"
#include "kvconfig.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// Drives the generator from JSON text to encoded records, for sources that must be refused and
// sources that must come back intact. Text and Number build single entries; Generate writes each
// source to its own file, loads them in order, runs the checks and returns the refusal text, or an
// empty string when the sources are accepted. Tests that care about values then open the returned
// records with the configuration reader. The fixture keeps its files in a temporary directory and
// tracks their paths for removal.
class EditionFiles : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp replaces the X characters in place, so the template must be a writable array and
        // not a pointer to a literal.
        char tmpl[] = "/tmp/config_gen_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override
    {
        // rmdir removes only an empty directory, so the files have to go first.
        for (const std::string &f : files_)
            unlink(f.c_str());
        rmdir(dir_.c_str());
    }
    std::string Write(const std::string &entries)
    {
        // The number of files written so far makes the name unique, even over several Generate
        // calls in one test: two sources take e0.json and e1.json, and the next call starts at
        // e2.json.
        std::string path = dir_ + "/e" + std::to_string(files_.size()) + ".json";
        // The temporary stream is closed at the end of this statement, so the file is complete
        // before LoadFile opens it.
        std::ofstream(path, std::ios::binary) << "{\"entries\": [" << entries << "]}";
        files_.push_back(path);
        return path;
    }
    // Runs every step of the generator; the refusal text, empty when accepted.
    std::string Generate(const std::vector<std::string> &sources, std::vector<uint8_t> *records = nullptr)
    {
        try {
            edition::Edition ed;
            // The first source is the base file, and each later one is loaded as an overlay on top
            // of it.
            for (size_t i = 0; i < sources.size(); ++i)
                edition::LoadFile(Write(sources[i]), i > 0, ed);
            edition::CheckPlaces(ed);
            edition::CheckReferences(ed);
            // Encoding comes after the checks on the map, and the reader check comes last because
            // it needs the encoded records.
            std::vector<uint8_t> out = edition::EncodeRecords(ed);
            edition::CheckWithReader(ed, out);
            // Reached only when nothing was refused, so after a refusal the caller's vector keeps
            // its old content.
            if (records)
                *records = out;
            return "";
        } catch (const edition::Refusal &e) {
            // Only refusals become text; another kind of exception leaves the function and fails
            // the test.
            return e.what();
        }
    }

    std::string dir_;
    std::vector<std::string> files_;
};

std::string Text(const char *id, const std::string &text, const char *extra = "")
{
    return std::string("{\"id\": \"") + id + "\", \"kind\": \"text\", \"en\": \"" + text +
           "\", \"zh_hans\": \"" + text + "\", \"zh_hant\": \"" + text + "\"" + extra + "}";
}

// The value is inserted bare, so one that should be a JSON string has to bring its own quotes, as
// "0x10000" does below.
std::string Number(const char *id, const char *kind, const char *value)
{
    return std::string("{\"id\": \"") + id + "\", \"kind\": \"" + kind + "\", \"value\": " + value + "}";
}

TEST_F(EditionFiles, RefusesWhatTheReaderWouldMisread)
{
    const std::string word = Text("0x00010002", "USBKey");
    // Some rows sit just past a limit. 256 is one more than a u8 holds; the chain from 0x00010101
    // to 0x00010107 follows six references where five are allowed; USBKey twice is 12 bytes, and
    // with the NUL 13 do not fit a room of 12.
    const struct {
        const char *what;
        // Entries joined by a comma share one file; separate strings are a base and its overlay.
        std::vector<std::string> sources;
        // The text the message must contain. For a bad reference it is the id of the target, not
        // of the text that refers to it. The cycle row gives only the common start of both ids, so
        // the refusal may name either one.
        const char *id;
    } cases[] = {
        {"bits 12-15", {Number("0x00021010", "u8", "1")}, "0x00021010"},
        {"bits 24-31", {Number("0x01020010", "u8", "1")}, "0x01020010"},
        {"group above 7", {Number("0x00820010", "u8", "1")}, "0x00820010"},
        {"kind above 4", {Number("0x00050010", "u8", "1")}, "0x00050010"},
        {"duplicate id",
         {Number("0x00020010", "u8", "1") + "," + Number("0x00020010", "u8", "2")},
         "0x00020010"},
        {"two ids in one place",
         {Number("0x00020010", "u8", "1") + "," + Number("0x00040010", "u32", "2")},
         "0x00040010"},
        {"kind word differs from the id", {Number("0x00020010", "u32", "1")}, "0x00020010"},
        {"u8 too wide", {Number("0x00020010", "u8", "256")}, "0x00020010"},
        {"u16 too wide", {Number("0x00030010", "u16", "\"0x10000\"")}, "0x00030010"},
        {"u32 too wide", {Number("0x00040010", "u32", "\"0x100000000\"")}, "0x00040010"},
        {"negative number", {Number("0x00040010", "u32", "-1")}, "0x00040010"},
        {"number as text", {Number("0x00040010", "u32", "\"ten\"")}, "0x00040010"},
        {"text as number", {Number("0x00010010", "text", "1")}, "0x00010010"},
        {"text without a column",
         {"{\"id\": \"0x00010010\", \"kind\": \"text\", \"en\": \"a\", \"zh_hans\": \"b\"}"},
         "0x00010010"},
        {"text not UTF-8", {Text("0x00010010", "a\xC3(b")}, "0x00010010"},
        {"text with an overlong form", {Text("0x00010010", "\xC0\xAF")}, "0x00010010"},
        {"text with a NUL", {Text("0x00010010", "a\\u0000b")}, "0x00010010"},
        {"zero-length bytes", {"{\"id\": \"0x00000012\", \"kind\": \"bytes\", \"hex\": \"\"}"}, "0x00000012"},
        {"odd hex", {"{\"id\": \"0x00000012\", \"kind\": \"bytes\", \"hex\": \"123\"}"}, "0x00000012"},
        {"reference to a missing id", {Text("0x00010010", "$(0x00010099)")}, "0x00010099"},
        {"reference to a byte value",
         {"{\"id\": \"0x00000012\", \"kind\": \"bytes\", \"text\": \"12\"}," +
          Text("0x00010010", "$(0x00000012)")},
         "0x00000012"},
        {"references six deep",
         {Text("0x00010101", "$(0x00010102)") + "," + Text("0x00010102", "$(0x00010103)") + "," +
          Text("0x00010103", "$(0x00010104)") + "," + Text("0x00010104", "$(0x00010105)") + "," +
          Text("0x00010105", "$(0x00010106)") + "," + Text("0x00010106", "$(0x00010107)") + "," +
          Text("0x00010107", "end")},
         "0x00010101"},
        {"reference cycle",
         {Text("0x00010101", "$(0x00010102)") + "," + Text("0x00010102", "$(0x00010101)")},
         "0x0001010"},
        {"text past its room",
         {Text("0x0001001B", "0123456789012345678901234567890123", ", \"room\": 32")},
         "0x0001001B"},
        {"expansion past its room",
         {word + "," + Text("0x0001001B", "$(0x00010002)$(0x00010002)", ", \"room\": 12")},
         "0x0001001B"},
        {"overlay with a bad value", {word, Number("0x00020010", "u8", "300")}, "0x00020010"},
    };
    for (const auto &c : cases) {
        std::string message = Generate(c.sources);
        // A source that is wrongly accepted gives an empty message, in which no id can be found,
        // so this check catches that too.
        EXPECT_NE(message.find(c.id), std::string::npos) << c.what << ": \"" << message << "\"";
    }
}

TEST_F(EditionFiles, FittingSourcesAreAccepted)
{
    // Five levels of nesting are what the reader expands; a room met exactly.
    std::string chain = Text("0x00010101", "$(0x00010102)") + "," + Text("0x00010102", "$(0x00010103)") +
                        "," + Text("0x00010103", "$(0x00010104)") + "," +
                        Text("0x00010104", "$(0x00010105)") + "," + Text("0x00010105", "$(0x00010106)") +
                        "," + Text("0x00010106", "end");
    // Six entries linked by five references, one fewer than the chain refused in the test above.
    EXPECT_EQ(Generate({chain}), "");
    // 31 letters and the NUL fill the room of 32 exactly.
    EXPECT_EQ(Generate({Text("0x0001001B", std::string(31, 'w'), ", \"room\": 32")}), "");
    // Text that only looks like a reference stays text, as in the reader.
    EXPECT_EQ(Generate({Text("0x00010010", "$(0xnothex) $(0x")}), "");
}

TEST_F(EditionFiles, GoodSourceRoundTrips)
{
    // Covers each value kind, with the largest u16 and u32 values, a byte value that contains a
    // zero, an empty English column, and a text that refers to another text and to a number.
    const std::string source = Number("0x0004000E", "u32", "\"0x54565152\"") + "," +
                               Number("0x00040003", "u32", "4294967295") + "," +
                               Number("0x00030001", "u16", "65535") + "," + Number("0x00020010", "u8", "8") +
                               "," + "{\"id\": \"0x00000012\", \"kind\": \"bytes\", \"text\": \"ab\"}," +
                               "{\"id\": \"0x0010002F\", \"kind\": \"bytes\", \"hex\": \"01ff00\"}," +
                               "{\"id\": \"0x00010002\", \"kind\": \"text\", \"en\": \"USBKey\", "
                               "\"zh_hans\": \"\xE5\xAF\x86\xE9\x92\xA5\","
                               " \"zh_hant\": \"\xE9\x87\x91\xE9\x91\xB0\"}," +
                               "{\"id\": \"0x00210011\", \"kind\": \"text\", \"en\": \"\", \"zh_hans\": \"x "
                               "$(0x00010002) $(0x00020010)\","
                               " \"zh_hant\": \"y\", \"room\": 33}";
    std::vector<uint8_t> records;
    ASSERT_EQ(Generate({source}, &records), "");

    BlkCfgHandleTag *h = nullptr;
    // The records are passed on directly, since they are the bare area without the length word
    // that leads a finished blob.
    ASSERT_EQ(KvCfgInit(records.data(), uint32_t(records.size()), &h), KV_OK);
    const struct {
        uint32_t id;
        uint32_t value;
    } numbers[] = {{0x0004000E, 0x54565152}, {0x00040003, 0xFFFFFFFF}, {0x00030001, 65535}, {0x00020010, 8}};
    for (const auto &n : numbers) {
        uint32_t v = 0;
        EXPECT_EQ(KvCfgGetU4(h, n.id, &v), KV_OK);
        EXPECT_EQ(v, n.value) << std::hex << n.id;
    }
    const struct {
        uint32_t id;
        std::vector<uint8_t> bytes;
    } raws[] = {{0x00000012, {'a', 'b'}}, {0x0010002F, {0x01, 0xFF, 0x00}}};
    for (const auto &r : raws) {
        uint8_t buf[16];
        uint32_t len = sizeof(buf);
        EXPECT_EQ(KvCfgGetValue(h, r.id, buf, &len), KV_OK);
        // Built from the returned length, so the zero that ends 01 FF 00 counts as data and not as
        // a terminator.
        EXPECT_EQ(std::vector<uint8_t>(buf, buf + len), r.bytes);
    }
    // The mixed text shows two rules of expansion: a text reference is taken from the column in
    // use, here the Simplified one, and the u8 value 8 appears as the decimal digit 8.
    const struct {
        uint32_t language;
        uint32_t id;
        const char *text;
    } texts[] = {
        {1, 0x00010002, "USBKey"},
        {0, 0x00010002, "\xE5\xAF\x86\xE9\x92\xA5"},
        {2, 0x00010002, "\xE9\x87\x91\xE9\x91\xB0"},
        {1, 0x00210011, ""},
        {0, 0x00210011, "x \xE5\xAF\x86\xE9\x92\xA5 8"},
        {2, 0x00210011, "y"},
    };
    for (const auto &t : texts) {
        // The column is state of the handle, so it is set before each lookup and not left over
        // from the previous row.
        KvCfgSetLangId(h, t.language);
        char buf[64];
        uint32_t len = sizeof(buf);
        EXPECT_EQ(KvCfgGetString(h, t.id, buf, &len), KV_OK);
        EXPECT_STREQ(buf, t.text) << std::hex << t.id << " language " << t.language;
    }
    KvCfgRelease(h);

    // Text records carry their columns in the order 1, 0, 2.
    size_t pos = 0;
    int texts_seen = 0;
    while (pos + 8 <= records.size()) {
        // The top byte is widened before its shift because a byte of 0x80 or more, shifted by 24
        // as an int, would not fit in it.
        uint32_t id =
            records[pos] | records[pos + 1] << 8 | records[pos + 2] << 16 | uint32_t(records[pos + 3]) << 24;
        uint32_t n = records[pos + 4] | records[pos + 5] << 8 | records[pos + 6] << 16 |
                     uint32_t(records[pos + 7]) << 24;
        if (KV_CFG_ID_KIND(id) == KV_CFG_KIND_TEXT) {
            std::vector<int> columns;
            for (size_t e = pos + 8; e < pos + 8 + n;) {
                columns.push_back(records[e]);
                // Skips the column byte, the four length bytes and the data. Only the two low
                // length bytes are read, which is enough because a column's text is limited to
                // 2046 bytes.
                e += 5 + (records[e + 1] | records[e + 2] << 8);
            }
            EXPECT_EQ(columns, (std::vector<int>{1, 0, 2})) << std::hex << id;
            ++texts_seen;
        }
        pos += 8 + n;
    }
    EXPECT_EQ(pos, records.size());
    // The source holds two texts, 0x00010002 and 0x00210011; the count shows that the loop really
    // reached both.
    EXPECT_EQ(texts_seen, 2);
}

TEST_F(EditionFiles, OverlaysReplaceAddAndRemove)
{
    // USBKey with its NUL takes 7 of the 8 bytes of room. The first overlay brings 13 characters
    // and no room of its own, so it is refused only because the room of the base entry carries
    // over.
    std::string base = Number("0x00020010", "u8", "8") + "," + Number("0x00020011", "u8", "16") + "," +
                       Text("0x0001001B", "USBKey", ", \"room\": 8");
    // The replaced text keeps the room of its field.
    EXPECT_NE(Generate({base, Text("0x0001001B", "too long here")}).find("0x0001001B"), std::string::npos);
    // One entry for each thing an overlay can do: it replaces 8 by 6, adds 0x00040001 and removes
    // 0x00020011.
    std::string overlay = Number("0x00020010", "u8", "6") + "," + Number("0x00040001", "u32", "7") + "," +
                          "{\"id\": \"0x00020011\", \"absent\": true}";
    std::vector<uint8_t> records;
    ASSERT_EQ(Generate({base, overlay}, &records), "");
    BlkCfgHandleTag *h = nullptr;
    ASSERT_EQ(KvCfgInit(records.data(), uint32_t(records.size()), &h), KV_OK);
    uint32_t v = 0;
    EXPECT_EQ(KvCfgGetU4(h, 0x00020010, &v), KV_OK);
    EXPECT_EQ(v, 6u);
    EXPECT_EQ(KvCfgGetU4(h, 0x00040001, &v), KV_OK);
    EXPECT_EQ(v, 7u);
    // A removed entry leaves no record behind, so the reader reports it as not found and does not
    // return a zero.
    EXPECT_EQ(KvCfgGetU4(h, 0x00020011, &v), KV_ERR_NOT_FOUND);
    KvCfgRelease(h);
    // "absent" belongs to overlays only.
    EXPECT_NE(Generate({"{\"id\": \"0x00020011\", \"absent\": true}"}).find("0x00020011"), std::string::npos);
}

} // namespace
