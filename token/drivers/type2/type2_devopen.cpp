// The device open: the per-process context, the device summary, the token
// attribute record and the shared directory cache (created, attached to or
// re-initialised), and the release.
#include "drivers/type2/type2_cache_internal.h"

#include <stdio.h>
#include <string>
#include <unistd.h>

using namespace kv::type2;

namespace {

// Room for the highest word SetUpAttrRecord writes, which takes up bytes 304 to 307.
constexpr uint32_t kAttrSize = 312;
constexpr uint32_t kKeptHeader = 48; // stamp, process, poll word and counters survive a re-initialisation

// Text that fills its field has no terminator, so the search is bounded and returns the full size,
// 64 for a 64-byte field.
uint32_t TextLength(const char *text, uint32_t size) { return uint32_t(strnlen(text, size)); }

// Translates the device's bits one at a time; bits without a rule are dropped. One input bit may
// set several outputs: 0x100 gives 0x20100, and bit 31 alone gives 0x700. The pairs do not run in
// order (0x10 gives 0x4, 0x08 gives 0x8), so a shift cannot replace them.
uint32_t MapSymm(uint32_t v)
{
    uint32_t o = 0;
    if (v & 0x02)
        o |= 0x1;
    if (v & 0x04)
        o |= 0x2;
    if (v & 0x10)
        o |= 0x4;
    if (v & 0x08)
        o |= 0x8;
    if (v & 0x80000100u)
        o |= 0x100;
    if (v & 0x80000200u)
        o |= 0x200;
    if (v & 0x80000400u)
        o |= 0x400;
    if (v & 0x100)
        o |= 0x20000;
    if (v & 0x200)
        o |= 0x10000;
    if (v & 0x400)
        o |= 0x40000;
    return o;
}

// The 0x300, 0x400 and 0x800 bits count only together with 0x20000: 0x20400 gives 0x4, while 0x400
// alone gives 0. With both main bits, 0x30C00 gives 0xD.
uint32_t MapAsym(uint32_t v)
{
    uint32_t o = 0;
    if (v & 0x10000)
        o |= 0x1;
    if (v & 0x20000) {
        if (v & 0x300)
            o |= 0x2;
        if (v & 0x400)
            o |= 0x4;
        if (v & 0x800)
            o |= 0x8;
    }
    return o;
}

// A table of pairs and not a shift: 0x13 gives 0x20 + 0x2 + 0x8 = 0x2A.
uint32_t MapHash(uint32_t v)
{
    uint32_t o = 0;
    if (v & 0x01)
        o |= 0x20;
    if (v & 0x02)
        o |= 0x2;
    if (v & 0x04)
        o |= 0x4;
    if (v & 0x10)
        o |= 0x8;
    if (v & 0x20)
        o |= 0x10;
    return o;
}

// The result has two independent parts. The low part is a single choice, tried in the order 0x02,
// 0x08, 0x04 and left out when 0x01 is set; the high part prefers 0x400 over 0x01. So 0x0C gives
// 0x8, 0x401 gives 0x40000 and 0x402 gives 0x40001. DevAuthAlg later uses the high part alone.
uint32_t MapDevAuth(uint32_t v)
{
    uint32_t o = 0;
    if (!(v & 0x01)) {
        if (v & 0x02)
            o |= 0x1;
        else if (v & 0x08)
            o |= 0x8;
        else if (v & 0x04)
            o |= 0x2;
    }
    if (v & 0x400)
        o |= 0x40000;
    else if (v & 0x01)
        o |= 0x20000;
    return o;
}

// A zero from the device becomes all ones, so the summary fields filled through here are never 0,
// and DrvGetTokenInfo passes 0xFFFFFFFF on to its caller.
uint32_t OrUnset(uint32_t v) { return v ? v : 0xFFFFFFFFu; }

// A half without a key passes. A held one must be SM2 with 32 bytes, or RSA with 128, 256 or 512
// bytes and an exponent of at most 4; any other makes Type2CacheValid refuse the whole block.
bool KeyRecordValid(const Type2CntHalf &h)
{
    if (!h.held)
        return true;
    BlkAsymKeyTag head;
    memcpy(&head, h.pub, 12);
    if (head.algorithm == KV_ASYM_ALG_SM2)
        return head.byteLen == 32;
    if (head.algorithm == KV_ASYM_ALG_RSA)
        return (head.byteLen == 128 || head.byteLen == 256 || head.byteLen == 512) &&
               head.body.rsa.pubExpLen <= 4;
    return false;
}

// The lists keep their own copies of what is added, made here and released through FreeElem. A
// null return reports that the allocation failed.
void *DupFixed(const void *elem, uint32_t size)
{
    void *copy = nullptr;
    return KvMemAlloc(&copy, elem, size) == 0 ? copy : nullptr;
}
void *DupFile(const void *e) { return DupFixed(e, sizeof(Type2FileHandle)); }
void *DupSession(const void *e) { return DupFixed(e, KV_T2_SKEY_ELEMENT); }
void *DupSm2(const void *e) { return DupFixed(e, KV_T2_SM2CTX_ELEMENT); }
void FreeElem(void *e) { KvMemFree(&e); }

// Returns 0 for a match, as a comparison does. A key with both names set is matched by the names
// and its handle is ignored; if either name is empty, the handle decides.
int32_t SameFile(const void *stored, const void *key)
{
    const Type2FileHandle *a = static_cast<const Type2FileHandle *>(stored);
    const Type2FileHandle *b = static_cast<const Type2FileHandle *>(key);
    if (b->name[0] && b->appName[0])
        return FieldIs(a->name, sizeof(a->name), b->name) &&
                       FieldIs(a->appName, sizeof(a->appName), b->appName)
                   ? 0
                   : 1;
    return a->handle == b->handle ? 0 : 1;
}
// The leading 12 bytes identify a session, so a key need not be a complete element. SameSm2 does
// the same with 8.
int32_t SameSession(const void *stored, const void *key) { return memcmp(stored, key, 12) == 0 ? 0 : 1; }
int32_t SameSm2(const void *stored, const void *key) { return memcmp(stored, key, 8) == 0 ? 0 : 1; }

// Makes only the lists that are missing, so it can be called on a context that already has some.
// After a failure the ones already made stay in the context for FreeLists to take down.
KvResult CreateLists(Type2DrvContext *ctx)
{
    KvResult rc = 0;
    if (!ctx->files)
        rc = KvListInit(&ctx->files, DupFile, FreeElem, SameFile);
    if (rc == 0 && !ctx->sessions)
        rc = KvListInit(&ctx->sessions, DupSession, FreeElem, SameSession);
    if (rc == 0 && !ctx->sm2Ctx)
        rc = KvListInit(&ctx->sm2Ctx, DupSm2, FreeElem, SameSm2);
    if (rc == 0 && !ctx->objects)
        rc = Type2ObjFilesInit(&ctx->objects);
    return rc;
}

// Stops at the first list that cannot be released and keeps its pointer, so a second call resumes
// there. Type2CtxRelease has its own loop because it must carry on past a failure.
KvResult FreeLists(Type2DrvContext *ctx)
{
    for (BlkListTag **list : {&ctx->files, &ctx->sessions, &ctx->sm2Ctx, &ctx->objects}) {
        if (*list) {
            KvResult rc = KvListRelease(*list);
            if (rc != 0)
                return rc;
            *list = nullptr;
        }
    }
    return 0;
}

KvResult SetUpAttrRecord(uint32_t slot, const Type2DevSummary *summary)
{
    ProductProfile *profile = nullptr;
    KvResult rc = Profile(&profile);
    if (rc != 0)
        return rc;
    // Setting the property with no data but a size reserves the record; it is then fetched by
    // address and filled in place.
    if ((rc = DevSlotSetProp(slot, KV_T2_PROP_ATTR, nullptr, kAttrSize)) != 0)
        return rc;
    uint8_t *attr = nullptr;
    uint32_t size = sizeof(attr);
    if ((rc = DevSlotGetProp(slot, KV_T2_PROP_ATTR, &attr, &size)) != 0)
        return rc;
    // Without this check the writes up to offset 304 could run past a shorter record.
    if (!attr || size < kAttrSize)
        return KV_ERR_INVALID_DATA;
    auto put = [attr](uint32_t at, uint32_t v) { memcpy(attr + at, &v, 4); };
    put(272, 1);
    put(288, 0);
    // For other codes the three words stay as the reservation left them. The 4 tested here is the
    // device's own code 3 after translation in Type2DevSummaryGet.
    if (summary->pinEntryCode == 1)
        put(296, 1), put(300, 2), put(304, 4);
    else if (summary->pinEntryCode == 4)
        put(296, 5), put(300, 5), put(304, 5);
    void *record = nullptr;
    // Only the success of this call matters; the pointer it delivers is not used.
    return SlotGetDrvAttr(slot, &record);
}

// A re-initialisation keeps the header words and the application records
// (names only where they are whole; their PIN state reset and marked stale).
void KeepFrom(const Type2SharedCache *old, Type2SharedCache *image)
{
    // Bytes 16 to 63 are kept. The first 16 are left out, as Type2DevOpen fills in the identifying
    // fields itself afterwards.
    memcpy(reinterpret_cast<uint8_t *>(image) + 16, reinterpret_cast<const uint8_t *>(old) + 16, kKeptHeader);
    memcpy(image->apps, old->apps, sizeof(image->apps));
    for (uint32_t i = 0; i < KV_T2_APP_RECORDS; ++i)
        if (strnlen(image->apps[i].name, sizeof(image->apps[i].name)) == sizeof(image->apps[i].name))
            memset(&image->apps[i], 0, sizeof(image->apps[i]));
    // The device's own record is not carried over. It and the records wiped above now have empty
    // names, so Type2ResetPinInfo, which must come after, passes over them.
    memset(&image->apps[KV_T2_DEVICE_APP], 0, sizeof(Type2AppRecord));
    Type2ResetPinInfo(image);
}

// Every length the summary keeps fits the field it counts.
bool SummaryLengthsValid(const Type2DevSummary &s)
{
    // The text fields may be filled to the last byte, but serialTextLen has to stay below its
    // field size, which leaves room for a terminating zero.
    return s.manufacturerLen <= sizeof(s.manufacturer) && s.issuerLen <= sizeof(s.issuer) &&
           s.labelLen <= sizeof(s.label) && s.serialLen <= sizeof(s.serial) &&
           s.serialTextLen < sizeof(s.serialText);
}

} // namespace

