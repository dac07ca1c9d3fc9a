// The token adapter's information operations (library, slot, token), the
// token label and token initialisation.
#include "kvpkcs11.h"

#include "kvslotclient.h"

#include <string.h>

namespace {

// A token reports this pair as both its hardware and its firmware version, 0.1, while a slot
// reports 0.0 for each.
constexpr uint8_t kVersion01Major = 0;
constexpr uint8_t kVersion01Minor = 1;
// The transport's answer for a slot that holds no device.
constexpr KvResult kDeviceSlotUnknown = 0xE0601002u;

// Holds a slot's token lock for the length of a scope, so the early returns below need no unlock
// of their own. Construction can fail without any other sign, so Status() has to be checked before
// the slot is used.
class TokenLock {
public:
    // The lock is taken in the body, when flag_ already has its initial 0; the flag token_lock
    // leaves there is the one handed back to token_unlock.
    explicit TokenLock(uint32_t slot) : slot_(slot) { status_ = token_lock(slot, &flag_); }
    ~TokenLock() { token_unlock(slot_, flag_); }
    KvResult Status() const { return status_; }

private:
    uint32_t slot_;
    uint32_t flag_ = 0;
    KvResult status_;
};

// The scan stops after 64 characters, so a profile text without a terminator is not read beyond
// that.
void PadProfileText(uint8_t *field, uint32_t size, const char *text)
{
    p11_pad_text(field, size, text, uint32_t(strnlen(text, 64)));
}

uint32_t Clip(uint32_t length, uint32_t room) { return length < room ? length : room; }

} // namespace

// The result has no terminator. Text is never cut to fit: in a 32-byte field 5 bytes are followed
// by 27 spaces, but 33 bytes leave 32 zeros.
void p11_pad_text(uint8_t *field, uint32_t size, const void *text, uint32_t length)
{
    memset(field, ' ', size);
    if (length > size) {
        memset(field, 0, size);
        return;
    }
    // With length 0 the text pointer is not used and may be null; the field stays all spaces.
    if (length)
        memcpy(field, text, length);
}

// Returns null exactly when it stores an error in status, so callers can test either. The callers
// here only read the profile and do not free it.
ProductProfile *p11_profile(KvResult *status)
{
    if (!g_blkProductHook.HookGetProductProfile) {
        *status = KV_ERR_INVALID_DATA;
        return nullptr;
    }
    ProductProfile *profile = nullptr;
    // A hook that reports success but leaves the pointer null counts as failed too.
    if (g_blkProductHook.HookGetProductProfile(&profile) != KV_OK || !profile) {
        *status = KvResult(CKR_GENERAL_ERROR);
        return nullptr;
    }
    *status = KV_OK;
    return profile;
}

// The profile is fetched before info is touched, so on failure the caller's structure keeps its
// old content.
KvResult token_get_library_info(CK_INFO *info)
{
    KvResult status = KV_OK;
    ProductProfile *profile = p11_profile(&status);
    if (!profile)
        return status;
    memset(info, 0, sizeof(*info));
    info->cryptokiVersion = {2, 20};
    PadProfileText(info->manufacturerID, sizeof(info->manufacturerID), profile->szManufacturer);
    info->flags = 0;
    PadProfileText(info->libraryDescription, sizeof(info->libraryDescription), profile->szLibraryDesc);
    info->libraryVersion = {1, 2};
    return KV_OK;
}

KvResult token_get_slot_info(uint32_t slot, CK_SLOT_INFO *info)
{
    BlkSlotInfoTag record;
    memset(&record, 0, sizeof(record));
    KvResult rc;
    {
        // The inner block releases the lock before the profile hook is called; the slot is queried
        // only if the lock was obtained.
        TokenLock lock(slot);
        rc = lock.Status();
        if (rc == KV_OK)
            rc = XSlotGetInfo(slot, &record);
    }
    // The slot list names every slot, also those without a device; such a
    // slot is described as one without a token.
    if (rc != KV_OK && !token_slot_empty(rc))
        return rc;
    KvResult status = KV_OK;
    ProductProfile *profile = p11_profile(&status);
    if (!profile)
        return status;
    PadProfileText(info->slotDescription, sizeof(info->slotDescription), profile->szTokenModel);
    PadProfileText(info->manufacturerID, sizeof(info->manufacturerID), profile->szManufacturer);
    info->flags = CKF_REMOVABLE_DEVICE | CKF_HW_SLOT;
    // An empty slot gets this far with rc still an error, so the record's flags count only after a
    // successful query.
    if (rc == KV_OK && (record.u4Flags & 0x1u))
        info->flags |= CKF_TOKEN_PRESENT;
    info->hardwareVersion = {0, 0};
    info->firmwareVersion = {0, 0};
    return KV_OK;
}

