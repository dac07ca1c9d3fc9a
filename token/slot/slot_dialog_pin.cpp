// Slot functions that ask the user for a PIN: verification with the PIN
// cache first and a wrong-PIN prompt loop, plain PIN entry, change, unblock
// and the remote-unblock entry.
#include "slot_pin.h"

#include <string.h>

namespace {

// Asks the user for PINs and passes the answers to the token or to the caller. SlotUiVerifyPin may
// be settled by the policy hook or the PIN cache; otherwise DialogLoop repeats the verify hook
// until it succeeds, fails for another reason, the PIN is locked or the user gives up. The
// remaining functions make one pass: the entry functions copy the answer out, unblocking prepares
// both PINs for the token noted beforehand, and a change is left to its hook, after which the
// cache is brought into step.
constexpr uint32_t kDevKindFingerprint = 5;
constexpr uint32_t kReqNewPin = 2;
constexpr uint32_t kReqVerifyPin = 1;
constexpr uint32_t kReqUnblockPin = 7;
constexpr uint32_t kReqRemoteUnblock = 12;
constexpr uint32_t kFallbackToPin = 2;

// Derives from the dialog's own structure, so it can be handed to the dialog functions directly.
// It starts zeroed and is wiped on every return path, which lets the functions below leave early
// without a wipe of their own.
struct PinAnswer : BlkUiPinAnswerTag {
    PinAnswer() { memset(static_cast<BlkUiPinAnswerTag *>(this), 0, sizeof(BlkUiPinAnswerTag)); }
    ~PinAnswer() { KvMemSafeClear(static_cast<BlkUiPinAnswerTag *>(this), sizeof(BlkUiPinAnswerTag)); }
    // Use this instead of length, which the dialog sets: it bounds the copies out of text.
    uint32_t Length() const { return length <= UI_PIN_MAX ? length : UI_PIN_MAX; }
};

// Answer texts go out without a NUL; a short buffer receives nothing.
KvResult CopyAnswer(const PinAnswer &answer, char *text, uint32_t *len)
{
    // For a PIN of 6 characters a *len of 6 is enough, while 4 fails and stays 4, so the caller
    // does not learn the needed size.
    uint32_t n = answer.Length();
    if (*len < n)
        return KV_ERR_SLOT_SHORT_BUFFER;
    memcpy(text, answer.text, n);
    *len = n;
    return KV_OK;
}

bool IsFingerprint(uint32_t kind) { return kind == kPinUserFp || kind == kPinAdminFp; }

uint32_t FingerprintToPin(uint32_t kind)
{
    return kind == kPinUserFp ? kPinUser : kind == kPinAdminFp ? kPinAdmin : kind;
}

// Fingers enrolled for a fingerprint kind: the driver's enrolment map length.
KvResult EnrolledFingers(uint32_t handle, uint32_t kind, uint32_t *count)
{
    return SlotWithCtx(SlotHandleSlot(handle), [&](BlkSlotCtxTag *ctx) {
        uint8_t map[32] = {};
        *count = sizeof(map);
        // count goes in as the map's 32 bytes and comes back as the length the driver reports; the
        // map's content is not looked at.
        return SLOT_DRV(ctx, DrvFpEnum, SlotHandleApp(handle), kind, map, count);
    });
}

// Chooses the kind to ask for. A fingerprint kind is kept only if the device is of the fingerprint
// kind and at least one finger is enrolled; with 0 fingers kPinUserFp becomes kPinUser. The token
// information is read for PIN kinds too, so an unreadable token fails here before any dialog.
KvResult EffectiveKind(uint32_t handle, uint32_t kind, uint32_t *effective)
{
    *effective = kind;
    BlkTokenInfoTag info;
    memset(&info, 0, sizeof(info));
    info.u4Size = KV_TOKEN_INFO_SIZE;
    info.u4Version = KV_TOKEN_INFO_VERSION;
    KvResult rc = SlotGetTokenInfo(SlotHandleSlot(handle), &info);
    if (rc != KV_OK || !IsFingerprint(kind))
        return rc;
    uint32_t fingers = 0;
    if (info.u4DevKind == kDevKindFingerprint) {
        rc = EnrolledFingers(handle, kind, &fingers);
        if (rc != KV_OK)
            return rc;
    }
    if (fingers == 0)
        *effective = FingerprintToPin(kind);
    return KV_OK;
}

PFN_SlotHookGetPinPolicy PolicyHook()
{
    // The result may be null: both callers test it and answer KV_ERR_SLOT_PROFILE.
    return reinterpret_cast<PFN_SlotHookGetPinPolicy>(g_blkSlotHook.SlotHookGetPinPolicy);
}

// The prompt loop after the cache: ask, verify, and on a wrong PIN show the
// token's code and let the user try again.
KvResult DialogLoop(uint32_t handle, uint32_t kind, uint32_t mode, uint32_t operation,
                    const ProductProfile *profile)
{
    auto verify = reinterpret_cast<PFN_SlotHookUiVerifyPin>(g_blkSlotHook.SlotHookUiVerifyPin);
    if (!verify)
        return KV_ERR_SLOT_PROFILE;
    for (;;) {
        uint32_t left = 0;
        // Read anew in each round, since the last attempt may have used up a try and kind may have
        // changed from fingerprint to PIN. With none left, no further dialog is opened.
        KvResult rc = SlotGetPinInfo(handle, kind, nullptr, &left, nullptr);
        if (rc != KV_OK)
            return rc;
        if (left == 0)
            return KV_SLOT_PIN_LOCKED;
        rc = verify(handle, kind, mode);
        // Success and errors other than a wrong PIN leave the loop, and so does a lock, which
        // another try could not help.
        if (!SlotIsWrongPin(rc) || rc == KV_SLOT_PIN_LOCKED)
            return rc;
        BlkUiWrongPinTag message;
        memset(&message, 0, sizeof(message));
        message.u4Size = sizeof(message);
        // The profile's option becomes the record's form, on which SlotUiPrompt branches: with 1
        // it takes the message code and flags from this record.
        message.u4Form = profile->u4PinDialogOption;
        message.u4SlotId = SlotHandleSlot(handle);
        message.u4Code = rc;
        if (IsFingerprint(kind)) {
            KvResult info = SlotGetPinInfo(handle, kind, nullptr, &left, nullptr);
            if (info != KV_OK)
                return info;
            message.u4Flags = KV_WRONG_PIN_FP_FLAGS;
        }
        KvResult button = SlotUiPrompt(KV_SLOT_MSG_WRONG_PIN, 0, &message, sizeof(message));
        switch (button) {
        case UI_PROMPT_YES:
            // This continues the for loop, not the switch: the next round asks for the same kind
            // again.
            continue;
        case UI_PROMPT_NO: {
            // For a PIN, No ends the attempt. For a fingerprint it can mean a change to the PIN,
            // if the policy's third value is 2.
            if (!IsFingerprint(kind))
                return KV_ERR_SLOT_CANCELLED;
            auto policy = PolicyHook();
            if (!policy)
                return KV_ERR_SLOT_PROFILE;
            // The starting values count where the hook leaves them alone; a third of 0 then
            // cancels.
            uint32_t requirement = 2, feature = 0, third = 0;
            rc = policy(SlotHandleSlot(handle), operation, &requirement, &feature, &third);
            if (rc != KV_OK)
                return rc;
            if (third != kFallbackToPin)
                return KV_ERR_SLOT_CANCELLED;
            // The next round asks for the PIN, and a later No ends the loop because kind is no
            // longer a fingerprint.
            kind = FingerprintToPin(kind);
            continue;
        }
        case UI_PROMPT_CANCEL:
        case UI_PROMPT_OK:
            // OK is no answer to "try again": nothing was verified.
            return KV_ERR_SLOT_CANCELLED;
        // Other results, such as an error from SlotUiPrompt itself, go back unchanged.
        default:
            return button;
        }
    }
}

} // namespace

