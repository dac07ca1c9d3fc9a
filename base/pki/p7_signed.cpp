// PKCS#7 signed data around a signature made elsewhere (on the token), and
// taking one apart again. SM3 uses the GM/T 0010 content-type OIDs.
#include <cstring>
#include <memory>

#include "kvbase.h"
#include "pki/cert_der.h"
#include "pki/ber_read.h"

using kv::certder::Bytes;
namespace der = kv::certder;

namespace {

constexpr const char *kDataOid = "1.2.840.113549.1.7.1";
constexpr const char *kSignedOid = "1.2.840.113549.1.7.2";
// The SM3 counterparts of the two OIDs above. Encoding picks one pair by the hash; decoding
// accepts either, and doesn't require the outer and inner OID to come from the same pair.
constexpr const char *kGmDataOid = "1.2.156.10197.6.1.4.2.1";
constexpr const char *kGmSignedOid = "1.2.156.10197.6.1.4.2.2";
// Upper limit for all certificates of one message together, counted after they are written again
// as DER.
constexpr uint32_t kCertArea = 32768;
// The encoder receives its certificate without a length, so this is the bound given to the header
// reader instead.
constexpr uint32_t kMaxCertLen = 65536;

// A null node or one that isn't an OID simply yields false, so callers may pass a pChild they
// haven't tested.
bool OidIs(const BlkBerNodeTag *node, const char *a, const char *b)
{
    char text[64];
    return node != nullptr && node->u2Tag == 0x06 && KvDerOid2Str(node, text, sizeof(text)) == KV_OK &&
           (std::strcmp(text, a) == 0 || std::strcmp(text, b) == 0);
}

// Callers set one of the two ids and leave the other 0: (0, hash) names a digest, (keyAlg, 0)
// names a key algorithm.
KvResult AlgNullFrom(uint32_t alg, uint32_t hash, Bytes *out)
{
    char oid[64];
    KvResult rv = KvAlgId2StrOid(alg, hash, oid, sizeof(oid));
    if (rv != KV_OK)
        return rv;
    return der::AlgNull(oid, out);
}

// The digestEncryptionAlgorithm: RSA and SM2 by the key alone, with NULL; a
// curve key as ecdsa-with-<hash> without parameters, as OpenSSL reads it.
KvResult SignatureAlgFrom(uint32_t keyAlg, uint32_t hash, Bytes *out)
{
    // Without the curve flag the hash is left out of the OID, so the digest is named only by the
    // digestAlgorithm field.
    if ((keyAlg & KV_ASYM_CURVE_FLAG) == 0)
        return AlgNullFrom(keyAlg, 0, out);
    char oid[64];
    KvResult rv = KvAlgId2StrOid(keyAlg, hash, oid, sizeof(oid));
    if (rv != KV_OK)
        return rv;
    return der::SignatureAlg(oid, out);
}

// Builds a SignerInfo without authenticated attributes. The signature bytes are only wrapped,
// never checked against the content or the certificate.
KvResult SignerInfo(uint32_t keyAlg, uint32_t hash, const BlkCertInfoTag &cert, const uint8_t *sig,
                    uint32_t sigLen, Bytes *out)
{
    Bytes digestAlg, encAlg;
    KvResult rv = AlgNullFrom(0, hash, &digestAlg);
    if (rv == KV_OK)
        rv = SignatureAlgFrom(keyAlg, hash, &encAlg);
    if (rv != KV_OK)
        return rv;
    Bytes value(sig, sig + sigLen);
    if (keyAlg == KV_ASYM_SM2) {
        // SM2 signatures arrive in raw form and are stored as a DER SEQUENCE of two INTEGERs. Two
        // 32-byte numbers need at most 2 + 2 * (2 + 33) = 72 bytes, so 96 is enough.
        uint8_t encoded[96];
        uint32_t encodedLen = sizeof(encoded);
        if ((rv = KvDerEncodeSm2Signature(sig, sigLen, encoded, &encodedLen)) != KV_OK)
            return rv;
        value.assign(encoded, encoded + encodedLen);
    }
    const Bytes version = der::SmallInt(1);
    // Issuer and serial number are taken over as the parser delivers them, with no header added
    // here, because they must match the certificate's own encoding for a reader to find it.
    const Bytes issuer(cert.pu1Issuer, cert.pu1Issuer + cert.u4IssuerLen);
    const Bytes serial(cert.pu1SerialNumber, cert.pu1SerialNumber + cert.u4SerialNumberLen);
    const Bytes ias = der::Wrap(0x30, {&issuer, &serial});
    const Bytes digest = der::Tlv(0x04, value);
    *out = der::Wrap(0x30, {&version, &ias, &digestAlg, &encAlg, &digest});
    return KV_OK;
}

// The caller's output pointers, passed as one value. A null certsSize, certCount, keyAlg, hash or
// sigSize means that this result is not wanted.
struct DecodeOut {
    uint8_t *content;
    uint32_t *contentSize;
    uint8_t *certs;
    uint32_t *certsSize;
    uint32_t *certCount;
    uint32_t *keyAlg;
    uint32_t *hash;
    uint8_t *sig;
    uint32_t *sigSize;
};

// Walks SignedData in its fixed field order. The content is written as soon as it is found, the
// other results only after the signer has been parsed, so an error doesn't mean that the outputs
// are untouched.
KvResult DecodeTree(const BlkBerNodeTag *root, const DecodeOut &o)
{
    const BlkBerNodeTag *type = root->pChild;
    if (!OidIs(type, kSignedOid, kGmSignedOid) || type->pNext == nullptr || type->pNext->u2Tag != 0xA0)
        return KV_ERR_PARAM;
    // The version must be an INTEGER, but its value isn't looked at; the SET of digest algorithms
    // has to follow it.
    const BlkBerNodeTag *sd = type->pNext->pChild;
    if (sd == nullptr || sd->u2Tag != 0x30 || sd->pChild == nullptr || sd->pChild->u2Tag != 0x02 ||
        sd->pChild->pNext == nullptr || sd->pChild->pNext->u2Tag != 0x31)
        return KV_ERR_PARAM;
    const BlkBerNodeTag *digestAlgs = sd->pChild->pNext;
    uint32_t alg = 0, hash = 0;
    KvResult rv;
    // An empty SET is allowed, since a message without signers has one. Otherwise the first entry
    // must be a known algorithm, but its hash is not the one reported.
    if (digestAlgs->pChild != nullptr &&
        (rv = KvDerOid2KvAlgId(digestAlgs->pChild->pChild, &alg, &hash)) != KV_OK)
        return rv;
    const BlkBerNodeTag *info = digestAlgs->pNext;
    if (info == nullptr || info->u2Tag != 0x30 || !OidIs(info->pChild, kDataOid, kGmDataOid))
        return KV_ERR_PARAM;
    // Detached means that the inner ContentInfo has a type but no [0] content; the size is then
    // reported as 0.
    bool detached = true;
    if (info->pChild->pNext != nullptr) {
        const BlkBerNodeTag *holder = info->pChild->pNext;
        const BlkBerNodeTag *octets = holder->pChild;
        if (holder->u2Tag != 0xA0 || octets == nullptr || octets->u2Tag != 0x04)
            return KV_ERR_PARAM;
        detached = false;
        if ((rv = KvGetReturnData(octets->pu1Content, octets->u4Length, o.content, o.contentSize)) != KV_OK)
            return rv;
    } else if (o.contentSize != nullptr) {
        *o.contentSize = 0;
    }
    // next moves over the optional certificates [0] and CRLs [1] to the mandatory SET of signers.
    // After each optional field there must be another sibling.
    const BlkBerNodeTag *next = info->pNext;
    if (next == nullptr)
        return KV_ERR_PARAM;
    Bytes certs;
    uint32_t count = 0;
    if (next->u2Tag == 0xA0) {
        for (const BlkBerNodeTag *c = next->pChild; c != nullptr; c = c->pNext) {
            if (c->u2Tag != 0x30)
                return KV_ERR_PARAM;
            Bytes one;
            // Re-written from the tree, as DER.
            uint32_t len = 0;
            // The first call, with no buffer, asks for the length, and the second fills the
            // buffer. len may be updated by the second call too, so the insert relies on len, not
            // on one.size().
            if ((rv = KvBerTreeFlat(c, nullptr, &len)) != KV_OK)
                return rv;
            one.assign(len, 0);
            if ((rv = KvBerTreeFlat(c, one.data(), &len)) != KV_OK)
                return rv;
            certs.insert(certs.end(), one.begin(), one.begin() + len);
            // Tested after each certificate, so a long list stops growing soon after it passes the
            // limit.
            if (certs.size() > kCertArea)
                return KV_ERR_DATA_LENGTH;
            ++count;
        }
        next = next->pNext;
        if (next == nullptr)
            return KV_ERR_PARAM;
    }
    // CRLs are stepped over and not reported.
    if (next->u2Tag == 0xA1) {
        next = next->pNext;
        if (next == nullptr)
            return KV_ERR_PARAM;
    }
    if (next->u2Tag != 0x31)
        return KV_ERR_PARAM;
    // Only the first SignerInfo is read; further ones are ignored.
    const BlkBerNodeTag *si = next->pChild;
    const bool hasSigner = si != nullptr && si->u2Tag == 0x30;
    // A message without a signer is accepted only if it carries no content either, which is the
    // form used to transport certificates alone.
    if (!hasSigner && !detached)
        return KV_ERR_PARAM;
    // 512 bytes hold the signature of a 4096-bit RSA key (4096 / 8); longer values are refused
    // below.
    uint8_t signature[512];
    uint32_t sigLen = 0;
    uint32_t keyAlg = 0;
    // Drops the hash read from the digest algorithms, so that the value reported comes from the
    // signer, or is 0 if there is none.
    hash = 0;
    if (hasSigner) {
        const BlkBerNodeTag *parts[5] = {};
        // Version, issuer and serial, digest algorithm, signature algorithm, signature.
        // Authenticated attributes would put a 0xA0 element in fourth place, so a signer that has
        // them fails with KV_ERR_PARAM.
        const uint16_t tags[5] = {0x02, 0x30, 0x30, 0x30, 0x04};
        const BlkBerNodeTag *n = si->pChild;
        for (int i = 0; i < 5; ++i, n = n != nullptr ? n->pNext : nullptr) {
            if (n == nullptr || n->u2Tag != tags[i])
                return KV_ERR_PARAM;
            parts[i] = n;
        }
        // An ecdsa-with-* OID names no curve: its key algorithm is the curve-less
        // ECDSA id, and a caller that needs the curve reads the certificate.
        uint32_t unused = 0;
        // Each lookup returns a key algorithm and a hash. The hash is taken from the digest field
        // and the key algorithm from the signature field; unused catches the other halves.
        if ((rv = KvDerOid2KvAlgId(parts[2]->pChild, &unused, &hash)) != KV_OK ||
            (rv = KvDerOid2KvAlgId(parts[3]->pChild, &keyAlg, &unused)) != KV_OK)
            return rv;
        const BlkBerNodeTag *value = parts[4];
        if (keyAlg == KV_ASYM_SM2) {
            sigLen = sizeof(signature);
            // Reverses the step in SignerInfo, from DER back to the raw form.
            if ((rv = KvDerDecodeSm2Signature(value->pu1Content, value->u4Length, signature, &sigLen)) !=
                KV_OK)
                return rv;
        } else {
            if (value->u4Length > sizeof(signature))
                return KV_ERR_DATA_LENGTH;
            // An empty value may come without a content pointer, so memcpy is skipped for length
            // 0.
            if (value->u4Length > 0)
                std::memcpy(signature, value->pu1Content, value->u4Length);
            sigLen = value->u4Length;
        }
    }
    // Results go out only from here on, once the whole structure has been accepted.
    if (o.certsSize != nullptr) {
        if ((rv = KvGetReturnData(certs.data(), static_cast<uint32_t>(certs.size()), o.certs, o.certsSize)) !=
            KV_OK)
            return rv;
    }
    if (o.certCount != nullptr)
        *o.certCount = count;
    if (o.keyAlg != nullptr)
        *o.keyAlg = keyAlg;
    if (o.hash != nullptr)
        *o.hash = hash;
    if (!hasSigner) {
        if (o.sigSize != nullptr)
            *o.sigSize = 0;
        return KV_OK;
    }
    if (o.sigSize == nullptr)
        return KV_OK;
    // Comes last, so the other results are already in place if the signature can't be returned,
    // for instance when its buffer is too small.
    return KvGetReturnData(signature, sigLen, o.sig, o.sigSize);
}

} // namespace

