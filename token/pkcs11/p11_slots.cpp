// The provider's 32 slot records, their binding to the Slot API's slots, the
// device-event callback and the slot and token functions.
#include "kvpkcs11.h"

#include "kvslotclient.h"

#include <string.h>
#include <time.h>

namespace {

P11Slot gs_slots[P11_SLOT_COUNT];
// Set after a slot's removal mark, so that a call looks at the marks only
// when one may be set.
std::atomic<bool> gs_removalsMarked{false};

constexpr CK_ULONG kMaxSessions = 0xFFFF;
constexpr uint32_t kMaxInitPin = 64;

void ClearRecord(P11Slot *slot)
{
    slot->deviceSlot = 0;
    slot->loggedInUser = 0;
    slot->pinCache = nullptr;
    slot->pinCacheLen = 0;
    slot->pinKey = nullptr;
    slot->pinKeyLen = 0;
    slot->sessions = nullptr;
    slot->event.store(0);
    slot->removed.store(0);
    slot->bound = 0;
    slot->tokenNumber = 0;
    slot->callWaiting = 0;
}

// Frees the PIN cache and the sessions of a slot whose token went; the slot
// keeps its id and its pending event, which the callback may set meanwhile.
// Nothing is sent to the token: the objects its operations kept in the Slot
// layer went with it, and the call that drops them may hold another token.
void DropToken(P11Slot *slot, uint32_t slotId)
{
    slot_free_sessions(slot, true);
    slot->deviceSlot = slotId;
    slot->loggedInUser = 0;
    slot->bound = 0;
    slot->tokenNumber = 0;
    forget_slot_applications(slotId);
}

CK_ULONG CountSessions(const P11Slot *slot, bool rwOnly)
{
    CK_ULONG n = 0;
    for (const P11Session *s = slot->sessions; s; s = s->next)
        if (!rwOnly || s->state >= CKS_RW_PUBLIC_SESSION)
            ++n;
    return n;
}

// The label without its trailing blanks.
uint32_t LabelLength(const uint8_t *label, uint32_t size)
{
    while (size > 0 && (label[size - 1] == ' ' || label[size - 1] == 0))
        --size;
    return size;
}

} // namespace

P11Slot *p11_slot_table(void) { return gs_slots; }

CK_RV find_slot(CK_SLOT_ID slotID, P11Slot **slot, uint32_t *index)
{
    if (slotID == 0 || slotID > P11_SLOT_COUNT)
        return CKR_SLOT_ID_INVALID;
    P11Slot *record = &gs_slots[slotID - 1];
    // Binding leaves the event word alone: an insertion or removal stays
    // pending until C_WaitForSlotEvent reports it.
    if (!record->bound && token_check_slot(uint32_t(slotID)) == KV_OK) {
        record->deviceSlot = slotID;
        record->bound = 1;
    }
    if (slot)
        *slot = record;
    if (index)
        *index = uint32_t(slotID - 1);
    return CKR_OK;
}

void slot_teardown(P11Slot *slot)
{
    slot_free_sessions(slot, false);
    ClearRecord(slot);
}

void slot_forget(P11Slot *slot, bool free)
{
    if (free)
        slot_free_sessions(slot, true);
    ClearRecord(slot);
}

bool slot_drop_if_token_gone(P11Slot *slot)
{
    if (!slot->sessions || slot->tokenNumber == token_number(uint32_t(slot->deviceSlot)))
        return false;
    DropToken(slot, uint32_t(slot->deviceSlot));
    return true;
}

void slot_event_callback(uint32_t slotId, uint32_t event)
{
    // An event that comes while the provider is stopped is not this start's:
    // the next start clears every slot.
    if (slotId < 1 || slotId > P11_SLOT_COUNT || !p11_initialised())
        return;
    P11Slot *slot = &gs_slots[slotId - 1];
    if (event == SLOT_EVENT_INSERTED) {
        slot->event.store(1);
    } else if (event == SLOT_EVENT_REMOVED) {
        // Marked before the event: a caller that takes the event finds the
        // removal applied by its next call.
        slot->removed.store(1);
        gs_removalsMarked.store(true);
        slot->event.store(2);
    }
}

