// The token side of the key tests, done with OpenSSL 3: SM2 and RSA keys the
// test makes, signatures over the digests the recording driver is handed,
// verification and the conversions between r ‖ s and DER signatures.
#pragma once

#include "kvbase.h"

#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <cstring>
#include <string>
#include <vector>

namespace keycrypto {

using Bytes = std::vector<uint8_t>;

// Owns one EVP_PKEY and frees it on destruction; a null key is fine, as EVP_PKEY_free ignores
// null. The deleted copy constructor keeps two owners from freeing the same key. The functions
// below take the raw pointer and leave ownership with the caller.
struct Pkey {
    EVP_PKEY *p = nullptr;
    explicit Pkey(EVP_PKEY *k = nullptr) : p(k) {}
    Pkey(const Pkey &) = delete;
    ~Pkey() { EVP_PKEY_free(p); }
};

inline EVP_PKEY *NewSm2() { return EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2"); }

// The key size travels through a variadic argument that OpenSSL reads as size_t, so the cast is
// needed where unsigned is narrower. The caller owns the returned key.
inline EVP_PKEY *NewRsa(unsigned bits) { return EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t(bits)); }

// The public part of an SM2 key as the Slot layer's key record.
inline BlkAsymKeyTag Sm2Record(EVP_PKEY *key)
{
    BlkAsymKeyTag rec;
    std::memset(&rec, 0, sizeof(rec));
    rec.algorithm = 2;
    rec.byteLen = 32;
    // An uncompressed point is one format byte 0x04, then 32 bytes of X and 32 of Y, 65 in all;
    // hence the offsets 1 and 33 below. If the key can't give that, x and y stay zero.
    uint8_t point[65];
    size_t len = 0;
    if (EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, point, sizeof(point), &len) &&
        len == 65) {
        std::memcpy(rec.body.sm2.x, point + 1, 32);
        std::memcpy(rec.body.sm2.y, point + 33, 32);
    }
    return rec;
}

// Fills the record from the key's modulus, whose length sets byteLen: a 2048-bit key gives 256.
// The exponent is not read from the key but written as 01 00 01, or 65537, OpenSSL's default for
// generated RSA keys.
inline BlkAsymKeyTag RsaRecord(EVP_PKEY *key)
{
    BlkAsymKeyTag rec;
    std::memset(&rec, 0, sizeof(rec));
    rec.algorithm = 1;
    rec.byteLen = uint32_t(EVP_PKEY_get_size(key));
    // Must start as null so that OpenSSL allocates the number, which is then freed here.
    BIGNUM *n = nullptr;
    if (EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_N, &n)) {
        BN_bn2binpad(n, rec.body.rsa.modulus, int(rec.byteLen));
        BN_free(n);
    }
    rec.body.rsa.pubExpLen = 3;
    rec.body.rsa.pubExp[0] = 1, rec.body.rsa.pubExp[1] = 0, rec.body.rsa.pubExp[2] = 1;
    return rec;
}

// r ‖ s (32 bytes each) of an SM2 signature over a digest as it stands.
inline Bytes Sm2SignDigest(EVP_PKEY *key, const uint8_t *digest, size_t len)
{
    // 128 bytes are ample: two 32-byte integers, each with a possible sign byte and a two-byte
    // header, plus the sequence header come to 72 at most.
    Bytes der(128), rs(64, 0);
    size_t derLen = der.size();
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr);
    bool ok = ctx && EVP_PKEY_sign_init(ctx) > 0 && EVP_PKEY_sign(ctx, der.data(), &derLen, digest, len) > 0;
    EVP_PKEY_CTX_free(ctx);
    if (!ok)
        return {};
    // d2i_ECDSA_SIG moves the pointer it is given, so it gets a separate variable.
    const uint8_t *p = der.data();
    ECDSA_SIG *sig = d2i_ECDSA_SIG(nullptr, &p, long(derLen));
    if (!sig)
        return {};
    // Padding to a fixed width keeps s at offset 32: an r of 31 significant bytes gets a leading
    // zero.
    BN_bn2binpad(ECDSA_SIG_get0_r(sig), rs.data(), 32);
    BN_bn2binpad(ECDSA_SIG_get0_s(sig), rs.data() + 32, 32);
    ECDSA_SIG_free(sig);
    return rs;
}

