// The token adapter: the provider's only way to the token. Start and stop,
// device locks, the slot list, PIN operations, random numbers and the cache
// of the provider's opened applications.
#include "kvpkcs11.h"

#include "kvslotclient.h"

#include <string.h>

#include <new>
#include <vector>

namespace {

constexpr uint32_t kSerialRoom = 52;
constexpr uint32_t kNameRoom = 33;
constexpr uint32_t kNameCompare = 32;
constexpr uint32_t kPinTypeUser = 1;
constexpr uint32_t kPinTypeSo = 2;
// How long C_Finalize waits, in all, for the holds of the tokens whose
// applications it closes.
constexpr uint64_t kStopCloseWaitMs = 500;

struct AppCacheEntry {
    uint32_t slot;
    char serial[kSerialRoom];
    char name[kNameRoom];
    uint32_t handle;
};

bool gs_started = false;
std::vector<AppCacheEntry> *gs_appCache = nullptr;

bool SameEntry(const AppCacheEntry &a, const AppCacheEntry &b)
{
    return strcmp(a.serial, b.serial) == 0 && strncmp(a.name, b.name, kNameCompare) == 0;
}

AppCacheEntry *FindEntry(const AppCacheEntry &key)
{
    for (AppCacheEntry &entry : *gs_appCache)
        if (SameEntry(entry, key))
            return &entry;
    return nullptr;
}

KvResult ReadTokenInfo(uint32_t slot, BlkTokenInfoTag *info)
{
    memset(info, 0, sizeof(*info));
    info->u4Size = KV_TOKEN_INFO_SIZE;
    info->u4Version = KV_TOKEN_INFO_VERSION;
    return XSlotGetTokenInfo(slot, info);
}

// Holds the token lock of a slot for a scope.
class TokenLock {
public:
    explicit TokenLock(uint32_t slot) : slot_(slot) { status_ = token_lock(slot, &flag_); }
    ~TokenLock() { token_unlock(slot_, flag_); }
    KvResult Status() const { return status_; }

private:
    uint32_t slot_;
    uint32_t flag_ = 0;
    KvResult status_;
};

} // namespace

KvResult token_adapter_start(void)
{
    if (gs_started)
        return KV_OK;
    if (!gs_appCache) {
        gs_appCache = new (std::nothrow) std::vector<AppCacheEntry>;
        if (!gs_appCache)
            return KV_ERR_NO_MEMORY;
    }
    KvResult rc = XSlotLibInit(nullptr, 0, nullptr);
    if (rc != KV_OK)
        return rc;
    gs_started = true;
    return KV_OK;
}

KvResult token_adapter_stop(void)
{
    if (!gs_started)
        return KV_OK;
    XSlotRegDevEventCallback(KV_SLOT_CALLBACK_PKCS11, 0, nullptr);
    close_all_applications();
    alias_clear();
    container_handles_clear();
    XSlotLibFinal();
    gs_started = false;
    return KV_OK;
}

void token_adapter_forget(bool free)
{
    // The parent's applications are not closed: their handles name the
    // parent's token attachments, which the child never has. Without free,
    // the lists may be in use by a thread the child does not have.
    if (free) {
        delete gs_appCache;
        alias_clear();
    }
    gs_appCache = nullptr;
    gs_started = false;
}

KvResult register_slot_events(SlotEventCallback callback)
{
    return XSlotRegDevEventCallback(KV_SLOT_CALLBACK_PKCS11, 1, callback);
}

KvResult token_lock(uint32_t slot, uint32_t *flag)
{
    *flag = 0;
    // A call under the global mutex waits for no token: one it did not take
    // before the mutex is to it a slot without a token.
    if (!p11_may_reach(slot))
        return KV_ERR_SLOT_BAD_SLOT;
    KvResult rc = XSlotLock(slot);
    if (rc == KV_OK)
        *flag = 1;
    return rc;
}

KvResult token_unlock(uint32_t slot, uint32_t flag) { return flag == 1 ? XSlotUnlock(slot) : KV_OK; }

KvResult device_lock(CK_ULONG slot)
{
    return slot == 0 ? KvResult(CKR_ARGUMENTS_BAD) : XSlotLock(uint32_t(slot));
}

KvResult device_lock_listed(CK_ULONG slot)
{
    SlotListingTake listing;
    return device_lock(slot);
}

KvResult device_unlock(CK_ULONG slot)
{
    return slot == 0 ? KvResult(CKR_ARGUMENTS_BAD) : XSlotUnlock(uint32_t(slot));
}

