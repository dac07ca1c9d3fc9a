// The registers of unfinished object files (kvtype2.h): a record of each
// object file that is made and not yet written, in a file only this code
// names. A create writes its record before the file is made, the write that
// completes the content clears it, and the next change of any program judges
// what is left: a file whose maker will not write it goes, then its record.
// A record whose maker the judge cannot see ages instead, one at each create
// that meets it, and goes at the age limit, or first when a create finds no
// free place. The card alone decides: a fresh cache, a program that shares
// no cache with the maker, or a later run finds the same records. A
// replace's record names the old object too, and once the new one is whole
// it is the old one's record, which goes with the old one: at every card
// command one of the two is the object.
//
// A record is what anyone who may write its register could have left, so it
// acts on a file (deletes it, leaves it out of a listing) only where that
// file's write right lets in everyone the register's own does: anyone may
// write the public register, whose records act on public files alone; the
// private one, which only the user and the officer write, holds the records
// of private files and of replaces where either file is private.
#include "drivers/type2/type2_cache_internal.h"
#include "drivers/type2/type2_rights.h"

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
constexpr uint32_t kPrivateRights = 0x11; // the private object files' write right
constexpr uint32_t kClassBit = 1u << 16;
constexpr uint32_t kAgeMost = KV_T2_PENDING_AGE_MASK >> KV_T2_PENDING_AGE_SHIFT;
constexpr uint32_t kPublic = 0, kPrivate = 1;
const char *const kRegisterName[KV_T2_REGISTERS] = {KV_T2_REGISTER, KV_T2_REGISTER_PRIVATE};
// Anyone reads either register; only the private files' writers write the private one.
constexpr uint32_t kRegisterWriteRights[KV_T2_REGISTERS] = {kRightsAnyone, kPrivateRights};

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

// The name of the object file of a key; false for a key that names none.
bool NameOfKey(uint32_t key, char name[kObjectNameLength + 1])
{
    if (!(key & KV_T2_PENDING_USED) || (key & ~(KV_T2_PENDING_USED | kClassBit | 0xFFFFu)) != 0 ||
        (key & 0xFFFF) == 0)
        return false;
    snprintf(name, kObjectNameLength + 1, "KVOBJ%08X%04X", (key & kClassBit) ? 4u : 0u,
             unsigned(key & 0xFFFF));
    return true;
}

// The name of the object file a record names; false for a record that names
// none (free, or not as this code writes them).
bool NameOf(const Type2PendingRecord &r, char name[kObjectNameLength + 1]) { return NameOfKey(r.key, name); }

// The flags that name the other file of a replace.
uint32_t OtherBits(uint32_t key)
{
    return (key & 0xFFFF) << KV_T2_PENDING_OTHER_SHIFT | ((key & kClassBit) ? KV_T2_PENDING_OTHER_CLASS4 : 0);
}
// The key of the other file a record of a replace names; 0 for none.
uint32_t OtherKey(const Type2PendingRecord &r)
{
    const uint32_t id = r.flags >> KV_T2_PENDING_OTHER_SHIFT;
    if (!(r.flags & (KV_T2_PENDING_REPLACES | KV_T2_PENDING_REPLACED)) || id == 0)
        return 0;
    return KV_T2_PENDING_USED | ((r.flags & KV_T2_PENDING_OTHER_CLASS4) ? kClassBit : 0) | id;
}
bool IsReplaced(const Type2PendingRecord &r) { return (r.flags & KV_T2_PENDING_REPLACED) && OtherKey(r); }
// The record of a replace as the other file's: the new file's record of an
// unfinished replace becomes the old file's once the new one is whole, and
// back again when the replace is taken back.
Type2PendingRecord Turned(const Type2PendingRecord &r)
{
    Type2PendingRecord t = r;
    t.key = OtherKey(r);
    t.flags = (r.flags & KV_T2_PENDING_WITHIN_HOLD) |
              (IsReplaced(r) ? KV_T2_PENDING_REPLACES : KV_T2_PENDING_REPLACED) | OtherBits(r.key);
    return t;
}

