// Slot events: C_WaitForSlotEvent polls the Slot API, whose rescans raise
// the device-event callback that marks the slot records.
#include "kvpkcs11.h"

#include <unistd.h>

namespace {

// Turns the pending marks in the slot table into answers for a waiting caller, by sleeping,
// rescanning and then taking one mark per call. A waiter counts as a poller from entry to exit,
// and it leaves once the library is no longer initialised.
constexpr uint32_t kPollMs = 100;

// Takes the first pending event in slot-ID order, under the global mutex.
bool TakeEvent(CK_SLOT_ID *out)
{
    P11Slot *table = p11_slot_table();
    for (uint32_t i = 0; i < P11_SLOT_COUNT; ++i) {
        // A cheap look without the mutex; the exchange below decides, so two waiters cannot both
        // take one event.
        if (table[i].event.load() == 0)
            continue;
        p11_lock();
        bool taken = table[i].event.exchange(0) != 0;
        if (taken)
            *out = table[i].deviceSlot ? table[i].deviceSlot : i + 1;
        p11_unlock();
        if (taken)
            return true;
    }
    return false;
}

} // namespace

void rescan_devices(void)
{
    CK_ULONG count = P11_SLOT_COUNT;
    CK_SLOT_ID ids[P11_SLOT_COUNT];
    // The list itself is dropped: the call is made for the rescan behind it.
    token_list_slots(1, ids, &count);
}

void rescan_devices_if_due(void)
{
    if (token_rescan_due())
        rescan_devices();
}

CK_RV wait_slot_event(CK_SLOT_ID *slot, bool block)
{
    p11_poller_enter();
    CK_RV rv = CKR_CRYPTOKI_NOT_INITIALIZED;
    while (p11_initialised()) {
        usleep(kPollMs * 1000);
        // Tested again because the library may have stopped during the sleep, and a rescan must
        // not follow that.
        if (!p11_initialised())
            break;
        rescan_devices();
        if (TakeEvent(slot)) {
            rv = CKR_OK;
            break;
        }
        if (!block) {
            rv = CKR_NO_EVENT;
            break;
        }
    }
    p11_poller_leave();
    return rv;
}

extern "C" KV_EXPORT CK_RV C_WaitForSlotEvent(CK_FLAGS flags, CK_SLOT_ID_PTR pSlot, CK_VOID_PTR)
{
    if (!p11_initialised())
        return map_return_code("C_WaitForSlotEvent", CKR_CRYPTOKI_NOT_INITIALIZED);
    if (!pSlot)
        return map_return_code("C_WaitForSlotEvent", CKR_ARGUMENTS_BAD);
    return map_return_code("C_WaitForSlotEvent", wait_slot_event(pSlot, flags != CKF_DONT_BLOCK));
}
