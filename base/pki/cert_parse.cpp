// X.509 certificate reading: element positions, subject key, signature, and
// verification of the signed bytes exactly as they stand in the input.
#include "kvbase.h"

#include <cstring>
#include <initializer_list>

#include "pki/ber_read.h"

namespace {

constexpr uint16_t kSequence = 0x30;
constexpr uint16_t kInteger = 0x02;
constexpr uint16_t kVersionTag = 0xA0;
constexpr uint16_t kIssuerUidTag = 0x81;
constexpr uint16_t kSubjectUidTag = 0x82;
constexpr uint16_t kExtensionsTag = 0xA3;

// Version numbers as stored: an absent version field means v1.
constexpr uint32_t kV1 = 0;
constexpr uint32_t kV3 = 2;

// One element located in the flat input.
struct FlatElem {
    const uint8_t *start = nullptr;
    uint32_t total = 0;
    uint16_t tag = 0;
    uint32_t headLen = 0;
};

bool ReadFlat(const uint8_t *data, uint32_t avail, FlatElem *out)
{
    BlkBerElemTag head;
    if (avail == 0 || kv::pki::ReadHead(data, avail, &head) != KV_OK)
        return false;
    out->start = data;
    out->headLen = head.u1HeadLen;
    out->total = head.u1HeadLen + head.u4Length;
    out->tag = head.u2Tag;
    return true;
}

// The tbsCertificate children after the optional version, in the order
// they must appear.
constexpr uint16_t kTbsTags[] = {kInteger, kSequence, kSequence, kSequence, kSequence, kSequence};
enum TbsIndex { kSerial, kInnerSignature, kIssuer, kValidity, kSubject, kSpki, kTbsCount };

struct Located {
    FlatElem tbs;
    uint32_t version = kV1;
    FlatElem items[kTbsCount];
    const BlkBerNodeTag *nodes[kTbsCount] = {};
    FlatElem extensions;
    bool hasExtensions = false;
};

// The [0] field holds exactly one INTEGER 0..2.
bool ReadVersion(const BlkBerNodeTag *field, uint32_t *version)
{
    const BlkBerNodeTag *value = field->pChild;
    if (value == nullptr || value->pNext != nullptr || value->u2Tag != kInteger || value->u4Length != 1 ||
        value->pu1Content == nullptr || value->pu1Content[0] > kV3)
        return false;
    *version = value->pu1Content[0];
    return true;
}

// Walks the tree and the flat bytes side by side so every position is the
// real offset in the input, whatever length form the encoder chose.
class TbsWalk {
public:
    TbsWalk(const FlatElem &tbs, const BlkBerNodeTag *first)
        : cur_(tbs.start + tbs.headLen), end_(tbs.start + tbs.total), node_(first)
    {
    }
    const BlkBerNodeTag *Node() const { return node_; }
    bool At(uint16_t tag) const { return node_ != nullptr && node_->u2Tag == tag; }
    // Takes the current element, which must carry the tag.
    bool Take(uint16_t tag, FlatElem *flat)
    {
        if (!At(tag) || !ReadFlat(cur_, static_cast<uint32_t>(end_ - cur_), flat) || flat->tag != tag)
            return false;
        cur_ += flat->total;
        node_ = node_->pNext;
        return true;
    }

private:
    const uint8_t *cur_;
    const uint8_t *end_;
    const BlkBerNodeTag *node_;
};

KvResult LocateTbs(const uint8_t *cert, uint32_t len, const BlkBerNodeTag *tbsNode, Located *loc)
{
    FlatElem outer;
    if (!ReadFlat(cert, len, &outer) ||
        !ReadFlat(cert + outer.headLen, outer.total - outer.headLen, &loc->tbs))
        return KV_ERR_INVALID_DATA;
    TbsWalk walk(loc->tbs, tbsNode->pChild);
    FlatElem skipped;
    if (walk.At(kVersionTag) &&
        (!ReadVersion(walk.Node(), &loc->version) || !walk.Take(kVersionTag, &skipped)))
        return KV_ERR_INVALID_DATA;
    for (int i = 0; i < kTbsCount; ++i) {
        loc->nodes[i] = walk.Node();
        if (!walk.Take(kTbsTags[i], &loc->items[i]))
            return KV_ERR_INVALID_DATA;
    }
    // A v1 certificate has neither unique identifiers nor extensions; one
    // carrying them is malformed. A v2 one with extensions is read as
    // other readers do.
    for (uint16_t uid : {kIssuerUidTag, kSubjectUidTag}) {
        if (walk.At(uid) && (loc->version == kV1 || !walk.Take(uid, &skipped)))
            return KV_ERR_INVALID_DATA;
    }
    if (walk.At(kExtensionsTag)) {
        if (loc->version == kV1 || !walk.Take(kExtensionsTag, &loc->extensions))
            return KV_ERR_INVALID_DATA;
        loc->hasExtensions = true;
    }
    return KV_OK;
}

KvResult ParseTree(const uint8_t *cert, uint32_t len, const BlkBerNodeTag *root,
                   const BlkAsymKeyTag *issuerKey, uint32_t sm2IdFlag, BlkCertInfoTag *info)
{
    const BlkBerNodeTag *tbs = root->pChild;
    if (root->u2Tag != kSequence || tbs == nullptr || tbs->u2Tag != kSequence || tbs->pNext == nullptr ||
        tbs->pNext->u2Tag != kSequence)
        return KV_ERR_INVALID_DATA;
    const BlkBerNodeTag *sigAlgNode = tbs->pNext;
    uint32_t alg = 0;
    uint32_t hash = 0;
    KvResult rv = KvDerGetAlgIdFromAlgSequence(sigAlgNode, &alg, &hash);
    if (rv != KV_OK)
        return rv;
    if (alg == 0) {
        // ECDSA signature OIDs name no curve: the issuer key's curve sizes
        // the components; without it the DER values are read as they come.
        alg = issuerKey != nullptr ? issuerKey->algorithm : KV_ASYM_ECDSA_NOCURVE;
    }
    if (sigAlgNode->pNext == nullptr)
        return KV_ERR_PARAM;
    // One unused-bits byte, then at most a 4096-bit RSA signature.
    if (sigAlgNode->pNext->u4Length > KV_CERT_SIGNATURE_MAX + 1)
        return KV_ERR_BUFFER_TOO_SMALL;
    uint8_t signature[KV_CERT_SIGNATURE_MAX];
    uint32_t sigLen = sizeof(signature);
    rv = KvDerTreeGetSignature(sigAlgNode->pNext, alg, signature, &sigLen);
    if (rv != KV_OK)
        return rv;
    if (info->u4ParseLevel >= 2) {
        info->u4SignAlg = alg;
        info->u4SignHash = hash;
        std::memcpy(info->pu1Signature, signature, sigLen);
        info->u4SignatureLen = sigLen;
    }
    Located loc;
    rv = LocateTbs(cert, len, tbs, &loc);
    if (rv != KV_OK)
        return rv;
    info->pu1SerialNumber = loc.items[kSerial].start;
    info->u4SerialNumberLen = loc.items[kSerial].total;
    info->pu1Issuer = loc.items[kIssuer].start;
    info->u4IssuerLen = loc.items[kIssuer].total;
    info->pu1Validity = loc.items[kValidity].start;
    info->u4ValidityLen = loc.items[kValidity].total;
    info->pu1Subject = loc.items[kSubject].start;
    info->u4SubjectLen = loc.items[kSubject].total;
    rv = KvDerTreeGetPublicKey(loc.nodes[kSpki], &info->blkPubKey);
    if (rv != KV_OK)
        return rv;
    if (info->u4ParseLevel >= 1) {
        info->pu1Extensions = loc.hasExtensions ? loc.extensions.start : nullptr;
        info->u4ExtensionsLen = loc.hasExtensions ? loc.extensions.total : 0;
    }
    if (issuerKey == nullptr)
        return KV_OK;
    rv =
        KvAsymVerifySignatureMsg(issuerKey, sm2IdFlag, hash, loc.tbs.start, loc.tbs.total, signature, sigLen);
    return rv == KV_OK ? KV_OK : KV_ERR_VERIFY;
}

} // namespace

