// The calls of a change the caller marks whole (SlotWholeChange, kvtype2.h
// "Whole changes"): each is checked and held on the calling thread, and the
// last makes them all one change. One that is one card command is sent as
// it is; any other goes through the application's journal
// (type2_journal.cpp).
#include "drivers/type2/type2_creation.h"
#include "drivers/type2/type2_whole_internal.h"

#include <algorithm>
#include <utility>

namespace kv {
namespace type2 {
namespace {

// The card's answer for want of space.
constexpr KvResult kNoRoom = KV_ERR_CARD_SW_BASE | 0x6A84;
constexpr KvResult kPastTheEnd = KV_ERR_CARD_SW_BASE | 0x6B00;
constexpr uint16_t kFileNotFound = 0x6A82;
// The file offsets of the read and write commands have 24 bits.
constexpr uint32_t kAddressable = 1u << 24;
// A journal entry's bytes beside its name and content.
constexpr uint32_t kEntryHead = 16;

// The calling thread's change, held until its last call.
struct Held {
    uint32_t number = 0; // SlotWholeChangeNumber; 0: none
    uint32_t slot = 0, appId = 0;
    KvResult refused = 0; // a call of it was refused: so are the rest
    uint32_t journalLength = 0;
    std::vector<WholeTarget> targets;
};
thread_local Held t_held;

// The change of that number; one held of another number is dropped.
Held &HeldFor(uint32_t number)
{
    if (t_held.number != number) {
        t_held = Held();
        t_held.number = number;
    }
    return t_held;
}

// What the card holds of each target now. A store's length comes from its
// container's record, read anew unless the change reads within a span that
// read it; a written file's size and rights from the card.
KvResult StatesOf(Type2DrvContext *ctx, const Type2AppRecord *app, std::vector<WholeTarget> &targets,
                  std::vector<TargetState> *states)
{
    states->assign(targets.size(), TargetState());
    for (size_t i = 0; i < targets.size(); ++i) {
        WholeTarget &t = targets[i];
        TargetState &s = (*states)[i];
        KvResult rc = 0;
        if (t.kind == WholeKind::kStore) {
            Type2CntRecord *r = Type2CntFind(ctx, app->appId, t.name.c_str(), 1);
            if (!r)
                return KV_T2_ERR_NOT_OPEN;
            if ((rc = Type2CntLengthsNow(ctx, r)) != 0)
                return rc;
            s.cntId = uint16_t(r->cntId);
            s.size = Type2CntObjectLength(r, t.storeKind);
            s.present = s.size != 0;
        } else if (t.kind == WholeKind::kFileWrite || t.kind == WholeKind::kFileDelete ||
                   t.kind == WholeKind::kFileRange) {
            // A file's size and rights, which the journal's rights follow;
            // one deleted already is nothing to delete. A delete alone is
            // one command, sent whatever the file.
            if (t.kind == WholeKind::kFileDelete && targets.size() == 1)
                continue;
            Type2FileInfo info;
            rc = Type2CmdGetFileInfo(ctx->slotId, uint16_t(app->appId), t.name.c_str(), &info);
            if (t.kind == WholeKind::kFileDelete && CardSw(rc) == kFileNotFound)
                continue;
            if (rc != 0)
                return rc;
            s.present = true;
            s.size = info.size;
            s.readRights = t.readRights = info.readRights;
            s.writeRights = t.writeRights = info.writeRights;
        }
    }
    return 0;
}

// Whether the target is made by one card command, which the card makes whole.
bool OneCommand(const WholeTarget &t, const TargetState &s, uint32_t piece)
{
    const uint32_t len = uint32_t(t.content.size());
    switch (t.kind) {
    case WholeKind::kStore:
        return s.present && s.size == len;
    case WholeKind::kFileWrite:
        return s.size == len && len <= piece;
    case WholeKind::kFileDelete:
        return true;
    case WholeKind::kFileRange:
        return FileRangeLength(t) <= piece;
    case WholeKind::kCntParts:
    case WholeKind::kCntMade: // a creation's record is never a change's target
    case WholeKind::kCntPartsBefore:
        return false;
    }
    return false;
}

// Whether the card has the room the change takes beside its journal: the
// journal's own create proves its room; a target made larger than the old one
// needs what the card has free besides (as the device information says,
// read again after every change of this process's).
KvResult RoomFor(Type2DrvContext *ctx, const std::vector<WholeTarget> &targets,
                 const std::vector<TargetState> &states, uint32_t journal)
{
    int64_t used = journal, most = journal;
    for (size_t i = 0; i < targets.size(); ++i) {
        const int64_t len = int64_t(targets[i].content.size()), old = states[i].size;
        const WholeKind kind = targets[i].kind;
        const bool grows =
            kind != WholeKind::kFileDelete && kind != WholeKind::kCntParts && kind != WholeKind::kFileRange;
        if (grows && !(states[i].present && old == len))
            used += len - old;
        most = std::max(most, used);
    }
    if (most <= journal)
        return 0;
    Type2DevInfo *info = nullptr;
    KvResult rc = Type2GetDevInfo(ctx->slotId, &info);
    return rc != 0 ? rc : uint64_t(most) <= info->freeSpace ? 0 : kNoRoom;
}

// The change of one command: a store's write, published nowhere as an
// unmarked one; a file's change, published as any.
KvResult MakeAlone(Type2DrvContext *ctx, const Type2AppRecord *app, const std::vector<WholeTarget> &targets,
                   const TargetState &state, uint32_t piece)
{
    const WholeTarget &t = targets[0];
    KvResult rc = t.kind == WholeKind::kStore
                      ? ApplyTarget(ctx, app, t, &state, piece)
                      : Type2ChangeContent(ctx, [&] { return ApplyTarget(ctx, app, t, &state, piece); });
    TargetsFollow(ctx, app, targets, rc == 0);
    return rc;
}

// The change through the journal: on the card whole (its head written),
// then each target made, then the journal gone. A cut before the head leaves
// the old content, one after it the new, once anyone finishes the journal.
KvResult MakeJournaled(Type2DrvContext *ctx, const Type2AppRecord *app, std::vector<WholeTarget> &targets,
                       std::vector<TargetState> &states, uint32_t piece)
{
    // A journal another program left is finished first, and the targets
    // measured again.
    KvResult rc = JournalMakeWay(ctx, app, [&] { return StatesOf(ctx, app, targets, &states); });
    if (rc != 0)
        return rc;
    // Its rights prove to whoever finishes it that its writer could make
    // the change; this program proves it holds them first.
    uint32_t readRights = 0, writeRights = 0;
    if (!JournalRightsFor(targets, states, &readRights, &writeRights))
        return KV_T2_ERR_ARG;
    std::vector<uint8_t> image = JournalImage(targets);
    rc = RoomFor(ctx, targets, states, uint32_t(image.size()));
    if (rc == 0)
        rc = JournalProveWriter(ctx, app, writeRights);
    if (rc == 0) {
        rc = Type2ChangeContent(ctx, [&] {
            KvResult step = JournalWrite(ctx, app, image, readRights, writeRights, piece);
            for (size_t i = 0; step == 0 && i < targets.size(); ++i)
                step = ApplyTarget(ctx, app, targets[i], &states[i], piece);
            return step != 0 ? step : JournalRemove(ctx, app->appId);
        });
        TargetsFollow(ctx, app, targets, rc == 0);
    }
    KvMemSafeClear(image.data(), uint32_t(image.size()));
    return rc;
}

} // namespace

KvResult MakeWholeChange(Type2DrvContext *ctx, const Type2AppRecord *app, std::vector<WholeTarget> &targets)
{
    // A creation's journal takes back the stores it makes: each is written as it is.
    if (Type2CreationCovers(ctx, app->appId)) {
        std::vector<TargetState> states;
        KvResult rc = StatesOf(ctx, app, targets, &states);
        rc = rc != 0 ? rc : Type2ChangeContent(ctx, [&] {
            KvResult made = 0;
            for (size_t i = 0; made == 0 && i < targets.size(); ++i)
                made = targets[i].kind != WholeKind::kStore
                           ? KV_T2_ERR_ARG
                           : ApplyTarget(ctx, app, targets[i], &states[i], 0);
            return made;
        });
        TargetsFollow(ctx, app, targets, rc == 0);
        return rc;
    }
    std::vector<TargetState> states;
    KvResult rc = StatesOf(ctx, app, targets, &states);
    if (rc != 0)
        return rc;
    // A range past the file's end is refused, as the card refuses the piece
    // that reaches past it, before any byte of it is written.
    for (size_t i = 0; i < targets.size(); ++i)
        if (targets[i].kind == WholeKind::kFileRange && !FileRangeFits(targets[i], states[i]))
            return kPastTheEnd;
    const bool alone = targets.size() == 1;
    // A store's write and a file's delete are one command whatever the device carries.
    const bool sized = targets[0].kind == WholeKind::kFileWrite || targets[0].kind == WholeKind::kFileRange;
    uint32_t piece = 0;
    bool one = alone && !sized && OneCommand(targets[0], states[0], 0);
    if (!one) {
        // The device's pieces, and for a journal its free space, from one read.
        Type2DevInfo *info = nullptr;
        if ((rc = Type2GetDevInfo(ctx->slotId, &info)) != 0 ||
            (rc = Type2WritePieceFor(info->maxAnswer, &piece)) != 0)
            return rc;
        one = alone && OneCommand(targets[0], states[0], piece);
    }
    // A change through a journal makes its way first (MakeJournaled). One
    // card command goes beside no journal either: the one the card holds in
    // this claim is finished first, and the targets measured again.
    if (!one)
        return MakeJournaled(ctx, app, targets, states, piece);
    bool found = false, standing = false;
    if ((rc = JournalSettleBeforeChange(ctx, app, &found, &standing)) != 0)
        return rc;
    return found ? MakeWholeChange(ctx, app, targets) : MakeAlone(ctx, app, targets, states[0], piece);
}

namespace {

// Holds the call's target; the change's last call makes them all.
KvResult Hold(uint32_t number, uint32_t left, Type2DrvContext *ctx, const Type2AppRecord *app, WholeTarget t)
{
    Held &held = HeldFor(number);
    if (held.refused != 0)
        return held.refused;
    const uint32_t entry = kEntryHead + uint32_t(t.name.size()) + uint32_t(t.content.size());
    KvResult rc = 0;
    if (!held.targets.empty() && (held.slot != ctx->slotId || held.appId != app->appId))
        rc = KV_T2_ERR_ARG; // one change is of one application
    else if (entry >= kAddressable - JournalHeadLength() - held.journalLength)
        rc = KV_T2_ERR_TABLE_FULL;
    if (rc != 0) {
        held.targets.clear();
        return held.refused = rc;
    }
    held.slot = ctx->slotId;
    held.appId = app->appId;
    held.journalLength += entry;
    held.targets.push_back(std::move(t));
    if (left != 0)
        return 0;
    std::vector<WholeTarget> targets = std::move(held.targets);
    t_held = Held();
    return MakeWholeChange(ctx, app, targets);
}

} // namespace

} // namespace type2
} // namespace kv

