// SM2 key agreement without the optional confirmation hashes: a sponsor in
// two steps with a context between them, a responder in one step.
#include "crypto/sm2_core.h"

#include "kvbase/kv_alg.h"
#include "kvbase/kv_common.h"
#include "kvbase/kv_hash.h"

#include <cstring>
#include <new>
#include <vector>

// Sponsor state between the two steps; the tags mark a live context.
struct BlkSm2AgtCtxTag {
    // Both tags are set only after the first step has succeeded, and the second step refuses a
    // context unless both match.
    uint32_t headTag;
    uint8_t za[32];
    // Secret scalar t_A = d_A + xbar·r_A mod n. It stands in for both private keys in the second
    // step, so neither has to be kept here.
    uint8_t ta[32];
    uint32_t tailTag;
};

namespace kv::crypto {
namespace {

constexpr uint32_t kHeadTag = 0x41475458; // "XTGA" in memory
constexpr uint32_t kTailTag = 0x54544741; // "AGTT" in memory
// Byte length of a coordinate, scalar or hash. Sm2AgreementXBar writes group.len bytes into
// buffers of this size, so group.len must not exceed it.
constexpr uint32_t kLen = 32;

bool IsSm2Record(const BlkAsymKeyTag *key) { return key && key->algorithm == KV_ASYM_SM2; }

// Writes x followed by y, 64 bytes in all, the layout the group operations take for a point.
void RecordPoint(const BlkAsymKeyTag *key, uint8_t *point)
{
    memcpy(point, key->body.sm2.x, kLen);
    memcpy(point + kLen, key->body.sm2.y, kLen);
}

// Fresh ephemeral pair r, R = r·G into a zeroed SM2 record.
KvResult GenerateEphemeral(const EcGroup &group, BlkAsymKeyTag *record)
{
    memset(record, 0, sizeof(*record));
    record->algorithm = KV_ASYM_SM2;
    record->byteLen = kLen;
    uint8_t point[2 * kLen];
    KvResult rc = group.genKey(record->body.sm2.d, point, SignRule::Sm2);
    if (rc == KV_OK) {
        memcpy(record->body.sm2.x, point, kLen);
        memcpy(record->body.sm2.y, point + kLen, kLen);
    }
    return rc;
}

} // namespace

// Numbers are big-endian, so bit 0 is in the last byte. For the 256-bit SM2 order w = 257 / 2 - 1
// = 127: the result is 2^127 plus the low 127 bits of x, bytes 0 to 15 are zero and byte 16 has
// its top bit set.
void Sm2AgreementXBar(const EcGroup &group, const uint8_t *x, uint8_t *xbar)
{
    // w = ceil(bits(n) / 2) - 1 low bits of x, plus 2^w.
    unsigned nBits = 0;
    // Finds the highest set bit of n; both loops stop once nBits is nonzero. For SM2 byte 0 has
    // bit 7 set, giving 31·8 + 7 + 1 = 256. n must be nonzero, or w below would wrap around.
    for (size_t i = 0; i < group.len && nBits == 0; ++i)
        if (group.n[i])
            for (unsigned b = 8; b-- > 0 && nBits == 0;)
                if (group.n[i] >> b & 1)
                    nBits = static_cast<unsigned>((group.len - 1 - i) * 8 + b + 1);
    unsigned w = (nBits + 1) / 2 - 1;
    memset(xbar, 0, group.len);
    for (unsigned bit = 0; bit < w; ++bit) {
        size_t byte = group.len - 1 - bit / 8;
        xbar[byte] |= x[byte] & (1u << (bit % 8));
    }
    xbar[group.len - 1 - w / 8] |= static_cast<uint8_t>(1u << (w % 8));
}

KvResult Sm2AgreementStart(const EcGroup &group, const char *idA, const BlkAsymKeyTag *own,
                           BlkAsymKeyTag *ephemeral, uint8_t *za, uint8_t *ta)
{
    KvResult rc = Sm2Za(group, idA, own->body.sm2.x, own->body.sm2.y, za);
    if (rc != KV_OK)
        return rc;
    // Algorithm 0 asks for a fresh pair; a record already marked SM2 is taken as the caller's own
    // pair, with r_A in d.
    if (ephemeral->algorithm == 0) {
        rc = GenerateEphemeral(group, ephemeral);
        if (rc != KV_OK)
            return rc;
    } else if (ephemeral->algorithm != KV_ASYM_SM2) {
        return KV_ERR_PARAM;
    }
    uint8_t xbar[kLen];
    Sm2AgreementXBar(group, ephemeral->body.sm2.x, xbar);
    group.scalarMulAdd(own->body.sm2.d, xbar, ephemeral->body.sm2.d, ta);
    // r_A is now folded into ta, and the record keeps only the public point R_A for the peer. Its
    // algorithm stays set, so the caller must zero the record before starting another exchange
    // with it.
    KvMemSafeClear(ephemeral->body.sm2.d, kLen);
    return KV_OK;
}

// Computes U = t·(P + xbar·R) from the peer's static point P and ephemeral point R, then derives
// the key from xU, yU, za and zb. Both sides reach the same U, since t_A·(t_B·G) = t_B·(t_A·G). za
// is the sponsor's hash and zb the responder's whichever side calls; swapping them would give
// different keys.
KvResult Sm2AgreementKey(const EcGroup &group, const uint8_t *t, const BlkAsymKeyTag *peer,
                         const BlkAsymKeyTag *peerEphemeral, const uint8_t *za, const uint8_t *zb,
                         uint32_t keyLen, uint8_t *key)
{
    uint8_t peerPoint[2 * kLen], ephPoint[2 * kLen], xbar[kLen];
    RecordPoint(peer, peerPoint);
    RecordPoint(peerEphemeral, ephPoint);
    Sm2AgreementXBar(group, peerEphemeral->body.sm2.x, xbar);
    uint8_t scaled[2 * kLen], sum[2 * kLen];
    KvResult rc = group.mul(xbar, ephPoint, scaled);
    if (rc == KV_OK)
        rc = group.add(peerPoint, scaled, sum);
    // Layout: U in bytes 0 to 63, za in 64 to 95, zb in 96 to 127.
    uint8_t material[4 * kLen];
    if (rc == KV_OK)
        rc = group.mul(t, sum, material);
    if (rc == KV_OK) {
        memcpy(material + 2 * kLen, za, kLen);
        memcpy(material + 3 * kLen, zb, kLen);
        if (mrSm3_KDF(material, sizeof(material), 1, keyLen, key) != 0)
            rc = KV_ERR_NO_MEMORY;
    }
    // Runs on failure too, as the buffer may hold the shared point. scaled and sum come from
    // public values alone and need no wiping.
    KvMemSafeClear(material, sizeof(material));
    return rc;
}

KvResult Sm2AgreementRespond(const EcGroup &group, const char *idA, const BlkAsymKeyTag *sponsor,
                             const BlkAsymKeyTag *sponsorEphemeral, const char *idB, const BlkAsymKeyTag *own,
                             uint32_t keyLen, BlkAsymKeyTag *ephemeralOut, uint8_t *key)
{
    // Cleared before any input is read, so ephemeralOut must not be the same record as one of the
    // inputs.
    memset(ephemeralOut, 0, sizeof(*ephemeralOut));
    uint8_t za[kLen], zb[kLen], tb[kLen];
    KvResult rc = Sm2Za(group, idA, sponsor->body.sm2.x, sponsor->body.sm2.y, za);
    if (rc == KV_OK)
        rc = Sm2Za(group, idB, own->body.sm2.x, own->body.sm2.y, zb);
    if (rc == KV_OK)
        rc = GenerateEphemeral(group, ephemeralOut);
    if (rc == KV_OK) {
        uint8_t xbar[kLen];
        Sm2AgreementXBar(group, ephemeralOut->body.sm2.x, xbar);
        group.scalarMulAdd(own->body.sm2.d, xbar, ephemeralOut->body.sm2.d, tb);
        // Only R_B goes back to the sponsor; r_B is not needed again.
        KvMemSafeClear(ephemeralOut->body.sm2.d, kLen);
        // The sponsor is the peer here, but za still goes before zb, matching the order the
        // sponsor uses.
        rc = Sm2AgreementKey(group, tb, sponsor, sponsorEphemeral, za, zb, keyLen, key);
    }
    KvMemSafeClear(tb, sizeof(tb));
    return rc;
}

} // namespace kv::crypto

