// EMSA-PSS encoding and check (PKCS#1 v2.1) with the mask generation
// function MGF1, on byte strings; the RSA operations are the caller's.
#include "crypto/bn.h"
#include "crypto/bytes.h"
#include "crypto/rsa_core.h"
#include "kvbase.h"
#include "kvbase/kv_mgf1.h"

#include <openssl/crypto.h>

#include <cstring>
#include <initializer_list>

namespace {

// Builds and checks PSS-encoded blocks; applying the RSA key to them is left to the caller. Both
// directions test the arguments, let LayoutFor derive the sizes from the modulus and then let
// MapSaltLength settle the salt length, which needs the digest and encoding lengths already filled
// in. The encoder draws a salt, hashes it with the message digest and masks the padded salt with
// MGF1 output. The check removes that mask, recovers the salt from the block and recomputes the
// hash. Nothing is kept between calls, and each hash runs in a context of its own.
constexpr uint32_t kMaxDigestLen = 64;
// Sizes the stack buffers for the block, the salt and DB, so IsSupportedModLen must not accept a
// longer modulus than this.
constexpr uint32_t kMaxModLen = 512;
constexpr uint8_t kTrailer = 0xBC;
const uint8_t kZeroPad[8] = {0};

struct Part {
    const uint8_t *data;
    uint32_t len;
};

// A hash context released on every path.
class HashCtx {
public:
    explicit HashCtx(uint32_t hashId) : rc_(KvHashInit(&ctx_, nullptr, hashId)) {}
    ~HashCtx()
    {
        if (ctx_)
            KvHashRelease(ctx_);
    }
    // A copy would hold the same handle and release it a second time.
    HashCtx(const HashCtx &) = delete;
    HashCtx &operator=(const HashCtx &) = delete;
    KvResult status() const { return rc_; }
    BlkHashCtxTag *get() const { return ctx_; }

private:
    // Must stay declared before rc_. Members are initialised in declaration order, so the handle
    // is nulled first and then filled by KvHashInit in rc_'s initialiser; swapped, the null would
    // overwrite the handle.
    BlkHashCtxTag *ctx_ = nullptr;
    KvResult rc_;
};

// Digest length of a hash identifier, from a context opened for it.
KvResult DigestLength(uint32_t hashId, uint32_t *len)
{
    HashCtx ctx(hashId);
    if (ctx.status() != KV_OK)
        return ctx.status();
    KvResult rc = KvHashGetInfo(ctx.get(), nullptr, nullptr, len);
    // Callers hash into kMaxDigestLen buffers on the stack, so a longer digest would overrun them.
    // A length of 0 would keep the MGF1 loop from ever advancing.
    if (rc == KV_OK && (*len == 0 || *len > kMaxDigestLen))
        rc = KV_ERR_PARAM;
    return rc;
}

// out = Hash(part1 || part2 || ...); empty parts are skipped.
KvResult HashParts(uint32_t hashId, std::initializer_list<Part> parts, uint8_t *out)
{
    HashCtx ctx(hashId);
    if (ctx.status() != KV_OK)
        return ctx.status();
    for (const Part &part : parts) {
        if (part.len == 0)
            continue;
        KvResult rc = KvHashUpdate(ctx.get(), part.data, part.len);
        if (rc != KV_OK)
            return rc;
    }
    return KvHashFinal(ctx.get(), out);
}

// The sizes of one encoding: the number of leading bytes of the block that
// are not part of it (offset), its length and bit length, the digest and
// salt lengths.
struct PssLayout {
    uint32_t hLen;
    uint32_t emBits;
    uint32_t emLen;
    uint32_t offset;
    uint32_t sLen;
    uint8_t topMask; // bits of the encoding's first byte that may be set
};

// Negative salt lengths down to KV_RSA_PSS_SALT_MAX pass here because they are codes that
// MapSaltLength resolves. An empty message is refused.
bool ArgumentsOk(const uint8_t *n, uint32_t modLen, uint32_t mgf, int32_t saltLen, const uint8_t *msg,
                 uint32_t msgLen, const void *block)
{
    return n && kv::crypto::rsa::IsSupportedModLen(modLen) && mgf == KV_RSA_MGF1 &&
           saltLen >= KV_RSA_PSS_SALT_MAX && msg && msgLen != 0 && block;
}

// Everything but the salt length, which is mapped later.
KvResult LayoutFor(const uint8_t *n, uint32_t modLen, uint32_t hashId, PssLayout *layout)
{
    KvResult rc = DigestLength(hashId, &layout->hLen);
    if (rc != KV_OK)
        return rc;
    kv::crypto::Bn modulus;
    if (!modulus.fromBytes(n, modLen))
        return KV_ERR_NO_MEMORY;
    const int modBits = modulus.numBits();
    if (modBits < 2)
        return KV_ERR_PARAM;
    // One bit less than the modulus keeps the encoding, read as a number, below it. A 2048-bit
    // modulus in 256 bytes gives emBits 2047, emLen 256, offset 0 and topMask 0x7F; a 2041-bit one
    // in 256 bytes gives 2040, 255, 1 and 0xFF.
    layout->emBits = static_cast<uint32_t>(modBits) - 1;
    layout->emLen = (layout->emBits + 7) / 8;
    layout->offset = modLen - layout->emLen;
    layout->topMask = static_cast<uint8_t>(0xFF >> (8 * layout->emLen - layout->emBits));
    return KV_OK;
}

// -1: the digest length; -2: the longest salt that fits.
KvResult MapSaltLength(int32_t saltLen, PssLayout *layout)
{
    // Signed 64-bit arithmetic lets a modulus too small for the digest show up as a negative
    // length instead of wrapping. With emLen 128 and hLen 64 the longest salt is 62, so asking for
    // the digest length fails: 64 + 64 + 2 is above 128.
    int64_t sLen = saltLen;
    if (saltLen == KV_RSA_PSS_SALT_HASHLEN)
        sLen = layout->hLen;
    else if (saltLen == KV_RSA_PSS_SALT_MAX)
        sLen = static_cast<int64_t>(layout->emLen) - layout->hLen - 2;
    if (sLen < 0 || static_cast<int64_t>(layout->emLen) < static_cast<int64_t>(layout->hLen) + sLen + 2)
        return KV_ERR_PARAM;
    layout->sLen = static_cast<uint32_t>(sLen);
    return KV_OK;
}

// H = Hash(8 zero bytes || Hash(msg) || salt).
KvResult HashWithSalt(uint32_t hashId, uint32_t hLen, const uint8_t *msg, uint32_t msgLen,
                      const uint8_t *salt, uint32_t sLen, uint8_t *h)
{
    // The message enters the second hash only through its digest, so that hash covers 8 + hLen +
    // sLen bytes, 72 for a 32-byte digest and salt.
    uint8_t mHash[kMaxDigestLen];
    KvResult rc = HashParts(hashId, {{msg, msgLen}}, mHash);
    if (rc == KV_OK)
        rc = HashParts(hashId, {{kZeroPad, sizeof(kZeroPad)}, {mHash, hLen}, {salt, sLen}}, h);
    return rc;
}

} // namespace

