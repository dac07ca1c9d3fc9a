// Token information, parameters, identifiers and the display settings of
// tokens with a screen.
#include "kvslot.h"
#include "slot_keys.h"
#include "slot_pin.h"
#include "transport/devslot.h"

#include <stdlib.h>
#include <string.h>

namespace {

constexpr uint32_t kDevCapsSize = 512;
constexpr uint32_t kMediaIdSize = 64;
// Counts ids, not bytes: the local list takes 256 * 4 = 1024 bytes.
constexpr uint32_t kIdListSize = 256;
constexpr uint32_t kAnswerSize = 256;
constexpr uint32_t kMaxMediaIdLen = 32;
constexpr uint32_t kAttrRecordMin = 269; // through the byte at 268
constexpr uint32_t kTokenType2 = 2;

// Runs fn(ctx) between acquire and release of the slot.
template <typename Fn>
KvResult WithSlotTakenBy(KvResult (*acquire)(uint32_t, BlkSlotCtxTag **), uint32_t slot, Fn fn)
{
    // A failed acquire returns without a release. Once the slot is held, any return inside fn only
    // leaves fn, so SlotRelease still runs before the result goes back.
    BlkSlotCtxTag *ctx = nullptr;
    KvResult rc = acquire(slot, &ctx);
    if (rc != KV_OK)
        return rc;
    rc = fn(ctx);
    SlotRelease(ctx);
    return rc;
}

// The usual choice in this part: the acquire waits for the slot, unlike WithListedSlot below.
template <typename Fn> KvResult WithSlot(uint32_t slot, Fn fn)
{
    return WithSlotTakenBy(SlotAcquireWait, slot, fn);
}

// For a call that reads only what a listing shows of the slot: a token
// another program keeps from this one yet is not waited for.
template <typename Fn> KvResult WithListedSlot(uint32_t slot, Fn fn)
{
    return WithSlotTakenBy(SlotAcquireListed, slot, fn);
}

// Lists of u32 ids answered into a bounded local list, then copied out.
template <typename Op> KvResult CopyOutIdList(uint32_t slot, uint32_t *ids, uint32_t *count, Op op)
{
    return WithSlot(slot, [&](BlkSlotCtxTag *ctx) -> KvResult {
        // Tested with the slot held, so a bad slot is reported before a missing pointer. Many
        // functions below keep the same order.
        if (!count)
            return KV_ERR_SLOT_PARAM;
        uint32_t local[kIdListSize] = {}, n = kIdListSize;
        KvResult rc = op(ctx, local, &n);
        if (rc != KV_OK)
            return rc;
        // The driver's count is not taken beyond the local list: an answer of 300 is cut to 256
        // before the copy.
        if (n > kIdListSize)
            n = kIdListSize;
        // n counts elements, so the element size is passed for the copy to work out the bytes.
        return KvGetReturnCount(local, n, ids, count, sizeof(uint32_t));
    });
}

} // namespace

KvResult SlotGetTokenInfo(uint32_t slot, BlkTokenInfoTag *info)
{
    return WithListedSlot(slot, [&](BlkSlotCtxTag *ctx) -> KvResult {
        if (!info)
            return KV_ERR_SLOT_PARAM;
        // A caller with the full record is served directly, and the driver fills its memory
        // without a local copy.
        if (info->u4Size == KV_TOKEN_INFO_SIZE)
            return SLOT_DRV(ctx, DrvGetTokenInfo, info);
        // Anything shorter than the short form could not hold the bytes copied below. Sizes from
        // there on, other than the full one, get the short form.
        if (info->u4Size < KV_TOKEN_INFO_V0_SIZE)
            return KV_ERR_SLOT_PARAM;
        // The short form: the driver always fills a whole local record (the
        // type-2 driver writes 588 bytes whatever the size word says) and the
        // caller gets the first 392 bytes.
        BlkTokenInfoTag local;
        memset(&local, 0, sizeof(local));
        // Type-2 tokens are told the full size to match what they write; others are given the
        // caller's own size.
        local.u4Size = ctx->u4TokenType == kTokenType2 ? KV_TOKEN_INFO_SIZE : info->u4Size;
        local.u4Version = info->u4Version;
        KvResult rc = SLOT_DRV(ctx, DrvGetTokenInfo, &local);
        if (rc == KV_OK) {
            // The size and version are set after the copy, because the copy overwrites both words
            // with those of the local record. On failure the caller's record is left unchanged.
            memcpy(info, &local, KV_TOKEN_INFO_V0_SIZE);
            info->u4Size = KV_TOKEN_INFO_V0_SIZE;
            info->u4Version = 0;
        }
        return rc;
    });
}

