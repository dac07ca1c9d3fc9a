// PKCS#11 objects of the type-1 volume: data, secret-key and vendor objects
// are files of their own id ranges; the certificate, public-key and
// private-key objects of a container key are files whose length and presence
// the container record also keeps.
#include "fat_internal.h"
#include "type1_keyslots.h"
#include "type1_store.h"

#include <string.h>

namespace {

constexpr uint32_t kAnyClass = 0xFFFFFFFFu;
constexpr uint32_t kIdsPerBase = 256;

struct ClassPlace {
    uint32_t cls;
    uint32_t area;
    uint16_t base;
    uint32_t turn; // the cursor new ids of the class are taken by
};
// Class, area and id base of a new object.
const ClassPlace kPlaces[] = {
    {0, 1, 0x2300, KV_T1_TURN_PUBLIC_DATA},
    {1, 1, 0x7000, 0},
    {2, 1, 0x5000, 0},
    {3, 1, 0x6000, 0},
    {4, 2, 0x2200, KV_T1_TURN_SECRET_KEYS},
    {0x8000, 2, 0x2400, KV_T1_TURN_PRIVATE_DATA},
};

const ClassPlace *PlaceOf(uint32_t cls)
{
    for (const ClassPlace &p : kPlaces)
        if (p.cls == cls)
            return &p;
    return nullptr;
}

bool KeyClass(uint32_t cls) { return cls >= 1 && cls <= 3; }

// Decodes an object id: its class and area. Key objects must name a
// container below the count and key spec 1 or 2.
KvResult Decode(BlkZuzEvaroCtxTag *ctx, uint32_t id, uint32_t expected, uint32_t *cls, uint32_t *area)
{
    struct Range {
        uint16_t low, high;
        uint32_t cls, area;
    };
    static const Range kRanges[] = {
        {0x2400, 0x24FF, 0x8000, 2}, {0x2200, 0x22FF, 4, 2}, {0x2300, 0x23FF, 0, 1},
        {0x7000, 0x7FFF, 1, 1},      {0x5000, 0x5FFF, 2, 1}, {0x6000, 0x6FFF, 3, 1},
    };
    if (id > 0xFFFF)
        return KV_ERR_SLOT_PARAM;
    for (const Range &r : kRanges) {
        if (id < r.low || id > r.high)
            continue;
        if (expected != kAnyClass && expected != r.cls)
            return KV_ERR_SLOT_PARAM;
        if (KeyClass(r.cls)) {
            uint8_t *table = nullptr;
            uint32_t count = 0;
            KvResult rc = Type1LoadContainers(ctx, &table, &count);
            if (rc != 0)
                return rc;
            uint32_t spec = (id >> 8) & 0xF;
            if ((id & 0xFF) >= count || (spec != 1 && spec != 2))
                return KV_ERR_T1_BAD_APP;
        }
        *cls = r.cls;
        *area = r.area;
        return 0;
    }
    return KV_ERR_SLOT_PARAM;
}

struct KeyObject {
    uint32_t index; // 1-based container index
    uint32_t spec;
    uint32_t lengthAt;
    uint32_t statusAt;
};

// The narrow decoding: key objects of the container records only.
bool KeyObjectOf(uint32_t id, KeyObject *out)
{
    const uint32_t kind = id >> 12, spec = (id >> 8) & 0xF;
    if (id > 0xFFFF || (kind != 5 && kind != 6 && kind != 7) || spec > 2)
        return false;
    // Per key spec: length fields and status bytes of public key, private key, certificate.
    static const uint32_t kLength[2][3] = {{80, 84, 76}, {92, 96, 88}};
    static const uint32_t kStatus[2][3] = {{100, 101, 102}, {64, 65, 66}};
    const uint32_t k = kind == 5 ? 0 : kind == 6 ? 1 : 2, s = spec == 2 ? 1 : 0;
    *out = {(id & 0xFF) + 1, spec, kLength[s][k], kStatus[s][k]};
    return true;
}

// Records a key object's data length and presence in its container. The
// length says only that an object is stored: readers take its size from its
// file, as a cut between a whole write and this record leaves the length of
// the content before.
KvResult RecordKeyObject(BlkZuzEvaroCtxTag *ctx, const KeyObject &key, uint32_t length)
{
    uint8_t *cached = nullptr;
    KvResult rc = Type1ResolveContainerForChange(ctx, key.index, &cached);
    if (rc != 0)
        return rc;
    uint8_t record[KV_T1_CNT_SIZE];
    memcpy(record, cached, sizeof(record));
    memcpy(record + key.lengthAt, &length, 4);
    record[key.statusAt] = length ? record[key.statusAt] | 0x02 : record[key.statusAt] & ~0x02;
    // A certificate object written with its certificate names both at once;
    // the stored object of a certificate or private key writes what the
    // span held back with it.
    const uint32_t blockAt = key.spec == 2 ? KV_T1_SIGN_BLOCK_AT : KV_T1_EXCH_BLOCK_AT;
    if (length && key.statusAt == blockAt + KV_T1_KB_CERT)
        Type1TakeCertForObject(ctx->u4SlotId, key.index, key.spec, record + blockAt);
    if (length && key.statusAt != blockAt + KV_T1_KB_PUB)
        return Type1WriteHeldContainer(ctx, key.index, record);
    return Type1WriteContainer(ctx, key.index, record);
}

// A key object's whole new content, made or replaced under its id by one
// card write of the bitmap (FatVolPut), then counted by its container
// record: a cut before that write leaves the old object, after it the new
// one; a new file the record does not count yet goes with the next change.
KvResult WriteKeyObjectWhole(BlkZuzEvaroCtxTag *ctx, const KeyObject &key, uint32_t id, const uint8_t *buf,
                             uint32_t len)
{
    uint8_t *record = nullptr;
    KvResult rc = Type1ResolveContainerForChange(ctx, key.index, &record);
    if (rc == 0)
        rc = FatVolPut(ctx, uint16_t(id), 1, buf, len);
    return rc != 0 ? rc : RecordKeyObject(ctx, key, len);
}

// The first content of a key object this process made: written whole, the
// command that clears its unfinished sign last, zeros after the data.
KvResult FillKeyObject(BlkZuzEvaroCtxTag *ctx, uint32_t size, const uint8_t *buf, uint32_t len)
{
    if (len > size)
        return KV_ERR_T1_OUTSIDE;
    FatWipedBuffer content(size ? size : 1);
    if (!content.data())
        return KV_ERR_NO_MEMORY;
    memset(content.data(), 0, size);
    if (len)
        memcpy(content.data(), buf, len);
    return FatVolFill(ctx, content.data(), size);
}

// Whether a failed change may have sent card commands: not a refusal of the
// volume itself or of the arguments.
bool MayHaveReachedCard(KvResult rc)
{
    return rc != 0 && (rc & 0xFFFFFF00u) != 0xE0603100u && rc != KV_ERR_SLOT_PARAM && rc != KV_ERR_NO_MEMORY;
}

// An object another process is still making, or one this process gave up,
// is no object.
KvResult FindObject(BlkZuzEvaroCtxTag *ctx, uint32_t id, const BlkFatFileEntryTag **entry)
{
    uint32_t cls = 0, area = 0;
    KvResult rc = Decode(ctx, id, kAnyClass, &cls, &area);
    if (rc == 0)
        rc = FatVolFind(ctx, (uint16_t)id, nullptr, area, entry);
    return rc != 0 ? rc : FatVolCurrentSeen(ctx);
}

} // namespace

