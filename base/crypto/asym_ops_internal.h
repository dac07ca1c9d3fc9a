// Pieces shared by the generic asymmetric interface's RSA and curve halves.
#ifndef KV_CRYPTO_ASYM_OPS_INTERNAL_H
#define KV_CRYPTO_ASYM_OPS_INTERNAL_H

#include "kvbase/kv_asym.h"
#include "kvbase/kv_types.h"

#include <cstdint>

namespace kv::crypto::asym {

enum class Family { Rsa, Sm2, Curve, Unsupported };

inline Family FamilyOf(uint32_t algorithm)
{
    if (algorithm == KV_ASYM_ALG_RSA)
        return Family::Rsa;
    if (algorithm == KV_ASYM_ALG_SM2)
        return Family::Sm2;
    if (algorithm & KV_ASYM_ALG_CURVE_BIT)
        return Family::Curve;
    return Family::Unsupported;
}

// The buffer-return check before an output of `needed` bytes is produced.
// Returns false with *rc set when the call ends here (size query, short
// buffer); with out present and outLen absent no capacity is checked.
inline bool OutputFits(uint8_t *out, uint32_t *outLen, uint32_t needed, KvResult *rc)
{
    if (!out) {
        *outLen = needed;
        *rc = KV_OK;
        return false;
    }
    if (outLen && *outLen < needed) {
        *outLen = needed;
        *rc = KV_ERR_BUFFER_TOO_SMALL;
        return false;
    }
    return true;
}

// SM2 and curve halves; each returns the status of the whole call.
KvResult EcSign(const BlkAsymKeyTag &key, const uint8_t *in, uint8_t *out, uint32_t *outLen);
KvResult EcVerify(const BlkAsymKeyTag &key, uint32_t hashId, const uint8_t *digest, const uint8_t *signature,
                  uint32_t signatureLen);
KvResult EcEncrypt(const BlkAsymKeyTag &key, const uint8_t *in, uint32_t inLen, uint8_t *out,
                   uint32_t *outLen);
KvResult EcDecrypt(const BlkAsymKeyTag &key, const uint8_t *in, uint32_t inLen, uint8_t *out,
                   uint32_t *outLen);
KvResult EcGenerate(BlkAsymKeyTag &key);
KvResult EcSignMsg(const BlkAsymKeyTag &key, uint32_t hashId, const uint8_t *msg, uint32_t msgLen,
                   uint8_t *out, uint32_t *outLen);
KvResult EcVerifyMsg(const BlkAsymKeyTag &key, uint32_t zFlag, uint32_t hashId, const uint8_t *msg,
                     uint32_t msgLen, const uint8_t *signature, uint32_t signatureLen);

} // namespace kv::crypto::asym

#endif
