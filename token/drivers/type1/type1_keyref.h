// What signing, decryption and encryption with a container key add to the
// shared key slots: the card's signing code of a key, the per-key stream
// state and the hash context of signing on the token.
#pragma once

#include "type1_keyslots.h"

// The failure of a key block that names no slot, or one beyond the volume's.
#define KV_ERR_T1_KEY_SLOT KV_ERR_T1_BAD_SLOT

// The card's signing code of a block algorithm byte and a hash id;
// KV_ERR_SLOT_PARAM for a pair the card does not sign.
KvResult Type1SignCode(uint8_t keyAlg, uint32_t hashId, uint8_t *code);

// The per-key state index of a container (1-based) and key spec 1 or 2.
inline uint32_t Type1KeyStateIndex(uint32_t index, uint32_t spec) { return 2 * (index - 1) + spec - 1; }

// The hash context of DrvCntSignTokenHash: the prepared signing parameters and
// the caller's signature buffer with its in/out length. The operation's two
// 32-bit words cannot carry these addresses, so they travel here.
struct BlkT1TokenSignTag {
    const BlkT1SignParamTag *pParam;
    uint8_t *pu1Sig;
    uint32_t *pu4SigLen;
};
