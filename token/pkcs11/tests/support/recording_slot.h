// A Slot function table for tests of the PKCS#11 provider: every one of the
// 142 functions records its number and arguments, then runs the handler a
// test set for it or answers the scripted result (0 unless set). A little
// state gives the frame something to find without handlers: the listed
// slots (SlotList, SlotGetInfo), a token information record per slot
// (SlotGetTokenInfo) and the registered event callbacks. The library also
// carries the product hook block (a test profile) and the Slot hook block
// (a scripted PIN policy) of these programs.
#pragma once

#include "kvpkcs11.h"

#include <cstdint>
#include <functional>
#include <vector>

namespace recslot {

struct Call {
    uint32_t fn; // place in the Slot function list, 1-142
    std::vector<uint64_t> args;
};

// Function numbers, from the list: recslot::kSlotList and so on.
enum : uint32_t {
#define RECSLOT_NUMBER(n, name, ret, params, args, client, state) k##name = n,
    KV_SLOT_FUNCTIONS(RECSLOT_NUMBER)
#undef RECSLOT_NUMBER
};

// Forgets calls, results, handlers and state; the profile gets the test
// edition's values back and the PIN policy answers (2, 1).
void Reset();
std::vector<Call> Calls();
std::vector<Call> CallsOf(uint32_t fn);
void ClearCalls();
void SetResult(uint32_t fn, KvResult rc);

#define RECSLOT_DECLARE_HANDLER(n, name, ret, params, args, client, state) \
    using name##Handler = std::function<ret params>;                       \
    void On##name(name##Handler handler);
KV_SLOT_FUNCTIONS(RECSLOT_DECLARE_HANDLER)
#undef RECSLOT_DECLARE_HANDLER

// The slots SlotList reports and SlotGetInfo answers for.
void SetSlots(const std::vector<uint32_t> &slots);
// The record SlotGetTokenInfo copies out for a slot (one of type 1 with a
// label and serial unless set).
BlkTokenInfoTag &TokenInfo(uint32_t slot);
// Calls the event callback registered under the number.
void Fire(uint32_t number, uint32_t slot, uint32_t event);

// The product profile of the product hook block.
ProductProfile &Profile();
// The Slot hook block's PIN policy (entry 12).
using PolicyHandler =
    std::function<KvResult(uint32_t slot, uint32_t kind, uint32_t *pinMode, uint32_t *changeCheck)>;
void OnPinPolicy(PolicyHandler handler);

} // namespace recslot
