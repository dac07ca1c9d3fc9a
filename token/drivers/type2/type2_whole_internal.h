// The targets of a change made whole (SlotWholeChange) and the journal that
// makes a change of several card commands whole: shared by the file that
// holds the marked calls and the one that writes, applies and settles
// journals.
#pragma once

#include "drivers/type2/type2_cache_internal.h"

#include <functional>
#include <string>
#include <vector>

namespace kv {
namespace type2 {

// Values are the journal's: fixed. 4 writes bytes into a file at an offset
// (type2_file_range.cpp). 5 and 6 take a creation back (type2_creation.cpp):
// a container it made goes whole; one it added to loses the parts its halves
// did not hold before. 10 deletes parts of a container together
// (type2_whole_cnt_parts.cpp).
enum class WholeKind : uint8_t {
    kStore = 1,
    kFileWrite = 2,
    kFileDelete = 3,
    kFileRange = 4,
    kCntMade = 5,
    kCntPartsBefore = 6,
    kCntParts = 10
};
// Whether a journal entry's kind is one this code applies.
bool JournalKindKnown(uint8_t kind);

// One target of a whole change: a container's key-object store written
// whole (made when it does not exist), a file written whole with its rights,
// a file deleted, or parts of a container deleted (type2_whole_cnt_parts.cpp).
// Contents may be private: they are wiped when they go.
struct WholeTarget {
    WholeTarget() = default;
    WholeTarget(WholeTarget &&) = default;
    WholeTarget &operator=(WholeTarget &&) = default;
    ~WholeTarget() { KvMemSafeClear(content.data(), uint32_t(content.size())); }

