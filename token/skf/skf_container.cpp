// Containers of an application: creating, opening, closing, listing, typing
// and deleting them.
#include "skf/skf_app_common.h"
#include "skf/skf_functions.h"
#include "skf/skf_hooks.h"

#include "kvslotclient.h"

#include <string.h>

namespace {

// Serves the SKF container calls by checking the handle, passing the request to the token through
// the Slot layer and keeping a host record for each container handle given out. Creating and
// opening differ only in how they obtain the Slot number; both then build the record from the
// application's own. Closing works on host records and the token objects under them, while
// deleting removes the container from the token first and then closes the handles that pointed at
// it. The status rc runs through each call as a chain: the first failure skips the later steps and
// reaches SkfExit together with callLock.
constexpr uint32_t kDeleteWholeContainer = 0x33;
constexpr ULONG kCntEmpty = 0;
constexpr ULONG kCntRsa = 1;
constexpr ULONG kCntEcc = 2;
constexpr uint32_t kKeyAlgRsa = 0;

// Takes device, slot and application numbers from the parent's record, so a container record
// agrees with the application it was opened under. It doesn't look for an earlier handle of the
// same container, which is why KvSKF_DeleteContainer has to be ready for several.
KvResult RegisterCnt(uint64_t application, const SkfAppRec &app, uint32_t slotCnt, const char *name,
                     HCONTAINER *out)
{
    // Zeroing the record also terminates the name: the copy below stops one byte short of the
    // field, so its last byte stays 0.
    SkfCntRec rec = {};
    rec.device = app.device;
    rec.application = application;
    rec.slotId = app.slotId;
    rec.slotApp = app.slotApp;
    rec.slotCnt = slotCnt;
    // The Slot layer took the name: at most 64 characters.
    memcpy(rec.name, name, strnlen(name, sizeof(rec.name) - 1));
    uint64_t handle = 0;
    KvResult rc = SkfRegisterHandle(kSkfContainer, &rec, &handle);
    if (rc == 0)
        *out = SkfHandleOf(handle);
    return rc;
}

// The container type from a key part whose key pair is (partly) present.
bool TypeOfPart(const BlkCntKeyInfoTag &part, ULONG *type)
{
    // Either half of the key pair is enough. With neither present *type is left as it was, and
    // KvSKF_GetContainerType relies on that to keep its default.
    if (!(part.u4Flags & (KV_CNT_KEY_PUBLIC | KV_CNT_KEY_PRIVATE)))
        return false;
    *type = part.u4Alg == kKeyAlgRsa ? kCntRsa : kCntEcc;
    return true;
}

} // namespace

ULONG KvSKF_CreateContainer(HAPPLICATION hApplication, LPSTR szContainerName, HCONTAINER *phContainer)
{
    static const char kOp[] = "KvSKF_CreateContainer";
    uint32_t callLock = 0;
    uint64_t application = SkfHandleValue(hApplication);
    SkfAppRec *app = nullptr;
    KvResult rc = SkfCheckAppHandle(application, true, &app, &callLock);
    if (rc == 0 && (!szContainerName || !phContainer))
        rc = KV_SAR_INVALID_PARAM;
    // The pre-check comes before the token is changed; if it refuses, no container has been made.
    if (rc == 0)
        rc = SkfKeyUsePreCheck(app->slotId, app->slotApp, kSkfUseCntCreate);
    uint32_t slotCnt = 0;
    if (rc == 0)
        rc = XSlotCntCreate(app->slotApp, szContainerName, &slotCnt);
    if (rc == 0)
        rc = RegisterCnt(application, *app, slotCnt, szContainerName, phContainer);
    return SkfExit(kOp, rc, &callLock);
}

ULONG KvSKF_OpenContainer(HAPPLICATION hApplication, LPSTR szContainerName, HCONTAINER *phContainer)
{
    static const char kOp[] = "KvSKF_OpenContainer";
    uint32_t callLock = 0;
    uint64_t application = SkfHandleValue(hApplication);
    SkfAppRec *app = nullptr;
    KvResult rc = SkfCheckAppHandle(application, true, &app, &callLock);
    if (rc == 0 && (!szContainerName || !phContainer))
        rc = KV_SAR_INVALID_PARAM;
    uint32_t slotCnt = 0;
    // The name is looked up on the token at each open, so the record carries the number the
    // container has now.
    if (rc == 0)
        rc = XSlotCntFind(app->slotApp, szContainerName, &slotCnt);
    if (rc == 0)
        rc = RegisterCnt(application, *app, slotCnt, szContainerName, phContainer);
    return SkfExit(kOp, rc, &callLock);
}

