// SM2 building blocks over any group, so that the published examples on
// their own test curves run through the same code as the SM2 curve.
#ifndef KV_CRYPTO_SM2_CORE_H
#define KV_CRYPTO_SM2_CORE_H

#include "crypto/ec_group.h"
#include "kvbase/kv_asym.h"

namespace kv::crypto {

// The default user identity, used for a NULL or empty identity text.
extern const char kSm2DefaultId[17];

// The SM2 recommended curve (built once, shared).
const EcGroup &Sm2Group();

// Z = SM3(ENTL || ID || a || b || Gx || Gy || X || Y); the public point must
// pass the full check (KV_ERR_INVALID_DATA otherwise).
KvResult Sm2Za(const EcGroup &group, const char *id, const uint8_t *x, const uint8_t *y, uint8_t *z);

// One-part encryption of msgLen > 0 bytes into out (msgLen + 96 bytes) in
// the given layout; the peer point must pass the full check.
KvResult Sm2EncryptMessage(const EcGroup &group, const uint8_t *peer, const uint8_t *msg, uint32_t msgLen,
                           uint32_t mode, uint8_t *out);
// Decryption of a C1 || C3 || C2 ciphertext of n > 96 bytes into out
// (n - 96 bytes, written only when C3 matches).
KvResult Sm2DecryptC1C3C2(const EcGroup &group, const uint8_t *d, const uint8_t *cipher, uint32_t n,
                          uint8_t *out);

// x̄ = 2^w + (x mod 2^w), w = ceil(bits(n) / 2) - 1, as an L-byte scalar.
void Sm2AgreementXBar(const EcGroup &group, const uint8_t *x, uint8_t *xbar);

// Key agreement steps on a 32-byte-coordinate group.
// Sponsor start: Z_A and t_A = d_A + x̄1·r_A; the ephemeral record is filled
// when its algorithm is 0 and its private part wiped in any case.
KvResult Sm2AgreementStart(const EcGroup &group, const char *idA, const BlkAsymKeyTag *own,
                           BlkAsymKeyTag *ephemeral, uint8_t *za, uint8_t *ta);
// Shared key K = KDF(x || y || Z_A || Z_B) of t·(P + x̄·R).
KvResult Sm2AgreementKey(const EcGroup &group, const uint8_t *t, const BlkAsymKeyTag *peer,
                         const BlkAsymKeyTag *peerEphemeral, const uint8_t *za, const uint8_t *zb,
                         uint32_t keyLen, uint8_t *key);
KvResult Sm2AgreementRespond(const EcGroup &group, const char *idA, const BlkAsymKeyTag *sponsor,
                             const BlkAsymKeyTag *sponsorEphemeral, const char *idB, const BlkAsymKeyTag *own,
                             uint32_t keyLen, BlkAsymKeyTag *ephemeralOut, uint8_t *key);

} // namespace kv::crypto

#endif
