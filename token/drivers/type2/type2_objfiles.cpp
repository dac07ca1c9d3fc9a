// The object files this process has read: each one's record and content,
// kept per application with the content change counter they were read
// under and answered again while that counter has not moved, so that a
// search of the provider's data objects asks the card nothing twice. Every
// operation of this driver that creates, writes or deletes an object file
// publishes change 0x10 before its command goes to the card. Contents may be
// private: they are wiped whenever they go, and they all go when this
// process ends its login.
#include "drivers/type2/type2_cache_internal.h"

using namespace kv::type2;

namespace {

// What all kept contents of this process may hold together; beyond it a
// content is read from the card each time.
constexpr uint32_t kContentRoom = 1u << 20;
constexpr uint32_t kNameRoom = 18; // "KVOBJ", eight class digits, four id digits
// The most one answer carries; a read to the end that fills it may not be
// the whole file.
constexpr uint32_t kAnswerRoom = KV_T2_BUFFER_SIZE - 2;
// The read command's offsets have 24 bits.
constexpr uint32_t kAddressable = 1u << 24;

struct KeptObject {
    uint32_t appId;
    uint32_t counter;
    char name[kNameRoom];
    Type2FileInfo info;
    uint32_t hasInfo;
    uint8_t *content; // owned by the kept element; NULL until read
    uint32_t contentLen;
};

void DropContent(KeptObject *k)
{
    if (k->content) {
        KvMemSafeClear(k->content, k->contentLen);
        KvMemFree(reinterpret_cast<void **>(&k->content));
    }
    k->contentLen = 0;
}

// The list stores a copy of the element and takes over its content.
void *Duplicate(const void *e)
{
    void *copy = nullptr;
    return KvMemAlloc(&copy, e, sizeof(KeptObject)) == 0 ? copy : nullptr;
}
void Release(void *e)
{
    KeptObject *k = static_cast<KeptObject *>(e);
    DropContent(k);
    KvMemSafeClear(k, sizeof(*k));
    KvMemFree(&e);
}
int32_t Same(const void *stored, const void *key)
{
    const KeptObject *a = static_cast<const KeptObject *>(stored), *b = static_cast<const KeptObject *>(key);
    return a->appId == b->appId && strncmp(a->name, b->name, kNameRoom) == 0 ? 0 : 1;
}
int32_t Stale(const void *stored, const void *counter)
{
    const uint32_t now = *static_cast<const uint32_t *>(counter);
    return static_cast<const KeptObject *>(stored)->counter != now ? 0 : 1;
}
int32_t Every(const void *, const void *) { return 0; }

// The kept element of the file under the current counter, made when missing;
// elements of an earlier counter go first.
KeptObject *Kept(Type2DrvContext *ctx, uint32_t appId, const char *name)
{
    if (!ctx->objects || !NameLength(name, kNameRoom - 1))
        return nullptr;
    const uint32_t now = ctx->cache->counters[0];
    ListDropIf(ctx->objects, Stale, &now);
    KeptObject key = {};
    key.appId = appId;
    key.counter = now;
    FieldSet(key.name, sizeof(key.name), name);
    void *found = nullptr;
    if (KvListFind(ctx->objects, &key, &found) == 0 && found)
        return static_cast<KeptObject *>(found);
    if (KvListAdd(ctx->objects, &key) != 0 || KvListFind(ctx->objects, &key, &found) != 0)
        return nullptr;
    return static_cast<KeptObject *>(found);
}

// The whole content of a file whose first answer (read to the end as far as
// one answer holds) was full: the file may go on, so its size is asked of the
// card and the rest read in pieces of the device's answer limit. *whole is
// allocated when the file is longer than the first answer; room: what the
// caller takes (a longer file answers its size and KV_ERR_BUFFER_TOO_SMALL).
KvResult ReadOn(Type2DrvContext *ctx, uint32_t appId, const char *name, const Answer &first, uint32_t room,
                uint8_t **whole, uint32_t *wholeLen)
{
    *wholeLen = first.len;
    Type2FileInfo info;
    KvResult rc = Type2CmdGetFileInfo(ctx->slotId, uint16_t(appId), name, &info);
    if (rc != 0 || info.size <= first.len)
        return rc;
    if (info.size > kAddressable)
        return KV_T2_ERR_ANSWER;
    *wholeLen = info.size;
    if (info.size > room)
        return KV_ERR_BUFFER_TOO_SMALL;
    Type2DevSummary *summary = nullptr;
    if ((rc = Type2DevSummaryGet(ctx->slotId, reinterpret_cast<uint8_t *>(ctx->cache), &summary)) != 0)
        return rc;
    if (summary->maxAnswer == 0)
        return KV_T2_ERR_ANSWER;
    if ((rc = KvMemAlloc(reinterpret_cast<void **>(whole), nullptr, info.size)) != 0)
        return rc;
    memcpy(*whole, first.data, first.len);
    rc = Type2CmdReadFileInPieces(ctx->slotId, uint16_t(appId), name, first.len, *whole + first.len,
                                  info.size - first.len, summary->maxAnswer);
    if (rc != 0) {
        KvMemSafeClear(*whole, info.size);
        KvMemFree(reinterpret_cast<void **>(whole));
    }
    return rc;
}

uint32_t ContentKept(const BlkListTag *list)
{
    uint32_t total = 0;
    for (const BlkListNodeTag *n = list->pHead; n; n = n->pNext)
        total += static_cast<const KeptObject *>(n->pvElem)->contentLen;
    return total;
}

} // namespace

