// The token as a whole: initialisation, the label, fingerprint enrolment,
// APDU pass-through and reset, the signing time-out and the remote
// authentication challenge.
#include "slot_storage.h"

#include <string.h>

using namespace slotstore;

namespace {

// Cap for the label and user PIN lengths of an initialisation record. KV_INIT_LEN_KEEP is let past
// it by InitLenOk, because it is a marker and not a length.
constexpr uint32_t kMaxInitLen = 64;
constexpr uint32_t kMaxWord168 = 32;
constexpr uint32_t kMaxInitMode = 3;
constexpr uint32_t kRefreshUserPin = 1;
constexpr uint32_t kRefreshFingerPin = 6;
constexpr uint32_t kNoticeInitialised = 0x8;
constexpr uint32_t kNoticeChanged = 0x10;
constexpr uint32_t kUserPin = 1;
constexpr uint32_t kRemoteAnswerSize = 1024;
constexpr uint32_t kApduAnswerSize = 4112;
constexpr uint32_t kResetAnswerSize = 1024;
constexpr uint32_t kFingerListSize = 16;
// Accepted by SlotFpUnregister alone, where it skips both the finger range check and the search in
// the enrolled list.
constexpr uint32_t kAllFingers = 255;
// Longest alias text without its terminator, and so also the index of the last byte of an alias
// field.
constexpr uint32_t kMaxAlias = KV_FP_ALIAS_SIZE - 1;
constexpr uint32_t kAnyApp = 255;

// A length of 0 passes, 64 passes, and 65 is refused unless it is the keep marker.
bool InitLenOk(uint32_t len) { return len == KV_INIT_LEN_KEEP || len <= kMaxInitLen; }

// Argument policy of the record; *refresh tells whether the PIN information
// is reloaded afterwards.
bool InitParamOk(const BlkInitTokenParamTag *param, bool *refresh)
{
    *refresh = true;
    // The null test has to come first, since the mode is read from the record. Modes 0 to 3 remain
    // after this line.
    if (!param || param->u4Mode > kMaxInitMode)
        return false;
    const BlkInitTokenInPlaceTag &p = param->blkInPlace;
    switch (param->u4Mode) {
    // The reload is skipped only when both label and user PIN are kept. Changing the label alone
    // still reloads the PIN information.
    case 0:
        *refresh = !(p.u4LabelLen == KV_INIT_LEN_KEEP && p.u4UserPinLen == KV_INIT_LEN_KEEP);
        return InitLenOk(p.u4LabelLen) && InitLenOk(p.u4UserPinLen);
    // Mode 1 compares the PIN length directly with 64 and makes no exception for the keep marker.
    case 1:
        return p.u4UserPinLen <= kMaxInitLen && p.u4Word168 <= kMaxWord168;
    // Modes 2 and 3 end here, larger ones having been refused above. Their record fields are not
    // examined, and refresh stays true.
    default:
        return true;
    }
}

// What follows a successful initialisation: PIN information reloaded, the
// new user PIN cached when mode 1 asks for it, the other processes told.
void AfterInit(BlkSlotCtxTag *ctx, const BlkInitTokenParamTag *param, bool refresh)
{
    // The token is already initialised at this point, so the results of the reloads, of the PIN
    // caching and of the notice are dropped and cannot turn the caller's success into an error.
    if (refresh) {
        SLOT_DRV(ctx, DrvRefreshInfo, kRefreshUserPin, 0u);
        SLOT_DRV(ctx, DrvRefreshInfo, kRefreshFingerPin, 0u);
    }
    const BlkInitTokenInPlaceTag &p = param->blkInPlace;
    // Only SlotInitToken can get here with mode 1, and InitParamOk has then limited the PIN length
    // to 64. The remote variant admits mode 0 only, so it caches nothing.
    if (param->u4Mode == 1 && p.u4CachePin)
        SlotCachePinSetEx(ctx->u4SlotId, kUserPin, reinterpret_cast<const char *>(p.au1UserPin),
                          p.u4UserPinLen);
    SLOT_DRV(ctx, DrvNotifyChange, kNoticeInitialised);
}

bool FpPinTypeOk(uint32_t pinType) { return pinType == 6 || pinType == 7; }

// The enrolled finger indexes of a PIN type, at most 16.
KvResult EnrolledFingers(BlkSlotCtxTag *ctx, uint32_t appIndex, uint32_t pinType,
                         uint8_t (&map)[kFingerListSize], uint32_t *count)
{
    // Entries the driver leaves unwritten read 255 and cannot be mistaken for finger 0.
    memset(map, 0xFF, sizeof(map));
    *count = kFingerListSize;
    KvResult rc = SLOT_DRV(ctx, DrvFpEnum, appIndex, pinType, map, count);
    // Callers loop over the map by this count. A driver that reports 20 is cut to 16, which keeps
    // Enrolled inside the array.
    if (rc == KV_OK && *count > kFingerListSize)
        *count = kFingerListSize;
    return rc;
}

// Linear search of the first count entries. With map {2, 5} and count 2, finger 5 is found and
// finger 3 is not; a count of 0 finds nothing.
bool Enrolled(const uint8_t *map, uint32_t count, uint32_t finger)
{
    for (uint32_t i = 0; i < count; ++i)
        if (map[i] == finger)
            return true;
    return false;
}

// Copies the bytes instead of casting the pointer, so the offset needs no alignment. The value is
// taken in host byte order, and base must not be null.
uint32_t Read32(const void *base, size_t offset)
{
    uint32_t v;
    memcpy(&v, static_cast<const uint8_t *>(base) + offset, sizeof(v));
    return v;
}

} // namespace

