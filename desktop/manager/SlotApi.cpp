/*
 * Defines the bodies behind the shim's declarations, in two ways. A macro pass over the function
 * list generates a plain forwarder for each name the header does not mark, and the marked names
 * are either written by hand below or left out. The handwritten ones fix an argument, narrow one
 * or call a differently named client function, then return the client's status unchanged.
 */
#include "SlotApi.h"

namespace korvane {

#define KV_SHIM_DEFINE_Plain(name, ret, params, args) \
    ret name params { return X##name args; }
#define KV_SHIM_DEFINE_Adapted(name, ret, params, args)
#define KV_SHIM_DEFINE_Skip(name, ret, params, args)
// The kind is looked up by token pasting: a name without its own KV_SHIM_KIND_ macro falls through
// to Plain, while SlotSelectFile expands to "~, Adapted" and so generates nothing here.
#define KV_SHIM_DEFINE(n, name, ret, params, args, client, state) \
    KV_SHIM_CAT(KV_SHIM_DEFINE_, KV_SHIM_KIND(name))(name, ret, params, args)
KV_SLOT_FUNCTIONS(KV_SHIM_DEFINE)
#undef KV_SHIM_DEFINE

KvResult SlotLibFinal(void)
{
    // The result is dropped, so callers see only the status of XSlotLibFinal.
    XSlotRegDevEventCallback(KV_SLOT_CALLBACK_MANAGER, 0, nullptr);
    return XSlotLibFinal();
}

KvResult SlotCachePinVerify(uint32_t handle) { return XSlotCachePinVerifyEx(handle, 1); }

KvResult SlotCntEnvImportAsymKey(uint32_t cnt, uint32_t kind, const BlkEnvelopedKeyTag *envelope,
                                 BlkAsymKeyTag *key)
{
    // This form has no spec parameter, so it always passes 1; the WithKeySpec form lets the caller
    // choose.
    return XSlotCntEnvImportAsymKey2(cnt, 1, kind, envelope, key);
}

KvResult SlotCntEnvImportAsymKeyWithKeySpec(uint32_t cnt, uint32_t spec, uint32_t kind,
                                            const BlkEnvelopedKeyTag *envelope, BlkAsymKeyTag *key)
{
    return XSlotCntEnvImportAsymKey2(cnt, spec, kind, envelope, key);
}

KvResult SlotCntReadPubKey(uint32_t cnt, uint32_t spec, BlkAsymKeyTag *key)
{
    return XSlotCntReadPubKey2(cnt, spec, key);
}

KvResult SlotVerifySignHash(uint32_t slot, const BlkAsymKeyTag *key, uint32_t hash, const void *sig,
                            uint32_t sigLen)
{
    return XSlotVerifySignHash2(slot, key, hash, sig, sigLen);
}

KvResult SlotGenTempAsymKey(uint32_t slot, uint32_t alg, uint32_t bits, BlkAsymKeyTag *key)
{
    return XSlotGenTempAsymKey2(slot, alg, bits, key);
}

KvResult SlotCntWritePriKey(uint32_t cnt, uint32_t spec, const BlkAsymKeyTag *key)
{
    // The third argument is all that separates this from SlotCntWritePubKey: 0 here, 1 there.
    return XSlotCntWriteAsymKey(cnt, spec, 0, key);
}

KvResult SlotCntWritePubKey(uint32_t cnt, uint32_t spec, const BlkAsymKeyTag *key)
{
    return XSlotCntWriteAsymKey(cnt, spec, 1, key);
}

// The cast keeps the low 16 bits without a range check: 0x12345 selects 0x2345.
KvResult SlotSelectFile(uint32_t slot, uint32_t fileId) { return XSlotSelectFile(slot, uint16_t(fileId)); }

KvResult SlotFileFind(uint32_t slot, uint32_t fileId, uint32_t *result)
{
    return XSlotFileFind(slot, uint16_t(fileId), result);
}

KvResult SlotFpGetAlias(uint32_t app, uint32_t pinType, uint32_t finger, char *alias, uint32_t *len)
{
    // Only the low byte is passed on, so 0x101 reaches the client as finger 1.
    return XSlotFpGetAlias(app, pinType, uint8_t(finger), alias, len);
}

KvResult SlotFpRegister(uint32_t app, uint32_t pinType, uint32_t finger, uint32_t arg, const char *alias)
{
    return XSlotFpRegister(app, pinType, uint8_t(finger), arg, alias);
}

KvResult SlotFpUnregister(uint32_t app, uint32_t pinType, uint32_t finger)
{
    return XSlotFpUnregister(app, pinType, uint8_t(finger));
}

} // namespace korvane