// The block's layout is a matter between caller and driver; here only null is refused.
KvResult SlotGetParam(uint32_t slot, void *param)
{
    KvResult rc = SlotPreCall(slot, param);
    if (rc != KV_OK)
        return rc;
    if (!param)
        return KV_ERR_SLOT_PARAM;
    return WithSlot(slot, [&](BlkSlotCtxTag *ctx) { return SLOT_DRV(ctx, DrvGetParam, param); });
}

KvResult SlotSetParam(uint32_t slot, void *param)
{
    KvResult rc = SlotPreCall(slot, param);
    if (rc != KV_OK)
        return rc;
    if (!param)
        return KV_ERR_SLOT_PARAM;
    return WithSlot(slot, [&](BlkSlotCtxTag *ctx) { return SLOT_DRV(ctx, DrvSetParam, param); });
}

// Reads one item chosen by id. Only the capabilities come from a driver call made here: the
// instance id is in the slot context, and the hash data comes from a hash object.
KvResult SlotGetParamEx(uint32_t slot, uint32_t id, void *buffer, uint32_t *len, uint32_t arg)
{
    KvResult rc = SlotPreCall(slot, id, buffer, len, arg);
    if (rc != KV_OK)
        return rc;
    if (!len)
        return KV_ERR_SLOT_PARAM;
    switch (id) {
    case kSlotParamDevCaps:
        // Checked before the slot is taken and also when buffer is null, so *len must be at least
        // 512 on every call with this id.
        if (*len < kDevCapsSize)
            return KV_ERR_SLOT_SHORT_BUFFER;
        return WithSlot(slot, [&](BlkSlotCtxTag *ctx) -> KvResult {
            // Zeroed first, so bytes the driver does not fill reach the caller as zeros and not as
            // old stack contents.
            uint8_t caps[kDevCapsSize] = {};
            KvResult r = SLOT_DRV(ctx, DrvGetDevCaps, static_cast<void *>(caps));
            return r != KV_OK ? r : KvGetReturnData(caps, kDevCapsSize, buffer, len);
        });
    case kSlotParamInstanceId:
        if (arg != 0)
            return KV_ERR_SLOT_PARAM;
        return WithSlot(slot, [&](BlkSlotCtxTag *ctx) {
            return KvGetReturnData(ctx->au1InstanceId, sizeof(ctx->au1InstanceId), buffer, len);
        });
    case kSlotParamHashData:
        // For this id, arg carries the hash handle whose message is wanted.
        return SlotHashGetMessage(slot, arg, buffer, len);
    default:
        return KV_ERR_SLOT_PARAM;
    }
}

namespace {

// Passes pointer and length on unchecked; a caller that needs a rule on them has to apply it
// first, as SetDevParamWithHandle does.
KvResult SetDevParam(uint32_t slot, uint32_t id, const uint8_t *data, uint32_t len, uint32_t arg)
{
    return WithSlot(slot,
                    [&](BlkSlotCtxTag *ctx) { return SLOT_DRV(ctx, DrvSetDevParam, id, data, len, arg); });
}

// The extension-data ids serve type-2 tokens only.
template <typename Fn> KvResult OnType2(uint32_t slot, Fn fn)
{
    return WithSlot(slot, [&](BlkSlotCtxTag *ctx) -> KvResult {
        // The token type is known only from the context, so the test runs while the slot is held
        // and before fn can reach the driver.
        return ctx->u4TokenType != kTokenType2 ? KV_ERR_SLOT_NOT_SUPPORTED : fn(ctx);
    });
}

// Resets two login states of the application in turn, 1 and then 6. The first error stops the
// sequence, and every path after the acquire ends in the release.
KvResult ResetLogin(uint32_t handle, uint32_t id, const void *data, uint32_t len, uint32_t arg)
{
    BlkSlotCtxTag *ctx = nullptr;
    KvResult rc = SlotAcquire(SlotHandleSlot(handle), 0, &ctx, KV_WAIT_INFINITE);
    if (rc != KV_OK)
        return rc;
    rc = SlotPreCall(handle, id, data, len, arg);
    uint32_t app = SlotHandleApp(handle);
    if (rc == KV_OK)
        rc = SLOT_DRV(ctx, DrvResetLoginState, app, 1u);
    if (rc == KV_OK)
        rc = SLOT_DRV(ctx, DrvResetLoginState, app, 6u);
    SlotRelease(ctx);
    return rc;
}

KvResult SetDevParamWithHandle(uint32_t handle, const void *data, uint32_t len, uint32_t arg)
{
    // Eight bytes are added below, so len may be at most 0xFFFFFFF7; a larger one would wrap the
    // total to a tiny allocation. Null data is fine only with length 0.
    if (len > 0xFFFFFFFFu - 8 || (len && !data))
        return KV_ERR_SLOT_PARAM;
    uint32_t total = len + 8;
    uint8_t *buffer = static_cast<uint8_t *>(malloc(total));
    if (!buffer)
        return KV_ERR_NO_MEMORY;
    // Two 32-bit words go in front of the data, the application index and the upper half of the
    // handle, in host byte order. With 20 bytes of data the driver gets 28.
    uint32_t words[2] = {SlotHandleApp(handle), handle >> 16};
    memcpy(buffer, words, sizeof(words));
    if (len)
        memcpy(buffer + 8, data, len);
    KvResult rc = SetDevParam(SlotHandleSlot(handle), kSlotParamDev10, buffer, total, arg);
    free(buffer);
    return rc;
}

} // namespace

