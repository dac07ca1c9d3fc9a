// The two PINs of an application: verification, change, information,
// unblocking and logging out.
#include "skf/skf_app_common.h"
#include "skf/skf_functions.h"
#include "skf/skf_hooks.h"

#include "kvslotclient.h"

namespace {

// Carries out PIN operations on one application of a token. Each entry point turns the application
// handle into a record, calls the Slot API with the record's slotApp and leaves through SkfExit,
// passing the call lock once the handle check has run. Texts for a change or an unblocking first
// go through the optional rule hook, as do those for a verification unless a verify hook takes it
// over. After a success these three read the remaining tries, and their result passes through
// SkfTranslateWrongPin.
typedef KvResult (*PFN_SkfHookVerifyPin)(uint32_t slotId, uint32_t slotApp, uint32_t slotPinType,
                                         const char *pin);

// PIN types as the caller numbers them, which is also how PinRule receives them. The Slot API
// takes the value mapped by SkfMapPinType, or kSkfSlotPinAdmin, instead.
constexpr ULONG kGmtAdminPin = 0;
constexpr ULONG kGmtUserPin = 1;
constexpr uint32_t kPinStateDefault = 1;

// Entry 7 of the hook block for each PIN text; non-zero stops the call.
KvResult PinRule(ULONG pinType, const char *pin)
{
    // The hook is optional: with none installed the result is 0 and the call goes on.
    PFN_SkfHookPinRule rule = g_blkSkfHook.SkfHookPinRule;
    return rule ? rule(pinType, pin) : 0;
}

} // namespace

// The PIN type and the count pointer are checked before the handle, so those failures leave with
// no call lock to pass on.
ULONG KvSKF_VerifyPIN(HAPPLICATION hApplication, ULONG ulPINType, LPSTR szPIN, ULONG *pulRetryCount)
{
    static const char kOp[] = "KvSKF_VerifyPIN";
    uint32_t pinType = 0;
    KvResult rc = SkfMapPinType(ulPINType, &pinType);
    if (rc)
        return SkfExit(kOp, rc, nullptr);
    if (!pulRetryCount)
        return SkfExit(kOp, KV_SAR_INVALID_PARAM, nullptr);
    uint32_t callLock = 0;
    SkfAppRec *app = nullptr;
    rc = SkfCheckAppHandle(SkfHandleValue(hApplication), true, &app, &callLock);
    if (rc)
        return SkfExit(kOp, rc, &callLock);
    // An installed verify hook replaces both PinRule and XSlotVerifyPin, and gets the mapped type
    // where PinRule gets the caller's. The cast hides the signature from the compiler, so the
    // hook's real one must match PFN_SkfHookVerifyPin. The tries are read from the Slot API in
    // either case.
    if (auto verify = reinterpret_cast<PFN_SkfHookVerifyPin>(g_blkSkfHook.SkfHookVerifyPin)) {
        rc = verify(app->slotId, app->slotApp, pinType, szPIN);
    } else {
        rc = PinRule(ulPINType, szPIN);
        // A verified user PIN stays in the Slot API's PIN cache; an empty
        // one clears the cache.
        if (rc == 0)
            rc = XSlotVerifyPin(app->slotApp, pinType, szPIN, SkfTextLen(szPIN));
    }
    if (rc == 0)
        rc = XSlotGetPinInfo(app->slotApp, pinType, nullptr, pulRetryCount, nullptr);
    return SkfExit(kOp, SkfTranslateWrongPin(rc, pulRetryCount), &callLock);
}

// Both texts must pass the rule, the old one first, before the handle is looked at. The type and
// the count pointer come after the handle, so a bad handle is reported ahead of a bad type.
ULONG KvSKF_ChangePIN(HAPPLICATION hApplication, ULONG ulPINType, LPSTR szOldPin, LPSTR szNewPin,
                      ULONG *pulRetryCount)
{
    static const char kOp[] = "KvSKF_ChangePIN";
    // The rule sees the caller's type before SkfMapPinType has checked it, so it may be handed a
    // value that is refused further down.
    KvResult rc = PinRule(ulPINType, szOldPin);
    if (rc == 0)
        rc = PinRule(ulPINType, szNewPin);
    if (rc)
        return SkfExit(kOp, rc, nullptr);
    uint32_t callLock = 0;
    SkfAppRec *app = nullptr;
    rc = SkfCheckAppHandle(SkfHandleValue(hApplication), true, &app, &callLock);
    if (rc)
        return SkfExit(kOp, rc, &callLock);
    uint32_t pinType = 0;
    rc = SkfMapPinType(ulPINType, &pinType);
    if (rc == 0 && !pulRetryCount)
        rc = KV_SAR_INVALID_PARAM;
    if (rc)
        return SkfExit(kOp, rc, &callLock);
    rc =
        XSlotChangePin(app->slotApp, pinType, szOldPin, SkfTextLen(szOldPin), szNewPin, SkfTextLen(szNewPin));
    // Runs only after the change went through; an error from this query becomes the call's result
    // although the new PIN is already set.
    if (rc == 0)
        rc = XSlotGetPinInfo(app->slotApp, pinType, nullptr, pulRetryCount, nullptr);
    return SkfExit(kOp, SkfTranslateWrongPin(rc, pulRetryCount), &callLock);
}