KvResult Type1DrvObjectList(uint32_t slot, uint32_t app, uint32_t flag, uint32_t *handles, uint32_t *count)
{
    BlkZuzEvaroCtxTag *ctx = nullptr;
    KvResult rc = Type1AppCtx(slot, app, &ctx);
    if (rc != 0)
        return rc;
    if (!count)
        return KV_ERR_SLOT_PARAM;
    const uint32_t area = flag == 1 ? 2 : 1;
    uint32_t ids[KV_T1_LIST_LIMIT + 4 * KV_T1_MAX_CNTS], n = KV_T1_LIST_LIMIT;
    if ((rc = FatVolEnumObjects(ctx, area, ids, &n)) != 0)
        return rc;
    uint8_t *table = nullptr;
    uint32_t cnts = 0;
    if ((rc = Type1LoadContainers(ctx, &table, &cnts)) != 0)
        return rc;
    for (uint32_t i = 0; i < cnts; ++i) {
        const uint8_t *rec = table + i * KV_T1_CNT_SIZE;
        if (!rec[0])
            continue;
        static const struct {
            uint16_t base;
            uint32_t lengthAt;
        } kPrivate[] = {{0x6200, 96}, {0x6100, 84}},
          kPublic[] = {{0x5200, 92}, {0x7200, 88}, {0x5100, 80}, {0x7100, 76}};
        const auto *list = flag == 1 ? kPrivate : kPublic;
        const size_t len = flag == 1 ? 2 : 4;
        for (size_t j = 0; j < len; ++j) {
            uint32_t objectLen = 0;
            memcpy(&objectLen, rec + list[j].lengthAt, 4);
            if (objectLen)
                ids[n++] = list[j].base + i;
        }
    }
    return KvGetReturnCount(ids, n, handles, count, sizeof(uint32_t));
}

