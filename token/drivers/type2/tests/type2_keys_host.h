// The host side of the key-pair tests: key records built from OpenSSL keys
// and the public-key operations done with OpenSSL, as the reference the
// driver's results are checked against.
#pragma once

#include "model/card_crypto.h"
#include "type2_host.h"

#include "kvbase.h"

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <string.h>
#include <string>

namespace kt {

using vt::Bytes;

// Copies the bytes, so the result outlives the record or buffer they came from.
inline Bytes B(const uint8_t *p, size_t n) { return Bytes(p, p + n); }

// Reads one number of a key as exactly n big-endian bytes, with zeros in front: 65537 in three
// bytes is 01 00 01. Records and comparisons need this fixed width, because OpenSSL drops leading
// zeros otherwise. A number wider than n fails the second expectation.
inline Bytes Number(const EVP_PKEY *k, const char *name, size_t n)
{
    // Must start as null so that OpenSSL allocates the number, which is then freed here.
    BIGNUM *bn = nullptr;
    Bytes out(n);
    EXPECT_EQ(1, EVP_PKEY_get_bn_param(k, name, &bn)) << name;
    EXPECT_EQ(int(n), BN_bn2binpad(bn, out.data(), int(n))) << name;
    BN_free(bn);
    return out;
}

// An RSA key pair: its DER form and its numbers.
struct RsaKey {
    // The numbers are big-endian at fixed widths. For a 2048-bit key n and d take 256 bytes, e
    // takes 3, and the primes, their exponents and the coefficient take 128 each.
    Bytes der, n, e, d, p, q, dp, dq, qinv;
};

// Splits a DER private key into its numbers. If the DER does not parse, the test is marked as
// failed and the key comes back with der set and the numbers empty.
inline RsaKey RsaFromDer(const Bytes &der)
{
    RsaKey k;
    k.der = der;
    // d2i_PrivateKey moves the pointer it is given past the key, so it gets a copy.
    const unsigned char *at = der.data();
    EVP_PKEY *pk = d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &at, long(der.size()));
    EXPECT_NE(nullptr, pk);
    if (!pk)
        return k;
    size_t len = size_t(EVP_PKEY_get_size(pk));
    k.n = Number(pk, OSSL_PKEY_PARAM_RSA_N, len);
    // Three bytes hold the common exponent 65537; a key with a longer one would fail the
    // expectation in Number.
    k.e = Number(pk, OSSL_PKEY_PARAM_RSA_E, 3);
    k.d = Number(pk, OSSL_PKEY_PARAM_RSA_D, len);
    k.p = Number(pk, OSSL_PKEY_PARAM_RSA_FACTOR1, len / 2);
    k.q = Number(pk, OSSL_PKEY_PARAM_RSA_FACTOR2, len / 2);
    k.dp = Number(pk, OSSL_PKEY_PARAM_RSA_EXPONENT1, len / 2);
    k.dq = Number(pk, OSSL_PKEY_PARAM_RSA_EXPONENT2, len / 2);
    k.qinv = Number(pk, OSSL_PKEY_PARAM_RSA_COEFFICIENT1, len / 2);
    EVP_PKEY_free(pk);
    return k;
}

// Goes through DER like the PEM reader, so RsaFromDer is the one place where the widths are
// decided.
inline RsaKey RsaNew(unsigned bits)
{
    Bytes der;
    EXPECT_TRUE(vt::RsaGenerate(bits, der));
    return RsaFromDer(der);
}

// Turns the PEM key into DER and leaves the rest to RsaFromDer. A missing or unreadable file does
// not stop the function: it passes on empty DER, and the caller gets a key without numbers and a
// failed test.
inline RsaKey RsaFromPem(const std::string &path)
{
    FILE *f = fopen(path.c_str(), "r");
    EXPECT_NE(nullptr, f) << path;
    EVP_PKEY *pk = f ? PEM_read_PrivateKey(f, nullptr, nullptr, nullptr) : nullptr;
    if (f)
        fclose(f);
    unsigned char *der = nullptr;
    // With a null der, OpenSSL allocates the output, which is why OPENSSL_free releases it below.
    // A negative length on error is treated as 0 when the bytes are copied.
    int len = pk ? i2d_PrivateKey(pk, &der) : 0;
    Bytes out(der, der + (len > 0 ? len : 0));
    OPENSSL_free(der);
    EVP_PKEY_free(pk);
    return RsaFromDer(out);
}