KvResult token_list_slots(uint32_t presentOnly, CK_SLOT_ID *ids, CK_ULONG *count)
{
    // The Slot API always writes up to 32 ids and wants room for them; the
    // caller's capacity is applied here.
    uint32_t listed[P11_SLOT_COUNT] = {};
    uint32_t n = P11_SLOT_COUNT;
    KvResult rc = XSlotList(presentOnly, listed, &n);
    if (rc != KV_OK)
        return rc;
    uint32_t valid = 0;
    for (uint32_t i = 0; i < n && i < P11_SLOT_COUNT; ++i)
        if (listed[i] >= 1 && listed[i] <= P11_SLOT_COUNT)
            listed[valid++] = listed[i];
    if (ids && *count < valid) {
        *count = valid;
        return KvResult(CKR_BUFFER_TOO_SMALL);
    }
    if (ids)
        for (uint32_t i = 0; i < valid; ++i)
            ids[i] = listed[i];
    *count = valid;
    return KV_OK;
}

bool token_rescan_due(void) { return SlotRescanDue(); }

uint64_t token_number(uint32_t slot) { return SlotTokenNumber(slot); }

KvResult token_check_slot(uint32_t slot)
{
    TokenLock lock(slot);
    if (lock.Status() != KV_OK)
        return lock.Status();
    BlkSlotInfoTag info;
    memset(&info, 0, sizeof(info));
    return XSlotGetInfo(slot, &info);
}

KvResult p11_application_name(char *name, uint32_t size)
{
    KvResult status = KV_OK;
    ProductProfile *profile = p11_profile(&status);
    if (!profile)
        return status;
    if (!KvStrCopy(name, size, profile->szAppName))
        return KV_ERR_PARAM;
    return KV_OK;
}

KvResult map_user_type(uint32_t slot, CK_USER_TYPE user, uint32_t *pinType, char *name, uint32_t *nameLen)
{
    uint32_t type = 0xFFFFFFFFu;
    auto hook = reinterpret_cast<PFN_P11HookMapUserType>(KvHookEntry(&g_blkP11Hook, P11_HOOK_USER_TYPE));
    if (hook) {
        if (hook(slot, user, &type) != KV_OK)
            type = 0xFFFFFFFFu;
    } else if (user == CKU_SO || user == CKU_USER) {
        type = uint32_t(user);
    }
    if (type == 0xFFFFFFFFu)
        return KvResult(CKR_USER_TYPE_INVALID);
    if (pinType)
        *pinType = type;
    if (!nameLen)
        return KV_OK;
    char app[kNameRoom] = {};
    KvResult rc = p11_application_name(app, sizeof(app));
    if (rc != KV_OK)
        return rc;
    return KvGetReturnString(app, uint32_t(strlen(app)), name, nameLen);
}

KvResult check_login_user_type(uint32_t slot, CK_USER_TYPE user, uint32_t *type)
{
    return map_user_type(slot, user, type, nullptr, nullptr);
}

KvResult open_token_application(uint32_t slot, const char *name, uint32_t *app)
{
    BlkTokenInfoTag info;
    KvResult rc = ReadTokenInfo(slot, &info);
    if (rc != KV_OK)
        return rc;
    if (info.u4TokenType == P11_TOKEN_TYPE1) {
        *app = slot;
        return KV_OK;
    }
    if (info.u4TokenType != P11_TOKEN_TYPE2)
        return KV_ERR_SLOT_NOT_SUPPORTED;
    if (!name || !name[0])
        return KvResult(CKR_USER_TYPE_INVALID);
    AppCacheEntry key;
    memset(&key, 0, sizeof(key));
    key.slot = slot;
    memcpy(key.serial, info.au1Serial,
           info.u4SerialLen < kSerialRoom - 1 ? info.u4SerialLen : kSerialRoom - 1);
    KvStrCopy(key.name, kNameRoom, name);
    if (!gs_appCache)
        return KV_ERR_NOT_INITIALISED;
    // The entry is looked up again after each Slot call: a call that waits
    // for another program lets the global mutex go, and other calls add and
    // drop entries of their tokens meanwhile.
    if (AppCacheEntry *entry = FindEntry(key)) {
        const uint32_t cached = entry->handle;
        BlkAppInfoTag appInfo;
        memset(&appInfo, 0, sizeof(appInfo));
        if (XSlotAppGetInfo(cached, &appInfo) == KV_OK &&
            strncmp(appInfo.szName, key.name, kNameCompare) == 0) {
            *app = cached;
            return KV_OK;
        }
        uint32_t reopened = 0;
        rc = XSlotAppOpen(slot, key.name, &reopened);
        if ((entry = FindEntry(key)) != nullptr)
            entry->handle = rc == KV_OK ? reopened : 0;
        if (rc == KV_OK)
            *app = reopened;
        return rc;
    }
    rc = XSlotAppOpen(slot, key.name, &key.handle);
    if (rc != KV_OK)
        return rc;
    gs_appCache->push_back(key);
    *app = key.handle;
    return KV_OK;
}

