// The PIN cache: storing a verified PIN, clearing it, and verifying the
// token with what is cached so that repeated operations need no dialog.
#include "slot_pin.h"

#include <string.h>

ProductProfile *SlotProfile(void)
{
    auto get = reinterpret_cast<PFN_HookGetProductProfile>(KvHookEntry(&g_blkProductHook, 1));
    ProductProfile *profile = nullptr;
    if (!get || get(&profile) != KV_OK)
        return nullptr;
    return profile;
}

KvResult SlotPinCacheStore(BlkSlotCtxTag *ctx, uint32_t app, uint32_t kind, const uint8_t *pin, uint32_t len)
{
    if (!ctx || (kind != kPinUser && kind != kPinUserFp && kind != kPinUserCard))
        return KV_ERR_SLOT_PARAM;
    ProductProfile *profile = SlotProfile();
    if (!profile)
        return KV_ERR_SLOT_PROFILE;
    uint8_t card[KV_PIN_CARD_MAX];
    uint32_t cardLen = sizeof(card), prepared = kind;
    KvResult rc =
        SLOT_DRV(ctx, DrvPreparePin, &prepared, reinterpret_cast<const char *>(pin), len, card, &cardLen);
    if (rc == KV_OK && (cardLen == 0 || cardLen > sizeof(card)))
        rc = KV_ERR_SLOT_PARAM;
    BlkPinCacheTag record;
    memset(&record, 0, sizeof(record));
    if (rc == KV_OK)
        rc = SlotPinCacheEncrypt(ctx->u4SlotId, SlotPinCacheKeyPlace(profile), card, cardLen, &record);
    if (rc == KV_OK) {
        record.u4Stamp = SlotPinCacheStamp(profile->u4PinCacheStoreMode);
        rc = SLOT_DRV(ctx, DrvCachePinSet, app, prepared, reinterpret_cast<const uint8_t *>(&record));
    }
    if (rc == KV_OK) {
        SlotOwnLoginNote(ctx, app, true);
        SlotNoteNewLogin(ctx, app);
    }
    KvMemSafeClear(card, sizeof(card));
    KvMemSafeClear(&record, sizeof(record));
    return rc;
}

KvResult SlotPinCacheClear(BlkSlotCtxTag *ctx, uint32_t app)
{
    SlotOwnLoginNote(ctx, app, false);
    KvResult rc = SLOT_DRV(ctx, DrvCachePinClr, app, uint32_t(kPinUser));
    if (rc != KV_OK)
        return rc;
    return SLOT_DRV(ctx, DrvCachePinClr, app, uint32_t(kPinUserFp));
}

KvResult SlotCachePinSetEx(uint32_t handle, uint32_t kind, const char *pin, uint32_t len)
{
    KvResult rc = SlotPreCall(handle, kind, pin, len);
    if (rc != KV_OK)
        return rc;
    return SlotWithCtx(SlotHandleSlot(handle), [&](BlkSlotCtxTag *ctx) {
        return SlotPinCacheStore(ctx, SlotHandleApp(handle), kind == kPinUser ? kPinUser : kPinUserCard,
                                 reinterpret_cast<const uint8_t *>(pin), len);
    });
}

KvResult SlotCachePinSet(uint32_t handle, const char *pin, uint32_t len)
{
    return SlotCachePinSetEx(handle, kPinUser, pin, len);
}

KvResult SlotCachePinClr(uint32_t handle)
{
    BlkSlotCtxTag *ctx = nullptr;
    KvResult rc = SlotAcquire(SlotHandleSlot(handle), 1, &ctx, KV_WAIT_INFINITE);
    if (rc != KV_OK)
        return rc;
    rc = SlotPreCall(handle);
    if (rc == KV_OK)
        rc = SlotPinCacheClear(ctx, SlotHandleApp(handle));
    SlotRelease(ctx);
    return rc;
}

