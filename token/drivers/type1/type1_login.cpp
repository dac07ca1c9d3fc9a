// Device queries and the host side of the login state: the card form of a
// PIN, the cached PIN record in the process's context or the shared cache,
// the cached user-PIN information, dropping the login and device
// authentication with the device key.
#include "fat_volume_internal.h"
#include "type1_profile.h"
#include "type1_store.h"

#include <string.h>

namespace {

// Size of a PIN record, copied and wiped as a whole: both au1PinCache arrays and the record
// buffers callers pass must hold at least 72 bytes.
constexpr uint32_t kPinRecordSize = 72;
constexpr uint32_t kMaxPinLen = 64;
constexpr uint32_t kDevKeyRef = 4;

#pragma pack(push, 1)
// Packed because callers receive these bytes as they lie: u4CapFlag starts at offset 5. With
// natural alignment the record would grow from 32 to 36 bytes and the assertion below would stop
// the build.
struct BlkT1DevCapsTag {
    uint32_t u4Zero;
    uint8_t u1ConfirmByte;
    uint32_t u4CapFlag;
    uint8_t u1DevByte;
    uint16_t u2Attr0201;
    uint16_t u2Vid;
    uint16_t u2Pid;
    uint32_t u4HashId;
    uint32_t u4Sm3Id;
    uint32_t u4KeyParam;
    uint32_t u4DevWord6;
};
#pragma pack(pop)
static_assert(sizeof(BlkT1DevCapsTag) == 32, "device capability record size");

// The card numbers types 2 and 3 the other way round: 2 gives selector 3, 3 gives selector 2, and
// every other type falls to selector 1.
uint32_t PinSelector(uint32_t pinType) { return pinType == 2 ? 3 : pinType == 3 ? 2 : 1; }

// The record of a place: 1 the context, 2 the shared cache; NULL otherwise.
uint8_t *PinPlace(BlkZuzEvaroCtxTag *ctx, uint32_t place)
{
    if (place == 1)
        return ctx->au1PinCache;
    if (place == 2)
        return ZuzEvaroCache(ctx)->au1PinCache;
    return nullptr;
}

// The place the product profile selects for PIN records. Without a profile it is 0, for which
// PinPlace gives null, so nothing is cached.
KvResult ProfilePlace(uint32_t *place)
{
    ProductProfile *profile = nullptr;
    KvResult rc = Type1Profile(&profile);
    if (rc != 0)
        return rc;
    *place = profile ? profile->u4PinCacheMode : 0;
    return 0;
}

// Builds a command with a hook of the block and sends it with hook entry 1.
KvResult BuildAndSend(uint32_t slot, uint32_t entry, const uint8_t *data, uint32_t len)
{
    PFN_T1BuildAuth build = Type1Hook<PFN_T1BuildAuth>(entry);
    PFN_T1Transmit transmit = Type1Hook<PFN_T1Transmit>(1);
    if (!build || !transmit)
        return KV_ERR_INVALID_DATA;
    uint8_t cmd[512];
    // Goes in as the buffer's capacity and comes back as the length of the command to send.
    uint32_t cmdLen = sizeof(cmd);
    KvResult rc = build(slot, kDevKeyRef, data, len, cmd, &cmdLen);
    if (rc == 0) {
        uint32_t replyLen = 0;
        uint8_t reply[256];
        replyLen = sizeof(reply);
        rc = transmit(slot, cmd, cmdLen, reply, &replyLen);
    }
    // The command was built from the caller's key data, so it is wiped on failure as well.
    KvMemSafeClear(cmd, sizeof(cmd));
    return rc;
}

} // namespace

KvResult Type1DrvGetVidPid(uint32_t slot, uint16_t *vid, uint16_t *pid)
{
    return FatCmdGetUsbIds(slot, vid, pid);
}