// Every failure, of the lock or of the query, reads as no token; callers cannot tell an error from
// an empty slot here.
bool token_present(uint32_t slot)
{
    TokenLock lock(slot);
    if (lock.Status() != KV_OK)
        return false;
    BlkSlotInfoTag record;
    memset(&record, 0, sizeof(record));
    return XSlotGetInfo(slot, &record) == KV_OK && (record.u4Flags & 0x1u);
}

bool token_slot_empty(KvResult status)
{
    return status == KV_ERR_SLOT_BAD_SLOT || status == kDeviceSlotUnknown;
}

// The slot's lock is held until return, also during the profile lookup. The caller's structure is
// written only once both the record and the profile are there.
KvResult token_get_token_info(uint32_t slot, CK_TOKEN_INFO *info)
{
    TokenLock lock(slot);
    if (lock.Status() != KV_OK)
        return lock.Status();
    BlkTokenInfoTag record;
    memset(&record, 0, sizeof(record));
    // Size and version must be set after the memset, which would otherwise clear them.
    record.u4Size = KV_TOKEN_INFO_SIZE;
    record.u4Version = KV_TOKEN_INFO_VERSION;
    KvResult rc = XSlotGetTokenInfo(slot, &record);
    if (rc != KV_OK)
        return rc;
    KvResult status = KV_OK;
    ProductProfile *profile = p11_profile(&status);
    if (!profile)
        return status;
    // The record comes from a driver: its lengths are clipped to its fields.
    p11_pad_text(info->label, sizeof(info->label), record.au1Label,
                 Clip(record.u4LabelLen, sizeof(record.au1Label)));
    PadProfileText(info->manufacturerID, sizeof(info->manufacturerID), profile->szManufacturer);
    p11_pad_text(info->serialNumber, sizeof(info->serialNumber), record.au1Serial,
                 Clip(record.u4SerialLen, sizeof(record.au1Serial)));
    info->flags = record.u4Flags;
    info->ulMaxPinLen = uint8_t(record.u4MaxPinLen);
    info->ulMinPinLen = uint8_t(record.u4MinPinLen);
    info->ulTotalPublicMemory = record.u4TotalPublicMem;
    info->ulTotalPrivateMemory = record.u4TotalPrivateMem;
    info->ulFreePublicMemory = record.u4FreePublicMem;
    info->ulFreePrivateMemory = record.u4FreePrivateMem;
    info->hardwareVersion = {kVersion01Major, kVersion01Minor};
    info->firmwareVersion = {kVersion01Major, kVersion01Minor};
    return KV_OK;
}

KvResult token_set_label(uint32_t slot, CK_ULONG selector, const char *text, CK_ULONG length)
{
    if (selector != 1)
        return KvResult(CKR_ARGUMENTS_BAD);
    if (length < strlen(text))
        return KvResult(CKR_DATA_LEN_RANGE);
    TokenLock lock(slot);
    if (lock.Status() != KV_OK)
        return lock.Status();
    return XSlotChangeLabel(slot, text);
}

// The hook turns the caller's request into the parameter block that XSlotInitToken takes. It is
// looked up before locking, so a missing hook never touches the slot.
KvResult token_init_token(uint32_t slot, const P11InitTokenRequest *request)
{
    auto hook = reinterpret_cast<PFN_P11HookInitToken>(KvHookEntry(&g_blkP11Hook, P11_HOOK_INIT_TOKEN));
    if (!hook)
        return KV_ERR_INVALID_DATA;
    TokenLock lock(slot);
    if (lock.Status() != KV_OK)
        return lock.Status();
    BlkInitTokenParamTag param;
    memset(&param, 0, sizeof(param));
    KvResult rc = hook(slot, request, &param);
    if (rc == KV_OK)
        rc = XSlotInitToken(slot, &param);
    // Runs on failure as well, since the hook may have filled part of the block before it gave up.
    KvMemSafeClear(&param, sizeof(param));
    return rc;
}
