// Certificate requests: the request info from a public key and a DN text, the
// signed request from a token-made signature, and reading and verifying one.
#include <cstring>
#include <string>

#include "kv_build_settings.h"
#include "kvbase.h"
#include "pki/ber_read.h"
#include "pki/cert_der.h"

using kv::certder::Bytes;
namespace der = kv::certder;

namespace {

// Builds PKCS #10 certificate requests and reads them back with a signature check. A request can
// be made through a BlkP10RequestTag that setters fill and getters encode, or from plain
// parameters, where the caller gets the request info, has it signed elsewhere and hands both back.
// Both ways encode the info in BuildReqInfo and join it to the signature in AssembleRequest. With
// the structure, name and key must be set before the info is read, the key before the signature,
// and the signature before the request. Reading runs from KvP10ParseRequest into ParseRequestTree,
// while the last functions only inspect a tree that is already parsed.
constexpr uint16_t kSequence = 0x30;
// Upper limit in bytes for a finished request. Request info longer than 4096 - 5 = 4091 bytes is
// turned away before anything is built from it.
constexpr uint32_t kWorkArea = 4096;
constexpr uint32_t kWorkHeadRoom = 5;
constexpr const char *kChallengePasswordOid = "1.2.840.113549.1.9.7";
constexpr const char *kTempKeyOid = "1.2.840.113549.1.9.63";
// The record holds x at 8 to 39 and y at 72 to 103. A reader therefore needs only 72 + 32 = 104
// bytes, which is the minimum below.
constexpr uint32_t kSm2BlobLen = 136;
constexpr uint32_t kSm2BlobMin = 104;

// Maps a key algorithm and a digest to the OID of the signature algorithm. Both columns must match
// exactly.
struct SignOidRow {
    uint32_t keyAlg; // 0 for any curve
    uint32_t hash;
    const char *oid;
};

// The row with hash 0 serves a curve key for which no digest is named.
const SignOidRow kSignOids[] = {
    {KV_ASYM_RSA, KV_HASH_MD5, "1.2.840.113549.1.1.4"},
    {KV_ASYM_RSA, KV_HASH_SHA1, "1.2.840.113549.1.1.5"},
    {KV_ASYM_RSA, KV_HASH_SHA256, "1.2.840.113549.1.1.11"},
    {KV_ASYM_RSA, KV_HASH_SHA384, "1.2.840.113549.1.1.12"},
    {KV_ASYM_RSA, KV_HASH_SHA512, "1.2.840.113549.1.1.13"},
    {KV_ASYM_RSA, KV_HASH_SM3, "1.2.156.10197.1.504"},
    {KV_ASYM_SM2, KV_HASH_SM3, "1.2.156.10197.1.501"},
    {0, 0, "1.2.840.10045.4.3"},
    {0, KV_HASH_SHA1, "1.2.840.10045.4.1"},
    {0, KV_HASH_SHA256, "1.2.840.10045.4.3.2"},
    {0, KV_HASH_SHA384, "1.2.840.10045.4.3.3"},
    {0, KV_HASH_SHA512, "1.2.840.10045.4.3.4"},
};

bool IsCurve(uint32_t alg) { return (alg & KV_ASYM_CURVE_FLAG) != 0; }

// Raw signature length of a key: RSA its byte length, SM2 64, a curve twice
// its modulus length; 0 when unknown.
uint32_t RawSignatureLen(const BlkAsymKeyTag *key)
{
    // RSA and SM2 are settled before the general curve test, here and in CheckRequestKey, so their
    // own rules apply first.
    if (key->algorithm == KV_ASYM_RSA)
        return key->byteLen;
    if (key->algorithm == KV_ASYM_SM2)
        return 64;
    // A modulus length of 48 gives 96, r and s at full width. An unknown curve has modulus length
    // 0 and so also ends up as 0.
    if (IsCurve(key->algorithm))
        return 2 * KvEccGetModLen(key->algorithm);
    return 0;
}

// Accepts a public key only if its stated length fits its algorithm.
KvResult CheckRequestKey(const BlkAsymKeyTag *key)
{
    if (key == nullptr)
        return KV_ERR_PARAM;
    const uint32_t n = key->byteLen;
    // These are 1024, 2048 and 4096 bit moduli; 384 bytes, a 3072 bit key, is refused.
    if (key->algorithm == KV_ASYM_RSA)
        return (n == 128 || n == 256 || n == 512) ? KV_OK : KV_ERR_PARAM;
    if (key->algorithm == KV_ASYM_SM2)
        return n == 32 ? KV_OK : KV_ERR_PARAM;
    if (IsCurve(key->algorithm)) {
        const uint32_t mod = KvEccGetModLen(key->algorithm);
        // Without the test for 0, an unknown curve with byteLen 0 would pass as a match.
        return (mod != 0 && n == mod) ? KV_OK : KV_ERR_PARAM;
    }
    return KV_ERR_PARAM;
}

// The temporary key as carried in the request: RSA its RSAPublicKey, SM2 a
// fixed 136-byte record.
KvResult TempKeyBlob(const BlkAsymKeyTag *key, Bytes *blob)
{
    if (key->algorithm == KV_ASYM_RSA) {
        uint8_t buf[1100];
        uint32_t len = sizeof(buf);
        KvResult rv = KvDerEncodePubKey(key, buf, &len);
        if (rv != KV_OK)
            return rv;
        blob->assign(buf, buf + len);
        return KV_OK;
    }
    if (key->algorithm != KV_ASYM_SM2)
        return KV_ERR_INVALID_DATA;
    // Zero-filling first leaves 40 to 71 and 104 to 135 as zero; only the header and the two
    // coordinates are written over it.
    blob->assign(kSm2BlobLen, 0);
    const uint8_t header[8] = {0x00, 0xB4, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00};
    std::memcpy(blob->data(), header, sizeof(header));
    std::memcpy(blob->data() + 8, key->body.sm2.x, 32);
    std::memcpy(blob->data() + 72, key->body.sm2.y, 32);
    return KV_OK;
}

// Encodes the fourth element of the request info, tagged 0xA0. With a temporary key it holds
// exactly two attributes, the challenge password and then the key; ReadTempKey relies on that
// count and order.
KvResult Attributes(const BlkP10RequestTag *req, Bytes *out)
{
    if (req->u4RequestType > 1)
        return KV_ERR_GENERAL;
    // The element is still written when there is nothing to carry, with length zero. ReadTempKey
    // takes that as no key, not as an error.
    if (!req->u4TempKeySet) {
        *out = {0xA0, 0x00};
        return KV_OK;
    }
    Bytes pwOid, keyOid, blob;
    KvResult rv = der::Oid(kChallengePasswordOid, &pwOid);
    if (rv == KV_OK)
        rv = der::Oid(kTempKeyOid, &keyOid);
    if (rv == KV_OK)
        rv = TempKeyBlob(&req->blkTempKey, &blob);
    if (rv != KV_OK)
        return rv;
    const std::string pw = KV_P10_CHALLENGE_PASSWORD;
    const Bytes pwValue = der::Tlv(0x13, reinterpret_cast<const uint8_t *>(pw.data()), pw.size());
    const Bytes version = der::SmallInt(1);
    const Bytes blobOctets = der::Tlv(0x04, blob);
    const Bytes inner = der::Wrap(0x30, {&version, &blobOctets});
    // The key is nested as OCTET STRING { SEQUENCE { INTEGER 1, OCTET STRING blob } }. ReadTempKey
    // has to parse the outer octets as a tree of their own to reach the blob.
    const Bytes keyValue = der::Tlv(0x04, inner);
    // The attribute values are not wrapped in a SET: the token's issuer
    // reads them in this form.
    const Bytes first = der::Wrap(0x30, {&pwOid, &pwValue});
    const Bytes second = der::Wrap(0x30, {&keyOid, &keyValue});
    *out = der::Wrap(0xA0, {&first, &second});
    return KV_OK;
}

// Encodes SEQUENCE { version 0, subject, public key, attributes } afresh from the current fields
// at each call. Since these are the bytes that get signed, the fields must not change between
// fetching the info for signing and fetching the request.
KvResult BuildReqInfo(const BlkP10RequestTag *req, Bytes *out)
{
    if (!req->u4KeySet || req->szSubject == nullptr)
        return KV_ERR_INCOMPLETE;
    Bytes name, spki, attrs;
    KvResult rv = der::Name(req->szSubject, static_cast<uint32_t>(std::strlen(req->szSubject)), &name);
    if (rv == KV_OK)
        rv = der::Spki(&req->blkPubKey, &spki);
    if (rv == KV_OK)
        rv = Attributes(req, &attrs);
    if (rv != KV_OK)
        return rv;
    const Bytes version = der::SmallInt(0);
    *out = der::Wrap(0x30, {&version, &name, &spki, &attrs});
    return KV_OK;
}

KvResult ReturnBytes(const Bytes &data, uint8_t *out, uint32_t *size)
{
    return KvGetReturnData(data.data(), static_cast<uint32_t>(data.size()), out, size);
}

// Walks the encoded info without building a tree: it steps over the version and the subject, and
// the public key is then next. The header check demands that the SEQUENCE fills the input exactly,
// so trailing bytes are refused.
KvResult KvGetPubKeyFromRequstInfo(const uint8_t *info, uint32_t len, BlkAsymKeyTag *key)
{
    uint32_t head = 0, total = 0;
    if (!der::ElementAt(info, len, &head, &total) || total != len || info[0] != kSequence)
        return KV_ERR_INVALID_DATA;
    const uint8_t *cur = info + head;
    uint32_t remaining = len - head;
    KvResult rv = KvDerSkipTlv(&cur, &remaining, 0x02);
    if (rv == KV_OK)
        rv = KvDerSkipTlv(&cur, &remaining, kSequence);
    if (rv != KV_OK)
        return rv;
    // remaining still counts the attributes behind the key, so the callee gets more than the key
    // element alone.
    return KvDerGetPubKeyViaSequence(cur, remaining, key);
}

// The signed request: SEQUENCE { info, algorithm, BIT STRING signature },
// which must fit the work area.
KvResult AssembleRequest(const uint8_t *info, uint32_t infoLen, const Bytes &alg, const Bytes &signatureValue,
                         uint8_t *out, uint32_t *size)
{
    // Tested before the info is copied, so an oversized length costs no allocation. The finished
    // size is tested again below, because algorithm and signature add to it.
    if (infoLen > kWorkArea - kWorkHeadRoom)
        return KV_ERR_DATA_LENGTH;
    const Bytes infoBytes(info, info + infoLen);
    const Bytes bits = der::BitString(signatureValue.data(), signatureValue.size());
    const Bytes request = der::Wrap(0x30, {&infoBytes, &alg, &bits});
    if (request.size() > kWorkArea)
        return KV_ERR_DATA_LENGTH;
    return ReturnBytes(request, out, size);
}

KvResult SignatureAlgorithm(uint32_t keyAlg, uint32_t hashId, Bytes *out)
{
    // The longest OID in kSignOids, "1.2.840.113549.1.1.11", takes 21 characters and a NUL.
    char oid[32];
    KvResult rv = KvGetSignAlgOid(keyAlg, hashId, oid, sizeof(oid));
    if (rv != KV_OK)
        return rv;
    return der::SignatureAlg(oid, out);
}

// The temporary key of a request's fourth element, if any.
KvResult ReadTempKey(const BlkBerNodeTag *attrs, BlkAsymKeyTag *key)
{
    // Cleared first, so a request with empty attributes returns KV_OK with an all-zero key.
    // Callers tell "no key" from the zero algorithm, not from the result.
    std::memset(key, 0, sizeof(*key));
    if (attrs->u2Tag != 0xA0)
        return KV_ERR_INVALID_DATA;
    const BlkBerNodeTag *first = attrs->pChild;
    if (first == nullptr)
        return KV_OK;
    const BlkBerNodeTag *second = first->pNext;
    // Exactly two attributes are accepted, and the second must have exactly two children, its OID
    // and its value. Neither attribute's OID is compared; position alone decides.
    if (second == nullptr || second->pNext != nullptr || second->pChild == nullptr ||
        second->pChild->pNext == nullptr || second->pChild->pNext->pNext != nullptr)
        return KV_ERR_INVALID_DATA;
    const BlkBerNodeTag *octets = second->pChild->pNext;
    if (octets->u4Length == 0 || octets->pu1Content == nullptr)
        return KV_ERR_INVALID_DATA;
    BlkBerNodeTag *inner = nullptr;
    KvResult rv = KvBerTreeDeflat(octets->pu1Content, octets->u4Length, &inner);
    if (rv != KV_OK)
        return rv;
    // The first inner child is the version, so the blob is its sibling.
    const BlkBerNodeTag *blobNode = inner->pChild != nullptr ? inner->pChild->pNext : nullptr;
    // Failure is the default from here on. Only a branch that has filled the key sets KV_OK, and
    // every path then reaches the release of inner.
    rv = KV_ERR_INVALID_DATA;
    if (blobNode != nullptr && blobNode->pu1Content != nullptr && blobNode->u4Length > 0) {
        const uint8_t *blob = blobNode->pu1Content;
        const uint32_t len = blobNode->u4Length;
        // The first byte tells the two forms apart: an RSAPublicKey begins with the SEQUENCE tag,
        // while the SM2 record written by TempKeyBlob begins with 0x00.
        if (blob[0] == kSequence) {
            BlkBerNodeTag *rsa = nullptr;
            if (KvBerTreeDeflat(blob, len, &rsa) == KV_OK) {
                const BlkBerNodeTag *n = rsa->pChild;
                const BlkBerNodeTag *e = n != nullptr ? n->pNext : nullptr;
                if (n != nullptr && e != nullptr && n->u4Length > 128 && n->u4Length - 1 <= 512 &&
                    e->u4Length > 0 && e->u4Length - 1 <= 512 && n->pu1Content != nullptr &&
                    e->pu1Content != nullptr) {
                    // A DER INTEGER is signed, so a modulus with its top bit set carries a leading
                    // 00. A 2048 bit modulus arrives as 257 bytes and is stored as 256.
                    const uint32_t nSkip = n->pu1Content[0] == 0 ? 1 : 0;
                    const uint32_t eSkip = (e->pu1Content[0] == 0 && e->u4Length > 1) ? 1 : 0;
                    // The earlier test lets 513 bytes through to allow for the leading 00. Without
                    // that byte the modulus would really be 513 long, and it is refused here.
                    if (n->u4Length - nSkip <= 512) {
                        key->algorithm = KV_ASYM_RSA;
                        key->byteLen = n->u4Length - nSkip;
                        std::memcpy(key->body.rsa.modulus, n->pu1Content + nSkip, key->byteLen);
                        key->body.rsa.pubExpLen = e->u4Length - eSkip;
                        std::memcpy(key->body.rsa.pubExp, e->pu1Content + eSkip, key->body.rsa.pubExpLen);
                        rv = KV_OK;
                    }
                }
                KvBerTreeFree(rsa);
            }
        } else if (len >= kSm2BlobMin) {
            key->algorithm = KV_ASYM_SM2;
            key->byteLen = 32;
            // The same offsets as in TempKeyBlob; the two must change together.
            std::memcpy(key->body.sm2.x, blob + 8, 32);
            std::memcpy(key->body.sm2.y, blob + 72, 32);
            rv = KV_OK;
        }
    }
    KvBerTreeFree(inner);
    return rv;
}

// Takes the parsed request apart and verifies it last, because the key that checks the signature
// comes from the request itself. Name and keys are written before that check, so the caller may
// use them only when the result is KV_OK.
KvResult ParseRequestTree(const uint8_t *req, uint32_t len, const BlkBerNodeTag *root, BlkAsymKeyTag *pubKey,
                          BlkAsymKeyTag *tempKey, char *dn, uint32_t *dnSize)
{
    BlkBerNodeTag *parts[3] = {nullptr, nullptr, nullptr};
    uint32_t count = 3;
    KvResult rv = KvBerTreeGetChildren(root, parts, &count);
    if (rv != KV_OK)
        return rv;
    if (count != 3 || parts[0]->u2Tag != kSequence || parts[1]->u2Tag != kSequence)
        return KV_ERR_INVALID_DATA;
    // The signed bytes exactly as they stand in the input.
    uint32_t outerHead = 0, outerTotal = 0, infoHead = 0, infoTotal = 0;
    // The first call measures the outer header, the second the info element behind it. infoTotal
    // includes the info's own header, which is part of the signed bytes. Re-encoding the tree
    // instead could give different bytes and fail a good signature.
    if (!der::ElementAt(req, len, &outerHead, &outerTotal) ||
        !der::ElementAt(req + outerHead, outerTotal - outerHead, &infoHead, &infoTotal))
        return KV_ERR_INVALID_DATA;
    uint32_t alg = 0, hash = 0;
    if ((rv = KvDerGetAlgIdFromAlgSequence(parts[1], &alg, &hash)) != KV_OK)
        return rv;
    uint8_t signature[512];
    uint32_t sigLen = sizeof(signature);
    if ((rv = KvDerTreeGetSignature(parts[2], alg, signature, &sigLen)) != KV_OK)
        return rv;
    // One slot more than a request info may have, so that a fifth child shows up in the count and
    // is refused.
    BlkBerNodeTag *info[5] = {};
    uint32_t infoCount = 5;
    if ((rv = KvBerTreeGetChildren(parts[0], info, &infoCount)) != KV_OK)
        return rv;
    if (infoCount > 4)
        return KV_ERR_BUFFER_TOO_SMALL;
    if (infoCount < 3)
        return KV_ERR_INVALID_DATA;
    // The order is the one BuildReqInfo writes: version at 0, subject at 1, public key at 2,
    // attributes at 3.
    if ((rv = KvDerTreeGetDnFromSubject(info[1], dn, dnSize)) != KV_OK)
        return rv;
    if ((rv = KvDerTreeGetPublicKey(info[2], pubKey)) != KV_OK)
        return rv;
    // Read only if the caller asked for it and a fourth element exists. Otherwise the key stays as
    // KvP10ParseRequest cleared it.
    if (tempKey != nullptr && infoCount == 4 && (rv = ReadTempKey(info[3], tempKey)) != KV_OK)
        return rv;
    if (alg == 0 || alg == KV_ASYM_ECDSA_NOCURVE) {
        // The OID named only the digest: size r and s by the request's curve.
        const uint32_t comp = pubKey->algorithm == KV_ASYM_RSA ? 0 : KvEccGetModLen(pubKey->algorithm);
        // An RSA key cannot go with an ECDSA algorithm, so it is given 0 above and refused here
        // together with unknown curves.
        if (comp == 0)
            return KV_ERR_PARAM;
        uint8_t padded[512];
        uint32_t paddedLen = sizeof(padded);
        // Encoded integers drop leading zeros, so r and s can be shorter than the modulus. They
        // are brought to the fixed width that the curve calls for before verification.
        if ((rv = innerPaddingEccSignature(comp, signature, sigLen, padded, &paddedLen)) != KV_OK)
            return rv;
        std::memcpy(signature, padded, paddedLen);
        sigLen = paddedLen;
    }
    return KvAsymVerifySignatureMsg(pubKey, 1, hash, req + outerHead, infoTotal, signature, sigLen);
}

} // namespace

