// The object cache in the data area of the shared cache: certificates and
// key-object attributes of containers, as a two-level tree of nodes with
// 8-byte host-order headers {tag, length}. A node whose tag lies in
// 0x80000000-0x8FFFFFFF holds nodes; level 1 holds one per application,
// level 2 its items. Stored bytes are read as hostile: every length is
// bounded before use, and bytes that do not parse empty the cache.
#include "drivers/type2/type2_cache_internal.h"

#include <vector>

using namespace kv::type2;

namespace {

// Keeps certificates and key attributes in the shared cache by rewriting the whole tree. Load
// parses the area into vectors, Read searches them, and Put and Drop change them and hand them to
// Store, which lays them out again from the start. The exported functions only build the tag of an
// item and pass it on. An item is found by its application node and a tag that packs container,
// key type and, for attributes, class.
constexpr uint32_t kHeader = 8;

// Only the top four bits decide: 0x80000003 holds nodes, 0x10020005 holds bytes.
bool Constructed(uint32_t tag) { return (tag & 0xF0000000u) == 0x80000000u; }

struct Item {
    uint32_t tag;
    std::vector<uint8_t> value;
};
struct AppNode {
    uint32_t tag;
    std::vector<Item> items;
};
using Tree = std::vector<AppNode>;

// Testing avail first keeps avail - kHeader from wrapping below zero; on success the value lies
// wholly within avail.
bool ReadHeader(const uint8_t *p, uint32_t avail, uint32_t *tag, uint32_t *len)
{
    if (avail < kHeader)
        return false;
    memcpy(tag, p, 4);
    memcpy(len, p + 4, 4);
    return *len <= avail - kHeader;
}

// For example, a node {0x80000001, 20} holding an item {0x10010002, 12} fills 28 bytes: i runs
// from 0 to 20 and at from 0 to 28. On false the tree may be partly filled, which is why Load
// clears it.
bool Parse(const uint8_t *data, uint32_t len, Tree *tree)
{
    for (uint32_t at = 0; at < len;) {
        uint32_t tag, n;
        // Exactly two levels are accepted: the outer tag must be constructed, the inner one must
        // not.
        if (!ReadHeader(data + at, len - at, &tag, &n) || !Constructed(tag))
            return false;
        AppNode app{tag, {}};
        const uint8_t *v = data + at + kHeader;
        for (uint32_t i = 0; i < n;) {
            uint32_t itag, in;
            if (!ReadHeader(v + i, n - i, &itag, &in) || Constructed(itag))
                return false;
            // The value is copied, as Store later overwrites the very area it was read from.
            app.items.push_back({itag, std::vector<uint8_t>(v + i + kHeader, v + i + kHeader + in)});
            i += kHeader + in;
        }
        tree->push_back(std::move(app));
        at += kHeader + n;
    }
    return true;
}

// Summed in 64 bits so that the comparison with the limit cannot be fooled by a wrapped total.
uint64_t Size(const Tree &tree)
{
    uint64_t total = 0;
    for (const AppNode &a : tree) {
        total += kHeader;
        for (const Item &i : a.items)
            total += kHeader + i.value.size();
    }
    return total;
}

void PutHeader(uint8_t *p, uint32_t tag, uint32_t len)
{
    memcpy(p, &tag, 4);
    memcpy(p + 4, &len, 4);
}

// Writes the tree unless it outgrows the area (then the old content stays).
void Store(Type2SharedCache *cache, const Tree &tree)
{
    uint64_t total = Size(tree);
    if (total > KV_T2_OBJECTS_MAX)
        return;
    // The stored length may be damaged; clipping it keeps the clearing below inside the area.
    uint32_t old = cache->objectsLen <= KV_T2_OBJECTS_MAX ? cache->objectsLen : KV_T2_OBJECTS_MAX;
    uint32_t at = 0;
    for (const AppNode &a : tree) {
        // The node's header comes before its items, so their total is needed first: one item of 12
        // bytes gives a body of 20.
        uint32_t body = 0;
        for (const Item &i : a.items)
            body += kHeader + uint32_t(i.value.size());
        PutHeader(cache->objects + at, a.tag, body);
        at += kHeader;
        for (const Item &i : a.items) {
            PutHeader(cache->objects + at, i.tag, uint32_t(i.value.size()));
            if (!i.value.empty())
                memcpy(cache->objects + at + kHeader, i.value.data(), i.value.size());
            at += kHeader + uint32_t(i.value.size());
        }
    }
    // After a shrink the tail is zeroed, so no bytes of dropped items stay behind the new end.
    if (old > at)
        memset(cache->objects + at, 0, old - at);
    cache->objectsLen = at;
}

// Damaged content is not an error to the caller: the cache is emptied and 0 returned with an empty
// tree, so a Put can start afresh.
KvResult Load(Type2DrvContext *ctx, Tree *tree)
{
    if (!ctx || !ctx->cache || !ctx->data)
        return KV_T2_ERR_NOT_OPEN;
    Type2SharedCache *c = ctx->cache;
    if (c->objectsLen > KV_T2_OBJECTS_MAX || !Parse(c->objects, c->objectsLen, tree)) {
        Type2ObjEmpty(ctx);
        tree->clear();
    }
    return 0;
}

uint32_t AppTag(uint32_t appId) { return 0x80000000u | (appId & 0xFFFFu); }
// Container 5 with key type 2 gives 0x10020005. The leading 1 keeps certificates apart from
// attributes, which start with 2.
uint32_t CertTag(uint32_t cntId, uint32_t keyType)
{
    return 0x10000000u | (keyType & 0xFu) << 16 | (cntId & 0xFFFFu);
}
// Class 3, key type 1 and container 5 give 0x20310005.
uint32_t AttrTag(uint32_t cntId, uint32_t keyType, uint32_t cls)
{
    return 0x20000000u | (cls & 0xFu) << 20 | (keyType & 0xFu) << 16 | (cntId & 0xFFFFu);
}

KvResult Read(Type2DrvContext *ctx, uint32_t appId, uint32_t tag, uint8_t *out, uint32_t *ioLen)
{
    if (!ioLen)
        return KV_T2_ERR_ARG;
    Tree tree;
    KvResult rc = Load(ctx, &tree);
    if (rc != 0)
        return rc;
    for (const AppNode &a : tree)
        if (a.tag == AppTag(appId))
            for (const Item &i : a.items)
                if (i.tag == tag)
                    return KvGetReturnData(i.value.data(), uint32_t(i.value.size()), out, ioLen);
    // An item that is not cached gives the same code as a closed cache.
    return KV_T2_ERR_NOT_OPEN;
}

KvResult Put(Type2DrvContext *ctx, uint32_t appId, uint32_t tag, const uint8_t *data, uint32_t len)
{
    // Storing is best effort: the result is 0 even when nothing was kept, so success does not
    // prove that a later read finds the item.
    if (!data || !len || !ctx || !ctx->data || len > KV_T2_OBJECTS_MAX)
        return 0;
    Tree tree;
    if (Load(ctx, &tree) != 0)
        return 0;
    AppNode *app = nullptr;
    for (AppNode &a : tree)
        if (a.tag == AppTag(appId))
            app = &a;
    if (!app) {
        tree.push_back({AppTag(appId), {}});
        // The pointer is taken after push_back, which may have moved the nodes.
        app = &tree.back();
    }
    Item *item = nullptr;
    for (Item &i : app->items)
        if (i.tag == tag)
            item = &i;
    if (item)
        item->value.assign(data, data + len);
    else
        app->items.push_back({tag, std::vector<uint8_t>(data, data + len)});
    Store(ctx->cache, tree);
    return 0;
}

KvResult Drop(Type2DrvContext *ctx, uint32_t appId, uint32_t tag, bool wholeApp)
{
    Tree tree;
    KvResult rc = Load(ctx, &tree);
    if (rc != 0)
        return rc;
    for (size_t a = 0; a < tree.size(); ++a) {
        if (tree[a].tag != AppTag(appId))
            continue;
        std::vector<Item> &items = tree[a].items;
        // Erasing moves the next item to position i, so i advances only past items that stay.
        for (size_t i = 0; !wholeApp && i < items.size();)
            items[i].tag == tag ? (void)items.erase(items.begin() + i) : (void)++i;
        // The last item of an application takes its node along.
        if (wholeApp || items.empty())
            tree.erase(tree.begin() + a);
        // Returning right after the first matching node means the index is not used again once
        // that node may have been erased.
        Store(ctx->cache, tree);
        return 0;
    }
    return 0;
}

} // namespace

