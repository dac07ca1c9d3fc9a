// Containers across processes: the per-process name table with its handles,
// the shared records with keys, certificates and key-object lengths, and the
// reconciliation with the card's container list.
#include "drivers/type2/type2_creation.h"
#include "drivers/type2/type2_keys_internal.h"

#include <array>
#include <initializer_list>

using namespace kv::type2;

namespace {

// Keeps two linked tables in step with the card: a context's container handles, and the records of
// a cache reached through the context, tied together by application and container name. Opening or
// creating a container takes a free place in each table, and a place counts as used only once its
// name is set. Keys, certificates and object lengths come later, when Type2CntGet resolves a
// handle whose record is not yet loaded. A record kept from earlier is read again there if the
// thread's span is marked for a change. Reconciliation clears whatever the card's list no longer
// names.
constexpr uint32_t kCertRoom = 8192;

// Both names must agree, so containers of the same name in two applications keep separate handles.
Type2CntName *FindName(Type2DrvContext *ctx, const char *cntName, const char *appName)
{
    for (Type2CntName &n : ctx->cntNames)
        if (!FieldEmpty(n.cntName) && FieldIs(n.cntName, sizeof(n.cntName), cntName) &&
            FieldIs(n.appName, sizeof(n.appName), appName))
            return &n;
    return nullptr;
}

// The entry comes back cleared but for its handle, and still counts as free until FillNames names
// it. A caller that fails before then has nothing to give back, while a second call before then
// would return the same entry.
Type2CntName *TakeName(Type2DrvContext *ctx)
{
    for (uint32_t i = 0; i < KV_T2_CNT_RECORDS; ++i)
        if (FieldEmpty(ctx->cntNames[i].cntName)) {
            memset(&ctx->cntNames[i], 0, sizeof(ctx->cntNames[i]));
            // The handle carries the index: entry 3 gets KV_T2_CNT_HANDLE_BASE | 3 every time it
            // is reused. Whatever was kept under the old handle must therefore go before the entry
            // is freed.
            ctx->cntNames[i].handle = KV_T2_CNT_HANDLE_BASE | i;
            return &ctx->cntNames[i];
        }
    return nullptr;
}

// The record is cleared but stays free until its name is set, so a caller that fails early leaves
// no place occupied.
Type2CntRecord *TakeRecord(Type2SharedCache *cache)
{
    for (Type2CntRecord &r : cache->cnts)
        if (FieldEmpty(r.name)) {
            memset(&r, 0, sizeof(r));
            return &r;
        }
    return nullptr;
}

// A match says only that the container is known; its loadFlags may still be 0, with no keys or
// lengths read.
Type2CntRecord *FindRecord(Type2SharedCache *cache, uint32_t appId, const char *name)
{
    for (Type2CntRecord &r : cache->cnts)
        if (!FieldEmpty(r.name) && r.appId == appId && FieldIs(r.name, sizeof(r.name), name))
            return &r;
    return nullptr;
}

void FillNames(Type2CntName *n, const char *cntName, const char *appName)
{
    FieldSet(n->cntName, sizeof(n->cntName), cntName);
    FieldSet(n->appName, sizeof(n->appName), appName);
}

// The caller must pass the half that fits keyType: r->exch for 1, r->sign for 2. A failed export
// leaves the half untouched.
KvResult LoadKey(uint32_t slot, Type2CntRecord *r, uint32_t keyType, Type2CntHalf *half)
{
    BlkAsymKeyTag key;
    KvResult rc = Type2CmdExportPubKey(slot, uint16_t(r->appId), uint16_t(r->cntId), keyType, &key);
    if (rc != 0)
        return rc;
    // Kept as raw bytes of the tag, the form Type2CntReadPubKey later passes to
    // SlotPubKeyCopyToPair.
    memcpy(half->pub, &key, sizeof(half->pub));
    half->present = 1;
    half->held = 1;
    half->keyLen = uint16_t(key.byteLen);
    half->isSm2 = key.algorithm == KV_ASYM_ALG_SM2 ? 1 : 0;
    return 0;
}

// The record keeps only the certificate's presence and length; its bytes go to Type2ObjStoreCert
// under application, container and key type.
KvResult LoadCert(Type2DrvContext *ctx, Type2CntRecord *r, uint32_t keyType, Type2CntHalf *half)
{
    uint8_t *cert = nullptr;
    KvResult rc = KvMemAlloc(reinterpret_cast<void **>(&cert), nullptr, kCertRoom);
    if (rc != 0)
        return rc;
    // Going in, this is the room in the buffer; after the export it is the certificate's length.
    uint32_t len = kCertRoom;
    rc = Type2CmdExportCert(ctx->slotId, uint16_t(r->appId), uint16_t(r->cntId), keyType, cert, &len);
    if (rc == 0) {
        half->certPresent = 1;
        half->certLen = len;
        Type2ObjStoreCert(ctx, r->appId, r->cntId, keyType, cert, len);
    }
    KvMemFree(reinterpret_cast<void **>(&cert));
    return rc;
}

// Each half keeps its certificate, public-key and private-key lengths; the
// card lists them public key, private key, certificate, exchange half first.
void TakeObjectLengths(Type2CntRecord *r, const uint32_t lens[6])
{
    // Card lengths {10, 20, 30, 40, 50, 60} become exch.objLen {30, 10, 20} and sign.objLen {60,
    // 40, 50}.
    r->exch.objLen[0] = lens[2], r->exch.objLen[1] = lens[0], r->exch.objLen[2] = lens[1];
    r->sign.objLen[0] = lens[5], r->sign.objLen[1] = lens[3], r->sign.objLen[2] = lens[4];
}
std::array<uint32_t, 6> ObjectLengths(const Type2CntRecord &r)
{
    // The exact inverse of TakeObjectLengths, so the result can be compared byte for byte with a
    // fresh answer of the card.
    return {r.exch.objLen[1], r.exch.objLen[2], r.exch.objLen[0],
            r.sign.objLen[1], r.sign.objLen[2], r.sign.objLen[0]};
}

// Returns at the first failure, except that of the lengths, and may then leave r half filled with
// KV_T2_CNT_LOADED already set. The caller must clear the record or its loadFlags before anyone
// else looks it up.
KvResult LoadRecord(Type2DrvContext *ctx, Type2CntRecord *r, uint32_t appId, const char *name)
{
    uint32_t slot = ctx->slotId;
    KvResult rc = 0;
    // Id 0 stands for a container not yet opened on the card; a record that Type2CntOpen filled
    // skips this call.
    if (r->cntId == 0) {
        uint16_t id = 0;
        if ((rc = Type2CmdOpenCnt(slot, uint16_t(appId), name, &id)) != 0)
            return rc;
        r->cntId = id;
    }
    r->appId = appId;
    FieldSet(r->name, sizeof(r->name), name);
    Type2CntInfo info;
    if ((rc = Type2CmdGetCntInfo(slot, uint16_t(appId), name, &info)) != 0)
        return rc;
    r->loadFlags |= KV_T2_CNT_LOADED;
    // A card that does not answer with lengths does not fail the load: all six then count as 0.
    uint32_t lens[6] = {};
    if (Type2CmdGetKeyObjLens(slot, uint16_t(appId), uint16_t(r->cntId), lens) != 0)
        memset(lens, 0, sizeof(lens));
    TakeObjectLengths(r, lens);
    if (info.signKey) {
        if ((rc = LoadKey(slot, r, 2, &r->sign)) != 0)
            return rc;
        r->loadFlags |= KV_T2_CNT_SIGN_KEY;
    }
    if (info.exchKey) {
        if ((rc = LoadKey(slot, r, 1, &r->exch)) != 0)
            return rc;
        r->loadFlags |= KV_T2_CNT_EXCH_KEY;
    }
    if (info.signCert == 1) {
        if ((rc = LoadCert(ctx, r, 2, &r->sign)) != 0)
            return rc;
        r->loadFlags |= KV_T2_CNT_SIGN_CERT;
    }
    if (info.exchCert == 1) {
        if ((rc = LoadCert(ctx, r, 1, &r->exch)) != 0)
            return rc;
        r->loadFlags |= KV_T2_CNT_EXCH_CERT;
    }
    return 0;
}

// Walks names that each end in a zero byte, up to an empty name or len. For "A\0BC\0\0" it
// compares at offsets 0 and 2 and stops at 5.
bool InList(const char *names, uint32_t len, const char *field, size_t fieldSize)
{
    for (uint32_t at = 0; at < len && names[at];) {
        size_t n = strnlen(names + at, len - at);
        // A last name without its zero byte inside len is not compared, since FieldIs would be
        // given an unterminated string.
        if (n < len - at && FieldIs(field, fieldSize, names + at))
            return true;
        at += uint32_t(n) + 1;
    }
    return false;
}

struct SessionKey {
    uint32_t cnt;
    uint32_t app;
};
// Session-key elements start with the key id, the container and the application handle.
int32_t SessionOfCnt(const void *stored, const void *key)
{
    // Copied out because a stored element is plain bytes with no promise of alignment. The first
    // word, the key id, is ignored, so every session key of the container matches.
    uint32_t words[3];
    memcpy(words, stored, sizeof(words));
    const SessionKey *k = static_cast<const SessionKey *>(key);
    return words[1] == k->cnt && words[2] == k->app ? 0 : 1;
}

} // namespace