void slot_apply_removals(void)
{
    if (!gs_removalsMarked.load() || !gs_removalsMarked.exchange(false))
        return;
    for (uint32_t i = 0; i < P11_SLOT_COUNT; ++i) {
        // The sessions of a slot whose call waits with the mutex let go are
        // that call's: the removal is applied after it.
        if (gs_slots[i].callWaiting) {
            if (gs_slots[i].removed.load())
                gs_removalsMarked.store(true);
            continue;
        }
        if (gs_slots[i].removed.load() && gs_slots[i].removed.exchange(0))
            DropToken(&gs_slots[i], i + 1);
    }
}

extern "C" KV_EXPORT CK_RV C_GetSlotList(CK_BBOOL tokenPresent, CK_SLOT_ID_PTR pSlotList,
                                         CK_ULONG_PTR pulCount)
{
    if (!p11_initialised())
        return map_return_code("C_GetSlotList", CKR_CRYPTOKI_NOT_INITIALIZED);
    P11Frame frame;
    CK_RV rv = p11_call_begin(&frame);
    if (rv == CKR_OK && !pulCount)
        rv = CKR_ARGUMENTS_BAD;
    // The list is a rescan, whose tear-down of a token gone may wait for the
    // token's holder: it is made before the mutex.
    CK_SLOT_ID ids[P11_SLOT_COUNT];
    CK_ULONG count = P11_SLOT_COUNT;
    if (rv == CKR_OK)
        rv = token_list_slots(tokenPresent ? 1 : 0, ids, &count);
    if (rv == CKR_OK)
        rv = p11_call_take(&frame, 0);
    if (rv == CKR_OK) {
        for (CK_ULONG i = 0; i < count; ++i)
            gs_slots[ids[i] - 1].deviceSlot = ids[i];
        if (pSlotList && *pulCount < count) {
            rv = CKR_BUFFER_TOO_SMALL;
        } else if (pSlotList) {
            memcpy(pSlotList, ids, count * sizeof(CK_SLOT_ID));
        }
        *pulCount = count;
    }
    leave_library(&frame);
    return map_return_code("C_GetSlotList", rv);
}

extern "C" KV_EXPORT CK_RV C_GetSlotInfo(CK_SLOT_ID slotID, CK_SLOT_INFO_PTR pInfo)
{
    if (!p11_initialised())
        return map_return_code("C_GetSlotInfo", CKR_CRYPTOKI_NOT_INITIALIZED);
    // A token another program keeps from this one yet is a slot without one.
    P11Frame frame;
    CK_RV rv = enter_slot_listed(slotID, &frame);
    if (rv == CKR_OK && !pInfo)
        rv = CKR_ARGUMENTS_BAD;
    P11Slot *slot = nullptr;
    if (rv == CKR_OK)
        rv = find_slot(slotID, &slot, nullptr);
    if (rv == CKR_OK) {
        CK_SLOT_INFO info;
        memset(&info, 0, sizeof(info));
        rv = token_get_slot_info(uint32_t(slot->deviceSlot), &info);
        if (rv == CKR_OK)
            *pInfo = info;
    }
    leave_library(&frame);
    return map_return_code("C_GetSlotInfo", rv);
}

extern "C" KV_EXPORT CK_RV C_GetTokenInfo(CK_SLOT_ID slotID, CK_TOKEN_INFO_PTR pInfo)
{
    if (!pInfo)
        return map_return_code("C_GetTokenInfo", CKR_ARGUMENTS_BAD);
    if (!p11_initialised())
        return map_return_code("C_GetTokenInfo", CKR_CRYPTOKI_NOT_INITIALIZED);
    P11Frame frame;
    CK_RV rv = p11_call_begin(&frame);
    // A token gone since the last rescan has no information to give; one
    // another program keeps from this one yet is not present.
    if (rv == CKR_OK) {
        rescan_devices();
        frame.listing = true;
        rv = p11_call_take(&frame, slotID);
    }
    P11Slot *slot = nullptr;
    if (rv == CKR_OK)
        rv = find_slot(slotID, &slot, nullptr);
    if (rv == CKR_OK) {
        CK_TOKEN_INFO info;
        memset(&info, ' ', sizeof(info));
        rv = token_get_token_info(uint32_t(slot->deviceSlot), &info);
        // A slot of the list without a device has no token.
        if (token_slot_empty(KvResult(rv)))
            rv = CKR_TOKEN_NOT_PRESENT;
        if (rv == CKR_OK) {
            memcpy(info.model, info.manufacturerID, sizeof(info.model));
            info.flags |= CKF_RNG | CKF_LOGIN_REQUIRED;
            info.ulMaxSessionCount = kMaxSessions;
            info.ulMaxRwSessionCount = kMaxSessions;
            info.ulSessionCount = CountSessions(slot, false);
            info.ulRwSessionCount = CountSessions(slot, true);
            time_t now = time(nullptr);
            struct tm local;
            char text[sizeof(info.utcTime)] = {};
            if (localtime_r(&now, &local) && strftime(text, sizeof(text), "%X", &local) > 0)
                memcpy(info.utcTime, text, strlen(text) + 1);
            *pInfo = info;
        }
    }
    leave_library(&frame);
    return map_return_code("C_GetTokenInfo", rv);
}

