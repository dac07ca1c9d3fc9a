// The byte-level RSA interface: raw operations, PKCS#1 v1.5 signature
// blocks and their check, key generation and keys from primes.
#include "crypto/bytes.h"
#include "crypto/rsa_core.h"
#include "kvbase.h"

#include <cstring>

namespace rsa = kv::crypto::rsa;
using kv::crypto::Wipe;

namespace {

constexpr uint32_t kPublicExponent = 65537;
constexpr uint32_t kMinFillBytes = 8;  // 0xFF bytes a type-1 block must carry
constexpr uint32_t kMaxPrefixLen = 19; // longest DigestInfo prefix

// Folds the null tests with &&, so a single null pointer makes the result false.
template <typename... Ptrs> bool AllPresent(Ptrs... ptrs) { return ((ptrs != nullptr) && ...); }

// True when tail (len bytes) is a DigestInfo prefix followed by data, with
// the prefix stating the data's length in its last byte.
bool IsDigestInfoOf(const uint8_t *tail, uint32_t len, const uint8_t *data, uint32_t dataLen)
{
    // Keeps the subtraction below from wrapping. Equal lengths mean there is no prefix, a case
    // Type1BlockCarries settles itself.
    if (len <= dataLen)
        return false;
    const uint32_t prefixLen = len - dataLen;
    // The length bound must come before the loop, because prefix[] holds only kMaxPrefixLen bytes
    // and is filled with a prefix of exactly prefixLen bytes.
    if (prefixLen > kMaxPrefixLen || std::memcmp(tail + prefixLen, data, dataLen) != 0)
        return false;
    // The caller names no hash, so each identifier in the range is tried. The null call asks only
    // for the prefix length, which skips hashes of another length and those without a prefix
    // (length 0).
    for (uint32_t hashId = KV_HASH_MD5; hashId <= KV_HASH_KECCAK_512; ++hashId) {
        uint8_t prefix[kMaxPrefixLen];
        if (KvHashGetOid(hashId, nullptr) != prefixLen)
            continue;
        KvHashGetOid(hashId, prefix);
        // Both tests are needed: the bytes must match a known prefix, and that prefix must
        // announce as many bytes as the data has. For SHA-256 a 19-byte prefix ending in 0x20 goes
        // with 32 bytes of data, so len is 51.
        if (prefix[prefixLen - 1] == dataLen && std::memcmp(prefix, tail, prefixLen) == 0)
            return true;
    }
    return false;
}

// 00 01, at least eight 0xFF, 00, then exactly data or DigestInfo || data.
bool Type1BlockCarries(const uint8_t *block, uint32_t modLen, const uint8_t *data, uint32_t dataLen)
{
    if (block[0] != 0x00 || block[1] != 0x01)
        return false;
    // i stops at the first byte that is not 0xFF, so i - 2 is the fill length. For modLen 256 and
    // a 51-byte tail there are 202 fill bytes, i is 204 and tailLen is 256 - 204 - 1 = 51.
    uint32_t i = 2;
    while (i < modLen && block[i] == 0xFF)
        ++i;
    // The end-of-block test must come first, since a block filled with 0xFF to the end leaves i at
    // modLen and block[i] outside it.
    if (i == modLen || block[i] != 0x00 || i - 2 < kMinFillBytes)
        return false;
    const uint8_t *tail = block + i + 1;
    const uint32_t tailLen = modLen - i - 1;
    // The tail runs from the separator to the end of the block, so extra bytes after the data
    // change tailLen and cannot match here. A tail shorter than the data is refused by
    // IsDigestInfoOf.
    if (tailLen == dataLen)
        return std::memcmp(tail, data, dataLen) == 0;
    return IsDigestInfoOf(tail, tailLen, data, dataLen);
}

} // namespace

// The caller provides room for kMaxDigestInfoLen bytes in out and a digest as long as the hash's
// prefix states; neither length is passed in. SHA-256 gives 19 + 32 = 51.
uint32_t kv::crypto::rsa::BuildDigestInfo(uint32_t hashId, const uint8_t *digest, uint8_t *out)
{
    const uint32_t prefixLen = KvHashGetOid(hashId, out);
    if (prefixLen == 0)
        return 0;
    const uint32_t digestLen = out[prefixLen - 1];
    std::memcpy(out + prefixLen, digest, digestLen);
    return prefixLen + digestLen;
}

using rsa::BuildDigestInfo;
using rsa::kMaxDigestInfoLen;

