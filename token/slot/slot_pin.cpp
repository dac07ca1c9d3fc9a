// PIN verification, change, unblock and PIN information. Every PIN reaches
// the token in the card form DrvPreparePin gives, and the PIN cache follows
// the token: a verified user PIN is stored, a wrong PIN, a change or an
// unblock of the user PIN clears it.
#include "slot_pin.h"

#include "transport/devslot.h"

#include <string.h>

namespace {

// Carries PINs from the caller to the driver and keeps the PIN cache in step with the answer. The
// public calls run SlotPreCall first, then enter SlotWithCtx, so the checks and driver calls below
// it run while the slot is held, and returning from the inner function is what leads to its
// release. Inside the hold, Prepare turns caller PINs into CardForm buffers and may rewrite the
// PIN kind, and later decisions in verify and change use that rewritten kind. The cache is touched
// only after the driver has answered, except when a verify call without a PIN asks to clear it.
constexpr uint32_t kAppDevice = 255;
constexpr uint32_t kEntryOnToken = 5;
constexpr uint32_t kAttrVerifyEntry = 296;
constexpr uint32_t kAttrChangeEntry = 300;
constexpr uint32_t kTokenType2 = 2;

// A card form in a buffer that is wiped when it goes out of scope.
struct CardForm {
    uint8_t bytes[KV_PIN_CARD_MAX];
    // Holds the buffer's room when Prepare calls the driver and the length of the card form
    // afterwards.
    uint32_t len = sizeof(bytes);
    CardForm() { memset(bytes, 0, sizeof(bytes)); }
    ~CardForm() { KvMemSafeClear(bytes, sizeof(bytes)); }
    // Copying is deleted so that no second buffer with PIN bytes comes into being by accident.
    CardForm(const CardForm &) = delete;
    CardForm &operator=(const CardForm &) = delete;
};

// kind is both input and output, so callers pass a copy when they still need the kind they were
// asked for. A driver length above the 64-byte buffer is turned into an error here, because
// callers hand out->len straight back to the driver as the number of bytes to read.
KvResult Prepare(BlkSlotCtxTag *ctx, uint32_t *kind, const char *pin, uint32_t len, CardForm *out)
{
    out->len = sizeof(out->bytes);
    KvResult rc = SLOT_DRV(ctx, DrvPreparePin, kind, pin, len, out->bytes, &out->len);
    if (rc == KV_OK && out->len > sizeof(out->bytes))
        rc = KV_ERR_SLOT_PARAM;
    return rc;
}

// One entry word of the driver's attribute record; a record too short to
// hold it reads as 0.
KvResult AttrWord(uint32_t slot, uint32_t offset, uint32_t *word)
{
    *word = 0;
    void *record = nullptr;
    // The property's value is a pointer, so the size passed in is that of a pointer; afterwards
    // size is read as the length of the record it points to.
    uint32_t size = sizeof(record);
    KvResult rc = DevSlotGetProp(slot, KV_SLOT_PROP_DRV_ATTR, &record, &size);
    if (rc != KV_OK)
        return rc;
    // The whole word must lie inside the record: offset 296 needs a size of at least 300, and
    // offset 300 needs 304. A shorter record leaves the 0 set above, which differs from
    // kEntryOnToken, so callers then insist on a PIN.
    if (record && size >= offset + sizeof(uint32_t))
        memcpy(word, static_cast<const uint8_t *>(record) + offset, sizeof(uint32_t));
    return KV_OK;
}

bool VerifyKindAccepted(uint32_t kind, uint32_t tokenType)
{
    switch (kind) {
    case kPinUser:
    case kPinAdmin:
    case kPinThird:
    case kPinDevAuth:
    case kPinUserFp:
    case kPinAdminFp:
    case kPinUserCard:
    case kPinAdminCard:
        return true;
    case kPinDevice:
        // The device PIN can be verified on type-2 tokens only; the kinds above do not depend on
        // the token type.
        return tokenType == kTokenType2;
    default:
        return false;
    }
}

// Kinds 4 and 5 are not bound to an application: the handle is the slot.
void SplitHandle(uint32_t handle, uint32_t kind, uint32_t *slot, uint32_t *app)
{
    if (kind == kPinDevAuth || kind == kPinDevice) {
        *slot = handle;
        *app = kAppDevice;
    } else {
        *slot = SlotHandleSlot(handle);
        *app = SlotHandleApp(handle);
    }
}

// The driver returns a value along with its answer, and for the user fingerprint that value is
// what gets cached. A wrong answer clears just the fingerprint entry and leaves a cached user PIN
// in place, unlike SlotPinCacheClear, which drops both. The admin fingerprint never touches the
// cache.
KvResult VerifyFingerprint(BlkSlotCtxTag *ctx, uint32_t app, uint32_t kind)
{
    uint8_t value[64] = {};
    uint32_t len = sizeof(value);
    KvResult rc = SLOT_DRV(ctx, DrvFpVerify, app, kind, 1u, value, &len);
    if (kind == kPinUserFp) {
        // The results of the cache calls are dropped on purpose of the flow: the caller gets the
        // token's answer even when storing or clearing fails.
        if (SlotIsWrongPin(rc))
            SLOT_DRV(ctx, DrvCachePinClr, app, uint32_t(kPinUserFp));
        else if (rc == KV_OK && len > 0 && len <= sizeof(value))
            SlotPinCacheStore(ctx, app, kPinUserFp, value, len);
    }
    KvMemSafeClear(value, sizeof(value));
    return rc;
}

// Must run with the slot held. The order matters: the kind is checked before the override hook
// sees it, and fingerprints branch off before the PIN checks because they come without a PIN.
KvResult VerifyLocked(BlkSlotCtxTag *ctx, uint32_t slot, uint32_t app, uint32_t kind, const char *pin,
                      uint32_t len)
{
    uint32_t entry = 0;
    KvResult rc = AttrWord(slot, kAttrVerifyEntry, &entry);
    if (rc != KV_OK)
        return rc;
    if (!VerifyKindAccepted(kind, ctx->u4TokenType))
        return KV_ERR_SLOT_PARAM;
    // An installed override replaces the rest of the verification, so neither the card form nor
    // the cache is handled here and its result is returned as it is.
    auto override = reinterpret_cast<PFN_SlotHookVerifyPinOverride>(g_blkSlotHook.SlotHookVerifyPinOverride);
    if (override)
        return override(slot, app, kind, pin, len);
    if (kind == kPinUserFp || kind == kPinAdminFp)
        return VerifyFingerprint(ctx, app, kind);
    // With kEntryOnToken a missing PIN is legal and goes on to Prepare. Otherwise null with length
    // 0 means clear the cache, while only one of the two missing is an error.
    if (entry != kEntryOnToken) {
        // No PIN at all asks to forget the cached PINs.
        if (!pin && len == 0) {
            SlotPinCacheClear(ctx, app);
            return KV_OK;
        }
        if (!pin || len == 0)
            return KV_ERR_SLOT_PARAM;
    }
    CardForm card;
    uint32_t prepared = kind;
    rc = Prepare(ctx, &prepared, pin, len, &card);
    if (rc != KV_OK)
        return rc;
    // Device authentication has its own driver entry, takes no application and never reaches the
    // cache code below.
    if (prepared == kPinDevAuth)
        return SLOT_DRV(ctx, DrvDevAuth, card.bytes, card.len);
    rc = SLOT_DRV(ctx, DrvVerifyPin, app, prepared, card.bytes, card.len);
    // Tests the kind Prepare gave back, not the caller's, so a card-form request counts as a user
    // PIN if the driver maps it to kPinUser.
    if (prepared == kPinUser) {
        // An answer of 0xE06163C2 counts as wrong with 2 tries left, since SlotIsWrongPin ignores
        // the low nibble. On success the bytes are stored as kPinUserCard because they are already
        // a card form and SlotPinCacheStore prepares its input again. Without a caller PIN nothing
        // is stored.
        if (SlotIsWrongPin(rc))
            SlotPinCacheClear(ctx, app);
        else if (rc == KV_OK && pin && card.len > 0)
            SlotPinCacheStore(ctx, app, kPinUserCard, card.bytes, card.len);
    }
    return rc;
}

} // namespace