// Fills a local record first, so caps stays untouched on every error. No length is passed: the
// caller must provide 32 bytes.
KvResult Type1DrvGetDevCaps(uint32_t slot, void *caps)
{
    if (!caps)
        return KV_ERR_SLOT_PARAM;
    BlkZuzEvaroCtxTag *ctx = nullptr;
    uint16_t vid = 0, pid = 0;
    void *record = nullptr;
    KvResult rc = Type1GetCtx(slot, &ctx);
    if (rc != 0 || (rc = FatCmdGetUsbIds(slot, &vid, &pid)) != 0 || (rc = SlotGetDrvAttr(slot, &record)) != 0)
        return rc;
    if (!record)
        return KV_ERR_INVALID_DATA;
    const BlkT1DrvAttrTag *attr = static_cast<const BlkT1DrvAttrTag *>(record);
    BlkT1DevCapsTag out = {};
    out.u1ConfirmByte = (uint8_t)attr->u4ConfirmWord;
    out.u4CapFlag = ctx->u4CapFlag;
    out.u1DevByte = (uint8_t)ctx->u4DevByte;
    out.u2Attr0201 = ctx->u2Attr0201;
    out.u2Vid = vid;
    out.u2Pid = pid;
    // The first zero word among entries 1 to 4 decides: if entry 1 is nonzero and entry 2 is zero,
    // the id is 0x80000003. If none is zero the id stays 0.
    for (uint32_t i = 1; i <= 4 && !out.u4HashId; ++i)
        if (attr->au4Group1[i] == 0)
            out.u4HashId = 0x80000001u + i;
    out.u4Sm3Id = 0x80000006u;
    // The whole word is compared although only its low byte is reported: 0x101 reports 1 and still
    // asks the hook. For a word of exactly 1, u4KeyParam stays 0.
    if (attr->u4ConfirmWord != 1) {
        PFN_T1ConfirmParam keyParam = Type1Hook<PFN_T1ConfirmParam>(17);
        if (!keyParam)
            return KV_ERR_INVALID_DATA;
        uint32_t first = 0, second = 0;
        if ((rc = keyParam(slot, 1, &first, &second)) != 0)
            return rc;
        out.u4KeyParam = first;
    }
    out.u4DevWord6 = ctx->au4DevWords[6];
    memcpy(caps, &out, sizeof(out));
    return 0;
}

// Needs the context but no mounted volume, unlike the PIN calls below.
KvResult Type1DrvGenRandom(uint32_t slot, uint8_t *out, uint32_t len)
{
    BlkZuzEvaroCtxTag *ctx = nullptr;
    KvResult rc = Type1GetCtx(slot, &ctx);
    if (rc != 0)
        return rc;
    PFN_T1GetChallenge challenge = Type1Hook<PFN_T1GetChallenge>(3);
    return challenge ? challenge(slot, 1, out, len) : KV_ERR_INVALID_DATA;
}

// Types 1 and 2 are formed by hook 5 and type 3 by hook 6. For any other type the PIN is handed
// back as given. pinType is also an output, since 17 and 18 are rewritten.
KvResult Type1DrvPreparePin(uint32_t slot, uint32_t *pinType, const char *pin, uint32_t len, uint8_t *out,
                            uint32_t *outLen)
{
    BlkZuzEvaroCtxTag *ctx = nullptr;
    KvResult rc = Type1GetMountedCtx(slot, &ctx);
    if (rc != 0)
        return rc;
    if (!pinType || (!pin && len) || !outLen || len > kMaxPinLen)
        return KV_ERR_SLOT_PARAM;
    const uint8_t *plain = reinterpret_cast<const uint8_t *>(pin);
    uint32_t entry = *pinType == 1 || *pinType == 2 ? 5 : *pinType == 3 ? 6 : 0;
    if (entry == 0) {
        if (*pinType == 17)
            *pinType = 1;
        else if (*pinType == 18)
            *pinType = 2;
        return KvGetReturnData(plain, len, out, outLen);
    }
    PFN_T1PinForm form = Type1Hook<PFN_T1PinForm>(entry);
    if (!form)
        return KV_ERR_INVALID_DATA;
    uint8_t card[2 * kMaxPinLen];
    uint32_t cardLen = sizeof(card);
    rc = form(slot, plain, len, card, &cardLen);
    // The length the hook reports is checked before it is used, as a larger one would read past
    // the card buffer.
    if (rc == 0)
        rc = cardLen <= sizeof(card) ? KvGetReturnData(card, cardLen, out, outLen) : KV_ERR_T1_REPLY;
    KvMemSafeClear(card, sizeof(card));
    return rc;
}

