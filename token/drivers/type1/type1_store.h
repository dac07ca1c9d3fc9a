// The token record and container table of the type-1 volume, shared by the
// application, container and object operations: lazy loading into the shared
// cache, container resolution and span-only write-back of records.
#pragma once

#include "kvtype1.h"

#define KV_T1_RECORD_FILE 0xF001u
#define KV_T1_TABLE_FILE 0xF002u
#define KV_T1_RECORD_SIZE 56u
#define KV_T1_CNT_SIZE 112u
#define KV_T1_MAX_CNTS 8u
#define KV_T1_REC_COUNT_AT 40u
// The label (32 bytes, zero-padded) and its length byte in the token record.
#define KV_T1_REC_LABEL_AT 4u
#define KV_T1_LABEL_FIELD 33u
#define KV_T1_LABEL_MAX 32u
#define KV_ERR_T1_NO_CNT 0xE0603104u
#define KV_ERR_T1_BAD_CNT 0xE0603105u

// The mounted context after the application check.
KvResult Type1AppCtx(uint32_t slot, uint32_t app, BlkZuzEvaroCtxTag **ctx);
// The cached token record, read from the card when its cache bit is clear.
KvResult Type1LoadTokenRecord(BlkZuzEvaroCtxTag *ctx, uint8_t **record);
// The cached container table and its record count (at most 8): what a
// listing or a read uses.
KvResult Type1LoadContainers(BlkZuzEvaroCtxTag *ctx, uint8_t **table, uint32_t *count);
// As Type1LoadContainers, for a change under way on the volume's current
// file: the look-up of the table file would move it, so it is kept.
KvResult Type1LoadContainersKeepingFile(BlkZuzEvaroCtxTag *ctx, uint8_t **table, uint32_t *count);
// As Type1LoadContainers, for a change: the container table is read from the
// card once in a hold (another program may have written it in place), after
// the block tables and the header's tables (certificate table, certificate
// dates, key slots) of this hold.
KvResult Type1FreshContainers(BlkZuzEvaroCtxTag *ctx, uint8_t **table, uint32_t *count);
// The cached record of a used container (1-based index).
KvResult Type1ResolveContainer(BlkZuzEvaroCtxTag *ctx, uint32_t index, uint8_t **record);
// The record of a used container as the card holds it, for a change.
KvResult Type1ResolveContainerForChange(BlkZuzEvaroCtxTag *ctx, uint32_t index, uint8_t **record);
// Writes the bytes of a record that differ from the copy read from the card
// in this hold, then the copy.
KvResult Type1WriteContainer(BlkZuzEvaroCtxTag *ctx, uint32_t index, const uint8_t record[KV_T1_CNT_SIZE]);
// Within a creation whose last part is written with its stored object
// (SlotCreation), Type1WriteContainer holds the record back and the
// container's look-ups find it there; this writes it, with the object, or
// answers KV_ERR_T1_BAD_CNT when the card's record is no longer the one the
// span took (another program's change while the span stood aside).
KvResult Type1WriteHeldContainer(BlkZuzEvaroCtxTag *ctx, uint32_t index,
                                 const uint8_t record[KV_T1_CNT_SIZE]);
// The record of the container the calling thread's span holds back, not
// yet on the card; NULL when none is.
const uint8_t *Type1HeldContainer(BlkZuzEvaroCtxTag *ctx, uint32_t index);
// Names the certificate written whole in certSlot of the certificate table
// (beside the old one, which before gives without it) as the container's
// certificate of spec, in one record write, then frees the old one as a
// certificate-only deletion does. A refused erase writes the old record and
// table back.
KvResult Type1CntReplaceCert(uint32_t slot, BlkZuzEvaroCtxTag *ctx, uint32_t cnt, uint32_t spec,
                             uint32_t certSlot, uint32_t len, const BlkFatCertTableTag &before);
// A certificate written in such a creation waits, unnamed, for its
// stored object: the record write that counts the object names it too.
// Fills the key block of (slot, cnt, spec) with the certificate the calling
// thread's span wrote for it, if any, and forgets it.
bool Type1TakeCertForObject(uint32_t slot, uint32_t cnt, uint32_t spec, uint8_t *block);
// Writes the label field (the label and its length) into the token record,
// clearing the sign of a label written ahead of a format, in one card
// command or as a whole replace of the record; the record's copy goes
// (type1_init_label.cpp).
KvResult Type1WriteLabelField(BlkZuzEvaroCtxTag *ctx, const uint8_t field[KV_T1_LABEL_FIELD]);
// The record just read from the card into the cached copy carries the sign
// of a label written ahead of a format that did not happen: the old label
// goes back and the sign goes.
KvResult Type1SettleLabelAhead(BlkZuzEvaroCtxTag *ctx, uint8_t record[KV_T1_RECORD_SIZE]);
// Whether the record carries the sign of a label this hold wrote ahead of
// its own format, which is still to come: read as it is, never kept.
bool Type1LabelAheadOwn(const BlkZuzEvaroCtxTag *ctx, const uint8_t record[KV_T1_RECORD_SIZE]);
// Before a format that gives the token the label field: the label into the
// token record, the old one kept beside it, so that the format keeps the
// new one; *ahead when it wrote anything, *after when the token has no
// record to carry it (the label is written after the format).
KvResult Type1LabelAhead(BlkZuzEvaroCtxTag *ctx, const uint8_t field[KV_T1_LABEL_FIELD], bool *ahead,
                         bool *after);
// The date (YYYYMMDD) of a YYYYMMDDhhmmss time moved to UTC+8.
KvResult Type1DateUtc8(const char *time, char out[8]);
