// Which token an operation works on. The token library numbers every
// attachment of a token to a slot; a token plugged in after another left
// gets a new number, even in the same slot. Operations compare the number
// they were given with the slot's before they change the card, and hold the
// slot while they change it: no other token can be attached to a slot that
// is held, so what they send reaches the token they checked.
#pragma once

#include "ManagerInterfaces.h"

namespace korvane {

// The status of an operation whose token is no longer in its slot; the
// dialog server shows it as "No device is connected!".
#define KV_STATUS_NO_DEVICE 0xE0601001u
// The status of a dialog the user cancelled.
#define KV_ERR_USER_CANCELLED 0xE0603007u

// The number of the token in the slot now; zeros when the slot has none.
BlkTokenIdTag ReadTokenId(uint32_t slot);

// Holds the slot for one step of card changes while it holds the token of
// the number given, until the end of the scope.
class CTokenHold {
public:
    CTokenHold(uint32_t slot, const BlkTokenIdTag &token);
    ~CTokenHold();
    CTokenHold(const CTokenHold &) = delete;
    CTokenHold &operator=(const CTokenHold &) = delete;

    // KV_OK while held; KV_STATUS_NO_DEVICE when the token left its slot.
    KvResult Status() const { return m_status; }

private:
    uint32_t m_u4Slot;
    bool m_bLocked = false;
    KvResult m_status = KV_STATUS_NO_DEVICE;
};

// Whether the slot still holds the token of the number (nothing is kept held).
KvResult CheckToken(uint32_t slot, const BlkTokenIdTag &token);

// Runs a step of card changes under a hold; the step is not run, and
// KV_STATUS_NO_DEVICE returned, when the token left.
template <typename Step> KvResult OnToken(uint32_t slot, const BlkTokenIdTag &token, Step step)
{
    CTokenHold hold(slot, token);
    return hold.Status() == KV_OK ? step() : hold.Status();
}

// Runs one of the token library's dialogs on the token of the number. Those
// dialogs ask the user and act on the card in one call, so the slot cannot
// be held across them (every other program and the device monitor would
// wait while the user types): the token is checked before the dialog opens,
// so that another token in the slot is neither asked nor spends a PIN try,
// and again after it closed. A cancellation is answered as such, whatever
// the slot holds by then.
template <typename Dialog> KvResult DialogOnToken(uint32_t slot, const BlkTokenIdTag &token, Dialog dialog)
{
    KvResult rc = CheckToken(slot, token);
    if (rc != KV_OK)
        return rc;
    rc = dialog();
    if (rc == KV_ERR_USER_CANCELLED)
        return rc;
    const KvResult still = CheckToken(slot, token);
    return still != KV_OK ? still : rc;
}

} // namespace korvane