KvResult Type1DrvObjectFilter(uint32_t slot, uint32_t app, uint32_t classSel, uint32_t *ids, uint32_t *count)
{
    BlkZuzEvaroCtxTag *ctx = nullptr;
    KvResult rc = Type1AppCtx(slot, app, &ctx);
    if (rc != 0)
        return rc;
    if (!count || (!ids && *count))
        return KV_ERR_SLOT_PARAM;
    uint32_t kept = 0;
    for (uint32_t i = 0; i < *count; ++i) {
        uint32_t cls = 0, area = 0;
        rc = Decode(ctx, ids[i], kAnyClass, &cls, &area);
        if (rc != 0 && rc != KV_ERR_SLOT_PARAM && rc != KV_ERR_T1_BAD_APP)
            return rc; // the container table could not be read
        if (rc != 0 || cls != classSel)
            continue;
        if (kept != i) {
            ids[kept] = ids[i];
            ids[i] = 0;
        }
        ++kept;
    }
    *count = kept;
    return 0;
}

KvResult Type1DrvObjectRead(uint32_t slot, uint32_t app, uint32_t handle, uint8_t *buf, uint32_t *len)
{
    BlkZuzEvaroCtxTag *ctx = nullptr;
    const BlkFatFileEntryTag *entry = nullptr;
    KvResult rc = Type1AppCtx(slot, app, &ctx);
    if (rc != 0)
        return rc;
    if (!len)
        return KV_ERR_SLOT_PARAM;
    if ((rc = FindObject(ctx, handle, &entry)) != 0)
        return rc;
    const uint32_t size = entry->u4Size;
    if (!buf || *len < size) {
        *len = size;
        return buf ? KV_ERR_BUFFER_TOO_SMALL : 0;
    }
    // An empty object has nothing to read (the volume refuses offset 0 of it).
    if (size && (rc = FatVolRead(ctx, 0, size, buf)) != 0)
        return rc;
    *len = size;
    return 0;
}

KvResult Type1DrvObjectWrite(uint32_t slot, uint32_t app, uint32_t handle, const uint8_t *buf, uint32_t len)
{
    // A change a cut must leave whole gives a key object's whole content,
    // whether or not the object is there. Each write is whole by itself
    // here: the volume makes no change of several calls.
    const bool marked = SlotWholeChangeNumber() != 0;
    SlotWholeChangeTakeCall();
    BlkZuzEvaroCtxTag *ctx = nullptr;
    const BlkFatFileEntryTag *entry = nullptr;
    uint32_t cls = 0, area = 0;
    KvResult rc = Type1AppCtx(slot, app, &ctx);
    // A write is a change: the object is looked for in the card's tables.
    if (rc != 0 || (rc = Decode(ctx, handle, kAnyClass, &cls, &area)) != 0 ||
        (rc = FatVolFreshArea(ctx, area)) != 0)
        return rc;
    KeyObject key;
    const bool keyObject = KeyObjectOf(handle, &key);
    if (keyObject && marked)
        return WriteKeyObjectWhole(ctx, key, handle, buf, len);
    if ((rc = FindObject(ctx, handle, &entry)) != 0)
        return rc;
    if (keyObject) {
        rc = FatVolCurrentUnwritten(ctx) ? FillKeyObject(ctx, entry->u4Size, buf, len)
             : len                       ? FatVolWrite(ctx, 0, len, buf)
                                         : 0;
        return rc != 0 ? rc : RecordKeyObject(ctx, key, len);
    }
    // The content of a data object or secret key is written whole: into the
    // object this process made for it, or as a replace that keeps the
    // object's id, so that a handle another process holds names the same
    // object; either way a write that stops half way leaves the object as
    // it was.
    if (len == entry->u4Size && FatVolCurrentUnwritten(ctx))
        return FatVolFill(ctx, buf, len);
    return FatVolReplace(ctx, (uint16_t)handle, area, buf, len);
}