ULONG KvSKF_CloseContainer(HCONTAINER hContainer)
{
    static const char kOp[] = "KvSKF_CloseContainer";
    uint32_t callLock = 0;
    uint64_t handle = SkfHandleValue(hContainer);
    KvResult rc = SkfCheckCntHandle(handle, false, nullptr, &callLock);
    // The handle of a token that was pulled goes on the host alone.
    if (rc == 0 || rc == KV_SAR_DEVICE_REMOVED)
        rc = SkfCloseRecordsReleasing(handle);
    return SkfExit(kOp, rc, &callLock);
}

ULONG KvSKF_DeleteContainer(HAPPLICATION hApplication, LPSTR szContainerName)
{
    static const char kOp[] = "KvSKF_DeleteContainer";
    uint32_t callLock = 0;
    SkfAppRec *app = nullptr;
    KvResult rc = SkfCheckAppHandle(SkfHandleValue(hApplication), true, &app, &callLock);
    if (rc == 0 && !szContainerName)
        rc = KV_SAR_INVALID_PARAM;
    uint32_t slotCnt = 0;
    if (rc == 0)
        rc = XSlotCntFind(app->slotApp, szContainerName, &slotCnt);
    // The lookup comes first, so an unknown name ends the call before the pre-check, and slotCnt
    // is valid by the time of the delete.
    if (rc == 0)
        rc = SkfKeyUsePreCheck(app->slotId, app->slotApp, kSkfUseCntDelete);
    if (rc == 0)
        rc = XSlotCntDelete(slotCnt, kDeleteWholeContainer);
    // Every handle this process holds for the container is closed with what
    // was made under it (the slot lock is this call's already): the Slot API
    // gives its number to the next container made.
    if (rc == 0) {
        // Runs only after the token confirmed the deletion; a refused delete leaves the open
        // handles usable. The first close that fails sets rc, and the rest of the loop then does
        // nothing.
        for (uint64_t open : SkfFindCntsBySlotCnt(slotCnt))
            if (rc == 0)
                rc = SkfCloseRecordsReleasing(open);
    }
    return SkfExit(kOp, rc, &callLock);
}

ULONG KvSKF_EnumContainer(HAPPLICATION hApplication, LPSTR szContainerName, ULONG *pulSize)
{
    static const char kOp[] = "KvSKF_EnumContainer";
    uint32_t callLock = 0;
    SkfAppRec *app = nullptr;
    KvResult rc = SkfCheckAppHandle(SkfHandleValue(hApplication), true, &app, &callLock);
    if (rc == 0 && !pulSize)
        rc = KV_SAR_INVALID_PARAM;
    // The name buffer may be null here, since only pulSize is checked; both go on to the Slot
    // layer as the caller gave them.
    if (rc == 0)
        rc = XSlotCntListName(app->slotApp, szContainerName, pulSize);
    return SkfExit(kOp, rc, &callLock);
}

ULONG KvSKF_GetContainerType(HCONTAINER hContainer, ULONG *pulContainerType)
{
    static const char kOp[] = "KvSKF_GetContainerType";
    if (!pulContainerType)
        return SkfExit(kOp, KV_SAR_INVALID_PARAM, nullptr);
    uint32_t callLock = 0;
    SkfCntRec *cnt = nullptr;
    KvResult rc = SkfCheckCntHandle(SkfHandleValue(hContainer), true, &cnt, &callLock);
    BlkCntInfoTag info;
    memset(&info, 0, sizeof(info));
    if (rc == 0)
        rc = XSlotCntGetInfo(cnt->slotCnt, &info);
    if (rc == 0) {
        // The signing part decides and the exchange part is asked only when the signing part holds
        // no key. With no signing key and an exchange key of u4Alg 0 the result is 1; with no key
        // in either part it stays 0.
        ULONG type = kCntEmpty;
        if (!TypeOfPart(info.blkSignKey, &type))
            TypeOfPart(info.blkExchangeKey, &type);
        *pulContainerType = type;
    }
    return SkfExit(kOp, rc, &callLock);
}
