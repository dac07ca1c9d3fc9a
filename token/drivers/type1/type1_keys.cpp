// Container keys written, read and imported: a key half written into a newly
// chosen key slot, the public key through the public-key cache, the token's
// encrypted form of public keys, enveloped key pairs and the key-pair check.
#include "type1_keyslots.h"

#include <string.h>

namespace {

constexpr uint32_t kMaxEncKeys = 16;

struct KeyForm {
    uint8_t alg;  // block algorithm byte
    uint8_t size; // block size code
};

// The block fields of a key record; false for a key the card cannot hold.
bool FormOfKey(const BlkAsymKeyTag *key, KeyForm *form)
{
    if (key->algorithm == KV_ASYM_ALG_RSA) {
        if (key->byteLen != 128 && key->byteLen != 256 && key->byteLen != 512)
            return false;
        *form = {0, (uint8_t)(key->byteLen / 128)};
        return true;
    }
    if (key->algorithm == KV_ASYM_ALG_SM2) {
        *form = {1, 1};
        return true;
    }
    return false;
}

// The block fields of an envelope's key kind; false for an unknown kind.
bool FormOfEnvelope(uint32_t kind, KeyForm *form)
{
    switch (kind) {
    case 0:
    case 1:
    case 2:
        *form = {0, (uint8_t)(1u << kind)};
        return true;
    case KV_ENVELOPE_KIND_SM2:
        *form = {1, 1};
        return true;
    default:
        return false;
    }
}

// The record and the key slots as the card holds them in this hold: every
// user of this writes the record.
KvResult Resolve(uint32_t slot, uint32_t app, uint32_t cnt, BlkZuzEvaroCtxTag **ctx, uint8_t **rec)
{
    KvResult rc = Type1AppCtx(slot, app, ctx);
    return rc != 0 ? rc : Type1ResolveContainerForChange(*ctx, cnt, rec);
}

// The bitmap as the choice sees it: the block's own slot counts as free, so
// the key may land in the slot it had.
uint32_t ChoiceBits(const BlkZuzEvaroCtxTag *ctx, const uint8_t *block)
{
    uint32_t old = 0;
    uint32_t bits = Type1KeySlotBits(ctx);
    return Type1BlockSlot(ctx, block, &old) ? bits & ~Type1SlotBit(old) : bits;
}

} // namespace

KvResult Type1DrvCntWriteAsymKey(uint32_t slot, uint32_t app, uint32_t cnt, uint32_t spec,
                                 const BlkAsymKeyTag *key, uint32_t flag)
{
    BlkZuzEvaroCtxTag *ctx = nullptr;
    KvResult rc = Type1AppCtx(slot, app, &ctx);
    if (rc != 0)
        return rc;
    KeyForm form = {};
    if (!key || !FormOfKey(key, &form))
        return KV_ERR_SLOT_PARAM;
    uint8_t *cached = nullptr;
    if ((rc = Type1ResolveContainerForChange(ctx, cnt, &cached)) != 0)
        return rc;
    uint8_t rec[KV_T1_CNT_SIZE];
    memcpy(rec, cached, sizeof(rec));
    uint8_t *block = rec + Type1KeyBlockAt(spec);
    const uint8_t oldSlot = block[KV_T1_KB_SLOT];
    uint32_t allocSpec = 0, n = 0;
    if ((rc = Type1AllocSpec(spec, &allocSpec)) != 0 ||
        (rc = Type1ChooseKeySlot(ctx, ChoiceBits(ctx, block), allocSpec, &n)) != 0)
        return rc;
    Type1PubKeyCacheDrop(ctx, n);
    if (oldSlot)
        Type1PubKeyCacheDrop(ctx, oldSlot - 1u);
    if (flag) {
        rc = FatCmdWritePriKey(slot, KV_T1_PRI_FILE(n), key);
        block[KV_T1_KB_PRI] = 1;
    } else {
        rc = FatCmdWritePubKey(slot, KV_T1_PUB_FILE(n), key);
        block[KV_T1_KB_PUB] = 1;
    }
    if (rc != 0)
        return rc;
    block[KV_T1_KB_SLOT] = (uint8_t)(n + 1);
    block[KV_T1_KB_ALG] = form.alg;
    block[KV_T1_KB_SIZE] = form.size;
    return Type1CommitKeySlot(ctx, cnt, rec, oldSlot, n);
}

KvResult Type1DrvCntReadPubKey(uint32_t slot, uint32_t app, uint32_t cnt, uint32_t spec, BlkAsymKeyTag *key)
{
    BlkZuzEvaroCtxTag *ctx = nullptr;
    KvResult rc = Type1AppCtx(slot, app, &ctx);
    return rc != 0 ? rc : Type1ReadContainerPubKey(ctx, cnt, spec, key);
}