// Takes a handle, not just a slot, because some ids act on an application or container. The slot
// is derived from it once, and ids that need the rest are given the whole handle.
KvResult SlotSetParamEx(uint32_t handle, uint32_t id, const void *data, uint32_t len, uint32_t arg)
{
    KvResult rc = SlotPreCall(handle, id, data, len, arg);
    if (rc != KV_OK)
        return rc;
    uint32_t slot = SlotHandleSlot(handle);
    auto bytes = static_cast<const uint8_t *>(data);
    switch (id) {
    case kSlotParamExtWord: {
        if (len < sizeof(uint32_t) || !data)
            return KV_ERR_SLOT_PARAM;
        uint32_t word;
        // Copied because data need not be aligned. Bytes after the first four are ignored.
        memcpy(&word, data, sizeof(word));
        return OnType2(slot, [&](BlkSlotCtxTag *ctx) { return SLOT_DRV(ctx, DrvSetExtWord, word); });
    }
    case kSlotParamClearExtData:
        return OnType2(slot, [&](BlkSlotCtxTag *ctx) { return SLOT_DRV(ctx, DrvClearExtData); });
    case kSlotParamExtData:
        return WithSlot(slot, [&](BlkSlotCtxTag *ctx) -> KvResult {
            // Missing data is reported before the token type is looked at, so on a type-1 token an
            // empty call gives the parameter error.
            if (len == 0 || !data)
                return KV_ERR_SLOT_PARAM;
            if (ctx->u4TokenType != kTokenType2)
                return KV_ERR_SLOT_NOT_SUPPORTED;
            return SLOT_DRV(ctx, DrvSetExtData, bytes, len);
        });
    case kSlotParamResetLogin:
        return ResetLogin(handle, id, data, len, arg);
    case kSlotParamDev9:
        // This id accepts a bare slot number only: 0xFF passes, while 0x100 already has
        // application bits and is refused.
        if (handle > 0xFFu)
            return KV_ERR_SLOT_PARAM;
        return SetDevParam(slot, kSlotParamDev9, bytes, len, arg);
    case kSlotParamDev10:
        return SetDevParamWithHandle(handle, data, len, arg);
    case kSlotParamNotifyChange:
        // Nothing but the slot matters for this id; data, len and arg are not used.
        return WithSlot(slot, [&](BlkSlotCtxTag *ctx) { return SLOT_DRV(ctx, DrvNotifyChange, 0x10u); });
    case kSlotParamClearPins:
        return SlotParamClearPins(handle);
    case kSlotParamFingerprint:
        return SlotParamFingerprint(handle, arg);
    default:
        return KV_ERR_SLOT_PARAM;
    }
}

