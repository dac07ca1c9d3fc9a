// Owned OpenSSL big numbers for arithmetic on numbers of any size.
//
// Bn frees its number with BN_clear_free, so secret values are wiped.
// A default-constructed Bn may fail to allocate: check ok() (or the result
// of the first operation, which fails on a null number) before use.
#ifndef KV_CRYPTO_BN_H
#define KV_CRYPTO_BN_H

#include <openssl/bn.h>

#include <cstddef>
#include <cstdint>
#include <utility>

namespace kv::crypto {

class Bn {
public:
    Bn() : bn_(BN_new()) {}
    explicit Bn(BIGNUM *owned) : bn_(owned) {}
    ~Bn() { BN_clear_free(bn_); }
    Bn(Bn &&other) noexcept : bn_(std::exchange(other.bn_, nullptr)) {}
    Bn &operator=(Bn &&other) noexcept
    {
        if (this != &other) {
            BN_clear_free(bn_);
            bn_ = std::exchange(other.bn_, nullptr);
        }
        return *this;
    }
    Bn(const Bn &) = delete;
    Bn &operator=(const Bn &) = delete;

    bool ok() const { return bn_ != nullptr; }
    BIGNUM *get() { return bn_; }
    const BIGNUM *get() const { return bn_; }
    BIGNUM *release() { return std::exchange(bn_, nullptr); }

    // Big-endian unsigned bytes in; leading zeros are allowed.
    bool fromBytes(const uint8_t *data, size_t len)
    {
        return bn_ && BN_bin2bn(data, static_cast<int>(len), bn_) != nullptr;
    }
    // Right-aligned into exactly len bytes; false when the value needs more.
    bool toBytes(uint8_t *out, size_t len) const
    {
        return bn_ && BN_bn2binpad(bn_, out, static_cast<int>(len)) == static_cast<int>(len);
    }
    // The len least significant bytes, zero-filled on the left.
    bool toBytesTruncated(uint8_t *out, size_t len) const;
    bool setWord(BN_ULONG w) { return bn_ && BN_set_word(bn_, w) == 1; }
    bool copyFrom(const BIGNUM *src) { return bn_ && BN_copy(bn_, src) != nullptr; }
    // Marks the number as secret: OpenSSL then takes its constant-time paths.
    void setConstTime()
    {
        if (bn_)
            BN_set_flags(bn_, BN_FLG_CONSTTIME);
    }

    bool isZero() const { return bn_ && BN_is_zero(bn_); }
    bool isOne() const { return bn_ && BN_is_one(bn_); }
    int numBits() const { return bn_ ? BN_num_bits(bn_) : 0; }
    size_t numBytes() const { return bn_ ? static_cast<size_t>(BN_num_bytes(bn_)) : 0; }
    int cmp(const Bn &other) const { return BN_cmp(bn_, other.bn_); }

private:
    BIGNUM *bn_;
};

// Scratch context for BN_* calls; allocated from OpenSSL's secure heap when
// one is configured.
class BnCtx {
public:
    BnCtx() : ctx_(BN_CTX_secure_new()) {}
    ~BnCtx() { BN_CTX_free(ctx_); }
    BnCtx(const BnCtx &) = delete;
    BnCtx &operator=(const BnCtx &) = delete;
    bool ok() const { return ctx_ != nullptr; }
    BN_CTX *get() { return ctx_; }

private:
    BN_CTX *ctx_;
};

// Montgomery context for repeated arithmetic modulo one odd modulus.
class BnMontCtx {
public:
    BnMontCtx() : mont_(BN_MONT_CTX_new()) {}
    ~BnMontCtx() { BN_MONT_CTX_free(mont_); }
    BnMontCtx(const BnMontCtx &) = delete;
    BnMontCtx &operator=(const BnMontCtx &) = delete;
    bool set(const BIGNUM *modulus, BnCtx &ctx)
    {
        return mont_ && BN_MONT_CTX_set(mont_, modulus, ctx.get()) == 1;
    }
    // OpenSSL takes the context by non-const pointer even where it only
    // reads it, so a const holder hands it out as well.
    BN_MONT_CTX *get() const { return mont_; }

private:
    BN_MONT_CTX *mont_;
};

inline bool Bn::toBytesTruncated(uint8_t *out, size_t len) const
{
    if (!bn_)
        return false;
    size_t have = numBytes();
    if (have <= len)
        return toBytes(out, len);
    Bn low;
    if (!low.ok() || !BN_copy(low.get(), bn_) || !BN_mask_bits(low.get(), static_cast<int>(len * 8)))
        return false;
    return low.toBytes(out, len);
}

} // namespace kv::crypto

#endif
