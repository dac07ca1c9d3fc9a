// The register of unfinished object files (kvtype2.h): a record of each
// object file that is made and not yet written, in a file only this code
// names. A create writes its record before the file is made, the write that
// completes the content clears it, and the next change of any program judges
// what is left: a file whose maker will not write it goes, then its record.
// The card alone decides: a fresh cache, a program that shares no cache with
// the maker, or a later run finds the same records.
#include "drivers/type2/type2_cache_internal.h"

#include <stdio.h>
#include <stdlib.h>

using namespace kv::type2;

namespace {

constexpr uint16_t kFileNotFound = 0x6A82;
constexpr uint16_t kLoginWanted = 0x6982;
constexpr uint32_t kObjectNameLength = 17; // "KVOBJ", eight class digits, four id digits
constexpr uint32_t kRecordSize = sizeof(Type2PendingRecord);
constexpr uint32_t kRegisterSize = KV_T2_REGISTER_RECORDS * kRecordSize;
constexpr uint32_t kPublicRights = 0xFF;
constexpr uint32_t kClassBit = 1u << 16;

// The key of an object file's name; false for a name of another form.
bool KeyOf(const char *name, uint32_t n, uint32_t *key)
{
    if (n != kObjectNameLength || memcmp(name, "KVOBJ", 5) != 0)
        return false;
    uint32_t cls;
    if (memcmp(name + 5, "00000000", 8) == 0)
        cls = 0;
    else if (memcmp(name + 5, "00000004", 8) == 0)
        cls = kClassBit;
    else
        return false;
    char digits[5] = {};
    memcpy(digits, name + 13, 4);
    char *end = nullptr;
    const uint32_t id = uint32_t(strtoul(digits, &end, 16));
    if (end != digits + 4 || id == 0)
        return false;
    *key = KV_T2_PENDING_USED | cls | id;
    return true;
}
bool KeyOf(const char *name, uint32_t *key)
{
    return name && KeyOf(name, uint32_t(strnlen(name, kObjectNameLength + 1)), key);
}

// The name of the object file a record names; false for a record that names
// none (free, or not as this code writes them).
bool NameOf(const Type2PendingRecord &r, char name[kObjectNameLength + 1])
{
    if (!(r.key & KV_T2_PENDING_USED) || (r.key & ~(KV_T2_PENDING_USED | kClassBit | 0xFFFFu)) != 0 ||
        (r.key & 0xFFFF) == 0)
        return false;
    snprintf(name, kObjectNameLength + 1, "KVOBJ%08X%04X", (r.key & kClassBit) ? 4u : 0u,
             unsigned(r.key & 0xFFFF));
    return true;
}

bool Listed(const char *names, uint32_t len, const char *name)
{
    const uint32_t n = uint32_t(strlen(name));
    for (uint32_t at = 0; at < len && names[at];) {
        const uint32_t m = uint32_t(strnlen(names + at, len - at));
        if (m == n && memcmp(names + at, name, n) == 0)
            return true;
        at += m + 1;
    }
    return false;
}

// The register as the card holds it; none when the card has none.
KvResult ReadRegister(Type2DrvContext *ctx, uint32_t appId, Type2Register *reg)
{
    memset(reg, 0, sizeof(*reg));
    Answer answer;
    KvResult rc =
        Type2CmdReadFileInPlace(ctx->slotId, uint16_t(appId), KV_T2_REGISTER, 0, 0, answer.data, &answer.len);
    if (CardSw(rc) == kFileNotFound)
        return 0;
    if (rc != 0)
        return rc;
    reg->present = true;
    reg->places = answer.len / kRecordSize;
    if (reg->places > KV_T2_REGISTER_RECORDS)
        reg->places = KV_T2_REGISTER_RECORDS;
    memcpy(reg->records, answer.data, reg->places * kRecordSize);
    return 0;
}

KvResult ClearRecord(Type2DrvContext *ctx, uint32_t appId, uint32_t place)
{
    const Type2PendingRecord none = {};
    return Type2CmdWriteFile(ctx->slotId, uint16_t(appId), KV_T2_REGISTER, place * kRecordSize,
                             reinterpret_cast<const uint8_t *>(&none), kRecordSize);
}

KvResult DeleteRegister(Type2DrvContext *ctx, uint32_t appId)
{
    const KvResult rc = Type2CmdDeleteFile(ctx->slotId, uint16_t(appId), KV_T2_REGISTER);
    return CardSw(rc) == kFileNotFound ? 0 : rc;
}

Type2GivenUp *GivenUp(Type2DrvContext *ctx, uint32_t appId, const char *name)
{
    for (Type2GivenUp &g : ctx->givenUp)
        if (g.name[0] && g.appId == appId && strncmp(g.name, name, sizeof(g.name)) == 0)
            return &g;
    return nullptr;
}

// A file given up that is listed no more needs nothing.
void ForgetGivenUpGone(Type2DrvContext *ctx, uint32_t appId, const char *names, uint32_t len)
{
    for (Type2GivenUp &g : ctx->givenUp) {
        char name[sizeof(g.name) + 1] = {};
        memcpy(name, g.name, sizeof(g.name));
        if (g.name[0] && g.appId == appId && !Listed(names, len, name))
            memset(&g, 0, sizeof(g));
    }
}

// Whether nobody will write the file of the record: its maker has ended, or
// was to write it within a hold that has ended (this hold has claimed the
// token), or is this process, which gave it up.
bool Abandoned(Type2DrvContext *ctx, const Type2PendingRecord &r, Type2GivenUp *given)
{
    const Type2FileState state = Type2MakerJudge(r.maker, (r.flags & KV_T2_PENDING_WITHIN_HOLD) != 0);
    // A file given up and made again by another is that one's.
    if (given && state != kType2FileOurs)
        memset(given, 0, sizeof(*given));
    return state == kType2FileAbandoned || (state == kType2FileOurs && given) ||
           (state == kType2FileMadeWithinHold && DevSlotHoldClaimed(ctx->slotId));
}

} // namespace