// Builds the driver's record from a key whose numbers are filled in. Each number starts at the
// beginning of its field, and the rest stays zero from the memset, so readers must take the length
// from byteLen or pubExpLen. Without withPrivate the private fields stay zero too.
inline BlkAsymKeyTag RsaRecord(const RsaKey &k, bool withPrivate = true)
{
    BlkAsymKeyTag r;
    memset(&r, 0, sizeof(r));
    r.algorithm = KV_ASYM_ALG_RSA;
    r.byteLen = uint32_t(k.n.size());
    r.body.rsa.pubExpLen = uint32_t(k.e.size());
    memcpy(r.body.rsa.pubExp, k.e.data(), k.e.size());
    memcpy(r.body.rsa.modulus, k.n.data(), k.n.size());
    if (withPrivate) {
        memcpy(r.body.rsa.privExp, k.d.data(), k.d.size());
        memcpy(r.body.rsa.prime1, k.p.data(), k.p.size());
        memcpy(r.body.rsa.prime2, k.q.data(), k.q.size());
        memcpy(r.body.rsa.exponent1, k.dp.data(), k.dp.size());
        memcpy(r.body.rsa.exponent2, k.dq.data(), k.dq.size());
        memcpy(r.body.rsa.coefficient, k.qinv.data(), k.qinv.size());
    }
    return r;
}

// An SM2 key pair d || X || Y.
inline Bytes Sm2New()
{
    Bytes k;
    EXPECT_TRUE(vt::Sm2Generate(k));
    return k;
}

// Needs the full 96 bytes: d at 0, X at 32 and Y at 64. Without withPrivate, d stays zero in the
// record.
inline BlkAsymKeyTag Sm2Record(const Bytes &key, bool withPrivate = true)
{
    BlkAsymKeyTag r;
    memset(&r, 0, sizeof(r));
    r.algorithm = KV_ASYM_ALG_SM2;
    // The size of one coordinate, not of the whole public key.
    r.byteLen = 32;
    memcpy(r.body.sm2.x, key.data() + 32, 32);
    memcpy(r.body.sm2.y, key.data() + 64, 32);
    if (withPrivate)
        memcpy(r.body.sm2.d, key.data(), 32);
    return r;
}

// Gives X || Y as 64 bytes, without the 04 byte that marks an uncompressed point.
inline Bytes Sm2Xy(const BlkAsymKeyTag &k) { return vt::Cat(B(k.body.sm2.x, 32), B(k.body.sm2.y, 32)); }
inline Bytes Modulus(const BlkAsymKeyTag &k) { return B(k.body.rsa.modulus, k.byteLen); }
inline Bytes Exponent(const BlkAsymKeyTag &k) { return B(k.body.rsa.pubExp, k.body.rsa.pubExpLen); }

// Builds an OpenSSL public key from the big-endian modulus and exponent. The caller frees it with
// EVP_PKEY_free. On failure the test is marked as failed and the result is null.
inline EVP_PKEY *RsaPublic(const Bytes &n, const Bytes &e)
{
    OSSL_PARAM_BLD *bld = OSSL_PARAM_BLD_new();
    BIGNUM *bn = BN_bin2bn(n.data(), int(n.size()), nullptr);
    BIGNUM *be = BN_bin2bn(e.data(), int(e.size()), nullptr);
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, bn);
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, be);
    // The builder only refers to the pushed numbers until this call copies them into params, so bn
    // and be must not be freed before it.
    OSSL_PARAM *params = OSSL_PARAM_BLD_to_param(bld);
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
    EVP_PKEY *pk = nullptr;
    EXPECT_TRUE(ctx && EVP_PKEY_fromdata_init(ctx) == 1 &&
                EVP_PKEY_fromdata(ctx, &pk, EVP_PKEY_PUBLIC_KEY, params) == 1);
    EVP_PKEY_CTX_free(ctx);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(bld);
    BN_free(bn);
    BN_free(be);
    return pk;
}

// The public operation of a key record without padding (in^e mod n), or
// with PKCS#1 type-2 padding when pad is set.
inline Bytes RsaPublicOp(const BlkAsymKeyTag &k, const Bytes &in, bool pad)
{
    EVP_PKEY *pk = RsaPublic(Modulus(k), Exponent(k));
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new(pk, nullptr);
    Bytes out(k.byteLen);
    size_t len = out.size();
    // Without padding the input must be as long as the modulus; with it, at most 11 bytes shorter,
    // so 117 for a 1024-bit key. Each step runs only if the one before it succeeded, and a null
    // ctx ends the chain at once.
    bool ok = ctx && EVP_PKEY_encrypt_init(ctx) == 1 &&
              EVP_PKEY_CTX_set_rsa_padding(ctx, pad ? RSA_PKCS1_PADDING : RSA_NO_PADDING) == 1 &&
              EVP_PKEY_encrypt(ctx, out.data(), &len, in.data(), in.size()) == 1;
    EXPECT_TRUE(ok);
    out.resize(ok ? len : 0);
    EVP_PKEY_CTX_free(ctx);
    EVP_PKEY_free(pk);
    return out;
}

