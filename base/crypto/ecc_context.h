// The curve context behind KvEccHandle and the curve operations that have
// no exported form (EC ElGamal, digests to sign).
#ifndef KV_CRYPTO_ECC_CONTEXT_H
#define KV_CRYPTO_ECC_CONTEXT_H

#include "crypto/ec_group.h"
#include "kvbase/kv_asym.h"

#include <memory>
#include <string>

struct BlkEccCtxTag {
    const kv::crypto::EcGroup *group = nullptr;
    std::unique_ptr<kv::crypto::EcGroup> owned; // explicit parameters only
    uint32_t curveId = 0;
    std::string name; // the table's name, or the one given with explicit parameters
};

namespace kv::crypto {

// SM2 signs with its own rule; every other curve with ECDSA.
inline SignRule RuleOf(const EcGroup &group) { return group.curveId == 2 ? SignRule::Sm2 : SignRule::Ecdsa; }

// The L-byte digest e of a message (SM3 with Z on the SM2 curve when X and
// Y are given; otherwise the hash truncated to the curve's bit length).
KvResult EccGenSignData(const EcGroup &group, uint32_t hashId, const uint8_t *x, const uint8_t *y,
                        const uint8_t *msg, uint32_t msgLen, uint8_t *e);

// EC ElGamal on the curves other than SM2: the message is a point M (2L
// bytes); the ciphertext is C1 = k·G || C2 = M + k·Q (4L bytes).
KvResult EccEncryptPoint(const BlkEccCtxTag *ctx, const uint8_t *point, const uint8_t *msg, uint32_t msgLen,
                         uint8_t *out, uint32_t *outLen);
KvResult EccDecryptPoint(const BlkEccCtxTag *ctx, const uint8_t *d, const uint8_t *cipher, uint32_t cipherLen,
                         uint8_t *out, uint32_t *outLen);

} // namespace kv::crypto

#endif