namespace kv {
namespace type2 {

void SessionsDropCnt(Type2DrvContext *ctx, uint32_t appHandle, uint32_t cntHandle)
{
    // The structure holds the container first, the reverse of this function's parameter order.
    SessionKey key = {cntHandle, appHandle};
    ListDropIf(ctx->sessions, SessionOfCnt, &key);
}

// Stands in for a container when the device itself is addressed. All callers share one static
// record that is wiped on each call, so nothing written to it lasts, and its full loadFlags keep
// it from looking unloaded.
Type2CntRecord *DeviceCntRecord()
{
    static Type2CntRecord record;
    memset(&record, 0, sizeof(record));
    record.appId = KV_T2_DEVICE_CNT;
    record.cntId = KV_T2_DEVICE_CNT;
    record.loadFlags = 0xFFFFFFFFu;
    return &record;
}

} // namespace type2
} // namespace kv

namespace {

// The record of a container, loaded from the card when asked and not yet
// loaded; a failed load gives the card's or the channel's own code.
KvResult FindOrLoad(Type2DrvContext *ctx, uint32_t appId, const char *name, uint32_t load,
                    Type2CntRecord **out)
{
    *out = nullptr;
    if (appId == KV_T2_DEVICE_CNT) {
        *out = DeviceCntRecord();
        return 0;
    }
    if (!ctx || !ctx->cache || !name || strnlen(name, KV_T2_NAME_MAX + 1) > KV_T2_NAME_MAX)
        return KV_T2_ERR_NOT_OPEN;
    Type2CntRecord *r = FindRecord(ctx->cache, appId, name);
    // Without load, a record is returned even if its keys were never read; with load, only one
    // with loadFlags set is returned as it stands.
    if (!load || (r && r->loadFlags != 0)) {
        *out = r;
        return r ? 0 : KV_T2_ERR_NOT_OPEN;
    }
    // Remembers whether the place was free before, which decides if a failure clears the whole
    // record or only marks an existing one as unloaded.
    bool taken = !r;
    if (taken && !(r = TakeRecord(ctx->cache)))
        return KV_T2_ERR_NOT_OPEN;
    KvResult rc = LoadRecord(ctx, r, appId, name);
    if (rc != 0) {
        // A half-loaded record is not taken for a loaded one later.
        if (taken)
            memset(r, 0, sizeof(*r));
        else
            r->loadFlags = 0;
        return rc;
    }
    *out = r;
    return 0;
}

// Needs the record's application and container ids, so it must run before the record is cleared.
void DropKept(Type2DrvContext *ctx, const Type2CntRecord &r)
{
    for (uint32_t keyType : {2u, 1u}) {
        Type2ObjDropCert(ctx, r.appId, r.cntId, keyType);
        for (uint32_t cls = 1; cls <= 3; ++cls)
            Type2ObjDropAttr(ctx, r.appId, r.cntId, keyType, cls);
    }
}

// What this process read anew of a record of the shared cache.
Type2ReadAnew *ReadAnewOf(Type2DrvContext *ctx, const Type2CntRecord *r)
{
    // A record outside the shared table, such as the device record, has no entry here and gets
    // null.
    const size_t at = size_t(r - ctx->cache->cnts);
    return r >= ctx->cache->cnts && at < KV_T2_CNT_RECORDS ? &ctx->cntsReadAnew[at] : nullptr;
}

// A record this process just read whole from the card, or made, is the
// card's for the rest of the span.
void NoteReadAnew(Type2DrvContext *ctx, const Type2CntRecord *r)
{
    Type2ReadAnew *seen = ReadAnewOf(ctx, r);
    if (seen && SlotReadMarkedForChange() != kSlotReadsNone)
        *seen = {SlotReadForChangeNumber(), uint32_t(kSlotReadsAll)};
}

// The record as the card holds it now, once in the span of a change built
// from what it reads (SlotReadForChange): the key-object lengths, and for a
// change built from everything, the keys and certificates too. Another
// program may have changed them since this process kept them, and the card
// gives this one no sign of it.
KvResult ReadAnewForChange(Type2DrvContext *ctx, Type2CntRecord *r)
{
    const SlotReadScope scope = SlotReadMarkedForChange();
    Type2ReadAnew *kept = ReadAnewOf(ctx, r);
    if (scope == kSlotReadsNone || !kept)
        return 0;
    Type2ReadAnew &seen = *kept;
    const uint32_t number = SlotReadForChangeNumber();
    // A wider read covers a narrower one: after a read of everything, a change that needs only the
    // lengths asks nothing more in the same span.
    if (seen.number == number && seen.scope >= scope)
        return 0;
    // Cleared before the card is asked, so a failed read is not taken for a fresh one by the next
    // call.
    seen = {};
    KvResult rc = 0;
    if (scope == kSlotReadsAll) {
        // LoadRecord writes r->name from its argument, so it gets a copy and not the field itself.
        char name[sizeof(r->name)];
        memcpy(name, r->name, sizeof(name));
        DropKept(ctx, *r);
        memset(&r->sign, 0, sizeof(r->sign));
        memset(&r->exch, 0, sizeof(r->exch));
        r->loadFlags = 0;
        rc = LoadRecord(ctx, r, r->appId, name);
        // LoadRecord may have set flags before it failed; with 0 here the next FindOrLoad with
        // load set reads the container again.
        if (rc != 0)
            r->loadFlags = 0;
    } else {
        uint32_t lens[6] = {};
        if ((rc = Type2CmdGetKeyObjLens(ctx->slotId, uint16_t(r->appId), uint16_t(r->cntId), lens)) != 0)
            return rc;
        const bool same = memcmp(lens, ObjectLengths(*r).data(), sizeof(lens)) == 0;
        TakeObjectLengths(r, lens);
        // The attributes kept of a store whose length moved are another's.
        for (uint32_t keyType : {2u, 1u})
            for (uint32_t cls = 1; !same && cls <= 3; ++cls)
                Type2ObjDropAttr(ctx, r->appId, r->cntId, keyType, cls);
    }
    if (rc == 0)
        seen = {number, uint32_t(scope)};
    return rc;
}

} // namespace