KvResult Type2ObjFilesInit(BlkListTag **list) { return KvListInit(list, Duplicate, Release, Same); }

KvResult Type2ObjFileInfo(Type2DrvContext *ctx, uint32_t appId, const char *name, Type2FileInfo *out)
{
    if (!ctx || !ctx->cache || !out)
        return KV_T2_ERR_ARG;
    KeptObject *k = Kept(ctx, appId, name);
    if (k && k->hasInfo) {
        *out = k->info;
        return 0;
    }
    KvResult rc = Type2CmdGetFileInfo(ctx->slotId, uint16_t(appId), name, out);
    if (rc == 0 && k) {
        k->info = *out;
        k->hasInfo = 1;
    }
    return rc;
}

KvResult Type2ObjFileRead(Type2DrvContext *ctx, uint32_t appId, const char *name, uint8_t *buf,
                          uint32_t *ioLen)
{
    if (!ctx || !ctx->cache || !ioLen)
        return KV_T2_ERR_ARG;
    // The card answers at most the length asked for: without a buffer the
    // file's size is the answer.
    if (!buf) {
        Type2FileInfo info;
        KvResult rc = Type2ObjFileInfo(ctx, appId, name, &info);
        if (rc == 0)
            *ioLen = info.size;
        return rc;
    }
    KeptObject *k = Kept(ctx, appId, name);
    // A change built from the content reads it from the card: another
    // program may have written the file in place since it was kept.
    if (k && k->content && SlotReadMarkedForChange() != kSlotReadsNone)
        DropContent(k);
    if (k && k->content)
        return KvGetReturnData(k->content, k->contentLen, buf, ioLen);
    // Length 0 reads to the end: the card bounds the answer by its own
    // buffer, and the caller's length bounds what is copied out.
    Answer answer;
    answer.len = sizeof(answer.data);
    KvResult rc = Type2CmdReadFile(ctx->slotId, uint16_t(appId), name, 0, 0, answer.data, &answer.len);
    if (rc != 0)
        return rc;
    uint8_t *whole = nullptr;
    uint32_t len = answer.len;
    if (answer.len >= kAnswerRoom && (rc = ReadOn(ctx, appId, name, answer, *ioLen, &whole, &len)) != 0) {
        if (rc == KV_ERR_BUFFER_TOO_SMALL)
            *ioLen = len;
        return rc;
    }
    const uint8_t *content = whole ? whole : answer.data;
    if (k && len > 0 && ContentKept(ctx->objects) + len <= kContentRoom &&
        KvMemAlloc(reinterpret_cast<void **>(&k->content), content, len) == 0)
        k->contentLen = len;
    rc = KvGetReturnData(content, len, buf, ioLen);
    if (whole) {
        KvMemSafeClear(whole, len);
        KvMemFree(reinterpret_cast<void **>(&whole));
    }
    return rc;
}

void Type2ObjFilesDrop(Type2DrvContext *ctx)
{
    if (ctx)
        ListDropIf(ctx->objects, Every, nullptr);
}
