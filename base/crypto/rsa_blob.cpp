// The key-blob layer: a whole RSA key in one record, and PKCS#1 v1.5
// signing, decryption and encryption with it.
#include "crypto/rsa_blob.h"

#include "crypto/bytes.h"
#include "crypto/rsa_core.h"
#include "kvbase.h"

#include <cstring>

namespace kv::crypto::rsa {
namespace {

// Turns a key record into the big-endian numbers the RSA core takes, and builds signing,
// decryption and encryption on them. Each of those three loads the record into a BlobKey on the
// stack, whose destructor wipes the private numbers on every return path. Signing pads and then
// runs the private operation, decryption runs it and then strips the padding, and encryption pads
// and runs the public one. The private operation uses the CRT numbers, so d is only written at
// generation and copied out by the parser.
constexpr uint8_t kBlobType = 7;
constexpr uint8_t kBlobVersion = 2;
constexpr uint32_t kAlgorithmTag = 0x1234;
constexpr uint64_t kMagic = 0x32415352; // "RSA2" read little-endian
constexpr uint32_t kMaxModLen = 512;
constexpr uint32_t kMinType2Fill = 8;

// Where each number lies in a blob of modLen-byte modulus.
struct BlobOffsets {
    size_t n, p, q, dp, dq, qinv, d;
    explicit BlobOffsets(uint32_t modLen)
    {
        // For a 1024-bit key modLen is 128 and half 64: n is at 32, p at 160, q at 224, dp at 288,
        // dq at 352, qinv at 416 and d at 480. The record ends at 608, which is BlobSize(1024).
        const size_t half = modLen / 2;
        n = kBlobHeaderLen;
        p = n + modLen;
        q = p + half;
        dp = q + half;
        dq = dp + half;
        qinv = dq + half;
        d = qinv + half;
    }
};

// The header of a well-formed blob: modulus length and exponent.
bool ReadHeader(const uint8_t *blob, uint32_t *modLen, uint32_t *e)
{
    // Bytes 2 and 3 are not looked at. The null test must come first, as the other tests read the
    // blob.
    if (!blob || blob[0] != kBlobType || blob[1] != kBlobVersion || LoadLe32(blob + 4) != kAlgorithmTag ||
        LoadLe64(blob + 8) != kMagic)
        return false;
    const uint64_t bits = LoadLe64(blob + 16);
    const uint64_t exponent = LoadLe64(blob + 24);
    if (bits % 8 != 0 || !IsSupportedModLen(static_cast<uint32_t>(bits / 8)) || exponent < 3 ||
        exponent > 0xFFFFFFFFu)
        return false;
    *modLen = static_cast<uint32_t>(bits / 8);
    *e = static_cast<uint32_t>(exponent);
    return true;
}

// Copies len bytes reversing their order (the blob is little-endian).
void CopyReversed(const uint8_t *src, uint8_t *dst, size_t len)
{
    for (size_t i = 0; i < len; ++i)
        dst[i] = src[len - 1 - i];
}

// A blob's key, big-endian, wiped when it goes out of scope.
struct BlobKey {
    uint32_t modLen = 0;
    uint32_t e = 0;
    uint8_t n[kMaxModLen];
    uint8_t half[5][kMaxModLen / 2]; // p, q, dp, dq, qinv
    uint8_t eBytes[4];
    ~BlobKey() { Wipe(half, sizeof(half)); }