uint32_t Type2CntObjectLength(const Type2CntRecord *r, uint32_t kind)
{
    // Kinds 1 to 3 are the exchange half's public key, private key and certificate, 4 to 6 the
    // same for the signature half. Kind 4 thus reads sign.objLen[1].
    return r && kind >= 1 && kind <= 6 ? ObjectLengths(*r)[kind - 1] : 0;
}

void Type2CntSetObjectLength(Type2CntRecord *r, uint32_t kind, uint32_t len)
{
    if (!r || kind < 1 || kind > 6)
        return;
    std::array<uint32_t, 6> lens = ObjectLengths(*r);
    lens[kind - 1] = len;
    TakeObjectLengths(r, lens.data());
}

// Refreshes the lengths alone, whatever scope the span is marked with, and asks the card at most
// once per numbered span.
KvResult Type2CntLengthsNow(Type2DrvContext *ctx, Type2CntRecord *r)
{
    if (!ctx || !r)
        return KV_T2_ERR_ARG;
    Type2ReadAnew *seen = ReadAnewOf(ctx, r);
    const uint32_t number = SlotReadForChangeNumber();
    // Either scope noted for this span included the lengths, so only the number is compared.
    // Number 0 means no span, and the card is asked each time.
    if (seen && number != 0 && seen->number == number)
        return 0;
    uint32_t lens[6] = {};
    KvResult rc = Type2CmdGetKeyObjLens(ctx->slotId, uint16_t(r->appId), uint16_t(r->cntId), lens);
    if (rc != 0)
        return rc;
    const bool same = memcmp(lens, ObjectLengths(*r).data(), sizeof(lens)) == 0;
    TakeObjectLengths(r, lens);
    for (uint32_t keyType : {2u, 1u})
        for (uint32_t cls = 1; !same && cls <= 3; ++cls)
            Type2ObjDropAttr(ctx, r->appId, r->cntId, keyType, cls);
    if (seen && number != 0)
        *seen = {number, uint32_t(kSlotReadsStored)};
    return 0;
}

