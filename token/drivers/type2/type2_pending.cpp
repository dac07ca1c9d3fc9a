// The register of unfinished object files (kvtype2.h): a record of each
// object file that is made and not yet written, in a file only this code
// names. A create writes its record before the file is made, the write that
// completes the content clears it, and the next change of any program judges
// what is left: a file whose maker will not write it goes, then its record.
// A record whose maker the judge cannot see ages instead, one at each create
// that meets it, and goes at the age limit, or first when a create finds no
// free place. The card alone decides: a fresh cache, a program that shares
// no cache with the maker, or a later run finds the same records.
#include "drivers/type2/type2_cache_internal.h"

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>

using namespace kv::type2;

namespace {

constexpr uint16_t kFileNotFound = 0x6A82;
constexpr uint16_t kLoginWanted = 0x6982;
constexpr uint32_t kObjectNameLength = 17; // "KVOBJ", eight class digits, four id digits
constexpr uint32_t kRecordSize = sizeof(Type2PendingRecord);
constexpr uint32_t kRegisterSize = KV_T2_REGISTER_RECORDS * kRecordSize;
constexpr uint32_t kPublicRights = 0xFF;
constexpr uint32_t kClassBit = 1u << 16;
constexpr uint32_t kAgeMost = KV_T2_PENDING_AGE_MASK >> KV_T2_PENDING_AGE_SHIFT;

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
        if (g.name[0] && g.appId == appId && !NameListed(names, len, name))
            memset(&g, 0, sizeof(g));
    }
}

uint32_t AgeOf(const Type2PendingRecord &r)
{
    return (r.flags & KV_T2_PENDING_AGE_MASK) >> KV_T2_PENDING_AGE_SHIFT;
}
void SetAge(Type2PendingRecord *r, uint32_t age)
{
    r->flags = (r->flags & ~KV_T2_PENDING_AGE_MASK) | (std::min(age, kAgeMost) << KV_T2_PENDING_AGE_SHIFT);
}

// Whether nobody will write the file of the record, its maker judged
// byMaker (without the record's flag): its maker has ended, or was to write
// it within a hold that has ended (this hold has claimed the token), or is
// this process, which gave it up.
bool Abandoned(Type2DrvContext *ctx, const Type2PendingRecord &r, Type2FileState byMaker, Type2GivenUp *given)
{
    // A file given up and made again by another is that one's.
    if (given && byMaker != kType2FileOurs)
        memset(given, 0, sizeof(*given));
    const bool heldEnded = (r.flags & KV_T2_PENDING_WITHIN_HOLD) && byMaker != kType2FileOurs &&
                           byMaker != kType2FileAbandoned && DevSlotHoldClaimed(ctx->slotId);
    return byMaker == kType2FileAbandoned || (byMaker == kType2FileOurs && given) || heldEnded;
}

// A create's judgement of a record whose file stays: one whose maker it
// cannot see ages by one (false once it reaches the limit: nobody will write
// it), this process's own is young again. *changed: the record is to be
// written back.
bool AgesOrStays(Type2PendingRecord *r, Type2FileState byMaker, bool *changed)
{
    const uint32_t age = AgeOf(*r);
    if (byMaker == kType2FileUnjudged) {
        if (age + 1 >= KV_T2_PENDING_AGE_LIMIT)
            return false;
        SetAge(r, age + 1);
        *changed = true;
    } else if (byMaker == kType2FileOurs && age != 0) {
        SetAge(r, 0);
        *changed = true;
    }
    return true;
}

// Writes the records of the places first..last as the register in hand holds them.
KvResult WriteRecords(Type2DrvContext *ctx, uint32_t appId, const Type2Register &reg, uint32_t first,
                      uint32_t last)
{
    return Type2CmdWriteFile(ctx->slotId, uint16_t(appId), KV_T2_REGISTER, first * kRecordSize,
                             reinterpret_cast<const uint8_t *>(&reg.records[first]),
                             (last - first + 1) * kRecordSize);
}

