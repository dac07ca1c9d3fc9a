// The ids of new object files, given in turn from the cursor each
// application keeps on the card (kvtype2.h), so that a handle another
// program kept of a deleted object names no object made after it.
#include "drivers/type2/type2_cache_internal.h"

using namespace kv::type2;

namespace {

constexpr uint16_t kFileNotFound = 0x6A82;
constexpr uint32_t kPublicRights = 0xFF;
constexpr uint32_t kLastId = 0xFFFF; // ids run from 1 to here, then from 1 again

// Marks the ids of the listed object files in a bitmap of every 16-bit value.
void MarkListed(const char *names, uint32_t len, uint8_t *used)
{
    for (uint32_t at = 0; at < len && names[at];) {
        const uint32_t n = uint32_t(strnlen(names + at, len - at));
        if (n >= kObjectIdAt + 4 && memcmp(names + at, "KVOBJ", 5) == 0) {
            const uint32_t id = ObjectIdOfName(names + at);
            used[id / 8] |= uint8_t(1u << (id % 8));
        }
        at += n + 1;
    }
}

bool Used(const uint8_t *used, uint32_t id) { return (used[id / 8] >> (id % 8)) & 1; }

// The id the card's cursor holds; 0 when it holds none (a cursor whose
// first write never came): the start is drawn again. A file too short for a
// cursor is made again when the cursor moves.
KvResult ReadCursor(Type2DrvContext *ctx, uint32_t appId, uint32_t *next, Type2IdTaken *taken)
{
    *next = 0;
    Answer answer;
    const KvResult rc = Type2CmdReadFileInPlace(ctx->slotId, uint16_t(appId), KV_T2_ID_CURSOR, 0, 0,
                                                answer.data, &answer.len);
    if (CardSw(rc) == kFileNotFound) {
        taken->cursorListed = false;
        return 0;
    }
    if (rc != 0)
        return rc;
    uint32_t value = 0;
    taken->cursorShort = answer.len < sizeof(value);
    if (!taken->cursorShort)
        memcpy(&value, answer.data, sizeof(value));
    *next = value >= 1 && value <= kLastId ? value : 0;
    return 0;
}

KvResult DrawStart(uint32_t *next)
{
    uint8_t r[2];
    const KvResult rc = KvGetRandNoZero(r, sizeof(r));
    *next = uint32_t(r[0] | r[1] << 8);
    return rc;
}

} // namespace

KvResult Type2ObjectIdTake(Type2DrvContext *ctx, const Type2AppRecord *app, const char *names, uint32_t len,
                           Type2IdTaken *out)
{
    if (!ctx || !app || !out || (!names && len))
        return KV_T2_ERR_ARG;
    out->cursorListed = NameListed(names, len, KV_T2_ID_CURSOR);
    out->cursorShort = false;
    uint32_t next = 0;
    KvResult rc = out->cursorListed ? ReadCursor(ctx, app->appId, &next, out) : 0;
    if (rc == 0 && next == 0)
        rc = DrawStart(&next);
    if (rc != 0)
        return rc;
    uint8_t used[(kLastId + 1) / 8] = {};
    MarkListed(names, len, used);
    for (uint32_t step = 0; step < kLastId; ++step) {
        const uint32_t id = (next - 1 + step) % kLastId + 1;
        if (!Used(used, id)) {
            out->id = uint16_t(id);
            return 0;
        }
    }
    return KV_T2_ERR_TABLE_FULL;
}

KvResult Type2ObjectIdPass(Type2DrvContext *ctx, const Type2AppRecord *app, const Type2IdTaken &taken)
{
    if (!ctx || !app || taken.id == 0)
        return KV_T2_ERR_ARG;
    const uint32_t next = taken.id % kLastId + 1;
    KvResult rc = 0;
    if (taken.cursorShort) {
        rc = Type2CmdDeleteFile(ctx->slotId, uint16_t(app->appId), KV_T2_ID_CURSOR);
        if (CardSw(rc) == kFileNotFound)
            rc = 0;
    }
    if (rc == 0 && (!taken.cursorListed || taken.cursorShort))
        rc = Type2CmdCreateFile(ctx->slotId, uint16_t(app->appId), app->longAnswer, KV_T2_ID_CURSOR,
                                sizeof(next), kPublicRights, kPublicRights);
    if (rc == 0)
        rc = Type2CmdWriteFile(ctx->slotId, uint16_t(app->appId), KV_T2_ID_CURSOR, 0,
                               reinterpret_cast<const uint8_t *>(&next), sizeof(next));
    return rc;
}
