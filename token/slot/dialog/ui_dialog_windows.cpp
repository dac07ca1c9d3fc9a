// The confirmation and progress windows: records that live on the heap from
// their start call to their end call, opened first and shown by their first
// update.
#include "kvslotdialog.h"
#include "ui_dialog_internal.h"

#include <string.h>

namespace {

tagBlkUiParam *const kAllOnes = reinterpret_cast<tagBlkUiParam *>(~static_cast<uintptr_t>(0));

bool Unusable(const tagBlkUiParam *record) { return record == nullptr || record == kAllOnes; }

void FreeRecord(tagBlkUiParam *record)
{
    UiDlgWipeRecord(record);
    void *block = record;
    KvMemFree(&block);
}

// Allocates and opens a window record; fill writes the payload after the header.
template <typename Fill>
uint32_t StartWindow(uint32_t kind, const BlkUiRequestCtxTag *ctx, bool ownSession, tagBlkUiParam **outRecord,
                     Fill fill)
{
    void *block = nullptr;
    if (KvMemAlloc(&block, nullptr, sizeof(tagBlkUiParam)) != KV_OK || !block)
        return KV_ERR_UI_NO_MEMORY;
    tagBlkUiParam *record = static_cast<tagBlkUiParam *>(block);
    memset(record, 0, sizeof *record);
    uint32_t r = UiDlgBuildHeader(kind, ctx, record);
    // A window stays up while its caller polls the token, which only an
    // asynchronous dialog allows: a synchronous request would hold the caller
    // until the user closed the window, and its status could not be asked
    // afterwards. So windows run asynchronously whatever the context says.
    record->async = 1;
    if (r == 0 && ownSession) {
        record->sessionKey += 1;
        record->threadId += 1;
    }
    if (r == 0) {
        fill(record);
        if (ctx->trailerLength > UI_TRAILER_MAX) {
            r = KV_ERR_UI_LENGTH;
        } else {
            record->trailerLength = ctx->trailerLength;
            memcpy(record->trailer, ctx->trailer, ctx->trailerLength);
        }
    }
    if (r == 0 && !UiOpen(record))
        r = KV_ERR_UI_EXCHANGE;
    if (r != 0) {
        FreeRecord(record);
        return r;
    }
    *outRecord = record;
    return 0;
}

uint32_t EndWindow(tagBlkUiParam **ioRecord)
{
    if (UiDialogsOff())
        return 0;
    if (ioRecord == nullptr || reinterpret_cast<tagBlkUiParam *>(ioRecord) == kAllOnes || Unusable(*ioRecord))
        return KV_ERR_UI_BAD_RECORD;
    if (!UiTerminate(*ioRecord))
        return KV_ERR_UI_EXCHANGE;
    FreeRecord(*ioRecord);
    *ioRecord = nullptr;
    return 0;
}

} // namespace

uint32_t UiDlgStartConfirm(const BlkUiRequestCtxTag *ctx, const BlkUiConfirmPayloadTag *payload,
                           tagBlkUiParam **outRecord)
{
    if (UiDialogsOff()) {
        if (outRecord)
            *outRecord = nullptr;
        return 0;
    }
    if (!ctx || !payload || !outRecord)
        return KV_ERR_UI_PARAM;
    return StartWindow(4, ctx, false, outRecord, [&](tagBlkUiParam *record) {
        memcpy(&record->payload.confirm, payload, sizeof *payload);
    });
}

uint32_t UiDlgUpdateConfirm(tagBlkUiParam *record, const BlkUiConfirmPayloadTag *payload)
{
    if (UiDialogsOff())
        return 0;
    if (!record || !payload)
        return KV_ERR_UI_PARAM;
    memcpy(&record->payload.confirm, payload, sizeof *payload);
    return UiRequest(record) ? 0 : KV_ERR_UI_EXCHANGE;
}

// The progress window runs in a dialog session of its own (key + 1), next
// to the thread's other dialogs.
uint32_t UiDlgStartProgress(const BlkUiRequestCtxTag *ctx, const uint8_t value[4], tagBlkUiParam **outRecord)
{
    if (UiDialogsOff()) {
        if (outRecord)
            *outRecord = nullptr;
        return 0;
    }
    if (!ctx || !value || !outRecord)
        return KV_ERR_UI_PARAM;
    return StartWindow(11, ctx, true, outRecord,
                       [&](tagBlkUiParam *record) { memcpy(record->payload.raw, value, 4); });
}

uint32_t UiDlgUpdateProgress(tagBlkUiParam *record, const uint8_t value[4])
{
    if (UiDialogsOff())
        return 0;
    if (!record || !value)
        return KV_ERR_UI_PARAM;
    memcpy(record->payload.raw, value, 4);
    return UiRequest(record) ? 0 : KV_ERR_UI_EXCHANGE;
}

uint32_t UiDlgUpdate(tagBlkUiParam *record)
{
    if (UiDialogsOff())
        return 0;
    if (!record)
        return KV_ERR_UI_BAD_RECORD;
    return UiUpdate(record) ? 0 : KV_ERR_UI_EXCHANGE;
}

uint32_t UiDlgTerminate(tagBlkUiParam *record)
{
    if (UiDialogsOff())
        return 0;
    if (Unusable(record))
        return KV_ERR_UI_BAD_RECORD;
    return UiTerminate(record) ? 0 : KV_ERR_UI_EXCHANGE;
}

uint32_t UiDlgEnd(tagBlkUiParam **ioRecord) { return EndWindow(ioRecord); }

uint32_t UiDlgEndProgress(tagBlkUiParam **ioRecord) { return EndWindow(ioRecord); }

uint32_t UiDlgClose(tagBlkUiParam **ioRecord)
{
    uint32_t rc = EndWindow(ioRecord);
    if (rc == KV_ERR_UI_EXCHANGE) {
        FreeRecord(*ioRecord);
        *ioRecord = nullptr;
    }
    return rc;
}
