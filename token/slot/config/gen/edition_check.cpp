// Checks of a whole edition: references between values, the encoded record
// area, and a read-back of every text through the reader itself.
#include "edition_gen.h"

#include "kvconfig.h"

#include <functional>
#include <memory>
#include <set>

namespace edition {

namespace {

// Passes of the reader's expansion; a deeper chain would stay unexpanded.
constexpr int kMaxDepth = 5;
// Indexed like Entry texts, and used only to name the column in a refusal.
const char *const kColumnNames[kColumns] = {"en", "zh_hans", "zh_hant"};
// Language codes that select columns 0, 1 and 2.
constexpr uint32_t kLanguageOfColumn[kColumns] = {1, 0, 2};

// Value of a hex digit, -1 for any other character.
int HexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    // Setting bit 0x20 folds capitals onto small letters: "F" is 0x46, becomes 0x66 and yields 15.
    if ((c | 0x20) >= 'a' && (c | 0x20) <= 'f')
        return (c | 0x20) - 'a' + 10;
    return -1;
}

// The ids a text refers to, scanned the way the reader scans it.
std::vector<uint32_t> References(const std::string &text)
{
    std::vector<uint32_t> ids;
    size_t pos = 0;
    for (;;) {
        size_t open = text.find("$(0x", pos);
        if (open == std::string::npos)
            return ids;
        size_t close = text.find(')', open + 4);
        if (close == std::string::npos)
            return ids;
        // "$(0x10012)" gives 0x10012. With more than eight digits the upper ones are shifted out,
        // just as in the reader, so both see the same id.
        uint32_t id = 0;
        bool hex = true;
        for (size_t i = open + 4; i < close && hex; ++i) {
            int v = HexValue(text[i]);
            hex = v >= 0;
            id = id << 4 | uint32_t(hex ? v : 0);
        }
        if (!hex) {
            // Only the opening is skipped, so in "$(0x$(0x10012)" the inner reference is still
            // found.
            pos = open + 4;
            continue;
        }
        ids.push_back(id);
        pos = close + 1;
    }
}

// Lowest byte first, the order in which the tree parser reads ids and lengths.
void PutLe32(std::vector<uint8_t> &out, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        out.push_back(uint8_t(v >> (8 * i)));
}

} // namespace

void CheckPlaces(const Edition &ed)
{
    std::map<uint32_t, uint32_t> places;
    for (const auto &[id, entry] : ed) {
        // The mask drops the kind: 0x110012 and 0x120012 both become 0x100012. The reader's tree
        // has one place for both and would refuse the second value.
        auto [it, fresh] = places.emplace(id & 0x00F00FFFu, id);
        if (!fresh)
            throw Refusal("id " + IdText(id) + ": same group and item as id " + IdText(it->second));
    }
}

void CheckReferences(const Edition &ed)
{
    // Each column is checked by itself, since its texts may refer to other ids than those of the
    // next column.
    for (int c = 0; c < kColumns; ++c) {
        std::map<uint32_t, int> depth;
        // Holds the ids on the current path; meeting one of them again means that the text leads
        // back to itself.
        std::set<uint32_t> active;
        // Passes needed to expand the text of id in column c completely.
        std::function<int(uint32_t)> depthOf = [&](uint32_t id) -> int {
            auto known = depth.find(id);
            if (known != depth.end())
                return known->second;
            if (!active.insert(id).second)
                throw Refusal("id " + IdText(id) + ": column " + kColumnNames[c] +
                              ": references form a cycle");
            int deepest = 0;
            for (uint32_t ref : References(ed.at(id).texts[c])) {
                auto target = ed.find(ref);
                uint32_t kind = (ref >> 16) & 0xF;
                // Bits outside group, kind and item must be zero, even if the edition has an entry
                // under that id.
                if (target == ed.end() || (ref & 0xFF00F000u))
                    throw Refusal("id " + IdText(id) + ": column " + kColumnNames[c] +
                                  ": reference to missing id " + IdText(ref));
                // The reader replaces only kinds 1 to 4 and would leave any other reference
                // standing in the text.
                if (kind == 0 || kind > 4)
                    throw Refusal("id " + IdText(id) + ": column " + kColumnNames[c] +
                                  ": reference to the byte value " + IdText(ref));
                // A number is finished after one pass, a text needs one more than its own depth.
                // If A refers to B and B to a number, B has depth 1 and A has 2.
                int d = kind == 1 ? depthOf(ref) + 1 : 1;
                deepest = d > deepest ? d : deepest;
            }
            active.erase(id);
            if (deepest > kMaxDepth)
                throw Refusal("id " + IdText(id) + ": column " + kColumnNames[c] +
                              ": references nested deeper than 5 levels");
            return depth[id] = deepest;
        };
        for (const auto &[id, entry] : ed)
            if (((id >> 16) & 0xF) == 1)
                depthOf(id);
    }
}

std::vector<uint8_t> EncodeRecords(const Edition &ed)
{
    // The order in the area does not affect lookups, because each entry starts with its column
    // number.
    static const int kColumnOrder[kColumns] = {1, 0, 2};
    std::vector<uint8_t> out;
    for (const auto &[id, entry] : ed) {
        std::vector<uint8_t> data;
        if (((id >> 16) & 0xF) == 1) {
            for (int c : kColumnOrder) {
                data.push_back(uint8_t(c));
                // The length includes the final zero: "ab" in column 1 is written as 1, then 3 in
                // four bytes, then the two letters and 0.
                PutLe32(data, uint32_t(entry.texts[c].size() + 1));
                data.insert(data.end(), entry.texts[c].begin(), entry.texts[c].end());
                data.push_back(0);
            }
        } else {
            data = entry.bytes;
        }
        PutLe32(out, id);
        PutLe32(out, uint32_t(data.size()));
        out.insert(out.end(), data.begin(), data.end());
    }
    return out;
}

void CheckWithReader(const Edition &ed, const std::vector<uint8_t> &records)
{
    BlkCfgHandleTag *handle = nullptr;
    static const uint8_t kEmpty = 0;
    // An empty vector may return a null pointer, so a real address goes with the length 0.
    if (KvCfgInit(records.empty() ? &kEmpty : records.data(), uint32_t(records.size()), &handle) != KV_OK)
        throw Refusal("the reader refuses the encoded records");
    // Releases the handle on every way out, including the refusals thrown in the loop.
    std::unique_ptr<BlkCfgHandleTag, KvResult (*)(BlkCfgHandleTag *)> guard(handle, KvCfgRelease);
    for (const auto &[id, entry] : ed) {
        if (((id >> 16) & 0xF) != 1)
            continue;
        for (int c = 0; c < kColumns; ++c) {
            KvCfgSetLangId(handle, kLanguageOfColumn[c]);
            uint32_t size = 0;
            // With no buffer the call expands the text and reports only the size it needs.
            KvResult rc = KvCfgGetString(handle, id, nullptr, &size);
            if (rc != KV_OK)
                throw Refusal("id " + IdText(id) + ": column " + kColumnNames[c] +
                              ": the reader cannot expand it");
            // A room of 0 means that no limit is set for the entry.
            if (entry.room && size > entry.room)
                throw Refusal("id " + IdText(id) + ": column " + kColumnNames[c] + ": expands to " +
                              std::to_string(size) + " bytes with its NUL, more than its room of " +
                              std::to_string(entry.room));
        }
    }
}

} // namespace edition
