// SM9 key exchange in four stateless steps: A1 (initiator's RA), B1
// (responder's RB, SB and key), A2 (initiator's check of SB, key and SA),
// B2 (responder's check of SA).
#include "crypto/sm9_scheme.h"

#include "crypto/sm9_ct.h"
#include "kvbase/kv_hash.h"

#include <cstring>

namespace kv {
namespace sm9 {
namespace {

// Both tags hash the same transcript, so the prefix alone tells them apart; without it SB sent
// back as SA would pass KvSM9KeyExB2.
constexpr std::uint8_t kPrefixSB = 0x82; // SB and S1
constexpr std::uint8_t kPrefixSA = 0x83; // SA and S2

// A borrowed view of the caller's string; the terminating zero is not counted and so never hashed.
struct Identity {
    const std::uint8_t *data;
    std::size_t size;
};

Identity identity(const char *id) { return {reinterpret_cast<const std::uint8_t *>(id), std::strlen(id)}; }

// The values both sides hash: identities, the exchanged points and the three
// pairing values.
struct Transcript {
    Identity idA, idB;
    const std::uint8_t *ra, *rb;      // 64 bytes each
    const std::uint8_t *g1, *g2, *g3; // 384 bytes each
};

// SM3(prefix ‖ g1 ‖ SM3(g2 ‖ g3 ‖ IDA ‖ IDB ‖ RA ‖ RB)).
void confirmation(std::uint8_t prefix, const Transcript &t, std::uint8_t out[32])
{
    BlkSm3KdfCtxTag ctx;
    std::uint8_t inner[32];
    // The inner hash takes g2 and g3 before the identities, while g1 enters only the outer hash.
    SM3_init(&ctx);
    SM3_process(&ctx, t.g2, 384);
    SM3_process(&ctx, t.g3, 384);
    SM3_process(&ctx, t.idA.data, static_cast<std::uint32_t>(t.idA.size));
    SM3_process(&ctx, t.idB.data, static_cast<std::uint32_t>(t.idB.size));
    SM3_process(&ctx, t.ra, 64);
    SM3_process(&ctx, t.rb, 64);
    SM3_done(&ctx, inner);
    // Starts a second, independent hash in the same context; it covers 1 + 384 + 32 = 417 bytes.
    SM3_init(&ctx);
    SM3_process(&ctx, &prefix, 1);
    SM3_process(&ctx, t.g1, 384);
    SM3_process(&ctx, inner, sizeof inner);
    SM3_done(&ctx, out);
    // The context and the inner digest both derive from the secret pairing values.
    wipe(&ctx, sizeof ctx);
    wipe(inner, sizeof inner);
}

// SK = KDF(IDA ‖ IDB ‖ RA ‖ RB ‖ g1 ‖ g2 ‖ g3, keyLen).
std::uint32_t sharedKey(const Transcript &t, std::uint8_t *out, std::size_t keyLen)
{
    // The order differs from that in confirmation: identities and points come first here, and g1
    // stands with g2 and g3. Both sides must keep it to reach the same key.
    return deriveKey({{t.idA.data, t.idA.size},
                      {t.idB.data, t.idB.size},
                      {t.ra, 64},
                      {t.rb, 64},
                      {t.g1, 384},
                      {t.g2, 384},
                      {t.g3, 384}},
                     out, keyLen);
}

// The peer's public point [H1(ID ‖ hid)]P1 + Ppub-e.
std::uint32_t peerPoint(std::uint8_t hid, const G1Affine &ppubE, const char *id, G1 &q)
{
    Limbs h1;
    Identity who = identity(id);
    std::uint32_t status = hashIdentity(who.data, who.size, hid, h1);
    if (status != KV_SM9_OK)
        return status;
    q = identityPointG1(h1, ppubE);
    // q is written even when it is infinity, so callers may use it only on KV_SM9_OK.
    return isInfinity(q) ? KV_SM9_ERR_MASTER_KEY : KV_SM9_OK;
}

// The caller's random value, drawn and written back when it is zero.
std::uint32_t ephemeral(std::uint8_t r[32], Limbs &k)
{
    // All zeros is a request to draw a value, so the caller's buffer must be initialized. Any
    // other content is used as the scalar, which lets a caller fix the value.
    if (allZero(r, 32)) {
        std::uint32_t status = randomScalar(k);
        if (status != KV_SM9_OK)
            return status;
        // Written back because the steps keep no state: the initiator has to hand the same rA to
        // KvSM9KeyExA2.
        limbsToBytes(k, r);
        return KV_SM9_OK;
    }
    k = scalarFromBytes(r);
    return KV_SM9_OK;
}

// The sign is tested before the cast. A null buffer is accepted only for a key of length 0.
bool validKeyLength(std::int32_t keyLen, const std::uint8_t *out)
{
    return keyLen >= 0 && static_cast<std::size_t>(keyLen) <= kMaxKdfLength &&
           (out != nullptr || keyLen == 0);
}

} // namespace
} // namespace sm9
} // namespace kv

