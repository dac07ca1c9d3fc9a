// AlgorithmIdentifier builders and readers, and the mappings between OIDs and
// the algorithm identifiers of the cryptographic layer.
#include <cstring>

#include "kvbase.h"
#include "pki/ber_read.h"

namespace {

// Turns OIDs into the library's key, curve, hash and cipher ids and back, and writes or reads the
// AlgorithmIdentifier SEQUENCE that carries them. Constant tables hold the pairs, and lookups
// compare dotted text, so an OID node is first turned into text and then matched row by row. The
// builders either assemble a BER tree or write DER bytes into the caller's buffer. The readers
// take the first OID of the SEQUENCE and, when it says only elliptic curve, go on to the second
// one for the curve.
constexpr uint16_t kSequence = 0x30;
constexpr uint16_t kOid = 0x06;
constexpr const char *kEcPublicKey = "1.2.840.10045.2.1";
constexpr const char *kSm2Curve = "1.2.156.10197.1.301";

struct AlgRow {
    const char *oid;
    // Holds a key or curve id, but a symmetric cipher id in the SM4 and 3DES rows and 0 in the SHA
    // and SM3 digest rows, so a caller has to know which kind of OID it looked up.
    uint32_t alg;
    uint32_t hash;
};

// Key, signature, digest, curve and envelope cipher OIDs.
const AlgRow kAlgRows[] = {
    {"1.2.840.113549.1.1.1", KV_ASYM_RSA, 0},
    {"1.2.840.113549.1.1.4", KV_ASYM_RSA, KV_HASH_MD5},
    {"1.2.840.113549.1.1.5", KV_ASYM_RSA, KV_HASH_SHA1},
    {"1.3.14.3.2.29", KV_ASYM_RSA, KV_HASH_SHA1},
    {"1.2.840.113549.1.1.11", KV_ASYM_RSA, KV_HASH_SHA256},
    {"1.2.840.113549.1.1.12", KV_ASYM_RSA, KV_HASH_SHA384},
    {"1.2.840.113549.1.1.13", KV_ASYM_RSA, KV_HASH_SHA512},
    {"1.2.156.10197.1.504", KV_ASYM_RSA, KV_HASH_SM3},
    {"1.2.840.113549.2.5", KV_ASYM_RSA, KV_HASH_MD5},
    {"1.2.156.10197.1.301", KV_ASYM_SM2, 0},
    {"1.2.156.10197.1.301.1", KV_ASYM_SM2, 0},
    {"1.2.156.10197.1.501", KV_ASYM_SM2, KV_HASH_SM3},
    {"1.2.156.10197.1.301.3", KV_SYMM_SM4, 0},
    {"1.3.6.1.4.1.4929.1.7", KV_SYMM_3DES_3KEY, 0},
    {"1.3.14.3.2.26", 0, KV_HASH_SHA1},
    {"1.2.156.10197.1.401", 0, KV_HASH_SM3},
    {"2.16.840.1.101.3.4.2.1", 0, KV_HASH_SHA256},
    {"2.16.840.1.101.3.4.2.2", 0, KV_HASH_SHA384},
    {"2.16.840.1.101.3.4.2.3", 0, KV_HASH_SHA512},
    {"1.2.840.10045.2.1", KV_ASYM_ECDSA_NOCURVE, 0},
    {"1.2.840.10045.3.1.1", KV_ASYM_SECP192R1, 0},
    {"1.3.132.0.33", KV_ASYM_SECP224R1, 0},
    {"1.2.840.10045.3.1.7", KV_ASYM_SECP256R1, 0},
    {"1.3.132.0.34", KV_ASYM_SECP384R1, 0},
    {"1.3.132.0.35", KV_ASYM_SECP521R1, 0},
    {"1.3.132.0.31", KV_ASYM_SECP192K1, 0},
    {"1.3.132.0.32", KV_ASYM_SECP224K1, 0},
    {"1.3.132.0.10", KV_ASYM_SECP256K1, 0},
    {"1.2.840.10045.4.1", KV_ASYM_ECDSA_NOCURVE, KV_HASH_SHA1},
    {"1.2.840.10045.4.3", KV_ASYM_ECDSA_NOCURVE, 0}, // written by older versions of this library
    {"1.2.840.10045.4.3.2", KV_ASYM_ECDSA_NOCURVE, KV_HASH_SHA256},
    {"1.2.840.10045.4.3.3", KV_ASYM_ECDSA_NOCURVE, KV_HASH_SHA384},
    {"1.2.840.10045.4.3.4", KV_ASYM_ECDSA_NOCURVE, KV_HASH_SHA512},
};

struct PbeRow {
    const char *oid;
    uint32_t hash;
    uint32_t symm;
    uint32_t mode; // 1 CBC, 0 ECB
};

// Rows with a hash are password-based schemes that fix digest and cipher together; rows with hash
// 0 are bare cipher OIDs that name no digest. Each AES key size has two rows, for example
// 2.16.840.1.101.3.4.1.2 for CBC and 2.16.840.1.101.3.4.1.1 for ECB.
const PbeRow kPbeRows[] = {
    {"1.2.840.113549.1.12.1.1", KV_HASH_SHA1, KV_SYMM_RC4, 1},
    {"1.2.840.113549.1.12.1.2", KV_HASH_SHA1, KV_SYMM_RC4_40, 1},
    {"1.2.840.113549.1.12.1.3", KV_HASH_SHA1, KV_SYMM_3DES_3KEY, 1},
    {"1.2.840.113549.1.12.1.4", KV_HASH_SHA1, KV_SYMM_3DES_2KEY, 1},
    {"1.2.840.113549.1.12.1.5", KV_HASH_SHA1, KV_SYMM_RC2_128, 1},
    {"1.2.840.113549.1.5.11", KV_HASH_SHA1, KV_SYMM_RC2_128, 1},
    {"1.2.840.113549.1.12.1.6", KV_HASH_SHA1, KV_SYMM_RC2_40, 1},
    {"1.2.840.113549.1.5.3", KV_HASH_MD5, KV_SYMM_DES, 1},
    {"1.2.840.113549.1.5.6", KV_HASH_MD5, KV_SYMM_RC2_128, 1},
    {"1.2.840.113549.1.5.10", KV_HASH_SHA1, KV_SYMM_DES, 1},
    {"2.16.840.1.101.3.4.1.2", 0, KV_SYMM_AES128, 1},
    {"2.16.840.1.101.3.4.1.1", 0, KV_SYMM_AES128, 0},
    {"2.16.840.1.101.3.4.1.22", 0, KV_SYMM_AES192, 1},
    {"2.16.840.1.101.3.4.1.21", 0, KV_SYMM_AES192, 0},
    {"2.16.840.1.101.3.4.1.42", 0, KV_SYMM_AES256, 1},
    {"2.16.840.1.101.3.4.1.41", 0, KV_SYMM_AES256, 0},
    {"1.3.14.3.2.7", 0, KV_SYMM_DES, 1},
    {"1.3.14.3.2.6", 0, KV_SYMM_DES, 0},
    {"1.2.840.113549.3.7", 0, KV_SYMM_3DES_3KEY, 1},
};

struct CurveRow {
    uint32_t id;
    const char *oid;
};

// SM2 has no row here, so code that accepts SM2 must test for it before it searches this table.
const CurveRow kCurveRows[] = {
    {KV_ASYM_SECP192R1, "1.2.840.10045.3.1.1"}, {KV_ASYM_SECP224R1, "1.3.132.0.33"},
    {KV_ASYM_SECP256R1, "1.2.840.10045.3.1.7"}, {KV_ASYM_SECP384R1, "1.3.132.0.34"},
    {KV_ASYM_SECP521R1, "1.3.132.0.35"},        {KV_ASYM_SECP192K1, "1.3.132.0.31"},
    {KV_ASYM_SECP224K1, "1.3.132.0.32"},        {KV_ASYM_SECP256K1, "1.3.132.0.10"},
};

// Signature OIDs by key family and hash; NULL marks a refused pair.
struct SignRow {
    uint32_t hash;
    const char *rsa;
    const char *sm2;
    const char *curve;
};

// Hash id 0 selects the OIDs that name no hash. The RSA column has no NULL, which lets the RSA
// branch of KvDerTreeNewSignOid use a row without checking it.
const SignRow kSignRows[] = {
    {0, "1.2.840.113549.1.1.1", "1.2.156.10197.1.301.1", "1.2.840.10045.4.3"},
    {KV_HASH_MD5, "1.2.840.113549.1.1.4", nullptr, nullptr},
    {KV_HASH_SHA1, "1.2.840.113549.1.1.5", nullptr, "1.2.840.10045.4.1"},
    {KV_HASH_SHA256, "1.2.840.113549.1.1.11", nullptr, "1.2.840.10045.4.3.2"},
    {KV_HASH_SHA384, "1.2.840.113549.1.1.12", nullptr, "1.2.840.10045.4.3.3"},
    {KV_HASH_SHA512, "1.2.840.113549.1.1.13", nullptr, "1.2.840.10045.4.3.4"},
    {KV_HASH_SM3, "1.2.156.10197.1.504", "1.2.156.10197.1.501", nullptr},
};

// Folds each failure into KV_ERR_INVALID_DATA, so a missing node, a wrong tag and an OID that
// cannot be converted look the same to callers.
KvResult OidText(const BlkBerNodeTag *node, char *text, uint32_t size)
{
    if (node == nullptr || node->u2Tag != kOid)
        return KV_ERR_INVALID_DATA;
    KvResult rv = KvDerOid2Str(node, text, size);
    return rv == KV_OK ? KV_OK : KV_ERR_INVALID_DATA;
}

// The row of a table whose OID matches the OID node; nullptr when the node
// is no OID or no row carries it.
template <typename Row, size_t N> const Row *RowOfOid(const Row (&rows)[N], const BlkBerNodeTag *node)
{
    char text[128];
    if (OidText(node, text, sizeof(text)) != KV_OK)
        return nullptr;
    // The whole text must match, so 1.2.156.10197.1.301 does not stop at the row for
    // 1.2.156.10197.1.301.1.
    for (const Row &row : rows)
        if (std::strcmp(row.oid, text) == 0)
            return &row;
    return nullptr;
}

// The algorithm and hash ids of the OID that opens an AlgorithmIdentifier.
KvResult ReadAlgOid(const BlkBerNodeTag *seq, uint32_t *alg, uint32_t *hash)
{
    // Success also proves that the SEQUENCE has a first child, which CurveParam relies on.
    if (seq == nullptr || seq->u2Tag != kSequence || seq->pChild == nullptr)
        return KV_ERR_INVALID_DATA;
    return KvDerOid2KvAlgId(seq->pChild, alg, hash);
}

// The named-curve OID that follows the key algorithm's OID, or nullptr.
const BlkBerNodeTag *CurveParam(const BlkBerNodeTag *seq)
{
    // Reads pChild unchecked, so ReadAlgOid must have succeeded on the same node first. Parameters
    // of another type, such as NULL, count as no curve.
    const BlkBerNodeTag *param = seq->pChild->pNext;
    return param != nullptr && param->u2Tag == kOid ? param : nullptr;
}

} // namespace

