// Session keys of the type-1 driver: the 16 records in the driver context,
// the symmetric algorithm table, record lookup and the wrapping of a key
// under a public key. Shared by the session-key, operation and key-agreement
// sources.
#pragma once

#include "kvtype1.h"
#include "type1_store.h"

#define KV_ERR_T1_SKEY_PARAM 0xE0603004u    // unknown algorithm, mode or kind; bad length
#define KV_ERR_T1_SKEY_HANDLE 0xE0603005u   // handle outside 1-16
#define KV_ERR_T1_SKEY_MISMATCH 0xE0603107u // record not in use, not the caller's or not started
#define KV_ERR_T1_SKEY_NO_FREE 0xE0603108u  // handles 2-16 all in use
#define KV_ERR_T1_SKEY_SHORT 0xE060300Cu    // caller buffer too small; the needed length is set
#define KV_ERR_T1_SKEY_ON_CARD 0xE0603001u  // the key bytes stay on the card
#define KV_ERR_T1_SKEY_NO_KIND 0xE0600003u  // a kind this token does not have

#define KV_T1_SKEY_COUNT 16u
#define KV_T1_SKEY_FIRST_FREE 2u // handle 1 is never given out
#define KV_T1_SKEY_MAX_KEY 128u
#define KV_T1_SKEY_IN_USE 0x1u
#define KV_T1_SKEY_STARTED 0x2u
#define KV_T1_AGREED_KEY_ID 255u
#define KV_T1_NO_CONTAINER 0xFFFFu

// One session key and its running operation (the driver context keeps 16
// records of 304 bytes; the padding flag sits before the pointer so that the
// pointer is naturally aligned).
struct BlkFatSessionKeyTag {
    uint32_t u4Flags;
    uint32_t u4App;
    uint32_t u4Container;
    uint32_t u4Alg;
    uint32_t u4KeyLen; // 0: the card holds the key
    uint8_t au1Key[KV_T1_SKEY_MAX_KEY];
    uint32_t u4Mac;
    uint32_t u4Direction; // 1 encrypt, 0 decrypt
    uint32_t u4Padding;
    BlkSymmCipherCtxTag *pHostCipher;
    uint32_t u4TailLen;
    uint8_t au1Tail[128];
    uint32_t u4CardKeyId;
};
static_assert(sizeof(BlkFatSessionKeyTag) == 304, "session-key record size");
static_assert(sizeof(BlkZuzEvaroCtxTag::au1SessionKeys) == KV_T1_SKEY_COUNT * sizeof(BlkFatSessionKeyTag),
              "session-key records of the driver context");
static_assert(offsetof(BlkZuzEvaroCtxTag, au1SessionKeys) % alignof(BlkFatSessionKeyTag) == 0,
              "session-key records alignment");

// Start numbers a record keeps (type1_card_states.h): that of the card's
// cipher operation it started, in bits 16-31 of the flags, and for the key the
// card agreed, that of the agreement which made it, in bits 16-31 of the card
// key id.
inline uint16_t Type1SKeyCipherStart(const BlkFatSessionKeyTag *rec)
{
    return (uint16_t)(rec->u4Flags >> 16);
}
inline void Type1SKeySetCipherStart(BlkFatSessionKeyTag *rec, uint16_t start)
{
    rec->u4Flags = (rec->u4Flags & 0xFFFFu) | (uint32_t)start << 16;
}
inline uint32_t Type1SKeyCardKey(const BlkFatSessionKeyTag *rec) { return rec->u4CardKeyId & 0xFFu; }
inline uint16_t Type1SKeyAgreedStart(const BlkFatSessionKeyTag *rec)
{
    return (uint16_t)(rec->u4CardKeyId >> 16);
}

// One row of the symmetric algorithm table.
struct BlkT1SymmAlgTag {
    uint32_t u4Id;
    uint8_t u1CardCode;
    uint8_t u1Block;
    uint8_t u1KeyLen;
};
// The row of an algorithm id, or KV_ERR_T1_SKEY_PARAM.
KvResult Type1SymmAlg(uint32_t id, const BlkT1SymmAlgTag **alg);

// Record of handle h (1-16), without checks.
BlkFatSessionKeyTag *Type1SKeyAt(BlkZuzEvaroCtxTag *ctx, uint32_t handle);
// The record of a handle that is in use by this application and container.
KvResult Type1SKeyGet(BlkZuzEvaroCtxTag *ctx, uint32_t handle, uint32_t app, uint32_t cnt,
                      BlkFatSessionKeyTag **rec);
// The same after the check of the application on the slot's mounted token.
KvResult Type1SKeyOfApp(uint32_t slot, uint32_t app, uint32_t cnt, uint32_t handle,
                        BlkFatSessionKeyTag **rec);
// The first free handle among 2-16.
KvResult Type1SKeyFreeHandle(BlkZuzEvaroCtxTag *ctx, uint32_t *handle);
// Frees the host cipher context of a record (wiped by its release).
void Type1SKeyDropHostCipher(BlkFatSessionKeyTag *rec);
// Frees the host cipher and zeroes the record.
void Type1SKeyWipe(BlkFatSessionKeyTag *rec);
// Every record of a context, before the context itself is wiped.
void Type1SKeyReleaseAll(BlkZuzEvaroCtxTag *ctx);

// Wraps key bytes under a public key record into out: RSA with PKCS#1 v1.5
// block type 2 (modulus length), SM2 as C1 || C3 || C2 (key length + 96).
KvResult Type1SKeyWrap(const uint8_t *key, uint32_t keyLen, const BlkAsymKeyTag *wrapKey, uint8_t *out,
                       uint32_t *outLen);