namespace kv {
namespace type2 {

KvResult Profile(ProductProfile **out)
{
    // The profile belongs to the hook and is not freed by the callers here. They use the pointer
    // without testing it, so a hook that reports success but delivers none is turned into an
    // error.
    auto get = reinterpret_cast<PFN_HookGetProductProfile>(KvHookEntry(&g_blkProductHook, 1));
    if (!get)
        return KV_ERR_INVALID_DATA;
    *out = nullptr;
    KvResult rc = get(out);
    if (rc == 0 && !*out)
        rc = KV_ERR_INVALID_DATA;
    return rc;
}

void ListDropIf(BlkListTag *list, KvListCmpFn matches, const void *key)
{
    // Elements are selected by the caller's own test instead of the one the list was made with,
    // and a list that does not exist is simply skipped.
    if (list)
        KvListDeleteAll(list, key, matches);
}

} // namespace type2
} // namespace kv

// The context lives in a slot property, and the result points into it. Type2DevOpen and
// Type2CtxRelease set that property anew, so a pointer obtained before either of them must not be
// used afterwards.
KvResult Type2CtxGet(uint32_t slot, Type2DrvContext **out)
{
    if (!out)
        return KV_T2_ERR_ARG;
    uint8_t *p = nullptr;
    uint32_t size = sizeof(p);
    KvResult rc = DevSlotGetProp(slot, KV_T2_PROP_CONTEXT, &p, &size);
    if (rc != 0)
        return rc;
    if (!p || size < sizeof(Type2DrvContext))
        return KV_ERR_INVALID_DATA;
    *out = reinterpret_cast<Type2DrvContext *>(p);
    return 0;
}