KvResult Type2PendingReclaim(Type2DrvContext *ctx, uint32_t appId, const char *names, uint32_t len,
                             bool fresh, Type2Register *reg)
{
    if (!ctx || (!names && len))
        return KV_T2_ERR_ARG;
    Type2Register own;
    Type2Register *r = reg ? reg : &own;
    memset(r, 0, sizeof(*r));
    ForgetGivenUpGone(ctx, appId, names, len);
    if (!Listed(names, len, KV_T2_REGISTER))
        return 0;
    KvResult rc = ReadRegister(ctx, appId, r);
    if (rc != 0)
        return reg ? rc : 0; // the token does not answer: judged at a later change
    bool named = false;
    for (uint32_t i = 0; i < r->places; ++i) {
        Type2PendingRecord &record = r->records[i];
        char file[kObjectNameLength + 1];
        if (!NameOf(record, file)) {
            record = {}; // a place to write
            continue;
        }
        Type2GivenUp *given = GivenUp(ctx, appId, file);
        const bool listed = Listed(names, len, file);
        // A record of a file the card does not hold goes; on a kept list,
        // which may be older than the card, it is left as it is.
        if (listed && !Abandoned(ctx, record, given)) {
            named = true;
            continue;
        }
        if (!listed && !fresh) {
            named = true;
            continue;
        }
        if (listed) {
            rc = Type2ChangeContent(ctx,
                                    [&] { return Type2CmdDeleteFile(ctx->slotId, uint16_t(appId), file); });
            if (rc != 0 && CardSw(rc) != kFileNotFound) {
                named = true;
                if (CardSw(rc) == 0)
                    return reg ? rc : 0; // the token does not answer
                if (CardSw(rc) == kLoginWanted)
                    r->loginWanted = rc;
                continue; // a private file before the login: at a later change
            }
        }
        if (ctx->unwritten.appId == appId && ctx->unwritten.key == record.key)
            ctx->unwritten = {};
        if (given)
            memset(given, 0, sizeof(*given));
        if ((rc = Type2ChangeContent(ctx, [&] { return ClearRecord(ctx, appId, i); })) == 0)
            record = {};
        else
            named = true;
    }
    // A register that names no file goes, unless a create is to write its
    // record there (one too short to hold a record goes all the same).
    if (!named && (!reg || r->places == 0) &&
        Type2ChangeContent(ctx, [&] { return DeleteRegister(ctx, appId); }) == 0)
        r->present = false;
    return 0;
}

