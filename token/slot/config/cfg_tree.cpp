// The configuration tree: groups, items and language columns, each level
// allocated on its first value, and the parser of a record area.
#include "kvconfig.h"

#include "kvbase.h"

#include <cstring>

namespace {

// Turns a record area into a three-level table and answers lookups by group, item and column.
// CfgTreeParse walks the records, hands text records to CfgParseString for their columns, and
// stores each value through CfgTreeAddValue, which creates the tables on the way. The tree owns
// copies of all values, so the area may be released after parsing. CfgTreeGetValue only reads, and
// CfgTreeDestroy frees everything from the leaves up.
constexpr uint32_t kRecordHeader = 8; // id, data length
constexpr uint32_t kEntryHeader = 5;  // column, text length

// Built byte by byte, so the position may be unaligned and the result does not depend on the
// host's byte order.
uint32_t ReadLe32(const uint8_t *p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// The callers count on zero-filled memory: a new table must read as null pointers and zero counts,
// or lookup and release would follow garbage.
template <typename T> T *AllocTable(uint32_t count)
{
    void *p = nullptr;
    if (KvMemAlloc(&p, nullptr, uint32_t(count * sizeof(T))) != KV_OK)
        return nullptr;
    return static_cast<T *>(p);
}

void FreeItem(BlkCfgItemTag &item)
{
    // The count is nonzero only once the column table exists, so an item that never received a
    // value has nothing to walk.
    for (uint32_t c = 0; c < item.u4Count && item.pColumns; ++c) {
        void *data = item.pColumns[c].pu1Data;
        KvMemFree(&data);
    }
    void *columns = item.pColumns;
    KvMemFree(&columns);
}

void FreeGroup(BlkCfgGroupTag &group)
{
    for (uint32_t i = 0; i < group.u4Count && group.pItems; ++i)
        FreeItem(group.pItems[i]);
    void *items = group.pItems;
    KvMemFree(&items);
}

} // namespace

KvResult CfgTreeCreate(BlkCfgTreeTag **tree)
{
    if (!tree)
        return KV_ERR_PARAM;
    *tree = AllocTable<BlkCfgTreeTag>(1);
    return *tree ? KV_OK : KV_ERR_NO_MEMORY;
}

KvResult CfgTreeDestroy(BlkCfgTreeTag *tree)
{
    if (!tree)
        return KV_OK;
    // Children go first, because the only pointers to them are in the tables freed afterwards.
    for (uint32_t g = 0; g < tree->u4Count && tree->pGroups; ++g)
        FreeGroup(tree->pGroups[g]);
    void *groups = tree->pGroups;
    KvMemFree(&groups);
    void *self = tree;
    KvMemFree(&self);
    return KV_OK;
}

KvResult CfgTreeAddValue(BlkCfgTreeTag *tree, uint32_t group, uint32_t item, uint32_t column, uint32_t kind,
                         const uint8_t *data, uint32_t length)
{
    if (!tree || group >= KV_CFG_GROUPS || item >= KV_CFG_ITEMS || column >= KV_CFG_COLUMNS)
        return KV_ERR_PARAM;
    // Null data is accepted with length 0, and then a present but empty value is stored.
    if (!data && length)
        return KV_ERR_PARAM;
    if (!tree->pGroups) {
        if (!(tree->pGroups = AllocTable<BlkCfgGroupTag>(KV_CFG_GROUPS)))
            return KV_ERR_NO_MEMORY;
        // The count is set only after the table exists, so a failed allocation leaves a level that
        // still reads as empty.
        tree->u4Count = KV_CFG_GROUPS;
    }
    BlkCfgGroupTag &g = tree->pGroups[group];
    if (!g.pItems) {
        if (!(g.pItems = AllocTable<BlkCfgItemTag>(KV_CFG_ITEMS)))
            return KV_ERR_NO_MEMORY;
        g.u4Count = KV_CFG_ITEMS;
    }
    BlkCfgItemTag &it = g.pItems[item];
    if (!it.pColumns) {
        if (!(it.pColumns = AllocTable<BlkCfgValueTag>(KV_CFG_COLUMNS)))
            return KV_ERR_NO_MEMORY;
        it.u4Count = KV_CFG_COLUMNS;
    }
    BlkCfgValueTag &v = it.pColumns[column];
    // The first value of a place wins; a second one is an error of the area.
    if (v.pu1Data)
        return KV_ERR_PARAM;
    // One extra zero byte keeps every stored text terminated.
    uint8_t *copy = AllocTable<uint8_t>(length + 1);
    if (!copy)
        return KV_ERR_NO_MEMORY;
    if (length)
        std::memcpy(copy, data, length);
    v.u4Kind = kind;
    v.u4Len = length;
    // A non-null pointer is what marks a place as taken, both for the duplicate check above and
    // for lookups.
    v.pu1Data = copy;
    return KV_OK;
}

KvResult CfgParseString(BlkCfgTreeTag *tree, uint32_t id, const uint8_t *data, uint32_t length)
{
    if (!tree || (!data && length))
        return KV_ERR_INVALID_DATA;
    uint32_t pos = 0;
    // pos never passes length, so the subtraction cannot wrap. An entry of column 1, length 3 and
    // "ab" with its zero takes 8 bytes: 3 + 5 fits, pos becomes 8 and the loop ends. A bare header
    // at the very end does not enter the loop and is refused below.
    while (length - pos > kEntryHeader) {
        uint32_t column = data[pos];
        uint32_t m = ReadLe32(data + pos + 1);
        // 64-bit sum: a length near 2^32 must not wrap past the check.
        if (uint64_t(m) + kEntryHeader > length - pos)
            return KV_ERR_INVALID_DATA;
        // Any failure to store, even lack of memory, is reported as invalid data.
        if (CfgTreeAddValue(tree, KV_CFG_ID_GROUP(id), KV_CFG_ID_ITEM(id), column, KV_CFG_KIND_TEXT,
                            data + pos + kEntryHeader, m) != KV_OK)
            return KV_ERR_INVALID_DATA;
        pos += kEntryHeader + m;
    }
    return pos == length ? KV_OK : KV_ERR_INVALID_DATA;
}

namespace {

KvResult ParseInto(BlkCfgTreeTag *tree, const uint8_t *records, uint32_t length)
{
    uint32_t pos = 0;
    while (length - pos > kRecordHeader) {
        uint32_t id = ReadLe32(records + pos);
        uint32_t n = ReadLe32(records + pos + 4);
        if (uint64_t(n) + kRecordHeader > length - pos)
            return KV_ERR_INVALID_DATA;
        const uint8_t *data = records + pos + kRecordHeader;
        // Text carries its own list of columns; a value of another kind has just one form and is
        // kept in column 0.
        KvResult rc = KV_CFG_ID_KIND(id) == KV_CFG_KIND_TEXT
                          ? CfgParseString(tree, id, data, n)
                          : CfgTreeAddValue(tree, KV_CFG_ID_GROUP(id), KV_CFG_ID_ITEM(id), 0,
                                            KV_CFG_ID_KIND(id), data, n);
        if (rc != KV_OK)
            return KV_ERR_INVALID_DATA;
        pos += kRecordHeader + n;
    }
    return pos == length ? KV_OK : KV_ERR_INVALID_DATA;
}

} // namespace

KvResult CfgTreeParse(const uint8_t *records, uint32_t length, BlkCfgTreeTag **tree)
{
    if (!tree)
        return KV_ERR_PARAM;
    *tree = nullptr;
    if (!records && length)
        return KV_ERR_PARAM;
    BlkCfgTreeTag *built = nullptr;
    KvResult rc = CfgTreeCreate(&built);
    if (rc != KV_OK)
        return rc;
    // The caller's pointer stays null until the whole area has parsed, so a half-built tree is
    // never handed out.
    if (ParseInto(built, records, length) != KV_OK) {
        CfgTreeDestroy(built);
        return KV_ERR_INVALID_DATA;
    }
    *tree = built;
    return KV_OK;
}

KvResult CfgTreeGetValue(const BlkCfgTreeTag *tree, uint32_t group, uint32_t item, uint32_t column,
                         uint32_t *kind, uint8_t *buffer, uint32_t *length)
{
    if (!tree || !length)
        return KV_ERR_PARAM;
    // A level without a table has count 0, so any index there ends as not found before the pointer
    // is used.
    if (group >= tree->u4Count || !tree->pGroups)
        return KV_ERR_NOT_FOUND;
    const BlkCfgGroupTag &g = tree->pGroups[group];
    if (item >= g.u4Count || !g.pItems)
        return KV_ERR_NOT_FOUND;
    const BlkCfgItemTag &it = g.pItems[item];
    if (column >= it.u4Count || !it.pColumns)
        return KV_ERR_NOT_FOUND;
    const BlkCfgValueTag &v = it.pColumns[column];
    if (!v.pu1Data)
        return KV_ERR_NOT_FOUND;
    // Written before the copy, so the caller learns the kind even if returning the data fails.
    if (kind)
        *kind = v.u4Kind;
    return KvGetReturnData(v.pu1Data, v.u4Len, buffer, length);
}
