// The loops in which a token driver keeps working while a confirmation window
// is shown, the wait for an asynchronous dialog, and the exchange of one
// builder record with the mapping of its final status.
#include "kvslotdialog.h"
#include "transport/devslot.h"
#include "ui_dialog_internal.h"

#include <string.h>

namespace {

constexpr uint32_t kStatusTimeoutMs = 200;
constexpr uint32_t kPresencePollMs = 100;

uint32_t MapStatus(uint32_t status)
{
    switch (status) {
    case UI_STATUS_DONE:
        return 0;
    case UI_STATUS_CANCELLED:
        return KV_ERR_UI_CANCELLED;
    case UI_STATUS_ENDED:
        return KV_ERR_UI_ENDED;
    default:
        return KV_ERR_UI_EXCHANGE;
    }
}

// An exchange that failed because the library ends was given up by this
// process, not refused by the server: the dialog answers as cancelled.
uint32_t ExchangeFailed() { return UiLibraryEnding() ? KV_ERR_UI_CANCELLED : KV_ERR_UI_EXCHANGE; }

// One call of the step function; *finished when it did not ask to be called again.
uint32_t Step(const BlkUiWaitArgsTag &a, bool *finished)
{
    uint32_t length = a.length ? *a.length : 0;
    uint32_t again = 0;
    uint32_t r = a.step(a.slotId, a.record, a.data, &length, &again);
    if (r != 0)
        return r;
    *finished = again != 1;
    if (*finished && a.length)
        *a.length = length;
    return 0;
}

} // namespace

uint32_t UiDeviceStillPresent(uint32_t slotId)
{
    uint32_t state = 0;
    if (DevSlotGetState(slotId, &state) != 0)
        return 1;
    return state == KV_SLOT_STATE_ABSENT ? 0 : 1;
}

uint32_t UiDlgStepLoop(uint32_t slotId, tagBlkUiParam *record, PFN_UiDlgStep step, void *data,
                       uint32_t *length)
{
    if (!step)
        return KV_ERR_UI_PARAM;
    const BlkUiWaitArgsTag args = {slotId, data, length, record, step, nullptr};
    for (;;) {
        bool finished = false;
        uint32_t r = Step(args, &finished);
        if (r != 0 || finished)
            return r;
    }
}

uint32_t UiDlgRunStepsNoUi(uint32_t slotId, tagBlkUiParam *record, PFN_UiDlgStep step, void *data,
                           uint32_t *length)
{
    return UiDlgStepLoop(slotId, record, step, data, length);
}

uint32_t UiDlgRunSteps(uint32_t slotId, tagBlkUiParam *record, PFN_UiDlgStep step, PFN_UiDlgCancel cancel,
                       void *data, uint32_t *length)
{
    if (UiDialogsOff())
        return UiDlgStepLoop(slotId, nullptr, step, data, length);
    if (!record)
        return KV_ERR_UI_PARAM;
    return UiDlgWaitSteps(slotId, record, step, cancel, data, length);
}

uint32_t UiDlgWaitSteps(uint32_t slotId, tagBlkUiParam *record, PFN_UiDlgStep step, PFN_UiDlgCancel cancel,
                        void *data, uint32_t *length)
{
    BlkUiWaitArgsTag args = {slotId, data, length, record, step, cancel};
    uint32_t result = 0;
    uint32_t r = UiRunCallback(record, UiDlgWaitLoop, &args, &result);
    return r != 0 ? r : result;
}

uint32_t UiDlgWaitLoop(void *packedArgs)
{
    const BlkUiWaitArgsTag *a = static_cast<const BlkUiWaitArgsTag *>(packedArgs);
    if (!a || !a->record)
        return KV_ERR_UI_PARAM;
    for (;;) {
        if (!UiQueryStatus(a->record, kStatusTimeoutMs)) {
            if (a->cancel && a->step)
                a->cancel(a->slotId);
            return ExchangeFailed();
        }
        const uint32_t status = a->record->status;
        // Once the library ends nobody waits for the answer any more: the
        // call returns as cancelled, and the exit waits for no person.
        if (status == UI_STATUS_CANCELLED ||
            (status != UI_STATUS_DONE && status != UI_STATUS_ENDED && UiLibraryEnding())) {
            if (a->cancel)
                a->cancel(a->slotId);
            return KV_ERR_UI_CANCELLED;
        }
        if (status == UI_STATUS_DONE || status == UI_STATUS_ENDED)
            return 0;
        if (a->step) {
            bool finished = false;
            uint32_t r = Step(*a, &finished);
            if (r != 0 || finished)
                return r;
        } else if (UiDeviceStillPresent(a->slotId)) {
            KvOsSleep(kPresencePollMs);
        } else {
            return KV_ERR_UI_CANCELLED;
        }
    }
}

uint32_t UiDlgExchange(uint32_t slotId, tagBlkUiParam *record)
{
    if (!record)
        return KV_ERR_UI_PARAM;
    if (record->async == 1) {
        // A record that was never sent stays "opened", and the wait would
        // poll it for ever: a failed open or send ends here.
        if (!UiOpen(record) || !UiRequest(record))
            return ExchangeFailed();
        uint32_t r = UiDlgWaitSteps(slotId, record, nullptr, nullptr, nullptr, nullptr);
        tagBlkUiParam copy;
        memcpy(&copy, record, sizeof copy);
        UiTerminate(&copy);
        UiDlgWipeRecord(&copy);
        if (r != 0)
            return r;
    } else if (!UiRequest(record)) {
        return ExchangeFailed();
    }
    return MapStatus(record->status);
}