// Works on the shared cache as well as on a private image that is still being built. The summary
// is completed in a local copy and stored in the last step, so a failure leaves the directory
// unchanged.
KvResult Type2DevSummaryGet(uint32_t slot, uint8_t *directory, Type2DevSummary **out)
{
    if (!directory || !out)
        return KV_T2_ERR_ARG;
    Type2SharedCache *dir = reinterpret_cast<Type2SharedCache *>(directory);
    Type2DevSummary *s = &dir->summary;
    // Another process of the user may have written the block since it was
    // attached: a summary whose lengths overrun their fields is read afresh.
    if ((dir->summaryFlags & 1) && SummaryLengthsValid(*s)) {
        *out = s;
        return 0;
    }
    Type2DevInfo info;
    KvResult rc = Type2CopyDevInfo(slot, &info);
    if (rc != 0)
        return rc;
    Type2DevSummary built;
    memset(&built, 0, sizeof(built));
    built.versionC = info.versionC, built.versionD = info.versionD;
    built.versionA = info.versionA, built.versionB = info.versionB;
    memcpy(built.manufacturer, info.manufacturer, 64);
    built.manufacturerLen = TextLength(info.manufacturer, 64);
    memcpy(built.issuer, info.issuer, 64);
    built.issuerLen = TextLength(info.issuer, 64);
    memcpy(built.label, info.label, 32);
    built.labelLen = TextLength(info.label, 32);
    memcpy(built.serial, info.serial, 32);
    built.serialLen = TextLength(info.serial, 32);
    built.symmCaps = MapSymm(info.symmCaps);
    built.asymCaps = MapAsym(info.asymCaps);
    built.hashCaps = MapHash(info.hashCaps);
    built.devAuthCaps = MapDevAuth(info.devAuthAlg);
    built.totalSpace = info.totalSpace;
    built.freeSpace = info.freeSpace;
    built.maxAnswer = info.maxAnswer;
    // Codes 1 and 2 stay, 3 becomes 4, and everything else becomes 0.
    built.pinEntryCode = info.pinEntryCode == 1   ? 1
                         : info.pinEntryCode == 2 ? 2
                         : info.pinEntryCode == 3 ? 4
                                                  : 0;
    built.value228 = info.value228;
    built.byte230 = OrUnset(info.byte230);
    built.byte231 = OrUnset(info.byte231);
    built.value232 = OrUnset(info.value232);
    auto serial = reinterpret_cast<PFN_Type2HookReadDevInfo>(KvHookEntry(Type2HookBlock(), 2));
    if (!serial)
        return KV_ERR_INVALID_DATA;
    uint8_t text[33] = {};
    uint32_t len = sizeof(text);
    if ((rc = serial(slot, text, &len)) != 0)
        return rc;
    // The buffer has 33 bytes, but a 33rd byte of text is refused before anything is copied into
    // the summary.
    if (len > 32)
        return KV_T2_ERR_ANSWER;
    memcpy(built.serialText, text, len);
    built.serialTextLen = len;
    memcpy(s, &built, sizeof(built));
    // Set after the bytes are in place, since readers take a set bit 0 to mean a filled summary.
    dir->summaryFlags |= 1;
    *out = s;
    return 0;
}

