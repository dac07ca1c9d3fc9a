// Shared checks of the application-level SKF functions.
#include "skf/skf_app_common.h"

#include "kvslot.h"
#include "kvslotclient.h"

#include <string.h>

namespace {

constexpr KvResult kWrongPinNoneLeft = 0xE06163C0u;
constexpr KvResult kPinBlocked = 0xE0616983u;
constexpr KvResult kWrongPinFirst = 0xE06163C1u;
constexpr KvResult kWrongPinLast = 0xE06163CFu;
constexpr uint32_t kReservedPrefixOn = 0;

constexpr ULONG kAcceptedRights[] = {0x00, 0x01, 0x10, 0x11, 0xFF};

// What the drivers answer for a container name the token does not hold: the
// type-1 volume's container lookup, the type-2 card's open.
constexpr KvResult kNoContainerType1 = 0xE0603104u;
constexpr KvResult kNoContainerCard = KV_ERR_CARD_SW_BASE | 0x6A88u;

KvResult CheckKind(uint64_t handle, uint32_t kind, bool checkDevice, void **record, uint32_t *callLock)
{
    if (SkfHandleKindOf(handle) != kind || handle >> 32)
        return KV_SAR_INVALID_HANDLE;
    return SkfCheckHandle(handle, checkDevice, record, callLock);
}

} // namespace

KvResult SkfCheckAppHandle(uint64_t handle, bool checkDevice, SkfAppRec **record, uint32_t *callLock)
{
    void *found = nullptr;
    KvResult rc = CheckKind(handle, kSkfApplication, checkDevice, &found, callLock);
    if (rc == 0 && record)
        *record = static_cast<SkfAppRec *>(found);
    return rc;
}

KvResult SkfCheckCntHandle(uint64_t handle, bool checkDevice, SkfCntRec **record, uint32_t *callLock)
{
    void *found = nullptr;
    KvResult rc = CheckKind(handle, kSkfContainer, checkDevice, &found, callLock);
    if (rc == 0 && record)
        *record = static_cast<SkfCntRec *>(found);
    return rc;
}

KvResult SkfCheckCntForUse(uint64_t handle, SkfCntRec **record, uint32_t *callLock)
{
    SkfCntRec *cnt = nullptr;
    KvResult rc = SkfCheckCntHandle(handle, true, &cnt, callLock);
    if (rc)
        return rc;
    // The Slot handle is the container's place: another program may have
    // deleted the container and made one of its own there, and this process
    // may have opened that one since. The name is looked up on the card's
    // tables of this hold, which the change that follows reads no more.
    uint32_t found = 0;
    rc = XSlotCntFind(cnt->slotApp, cnt->name, &found);
    if (rc == kNoContainerType1 || rc == kNoContainerCard || (rc == 0 && found != cnt->slotCnt))
        return KV_SAR_INVALID_HANDLE;
    if (rc == 0 && record)
        *record = cnt;
    return rc;
}

KvResult SkfMapPinType(ULONG pinType, uint32_t *slotPinType)
{
    switch (pinType) {
    case 1:
        *slotPinType = kSkfSlotPinUser;
        return 0;
    case 0:
        *slotPinType = kSkfSlotPinAdmin;
        return 0;
    default:
        return KV_SAR_USER_TYPE_INVALID;
    }
}

KvResult SkfTranslateWrongPin(KvResult status, ULONG *retryCount)
{
    if (status == kWrongPinNoneLeft || status == kPinBlocked) {
        if (retryCount)
            *retryCount = 0;
        return KV_SAR_PIN_LOCKED;
    }
    if (status >= kWrongPinFirst && status <= kWrongPinLast) {
        if (retryCount)
            *retryCount = status & 0xF;
        return KV_SAR_PIN_INCORRECT;
    }
    return status;
}

bool SkfRightsValid(ULONG rights)
{
    for (ULONG accepted : kAcceptedRights)
        if (rights == accepted)
            return true;
    return false;
}

KvResult SkfTokenInfo(uint32_t slotId, BlkTokenInfoTag *info)
{
    memset(info, 0, sizeof(*info));
    info->u4Size = KV_TOKEN_INFO_SIZE;
    info->u4Version = KV_TOKEN_INFO_VERSION;
    return XSlotGetTokenInfo(slotId, info);
}

KvResult SkfTokenKind(uint32_t slotId, uint32_t *kind)
{
    BlkTokenInfoTag info;
    KvResult rc = SkfTokenInfo(slotId, &info);
    if (rc == 0)
        *kind = info.u4TokenType;
    KvMemSafeClear(&info, sizeof(info));
    return rc;
}

KvResult SkfReservedPrefix(const char **prefix)
{
    *prefix = "";
    PFN_HookGetProductProfile get = g_blkProductHook.HookGetProductProfile;
    if (!get)
        return KV_ERR_INVALID_DATA;
    ProductProfile *profile = nullptr;
    if (get(&profile) != 0 || !profile || profile->u4AppMode != kReservedPrefixOn)
        return 0;
    // The profile keeps the prefix NUL-terminated inside its field.
    if (memchr(profile->szAppNamePrefix, 0, sizeof(profile->szAppNamePrefix)))
        *prefix = profile->szAppNamePrefix;
    return 0;
}

bool SkfIsReservedFileName(const char *name)
{
    const char *prefix = "";
    if (!name || SkfReservedPrefix(&prefix) != 0)
        return false;
    size_t len = strlen(prefix);
    return len != 0 && strncmp(name, prefix, len) == 0;
}

uint32_t SkfTextLen(const char *text) { return text ? uint32_t(strlen(text)) : 0; }
