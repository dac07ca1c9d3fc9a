// The journal of a whole change (kvtype2.h, "Whole changes"): a file of a
// reserved name holding every target of the change with its new content,
// on the card before anything old goes. Its head is written last, in one
// command: a journal without it was never whole and only goes; one with it
// is made again, target by target, by whoever finds it, then goes. A journal
// is written and applied within one hold, so a later hold that finds it
// knows its maker gave up.
#include "drivers/type2/type2_ops.h"
#include "drivers/type2/type2_rights.h"
#include "drivers/type2/type2_whole_internal.h"

namespace kv {
namespace type2 {
namespace {

constexpr uint8_t kMagic[4] = {'K', 'V', 'W', 'J'};
constexpr uint32_t kVersion = 1;
constexpr uint32_t kDigestLength = 32;
constexpr uint16_t kFileNotFound = 0x6A82;
constexpr uint16_t kNoContainer = 0x6A88;
constexpr uint16_t kLoginWanted = 0x6982;
// The card's file names; the library's own files (its registers, id cursor,
// journal and object files) begin so, and no file operation takes such a
// name.
constexpr uint32_t kFileNameMax = 32;
constexpr char kOwnPrefix[] = "KVOBJ";
constexpr uint32_t kStoreRights = 0xFF;
// The most one answer carries; a read to the end that fills it may not be
// the whole file.
constexpr uint32_t kAnswerRoom = KV_T2_BUFFER_SIZE - 2;
// The read command's offsets have 24 bits.
constexpr uint32_t kAddressable = 1u << 24;

#pragma pack(push, 1)
struct Head {
    uint8_t magic[4];
    uint32_t version;
    uint32_t entries;
    uint32_t bodyLength;
    uint8_t digest[kDigestLength]; // SM3 of the body
};
struct EntryHead {
    uint8_t kind;
    uint8_t storeKind;
    uint8_t nameLength;
    uint8_t zero;
    uint32_t readRights;
    uint32_t writeRights;
    uint32_t length;
};
#pragma pack(pop)

// Whether an entry's name is one this code writes: no name it is given
// holds a NUL; a file's is one the card takes, and never one of the
// library's own files, whoever wrote the journal.
bool NameWellFormed(const WholeTarget &t)
{
    if (memchr(t.name.data(), 0, t.name.size()) != nullptr)
        return false;
    if (t.kind != WholeKind::kFileWrite && t.kind != WholeKind::kFileDelete &&
        t.kind != WholeKind::kFileRange)
        return true;
    return t.name.size() <= kFileNameMax && t.name.compare(0, sizeof(kOwnPrefix) - 1, kOwnPrefix) != 0;
}

// Whether an entry is of a form this code writes: whoever finishes a
// journal makes only what its maker could have asked for.
bool WellFormed(const WholeTarget &t)
{
    if (!NameWellFormed(t))
        return false;
    const uint32_t len = uint32_t(t.content.size());
    if (t.kind == WholeKind::kStore)
        return t.storeKind >= 1 && t.storeKind <= 6 && len != 0 && len <= KV_T2_KEYOBJ_MAX;
    if (t.storeKind != 0)
        return false;
    switch (t.kind) {
    case WholeKind::kFileWrite:
        return true;
    case WholeKind::kFileDelete:
        return len == 0;
    case WholeKind::kFileRange:
        return FileRangeWellFormed(t);
    case WholeKind::kCntMade:
    case WholeKind::kCntPartsBefore:
        return TakeBackWellFormed(t);
    case WholeKind::kCntParts:
        return CntPartsWellFormed(t);
    case WholeKind::kStore:
        break;
    }
    return false;
}

bool Digest(const uint8_t *body, uint32_t len, uint8_t out[kDigestLength])
{
    return KvHashData(KV_HASH_SM3, body, len, out) == kDigestLength;
}

// The whole journal as the card holds it (info: its size and rights).
KvResult JournalRead(Type2DrvContext *ctx, uint32_t appId, const Type2FileInfo &info,
                     std::vector<uint8_t> *image)
{
    Answer first;
    KvResult rc =
        Type2CmdReadFileInPlace(ctx->slotId, uint16_t(appId), KV_T2_JOURNAL, 0, 0, first.data, &first.len);
    if (rc != 0)
        return rc;
    image->assign(first.data, first.data + first.len);
    uint32_t piece = 0;
    if (first.len < kAnswerRoom || info.size <= first.len)
        return 0;
    if (info.size > kAddressable)
        return KV_T2_ERR_ANSWER;
    if ((rc = Type2FileReadPiece(ctx, &piece)) != 0)
        return rc;
    image->resize(info.size);
    return Type2CmdReadFileInPieces(ctx->slotId, uint16_t(appId), KV_T2_JOURNAL, first.len,
                                    image->data() + first.len, info.size - first.len, piece);
}

// Kind 1-6 of a store as its container record's key type and object class.
void StoreClass(uint32_t kind, uint32_t *keyType, uint32_t *cls)
{
    static const uint8_t kClass[4] = {0, 2, 3, 1}; // public key, private key, certificate
    *keyType = kind > 3 ? 2 : 1;
    *cls = kClass[kind - (kind > 3 ? 3 : 0)];
}

// Whether a refusal for want of that right is one the user's login lifts:
// a program without it waits for one that has it. One only the officer
// holds, or nobody, no login of the user's lifts.
bool UserLifts(uint32_t rights) { return (WhoMay(rights) & kWhoUser) != 0; }

// Whether the card, or the command a target needs, refuses the target
// itself, not for want of a right: whoever tries again is refused again.
bool RefusedForGood(KvResult rc)
{
    return (CardSw(rc) != 0 && CardSw(rc) != kLoginWanted) || rc == KV_T2_ERR_PARAM || rc == KV_T2_ERR_ARG;
}

// A journal this program may neither finish nor remove is passed over: a
// read goes on as though the change it holds was not made yet, and a change
// that needs the journal's name answers that the card has no room for it
// (JournalMakeWay).
KvResult PassOver(Type2DrvContext *ctx, const Type2AppRecord *app, bool *standing)
{
    Type2JournalStands(ctx, app->appId);
    *standing = true;
    return 0;
}

// Makes the journal the application's file list names whole, or only
// removes it when it never was, or when it does not prove that its writer
// could make its change; the targets then follow in what this process keeps.
// One whose targets the card refuses for good only goes too: nobody would
// ever finish it. *standing: the journal was passed over.
KvResult Finish(Type2DrvContext *ctx, const Type2AppRecord *app, bool *standing)
{
    *standing = false;
    if (CreationOwnsJournal(ctx, app->appId))
        return 0;
    Type2FileInfo info;
    KvResult rc = Type2CmdGetFileInfo(ctx->slotId, uint16_t(app->appId), KV_T2_JOURNAL, &info);
    if (CardSw(rc) == kFileNotFound) {
        // Another program finished it since this process kept the list.
        Type2DropNameLists(ctx->cache);
        Type2JournalSeen(ctx, app->appId, false);
        return 0;
    }
    if (rc != 0)
        return rc;
    // One nobody may write holds the zeros of its create: it proves nothing,
    // and nobody removes it.
    if (WhoMay(info.writeRights) == 0)
        return PassOver(ctx, app, standing);
    // One shorter than its head (a maker's proof of its right cut off) was
    // never whole, and may be one this process could not read.
    std::vector<WholeTarget> targets;
    bool whole = false;
    if (info.size >= sizeof(Head)) {
        std::vector<uint8_t> image;
        rc = JournalRead(ctx, app->appId, info, &image);
        // One this program may not read it cannot finish; one nobody reads
        // is not this code's, whose journals are read by whom their targets'
        // content is.
        if (CardSw(rc) == kLoginWanted && WhoMay(info.readRights) != 0)
            return UserLifts(info.readRights) ? rc : PassOver(ctx, app, standing);
        if (rc != 0 && CardSw(rc) != kLoginWanted)
            return rc;
        whole = rc == 0 && JournalTargets(image.data(), uint32_t(image.size()), &targets);
        KvMemSafeClear(image.data(), uint32_t(image.size()));
    }
    if (whole && (rc = JournalProves(ctx, app, info.writeRights, targets, &whole)) != 0)
        return rc;
    // Only who may write it finishes it: the card takes its first byte again
    // from this program before any target is made. Its targets let in
    // everyone its right lets in, so that one makes all of them or none.
    if (whole && info.writeRights != kRightsAnyone &&
        (rc = Type2CmdWriteFile(ctx->slotId, uint16_t(app->appId), KV_T2_JOURNAL, 0, kMagic, 1)) != 0)
        return CardSw(rc) == kLoginWanted && !UserLifts(info.writeRights) ? PassOver(ctx, app, standing) : rc;
    if (!whole)
        targets.clear();
    uint32_t piece = 0;
    if (whole && (rc = Type2FileWritePiece(ctx, &piece)) != 0)
        return rc;
    bool refused = false, stays = false;
    rc = Type2ChangeContent(ctx, [&] {
        for (const WholeTarget &t : targets) {
            const KvResult made = ApplyTarget(ctx, app, t, nullptr, piece);
            if (made != 0 && !(refused = RefusedForGood(made)))
                return made;
            if (refused)
                break;
        }
        // One that proves nothing is made by nobody: one this program may
        // not remove, which changed nothing, stays for whoever may.
        const KvResult removed = JournalRemove(ctx, app->appId);
        stays = !whole && CardSw(removed) == kLoginWanted;
        return stays ? 0 : removed;
    });
    if (stays)
        return PassOver(ctx, app, standing);
    TargetsFollow(ctx, app, targets, rc == 0 && !refused);
    return rc;
}

} // namespace

uint32_t JournalHeadLength() { return sizeof(Head); }

bool JournalKindKnown(uint8_t kind)
{
    switch (WholeKind(kind)) {
    case WholeKind::kStore:
    case WholeKind::kFileWrite:
    case WholeKind::kFileDelete:
    case WholeKind::kFileRange:
    case WholeKind::kCntMade:
    case WholeKind::kCntPartsBefore:
    case WholeKind::kCntParts:
        return true;
    }
    return false;
}

std::vector<uint8_t> JournalImage(const std::vector<WholeTarget> &targets)
{
    std::vector<uint8_t> image(sizeof(Head));
    for (const WholeTarget &t : targets) {
        EntryHead e = {};
        e.kind = uint8_t(t.kind);
        e.storeKind = t.storeKind;
        e.nameLength = uint8_t(t.name.size());
        e.readRights = t.readRights;
        e.writeRights = t.writeRights;
        e.length = uint32_t(t.content.size());
        const uint8_t *head = reinterpret_cast<const uint8_t *>(&e);
        image.insert(image.end(), head, head + sizeof(e));
        image.insert(image.end(), t.name.begin(), t.name.end());
        image.insert(image.end(), t.content.begin(), t.content.end());
    }
    Head h = {};
    memcpy(h.magic, kMagic, sizeof(kMagic));
    h.version = kVersion;
    h.entries = uint32_t(targets.size());
    h.bodyLength = uint32_t(image.size() - sizeof(Head));
    Digest(image.data() + sizeof(Head), h.bodyLength, h.digest);
    memcpy(image.data(), &h, sizeof(h));
    return image;
}

bool JournalTargets(const uint8_t *image, uint32_t len, std::vector<WholeTarget> *out)
{
    out->clear();
    Head h;
    uint8_t digest[kDigestLength];
    if (len < sizeof(h))
        return false;
    memcpy(&h, image, sizeof(h));
    const uint8_t *body = image + sizeof(h);
    if (memcmp(h.magic, kMagic, sizeof(kMagic)) != 0 || h.version != kVersion ||
        h.bodyLength > len - sizeof(h) || !Digest(body, h.bodyLength, digest) ||
        memcmp(digest, h.digest, kDigestLength) != 0)
        return false;
    // Handed out only once every entry is read: a journal that is not whole
    // has no targets to make.
    std::vector<WholeTarget> targets;
    uint32_t at = 0;
    for (uint32_t n = 0; n < h.entries; ++n) {
        EntryHead e;
        if (h.bodyLength - at < sizeof(e))
            return false;
        memcpy(&e, body + at, sizeof(e));
        at += sizeof(e);
        if (!JournalKindKnown(e.kind) || e.zero != 0 || e.nameLength == 0 || e.nameLength > KV_T2_NAME_MAX ||
            e.length > h.bodyLength - at || h.bodyLength - at - e.length < e.nameLength)
            return false;
        WholeTarget t;
        t.kind = WholeKind(e.kind);
        t.storeKind = e.storeKind;
        t.name.assign(reinterpret_cast<const char *>(body + at), e.nameLength);
        at += e.nameLength;
        t.readRights = e.readRights;
        t.writeRights = e.writeRights;
        t.content.assign(body + at, body + at + e.length);
        at += e.length;
        if (!WellFormed(t))
            return false;
        targets.push_back(std::move(t));
    }
    // The body is its entries, one at least, and nothing else.
    if (targets.empty() || at != h.bodyLength)
        return false;
    out->swap(targets);
    return true;
}

KvResult JournalMakeWay(Type2DrvContext *ctx, const Type2AppRecord *app,
                        const std::function<KvResult()> &settled)
{
    bool found = false, standing = false;
    KvResult rc = JournalSettleBeforeChange(ctx, app, &found, &standing);
    if (rc != 0 || (found && (rc = settled()) != 0))
        return rc;
    // A journal this program passes over keeps the name: the card has no
    // room for this change's.
    if (standing)
        return KV_T2_ERR_TABLE_FULL;
    // One finished is gone, as this claim learnt; without a claim, as the
    // card's list says now.
    if (found && !Type2JournalKnownAbsent(ctx, app->appId)) {
        char names[KV_T2_BUFFER_SIZE];
        uint32_t len = 0;
        if ((rc = Type2FileListAnew(ctx, app, names, &len)) != 0)
            return rc;
        if (NameListed(names, len, KV_T2_JOURNAL))
            return KV_T2_ERR_TABLE_FULL;
    }
    return Type2FileListRoom(ctx, app, {KV_T2_JOURNAL});
}

KvResult JournalWrite(Type2DrvContext *ctx, const Type2AppRecord *app, const std::vector<uint8_t> &image,
                      uint32_t readRights, uint32_t writeRights, uint32_t piece)
{
    const uint16_t appId = uint16_t(app->appId);
    const uint32_t size = uint32_t(image.size());
    // From its create on, the card may hold it, whatever the answers.
    Type2JournalSeen(ctx, app->appId, true);
    KvResult rc =
        Type2CmdCreateFile(ctx->slotId, appId, app->longAnswer, KV_T2_JOURNAL, size, readRights, writeRights);
    if (rc != 0)
        return rc;
    if (size <= piece) {
        rc = Type2CmdWriteFile(ctx->slotId, appId, KV_T2_JOURNAL, 0, image.data(), size);
    } else {
        rc = Type2CmdWriteFileInPieces(ctx->slotId, appId, KV_T2_JOURNAL, sizeof(Head),
                                       image.data() + sizeof(Head), size - uint32_t(sizeof(Head)), piece);
        if (rc == 0)
            rc = Type2CmdWriteFile(ctx->slotId, appId, KV_T2_JOURNAL, 0, image.data(), sizeof(Head));
    }
    // Nothing old went yet: the journal goes, whether its head landed or not.
    if (rc != 0)
        JournalRemove(ctx, app->appId);
    return rc;
}

KvResult JournalRemove(Type2DrvContext *ctx, uint32_t appId)
{
    KvResult rc = Type2CmdDeleteFile(ctx->slotId, uint16_t(appId), KV_T2_JOURNAL);
    if (CardSw(rc) == kFileNotFound)
        rc = 0;
    if (rc == 0)
        Type2JournalSeen(ctx, appId, false);
    return rc;
}

KvResult ApplyTarget(Type2DrvContext *ctx, const Type2AppRecord *app, const WholeTarget &t,
                     const TargetState *known, uint32_t piece)
{
    const uint32_t slot = ctx->slotId;
    const uint16_t appId = uint16_t(app->appId);
    const uint32_t len = uint32_t(t.content.size());
    const char *name = t.name.c_str();
    const bool sameSize = known && known->present && known->size == len;
    KvResult rc = 0;
    switch (t.kind) {
    case WholeKind::kCntMade:
    case WholeKind::kCntPartsBefore:
        return TakeBackTarget(ctx, app, t);
    case WholeKind::kStore: {
        uint16_t cnt = known ? known->cntId : 0;
        // A container deleted since has no store left to write.
        if (!known && CardSw(rc = Type2CmdOpenCnt(slot, appId, name, &cnt)) == kNoContainer)
            return 0;
        // A store made over the old one holds zeros until the write.
        if (rc == 0 && !sameSize)
            rc = Type2CmdCreateKeyObj(slot, appId, cnt, t.storeKind, len, kStoreRights, kStoreRights,
                                      kStoreRights);
        return rc != 0 ? rc : Type2CmdWriteKeyObj(slot, appId, cnt, t.storeKind, t.content.data(), len);
    }
    case WholeKind::kFileWrite:
        // A file's size is fixed when it is made: one of another size is made again.
        if (!sameSize) {
            rc = Type2CmdDeleteFile(slot, appId, name);
            if (rc == 0 || CardSw(rc) == kFileNotFound)
                rc = Type2CmdCreateFile(slot, appId, app->longAnswer, name, len, t.readRights, t.writeRights);
        }
        return rc != 0 ? rc : Type2CmdWriteFileInPieces(slot, appId, name, 0, t.content.data(), len, piece);
    case WholeKind::kFileDelete:
        rc = Type2CmdDeleteFile(slot, appId, name);
        return CardSw(rc) == kFileNotFound ? 0 : rc;
    case WholeKind::kFileRange:
        return ApplyFileRange(ctx, app, t, known, piece);
    case WholeKind::kCntParts:
        return ApplyCntParts(ctx, app, t, known != nullptr);
    }
    return KV_T2_ERR_ARG;
}

void TargetsFollow(Type2DrvContext *ctx, const Type2AppRecord *app, const std::vector<WholeTarget> &targets,
                   bool applied)
{
    for (const WholeTarget &t : targets) {
        const uint32_t len = uint32_t(t.content.size());
        if (t.kind == WholeKind::kCntParts) {
            CntPartsFollow(ctx, app, t);
        } else if (t.kind == WholeKind::kStore) {
            Type2CntRecord *r = Type2CntFind(ctx, app->appId, t.name.c_str(), 0);
            if (!r || r->loadFlags == 0)
                continue;
            if (!applied) {
                Type2CntForgetKept(ctx, r);
                continue;
            }
            uint32_t keyType = 0, cls = 0;
            StoreClass(t.storeKind, &keyType, &cls);
            Type2CntSetObjectLength(r, t.storeKind, len);
            Type2ObjStoreAttr(ctx, app->appId, r->cntId, keyType, cls, t.content.data(), len);
        } else if (t.kind == WholeKind::kCntMade || t.kind == WholeKind::kCntPartsBefore) {
            TakeBackFollows(ctx, app, t);
        } else if (applied && t.kind != WholeKind::kFileRange) {
            // A failure dropped every file handle of this process; a range
            // leaves the file's size, and so its handles, as they were.
            Type2FileHandlesFollow(ctx, app->name, t.name.c_str(), t.kind == WholeKind::kFileDelete, len);
        }
    }
}

} // namespace type2
} // namespace kv

