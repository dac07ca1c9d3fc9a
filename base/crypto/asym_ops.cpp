// The generic asymmetric interface: dispatch on the key record's algorithm
// and the RSA half (raw private operation by CRT, raw public operation,
// PKCS#1 v1.5 signatures over a DigestInfo).
#include "crypto/asym_ops_internal.h"
#include "crypto/bytes.h"
#include "crypto/rsa_core.h"
#include "kvbase.h"

#include <cstring>

namespace asym = kv::crypto::asym;
namespace rsa = kv::crypto::rsa;
using asym::Family;

namespace {

// Routes signing, verification, encryption, decryption and key generation to an RSA or an
// SM2/curve implementation. The exported functions check pointers, then pick the side from the
// key's algorithm, usually through ByFamily, which runs one of two lambdas. RSA signing and
// decryption share RsaPrivate, while verification applies the public key, strips the type-1
// padding and compares the rest with freshly built signed data. The RSA message calls build their
// block or digest first and then go back through the digest-level entry points, so those checks
// apply to them too.
constexpr uint32_t kMd5Sha1Len = 36; // MD5 digest followed by SHA-1 digest
// Size of the stack buffers that hold one RSA block; 512 bytes is a 4096-bit modulus. A length
// that RsaSizeOk accepts must not exceed this.
constexpr uint32_t kMaxBlockLen = 512;

bool RsaSizeOk(const BlkAsymKeyTag &key) { return rsa::IsSupportedModLen(key.byteLen); }

// The record's public exponent when it has a usable one, else none (the
// private operation then finds it from dp and dq).
void RsaExponent(const BlkAsymKeyTag &key, const uint8_t **e, uint32_t *eLen)
{
    uint32_t value = 0;
    const BlkAsymRsaBody &body = key.body.rsa;
    // The decoded value is not needed here. The call serves as the validity test, and the
    // exponent's own bytes are handed on.
    const bool usable = rsa::ReadPublicExponent(body.pubExp, body.pubExpLen, &value);
    *e = usable ? body.pubExp : nullptr;
    *eLen = usable ? body.pubExpLen : 0;
}

// Neither the modulus nor privExp is passed on: the operation works from the primes, the two CRT
// exponents and the coefficient.
KvResult RsaPrivate(const BlkAsymKeyTag &key, const uint8_t *in, uint8_t *out)
{
    const BlkAsymRsaBody &body = key.body.rsa;
    rsa::CrtKey crt{key.byteLen,    body.prime1,      body.prime2, body.exponent1,
                    body.exponent2, body.coefficient, nullptr,     0};
    RsaExponent(key, &crt.e, &crt.eLen);
    return rsa::PrivateCrt(crt, in, out);
}

// Raw private operation on one block. There is no input length, so in must already be padded and
// hold key.byteLen bytes.
KvResult RsaSign(const BlkAsymKeyTag &key, const uint8_t *in, uint8_t *out, uint32_t *outLen)
{
    if (!RsaSizeOk(key))
        return KV_ERR_PARAM;
    KvResult rc = KV_OK;
    // Settles size queries before any private-key work. With byteLen 256, a null out gives *outLen
    // = 256 and KV_OK, and a capacity of 128 gives 256 and KV_ERR_BUFFER_TOO_SMALL.
    if (!asym::OutputFits(out, outLen, key.byteLen, &rc))
        return rc;
    uint8_t result[kMaxBlockLen];
    // The result goes to a local buffer first, so out is written only on success.
    rc = RsaPrivate(key, in, result);
    if (rc == KV_OK) {
        std::memcpy(out, result, key.byteLen);
        if (outLen)
            *outLen = key.byteLen;
    }
    // RsaDecrypt also comes through here, so the buffer may hold plaintext; it is wiped on failure
    // as well.
    kv::crypto::Wipe(result, sizeof(result));
    return rc;
}

// The data a PKCS#1 v1.5 signature over digest must carry: DigestInfo ||
// digest, or the 36 bytes of MD5 || SHA-1 alone. 0 for a hash with neither.
uint32_t ExpectedSignedData(uint32_t hashId, const uint8_t *digest, uint8_t *out)
{
    if (hashId == KV_HASH_MD5_SHA1) {
        std::memcpy(out, digest, kMd5Sha1Len);
        return kMd5Sha1Len;
    }
    return rsa::BuildDigestInfo(hashId, digest, out);
}

KvResult RsaVerify(const BlkAsymKeyTag &key, uint32_t hashId, const uint8_t *digest, const uint8_t *signature,
                   uint32_t signatureLen)
{
    uint8_t expected[rsa::kMaxDigestInfoLen];
    // The expected data is built before the public operation, so a hash without a known encoding
    // ends the call as a parameter error and not as a bad signature.
    const uint32_t expectedLen = ExpectedSignedData(hashId, digest, expected);
    if (expectedLen == 0)
        return KV_ERR_PARAM;
    uint32_t eValue = 0;
    const BlkAsymRsaBody &body = key.body.rsa;
    if (!RsaSizeOk(key) || signatureLen != key.byteLen ||
        !rsa::ReadPublicExponent(body.pubExp, body.pubExpLen, &eValue))
        return KV_ERR_PARAM;
    uint8_t block[kMaxBlockLen];
    bool inRange = true;
    KvResult rc = rsa::PublicChecked(key.byteLen, body.modulus, eValue, signature, block, &inRange);
    // Tested before rc, so a signature value out of range counts as a failed verification whatever
    // status came with it.
    if (!inRange)
        return KV_ERR_VERIFY;
    if (rc != KV_OK)
        return rc;
    uint8_t data[kMaxBlockLen];
    uint32_t dataLen = 0;
    rc = KvPaddingRemove(block, key.byteLen, KV_PAD_PKCS1_TYPE1, key.byteLen, data, &dataLen);
    if (rc == KV_ERR_INVALID_DATA)
        return KV_ERR_VERIFY; // not a type-1 block: a bad signature like any other
    if (rc != KV_OK)
        return rc;
    // The whole remainder must match, so the block is fixed byte for byte.
    if (dataLen != expectedLen || std::memcmp(data, expected, expectedLen) != 0)
        return KV_ERR_VERIFY;
    return KV_OK;
}

// Raw public operation: no padding is added, so the input must be exactly as long as the modulus.
KvResult RsaEncrypt(const BlkAsymKeyTag &key, const uint8_t *in, uint32_t inLen, uint8_t *out,
                    uint32_t *outLen)
{
    if (!RsaSizeOk(key) || inLen != key.byteLen)
        return KV_ERR_PARAM;
    KvResult rc = KV_OK;
    if (!asym::OutputFits(out, outLen, key.byteLen, &rc))
        return rc;
    uint8_t result[kMaxBlockLen];
    const BlkAsymRsaBody &body = key.body.rsa;
    rc = KvRsaEnc(key.byteLen, body.modulus, body.pubExp, body.pubExpLen, in, result);
    if (rc == KV_OK) {
        std::memcpy(out, result, key.byteLen);
        *outLen = key.byteLen;
    }
    return rc;
}

KvResult RsaDecrypt(const BlkAsymKeyTag &key, const uint8_t *in, uint32_t inLen, uint8_t *out,
                    uint32_t *outLen)
{
    if (!RsaSizeOk(key) || inLen != key.byteLen)
        return KV_ERR_PARAM;
    KvResult rc = KV_OK;
    if (!asym::OutputFits(out, outLen, key.byteLen, &rc))
        return rc;
    // Decryption is the same private operation as signing. Capacity was checked above and out is
    // known to be non-null, so passing a null outLen skips a second check; *outLen is then set
    // here on success.
    rc = RsaSign(key, in, out, nullptr);
    if (rc == KV_OK)
        *outLen = key.byteLen;
    return rc;
}

// The caller chooses the key size through byteLen; 256 asks for a 2048-bit key.
KvResult RsaGenerate(BlkAsymKeyTag &key)
{
    BlkAsymRsaBody &body = key.body.rsa;
    body.pubExpLen = 4;
    if (!RsaSizeOk(key))
        return KV_ERR_PARAM;
    return KvRsaGen(key.byteLen * 8, body.modulus, body.pubExp, body.privExp, body.prime1, body.prime2,
                    body.exponent1, body.exponent2, body.coefficient);
}

KvResult RsaSignMsg(const BlkAsymKeyTag &key, uint32_t hashId, const uint8_t *msg, uint32_t msgLen,
                    uint8_t *out, uint32_t *outLen)
{
    uint8_t block[kMaxBlockLen];
    // Padding and hashing come before the capacity check in RsaSign, so even a size query with a
    // null out processes the whole message.
    KvResult rc = KvRsaGenSignData(key.byteLen, hashId, msg, msgLen, block, nullptr);
    if (rc != KV_OK)
        return rc;
    return KvAsymSign(&key, block, out, outLen);
}

// The digest a message signature covers, for RSA and curve-free hashes.
KvResult DigestForVerify(uint32_t hashId, const uint8_t *msg, uint32_t msgLen, uint8_t *digest)
{
    if (hashId == KV_HASH_MD5_SHA1) {
        // MD5 fills bytes 0 to 15 and SHA-1 bytes 16 to 35, together the kMd5Sha1Len bytes that
        // ExpectedSignedData copies. KvHashData signals failure with 0.
        return KvHashData(KV_HASH_MD5, msg, msgLen, digest) != 0 &&
                       KvHashData(KV_HASH_SHA1, msg, msgLen, digest + 16) != 0
                   ? KV_OK
                   : KV_ERR_PARAM;
    }
    return KvHashData(hashId, msg, msgLen, digest) != 0 ? KV_OK : KV_ERR_PARAM;
}

// Runs the RSA half or the SM2 and curve half of an operation, by the key's family.
template <typename RsaOp, typename EcOp> KvResult ByFamily(const BlkAsymKeyTag &key, RsaOp rsa, EcOp ec)
{
    switch (asym::FamilyOf(key.algorithm)) {
    case Family::Rsa:
        return rsa();
    case Family::Sm2:
    case Family::Curve:
        return ec();
    default:
        return KV_ERR_NOT_SUPPORTED;
    }
}

} // namespace

