// Pieces shared by the SM9 signature, encryption and key-exchange code:
// hashing to [1, N-1], key derivation over several parts, random scalars,
// scalar arithmetic modulo N, checked pairings and key decoding.
#ifndef KV_CRYPTO_SM9_SCHEME_H
#define KV_CRYPTO_SM9_SCHEME_H

#include "crypto/sm9_pairing.h"
#include "crypto/sm9_params.h"
#include "kvbase/kv_sm9.h"

#include <cstddef>
#include <cstdint>
#include <initializer_list>

namespace kv {
namespace sm9 {

struct Bytes {
    const std::uint8_t *data;
    std::size_t size;
};

// Largest output of the SM3 key derivation (65535 digests).
constexpr std::size_t kMaxKdfLength = 65535u * 32u;
constexpr std::uint8_t kPrefixH1 = 0x01;
constexpr std::uint8_t kPrefixH2 = 0x02;

// h = (SM3-KDF(prefix ‖ parts, 40 bytes) mod (N − 1)) + 1. Status 0 or
// KV_SM9_ERR_MEMORY.
std::uint32_t hashToRange(std::uint8_t prefix, std::initializer_list<Bytes> parts, Limbs &h);

// H1(ID ‖ hid) for an identity of idLen bytes.
std::uint32_t hashIdentity(const std::uint8_t *id, std::size_t idLen, std::uint8_t hid, Limbs &h1);

// out = SM3-KDF(parts concatenated, outLen). The joined input is wiped.
std::uint32_t deriveKey(std::initializer_list<Bytes> parts, std::uint8_t *out, std::size_t outLen);

// A fresh secret scalar in [1, N − 1] from the random pool.
std::uint32_t randomScalar(Limbs &k);

// Scalars modulo N (constant time).
inline Fn toFn(const Limbs &k) { return toMont<ModN>(k); }
inline Limbs fromFn(const Fn &k) { return fromMont(k); }

// e(p, q) of the standard with the membership test: 0, KV_SM9_ERR_PAIRING
// or KV_SM9_ERR_MEMBER.
std::uint32_t checkedPairing(const G2Affine &q, const G1Affine &p, Fq12 &out);

// [h1]P1 + Ppub-e: the encryption public key of an identity.
G1 identityPointG1(const Limbs &h1, const G1Affine &ppubE);

// Reads a scalar given as 32 big-endian bytes.
inline Limbs scalarFromBytes(const std::uint8_t in[32]) { return limbsFromBytes(in); }

// Bytes equal in constant time.
bool equalConstTime(const std::uint8_t *a, const std::uint8_t *b, std::size_t n);
// True when all n bytes are zero (constant time; the outcome is revealed).
bool allZero(const std::uint8_t *p, std::size_t n);

void wipe(void *p, std::size_t n);

} // namespace sm9
} // namespace kv

#endif
