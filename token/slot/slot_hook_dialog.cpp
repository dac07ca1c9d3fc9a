// The two PIN dialog flows of the Slot hook block: ask for a PIN and verify
// it, ask for the old and the new PIN and change it. Neither holds the slot
// while a dialog is shown, nor does a hold of the caller's keep other
// programs off the token meanwhile, unless the program holds it as a lock of
// its own; the answer goes to the token the dialog was shown for, or nowhere.
#include "slot_pin.h"

#include <string.h>

namespace {

constexpr uint32_t kReqVerifyPin = 1;
constexpr uint32_t kReqChangePin = 5;
constexpr uint32_t kReqChangeDefaultPin = 6;

// A dialog answer that is wiped when it goes out of scope.
struct PinAnswer : BlkUiPinAnswerTag {
    PinAnswer() { memset(static_cast<BlkUiPinAnswerTag *>(this), 0, sizeof(BlkUiPinAnswerTag)); }
    ~PinAnswer() { KvMemSafeClear(static_cast<BlkUiPinAnswerTag *>(this), sizeof(BlkUiPinAnswerTag)); }
    uint32_t Length() const { return length <= UI_PIN_MAX ? length : UI_PIN_MAX; }
};

} // namespace

KvResult SlotHookUiVerifyPin(uint32_t handle, uint32_t kind, uint32_t mode)
{
    const uint32_t slot = SlotHandleSlot(handle);
    SlotDialogToken token;
    KvResult rc = SlotDialogTokenOf(slot, &token);
    if (rc != KV_OK)
        return rc;
    BlkUiRequestCtxTag ctx;
    memset(&ctx, 0, sizeof(ctx));
    rc = SlotGetUiContext(slot, SlotHandleApp(handle), kReqVerifyPin, &ctx);
    if (rc != KV_OK)
        return rc;
    PinAnswer answer;
    rc = SlotAskPerson([&] { return UiDlgVerifyPin(&ctx, kind, mode == 2 ? 1 : 0, &answer); });
    if (rc != KV_OK)
        return rc;
    return SlotWithDialogToken(slot, token, [&](BlkSlotCtxTag *) {
        return SlotVerifyPin(handle, kind, answer.text, answer.Length());
    });
}

KvResult SlotHookUiChangePin(uint32_t handle, uint32_t kind)
{
    uint32_t isDefault = 0;
    KvResult rc = SlotGetPinInfo(handle, kind, nullptr, nullptr, &isDefault);
    if (rc != KV_OK)
        return rc;
    bool changeDefault = kind == kPinUser && isDefault == 1;
    uint32_t slot = SlotHandleSlot(handle), app = SlotHandleApp(handle);
    SlotDialogToken token;
    rc = SlotDialogTokenOf(slot, &token);
    if (rc != KV_OK)
        return rc;
    BlkUiRequestCtxTag ctx;
    memset(&ctx, 0, sizeof(ctx));
    rc = SlotGetUiContext(slot, app, changeDefault ? kReqChangeDefaultPin : kReqChangePin, &ctx);
    if (rc != KV_OK)
        return rc;
    PinAnswer oldPin, newPin;
    rc = SlotAskPerson([&] {
        return changeDefault ? UiDlgChangeDefaultPin(&ctx, kind, &oldPin, &newPin)
                             : UiDlgChangePin(&ctx, kind, &oldPin, &newPin);
    });
    if (rc != KV_OK)
        return rc;
    return SlotWithDialogToken(slot, token, [&](BlkSlotCtxTag *sctx) -> KvResult {
        uint8_t oldCard[KV_PIN_CARD_MAX] = {}, newCard[KV_PIN_CARD_MAX] = {};
        uint32_t oldLen = sizeof(oldCard), newLen = sizeof(newCard), prepared = kind;
        KvResult result =
            SLOT_DRV(sctx, DrvPreparePin, &prepared, oldPin.text, oldPin.Length(), oldCard, &oldLen);
        uint32_t preparedNew = prepared;
        if (result == KV_OK)
            result =
                SLOT_DRV(sctx, DrvPreparePin, &preparedNew, newPin.text, newPin.Length(), newCard, &newLen);
        KvMemSafeClear(static_cast<BlkUiPinAnswerTag *>(&oldPin), sizeof(BlkUiPinAnswerTag));
        KvMemSafeClear(static_cast<BlkUiPinAnswerTag *>(&newPin), sizeof(BlkUiPinAnswerTag));
        if (result == KV_OK && (oldLen > sizeof(oldCard) || newLen > sizeof(newCard)))
            result = KV_ERR_SLOT_PARAM;
        if (result == KV_OK)
            result = SLOT_DRV(sctx, DrvChangePin, app, prepared, oldCard, oldLen, newCard, newLen);
        KvMemSafeClear(oldCard, sizeof(oldCard));
        KvMemSafeClear(newCard, sizeof(newCard));
        return result;
    });
}