using namespace kv::crypto;

extern "C" {

// On success the caller owns the context and must release it with KvSm2AgtSponsorFinal; on failure
// *handle is left untouched.
KvResult KvSm2AgtSponsorInit(const char *idA, const BlkAsymKeyTag *ownKey, BlkAsymKeyTag *ephemeral,
                             KvSm2AgtHandle *handle)
{
    if (!ownKey || !ephemeral || !handle || !IsSm2Record(ownKey))
        return KV_ERR_PARAM;
    BlkSm2AgtCtxTag *ctx = new (std::nothrow) BlkSm2AgtCtxTag();
    if (!ctx)
        return KV_ERR_NO_MEMORY;
    KvResult rc = Sm2AgreementStart(Sm2Group(), idA, ownKey, ephemeral, ctx->za, ctx->ta);
    if (rc != KV_OK) {
        // delete does not erase memory, and ta may already have been written.
        KvMemSafeClear(ctx, sizeof(*ctx));
        delete ctx;
        return rc;
    }
    ctx->headTag = kHeadTag;
    ctx->tailTag = kTailTag;
    *handle = ctx;
    return KV_OK;
}

// Leaves the context unchanged and live whether it succeeds or fails, so the caller still has to
// call KvSm2AgtSponsorFinal.
KvResult KvSm2AgtSponsorGenSKey(KvSm2AgtHandle handle, const char *idB, const BlkAsymKeyTag *peerKey,
                                const BlkAsymKeyTag *peerEphemeral, uint32_t keyLen, uint8_t *key)
{
    if (!handle || handle->headTag != kHeadTag || handle->tailTag != kTailTag)
        return KV_ERR_PARAM;
    if (!IsSm2Record(peerKey) || !IsSm2Record(peerEphemeral) || keyLen == 0 || !key)
        return KV_ERR_PARAM;
    uint8_t zb[kLen];
    KvResult rc = Sm2Za(Sm2Group(), idB, peerKey->body.sm2.x, peerKey->body.sm2.y, zb);
    if (rc != KV_OK)
        return rc;
    return Sm2AgreementKey(Sm2Group(), handle->ta, peerKey, peerEphemeral, handle->za, zb, keyLen, key);
}

// Wipes ta along with the tags, then frees the context. Nulling the caller's handle makes a second
// call through the same variable do nothing; other copies of the handle must not be used
// afterwards.
KvResult KvSm2AgtSponsorFinal(KvSm2AgtHandle *handle)
{
    if (handle && *handle) {
        KvMemSafeClear(*handle, sizeof(**handle));
        delete *handle;
        *handle = nullptr;
    }
    return KV_OK;
}

// Needs no context: the sponsor's ephemeral point is already known, so the key and the responder's
// own ephemeral point come out of one call.
KvResult KvSm2AgtResponderGenSKey(const char *idA, const BlkAsymKeyTag *sponsorKey,
                                  const BlkAsymKeyTag *sponsorEphemeral, const char *idB,
                                  const BlkAsymKeyTag *ownKey, uint32_t keyLen, BlkAsymKeyTag *ephemeralOut,
                                  uint8_t *key)
{
    if (!IsSm2Record(sponsorKey) || !IsSm2Record(sponsorEphemeral) || !IsSm2Record(ownKey) || !ephemeralOut ||
        !key || keyLen == 0)
        return KV_ERR_PARAM;
    return Sm2AgreementRespond(Sm2Group(), idA, sponsorKey, sponsorEphemeral, idB, ownKey, keyLen,
                               ephemeralOut, key);
}

} // extern "C"