// The effective user id at the end gives each user a separate block for the same token. A name
// that does not fit is an error, because a cut one could be mistaken for another block's name.
KvResult Type2CacheName(const Type2DevSummary *summary, char *name, uint32_t size)
{
    char stem[256];
    KvResult rc = DrvCacheName(2, reinterpret_cast<const uint8_t *>(summary->serialText),
                               summary->serialTextLen, stem, sizeof(stem));
    if (rc != 0)
        return rc;
    int n = snprintf(name, size, "%s_%u", stem, unsigned(geteuid()));
    return n > 0 && uint32_t(n) < size ? 0 : KV_ERR_BUFFER_TOO_SMALL;
}

// Checks what later code relies on when it reads the block: identifying fields, lengths within
// their fields, terminated names, plausible keys and fingerprint counts up to 10. One bad record
// refuses the whole block, and Type2DevOpen then initialises it again.
bool Type2CacheValid(const Type2SharedCache *c)
{
    if (c->size != KV_T2_CACHE_SIZE || c->tokenType != 2 || !(c->flags & 1) ||
        c->dataOffset != KV_T2_DIRECTORY_SIZE || c->objectsLen > KV_T2_OBJECTS_MAX)
        return false;
    if ((c->summaryFlags & 1) && !SummaryLengthsValid(c->summary))
        return false;
    for (const Type2AppRecord &a : c->apps)
        if (strnlen(a.name, sizeof(a.name)) == sizeof(a.name))
            return false;
    for (const Type2CntRecord &r : c->cnts)
        if (strnlen(r.name, sizeof(r.name)) == sizeof(r.name) || !KeyRecordValid(r.sign) ||
            !KeyRecordValid(r.exch))
            return false;
    for (const Type2FpRecord &f : c->fps)
        if (strnlen(f.name, sizeof(f.name)) == sizeof(f.name) || f.count > 10)
            return false;
    return true;
}

// When the image is the cache itself, as on attaching, nothing is copied and only the data pointer
// is set. Otherwise just the directory part is replaced; the data area behind it is left alone.
KvResult Type2WriteDirectory(uint32_t, Type2DrvContext *ctx, uint8_t *image)
{
    if (!ctx || !ctx->cache || !image)
        return KV_T2_ERR_ARG;
    const Type2SharedCache *img = reinterpret_cast<const Type2SharedCache *>(image);
    if (img->flags & 1)
        ctx->data = reinterpret_cast<uint8_t *>(ctx->cache) + KV_T2_DIRECTORY_SIZE;
    if (image != reinterpret_cast<uint8_t *>(ctx->cache))
        memcpy(ctx->cache, image, KV_T2_DIRECTORY_SIZE);
    return 0;
}