KvResult SlotInitToken(uint32_t slot, BlkInitTokenParamTag *param)
{
    // Runs on the raw arguments before the slot is entered. Any code other than KV_OK goes back to
    // the caller unchanged and the driver is not called.
    KvResult rc = SlotPreCall(slot, param);
    if (rc != KV_OK)
        return rc;
    return WithSlot(slot, [&](BlkSlotCtxTag *ctx) -> KvResult {
        bool refresh = true;
        // Checked before the driver call, so a refused record sends no initialisation. The same
        // call settles whether AfterInit reloads the PIN information.
        if (!InitParamOk(param, &refresh))
            return KV_ERR_SLOT_PARAM;
        KvResult r = SLOT_DRV(ctx, DrvInitToken, param);
        if (r != KV_OK)
            return r;
        AfterInit(ctx, param, refresh);
        return KvResult(KV_OK);
    });
}

KvResult SlotInitTokenRemote(uint32_t slot, const BlkRemoteUnblockTag *auth, BlkInitTokenParamTag *param,
                             uint32_t word1, uint32_t word2)
{
    KvResult rc = SlotPreCall(slot, auth, param, word1, word2);
    if (rc != KV_OK)
        return rc;
    return WithSlot(slot, [&](BlkSlotCtxTag *ctx) -> KvResult {
        // Must precede the reads below, which take bytes straight from auth and fields from param.
        if (!auth || !param)
            return KV_ERR_SLOT_PARAM;
        // The authorisation record: mode 0 with its first data item
        // (pointer at 16, length at 24).
        const void *item = nullptr;
        // Copied bytewise for the same reason as in Read32. With 8-byte pointers the item fills
        // bytes 16 to 23, directly before its length at 24.
        memcpy(&item, reinterpret_cast<const uint8_t *>(auth) + 16, sizeof(item));
        if (Read32(auth, 0) != 0 || !item || Read32(auth, 24) == 0)
            return KV_ERR_SLOT_PARAM;
        const BlkInitTokenInPlaceTag &p = param->blkInPlace;
        // The mode 0 length rule of InitParamOk, with the other modes refused.
        if (param->u4Mode != 0 || !InitLenOk(p.u4LabelLen) || !InitLenOk(p.u4UserPinLen))
            return KV_ERR_SLOT_PARAM;
        // The two trailing words are plain numbers; the driver's answer goes
        // to a buffer of ours, with its capacity, and is not kept.
        (void)word1;
        (void)word2;
        uint8_t answer[kRemoteAnswerSize] = {};
        uint32_t answerLen = sizeof(answer);
        KvResult r = SLOT_DRV(ctx, DrvInitTokenRemote, param, auth, answer, &answerLen);
        // Cleared before the result is tested, so the early return on failure leaves no answer on
        // the stack either.
        KvMemSafeClear(answer, sizeof(answer));
        if (r != KV_OK)
            return r;
        // Reloads even when both lengths are the keep marker, unlike the local initialisation.
        AfterInit(ctx, param, true);
        return KvResult(KV_OK);
    });
}