// For a create that finds no free place: deletes the file of the oldest
// record whose maker it cannot judge and answers its place, or
// KV_T2_ERR_TABLE_FULL when none can go. A file the card keeps for want of
// a login is passed over (its refusal kept in the register in hand).
KvResult TakeOldestUnjudged(Type2DrvContext *ctx, uint32_t appId, Type2Register *reg, uint32_t *place)
{
    uint32_t left = reg->unjudged;
    while (left) {
        uint32_t at = KV_T2_REGISTER_RECORDS;
        for (uint32_t i = 0; i < reg->places; ++i)
            if ((left >> i & 1) &&
                (at == KV_T2_REGISTER_RECORDS || AgeOf(reg->records[i]) > AgeOf(reg->records[at])))
                at = i;
        if (at == KV_T2_REGISTER_RECORDS)
            break;
        left &= ~(1u << at);
        char file[kObjectNameLength + 1];
        if (!NameOf(reg->records[at], file))
            continue;
        const KvResult rc = Type2CmdDeleteFile(ctx->slotId, uint16_t(appId), file);
        if (rc == 0 || CardSw(rc) == kFileNotFound) {
            reg->unjudged &= ~(1u << at);
            reg->records[at] = {};
            *place = at;
            return 0;
        }
        if (CardSw(rc) == 0)
            return rc; // the token does not answer
        if (CardSw(rc) == kLoginWanted)
            reg->loginWanted = rc;
    }
    return KV_T2_ERR_TABLE_FULL;
}