KvResult Type1DrvObjectCreate(uint32_t slot, uint32_t app, uint32_t type, uint32_t size, uint32_t *handle)
{
    BlkZuzEvaroCtxTag *ctx = nullptr;
    KvResult rc = Type1AppCtx(slot, app, &ctx);
    if (rc != 0)
        return rc;
    const ClassPlace *place = PlaceOf(type);
    if (!place || !handle)
        return KV_ERR_SLOT_PARAM;
    uint32_t ids[KV_T1_LIST_LIMIT], n = KV_T1_LIST_LIMIT;
    if ((rc = FatVolFreshArea(ctx, place->area)) != 0 ||
        (rc = FatVolEnumIds(ctx, place->area, 1, ids, &n)) != 0)
        return rc;
    uint32_t id = *handle;
    if (KeyClass(type) || id != 0) {
        uint32_t cls = 0, area = 0;
        if ((rc = Decode(ctx, id, type, &cls, &area)) != 0)
            return rc;
    } else {
        // In turn: the id of an object deleted is given again only after the
        // others, so that a handle another program kept of it names nothing.
        uint8_t used[kIdsPerBase / 8] = {};
        for (uint32_t i = 0; i < n; ++i)
            if (ids[i] >= place->base && ids[i] < place->base + kIdsPerBase)
                used[(ids[i] - place->base) / 8] |= uint8_t(1u << ((ids[i] - place->base) % 8));
        uint32_t offset = 0;
        if ((rc = FatVolTakeInTurn(ctx, place->turn, used, kIdsPerBase, &offset)) != 0)
            return rc;
        id = place->base + offset;
    }
    // Every object notes its maker until its content is written: a key
    // object too, which no container record counts before that, so that a
    // change takes it back only once its maker will not write it.
    rc = FatVolCreateObject(ctx, (uint16_t)id, size, place->area, SlotCreateMarkedWithinHold());
    // A failed card command may have made the object, which nobody will
    // write now.
    if (rc == 0 || MayHaveReachedCard(rc))
        FatVolGiveUp(ctx, (uint16_t)id, place->area, rc != 0);
    if (rc != 0)
        return rc;
    *handle = id;
    return 0;
}

KvResult Type1DrvObjectDelete(uint32_t slot, uint32_t app, uint32_t handle)
{
    BlkZuzEvaroCtxTag *ctx = nullptr;
    uint32_t cls = 0, area = 0;
    KvResult rc = Type1AppCtx(slot, app, &ctx);
    if (rc != 0 || (rc = Decode(ctx, handle, kAnyClass, &cls, &area)) != 0)
        return rc;
    KeyObject key;
    if (KeyObjectOf(handle, &key) && (rc = RecordKeyObject(ctx, key, 0)) != 0)
        return rc;
    rc = FatVolDelete(ctx, (uint16_t)handle, area);
    // A delete that may not have reached the card leaves an object this
    // process made and never wrote to its next change.
    if (rc == 0 || MayHaveReachedCard(rc))
        FatVolGiveUp(ctx, (uint16_t)handle, area, rc != 0);
    return rc;
}

KvResult Type1DrvObjectGetKeyPairId(uint32_t slot, uint32_t app, uint32_t handleHigh, uint32_t selector,
                                    uint32_t *id1, uint32_t *id2, uint32_t *id3)
{
    BlkZuzEvaroCtxTag *ctx = nullptr;
    KvResult rc = Type1AppCtx(slot, app, &ctx);
    if (rc != 0)
        return rc;
    // The caller names the container by its 1-based index (as the container
    // handles do); the ids carry the 0-based one, as their decoding reads it.
    if (handleHigh == 0 || handleHigh > kIdsPerBase)
        return KV_ERR_T1_BAD_CNT;
    const uint32_t offset = (selector & 0x0F) * 256 + handleHigh - 1;
    if (id1)
        *id1 = 0x5000 + offset;
    if (id2)
        *id2 = 0x6000 + offset;
    if (id3)
        *id3 = 0x7000 + offset;
    return 0;
}

KvResult Type1DrvObjectGetCntHandle(uint32_t slot, uint32_t app, uint32_t handle, uint32_t *out1,
                                    uint32_t *out2)
{
    BlkZuzEvaroCtxTag *ctx = nullptr;
    KvResult rc = Type1AppCtx(slot, app, &ctx);
    if (rc != 0)
        return rc;
    KeyObject key;
    if (!KeyObjectOf(handle, &key))
        return KV_ERR_T1_BAD_APP;
    if (out1)
        *out1 = key.index;
    if (out2)
        *out2 = key.spec;
    return 0;
}

KvResult Type1KeyObjectCounted(BlkZuzEvaroCtxTag *ctx, uint16_t id, bool *counted)
{
    *counted = true;
    KeyObject key;
    if (!KeyObjectOf(id, &key) || key.spec == 0)
        return 0;
    uint8_t *table = nullptr;
    uint32_t count = 0;
    const KvResult rc = Type1LoadContainersKeepingFile(ctx, &table, &count);
    if (rc != 0)
        return rc;
    // A record the calling thread's span holds back counts the objects the
    // span wrote before it: they go on the card with it.
    const uint8_t *held = Type1HeldContainer(ctx, key.index);
    uint32_t length = 0;
    if (held)
        memcpy(&length, held + key.lengthAt, 4);
    else if (key.index <= count && table[(key.index - 1) * KV_T1_CNT_SIZE])
        memcpy(&length, table + (key.index - 1) * KV_T1_CNT_SIZE + key.lengthAt, 4);
    *counted = length != 0;
    return 0;
}
