// The request builders that wait for an answer: PINs, labels, remote-unblock
// data, a message answer, a token choice and the language switch. Each works
// on a record on its own stack, wiped on every path; answers are checked
// before they reach the caller, since they come from another process.
#include "kvslotdialog.h"
#include "ui_dialog_internal.h"

#include <string.h>

namespace {

// A zeroed record on the stack, wiped when the builder returns.
class StackRecord {
public:
    StackRecord() { memset(&m_record, 0, sizeof m_record); }
    ~StackRecord() { UiDlgWipeRecord(&m_record); }
    StackRecord(const StackRecord &) = delete;
    StackRecord &operator=(const StackRecord &) = delete;
    tagBlkUiParam *operator->() { return &m_record; }
    tagBlkUiParam *get() { return &m_record; }

private:
    tagBlkUiParam m_record;
};

// The bound is tested before the copy, so an oversized trailer ends the builder with
// KV_ERR_UI_LENGTH before anything is sent. A length of exactly UI_TRAILER_MAX still passes, and
// zero copies nothing.
uint32_t CopyTrailer(const BlkUiRequestCtxTag *ctx, tagBlkUiParam *record)
{
    if (ctx->trailerLength > UI_TRAILER_MAX)
        return KV_ERR_UI_LENGTH;
    record->trailerLength = ctx->trailerLength;
    memcpy(record->trailer, ctx->trailer, ctx->trailerLength);
    return 0;
}

// Header and trailer of a builder's record.
uint32_t Prepare(uint32_t kind, const BlkUiRequestCtxTag *ctx, tagBlkUiParam *record)
{
    // The header must come first: it refuses a null context, which CopyTrailer would dereference
    // unchecked.
    uint32_t r = UiDlgBuildHeader(kind, ctx, record);
    return r != 0 ? r : CopyTrailer(ctx, record);
}

bool PinValid(const BlkUiPinAnswerTag &pin)
{
    // The stated length must match the place of the first NUL, so later code may rely on either. A
    // reply with length 4 and the text "12", NUL, "4" gives strnlen 2 and is refused; an empty PIN
    // with length 0 passes.
    return pin.length <= UI_PIN_MAX && strnlen(pin.text, sizeof pin.text) == pin.length;
}

bool LabelValid(const BlkUiLabelAnswerTag &label)
{
    return label.length <= UI_LABEL_MAX && strnlen(label.text, sizeof label.text) == label.length;
}

// Administrator limits for PIN type 2, else user limits.
struct Limits {
    uint32_t min, max;
};
Limits LimitsFor(uint32_t pinType, const BlkUiRequestCtxTag *ctx)
{
    // Every type other than 2 takes the user limits, unknown values included; nothing is rejected
    // here.
    return pinType == 2 ? Limits{ctx->adminMin, ctx->adminMax} : Limits{ctx->userMin, ctx->userMax};
}

// Sends the record and checks the two PIN answers of a change dialog.
uint32_t ChangePinKind(uint32_t kind, const BlkUiRequestCtxTag *ctx, uint32_t pinType,
                       BlkUiPinAnswerTag *oldPin, BlkUiPinAnswerTag *newPin)
{
    // Asked before the arguments are looked at, so with dialogs off even null pointers yield
    // KV_ERR_UI_OFF.
    if (UiDialogsOff())
        return KV_ERR_UI_OFF;
    if (!ctx || !oldPin || !newPin)
        return KV_ERR_UI_PARAM;
    StackRecord rec;
    uint32_t r = Prepare(kind, ctx, rec.get());
    if (r != 0)
        return r;
    // The reference points into the record, which the exchange fills in place: before the call p
    // holds the request, afterwards the answer. It must not outlive rec.
    BlkUiChangePinPayloadTag &p = rec->payload.change;
    p.pinType = pinType;
    const Limits limits = LimitsFor(pinType, ctx);
    p.minLength = limits.min;
    p.maxLength = limits.max;
    r = UiDlgExchange(ctx->slotId, rec.get());
    if (r != 0)
        return r;
    // Both answers are checked before either is copied, so the caller never receives half of a
    // pair and its buffers stay untouched on every error.
    if (!PinValid(p.oldPin) || !PinValid(p.newPin))
        return KV_ERR_UI_EXCHANGE;
    memcpy(oldPin, &p.oldPin, sizeof *oldPin);
    memcpy(newPin, &p.newPin, sizeof *newPin);
    return 0;
}

// Serves both label dialogs, which share kind 8. withPin decides whether a PIN is asked for;
// without it pin may be null, since it is neither checked nor written.
uint32_t ChangeLabelKind(const BlkUiRequestCtxTag *ctx, bool withPin, BlkUiPinAnswerTag *pin,
                         BlkUiLabelAnswerTag *label)
{
    if (UiDialogsOff())
        return KV_ERR_UI_OFF;
    if (!ctx || !label || (withPin && !pin))
        return KV_ERR_UI_PARAM;
    StackRecord rec;
    uint32_t r = Prepare(8, ctx, rec.get());
    if (r != 0)
        return r;
    BlkUiChangeLabelPayloadTag &p = rec->payload.label;
    // Without a PIN both limits go out as zero, and that is the only difference between the two
    // requests.
    p.pinMin = withPin ? ctx->userMin : 0;
    p.pinMax = withPin ? ctx->userMax : 0;
    p.labelMin = ctx->labelMin;
    p.labelMax = ctx->labelMax;
    r = UiDlgExchange(ctx->slotId, rec.get());
    if (r != 0)
        return r;
    if (!LabelValid(p.label) || (withPin && !PinValid(p.pin)))
        return KV_ERR_UI_EXCHANGE;
    if (withPin)
        memcpy(pin, &p.pin, sizeof *pin);
    memcpy(label, &p.label, sizeof *label);
    return 0;
}

// Kinds 1 and 2 share their layout.
uint32_t PinEntryKind(uint32_t kind, const BlkUiRequestCtxTag *ctx, uint32_t pinType, uint32_t mode2,
                      BlkUiPinAnswerTag *pin)
{
    if (UiDialogsOff())
        return KV_ERR_UI_OFF;
    if (!ctx || !pin)
        return KV_ERR_UI_PARAM;
    StackRecord rec;
    uint32_t r = Prepare(kind, ctx, rec.get());
    if (r != 0)
        return r;
    BlkUiVerifyPinPayloadTag &p = rec->payload.verify;
    const Limits limits = LimitsFor(pinType, ctx);
    p.minLength = limits.min;
    p.maxLength = limits.max;
    p.mode2 = mode2;
    p.pinType = pinType;
    r = UiDlgExchange(ctx->slotId, rec.get());
    if (r != 0)
        return r;
    if (!PinValid(p.pin))
        return KV_ERR_UI_EXCHANGE;
    memcpy(pin, &p.pin, sizeof *pin);
    return 0;
}

} // namespace