// The register as the card holds it; none when the card has none. One this
// program may not read is not this code's, which makes both readable by
// anyone: it holds no record and proves nothing.
KvResult ReadRegister(Type2DrvContext *ctx, uint32_t appId, uint32_t which, Type2RegisterFile *reg)
{
    memset(reg, 0, sizeof(*reg));
    Answer answer;
    KvResult rc = Type2CmdReadFileInPlace(ctx->slotId, uint16_t(appId), kRegisterName[which], 0, 0,
                                          answer.data, &answer.len);
    if (CardSw(rc) == kFileNotFound)
        return 0;
    if (CardSw(rc) == kLoginWanted) {
        reg->present = reg->rightsKnown = true;
        return 0;
    }
    if (rc != 0)
        return rc;
    reg->present = true;
    reg->places = answer.len / kRecordSize;
    if (reg->places > KV_T2_REGISTER_RECORDS)
        reg->places = KV_T2_REGISTER_RECORDS;
    memcpy(reg->records, answer.data, reg->places * kRecordSize);
    // Anyone may make a file of the public register's name, whatever rights
    // it claims.
    reg->rightsKnown = which == kPublic;
    reg->proves = kRightsAnyone;
    return 0;
}

KvResult WriteRecord(Type2DrvContext *ctx, uint32_t appId, uint32_t which, uint32_t place,
                     const Type2PendingRecord &record)
{
    return Type2CmdWriteFile(ctx->slotId, uint16_t(appId), kRegisterName[which], place * kRecordSize,
                             reinterpret_cast<const uint8_t *>(&record), kRecordSize);
}

KvResult ClearRecord(Type2DrvContext *ctx, uint32_t appId, uint32_t which, uint32_t place)
{
    return WriteRecord(ctx, appId, which, place, Type2PendingRecord{});
}

KvResult DeleteRegister(Type2DrvContext *ctx, uint32_t appId, uint32_t which)
{
    const KvResult rc = Type2CmdDeleteFile(ctx->slotId, uint16_t(appId), kRegisterName[which]);
    return CardSw(rc) == kFileNotFound ? 0 : rc;
}

// A register deleted as a change of content; one the card keeps for want of
// a right changed nothing, and what this process keeps stays.
KvResult DeleteRegisterChange(Type2DrvContext *ctx, uint32_t appId, uint32_t which)
{
    KvResult kept = 0;
    const KvResult rc = Type2ChangeContent(ctx, [&] {
        const KvResult deleted = DeleteRegister(ctx, appId, which);
        kept = CardSw(deleted) == kLoginWanted ? deleted : 0;
        return kept != 0 ? 0 : deleted;
    });
    return rc != 0 ? rc : kept;
}

// The write right the register's records prove their writer held: the
// private register's is read from the card once within the hold.
KvResult RegisterProves(Type2DrvContext *ctx, uint32_t appId, uint32_t which, Type2RegisterFile *reg)
{
    if (reg->rightsKnown)
        return 0;
    Type2FileInfo info;
    const KvResult rc = Type2CmdGetFileInfo(ctx->slotId, uint16_t(appId), kRegisterName[which], &info);
    if (rc != 0)
        return rc;
    reg->rightsKnown = true;
    reg->proves = info.writeRights;
    return 0;
}

// Whether a record of the register may change a file of that write right:
// whoever wrote the record could change it. A register whose right is not
// read proves what the public one does.
bool Proves(const Type2RegisterFile &reg, uint32_t fileWriteRights)
{
    return Covers(reg.rightsKnown ? reg.proves : kRightsAnyone, fileWriteRights);
}

