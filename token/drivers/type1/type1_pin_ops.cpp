// The PIN operations of the type-1 table: verification, change, unblock and
// remote unblock of PINs already in their card form, each with the
// confirmation on the token, and the user PIN's retry counters in the shared
// cache kept in step with the card.
#include "fat_volume_internal.h"
#include "type1_confirm.h"

namespace {

constexpr uint32_t kMaxPinForm = 64;
constexpr uint32_t kUnblockForm = 16; // the unblock command carries two 16-byte blocks
constexpr uint32_t kRemoteCmdSize = 1152;

// Confirmation kinds and hook-17 selectors of the PIN operations.
constexpr uint32_t kKindVerify = 3;
constexpr uint32_t kKindChange = 4;
constexpr uint32_t kKindChangeTries = 8;
constexpr uint32_t kKindChangeB2 = 10;
constexpr uint32_t kKindUnblock = 11;

// Hook entry 23: builds the remote-unblock command (empty in this build).
typedef KvResult (*PFN_T1BuildRemoteUnblock)(uint32_t slot, uint32_t one, uint8_t keyByte,
                                             const BlkRemoteUnblockTag *record, const uint8_t *data,
                                             uint32_t len, const uint8_t *pin, uint32_t pinLen, uint8_t *cmd,
                                             uint32_t *cmdLen);

// The card reference of a PIN type; 0 for the device key's types, which
// have operations of their own.
uint32_t CardReference(uint32_t pinType)
{
    switch (pinType) {
    case 2:
        return 3;
    case 3:
        return 2;
    case 4:
    case 5:
        return 0;
    default:
        return 1;
    }
}

// The PIN type whose information read asks for a card reference.
uint32_t InfoPinType(uint32_t ref) { return ref == 3 ? 2 : ref == 2 ? 3 : 1; }

bool FormOk(const uint8_t *form, uint32_t len) { return len <= kMaxPinForm && (form || len == 0); }

bool WrongPin(KvResult rc) { return (rc & 0xFFFFFFF0u) == KV_T1_SW(0x63C0); }

uint32_t *CachedUserTries(BlkZuzEvaroCtxTag *ctx) { return ZuzEvaroCache(ctx)->au4PinInfo; }

// Remaining tries of the reference (the user PIN's from the shared cache when valid).
KvResult RemainingTries(uint32_t slot, uint32_t app, uint32_t ref, uint32_t *left)
{
    return Type1DrvGetPinInfo(slot, app, InfoPinType(ref), nullptr, left, nullptr);
}

// The statuses by which a change or unblock waits, given its own restart status.
bool ChangeWaits(KvResult rc, uint16_t own)
{
    return rc == KV_T1_SW(own) || Type1SwIn(rc, 0x9090, 0x90AF) || rc == KV_T1_SW(0x90B2);
}

// After the card took a new user PIN from an unblock: bookkeeping, then the
// user PIN's counters read again, all tries left.
KvResult AfterUnblock(uint32_t slot, uint32_t app, BlkZuzEvaroCtxTag *ctx)
{
    Type1PinStateBookkeeping(ctx);
    uint32_t maxTries = 0;
    KvResult rc = Type1DrvGetPinInfo(slot, app, 1, &maxTries, nullptr, nullptr);
    if (rc == 0)
        CachedUserTries(ctx)[1] = CachedUserTries(ctx)[0];
    return rc;
}

} // namespace

KvResult Type1DrvVerifyPin(uint32_t slot, uint32_t app, uint32_t pinType, const uint8_t *pin, uint32_t len)
{
    KvResult rc = Type1CheckAppId(app, KV_ERR_T1_BAD_APP);
    if (rc != 0)
        return rc;
    const uint32_t ref = CardReference(pinType);
    if (ref == 0 || !FormOk(pin, len))
        return KV_ERR_SLOT_PARAM;
    BlkZuzEvaroCtxTag *ctx = nullptr;
    uint32_t left = 0;
    if ((rc = Type1GetMountedCtx(slot, &ctx)) != 0 || (rc = RemainingTries(slot, app, ref, &left)) != 0)
        return rc;

    Type1ConfirmOp op;
    op.kind = kKindVerify;
    op.app = app;
    op.mapCancel = true;
    // Few tries left: the window is up before the PIN goes to the card.
    op.showFirst = left <= 2;
    op.waits = [](KvResult r) { return Type1SwIn(r, 0x9090, 0x909F) || r == KV_T1_SW(0x90B1); };
    rc = Type1RunConfirm(
        slot, op, [&](BlkUiConfirmPayloadTag &p) { p.operationValue = left; },
        [&](BlkUiConfirmPayloadTag &p) {
            KvResult r = FatAuthSend(slot, ref, pin, len);
            if (Type1SwIn(r, 0x9090, 0x909F))
                p.operationValue = r & 0xF;
            return r;
        },
        nullptr, nullptr);
    if (ref == 1 && WrongPin(rc))
        CachedUserTries(ctx)[1] = rc & 0xF;
    else if (ref == 1 && rc == 0)
        CachedUserTries(ctx)[1] = CachedUserTries(ctx)[0];
    return rc;
}