uint32_t UiDlgVerifyPin(const BlkUiRequestCtxTag *ctx, uint32_t pinType, uint32_t mode2,
                        BlkUiPinAnswerTag *pin)
{
    return PinEntryKind(1, ctx, pinType, mode2, pin);
}

uint32_t UiDlgGetNewPin(const BlkUiRequestCtxTag *ctx, BlkUiPinAnswerTag *pin)
{
    // A new PIN is always requested as type 1, so LimitsFor picks the user range, and mode2 is
    // fixed at 0.
    return PinEntryKind(2, ctx, 1, 0, pin);
}

// Success is reported as one of the UI_PROMPT codes, not as 0, and errors come back through the
// same return value. Callers have to compare against the codes instead of testing for zero.
uint32_t UiDlgPrompt(const BlkUiRequestCtxTag *ctx, const BlkUiMessageTag *message)
{
    if (UiDialogsOff())
        return KV_ERR_UI_OFF;
    if (!ctx || !message)
        return KV_ERR_UI_PARAM;
    StackRecord rec;
    uint32_t r = Prepare(3, ctx, rec.get());
    if (r != 0)
        return r;
    memcpy(&rec->payload.message, message, sizeof *message);
    r = UiDlgExchange(ctx->slotId, rec.get());
    // A cancelled exchange counts as the answer No. It is distinct from UI_ANSWER_CANCEL, an
    // answer inside a completed dialog, which gives UI_PROMPT_CANCEL below.
    if (r == KV_ERR_UI_CANCELLED)
        return UI_PROMPT_NO;
    if (r != 0)
        return r;
    switch (rec->payload.message.answer) {
    case UI_ANSWER_YES:
        return UI_PROMPT_YES;
    case UI_ANSWER_NO:
        return UI_PROMPT_NO;
    case UI_ANSWER_CANCEL:
        return UI_PROMPT_CANCEL;
    default:
        return UI_PROMPT_OK;
    }
}

uint32_t UiDlgChangePin(const BlkUiRequestCtxTag *ctx, uint32_t pinType, BlkUiPinAnswerTag *oldPin,
                        BlkUiPinAnswerTag *newPin)
{
    return ChangePinKind(5, ctx, pinType, oldPin, newPin);
}

uint32_t UiDlgChangeDefaultPin(const BlkUiRequestCtxTag *ctx, uint32_t pinType, BlkUiPinAnswerTag *oldPin,
                               BlkUiPinAnswerTag *newPin)
{
    return ChangePinKind(6, ctx, pinType, oldPin, newPin);
}

