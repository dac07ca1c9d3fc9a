// The R-ate pairing of the SM9 curve, e: G2 × G1 → GT ⊂ Fq12, with its
// final exponentiation, the GT membership test and powers in GT.
#ifndef KV_CRYPTO_SM9_PAIRING_H
#define KV_CRYPTO_SM9_PAIRING_H

#include "crypto/sm9_curve.h"

namespace kv {
namespace sm9 {

// Miller loop over 6t + 2 followed by the two Frobenius steps; the line
// values are scaled by subfield factors that the final exponentiation removes.
Fq12 millerLoop(const G2Affine &q, const G1Affine &p);

// f^((q^12 − 1)/N): easy part, then the hard part over the BN parameter.
Fq12 finalExponentiation(const Fq12 &f);

// e(p, q) of the standard (note the order: the G2 point is the first
// argument here). False when the Miller value is zero. Runs without
// branches on the points; callers declassify the outcome.
bool pairing(const G2Affine &q, const G1Affine &p, Fq12 &out);

// r lies in the order-N subgroup of Fq12*: r in the cyclotomic subgroup and
// r^q = r^(6t^2). Branch-free in r; callers declassify the outcome.
bool isMember(const Fq12 &r);

// g^k for g in GT and a secret k < 2^256: fixed 4-bit windows, the table read
// with a masked scan, so the time does not depend on k.
Fq12 gtPow(const Fq12 &g, const Limbs &k);

} // namespace sm9
} // namespace kv

#endif