KvResult SlotVerifyPin(uint32_t handle, uint32_t kind, const char *pin, uint32_t len)
{
    // Runs before the slot is acquired, so a refusal here returns without waiting for the slot.
    KvResult rc = SlotPreCall(handle, kind, pin, len);
    if (rc != KV_OK)
        return rc;
    uint32_t slot = 0, app = 0;
    SplitHandle(handle, kind, &slot, &app);
    return SlotWithCtx(slot,
                       [&](BlkSlotCtxTag *ctx) { return VerifyLocked(ctx, slot, app, kind, pin, len); });
}

namespace {

// Must run with the slot held. The device-authentication key is replaced in a branch of its own;
// the other kinds need an old and a new PIN, each turned into a card form.
KvResult ChangeLocked(BlkSlotCtxTag *ctx, uint32_t slot, uint32_t app, uint32_t kind, const char *oldPin,
                      uint32_t oldLen, const char *newPin, uint32_t newLen)
{
    uint32_t entry = 0;
    KvResult rc = AttrWord(slot, kAttrChangeEntry, &entry);
    if (rc != KV_OK)
        return rc;
    if (kind == kPinDevAuth) {
        // The key change takes no old value, so passing one is an error. The new key may have 1 to
        // 36 bytes, less than the 64 a card form can hold.
        if (oldPin || oldLen != 0 || !newPin || newLen == 0 || newLen > KV_DEV_AUTH_KEY_MAX)
            return KV_ERR_SLOT_PARAM;
        CardForm card;
        uint32_t prepared = kind;
        rc = Prepare(ctx, &prepared, newPin, newLen, &card);
        if (rc != KV_OK)
            return rc;
        return SLOT_DRV(ctx, DrvChangeDevAuthKey, card.bytes, card.len);
    }
    if (kind != kPinUser && kind != kPinAdmin && kind != kPinDevice && kind != kPinUserCard &&
        kind != kPinAdminCard)
        return KV_ERR_SLOT_PARAM;
    if (entry != kEntryOnToken && (!oldPin || oldLen == 0 || !newPin || newLen == 0))
        return KV_ERR_SLOT_PARAM;
    CardForm oldCard, newCard;
    // Each Prepare call may rewrite its kind, so each gets its own copy; the driver is then told
    // the kind that came from the old PIN.
    uint32_t prepared = kind, preparedNew = kind;
    rc = Prepare(ctx, &prepared, oldPin, oldLen, &oldCard);
    if (rc == KV_OK)
        rc = Prepare(ctx, &preparedNew, newPin, newLen, &newCard);
    if (rc == KV_OK)
        rc = SLOT_DRV(ctx, DrvChangePin, app, prepared, oldCard.bytes, oldCard.len, newCard.bytes,
                      newCard.len);
    // A wrong old PIN clears the cache whichever kind was being changed, whereas success clears it
    // only for the user PIN, whose cached value is now outdated. The new PIN is not cached here; a
    // later successful verification does that.
    if (SlotIsWrongPin(rc) || (rc == KV_OK && prepared == kPinUser))
        SlotPinCacheClear(ctx, app);
    return rc;
}

} // namespace

