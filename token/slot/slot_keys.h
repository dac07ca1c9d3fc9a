// Keys, signatures and hashes in the Slot layer: the hash objects of the
// session-object list, the preparation of the digest to sign or verify, the
// old key-record conversions and the SM2 ciphertext reordering of the retries.
#pragma once

#include "slot_pin.h"

#include <stdint.h>

#define KV_ERR_SLOT_NO_PRIVATE_KEY 0xE0603006u
#define KV_ERR_SLOT_HASH_FINISHED 0xE060300Bu
#define KV_ERR_SLOT_NOT_PREPARED 0xE060300Eu
#define KV_ERR_SLOT_NOT_LOGGED_IN 0xE0616982u
#define KV_ERR_SLOT_DEC_BUFFER 0xE060310Bu
#define KV_ERR_SLOT_NOT_TYPE2 0xE0600013u

#define KV_SLOT_KEY_RSA 1u
#define KV_SLOT_KEY_SM2 2u
#define KV_SLOT_DIGEST_MAX 512u

// A hash object. The list owns the copy made on insertion: its host context
// and message buffer go with it.
struct SlotHashObject {
    uint32_t u4Handle; // slot << 24 | 24-bit id
    uint32_t u4Alg;    // as the caller gave it
    BlkHashCtxTag *pHost;
    BlkArrayTag *pMessage;  // every byte fed; NULL after SlotHashSetValue or a failed append
    uint32_t u4MessageLost; // 1 when an append failed: the object can no longer be signed
    uint32_t u4Finished;
    uint8_t au1Digest[KV_SLOT_DIGEST_MAX];
    uint32_t u4DigestLen;
    uint32_t u4HaveParams;
    uint32_t u4Prepared;
    SlotSignParam blkParam;
    uint8_t au1SignDigest[KV_SLOT_DIGEST_MAX];
    uint32_t u4SignDigestLen;
    uint32_t u4Absorbed;
    uint8_t au1Tail[128]; // on-token hashing: bytes short of a whole block
    uint32_t u4TailLen;
    uint32_t u4TokenFinal;
};

// Session-object list callbacks: the copy on insertion and the release.
void *SlotSessionObjDuplicate(const void *elem);
void SlotSessionObjRelease(void *elem);

// The hash object of a handle in the slot's list, or NULL.
SlotHashObject *SlotHashFind(BlkSlotCtxTag *ctx, uint32_t handle);
// SlotGetParamEx id 2: the message buffered in a hash object.
KvResult SlotHashGetMessage(uint32_t slot, uint32_t handle, void *buffer, uint32_t *len);
// The host hash id of a Slot hash id: ids 1-6 name 0x80000001-0x80000006.
uint32_t SlotHostHashAlg(uint32_t alg);
// Forgets the signing parameters and the prepared digest of an object.
void SlotHashForgetParams(SlotHashObject *obj);
// Prepares the digest to sign or verify once per object (see slot_sign.cpp).
KvResult SlotHashPrepare(BlkSlotCtxTag *ctx, SlotHashObject *obj, uint32_t signMode, const BlkAsymKeyTag *key,
                         uint32_t sm2Flag);

// The message append of the hash objects (tests replace it to make it fail).
typedef KvResult (*PFN_SlotHashAppend)(BlkArrayTag *array, const void *data, uint32_t len);
void SlotHashSetAppend(PFN_SlotHashAppend append);

// Old and current key records. A wiped temporary record of the conversions
// never outlives the call.
KvResult SlotKeyFromV1(const BlkAsymKeyV1Tag *from, BlkAsymKeyTag *to);
KvResult SlotKeyToV1(const BlkAsymKeyTag *from, BlkAsymKeyV1Tag *to);

// Reorders an SM2 ciphertext for the token: with order word 1, C1 ‖ C2 ‖ C3
// becomes C1 ‖ C3 ‖ C2; otherwise C1 ‖ C3 ‖ C2 becomes C1 ‖ C2 ‖ C3. len is
// at least 96.
void SlotSm2Reorder(const uint8_t *in, uint32_t len, uint32_t orderWord, uint8_t *out);

// The word of the token attribute record at an offset; 0 when there is none.
uint32_t SlotDrvAttrWord(uint32_t slot, uint32_t offset);
#define KV_DRV_ATTR_CONFIRM 272u
#define KV_DRV_ATTR_SM2_FLAG 288u