KvResult Type1DrvChangePin(uint32_t slot, uint32_t app, uint32_t pinType, const uint8_t *oldPin,
                           uint32_t oldLen, const uint8_t *newPin, uint32_t newLen)
{
    KvResult rc = Type1CheckAppId(app, KV_ERR_T1_BAD_APP);
    BlkZuzEvaroCtxTag *ctx = nullptr;
    if (rc != 0 || (rc = Type1GetMountedCtx(slot, &ctx)) != 0)
        return rc;
    const uint32_t ref = CardReference(pinType);
    if (ref == 0 || !FormOk(oldPin, oldLen) || !FormOk(newPin, newLen))
        return KV_ERR_SLOT_PARAM;
    uint32_t left = 0;
    void *attrRecord = nullptr;
    if ((rc = RemainingTries(slot, app, ref, &left)) != 0 || (rc = SlotGetDrvAttr(slot, &attrRecord)) != 0)
        return rc;
    if (!attrRecord)
        return KV_ERR_INVALID_DATA;
    const bool showTries = static_cast<const BlkT1DrvAttrTag *>(attrRecord)->u4Byte4Bit1 == 1;

    Type1ConfirmOp op;
    op.kind = kKindChange;
    op.app = app;
    op.mapCancel = true;
    op.waits = [](KvResult r) { return ChangeWaits(r, 0x9082); };
    op.restart = [](KvResult r) { return r == KV_T1_SW(0x9082); };
    rc = Type1RunConfirm(
        slot, op, [&](BlkUiConfirmPayloadTag &p) { p.operationValue = left; },
        [&](BlkUiConfirmPayloadTag &p) {
            KvResult r = FatChangeKeySend(slot, ref, oldPin, oldLen, newPin, newLen);
            if (r == KV_T1_SW(0x90B2))
                p.confirmKind = kKindChangeB2;
            else if (showTries && Type1SwIn(r, 0x9090, 0x90AF))
                p.confirmKind = kKindChangeTries;
            return r;
        },
        nullptr, nullptr);
    if (ref == 1 && WrongPin(rc)) {
        CachedUserTries(ctx)[1] = rc & 0xF;
    } else if (ref == 1 && rc == 0) {
        CachedUserTries(ctx)[1] = CachedUserTries(ctx)[0];
        Type1PinStateBookkeeping(ctx);
    }
    return rc;
}

KvResult Type1DrvUnblockPin(uint32_t slot, uint32_t app, const uint8_t *soPin, uint32_t soLen,
                            const uint8_t *userPin, uint32_t userLen)
{
    KvResult rc = Type1CheckAppId(app, KV_ERR_T1_BAD_APP);
    BlkZuzEvaroCtxTag *ctx = nullptr;
    if (rc != 0 || (rc = Type1GetMountedCtx(slot, &ctx)) != 0)
        return rc;
    if (!soPin || !userPin || soLen != kUnblockForm || userLen != kUnblockForm)
        return KV_ERR_SLOT_PARAM;
    uint32_t left = 0;
    if ((rc = RemainingTries(slot, app, 3, &left)) != 0)
        return rc;

    Type1ConfirmOp op;
    op.kind = kKindUnblock;
    op.app = app;
    op.mapCancel = true;
    op.waits = [](KvResult r) { return ChangeWaits(r, 0x908D); };
    op.restart = [](KvResult r) { return r == KV_T1_SW(0x908D); };
    rc = Type1RunConfirm(
        slot, op, [&](BlkUiConfirmPayloadTag &p) { p.operationValue = left; },
        [&](BlkUiConfirmPayloadTag &) { return FatCmdUnblockPin(slot, soPin, userPin); }, nullptr, nullptr);
    return rc == 0 ? AfterUnblock(slot, app, ctx) : rc;
}

KvResult Type1DrvUnblockPinRemote(uint32_t slot, uint32_t app, const BlkRemoteUnblockTag *param,
                                  const uint8_t *code, uint32_t codeLen, const uint8_t *pin, uint32_t pinLen)
{
    KvResult rc = Type1CheckAppId(app, KV_ERR_T1_BAD_APP);
    BlkZuzEvaroCtxTag *ctx = nullptr;
    if (rc != 0 || (rc = Type1GetMountedCtx(slot, &ctx)) != 0)
        return rc;
    if (!param || !FormOk(code, codeLen) || !FormOk(pin, pinLen))
        return KV_ERR_SLOT_PARAM;
    // The record's mode must be 0; its hash algorithm chooses the key byte.
    const BlkT1RemoteRecordTag remote = {param->u4Mode, 0, param->u4HashAlg};
    uint8_t keyByte = 0;
    uint32_t left = 0;
    if ((rc = FatRemoteKeyByte(&remote, &keyByte)) != 0 || (rc = RemainingTries(slot, app, 1, &left)) != 0)
        return rc;

    Type1ConfirmOp op;
    op.kind = kKindUnblock;
    op.app = 0;
    op.mapCancel = true;
    op.waits = [](KvResult r) { return ChangeWaits(r, 0x908D); };
    op.restart = [](KvResult r) { return r == KV_T1_SW(0x908D); };
    rc = Type1RunConfirm(
        slot, op, [&](BlkUiConfirmPayloadTag &p) { p.operationValue = left; },
        [&](BlkUiConfirmPayloadTag &) -> KvResult {
            PFN_T1BuildRemoteUnblock build = Type1Hook<PFN_T1BuildRemoteUnblock>(23);
            PFN_T1Transmit transmit = Type1Hook<PFN_T1Transmit>(1);
            if (!build || !transmit)
                return KV_ERR_INVALID_DATA;
            uint8_t cmd[kRemoteCmdSize], answer[256];
            uint32_t cmdLen = sizeof(cmd), answerLen = sizeof(answer);
            KvResult r = build(slot, 1, keyByte, param, code, codeLen, pin, pinLen, cmd, &cmdLen);
            if (r == 0)
                r = cmdLen <= sizeof(cmd) ? transmit(slot, cmd, cmdLen, answer, &answerLen) : KV_ERR_T1_REPLY;
            KvMemSafeClear(cmd, sizeof(cmd));
            return r;
        },
        nullptr, nullptr);
    return rc == 0 ? AfterUnblock(slot, app, ctx) : rc;
}