// The files this process made for a later write (Type2MadeUnwritten), the
// oldest first, the free places last.
Type2MadeUnwritten *MadeUnwritten(Type2DrvContext *ctx, uint32_t appId, uint32_t key)
{
    const uint32_t pid = uint32_t(getpid());
    for (Type2MadeUnwritten &m : ctx->madeUnwritten)
        if (m.key == key && m.appId == appId && m.pid == pid)
            return &m;
    return nullptr;
}
void Drop(Type2MadeUnwritten *list, uint32_t at)
{
    memmove(list + at, list + at + 1, (KV_T2_MADE_UNWRITTEN - 1 - at) * sizeof(*list));
    list[KV_T2_MADE_UNWRITTEN - 1] = {};
}
void ForgetMade(Type2DrvContext *ctx, uint32_t appId, uint32_t key)
{
    if (Type2MadeUnwritten *m = MadeUnwritten(ctx, appId, key))
        Drop(ctx->madeUnwritten, uint32_t(m - ctx->madeUnwritten));
}
// A full list lets its oldest go: that file's write is then checked no more.
void RememberMade(Type2DrvContext *ctx, uint32_t appId, uint32_t key)
{
    ForgetMade(ctx, appId, key);
    Type2MadeUnwritten *list = ctx->madeUnwritten;
    if (list[KV_T2_MADE_UNWRITTEN - 1].key != 0)
        Drop(list, 0);
    uint32_t at = 0;
    while (list[at].key != 0)
        ++at;
    list[at] = {appId, key, uint32_t(getpid())};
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
    if (!NameListed(names, len, KV_T2_REGISTER))
        return 0;
    KvResult rc = ReadRegister(ctx, appId, r);
    if (rc != 0)
        return reg ? rc : 0; // the token does not answer: judged at a later change
    bool named = false;
    uint32_t agedFirst = KV_T2_REGISTER_RECORDS, agedLast = 0;
    for (uint32_t i = 0; i < r->places; ++i) {
        Type2PendingRecord &record = r->records[i];
        char file[kObjectNameLength + 1];
        if (!NameOf(record, file)) {
            record = {}; // a place to write
            continue;
        }
        Type2GivenUp *given = GivenUp(ctx, appId, file);
        const bool listed = NameListed(names, len, file);
        const Type2FileState byMaker = Type2MakerJudge(record.maker, false);
        bool aged = false;
        // A record of a file the card does not hold goes; on a kept list,
        // which may be older than the card, it is left as it is. Only a
        // create counts in a record's age.
        if (listed && !Abandoned(ctx, record, byMaker, given) &&
            (!reg || AgesOrStays(&record, byMaker, &aged))) {
            named = true;
            if (byMaker == kType2FileUnjudged)
                r->unjudged |= 1u << i;
            if (aged)
                agedFirst = std::min(agedFirst, i), agedLast = i;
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
        ForgetMade(ctx, appId, record.key);
        if (given)
            memset(given, 0, sizeof(*given));
        if ((rc = Type2ChangeContent(ctx, [&] { return ClearRecord(ctx, appId, i); })) == 0)
            record = {};
        else
            named = true;
    }
    // The ages go back to the card now, so that a create refused later
    // counts too.
    if (agedFirst < KV_T2_REGISTER_RECORDS && (rc = WriteRecords(ctx, appId, *r, agedFirst, agedLast)) != 0)
        return rc;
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
    for (uint32_t i = 0; reg->present && i < reg->places && at == KV_T2_REGISTER_RECORDS; ++i)
        if (reg->records[i].key == 0)
            at = i;
    if (reg->present && at == KV_T2_REGISTER_RECORDS) {
        KvResult rc = TakeOldestUnjudged(ctx, app->appId, reg, &at);
        if (rc != 0)
            return rc;
    }
    bool alone = true;
    for (uint32_t i = 0; reg->present && i < reg->places; ++i)
        if (i != at && reg->records[i].key != 0)
            alone = false;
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
    if (!withinHold)
        RememberMade(ctx, app->appId, key);
    return 0;
}

void Type2PendingUnnote(Type2DrvContext *ctx, uint32_t appId, const Type2Register &reg, uint32_t place)
{
    if (!ctx)
        return;
    ForgetMade(ctx, appId, ctx->unwritten.key);
    ctx->unwritten = {};
    if (reg.made)
        DeleteRegister(ctx, appId);
    else
        ClearRecord(ctx, appId, place);
}

KvResult Type2PendingBeforeWrite(Type2DrvContext *ctx, uint32_t appId, const char *name, Type2Register *reg)
{
    uint32_t key = 0;
    if (!ctx || !reg)
        return KV_T2_ERR_ARG;
    memset(reg, 0, sizeof(*reg));
    if (!KeyOf(name, &key) || !MadeUnwritten(ctx, appId, key))
        return 0;
    KvResult rc = ReadRegister(ctx, appId, reg);
    if (rc != 0)
        return rc;
    reg->read = true;
    for (uint32_t i = 0; i < reg->places; ++i)
        if (reg->records[i].key == key && Type2MakerJudge(reg->records[i].maker, false) == kType2FileOurs)
            return 0;
    ForgetMade(ctx, appId, key);
    if (ctx->unwritten.appId == appId && ctx->unwritten.key == key)
        ctx->unwritten = {};
    return KV_ERR_CARD_SW_BASE | kFileNotFound;
}

KvResult Type2PendingFinish(Type2DrvContext *ctx, uint32_t appId, const char *name, const Type2Register *read)
{
    uint32_t key = 0;
    if (!ctx || !KeyOf(name, &key))
        return 0;
    if (Type2GivenUp *given = GivenUp(ctx, appId, name))
        memset(given, 0, sizeof(*given));
    ForgetMade(ctx, appId, key);
    // Made for a write within this hold: nothing changed the card since.
    const Type2Unwritten made = ctx->unwritten;
    if (made.key == key && made.appId == appId) {
        ctx->unwritten = {};
        if (made.withinHold)
            return made.alone ? DeleteRegister(ctx, appId) : ClearRecord(ctx, appId, made.place);
    }
    Type2Register reg;
    KvResult rc = 0;
    if (read && read->read)
        reg = *read;
    else
        rc = ReadRegister(ctx, appId, &reg);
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
    if (!ctx || !KeyOf(name, &key))
        return;
    ForgetMade(ctx, appId, key);
    if (ctx->unwritten.key != key || ctx->unwritten.appId != appId)
        return;
    Type2PendingFinish(ctx, appId, name);
}

KvResult Type2PendingRead(Type2DrvContext *ctx, uint32_t appId, const char *names, uint32_t len,
                          Type2Register *reg)
{
    if (!ctx || !reg || (!names && len))
        return KV_T2_ERR_ARG;
    memset(reg, 0, sizeof(*reg));
    return NameListed(names, len, KV_T2_REGISTER) ? ReadRegister(ctx, appId, reg) : 0;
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