KvResult SlotChangeLabel(uint32_t slot, const char *label)
{
    return WithSlot(slot, [&](BlkSlotCtxTag *ctx) -> KvResult {
        ProductProfile *profile = nullptr;
        // The limits come from the profile, so a failure to get it is reported ahead of a null
        // label.
        KvResult r = Profile(&profile);
        if (r != KV_OK)
            return r;
        if (!label)
            return KV_ERR_SLOT_PARAM;
        uint32_t len = NameLen(label, profile->u4LabelMaxLen);
        // Both limits are inclusive. The length found here is handed to the driver along with the
        // text.
        if (len < profile->u4LabelMinLen || len > profile->u4LabelMaxLen)
            return KV_ERR_SLOT_PARAM;
        r = SLOT_DRV(ctx, DrvChangeLabel, label, len);
        // Other processes are told only of a label that was really changed. The notice's own
        // result is dropped, and r still holds that of the change.
        if (r == KV_OK)
            SLOT_DRV(ctx, DrvNotifyChange, kNoticeChanged);
        return r;
    });
}

KvResult SlotFpRegister(uint32_t app, uint32_t pinType, uint32_t finger, uint32_t arg, const char *alias)
{
    if (!alias || !FpPinTypeOk(pinType) || finger >= KV_FP_MAX_FINGERS)
        return KV_ERR_SLOT_PARAM;
    KvResult rc = SlotPreCall(app, pinType, finger, arg, alias);
    if (rc != KV_OK)
        return rc;
    return WithApp(app, [&](BlkSlotCtxTag *ctx, uint32_t appIndex) -> KvResult {
        if (NameLen(alias, kMaxAlias) > kMaxAlias)
            return KV_ERR_SLOT_PARAM;
        uint8_t map[kFingerListSize];
        uint32_t count = 0;
        KvResult r = EnrolledFingers(ctx, appIndex, pinType, map, &count);
        if (r != KV_OK)
            return r;
        // An enrolled finger is refused and not overwritten, so it has to be unregistered before
        // it can be registered again.
        if (Enrolled(map, count, finger))
            return KV_ERR_SLOT_APP_EXISTS;
        return SLOT_DRV(ctx, DrvFpRegister, appIndex, pinType, finger, arg, alias);
    });
}

KvResult SlotFpUnregister(uint32_t app, uint32_t pinType, uint32_t finger)
{
    if (!FpPinTypeOk(pinType) || (finger >= KV_FP_MAX_FINGERS && finger != kAllFingers))
        return KV_ERR_SLOT_PARAM;
    KvResult rc = SlotPreCall(app, pinType, finger);
    if (rc != KV_OK)
        return rc;
    return WithApp(app, [&](BlkSlotCtxTag *ctx, uint32_t appIndex) -> KvResult {
        uint8_t map[kFingerListSize];
        uint32_t count = 0;
        KvResult r = EnrolledFingers(ctx, appIndex, pinType, map, &count);
        if (r != KV_OK)
            return r;
        // Nothing to remove sends no command.
        if (count == 0 || (finger != kAllFingers && !Enrolled(map, count, finger)))
            return KvResult(KV_OK);
        // Reached with a finger known to be enrolled, or with 255 while at least one is; 255 is
        // passed on as it stands, in a single command.
        return SLOT_DRV(ctx, DrvFpUnregister, appIndex, pinType, finger);
    });
}