KvResult Type1DrvCntReadEncryptedPubKey(uint32_t slot, uint32_t app, const uint32_t *keyList,
                                        const void *request, uint8_t *out, uint32_t *outLen)
{
    BlkZuzEvaroCtxTag *ctx = nullptr;
    KvResult rc = Type1AppCtx(slot, app, &ctx);
    if (rc != 0)
        return rc;
    if (!keyList || !request || !outLen)
        return KV_ERR_SLOT_PARAM;
    // The card takes at most 16 key ids; a longer list is refused unsent.
    const uint32_t count = keyList[0];
    if (count > kMaxEncKeys)
        return KV_ERR_SLOT_PARAM;
    uint16_t refs[kMaxEncKeys];
    for (uint32_t i = 0; i < count; ++i) {
        uint32_t n = 0;
        if ((rc = Type1ResolveKeySlot(ctx, keyList[1 + 2 * i], keyList[2 + 2 * i], KV_T1_KB_PUB, nullptr,
                                      &n)) != 0)
            return rc;
        refs[i] = KV_T1_PUB_FILE(n);
    }
    return FatCmdReadEncPubKey(slot, count, refs, static_cast<const BlkT1EncPubKeyRequestTag *>(request), out,
                               outLen);
}

KvResult Type1DrvCntEnvImportAsymKey(uint32_t slot, uint32_t app, uint32_t cnt, uint32_t spec,
                                     uint32_t wrapSpec, const BlkEnvelopedKeyTag *envelope,
                                     BlkAsymKeyTag *key)
{
    BlkZuzEvaroCtxTag *ctx = nullptr;
    uint8_t *cached = nullptr;
    KvResult rc = Resolve(slot, app, cnt, &ctx, &cached);
    if (rc != 0)
        return rc;
    KeyForm form = {};
    // An unknown key kind is refused before the card sees the envelope.
    if (!envelope || !FormOfEnvelope(envelope->u4Kind, &form))
        return KV_ERR_SLOT_PARAM;
    uint8_t rec[KV_T1_CNT_SIZE];
    memcpy(rec, cached, sizeof(rec));
    uint16_t wrapRef = 0;
    if (wrapSpec != 0) {
        uint32_t w = 0;
        if (!Type1BlockSlot(ctx, rec + Type1KeyBlockAt(wrapSpec == 1 ? 1 : 2), &w))
            return KV_ERR_T1_NO_WRAP_KEY;
        wrapRef = KV_T1_PRI_FILE(w);
    }
    uint8_t *block = rec + Type1KeyBlockAt(spec);
    const uint8_t oldSlot = block[KV_T1_KB_SLOT];
    uint32_t n = 0;
    if ((rc = Type1ChooseKeySlot(ctx, ChoiceBits(ctx, block), spec, &n)) != 0)
        return rc;
    Type1PubKeyCacheDrop(ctx, n);
    if (oldSlot)
        Type1PubKeyCacheDrop(ctx, oldSlot - 1u);
    const BlkT1ImportRecordTag import = {envelope->u4Selector,    envelope->u4Kind,
                                         envelope->pu1SessionKey, envelope->u4SessionKeyLen,
                                         envelope->pu1PriKey,     envelope->u4PriKeyLen};
    if ((rc = FatCmdImportKey(slot, wrapRef, KV_T1_PUB_FILE(n), KV_T1_PRI_FILE(n), &import, key)) != 0)
        return rc;
    block[KV_T1_KB_SLOT] = (uint8_t)(n + 1);
    block[KV_T1_KB_PUB] = 1;
    block[KV_T1_KB_PRI] = 1;
    block[KV_T1_KB_ALG] = form.alg;
    block[KV_T1_KB_SIZE] = form.size;
    if ((rc = Type1CommitKeySlot(ctx, cnt, rec, oldSlot, n)) != 0)
        return rc;
    Type1PublishChange(ctx, 0x10);
    return 0;
}

KvResult Type1DrvCntCheckKeypairMatch(uint32_t slot, uint32_t app, uint32_t cnt, uint32_t spec,
                                      uint32_t *match)
{
    BlkZuzEvaroCtxTag *ctx = nullptr;
    uint32_t n = 0;
    KvResult rc = Type1AppCtx(slot, app, &ctx);
    if (rc != 0 || (rc = Type1ResolveKeySlot(ctx, cnt, spec, KV_T1_KB_PUB, nullptr, &n)) != 0)
        return rc;
    if (!match)
        return KV_ERR_SLOT_PARAM;
    *match = 0;
    if ((rc = FatCmdCheckKeyPair(slot, KV_T1_PUB_FILE(n), KV_T1_PRI_FILE(n))) == 0)
        *match = 1;
    return rc;
}