// What a PKCS#1 v1.5 signature carries (the block without its type-1
// padding), or empty when the padding is wrong.
inline Bytes RsaRecover(const BlkAsymKeyTag &k, const Bytes &sig)
{
    EVP_PKEY *pk = RsaPublic(Modulus(k), Exponent(k));
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new(pk, nullptr);
    Bytes out(k.byteLen);
    size_t len = out.size();
    // No digest is set in the context, so OpenSSL strips the padding alone and returns DigestInfo
    // and digest together. Unlike RsaPublicOp, a failure here raises no expectation: it gives an
    // empty result, and the caller's comparison decides.
    bool ok = ctx && EVP_PKEY_verify_recover_init(ctx) == 1 &&
              EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1 &&
              EVP_PKEY_verify_recover(ctx, out.data(), &len, sig.data(), sig.size()) == 1;
    out.resize(ok ? len : 0);
    EVP_PKEY_CTX_free(ctx);
    EVP_PKEY_free(pk);
    return out;
}

// The DigestInfo prefixes of the hash ids (RFC 8017 and GM/T 0010 for SM3).
inline Bytes DigestInfo(uint32_t hashAlg)
{
    switch (hashAlg) {
    case KV_HASH_MD5:
        return {0x30, 0x20, 0x30, 0x0c, 0x06, 0x08, 0x2a, 0x86, 0x48,
                0x86, 0xf7, 0x0d, 0x02, 0x05, 0x05, 0x00, 0x04, 0x10};
    case KV_HASH_SHA1:
        return {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2b, 0x0e, 0x03, 0x02, 0x1a, 0x05, 0x00, 0x04, 0x14};
    case KV_HASH_SHA256:
        return {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
    case KV_HASH_SHA384:
        return {0x30, 0x41, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                0x65, 0x03, 0x04, 0x02, 0x02, 0x05, 0x00, 0x04, 0x30};
    case KV_HASH_SHA512:
        return {0x30, 0x51, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                0x65, 0x03, 0x04, 0x02, 0x03, 0x05, 0x00, 0x04, 0x40};
    case KV_HASH_SM3:
        return {0x30, 0x30, 0x30, 0x0c, 0x06, 0x08, 0x2a, 0x81, 0x1c,
                0xcf, 0x55, 0x01, 0x83, 0x11, 0x05, 0x00, 0x04, 0x20};
    // KV_HASH_MD5_SHA1 ends up here: its 36 bytes are signed without a DigestInfo, so joining this
    // result with the digest leaves the digest as it is.
    default:
        return {};
    }
}

// OpenSSL's name of a hash id, for the digests the tests feed in.
inline const char *HashName(uint32_t hashAlg)
{
    // KV_HASH_MD5_SHA1 has no entry because Digest splits it into two hashes before it asks for a
    // name.
    switch (hashAlg) {
    case KV_HASH_MD5:
        return "MD5";
    case KV_HASH_SHA1:
        return "SHA1";
    case KV_HASH_SHA256:
        return "SHA256";
    case KV_HASH_SHA384:
        return "SHA384";
    case KV_HASH_SHA512:
        return "SHA512";
    case KV_HASH_SM3:
        return "SM3";
    default:
        return "";
    }
}

// The combined id gives the MD5 digest followed by the SHA-1 digest, 16 + 20 = 36 bytes.
inline Bytes Digest(uint32_t hashAlg, const Bytes &data)
{
    if (hashAlg == KV_HASH_MD5_SHA1)
        return vt::Cat(vt::Digest("MD5", data), vt::Digest("SHA1", data));
    return vt::Digest(HashName(hashAlg), data);
}

// PKCS#1 v1.5 signature made by OpenSSL over a payload (DigestInfo || digest).
inline Bytes RsaSign(const RsaKey &k, const Bytes &payload)
{
    // The type-1 block is laid out by hand as 00 01 FF..FF 00 payload, because the private
    // operation is applied to it raw. With a 2048-bit key and 51 bytes of payload, the zero stands
    // at index 204 and the payload starts at 205. PKCS#1 wants at least eight FF bytes, so the
    // payload may have at most the key length minus 11.
    Bytes block(k.n.size(), 0xFF);
    block[0] = 0, block[1] = 1;
    block[block.size() - payload.size() - 1] = 0;
    memcpy(block.data() + block.size() - payload.size(), payload.data(), payload.size());
    Bytes sig;
    EXPECT_TRUE(vt::RsaRawPrivate(k.der, block, sig));
    return sig;
}

// Zero padding to whole blocks of a symmetric cipher.
inline Bytes PadZero(Bytes b, size_t block)
{
    // Input that is already whole blocks, or empty, gets nothing added; 20 bytes with a block of
    // 16 become 32. The length is not recorded, so zeros at the end of the data cannot be told
    // from padding. The block size must not be 0.
    while (b.size() % block)
        b.push_back(0);
    return b;
}

} // namespace kt
