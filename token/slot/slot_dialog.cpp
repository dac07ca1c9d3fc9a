// Slot functions that show a message, switch the dialog language, change a
// token label after asking for it, and let the user choose a token.
#include "slot_pin.h"

#include <stdio.h>
#include <string.h>

namespace {

// Shows messages, switches the dialog language, changes a token's label and lets the user pick a
// token. What a dialog needs is gathered first, the dialog runs inside SlotAskPerson, and work on
// the token follows as a separate step. SlotUiChangeLabel therefore notes the token's instance id
// before it asks and gives it to SlotWithDialogToken afterwards. SlotUiSelToken gets a text back,
// not an index, and rebuilds the entry texts to find the slot.
constexpr uint32_t kReqMessage = 3;
constexpr uint32_t kReqChangeLabel = 8;
constexpr uint32_t kTokenType1 = 1;
constexpr uint32_t kTokenInitialised = 0x400;
constexpr uint32_t kChangeLabelFlag = 0x10;
constexpr uint32_t kEntryTextSize = 256;

// The label is raw bytes that may fill all 32, so it needs labelLen, while serial has room for a
// closing NUL. EntryText relies on both.
struct TokenEntry {
    uint8_t label[32];
    uint32_t labelLen;
    char serial[33];
    uint32_t slot;
};

// "SN: <serial> Name: <label>" into out (size bytes, always terminated).
void EntryText(const TokenEntry &entry, char *out, size_t size)
{
    // One byte longer than the label and filled with zeros, so a full 32-byte label still ends in
    // a NUL. Serial A1 with label Key gives "SN: A1 Name: Key".
    char label[sizeof(entry.label) + 1] = {};
    memcpy(label, entry.label, entry.labelLen);
    snprintf(out, size, "SN: %s Name: %s", entry.serial, label);
}

} // namespace

KvResult SlotUiPrompt(uint32_t code, uint32_t flags, const void *data, uint32_t len)
{
    KvResult rc = SlotPreCall(code, flags, data, len);
    if (rc != KV_OK)
        return rc;
    BlkUiMessageTag message;
    memset(&message, 0, sizeof(message));
    BlkUiRequestCtxTag ctx;
    memset(&ctx, 0, sizeof(ctx));
    message.code = code;
    message.flags = flags;
    const void *extra = data;
    uint32_t extraLen = len;
    // A wrong-PIN message carries a record. In form 1 the record supplies the code, the flags, the
    // data and the slot whose context is fetched. In other forms the caller's code and flags stay
    // and the record itself is the data.
    if (code == KV_SLOT_MSG_WRONG_PIN) {
        if (!data || len < sizeof(BlkUiWrongPinTag))
            return KV_ERR_SLOT_PARAM;
        BlkUiWrongPinTag record;
        // Copied rather than cast, as data is an untyped pointer that need not be aligned for the
        // record.
        memcpy(&record, data, sizeof(record));
        if (record.u4Form == 1) {
            message.code = record.u4Code;
            message.flags = record.u4Flags;
            extra = record.pData;
            extraLen = record.pData ? record.u4DataLen : 0;
            rc = SlotGetDevUiContext(record.u4SlotId, kReqMessage, &ctx);
            if (rc != KV_OK)
                return rc;
            // Set after SlotGetDevUiContext, which fills ctx and could overwrite them.
            ctx.async = 1;
            ctx.secureInput = 0;
        } else {
            ctx.async = record.u4Form;
            extraLen = sizeof(record);
        }
    }
    // Longer data is left out rather than cut.
    if (extra && extraLen <= sizeof(message.data)) {
        memcpy(message.data, extra, extraLen);
        message.dataLength = extraLen;
    }
    return SlotAskPerson([&] { return UiDlgPrompt(&ctx, &message); });
}

KvResult SlotUiSetLang(uint32_t lang)
{
    KvResult rc = SlotPreCall(lang);
    if (rc != KV_OK)
        return rc;
    return UiDlgSetLang(lang);
}