KvResult SlotChangePin(uint32_t handle, uint32_t kind, const char *oldPin, uint32_t oldLen,
                       const char *newPin, uint32_t newLen)
{
    KvResult rc = SlotPreCall(handle, kind, oldPin, oldLen, newPin, newLen);
    if (rc != KV_OK)
        return rc;
    uint32_t slot = 0, app = 0;
    SplitHandle(handle, kind, &slot, &app);
    return SlotWithCtx(slot, [&](BlkSlotCtxTag *ctx) {
        return ChangeLocked(ctx, slot, app, kind, oldPin, oldLen, newPin, newLen);
    });
}

KvResult SlotUnblockPinEx(uint32_t handle, uint32_t plain, const char *adminPin, uint32_t adminLen,
                          const char *userPin, uint32_t userLen)
{
    KvResult rc = SlotPreCall(handle, plain, adminPin, adminLen, userPin, userLen);
    if (rc != KV_OK)
        return rc;
    return SlotWithCtx(SlotHandleSlot(handle), [&](BlkSlotCtxTag *ctx) -> KvResult {
        if (!adminPin || adminLen == 0 || !userPin || userLen == 0)
            return KV_ERR_SLOT_PARAM;
        uint32_t app = SlotHandleApp(handle);
        // Nonzero plain takes both PINs as typed (kinds 2 and 1); zero takes them as card forms
        // (kinds 18 and 17).
        uint32_t adminKind = plain ? kPinAdmin : kPinAdminCard, userKind = plain ? kPinUser : kPinUserCard;
        CardForm adminCard, userCard;
        KvResult result = Prepare(ctx, &adminKind, adminPin, adminLen, &adminCard);
        if (result == KV_OK)
            result = Prepare(ctx, &userKind, userPin, userLen, &userCard);
        if (result == KV_OK)
            result = SLOT_DRV(ctx, DrvUnblockPin, app, adminCard.bytes, adminCard.len, userCard.bytes,
                              userCard.len);
        // Only success clears the cache, so a refused admin PIN leaves the cached user PIN in
        // place.
        if (result == KV_OK)
            SlotPinCacheClear(ctx, app);
        return result;
    });
}

KvResult SlotUnblockPin(uint32_t handle, const char *adminPin, uint32_t adminLen, const char *userPin,
                        uint32_t userLen)
{
    return SlotUnblockPinEx(handle, 1, adminPin, adminLen, userPin, userLen);
}

