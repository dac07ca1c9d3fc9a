// Operations on the token as a whole: identity, the token information
// record, random numbers, label, warning text, media id, raw commands, token
// initialisation, device authentication, the driver parameters and remote
// unblock's first half.
#include "drivers/type2/type2_cache_internal.h"
#include "drivers/type2/type2_ops.h"
#include "kvdialog_protocol.h"

using namespace kv::type2;

namespace {

constexpr uint32_t kPropDevName = 3;
constexpr uint32_t kPropWarning = 260;
constexpr uint32_t kDevNameSize = 260;
constexpr uint32_t kStatusSize = 2048;
// The longest input DrvSetExtData accepts: a 4-byte head and 15 blocks, 4 + 15 * 16 = 244.
constexpr uint32_t kExtDataMax = 244;
constexpr uint32_t kBlock = 16;
constexpr uint32_t kEccOverhead = 105;
constexpr uint32_t kFingerprintDevice = 5;

// The summary handed back points into the shared cache and is no copy: it is not the caller's to
// free, and it changes when the directory is rewritten. Begin has to run first because it supplies
// the context whose cache is read.
KvResult Summary(uint32_t slot, Type2DrvContext **ctx, Type2DevSummary **summary)
{
    KvResult rc = Begin(slot, ctx);
    return rc != 0 ? rc : Type2DevSummaryGet(slot, reinterpret_cast<uint8_t *>((*ctx)->cache), summary);
}

// After the device information changed on the token: the next reader reloads it.
void DevInfoChanged(Type2DrvContext *ctx)
{
    // Bit 0 says that the summary is filled. With it cleared, Type2DevSummaryGet builds the
    // summary anew instead of returning the kept one; the other flag bits stay as they are.
    ctx->cache->summaryFlags &= ~1u;
    DevSlotSetProp(ctx->slotId, KV_T2_PROP_DEVINFO, nullptr, 0);
}

// The device-authentication algorithm (a symmetric id) of the token.
uint32_t DevAuthAlg(const Type2DevSummary *s) { return s->devAuthCaps >> 8; }

} // namespace