using namespace kv::sm9;

extern "C" {

// Computes RA = [rA]QB from the responder's identity, so that pairing RA with deB gives g^rA. The
// caller sends RA and keeps rA secret until KvSM9KeyExA2.
KvResult KvSM9KeyExA1(uint8_t hid, const uint8_t ppubE[64], const char *idB, uint8_t rA[32], uint8_t RA[64])
{
    if (ppubE == nullptr || idB == nullptr || rA == nullptr || RA == nullptr)
        return KV_SM9_ERR_ARGUMENT;
    G1Affine pub;
    if (!g1FromBytes(ppubE, pub))
        return KV_SM9_ERR_MASTER_KEY;
    G1 qb;
    std::uint32_t status = peerPoint(hid, pub, idB, qb);
    if (status != KV_SM9_OK)
        return status;
    Limbs r;
    status = ephemeral(rA, r);
    if (status != KV_SM9_OK)
        return status;
    g1ToBytes(multiply(qb, r), RA);
    // Clears only the local copy; rA stays with the caller.
    wipe(&r, sizeof r);
    return KV_SM9_OK;
}

// Does all of the responder's secret work in one call. Besides sending RB and SB, the caller must
// keep g1, g2 and g3 secret and intact, since KvSM9KeyExB2 recomputes the initiator's tag from
// them.
KvResult KvSM9KeyExB1(uint8_t hid, const uint8_t ppubE[64], const char *idA, const uint8_t RA[64],
                      const char *idB, const uint8_t deB[128], int32_t keyLen, uint8_t rB[32], uint8_t RB[64],
                      uint8_t SB[32], uint8_t g1[384], uint8_t g2[384], uint8_t g3[384], uint8_t *SKB)
{
    if (ppubE == nullptr || idA == nullptr || RA == nullptr || idB == nullptr || deB == nullptr ||
        rB == nullptr || RB == nullptr || SB == nullptr || g1 == nullptr || g2 == nullptr || g3 == nullptr ||
        !validKeyLength(keyLen, SKB))
        return KV_SM9_ERR_ARGUMENT;
    G1Affine pub;
    if (!g1FromBytes(ppubE, pub))
        return KV_SM9_ERR_MASTER_KEY;
    G2Affine key;
    if (!g2FromBytes(deB, key))
        return KV_SM9_ERR_USER_KEY;
    G1 qa;
    // Built from the initiator's identity, because RB will be paired with deA.
    std::uint32_t status = peerPoint(hid, pub, idA, qa);
    if (status != KV_SM9_OK)
        return status;
    G1Affine ra;
    // RA comes from the peer, so it is checked to be a point on the curve before the secret key is
    // paired with it.
    if (!g1FromBytes(RA, ra))
        return KV_SM9_ERR_POINT;

    Fq12 e1, g;
    status = checkedPairing(key, ra, e1); // g1 = e(RA, deB)
    // This pairing is the last use of the key, so it is cleared before any status is examined.
    wipe(&key, sizeof key);
    if (status == KV_SM9_OK)
        status = checkedPairing(params().p2, pub, g); // g = e(Ppub-e, P2)
    if (status != KV_SM9_OK)
        return status;

    Limbs r;
    status = ephemeral(rB, r);
    if (status != KV_SM9_OK)
        return status;
    std::uint8_t rb[64];
    g1ToBytes(multiply(qa, r), rb);
    // With g = e(Ppub-e, P2), these are g1 = g^rA, g2 = g^rB and g3 = g1^rB = g^(rA·rB).
    // KvSM9KeyExA2 reaches the same three values from rA and deA.
    fq12ToBytes(e1, g1);
    fq12ToBytes(gtPow(g, r), g2);
    fq12ToBytes(gtPow(e1, r), g3);
    wipe(&r, sizeof r);
    wipe(&e1, sizeof e1);

    // The transcript points into the caller's g1, g2 and g3 buffers, so they must be filled before
    // this and stay unchanged until SB is computed.
    Transcript t{identity(idA), identity(idB), RA, rb, g1, g2, g3};
    status = sharedKey(t, SKB, static_cast<std::size_t>(keyLen));
    if (status != KV_SM9_OK)
        return status;
    confirmation(kPrefixSB, t, SB);
    std::memcpy(RB, rb, sizeof rb);
    return KV_SM9_OK;
}

// Takes the rA and RA of KvSM9KeyExA1. RA is only hashed here, not decoded; if it differs from
// what the responder received, the result is KV_SM9_ERR_CONFIRM_B.
KvResult KvSM9KeyExA2(const uint8_t ppubE[64], const char *idA, const uint8_t deA[128], const uint8_t rA[32],
                      const uint8_t RA[64], const char *idB, const uint8_t RB[64], const uint8_t SB[32],
                      int32_t keyLen, uint8_t *SKA, uint8_t SA[32])
{
    if (ppubE == nullptr || idA == nullptr || deA == nullptr || rA == nullptr || RA == nullptr ||
        idB == nullptr || RB == nullptr || SB == nullptr || SA == nullptr || !validKeyLength(keyLen, SKA))
        return KV_SM9_ERR_ARGUMENT;
    G1Affine pub;
    if (!g1FromBytes(ppubE, pub))
        return KV_SM9_ERR_MASTER_KEY;
    G2Affine key;
    if (!g2FromBytes(deA, key))
        return KV_SM9_ERR_USER_KEY;
    G1Affine rb;
    if (!g1FromBytes(RB, rb))
        return KV_SM9_ERR_POINT;

    Fq12 g, e2;
    std::uint32_t status = checkedPairing(params().p2, pub, g); // g = e(Ppub-e, P2)
    if (status == KV_SM9_OK)
        status = checkedPairing(key, rb, e2); // g2 = e(RB, deA)
    // Wiped whether or not the second pairing ran.
    wipe(&key, sizeof key);
    if (status != KV_SM9_OK)
        return status;

    Limbs r = scalarFromBytes(rA);
    std::uint8_t v1[384], v2[384], v3[384];
    // v1 = g^rA, v2 = g^rB and v3 = v2^rA = g^(rA·rB), in the roles of the responder's g1, g2 and
    // g3.
    fq12ToBytes(gtPow(g, r), v1);
    fq12ToBytes(e2, v2);
    fq12ToBytes(gtPow(e2, r), v3);
    wipe(&r, sizeof r);
    wipe(&e2, sizeof e2);

    Transcript t{identity(idA), identity(idB), RA, RB, v1, v2, v3};
    std::uint8_t s1[32];
    confirmation(kPrefixSB, t, s1);
    // SKA and SA are written only after the responder's tag matches, so a mismatch gives the
    // caller no key.
    if (!equalConstTime(s1, SB, sizeof s1)) {
        status = KV_SM9_ERR_CONFIRM_B;
    } else {
        status = sharedKey(t, SKA, static_cast<std::size_t>(keyLen));
        // SA is made only once the key exists, so the responder gets no confirmation for a key
        // that could not be derived.
        if (status == KV_SM9_OK)
            confirmation(kPrefixSA, t, SA);
    }
    // Nothing returns between filling these buffers and this point, so a failed confirmation
    // clears them as well.
    wipe(v1, sizeof v1);
    wipe(v2, sizeof v2);
    wipe(v3, sizeof v3);
    return status;
}

// Gives the responder its proof that the initiator derived the same values; until it succeeds, the
// key from KvSM9KeyExB1 is unconfirmed. RB must be the encoding sent, and g1, g2 and g3 the bytes
// that call wrote.
KvResult KvSM9KeyExB2(const char *idA, const char *idB, const uint8_t g1[384], const uint8_t g2[384],
                      const uint8_t g3[384], const uint8_t RA[64], const uint8_t RB[64], const uint8_t SA[32])
{
    if (idA == nullptr || idB == nullptr || g1 == nullptr || g2 == nullptr || g3 == nullptr ||
        RA == nullptr || RB == nullptr || SA == nullptr)
        return KV_SM9_ERR_ARGUMENT;
    Transcript t{identity(idA), identity(idB), RA, RB, g1, g2, g3};
    std::uint8_t s2[32];
    confirmation(kPrefixSA, t, s2);
    return equalConstTime(s2, SA, sizeof s2) ? KV_SM9_OK : KV_SM9_ERR_CONFIRM_A;
}

} // extern "C"