namespace {

constexpr uint32_t kDevKindFingerprint = 5;
constexpr uint32_t kFingerMapSize = 32;

// Verifies the token with a deciphered cached value of one kind. A cached
// value the token refuses is wrong for good: the cached user and fingerprint
// PINs go before the answer is returned, so no later background verification
// spends another try with it.
KvResult VerifyWith(BlkSlotCtxTag *ctx, uint32_t app, uint32_t kind, const uint8_t *value, uint32_t len)
{
    KvResult rc = kind == kPinUserFp ? SLOT_DRV(ctx, DrvFpVerifyCached, app, uint32_t(kPinUserFp), value, len)
                                     : SLOT_DRV(ctx, DrvVerifyPin, app, uint32_t(kPinUser), value, len);
    if (SlotIsWrongPin(rc))
        SlotPinCacheClear(ctx, app);
    return rc;
}

// A verification nobody typed is sent only while the card, asked within
// this hold, shows every try of the PIN left. The tries this process kept
// are not the card's: another program may have changed the PIN and spent
// tries since. So a changed PIN costs one try in all, however many programs
// kept the old one, and the next right PIN gives it back.
// KV_ERR_SLOT_NO_CACHED_PIN when a try is spent; the cached entry of a
// locked PIN is dropped.
KvResult AllTriesLeft(BlkSlotCtxTag *ctx, uint32_t app, uint32_t kind)
{
    KvResult rc = SLOT_DRV(ctx, DrvRefreshInfo, kind, KV_DRV_REFRESH_TRIES);
    uint32_t maxTries = 0, left = 0, isDefault = 0;
    if (rc == KV_OK)
        rc = SLOT_DRV(ctx, DrvGetPinInfo, app, kind, &maxTries, &left, &isDefault);
    if (rc != KV_OK)
        return rc;
    if (left == 0) {
        SLOT_DRV(ctx, DrvCachePinClr, app, kind);
        return KV_ERR_SLOT_NO_CACHED_PIN;
    }
    return left < maxTries ? KV_ERR_SLOT_NO_CACHED_PIN : KV_OK;
}

// The customer that keeps its user PIN in the shared place whatever the
// place word: KV_ERR_SLOT_NO_CACHED_PIN when nothing is there, so the
// ordinary attempts follow.
KvResult TrySharedUserPin(BlkSlotCtxTag *ctx, uint32_t app, uint8_t *work, uint32_t room)
{
    BlkPinCacheTag record;
    memset(&record, 0, sizeof(record));
    KvResult rc = SLOT_DRV(ctx, DrvCachePinGet, app, uint32_t(kPinUser), KV_PIN_PLACE_SHARED,
                           reinterpret_cast<uint8_t *>(&record));
    if (rc == KV_OK && record.u4Length == 0)
        rc = KV_ERR_SLOT_NO_CACHED_PIN;
    else if (rc == KV_OK && SlotPinCacheExpired(record.u4Stamp))
        rc = KV_ERR_SLOT_NO_CACHED_PIN;
    if (rc == KV_OK)
        rc = AllTriesLeft(ctx, app, kPinUser);
    uint32_t len = room;
    if (rc == KV_OK)
        rc = SlotPinCacheDecrypt(ctx->u4SlotId, KV_PIN_PLACE_SHARED, &record, work, &len);
    if (rc == KV_OK)
        rc = VerifyWith(ctx, app, kPinUser, work, len);
    KvMemSafeClear(&record, sizeof(record));
    KvMemSafeClear(work, room);
    return rc;
}

} // namespace