using namespace kv::type2;

namespace {

} // namespace

KvResult Type2JournalSettle(Type2DrvContext *ctx, const Type2AppRecord *app)
{
    if (!ctx || !app)
        return KV_T2_ERR_ARG;
    // What a change builds from is read as a change is made.
    if (SlotReadMarkedForChange() != kSlotReadsNone)
        return Type2JournalSettleForChange(ctx, app);
    if (Type2JournalKnownAbsent(ctx, app->appId) || Type2JournalPassedOver(ctx, app->appId))
        return 0;
    bool listed = false, standing = false;
    const KvResult rc = Type2NameListed(ctx, app->appId, KV_T2_LIST_FILES, KV_T2_JOURNAL, false, &listed);
    return rc != 0 || !listed ? rc : Finish(ctx, app, &standing);
}

KvResult Type2JournalSettleForChange(Type2DrvContext *ctx, const Type2AppRecord *app)
{
    bool found = false, standing = false;
    return ctx && app ? JournalSettleBeforeChange(ctx, app, &found, &standing) : KV_T2_ERR_ARG;
}

namespace kv {
namespace type2 {

KvResult JournalSettleBeforeChange(Type2DrvContext *ctx, const Type2AppRecord *app, bool *found,
                                   bool *standing)
{
    *found = *standing = false;
    if (Type2JournalKnownAbsent(ctx, app->appId) || CreationOwnsJournal(ctx, app->appId))
        return 0;
    if (Type2JournalPassedOver(ctx, app->appId)) {
        *standing = true;
        return 0;
    }
    // So is an initialisation another program left marked: the change would
    // go into the application it deletes.
    KvResult rc = Type2InitEndBeforeChange(ctx, app);
    if (rc != 0)
        return rc;
    char names[KV_T2_BUFFER_SIZE];
    uint32_t len = 0;
    if ((rc = Type2FileListAnew(ctx, app, names, &len)) != 0)
        return rc;
    if (!NameListed(names, len, KV_T2_JOURNAL))
        return 0;
    rc = Finish(ctx, app, standing);
    *found = !*standing;
    return rc;
}

} // namespace type2
} // namespace kv

KvResult Type2JournalSettleListed(Type2DrvContext *ctx, const Type2AppRecord *app, const char *names,
                                  uint32_t len)
{
    if (!ctx || !app || (!names && len))
        return KV_T2_ERR_ARG;
    bool standing = false;
    return NameListed(names, len, KV_T2_JOURNAL) ? Finish(ctx, app, &standing) : 0;
}

KvResult Type2FileListSettled(Type2DrvContext *ctx, const Type2AppRecord *app, char *names, uint32_t *len)
{
    // A create, as every change, goes into the application an initialisation
    // another program left marked would leave.
    KvResult rc = Type2InitEndBeforeChange(ctx, app);
    if (rc == 0)
        rc = Type2FileListAnew(ctx, app, names, len);
    bool standing = false;
    if (rc != 0 || !NameListed(names, *len, KV_T2_JOURNAL))
        return rc;
    rc = Finish(ctx, app, &standing);
    if (standing)
        return 0; // the list is the card's still
    return rc != 0 && CardSw(rc) != kLoginWanted ? rc : Type2FileListAnew(ctx, app, names, len);
}
