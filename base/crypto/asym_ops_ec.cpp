// The SM2 and curve half of the generic asymmetric interface: not handled
// yet, every operation on such a key is refused.
#include "crypto/asym_ops_internal.h"

namespace kv::crypto::asym {

KvResult EcSign(const BlkAsymKeyTag &, const uint8_t *, uint8_t *, uint32_t *) { return KV_ERR_NOT_SUPPORTED; }
KvResult EcVerify(const BlkAsymKeyTag &, uint32_t, const uint8_t *, const uint8_t *, uint32_t)
{
    return KV_ERR_NOT_SUPPORTED;
}
KvResult EcEncrypt(const BlkAsymKeyTag &, const uint8_t *, uint32_t, uint8_t *, uint32_t *)
{
    return KV_ERR_NOT_SUPPORTED;
}
KvResult EcDecrypt(const BlkAsymKeyTag &, const uint8_t *, uint32_t, uint8_t *, uint32_t *)
{
    return KV_ERR_NOT_SUPPORTED;
}
KvResult EcGenerate(BlkAsymKeyTag &) { return KV_ERR_NOT_SUPPORTED; }
KvResult EcSignMsg(const BlkAsymKeyTag &, uint32_t, const uint8_t *, uint32_t, uint8_t *, uint32_t *)
{
    return KV_ERR_NOT_SUPPORTED;
}
KvResult EcVerifyMsg(const BlkAsymKeyTag &, uint32_t, uint32_t, const uint8_t *, uint32_t, const uint8_t *, uint32_t)
{
    return KV_ERR_NOT_SUPPORTED;
}

}  // namespace kv::crypto::asym