    bool Load(const uint8_t *blob)
    {
        if (!ReadHeader(blob, &modLen, &e))
            return false;
        const BlobOffsets at(modLen);
        // This order must match both the comment on half and the order in which Private fills
        // CrtKey; swapping two entries would hand the core the wrong numbers.
        const size_t offsets[5] = {at.p, at.q, at.dp, at.dq, at.qinv};
        CopyReversed(blob + at.n, n, modLen);
        for (int i = 0; i < 5; ++i)
            CopyReversed(blob + offsets[i], half[i], modLen / 2);
        StoreBe32(eBytes, e);
        return true;
    }
    KvResult Private(const uint8_t *in, uint8_t *out) const
    {
        const CrtKey key{modLen, half[0], half[1], half[2], half[3], half[4], eBytes, 4};
        return PrivateCrt(key, in, out);
    }
};

// Constant-time helpers: masks of all ones or all zeros.
inline uint32_t MaskIfZero(uint32_t x) { return static_cast<uint32_t>((static_cast<uint64_t>(x) - 1) >> 32); }
inline uint32_t MaskIfLess(uint32_t a, uint32_t b)
{
    // The 64-bit difference goes negative only when a < b, which sets its top bit: 9 and 10 give
    // all ones, 10 and 10 give 0.
    return 0u - static_cast<uint32_t>((static_cast<uint64_t>(a) - b) >> 63);
}
inline uint32_t Select(uint32_t mask, uint32_t a, uint32_t b) { return (mask & a) | (~mask & b); }

} // namespace

// The blob is written only when generation succeeds; on failure it keeps its old contents. It must
// have room for BlobSize(bits) bytes.
int mrRsaGenKeyPair(uint32_t bits, uint32_t e, uint8_t *blob)
{
    if (!blob || (bits != 1024 && bits != 2048 && bits != 4096))
        return 0;
    const uint32_t modLen = bits / 8;
    const BlobOffsets at(modLen);
    uint8_t num[7][kMaxModLen];
    const KeyBytes out{num[0], num[1], num[2], num[3], num[4], num[5], num[6]};
    int ok = Generate(bits, e, out) == KV_OK;
    if (ok) {
        std::memset(blob, 0, kBlobHeaderLen);
        blob[0] = kBlobType;
        blob[1] = kBlobVersion;
        StoreLe32(blob + 4, kAlgorithmTag);
        StoreLe64(blob + 8, kMagic);
        StoreLe64(blob + 16, bits);
        StoreLe64(blob + 24, e);
        const uint32_t half = modLen / 2;
        CopyReversed(out.n, blob + at.n, modLen);
        CopyReversed(out.p, blob + at.p, half);
        CopyReversed(out.q, blob + at.q, half);
        CopyReversed(out.dp, blob + at.dp, half);
        CopyReversed(out.dq, blob + at.dq, half);
        CopyReversed(out.qinv, blob + at.qinv, half);
        CopyReversed(out.d, blob + at.d, modLen);
    }
    // Runs on failure too, since num holds the private numbers in the clear.
    Wipe(num, sizeof(num));
    return ok;
}

// n and d need room for the modulus length, the other five for half of it. Nothing is written
// unless the header is valid and every pointer is set.
int mrParseRsaKeyStruct(const uint8_t *blob, uint32_t *byteLen, uint8_t *n, uint8_t *d, uint8_t *p,
                        uint8_t *q, uint8_t *dp, uint8_t *dq, uint8_t *qinv)
{
    uint32_t modLen = 0, e = 0;
    if (!ReadHeader(blob, &modLen, &e) || !byteLen || !n || !d || !p || !q || !dp || !dq || !qinv)
        return 0;
    const BlobOffsets at(modLen);
    const uint32_t half = modLen / 2;
    *byteLen = modLen;
    CopyReversed(blob + at.n, n, modLen);
    CopyReversed(blob + at.d, d, modLen);
    CopyReversed(blob + at.p, p, half);
    CopyReversed(blob + at.q, q, half);
    CopyReversed(blob + at.dp, dp, half);
    CopyReversed(blob + at.dq, dq, half);
    CopyReversed(blob + at.qinv, qinv, half);
    return 1;
}

int mrRsaSign(const uint8_t *blob, uint32_t hashType, const uint8_t *digest, uint8_t *signature,
              uint32_t *ioLen)
{
    static const uint32_t kHashIds[] = {KV_HASH_MD5, KV_HASH_SHA1, KV_HASH_SHA256};
    BlobKey key;
    if (!ioLen || !key.Load(blob))
        return 0;
    // The length query is answered before hashType and digest are checked, so a caller may ask for
    // the size without having either.
    if (!signature || *ioLen < key.modLen) {
        *ioLen = key.modLen;
        return signature ? 0 : 1;
    }
    // Must precede the lookup below, as hashType indexes kHashIds, whose order follows BlobHash.
    if (hashType > kBlobSha256 || !digest)
        return 0;
    uint8_t info[kMaxDigestInfoLen];
    const uint32_t infoLen = BuildDigestInfo(kHashIds[hashType], digest, info);
    uint8_t block[kMaxModLen];
    uint32_t blockLen = 0;
    if (KvPadding(info, infoLen, KV_PAD_PKCS1_TYPE1, key.modLen, block, &blockLen) != KV_OK)
        return 0;
    // The private operation writes to a local buffer, so a failure leaves the caller's signature
    // buffer untouched.
    uint8_t result[kMaxModLen];
    if (key.Private(block, result) != KV_OK)
        return 0;
    std::memcpy(signature, result, key.modLen);
    return 1;
}

// The message length is known only after the padding is removed, so even a length query with a
// null out runs the whole private operation. A buffer that is too short gets 0 with the needed
// length in ioLen; bad padding leaves ioLen alone.
int mrRsaDecrypt(const uint8_t *blob, const uint8_t *in, uint32_t inLen, uint8_t *out, uint32_t *ioLen)
{
    BlobKey key;
    if (!in || !ioLen || !key.Load(blob) || inLen != key.modLen)
        return 0;
    uint8_t em[kMaxModLen];
    if (key.Private(in, em) != KV_OK)
        return 0;
    const uint32_t k = key.modLen;
    // 00 02, then the first zero byte at index 10 or later: found without
    // branches on the block, so that timing tells nothing about it.
    uint32_t good = MaskIfZero(em[0]) & MaskIfZero(em[1] ^ 0x02u);
    uint32_t found = 0, zeroAt = 0;
    for (uint32_t i = 2; i < k; ++i) {
        const uint32_t isZero = MaskIfZero(em[i]);
        // Only the first zero is kept: with zeros at 12 and 40, found is all ones after 12, so 40
        // no longer replaces it.
        zeroAt = Select(~found & isZero, i, zeroAt);
        found |= isZero;
    }
    // A separator at index 9 leaves just 7 filler bytes and is refused; index 10 leaves 8 and
    // passes.
    good &= found & ~MaskIfLess(zeroAt, 2 + kMinType2Fill);
    int result = 0;
    if (good) {
        // With k = 128 and the separator at 10 the message is 117 bytes; a separator in the last
        // byte gives an empty message, which is valid.
        const uint32_t msgLen = k - zeroAt - 1;
        if (out && *ioLen >= msgLen) {
            std::memcpy(out, em + zeroAt + 1, msgLen);
            result = 1;
        } else {
            result = out ? 0 : 1;
        }
        *ioLen = msgLen;
    }
    Wipe(em, sizeof(em));
    return result;
}

int mrRsaEncrypt(const uint8_t *blob, const uint8_t *data, uint32_t dataLen, uint8_t *out, uint32_t *ioLen)
{
    BlobKey key;
    // The 11 bytes are 00 02, at least 8 filler bytes and the 00 separator, so a 128-byte modulus
    // takes at most 117 bytes of data.
    if (!data || !ioLen || !key.Load(blob) || dataLen > key.modLen - 11)
        return 0;
    if (!out || *ioLen < key.modLen) {
        *ioLen = key.modLen;
        return out ? 0 : 1;
    }
    uint8_t block[kMaxModLen];
    uint32_t blockLen = 0;
    uint8_t result[kMaxModLen];
    int ok = KvPadding(data, dataLen, KV_PAD_PKCS1_TYPE2, key.modLen, block, &blockLen) == KV_OK &&
             Public(key.modLen, key.n, key.e, block, result) == KV_OK;
    if (ok) {
        std::memcpy(out, result, key.modLen);
        *ioLen = key.modLen;
    }
    // The padded block contains the plaintext, so it is wiped whether or not the operation
    // succeeded.
    Wipe(block, sizeof(block));
    return ok;
}

} // namespace kv::crypto::rsa