KvResult Type2ObjReadCert(Type2DrvContext *ctx, uint32_t appId, uint32_t cntId, uint32_t keyType,
                          uint8_t *out, uint32_t *ioLen)
{
    return Read(ctx, appId, CertTag(cntId, keyType), out, ioLen);
}

KvResult Type2ObjStoreCert(Type2DrvContext *ctx, uint32_t appId, uint32_t cntId, uint32_t keyType,
                           const uint8_t *data, uint32_t len)
{
    return Put(ctx, appId, CertTag(cntId, keyType), data, len);
}

KvResult Type2ObjDropCert(Type2DrvContext *ctx, uint32_t appId, uint32_t cntId, uint32_t keyType)
{
    return Drop(ctx, appId, CertTag(cntId, keyType), false);
}

KvResult Type2ObjReadAttr(Type2DrvContext *ctx, uint32_t appId, uint32_t cntId, uint32_t keyType,
                          uint32_t cls, uint8_t *out, uint32_t *ioLen)
{
    return Read(ctx, appId, AttrTag(cntId, keyType, cls), out, ioLen);
}

KvResult Type2ObjStoreAttr(Type2DrvContext *ctx, uint32_t appId, uint32_t cntId, uint32_t keyType,
                           uint32_t cls, const uint8_t *data, uint32_t len)
{
    return Put(ctx, appId, AttrTag(cntId, keyType, cls), data, len);
}

KvResult Type2ObjDropAttr(Type2DrvContext *ctx, uint32_t appId, uint32_t cntId, uint32_t keyType,
                          uint32_t cls)
{
    return Drop(ctx, appId, AttrTag(cntId, keyType, cls), false);
}

// The tag 0 is not looked at, as wholeApp skips the search for items.
KvResult Type2ObjDropApp(Type2DrvContext *ctx, uint32_t appId) { return Drop(ctx, appId, 0, true); }

// Load calls this when the bytes do not parse, so it must work without parsing them and trusts the
// stored length only up to the limit.
KvResult Type2ObjEmpty(Type2DrvContext *ctx)
{
    if (!ctx || !ctx->cache || !ctx->data)
        return KV_T2_ERR_NOT_OPEN;
    Type2SharedCache *c = ctx->cache;
    uint32_t used = c->objectsLen <= KV_T2_OBJECTS_MAX ? c->objectsLen : KV_T2_OBJECTS_MAX;
    memset(c->objects, 0, used);
    c->objectsLen = 0;
    return 0;
}

// A closed cache is refused before anything is cleared. Records, objects and name lists go in one
// step, so none outlives the others.
KvResult Type2EmptyContainers(Type2DrvContext *ctx)
{
    KvResult rc = Type2ObjEmpty(ctx);
    if (rc != 0)
        return rc;
    memset(ctx->cache->cnts, 0, sizeof(ctx->cache->cnts));
    Type2DropNameLists(ctx->cache);
    return 0;
}