void Type2ResetPinInfo(Type2SharedCache *cache)
{
    for (uint32_t i = 0; i < KV_T2_DEVICE_APP; ++i) {
        Type2AppRecord &a = cache->apps[i];
        // Unused records are skipped and so do not become stale. The used ones lose their PIN
        // state and the PINs kept with them, but keep their names. The device's record lies beyond
        // the loop.
        if (FieldEmpty(a.name))
            continue;
        memset(a.pinInfo, 0, sizeof(a.pinInfo));
        memset(a.fpInfo, 0, sizeof(a.fpInfo));
        KvMemSafeClear(a.userPin, sizeof(a.userPin));
        KvMemSafeClear(a.fpPin, sizeof(a.fpPin));
        a.state = KV_T2_APP_STALE;
    }
}

KvResult Type2EmptyLists(Type2DrvContext *ctx)
{
    KvResult rc = FreeLists(ctx);
    // If a list cannot be released, nothing is created and the remaining lists stay as they are.
    return rc != 0 ? rc : CreateLists(ctx);
}

KvResult Type2DevOpen(uint32_t slot)
{
    DevSlotSetProp(slot, KV_T2_PROP_CONTEXT, nullptr, 0);
    KvResult rc = DevSlotSetProp(slot, KV_T2_PROP_CONTEXT, nullptr, sizeof(Type2DrvContext));
    Type2DrvContext *ctx = nullptr;
    if (rc != 0 || (rc = Type2CtxGet(slot, &ctx)) != 0)
        return rc;
    if (ctx->customer == 0) {
        ProductProfile *profile = nullptr;
        if ((rc = Profile(&profile)) != 0)
            return rc;
        ctx->customer = profile->u4ProductCode;
    }
    uint8_t *image = nullptr;
    BlkShareMemTag *created = nullptr;
    bool attach = false;
    Type2DevSummary *summary = nullptr;
    char name[512];
    uint32_t held = 0;
    if ((rc = CreateLists(ctx)) != 0)
        goto fail;
    ctx->slotId = slot;
    if ((rc = KvMemAlloc(reinterpret_cast<void **>(&image), nullptr, KV_T2_DIRECTORY_SIZE)) != 0)
        goto fail;
    // The order is fixed: the summary supplies the PIN entry code for the attribute record and the
    // serial text for the cache name. It is built in the image, where it is ready if the shared
    // block has to be filled.
    if ((rc = Type2DevSummaryGet(slot, image, &summary)) != 0 || (rc = SetUpAttrRecord(slot, summary)) != 0 ||
        (rc = Type2CacheName(summary, name, sizeof(name))) != 0)
        goto fail;
    {
        // Another user's cache of this token would not see our changes, nor we its.
        std::string stem(name, strrchr(name, '_') + 1);
        // The stem is the name up to and including its last underscore, so abc_1000 is searched as
        // abc_ and matches whatever user id follows. Type2CacheName puts the underscore there, so
        // the search for it succeeds.
        if ((rc = KvShareMemHeldByOtherUser(stem.c_str(), &held)) != 0)
            goto fail;
        if (held) {
            rc = KV_ERR_NOT_OWNER;
            goto fail;
        }
    }
    // Size 0 asks for an existing block. A block with another owner ends the open; any other
    // failure leads to creating one at full size.
    rc = KvShareMemOpenPrivate(name, 0, &ctx->mem);
    if (rc == KV_ERR_NOT_OWNER)
        goto fail;
    if (rc != 0) {
        if ((rc = KvShareMemOpenPrivate(name, KV_T2_CACHE_SIZE, &ctx->mem)) != 0)
            goto fail;
        // Remembers that this call made the block, so that the failure path closes it again.
        created = ctx->mem;
    }
    {
        uint32_t size = 0;
        void *data = nullptr;
        if ((rc = KvShareMemGetSize(ctx->mem, &size)) != 0 || (rc = KvShareMemGetData(ctx->mem, &data)) != 0)
            goto fail;
        // A smaller mapping would be read and written past its end through the cache structure.
        if (size < KV_T2_CACHE_SIZE) {
            rc = KV_T2_ERR_NO_MAPPING;
            goto fail;
        }
        ctx->cache = static_cast<Type2SharedCache *>(data);
    }
    if (!created) {
        Type2SharedCache *c = ctx->cache;
        // An existing block is taken over only if it is valid, was made for this slot and has a
        // fresh stamp. Otherwise its header words and application records are saved into the image
        // now, because the block is zeroed further down.
        attach = Type2CacheValid(c) && c->slotId == slot && DrvStampFresh(c->stamp);
        if (!attach)
            KeepFrom(c, reinterpret_cast<Type2SharedCache *>(image));
    }
    if (attach) {
        // A token opened again starts without kept name lists: what changed
        // while it was away was not published.
        Type2DropNameLists(ctx->cache);
        rc = Type2WriteDirectory(slot, ctx, reinterpret_cast<uint8_t *>(ctx->cache));
    } else {
        Type2SharedCache *img = reinterpret_cast<Type2SharedCache *>(image);
        // These are set after KeepFrom and before the directory is written, so a block initialised
        // again meets the conditions Type2CacheValid tests here.
        img->size = KV_T2_CACHE_SIZE;
        img->tokenType = 2;
        img->flags = 1;
        img->slotId = slot;
        img->dataOffset = KV_T2_DIRECTORY_SIZE;
        // Clears the data area too, which Type2WriteDirectory does not touch; old objects would
        // otherwise remain behind a new directory.
        memset(ctx->cache, 0, KV_T2_CACHE_SIZE);
        rc = Type2WriteDirectory(slot, ctx, image);
    }
    if (rc != 0)
        goto fail;
    if (!ctx->mem || !ctx->cache)
        rc = KV_T2_ERR_NO_MAPPING;
    else if (ctx->cache->tokenType != 2)
        rc = KV_T2_ERR_UNSUPPORTED;
    else if (ctx->cache->slotId != slot)
        rc = KV_T2_ERR_OTHER_SLOT;
    if (rc != 0)
        goto fail;
    // The context starts level with the shared counters.
    memcpy(ctx->counters, ctx->cache->counters, sizeof(ctx->counters));
    // Stamped only once everything has succeeded, because the next open judges by the stamp
    // whether it may attach.
    DrvStampTouch(&ctx->cache->stamp, &ctx->cache->process);
    KvMemFree(reinterpret_cast<void **>(&image));
    return 0;
fail:
    // The image and the lists go on every failure. For a block made by this call, the three
    // pointers into it are cleared along with the mapping, so nothing refers to memory that is
    // gone.
    if (image)
        KvMemFree(reinterpret_cast<void **>(&image));
    FreeLists(ctx);
    if (created) {
        KvShareMemClose(created);
        ctx->mem = nullptr;
        ctx->cache = nullptr;
        ctx->data = nullptr;
    }
    return rc;
}

