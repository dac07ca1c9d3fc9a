// What a process keeps of the volume against what other programs change on
// the card, which they share with no process here: the header's tables
// (certificate table, certificate dates, key slots) and marks, taken with the
// block tables of area 1.
//
// The stamp among the marks is drawn anew, at random, by the first change of
// every hold and written before anything else the hold changes: a process
// whose image holds another stamp than the card drops every block and copy
// it keeps, as something changed since it took them, whatever the tables
// look like now. A stamp does not come back as a bit that flips would.
//
// The cursors beside it say where the next id of each kind, and the next
// container record, are looked for: one that was freed is given again only
// after every other free one of its kind was given since, so that a handle a
// program kept of a deleted object names no other object while the card has
// room.
#include "fat_volume_internal.h"

#include <string.h>

using namespace t1vol;

namespace {

constexpr uint32_t kStampLen = sizeof(BlkFatVolHeaderTag::au1Stamp);
constexpr uint32_t kStampOffset = offsetof(BlkFatVolHeaderTag, au1Stamp) - kMarksAt;
static_assert(kStampOffset + kStampLen == kMarksLen, "the stamp ends the marks");
static_assert(sizeof(BlkZuzEvaroCtxTag::au1MarksRead) == kMarksLen, "the marks read");

uint8_t *Marks(BlkZuzEvaroCtxTag *c) { return c->pu1Header + kMarksAt; }

// Drops every block and copy the image keeps: the card holds what another
// program changed.
void ForgetAll(BlkZuzEvaroCtxTag *c)
{
    memset(Loaded(c), 0, KV_T1_MAX_BLOCKS / 8);
    ZuzEvaroCache(c)->u4CertsPresent = 0;
}

} // namespace

namespace t1vol {

void TookCardTables(BlkZuzEvaroCtxTag *c, const uint8_t *head, bool areaOneChanged)
{
    bool headsChanged = false, stampMoved = false;
    if (head) {
        stampMoved = memcmp(Marks(c) + kStampOffset, head + kStampOffset, kStampLen) != 0;
        memcpy(Marks(c), head, kMarksLen);
        memcpy(c->au1MarksRead, head, kMarksLen);
        // The certificate table ends the header image; the certificate-date
        // and key-slot areas follow it in the cache as on the card.
        const uint8_t *tables = head + (kHeadTablesAt - kMarksAt);
        uint8_t *kept = c->pu1Header + kHeadTablesAt;
        headsChanged = memcmp(kept, tables, kHeadTablesLen) != 0;
        if (headsChanged)
            memcpy(kept, tables, kHeadTablesLen);
    }
    if (stampMoved)
        ForgetAll(c);
    if (!areaOneChanged && !headsChanged && !stampMoved)
        return;
    // Another program changed files of area 1, the header's tables or
    // anything else: the token record, the container table, certificates
    // and public keys kept from them are read again when next needed.
    uint32_t copies = KV_T1_VALID_TOKEN_RECORD | KV_T1_VALID_CONTAINERS;
    for (uint32_t n = 0; n < 16; ++n)
        copies |= KV_T1_VALID_PUBKEY(n);
    Type1CacheMarkValid(c, copies, false);
    ZuzEvaroCache(c)->u4CertsPresent = 0;
}

void TookMarks(BlkZuzEvaroCtxTag *c) { memcpy(c->au1MarksRead, Marks(c), kMarksLen); }

KvResult BeginChange(BlkZuzEvaroCtxTag *c)
{
    uint8_t next[kMarksLen];
    memcpy(next, Marks(c), kMarksLen);
    KvResult rc = 0;
    if (c->u4AreasReadInHold & KV_T1_STAMPED) {
        // Only a cursor a create of this hold moved is still to go.
        if (memcmp(next, c->au1MarksRead, kMarksLen) == 0)
            return 0;
    } else {
        // The card's stamp is compared with the image's before it is
        // replaced (a change has read the tables of area 1 in its hold
        // already, before it marked them unknown).
        if ((rc = FreshArea(c, 1)) != 0)
            return rc;
        memcpy(next, Marks(c), kMarksLen);
        if ((rc = KvGetRand(next + kStampOffset, kStampLen)) != 0)
            return rc;
    }
    // A write whose answer is lost leaves the image's stamp the old one,
    // which the card's then differs from: every reader drops what it keeps.
    if ((rc = FatVolSelectEf(c, KV_TYPE1_PRIMARY_FILE_ID)) != 0 ||
        (rc = FatCmdUpdateBinary(c->u4SlotId, next, kMarksAt, kMarksLen)) != 0)
        return rc;
    memcpy(Marks(c), next, kMarksLen);
    memcpy(c->au1MarksRead, next, kMarksLen);
    c->u4AreasReadInHold |= KV_T1_STAMPED;
    return 0;
}

} // namespace t1vol

KvResult FatVolTakeInTurn(BlkZuzEvaroCtxTag *ctx, uint32_t kind, const uint8_t *used, uint32_t count,
                          uint32_t *offset)
{
    if (kind >= kCursors || count == 0 || count > 0x10000 || !used || !offset)
        return KV_ERR_PARAM;
    uint8_t *cursor = Marks(ctx) + 2 * kind;
    const uint32_t from = Get16(cursor) % count;
    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t k = (from + i) % count;
        if (!Bit(used, k)) {
            *offset = k;
            // Written with the stamp by the change that gives it out.
            Put16(cursor, (k + 1) % count);
            return 0;
        }
    }
    return KV_ERR_T1_NO_ID;
}

KvResult FatVolWriteFreeHeader(BlkZuzEvaroCtxTag *ctx, uint32_t at, const uint8_t *bytes, uint32_t len)
{
    if (!bytes || at < offsetof(BlkFatVolHeaderTag, au1Middle) || len > kMarksAt || at > kMarksAt - len)
        return KV_ERR_PARAM;
    KvResult rc = BeginChange(ctx);
    if (rc == 0)
        rc = FatVolSelectEf(ctx, KV_TYPE1_PRIMARY_FILE_ID);
    return rc != 0 ? rc : FatCmdUpdateBinary(ctx->u4SlotId, bytes, at, len);
}
