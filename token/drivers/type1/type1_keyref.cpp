// Resolution of container keys to card key slots, and public keys through the
// shared public-key cache (one 2828-byte record per slot; slots 16 and above
// have no valid bit and are read from the card each time).
#include "type1_keyref.h"

#include <string.h>

namespace {

constexpr uint32_t kSignBlockAt = 64;
constexpr uint32_t kExchangeBlockAt = 100;
constexpr uint32_t kPubStatus = 0, kPriStatus = 1, kSizeCode = 3, kAlgByte = 4, kSlotByte = 5;
constexpr uint32_t kCachedSlots = 16;

KvResult Resolve(BlkZuzEvaroCtxTag *ctx, uint32_t index, uint32_t spec, uint32_t statusByte,
                 BlkT1KeyRefTag *ref)
{
    uint8_t *record = nullptr;
    KvResult rc = Type1ResolveContainer(ctx, index, &record);
    if (rc != 0)
        return rc;
    const uint8_t *block = Type1KeyBlock(record, spec);
    if (!(block[statusByte] & 1))
        return KV_ERR_T1_NOT_FOUND;
    // The slot byte comes from the card: it names a key file only within the card's slots.
    const uint32_t recorded = block[kSlotByte];
    if (recorded == 0 || recorded > ctx->blkGeom.u4KeySlots)
        return KV_ERR_T1_KEY_SLOT;
    ref->u4Slot = recorded - 1;
    ref->u2PubRef = (uint16_t)(KV_T1_PUB_KEY_FILE + ref->u4Slot);
    ref->u2PriRef = (uint16_t)(KV_T1_PRI_KEY_FILE + ref->u4Slot);
    ref->u1Alg = block[kAlgByte];
    ref->u1Size = block[kSizeCode];
    return 0;
}

} // namespace

uint8_t *Type1KeyBlock(uint8_t *record, uint32_t spec)
{
    return record + (spec == 2 ? kSignBlockAt : kExchangeBlockAt);
}

KvResult Type1KeyRefPrivate(BlkZuzEvaroCtxTag *ctx, uint32_t index, uint32_t spec, BlkT1KeyRefTag *ref)
{
    return Resolve(ctx, index, spec, kPriStatus, ref);
}

KvResult Type1KeyRefPublic(BlkZuzEvaroCtxTag *ctx, uint32_t index, uint32_t spec, BlkT1KeyRefTag *ref)
{
    return Resolve(ctx, index, spec, kPubStatus, ref);
}

KvResult Type1KeyRefReadPublic(BlkZuzEvaroCtxTag *ctx, const BlkT1KeyRefTag *ref, BlkAsymKeyTag *key)
{
    const bool cached = ref->u4Slot < kCachedSlots;
    uint8_t *entry = ctx->pu1PubKeys + (size_t)ref->u4Slot * KV_T1_PUBKEY_RECORD;
    if (cached && Type1CacheValid(ctx, KV_T1_VALID_PUBKEY(ref->u4Slot))) {
        memcpy(key, entry, sizeof(*key));
        return 0;
    }
    const uint32_t readSize = ref->u1Alg == KV_T1_KEY_ALG_SM2 ? 32 : ref->u1Size * 128u;
    BlkAsymKeyTag read;
    memset(&read, 0, sizeof(read));
    KvResult rc = FatCmdReadPubKey(ctx->u4SlotId, ref->u2PubRef, readSize, &read);
    // The key file is now the card's current file, not the volume file the cache remembers.
    FatVolForgetSelection(ctx);
    if (rc != 0)
        return rc;
    if (cached) {
        memcpy(entry, &read, sizeof(read));
        Type1CacheMarkValid(ctx, KV_T1_VALID_PUBKEY(ref->u4Slot), true);
    }
    memcpy(key, &read, sizeof(*key));
    return 0;
}
