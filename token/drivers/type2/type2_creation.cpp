// A creation of a container's parts in several calls (SlotCreation): before
// its first call changes the card, the application's journal records what
// taking it back means: the container goes (one the creation makes), or
// the parts its halves did not hold before go (one it adds to). The last
// call's end removes the journal; anyone who finds it takes the creation
// back (type2_journal.cpp), and so does the end of a creation that failed.
#include "drivers/type2/type2_creation.h"

#include "drivers/type2/type2_keys_internal.h"
#include "drivers/type2/type2_whole_internal.h"

namespace kv {
namespace type2 {
namespace {

constexpr uint16_t kFileNotFound = 0x6A82;
constexpr uint16_t kNoContainer = 0x6A88;

// A half's parts in a kCntPartsBefore entry: one byte a half, exchange half first.
constexpr uint8_t kPartPair = 0x01, kPartCert = 0x02;
uint8_t StoreBit(uint32_t kind) { return uint8_t(0x04u << ((kind - 1) % 3)); }
constexpr uint8_t kPartsAll = 0x1F;

// The calling thread's creation.
struct Creation {
    uint32_t number = 0; // SlotCreationNumber; 0: none
    uint32_t slot = 0;
    Type2AppRecord app = {};
    Type2DrvContext *ctx = nullptr;
    WholeTarget target; // what the journal on the card holds
};
thread_local Creation t_creation;

Creation &Current()
{
    const uint32_t number = SlotCreationNumber();
    if (t_creation.number != number) {
        t_creation = Creation();
        t_creation.number = number;
    }
    return t_creation;
}

bool Recorded(const Creation &c) { return c.number != 0 && c.ctx != nullptr; }

bool SameName(const std::string &kept, const char *name)
{
    return kept.size() == strnlen(name, KV_T2_NAME_MAX) &&
           kept.compare(0, kept.size(), name, kept.size()) == 0;
}

// What each half of the container holds now, as the entry keeps it.
std::vector<uint8_t> PartsOf(const Type2CntRecord *r)
{
    std::vector<uint8_t> parts(2, 0);
    for (uint32_t keyType : {1u, 2u}) {
        const Type2CntHalf &h = keyType == 2 ? r->sign : r->exch;
        uint8_t &bits = parts[keyType - 1];
        if (h.present || h.held)
            bits |= kPartPair;
        if (h.certPresent)
            bits |= kPartCert;
        for (uint32_t kind : {CertKind(keyType), PubKind(keyType), PrivKind(keyType)})
            if (Type2CntObjectLength(r, kind) != 0)
                bits |= StoreBit(kind);
    }
    return parts;
}

// Whether a call would replace what the halves held before (before: a
// kCntPartsBefore entry's content): a store of storeKind, or the key pair
// of pairHalf (0: none of either).
bool Replaces(const std::vector<uint8_t> &before, uint32_t storeKind, uint32_t pairHalf)
{
    return (storeKind != 0 && (before[(storeKind - 1) / 3] & StoreBit(storeKind))) ||
           (pairHalf != 0 && (before[pairHalf - 1] & kPartPair));
}

KvResult End(bool whole);

// Writes the journal of the creation's target, once a journal another
// program left is finished and the list has room for its name.
KvResult Record(Creation &c, Type2DrvContext *ctx, const Type2AppRecord *app, WholeTarget t)
{
    KvResult rc = JournalMakeWay(ctx, app, [] { return KvResult(0); });
    if (rc != 0)
        return rc;
    std::vector<WholeTarget> targets;
    targets.push_back(std::move(t));
    // Only the user takes containers and their parts back.
    uint32_t readRights = 0, writeRights = 0;
    if (!JournalRightsFor(targets, {TargetState()}, &readRights, &writeRights))
        return KV_T2_ERR_ARG;
    const std::vector<uint8_t> image = JournalImage(targets);
    Type2DevInfo *info = nullptr;
    uint32_t piece = 0;
    if ((rc = Type2GetDevInfo(ctx->slotId, &info)) != 0 ||
        (rc = Type2WritePieceFor(info->maxAnswer, &piece)) != 0 ||
        (rc = JournalProveWriter(ctx, app, writeRights)) != 0)
        return rc;
    rc = Type2ChangeContent(ctx,
                            [&] { return JournalWrite(ctx, app, image, readRights, writeRights, piece); });
    if (rc != 0)
        return rc;
    c.slot = ctx->slotId;
    c.app = *app;
    c.ctx = ctx;
    c.target = std::move(targets[0]);
    SlotCreationOnEnd(End);
    return 0;
}

// The creation taken back: its target made, then the journal gone, in one
// change; what this process keeps follows.
KvResult TakeBack(Creation &c)
{
    const KvResult rc = Type2ChangeContent(c.ctx, [&] {
        const KvResult undone = TakeBackTarget(c.ctx, &c.app, c.target);
        return undone != 0 ? undone : JournalRemove(c.ctx, c.app.appId);
    });
    TakeBackFollows(c.ctx, &c.app, c.target);
    return rc;
}

KvResult End(bool whole)
{
    Creation &c = t_creation;
    if (!Recorded(c))
        return 0;
    KvResult rc = 0;
    if (!whole) {
        // Failed: left for the next program when the card takes nothing.
        TakeBack(c);
    } else {
        // Whole once its journal is gone; a journal another program took
        // back (while a dialog let it in) leaves the creation undone.
        rc = Type2ChangeContent(
            c.ctx, [&] { return Type2CmdDeleteFile(c.slot, uint16_t(c.app.appId), KV_T2_JOURNAL); });
        if (CardSw(rc) == kFileNotFound)
            rc = KV_T2_ERR_NOT_OPEN;
        if (rc != 0)
            TakeBackFollows(c.ctx, &c.app, c.target);
    }
    t_creation = Creation();
    return rc;
}

} // namespace

bool CreationOwnsJournal(const Type2DrvContext *ctx, uint32_t appId)
{
    const Creation &c = t_creation;
    return ctx && c.number != 0 && c.number == SlotCreationNumber() && Recorded(c) && c.slot == ctx->slotId &&
           c.app.appId == appId;
}

bool TakeBackWellFormed(const WholeTarget &t)
{
    if (t.kind == WholeKind::kCntMade)
        return t.content.empty();
    return t.kind == WholeKind::kCntPartsBefore && t.content.size() == 2 && !(t.content[0] & ~kPartsAll) &&
           !(t.content[1] & ~kPartsAll);
}

KvResult TakeBackTarget(Type2DrvContext *ctx, const Type2AppRecord *app, const WholeTarget &t)
{
    const uint32_t slot = ctx->slotId;
    const uint16_t appId = uint16_t(app->appId);
    const char *name = t.name.c_str();
    KvResult rc = 0;
    if (t.kind == WholeKind::kCntMade) {
        rc = Type2CmdDeleteCnt(slot, appId, name);
        return CardSw(rc) == kNoContainer ? 0 : rc;
    }
    if (!TakeBackWellFormed(t))
        return KV_T2_ERR_ARG;
    uint16_t cnt = 0;
    Type2CntInfo info;
    uint32_t lens[6] = {};
    rc = Type2CmdOpenCnt(slot, appId, name, &cnt);
    if (CardSw(rc) == kNoContainer)
        return 0;
    if (rc != 0 || (rc = Type2CmdGetCntInfo(slot, appId, name, &info)) != 0 ||
        (rc = Type2CmdGetKeyObjLens(slot, appId, cnt, lens)) != 0)
        return rc;
    // What the halves hold now and did not before: the stores, then the
    // certificate and the key pair.
    std::vector<CntPartStep> steps;
    for (uint32_t keyType : {1u, 2u}) {
        const uint8_t before = t.content[keyType - 1];
        for (uint32_t kind : {CertKind(keyType), PubKind(keyType), PrivKind(keyType)})
            if (lens[kind - 1] != 0 && !(before & StoreBit(kind)))
                steps.push_back({CntPart::kStore, uint8_t(kind)});
        if ((keyType == 2 ? info.signCert : info.exchCert) == 1 && !(before & kPartCert))
            steps.push_back({CntPart::kCert, uint8_t(keyType)});
        if ((keyType == 2 ? info.signKey : info.exchKey) != 0 && !(before & kPartPair))
            steps.push_back({CntPart::kPair, uint8_t(keyType)});
    }
    for (const CntPartStep &step : steps)
        if ((rc = SendCntPartStep(slot, appId, cnt, step)) != 0)
            return rc;
    return 0;
}

void TakeBackFollows(Type2DrvContext *ctx, const Type2AppRecord *app, const WholeTarget &t)
{
    Type2CntRecord *r = Type2CntFind(ctx, app->appId, t.name.c_str(), 0);
    if (r && t.kind == WholeKind::kCntPartsBefore) {
        Type2CntForgetKept(ctx, r);
    } else if (r) {
        // Gone from the card: no handle of this process names it.
        Type2CntForgetKept(ctx, r);
        for (Type2CntName &n : ctx->cntNames)
            if (FieldIs(n.appName, sizeof(n.appName), app->name) && SameName(t.name, n.cntName))
                memset(&n, 0, sizeof(n));
        memset(r, 0, sizeof(*r));
    }
    Type2DropKeptContent(ctx);
}

KvResult Type2CreationStep(Type2DrvContext *ctx, const Type2AppRecord *app, const char *cntName,
                           Type2CntRecord *cnt, uint32_t storeKind, uint32_t pairHalf)
{
    if (SlotCreationNumber() == 0)
        return 0;
    if (!ctx || !app || !cntName)
        return KV_T2_ERR_ARG;
    Creation &c = Current();
    if (Recorded(c)) {
        // One creation is of one container.
        if (c.slot != ctx->slotId || c.app.appId != app->appId || !SameName(c.target.name, cntName))
            return KV_T2_ERR_ARG;
        // It replaces nothing: a store or key pair its container held before
        // stays as it was (the card puts a new pair in place of the old).
        if (c.target.kind == WholeKind::kCntPartsBefore && Replaces(c.target.content, storeKind, pairHalf))
            return KV_T2_ERR_ARG;
        return 0;
    }
    WholeTarget t;
    t.name.assign(cntName, strnlen(cntName, KV_T2_NAME_MAX));
    if (!cnt) {
        // A container the card's list names is not this creation's to take back.
        bool listed = false;
        const KvResult rc = Type2NameListed(ctx, app->appId, KV_T2_LIST_CONTAINERS, cntName, false, &listed);
        if (rc != 0 || listed)
            return rc;
        t.kind = WholeKind::kCntMade;
    } else {
        // The halves as the card holds them within this hold.
        const KvResult rc = Type2CntLengthsNow(ctx, cnt);
        if (rc != 0)
            return rc;
        t.kind = WholeKind::kCntPartsBefore;
        t.content = PartsOf(cnt);
        if (Replaces(t.content, storeKind, pairHalf))
            return KV_T2_ERR_ARG;
    }
    return Record(c, ctx, app, std::move(t));
}

bool Type2CreationCovers(const Type2DrvContext *ctx, uint32_t appId)
{
    return SlotCreationNumber() != 0 && CreationOwnsJournal(ctx, appId);
}

KvResult Type2CreationNotMade()
{
    Creation &c = t_creation;
    if (!Recorded(c) || c.target.kind != WholeKind::kCntMade)
        return 0;
    // This process takes nothing back whatever the removal answers.
    const KvResult rc = Type2ChangeContent(c.ctx, [&] { return JournalRemove(c.ctx, c.app.appId); });
    SlotCreationOnEnd(nullptr);
    t_creation = Creation();
    return rc;
}

KvResult Type2CreationRefused(KvResult rc)
{
    // A container the card refused to make was not made: the journal that
    // would take it back goes, so that it takes nobody's container.
    Creation &c = t_creation;
    if (CardSw(rc) == 0 || !Recorded(c) || c.target.kind != WholeKind::kCntMade)
        return rc;
    if (Type2ChangeContent(c.ctx, [&] { return JournalRemove(c.ctx, c.app.appId); }) == 0) {
        SlotCreationOnEnd(nullptr);
        t_creation = Creation();
    }
    return rc;
}

} // namespace type2
} // namespace kv