namespace kv {
namespace type2 {

KvResult DrvGetVidPid(uint32_t slot, uint16_t *vid, uint16_t *pid) { return Type2ReadVidPid(slot, vid, pid); }

// The record is put together in a local copy and handed over in the last step, so a failing call
// leaves the caller's record untouched. The caller must set u4Size beforehand, since it selects
// the form returned.
KvResult DrvGetTokenInfo(uint32_t slot, BlkTokenInfoTag *info)
{
    if (!info)
        return KV_T2_ERR_ARG;
    // 588 bytes: the whole record; 392 to 587 the version-0 form; less is refused.
    uint32_t size = info->u4Size;
    if (size < KV_TOKEN_INFO_V0_SIZE)
        return KV_T2_ERR_ARG;
    ProductProfile *profile = nullptr;
    KvResult rc = Profile(&profile);
    if (rc != 0)
        return rc;
    BlkTokenInfoTag t;
    memset(&t, 0, sizeof(t));
    t.u4Size = KV_TOKEN_INFO_SIZE;
    t.u4Version = 2;
    Type2DrvContext *ctx = nullptr;
    Type2DevSummary *s = nullptr;
    if ((rc = Summary(slot, &ctx, &s)) != 0)
        return rc;
    memcpy(t.au1Serial, s->serial, sizeof(t.au1Serial));
    t.u4SerialLen = s->serialLen;
    t.u4TotalSpace = t.u4TotalPublicMem = t.u4TotalPrivateMem = s->totalSpace;
    t.u4FreeSpace = t.u4FreePublicMem = t.u4FreePrivateMem = s->freeSpace;
    uint32_t nameSize = kDevNameSize;
    if ((rc = DevSlotGetProp(slot, kPropDevName, t.szDevName, &nameSize)) != 0)
        return rc;
    // The name may take up all 260 bytes, so the last one is forced to zero to end the string.
    t.szDevName[kDevNameSize - 1] = 0;
    memcpy(t.au1Label, s->label, sizeof(t.au1Label));
    t.u4LabelLen = s->labelLen;
    t.u4MinPinLen = profile->u4UserPinMinLen;
    t.u4MaxPinLen = profile->u4UserPinMaxLen;
    // Three starting points: 0x400 without fixed-application mode, 0 in that mode when the
    // application is not found, and 0x408 when it is. With the 0x5 added further down these become
    // 0x405, 0x5 and 0x40D, before the default-PIN and fingerprint bits.
    uint32_t flags = 0x400;
    Type2AppRecord *app = nullptr;
    if (profile->u4FixedAppMode == 1) {
        flags = 0;
        // A token without the application is a normal answer: the PIN counts and u4FirstAppExists
        // stay 0 and the call goes on. Once the application is found, a failing PIN query does end
        // the call.
        if (Type2AppGet(ctx, 0, 1, nullptr, &app) == 0 && app) {
            flags = 0x408;
            t.u4FirstAppExists = 1;
            Type2PinInfo pin;
            if ((rc = Type2PinInfoGet(ctx, app, 1, &pin)) != 0)
                return rc;
            t.u4MaxPinTries = pin.maxRetries;
            t.u4PinTriesLeft = pin.remaining;
            if (pin.defaultPin)
                flags |= 0x80000;
        }
    }
    if (s->value228 == kFingerprintDevice)
        flags |= 0x100;
    t.u4Flags = flags | 0x5;
    t.u4MaxContainers = s->byte230;
    memcpy(t.au1Manufacturer, s->manufacturer, sizeof(t.au1Manufacturer));
    t.u4ManufacturerLen = s->manufacturerLen;
    memcpy(t.au1Issuer, s->issuer, sizeof(t.au1Issuer));
    t.u4IssuerLen = s->issuerLen;
    // The shift binds tighter than the OR, so versionA lands in the upper half: 1 and 2 give
    // 0x00010002.
    t.u4HwVersion = s->versionA << 16 | s->versionB;
    t.u4FwVersion = s->versionC << 16 | s->versionD;
    t.u4SymmCaps = s->symmCaps;
    t.u4AsymCaps = s->asymCaps;
    t.u4HashCaps = s->hashCaps;
    t.u4DevAuthAlg = s->devAuthCaps;
    t.u4MaxBlock = s->maxAnswer;
    // The comparison keeps the unsigned subtraction from wrapping: a maxAnswer of 2048 gives 1943,
    // one of 100 gives 0.
    t.u4MaxEccInput = s->maxAnswer > kEccOverhead ? s->maxAnswer - kEccOverhead : 0;
    if ((rc = DrvGetVidPid(slot, &t.u2Vid, &t.u2Pid)) != 0)
        return rc;
    t.u4PinEntry = s->pinEntryCode;
    t.u4DevKind = s->value228;
    t.u4CertSlots = s->byte231;
    t.u4Type2Word = s->value232;
    t.u4TokenType = ctx->cache->tokenType;
    // The short form is the leading part of the full record, so one local copy serves both. A
    // caller passing 500 gets 392 bytes with u4Size rewritten to say so, and the rest of its
    // buffer is not written.
    if (size >= KV_TOKEN_INFO_SIZE) {
        memcpy(info, &t, sizeof(t));
    } else {
        t.u4Size = KV_TOKEN_INFO_V0_SIZE;
        t.u4Version = 0;
        memcpy(info, &t, KV_TOKEN_INFO_V0_SIZE);
    }
    return 0;
}

KvResult DrvGenRandom(uint32_t slot, uint8_t *out, uint32_t len)
{
    // Entry 3 of the hook block delivers the bytes. When it is not set the call fails and out is
    // left as it was, so callers must check the result before using the buffer.
    auto get = reinterpret_cast<PFN_Type2HookGetData>(KvHookEntry(Type2HookBlock(), 3));
    if (!get)
        return KV_ERR_INVALID_DATA;
    return get(slot, 1, out, len);
}

KvResult DrvChangeLabel(uint32_t slot, const char *label, uint32_t len)
{
    if (len > KV_T2_LABEL_MAX)
        return KV_T2_ERR_ARG;
    Type2DrvContext *ctx = nullptr;
    KvResult rc = Begin(slot, &ctx);
    if (rc != 0 || (rc = Type2CmdSetLabel(slot, label, len)) != 0)
        return rc;
    // Reached only after the token took the new label; otherwise the summary would go on showing
    // the old one to DrvGetTokenInfo.
    DevInfoChanged(ctx);
    return 0;
}

KvResult DrvSetWarningMsg(uint32_t slot, const char *text)
{
    if (!text)
        return KV_T2_ERR_ARG;
    // The terminating zero is not counted in the stored length, which is why DrvGetWarningMsg
    // passes the size on together with the pointer.
    return DevSlotSetProp(slot, kPropWarning, text, uint32_t(strlen(text)));
}

KvResult DrvGetWarningMsg(uint32_t slot, char *text, uint32_t *len)
{
    const char *p = nullptr;
    // This property is read by address: size goes in as the size of the pointer and comes back as
    // the length of the bytes it points to.
    uint32_t size = sizeof(p);
    KvResult rc = DevSlotGetProp(slot, kPropWarning, &p, &size);
    if (rc != 0)
        return rc;
    // A warning that was not set is returned as an empty string, not as an error.
    return KvGetReturnString(p ? p : "", p ? size : 0, text, len);
}

KvResult DrvGetMediaId(uint32_t slot, uint8_t *out, uint32_t *len)
{
    Type2DrvContext *ctx = nullptr;
    Type2DevSummary *s = nullptr;
    KvResult rc = Summary(slot, &ctx, &s);
    return rc != 0 ? rc : KvGetReturnData(s->serial, s->serialLen, out, len);
}

KvResult DrvChangeMediaId(uint32_t slot, const uint8_t *id, uint32_t len)
{
    Type2DrvContext *ctx = nullptr;
    KvResult rc = Begin(slot, &ctx);
    if (rc != 0 || (rc = Type2CmdSetMediaId(slot, id, len)) != 0)
        return rc;
    // The old id is emptied before the summary is marked unfilled, so code still holding a summary
    // pointer finds no serial instead of the replaced one. Without bit 0 there is no filled
    // summary to correct.
    if (ctx->cache->summaryFlags & 1)
        ctx->cache->summary.serialLen = 0;
    DevInfoChanged(ctx);
    return 0;
}

KvResult DrvSendApdu(uint32_t slot, uint32_t secure, const uint8_t *apdu, uint32_t len, uint8_t *reply,
                     uint32_t *replyLen)
{
    // A raw command may create or delete anything: what every process keeps
    // of the token's content is read again, as after any change.
    Type2DrvContext *ctx = nullptr;
    // Neither step can stop the command: when Begin or the publish fails, it is sent all the same.
    // This process drops its own kept content only once the change has been published.
    if (Begin(slot, &ctx) == 0 && Type2PublishChange(ctx, KV_T2_CHANGE_CONTENT) == 0)
        Type2DropKeptContent(ctx);
    // Plain commands go straight to the slot; the others need hook entry 1 and fail when it is not
    // set.
    if (!secure)
        return DevSlotTransmit(slot, kTransmitPlain, apdu, len, reply, replyLen);
    auto transmit = reinterpret_cast<PFN_Type2HookTransmit>(KvHookEntry(Type2HookBlock(), 1));
    return transmit ? transmit(slot, apdu, len, reply, replyLen) : KV_ERR_INVALID_DATA;
}

KvResult DrvReset(uint32_t slot, uint8_t *reply, uint32_t *replyLen)
{
    if (!replyLen)
        return KV_T2_ERR_ARG;
    uint8_t status[kStatusSize];
    uint32_t len = sizeof(status);
    KvResult rc = DevSlotGetStatus(slot, status, &len);
    if (rc != 0)
        return rc;
    // Checked before the copy, which would otherwise read past the end of status.
    if (len > sizeof(status))
        return KV_T2_ERR_ANSWER;
    return KvGetReturnData(status, len, reply, replyLen);
}

// The order matters: the hook initialises the token first, then the directory is rebuilt from it,
// then this process's lists and names are dropped, and the change is published last, when the
// shared directory already shows the new state.
KvResult DrvInitToken(uint32_t slot, BlkInitTokenParamTag *param)
{
    Type2DrvContext *ctx = nullptr;
    KvResult rc = Begin(slot, &ctx);
    if (rc != 0)
        return rc;
    auto init = reinterpret_cast<PFN_Type2HookInitToken>(KvHookEntry(Type2HookBlock(), 7));
    if (!init)
        return KV_ERR_INVALID_DATA;
    if ((rc = init(slot, param)) != 0)
        return rc;
    // A fresh directory: the device information read again, the header kept.
    uint8_t *image = nullptr;
    // The new directory is built aside, so the shared one stays as it was if the device
    // information cannot be read.
    if ((rc = KvMemAlloc(reinterpret_cast<void **>(&image), nullptr, KV_T2_DIRECTORY_SIZE)) != 0)
        return rc;
    DevSlotSetProp(slot, KV_T2_PROP_DEVINFO, nullptr, 0);
    Type2DevSummary *s = nullptr;
    rc = Type2DevSummaryGet(slot, image, &s);
    if (rc == 0) {
        const uint8_t *old = reinterpret_cast<const uint8_t *>(ctx->cache);
        // The first 64 bytes come over whole, including the 16 that KeepFrom leaves for
        // Type2DevOpen to fill. The application records are not carried over, as they described
        // the token before its initialisation.
        memcpy(image, old, 16 + 48);
        reinterpret_cast<Type2SharedCache *>(image)->dataOffset = ctx->cache->dataOffset;
        rc = Type2WriteDirectory(slot, ctx, image);
    }
    KvMemFree(reinterpret_cast<void **>(&image));
    if (rc != 0)
        return rc;
    Type2EmptyLists(ctx);
    ctx->remoteLen = 0;
    KvMemSafeClear(ctx->remote, sizeof(ctx->remote));
    KvMemSafeClear(ctx->apps, sizeof(ctx->apps));
    KvMemSafeClear(ctx->cntNames, sizeof(ctx->cntNames));
    ProductProfile *profile = nullptr;
    // A fixed application is opened again by name. The result is not used, so a token that does
    // not hold it still counts as initialised.
    if (Profile(&profile) == 0 && profile->u4FixedAppMode)
        Type2AppOpenByName(ctx, profile->szAppName, nullptr, nullptr);
    Type2PublishChange(ctx, KV_T2_CHANGE_CONTENT);
    return 0;
}

KvResult DrvGetRemoteAuthParam(uint32_t slot, uint32_t app, uint32_t, const uint8_t *data, uint32_t dataLen,
                               uint8_t *out, uint32_t *outLen)
{
    if (app == KV_T2_DEVICE_APP)
        return KV_T2_ERR_ARG;
    Type2DrvContext *ctx = nullptr;
    Type2AppRecord *rec = nullptr;
    KvResult rc = BeginApp(slot, app, &ctx, nullptr, &rec);
    if (rc != 0)
        return rc;
    // Bytes of an earlier request go before the new command is sent, so a failure leaves remoteLen
    // at 0. After a success it is 64.
    ctx->remoteLen = 0;
    KvMemSafeClear(ctx->remote, sizeof(ctx->remote));
    uint8_t held[64];
    rc = Type2CmdGetRemoteAuth(slot, uint16_t(rec->appId), data, dataLen, out, outLen, held);
    if (rc == 0) {
        memcpy(ctx->remote, held, sizeof(held));
        ctx->remoteLen = sizeof(held);
    }
    // The stack copy is wiped on both outcomes.
    KvMemSafeClear(held, sizeof(held));
    return rc;
}

KvResult DrvDevAuth(uint32_t slot, const uint8_t *key, uint32_t len)
{
    Type2DrvContext *ctx = nullptr;
    Type2DevSummary *s = nullptr;
    KvResult rc = Summary(slot, &ctx, &s);
    return rc != 0 ? rc : Type2CmdDevAuth(slot, DevAuthAlg(s), key, len);
}

KvResult DrvChangeDevAuthKey(uint32_t slot, const uint8_t *key, uint32_t len)
{
    Type2DrvContext *ctx = nullptr;
    Type2DevSummary *s = nullptr;
    KvResult rc = Summary(slot, &ctx, &s);
    if (rc != 0)
        return rc;
    // Up to 16 bytes pass as they are. Anything longer must be 4 bytes plus whole blocks, so 20,
    // 36 and 52 pass while 32 is refused.
    if (len > 16 && (len - 4) % kBlock != 0)
        return KV_T2_ERR_ARG;
    return Type2CmdChangeDevAuthKey(slot, DevAuthAlg(s), key, len);
}

KvResult DrvSetExtWord(uint32_t slot, uint32_t word)
{
    Type2DrvContext *ctx = nullptr;
    KvResult rc = Begin(slot, &ctx);
    // The word is kept in this process's context; nothing is sent to the token here.
    if (rc == 0)
        ctx->mode = word;
    return rc;
}

KvResult DrvSetExtData(uint32_t slot, const uint8_t *data, uint32_t len)
{
    // Accepted lengths are 4, 20, 36 and so on up to 244; the 4 bytes alone, with no block after
    // them, pass too.
    if (len < 4 || (len - 4) % kBlock != 0 || len > kExtDataMax)
        return KV_T2_ERR_ARG;
    Type2DrvContext *ctx = nullptr;
    KvResult rc = Begin(slot, &ctx);
    return rc != 0 ? rc : Type2CmdWriteExtData(slot, data, len);
}

KvResult DrvClearExtData(uint32_t slot)
{
    Type2DrvContext *ctx = nullptr;
    KvResult rc = Begin(slot, &ctx);
    if (rc != 0 || (rc = Type2CmdClearExtData(slot)) != 0)
        return rc;
    DevInfoChanged(ctx);
    return Type2PublishChange(ctx, KV_T2_CHANGE_CONTENT);
}

KvResult DrvGetUiContext(uint32_t slot, uint32_t app, uint32_t kind, BlkUiRequestCtxTag *out)
{
    // The device handle itself is allowed; only values above it are refused.
    if (app > KV_T2_DEVICE_APP)
        return KV_T2_ERR_BAD_HANDLE;
    if (!out)
        return KV_T2_ERR_ARG;
    ProductProfile *profile = nullptr;
    KvResult rc = Profile(&profile);
    if (rc != 0)
        return rc;
    memset(out, 0, sizeof(*out));
    out->slotId = slot;
    out->async = profile->u4PinDialogOption;
    out->secureInput = 0;
    out->trailerLength = UI_TRAILER_MAX;
    out->userMin = profile->u4UserPinMinLen;
    out->userMax = profile->u4UserPinMaxLen;
    out->adminMin = profile->u4SoPinMinLen;
    out->adminMax = profile->u4SoPinMaxLen;
    out->labelMin = profile->u4LabelMinLen;
    out->labelMax = profile->u4LabelMaxLen;
    auto trailer = reinterpret_cast<PFN_Type2HookUiTrailer>(KvHookEntry(Type2HookBlock(), 8));
    uint32_t len = UI_TRAILER_MAX;
    // The trailer is optional. The hook writes directly into the caller's record, with len giving
    // it the room available; a missing hook, a failing one or a length beyond that room all end as
    // a trailer of length 0, and the call still succeeds.
    if (trailer && trailer(slot, app, kind, out->trailer, &len) == 0 && len <= UI_TRAILER_MAX)
        out->trailerLength = uint16_t(len);
    else
        out->trailerLength = 0;
    return 0;
}

} // namespace type2
} // namespace kv
