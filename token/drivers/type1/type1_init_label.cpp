// The label an initialisation gives the token, whole with the format. The
// card's format keeps the label of the token record it finds and nothing
// else, so the new label goes into the record before the format, the old
// one kept beside it: first a sign in the record (a label written ahead of
// a format), then the old label, marked, in header bytes the volume leaves
// to this code, then the new label. The format wipes the sign and the kept
// label. Whoever reads the record from the card with the sign in it (the
// format did not happen) writes the old label back, clears the kept one,
// then the sign, in that order: a cut at any card command leaves the old
// token under its old label or the new one under the new label. A label
// change clears the sign in the command that writes its label: no older
// label comes back over it. What the sign and the kept label make a program
// write is a label, which anyone who may write the public area may write.
#include "fat_internal.h"
#include "type1_store.h"

#include <string.h>

namespace {

constexpr uint32_t kSignAt = KV_T1_REC_LABEL_AT + KV_T1_LABEL_FIELD; // a byte no label reaches
constexpr uint8_t kSign = 0xA5;
// The kept label: its mark, then the label field, ending where the
// volume's marks begin (header offset 131).
constexpr uint32_t kKeptLen = 1 + KV_T1_LABEL_FIELD;
constexpr uint32_t kKeptAt = offsetof(BlkFatVolHeaderTag, au1Cursors) - kKeptLen;
static_assert(kKeptAt >= offsetof(BlkFatVolHeaderTag, au1Middle), "the kept label lies in the free bytes");

// Writes bytes at `at` of the token record, which is made current.
KvResult WriteRecord(BlkZuzEvaroCtxTag *ctx, uint32_t at, const uint8_t *bytes, uint32_t len)
{
    const KvResult rc = FatVolFind(ctx, KV_T1_RECORD_FILE, nullptr, 1, nullptr);
    return rc != 0 ? rc : FatVolWriteWhole(ctx, at, len, bytes);
}

KvResult WriteKept(BlkZuzEvaroCtxTag *ctx, const uint8_t kept[kKeptLen])
{
    return FatVolWriteFreeHeader(ctx, kKeptAt, kept, kKeptLen);
}

} // namespace

KvResult Type1WriteLabelField(BlkZuzEvaroCtxTag *ctx, const uint8_t field[KV_T1_LABEL_FIELD])
{
    // With the sign cleared in the same command: a label left ahead of a
    // format that did not happen is older than this one, and its kept
    // label, left behind, is read only behind a sign.
    uint8_t bytes[KV_T1_LABEL_FIELD + 1] = {};
    memcpy(bytes, field, KV_T1_LABEL_FIELD);
    static_assert(kSignAt == KV_T1_REC_LABEL_AT + KV_T1_LABEL_FIELD, "the sign follows the label");
    // The copy goes whether or not the write arrived.
    Type1CacheMarkValid(ctx, KV_T1_VALID_TOKEN_RECORD, false);
    return WriteRecord(ctx, KV_T1_REC_LABEL_AT, bytes, sizeof(bytes));
}

bool Type1LabelAheadOwn(const BlkZuzEvaroCtxTag *ctx, const uint8_t record[KV_T1_RECORD_SIZE])
{
    return record[kSignAt] == kSign && (ctx->u4AreasReadInHold & KV_T1_LABEL_AHEAD);
}

KvResult Type1SettleLabelAhead(BlkZuzEvaroCtxTag *ctx, uint8_t record[KV_T1_RECORD_SIZE])
{
    if (record[kSignAt] != kSign)
        return 0;
    // The copy stays the card's record meanwhile, so that the record's
    // readers among the steps below do not settle it again.
    uint8_t kept[kKeptLen];
    KvResult rc = FatVolSelectEf(ctx, KV_TYPE1_PRIMARY_FILE_ID);
    if (rc == 0)
        rc = FatCmdReadBinary(ctx->u4SlotId, kKeptAt, kKeptLen, kept);
    if (rc != 0)
        return rc;
    // Outside input: only a label the record can hold goes back.
    const uint8_t *old = kept + 1;
    if (kept[0] == kSign && old[KV_T1_LABEL_MAX] <= KV_T1_LABEL_MAX &&
        memcmp(record + KV_T1_REC_LABEL_AT, old, KV_T1_LABEL_FIELD) != 0) {
        if ((rc = WriteRecord(ctx, KV_T1_REC_LABEL_AT, old, KV_T1_LABEL_FIELD)) != 0)
            return rc;
        memcpy(record + KV_T1_REC_LABEL_AT, old, KV_T1_LABEL_FIELD);
    }
    const uint8_t none[kKeptLen] = {};
    if ((kept[0] != 0 && (rc = WriteKept(ctx, none)) != 0) || (rc = WriteRecord(ctx, kSignAt, none, 1)) != 0)
        return rc;
    record[kSignAt] = 0;
    Type1PublishChange(ctx, 0x10);
    return 0;
}

KvResult Type1LabelAhead(BlkZuzEvaroCtxTag *ctx, const uint8_t field[KV_T1_LABEL_FIELD], bool *ahead,
                         bool *after)
{
    *ahead = *after = false;
    // The record as the card holds it in this hold; a label left ahead of an
    // earlier format that did not happen is settled first.
    uint8_t *record = nullptr;
    KvResult rc = FatVolFreshArea(ctx, 1);
    if (rc == 0)
        rc = Type1LoadTokenRecord(ctx, &record);
    if (rc == KV_ERR_T1_NOT_FOUND) {
        *after = true;
        return 0;
    }
    if (rc != 0 || memcmp(record + KV_T1_REC_LABEL_AT, field, KV_T1_LABEL_FIELD) == 0)
        return rc;
    uint8_t kept[kKeptLen] = {kSign};
    memcpy(kept + 1, record + KV_T1_REC_LABEL_AT, KV_T1_LABEL_FIELD);
    *ahead = true;
    ctx->u4AreasReadInHold |= KV_T1_LABEL_AHEAD;
    Type1CacheMarkValid(ctx, KV_T1_VALID_TOKEN_RECORD, false);
    if ((rc = WriteRecord(ctx, kSignAt, kept, 1)) != 0 || (rc = WriteKept(ctx, kept)) != 0)
        return rc;
    return WriteRecord(ctx, KV_T1_REC_LABEL_AT, field, KV_T1_LABEL_FIELD);
}
