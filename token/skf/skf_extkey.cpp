// The operations with keys the caller holds itself (external keys): RSA key
// generation and raw RSA, SM2 encryption, decryption, signing and
// verification, all in the host. The device handle is only checked; the
// token sees nothing.
#include "skf/skf_frame.h"
#include "skf/skf_functions.h"
#include "skf/skf_host_crypto.h"

#include <string.h>

namespace {

// Byte length of one SM2 number, and the least data length the sign and verify calls accept. It
// makes kEccFieldOffset 64 - 32 = 32.
constexpr uint32_t kEccLen = 32;
// Bytes a raw SM2 ciphertext has beyond its plaintext. Encryption and decryption both size their
// raw buffer as data length plus this.
constexpr uint32_t kSm2Overhead = KV_SM2_CIPHER_OVERHEAD;
// The SM2 numbers sit in the last 32 bytes of their 64-byte fields.
constexpr uint32_t kEccFieldOffset = 64 - kEccLen;

// The two accepted lengths give a modulus of 128 or 256 bytes and CRT numbers of 64 or 128. The
// Tail calls below rely on this check to stay inside their fields.
bool RsaBitsAccepted(uint32_t bits) { return bits == 1024 || bits == 2048; }

// The last len bytes of a right-aligned field.
template <size_t N> uint8_t *Tail(uint8_t (&field)[N], uint32_t len) { return field + N - len; }
// The form for blobs that are only read. len must not exceed N, or the pointer lands before the
// field: with N = 256 and len = 128 it is field + 128.
template <size_t N> const uint8_t *Tail(const uint8_t (&field)[N], uint32_t len) { return field + N - len; }

// A heap buffer that is wiped before it is freed.
struct WipedBuffer {
    // Null until Alloc succeeds, which is how the destructor knows whether there is anything to
    // wipe. The object owns the memory, so it must not be copied: two copies would free the same
    // pointer.
    uint8_t *p = nullptr;
    uint32_t size = 0;
    // Takes 64 bits so that a caller's sum of a 32-bit length and the overhead cannot wrap:
    // 0xFFFFFFFF plus the overhead arrives whole and is refused, where a 32-bit sum would give a
    // tiny buffer. Call it once per object, since a second call would lose the first allocation.
    // On failure p and size keep their initial values.
    KvResult Alloc(uint64_t n)
    {
        if (n == 0 || n > UINT32_MAX)
            return KV_SAR_INVALID_PARAM;
        void *v = nullptr;
        if (KvMemAlloc(&v, nullptr, uint32_t(n)) != KV_OK)
            return KV_SAR_MEMORY;
        p = static_cast<uint8_t *>(v);
        size = uint32_t(n);
        return 0;
    }
    // Runs on every way out of the owning function, so early returns need no clean-up of their
    // own. The whole allocation is wiped, not just the part that was filled.
    ~WipedBuffer()
    {
        if (p) {
            KvMemSafeClear(p, size);
            void *v = p;
            KvMemFree(&v);
        }
    }
};

// The checks the two raw RSA operations share; n is the modulus length.
KvResult CheckRsaOperation(uint32_t bitLen, const BYTE *input, ULONG inputLen, const ULONG *outputLen,
                           uint32_t *n)
{
    // The input must be exactly one modulus long, for example 128 bytes for 1024 bits; no padding
    // is added here. The room in the output is left to the callers, because a size query with a
    // null output has to pass this check. *n is set only on success.
    if (!RsaBitsAccepted(bitLen) || !input || !outputLen || inputLen != bitLen / 8)
        return KV_SAR_INVALID_PARAM;
    *n = bitLen / 8;
    return 0;
}

} // namespace

// Encrypts into a temporary raw buffer, then has the result rearranged into the blob. Neither the
// handle, the key's bitLen nor the pointers are checked here, so callers do that first. No
// capacity is passed for cipher: the caller must provide a blob with room for length bytes of
// ciphertext.
KvResult SkfEccEncryptToBlob(const SkfEccPublicBlob *blob, const uint8_t *plain, uint32_t length,
                             SkfEccCipherBlob *cipher)
{
    WipedBuffer raw;
    KvResult rc = raw.Alloc(uint64_t(length) + kSm2Overhead);
    if (rc)
        return rc;
    // Goes in as the size of the buffer and is compared with it again after the encryption.
    uint32_t rawLen = raw.size;
    rc = KvSm2Enc(blob->x + kEccFieldOffset, blob->y + kEccFieldOffset, plain, length, raw.p, &rawLen);
    if (rc)
        return rc;
    // The ciphertext must fill the buffer exactly, plaintext length plus overhead. Any other
    // length is refused before the conversion to the blob.
    if (rawLen != raw.size)
        return KV_SAR_INVALID_PARAM;
    return SkfEccCipherToBlob(raw.p, rawLen, cipher);
}

