// The thread marks the token layer sets for the drivers: a create written
// within its hold, reads a change within the hold builds from, an object a
// new one replaces, the calls of a change a cut leaves whole, and a
// creation of several calls a driver makes one change.
#include "kvslot.h"

#include <atomic>

namespace {

thread_local bool t_createWithinHold = false;
thread_local SlotReadScope t_readScope = kSlotReadsNone;
thread_local uint32_t t_readNumber = 0;
std::atomic<uint32_t> g_readNumbers{0};
thread_local uint32_t t_replaced = 0;
thread_local uint32_t t_wholeCalls = 0;
thread_local uint32_t t_wholeNumber = 0;
std::atomic<uint32_t> g_wholeNumbers{0};
thread_local uint32_t t_creationNumber = 0;
thread_local bool t_creationWithObject = false;
thread_local SlotCreationEnd t_creationEnd = nullptr;
std::atomic<uint32_t> g_creationNumbers{0};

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

SlotReplacing::SlotReplacing(uint32_t oldHandle) : outer_(t_replaced) { t_replaced = oldHandle; }

SlotReplacing::~SlotReplacing() { t_replaced = outer_; }

uint32_t SlotReplacedMarked(void) { return t_replaced; }

SlotWholeChange::SlotWholeChange(uint32_t calls) : outerCalls_(t_wholeCalls), outerNumber_(t_wholeNumber)
{
    t_wholeCalls = calls;
    t_wholeNumber = 0;
    while (calls && t_wholeNumber == 0)
        t_wholeNumber = ++g_wholeNumbers;
}

SlotWholeChange::~SlotWholeChange()
{
    t_wholeCalls = outerCalls_;
    t_wholeNumber = outerNumber_;
}

uint32_t SlotWholeChangeNumber(void) { return t_wholeCalls ? t_wholeNumber : 0; }

uint32_t SlotWholeChangeTakeCall(void)
{
    if (t_wholeCalls == 0)
        return 0;
    return --t_wholeCalls;
}

SlotCreation::SlotCreation(bool lastWithObject)
    : outer_(t_creationNumber), outerWithObject_(t_creationWithObject)
{
    t_creationNumber = 0;
    t_creationWithObject = lastWithObject;
    t_creationEnd = nullptr;
    while (t_creationNumber == 0)
        t_creationNumber = ++g_creationNumbers;
}

SlotCreation::~SlotCreation()
{
    if (!ended_ && t_creationEnd)
        t_creationEnd(false);
    t_creationEnd = nullptr;
    t_creationNumber = outer_;
    t_creationWithObject = outerWithObject_;
}

KvResult SlotCreation::Done()
{
    if (ended_)
        return KV_OK;
    ended_ = true;
    const SlotCreationEnd end = t_creationEnd;
    t_creationEnd = nullptr;
    return end ? end(true) : KV_OK;
}

uint32_t SlotCreationNumber(void) { return t_creationNumber; }

uint32_t SlotCreationWithObjectNumber(void) { return t_creationWithObject ? t_creationNumber : 0; }

void SlotCreationOnEnd(SlotCreationEnd end) { t_creationEnd = end; }