extern "C" {

KvResult KvAsymSign(const BlkAsymKeyTag *key, const uint8_t *in, uint8_t *out, uint32_t *outLen)
{
    // Either out or outLen may be null, but not both: OutputFits writes the needed size through
    // outLen when out is null.
    if (!key || !in || (!out && !outLen))
        return KV_ERR_PARAM;
    return ByFamily(
        *key, [&] { return RsaSign(*key, in, out, outLen); },
        [&] { return asym::EcSign(*key, in, out, outLen); });
}

KvResult KvAsymVerifySignature(const BlkAsymKeyTag *key, uint32_t hashId, const uint8_t *digest,
                               const uint8_t *signature, uint32_t signatureLen)
{
    if (!key || !digest || !signature || signatureLen == 0)
        return KV_ERR_PARAM;
    return ByFamily(
        *key, [&] { return RsaVerify(*key, hashId, digest, signature, signatureLen); },
        [&] { return asym::EcVerify(*key, hashId, digest, signature, signatureLen); });
}

KvResult KvAsymEnc(const BlkAsymKeyTag *key, const uint8_t *in, uint32_t inLen, uint8_t *out,
                   uint32_t *outLen)
{
    // outLen is mandatory here, unlike in KvAsymSign, because RsaEncrypt stores the length without
    // testing the pointer.
    if (!key || !in || !outLen)
        return KV_ERR_PARAM;
    return ByFamily(
        *key, [&] { return RsaEncrypt(*key, in, inLen, out, outLen); },
        [&] { return asym::EcEncrypt(*key, in, inLen, out, outLen); });
}

KvResult KvAsymDec(const BlkAsymKeyTag *key, const uint8_t *in, uint32_t inLen, uint8_t *out,
                   uint32_t *outLen)
{
    if (!key || !in || !outLen)
        return KV_ERR_PARAM;
    return ByFamily(
        *key, [&] { return RsaDecrypt(*key, in, inLen, out, outLen); },
        [&] { return asym::EcDecrypt(*key, in, inLen, out, outLen); });
}

KvResult KvAsymGenKeyPair(BlkAsymKeyTag *key)
{
    if (!key)
        return KV_ERR_PARAM;
    return ByFamily(
        *key, [&] { return RsaGenerate(*key); }, [&] { return asym::EcGenerate(*key); });
}

KvResult KvAsymSignMsg(const BlkAsymKeyTag *key, uint32_t hashId, const uint8_t *msg, uint32_t msgLen,
                       uint8_t *out, uint32_t *outLen)
{
    if (!key || !msg || !outLen)
        return KV_ERR_PARAM;
    return ByFamily(
        *key, [&] { return RsaSignMsg(*key, hashId, msg, msgLen, out, outLen); },
        [&] { return asym::EcSignMsg(*key, hashId, msg, msgLen, out, outLen); });
}

KvResult KvAsymVerifySignatureMsg(const BlkAsymKeyTag *key, uint32_t zFlag, uint32_t hashId,
                                  const uint8_t *msg, uint32_t msgLen, const uint8_t *signature,
                                  uint32_t signatureLen)
{
    if (!key || !msg || msgLen == 0 || !signature)
        return KV_ERR_PARAM;
    const Family family = asym::FamilyOf(key->algorithm);
    if (family == Family::Unsupported)
        return KV_ERR_NOT_SUPPORTED;
    // These cases hash inside EcVerifyMsg, where the key can take part and zFlag matters. SM2 with
    // another hash goes on below and is refused by EcVerify; for RSA zFlag has no effect.
    if (family == Family::Curve || (family == Family::Sm2 && hashId == KV_HASH_SM3))
        return asym::EcVerifyMsg(*key, zFlag, hashId, msg, msgLen, signature, signatureLen);
    uint8_t digest[64];
    KvResult rc = DigestForVerify(hashId, msg, msgLen, digest);
    if (rc != KV_OK)
        return rc;
    return KvAsymVerifySignature(key, hashId, digest, signature, signatureLen);
}

} // extern "C"