KvResult close_slot_applications(uint32_t slot)
{
    if (!gs_appCache)
        return KV_OK;
    // A token the call could not take (gone, or another one there since)
    // has no application of this start to close: they are forgotten.
    const bool reached = p11_may_reach(slot);
    std::vector<uint32_t> handles;
    for (auto it = gs_appCache->begin(); it != gs_appCache->end();) {
        if (it->slot == slot) {
            handles.push_back(it->handle);
            it = gs_appCache->erase(it);
        } else {
            ++it;
        }
    }
    // Closed once out of the list: a close may wait for another program
    // with the global mutex let go.
    if (reached)
        for (uint32_t handle : handles)
            XSlotAppClose(handle);
    return KV_OK;
}

bool token_has_applications(uint32_t slot)
{
    if (gs_appCache)
        for (const AppCacheEntry &entry : *gs_appCache)
            if (entry.slot == slot)
                return true;
    return false;
}

KvResult forget_slot_applications(uint32_t slot)
{
    if (!gs_appCache)
        return KV_OK;
    for (auto it = gs_appCache->begin(); it != gs_appCache->end();)
        it = it->slot == slot ? gs_appCache->erase(it) : it + 1;
    return KV_OK;
}

KvResult close_all_applications(void)
{
    if (!gs_appCache)
        return KV_OK;
    // The applications are closed; the library's last stop closes them on
    // the card, unless another program of the IPC folder still has them
    // open. While another use keeps the library started, its attached tokens
    // keep them open: a slot logged in then has its login ended first, as by
    // the close of its last session. The stop waits for no lock another
    // thread or program keeps on a token beyond the bound: what it cannot do
    // by then is left to that hold's end.
    const bool kept = XSlotLibKeptByOthers();
    const uint64_t until = KvOsGetTickCount64() + kStopCloseWaitMs;
    auto left = [until] {
        const uint64_t now = KvOsGetTickCount64();
        return now < until ? uint32_t(until - now) : 0u;
    };
    char name[kNameRoom] = {};
    const bool named = p11_application_name(name, sizeof(name)) == KV_OK;
    P11Slot *table = p11_slot_table();
    for (uint32_t i = 0; kept && named && i < P11_SLOT_COUNT; ++i) {
        const uint32_t slot = uint32_t(table[i].deviceSlot);
        if (slot == 0 || !(slot_has_session_in(&table[i], 1) || slot_has_session_in(&table[i], 2)))
            continue;
        // A type-2 login opened the provider's application; a type-1 login
        // has the slot for its application and nothing to close.
        uint32_t app = slot;
        for (const AppCacheEntry &entry : *gs_appCache)
            if (entry.slot == slot && strncmp(entry.name, name, kNameCompare) == 0)
                app = entry.handle;
        SlotAppEndWithin(app, true, false, left());
    }
    for (const AppCacheEntry &entry : *gs_appCache)
        SlotAppEndWithin(entry.handle, false, true, left());
    delete gs_appCache;
    gs_appCache = nullptr;
    return KV_OK;
}

KvResult token_login(uint32_t slot, const uint8_t *pin, CK_ULONG length, CK_USER_TYPE user)
{
    uint32_t type = 0;
    char name[kNameRoom] = {};
    uint32_t nameLen = sizeof(name);
    KvResult rc = map_user_type(slot, user, &type, name, &nameLen);
    if (rc != KV_OK)
        return rc;
    auto hook = reinterpret_cast<PFN_P11HookLogin>(KvHookEntry(&g_blkP11Hook, P11_HOOK_LOGIN));
    if (!hook)
        return KV_ERR_INVALID_DATA;
    TokenLock lock(slot);
    if (lock.Status() != KV_OK)
        return lock.Status();
    uint32_t app = 0;
    rc = open_token_application(slot, name, &app);
    if (rc != KV_OK)
        return rc;
    return hook(slot, app, type, pin, uint8_t(length));
}