// Generates the key pair in the host and returns it in the caller's blob, private numbers
// included. The blob is not touched until the device handle has passed its check.
ULONG KvSKF_GenExtRSAKey(DEVHANDLE hDev, ULONG ulBitsLen, SkfRsaPrivateBlob *pBlob)
{
    static const char kOp[] = "KvSKF_GenExtRSAKey";
    // Returns directly, since no lock is held yet; the status hook in SkfExit is therefore not
    // asked about this refusal.
    if (!RsaBitsAccepted(ulBitsLen) || !pBlob)
        return KV_SAR_INVALID_PARAM;
    uint32_t callLock = 0;
    // The device record is not needed, hence the null argument. A lock taken here is noted in
    // callLock, so every return from now on has to hand callLock to SkfExit, or the slot would
    // stay locked.
    KvResult rc = SkfCheckDevHandle(SkfHandleValue(hDev), true, KV_SKF_WAIT_FOREVER, nullptr, &callLock);
    if (rc)
        return SkfExit(kOp, rc, &callLock);
    SkfRsaPrivateBlob &b = *pBlob;
    // The generator gets pointers only to the right-aligned ends of the fields, so this zeroing is
    // what gives the unused leading bytes their value.
    memset(&b, 0, sizeof(b));
    b.pub.algId = KV_SKF_BLOB_RSA;
    b.pub.bitLen = ulBitsLen;
    // For 2048 bits n is 256 and half is 128: modulus and private exponent take n bytes, each
    // prime and CRT number takes half.
    uint32_t n = ulBitsLen / 8, half = n / 2;
    rc = KvRsaGen(ulBitsLen, Tail(b.pub.modulus, n), b.pub.publicExponent, Tail(b.privateExponent, n),
                  Tail(b.prime1, half), Tail(b.prime2, half), Tail(b.prime1Exponent, half),
                  Tail(b.prime2Exponent, half), Tail(b.coefficient, half));
    // A failed generation may have left part of a private key behind, so the whole blob is wiped,
    // its algorithm and length fields included.
    if (rc)
        KvMemSafeClear(&b, sizeof(b));
    return SkfExit(kOp, rc, &callLock);
}

// Raw RSA with the public key, one modulus-long block in and one out. The arguments come first,
// then the size query, then the device check and the work.
ULONG KvSKF_ExtRSAPubKeyOperation(DEVHANDLE hDev, SkfRsaPublicBlob *pRSAPubKeyBlob, BYTE *pbInput,
                                  ULONG ulInputLen, BYTE *pbOutput, ULONG *pulOutputLen)
{
    static const char kOp[] = "KvSKF_ExtRSAPubKeyOperation";
    uint32_t n = 0;
    // The blob pointer is tested before bitLen is read through it.
    KvResult rc = pRSAPubKeyBlob
                      ? CheckRsaOperation(pRSAPubKeyBlob->bitLen, pbInput, ulInputLen, pulOutputLen, &n)
                      : KV_SAR_INVALID_PARAM;
    if (rc)
        return SkfExit(kOp, rc, nullptr);
    // A null output asks only for the size. It is answered before the device check, so it succeeds
    // whatever hDev is.
    if (!pbOutput) {
        *pulOutputLen = n;
        return 0;
    }
    // A short buffer is reported as an invalid parameter and *pulOutputLen stays as it was, so
    // callers learn the needed size from the query above and not from this failure.
    if (*pulOutputLen < n)
        return SkfExit(kOp, KV_SAR_INVALID_PARAM, nullptr);
    uint32_t callLock = 0;
    rc = SkfCheckDevHandle(SkfHandleValue(hDev), true, KV_SKF_WAIT_FOREVER, nullptr, &callLock);
    if (rc == 0)
        rc = KvRsaEnc(n, Tail(pRSAPubKeyBlob->modulus, n), pRSAPubKeyBlob->publicExponent,
                      sizeof(pRSAPubKeyBlob->publicExponent), pbInput, pbOutput);
    // The length is written only after success; a failed call leaves the caller's value alone.
    if (rc == 0)
        *pulOutputLen = n;
    return SkfExit(kOp, rc, &callLock);
}

