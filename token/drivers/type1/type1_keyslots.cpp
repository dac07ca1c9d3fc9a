// Key slots of container keys: which slot a key block names, the key-slot
// bitmap at offset 353 of the primary file, the choice of a free slot, the
// order in which a new slot is put into use, and the public-key cache.
#include "type1_keyslots.h"

#include "fat_internal.h"
#include "kv_build_settings.h"
#include "type1_profile.h"

#include <string.h>

#include <initializer_list>

static_assert(sizeof(BlkAsymKeyTag) == KV_T1_PUBKEY_RECORD, "public-key cache entry");

namespace {

constexpr uint32_t kBitmapLen = 4;

// Maker's tokens whose slots are always split between signing and other keys.
bool SplitProduct(uint16_t vid, uint16_t pid)
{
    return vid == (uint16_t)(KV_MAKER_VENDOR_ID) && (pid == 0xC025 || pid == 0xD025 || pid == 0xD03D);
}

// The cache image is packed: entries are copied, never accessed in place.
uint8_t *CacheEntry(BlkZuzEvaroCtxTag *ctx, uint32_t n)
{
    return ctx->pu1PubKeys + (size_t)n * KV_T1_PUBKEY_RECORD;
}

} // namespace

bool Type1BlockSlot(const BlkZuzEvaroCtxTag *ctx, const uint8_t *block, uint32_t *n)
{
    const uint32_t byte = block[KV_T1_KB_SLOT];
    if (byte == 0 || byte > ctx->blkGeom.u4KeySlots)
        return false;
    *n = byte - 1;
    return true;
}

KvResult Type1ResolveKeySlot(BlkZuzEvaroCtxTag *ctx, uint32_t cnt, uint32_t spec, uint32_t part,
                             const uint8_t **block, uint32_t *n)
{
    uint8_t *rec = nullptr;
    KvResult rc = Type1ResolveContainer(ctx, cnt, &rec);
    if (rc != 0)
        return rc;
    const uint8_t *b = rec + Type1KeyBlockAt(spec);
    // A status byte with only its object-data bit names no key on the card.
    if (!(b[part] & KV_T1_KB_ON_CARD))
        return KV_ERR_T1_NOT_FOUND;
    // The slot byte comes from the card: it names a key file only within the volume's slots.
    if (!Type1BlockSlot(ctx, b, n))
        return KV_ERR_T1_BAD_SLOT;
    if (block)
        *block = b;
    return 0;
}

KvResult Type1ResolvePrivateKey(BlkZuzEvaroCtxTag *ctx, uint32_t cnt, uint32_t spec, uint16_t *keyRef,
                                uint8_t *keyAlg)
{
    const uint8_t *block = nullptr;
    uint32_t n = 0;
    KvResult rc = Type1ResolveKeySlot(ctx, cnt, spec, KV_T1_KB_PRI, &block, &n);
    if (rc != 0)
        return rc;
    if (keyRef)
        *keyRef = KV_T1_PRI_FILE(n);
    if (keyAlg)
        *keyAlg = block[KV_T1_KB_ALG];
    return 0;
}

KvResult Type1ReadSlotPubKey(BlkZuzEvaroCtxTag *ctx, const uint8_t *block, uint32_t n, BlkAsymKeyTag *key)
{
    if (n < KV_T1_CACHED_SLOTS && Type1CacheValid(ctx, KV_T1_VALID_PUBKEY(n))) {
        memcpy(key, CacheEntry(ctx, n), sizeof(*key));
        return 0;
    }
    const uint32_t size = block[KV_T1_KB_ALG] == KV_T1_KEY_ALG_SM2 ? 32u : block[KV_T1_KB_SIZE] * 128u;
    BlkAsymKeyTag read;
    memset(&read, 0, sizeof(read));
    KvResult rc = FatCmdReadPubKey(ctx->u4SlotId, KV_T1_PUB_FILE(n), size, &read);
    if (rc != 0)
        return rc;
    Type1PubKeyCacheStore(ctx, n, &read);
    memcpy(key, &read, sizeof(*key));
    return 0;
}

KvResult Type1ReadContainerPubKey(BlkZuzEvaroCtxTag *ctx, uint32_t cnt, uint32_t spec, BlkAsymKeyTag *key)
{
    const uint8_t *block = nullptr;
    uint32_t n = 0;
    KvResult rc = Type1ResolveKeySlot(ctx, cnt, spec, KV_T1_KB_PUB, &block, &n);
    if (rc != 0)
        return rc;
    return key ? Type1ReadSlotPubKey(ctx, block, n, key) : KV_ERR_SLOT_PARAM;
}

uint32_t Type1KeySlotBits(const BlkZuzEvaroCtxTag *ctx)
{
    const uint8_t *b = ctx->pu1KeySlots;
    return (uint32_t)b[0] | (uint32_t)b[1] << 8 | (uint32_t)b[2] << 16 | (uint32_t)b[3] << 24;
}