KvResult SlotUiChangeLabel(uint32_t slot)
{
    KvResult rc = SlotPreCall(slot);
    if (rc != KV_OK)
        return rc;
    uint32_t tokenType = 0;
    SlotDialogToken token;
    BlkUiRequestCtxTag ctx;
    memset(&ctx, 0, sizeof(ctx));
    rc = SlotWithCtx(slot, [&](BlkSlotCtxTag *sctx) {
        tokenType = sctx->u4TokenType;
        // Noted before the dialog opens, because the token in the slot may change while the user
        // types.
        memcpy(token.au1Id, sctx->au1InstanceId, sizeof(token.au1Id));
        return SLOT_DRV(sctx, DrvGetUiContext, 0u, kReqChangeLabel, &ctx);
    });
    if (rc != KV_OK)
        return rc;
    BlkUiLabelAnswerTag label;
    BlkUiPinAnswerTag pin;
    memset(&label, 0, sizeof(label));
    memset(&pin, 0, sizeof(pin));
    rc = SlotAskPerson([&] {
        // Type 1 is asked for the PIN as well. The step after the dialog tests the same saved
        // type, so it uses pin only where the dialog was given it.
        return tokenType == kTokenType1 ? UiDlgChangeLabel(&ctx, &pin, &label)
                                        : UiDlgChangeLabelOnly(&ctx, &label);
    });
    if (rc == KV_OK) {
        rc = SlotWithDialogToken(slot, token, [&](BlkSlotCtxTag *sctx) -> KvResult {
            KvResult result = KV_OK;
            if (tokenType == kTokenType1) {
                uint8_t card[KV_PIN_CARD_MAX] = {};
                uint32_t cardLen = sizeof(card), kind = kPinUser;
                uint32_t pinLen = pin.length <= UI_PIN_MAX ? pin.length : UI_PIN_MAX;
                result = SLOT_DRV(sctx, DrvPreparePin, &kind, pin.text, pinLen, card, &cardLen);
                // The typed PIN is wiped once its card form has been made, even if that failed.
                // The wipe at the end covers the paths that do not come here.
                KvMemSafeClear(&pin, sizeof(pin));
                // The driver sets cardLen; a value beyond the array would make the verification
                // read past card.
                if (result == KV_OK && cardLen > sizeof(card))
                    result = KV_ERR_SLOT_PARAM;
                if (result == KV_OK)
                    result = SLOT_DRV(sctx, DrvVerifyPin, 0u, kind, card, cardLen);
                KvMemSafeClear(card, sizeof(card));
                // The cache follows the token: a wrong user PIN drops it.
                if (SlotIsWrongPin(result))
                    SlotPinCacheClear(sctx, 0u);
            }
            // A failed PIN step for type 1 ends here, before the label is touched; other types
            // arrive with KV_OK.
            if (result != KV_OK)
                return result;
            uint32_t labelLen = label.length <= UI_LABEL_MAX ? label.length : UI_LABEL_MAX;
            result = SLOT_DRV(sctx, DrvChangeLabel, label.text, labelLen);
            if (result == KV_OK)
                SLOT_DRV(sctx, DrvNotifyChange, kChangeLabelFlag);
            return result;
        });
    }
    KvMemSafeClear(&pin, sizeof(pin));
    KvMemSafeClear(&label, sizeof(label));
    return rc;
}

KvResult SlotUiSelToken(uint32_t *slot)
{
    KvResult rc = SlotPreCall(slot);
    if (rc != KV_OK)
        return rc;
    if (!slot)
        return KV_ERR_SLOT_PARAM;
    uint32_t ids[KV_SLOT_LAST] = {}, count = KV_SLOT_LAST;
    rc = SlotList(1, ids, &count);
    if (rc != KV_OK)
        return rc;
    if (count > KV_SLOT_LAST)
        count = KV_SLOT_LAST;
    TokenEntry entries[KV_SLOT_LAST];
    uint32_t found = 0;
    for (uint32_t i = 0; i < count; ++i) {
        // A failed lock does not skip the slot. It is remembered so that only a lock taken here is
        // released.
        bool locked = SlotLock(ids[i]) == KV_OK;
        BlkTokenInfoTag info;
        memset(&info, 0, sizeof(info));
        info.u4Size = KV_TOKEN_INFO_SIZE;
        info.u4Version = KV_TOKEN_INFO_VERSION;
        // Slots whose information cannot be read and tokens not initialised are passed over, so
        // found may be smaller than count.
        if (SlotGetTokenInfo(ids[i], &info) == KV_OK && (info.u4Flags & kTokenInitialised)) {
            TokenEntry &e = entries[found++];
            memset(&e, 0, sizeof(e));
            e.labelLen = info.u4LabelLen <= sizeof(e.label) ? info.u4LabelLen : sizeof(e.label);
            memcpy(e.label, info.au1Label, e.labelLen);
            uint32_t serialLen =
                info.u4SerialLen <= sizeof(info.au1Serial) ? info.u4SerialLen : sizeof(info.au1Serial);
            memcpy(e.serial, info.au1Serial, serialLen);
            e.serial[serialLen] = '\0';
            e.slot = ids[i];
        }
        if (locked)
            SlotUnlock(ids[i]);
    }
    if (found == 0)
        return KV_ERR_SLOT_NO_TOKEN;
    // A single candidate is taken without asking.
    if (found == 1) {
        *slot = entries[0].slot;
        return KV_OK;
    }
    BlkUiSelectListTag list;
    memset(&list, 0, sizeof(list));
    size_t used = 0;
    // The texts are packed one after another, each with its NUL: a first text of 16 characters
    // puts the second at offset 17. A text that does not fit is cut by snprintf, and the loop
    // stops once the array is full.
    for (uint32_t i = 0; i < found && used < sizeof(list.entries); ++i) {
        EntryText(entries[i], list.entries + used, sizeof(list.entries) - used);
        used += strlen(list.entries + used) + 1;
    }
    rc = SlotAskPerson([&] { return UiDlgSelectToken(&list); });
    if (rc != KV_OK)
        return rc;
    // Ensures that strcmp finds an end, whatever the dialog left in the last byte.
    list.chosen[sizeof(list.chosen) - 1] = '\0';
    for (uint32_t i = 0; i < found; ++i) {
        char text[kEntryTextSize];
        EntryText(entries[i], text, sizeof(text));
        // This matches only while the list and this loop both build their texts with EntryText. Of
        // equal texts the first entry wins.
        if (strcmp(text, list.chosen) == 0) {
            *slot = entries[i].slot;
            return KV_OK;
        }
    }
    return KV_ERR_SLOT_NO_MATCH;
}
