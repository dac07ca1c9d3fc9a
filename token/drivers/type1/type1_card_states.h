// The card keeps one cipher operation (80 CC 01/04), one hash (80 CC 06),
// one SM2 decryption stream (80 34 kinds 1 and 3) and one key agreement with
// the key it agreed (80 83, 80 85, 80 87); a new start replaces the old one,
// whichever process or handle made it. Each start takes a new number, kept
// in the shared token cache where every process sees it, and the handle that
// started it keeps the number: a handle whose number is no longer the card's
// has lost its state and is refused as the card refuses an operation it has
// not started.
#pragma once

#include "type1_volume.h"

#define KV_ERR_T1_NOT_STARTED 0xE0616985u // the card's answer 6985 to an operation it has not started

enum : uint32_t { kT1CardCipher = 0, kT1CardHash = 1, kT1CardSm2 = 2, kT1CardAgree = 3 };

// A new start of the card's state of that kind: its number, never 0. The
// numbers are 16 bits wide, so a handle idle for 65,535 starts of its kind
// would be taken for the owner again.
uint16_t Type1CardStart(BlkZuzEvaroCtxTag *ctx, uint32_t kind);
// Whether the card's state of that kind is still the one that start began.
bool Type1CardOwns(BlkZuzEvaroCtxTag *ctx, uint32_t kind, uint16_t start);
