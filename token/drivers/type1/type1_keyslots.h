// Card key slots of container keys: the key block of a container record, the
// slot it names and its key files, the key-slot bitmap in the volume's
// primary file, the choice of a free slot and the public-key cache. Key
// writes, imports, generation, deletion, signing and decryption share them.
#pragma once

#include "type1_store.h"

#define KV_ERR_T1_BAD_SLOT 0xE0603002u
#define KV_ERR_T1_NO_WRAP_KEY 0xE0603107u

// Key blocks of a container record and their fields.
#define KV_T1_SIGN_BLOCK_AT 64u
#define KV_T1_EXCH_BLOCK_AT 100u
#define KV_T1_KB_PUB 0u  // public-key status
#define KV_T1_KB_PRI 1u  // private-key status
#define KV_T1_KB_CERT 2u // certificate status
#define KV_T1_KB_SIZE 3u // size code: RSA bits / 1024, 1 for SM2
#define KV_T1_KB_ALG 4u  // KV_T1_KEY_ALG_RSA or KV_T1_KEY_ALG_SM2
#define KV_T1_KB_SLOT 5u // key slot + 1, 0 = none
#define KV_T1_KB_CERT_SLOT 6u
#define KV_T1_KB_CERT_LEN 8u // u32
#define KV_T1_KB_SIZE_ALL 12u
// Bit 0 of a status byte: the key is on the card (bit 1: its object data is present).
#define KV_T1_KB_ON_CARD 0x01u

#define KV_T1_KEY_ALG_RSA 0u
#define KV_T1_KEY_ALG_SM2 1u

#define KV_T1_PUB_FILE(n) ((uint16_t)(0x8000u + (n)))
#define KV_T1_PRI_FILE(n) ((uint16_t)(0x9000u + (n)))
// Keys in slots from here on have no cache-valid bit and are read each time.
#define KV_T1_CACHED_SLOTS 16u

// Key spec 2 is the signing key; any other value the exchange key.
inline uint32_t Type1KeyBlockAt(uint32_t spec)
{
    return spec == 2 ? KV_T1_SIGN_BLOCK_AT : KV_T1_EXCH_BLOCK_AT;
}
inline uint8_t *Type1KeyBlock(uint8_t *record, uint32_t spec) { return record + Type1KeyBlockAt(spec); }

// The 0-based slot a key block names, false when it names none or one the
// volume does not have.
bool Type1BlockSlot(const BlkZuzEvaroCtxTag *ctx, const uint8_t *block, uint32_t *n);

// The key block of a container key and the slot of its half whose status
// byte is part (KV_T1_KB_PUB or KV_T1_KB_PRI). A half not on the card gives
// KV_ERR_T1_NOT_FOUND, a slot outside the volume KV_ERR_T1_BAD_SLOT; block
// may be null.
KvResult Type1ResolveKeySlot(BlkZuzEvaroCtxTag *ctx, uint32_t cnt, uint32_t spec, uint32_t part,
                             const uint8_t **block, uint32_t *n);
// The private key of a container key (signing, decryption, key agreement):
// key reference 0x9000 + n and the block's algorithm byte, with the failures
// of Type1ResolveKeySlot.
KvResult Type1ResolvePrivateKey(BlkZuzEvaroCtxTag *ctx, uint32_t cnt, uint32_t spec, uint16_t *keyRef,
                                uint8_t *keyAlg);
// The public key in slot n, which block names: from the public-key cache
// (slots below 16) or read from the card and cached.
KvResult Type1ReadSlotPubKey(BlkZuzEvaroCtxTag *ctx, const uint8_t *block, uint32_t n, BlkAsymKeyTag *key);
// The public key of a container key: Type1ResolveKeySlot, then
// Type1ReadSlotPubKey.
KvResult Type1ReadContainerPubKey(BlkZuzEvaroCtxTag *ctx, uint32_t cnt, uint32_t spec, BlkAsymKeyTag *key);

// ---- Key-slot bitmap ------------------------------------------------------------
// Bit n marks slot n in use; the word is the bitmap's four bytes, little-endian.
uint32_t Type1KeySlotBits(const BlkZuzEvaroCtxTag *ctx);
// Writes the bytes that differ from the image into the primary file, then
// the image.
KvResult Type1WriteKeySlotBits(BlkZuzEvaroCtxTag *ctx, uint32_t bits);
inline uint32_t Type1SlotBit(uint32_t n) { return n < 32 ? 1u << n : 0; }

// The allocation spec of a key written or imported: 2 when the product puts
// every key into the signing range, else the key's spec.
KvResult Type1AllocSpec(uint32_t spec, uint32_t *allocSpec);
// The slots the container records name (every slot when the records
// cannot be read).
uint32_t Type1NamedKeySlots(BlkZuzEvaroCtxTag *ctx);
// The first free slot for the allocation spec in bits, less the slots no
// record names (KV_ERR_T1_NO_ID when none): the split rule (signing keys in the lower half) on the maker's
// tokens that need it and when the capability flag is not 1, else any slot.
KvResult Type1ChooseKeySlot(BlkZuzEvaroCtxTag *ctx, uint32_t bits, uint32_t allocSpec, uint32_t *n);

// Puts a key that is already on the card in slot n into use: marks n used,
// writes the container record (whose block names n + 1) and then frees the
// slot the block named before (oldSlotByte, 0 = none; kept marked while the
// record is held back for a stored object). The bitmap never shows a slot
// free that a stored record names.
KvResult Type1CommitKeySlot(BlkZuzEvaroCtxTag *ctx, uint32_t cnt, const uint8_t record[KV_T1_CNT_SIZE],
                            uint8_t oldSlotByte, uint32_t n);

// ---- Public-key cache ---------------------------------------------------------------
void Type1PubKeyCacheDrop(BlkZuzEvaroCtxTag *ctx, uint32_t n);
// Stores the public half of key for slot n (nothing for slots from 16 on).
void Type1PubKeyCacheStore(BlkZuzEvaroCtxTag *ctx, uint32_t n, const BlkAsymKeyTag *key);
// Zeroes the private parts of a key record.
void Type1KeepPublicHalf(BlkAsymKeyTag *key);