extern "C" KV_EXPORT CK_RV C_InitToken(CK_SLOT_ID slotID, CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen,
                                       CK_UTF8CHAR_PTR pLabel)
{
    if (!p11_initialised())
        return map_return_code("C_InitToken", CKR_CRYPTOKI_NOT_INITIALIZED);
    P11Frame frame;
    CK_RV rv = enter_library(false, 0, &frame);
    if (rv == CKR_OK)
        rv = p11_call_reach_if_waiting(&frame, slotID);
    P11Slot *slot = nullptr;
    if (rv == CKR_OK)
        rv = find_slot(slotID, &slot, nullptr);
    // Formatting erases every key: it needs the administrator PIN, a length
    // the initialisation record holds, and no session of this process (also
    // none opened while the call took the token).
    if (rv == CKR_OK && !pPin)
        rv = CKR_ARGUMENTS_BAD;
    if (rv == CKR_OK && (ulPinLen == 0 || ulPinLen > kMaxInitPin))
        rv = CKR_PIN_LEN_RANGE;
    if (rv == CKR_OK && !slot->sessions)
        rv = p11_call_reach(&frame, slotID);
    if (rv == CKR_OK)
        rv = find_slot(slotID, &slot, nullptr);
    if (rv == CKR_OK && slot->sessions)
        rv = CKR_SESSION_EXISTS;
    P11InitTokenRequest request;
    memset(&request, 0, sizeof(request));
    uint8_t *pinCopy = nullptr;
    if (rv == CKR_OK && KvMemAlloc(reinterpret_cast<void **>(&pinCopy), pPin, uint32_t(ulPinLen)) != KV_OK)
        rv = CKR_HOST_MEMORY;
    uint32_t deviceSlot = slot ? uint32_t(slot->deviceSlot) : 0;
    if (rv == CKR_OK) {
        request.pin = pinCopy;
        request.pinLen = uint8_t(ulPinLen);
        if (pLabel)
            memcpy(request.label, pLabel, sizeof(request.label));
        rv = pin_retry_to_ckr(nullptr, token_verify_so_pin(deviceSlot, pinCopy, request.pinLen));
    }
    if (rv == CKR_OK)
        rv = token_init_token(deviceSlot, &request);
    if (rv == CKR_OK) {
        forget_slot_applications(deviceSlot);
        // The drivers format with their own label; the caller's is written afterwards.
        uint32_t labelLen = LabelLength(request.label, sizeof(request.label));
        if (labelLen > 0) {
            char label[sizeof(request.label) + 1] = {};
            memcpy(label, request.label, labelLen);
            rv = token_set_label(deviceSlot, 1, label, labelLen);
        }
    }
    if (pinCopy) {
        KvMemSafeClear(pinCopy, uint32_t(ulPinLen));
        KvMemFree(reinterpret_cast<void **>(&pinCopy));
    }
    leave_library(&frame);
    return map_return_code("C_InitToken", rv);
}

extern "C" KV_EXPORT CK_RV C_SetTokenInfo(CK_SLOT_ID slotID, CK_ULONG type, CK_VOID_PTR pValue,
                                          CK_ULONG ulValueLen)
{
    P11Frame frame;
    CK_RV rv = enter_slot(slotID, &frame);
    P11Slot *slot = nullptr;
    if (rv == CKR_OK)
        rv = find_slot(slotID, &slot, nullptr);
    if (rv == CKR_OK && !pValue)
        rv = CKR_ARGUMENTS_BAD;
    if (rv == CKR_OK)
        rv = token_set_label(uint32_t(slot->deviceSlot), type, static_cast<const char *>(pValue), ulValueLen);
    leave_library(&frame);
    return map_return_code("C_SetTokenInfo", rv);
}
