// KvGmEnvelopData: a key envelope made in the host for a later key-pair
// import. A random symmetric key encrypts the key pair's private key (ECB)
// and is itself encrypted to the recipient's public key: PKCS#1 v1.5 for an
// RSA key pair, SM2 for an SM2 key pair.
#include "skf/skf_vendor.h"

#include <string.h>

namespace {

// This size also limits which RSA key pairs can be enveloped: sizeof(der) goes to
// KvDerEncodePriKey as the capacity, and a failure there ends the call before anything is written
// to the caller.
constexpr uint32_t kMaxPrivateDer = 1280;
constexpr uint32_t kMaxBlock = 16;
constexpr uint32_t kMaxKey = 32;
constexpr uint32_t kMaxModulus = 512;
// PKCS#1 v1.5 encryption padding takes three fixed bytes and at least eight random ones, so a
// 16-byte key needs a modulus of at least 27 bytes.
constexpr uint32_t kPkcs1Overhead = 11;
constexpr uint32_t kSm2Len = 32;
// SM2 ciphertext adds a curve point of two 32-byte coordinates and a 32-byte SM3 value to the
// plaintext: a 16-byte key wraps to 112 bytes.
constexpr uint32_t kSm2CipherOverhead = 96;

// Both lengths go back to the caller; outputs that are missing or too short
// get nothing else.
KvResult Report(uint32_t wrapLen, uint32_t encLen, const BYTE *wrapped, uint32_t *wrappedLen, const BYTE *enc,
                uint32_t *encLenOut, bool *done)
{
    // One missing buffer is enough to make the call a length query, even when the other is given.
    // The incoming lengths are then not looked at.
    const bool query = !wrapped || !enc;
    const bool small = !query && (*wrappedLen < wrapLen || *encLenOut < encLen);
    *done = query || small;
    if (*done) {
        *wrappedLen = wrapLen;
        *encLenOut = encLen;
    }
    // A query returns KV_OK just as a call that goes on does, so callers must test done as well as
    // the result before they write output.
    return small ? KV_ERR_BUFFER_TOO_SMALL : KV_OK;
}

KvResult RsaEnvelope(const BlkAsymKeyTag &recipient, uint32_t symmAlg, uint32_t block, uint32_t keyLen,
                     const BlkAsymKeyTag &pair, BYTE *wrapped, uint32_t *wrappedLen, BYTE *enc,
                     uint32_t *encLen)
{
    const uint32_t modLen = recipient.byteLen;
    const BlkAsymRsaBody &rsa = recipient.body.rsa;
    // The upper limit on modLen is what lets the padded block fit keyBlock, and the lower one
    // leaves room for the padding around the symmetric key.
    if (recipient.algorithm != KV_ASYM_ALG_RSA || modLen < keyLen + kPkcs1Overhead || modLen > kMaxModulus ||
        rsa.pubExpLen == 0 || rsa.pubExpLen > 4)
        return KV_ERR_PARAM;
    // PKCS#7 adds between one byte and a whole block, so padded is one block larger than der. With
    // 16-byte blocks, 1192 bytes of DER become 1200, and a full 1280 become 1296, exactly the size
    // of padded.
    uint8_t der[kMaxPrivateDer], padded[kMaxPrivateDer + kMaxBlock], k[kMaxKey], keyBlock[kMaxModulus];
    uint32_t derLen = sizeof(der), paddedLen = sizeof(padded), blockLen = modLen;
    KvResult rc = KvDerEncodePriKey(&pair, der, &derLen);
    if (rc == KV_OK)
        rc = KvPadding(der, derLen, KV_PAD_PKCS7, block, padded, &paddedLen);
    bool done = false;
    // The encrypted length is known only after encoding and padding, so even a length query has
    // the private key in these buffers and must reach the clearing below.
    if (rc == KV_OK)
        rc = Report(modLen, paddedLen, wrapped, wrappedLen, enc, encLen, &done);
    if (rc == KV_OK && !done) {
        uint32_t outLen = *encLen;
        rc = KvGetRand(k, keyLen);
        if (rc == KV_OK)
            rc = KvSymmEncEcb(symmAlg, k, padded, paddedLen, enc, &outLen);
        if (rc == KV_OK) {
            *encLen = outLen;
            rc = KvPadding(k, keyLen, KV_PAD_PKCS1_TYPE2, modLen, keyBlock, &blockLen);
        }
        if (rc == KV_OK)
            rc = KvRsaEnc(modLen, rsa.modulus, rsa.pubExp, rsa.pubExpLen, keyBlock, wrapped);
        if (rc == KV_OK)
            *wrappedLen = modLen;
    }
    KvMemSafeClear(der, sizeof(der));
    KvMemSafeClear(padded, sizeof(padded));
    KvMemSafeClear(k, sizeof(k));
    KvMemSafeClear(keyBlock, sizeof(keyBlock));
    return rc;
}

// The private value is 32 bytes, two whole 16-byte blocks, and is encrypted without DER or
// padding. Both lengths are therefore known in advance, and a query returns before any key is
// generated.
KvResult Sm2Envelope(const BlkAsymKeyTag &recipient, uint32_t symmAlg, uint32_t keyLen,
                     const BlkAsymKeyTag &pair, BYTE *wrapped, uint32_t *wrappedLen, BYTE *enc,
                     uint32_t *encLen)
{
    if (recipient.algorithm != KV_ASYM_ALG_SM2 || recipient.byteLen != kSm2Len || pair.byteLen != kSm2Len)
        return KV_ERR_PARAM;
    bool done = false;
    KvResult rc = Report(keyLen + kSm2CipherOverhead, kSm2Len, wrapped, wrappedLen, enc, encLen, &done);
    if (rc != KV_OK || done)
        return rc;
    uint8_t k[kMaxKey];
    // The lengths are worked on as copies, so a failed encryption leaves the caller's two values
    // as they came in.
    uint32_t outLen = *encLen, wrapLen = *wrappedLen;
    rc = KvGetRand(k, keyLen);
    if (rc == KV_OK)
        rc = KvSymmEncEcb(symmAlg, k, pair.body.sm2.d, kSm2Len, enc, &outLen);
    if (rc == KV_OK)
        rc = KvSm2Enc(recipient.body.sm2.x, recipient.body.sm2.y, k, keyLen, wrapped, &wrapLen);
    if (rc == KV_OK) {
        *encLen = outLen;
        *wrappedLen = wrapLen;
    }
    KvMemSafeClear(k, sizeof(k));
    return rc;
}

} // namespace

