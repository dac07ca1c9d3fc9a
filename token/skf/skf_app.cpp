// Applications: creating, listing, deleting, opening and closing the named
// security domains of a token.
#include "skf/skf_app_common.h"
#include "skf/skf_functions.h"
#include "skf/skf_hooks.h"

#include "kvslotclient.h"

#include <string.h>

namespace {

// Has to match XSlotAppCreate argument for argument, because KvSKF_CreateApplication calls either
// one through the same pointer.
typedef KvResult (*PFN_SkfHookAppCreate)(uint32_t slotId, const char *name, const char *soPin, uint32_t soLen,
                                         uint32_t soRetries, const char *userPin, uint32_t userLen,
                                         uint32_t userRetries, uint32_t rights, uint32_t *slotApp);

// PIN types as the PIN rule hook receives them. They follow the GM/T numbering that SkfMapPinType
// takes, not the Slot API's, where the user is 1 and the administrator 2.
constexpr ULONG kGmtAdminPin = 0;
constexpr ULONG kGmtUserPin = 1;

// Registers an open application; the name is kept cut to 32 characters.
KvResult RegisterApp(uint64_t device, uint32_t slotId, const char *name, uint32_t slotApp, HAPPLICATION *out)
{
    // Zeroing the record is what terminates the name: strncpy stops one byte short of the field
    // and adds no terminator to a longer name. A null name leaves the field empty.
    SkfAppRec rec = {};
    rec.device = device;
    rec.slotId = slotId;
    rec.slotApp = slotApp;
    if (name)
        strncpy(rec.name, name, sizeof(rec.name) - 1);
    uint64_t handle = 0;
    KvResult rc = SkfRegisterHandle(kSkfApplication, &rec, &handle);
    if (rc == 0)
        *out = SkfHandleOf(handle);
    return rc;
}

} // namespace

ULONG KvSKF_CreateApplication(DEVHANDLE hDev, LPSTR szAppName, LPSTR szAdminPin, ULONG dwAdminPinRetryCount,
                              LPSTR szUserPin, ULONG dwUserPinRetryCount, ULONG dwCreateFileRights,
                              HAPPLICATION *phApplication)
{
    static const char kOp[] = "KvSKF_CreateApplication";
    // With a rule installed, both PINs must pass it before anything else is looked at, the
    // administrator's first. Its status goes to SkfExit as it stands, so a refused PIN is reported
    // ahead of a bad handle or bad rights.
    if (PFN_SkfHookPinRule rule = g_blkSkfHook.SkfHookPinRule) {
        KvResult rc = rule(kGmtAdminPin, szAdminPin);
        if (rc == 0)
            rc = rule(kGmtUserPin, szUserPin);
        if (rc)
            return SkfExit(kOp, rc, nullptr);
    }
    // SkfRightsValid matches whole values, not bits: 0x11 is accepted, 0x02 is not.
    if (!phApplication || !SkfRightsValid(dwCreateFileRights))
        return SkfExit(kOp, KV_SAR_INVALID_PARAM, nullptr);
    uint32_t callLock = 0;
    uint64_t device = SkfHandleValue(hDev);
    SkfDevRec *dev = nullptr;
    KvResult rc = SkfCheckDevHandle(device, true, KV_SKF_WAIT_FOREVER, &dev, &callLock);
    if (rc)
        return SkfExit(kOp, rc, &callLock);
    uint32_t slotId = dev->slotId, slotApp = 0;
    // The cast drops the compiler's check of the signature, so an installed hook must really have
    // the type above. With no hook set, the Slot API creates the application.
    auto create = reinterpret_cast<PFN_SkfHookAppCreate>(g_blkSkfHook.SkfHookAppCreate);
    if (!create)
        create = XSlotAppCreate;
    // A null PIN is passed on as a null pointer with length 0, since SkfTextLen accepts null.
    rc = create(slotId, szAppName, szAdminPin, SkfTextLen(szAdminPin), dwAdminPinRetryCount, szUserPin,
                SkfTextLen(szUserPin), dwUserPinRetryCount, dwCreateFileRights, &slotApp);
    if (rc == 0)
        rc = RegisterApp(device, slotId, szAppName, slotApp, phApplication);
    return SkfExit(kOp, rc, &callLock);
}