// The record keeps its name and ids, so handles still resolve and the next loading lookup reads
// the contents again.
void Type2CntForgetKept(Type2DrvContext *ctx, Type2CntRecord *r)
{
    if (!ctx || !r)
        return;
    DropKept(ctx, *r);
    r->loadFlags = 0;
}

// Drops the error code: null covers an unknown container and a failed load alike.
Type2CntRecord *Type2CntFind(Type2DrvContext *ctx, uint32_t appId, const char *name, uint32_t load)
{
    Type2CntRecord *r = nullptr;
    FindOrLoad(ctx, appId, name, load, &r);
    return r;
}

// Gives a container a handle and a record without reading its keys. The card is asked only when
// the shared table has no record of it.
KvResult Type2CntOpen(Type2DrvContext *ctx, const Type2AppEntry *app, const char *name,
                      Type2CntName **outEntry, Type2CntRecord **outRecord)
{
    if (!ctx || !ctx->cache || !app || !NameLength(name))
        return KV_T2_ERR_PARAM;
    Type2AppRecord *appRec = FindAppRecord(ctx->cache, app->name);
    if (!appRec)
        return KV_T2_ERR_NOT_OPEN;
    Type2CntName *n = FindName(ctx, name, app->name);
    Type2CntRecord *r = nullptr;
    if (n) {
        r = FindRecord(ctx->cache, appRec->appId, name);
    } else {
        if (!(n = TakeName(ctx)))
            return KV_T2_ERR_TABLE_FULL;
        r = FindRecord(ctx->cache, appRec->appId, name);
        if (r)
            FillNames(n, name, app->name);
    }
    if (!r) {
        if (!(r = TakeRecord(ctx->cache))) {
            // Only an entry taken in this call is wiped; one that already had a name keeps its
            // handle.
            if (FieldEmpty(n->cntName))
                memset(n, 0, sizeof(*n));
            return KV_T2_ERR_TABLE_FULL;
        }
        uint16_t id = 0;
        KvResult rc = Type2CmdOpenCnt(ctx->slotId, uint16_t(appRec->appId), name, &id);
        if (rc != 0) {
            // The card did not open the container, so an older handle to it is dropped here as
            // well.
            memset(n, 0, sizeof(*n));
            memset(r, 0, sizeof(*r));
            return rc;
        }
        FillNames(n, name, app->name);
        r->appId = appRec->appId;
        r->cntId = id;
        FieldSet(r->name, sizeof(r->name), name);
        // Leaves the contents unread until Type2CntGet loads them.
        r->loadFlags = 0;
    }
    if (outEntry)
        *outEntry = n;
    if (outRecord)
        *outRecord = r;
    return 0;
}

