// The manager's Slot API shim: the Slot operations under their own names
// (namespace korvane), each forwarded to the client's X-prefixed form. The
// shim binds with SlotLibInitA/SlotLibInitW (the client's, callback number 4)
// and unbinds with SlotLibFinal. Older operation names take the arguments of
// their newer forms; a few narrow an argument the way the token expects it.
// Nine names of the function list have no place here: SlotLibInit (the two
// binding operations take it), SlotCachePinVerifyEx, SlotChangeMediaId,
// SlotGetEvent, SlotGetIdViaHandle, SlotGetRemoteAuthParamEx,
// SlotObjectGetHandle, SlotObjectParseHandle and SlotSKeyCreateHandle.
#pragma once

#include "kvslotclient.h"

namespace korvane {

// How the shim treats a name of the function list: Plain forwards it
// unchanged; Adapted names are written out below; Skip names are left out.
#define KV_SHIM_KIND_SlotLibInit ~, Skip
#define KV_SHIM_KIND_SlotCachePinVerifyEx ~, Skip
#define KV_SHIM_KIND_SlotChangeMediaId ~, Skip
#define KV_SHIM_KIND_SlotGetEvent ~, Skip
#define KV_SHIM_KIND_SlotGetIdViaHandle ~, Skip
#define KV_SHIM_KIND_SlotGetRemoteAuthParamEx ~, Skip
#define KV_SHIM_KIND_SlotObjectGetHandle ~, Skip
#define KV_SHIM_KIND_SlotObjectParseHandle ~, Skip
#define KV_SHIM_KIND_SlotSKeyCreateHandle ~, Skip
#define KV_SHIM_KIND_SlotLibFinal ~, Adapted
#define KV_SHIM_KIND_SlotCachePinVerify ~, Adapted
#define KV_SHIM_KIND_SlotCntEnvImportAsymKey ~, Adapted
#define KV_SHIM_KIND_SlotCntEnvImportAsymKeyWithKeySpec ~, Adapted
#define KV_SHIM_KIND_SlotCntReadPubKey ~, Adapted
#define KV_SHIM_KIND_SlotVerifySignHash ~, Adapted
#define KV_SHIM_KIND_SlotGenTempAsymKey ~, Adapted
#define KV_SHIM_KIND_SlotCntWritePriKey ~, Adapted
#define KV_SHIM_KIND_SlotCntWritePubKey ~, Adapted
#define KV_SHIM_KIND_SlotSelectFile ~, Adapted
#define KV_SHIM_KIND_SlotFileFind ~, Adapted
#define KV_SHIM_KIND_SlotFpGetAlias ~, Adapted
#define KV_SHIM_KIND_SlotFpRegister ~, Adapted
#define KV_SHIM_KIND_SlotFpUnregister ~, Adapted
#define KV_SHIM_SECOND(a, b, ...) b
#define KV_SHIM_PICK(...) KV_SHIM_SECOND(__VA_ARGS__)
#define KV_SHIM_KIND(name) KV_SHIM_PICK(KV_SHIM_KIND_##name, Plain, ~)
#define KV_SHIM_CAT(a, b) KV_SHIM_CAT_I(a, b)
#define KV_SHIM_CAT_I(a, b) a##b

#define KV_SHIM_DECLARE_Plain(name, ret, params) ret name params;
#define KV_SHIM_DECLARE_Adapted(name, ret, params)
#define KV_SHIM_DECLARE_Skip(name, ret, params)
#define KV_SHIM_DECLARE(n, name, ret, params, args, client, state) \
    KV_SHIM_CAT(KV_SHIM_DECLARE_, KV_SHIM_KIND(name))(name, ret, params)
KV_SLOT_FUNCTIONS(KV_SHIM_DECLARE)
#undef KV_SHIM_DECLARE

// Clears callback number 4, then drops the client's use of the library.
KvResult SlotLibFinal(void);
// XSlotCachePinVerifyEx(handle, 1).
KvResult SlotCachePinVerify(uint32_t handle);
// The older key operations take their newer forms' arguments as they stand.
KvResult SlotCntEnvImportAsymKey(uint32_t cnt, uint32_t kind, const BlkEnvelopedKeyTag *envelope,
                                 BlkAsymKeyTag *key);
KvResult SlotCntEnvImportAsymKeyWithKeySpec(uint32_t cnt, uint32_t spec, uint32_t kind,
                                            const BlkEnvelopedKeyTag *envelope, BlkAsymKeyTag *key);
KvResult SlotCntReadPubKey(uint32_t cnt, uint32_t spec, BlkAsymKeyTag *key);
KvResult SlotVerifySignHash(uint32_t slot, const BlkAsymKeyTag *key, uint32_t hash, const void *sig,
                            uint32_t sigLen);
KvResult SlotGenTempAsymKey(uint32_t slot, uint32_t alg, uint32_t bits, BlkAsymKeyTag *key);
KvResult SlotCntWritePriKey(uint32_t cnt, uint32_t spec, const BlkAsymKeyTag *key);
KvResult SlotCntWritePubKey(uint32_t cnt, uint32_t spec, const BlkAsymKeyTag *key);
// File ids travel as 16 bits, finger indexes as one byte.
KvResult SlotSelectFile(uint32_t slot, uint32_t fileId);
KvResult SlotFileFind(uint32_t slot, uint32_t fileId, uint32_t *result);
KvResult SlotFpGetAlias(uint32_t app, uint32_t pinType, uint32_t finger, char *alias, uint32_t *len);
KvResult SlotFpRegister(uint32_t app, uint32_t pinType, uint32_t finger, uint32_t arg, const char *alias);
KvResult SlotFpUnregister(uint32_t app, uint32_t pinType, uint32_t finger);

// The binding operations are the client's own (global) functions.
using ::SlotLibInitA;
using ::SlotLibInitW;

} // namespace korvane