ULONG KvSKF_EnumApplication(DEVHANDLE hDev, LPSTR szAppName, ULONG *pulSize)
{
    static const char kOp[] = "KvSKF_EnumApplication";
    uint32_t callLock = 0;
    SkfDevRec *dev = nullptr;
    KvResult rc = SkfCheckDevHandle(SkfHandleValue(hDev), true, KV_SKF_WAIT_FOREVER, &dev, &callLock);
    // Tested after the handle, so a bad device handle is reported first. The name buffer and size
    // then go to XSlotAppEnum unchanged, which alone decides how a null or short buffer is
    // answered.
    if (rc == 0 && !pulSize)
        rc = KV_SAR_INVALID_PARAM;
    if (rc == 0)
        rc = XSlotAppEnum(dev->slotId, szAppName, pulSize);
    return SkfExit(kOp, rc, &callLock);
}

ULONG KvSKF_DeleteApplication(DEVHANDLE hDev, LPSTR szAppName)
{
    static const char kOp[] = "KvSKF_DeleteApplication";
    uint32_t callLock = 0;
    SkfDevRec *dev = nullptr;
    KvResult rc = SkfCheckDevHandle(SkfHandleValue(hDev), true, KV_SKF_WAIT_FOREVER, &dev, &callLock);
    if (rc)
        return SkfExit(kOp, rc, &callLock);
    // Copied out of the record, so the search and closing below do not depend on dev while
    // registry records are being removed.
    uint32_t slotId = dev->slotId;
    rc = XSlotAppDelete(slotId, szAppName);
    // Every handle this process holds of the application goes, through
    // whichever device handle it was opened, with every handle under it: the
    // Slot API gives its number to the next application made.
    if (rc == 0 && szAppName) {
        // The search runs once, before the first close. After a failed close the remaining handles
        // are skipped and that error is returned, although the token has already deleted the
        // application.
        for (uint64_t open : SkfFindAppsByName(slotId, szAppName))
            if (rc == 0)
                rc = SkfCloseRecordsReleasing(open);
    }
    return SkfExit(kOp, rc, &callLock);
}

ULONG KvSKF_OpenApplication(DEVHANDLE hDev, LPSTR szAppName, HAPPLICATION *phApplication)
{
    static const char kOp[] = "KvSKF_OpenApplication";
    if (!phApplication)
        return SkfExit(kOp, KV_SAR_INVALID_PARAM, nullptr);
    uint32_t callLock = 0;
    uint64_t device = SkfHandleValue(hDev);
    SkfDevRec *dev = nullptr;
    KvResult rc = SkfCheckDevHandle(device, true, KV_SKF_WAIT_FOREVER, &dev, &callLock);
    if (rc)
        return SkfExit(kOp, rc, &callLock);
    // The slot number comes from the checked device record. slotApp is filled by the token and
    // kept in the new record, where KvSKF_CloseApplication later finds it.
    uint32_t slotId = dev->slotId, slotApp = 0;
    rc = XSlotAppOpen(slotId, szAppName, &slotApp);
    if (rc == 0)
        rc = RegisterApp(device, slotId, szAppName, slotApp, phApplication);
    return SkfExit(kOp, rc, &callLock);
}

ULONG KvSKF_CloseApplication(HAPPLICATION hApplication)
{
    static const char kOp[] = "KvSKF_CloseApplication";
    uint32_t callLock = 0;
    uint64_t handle = SkfHandleValue(hApplication);
    SkfAppRec *app = nullptr;
    // KV_SAR_DEVICE_REMOVED comes back when the slot is empty or its token's instance id differs
    // from the one recorded for the device. app stays null then, so it may be used only when rc is
    // 0.
    KvResult rc = SkfCheckAppHandle(handle, true, &app, &callLock);
    // The handle of a replaced token is closed without asking the token.
    if (rc == 0)
        rc = XSlotAppClose(app->slotApp);
    else if (rc == KV_SAR_DEVICE_REMOVED)
        rc = 0;
    // Works from the handle value, as there may be no app record pointer here. For a pulled token
    // rc was turned to 0, so the handle and those under it still go. If XSlotAppClose fails, the
    // records stay and the caller can close again.
    if (rc == 0)
        rc = SkfCloseRecordsReleasing(handle);
    return SkfExit(kOp, rc, &callLock);
}