KvResult SlotFpEnum(uint32_t app, uint32_t pinType, uint8_t *indexes, uint32_t *count)
{
    return WithApp(app, [&](BlkSlotCtxTag *ctx, uint32_t appIndex) -> KvResult {
        if (!count)
            return KV_ERR_SLOT_PARAM;
        uint8_t map[kFingerListSize];
        uint32_t n = 0;
        KvResult r = EnrolledFingers(ctx, appIndex, pinType, map, &n);
        // The driver fills the local map, so the caller's array is involved only in this last
        // step, after a successful enumeration.
        return r != KV_OK ? r : KvGetReturnCount(map, n, indexes, count, 1);
    });
}

KvResult SlotFpEnumAlias(uint32_t app, uint32_t pinType, BlkFpEnumInfoTag *info)
{
    return WithApp(app, [&](BlkSlotCtxTag *ctx, uint32_t appIndex) -> KvResult {
        if (!info || !FpPinTypeOk(pinType))
            return KV_ERR_SLOT_PARAM;
        // The caller must set u4Size before the call. A larger value is accepted, but only the
        // size of the local record is copied back.
        if (info->u4Size < KV_FP_ENUM_INFO_SIZE)
            return KV_ERR_SLOT_SHORT_BUFFER;
        // The driver works on this copy, so the caller's record stays untouched if the call fails.
        BlkFpEnumInfoTag local;
        memset(&local, 0, sizeof(local));
        local.u4Size = KV_FP_ENUM_INFO_SIZE;
        KvResult r = SLOT_DRV(ctx, DrvFpEnumAlias, appIndex, pinType, static_cast<void *>(&local));
        if (r != KV_OK)
            return r;
        // Readers walk the entries by the count and read the aliases as
        // texts: both stay within the record.
        if (local.u1Count > KV_FP_MAX_FINGERS)
            local.u1Count = KV_FP_MAX_FINGERS;
        // Goes over all entries and not just the counted ones, so a reader that ignores the count
        // still finds terminated texts.
        for (uint32_t i = 0; i < KV_FP_MAX_FINGERS; ++i)
            SlotFpAliasAt(&local, i)->szAlias[kMaxAlias] = '\0';
        // Set again because the driver had the whole record to write to.
        local.u4Size = KV_FP_ENUM_INFO_SIZE;
        memcpy(info, &local, sizeof(local));
        return KvResult(KV_OK);
    });
}

KvResult SlotFpGetAlias(uint32_t app, uint32_t pinType, uint32_t finger, char *alias, uint32_t *len)
{
    return WithApp(app, [&](BlkSlotCtxTag *ctx, uint32_t appIndex) -> KvResult {
        if (!len || !FpPinTypeOk(pinType))
            return KV_ERR_SLOT_PARAM;
        // Size query: answers with the full field size without asking the driver, so it tells
        // neither the real length nor whether the finger is enrolled.
        if (!alias) {
            *len = KV_FP_ALIAS_SIZE;
            return KvResult(KV_OK);
        }
        char local[KV_FP_ALIAS_SIZE] = {};
        uint32_t n = sizeof(local);
        KvResult r = SLOT_DRV(ctx, DrvFpGetAlias, appIndex, pinType, finger, local, &n);
        if (r != KV_OK)
            return r;
        // The length is taken from the text, not from n, and the scan stops at kMaxAlias even if
        // the driver wrote no terminator.
        return KvGetReturnString(local, uint32_t(strnlen(local, kMaxAlias)), alias, len);
    });
}

