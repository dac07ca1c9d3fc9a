// The containers this process gave container-object handles for, by name. A
// type-1 handle carries the container's record, a type-2 handle the number
// this process gave the container's name: once that container is deleted,
// by another program or by this process, and another one is made in its
// place, the same handle would name the new one. A change or a use of the
// private key through a handle acts only while the container it was given
// for is still there; the objects of a container that took another's place
// are given made-up handles (p11_object_aliases.cpp).
// Kept per slot and token attachment, under the global mutex.
#include "kvpkcs11.h"
#include "kvslotclient.h"

#include <algorithm>
#include <string>
#include <vector>

namespace {

struct Named {
    CK_ULONG slot;
    uint64_t token;
    CK_OBJECT_HANDLE given;
    std::string container;
};

std::vector<Named> g_named;

// What the drivers answer for a container name the token does not hold: the
// type-1 volume's container lookup, the type-2 card's open.
constexpr KvResult kNoContainerType1 = 0xE0603104u;
constexpr KvResult kNoContainerCard = KV_ERR_CARD_SW_BASE | 0x6A88u;

// Drops the names of tokens no longer attached in the slot; the entry of a
// given handle, or the end.
std::vector<Named>::iterator Find(CK_ULONG slot, CK_OBJECT_HANDLE given)
{
    const uint64_t token = token_number(uint32_t(slot));
    g_named.erase(std::remove_if(g_named.begin(), g_named.end(),
                                 [&](const Named &n) { return n.slot == slot && n.token != token; }),
                  g_named.end());
    return std::find_if(g_named.begin(), g_named.end(),
                        [&](const Named &n) { return n.slot == slot && n.given == given; });
}

} // namespace

CK_OBJECT_HANDLE container_handle_given(CK_ULONG slot, CK_OBJECT_HANDLE stored, const char *container)
{
    CK_OBJECT_HANDLE given = alias_given_handle(slot, stored);
    auto named = Find(slot, given);
    if (named != g_named.end() && named->container == container)
        return given;
    if (named != g_named.end()) {
        // The handle was given for a container that stood here before.
        if (alias_made_up(given))
            g_named.erase(named);
        given = alias_made_up_for(slot, stored);
    }
    g_named.push_back({slot, token_number(uint32_t(slot)), given, container});
    return given;
}

KvResult container_handle_check(CK_ULONG slot, CK_OBJECT_HANDLE given, uint32_t app, uint32_t cnt)
{
    auto named = Find(slot, given);
    if (named == g_named.end())
        return KV_OK;
    // On the card's tables of this hold (type 1), which the change that
    // follows reads no more.
    // A copy: the find may wait for another program with the global mutex
    // let go, and other calls change the list meanwhile.
    const std::string container = named->container;
    uint32_t found = 0;
    KvResult rc = XSlotCntFind(app, container.c_str(), &found);
    if (rc == kNoContainerType1 || rc == kNoContainerCard || (rc == KV_OK && found != cnt))
        return KvResult(CKR_OBJECT_HANDLE_INVALID);
    return rc;
}

bool container_handle_name(CK_ULONG slot, CK_OBJECT_HANDLE given, std::string *container)
{
    auto named = Find(slot, given);
    if (named == g_named.end())
        return false;
    *container = named->container;
    return true;
}

void container_handle_forget(CK_ULONG slot, CK_OBJECT_HANDLE given)
{
    auto named = Find(slot, given);
    if (named != g_named.end())
        g_named.erase(named);
}

void container_handles_clear(void) { std::vector<Named>().swap(g_named); }
