// The SM2 and curve half of the generic asymmetric interface.
#include "crypto/asym_ops_internal.h"
#include "crypto/bytes.h"
#include "kvbase.h"

#include <cstring>

namespace kv::crypto::asym {
namespace {

// Carries out the asymmetric operations for SM2 and for the other curves behind the generic
// interface. SM2 works straight from the key record with fixed 32-byte numbers. The other curves
// first open a context for the key's curve, and CurveSignWith and CurveVerifyWith do the shared
// opening, length checks and copying around a small callable that makes the actual library call.
// SM2 message calls hash first and then return through the generic digest entry points. Encryption
// and decryption exist for SM2 only.
constexpr uint32_t kSm2Len = 32;
// Bounds the stack buffers: r || s and X || Y each take up to 2 * 66 = 132 bytes, so a curve
// length must be checked against this before use.
constexpr uint32_t kMaxCurveLen = 66;

// A curve context opened for the key's curve, released on every path.
class CurveCtx {
public:
    explicit CurveCtx(uint32_t curveId) : rc_(KvEccInit(curveId, &handle_)) {}
    // The handle stays null if opening never set it, and then there is nothing to release.
    ~CurveCtx()
    {
        if (handle_)
            KvEccRelease(&handle_);
    }
    // Not copyable, since two owners would release the same handle twice.
    CurveCtx(const CurveCtx &) = delete;
    CurveCtx &operator=(const CurveCtx &) = delete;
    KvResult status() const { return rc_; }
    KvEccHandle get() const { return handle_; }

private:
    // Must stay declared before rc_. Members are initialised in this order, so handle_ is null
    // before KvEccInit fills it; the other way round, the null would overwrite the opened handle.
    KvEccHandle handle_ = nullptr;
    KvResult rc_;
};

// X || Y of the key's point, L bytes each.
void JoinPoint(const BlkAsymKeyTag &key, uint32_t len, uint8_t *point)
{
    // The caller provides 2 * len bytes and has already held len to kMaxCurveLen.
    std::memcpy(point, key.body.ecc.x, len);
    std::memcpy(point + len, key.body.ecc.y, len);
}

KvResult Sm2Sign(const BlkAsymKeyTag &key, const uint8_t *in, uint8_t *out, uint32_t *outLen)
{
    if (key.byteLen != kSm2Len)
        return KV_ERR_PARAM;
    KvResult rc = KV_OK;
    if (!OutputFits(out, outLen, 2 * kSm2Len, &rc))
        return rc;
    uint8_t rs[2 * kSm2Len];
    // r goes to the first 32 bytes and s to the next 32, the same split EcVerify expects.
    rc = KvSm2Sign(key.body.sm2.d, in, rs, rs + kSm2Len);
    if (rc == KV_OK) {
        std::memcpy(out, rs, sizeof(rs));
        if (outLen)
            *outLen = sizeof(rs);
    }
    return rc;
}

// Opens the key's curve and checks its length; hands the curve to `sign`,
// which writes r || s into a work buffer copied to out when it succeeds.
template <typename Sign>
KvResult CurveSignWith(const BlkAsymKeyTag &key, uint8_t *out, uint32_t *outLen, Sign sign)
{
    CurveCtx curve(key.algorithm);
    if (curve.status() != KV_OK)
        return curve.status();
    // The record's length must agree with the curve's, since it tells how many bytes of each
    // number are meaningful. This runs before the size query is answered, so a query on a
    // mismatched key fails too.
    const uint32_t len = KvEccGetModLen(key.algorithm);
    if (len != key.byteLen || len > kMaxCurveLen)
        return KV_ERR_PARAM;
    KvResult rc = KV_OK;
    if (!OutputFits(out, outLen, 2 * len, &rc))
        return rc;
    uint8_t rs[2 * kMaxCurveLen];
    rc = sign(curve.get(), rs);
    if (rc == KV_OK) {
        std::memcpy(out, rs, 2 * len);
        if (outLen)
            *outLen = 2 * len;
    }
    return rc;
}

// Opens the key's curve, checks the key and signature lengths and hands the
// curve and the key's X || Y point to `verify`.
template <typename Verify>
KvResult CurveVerifyWith(const BlkAsymKeyTag &key, uint32_t signatureLen, Verify verify)
{
    CurveCtx curve(key.algorithm);
    if (curve.status() != KV_OK)
        return curve.status();
    const uint32_t len = KvEccGetModLen(key.algorithm);
    // The signature must be exactly r || s with no slack: a 32-byte curve accepts 64 bytes and
    // nothing else.
    if (len != key.byteLen || len > kMaxCurveLen || signatureLen != 2 * len)
        return KV_ERR_PARAM;
    uint8_t point[2 * kMaxCurveLen];
    JoinPoint(key, len, point);
    return verify(curve.get(), point);
}

KvResult CurveSign(const BlkAsymKeyTag &key, const uint8_t *in, uint8_t *out, uint32_t *outLen)
{
    return CurveSignWith(key, out, outLen, [&](KvEccHandle curve, uint8_t *rs) {
        return KvEccSign(curve, key.body.ecc.d, in, rs);
    });
}

} // namespace

KvResult EcSign(const BlkAsymKeyTag &key, const uint8_t *in, uint8_t *out, uint32_t *outLen)
{
    return FamilyOf(key.algorithm) == Family::Sm2 ? Sm2Sign(key, in, out, outLen)
                                                  : CurveSign(key, in, out, outLen);
}

KvResult EcVerify(const BlkAsymKeyTag &key, uint32_t hashId, const uint8_t *digest, const uint8_t *signature,
                  uint32_t signatureLen)
{
    if (FamilyOf(key.algorithm) == Family::Sm2) {
        // SM2 is tied to SM3 here, so another hash is a parameter error and not a failed
        // verification.
        if (hashId != KV_HASH_SM3 || signatureLen != 2 * kSm2Len || key.byteLen != kSm2Len)
            return KV_ERR_PARAM;
        return KvSm2Verify(key.body.sm2.x, key.body.sm2.y, digest, signature, signature + kSm2Len);
    }
    return CurveVerifyWith(key, signatureLen, [&](KvEccHandle curve, const uint8_t *point) {
        return KvEccVerify(curve, point, digest, signature);
    });
}

KvResult EcEncrypt(const BlkAsymKeyTag &key, const uint8_t *in, uint32_t inLen, uint8_t *out,
                   uint32_t *outLen)
{
    if (FamilyOf(key.algorithm) != Family::Sm2)
        return KV_ERR_NOT_SUPPORTED;
    if (key.byteLen != kSm2Len)
        return KV_ERR_PARAM;
    // No OutputFits check is made on this path; out and outLen go to KvSm2Enc unchanged.
    return KvSm2Enc(key.body.sm2.x, key.body.sm2.y, in, inLen, out, outLen);
}

KvResult EcDecrypt(const BlkAsymKeyTag &key, const uint8_t *in, uint32_t inLen, uint8_t *out,
                   uint32_t *outLen)
{
    if (FamilyOf(key.algorithm) != Family::Sm2)
        return KV_ERR_NOT_SUPPORTED;
    if (key.byteLen != kSm2Len)
        return KV_ERR_PARAM;
    return KvSm2Dec(key.body.sm2.d, in, inLen, out, outLen);
}

KvResult EcGenerate(BlkAsymKeyTag &key)
{
    if (FamilyOf(key.algorithm) == Family::Sm2)
        return KvSm2GenKey(key.body.sm2.d, key.body.sm2.x, key.body.sm2.y);
    CurveCtx curve(key.algorithm);
    if (curve.status() != KV_OK)
        return curve.status();
    const uint32_t len = KvEccGetModLen(key.algorithm);
    if (len == 0 || len > kMaxCurveLen)
        return KV_ERR_NOT_SUPPORTED;
    // The length comes from the curve, so the caller need not set byteLen. The checks in signing
    // and verifying rely on it later.
    key.byteLen = len;
    uint8_t point[2 * kMaxCurveLen];
    // The library returns the public point as X || Y, which is split into the record's two fields
    // only on success.
    KvResult rc = KvEccGenKey(curve.get(), key.body.ecc.d, point);
    if (rc == KV_OK) {
        std::memcpy(key.body.ecc.x, point, len);
        std::memcpy(key.body.ecc.y, point + len, len);
    }
    return rc;
}

KvResult EcSignMsg(const BlkAsymKeyTag &key, uint32_t hashId, const uint8_t *msg, uint32_t msgLen,
                   uint8_t *out, uint32_t *outLen)
{
    if (FamilyOf(key.algorithm) == Family::Sm2) {
        if (hashId != KV_HASH_SM3)
            return KV_ERR_PARAM;
        uint8_t e[kSm2Len];
        // The hash takes the key as well as the message. The leading 1 sits where EcVerifyMsg
        // passes the caller's zFlag, so a zFlag of 1 repeats this very call when verifying. A
        // return other than 32 means no usable digest.
        if (KvSm3Hash(1, &key, msg, msgLen, e) != kSm2Len)
            return KV_ERR_PARAM;
        return KvAsymSign(&key, e, out, outLen);
    }
    // KvEccSignMsg does the hashing here, so hashId goes to it unexamined.
    return CurveSignWith(key, out, outLen, [&](KvEccHandle curve, uint8_t *rs) {
        return KvEccSignMsg(curve, key.body.ecc.d, hashId, msg, msgLen, rs);
    });
}

KvResult EcVerifyMsg(const BlkAsymKeyTag &key, uint32_t zFlag, uint32_t hashId, const uint8_t *msg,
                     uint32_t msgLen, const uint8_t *signature, uint32_t signatureLen)
{
    if (FamilyOf(key.algorithm) == Family::Sm2) {
        uint8_t e[kSm2Len];
        if (KvSm3Hash(zFlag, &key, msg, msgLen, e) != kSm2Len)
            return KV_ERR_PARAM;
        // hashId travels along so that EcVerify can refuse anything but SM3.
        return KvAsymVerifySignature(&key, hashId, e, signature, signatureLen);
    }
    return CurveVerifyWith(key, signatureLen, [&](KvEccHandle curve, const uint8_t *point) {
        return KvEccVerifySignatureMsg(curve, point, hashId, msg, msgLen, signature);
    });
}

} // namespace kv::crypto::asym
