// A stand-in token library for the client tests: it exports a table that
// holds only a few Slot functions (every later place is empty) and records
// what the client passed to them.
#pragma once

#include "kvslotapi.h"

struct SlotStandinState {
    uint32_t inits;
    uint32_t finals;
    uint32_t holdInit; // 1: SlotLibInit waits until it is set back to 0
    uint32_t inInit;   // set while SlotLibInit waits
    uint32_t infoSize, infoVersion;
    uint32_t pinSlot, pinType;
    BlkUiVerifyModeTag mode;
    uint32_t callbackNumber, callbackFlag;
};

// The last place the stand-in's table fills.
#define SLOT_STANDIN_LAST_PLACE 60u

typedef SlotStandinState *(*PFN_SlotStandinState)(void);
