// PKCS#8 PrivateKeyInfo to the key record: RSA, SM2 and the built-in curves.
// The public point is always recomputed from d.
#include <cstring>

#include "kvbase.h"

namespace {

constexpr uint16_t kSequence = 0x30;
constexpr uint16_t kInteger = 0x02;
constexpr uint16_t kOctetString = 0x04;
constexpr uint16_t kOid = 0x06;
// 66 bytes are enough for a 521-bit field, as 66 * 8 = 528. The stack buffers below are sized from
// this value, so the length checks against it must stay.
constexpr uint32_t kMaxModLen = 66;

// octets holds a nested ECPrivateKey, which is parsed as a tree of its own. key is written only
// after the public point has been computed from d.
KvResult CurveKey(uint32_t curve, const BlkBerNodeTag *octets, BlkAsymKeyTag *key)
{
    const uint32_t m = KvEccGetModLen(curve);
    if (m == 0 || m > kMaxModLen)
        return KV_ERR_NOT_SUPPORTED;
    KvEccHandle handle = nullptr;
    // From here on every path must reach KvEccRelease at the end, which is why errors are kept in
    // rv instead of returned.
    if (KvEccInit(curve, &handle) != KV_OK)
        return KV_ERR_NOT_SUPPORTED;
    BlkBerNodeTag *ec = nullptr;
    KvResult rv = KvBerTreeDeflat(octets->pu1Content, octets->u4Length, &ec);
    if (rv == KV_OK) {
        const BlkBerNodeTag *version = ec->pChild;
        const BlkBerNodeTag *d = version != nullptr ? version->pNext : nullptr;
        // d has to be exactly as long as the field: on a 32-byte curve a d of 31 bytes, with its
        // leading zero dropped, is refused.
        if (version == nullptr || version->u2Tag != kInteger || d == nullptr || d->u2Tag != kOctetString ||
            d->u4Length != m || d->pu1Content == nullptr) {
            rv = KV_ERR_INVALID_DATA;
        } else {
            // Receives x followed by y, m bytes each, which mrEccPointSplit then separates.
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
        // Comes after the wipe, because d points into this tree.
        KvBerTreeFree(ec);
    }
    KvEccRelease(&handle);
    return rv;
}

// An unsigned INTEGER or OCTET STRING value without its leading zeros.
bool Unsigned(const BlkBerNodeTag *node, uint16_t tag, const uint8_t **value, uint32_t *len)
{
    if (node == nullptr || node->u2Tag != tag || node->u4Length == 0 || node->pu1Content == nullptr)
        return false;
    *value = node->pu1Content;
    *len = node->u4Length;
    // Stops at the last byte, so zero stays one byte long: 00 00 becomes 00 with length 1, and 00
    // FF 12 becomes FF 12. The pointer moves within the node; nothing is copied.
    while (*len > 1 && **value == 0)
        ++*value, --*len;
    return true;
}

// Needs len <= width <= 134, the size of the buffer; a larger len would make width - len wrap
// around. The value 05 with width 4 is written as 00 00 00 05.
void HexField(const uint8_t *value, uint32_t len, uint32_t width, char *text)
{
    // Left-padded to the field width so every number reads as m bytes.
    uint8_t padded[2 * kMaxModLen + 2] = {};
    std::memcpy(padded + (width - len), value, len);
    KvHex2Asc(padded, width, text);
}

// Explicit prime-curve parameters are accepted only when they describe a
// built-in curve; the answer is that curve's identifier.
KvResult ExplicitCurve(const BlkBerNodeTag *params, uint32_t *curveId)
{
    // The siblings are version, field, curve, base point, order and cofactor. Each step passes
    // null on, so a non-null cofactor proves that base and order exist; the test below therefore
    // doesn't name them.
    const BlkBerNodeTag *version = params->pChild;
    const BlkBerNodeTag *field = version != nullptr ? version->pNext : nullptr;
    const BlkBerNodeTag *curve = field != nullptr ? field->pNext : nullptr;
    const BlkBerNodeTag *base = curve != nullptr ? curve->pNext : nullptr;
    const BlkBerNodeTag *order = base != nullptr ? base->pNext : nullptr;
    const BlkBerNodeTag *cofactor = order != nullptr ? order->pNext : nullptr;
    if (version == nullptr || version->u2Tag != kInteger || field == nullptr || field->u2Tag != kSequence ||
        curve == nullptr || curve->u2Tag != kSequence || cofactor == nullptr || cofactor->u2Tag != kInteger ||
        cofactor->u4Length != 1 || cofactor->pu1Content == nullptr)
        return KV_ERR_INVALID_DATA;
    char text[32];
    if (field->pChild == nullptr || field->pChild->u2Tag != kOid ||
        KvDerOid2Str(field->pChild, text, sizeof(text)) != KV_OK)
        return KV_ERR_INVALID_DATA;
    // This OID denotes a prime field; curves over binary fields are turned away.
    if (std::strcmp(text, "1.2.840.10045.1.1") != 0)
        return KV_ERR_NOT_SUPPORTED;
    const uint8_t *p = nullptr, *a = nullptr, *b = nullptr, *g = nullptr, *n = nullptr;
    uint32_t pLen = 0, aLen = 0, bLen = 0, gLen = 0, nLen = 0;
    // Unsigned fails on a null node, so curve->pChild is known to exist by the time its pNext is
    // read.
    if (!Unsigned(field->pChild->pNext, kInteger, &p, &pLen) ||
        !Unsigned(curve->pChild, kOctetString, &a, &aLen) || curve->pChild == nullptr ||
        !Unsigned(curve->pChild->pNext, kOctetString, &b, &bLen) || base->u2Tag != kOctetString ||
        base->pu1Content == nullptr || !Unsigned(order, kInteger, &n, &nLen))
        return KV_ERR_INVALID_DATA;
    // The length of the prime without leading zeros sets the width for all the other numbers.
    const uint32_t m = pLen;
    if (m < 2 || m > kMaxModLen)
        return KV_ERR_NOT_SUPPORTED;
    g = base->pu1Content;
    gLen = base->u4Length;
    // The group order can be slightly larger than the prime, hence the extra byte for n. The base
    // point must be uncompressed: 04, x and y, which is 65 bytes for m = 32. These limits also
    // meet the precondition of HexField.
    if (aLen > m || bLen > m || nLen > m + 1 || gLen != 2 * m + 1 || g[0] != 0x04)
        return KV_ERR_INVALID_DATA;
    BlkEccCurveTag spec;
    std::memset(&spec, 0, sizeof(spec));
    spec.curveId = 0;
    spec.bits = static_cast<uint16_t>(8 * m);
    spec.bytes = static_cast<uint16_t>(m);
    spec.fieldType = 1;
    spec.cofactor = cofactor->pu1Content[0];
    HexField(p, pLen, m, spec.p);
    HexField(a, aLen, m, spec.a);
    HexField(b, bLen, m, spec.b);
    HexField(g + 1, m, m, spec.gx);
    HexField(g + 1 + m, m, m, spec.gy);
    // An order one byte longer than the prime keeps its own width; padding it to m would make
    // width - len wrap around.
    HexField(n, nLen, nLen > m ? nLen : m, spec.n);
    KvEccHandle handle = nullptr;
    if (KvEccInitWithCurve(&spec, &handle) != KV_OK)
        return KV_ERR_NOT_SUPPORTED;
    uint32_t id = 0;
    // The handle is opened only to learn which curve the numbers describe. An id of 0 or
    // KV_ECC_CURVE_EXPLICIT means that it isn't a built-in one.
    const KvResult rv = KvEccGetCurveParam(handle, &id, nullptr);
    KvEccRelease(&handle);
    if (rv != KV_OK || id == 0 || id == KV_ECC_CURVE_EXPLICIT)
        return KV_ERR_NOT_SUPPORTED;
    *curveId = id;
    return KV_OK;
}

} // namespace

extern "C" {

// Unpacks version, algorithm and the OCTET STRING with the key, then hands the inner key to the
// RSA decoder or to CurveKey.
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
    if (octets == nullptr || octets->u2Tag != kOctetString || octets->u4Length == 0 ||
        octets->pu1Content == nullptr)
        return KV_ERR_INVALID_DATA;
    // RSA needs no parameters from the algorithm field, so it branches off before they are
    // required.
    if (keyAlg == KV_ASYM_RSA)
        return KvDerDecodePriKey(octets->pu1Content, octets->u4Length, pKey);
    const BlkBerNodeTag *params = alg->pChild->pNext;
    if (params == nullptr)
        return KV_ERR_INVALID_DATA;
    uint32_t curve = 0;
    // The curve is given either by an OID or by spelled-out parameters; both ways end in the same
    // kind of identifier.
    if (params->u2Tag == kSequence)
        rv = ExplicitCurve(params, &curve);
    else if (params->u2Tag == kOid)
        rv = KvDerOid2KvAlgId(params, &curve, &hash);
    else
        rv = KV_ERR_INVALID_DATA;
    if (rv != KV_OK)
        return rv;
    // An OID may be known and still name something other than a curve, so the identifier is
    // checked before CurveKey uses it.
    if (curve != KV_ASYM_SM2 && (curve & KV_ASYM_CURVE_FLAG) == 0)
        return KV_ERR_NOT_SUPPORTED;
    return CurveKey(curve, octets, pKey);
}

} // extern "C"