uint32_t UiDlgUnblockPin(const BlkUiRequestCtxTag *ctx, BlkUiPinAnswerTag *adminPin,
                         BlkUiPinAnswerTag *userPin)
{
    if (UiDialogsOff())
        return KV_ERR_UI_OFF;
    if (!ctx || !adminPin || !userPin)
        return KV_ERR_UI_PARAM;
    StackRecord rec;
    uint32_t r = Prepare(7, ctx, rec.get());
    if (r != 0)
        return r;
    BlkUiUnblockPinPayloadTag &p = rec->payload.unblock;
    // Both ranges are sent because this one dialog collects two PINs, each with limits of its own.
    p.userMin = ctx->userMin;
    p.userMax = ctx->userMax;
    p.adminMin = ctx->adminMin;
    p.adminMax = ctx->adminMax;
    r = UiDlgExchange(ctx->slotId, rec.get());
    if (r != 0)
        return r;
    if (!PinValid(p.adminPin) || !PinValid(p.userPin))
        return KV_ERR_UI_EXCHANGE;
    memcpy(adminPin, &p.adminPin, sizeof *adminPin);
    memcpy(userPin, &p.userPin, sizeof *userPin);
    return 0;
}

uint32_t UiDlgChangeLabel(const BlkUiRequestCtxTag *ctx, BlkUiPinAnswerTag *pin, BlkUiLabelAnswerTag *label)
{
    return ChangeLabelKind(ctx, true, pin, label);
}

uint32_t UiDlgChangeLabelOnly(const BlkUiRequestCtxTag *ctx, BlkUiLabelAnswerTag *label)
{
    return ChangeLabelKind(ctx, false, nullptr, label);
}

// On entry *ioLength is the room in data, on success the number of bytes received. A null data is
// accepted only with a room of 0, and then only an answer without data succeeds.
uint32_t UiDlgRemoteUnblock(const BlkUiRequestCtxTag *ctx, BlkUiPinAnswerTag *pin, uint8_t *data,
                            uint32_t *ioLength)
{
    if (UiDialogsOff())
        return KV_ERR_UI_OFF;
    if (!ctx || !pin || !ioLength || (!data && *ioLength != 0))
        return KV_ERR_UI_PARAM;
    StackRecord rec;
    uint32_t r = Prepare(12, ctx, rec.get());
    if (r != 0)
        return r;
    BlkUiRemoteUnblockPayloadTag &p = rec->payload.remote;
    p.minLength = ctx->userMin;
    p.maxLength = ctx->userMax;
    r = UiDlgExchange(ctx->slotId, rec.get());
    if (r != 0)
        return r;
    // The length is held first against the record's own field, then against the caller's room.
    // With room for 16 and an answer of 20 bytes the result is KV_ERR_UI_ROOM, and *ioLength keeps
    // 16, so the needed size is not reported.
    if (p.dataLength > UI_UNBLOCK_DATA_MAX)
        return KV_ERR_UI_LENGTH;
    if (p.dataLength > *ioLength)
        return KV_ERR_UI_ROOM;
    if (!PinValid(p.pin))
        return KV_ERR_UI_EXCHANGE;
    memcpy(pin, &p.pin, sizeof *pin);
    if (p.dataLength > 0)
        memcpy(data, p.data, p.dataLength);
    *ioLength = p.dataLength;
    return 0;
}

uint32_t UiDlgSelectToken(BlkUiSelectListTag *list)
{
    if (UiDialogsOff())
        return KV_ERR_UI_OFF;
    if (!list)
        return KV_ERR_UI_PARAM;
    // This call has no caller context, but the header builder needs one. The zeroed one asks for a
    // synchronous request without secure input, and the trailer stays empty because the record is
    // zeroed.
    const BlkUiRequestCtxTag plain = {};
    StackRecord rec;
    uint32_t r = UiDlgBuildHeader(9, &plain, rec.get());
    if (r != 0)
        return r;
    memcpy(&rec->payload.select, list, sizeof *list);
    // The request bypasses UiDlgExchange, so the status is mapped here: a failure is an exchange
    // error, and any other status but done reads as cancelled, UI_STATUS_ENDED included.
    if (!UiRequest(rec.get()) || rec->status == UI_STATUS_FAILED)
        return KV_ERR_UI_EXCHANGE;
    if (rec->status != UI_STATUS_DONE)
        return KV_ERR_UI_CANCELLED;
    const char *chosen = rec->payload.select.chosen;
    size_t length = strnlen(chosen, UI_TOKEN_TEXT_SIZE);
    // Reaching the full size means no terminator was found, so the text is refused.
    if (length == UI_TOKEN_TEXT_SIZE)
        return KV_ERR_UI_EXCHANGE;
    // Only the choice is handed back; the rest of the caller's list stays as it was. Clearing
    // first leaves no tail of a longer earlier choice.
    memset(list->chosen, 0, sizeof list->chosen);
    memcpy(list->chosen, chosen, length);
    return 0;
}

uint32_t UiDlgSetLang(uint32_t language)
{
    // Unlike the builders that need an answer, this reports success when dialogs are off.
    if (UiDialogsOff())
        return 0;
    const BlkUiRequestCtxTag plain = {};
    StackRecord rec;
    uint32_t r = UiDlgBuildHeader(10, &plain, rec.get());
    if (r != 0)
        return r;
    rec->payload.value.value = language;
    if (!UiRequest(rec.get()))
        return KV_ERR_UI_EXCHANGE;
    return rec->status == UI_STATUS_CANCELLED ? KV_ERR_UI_CANCELLED : 0;
}
