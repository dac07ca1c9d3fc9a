// SM9 signatures: signing, the per-identity verification point and the
// per-message check.
#include "crypto/sm9_scheme.h"

#include "crypto/sm9_ct.h"

#include <cstring>

namespace kv {
namespace sm9 {
namespace {

// Signs by raising g = e(P1, Ppub-s) to a random r, hashing the message and that power into h, and
// multiplying the user key by l = r − h to get S. Checking rebuilds the power from public values:
// S paired with the identity's point gives g^l, and g^l · g^h = g^r must hash back to h.
// KvSM9Verify derives that point itself, while KvSM9VerifyPre returns it for KvSM9Verify2; both
// checks end in verifyWithPoint.
bool validMessage(const std::uint8_t *msg, std::int32_t len)
{
    return len >= 0 && (len == 0 || msg != nullptr);
}

std::uint32_t verifyWithPoint(const G2Affine &ppubS, const G2Affine &p, const std::uint8_t *msg,
                              std::int32_t msgLen, const Limbs &h, const G1Affine &s)
{
    Fq12 g;
    std::uint32_t status = checkedPairing(ppubS, params().p1, g);
    if (status != KV_SM9_OK)
        return status;
    Fq12 t = gtPow(g, h);
    Fq12 u;
    status = checkedPairing(p, s, u);
    if (status != KV_SM9_OK)
        return status;
    std::uint8_t w[384];
    // With r = 9 and h = 4 the signer used l = 5, so u = g^5, t = g^4 and the product is g^9, the
    // value hashed when signing. If r is below h, l wraps modulo N, which g^N = 1 cancels.
    fq12ToBytes(u * t, w);
    Limbs h2;
    status = hashToRange(kPrefixH2, {{msg, static_cast<std::size_t>(msgLen)}, {w, sizeof w}}, h2);
    if (status != KV_SM9_OK)
        return status;
    return std::memcmp(&h2, &h, sizeof h) == 0 ? KV_SM9_OK : KV_SM9_ERR_VERIFY;
}

// h in [1, N − 1] and S a valid G1 point, in that order.
std::uint32_t readSignature(const std::uint8_t hBytes[32], const std::uint8_t sBytes[64], Limbs &h,
                            G1Affine &s)
{
    h = scalarFromBytes(hBytes);
    // hashToRange yields only 1 to N − 1, so an h outside that range could never match.
    if (limbsIsZero(h) || !limbsLess(h, ModN::p))
        return KV_SM9_ERR_H_RANGE;
    if (!g1FromBytes(sBytes, s))
        return KV_SM9_ERR_SIGNATURE;
    return KV_SM9_OK;
}

// P = [H1(ID ‖ hid)]P2 + Ppub-s.
std::uint32_t verificationPoint(std::uint8_t hid, const G2Affine &ppubS, const char *id, G2Affine &p)
{
    Limbs h1;
    std::uint32_t status = hashIdentity(reinterpret_cast<const std::uint8_t *>(id), std::strlen(id), hid, h1);
    if (status != KV_SM9_OK)
        return status;
    G2 point = add(multiplyP2(h1), fromAffine(ppubS));
    // Zero only when H1 + ks ≡ 0 (mod N), for which no signing key exists.
    if (isInfinity(point))
        return KV_SM9_ERR_MASTER_KEY;
    // Infinity has no affine coordinates, so this must follow the test above.
    p = toAffine(point);
    return KV_SM9_OK;
}

} // namespace
} // namespace sm9
} // namespace kv

using namespace kv::sm9;

