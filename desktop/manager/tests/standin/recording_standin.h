// A recording stand-in token library: every place of its Slot function table
// records its arguments (integers as they are, pointers as addresses) and
// answers the result set for it. A few places also play a token with one
// slot's worth of content that the test sets up: the slot list, the token
// kind, application names, containers, a certificate and the remote-unblock
// dialog, and the number the library gives the token when it attaches it
// (also another token that takes the slot during a chosen call).
#pragma once

#include "kvslotapi.h"

#include <stdint.h>

#define REC_MAX_CALLS 8192u
#define REC_MAX_ARGS 12u
#define REC_MAX_CNTS 8u

struct RecCallTag {
    uint32_t u4Place; // the function's number in the table (1-142)
    uint32_t u4ArgCount;
    uint64_t au8Args[REC_MAX_ARGS];
};

struct RecStandinState {
    // Results by place; 0 unless a test sets one.
    KvResult results[KV_SLOT_FUNCTION_COUNT + 1];
    uint32_t tokenType;    // kind word of SlotGetTokenInfo
    char label[32];        // and its label, when set
    uint32_t pinTriesLeft; // SlotGetPinInfo
    uint32_t pinDefault;
    char appNames[512];    // SlotAppEnum: names, each NUL-ended, then an empty one
    uint32_t appNamesLen;  // bytes of appNames that are the list
    uint32_t cntCount;     // SlotCntList: containers of every application
    BlkCntInfoTag cntInfo; // SlotCntGetInfo of any container
    uint8_t cert[2048];    // SlotCntReadCert of any container half, when certLen is set
    uint32_t certLen;
    uint8_t code[4096]; // SlotUiGetRemoteUnblockPin: the code entered
    uint32_t codeLen;
    char pin[64]; // and the new PIN
    uint32_t pinLen;
    // The number of the token in every slot (SlotGetParamEx); all zeros
    // stand for a fixed number of the stand-in's own.
    uint8_t tokenNumber[8];
    // Another token takes the slot while a call of this place runs (0: none):
    // from then on the slot's number is swapNumber. Once. Every call reads it,
    // the monitor thread's list too: tests read and write it atomically.
    uint32_t swapAtPlace;
    uint8_t swapNumber[8];
    // What SlotUnblockPinRemote received, copied at the call.
    BlkRemoteUnblockTag unblockRecord;
    uint8_t unblockData1[2048], unblockData2[2048];
};

// The state, and the calls recorded so far (copied under the recorder's lock).
// A reset sets the state back to zeros under that lock, which the slot list
// the client's monitor thread asks for all the time is answered under.
typedef RecStandinState *(*PFN_RecStandinState)(void);
typedef uint32_t (*PFN_RecStandinCalls)(RecCallTag *calls, uint32_t room);
typedef void (*PFN_RecStandinClear)(void);
