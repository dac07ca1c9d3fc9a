// PINs in the Slot layer: the PIN kinds, the cached-PIN record and its cipher,
// the wrong-PIN message record, the sign parameters the hook block fills and
// the Slot hook entries of the PIN and dialog flows.
#pragma once

#include "kvslot.h"
#include "kvslotdialog.h"

#include <stdint.h>
#include <string.h>

#define KV_ERR_SLOT_PROFILE 0xE0600003u
#define KV_ERR_SLOT_CANCELLED 0xE0603007u
#define KV_ERR_SLOT_NO_CACHED_PIN 0xE060300Du
#define KV_SLOT_MSG_WRONG_PIN 0xE0603010u
#define KV_ERR_SLOT_NO_TOKEN 0xE0601001u
#define KV_ERR_SLOT_NO_MATCH 0xE0FFFFFFu
#define KV_SLOT_PIN_LOCKED 0xE06163C0u

// A token answer that reports a wrong PIN; the low nibble is the tries left.
inline bool SlotIsWrongPin(KvResult rc) { return (rc & 0xFFFFFFF0u) == KV_SLOT_PIN_LOCKED; }

enum SlotPinType : uint32_t {
    kPinUser = 1,
    kPinAdmin = 2,
    kPinThird = 3,
    kPinDevAuth = 4,
    kPinDevice = 5,
    kPinUserFp = 6,
    kPinAdminFp = 7,
    kPinUserCard = 17,
    kPinAdminCard = 18,
};

// Card forms (what DrvPreparePin gives) are at most this long.
#define KV_PIN_CARD_MAX 64u
// Longest new device-authentication key.
#define KV_DEV_AUTH_KEY_MAX 36u

// Places of cached PINs: not used, inside this process, the token's shared
// cache that other processes of the user read.
#define KV_PIN_PLACE_NONE 0u
#define KV_PIN_PLACE_PROCESS 1u
#define KV_PIN_PLACE_SHARED 2u

// A cached PIN as the driver keeps it; the driver never looks inside.
struct BlkPinCacheTag {
    uint32_t u4Length;     // cipher-text length, 0 = nothing cached
    uint8_t au1Cipher[64]; // the enciphered, padded card form
    uint32_t u4Stamp;      // seconds of the monotonic clock after which the entry is void, 0 = never
};
static_assert(sizeof(BlkPinCacheTag) == 72, "cached PIN record size");

// The cache cipher. The key (16 bytes used of the 64-byte buffer) is derived
// from the place's constant and the slot id: a constant drawn from the
// random pool once per process for place 1, the build's shared constant for
// place 2. A card form of up to 63 bytes fits the record.
KvResult SlotPinCacheKey(uint32_t slotId, uint32_t place, uint8_t key[64]);
KvResult SlotPinCacheEncrypt(uint32_t slotId, uint32_t place, const uint8_t *plain, uint32_t len,
                             BlkPinCacheTag *record);
// *len is the room of plain (at least the cipher length) on entry. A record
// that is not well formed gives KV_ERR_SLOT_NO_CACHED_PIN.
KvResult SlotPinCacheDecrypt(uint32_t slotId, uint32_t place, const BlkPinCacheTag *record, uint8_t *plain,
                             uint32_t *len);
uint32_t SlotPinCacheStamp(uint32_t lifetime);
uint32_t SlotPinCacheExpired(uint32_t stamp);
// The place whose key enciphers what this product stores.
uint32_t SlotPinCacheKeyPlace(const ProductProfile *profile);
// Prepares the PIN of cache kind 1, 6 or 17 and stores it enciphered.
KvResult SlotPinCacheStore(BlkSlotCtxTag *ctx, uint32_t app, uint32_t kind, const uint8_t *pin, uint32_t len);
// Clears the cached user and fingerprint PINs; the first failure is returned.
KvResult SlotPinCacheClear(BlkSlotCtxTag *ctx, uint32_t app);
// Verifies the token with the PIN of one cache kind (1 or 6) cached in the
// profile's place, only while the card shows every try of it left (read
// from the card); KV_ERR_SLOT_NO_CACHED_PIN when there is nothing to verify
// with or a try is spent. A PIN the token refuses is cleared; one whose PIN
// is locked is dropped.
KvResult SlotPinCacheVerifyKind(BlkSlotCtxTag *ctx, uint32_t app, uint32_t kind,
                                const ProductProfile *profile, uint8_t *work, uint32_t room);

// The applications whose user PIN this process verified or set, per token:
// noted when a PIN is cached, dropped when it is cleared. Only these are
// verified again when the card lost their login (SlotKeepOwnLogin).
void SlotOwnLoginNote(const BlkSlotCtxTag *ctx, uint32_t app, bool on);
// The login keeper of the transport (DevSlotSetLoginKeeper): on the thread
// that holds the slot, verifies the card again for every application of
// this process's own logins on the token from the PINs it cached. KV_OK when
// one was verified.
KvResult SlotKeepOwnLogin(uint32_t slotId);

// SlotSetParamEx ids 3 and 8.
KvResult SlotParamClearPins(uint32_t handle);
KvResult SlotParamFingerprint(uint32_t handle, uint32_t arg);