    WholeKind kind = WholeKind::kStore;
    uint8_t storeKind = 0; // key-object kind 1-6
    std::string name;      // the container's (stores, creations) or the file's
    uint32_t readRights = 0, writeRights = 0;
    std::vector<uint8_t> content;
};

// What the card holds of a target now, as the maker of the change knows it.
struct TargetState {
    uint16_t cntId = 0;                             // the container's card id (stores)
    bool present = false;                           // the store or file exists
    uint32_t size = 0;                              // its length
    uint32_t readRights = 0xFF, writeRights = 0xFF; // a file's
};
// The file of that name as the card holds it now: not present when the card
// has none.
KvResult FileStateNow(Type2DrvContext *ctx, const Type2AppRecord *app, const std::string &name,
                      TargetState *state);

// The journal's image: its head (written last: it makes the journal whole),
// then each target with its new content.
std::vector<uint8_t> JournalImage(const std::vector<WholeTarget> &targets);
// The targets of a journal image; false, and no targets, for one that is not
// whole (its head never written) or not as this code writes them.
bool JournalTargets(const uint8_t *image, uint32_t len, std::vector<WholeTarget> *out);
// The head's length: a journal longer than one write command is written
// behind it first.
uint32_t JournalHeadLength();

// ---- What a journal proves of its writer (type2_journal_proof.cpp) ----
// The rights of the journal of these targets (states: as the card holds
// them): its write right the strictest every target's change needs, its read
// right the strictest of the files whose content it carries; false when no
// one right lets in who each needs (nobody could write or read it).
bool JournalRightsFor(const std::vector<WholeTarget> &targets, const std::vector<TargetState> &states,
                      uint32_t *readRights, uint32_t *writeRights);
// Before a journal of that write right is made: proves this program holds
// the right (an error, and nothing left on the card, when it does not).
KvResult JournalProveWriter(Type2DrvContext *ctx, const Type2AppRecord *app, uint32_t writeRights);
// Whether a whole journal of that write right, found on the card, proves
// that whoever wrote it could make each target's change (the targets' files
// read from the card now); *proven false: it only goes.
KvResult JournalProves(Type2DrvContext *ctx, const Type2AppRecord *app, uint32_t journalWriteRights,
                       const std::vector<WholeTarget> &targets, bool *proven);

// Makes the application's journal of the image (reserved name, the rights
// given) and writes it, its head last, in pieces of at most piece bytes.
// Once that write answers, the change is on the card whole. Anything of the
// journal a failure leaves goes, as far as the card takes the delete.
KvResult JournalWrite(Type2DrvContext *ctx, const Type2AppRecord *app, const std::vector<uint8_t> &image,
                      uint32_t readRights, uint32_t writeRights, uint32_t piece);
KvResult JournalRemove(Type2DrvContext *ctx, uint32_t appId);
// Type2JournalSettleForChange, saying whether the card held a journal that
// is gone now (found), or one this program passes over, which stays
// (standing).
KvResult JournalSettleBeforeChange(Type2DrvContext *ctx, const Type2AppRecord *app, bool *found,
                                   bool *standing);
// Makes way for a new journal on the card's list as this hold learnt it: one it shows
// is finished first (then settled runs, for what it changes), and the list
// must have room for the journal's name, or nobody would find it. One this
// program passes over leaves no room (KV_T2_ERR_TABLE_FULL).
KvResult JournalMakeWay(Type2DrvContext *ctx, const Type2AppRecord *app,
                        const std::function<KvResult()> &settled);
// Makes one target as the change says: known, what the card holds of it
// (its maker), else (anyone who finishes a journal) it is made anew.
KvResult ApplyTarget(Type2DrvContext *ctx, const Type2AppRecord *app, const WholeTarget &t,
                     const TargetState *known, uint32_t piece);
// What this process keeps of the targets follows the card: made (applied)
// or, after a failure, dropped.
void TargetsFollow(Type2DrvContext *ctx, const Type2AppRecord *app, const std::vector<WholeTarget> &targets,
                   bool applied);

// Makes the targets one change now: one card command sent as it is, more
// through the journal.
KvResult MakeWholeChange(Type2DrvContext *ctx, const Type2AppRecord *app, std::vector<WholeTarget> &targets);

// ---- A file's bytes at an offset (type2_file_range.cpp) ----
// The target that writes len bytes at offset into the named file, in place:
// its content is the offset (4 bytes), then the bytes.
WholeTarget FileRangeTarget(const char *name, uint32_t offset, const uint8_t *data, uint32_t len);
// A journal target of the kind, as this code writes them.
bool FileRangeWellFormed(const WholeTarget &t);
// The bytes the range writes.
uint32_t FileRangeLength(const WholeTarget &t);
// Whether the file, as the card holds it, holds the whole range.
bool FileRangeFits(const WholeTarget &t, const TargetState &file);
// Writes the range; anyone who finishes a journal writes it only into a file
// that still holds the range.
KvResult ApplyFileRange(Type2DrvContext *ctx, const Type2AppRecord *app, const WholeTarget &t,
                        const TargetState *known, uint32_t piece);
// A write of more than one card command, made whole through the journal.
// *inPlace: the card had no room for the journal, nothing was written, and
// the caller writes in place, as it always could.
KvResult FileRangeWrite(Type2DrvContext *ctx, const Type2AppRecord *app, const Type2FileHandle &file,
                        const uint8_t *data, uint32_t offset, uint32_t len, bool *inPlace);

// ---- Parts of a container deleted (type2_whole_cnt_parts.cpp) ----
enum class CntPart : uint8_t { kCert = 1, kPair = 2, kStore = 3 };
// A certificate or key pair of key type arg, or the store of kind arg.
struct CntPartStep {
    CntPart what;
    uint8_t arg;
};
// Sends the one card command of a step, to the container of that card id.
KvResult SendCntPartStep(uint32_t slot, uint16_t appId, uint16_t cntId, const CntPartStep &step);
// Deletes the container's parts in the steps' order as one change.
KvResult DeleteCntParts(Type2DrvContext *ctx, const Type2AppRecord *app, const Type2CntRecord *cnt,
                        const std::vector<CntPartStep> &steps);
// A journal target of the kind, as this code writes them.
bool CntPartsWellFormed(const WholeTarget &t);
// Deletes what the target names of its container (maker: the process that
// makes the change, which answers every failure).
KvResult ApplyCntParts(Type2DrvContext *ctx, const Type2AppRecord *app, const WholeTarget &t, bool maker);
// What this process keeps of the container is read again at its next use.
void CntPartsFollow(Type2DrvContext *ctx, const Type2AppRecord *app, const WholeTarget &t);
// A creation's take-back target of either kind as this code writes them:
// a container made names it alone, the parts before are one byte a half.
bool TakeBackWellFormed(const WholeTarget &t);
// A creation's take-back targets (kCntMade, kCntPartsBefore) made: what the card
// holds of the container goes back to what it was before the creation,
// whatever of it is already back. In the change that removes the journal.
KvResult TakeBackTarget(Type2DrvContext *ctx, const Type2AppRecord *app, const WholeTarget &t);
// What this process keeps of a container a take-back changed is read anew.
void TakeBackFollows(Type2DrvContext *ctx, const Type2AppRecord *app, const WholeTarget &t);
// Whether the journal of this application is the calling thread's own
// creation's record, which nothing but its end settles.
bool CreationOwnsJournal(const Type2DrvContext *ctx, uint32_t appId);
// Whether the card's file list, read within this hold, showed the
// application without a journal, none made since (type2_journal_hold.cpp).
bool Type2JournalKnownAbsent(Type2DrvContext *ctx, uint32_t appId);
// Whether this hold found the application's journal one this process
// passes over: it could neither finish nor remove it (type2_journal.cpp).
bool Type2JournalPassedOver(Type2DrvContext *ctx, uint32_t appId);
void Type2JournalStands(Type2DrvContext *ctx, uint32_t appId);

} // namespace type2
} // namespace kv