KvResult SlotSendApduPlus(uint32_t slot, const void *command, uint32_t commandLen, void *answer,
                          uint32_t *answerLen, uint32_t mode)
{
    KvResult rc = SlotPreCall(slot, command, commandLen, answer, answerLen, mode);
    if (rc != KV_OK)
        return rc;
    return WithSlot(slot, [&](BlkSlotCtxTag *ctx) -> KvResult {
        // A null answer is allowed. With answerLen null as well, the command is sent and its
        // answer discarded.
        if (!command || (answer && !answerLen))
            return KV_ERR_SLOT_PARAM;
        uint8_t local[kApduAnswerSize];
        uint32_t n = sizeof(local);
        KvResult r =
            SLOT_DRV(ctx, DrvSendApdu, mode, static_cast<const uint8_t *>(command), commandLen, local, &n);
        // The reported length is cut to the local buffer before copying. The copy's code replaces
        // r, so an error from here can follow a command that was carried out.
        if (r == KV_OK && answerLen)
            r = KvGetReturnData(local, n < sizeof(local) ? n : uint32_t(sizeof(local)), answer, answerLen);
        // There is no return between the driver call and this line, so the answer is wiped on
        // failure too.
        KvMemSafeClear(local, sizeof(local));
        return r;
    });
}

KvResult SlotSendApdu(uint32_t slot, const void *command, uint32_t commandLen, void *answer,
                      uint32_t *answerLen)
{
    KvResult rc = SlotPreCall(slot, command, commandLen, answer, answerLen);
    if (rc != KV_OK)
        return rc;
    // The call below makes its own SlotPreCall, so this path goes through it twice, the second
    // time with mode 0 included.
    return SlotSendApduPlus(slot, command, commandLen, answer, answerLen, 0);
}

KvResult SlotReset(uint32_t slot, void *answer, uint32_t *answerLen)
{
    KvResult rc = SlotPreCall(slot, answer, answerLen);
    if (rc != KV_OK)
        return rc;
    return WithSlot(slot, [&](BlkSlotCtxTag *ctx) -> KvResult {
        if (answer && !answerLen)
            return KV_ERR_SLOT_PARAM;
        uint8_t local[kResetAnswerSize] = {};
        uint32_t n = sizeof(local);
        KvResult r = SLOT_DRV(ctx, DrvReset, local, &n);
        if (r != KV_OK)
            return r;
        // The reset has already taken place here, so a null answerLen gives KV_ERR_PARAM after a
        // reset that succeeded.
        if (!answerLen)
            return KvResult(KV_ERR_PARAM);
        return KvGetReturnData(local, n < sizeof(local) ? n : uint32_t(sizeof(local)), answer, answerLen);
    });
}

KvResult SlotSet2GSignTimeOut(uint32_t slot, uint32_t timeout)
{
    KvResult rc = SlotPreCall(slot, timeout);
    if (rc != KV_OK)
        return rc;
    return WithSlot(slot, [&](BlkSlotCtxTag *ctx) { return SLOT_DRV(ctx, DrvSet2GSignTimeOut, timeout); });
}

KvResult SlotGetRemoteAuthParamEx(uint32_t handle, uint32_t kind, void *data, uint32_t inLen,
                                  uint32_t *answerLen)
{
    if (!data || !answerLen)
        return KV_ERR_SLOT_PARAM;
    KvResult rc = SlotPreCall(handle, kind, data, inLen, answerLen);
    if (rc != KV_OK)
        return rc;
    return WithApp(handle, [&](BlkSlotCtxTag *ctx, uint32_t appIndex) -> KvResult {
        uint32_t app = kAnyApp;
        // Only kind 1 on a type-2 token addresses an application. Other requests go out with index
        // 255 and need a plain slot number as handle: 0x02 passes, 0x302 is refused.
        if (kind == 1 && ctx->u4TokenType == kTokenType2)
            app = appIndex;
        else if (handle > 0xFFu)
            return KV_ERR_SLOT_PARAM;
        uint8_t *io = static_cast<uint8_t *>(data);
        // The same buffer serves as input and output, so the answer overwrites the request in
        // place.
        return SLOT_DRV(ctx, DrvGetRemoteAuthParam, app, kind, io, inLen, io, answerLen);
    });
}

KvResult SlotGetRemoteAuthParam(uint32_t handle, uint32_t kind, void *data, uint32_t *answerLen)
{
    // Passes an input length of 0, so the content of data is not offered as a request. The
    // argument checks and SlotPreCall are left to the Ex variant.
    return SlotGetRemoteAuthParamEx(handle, kind, data, 0, answerLen);
}
