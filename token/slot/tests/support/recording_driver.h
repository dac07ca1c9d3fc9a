// A driver for tests of the Slot layer: every one of the 127 operations
// records its number and arguments, then runs the handler a test set for it
// or answers the scripted result (0 unless set). A little per-slot state
// (token information, PIN tries, containers, a file area) gives handlers
// somewhere to keep things; without a handler or a scripted failure,
// DrvGetPinInfo, DrvCntList, DrvCntFind, DrvCntCreate, DrvCntDelete,
// DrvFileRead and DrvFileWrite work on it; DrvOpen reports the slot's token
// type (device property 7) as the identity's type.
#pragma once

#include "kvslot.h"

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace recdrv {

// One recorded call; every argument widened to 64 bits (pointers as addresses).
struct Call {
    uint32_t op;
    std::vector<uint64_t> args;
};

struct PinState {
    uint32_t maxTries = 10;
    uint32_t triesLeft = 10;
    uint32_t isDefault = 0;
};

struct SlotState {
    std::vector<uint8_t> tokenInfo;                 // the bytes a DrvGetTokenInfo handler hands out
    std::map<uint32_t, PinState> pins;              // by PIN type
    std::vector<std::string> containers;            // index = container index
    std::map<uint32_t, std::vector<uint8_t>> files; // by file id
};

// Forgets calls, results, handlers, slot state and the filler result.
void Reset();
std::vector<Call> Calls();
// Calls of one operation, in order.
std::vector<Call> CallsOf(uint32_t op);
void SetResult(uint32_t op, KvResult rc);
// Off: calls still run handlers and scripted results but are not kept
// (long runs such as benchmarks).
void SetRecording(bool on);
// What the table fillers return (0 by default); a failure leaves the table empty.
void SetFillResult(KvResult rc);
// The state of a slot, created on first use. Not locked: set it up before the
// code under test runs, or from handlers.
SlotState &State(uint32_t slot);

// Typed handlers, one setter per operation: OnDrvOpen(handler) and so on. An
// empty function removes the handler.
#define RECDRV_DECLARE_HANDLER(n, name, params, args)     \
    using name##Handler = std::function<KvResult params>; \
    void On##name(name##Handler handler);
KV_DRV_OPERATIONS(RECDRV_DECLARE_HANDLER)
#undef RECDRV_DECLARE_HANDLER

// Fills all 127 places with the recording operations.
KvResult FillTable(BlkDrvFunTag *table);
// The operation of a place, as the table holds it.
void *Operation(uint32_t op);

} // namespace recdrv

// The table fillers of the test product hook block (entries 2 and 3).
KvResult RecDrvGetType1DrvFunList(BlkDrvFunTag *table);
KvResult RecDrvGetType2DrvFunList(BlkDrvFunTag *table);