// Sign parameters the sign-defaults hook fills for a hash object.
#define KV_SM2_USER_ID_SIZE 64u
#define KV_SIGN_DISPLAY_SIZE 2048u
struct SlotSignParam {
    uint32_t u4HashAlg;
    const uint8_t *pu1Message;
    uint32_t u4MessageLen;
    uint32_t u4DataType; // 1: plain data
    uint32_t u4CharSet;  // 0xFFFFFFFF: none
    uint32_t u4HashedLen;
    uint32_t u4UseZ;
    uint8_t au1UserId[KV_SM2_USER_ID_SIZE];
    uint32_t u4UserIdLen;
    char szDisplayText[KV_SIGN_DISPLAY_SIZE];
};

// ---- Slot hook entries ----------------------------------------------------------
KvResult SlotHookRefreshCnt(uint32_t app, const char *name);
KvResult SlotHookSignParamDefaults(uint32_t slot, uint32_t hashAlg, const uint8_t *message, uint32_t len,
                                   SlotSignParam *out);
KvResult SlotHookGetPinPolicy(uint32_t slot, uint32_t operation, uint32_t *requirement, uint32_t *feature,
                              uint32_t *third);
KvResult SlotHookGetCachePlace(uint32_t ignored, uint32_t kind, uint32_t *place);
KvResult SlotHookUiVerifyPin(uint32_t handle, uint32_t kind, uint32_t mode);
KvResult SlotHookUiChangePin(uint32_t handle, uint32_t kind);
KvResult SlotHookKeyBytes(uint32_t slot, uint32_t alg, uint32_t bits, uint32_t dataType, uint32_t *out);

typedef KvResult (*PFN_SlotHookRefreshCnt)(uint32_t, const char *);
typedef KvResult (*PFN_SlotHookSignParamDefaults)(uint32_t, uint32_t, const uint8_t *, uint32_t,
                                                  SlotSignParam *);
typedef KvResult (*PFN_SlotHookGetPinPolicy)(uint32_t, uint32_t, uint32_t *, uint32_t *, uint32_t *);
typedef KvResult (*PFN_SlotHookGetCachePlace)(uint32_t, uint32_t, uint32_t *);
typedef KvResult (*PFN_SlotHookUiVerifyPin)(uint32_t, uint32_t, uint32_t);
typedef KvResult (*PFN_SlotHookUiChangePin)(uint32_t, uint32_t);
typedef KvResult (*PFN_SlotHookKeyBytes)(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t *);
typedef KvResult (*PFN_SlotHookVerifyPinOverride)(uint32_t, uint32_t, uint32_t, const char *, uint32_t);

// The product profile through the product hook block; NULL when missing.
ProductProfile *SlotProfile(void);
// Runs fn(ctx) between acquire and release of the slot.
template <typename Fn> KvResult SlotWithCtx(uint32_t slot, Fn fn)
{
    BlkSlotCtxTag *ctx = nullptr;
    KvResult rc = SlotAcquireWait(slot, &ctx);
    if (rc != KV_OK)
        return rc;
    rc = fn(ctx);
    SlotRelease(ctx);
    return rc;
}

// The token a dialog is shown for: the number of the slot's token when the
// dialog opens. Unless the program holds the slot as a lock of its own, the
// slot is not held while the user answers, so the token may leave and
// another take its slot meanwhile; the answer is applied to the token it was
// asked for only.
struct SlotDialogToken {
    uint8_t au1Id[sizeof(BlkSlotCtxTag::au1InstanceId)];
};
inline KvResult SlotDialogTokenOf(uint32_t slot, SlotDialogToken *token)
{
    // Read without polling the driver: no card command is added to the flow.
    BlkSlotCtxTag *ctx = nullptr;
    KvResult rc = SlotAcquire(slot, 0, &ctx, KV_WAIT_INFINITE);
    if (rc != KV_OK)
        return rc;
    memcpy(token->au1Id, ctx->au1InstanceId, sizeof(token->au1Id));
    SlotRelease(ctx);
    return KV_OK;
}
// SlotWithCtx for the card step after a dialog, waiting for another program
// only within the bound after the person's answer (SlotAcquire):
// KV_ERR_SLOT_NO_TOKEN, and fn not run, when the slot holds another token
// than the dialog's.
template <typename Fn> KvResult SlotWithDialogToken(uint32_t slot, const SlotDialogToken &token, Fn fn)
{
    return SlotWithCtx(slot, [&](BlkSlotCtxTag *ctx) -> KvResult {
        if (memcmp(ctx->au1InstanceId, token.au1Id, sizeof(token.au1Id)) != 0)
            return KV_ERR_SLOT_NO_TOKEN;
        return fn(ctx);
    });
}
// Runs a dialog that waits for a person while the slots the calling thread
// holds stand aside (SlotPersonWait): the dialog's answer, or why a slot
// could not be taken back, in which case nothing the person typed is used.
// A cancellation is answered as such.
template <typename Dialog> KvResult SlotAskPerson(Dialog dialog)
{
    SlotPersonWait wait;
    const KvResult rc = dialog();
    const KvResult back = wait.Back();
    return back == KV_OK || rc == KV_ERR_SLOT_CANCELLED || rc == UI_PROMPT_CANCEL ? rc : back;
}