namespace {

// The record's mode decides how the new PIN travels: mode 1 sends it as given, mode 0 sends card
// forms of the default and the new PIN. Other modes are refused before the driver is called.
KvResult UnblockRemoteLocked(BlkSlotCtxTag *ctx, uint32_t app, const BlkRemoteUnblockTag *record,
                             uint32_t plain, const char *pin, uint32_t len)
{
    if (!record || !pin || len == 0)
        return KV_ERR_SLOT_PARAM;
    ProductProfile *profile = SlotProfile();
    if (!profile)
        return KV_ERR_SLOT_PROFILE;
    KvResult rc;
    if (record->u4Mode == 1) {
        // The PIN skips Prepare in this mode, so its length is checked against the profile
        // instead: with a maximum of 8, a PIN of 9 bytes is refused. plain has no effect here.
        if (!record->pu1Data1 || record->u4Data1Len == 0 || len > profile->u4UserPinMaxLen)
            return KV_ERR_SLOT_PARAM;
        rc = SLOT_DRV(ctx, DrvUnblockPinRemote, app, record, nullptr, 0u,
                      reinterpret_cast<const uint8_t *>(pin), len);
    } else if (record->u4Mode == 0) {
        if (!record->pu1Data1 || record->u4Data1Len == 0 || !record->pu1Data2 || record->u4Data2Len == 0)
            return KV_ERR_SLOT_PARAM;
        uint32_t defaultLen = profile->u4DefaultUserPinLen;
        // The length comes from the profile, so it is held to the size of the array before Prepare
        // reads that many bytes from it.
        if (defaultLen > sizeof(profile->au1DefaultUserPin))
            return KV_ERR_SLOT_PARAM;
        CardForm defaultCard, newCard;
        // The profile's default PIN is prepared as a typed PIN whatever plain says; plain
        // describes only the caller's new PIN.
        uint32_t defaultKind = kPinUser, newKind = plain ? kPinUser : kPinUserCard;
        rc = Prepare(ctx, &defaultKind, reinterpret_cast<const char *>(profile->au1DefaultUserPin),
                     defaultLen, &defaultCard);
        if (rc == KV_OK)
            rc = Prepare(ctx, &newKind, pin, len, &newCard);
        if (rc == KV_OK)
            rc = SLOT_DRV(ctx, DrvUnblockPinRemote, app, record, defaultCard.bytes, defaultCard.len,
                          newCard.bytes, newCard.len);
    } else {
        return KV_ERR_SLOT_PARAM;
    }
    if (rc == KV_OK)
        SlotPinCacheClear(ctx, app);
    return rc;
}

} // namespace

KvResult SlotUnblockPinRemote(uint32_t handle, const BlkRemoteUnblockTag *record, uint32_t plain,
                              const char *pin, uint32_t len)
{
    KvResult rc = SlotPreCall(handle, record, plain, pin, len);
    if (rc != KV_OK)
        return rc;
    return SlotWithCtx(SlotHandleSlot(handle), [&](BlkSlotCtxTag *ctx) {
        return UnblockRemoteLocked(ctx, SlotHandleApp(handle), record, plain, pin, len);
    });
}

KvResult SlotGetPinInfo(uint32_t handle, uint32_t kind, uint32_t *maxTries, uint32_t *triesLeft,
                        uint32_t *isDefault)
{
    KvResult rc = SlotPreCall(handle, kind, maxTries, triesLeft, isDefault);
    if (rc != KV_OK)
        return rc;
    return SlotWithCtx(SlotHandleSlot(handle), [&](BlkSlotCtxTag *ctx) -> KvResult {
        // Card-form kinds are not accepted here, so callers ask with kinds 1, 2, 5, 6 or 7. The
        // handle is split into slot and application for each of them, the device PIN included.
        if (kind != kPinUser && kind != kPinAdmin && kind != kPinDevice && kind != kPinUserFp &&
            kind != kPinAdminFp)
            return KV_ERR_SLOT_PARAM;
        // Locals take the driver's answer, so a failure leaves the caller's values unchanged and a
        // caller may pass null for what it does not need.
        uint32_t outs[3] = {};
        KvResult result =
            SLOT_DRV(ctx, DrvGetPinInfo, SlotHandleApp(handle), kind, &outs[0], &outs[1], &outs[2]);
        if (result != KV_OK)
            return result;
        if (maxTries)
            *maxTries = outs[0];
        if (triesLeft)
            *triesLeft = outs[1];
        if (isDefault)
            *isDefault = outs[2];
        return KV_OK;
    });
}
