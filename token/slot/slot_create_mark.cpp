// The thread marks the token layer sets for the drivers: a create written
// within its hold, and reads a change within the hold builds from.
#include "kvslot.h"

#include <atomic>

namespace {

thread_local bool t_createWithinHold = false;
thread_local SlotReadScope t_readScope = kSlotReadsNone;
thread_local uint32_t t_readNumber = 0;
std::atomic<uint32_t> g_readNumbers{0};

} // namespace

SlotCreateWithinHold::SlotCreateWithinHold() { t_createWithinHold = true; }

SlotCreateWithinHold::~SlotCreateWithinHold() { t_createWithinHold = false; }

bool SlotCreateMarkedWithinHold(void) { return t_createWithinHold; }

SlotReadForChange::SlotReadForChange(SlotReadScope scope) : outer_(t_readScope), outerNumber_(t_readNumber)
{
    // A span inside a marked one keeps its number: what was read anew for
    // the outer span is read within the same hold.
    if (scope > t_readScope)
        t_readScope = scope;
    while (t_readNumber == 0)
        t_readNumber = ++g_readNumbers;
}

SlotReadForChange::~SlotReadForChange()
{
    t_readScope = outer_;
    t_readNumber = outerNumber_;
}

SlotReadScope SlotReadMarkedForChange(void) { return t_readScope; }

uint32_t SlotReadForChangeNumber(void) { return t_readScope != kSlotReadsNone ? t_readNumber : 0; }