extern "C" {

KvResult KvPkcs1Mgf1(uint32_t hashId, const uint8_t *seed, uint32_t seedLen, uint8_t *mask, uint32_t maskLen)
{
    return PKCS1_MGF1(hashId, seed, seedLen, mask, maskLen);
}

KvResult PKCS1_MGF1(uint32_t hashId, const uint8_t *seed, uint32_t seedLen, uint8_t *mask, uint32_t maskLen)
{
    if (!seed || !mask)
        return KV_ERR_PARAM;
    uint32_t hLen = 0;
    KvResult rc = DigestLength(hashId, &hLen);
    if (rc != KV_OK)
        return rc;
    uint8_t block[kMaxDigestLen];
    // Each round hashes the seed followed by the big-endian counter, and the last digest is cut to
    // fit. A 223-byte mask from a 32-byte digest takes seven rounds, the last giving 31 bytes. A
    // failing round leaves the earlier part of the mask written.
    for (uint32_t done = 0, counter = 0; done < maskLen; ++counter) {
        uint8_t c[4];
        kv::crypto::StoreBe32(c, counter);
        rc = HashParts(hashId, {{seed, seedLen}, {c, 4}}, block);
        if (rc != KV_OK)
            break;
        const uint32_t take = maskLen - done < hLen ? maskLen - done : hLen;
        std::memcpy(mask + done, block, take);
        done += take;
    }
    kv::crypto::Wipe(block, sizeof(block));
    return rc;
}

KvResult KvRsaPadding_PKCS1_PSS(const uint8_t *n, uint32_t modLen, uint32_t hashId, uint32_t mgf,
                                int32_t saltLen, const uint8_t *msg, uint32_t msgLen, uint8_t *out)
{
    if (!ArgumentsOk(n, modLen, mgf, saltLen, msg, msgLen, out))
        return KV_ERR_PARAM;
    PssLayout lay{};
    KvResult rc = LayoutFor(n, modLen, hashId, &lay);
    if (rc == KV_OK)
        rc = MapSaltLength(saltLen, &lay);
    if (rc != KV_OK)
        return rc;

    // The zero fill supplies the leading bytes before the encoding. Working in a local block
    // leaves out untouched on any failure.
    uint8_t block[kMaxModLen] = {0};
    uint8_t salt[kMaxModLen];
    uint8_t h[kMaxDigestLen];
    rc = KvGetRand(salt, lay.sLen);
    if (rc == KV_OK)
        rc = HashWithSalt(hashId, lay.hLen, msg, msgLen, salt, lay.sLen, h);
    uint8_t *em = block + lay.offset;
    // The encoding is DB, then H, then the trailer byte. With emLen 256 and hLen 32, DB is bytes 0
    // to 222, H 223 to 254 and the trailer 255.
    const uint32_t dbLen = lay.emLen - lay.hLen - 1;
    // The mask goes straight to where DB belongs; the zeros of DB then need no XOR, only the 01
    // and the salt do.
    if (rc == KV_OK)
        rc = PKCS1_MGF1(hashId, h, lay.hLen, em, dbLen);
    if (rc == KV_OK) {
        // DB = zeros || 01 || salt, masked.
        const uint32_t one = dbLen - lay.sLen - 1;
        em[one] ^= 0x01;
        for (uint32_t i = 0; i < lay.sLen; ++i)
            em[one + 1 + i] ^= salt[i];
        // Clears the bits above emBits. The mask keeps at least bit 0, so the 01 marker survives
        // even when it falls in the first byte.
        em[0] &= lay.topMask;
        std::memcpy(em + dbLen, h, lay.hLen);
        em[lay.emLen - 1] = kTrailer;
        std::memcpy(out, block, modLen);
    }
    kv::crypto::Wipe(salt, sizeof(salt));
    return rc;
}

KvResult KvRsaVerify_PKCS1_PSS(const uint8_t *n, uint32_t modLen, uint32_t hashId, uint32_t mgf,
                               int32_t saltLen, const uint8_t *msg, uint32_t msgLen, const uint8_t *encoded)
{
    if (!ArgumentsOk(n, modLen, mgf, saltLen, msg, msgLen, encoded))
        return KV_ERR_PARAM;
    PssLayout lay{};
    KvResult rc = LayoutFor(n, modLen, hashId, &lay);
    if (rc != KV_OK)
        return rc;
    // Bytes and bits above emBits must be clear, the trailer in place.
    for (uint32_t i = 0; i < lay.offset; ++i)
        if (encoded[i] != 0)
            return KV_ERR_VERIFY;
    const uint8_t *em = encoded + lay.offset;
    if ((em[0] & ~lay.topMask) != 0 || em[lay.emLen - 1] != kTrailer)
        return KV_ERR_VERIFY;
    // Mapped only after the checks above, so a malformed block gives KV_ERR_VERIFY even when the
    // salt length would not fit.
    rc = MapSaltLength(saltLen, &lay);
    if (rc != KV_OK)
        return rc;

    const uint32_t dbLen = lay.emLen - lay.hLen - 1;
    const uint8_t *h = em + dbLen;
    uint8_t db[kMaxModLen];
    rc = PKCS1_MGF1(hashId, h, lay.hLen, db, dbLen);
    if (rc != KV_OK)
        return rc;
    for (uint32_t i = 0; i < dbLen; ++i)
        db[i] ^= em[i];
    // The encoder cleared these bits after masking, so the XOR has put mask bits back there; they
    // must go before the zero test.
    db[0] &= lay.topMask;
    // DB = zeros || 01 || salt of exactly sLen bytes.
    const uint32_t one = dbLen - lay.sLen - 1;
    // The salt length comes from the caller, not from the block. With dbLen 223 and sLen 32 the
    // marker must be at index 190: a 20-byte salt puts it at 202 and fails the marker test, a
    // 40-byte one at 182 and fails here.
    for (uint32_t i = 0; i < one; ++i)
        if (db[i] != 0)
            return KV_ERR_VERIFY;
    if (db[one] != 0x01)
        return KV_ERR_VERIFY;
    uint8_t h2[kMaxDigestLen];
    rc = HashWithSalt(hashId, lay.hLen, msg, msgLen, db + one + 1, lay.sLen, h2);
    if (rc != KV_OK)
        return rc;
    // CRYPTO_memcmp takes the same time wherever the digests differ and tells only equal from
    // unequal.
    return CRYPTO_memcmp(h, h2, lay.hLen) == 0 ? KV_OK : KV_ERR_VERIFY;
}

} // extern "C"