// Whether a record of the register may change the file, as the card holds
// it now (a file the card does not hold: nothing is changed); the status of
// a card that does not answer.
KvResult MayChange(Type2DrvContext *ctx, uint32_t appId, uint32_t which, Type2RegisterFile *reg,
                   const char *file, bool *may)
{
    *may = false;
    Type2FileInfo info;
    KvResult rc = Type2CmdGetFileInfo(ctx->slotId, uint16_t(appId), file, &info);
    if (CardSw(rc) == kFileNotFound) {
        *may = true;
        return 0;
    }
    if (rc != 0)
        return CardSw(rc) == 0 ? rc : 0;
    // Anyone could change a file anyone may write: no register's right is needed.
    if (info.writeRights != kRightsAnyone && (rc = RegisterProves(ctx, appId, which, reg)) != 0)
        return CardSw(rc) == 0 ? rc : 0;
    *may = Proves(*reg, info.writeRights);
    return 0;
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
KvResult WriteRecords(Type2DrvContext *ctx, uint32_t appId, uint32_t which, const Type2RegisterFile &reg,
                      uint32_t first, uint32_t last)
{
    return Type2CmdWriteFile(ctx->slotId, uint16_t(appId), kRegisterName[which], first * kRecordSize,
                             reinterpret_cast<const uint8_t *>(&reg.records[first]),
                             (last - first + 1) * kRecordSize);
}

// For a create that finds no free place: deletes the file of the oldest
// record whose maker it cannot judge and answers its place, or
// KV_T2_ERR_TABLE_FULL when none can go (the card's want of a login when
// only a login would let one go). A file the card keeps for want of a
// login, or that the register does not prove its record of, is passed over.
KvResult TakeOldestUnjudged(Type2DrvContext *ctx, uint32_t appId, uint32_t which, Type2RegisterFile *reg,
                            uint32_t *place)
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
        bool may = false;
        if (!NameOf(reg->records[at], file))
            continue;
        KvResult rc = MayChange(ctx, appId, which, reg, file, &may);
        if (rc != 0)
            return rc; // the token does not answer
        if (!may)
            continue;
        rc = Type2CmdDeleteFile(ctx->slotId, uint16_t(appId), file);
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
    return reg->loginWanted != 0 ? reg->loginWanted : KV_T2_ERR_TABLE_FULL;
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
void RememberMade(Type2DrvContext *ctx, uint32_t appId, uint32_t key, uint32_t which)
{
    ForgetMade(ctx, appId, key);
    Type2MadeUnwritten *list = ctx->madeUnwritten;
    if (list[KV_T2_MADE_UNWRITTEN - 1].key != 0)
        Drop(list, 0);
    uint32_t at = 0;
    while (list[at].key != 0)
        ++at;
    list[at] = {appId, key, uint32_t(getpid()), which};
}

// Whether the record at the place is the one the replace the calling
// thread makes now wrote: its own old file's delete clears it.
bool ReplacingNow(const Type2DrvContext *ctx, uint32_t appId, uint32_t which, uint32_t place,
                  const Type2PendingRecord &r)
{
    const Type2Replacing &now = ctx->replacing;
    return SlotReplacedMarked() != 0 && now.appId == appId && now.which == which && now.place == place &&
           now.record.key != 0 && now.record.key == r.key;
}

// Settles a record of an old file whose replacement is whole: the old file
// goes, then the record; a record whose whole file the list does not hold
// (the replace was taken back) goes alone. On a kept list, which may be older
// than the card, only an old file with its whole replacement beside it is
// judged. The record stays (its key kept) while the card keeps the old file
// or the record; an old file the register does not prove the record of
// stays, and the record, which proves nothing, goes. The status is the
// token's when it does not answer.
KvResult SettleReplaced(Type2DrvContext *ctx, uint32_t appId, const char *names, uint32_t len, bool fresh,
                        uint32_t which, uint32_t place, bool oldListed, Type2RegisterFile *reg)
{
    Type2PendingRecord &record = reg->records[place];
    char old[kObjectNameLength + 1], whole[kObjectNameLength + 1];
    const bool wholeListed = NameOfKey(OtherKey(record), whole) && NameListed(names, len, whole);
    if (ReplacingNow(ctx, appId, which, place, record) || (!fresh && !(oldListed && wholeListed)) ||
        !NameOf(record, old))
        return 0;
    if (oldListed && wholeListed) {
        // A record its register does not prove goes without its file.
        bool may = false;
        KvResult rc = MayChange(ctx, appId, which, reg, old, &may);
        if (rc != 0)
            return rc;
        if (may)
            rc = Type2ChangeContent(ctx,
                                    [&] { return Type2CmdDeleteFile(ctx->slotId, uint16_t(appId), old); });
        if (rc != 0 && CardSw(rc) != kFileNotFound) {
            if (CardSw(rc) == kLoginWanted)
                reg->loginWanted = rc;
            return CardSw(rc) == 0 ? rc : 0;
        }
    }
    if (ctx->replacing.appId == appId && ctx->replacing.which == which &&
        ctx->replacing.record.key == record.key)
        ctx->replacing = {};
    if (Type2ChangeContent(ctx, [&] { return ClearRecord(ctx, appId, which, place); }) == 0)
        record = {};
    return 0;
}

// Writes the old file's record of a replace whose new file (its record
// given) is whole, and keeps where it is for the old file's delete, or for
// the new one's should the replace be taken back: whatever the write
// answered, the card may hold it.
KvResult Replaced(Type2DrvContext *ctx, uint32_t appId, uint32_t which, uint32_t place, bool alone,
                  const Type2PendingRecord &whole)
{
    const Type2PendingRecord old = Turned(whole);
    ctx->replacing = {appId, place, alone ? 1u : 0u, old, which};
    return WriteRecord(ctx, appId, which, place, old);
}

// The register a record of the object file of the key is in: the one this
// process wrote it into, else the one a create of a file of its kind writes.
uint32_t RegisterOf(Type2DrvContext *ctx, uint32_t appId, uint32_t key, const Type2Register *read,
                    bool isPrivate)
{
    if (ctx->unwritten.key == key && ctx->unwritten.appId == appId)
        return ctx->unwritten.which;
    if (const Type2MadeUnwritten *m = MadeUnwritten(ctx, appId, key))
        return m->which;
    for (uint32_t which = 0; read && which < KV_T2_REGISTERS; ++which)
        if (read->files[which].read)
            return which;
    return isPrivate ? kPrivate : kPublic;
}

// The records of the object file of the key go, from the register which,
// once the file is whole (its content written) or gone (deleted); the
// record of a replace is turned into the old file's once the new one is
// whole. read: the registers read within this hold, if any.
KvResult FinishRecords(Type2DrvContext *ctx, uint32_t appId, uint32_t key, uint32_t which,
                       const Type2Register *read, bool whole)
{
    ForgetMade(ctx, appId, key);
    // Made for a write within this hold: nothing changed the card since.
    const Type2Unwritten made = ctx->unwritten;
    if (made.key == key && made.appId == appId) {
        ctx->unwritten = {};
        if (made.withinHold && whole && made.replaces) {
            Type2PendingRecord record = {};
            record.key = key;
            record.flags = KV_T2_PENDING_WITHIN_HOLD | KV_T2_PENDING_REPLACES | OtherBits(made.replaces);
            Type2MakerOwn(&record.maker);
            return Replaced(ctx, appId, made.which, made.place, made.alone != 0, record);
        }
        if (made.withinHold)
            return made.alone ? DeleteRegister(ctx, appId, made.which)
                              : ClearRecord(ctx, appId, made.which, made.place);
    }
    Type2RegisterFile reg;
    KvResult rc = 0;
    if (read && read->files[which].read)
        reg = read->files[which];
    else
        rc = ReadRegister(ctx, appId, which, &reg);
    auto turns = [&](const Type2PendingRecord &r) { return whole && !IsReplaced(r) && OtherKey(r) != 0; };
    bool mine = false, others = false, turned = false;
    for (uint32_t i = 0; rc == 0 && i < reg.places; ++i) {
        char file[kObjectNameLength + 1];
        if (reg.records[i].key == key)
            mine = true, turned = turned || turns(reg.records[i]);
        else if (NameOf(reg.records[i], file))
            others = true;
    }
    if (rc != 0 || !mine)
        return rc;
    if (!others && !turned)
        return DeleteRegister(ctx, appId, which);
    for (uint32_t i = 0; rc == 0 && i < reg.places; ++i)
        if (reg.records[i].key == key)
            rc = turns(reg.records[i]) ? Replaced(ctx, appId, which, i, !others, reg.records[i])
                                       : ClearRecord(ctx, appId, which, i);
    return rc;
}

// Judges the records of one register, as Type2PendingReclaim says.
KvResult ReclaimIn(Type2DrvContext *ctx, uint32_t appId, const char *names, uint32_t len, bool fresh,
                   bool create, uint32_t which, Type2RegisterFile *r)
{
    KvResult rc = ReadRegister(ctx, appId, which, r);
    if (rc != 0)
        return rc;
    bool named = false;
    uint32_t agedFirst = KV_T2_REGISTER_RECORDS, agedLast = 0;
    for (uint32_t i = 0; i < r->places; ++i) {
        Type2PendingRecord &record = r->records[i];
        char file[kObjectNameLength + 1];
        if (!NameOf(record, file)) {
            record = {}; // a place to write
            continue;
        }
        const bool listed = NameListed(names, len, file);
        if (IsReplaced(record)) {
            if ((rc = SettleReplaced(ctx, appId, names, len, fresh, which, i, listed, r)) != 0)
                return rc; // the token does not answer
            named = named || record.key != 0;
            continue;
        }
        Type2GivenUp *given = GivenUp(ctx, appId, file);
        const Type2FileState byMaker = Type2MakerJudge(record.maker, false);
        bool aged = false;
        // A record of a file the card does not hold goes; on a kept list,
        // which may be older than the card, it is left as it is. Only a
        // create counts in a record's age.
        if (listed && !Abandoned(ctx, record, byMaker, given) &&
            (!create || AgesOrStays(&record, byMaker, &aged))) {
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
            // A file the register does not prove the record of stays; the
            // record, which proves nothing, goes.
            bool may = false;
            if ((rc = MayChange(ctx, appId, which, r, file, &may)) != 0)
                return rc; // the token does not answer
            rc = !may ? 0 : Type2ChangeContent(ctx, [&] {
                return Type2CmdDeleteFile(ctx->slotId, uint16_t(appId), file);
            });
            if (rc != 0 && CardSw(rc) != kFileNotFound) {
                named = true;
                if (CardSw(rc) == 0)
                    return rc; // the token does not answer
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
        if ((rc = Type2ChangeContent(ctx, [&] { return ClearRecord(ctx, appId, which, i); })) == 0)
            record = {};
        else
            named = true;
    }
    // The ages go back to the card now, so that a create refused later
    // counts too; a register the card keeps for want of a login is left.
    if (agedFirst < KV_T2_REGISTER_RECORDS &&
        (rc = WriteRecords(ctx, appId, which, *r, agedFirst, agedLast)) != 0) {
        if (CardSw(rc) != kLoginWanted)
            return rc;
        r->loginWanted = rc;
    }
    // A register that names no file goes, unless a create is to write its
    // record there (one too short to hold a record goes all the same).
    if (!named && (!create || r->places == 0) && DeleteRegisterChange(ctx, appId, which) == 0)
        r->present = false;
    return 0;
}

// Whether the register names a file.
bool NamesAFile(const Type2RegisterFile &reg)
{
    char file[kObjectNameLength + 1];
    for (uint32_t i = 0; i < reg.places; ++i)
        if (NameOf(reg.records[i], file))
            return true;
    return false;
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
    for (uint32_t which = 0; which < KV_T2_REGISTERS; ++which) {
        Type2RegisterFile &file = r->files[which];
        if (!NameListed(names, len, kRegisterName[which]))
            continue;
        const KvResult rc = ReclaimIn(ctx, appId, names, len, fresh, reg != nullptr, which, &file);
        if (rc != 0)
            return reg ? rc : 0; // the token does not answer: judged at a later change
        if (r->loginWanted == 0)
            r->loginWanted = file.loginWanted;
    }
    return 0;
}

namespace {

// Writes the record of the object file of the key into the register which,
// made when the card holds none. *inTheWay: the card holds a file of the
// register's name this program may neither use nor remove, a register of
// another's making (one too short to hold a record, or that the card does not
// let this program write).
KvResult NoteIn(Type2DrvContext *ctx, const Type2AppRecord *app, uint32_t key, bool withinHold,
                uint32_t replaces, Type2Register *regs, uint32_t which, uint32_t *place, bool *inTheWay)
{
    *inTheWay = false;
    Type2RegisterFile *reg = &regs->files[which];
    const uint16_t appId = uint16_t(app->appId);
    // The other register, found naming no file, goes: only this one is
    // kept for the record.
    Type2RegisterFile &other = regs->files[1 - which];
    if (other.present && !other.made && !NamesAFile(other) &&
        DeleteRegisterChange(ctx, appId, 1 - which) == 0)
        other.present = false;
    // A file of the private register's name that proves less than the
    // private files' right is not this code's (anyone may have made it):
    // it goes, and the register is made anew.
    if (which == kPrivate && reg->present) {
        KvResult rc = RegisterProves(ctx, appId, which, reg);
        if (rc == 0 && !Proves(*reg, kPrivateRights) && (rc = DeleteRegister(ctx, appId, which)) == 0)
            memset(reg, 0, sizeof(*reg));
        *inTheWay = CardSw(rc) == kLoginWanted;
        if (rc != 0)
            return rc;
    }
    uint32_t at = KV_T2_REGISTER_RECORDS;
    for (uint32_t i = 0; reg->present && i < reg->places && at == KV_T2_REGISTER_RECORDS; ++i)
        if (reg->records[i].key == 0)
            at = i;
    // One too short for a record the judge of its records could not delete.
    if (reg->present && reg->places == 0) {
        *inTheWay = true;
        return KV_T2_ERR_TABLE_FULL;
    }
    if (reg->present && at == KV_T2_REGISTER_RECORDS) {
        KvResult rc = TakeOldestUnjudged(ctx, appId, which, reg, &at);
        if (rc != 0)
            return rc;
    }
    bool alone = true;
    for (uint32_t i = 0; reg->present && i < reg->places; ++i)
        if (i != at && reg->records[i].key != 0)
            alone = false;
    if (!reg->present) {
        KvResult rc = Type2CmdCreateFile(ctx->slotId, appId, app->longAnswer, kRegisterName[which],
                                         kRegisterSize, kRightsAnyone, kRegisterWriteRights[which]);
        if (rc != 0)
            return rc;
        memset(reg, 0, sizeof(*reg));
        reg->present = reg->made = true;
        reg->places = KV_T2_REGISTER_RECORDS;
        reg->rightsKnown = true;
        reg->proves = kRegisterWriteRights[which];
        at = 0;
    }
    Type2PendingRecord record = {};
    record.key = key;
    record.flags = (withinHold ? KV_T2_PENDING_WITHIN_HOLD : 0) |
                   (replaces ? KV_T2_PENDING_REPLACES | OtherBits(replaces) : 0);
    Type2MakerOwn(&record.maker);
    // A private register this program may not write names no file: whoever
    // may write it removes it at the next change.
    KvResult rc = WriteRecord(ctx, appId, which, at, record);
    *inTheWay = !reg->made && CardSw(rc) == kLoginWanted;
    if (rc != 0)
        return rc; // the record may be there: it names no file, and the next create clears it
    reg->records[at] = record;
    *place = at;
    ctx->unwritten = {app->appId, key, at, alone ? 1u : 0u, withinHold ? 1u : 0u, replaces, which};
    if (!withinHold)
        RememberMade(ctx, app->appId, key, which);
    return 0;
}

} // namespace

KvResult Type2PendingNote(Type2DrvContext *ctx, const Type2AppRecord *app, const char *name, bool withinHold,
                          uint32_t replaces, Type2Register *regs, uint32_t *place, bool isPrivate)
{
    uint32_t key = 0;
    char replaced[kObjectNameLength + 1];
    if (!ctx || !app || !regs || !place || !KeyOf(name, &key) ||
        (replaces && (replaces == key || !NameOfKey(replaces, replaced))))
        return KV_T2_ERR_ARG;
    bool inTheWay = false;
    const uint32_t which = isPrivate ? kPrivate : kPublic;
    KvResult rc = NoteIn(ctx, app, key, withinHold, replaces, regs, which, place, &inTheWay);
    if (!inTheWay)
        return rc;
    // A public register in the way is passed over: the private one proves
    // more, and holds the record as well, where this program may write it.
    if (which == kPublic) {
        const char *more = regs->files[kPrivate].present ? nullptr : kRegisterName[kPrivate];
        rc = Type2FileListRoom(ctx, app, {name, more});
        if (rc == 0 &&
            (rc = NoteIn(ctx, app, key, withinHold, replaces, regs, kPrivate, place, &inTheWay)) == 0)
            return 0;
        return inTheWay || CardSw(rc) == kLoginWanted ? KV_T2_ERR_TABLE_FULL : rc;
    }
    // The private register in the way: a login lifts what the user may
    // write; the place of a register nobody of the user's login may write
    // is taken for good.
    Type2FileInfo info;
    if ((rc = Type2CmdGetFileInfo(ctx->slotId, uint16_t(app->appId), kRegisterName[kPrivate], &info)) != 0)
        return rc;
    return (WhoMay(info.writeRights) & kWhoUser) ? KvResult(KV_ERR_CARD_SW_BASE | kLoginWanted)
                                                 : KV_T2_ERR_TABLE_FULL;
}

const char *Type2PendingRegisterToMake(const Type2Register &reg, bool isPrivate)
{
    const uint32_t which = isPrivate ? kPrivate : kPublic;
    return reg.files[which].present ? nullptr : kRegisterName[which];
}

void Type2PendingUnnote(Type2DrvContext *ctx, uint32_t appId, const Type2Register &reg, uint32_t place)
{
    if (!ctx)
        return;
    const uint32_t which = ctx->unwritten.which < KV_T2_REGISTERS ? ctx->unwritten.which : kPublic;
    ForgetMade(ctx, appId, ctx->unwritten.key);
    ctx->unwritten = {};
    if (reg.files[which].made)
        DeleteRegister(ctx, appId, which);
    else
        ClearRecord(ctx, appId, which, place);
}

KvResult Type2PendingBeforeWrite(Type2DrvContext *ctx, uint32_t appId, const char *name, Type2Register *reg)
{
    uint32_t key = 0;
    if (!ctx || !reg)
        return KV_T2_ERR_ARG;
    memset(reg, 0, sizeof(*reg));
    const Type2MadeUnwritten *made = KeyOf(name, &key) ? MadeUnwritten(ctx, appId, key) : nullptr;
    if (!made)
        return 0;
    const uint32_t which = made->which < KV_T2_REGISTERS ? made->which : kPublic;
    Type2RegisterFile &file = reg->files[which];
    KvResult rc = ReadRegister(ctx, appId, which, &file);
    if (rc != 0)
        return rc;
    file.read = true;
    for (uint32_t i = 0; i < file.places; ++i)
        if (file.records[i].key == key && Type2MakerJudge(file.records[i].maker, false) == kType2FileOurs)
            return 0;
    ForgetMade(ctx, appId, key);
    if (ctx->unwritten.appId == appId && ctx->unwritten.key == key)
        ctx->unwritten = {};
    return KV_ERR_CARD_SW_BASE | kFileNotFound;
}

KvResult Type2PendingFinish(Type2DrvContext *ctx, uint32_t appId, const char *name, const Type2Register *read,
                            bool isPrivate)
{
    uint32_t key = 0;
    if (!ctx || !KeyOf(name, &key))
        return 0;
    if (Type2GivenUp *given = GivenUp(ctx, appId, name))
        memset(given, 0, sizeof(*given));
    return FinishRecords(ctx, appId, key, RegisterOf(ctx, appId, key, read, isPrivate), read, true);
}

KvResult Type2PendingBeforeDelete(Type2DrvContext *ctx, uint32_t appId, const char *name)
{
    uint32_t key = 0;
    const Type2Replacing now = ctx ? ctx->replacing : Type2Replacing{};
    if (!ctx || !KeyOf(name, &key) || now.appId != appId || now.record.key == 0 ||
        OtherKey(now.record) != key)
        return 0;
    // The whole file of a replace goes while the old one stays: the record
    // is the new file's again, an unfinished one's, before the delete.
    const Type2PendingRecord back = Turned(now.record);
    const KvResult rc = WriteRecord(ctx, appId, now.which, now.place, back);
    if (rc != 0)
        return rc;
    ctx->replacing = {};
    ctx->unwritten = {
        appId,          key,      now.place, now.alone, (back.flags & KV_T2_PENDING_WITHIN_HOLD) ? 1u : 0u,
        now.record.key, now.which};
    return 0;
}

void Type2PendingDeleted(Type2DrvContext *ctx, uint32_t appId, const char *name)
{
    uint32_t key = 0;
    if (!ctx || !KeyOf(name, &key))
        return;
    ForgetMade(ctx, appId, key);
    // The old file of a replace is gone: the replace is complete.
    const Type2Replacing now = ctx->replacing;
    if (now.appId == appId && now.record.key == key) {
        ctx->replacing = {};
        now.alone ? DeleteRegister(ctx, appId, now.which) : ClearRecord(ctx, appId, now.which, now.place);
        return;
    }
    if (ctx->unwritten.key != key || ctx->unwritten.appId != appId)
        return;
    if (Type2GivenUp *given = GivenUp(ctx, appId, name))
        memset(given, 0, sizeof(*given));
    FinishRecords(ctx, appId, key, ctx->unwritten.which, nullptr, false);
}

KvResult Type2PendingRead(Type2DrvContext *ctx, uint32_t appId, const char *names, uint32_t len,
                          Type2Register *reg)
{
    if (!ctx || !reg || (!names && len))
        return KV_T2_ERR_ARG;
    memset(reg, 0, sizeof(*reg));
    for (uint32_t which = 0; which < KV_T2_REGISTERS; ++which) {
        Type2RegisterFile &file = reg->files[which];
        if (!NameListed(names, len, kRegisterName[which]))
            continue;
        KvResult rc = ReadRegister(ctx, appId, which, &file);
        if (rc != 0)
            return rc;
        // What the records prove is read only when one names a file listed.
        char named[kObjectNameLength + 1];
        for (uint32_t i = 0; i < file.places && !file.rightsKnown; ++i)
            if (NameOf(file.records[i], named) && NameListed(names, len, named) &&
                (rc = RegisterProves(ctx, appId, which, &file)) != 0)
                return rc;
    }
    return 0;
}

bool Type2PendingHidden(Type2DrvContext *ctx, uint32_t appId, const Type2Register &reg, const char *names,
                        uint32_t len, const char *name)
{
    uint32_t key = 0;
    if (!ctx || !KeyOf(name, &key))
        return false;
    for (const Type2RegisterFile &file : reg.files)
        for (uint32_t i = 0; i < file.places; ++i) {
            const Type2PendingRecord &r = file.records[i];
            if (r.key != key)
                continue;
            char whole[kObjectNameLength + 1];
            if (!(IsReplaced(r)
                      ? NameOfKey(OtherKey(r), whole) && NameListed(names, len, whole)
                      : Type2MakerJudge(r.maker, false) != kType2FileOurs || GivenUp(ctx, appId, name)))
                continue;
            // The listing reads the file's rights anyway; one it cannot read
            // it leaves out.
            Type2FileInfo info;
            if (Type2ObjFileInfo(ctx, appId, name, &info) != 0 || Proves(file, info.writeRights))
                return true;
        }
    return false;
}

uint32_t Type2ReplacedKey(uint32_t handle, uint32_t appHandle)
{
    const uint32_t cls = handle >> 28;
    if ((cls != 0 && cls != 4) || (handle >> 20 & 0xFF) != (appHandle & 0xFF) || (handle & 0xFFFF) == 0)
        return 0;
    return KV_T2_PENDING_USED | (cls == 4 ? kClassBit : 0) | (handle & 0xFFFF);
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
