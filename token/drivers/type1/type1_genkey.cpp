// Key-pair generation inside a container: a free key slot, the generate
// command under the token's confirmation, then the slot put into use and the
// public key of the reply kept in the public-key cache.
#include "type1_confirm.h"
#include "type1_keyslots.h"

#include <string.h>

namespace {

// Card key-type code and the block's size code of a requested key.
struct GenForm {
    uint8_t code, alg, size;
};

GenForm FormOf(uint32_t alg, uint32_t bits)
{
    if (alg != 1)
        return {0x01, 1, 1}; // SM2
    if (bits == 1024)
        return {0x10, 0, 1};
    if (bits == 4096)
        return {0x38, 0, 4};
    return {0x30, 0, 2};
}

// The allocation spec through hook entry 24, or its rule when the entry is empty.
KvResult AllocSpec(uint32_t slot, uint32_t cnt, uint32_t alg, uint32_t bits, uint32_t usage, uint32_t spec,
                   uint32_t *allocSpec)
{
    PFN_T1AllocSpec getMode = Type1Hook<PFN_T1AllocSpec>(24);
    *allocSpec = spec;
    if (getMode)
        return getMode(slot, cnt, alg, bits, usage, allocSpec);
    return Type1AllocSpec(spec, allocSpec);
}

} // namespace

KvResult Type1DrvCntGenKey(uint32_t slot, uint32_t app, uint32_t cnt, uint32_t spec, uint32_t alg,
                           uint32_t bits, uint32_t usage)
{
    BlkZuzEvaroCtxTag *ctx = nullptr;
    uint8_t *cached = nullptr;
    KvResult rc = Type1AppCtx(slot, app, &ctx);
    // The record and the key slots as the card holds them in this hold.
    if (rc != 0 || (rc = Type1ResolveContainerForChange(ctx, cnt, &cached)) != 0)
        return rc;
    uint8_t rec[KV_T1_CNT_SIZE];
    memcpy(rec, cached, sizeof(rec));
    uint8_t *block = rec + Type1KeyBlockAt(spec);
    const uint8_t oldSlot = block[KV_T1_KB_SLOT];
    // The block's own slot counts as free for the choice; it stays marked on
    // the card until the record names the new one.
    uint32_t bits32 = Type1KeySlotBits(ctx), old = 0;
    if (Type1BlockSlot(ctx, block, &old)) {
        bits32 &= ~Type1SlotBit(old);
        Type1PubKeyCacheDrop(ctx, old);
    }
    void *attr = nullptr;
    if ((rc = SlotGetDrvAttr(slot, &attr)) != 0)
        return rc;
    uint32_t allocSpec = 0, n = 0;
    if ((rc = AllocSpec(slot, cnt, alg, bits, usage, spec, &allocSpec)) != 0 ||
        (rc = Type1ChooseKeySlot(ctx, bits32, allocSpec, &n)) != 0)
        return rc;
    Type1PubKeyCacheDrop(ctx, n);

    const GenForm form = FormOf(alg, bits);
    BlkAsymKeyTag *key = nullptr;
    if (KvMemAlloc(reinterpret_cast<void **>(&key), nullptr, sizeof(*key)) != 0 || !key)
        return KV_ERR_NO_MEMORY;
    memset(key, 0, sizeof(*key));
    Type1ConfirmOp op;
    op.kind = 12;
    op.app = app;
    op.mapCancel = true;
    op.waits = [](KvResult r) { return r == KV_T1_SW(0x908B); };
    rc = Type1RunConfirm(
        slot, op, nullptr,
        [&](BlkUiConfirmPayloadTag &) {
            return FatCmdGenKey(slot, KV_T1_PUB_FILE(n), KV_T1_PRI_FILE(n), form.code, (uint16_t)usage, key);
        },
        nullptr, nullptr);
    if (rc == 0) {
        Type1PubKeyCacheDrop(ctx, n);
        block[KV_T1_KB_SLOT] = (uint8_t)(n + 1);
        block[KV_T1_KB_PUB] = 1;
        block[KV_T1_KB_PRI] = 1;
        block[KV_T1_KB_ALG] = form.alg;
        block[KV_T1_KB_SIZE] = form.size;
        rc = Type1CommitKeySlot(ctx, cnt, rec, oldSlot, n);
        if (rc == 0) {
            Type1PublishChange(ctx, 0x10);
            if (key->byteLen != 0)
                Type1PubKeyCacheStore(ctx, n, key);
        }
    }
    KvMemSafeClear(key, sizeof(*key));
    KvMemFree(reinterpret_cast<void **>(&key));
    return rc;
}
