// The USB id lists of the product profile: texts such as
// "HID=2B4CC10F|2B4C0001,PCSC=...,SCSI=..." turned into id arrays.
#include "kvslot.h"

#include <cstring>

namespace {

constexpr uint32_t kAllowListsId = 0x00110002;
constexpr uint32_t kDenyListsId = 0x00110003;
constexpr uint32_t kListTextRoom = 2048;

// ORing 0x20 folds 'A'-'F' onto 'a'-'f', so one range test serves both cases: 'C' gives 12.
// Anything else gives -1, which is what ends a number in ParseHexPiece.
int HexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if ((c | 0x20) >= 'a' && (c | 0x20) <= 'f')
        return (c | 0x20) - 'a' + 10;
    return -1;
}

// One piece in the manner of "%x": blanks, an optional 0x, hex digits; 0
// when nothing is readable. Longer numbers keep their low 32 bits.
uint32_t ParseHexPiece(const char *p, const char *end)
{
    while (p < end && (*p == ' ' || *p == '\t'))
        ++p;
    // The prefix is skipped only when a hex digit follows; the length test comes first so that
    // p[2] is never read beyond the piece.
    if (end - p > 2 && p[0] == '0' && (p[1] | 0x20) == 'x' && HexDigit(p[2]) >= 0)
        p += 2;
    uint32_t value = 0;
    for (; p < end && HexDigit(*p) >= 0; ++p)
        value = value << 4 | uint32_t(HexDigit(*p));
    return value;
}

void ParseKey(const char *text, const char *key, uint32_t *ids, uint32_t *count)
{
    const char *start = std::strstr(text, key);
    if (!start) {
        *count = 0;
        return;
    }
    start += std::strlen(key);
    // The last key has no comma after it, so its list runs to the end of the text.
    const char *end = std::strchr(start, ',');
    size_t n = end ? size_t(end - start) : std::strlen(start);
    // The list is cut out because ProfileParseHexList knows only '|' and the NUL: left in place,
    // its search for the next '|' would run on into the following key's ids.
    char list[kListTextRoom];
    std::memcpy(list, start, n);
    list[n] = '\0';
    ProfileParseHexList(list, ids, count);
}

} // namespace

void ProfileParseHexList(char *text, uint32_t *ids, uint32_t *count)
{
    if (!count)
        return;
    // *count is the room on entry and the number of ids on return; ids beyond the room are dropped
    // without an error.
    uint32_t capacity = *count;
    *count = 0;
    if (!text || !*text || !ids || capacity == 0)
        return;
    const char *p = text;
    uint32_t taken = 0;
    while (taken < capacity) {
        const char *bar = std::strchr(p, '|');
        const char *end = bar ? bar : p + std::strlen(p);
        // An empty piece before a '|' still takes a place, as 0: "1||2" gives 1, 0, 2, while
        // "1|2|" gives just 1, 2.
        ids[taken++] = ParseHexPiece(p, end);
        // The list ends with the text or with nothing after a '|'.
        if (!bar || bar[1] == '\0')
            break;
        p = bar + 1;
    }
    *count = taken;
}

void ProfileParseVidPidLists(BlkCfgHandleTag *config, uint32_t which, uint32_t *hidIds, uint32_t *hidCount,
                             uint32_t *ccidIds, uint32_t *ccidCount, uint32_t *msdIds, uint32_t *msdCount)
{
    struct {
        const char *key;
        uint32_t *ids;
        uint32_t *count;
    } lists[] = {{"HID=", hidIds, hidCount}, {"PCSC=", ccidIds, ccidCount}, {"SCSI=", msdIds, msdCount}};
    uint32_t capacity[3];
    for (int i = 0; i < 3; ++i) {
        // The room is saved before the count is zeroed, since ParseKey needs it again below.
        // Clearing everything first means a failed read leaves empty lists, not the caller's old
        // contents.
        capacity[i] = lists[i].count ? *lists[i].count : 0;
        if (lists[i].ids)
            std::memset(lists[i].ids, 0, capacity[i] * sizeof(uint32_t));
        if (lists[i].count)
            *lists[i].count = 0;
    }
    char text[kListTextRoom];
    uint32_t length = sizeof(text);
    // Any value of which other than 1 selects the deny lists.
    if (KvCfgGetString(config, which == 1 ? kAllowListsId : kDenyListsId, text, &length) != KV_OK)
        return;
    for (int i = 0; i < 3; ++i) {
        if (!lists[i].ids || !lists[i].count)
            continue;
        *lists[i].count = capacity[i];
        ParseKey(text, lists[i].key, lists[i].ids, lists[i].count);
    }
}
