// Hook-block entries that follow the product profile: the token-format step,
// the confirmation parameters, the key-slot allocation spec and the restart
// of a signature confirmation's count-down.
#include "fat_internal.h"
#include "type1_profile.h"

#include <string.h>
#include <time.h>

// Fetches the product profile through the product hook block and lets its values steer the type-1
// hooks: the format step with the user PIN, the count-down and display word of a confirmation, the
// key-slot mode and the deadline of a signing window. The hooks that read the profile go through
// Type1NeedProfile and return its error before they reach the card or an output. No profile is
// kept here, so each call asks the product entry again and an empty entry fails every time.
KvResult Type1Profile(ProductProfile **profile)
{
    *profile = nullptr;
    PFN_HookGetProductProfile get =
        reinterpret_cast<PFN_HookGetProductProfile>(KvHookEntry(&g_blkProductHook, 1));
    if (!get)
        return KV_ERR_INVALID_DATA;
    return get(profile);
}

KvResult Type1NeedProfile(ProductProfile **profile)
{
    KvResult rc = Type1Profile(profile);
    if (rc == 0 && !*profile)
        rc = KV_ERR_SLOT_PARAM;
    return rc;
}

// The sum is made in 64 bits and only then cut: time 1700000000 with 30 seconds gives
// 1700000030000, stored as 3487948080. The stored value wraps about every 49.7 days, so a larger
// number is not necessarily a later deadline.
uint32_t Type1Deadline(uint32_t countdown)
{
    // The dialog server computes the same 32-bit value.
    uint64_t now = (uint64_t)time(nullptr);
    return (uint32_t)((now + countdown) * 1000u);
}

KvResult Type1HookGetProfileParam(uint32_t slot, BlkInitTokenParamTag *param, uint8_t *reply,
                                  uint32_t *replyLen)
{
    ProductProfile *profile = nullptr;
    KvResult rc = Type1NeedProfile(&profile);
    if (rc != 0)
        return rc;
    uint32_t room = replyLen ? *replyLen : 0;
    // The path that builds its own command returns no reply data, so the length stays 0 there and
    // on errors; the plain command gets the caller's room back first.
    if (replyLen)
        *replyLen = 0;
    const uint8_t *record = reinterpret_cast<const uint8_t *>(param);
    uint32_t pinLen = 0;
    if (record)
        memcpy(&pinLen, record + KV_T1_INIT_USER_PIN_LEN_OFFSET, sizeof(pinLen));
    const uint8_t *pin = record ? record + KV_T1_INIT_USER_PIN_OFFSET : nullptr;
    // The 64-byte limit comes first to bound the memcmp, and a null record leaves pinLen at 0, so
    // a null pin is not compared.
    bool isDefault = pinLen <= 64 && pinLen == profile->u4DefaultUserPinLen &&
                     (pinLen == 0 || memcmp(pin, profile->au1DefaultUserPin, pinLen) == 0);
    // Only a PIN of 1 to 64 bytes that differs from the default, in a product that uses the
    // default PIN, goes on to the change block below.
    if (profile->u4UseDefaultPin == 0 || isDefault || pinLen == 0 || pinLen > 64) {
        if (replyLen)
            *replyLen = room;
        return FatCmdProfileParam(slot, 0x3E5D, reply, replyLen);
    }

    PFN_T1PinForm encode = Type1Hook<PFN_T1PinForm>(5);
    PFN_T1BuildChange change = Type1Hook<PFN_T1BuildChange>(11);
    if (!encode || !change)
        return KV_ERR_INVALID_DATA;
    uint8_t d[64], s[64], inner[64], cmd[5 + 255];
    uint32_t dLen = sizeof(d), sLen = sizeof(s), innerLen = sizeof(inner);
    rc = encode(slot, profile->au1DefaultUserPin, profile->u4DefaultUserPinLen, d, &dLen);
    if (rc == 0)
        rc = encode(slot, pin, pinLen, s, &sLen);
    if (rc == 0 && dLen != sLen)
        rc = KV_ERR_SLOT_PARAM;
    if (rc == 0)
        rc = change(slot, 1, d, dLen, s, sLen, inner, &innerLen);
    if (rc == 0 && innerLen > 255 - 6)
        rc = KV_ERR_T1_PARAM;
    if (rc == 0) {
        // Two bytes of 3E 5D and two of inner length precede the data, and the 88 tag with its
        // length adds two more: 32 inner bytes give l = 36 and a command length of 38. The limit
        // of 249 keeps that length at 255 or less.
        uint32_t l = innerLen + 4;
        uint32_t at = FatPutHead(cmd, 0x80, 0x33, 0x00, 0x00);
        cmd[at++] = (uint8_t)(l + 2);
        cmd[at++] = 0x88;
        cmd[at++] = (uint8_t)l;
        cmd[at++] = 0x3E;
        cmd[at++] = 0x5D;
        at = FatPutU16(cmd, at, innerLen);
        memcpy(cmd + at, inner, innerLen);
        at += innerLen;
        rc = FatSendSecure(slot, cmd, at, nullptr, nullptr);
    }
    KvMemSafeClear(d, sizeof(d));
    KvMemSafeClear(s, sizeof(s));
    KvMemSafeClear(inner, sizeof(inner));
    KvMemSafeClear(cmd, sizeof(cmd));
    return rc;
}