extern "C" {

KvResult KvSM9Sign(const uint8_t ppubS[128], const uint8_t dsA[64], const uint8_t *msg, int32_t msgLen,
                   uint8_t h[32], uint8_t S[64])
{
    if (ppubS == nullptr || dsA == nullptr || !validMessage(msg, msgLen) || h == nullptr || S == nullptr)
        return KV_SM9_ERR_ARGUMENT;
    G2Affine pub;
    if (!g2FromBytes(ppubS, pub))
        return KV_SM9_ERR_MASTER_KEY;
    G1Affine key;
    if (!g1FromBytes(dsA, key))
        return KV_SM9_ERR_USER_KEY;

    Fq12 g;
    std::uint32_t status = checkedPairing(pub, params().p1, g);
    if (status != KV_SM9_OK)
        return status;
    Limbs r;
    status = randomScalar(r);
    if (status != KV_SM9_OK)
        return status;
    std::uint8_t w[384];
    fq12ToBytes(gtPow(g, r), w);
    Limbs hv;
    // validMessage has ruled out a negative msgLen, which this cast would turn into a huge size.
    status = hashToRange(kPrefixH2, {{msg, static_cast<std::size_t>(msgLen)}, {w, sizeof w}}, hv);
    wipe(w, sizeof w);
    if (status != KV_SM9_OK) {
        wipe(&r, sizeof r);
        return status;
    }
    Fn l = toFn(r) - toFn(hv);
    // Whoever learns r can form l from the published h and divide it out of S to get dsA.
    wipe(&r, sizeof r);
    // l = 0 means r equals h, and S would be infinity. r is not redrawn here; another call picks a
    // new one.
    if (declassify(isZero(l)))
        return KV_SM9_ERR_L_ZERO;
    Limbs lv = fromFn(l);
    G1 s = multiply(fromAffine(key), lv);
    wipe(&lv, sizeof lv);
    wipe(&l, sizeof l);
    wipe(&key, sizeof key);
    // The caller's buffers are written only from here on, so a failed call leaves h and S as they
    // were.
    limbsToBytes(hv, h);
    g1ToBytes(s, S);
    return KV_SM9_OK;
}

KvResult KvSM9VerifyPre(uint8_t hid, const uint8_t ppubS[128], const char *id, uint8_t P[128])
{
    if (ppubS == nullptr || id == nullptr || P == nullptr)
        return KV_SM9_ERR_ARGUMENT;
    G2Affine pub;
    if (!g2FromBytes(ppubS, pub))
        return KV_SM9_ERR_MASTER_KEY;
    G2Affine p;
    // The point depends on hid, ppubS and id but not on the message, so one result serves many
    // signatures by the same identity.
    std::uint32_t status = verificationPoint(hid, pub, id, p);
    if (status != KV_SM9_OK)
        return status;
    g2ToBytes(fromAffine(p), P);
    return KV_SM9_OK;
}

KvResult KvSM9Verify2(const uint8_t ppubS[128], const uint8_t P[128], const uint8_t *msg, int32_t msgLen,
                      const uint8_t h[32], const uint8_t S[64])
{
    if (ppubS == nullptr || P == nullptr || !validMessage(msg, msgLen) || h == nullptr || S == nullptr)
        return KV_SM9_ERR_ARGUMENT;
    Limbs hv;
    G1Affine s;
    std::uint32_t status = readSignature(h, S, hv, s);
    if (status != KV_SM9_OK)
        return status;
    G2Affine pub, p;
    if (!g2FromBytes(ppubS, pub) || !g2FromBytes(P, p))
        return KV_SM9_ERR_MASTER_KEY;
    return verifyWithPoint(pub, p, msg, msgLen, hv, s);
}

KvResult KvSM9Verify(uint8_t hid, const uint8_t ppubS[128], const char *id, const uint8_t *msg,
                     int32_t msgLen, const uint8_t h[32], const uint8_t S[64])
{
    if (ppubS == nullptr || id == nullptr || !validMessage(msg, msgLen) || h == nullptr || S == nullptr)
        return KV_SM9_ERR_ARGUMENT;
    G2Affine pub;
    if (!g2FromBytes(ppubS, pub))
        return KV_SM9_ERR_MASTER_KEY;
    G2Affine p;
    // Unlike in KvSM9Verify2, the point comes before the signature is decoded, so a bad master key
    // is reported first when both are bad.
    std::uint32_t status = verificationPoint(hid, pub, id, p);
    if (status != KV_SM9_OK)
        return status;
    Limbs hv;
    G1Affine s;
    status = readSignature(h, S, hv, s);
    if (status != KV_SM9_OK)
        return status;
    return verifyWithPoint(pub, p, msg, msgLen, hv, s);
}

} // extern "C"