// All three outputs are required. The two counts are filled by the Slot API directly, while the
// default flag is derived from the state: 1 gives 1, any other value gives 0.
ULONG KvSKF_GetPINInfo(HAPPLICATION hApplication, ULONG ulPINType, ULONG *pulMaxRetryCount,
                       ULONG *pulRemainRetryCount, BOOL *pbDefaultPin)
{
    static const char kOp[] = "KvSKF_GetPINInfo";
    uint32_t callLock = 0;
    SkfAppRec *app = nullptr;
    KvResult rc = SkfCheckAppHandle(SkfHandleValue(hApplication), true, &app, &callLock);
    if (rc)
        return SkfExit(kOp, rc, &callLock);
    uint32_t pinType = 0;
    rc = SkfMapPinType(ulPINType, &pinType);
    if (rc == 0 && (!pulMaxRetryCount || !pulRemainRetryCount || !pbDefaultPin))
        rc = KV_SAR_INVALID_PARAM;
    if (rc)
        return SkfExit(kOp, rc, &callLock);
    uint32_t state = 0;
    rc = XSlotGetPinInfo(app->slotApp, pinType, pulMaxRetryCount, pulRemainRetryCount, &state);
    // Only the first byte of the caller's BOOL is written.
    if (rc == 0)
        *reinterpret_cast<BYTE *>(pbDefaultPin) = state == kPinStateDefault ? 1 : 0;
    return SkfExit(kOp, rc, &callLock);
}

// There is no type argument, so the rule runs with fixed types: 0 for the administrator's text,
// then 1 for the new user text.
ULONG KvSKF_UnblockPIN(HAPPLICATION hApplication, LPSTR szAdminPIN, LPSTR szNewUserPIN, ULONG *pulRetryCount)
{
    static const char kOp[] = "KvSKF_UnblockPIN";
    KvResult rc = PinRule(kGmtAdminPin, szAdminPIN);
    if (rc == 0)
        rc = PinRule(kGmtUserPin, szNewUserPIN);
    if (rc)
        return SkfExit(kOp, rc, nullptr);
    uint32_t callLock = 0;
    SkfAppRec *app = nullptr;
    rc = SkfCheckAppHandle(SkfHandleValue(hApplication), true, &app, &callLock);
    // The rc test comes first so that a handle error isn't overwritten by the parameter error.
    if (rc == 0 && (!szAdminPIN || !szNewUserPIN || !pulRetryCount))
        rc = KV_SAR_INVALID_PARAM;
    if (rc)
        return SkfExit(kOp, rc, &callLock);
    rc = XSlotUnblockPin(app->slotApp, szAdminPIN, SkfTextLen(szAdminPIN), szNewUserPIN,
                         SkfTextLen(szNewUserPIN));
    // The administrator PIN's tries are reported.
    if (rc == 0)
        rc = XSlotGetPinInfo(app->slotApp, kSkfSlotPinAdmin, nullptr, pulRetryCount, nullptr);
    return SkfExit(kOp, SkfTranslateWrongPin(rc, pulRetryCount), &callLock);
}

// Takes no PIN type: the state is cleared for the application as a whole, through its slotApp.
ULONG KvSKF_ClearSecureState(HAPPLICATION hApplication)
{
    static const char kOp[] = "KvSKF_ClearSecureState";
    uint32_t callLock = 0;
    SkfAppRec *app = nullptr;
    KvResult rc = SkfCheckAppHandle(SkfHandleValue(hApplication), true, &app, &callLock);
    if (rc == 0)
        rc = XSlotClearSecureState(app->slotApp);
    return SkfExit(kOp, rc, &callLock);
}
