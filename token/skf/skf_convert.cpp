// The GM/T 0016 conversions the drivers share with the SKF interface.
#include "skf/skf_convert.h"

#include <string.h>

namespace {

// Lays out key records and raw SM2 ciphertext as packed GM/T 0016 blobs. SkfKeyToBlob picks the
// RSA or SM2 builder, which checks the lengths, zeroes the blob and then places each number
// against the right end of its field. SkfEccCipherToBlob does the same for a ciphertext, whose
// parts sit at fixed offsets. The zeroing has to come before the copies, because the unused left
// part of a field is never written again.
constexpr uint32_t kSm2RawHead = 96; // x, y and the hash of a raw SM2 ciphertext

// Writing byte by byte gives the same layout on any host, and memcpy copes with packed fields that
// aren't aligned. For example, 2048 (0x800) is stored as 00 08 00 00.
void PutLe32(uint32_t *field, uint32_t v)
{
    uint8_t b[4] = {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
    memcpy(field, b, 4);
}

// n big-endian bytes right-aligned in a field of size bytes (already zero).
void PutRight(uint8_t *field, uint32_t size, const uint8_t *value, uint32_t n)
{
    // Needs n <= size, or the offset would wrap; the callers check this first. A 32-byte number in
    // a 64-byte field starts at offset 32.
    memcpy(field + size - n, value, n);
}

KvResult RsaBlob(const BlkAsymKeyTag *key, uint32_t privateFlag, void *blob)
{
    uint32_t n = key->byteLen, e = key->body.rsa.pubExpLen;
    SkfRsaPrivateBlob *b = static_cast<SkfRsaPrivateBlob *>(blob);
    // An odd length is refused for private keys because the primes, their exponents and the
    // coefficient are each taken as n / 2 bytes. The check precedes the memset, so a refused key
    // leaves the blob untouched.
    if (n == 0 || n > sizeof(b->pub.modulus) || e > sizeof(b->pub.publicExponent) || (privateFlag && n % 2))
        return KV_SAR_INVALID_PARAM;
    // The caller's buffer may be only the 268-byte public blob, although b has the private type;
    // only pub may be touched until privateFlag is known to be set.
    memset(blob, 0, privateFlag ? sizeof(SkfRsaPrivateBlob) : sizeof(SkfRsaPublicBlob));
    PutLe32(&b->pub.algId, KV_SKF_BLOB_RSA);
    PutLe32(&b->pub.bitLen, n * 8);
    PutRight(b->pub.modulus, sizeof(b->pub.modulus), key->body.rsa.modulus, n);
    // A 3-byte exponent 01 00 01 becomes 00 01 00 01 in the 4-byte field.
    PutRight(b->pub.publicExponent, sizeof(b->pub.publicExponent), key->body.rsa.pubExp, e);
    if (!privateFlag)
        return 0;
    const BlkAsymRsaBody &r = key->body.rsa;
    PutRight(b->privateExponent, sizeof(b->privateExponent), r.privExp, n);
    PutRight(b->prime1, sizeof(b->prime1), r.prime1, n / 2);
    PutRight(b->prime2, sizeof(b->prime2), r.prime2, n / 2);
    PutRight(b->prime1Exponent, sizeof(b->prime1Exponent), r.exponent1, n / 2);
    PutRight(b->prime2Exponent, sizeof(b->prime2Exponent), r.exponent2, n / 2);
    PutRight(b->coefficient, sizeof(b->coefficient), r.coefficient, n / 2);
    return 0;
}

KvResult Sm2Blob(const BlkAsymKeyTag *key, uint32_t privateFlag, void *blob)
{
    uint32_t n = key->byteLen;
    if (n == 0 || n > sizeof(key->body.sm2.x))
        return KV_SAR_INVALID_PARAM;
    // The private blob has room for d alone, so x and y aren't exported with it.
    if (privateFlag) {
        SkfEccPrivateBlob *b = static_cast<SkfEccPrivateBlob *>(blob);
        memset(b, 0, sizeof(*b));
        PutLe32(&b->bitLen, n * 8);
        PutRight(b->d, sizeof(b->d), key->body.sm2.d, n);
        return 0;
    }
    SkfEccPublicBlob *b = static_cast<SkfEccPublicBlob *>(blob);
    memset(b, 0, sizeof(*b));
    PutLe32(&b->bitLen, n * 8);
    PutRight(b->x, sizeof(b->x), key->body.sm2.x, n);
    PutRight(b->y, sizeof(b->y), key->body.sm2.y, n);
    return 0;
}

} // namespace

KvResult SkfCheckCipherType(uint32_t slotAlg, uint32_t *out)
{
    switch (slotAlg) {
    case KV_SYMM_DES:
    case KV_SYMM_3DES_2KEY:
    case KV_SYMM_3DES_3KEY:
    case KV_SYMM_SSF33:
    case KV_SYMM_SM1:
    case KV_SYMM_SM4:
        if (out)
            *out = slotAlg;
        return 0;
    default:
        return KV_SAR_NOT_SUPPORTED;
    }
}

KvResult SkfKeyToBlob(const BlkAsymKeyTag *key, uint32_t blobAlg, uint32_t privateFlag, void *blob)
{
    if (!key || !blob)
        return KV_SAR_INVALID_PARAM;
    if (blobAlg == KV_SKF_BLOB_RSA)
        return RsaBlob(key, privateFlag, blob);
    if (blobAlg == KV_SKF_BLOB_SM2)
        return Sm2Blob(key, privateFlag, blob);
    return KV_SAR_INVALID_PARAM;
}

KvResult SkfEccCipherToBlob(const uint8_t *raw, uint32_t rawLength, SkfEccCipherBlob *blob)
{
    // Shorter than x, y and hash: the cipher length would underflow.
    if (!raw || !blob || rawLength < kSm2RawHead)
        return KV_SAR_INVALID_PARAM;
    memset(blob, 0, offsetof(SkfEccCipherBlob, cipher) + 1);
    // A raw length of 112 gives 112 - 96 = 16 cipher bytes.
    uint32_t cipherLen = rawLength - kSm2RawHead;
    // The 32-byte coordinates go into the right half of their 64-byte fields; the hash fills its
    // field completely.
    memcpy(blob->x + 32, raw, 32);
    memcpy(blob->y + 32, raw + 32, 32);
    memcpy(blob->hash, raw + 64, 32);
    PutLe32(&blob->cipherLen, cipherLen);
    if (cipherLen)
        memcpy(blob->cipher, raw + kSm2RawHead, cipherLen);
    return 0;
}