// Stores a record where the profile says. Other PIN types, and a profile that names no place,
// store nothing and still return 0.
KvResult Type1DrvCachePinSet(uint32_t slot, uint32_t app, uint32_t pinType, const uint8_t *record)
{
    KvResult rc = Type1CheckAppId(app, KV_ERR_T1_BAD_APP);
    if (rc != 0 || pinType != 1)
        return rc;
    if (!record)
        return KV_ERR_SLOT_PARAM;
    BlkZuzEvaroCtxTag *ctx = nullptr;
    uint32_t place = 0;
    if ((rc = Type1GetMountedCtx(slot, &ctx)) != 0 || (rc = ProfilePlace(&place)) != 0)
        return rc;
    uint8_t *to = PinPlace(ctx, place);
    if (to)
        memmove(to, record, kPinRecordSize);
    return 0;
}

// Here the caller picks the place through kind, not the profile. For PIN types other than 1 it
// returns 0 and leaves record unwritten.
KvResult Type1DrvCachePinGet(uint32_t slot, uint32_t app, uint32_t pinType, uint32_t kind, uint8_t *record)
{
    KvResult rc = Type1CheckAppId(app, KV_ERR_T1_BAD_APP);
    if (rc != 0 || pinType != 1)
        return rc;
    // Must come before the copy: PinPlace gives null for anything but 1 and 2.
    if (kind != 1 && kind != 2)
        return KV_ERR_T1_NO_CACHED_PIN;
    if (!record)
        return KV_ERR_SLOT_PARAM;
    BlkZuzEvaroCtxTag *ctx = nullptr;
    if ((rc = Type1GetMountedCtx(slot, &ctx)) != 0)
        return rc;
    memmove(record, PinPlace(ctx, kind), kPinRecordSize);
    return 0;
}

// Clearing is storing 72 zero bytes, so it reaches just the place the profile selects.
KvResult Type1DrvCachePinClr(uint32_t slot, uint32_t app, uint32_t pinType)
{
    static const uint8_t zero[kPinRecordSize] = {0};
    return Type1DrvCachePinSet(slot, app, pinType, zero);
}

// For kind 1, KV_DRV_REFRESH_TRIES drops the cached PIN information, 0 wipes the record in the
// profile's place and 1 wipes the one in the context.
KvResult Type1DrvRefreshInfo(uint32_t slot, uint32_t kind, uint32_t value)
{
    if (kind != 1)
        return 0;
    BlkZuzEvaroCtxTag *ctx = nullptr;
    KvResult rc = Type1GetMountedCtx(slot, &ctx);
    if (rc != 0)
        return rc;
    if (value == KV_DRV_REFRESH_TRIES) {
        Type1CacheMarkValid(ctx, KV_T1_VALID_PIN_INFO, false);
        return 0;
    }
    uint32_t place = value;
    if (value == 0 && (rc = ProfilePlace(&place)) != 0)
        return rc;
    // Tests value, not place: with value 0 and a profile mode of 2, the shared record is still
    // wiped.
    if (value > 1)
        return 0;
    uint8_t *record = PinPlace(ctx, place);
    if (record)
        KvMemSafeClear(record, kPinRecordSize);
    return 0;
}

// Only selector 1 is cached; the others ask the card on each call. The output pointers may each be
// null.
KvResult Type1DrvGetPinInfo(uint32_t slot, uint32_t app, uint32_t pinType, uint32_t *maxTries,
                            uint32_t *triesLeft, uint32_t *defaultFlag)
{
    KvResult rc = Type1CheckAppId(app, KV_ERR_T1_BAD_APP);
    BlkZuzEvaroCtxTag *ctx = nullptr;
    if (rc != 0 || (rc = Type1GetMountedCtx(slot, &ctx)) != 0)
        return rc;
    const uint32_t selector = PinSelector(pinType);
    BlkZuzEvaroCacheTag *cache = ZuzEvaroCache(ctx);
    uint32_t info[3] = {0, 0, 0}; // maximum, remaining, state
    if (selector == 1 && Type1CacheValid(ctx, KV_T1_VALID_PIN_INFO)) {
        memcpy(info, cache->au4PinInfo, sizeof(info));
    } else {
        // The command returns the remaining tries before the maximum, while info keeps the maximum
        // first.
        if ((rc = FatCmdGetPinStatus(slot, selector, &info[1], &info[0], &info[2])) != 0)
            return rc;
        if (selector == 1) {
            memcpy(cache->au4PinInfo, info, sizeof(info));
            Type1CacheMarkValid(ctx, KV_T1_VALID_PIN_INFO, true);
        }
    }
    if (maxTries)
        *maxTries = info[0];
    if (triesLeft)
        *triesLeft = info[1];
    // Inverts bit 0 of the state: a state of 1 gives 0, a state of 2 gives 1.
    if (defaultFlag)
        *defaultFlag = (info[2] & 1) ? 0 : 1;
    return 0;
}