KvResult SlotUiVerifyPin(uint32_t handle, uint32_t kind, const BlkUiVerifyModeTag *mode)
{
    KvResult rc = SlotPreCall(handle, kind, mode);
    if (rc != KV_OK)
        return rc;
    if (!mode)
        return KV_ERR_SLOT_PARAM;
    ProductProfile *profile = SlotProfile();
    if (!profile)
        return KV_ERR_SLOT_PROFILE;
    uint32_t effective = kind;
    rc = EffectiveKind(handle, kind, &effective);
    if (rc != KV_OK)
        return rc;
    // Policy and cache apply to the user kinds in modes 0 and 2; an admin kind or another mode
    // goes straight to the dialog loop.
    if ((effective == kPinUser || effective == kPinUserFp) && (mode->u4Mode == 0 || mode->u4Mode == 2)) {
        auto policy = PolicyHook();
        if (!policy)
            return KV_ERR_SLOT_PROFILE;
        // A requirement of 0 succeeds with nothing verified, 1 tries the cache first, and the
        // starting value 2 leads to the dialog.
        uint32_t requirement = 2, feature = 0;
        rc = policy(SlotHandleSlot(handle), mode->u4Operation, &requirement, &feature, nullptr);
        if (rc != KV_OK)
            return rc;
        if (requirement == 0)
            return KV_OK;
        if (requirement == 1) {
            rc = SlotCachePinVerifyEx(handle, effective == kPinUserFp ? 1 : 0);
            // Just a missing cached PIN leads on to the dialog. Any other result, success or a
            // wrong PIN included, is final here.
            if (rc != KV_ERR_SLOT_NO_CACHED_PIN)
                return rc;
        }
    }
    return DialogLoop(handle, effective, mode->u4Mode, mode->u4Operation, profile);
}