extern "C" {

// Builds SEQUENCE { OID, parameters }, with an ASN.1 NULL as parameters when pParams is NULL. On
// success pParams becomes part of the new tree; on failure it still belongs to the caller, and
// *ppNode is left alone.
KvResult KvDerTreeNewSequenceOid(const char *szOid, BlkBerNodeTag *pParams, BlkBerNodeTag **ppNode)
{
    if (szOid == nullptr || ppNode == nullptr)
        return KV_ERR_PARAM;
    BlkBerNodeTag *oid = nullptr;
    KvResult rv = KvDerTreeNewOid(szOid, &oid);
    if (rv != KV_OK)
        return rv;
    BlkBerNodeTag *params = pParams;
    if (params == nullptr && (rv = KvDerTreeNewNull(&params)) != KV_OK) {
        KvBerTreeFree(oid);
        return rv;
    }
    BlkBerNodeTag *seq = nullptr;
    rv = KvBerTreeMerge(kSequence, oid, params, &seq);
    if (rv != KV_OK) {
        KvBerTreeFree(oid);
        // Only the NULL node made here is freed; freeing the caller's node as well would make
        // KvDerTreeNewSignOid free it twice.
        if (pParams == nullptr)
            KvBerTreeFree(params);
        return rv;
    }
    *ppNode = seq;
    return KV_OK;
}

// For RSA the hash picks the signature OID and the parameters are NULL. For SM2 and the named
// curves the hash is not looked at: the result is the EC public key OID with the curve's OID as
// parameter.
KvResult KvDerTreeNewSignOid(uint32_t u4KeyAlg, uint32_t u4HashId, BlkBerNodeTag **ppNode)
{
    if (ppNode == nullptr)
        return KV_ERR_PARAM;
    if (u4KeyAlg == KV_ASYM_RSA) {
        for (const SignRow &row : kSignRows) {
            if (row.hash == u4HashId)
                return KvDerTreeNewSequenceOid(row.rsa, nullptr, ppNode);
        }
        return KV_ERR_PARAM;
    }
    // The longest curve OIDs, such as 1.2.840.10045.3.1.7, have 19 characters, so 20 bytes just
    // hold them with the NUL.
    char curve[20];
    const char *param = nullptr;
    if (u4KeyAlg == KV_ASYM_SM2)
        param = kSm2Curve;
    else if (KvEccAlgId2StrOid(u4KeyAlg, curve) == KV_OK)
        param = curve;
    else
        return KV_ERR_PARAM;
    BlkBerNodeTag *paramNode = nullptr;
    KvResult rv = KvDerTreeNewOid(param, &paramNode);
    if (rv != KV_OK)
        return rv;
    rv = KvDerTreeNewSequenceOid(kEcPublicKey, paramNode, ppNode);
    if (rv != KV_OK)
        KvBerTreeFree(paramNode);
    return rv;
}

// With an RSA, SM2 or curve id the result is a signature OID from kSignRows; with another
// algorithm id it is the OID of the hash alone. RSA with SM3 gives 1.2.156.10197.1.504, while SM2
// with SHA-256 meets a NULL entry and is refused with KV_ERR_PARAM.
KvResult KvAlgId2StrOid(uint32_t u4Alg, uint32_t u4Hash, char *szOut, uint32_t u4Size)
{
    if (szOut == nullptr || u4Size == 0)
        return KV_ERR_PARAM;
    const bool rsa = u4Alg == KV_ASYM_RSA;
    const bool sm2 = u4Alg == KV_ASYM_SM2;
    const bool curve = (u4Alg & KV_ASYM_CURVE_FLAG) != 0;
    if (rsa || sm2 || curve) {
        for (const SignRow &row : kSignRows) {
            if (row.hash != u4Hash)
                continue;
            const char *oid = rsa ? row.rsa : (sm2 ? row.sm2 : row.curve);
            if (oid == nullptr)
                break;
            KvStrCopy(szOut, u4Size, oid);
            return KV_OK;
        }
        return KV_ERR_PARAM;
    }
    uint8_t prefix[32];
    // The OID is taken out of the hash's DigestInfo prefix. Two SEQUENCE headers of two bytes each
    // put the OID tag at index 4 and its length at index 5. For SHA-1 that length is 5, so the
    // prefix must have at least 6 + 5 = 11 bytes.
    const uint32_t len = KvHashGetOid(u4Hash, prefix);
    // DigestInfo prefix: SEQUENCE { SEQUENCE { OID, ... } ...
    if (len < 6 || len > sizeof(prefix) || prefix[4] != kOid || 6u + prefix[5] > len)
        return KV_ERR_NOT_FOUND;
    char text[64];
    if (KvDerOidHex2Str(prefix + 4, text, sizeof(text)) != KV_OK)
        return KV_ERR_NOT_FOUND;
    KvStrCopy(szOut, u4Size, text);
    return KV_OK;
}

// Writes the AlgorithmIdentifier as DER bytes. A NULL output asks for the size; a buffer that is
// too small gets the needed size back together with the error, and nothing is written to it.
KvResult KvDerEncodeAlg(const char *szOid, const uint8_t *pu1Params, uint32_t u4ParamsLen, uint8_t *pu1Out,
                        uint32_t *pu4Size)
{
    if (szOid == nullptr || pu4Size == nullptr)
        return KV_ERR_PARAM;
    static const uint8_t kNull[] = {0x05, 0x00};
    uint8_t oid[KV_DER_OID_MAX];
    uint32_t oidLen = 0;
    KvResult rv = KvDerOidStr2Hex(szOid, oid, &oidLen);
    if (rv != KV_OK)
        return rv;
    const uint8_t *params = pu1Params != nullptr ? pu1Params : kNull;
    // A NULL pointer stands for the two bytes 05 00, while a non-NULL pointer with length 0 leaves
    // the parameters out altogether.
    const uint32_t paramsLen = pu1Params != nullptr ? u4ParamsLen : sizeof(kNull);
    const uint64_t content = static_cast<uint64_t>(oidLen) + paramsLen;
    // The limit leaves room for the tag and up to five length octets, so the 32-bit total below
    // cannot wrap.
    if (content > 0xFFFFFFF0ull)
        return KV_ERR_INVALID_DATA;
    const uint32_t lenLen = KvBerEncodeLen(static_cast<uint32_t>(content), nullptr);
    // The encoded OID brings its own tag and length. For rsaEncryption that is 11 bytes, plus 2
    // for NULL makes a content of 13, and with tag and one length octet 15 bytes in all.
    const uint32_t needed = static_cast<uint32_t>(1 + lenLen + content);
    if (pu1Out == nullptr) {
        *pu4Size = needed;
        return KV_OK;
    }
    if (*pu4Size < needed) {
        *pu4Size = needed;
        return KV_ERR_BUFFER_TOO_SMALL;
    }
    // Parameters first: they may lie in the output buffer.
    std::memmove(pu1Out + 1 + lenLen + oidLen, params, paramsLen);
    pu1Out[0] = static_cast<uint8_t>(kSequence);
    KvBerEncodeLen(static_cast<uint32_t>(content), pu1Out + 1);
    std::memcpy(pu1Out + 1 + lenLen, oid, oidLen);
    *pu4Size = needed;
    return KV_OK;
}

// Fixed form with NULL parameters; returns the bytes written, or 0 on failure. No capacity is
// passed, so the caller must provide room for the encoded OID plus 4 bytes.
uint32_t KvDerOidSequence(const char *szOid, uint8_t *pu1Out)
{
    if (szOid == nullptr || pu1Out == nullptr)
        return 0;
    uint8_t oid[KV_DER_OID_MAX];
    uint32_t oidLen = 0;
    if (KvDerOidStr2Hex(szOid, oid, &oidLen) != KV_OK)
        return 0;
    pu1Out[0] = static_cast<uint8_t>(kSequence);
    // A single length octet in short form, which can express a content of up to 127 bytes.
    pu1Out[1] = static_cast<uint8_t>(oidLen + 2);
    std::memcpy(pu1Out + 2, oid, oidLen);
    pu1Out[2 + oidLen] = 0x05;
    pu1Out[3 + oidLen] = 0x00;
    return oidLen + 4;
}

// Looks up one OID node, whether it names an algorithm or a curve; the readers below call it for
// both. The outputs stay untouched when no row matches.
KvResult KvDerOid2KvAlgId(const BlkBerNodeTag *pNode, uint32_t *pu4Alg, uint32_t *pu4Hash)
{
    if (pu4Alg == nullptr || pu4Hash == nullptr)
        return KV_ERR_PARAM;
    const AlgRow *row = RowOfOid(kAlgRows, pNode);
    if (row == nullptr)
        return KV_ERR_INVALID_DATA;
    *pu4Alg = row->alg;
    *pu4Hash = row->hash;
    return KV_OK;
}

// On an unknown OID *pu4Mode has already been set to 1, while the hash and cipher outputs keep
// their old values.
KvResult KvDerOid2PBEKvAlgId(const BlkBerNodeTag *pNode, uint32_t *pu4Hash, uint32_t *pu4Symm,
                             uint32_t *pu4Mode)
{
    if (pu4Hash == nullptr || pu4Symm == nullptr || pu4Mode == nullptr)
        return KV_ERR_PARAM;
    *pu4Mode = 1;
    const PbeRow *row = RowOfOid(kPbeRows, pNode);
    if (row == nullptr)
        return KV_ERR_INVALID_DATA;
    *pu4Hash = row->hash;
    *pu4Symm = row->symm;
    *pu4Mode = row->mode;
    return KV_OK;
}

// The output buffer must have at least 20 bytes, since that size is assumed for the copy.
KvResult KvEccAlgId2StrOid(uint32_t u4CurveId, char *szOut)
{
    if (szOut == nullptr)
        return KV_ERR_PARAM;
    for (const CurveRow &row : kCurveRows) {
        if (row.id == u4CurveId) {
            KvStrCopy(szOut, 20, row.oid);
            return KV_OK;
        }
    }
    return KV_ERR_PARAM;
}

// Tolerates an EC identifier without a curve, as ECDSA signature algorithms usually have:
// ecdsa-with-SHA256 alone gives algorithm 0 and SHA-256 with KV_OK. If a curve OID follows but is
// unknown, the call fails after both outputs were written.
KvResult KvDerGetAlgIdFromAlgSequence(const BlkBerNodeTag *pNode, uint32_t *pu4Alg, uint32_t *pu4Hash)
{
    if (pu4Alg == nullptr || pu4Hash == nullptr)
        return KV_ERR_PARAM;
    uint32_t alg = 0;
    uint32_t hash = 0;
    KvResult rv = ReadAlgOid(pNode, &alg, &hash);
    if (rv != KV_OK)
        return rv;
    *pu4Alg = alg;
    *pu4Hash = hash;
    if (alg != KV_ASYM_ECDSA_NOCURVE)
        return KV_OK;
    const BlkBerNodeTag *param = CurveParam(pNode);
    if (param == nullptr) {
        *pu4Alg = 0;
        return KV_OK;
    }
    // The curve's row supplies only the algorithm; its hash is dropped so that the one from the
    // signature OID stays in *pu4Hash.
    uint32_t curveHash = 0;
    rv = KvDerOid2KvAlgId(param, &alg, &curveHash);
    if (rv != KV_OK)
        return rv;
    *pu4Alg = alg;
    return KV_OK;
}

// The strict variant for keys: an EC identifier without a curve OID is an error, and *pu4Alg is
// written only on success. The EC public key OID followed by 1.2.156.10197.1.301 yields SM2.
KvResult KvDerGetAsymAlgIdFromSequence2(const BlkBerNodeTag *pNode, uint32_t *pu4Alg)
{
    if (pu4Alg == nullptr)
        return KV_ERR_PARAM;
    uint32_t alg = 0;
    uint32_t hash = 0;
    KvResult rv = ReadAlgOid(pNode, &alg, &hash);
    if (rv != KV_OK)
        return rv;
    if (alg == KV_ASYM_ECDSA_NOCURVE) {
        const BlkBerNodeTag *param = CurveParam(pNode);
        if (param == nullptr)
            return KV_ERR_INVALID_DATA;
        rv = KvDerOid2KvAlgId(param, &alg, &hash);
        if (rv != KV_OK)
            return rv;
    }
    *pu4Alg = alg;
    return KV_OK;
}

KvResult KvDerGetAsymAlgIdFromSequence(const uint8_t *pu1Data, uint32_t u4Len, uint32_t *pu4Alg)
{
    if (pu4Alg == nullptr)
        return KV_ERR_PARAM;
    uint16_t tag = 0;
    uint32_t contentLen = 0;
    uint32_t headLen = 0;
    if (pu1Data == nullptr || u4Len == 0 ||
        KvDerGetTagAndLen(pu1Data, u4Len, &tag, &contentLen, &headLen) != KV_OK || tag != kSequence)
        return KV_ERR_INVALID_DATA;
    // The length comes from the element's own header, so bytes that follow the SEQUENCE in the
    // input are not parsed.
    return kv::pki::WithTree(pu1Data, headLen + contentLen, [&](const BlkBerNodeTag *tree) {
        return KvDerGetAsymAlgIdFromSequence2(tree, pu4Alg);
    });
}

} // extern "C"