extern "C" {

KvResult KvGetSignAlgOid(uint32_t u4KeyAlg, uint32_t u4HashId, char *szOut, uint32_t u4Size)
{
    if (szOut == nullptr)
        return KV_ERR_PARAM;
    // All curves share the rows with keyAlg 0. An algorithm that really is 0 must not land there,
    // which is what the next test prevents.
    const uint32_t rowAlg = IsCurve(u4KeyAlg) ? 0 : u4KeyAlg;
    if (rowAlg == 0 && !IsCurve(u4KeyAlg))
        return KV_ERR_PARAM;
    for (const SignOidRow &row : kSignOids) {
        // KvStrCopy reports success as 1; any other result is passed on as a buffer that is too
        // small.
        if (row.keyAlg == rowAlg && row.hash == u4HashId)
            return KvStrCopy(szOut, u4Size, row.oid) == 1 ? KV_OK : KV_ERR_BUFFER_TOO_SMALL;
    }
    return KV_ERR_PARAM;
}

// Stores a private copy of the DN text, which KvP10Release frees. The text is not checked here; a
// malformed DN first shows up when BuildReqInfo encodes it.
KvResult KvP10SetSubjectName(BlkP10RequestTag *pReq, const char *szDn)
{
    if (pReq == nullptr || szDn == nullptr)
        return KV_ERR_PARAM;
    void *copy = nullptr;
    if (KvMemAlloc(&copy, szDn, static_cast<uint32_t>(std::strlen(szDn) + 1)) != KV_OK)
        return KV_ERR_NO_MEMORY;
    // The old name goes only after the new copy exists. A failed allocation thus keeps the old
    // name, and szDn may even point to the stored text.
    void *old = pReq->szSubject;
    KvMemFree(&old);
    pReq->szSubject = static_cast<char *>(copy);
    return KV_OK;
}

KvResult KvP10SetPublicKey(BlkP10RequestTag *pReq, const BlkAsymKeyTag *pKey)
{
    if (pReq == nullptr)
        return KV_ERR_PARAM;
    KvResult rv = CheckRequestKey(pKey);
    if (rv != KV_OK)
        return rv;
    // Copied by value, so the caller's key need not outlive the call. A refused key leaves the
    // earlier one in place.
    pReq->blkPubKey = *pKey;
    pReq->u4KeySet = 1;
    return KV_OK;
}

KvResult KvP10GetReqInfo(BlkP10RequestTag *pReq, uint8_t *pu1Out, uint32_t *pu4Size)
{
    if (pReq == nullptr || pu4Size == nullptr)
        return KV_ERR_PARAM;
    Bytes info;
    KvResult rv = BuildReqInfo(pReq, &info);
    return rv == KV_OK ? der::CopyOut(info, pu1Out, pu4Size) : rv;
}

// Takes a signature without a length: the number of bytes read follows from the key, for example
// 256 for a 2048 bit RSA key or 64 for SM2. The caller's buffer must hold that many.
KvResult KvP10SetSignature(BlkP10RequestTag *pReq, const uint8_t *pu1Signature, uint32_t u4HashId)
{
    if (pReq == nullptr || pu1Signature == nullptr)
        return KV_ERR_PARAM;
    if (!pReq->u4KeySet)
        return KV_ERR_INCOMPLETE;
    const uint32_t len = RawSignatureLen(&pReq->blkPubKey);
    if (len == 0 || len > sizeof(pReq->pu1Signature))
        return KV_ERR_PARAM;
    Bytes alg;
    KvResult rv = SignatureAlgorithm(pReq->blkPubKey.algorithm, u4HashId, &alg);
    if (rv != KV_OK)
        return rv;
    if (alg.size() > sizeof(pReq->pu1SignAlg))
        return KV_ERR_BUFFER_TOO_SMALL;
    // All checks are done by now, so a failed call leaves an earlier signature and its algorithm
    // untouched.
    std::memcpy(pReq->pu1Signature, pu1Signature, len);
    pReq->u4SignatureLen = len;
    std::memcpy(pReq->pu1SignAlg, alg.data(), alg.size());
    pReq->u4SignAlgLen = static_cast<uint32_t>(alg.size());
    pReq->u4HashId = u4HashId;
    pReq->u4SignatureSet = 1;
    return KV_OK;
}

KvResult KvP10GetRequest(BlkP10RequestTag *pReq, uint8_t *pu1Out, uint32_t *pu4Size)
{
    if (pReq == nullptr || pu4Size == nullptr)
        return KV_ERR_PARAM;
    if (!pReq->u4SignatureSet)
        return KV_ERR_INCOMPLETE;
    // The info is encoded again rather than kept from KvP10GetReqInfo, so name and keys must still
    // be those that were signed.
    Bytes info;
    KvResult rv = BuildReqInfo(pReq, &info);
    if (rv != KV_OK)
        return rv;
    const Bytes alg(pReq->pu1SignAlg, pReq->pu1SignAlg + pReq->u4SignAlgLen);
    const Bytes sig(pReq->pu1Signature, pReq->pu1Signature + pReq->u4SignatureLen);
    return AssembleRequest(info.data(), static_cast<uint32_t>(info.size()), alg, sig, pu1Out, pu4Size);
}

// Ends the life of the request and frees the structure itself, so pReq must be a heap block from
// the same allocator, and the caller's pointer is dead afterwards. Null is accepted.
KvResult KvP10Release(BlkP10RequestTag *pReq)
{
    if (pReq == nullptr)
        return KV_OK;
    // Saved and freed before the clearing, which would otherwise wipe the only pointer to the
    // name.
    void *subject = pReq->szSubject;
    KvMemFree(&subject);
    KvMemSafeClear(pReq, sizeof(*pReq));
    void *block = pReq;
    KvMemFree(&block);
    return KV_OK;
}

// Makes the request info in one call through a temporary request structure. pTempKey may be null,
// which gives an empty attributes element.
KvResult KvP10GenRequestInfoWithType(uint32_t u4Type, const BlkAsymKeyTag *pPubKey,
                                     const BlkAsymKeyTag *pTempKey, const char *szDn, uint8_t *pu1Out,
                                     uint32_t *pu4Size)
{
    if (szDn == nullptr || pPubKey == nullptr || pu4Size == nullptr || u4Type >= 2)
        return KV_ERR_PARAM;
    void *block = nullptr;
    if (KvMemAlloc(&block, nullptr, sizeof(BlkP10RequestTag)) != KV_OK)
        return KV_ERR_NO_MEMORY;
    // The block has to start out zeroed: szSubject and u4TempKeySet are read later even if nothing
    // here has set them.
    BlkP10RequestTag *req = static_cast<BlkP10RequestTag *>(block);
    req->u4RequestType = u4Type;
    KvResult rv = KvP10SetSubjectName(req, szDn);
    if (rv == KV_OK)
        rv = KvP10SetPublicKey(req, pPubKey);
    if (rv == KV_OK && pTempKey != nullptr) {
        req->blkTempKey = *pTempKey;
        req->u4TempKeySet = 1;
    }
    Bytes info;
    if (rv == KV_OK)
        rv = BuildReqInfo(req, &info);
    if (rv == KV_OK)
        rv = ReturnBytes(info, pu1Out, pu4Size);
    // Every path after the allocation comes through here, so name copy and keys are wiped and
    // freed on failure too.
    KvP10Release(req);
    return rv;
}

KvResult KvP10GenRequestInfo(const BlkAsymKeyTag *pPubKey, const BlkAsymKeyTag *pTempKey, const char *szDn,
                             uint8_t *pu1Out, uint32_t *pu4Size)
{
    return KvP10GenRequestInfoWithType(0, pPubKey, pTempKey, szDn, pu1Out, pu4Size);
}

// Joins request info made earlier with its raw signature. The key is read back from the info, and
// it decides both the algorithm OID and how many signature bytes are taken, so pu1Signature needs
// no length but must be as long as KvP10GetSignatureLen reports.
KvResult KvP10GenRequest(const uint8_t *pu1ReqInfo, uint32_t u4ReqInfoLen, const uint8_t *pu1Signature,
                         uint32_t u4HashId, uint8_t *pu1Out, uint32_t *pu4Size)
{
    if (pu1ReqInfo == nullptr || u4ReqInfoLen == 0 || pu1Signature == nullptr || pu4Size == nullptr)
        return KV_ERR_PARAM;
    BlkAsymKeyTag *key = nullptr;
    if (KvMemAlloc(reinterpret_cast<void **>(&key), nullptr, sizeof(*key)) != KV_OK)
        return KV_ERR_NO_MEMORY;
    KvResult rv = KvGetPubKeyFromRequstInfo(pu1ReqInfo, u4ReqInfoLen, key);
    Bytes alg;
    if (rv == KV_OK)
        rv = SignatureAlgorithm(key->algorithm, u4HashId, &alg);
    Bytes value;
    if (rv == KV_OK) {
        const uint32_t rawLen = RawSignatureLen(key);
        if (rawLen == 0) {
            rv = KV_ERR_PARAM;
        } else if (key->algorithm == KV_ASYM_RSA) {
            // An RSA signature goes into the BIT STRING as it is. The other keys deliver r and s
            // side by side, which are DER-encoded first.
            value.assign(pu1Signature, pu1Signature + rawLen);
        } else {
            uint8_t encoded[2 * KV_DER_ECC_MAX_COMPONENT + 16];
            uint32_t encodedLen = sizeof(encoded);
            rv = KvDerEncodeEccSignature(pu1Signature, rawLen, encoded, &encodedLen);
            value.assign(encoded, encoded + encodedLen);
        }
    }
    if (rv == KV_OK)
        rv = AssembleRequest(pu1ReqInfo, u4ReqInfoLen, alg, value, pu1Out, pu4Size);
    KvMemFree(reinterpret_cast<void **>(&key));
    return rv;
}

// Tells the caller how many raw signature bytes KvP10GenRequest will read for this info. The
// result is set to 0 first, so it stays 0 when the info cannot be read.
KvResult KvP10GetSignatureLen(const uint8_t *pu1ReqInfo, uint32_t u4ReqInfoLen, uint32_t *pu4SigLen)
{
    if (pu1ReqInfo == nullptr || u4ReqInfoLen == 0 || pu4SigLen == nullptr)
        return KV_ERR_PARAM;
    *pu4SigLen = 0;
    BlkAsymKeyTag *key = nullptr;
    if (KvMemAlloc(reinterpret_cast<void **>(&key), nullptr, sizeof(*key)) != KV_OK)
        return KV_ERR_NO_MEMORY;
    KvResult rv = KvGetPubKeyFromRequstInfo(pu1ReqInfo, u4ReqInfoLen, key);
    if (rv == KV_OK) {
        *pu4SigLen = RawSignatureLen(key);
        if (*pu4SigLen == 0)
            rv = KV_ERR_PARAM;
    }
    KvMemFree(reinterpret_cast<void **>(&key));
    return rv;
}

KvResult KvP10ParseRequest(const uint8_t *pu1Req, uint32_t u4Len, BlkAsymKeyTag *pPubKey,
                           BlkAsymKeyTag *pTempKey, char *szDn, uint32_t *pu4DnSize)
{
    if (pu1Req == nullptr || u4Len == 0 || pPubKey == nullptr || pu4DnSize == nullptr)
        return KV_ERR_PARAM;
    // Cleared before parsing, so an early failure leaves zeros rather than old key data.
    std::memset(pPubKey, 0, sizeof(*pPubKey));
    if (pTempKey != nullptr)
        std::memset(pTempKey, 0, sizeof(*pTempKey));
    // The tree is handed to the lambda along with the original input, because the signature is
    // checked over the input bytes and not over the nodes.
    return kv::pki::WithTree(pu1Req, u4Len, [&](const BlkBerNodeTag *root) {
        return ParseRequestTree(pu1Req, u4Len, root, pPubKey, pTempKey, szDn, pu4DnSize);
    });
}

// Checks the outer shape, SEQUENCE { SEQUENCE, SEQUENCE, BIT STRING }, and hands out pointers into
// the caller's tree, valid only as long as that tree. No signature is verified. Each output is set
// as soon as its part passes, so a failure can leave the earlier ones filled.
KvResult KvP10Valid(const BlkBerNodeTag *pReq, const BlkBerNodeTag **ppReqInfo, const BlkBerNodeTag **ppAlg,
                    const BlkBerNodeTag **ppSignature)
{
    if (pReq == nullptr || ppReqInfo == nullptr || ppAlg == nullptr || ppSignature == nullptr)
        return KV_ERR_PARAM;
    const BlkBerNodeTag *info = pReq->pChild;
    if (pReq->u2Tag != kSequence || info == nullptr || info->u2Tag != kSequence)
        return KV_ERR_INVALID_DATA;
    *ppReqInfo = info;
    if (info->pNext == nullptr || info->pNext->u2Tag != kSequence)
        return KV_ERR_INVALID_DATA;
    *ppAlg = info->pNext;
    if (info->pNext->pNext == nullptr || info->pNext->pNext->u2Tag != 0x03)
        return KV_ERR_INVALID_DATA;
    *ppSignature = info->pNext->pNext;
    return KV_OK;
}

// Tests only that the node is a SEQUENCE with at least two children; the result is a status and no
// key is handed out.
KvResult KvP10GetSignPubKey(const BlkBerNodeTag *pReq)
{
    if (pReq == nullptr || pReq->u2Tag != kSequence || pReq->pChild == nullptr ||
        pReq->pChild->pNext == nullptr)
        return KV_ERR_INVALID_DATA;
    return KV_OK;
}

// Gives the place of the signed bytes inside the encoded request. With a 4-byte outer header and
// an info of 4 header and 300 content bytes, the position is 4 and the length 304.
KvResult KvP10GetSignMsg(const BlkBerNodeTag *pReq, uint32_t *pu4Pos, uint32_t *pu4Len)
{
    if (pReq == nullptr || pu4Pos == nullptr || pu4Len == nullptr)
        return KV_ERR_PARAM;
    if (pReq->u2Tag != kSequence || pReq->pChild == nullptr)
        return KV_ERR_INVALID_DATA;
    *pu4Pos = KvBerTreeGetHeadLen(pReq);
    *pu4Len = KvBerTreeGetHeadLen(pReq->pChild) + pReq->pChild->u4Length;
    return KV_OK;
}

} // extern "C"