// Copies selected parts of the driver's attribute record into the caller's structure. The context
// is not used, but the slot is held during the lookup and the copies.
KvResult SlotGetCosFeatures(uint32_t slot, BlkCosFeaturesTag *features)
{
    return WithSlot(slot, [&](BlkSlotCtxTag *) -> KvResult {
        if (!features)
            return KV_ERR_SLOT_PARAM;
        void *buffer = nullptr;
        // In: the size of the pointer that receives the property. Out: compared below as the
        // length of the record it points to.
        uint32_t size = sizeof(buffer);
        KvResult rc = DevSlotGetProp(slot, KV_SLOT_PROP_DRV_ATTR, &buffer, &size);
        if (rc != KV_OK)
            return rc;
        // The highest byte read is at offset 268, so a record of 268 bytes is one too short and
        // 269 is enough.
        if (!buffer || size < kAttrRecordMin)
            return KV_ERR_INVALID_DATA;
        auto attr = static_cast<const uint8_t *>(buffer);
        memcpy(features->au1Groups12, attr, sizeof(features->au1Groups12));
        memcpy(features->au1Group4, attr + 192, sizeof(features->au1Group4));
        memcpy(&features->u4Word264, attr + 264, sizeof(features->u4Word264));
        // An input the caller must set before the call. When it is zero, the two extension fields
        // are not written at all.
        if (features->u4WantExtension) {
            memcpy(features->au1Group3, attr + 128, sizeof(features->au1Group3));
            features->u1Byte268 = attr[268];
        }
        return KV_OK;
    });
}

KvResult SlotGetMediaId(uint32_t slot, void *buffer, uint32_t *len)
{
    return WithSlot(slot, [&](BlkSlotCtxTag *ctx) -> KvResult {
        if (!len)
            return KV_ERR_SLOT_PARAM;
        uint8_t id[kMediaIdSize] = {};
        uint32_t n = kMediaIdSize;
        KvResult rc = SLOT_DRV(ctx, DrvGetMediaId, id, &n);
        if (rc != KV_OK)
            return rc;
        // The length from the driver is limited to the local buffer, so no bytes beyond it are
        // copied out.
        return KvGetReturnData(id, n < kMediaIdSize ? n : kMediaIdSize, buffer, len);
    });
}

KvResult SlotChangeMediaId(uint32_t slot, const char *id, uint32_t len)
{
    return WithSlot(slot, [&](BlkSlotCtxTag *ctx) -> KvResult {
        // Up to 32 bytes are accepted. The length is explicit, so the id need not be terminated,
        // and a length of 0 is left to the driver.
        if (!id || len > kMaxMediaIdLen)
            return KV_ERR_SLOT_PARAM;
        return SLOT_DRV(ctx, DrvChangeMediaId, reinterpret_cast<const uint8_t *>(id), len);
    });
}

KvResult SlotGetChipSn(uint32_t slot, void *buffer, uint32_t *len)
{
    return WithSlot(slot, [&](BlkSlotCtxTag *ctx) -> KvResult {
        if (!len)
            return KV_ERR_SLOT_PARAM;
        // Answered from the device information kept in the context, without a driver call. The
        // stored length is limited to the array before it is used.
        const BlkSlotDevInfoTag &info = ctx->blkDevInfo;
        uint32_t n = info.u4SerialLen < sizeof(info.au1Serial) ? info.u4SerialLen : sizeof(info.au1Serial);
        return KvGetReturnData(info.au1Serial, n, buffer, len);
    });
}

KvResult SlotGetCfcaId(uint32_t slot, void *buffer, uint32_t *len)
{
    return WithSlot(slot, [&](BlkSlotCtxTag *ctx) -> KvResult {
        if (!len)
            return KV_ERR_SLOT_PARAM;
        const BlkSlotDevInfoTag &info = ctx->blkDevInfo;
        // An empty device id means the token has none, which is reported as unsupported, whereas
        // SlotGetChipSn passes an empty serial on.
        if (info.u4DevIdLen == 0)
            return KV_ERR_SLOT_NOT_SUPPORTED;
        uint32_t n = info.u4DevIdLen < sizeof(info.au1DevId) ? info.u4DevIdLen : sizeof(info.au1DevId);
        return KvGetReturnData(info.au1DevId, n, buffer, len);
    });
}

KvResult SlotGetLangIdList(uint32_t slot, uint32_t *ids, uint32_t *count)
{
    // The lambda supplies just the driver call; the null check, the limit and the copy are shared
    // with SlotGetCharSetList.
    return CopyOutIdList(slot, ids, count, [](BlkSlotCtxTag *ctx, uint32_t *list, uint32_t *n) {
        return SLOT_DRV(ctx, DrvGetLangIdList, list, n);
    });
}

KvResult SlotGetCharSetList(uint32_t slot, uint32_t *ids, uint32_t *count)
{
    return CopyOutIdList(slot, ids, count, [](BlkSlotCtxTag *ctx, uint32_t *list, uint32_t *n) {
        return SLOT_DRV(ctx, DrvGetCharSetList, list, n);
    });
}

