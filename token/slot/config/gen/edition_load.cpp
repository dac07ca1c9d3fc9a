// Edition files: one JSON object with an "entries" array; each entry has an
// id, a kind and its value (numbers, bytes as hex or text, texts in three
// columns with an optional room).
#include "edition_gen.h"

#include <json/json.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>

namespace edition {

namespace {

// Turns edition JSON into entries of an Edition map and throws a Refusal at the first thing it
// cannot accept. LoadFile parses a document and, for each entry, has ReadId check the id first,
// because the kind bits of that id then index the kind names and choose between ReadBytes,
// ReadText and ReadNumber. Files must be loaded base first, since removals and inherited rooms
// depend on what the map already holds. Entries stored before a refusal stay in the map.
const char *const kKindNames[] = {"bytes", "text", "u8", "u16", "u32"};
const char *const kColumnKeys[kColumns] = {"en", "zh_hans", "zh_hant"};
// The reader takes a raw text with room for 2047 bytes, its NUL included.
constexpr size_t kMaxTextBytes = 2046;

// Does not return, so the code after a call may rely on the tested condition without an else.
[[noreturn]] void Refuse(const std::string &path, uint32_t id, const std::string &why)
{
    throw Refusal(path + ": id " + IdText(id) + ": " + why);
}

// Takes a JSON integer or a string. A string goes through strtoull with base 0, so "0x10" gives
// 16, "010" gives 8 and "10" gives 10.
bool ParseU64(const Json::Value &v, uint64_t &out)
{
    if (v.isUInt64()) {
        out = v.asUInt64();
        return true;
    }
    if (!v.isString())
        return false;
    std::string s = v.asString();
    // strtoull would accept a minus sign and wrap the result, turning "-1" into the largest 64-bit
    // value, so a leading sign is refused here.
    if (s.empty() || s[0] == '-' || s[0] == '+' || s[0] == ' ')
        return false;
    char *end = nullptr;
    // strtoull sets errno on overflow but does not clear it on success, so a stale error would
    // reject a good number.
    errno = 0;
    out = std::strtoull(s.c_str(), &end, 0);
    // The end pointer must have reached the NUL: "12x" stops at the x and is refused.
    return errno == 0 && end && *end == '\0';
}

bool ValidUtf8(const std::string &s)
{
    size_t i = 0;
    while (i < s.size()) {
        uint8_t c = uint8_t(s[i]);
        if (c == 0)
            return false; // the reader would end the text here
        // n counts the continuation bytes after the lead byte; 9 marks a byte that cannot start a
        // sequence. For 0xE5 the top four bits are 14, so n is 2.
        size_t n = c < 0x80 ? 0 : (c >> 5) == 6 ? 1 : (c >> 4) == 14 ? 2 : (c >> 3) == 30 ? 3 : 9;
        if (n == 9 || (n > 0 && i + n >= s.size()))
            return false;
        uint32_t cp = n == 0 ? c : n == 1 ? (c & 0x1F) : n == 2 ? (c & 0x0F) : (c & 0x07);
        for (size_t k = 1; k <= n; ++k) {
            uint8_t t = uint8_t(s[i + k]);
            if ((t & 0xC0) != 0x80)
                return false;
            cp = cp << 6 | (t & 0x3F);
        }
        static const uint32_t kMin[] = {0, 0x80, 0x800, 0x10000};
        // Refuses forms longer than needed, surrogates and values past the Unicode range. C0 AF,
        // for example, decodes to 0x2F, which is below the 0x80 minimum for two bytes.
        if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        i += n + 1;
    }
    return true;
}

std::vector<uint8_t> HexBytes(const std::string &path, uint32_t id, const std::string &hex)
{
    if (hex.size() % 2)
        Refuse(path, id, "hex value has an odd number of digits");
    std::vector<uint8_t> out;
    for (size_t i = 0; i < hex.size(); i += 2) {
        char pair[3] = {hex[i], hex[i + 1], 0};
        // Both characters are tested first because strtoul would stop at a bad one without an
        // error. The cast keeps a negative char out of isxdigit.
        if (!isxdigit(uint8_t(pair[0])) || !isxdigit(uint8_t(pair[1])))
            Refuse(path, id, "hex value holds a character that is not a hex digit");
        out.push_back(uint8_t(std::strtoul(pair, nullptr, 16)));
    }
    return out;
}

uint32_t ReadId(const std::string &path, const Json::Value &e)
{
    uint64_t id = 0;
    // No id could be read, so this message names only the file.
    if (!ParseU64(e["id"], id) || id > 0xFFFFFFFFu)
        throw Refusal(path + ": an entry without a readable 32-bit \"id\"");
    uint32_t v = uint32_t(id);
    if (v & 0xFF00F000u)
        Refuse(path, v, "bits 12-15 or 24-31 are set");
    if (((v >> 20) & 0xF) > 7)
        Refuse(path, v, "group above 7");
    // Keeps the kind within the five kind names, which ReadEntry indexes without a further check.
    if (((v >> 16) & 0xF) > 4)
        Refuse(path, v, "kind bits name no value kind");
    return v;
}

void ReadNumber(const std::string &path, const Json::Value &e, unsigned width, Entry &out)
{
    uint64_t v = 0;
    if (!ParseU64(e["value"], v))
        Refuse(path, out.id, "\"value\" is not an unsigned number");
    // For width 1, 256 >> 8 leaves 1 and is refused, while 255 leaves 0. The width test avoids a
    // shift by 64 bits, which is undefined.
    if (width < 8 && v >> (8 * width))
        Refuse(path, out.id,
               "value " + std::to_string(v) + " does not fit " + std::to_string(width) + " bytes");
    // Low byte first, the order KvCfgGetU4 reassembles: 300 in two bytes becomes 2C 01.
    for (unsigned i = 0; i < width; ++i)
        out.bytes.push_back(uint8_t(v >> (8 * i)));
}

void ReadBytes(const std::string &path, const Json::Value &e, Entry &out)
{
    bool hasHex = e.isMember("hex"), hasText = e.isMember("text");
    // Equal flags mean that both keys are present or neither is.
    if (hasHex == hasText)
        Refuse(path, out.id, "a byte value needs exactly one of \"hex\" and \"text\"");
    const Json::Value &v = hasHex ? e["hex"] : e["text"];
    if (!v.isString())
        Refuse(path, out.id, "byte value is not a string");
    if (hasHex)
        out.bytes = HexBytes(path, out.id, v.asString());
    else {
        std::string text = v.asString();
        out.bytes.assign(text.begin(), text.end());
    }
    if (out.bytes.empty())
        Refuse(path, out.id, "zero-length value");
}

void ReadText(const std::string &path, const Json::Value &e, Entry &out)
{
    for (int c = 0; c < kColumns; ++c) {
        // A missing key reads as a JSON null, so an absent column and one of the wrong type are
        // refused alike. An empty string passes.
        const Json::Value &v = e[kColumnKeys[c]];
        if (!v.isString())
            Refuse(path, out.id, std::string("text without its \"") + kColumnKeys[c] + "\" column");
        out.texts[c] = v.asString();
        if (!ValidUtf8(out.texts[c]))
            Refuse(path, out.id,
                   std::string("column \"") + kColumnKeys[c] + "\" is not valid UTF-8 without NUL");
        if (out.texts[c].size() > kMaxTextBytes)
            Refuse(path, out.id, std::string("column \"") + kColumnKeys[c] + "\" is longer than 2046 bytes");
    }
    if (e.isMember("room")) {
        uint64_t room = 0;
        // Zero is refused because a room of 0 in an Entry means that no room was given.
        if (!ParseU64(e["room"], room) || room == 0 || room > 0xFFFF)
            Refuse(path, out.id, "\"room\" is not a field size");
        out.room = uint32_t(room);
    }
}

Entry ReadEntry(const std::string &path, const Json::Value &e, uint32_t id)
{
    Entry out;
    out.id = id;
    uint32_t kind = (id >> 16) & 0xF;
    if (!e["kind"].isString() || e["kind"].asString() != kKindNames[kind])
        Refuse(path, id, std::string("\"kind\" does not match the id's kind \"") + kKindNames[kind] + "\"");
    switch (kind) {
    case 0:
        ReadBytes(path, e, out);
        break;
    case 1:
        ReadText(path, e, out);
        break;
    case 2:
        ReadNumber(path, e, 1, out);
        break;
    case 3:
        ReadNumber(path, e, 2, out);
        break;
    default:
        ReadNumber(path, e, 4, out);
        break;
    }
    if (kind != 1 && e.isMember("room"))
        Refuse(path, id, "\"room\" given for a value that is not a text");
    return out;
}

} // namespace

std::string IdText(uint32_t id)
{
    char text[16];
    std::snprintf(text, sizeof(text), "0x%08X", id);
    return text;
}

void LoadFile(const std::string &path, bool overlay, Edition &ed)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw Refusal(path + ": cannot be read");
    Json::CharReaderBuilder builder;
    builder["allowComments"] = false;
    builder["rejectDupKeys"] = true;
    Json::Value root;
    std::string errors;
    if (!Json::parseFromStream(builder, in, &root, &errors))
        throw Refusal(path + ": not JSON: " + errors);
    const Json::Value &entries = root["entries"];
    if (!root.isObject() || !entries.isArray())
        throw Refusal(path + ": no \"entries\" array");
    std::set<uint32_t> seen;
    for (const Json::Value &e : entries) {
        if (!e.isObject())
            throw Refusal(path + ": an entry that is not an object");
        uint32_t id = ReadId(path, e);
        // The set covers one file only. An overlay may repeat an id of an earlier file, but within
        // one file the later entry would silently replace the first.
        if (!seen.insert(id).second)
            Refuse(path, id, "duplicate id");
        // A removal needs only its id: kind and value are not looked at, and erasing an id the map
        // does not hold is no error.
        if (e.get("absent", false).asBool()) {
            if (!overlay)
                Refuse(path, id, "\"absent\" belongs in an overlay");
            ed.erase(id);
            continue;
        }
        Entry entry = ReadEntry(path, e, id);
        auto old = ed.find(id);
        // An overlay that replaces a text keeps the room of the field it fills.
        if (old != ed.end() && entry.room == 0)
            entry.room = old->second.room;
        ed[id] = entry;
    }
}

} // namespace edition