KvResult SlotUiGetPin(uint32_t handle, uint32_t kind, uint32_t newPin, char *text, uint32_t *len)
{
    KvResult rc = SlotPreCall(handle, kind, newPin, text, len);
    if (rc != KV_OK)
        return rc;
    // Fingerprint kinds are refused, as the answer has to be a text.
    if (!text || !len || (kind != kPinUser && kind != kPinAdmin))
        return KV_ERR_SLOT_PARAM;
    BlkUiRequestCtxTag ctx;
    memset(&ctx, 0, sizeof(ctx));
    rc = SlotGetUiContext(SlotHandleSlot(handle), SlotHandleApp(handle),
                          newPin == 1 ? kReqNewPin : kReqVerifyPin, &ctx);
    if (rc != KV_OK)
        return rc;
    PinAnswer answer;
    rc = SlotAskPerson(
        [&] { return newPin == 1 ? UiDlgGetNewPin(&ctx, &answer) : UiDlgVerifyPin(&ctx, kind, 0, &answer); });
    if (rc != KV_OK)
        return rc;
    return CopyAnswer(answer, text, len);
}

KvResult SlotUiChangePin(uint32_t handle, uint32_t kind)
{
    KvResult rc = SlotPreCall(handle, kind);
    if (rc != KV_OK)
        return rc;
    auto change = reinterpret_cast<PFN_SlotHookUiChangePin>(g_blkSlotHook.SlotHookUiChangePin);
    if (!change)
        return KV_ERR_SLOT_PROFILE;
    rc = change(handle, kind);
    // A changed user PIN makes the cached one stale. A wrong PIN clears the cache whichever kind
    // was tried, while a successful admin change leaves it alone.
    if ((rc == KV_OK && kind == kPinUser) || SlotIsWrongPin(rc))
        SlotCachePinClr(handle);
    return rc;
}

