// The confirmation on the token, run the same way by every operation whose
// card command may wait for the user: attribute record, count-down, payload,
// dialog, command, and the poll loop while the token waits.
#include "type1_confirm.h"

#include "fat_internal.h"
#include "type1_profile.h"
#include "type1_volume.h"

#include <string.h>

// Runs one card command with its confirmation dialog and returns the command's status, or the
// wait's result when the token waits for the user. The steps share one heap payload: it is built,
// passed to the dialog, adjusted by send, then used to update the window before polling. With
// showFirst, a dialog that fails to open keeps the command from being sent; otherwise the window
// opens only after a status that waits accepts.
KvResult Type1RunConfirm(uint32_t slot, const Type1ConfirmOp &op,
                         const std::function<void(BlkUiConfirmPayloadTag &)> &prepare,
                         const std::function<KvResult(BlkUiConfirmPayloadTag &)> &send, void *reply,
                         uint32_t *replyLen)
{
    void *attrRecord = nullptr;
    KvResult rc = SlotGetDrvAttr(slot, &attrRecord);
    if (rc != 0)
        return rc;
    if (!attrRecord)
        return KV_ERR_INVALID_DATA;
    uint32_t countdown = 0, display = 0;
    if (op.askCountdown) {
        PFN_T1ConfirmParam confirmParam = Type1Hook<PFN_T1ConfirmParam>(17);
        if (!confirmParam)
            return KV_ERR_INVALID_DATA; // empty entry
        if ((rc = confirmParam(slot, op.selector ? op.selector : op.kind, &countdown, &display)) != 0)
            return rc;
    }

    BlkUiConfirmPayloadTag *payload = nullptr;
    if (KvMemAlloc(reinterpret_cast<void **>(&payload), nullptr, sizeof(*payload)) != 0 || !payload)
        return KV_ERR_NO_MEMORY;
    const uint32_t confirmWord = static_cast<const BlkT1DrvAttrTag *>(attrRecord)->u4ConfirmWord;
    // Runs again for a restarted window, so prepare must bear a second call; the memset drops what
    // send wrote.
    auto build = [&] {
        memset(payload, 0, sizeof(*payload));
        payload->confirmKind = op.kind;
        payload->display = display;
        payload->confirmWord = confirmWord;
        if (prepare)
            prepare(*payload);
    };
    build();

    BlkUiRequestCtxTag ctx = {};
    tagBlkUiParam *record = nullptr;
    bool shown = false;
    auto show = [&]() -> KvResult {
        if (UiDlgStartConfirm(&ctx, payload, &record) != 0)
            return KV_ERR_T1_DIALOG_START;
        shown = true;
        return 0;
    };
    uint32_t room = replyLen ? *replyLen : 0;
    auto wait = [&]() -> KvResult {
        // Puts back the caller's capacity, which send or an earlier wait may have overwritten: 256
        // at entry and 2 after send gives 256 again.
        if (replyLen)
            *replyLen = room;
        UiDlgUpdateConfirm(record, payload);
        return UiDlgRunSteps(slot, record, FatConfirmPollStep, FatCancelStep, reply, replyLen);
    };
    rc = Type1DrvGetUiContext(slot, op.app, 4, &ctx);
    if (rc == 0 && op.showFirst)
        rc = show();
    if (rc == 0) {
        rc = send(*payload);
        if (countdown != 0) {
            payload->deadline = Type1Deadline(countdown);
            payload->countdownSeconds = countdown;
        }
        if (op.waits && op.waits(rc)) {
            KvResult started = shown ? 0 : show();
            rc = started != 0 ? started : wait();
            // Tested once, not in a loop: the second wait's result stands even if restart would
            // accept it.
            if (started == 0 && op.restart && op.restart(rc)) {
                UiDlgClose(&record);
                shown = false;
                build();
                started = show();
                rc = started != 0 ? started : wait();
            }
        }
        if (shown)
            UiDlgClose(&record);
    }
    if (op.mapCancel && rc == KV_T1_SW(0x6FF8))
        rc = KV_ERR_T1_CANCELLED;
    // Nothing after the allocation returns early, so failures also come through here and the
    // payload is wiped before it is freed.
    KvMemSafeClear(payload, sizeof(*payload));
    KvMemFree(reinterpret_cast<void **>(&payload));
    return rc;
}