KvResult Type2CtxRelease(Type2DrvContext *ctx, uint32_t cardGone)
{
    if (!ctx)
        return KV_T2_ERR_ARG;
    // Every step runs even after a failing one, so no mapping or list outlives
    // the context; the first failure is reported.
    for (uint32_t h = 0; h < KV_T2_DEVICE_APP; ++h)
        if (!FieldEmpty(ctx->apps[h].name))
            Type2AppClose(ctx, h, cardGone, 1);
    KvResult first = 0;
    if (ctx->mem) {
        KvResult rc = KvShareMemClose(ctx->mem);
        if (rc != 0)
            first = rc;
        // Done after the applications are closed, since closing them works through the context.
        // All three pointers go together, as cache and data lie inside the mapping.
        ctx->mem = nullptr;
        ctx->cache = nullptr;
        ctx->data = nullptr;
    }
    for (BlkListTag **list : {&ctx->files, &ctx->sessions, &ctx->sm2Ctx, &ctx->objects}) {
        if (*list) {
            KvResult rc = KvListRelease(*list);
            if (rc != 0 && first == 0)
                first = rc;
            *list = nullptr;
        }
    }
    // Saved first because the next line wipes the context, and the slot number with it.
    uint32_t slot = ctx->slotId;
    KvMemSafeClear(ctx, sizeof(*ctx));
    // The slot gets an empty context of full size in place of the old one. The caller's ctx must
    // not be used after this.
    KvResult rc = DevSlotSetProp(slot, KV_T2_PROP_CONTEXT, nullptr, sizeof(Type2DrvContext));
    return first != 0 ? first : rc;
}
