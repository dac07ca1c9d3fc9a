// The mark of a create whose object is written within the same hold, set on
// the creating thread for the drivers to note on the card.
#include "kvslot.h"

namespace {

thread_local bool t_createWithinHold = false;

} // namespace

SlotCreateWithinHold::SlotCreateWithinHold() { t_createWithinHold = true; }

SlotCreateWithinHold::~SlotCreateWithinHold() { t_createWithinHold = false; }

bool SlotCreateMarkedWithinHold(void) { return t_createWithinHold; }