KvResult SlotPinCacheVerifyKind(BlkSlotCtxTag *ctx, uint32_t app, uint32_t kind,
                                const ProductProfile *profile, uint8_t *work, uint32_t room)
{
    BlkPinCacheTag record;
    memset(&record, 0, sizeof(record));
    KvResult rc = SLOT_DRV(ctx, DrvCachePinGet, app, kind, profile->u4PinCacheMode,
                           reinterpret_cast<uint8_t *>(&record));
    if (rc == KV_OK && (record.u4Length == 0 || SlotPinCacheExpired(record.u4Stamp)))
        rc = KV_ERR_SLOT_NO_CACHED_PIN;
    if (rc == KV_OK)
        rc = AllTriesLeft(ctx, app, kind);
    uint32_t len = room;
    if (rc == KV_OK &&
        SlotPinCacheDecrypt(ctx->u4SlotId, SlotPinCacheKeyPlace(profile), &record, work, &len) != KV_OK)
        rc = KV_ERR_SLOT_NO_CACHED_PIN;
    if (rc == KV_OK && len == 0)
        rc = KV_ERR_SLOT_NO_CACHED_PIN;
    if (rc == KV_OK)
        rc = VerifyWith(ctx, app, kind, work, len);
    KvMemSafeClear(&record, sizeof(record));
    KvMemSafeClear(work, room);
    return rc;
}

namespace {

KvResult VerifyFromCache(BlkSlotCtxTag *ctx, uint32_t app, uint32_t fingerprint,
                         const ProductProfile *profile, uint8_t *work, uint32_t room)
{
    if (profile->u4ProductCode == kCustomerPlnk) {
        KvResult rc = TrySharedUserPin(ctx, app, work, room);
        if (rc != KV_ERR_SLOT_NO_CACHED_PIN)
            return rc;
    }
    if (profile->u4PinCacheMode == KV_PIN_PLACE_NONE)
        return KV_ERR_SLOT_NO_CACHED_PIN;
    BlkTokenInfoTag info;
    memset(&info, 0, sizeof(info));
    info.u4Size = KV_TOKEN_INFO_SIZE;
    info.u4Version = KV_TOKEN_INFO_VERSION;
    KvResult rc = SLOT_DRV(ctx, DrvGetTokenInfo, &info);
    if (rc != KV_OK)
        return rc;
    uint32_t kinds[2] = {kPinUser, 0}, count = 1;
    if (fingerprint && info.u4DevKind == kDevKindFingerprint) {
        uint8_t map[kFingerMapSize] = {};
        uint32_t mapLen = sizeof(map);
        rc = SLOT_DRV(ctx, DrvFpEnum, app, uint32_t(kPinUserFp), map, &mapLen);
        if (rc != KV_OK)
            return rc;
        if (mapLen) {
            kinds[0] = kPinUserFp;
            kinds[1] = kPinUser;
            count = 2;
        }
    }
    for (uint32_t i = 0; i < count; ++i) {
        rc = SlotPinCacheVerifyKind(ctx, app, kinds[i], profile, work, room);
        if (rc != KV_ERR_SLOT_NO_CACHED_PIN)
            return rc;
    }
    return KV_ERR_SLOT_NO_CACHED_PIN;
}

} // namespace

KvResult SlotCachePinVerifyEx(uint32_t handle, uint32_t fingerprint)
{
    KvResult rc = SlotPreCall(handle, fingerprint);
    if (rc != KV_OK)
        return rc;
    return SlotWithCtx(SlotHandleSlot(handle), [&](BlkSlotCtxTag *ctx) -> KvResult {
        ProductProfile *profile = SlotProfile();
        if (!profile)
            return KV_ERR_SLOT_PROFILE;
        void *work = nullptr;
        KvResult result = KvMemAlloc(&work, nullptr, KV_PIN_CARD_MAX);
        if (result != KV_OK)
            return result;
        result = VerifyFromCache(ctx, SlotHandleApp(handle), fingerprint, profile,
                                 static_cast<uint8_t *>(work), KV_PIN_CARD_MAX);
        KvMemSafeClear(work, KV_PIN_CARD_MAX);
        KvMemFree(&work);
        return result;
    });
}

KvResult SlotCachePinVerify(uint32_t handle) { return SlotCachePinVerifyEx(handle, 0); }