KvResult SlotUiUnblockPin(uint32_t handle)
{
    KvResult rc = SlotPreCall(handle);
    if (rc != KV_OK)
        return rc;
    SlotDialogToken token;
    // Taken before the dialog opens, because the token in the slot may change while the user
    // types; SlotWithDialogToken gets it below.
    rc = SlotDialogTokenOf(SlotHandleSlot(handle), &token);
    if (rc != KV_OK)
        return rc;
    BlkUiRequestCtxTag ctx;
    memset(&ctx, 0, sizeof(ctx));
    rc = SlotGetUiContext(SlotHandleSlot(handle), SlotHandleApp(handle), kReqUnblockPin, &ctx);
    if (rc != KV_OK)
        return rc;
    PinAnswer admin, user;
    rc = SlotAskPerson([&] { return UiDlgUnblockPin(&ctx, &admin, &user); });
    if (rc != KV_OK)
        return rc;
    return SlotWithDialogToken(SlotHandleSlot(handle), token, [&](BlkSlotCtxTag *sctx) -> KvResult {
        uint8_t adminCard[KV_PIN_CARD_MAX] = {}, userCard[KV_PIN_CARD_MAX] = {};
        uint32_t adminLen = sizeof(adminCard), userLen = sizeof(userCard);
        uint32_t adminKind = kPinAdmin, userKind = kPinUser;
        KvResult result =
            SLOT_DRV(sctx, DrvPreparePin, &adminKind, admin.text, admin.Length(), adminCard, &adminLen);
        if (result == KV_OK)
            result = SLOT_DRV(sctx, DrvPreparePin, &userKind, user.text, user.Length(), userCard, &userLen);
        // Both typed PINs are wiped before SlotUnblockPinEx runs, whether or not preparing them
        // worked. The destructors cover the earlier returns.
        KvMemSafeClear(static_cast<BlkUiPinAnswerTag *>(&admin), sizeof(BlkUiPinAnswerTag));
        KvMemSafeClear(static_cast<BlkUiPinAnswerTag *>(&user), sizeof(BlkUiPinAnswerTag));
        // The driver sets both lengths, so they are checked before they bound reads from the two
        // arrays.
        if (result == KV_OK && (adminLen > sizeof(adminCard) || userLen > sizeof(userCard)))
            result = KV_ERR_SLOT_PARAM;
        if (result == KV_OK)
            result = SlotUnblockPinEx(handle, 0, reinterpret_cast<const char *>(adminCard), adminLen,
                                      reinterpret_cast<const char *>(userCard), userLen);
        // The prepared forms are as secret as the PINs. Every outcome passes through these wipes,
        // so add no return above them.
        KvMemSafeClear(adminCard, sizeof(adminCard));
        KvMemSafeClear(userCard, sizeof(userCard));
        return result;
    });
}

KvResult SlotUiGetRemoteUnblockPin(uint32_t handle, char *pin, uint32_t *pinLen, void *data,
                                   uint32_t *dataLen)
{
    KvResult rc = SlotPreCall(handle, pin, pinLen, data, dataLen);
    if (rc != KV_OK)
        return rc;
    if (!pin || !pinLen || !data || !dataLen)
        return KV_ERR_SLOT_PARAM;
    BlkUiRequestCtxTag ctx;
    memset(&ctx, 0, sizeof(ctx));
    rc = SlotGetUiContext(SlotHandleSlot(handle), SlotHandleApp(handle), kReqRemoteUnblock, &ctx);
    if (rc != KV_OK)
        return rc;
    PinAnswer answer;
    // The dialog gets data directly while the PIN goes through answer. A PIN buffer that is too
    // small therefore fails only after the dialog has run and data has been handed to it.
    rc = SlotAskPerson(
        [&] { return UiDlgRemoteUnblock(&ctx, &answer, static_cast<uint8_t *>(data), dataLen); });
    if (rc != KV_OK)
        return rc;
    return CopyAnswer(answer, pin, pinLen);
}