KvResult Type2CntGet(Type2DrvContext *ctx, const Type2AppRecord *app, uint32_t handle, Type2CntRecord **out)
{
    if (!ctx || !app || !out)
        return KV_T2_ERR_ARG;
    if (handle == KV_T2_DEVICE_CNT) {
        *out = DeviceCntRecord();
        return 0;
    }
    for (Type2CntName &n : ctx->cntNames)
        if (!FieldEmpty(n.cntName) && n.handle == handle &&
            FieldIs(n.appName, sizeof(n.appName), app->name) &&
            strnlen(n.cntName, sizeof(n.cntName)) < sizeof(n.cntName)) {
            // Looked up before FindOrLoad, which would set loadFlags and hide whether the contents
            // are old or came from the card just now. Only old ones need ReadAnewForChange.
            const Type2CntRecord *before = FindRecord(ctx->cache, app->appId, n.cntName);
            const bool kept = before && before->loadFlags != 0;
            Type2CntRecord *r = nullptr;
            KvResult rc = FindOrLoad(ctx, app->appId, n.cntName, 1, &r);
            if (rc == 0 && kept)
                rc = ReadAnewForChange(ctx, r);
            else if (rc == 0)
                NoteReadAnew(ctx, r);
            if (rc == 0)
                *out = r;
            return rc;
        }
    return KV_T2_ERR_NOT_OPEN;
}

