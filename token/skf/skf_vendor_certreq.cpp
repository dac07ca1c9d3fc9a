// KvCertReq: a PKCS#10 request whose signature the token makes through the
// library's own SKF functions. The request info is built in the host, hashed
// (for SM2 with Z of the key unless the caller says not to) and signed with
// the container's signature key after the user PIN is verified.
#include "skf/skf_functions.h"
#include "skf/skf_vendor.h"

#include <string.h>

namespace {

constexpr uint32_t kRequestInfoRoom = 1024;
constexpr uint32_t kDigestRoom = 64;
constexpr uint32_t kSignRoom = 1024;
constexpr uint32_t kSm2Bits = 256;
constexpr uint32_t kSm2Half = 32;
constexpr uint32_t kDigestInfoPrefixRoom = 19;
constexpr ULONG kUserPin = 1;
constexpr char kDefaultSm2Id[] = "1234567812345678";

struct HashRow {
    uint32_t hashId;
    ULONG sgd;
};
constexpr HashRow kHashes[] = {
    {KV_HASH_SHA1, 0x02},   {KV_HASH_SHA256, 0x04}, {KV_HASH_SHA384, 0x10},
    {KV_HASH_SHA512, 0x20}, {KV_HASH_SM3, 0x01},
};

KvResult SkfHashIdToSgd(uint32_t hashId, ULONG *sgd)
{
    for (const HashRow &row : kHashes)
        if (row.hashId == hashId) {
            *sgd = row.sgd;
            return KV_OK;
        }
    return KV_ERR_PARAM;
}

bool IsRsaBits(uint32_t bits) { return bits == 1024 || bits == 2048 || bits == 4096; }

KvResult Request(DEVHANDLE hDev, HAPPLICATION hApplication, HCONTAINER hContainer, uint32_t noZa,
                 uint32_t keyBits, uint32_t hashAlg, const char *userPin, const char *dn,
                 const BlkAsymKeyTag *publicKey, const BlkAsymKeyTag *tempKey, BYTE *pbRequest,
                 uint32_t *pulRequestLen, HANDLE *hash)
{
    uint8_t info[kRequestInfoRoom];
    uint32_t infoLen = sizeof(info);
    KvResult rc = KvP10GenRequestInfo(publicKey, tempKey, dn, info, &infoLen);
    ULONG sgd = 0;
    if (rc == KV_OK)
        rc = SkfHashIdToSgd(hashAlg, &sgd);
    if (rc != KV_OK)
        return rc;

    // The digest includes Z of the public key for SM2 unless noZa is 1.
    const bool sm2 = !IsRsaBits(keyBits);
    SkfEccPublicBlob blob;
    memset(&blob, 0, sizeof(blob));
    const bool withZ = keyBits == kSm2Bits && noZa != 1;
    if (withZ) {
        if (!publicKey || publicKey->algorithm != KV_ASYM_ALG_SM2)
            return KV_ERR_PARAM;
        blob.bitLen = kSm2Bits;
        memcpy(blob.x + kSm2Half, publicKey->body.sm2.x, kSm2Half);
        memcpy(blob.y + kSm2Half, publicKey->body.sm2.y, kSm2Half);
    }
    BYTE id[sizeof(kDefaultSm2Id)];
    memcpy(id, kDefaultSm2Id, sizeof(id));
    rc = KvSKF_DigestInit(hDev, sgd, withZ ? &blob : nullptr, id, ULONG(sizeof(id) - 1), hash);
    uint8_t data[kDigestInfoPrefixRoom + kDigestRoom];
    ULONG digestLen = kDigestRoom;
    uint32_t prefixLen = sm2 ? 0 : KvHashGetOid(hashAlg, data);
    if (rc == KV_OK)
        rc = KvSKF_Digest(*hash, info, infoLen, data + prefixLen, &digestLen);
    if (rc == KV_OK) {
        ULONG retries = 0;
        rc = KvSKF_VerifyPIN(hApplication, kUserPin, const_cast<char *>(userPin), &retries);
    }
    uint8_t signature[kSignRoom];
    ULONG signLen = 0;
    if (rc == KV_OK && !sm2) {
        signLen = sizeof(signature);
        rc = KvSKF_RSASignData(hContainer, data, prefixLen + digestLen, signature, &signLen);
    } else if (rc == KV_OK) {
        SkfEccSignatureBlob sig;
        rc = KvSKF_ECCSignData(hContainer, data, digestLen, &sig);
        if (rc == KV_OK) {
            memcpy(signature, sig.r + kSm2Half, kSm2Half);
            memcpy(signature + kSm2Half, sig.s + kSm2Half, kSm2Half);
            signLen = 2 * kSm2Half;
        }
    }
    // The request builder reads as many signature bytes as the request's key
    // needs: a caller's public key that is not the container's would make it
    // read what the signature did not fill.
    uint32_t needed = 0;
    if (rc == KV_OK && (KvP10GetSignatureLen(info, infoLen, &needed) != KV_OK || needed != signLen))
        rc = KV_ERR_PARAM;
    if (rc == KV_OK)
        rc = KvP10GenRequest(info, infoLen, signature, hashAlg, pbRequest, pulRequestLen);
    return rc;
}

} // namespace

uint32_t KvCertReq(DEVHANDLE hDev, HAPPLICATION hApplication, HCONTAINER hContainer, uint32_t noZa,
                   uint32_t keyBits, uint32_t hashAlg, const char *userPin, const char *dn,
                   const BlkAsymKeyTag *publicKey, const BlkAsymKeyTag *tempKey, BYTE *pbRequest,
                   uint32_t *pulRequestLen)
{
    KvResult rc = KvCommonLibInit();
    if (rc != KV_OK)
        return rc;
    HANDLE hash = nullptr;
    rc = Request(hDev, hApplication, hContainer, noZa, keyBits, hashAlg, userPin, dn, publicKey, tempKey,
                 pbRequest, pulRequestLen, &hash);
    KvSKF_CloseHandle(hash);
    KvCommonLibRelease();
    return rc;
}