using namespace kv::type2;

Type2WholeCall::Type2WholeCall(bool wholeKind)
{
    if (wholeKind && (number_ = SlotWholeChangeNumber()) != 0)
        left_ = SlotWholeChangeTakeCall();
}

KvResult Type2WholeCall::Refuse(KvResult rc)
{
    if (number_ != 0 && rc != 0) {
        Held &held = HeldFor(number_);
        held.targets.clear();
        if (held.refused == 0)
            held.refused = rc;
    }
    return rc;
}

KvResult Type2WholeCall::Store(Type2DrvContext *ctx, const Type2AppRecord *app, const Type2CntRecord *cnt,
                               uint32_t kind, const uint8_t *data, uint32_t len)
{
    if (!ctx || !app || !cnt || kind < 1 || kind > 6 || !data || len == 0)
        return Refuse(KV_T2_ERR_ARG);
    WholeTarget t;
    t.kind = WholeKind::kStore;
    t.storeKind = uint8_t(kind);
    t.name.assign(cnt->name, strnlen(cnt->name, KV_T2_NAME_MAX));
    t.content.assign(data, data + len);
    return Hold(number_, left_, ctx, app, std::move(t));
}

KvResult Type2WholeCall::FileWrite(Type2DrvContext *ctx, const Type2AppRecord *app,
                                   const Type2FileHandle &file, const uint8_t *data, uint32_t len)
{
    if (!ctx || !app || (!data && len))
        return Refuse(KV_T2_ERR_ARG);
    WholeTarget t;
    t.kind = WholeKind::kFileWrite;
    t.name.assign(file.name, strnlen(file.name, sizeof(file.name) - 1));
    if (len)
        t.content.assign(data, data + len);
    return Hold(number_, left_, ctx, app, std::move(t));
}

KvResult Type2WholeCall::FileDelete(Type2DrvContext *ctx, const Type2AppRecord *app,
                                    const Type2FileHandle &file)
{
    if (!ctx || !app)
        return Refuse(KV_T2_ERR_ARG);
    WholeTarget t;
    t.kind = WholeKind::kFileDelete;
    t.name.assign(file.name, strnlen(file.name, sizeof(file.name) - 1));
    return Hold(number_, left_, ctx, app, std::move(t));
}
