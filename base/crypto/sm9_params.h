// The SM9 system parameters: the published curve constants and the values
// derived from them once per process (generators, Frobenius constants).
#ifndef KV_CRYPTO_SM9_PARAMS_H
#define KV_CRYPTO_SM9_PARAMS_H

#include "crypto/sm9_curve.h"

namespace kv {
namespace sm9 {

struct Params {
    G1Affine p1;
    G2Affine p2;
    Fq b;              // 5, the curve coefficient
    Fq b3;             // 15 = 3b, for the complete formulas on E
    Fq2 twistB;        // 5u
    Fq2 twistB3;       // 15u
    Fq2 frob1;         // X = u^((q−1)/6)
    Fq2 frob2;         // X^2
    Fq2 frob3;         // X^3
    Fq2 twistFrobX;    // X^−2, for π on the twist
    Fq2 twistFrobY;    // X^−3
    Limbs t;           // the BN parameter
    Limbs n;           // the group order N
    Limbs q;           // the field prime q
    Limbs sixTSquared; // 6t^2 = q − N, the eigenvalue of π on G2
    bool p1OnCurve;
    bool p2OnTwist;
};

// Built on first use, thread-safely, and never changed afterwards.
const Params &params();

} // namespace sm9
} // namespace kv

#endif