KvResult token_verify_so_pin(uint32_t slot, const uint8_t *pin, uint8_t length)
{
    char name[kNameRoom] = {};
    KvResult rc = p11_application_name(name, sizeof(name));
    if (rc != KV_OK)
        return rc;
    TokenLock lock(slot);
    if (lock.Status() != KV_OK)
        return lock.Status();
    uint32_t app = 0;
    rc = open_token_application(slot, name, &app);
    if (rc != KV_OK)
        return rc;
    return XSlotVerifyPin(app, kPinTypeSo, reinterpret_cast<const char *>(pin), length);
}

KvResult token_init_pin(uint32_t slot, const uint8_t *soPin, uint8_t soLen, const uint8_t *pin,
                        uint8_t pinLen)
{
    char name[kNameRoom] = {};
    KvResult rc = p11_application_name(name, sizeof(name));
    if (rc != KV_OK)
        return rc;
    TokenLock lock(slot);
    if (lock.Status() != KV_OK)
        return lock.Status();
    // The user PIN of the provider's application, as login and PIN change
    // use it; on type-2 tokens the slot id would name application 0.
    uint32_t app = 0;
    rc = open_token_application(slot, name, &app);
    if (rc != KV_OK)
        return rc;
    return XSlotUnblockPin(app, reinterpret_cast<const char *>(soPin), soLen,
                           reinterpret_cast<const char *>(pin), pinLen);
}

KvResult token_set_pin(uint32_t slot, CK_USER_TYPE user, const uint8_t *oldPin, CK_ULONG oldLen,
                       const uint8_t *newPin, CK_ULONG newLen)
{
    TokenLock lock(slot);
    if (lock.Status() != KV_OK)
        return lock.Status();
    uint32_t owner = 0;
    char name[kNameRoom] = {};
    uint32_t nameLen = sizeof(name);
    KvResult rc = map_user_type(slot, user, &owner, name, &nameLen);
    if (rc != KV_OK)
        return rc;
    uint32_t app = 0;
    rc = open_token_application(slot, name, &app);
    if (rc != KV_OK)
        return rc;
    uint32_t pinType = owner == CKU_USER ? kPinTypeUser : owner == CKU_SO ? kPinTypeSo : 0;
    if (oldLen == 0 && newLen == 0)
        return XSlotUiChangePin(app, pinType);
    uint32_t minLen = 0, maxLen = 0;
    KvResult status = KV_OK;
    if (ProductProfile *profile = p11_profile(&status)) {
        if (pinType == kPinTypeUser) {
            minLen = profile->u4UserPinMinLen;
            maxLen = profile->u4UserPinMaxLen;
        } else if (pinType == kPinTypeSo) {
            minLen = profile->u4SoPinMinLen;
            maxLen = profile->u4SoPinMaxLen;
        }
    }
    uint8_t length = uint8_t(newLen);
    if (length < minLen || length > maxLen)
        return KvResult(CKR_PIN_LEN_RANGE);
    return XSlotChangePin(app, pinType, reinterpret_cast<const char *>(oldPin), uint8_t(oldLen),
                          reinterpret_cast<const char *>(newPin), length);
}

KvResult token_gen_random(uint32_t slot, uint8_t *buffer, uint32_t length)
{
    TokenLock lock(slot);
    if (lock.Status() != KV_OK)
        return lock.Status();
    return XSlotGenRand(slot, buffer, length);
}

KvResult token_logout(uint32_t slot)
{
    char name[kNameRoom] = {};
    KvResult rc = p11_application_name(name, sizeof(name));
    if (rc != KV_OK)
        return rc;
    TokenLock lock(slot);
    if (lock.Status() != KV_OK)
        return lock.Status();
    BlkTokenInfoTag info;
    rc = ReadTokenInfo(slot, &info);
    uint32_t app = 0;
    if (rc == KV_OK)
        rc = open_token_application(slot, name, &app);
    if (rc != KV_OK)
        return rc;
    // The PIN the Slot layer cached would verify the card again for the
    // next private-key operation or default-PIN login without the user.
    KvResult cleared = XSlotCachePinClr(app);
    // Type-2 cards end their verified state on command; type-1 cards have
    // no such command and stay verified until they lose power.
    KvResult ended = info.u4TokenType == P11_TOKEN_TYPE2 ? XSlotClearSecureState(app) : KV_OK;
    return cleared != KV_OK ? cleared : ended;
}

KvResult token_forget_slot(uint32_t) { return KV_OK; }