uint32_t KvGmEnvelopData(const BlkAsymKeyTag *recipientKey, uint32_t symmAlg, const BlkAsymKeyTag *keyPair,
                         BYTE *pbWrappedKey, uint32_t *pulWrappedKeyLen, BYTE *pbEncPriKey,
                         uint32_t *pulEncPriKeyLen)
{
    if (!recipientKey || !keyPair || !pulWrappedKeyLen || !pulEncPriKeyLen)
        return KV_ERR_PARAM;
    KvResult rc = KvCommonLibInit();
    if (rc != KV_OK)
        return rc;
    uint32_t block = 0, keyLen = 0;
    rc = KvSymmGetInfo(symmAlg, &block, &keyLen);
    // These limits keep the key within k and the padding within padded in the functions below,
    // whose arrays have fixed sizes.
    if (rc == KV_OK && (block == 0 || block > kMaxBlock || keyLen == 0 || keyLen > kMaxKey))
        rc = KV_ERR_PARAM;
    // The key pair's algorithm picks the path, and each path then requires a recipient key of the
    // same algorithm: an RSA pair with an SM2 recipient gives KV_ERR_PARAM.
    if (rc == KV_OK && keyPair->algorithm == KV_ASYM_ALG_RSA)
        rc = RsaEnvelope(*recipientKey, symmAlg, block, keyLen, *keyPair, pbWrappedKey, pulWrappedKeyLen,
                         pbEncPriKey, pulEncPriKeyLen);
    else if (rc == KV_OK && keyPair->algorithm == KV_ASYM_ALG_SM2)
        rc = Sm2Envelope(*recipientKey, symmAlg, keyLen, *keyPair, pbWrappedKey, pulWrappedKeyLen,
                         pbEncPriKey, pulEncPriKeyLen);
    else if (rc == KV_OK)
        rc = KV_ERR_PARAM;
    KvCommonLibRelease();
    return rc;
}
