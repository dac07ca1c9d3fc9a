// PKCS#8 PrivateKeyInfo to the key record: RSA, SM2 and the built-in curves.
// The public point is always recomputed from d.
#include <cstring>

#include "kvbase.h"

namespace
{

constexpr uint16_t kSequence = 0x30;
constexpr uint16_t kInteger = 0x02;
constexpr uint16_t kOctetString = 0x04;
constexpr uint16_t kOid = 0x06;
constexpr uint32_t kMaxModLen = 66;

KvResult CurveKey(uint32_t curve, const BlkBerNodeTag *octets, BlkAsymKeyTag *key)
{
    const uint32_t m = KvEccGetModLen(curve);
    if (m == 0 || m > kMaxModLen)
        return KV_ERR_NOT_SUPPORTED;
    KvEccHandle handle = nullptr;
    if (KvEccInit(curve, &handle) != KV_OK)
        return KV_ERR_NOT_SUPPORTED;
    BlkBerNodeTag *ec = nullptr;
    KvResult rv = KvBerTreeDeflat(octets->pu1Content, octets->u4Length, &ec);
    if (rv == KV_OK) {
        const BlkBerNodeTag *version = ec->pChild;
        const BlkBerNodeTag *d = version != nullptr ? version->pNext : nullptr;
        if (version == nullptr || version->u2Tag != kInteger || d == nullptr || d->u2Tag != kOctetString ||
            d->u4Length != m || d->pu1Content == nullptr) {
            rv = KV_ERR_INVALID_DATA;
        } else {
            uint8_t point[2 * kMaxModLen];
            rv = KvEccGetPubKey(handle, d->pu1Content, point);
            if (rv == KV_OK) {
                key->algorithm = curve;
                key->byteLen = m;
                if (curve == KV_ASYM_SM2) {
                    std::memcpy(key->body.sm2.d, d->pu1Content, m);
                    mrEccPointSplit(point, static_cast<uint16_t>(m), key->body.sm2.x, key->body.sm2.y);
                } else {
                    std::memcpy(key->body.ecc.d, d->pu1Content, m);
                    mrEccPointSplit(point, static_cast<uint16_t>(m), key->body.ecc.x, key->body.ecc.y);
                }
            }
        }
        // The tree held a copy of d.
        if (d != nullptr && d->pu1Content != nullptr)
            KvMemSafeClear(d->pu1Content, d->u4Length);
        KvBerTreeFree(ec);
    }
    KvEccRelease(&handle);
    return rv;
}

} // namespace

extern "C" {

KvResult PKCS8_parse_prikey(const BlkBerNodeTag *pNode, BlkAsymKeyTag *pKey)
{
    if (pNode == nullptr || pKey == nullptr)
        return KV_ERR_PARAM;
    const BlkBerNodeTag *version = pNode->pChild;
    const BlkBerNodeTag *alg = version != nullptr ? version->pNext : nullptr;
    if (pNode->u2Tag != kSequence || version == nullptr || version->u2Tag != kInteger || alg == nullptr ||
        alg->u2Tag != kSequence || alg->pChild == nullptr)
        return KV_ERR_INVALID_DATA;
    uint32_t keyAlg = 0, hash = 0;
    KvResult rv = KvDerOid2KvAlgId(alg->pChild, &keyAlg, &hash);
    if (rv != KV_OK)
        return rv;
    const BlkBerNodeTag *octets = alg->pNext;
    if (octets == nullptr || octets->u2Tag != kOctetString || octets->u4Length == 0 || octets->pu1Content == nullptr)
        return KV_ERR_INVALID_DATA;
    if (keyAlg == KV_ASYM_RSA)
        return KvDerDecodePriKey(octets->pu1Content, octets->u4Length, pKey);
    const BlkBerNodeTag *params = alg->pChild->pNext;
    if (params == nullptr)
        return KV_ERR_INVALID_DATA;
    if (params->u2Tag == kSequence)
        return KV_ERR_NOT_SUPPORTED; // explicit curve parameters
    if (params->u2Tag != kOid)
        return KV_ERR_INVALID_DATA;
    uint32_t curve = 0;
    if ((rv = KvDerOid2KvAlgId(params, &curve, &hash)) != KV_OK)
        return rv;
    if (curve != KV_ASYM_SM2 && (curve & KV_ASYM_CURVE_FLAG) == 0)
        return KV_ERR_NOT_SUPPORTED;
    return CurveKey(curve, octets, pKey);
}

} // extern "C"