// Finds or makes a handle for a container already known, without asking the card.
// KV_T2_ERR_NOT_OPEN means no record exists, which Type2CntCreate takes as its cue to create one.
KvResult Type2CntForCreate(Type2DrvContext *ctx, const Type2AppEntry *app, const char *name,
                           Type2CntName **out)
{
    if (!ctx || !ctx->cache || !app || !NameLength(name) || !out)
        return KV_T2_ERR_PARAM;
    if ((*out = FindName(ctx, name, app->name)) != nullptr)
        return 0;
    Type2AppRecord *appRec = FindAppRecord(ctx->cache, app->name);
    if (!appRec || !FindRecord(ctx->cache, appRec->appId, name))
        return KV_T2_ERR_NOT_OPEN;
    if (!(*out = TakeName(ctx)))
        return KV_T2_ERR_TABLE_FULL;
    FillNames(*out, name, app->name);
    return 0;
}

KvResult Type2CntCreate(Type2DrvContext *ctx, const Type2AppEntry *app, const char *name, Type2CntName **out)
{
    if (!ctx || !ctx->cache || !app || !NameLength(name) || !out)
        return KV_T2_ERR_PARAM;
    KvResult rc = Type2CntForCreate(ctx, app, name, out);
    if (rc != KV_T2_ERR_NOT_OPEN)
        return rc;
    Type2AppRecord *appRec = FindAppRecord(ctx->cache, app->name);
    if (!appRec)
        return KV_T2_ERR_NOT_OPEN;
    // Both places are taken before the card is asked, so a full table sends nothing.
    Type2CntName *n = TakeName(ctx);
    if (!n)
        return KV_T2_ERR_TABLE_FULL;
    Type2CntRecord *r = TakeRecord(ctx->cache);
    if (!r)
        return KV_T2_ERR_TABLE_FULL; // the name entry stays free: its name is still empty
    uint16_t id = 0;
    bool existed = false;
    // A marked creation records that it makes the container before it does,
    // unless the card's list names it: then it makes nothing.
    if ((rc = Type2CreationStep(ctx, appRec, name, nullptr, 0)) != 0) {
        memset(r, 0, sizeof(*r));
        return rc;
    }
    rc = Type2ChangeContent(
        ctx, [&] { return Type2CmdCreateCntEx(ctx->slotId, uint16_t(appRec->appId), name, &id, &existed); });
    // One the card held already was not made: no take-back may delete it.
    if (rc == 0 && existed)
        rc = Type2CreationNotMade();
    if (rc != 0) {
        memset(r, 0, sizeof(*r));
        return Type2CreationRefused(rc);
    }
    // The names are set only after the card has answered, which is what turns both free places
    // into used ones.
    FillNames(n, name, app->name);
    r->appId = appRec->appId;
    r->cntId = id;
    FieldSet(r->name, sizeof(r->name), name);
    // A new container holds nothing: the record counts as loaded.
    r->loadFlags = KV_T2_CNT_LOADED;
    NoteReadAnew(ctx, r);
    *out = n;
    return 0;
}