inline Bytes RsToDer(const uint8_t *rs)
{
    ECDSA_SIG *sig = ECDSA_SIG_new();
    // set0 hands both numbers to sig, so freeing sig frees them too.
    ECDSA_SIG_set0(sig, BN_bin2bn(rs, 32, nullptr), BN_bin2bn(rs + 32, 32, nullptr));
    uint8_t *out = nullptr;
    int len = i2d_ECDSA_SIG(sig, &out);
    Bytes der = len > 0 ? Bytes(out, out + len) : Bytes{};
    OPENSSL_free(out);
    ECDSA_SIG_free(sig);
    return der;
}

// EVP_PKEY_verify expects DER, so the 64 bytes at rs are converted first. Only a result of 1
// counts as valid, since errors can be negative.
inline bool Sm2VerifyDigest(EVP_PKEY *key, const uint8_t *digest, size_t len, const uint8_t *rs)
{
    Bytes der = RsToDer(rs);
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr);
    bool ok = ctx && EVP_PKEY_verify_init(ctx) > 0 &&
              EVP_PKEY_verify(ctx, der.data(), der.size(), digest, len) == 1;
    EVP_PKEY_CTX_free(ctx);
    return ok;
}

// EVP_DigestVerify with SM3 and the identity set explicitly.
inline bool Sm2VerifyMessage(EVP_PKEY *key, const std::string &id, const Bytes &msg, const Bytes &der)
{
    EVP_MD_CTX *md = EVP_MD_CTX_new();
    EVP_PKEY_CTX *pctx = EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr);
    // The identity is hashed ahead of the message, so it has to be set before
    // EVP_DigestVerifyInit.
    bool ok = md && pctx && EVP_PKEY_CTX_set1_id(pctx, id.data(), int(id.size())) > 0;
    if (ok) {
        EVP_MD_CTX_set_pkey_ctx(md, pctx);
        ok = EVP_DigestVerifyInit(md, nullptr, EVP_sm3(), nullptr, key) > 0 &&
             EVP_DigestVerify(md, der.data(), der.size(), msg.data(), msg.size()) == 1;
    }
    // A context attached with EVP_MD_CTX_set_pkey_ctx stays the caller's, so pctx is freed
    // separately.
    EVP_MD_CTX_free(md);
    EVP_PKEY_CTX_free(pctx);
    return ok;
}

// Digest of OpenSSL's own for a name such as "SHA256".
inline Bytes Digest(const char *name, const Bytes &data)
{
    Bytes out(EVP_MAX_MD_SIZE);
    unsigned len = 0;
    // An unknown name gives null here and so an empty result.
    EVP_MD *md = EVP_MD_fetch(nullptr, name, nullptr);
    bool ok = md && EVP_Digest(data.data(), data.size(), out.data(), &len, md, nullptr);
    EVP_MD_free(md);
    if (!ok)
        return {};
    out.resize(len);
    return out;
}

// PKCS#1 v1.5 padding takes at least 11 bytes, so a 256-byte key accepts up to 245 bytes of
// plaintext; longer input returns an empty vector.
inline Bytes RsaEncryptPkcs1(EVP_PKEY *key, const Bytes &plain)
{
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr);
    Bytes out(size_t(EVP_PKEY_get_size(key)));
    size_t len = out.size();
    bool ok = ctx && EVP_PKEY_encrypt_init(ctx) > 0 &&
              EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) > 0 &&
              EVP_PKEY_encrypt(ctx, out.data(), &len, plain.data(), plain.size()) > 0;
    EVP_PKEY_CTX_free(ctx);
    if (!ok)
        return {};
    out.resize(len);
    return out;
}

// The raw RSA private operation: the padded block.
inline Bytes RsaRawDecrypt(EVP_PKEY *key, const uint8_t *in, size_t len)
{
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr);
    // Without padding removal the result is as long as the modulus, with leading zeros and padding
    // bytes left in for the caller to examine.
    Bytes out(size_t(EVP_PKEY_get_size(key)));
    size_t outLen = out.size();
    bool ok = ctx && EVP_PKEY_decrypt_init(ctx) > 0 &&
              EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_NO_PADDING) > 0 &&
              EVP_PKEY_decrypt(ctx, out.data(), &outLen, in, len) > 0;
    EVP_PKEY_CTX_free(ctx);
    if (!ok)
        return {};
    out.resize(outLen);
    return out;
}

} // namespace keycrypto