KvResult Type1DrvResetLoginState(uint32_t slot, uint32_t app, uint32_t pinType)
{
    if (pinType != 1)
        return 0;
    KvResult rc = Type1CheckAppId(app, KV_ERR_T1_BAD_APP);
    BlkZuzEvaroCtxTag *ctx = nullptr;
    if (rc != 0 || (rc = Type1GetMountedCtx(slot, &ctx)) != 0)
        return rc;
    // Only the host forgets the PIN: the card stays verified until it loses
    // power, its command set has no logout.
    Type1CacheMarkValid(ctx, KV_T1_VALID_PIN_INFO, false);
    // Both places are wiped whatever the profile says, unlike Type1DrvCachePinClr.
    KvMemSafeClear(ZuzEvaroCache(ctx)->au1PinCache, kPinRecordSize);
    KvMemSafeClear(ctx->au1PinCache, kPinRecordSize);
    return 0;
}

KvResult Type1DrvClearSecureState(uint32_t slot, uint32_t app)
{
    KvResult rc = Type1CheckAppId(app, KV_ERR_T1_BAD_APP);
    BlkZuzEvaroCtxTag *ctx = nullptr;
    if (rc != 0 || (rc = Type1GetMountedCtx(slot, &ctx)) != 0)
        return rc;
    // The cached PIN information stays valid here.
    return Type1DrvCachePinClr(slot, app, 1);
}

KvResult Type1DrvDevAuth(uint32_t slot, const uint8_t *key, uint32_t len)
{
    BlkZuzEvaroCtxTag *ctx = nullptr;
    KvResult rc = Type1GetMountedCtx(slot, &ctx);
    return rc != 0 ? rc : BuildAndSend(slot, 10, key, len);
}

KvResult Type1DrvChangeDevAuthKey(uint32_t slot, const uint8_t *key, uint32_t len)
{
    BlkZuzEvaroCtxTag *ctx = nullptr;
    KvResult rc = Type1GetMountedCtx(slot, &ctx);
    return rc != 0 ? rc : BuildAndSend(slot, 12, key, len);
}

KvResult Type1PinStateBookkeeping(BlkZuzEvaroCtxTag *ctx)
{
    // The record as the card's tables of this hold place it.
    KvResult rc = FatVolFreshArea(ctx, 1);
    if (rc == 0)
        rc = FatVolFind(ctx, 0xF001, nullptr, 1, nullptr);
    uint32_t flags = 0;
    // The flags as the card holds them (another program may have written the
    // record in place), written only when the bit "the user PIN has to be
    // changed" is to go.
    const uint32_t mustChange = 1u << 19;
    if (rc == 0 && (rc = FatVolReadCard(ctx, 44, 4, reinterpret_cast<uint8_t *>(&flags))) == 0 &&
        (flags & mustChange)) {
        // Clears bit 19 and keeps the rest: 0x00080001 becomes 0x00000001.
        flags &= ~mustChange;
        rc = FatVolWrite(ctx, 44, 4, reinterpret_cast<const uint8_t *>(&flags));
    }
    // Runs even when a step above failed, so the next readers ask the card instead of trusting
    // cached values. The result of the card steps is still returned.
    Type1CacheMarkValid(ctx, KV_T1_VALID_TOKEN_RECORD | KV_T1_VALID_PIN_INFO, false);
    Type1PublishChange(ctx, 0x10);
    BlkZuzEvaroCacheTag *c = ZuzEvaroCache(ctx);
    // Type1DrvGetEvent reports a grown counter as flag 0x20, and Type1DrvRefreshCache answers that
    // flag by wiping the PIN record in its process's context.
    c->u4Count20 = c->u4Count20 + 1;
    return rc;
}
