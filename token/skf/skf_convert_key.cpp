// GM/T 0016 blobs read back into this system's key records and raw SM2
// ciphertext. Every length read from a blob is bounded by the field it
// indexes, so a hostile blob cannot reach outside the blob or the record.
#include "skf/skf_convert.h"

#include <string.h>

namespace {

constexpr uint32_t kSm2RawHead = 96; // x, y and the hash of a raw SM2 ciphertext
constexpr uint32_t kRsaPubExpLength = 3;

uint32_t GetLe32(const uint32_t *field)
{
    uint8_t b[4];
    memcpy(b, field, 4);
    return uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
}

// The last n bytes of a field of size bytes.
void TakeRight(uint8_t *to, const uint8_t *field, uint32_t size, uint32_t n)
{
    memcpy(to, field + size - n, n);
}

KvResult RsaKey(const void *blob, uint32_t privateFlag, BlkAsymKeyTag *key)
{
    const SkfRsaPrivateBlob *b = static_cast<const SkfRsaPrivateBlob *>(blob);
    uint32_t n = GetLe32(&b->pub.bitLen) / 8;
    if (n == 0 || n > sizeof(b->pub.modulus))
        return KV_SAR_INVALID_PARAM;
    key->algorithm = KV_ASYM_ALG_RSA;
    key->byteLen = n;
    BlkAsymRsaBody &r = key->body.rsa;
    TakeRight(r.modulus, b->pub.modulus, sizeof(b->pub.modulus), n);
    r.pubExpLen = kRsaPubExpLength;
    TakeRight(r.pubExp, b->pub.publicExponent, sizeof(b->pub.publicExponent), kRsaPubExpLength);
    if (!privateFlag)
        return 0;
    uint32_t half = n / 2;
    TakeRight(r.privExp, b->privateExponent, sizeof(b->privateExponent), n);
    TakeRight(r.prime1, b->prime1, sizeof(b->prime1), half);
    TakeRight(r.prime2, b->prime2, sizeof(b->prime2), half);
    TakeRight(r.exponent1, b->prime1Exponent, sizeof(b->prime1Exponent), half);
    TakeRight(r.exponent2, b->prime2Exponent, sizeof(b->prime2Exponent), half);
    TakeRight(r.coefficient, b->coefficient, sizeof(b->coefficient), half);
    return 0;
}

KvResult Sm2Key(const void *blob, uint32_t privateFlag, BlkAsymKeyTag *key)
{
    BlkAsymSm2Body &s = key->body.sm2;
    uint32_t bitLen = privateFlag ? GetLe32(&static_cast<const SkfEccPrivateBlob *>(blob)->bitLen)
                                  : GetLe32(&static_cast<const SkfEccPublicBlob *>(blob)->bitLen);
    uint32_t n = bitLen / 8;
    if (n == 0 || n > sizeof(s.x))
        return KV_SAR_INVALID_PARAM;
    key->algorithm = KV_ASYM_ALG_SM2;
    key->byteLen = n;
    if (privateFlag) {
        const SkfEccPrivateBlob *b = static_cast<const SkfEccPrivateBlob *>(blob);
        TakeRight(s.d, b->d, sizeof(b->d), n);
        return 0;
    }
    const SkfEccPublicBlob *b = static_cast<const SkfEccPublicBlob *>(blob);
    TakeRight(s.x, b->x, sizeof(b->x), n);
    TakeRight(s.y, b->y, sizeof(b->y), n);
    return 0;
}

} // namespace

KvResult SkfBlobToKey(const void *blob, uint32_t blobAlg, uint32_t privateFlag, BlkAsymKeyTag *key)
{
    if (!blob || !key || (blobAlg != KV_SKF_BLOB_RSA && blobAlg != KV_SKF_BLOB_SM2))
        return KV_SAR_INVALID_PARAM;
    memset(key, 0, sizeof(*key));
    KvResult rc =
        blobAlg == KV_SKF_BLOB_RSA ? RsaKey(blob, privateFlag, key) : Sm2Key(blob, privateFlag, key);
    if (rc)
        KvMemSafeClear(key, sizeof(*key));
    return rc;
}

KvResult SkfEccBlobToCipher(const SkfEccCipherBlob *blob, uint8_t *raw, uint32_t *length)
{
    if (!blob || !length)
        return KV_SAR_INVALID_PARAM;
    uint64_t cipherLen = GetLe32(&blob->cipherLen);
    uint64_t need = cipherLen + kSm2RawHead;
    // Every caller sizes its buffer from this sum: it must fit the length word.
    if (need > UINT32_MAX)
        return KV_SAR_INVALID_PARAM;
    if (!raw) {
        *length = uint32_t(need);
        return 0;
    }
    if (*length < need)
        return KV_SAR_BUFFER_TOO_SMALL;
    memcpy(raw, blob->x + 32, 32);
    memcpy(raw + 32, blob->y + 32, 32);
    memcpy(raw + 64, blob->hash, 32);
    if (cipherLen)
        memcpy(raw + kSm2RawHead, blob->cipher, size_t(cipherLen));
    *length = uint32_t(need);
    return 0;
}