KvResult Type1WriteKeySlotBits(BlkZuzEvaroCtxTag *ctx, uint32_t bits)
{
    const uint8_t bytes[kBitmapLen] = {(uint8_t)bits, (uint8_t)(bits >> 8), (uint8_t)(bits >> 16),
                                       (uint8_t)(bits >> 24)};
    uint32_t first = 0, span = 0;
    return FatVolWriteChanged(ctx, ctx->pu1KeySlots, bytes, kBitmapLen, KV_T1_KEY_SLOTS_AT, &first, &span);
}

KvResult Type1AllocSpec(uint32_t spec, uint32_t *allocSpec)
{
    ProductProfile *profile = nullptr;
    KvResult rc = Type1NeedProfile(&profile);
    if (rc != 0)
        return rc;
    *allocSpec = profile->u4Type1Mode == 1 ? 2 : spec;
    return 0;
}

uint32_t Type1NamedKeySlots(BlkZuzEvaroCtxTag *ctx)
{
    uint8_t *table = nullptr;
    uint32_t count = 0;
    const KvResult rc = Type1LoadContainersKeepingFile(ctx, &table, &count);
    if (rc != 0)
        return ~0u;
    uint32_t named = 0, n = 0;
    for (uint32_t i = 0; i < count; ++i) {
        const uint8_t *rec = table + i * KV_T1_CNT_SIZE;
        if (!rec[0])
            continue;
        for (uint32_t at : {KV_T1_SIGN_BLOCK_AT, KV_T1_EXCH_BLOCK_AT})
            if (Type1BlockSlot(ctx, rec + at, &n))
                named |= Type1SlotBit(n);
    }
    return named;
}

KvResult Type1ChooseKeySlot(BlkZuzEvaroCtxTag *ctx, uint32_t bits, uint32_t allocSpec, uint32_t *n)
{
    uint16_t vid = 0, pid = 0;
    KvResult rc = FatCmdGetUsbIds(ctx->u4SlotId, &vid, &pid);
    if (rc != 0)
        return rc;
    // A slot the bitmap marks that no record names was left by a change cut
    // before it freed the slot or named it: it is free.
    bits &= Type1NamedKeySlots(ctx);
    const uint32_t slots = ctx->blkGeom.u4KeySlots;
    uint32_t from = 0, to = slots;
    if (SplitProduct(vid, pid) || ctx->u4CapFlag != 1) {
        if (allocSpec == 2)
            to = slots / 2;
        else
            from = slots / 2;
    }
    for (uint32_t k = from; k < to; ++k) {
        if (!(bits & Type1SlotBit(k))) {
            *n = k;
            return 0;
        }
    }
    return KV_ERR_T1_NO_ID;
}

KvResult Type1CommitKeySlot(BlkZuzEvaroCtxTag *ctx, uint32_t cnt, const uint8_t record[KV_T1_CNT_SIZE],
                            uint8_t oldSlotByte, uint32_t n)
{
    KvResult rc = Type1WriteKeySlotBits(ctx, Type1KeySlotBits(ctx) | Type1SlotBit(n));
    if (rc != 0 || (rc = Type1WriteContainer(ctx, cnt, record)) != 0)
        return rc;
    // A record held back for its stored object still names the old slot on
    // the card: the slot stays marked, and is free to the choice once no
    // record names it.
    if (Type1HeldContainer(ctx, cnt))
        return 0;
    if (oldSlotByte == 0 || oldSlotByte - 1u == n || oldSlotByte > ctx->blkGeom.u4KeySlots)
        return 0;
    Type1PubKeyCacheDrop(ctx, oldSlotByte - 1u);
    return Type1WriteKeySlotBits(ctx, Type1KeySlotBits(ctx) & ~Type1SlotBit(oldSlotByte - 1u));
}

void Type1PubKeyCacheDrop(BlkZuzEvaroCtxTag *ctx, uint32_t n)
{
    if (n < KV_T1_CACHED_SLOTS)
        Type1CacheMarkValid(ctx, KV_T1_VALID_PUBKEY(n), false);
}

void Type1PubKeyCacheStore(BlkZuzEvaroCtxTag *ctx, uint32_t n, const BlkAsymKeyTag *key)
{
    if (n >= KV_T1_CACHED_SLOTS)
        return;
    BlkAsymKeyTag copy;
    memcpy(&copy, key, sizeof(copy));
    Type1KeepPublicHalf(&copy);
    memcpy(CacheEntry(ctx, n), &copy, sizeof(copy));
    KvMemSafeClear(&copy, sizeof(copy));
    Type1CacheMarkValid(ctx, KV_T1_VALID_PUBKEY(n), true);
}

void Type1KeepPublicHalf(BlkAsymKeyTag *key)
{
    const size_t from = key->algorithm == KV_ASYM_ALG_RSA ? offsetof(BlkAsymKeyTag, body.rsa.privExp)
                                                          : offsetof(BlkAsymKeyTag, body.sm2.d);
    KvMemSafeClear(reinterpret_cast<uint8_t *>(key) + from, sizeof(*key) - from);
}
