// Handles this process gave out for token objects whose stored handle moved.
// A replace that cannot keep the stored object (on type-2 tokens, or a
// type-1 object whose visibility changes) writes the new content as a new
// stored object and drops the old one only once the new one is complete, so
// the stored handle changes; the process that made the change keeps
// answering the handle it gave out. The objects of a container made in the
// place of one this process gave handles for get made-up handles too
// (p11_container_names.cpp).
// Pairs are kept per slot and token attachment, under the global mutex.
#include "kvpkcs11.h"

#include <algorithm>
#include <vector>

namespace {

struct Alias {
    CK_ULONG slot;
    uint64_t token;
    CK_OBJECT_HANDLE given;
    CK_OBJECT_HANDLE stored;
};

std::vector<Alias> g_aliases;

// A stored object whose own handle this process already gives another
// object gets a made-up one: top four bits 7 (no token object's class, not
// a session object), a running number below.
constexpr CK_OBJECT_HANDLE kMadeUpBase = 0x7F000000ul;
constexpr uint32_t kMadeUpMask = 0xFFFFFFu;
uint32_t g_lastMadeUp = 0;

// Drops the pairs of tokens no longer attached in the slot; the number of
// the one that is.
uint64_t CurrentToken(CK_ULONG slot)
{
    const uint64_t token = token_number(uint32_t(slot));
    g_aliases.erase(std::remove_if(g_aliases.begin(), g_aliases.end(),
                                   [&](const Alias &a) { return a.slot == slot && a.token != token; }),
                    g_aliases.end());
    return token;
}

// A made-up handle no pair of the slot gives yet, paired with stored.
CK_OBJECT_HANDLE NewMadeUp(CK_ULONG slot, uint64_t token, CK_OBJECT_HANDLE stored)
{
    CK_OBJECT_HANDLE madeUp = 0;
    do
        madeUp = kMadeUpBase | (++g_lastMadeUp & kMadeUpMask);
    while (std::any_of(g_aliases.begin(), g_aliases.end(),
                       [&](const Alias &a) { return a.slot == slot && a.given == madeUp; }));
    g_aliases.push_back({slot, token, madeUp, stored});
    return madeUp;
}

void Erase(CK_ULONG slot, CK_OBJECT_HANDLE given, CK_OBJECT_HANDLE stored)
{
    g_aliases.erase(std::remove_if(g_aliases.begin(), g_aliases.end(),
                                   [&](const Alias &a) {
                                       return a.slot == slot && (a.given == given || a.stored == stored);
                                   }),
                    g_aliases.end());
}

} // namespace

CK_OBJECT_HANDLE alias_stored_handle(CK_ULONG slot, CK_OBJECT_HANDLE given)
{
    if (g_aliases.empty())
        return given;
    CurrentToken(slot);
    for (const Alias &a : g_aliases)
        if (a.slot == slot && a.given == given)
            return a.stored;
    return given;
}

CK_OBJECT_HANDLE alias_given_handle(CK_ULONG slot, CK_OBJECT_HANDLE stored)
{
    if (g_aliases.empty())
        return stored;
    const uint64_t token = CurrentToken(slot);
    bool taken = false;
    for (const Alias &a : g_aliases) {
        if (a.slot != slot)
            continue;
        if (a.stored == stored)
            return a.given;
        taken = taken || a.given == stored;
    }
    if (!taken)
        return stored;
    return NewMadeUp(slot, token, stored);
}

CK_OBJECT_HANDLE alias_made_up_for(CK_ULONG slot, CK_OBJECT_HANDLE stored)
{
    const uint64_t token = CurrentToken(slot);
    // A made-up handle given for the stored one before names nothing now.
    Erase(slot, 0, stored);
    return NewMadeUp(slot, token, stored);
}

void alias_moved(CK_ULONG slot, CK_OBJECT_HANDLE given, CK_OBJECT_HANDLE stored)
{
    const uint64_t token = CurrentToken(slot);
    Erase(slot, given, stored);
    if (given != stored)
        g_aliases.push_back({slot, token, given, stored});
}

void alias_forget(CK_ULONG slot, CK_OBJECT_HANDLE given) { Erase(slot, given, 0); }

bool alias_made_up(CK_OBJECT_HANDLE handle)
{
    return (handle & ~CK_OBJECT_HANDLE(kMadeUpMask)) == kMadeUpBase;
}

void alias_clear(void) { std::vector<Alias>().swap(g_aliases); }