namespace {

// The DigestInfo of digest, padded as a type-1 block of the key's length.
KvResult DigestInfoBlock(const BlkAsymKeyTag &key, uint32_t hashId, const uint8_t *digest,
                         uint8_t (&block)[512])
{
    uint8_t info[kMaxDigestInfoLen];
    const uint32_t infoLen = BuildDigestInfo(hashId, digest, info);
    // A zero infoLen means the hash has no DigestInfo prefix. The byteLen bound has to precede
    // KvPadding, which is told to fill byteLen bytes of block.
    if (infoLen == 0 || key.byteLen > sizeof(block))
        return KV_ERR_PARAM;
    uint32_t blockLen = 0;
    return KvPadding(info, infoLen, KV_PAD_PKCS1_TYPE1, key.byteLen, block, &blockLen);
}

} // namespace

extern "C" {

KvResult KvRsaDec(uint32_t modLen, const uint8_t *p, const uint8_t *q, const uint8_t *dp, const uint8_t *dq,
                  const uint8_t *qinv, const uint8_t *in, uint8_t *out)
{
    if (!rsa::IsSupportedModLen(modLen) || !AllPresent(p, q, dp, dq, qinv, in, out))
        return KV_ERR_PARAM;
    // The initialisers follow the field order of CrtKey. The null e with length 0 makes PrivateCrt
    // find the exponent for its result check from dp and dq.
    const rsa::CrtKey key{modLen, p, q, dp, dq, qinv, nullptr, 0};
    return rsa::PrivateCrt(key, in, out);
}

// Serves callers that have n and d but not the primes: one full-size exponentiation instead of the
// half-size CRT numbers of KvRsaDec.
KvResult KvRsaDecD(uint32_t modLen, const uint8_t *n, const uint8_t *d, const uint8_t *in, uint8_t *out)
{
    if (!rsa::IsSupportedModLen(modLen) || !AllPresent(n, d, in, out))
        return KV_ERR_PARAM;
    return rsa::PrivateD(modLen, n, d, in, out);
}

KvResult KvRsaEnc(uint32_t modLen, const uint8_t *n, const uint8_t *e, uint32_t eLen, const uint8_t *in,
                  uint8_t *out)
{
    uint32_t eValue = 0;
    if (!rsa::IsSupportedModLen(modLen) || !AllPresent(n, in, out) ||
        !rsa::ReadPublicExponent(e, eLen, &eValue))
        return KV_ERR_PARAM;
    return rsa::Public(modLen, n, eValue, in, out);
}

// Recovering a signature block is the same exponentiation as encryption. The result in out still
// carries its padding.
KvResult KvRsaPubKeyDec(uint32_t modLen, const uint8_t *n, const uint8_t *e, uint32_t eLen, const uint8_t *in,
                        uint8_t *out)
{
    return KvRsaEnc(modLen, n, e, eLen, in, out);
}

// data may be the bare digest, with or without a DigestInfo around it in the signature, or the
// whole content of the block. No hash identifier is needed, as IsDigestInfoOf searches for it.
KvResult KvRsaVerify(uint32_t modLen, const uint8_t *n, const uint8_t *e, uint32_t eLen, const uint8_t *data,
                     uint32_t dataLen, const uint8_t *signature, uint32_t signatureLen)
{
    uint32_t eValue = 0;
    if (!rsa::IsSupportedModLen(modLen) || !AllPresent(n, data, signature) || dataLen == 0 ||
        dataLen > signatureLen || signatureLen != modLen || !rsa::ReadPublicExponent(e, eLen, &eValue))
        return KV_ERR_PARAM;
    uint8_t block[512];
    bool inRange = true;
    KvResult rc = rsa::PublicChecked(modLen, n, eValue, signature, block, &inRange);
    // Tested before rc so that a signature not below n counts as a failed verification, not as a
    // bad parameter. inRange starts true, so other errors fall through to rc.
    if (!inRange)
        return KV_ERR_VERIFY;
    if (rc != KV_OK)
        return rc;
    return Type1BlockCarries(block, modLen, data, dataLen) ? KV_OK : KV_ERR_VERIFY;
}

// signatureLen may be null, so no buffer size is known here: signature must have room for the
// whole result.
KvResult KvRsaSign(const BlkAsymKeyTag *key, uint32_t hashId, const uint8_t *digest, uint8_t *signature,
                   uint32_t *signatureLen)
{
    if (!key || !digest || !signature)
        return KV_ERR_PARAM;
    if (key->algorithm != KV_ASYM_ALG_RSA)
        return KV_ERR_NOT_SUPPORTED;
    uint8_t block[512];
    KvResult rc = DigestInfoBlock(*key, hashId, digest, block);
    if (rc != KV_OK)
        return rc;
    // KvAsymSign needs a length to work with, which the caller may not have supplied, so it signs
    // into a local buffer. The caller's buffer is written only on success.
    uint8_t out[512];
    uint32_t outLen = sizeof(out);
    rc = KvAsymSign(key, block, out, &outLen);
    if (rc != KV_OK)
        return rc;
    std::memcpy(signature, out, outLen);
    if (signatureLen)
        *signatureLen = outLen;
    return KV_OK;
}

// Unlike KvRsaSign, signatureLen is required, because it goes straight to KvAsymSign together with
// the caller's buffer.
KvResult KvRsaSignMsg(const BlkAsymKeyTag *key, uint32_t hashId, const uint8_t *msg, uint32_t msgLen,
                      uint8_t *signature, uint32_t *signatureLen)
{
    if (!key || !msg || !signatureLen)
        return KV_ERR_PARAM;
    if (key->algorithm != KV_ASYM_ALG_RSA)
        return KV_ERR_NOT_SUPPORTED;
    uint8_t digest[64];
    // The prefix query comes first, so a hash that cannot form a DigestInfo is refused before the
    // message is hashed.
    if (KvHashGetOid(hashId, nullptr) == 0 || KvHashData(hashId, msg, msgLen, digest) == 0)
        return KV_ERR_PARAM;
    uint8_t block[512];
    KvResult rc = DigestInfoBlock(*key, hashId, digest, block);
    if (rc != KV_OK)
        return rc;
    return KvAsymSign(key, block, signature, signatureLen);
}

// Produces the padded block that a private-key operation would take, without using a key. block
// needs room for modLen bytes; digestOut may be null.
KvResult KvRsaGenSignData(uint32_t modLen, uint32_t hashId, const uint8_t *msg, uint32_t msgLen,
                          uint8_t *block, uint8_t *digestOut)
{
    if (!msg || msgLen == 0 || !block || !rsa::IsSupportedModLen(modLen))
        return KV_ERR_PARAM;
    uint8_t info[kMaxDigestInfoLen];
    const uint32_t prefixLen = KvHashGetOid(hashId, info);
    if (prefixLen == 0)
        return KV_ERR_PARAM;
    // Hashes directly behind the prefix, so info becomes the DigestInfo without a separate digest
    // buffer.
    const uint32_t digestLen = KvHashData(hashId, msg, msgLen, info + prefixLen);
    if (digestLen == 0)
        return KV_ERR_PARAM;
    // Happens before the padding, so the digest is delivered even if KvPadding then fails.
    if (digestOut)
        std::memcpy(digestOut, info + prefixLen, digestLen);
    uint8_t padded[512];
    uint32_t paddedLen = 0;
    KvResult rc = KvPadding(info, prefixLen + digestLen, KV_PAD_PKCS1_TYPE1, modLen, padded, &paddedLen);
    if (rc == KV_OK)
        std::memcpy(block, padded, paddedLen);
    return rc;
}

KvResult KvRsaGen(uint32_t bits, uint8_t *n, uint8_t *e, uint8_t *d, uint8_t *p, uint8_t *q, uint8_t *dp,
                  uint8_t *dq, uint8_t *qinv)
{
    if ((bits != 1024 && bits != 2048 && bits != 4096) || !AllPresent(n, e, d, p, q, dp, dq, qinv))
        return KV_ERR_PARAM;
    KvResult rc = rsa::Generate(bits, kPublicExponent, rsa::KeyBytes{n, d, p, q, dp, dq, qinv});
    if (rc != KV_OK)
        return rc;
    // Stored only after success, as the four bytes 00 01 00 01.
    kv::crypto::StoreBe32(e, kPublicExponent);
    return KV_OK;
}

KvResult KvRsaPQGetKey(uint32_t e, const uint8_t *p, const uint8_t *q, uint32_t modLen, BlkAsymKeyTag *key)
{
    if (!p || !q || !key || modLen == 0 || modLen > 512)
        return KV_ERR_PARAM;
    // From here on a failure leaves the key zeroed, while the argument check above leaves it
    // untouched.
    std::memset(key, 0, sizeof(*key));
    // Even exponents from 4 up pass this test and are refused by the coprimality check in
    // CompleteFromPrimes.
    if (e < 3)
        return KV_ERR_PARAM;
    BlkAsymRsaBody &body = key->body.rsa;
    KvResult rc = rsa::CompleteFromPrimes(e, p, q, modLen,
                                          rsa::KeyBytes{body.modulus, body.privExp, body.prime1, body.prime2,
                                                        body.exponent1, body.exponent2, body.coefficient});
    if (rc != KV_OK) {
        // Completion can fail after some fields, d included, have been written, so the whole
        // structure is wiped.
        Wipe(key, sizeof(*key));
        return rc;
    }
    key->algorithm = KV_ASYM_ALG_RSA;
    key->byteLen = modLen;
    // The exponent keeps its leading zeros: 65537 is held as 00 01 00 01 with length 4.
    body.pubExpLen = 4;
    kv::crypto::StoreBe32(body.pubExp, e);
    return KV_OK;
}

} // extern "C"