// Raw RSA with the private key, in the same order as the public operation. It works from the CRT
// numbers alone: the blob's modulus and private exponent are not read, so a blob with only those
// two filled in is not enough.
ULONG KvSKF_ExtRSAPriKeyOperation(DEVHANDLE hDev, SkfRsaPrivateBlob *pRSAPriKeyBlob, BYTE *pbInput,
                                  ULONG ulInputLen, BYTE *pbOutput, ULONG *pulOutputLen)
{
    static const char kOp[] = "KvSKF_ExtRSAPriKeyOperation";
    uint32_t n = 0;
    KvResult rc = pRSAPriKeyBlob
                      ? CheckRsaOperation(pRSAPriKeyBlob->pub.bitLen, pbInput, ulInputLen, pulOutputLen, &n)
                      : KV_SAR_INVALID_PARAM;
    if (rc)
        return SkfExit(kOp, rc, nullptr);
    // As with the public key, the size query needs no valid device. This one leaves through
    // SkfExit, so the status hook sees it.
    if (!pbOutput) {
        *pulOutputLen = n;
        return SkfExit(kOp, 0, nullptr);
    }
    if (*pulOutputLen < n)
        return SkfExit(kOp, KV_SAR_INVALID_PARAM, nullptr);
    uint32_t callLock = 0;
    rc = SkfCheckDevHandle(SkfHandleValue(hDev), true, KV_SKF_WAIT_FOREVER, nullptr, &callLock);
    if (rc == 0) {
        const SkfRsaPrivateBlob &b = *pRSAPriKeyBlob;
        // Each CRT number is half as long as the modulus: 64 bytes for a 1024-bit key, taken from
        // the end of its field.
        uint32_t half = n / 2;
        rc = KvRsaDec(n, Tail(b.prime1, half), Tail(b.prime2, half), Tail(b.prime1Exponent, half),
                      Tail(b.prime2Exponent, half), Tail(b.coefficient, half), pbInput, pbOutput);
    }
    if (rc == 0)
        *pulOutputLen = n;
    return SkfExit(kOp, rc, &callLock);
}

// Checks the device before the arguments, so a bad handle is reported ahead of a bad blob. The
// later refusals must then pass callLock to give the slot back.
ULONG KvSKF_ExtECCEncrypt(DEVHANDLE hDev, SkfEccPublicBlob *pECCPubKeyBlob, BYTE *pbPlainText,
                          ULONG ulPlainTextLen, SkfEccCipherBlob *pCipherText)
{
    static const char kOp[] = "KvSKF_ExtECCEncrypt";
    uint32_t callLock = 0;
    KvResult rc = SkfCheckDevHandle(SkfHandleValue(hDev), true, KV_SKF_WAIT_FOREVER, nullptr, &callLock);
    if (rc)
        return SkfExit(kOp, rc, &callLock);
    if (!pECCPubKeyBlob || pECCPubKeyBlob->bitLen != kSkfEccBits || !pbPlainText || !pCipherText ||
        ulPlainTextLen == 0)
        return SkfExit(kOp, KV_SAR_INVALID_PARAM, &callLock);
    // The encryption runs while the argument is evaluated, before SkfExit is entered, so the slot
    // stays locked until the blob is filled.
    return SkfExit(kOp, SkfEccEncryptToBlob(pECCPubKeyBlob, pbPlainText, ulPlainTextLen, pCipherText),
                   &callLock);
}