KvResult SlotGetLangId(uint32_t slot, uint32_t *lang)
{
    return WithSlot(slot, [&](BlkSlotCtxTag *ctx) {
        return lang ? SLOT_DRV(ctx, DrvGetLangId, lang) : KV_ERR_SLOT_PARAM;
    });
}

KvResult SlotSetLangId(uint32_t slot, uint32_t lang)
{
    return WithSlot(slot, [&](BlkSlotCtxTag *ctx) { return SLOT_DRV(ctx, DrvSetLangId, lang); });
}

KvResult SlotGetCharSet(uint32_t slot, uint32_t *charset)
{
    return WithSlot(slot, [&](BlkSlotCtxTag *ctx) {
        return charset ? SLOT_DRV(ctx, DrvGetCharSet, charset) : KV_ERR_SLOT_PARAM;
    });
}

KvResult SlotSetCharSet(uint32_t slot, uint32_t charset)
{
    // SlotCntSignHash makes the same driver call when a hash object names a character set, so
    // signing can change what is set here.
    return WithSlot(slot, [&](BlkSlotCtxTag *ctx) { return SLOT_DRV(ctx, DrvSetCharSet, charset); });
}

KvResult SlotSetWarningMsg(uint32_t slot, const char *text)
{
    // Null and empty text are refused before the slot is taken, so the caller does not wait just
    // to get this error.
    if (!text || !*text)
        return KV_ERR_SLOT_PARAM;
    return WithSlot(slot, [&](BlkSlotCtxTag *ctx) { return SLOT_DRV(ctx, DrvSetWarningMsg, text); });
}

KvResult SlotGetFontType(uint32_t slot, uint32_t *font)
{
    return WithSlot(slot, [&](BlkSlotCtxTag *ctx) -> KvResult {
        if (!font)
            return KV_ERR_SLOT_PARAM;
        // The command differs from that of SlotSetFontType in its fourth byte: 01 reads the font,
        // 00 sets it.
        static const uint8_t kRead[] = {0x80, 0x36, 0x06, 0x01, 0x00};
        // Le 00 lets the token answer up to 256 bytes; only the first counts.
        uint8_t answer[kAnswerSize] = {};
        // In: the room for the answer. Out: the number of bytes received.
        uint32_t n = kAnswerSize;
        KvResult rc = SLOT_DRV(ctx, DrvSendApdu, 0u, kRead, uint32_t(sizeof(kRead)), answer, &n);
        if (rc != KV_OK)
            return rc;
        // The exchange can succeed without data; answer[0] would then be the zero from the
        // initialisation and look like a real font value.
        if (n == 0)
            return KV_ERR_DATA_LENGTH;
        *font = answer[0];
        return KV_OK;
    });
}

KvResult SlotSetFontType(uint32_t slot, uint32_t font)
{
    return WithSlot(slot, [&](BlkSlotCtxTag *ctx) -> KvResult {
        // These two values are the whole range. The check also ensures that the cast to one byte
        // below loses nothing.
        if (font != 16 && font != 24)
            return KV_ERR_SLOT_PARAM;
        // The fifth byte is the data length, 1, followed by the font itself; font 24 is sent as
        // 0x18.
        const uint8_t command[] = {0x80, 0x36, 0x06, 0x00, 0x01, uint8_t(font)};
        uint8_t answer[kAnswerSize];
        uint32_t n = kAnswerSize;
        // The answer buffer is there for the exchange alone; only the result code is returned.
        return SLOT_DRV(ctx, DrvSendApdu, 0u, command, uint32_t(sizeof(command)), answer, &n);
    });
}

KvResult SlotGetProtectKeyInfo(uint32_t slot, uint16_t *record)
{
    return WithSlot(slot, [&](BlkSlotCtxTag *ctx) {
        return record ? SLOT_DRV(ctx, DrvGetProtectKeyInfo, record) : KV_ERR_SLOT_PARAM;
    });
}

// The record goes to the driver without a length or any check of its contents, so the caller must
// supply it in the full form the driver expects.
KvResult SlotUpdateProtectKey(uint32_t slot, const void *record)
{
    return WithSlot(slot, [&](BlkSlotCtxTag *ctx) {
        return record ? SLOT_DRV(ctx, DrvUpdateProtectKey, record) : KV_ERR_SLOT_PARAM;
    });
}