extern "C" {

KvResult KvCertParse(const uint8_t *pu1Cert, uint32_t u4Len, const BlkAsymKeyTag *pIssuerKey,
                     uint32_t u4Sm2IdFlag, BlkCertInfoTag *pInfo)
{
    if (pu1Cert == nullptr || u4Len == 0 || pInfo == nullptr)
        return KV_ERR_PARAM;
    return kv::pki::WithTree(pu1Cert, u4Len, [&](const BlkBerNodeTag *root) {
        return ParseTree(pu1Cert, u4Len, root, pIssuerKey, u4Sm2IdFlag, pInfo);
    });
}

KvResult KvCertParseSn(const uint8_t *pu1Data, uint32_t u4Len, uint8_t *pu1Out, uint32_t *pu4Size)
{
    if (pu1Data == nullptr || u4Len == 0 || pu4Size == nullptr)
        return KV_ERR_PARAM;
    return kv::pki::WithTree(pu1Data, u4Len, [&](const BlkBerNodeTag *root) -> KvResult {
        if (root->u2Tag != kInteger || root->u4Length == 0 || root->pu1Content == nullptr)
            return KV_ERR_INVALID_DATA;
        return KvGetReturnData(root->pu1Content, root->u4Length, pu1Out, pu4Size);
    });
}

KvResult KvCertParseDn(const uint8_t *pu1Data, uint32_t u4Len, char *szOut, uint32_t *pu4Size)
{
    if (pu1Data == nullptr || u4Len == 0 || pu4Size == nullptr)
        return KV_ERR_PARAM;
    return kv::pki::WithTree(pu1Data, u4Len, [&](const BlkBerNodeTag *root) {
        return KvDerTreeGetDnFromSubject(root, szOut, pu4Size);
    });
}

KvResult KvCertParseKeyUsage(const uint8_t *pu1Data, uint32_t u4Len, uint32_t *pu4Usage)
{
    if (pu1Data == nullptr || u4Len == 0 || pu4Usage == nullptr)
        return KV_ERR_PARAM;
    return kv::pki::WithTree(pu1Data, u4Len,
                             [&](const BlkBerNodeTag *root) { return KvDerTreeGetKeyUsage(root, pu4Usage); });
}

} // extern "C"