// Turns the blob back into a raw ciphertext in a wiped buffer, then decrypts from there into the
// caller's buffer.
ULONG KvSKF_ExtECCDecrypt(DEVHANDLE hDev, SkfEccPrivateBlob *pECCPriKeyBlob, SkfEccCipherBlob *pCipherText,
                          BYTE *pbPlainText, ULONG *pulPlainTextLen)
{
    static const char kOp[] = "KvSKF_ExtECCDecrypt";
    if (!pECCPriKeyBlob || pECCPriKeyBlob->bitLen != kSkfEccBits || !pCipherText || !pulPlainTextLen)
        return SkfExit(kOp, KV_SAR_INVALID_PARAM, nullptr);
    // An SM2 plaintext is as long as the cipher part, so this one value serves as the answer to
    // the size query, the least room asked for and the extent of the wipe after a failure.
    uint32_t cipherLen = pCipherText->cipherLen;
    if (!pbPlainText) {
        *pulPlainTextLen = cipherLen;
        return 0;
    }
    // This also keeps the wipe after a failed decryption inside the caller's buffer, since that
    // clears cipherLen bytes.
    if (*pulPlainTextLen < cipherLen)
        return SkfExit(kOp, KV_SAR_INVALID_PARAM, nullptr);
    uint32_t callLock = 0;
    KvResult rc = SkfCheckDevHandle(SkfHandleValue(hDev), true, KV_SKF_WAIT_FOREVER, nullptr, &callLock);
    if (rc)
        return SkfExit(kOp, rc, &callLock);
    // Freed only after SkfExit has released the slot, because destructors run once the return
    // value is computed. That does no harm: the buffer is host memory and needs no lock.
    WipedBuffer raw;
    rc = raw.Alloc(uint64_t(cipherLen) + kSm2Overhead);
    // After a failed allocation this is 0 and the conversion below is skipped, so the null pointer
    // is not used.
    uint32_t rawLen = raw.size;
    if (rc == 0)
        rc = SkfEccBlobToCipher(pCipherText, raw.p, &rawLen);
    if (rc)
        return SkfExit(kOp, rc, &callLock);
    // A local copy, so that the caller's length changes only when the decryption succeeds.
    uint32_t plainLen = *pulPlainTextLen;
    rc = KvSm2Dec(pECCPriKeyBlob->d + kEccFieldOffset, raw.p, rawLen, pbPlainText, &plainLen);
    if (rc == 0)
        *pulPlainTextLen = plainLen;
    else
        KvMemSafeClear(pbPlainText, cipherLen); // nothing of a refused plaintext stays behind
    return SkfExit(kOp, rc, &callLock);
}

// Signs the first 32 bytes of pbData as a finished digest. No hashing takes place here, so the
// caller must already have done it, and bytes after the 32nd are ignored.
ULONG KvSKF_ExtECCSign(DEVHANDLE hDev, SkfEccPrivateBlob *pECCPriKeyBlob, BYTE *pbData, ULONG ulDataLen,
                       SkfEccSignatureBlob *pSignature)
{
    static const char kOp[] = "KvSKF_ExtECCSign";
    // Only the 32-byte digest is signed; shorter data would be read past.
    if (!pECCPriKeyBlob || pECCPriKeyBlob->bitLen != kSkfEccBits || !pbData || !pSignature ||
        ulDataLen < kEccLen)
        return SkfExit(kOp, KV_SAR_INVALID_PARAM, nullptr);
    uint32_t callLock = 0;
    KvResult rc = SkfCheckDevHandle(SkfHandleValue(hDev), true, KV_SKF_WAIT_FOREVER, nullptr, &callLock);
    if (rc)
        return SkfExit(kOp, rc, &callLock);
    // The signature blob is handled as two 64-byte fields in a row. The two numbers go to bytes 32
    // to 63 and 96 to 127, and the zeroing leaves 0 to 31 and 64 to 95 empty.
    uint8_t *signature = reinterpret_cast<uint8_t *>(pSignature);
    memset(signature, 0, kSkfEccSignatureSize);
    rc = KvSm2Sign(pECCPriKeyBlob->d + kEccFieldOffset, pbData, signature + kEccFieldOffset,
                   signature + 64 + kEccFieldOffset);
    return SkfExit(kOp, rc, &callLock);
}

// The counterpart of the signing: it takes the finished digest and reads the two numbers from the
// same offsets, 32 and 96. The leading halves of the fields are not looked at.
ULONG KvSKF_ExtECCVerify(DEVHANDLE hDev, SkfEccPublicBlob *pECCPubKeyBlob, BYTE *pbData, ULONG ulDataLen,
                         SkfEccSignatureBlob *pSignature)
{
    static const char kOp[] = "KvSKF_ExtECCVerify";
    uint32_t callLock = 0;
    KvResult rc = SkfCheckDevHandle(SkfHandleValue(hDev), true, KV_SKF_WAIT_FOREVER, nullptr, &callLock);
    if (rc)
        return SkfExit(kOp, rc, &callLock);
    if (!pECCPubKeyBlob || pECCPubKeyBlob->bitLen != kSkfEccBits || !pbData || !pSignature ||
        ulDataLen < kEccLen)
        return SkfExit(kOp, KV_SAR_INVALID_PARAM, &callLock);
    const uint8_t *signature = reinterpret_cast<const uint8_t *>(pSignature);
    rc = KvSm2Verify(pECCPubKeyBlob->x + kEccFieldOffset, pECCPubKeyBlob->y + kEccFieldOffset, pbData,
                     signature + kEccFieldOffset, signature + 64 + kEccFieldOffset);
    // Every failure of the verification becomes the one code, so a caller cannot tell a wrong
    // signature from another error of the library call.
    return SkfExit(kOp, rc ? KV_SAR_SM2_VERIFY_FAILED : 0, &callLock);
}