extern "C" {

// Without a signature it builds a message that only carries the certificate; without content it
// builds a detached one. The signature is taken as given, so the caller must have made it over the
// same content with the same hash.
KvResult KvP7EncodeSignedData(uint32_t u4KeyAlg, uint32_t u4Hash, const uint8_t *pu1Content,
                              uint32_t u4ContentLen, const uint8_t *pu1Cert, const uint8_t *pu1Signature,
                              uint32_t u4SignatureLen, uint8_t **ppu1Out, uint32_t *pu4OutLen)
{
    if (ppu1Out == nullptr || pu1Cert == nullptr || pu4OutLen == nullptr || pu1Cert[0] != 0x30)
        return KV_ERR_PARAM;
    uint16_t tag = 0;
    uint32_t contentLen = 0, headLen = 0;
    KvResult rv = KvDerGetTagAndLen(pu1Cert, kMaxCertLen, &tag, &contentLen, &headLen);
    if (rv != KV_OK)
        return rv;
    // The certificate's own header supplies its length: one that starts 30 82 03 10 has 4 header
    // bytes and 784 content bytes, 788 in total. The caller must really have that many bytes
    // behind pu1Cert.
    const uint32_t certLen = headLen + contentLen;
    std::unique_ptr<BlkCertInfoTag> cert(new BlkCertInfoTag());
    std::memset(cert.get(), 0, sizeof(BlkCertInfoTag));
    // Has to follow the memset, which would reset it to 0.
    cert->u4ParseLevel = 2;
    if ((rv = KvCertParse(pu1Cert, certLen, nullptr, 1, cert.get())) != KV_OK)
        return rv;
    const bool sm3 = u4Hash == KV_HASH_SM3;
    const bool signedData = pu1Signature != nullptr && u4SignatureLen != 0;
    // 31 00 is an empty SET. Both fields are mandatory in SignedData, so they stay in the message
    // even without a signer.
    Bytes digestAlgs = {0x31, 0x00}, signerInfos = {0x31, 0x00};
    if (signedData) {
        Bytes digestAlg, si;
        if ((rv = AlgNullFrom(0, u4Hash, &digestAlg)) != KV_OK ||
            (rv = SignerInfo(u4KeyAlg, u4Hash, *cert, pu1Signature, u4SignatureLen, &si)) != KV_OK)
            return rv;
        digestAlgs = der::Tlv(0x31, digestAlg);
        signerInfos = der::Tlv(0x31, si);
    }
    Bytes dataOid, signedOid;
    if ((rv = der::Oid(sm3 ? kGmDataOid : kDataOid, &dataOid)) != KV_OK ||
        (rv = der::Oid(sm3 ? kGmSignedOid : kSignedOid, &signedOid)) != KV_OK)
        return rv;
    Bytes contentInfo;
    // Absent content leaves out the whole [0] element instead of writing an empty OCTET STRING,
    // which DecodeTree would take for attached content.
    if (pu1Content != nullptr && u4ContentLen != 0) {
        const Bytes octets = der::Tlv(0x04, pu1Content, u4ContentLen);
        const Bytes holder = der::Tlv(0xA0, octets);
        contentInfo = der::Wrap(0x30, {&dataOid, &holder});
    } else {
        contentInfo = der::Wrap(0x30, {&dataOid});
    }
    const Bytes version = der::SmallInt(1);
    // The [0] tag stands in place of the SET tag, so the certificate goes directly inside it.
    const Bytes certs = der::Tlv(0xA0, pu1Cert, certLen);
    // The order is fixed by the format, and DecodeTree expects the same one.
    const Bytes sd = der::Wrap(0x30, {&version, &digestAlgs, &contentInfo, &certs, &signerInfos});
    const Bytes holder = der::Tlv(0xA0, sd);
    const Bytes outer = der::Wrap(0x30, {&signedOid, &holder});
    void *out = nullptr;
    if (KvMemAlloc(&out, outer.data(), static_cast<uint32_t>(outer.size())) != KV_OK)
        return KV_ERR_NO_MEMORY;
    *ppu1Out = static_cast<uint8_t *>(out);
    *pu4OutLen = static_cast<uint32_t>(outer.size());
    return KV_OK;
}

KvResult KvP7DecodeSignedData(const uint8_t *pu1Data, uint32_t u4Len, uint8_t *pu1Content,
                              uint32_t *pu4ContentSize, uint8_t *pu1Certs, uint32_t *pu4CertsSize,
                              uint32_t *pu4CertCount, uint32_t *pu4KeyAlg, uint32_t *pu4Hash,
                              uint8_t *pu1Signature, uint32_t *pu4SignatureSize)
{
    if (pu1Data == nullptr || u4Len == 0)
        return KV_ERR_PARAM;
    // Filled by position: the order must match the fields of DecodeOut. Many share a type, so the
    // compiler wouldn't notice two that were swapped.
    const DecodeOut o = {pu1Content, pu4ContentSize, pu1Certs,     pu4CertsSize,    pu4CertCount,
                         pu4KeyAlg,  pu4Hash,        pu1Signature, pu4SignatureSize};
    return kv::pki::WithTree(pu1Data, u4Len, [&](const BlkBerNodeTag *root) { return DecodeTree(root, o); });
}

} // extern "C"
