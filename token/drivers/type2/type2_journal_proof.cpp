// What a journal proves of its writer. The card lets a file be written only
// by whom its write right lets in, so a whole journal on the card was
// written by someone its own write right lets in, and by nobody else: that
// is all it proves. Anyone who may make files can leave one writable by
// anyone. Whoever finishes a journal makes a change only where every one of
// its writers could have made that change themselves: the target file's
// write right, the user's for containers and private keys. A file made
// again keeps exactly its own rights; one made anew gets a write right that
// lets in everyone the journal's does: a stricter one would vouch for bytes
// nobody it lets in wrote. A journal that proves less only goes. Its maker gives it the strictest right its
// targets need, and proves it holds that right before the journal is made, since a journal it could neither
// write nor remove would stand in every program's way.
#include "drivers/type2/type2_rights.h"
#include "drivers/type2/type2_whole_internal.h"

namespace kv {
namespace type2 {
namespace {

constexpr uint16_t kFileNotFound = 0x6A82;

// The rights word that lets in exactly who; 0 (nobody) for a set no word
// names.
uint32_t RightsFor(uint8_t who)
{
    if (who == kWhoEvery)
        return kRightsAnyone;
    if (who & kWhoAnyone)
        return 0;
    return ((who & kWhoUser) ? kRightsUser : 0) | ((who & kWhoOfficer) ? kRightsOfficer : 0);
}

bool IsFile(WholeKind kind)
{
    return kind == WholeKind::kFileWrite || kind == WholeKind::kFileDelete || kind == WholeKind::kFileRange;
}

// The right a target's change needs, the card holding what state says.
uint32_t NeededRights(const WholeTarget &t, const TargetState &state)
{
    switch (t.kind) {
    case WholeKind::kStore:
        // A private key's stored attributes are the user's; the other stores
        // anyone may make again on this card.
        return t.storeKind == 2 || t.storeKind == 5 ? kRightsUser : kRightsAnyone;
    case WholeKind::kFileWrite:
        // A file made anew gets the entry's rights.
        return state.present ? state.writeRights : t.writeRights;
    case WholeKind::kFileDelete:
    case WholeKind::kFileRange:
        return state.present ? state.writeRights : kRightsAnyone;
    case WholeKind::kCntMade:
    case WholeKind::kCntPartsBefore:
    case WholeKind::kCntParts:
        return kRightsUser;
    }
    return 0;
}

} // namespace

KvResult FileStateNow(Type2DrvContext *ctx, const Type2AppRecord *app, const std::string &name,
                      TargetState *state)
{
    Type2FileInfo info;
    const KvResult rc = Type2CmdGetFileInfo(ctx->slotId, uint16_t(app->appId), name.c_str(), &info);
    *state = TargetState();
    if (CardSw(rc) == kFileNotFound)
        return 0;
    if (rc != 0)
        return rc;
    state->present = true;
    state->size = info.size;
    state->readRights = info.readRights;
    state->writeRights = info.writeRights;
    return 0;
}

bool JournalRightsFor(const std::vector<WholeTarget> &targets, const std::vector<TargetState> &states,
                      uint32_t *readRights, uint32_t *writeRights)
{
    uint8_t readers = kWhoEvery, writers = kWhoEvery;
    for (size_t i = 0; i < targets.size(); ++i) {
        const WholeTarget &t = targets[i];
        writers &= WhoMay(NeededRights(t, states[i]));
        // Content bound for a file is read only by whom the file lets read it.
        if (t.kind == WholeKind::kFileWrite || t.kind == WholeKind::kFileRange)
            readers &= WhoMay(states[i].present ? states[i].readRights : t.readRights);
    }
    *readRights = RightsFor(readers);
    *writeRights = RightsFor(writers);
    return *readRights != 0 && *writeRights != 0;
}

KvResult JournalProveWriter(Type2DrvContext *ctx, const Type2AppRecord *app, uint32_t writeRights)
{
    if (writeRights == kRightsAnyone)
        return 0;
    // A file of the journal's name that anyone may remove and only those the
    // right lets in may read: a read the card answers proves the right, and
    // a cut anywhere leaves a file too short to be a journal, which goes.
    const uint32_t slot = ctx->slotId;
    const uint16_t appId = uint16_t(app->appId);
    Type2JournalSeen(ctx, app->appId, true);
    KvResult rc =
        Type2CmdCreateFile(slot, appId, app->longAnswer, KV_T2_JOURNAL, 1, writeRights, kRightsAnyone);
    if (rc != 0)
        return rc;
    uint8_t byte = 0;
    uint32_t got = 1;
    rc = Type2CmdReadFile(slot, appId, KV_T2_JOURNAL, 0, 1, &byte, &got);
    const KvResult removed = JournalRemove(ctx, app->appId);
    return rc != 0 ? rc : removed;
}

KvResult JournalProves(Type2DrvContext *ctx, const Type2AppRecord *app, uint32_t journalWriteRights,
                       const std::vector<WholeTarget> &targets, bool *proven)
{
    *proven = false;
    for (const WholeTarget &t : targets) {
        TargetState now;
        if (IsFile(t.kind)) {
            // A name the card refuses to tell of proves nothing.
            const KvResult rc = FileStateNow(ctx, app, t.name, &now);
            if (rc != 0)
                return CardSw(rc) != 0 || rc == KV_T2_ERR_PARAM ? 0 : rc;
        }
        // A file made anew needs its own write right (NeededRights).
        if (!Covers(journalWriteRights, NeededRights(t, now)))
            return 0;
        if (t.kind == WholeKind::kFileWrite && now.present &&
            (t.readRights != now.readRights || t.writeRights != now.writeRights))
            return 0;
    }
    *proven = true;
    return 0;
}

} // namespace type2
} // namespace kv