KvResult Type2PendingNote(Type2DrvContext *ctx, const Type2AppRecord *app, const char *name, bool withinHold,
                          Type2Register *reg, uint32_t *place)
{
    uint32_t key = 0;
    if (!ctx || !app || !reg || !place || !KeyOf(name, &key))
        return KV_T2_ERR_ARG;
    uint32_t at = KV_T2_REGISTER_RECORDS;
    bool alone = true;
    for (uint32_t i = 0; reg->present && i < reg->places; ++i) {
        if (reg->records[i].key != 0)
            alone = false;
        else if (at == KV_T2_REGISTER_RECORDS)
            at = i;
    }
    if (!reg->present) {
        KvResult rc = Type2CmdCreateFile(ctx->slotId, uint16_t(app->appId), app->longAnswer, KV_T2_REGISTER,
                                         kRegisterSize, kPublicRights, kPublicRights);
        if (rc != 0)
            return rc;
        memset(reg, 0, sizeof(*reg));
        reg->present = reg->made = true;
        reg->places = KV_T2_REGISTER_RECORDS;
        at = 0;
    }
    if (at == KV_T2_REGISTER_RECORDS)
        return KV_T2_ERR_TABLE_FULL;
    Type2PendingRecord record = {};
    record.key = key;
    record.flags = withinHold ? KV_T2_PENDING_WITHIN_HOLD : 0;
    Type2MakerOwn(&record.maker);
    KvResult rc = Type2CmdWriteFile(ctx->slotId, uint16_t(app->appId), KV_T2_REGISTER, at * kRecordSize,
                                    reinterpret_cast<const uint8_t *>(&record), kRecordSize);
    if (rc != 0)
        return rc; // the record may be there: it names no file, and the next create clears it
    reg->records[at] = record;
    *place = at;
    ctx->unwritten = {app->appId, key, at, alone ? 1u : 0u, withinHold ? 1u : 0u};
    return 0;
}

void Type2PendingUnnote(Type2DrvContext *ctx, uint32_t appId, const Type2Register &reg, uint32_t place)
{
    if (!ctx)
        return;
    ctx->unwritten = {};
    if (reg.made)
        DeleteRegister(ctx, appId);
    else
        ClearRecord(ctx, appId, place);
}

KvResult Type2PendingFinish(Type2DrvContext *ctx, uint32_t appId, const char *name)
{
    uint32_t key = 0;
    if (!ctx || !KeyOf(name, &key))
        return 0;
    if (Type2GivenUp *given = GivenUp(ctx, appId, name))
        memset(given, 0, sizeof(*given));
    // Made for a write within this hold: nothing changed the card since.
    const Type2Unwritten made = ctx->unwritten;
    if (made.key == key && made.appId == appId) {
        ctx->unwritten = {};
        if (made.withinHold)
            return made.alone ? DeleteRegister(ctx, appId) : ClearRecord(ctx, appId, made.place);
    }
    Type2Register reg;
    KvResult rc = ReadRegister(ctx, appId, &reg);
    bool mine = false, others = false;
    for (uint32_t i = 0; rc == 0 && i < reg.places; ++i) {
        char file[kObjectNameLength + 1];
        if (reg.records[i].key == key)
            mine = true;
        else if (NameOf(reg.records[i], file))
            others = true;
    }
    if (rc != 0 || !mine)
        return rc;
    if (!others)
        return DeleteRegister(ctx, appId);
    for (uint32_t i = 0; rc == 0 && i < reg.places; ++i)
        if (reg.records[i].key == key)
            rc = ClearRecord(ctx, appId, i);
    return rc;
}

void Type2PendingDeleted(Type2DrvContext *ctx, uint32_t appId, const char *name)
{
    uint32_t key = 0;
    if (!ctx || !KeyOf(name, &key) || ctx->unwritten.key != key || ctx->unwritten.appId != appId)
        return;
    Type2PendingFinish(ctx, appId, name);
}

KvResult Type2PendingRead(Type2DrvContext *ctx, uint32_t appId, const char *names, uint32_t len,
                          Type2Register *reg)
{
    if (!ctx || !reg || (!names && len))
        return KV_T2_ERR_ARG;
    memset(reg, 0, sizeof(*reg));
    return Listed(names, len, KV_T2_REGISTER) ? ReadRegister(ctx, appId, reg) : 0;
}

bool Type2PendingHidden(Type2DrvContext *ctx, uint32_t appId, const Type2Register &reg, const char *name)
{
    uint32_t key = 0;
    if (!ctx || !KeyOf(name, &key))
        return false;
    for (uint32_t i = 0; i < reg.places; ++i) {
        const Type2PendingRecord &r = reg.records[i];
        if (r.key == key &&
            (Type2MakerJudge(r.maker, false) != kType2FileOurs || GivenUp(ctx, appId, name) != nullptr))
            return true;
    }
    return false;
}

void Type2PendingGiveUp(Type2DrvContext *ctx, uint32_t appId, const char *name)
{
    if (!ctx || !name || GivenUp(ctx, appId, name))
        return;
    for (Type2GivenUp &g : ctx->givenUp)
        if (!g.name[0]) {
            g.appId = appId;
            FieldSet(g.name, sizeof(g.name), name);
            return;
        }
}
