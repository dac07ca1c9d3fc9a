// Small device operations: the language and character-set forwarders, the
// warning text kept with the slot, the media id, raw commands and the
// transport's status answer.
#include "fat_volume_internal.h"

#include <string.h>

namespace {

constexpr uint32_t kPropWarning = 260;
constexpr uint32_t kVolumeRebuild = 0x04; // the change flag that reads the volume image again

} // namespace

KvResult Type1DrvGetCharSetList(uint32_t slot, uint32_t *list, uint32_t *count)
{
    return FatCmdGetCharSetList(slot, list, count);
}
KvResult Type1DrvGetCharSet(uint32_t slot, uint32_t *charset) { return FatCmdGetCharSet(slot, charset); }
KvResult Type1DrvSetCharSet(uint32_t slot, uint32_t charset)
{
    return FatCmdSetCharSet(slot, (uint8_t)charset);
}
KvResult Type1DrvGetLangIdList(uint32_t slot, uint32_t *list, uint32_t *count)
{
    return FatCmdGetLangIdList(slot, list, count);
}
KvResult Type1DrvGetLangId(uint32_t slot, uint32_t *lang) { return FatCmdGetLangId(slot, lang); }
KvResult Type1DrvSetLangId(uint32_t slot, uint32_t lang) { return FatCmdSetLangId(slot, (uint8_t)lang); }

KvResult Type1DrvSetWarningMsg(uint32_t slot, const char *text)
{
    if (!text)
        return KV_ERR_SLOT_PARAM;
    size_t len = strlen(text);
    if (len > 0xFFFFFFFEu)
        return KV_ERR_SLOT_PARAM;
    return DevSlotSetProp(slot, kPropWarning, text, (uint32_t)len);
}

KvResult Type1DrvGetWarningMsg(uint32_t slot, char *text, uint32_t *len)
{
    uint8_t *stored = nullptr;
    uint32_t size = sizeof(stored);
    if (DevSlotGetProp(slot, kPropWarning, &stored, &size) != 0 || !stored)
        size = 0;
    return KvGetReturnString(size ? reinterpret_cast<const char *>(stored) : "", size, text, len);
}

KvResult Type1DrvGetMediaId(uint32_t slot, uint8_t *out, uint32_t *len)
{
    uint16_t attr = 0;
    KvResult rc = FatCmdReadAttr(slot, 0x0201, &attr);
    return rc != 0 ? rc : FatCmdReadDevIdent(slot, out, len);
}

KvResult Type1DrvSendApdu(uint32_t slot, uint32_t secure, const uint8_t *apdu, uint32_t len, uint8_t *reply,
                          uint32_t *replyLen)
{
    BlkZuzEvaroCtxTag *ctx = nullptr;
    KvResult rc = Type1GetMountedCtx(slot, &ctx);
    if (rc != 0)
        return rc;
    // A raw command may select any file: no process may trust the selection
    // the volume remembers.
    ZuzEvaroCache(ctx)->u2SelectedEf = 0;
    PFN_T1Transmit transmit = Type1Hook<PFN_T1Transmit>(1);
    if (secure && !transmit)
        return KV_ERR_INVALID_DATA;
    rc = secure ? transmit(slot, apdu, len, reply, replyLen)
                : DevSlotTransmit(slot, kTransmitPlain, apdu, len, reply, replyLen);
    // It may as well have written any file of the volume: the image every
    // process shares is read from the card again.
    Type1DrvRefreshCache(slot, kVolumeRebuild);
    return rc;
}

KvResult Type1DrvReset(uint32_t slot, uint8_t *reply, uint32_t *replyLen)
{
    BlkZuzEvaroCtxTag *ctx = nullptr;
    KvResult rc = Type1GetMountedCtx(slot, &ctx);
    return rc != 0 ? rc : FatCmdDevStatus(slot, reply, replyLen);
}

KvResult Type1DrvGetRemoteAuthParam(uint32_t slot, uint32_t, uint32_t, const uint8_t *, uint32_t, uint8_t *,
                                    uint32_t *)
{
    BlkZuzEvaroCtxTag *ctx = nullptr;
    KvResult rc = Type1GetCtx(slot, &ctx);
    // Remote authorisation has no step on this token (hook entry 21 is empty).
    return rc != 0 ? rc : KV_ERR_INVALID_DATA;
}