KvResult Type1HookGetKeyParam(uint32_t slot, uint32_t selector, uint32_t *countdown, uint32_t *displayWord)
{
    ProductProfile *profile = nullptr;
    KvResult rc = Type1NeedProfile(&profile);
    if (rc != 0)
        return rc;
    int pair;
    switch (selector) {
    case 1:
        pair = 0;
        break;
    case 2:
        pair = 1;
        break;
    case 3:
    case 9:
        pair = 2;
        break;
    case 4:
    case 8:
    case 10:
    case 14:
        pair = 3;
        break;
    case 5:
        pair = 4;
        break;
    case 11:
        pair = 5;
        break;
    case 12:
        pair = 6;
        break;
    // An unlisted selector is no error: it succeeds with 0 seconds and display word 0.
    default:
        pair = -1;
        break;
    }
    uint32_t seconds = 0, word = 0;
    if (pair >= 0) {
        seconds = profile->blkConfirm[pair].u4Value;
        word = profile->blkConfirm[pair].u4Enable;
    }
    // For selector 1 the card's own time-out replaces the profile's seconds; when the read fails,
    // the profile's value stands and the failure is not reported.
    uint16_t cardTimeout = 0;
    if (selector == 1 && FatCmdReadKeyParam(slot, &cardTimeout) == 0)
        seconds = cardTimeout;
    if (countdown)
        *countdown = seconds;
    if (displayWord)
        *displayWord = word;
    return 0;
}

KvResult Type1HookGetMode(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t *spec)
{
    ProductProfile *profile = nullptr;
    KvResult rc = Type1NeedProfile(&profile);
    if (rc != 0)
        return rc;
    // In other modes the caller's value is left as it was, so it must be set before the call.
    if (profile->u4Type1Mode == 1 && spec)
        *spec = 2;
    return 0;
}

KvResult Type1HookPrepareConfirm(uint32_t, tagBlkUiParam *record)
{
    if (!record)
        return KV_ERR_SLOT_PARAM;
    tagBlkUiParam *copy = nullptr;
    // Without memory the restart is skipped and 0 returned, so the confirmation itself goes on.
    if (KvMemAlloc(reinterpret_cast<void **>(&copy), record, sizeof(*record)) != 0 || !copy)
        return 0;
    if (copy->type == 0x10004u && copy->payload.confirm.confirmKind == 1) {
        // The new deadline goes into the copy and to the dialog; the caller's record keeps its old
        // one.
        copy->payload.confirm.deadline = Type1Deadline(copy->payload.confirm.countdownSeconds);
        UiDlgUpdate(copy);
    }
    KvMemSafeClear(copy, sizeof(*copy));
    KvMemFree(reinterpret_cast<void **>(&copy));
    return 0;
}