// names is the card's own list for this application. An empty list therefore drops every handle
// and record of the application, while those of others stay.
KvResult Type2CntReconcile(Type2DrvContext *ctx, uint32_t appHandle, const Type2AppRecord *app,
                           const char *names, uint32_t namesLen)
{
    if (!ctx || !ctx->cache || !app || (!names && namesLen))
        return KV_T2_ERR_ARG;
    for (Type2CntName &n : ctx->cntNames) {
        if (FieldEmpty(n.cntName) || !FieldIs(n.appName, sizeof(n.appName), app->name) ||
            InList(names, namesLen, n.cntName, sizeof(n.cntName)))
            continue;
        // The handle value returns when the entry is reused, so leftover SM2 contexts or session
        // keys would otherwise attach to a different container.
        Sm2CtxDrop(ctx, appHandle, n.handle);
        SessionsDropCnt(ctx, appHandle, n.handle);
        memset(&n, 0, sizeof(n));
    }
    for (Type2CntRecord &r : ctx->cache->cnts) {
        if (FieldEmpty(r.name) || r.appId != app->appId || InList(names, namesLen, r.name, sizeof(r.name)))
            continue;
        DropKept(ctx, r);
        memset(&r, 0, sizeof(r));
    }
    return 0;
}

// Answers from the record without asking the card, so the record must have been loaded first.
KvResult Type2CntReadPubKey(Type2DrvContext *ctx, uint32_t appHandle, uint32_t cntHandle,
                            const Type2CntRecord *r, uint32_t keyType, BlkAsymKeyTag *key)
{
    if (!ctx || !r || !key || (keyType != 1 && keyType != 2))
        return KV_T2_ERR_ARG;
    const Type2CntHalf &h = keyType == 2 ? r->sign : r->exch;
    if (!h.present)
        return KV_T2_ERR_NO_KEY;
    KvResult rc = SlotPubKeyCopyToPair(h.pub, key);
    if (rc != 0 || key->algorithm != KV_ASYM_ALG_SM2 || !ctx->sm2Ctx)
        return rc;
    // For an SM2 key the pair of handles and the key type are noted in ctx->sm2Ctx, the rest of
    // the element being zero. A second read finds the element and adds no duplicate.
    uint8_t elem[KV_T2_SM2CTX_ELEMENT] = {};
    uint32_t words[3] = {appHandle, cntHandle, keyType};
    memcpy(elem, words, sizeof(words));
    void *found = nullptr;
    if (KvListFind(ctx->sm2Ctx, elem, &found) != 0 || !found)
        rc = KvListAdd(ctx->sm2Ctx, elem);
    return rc;
}
