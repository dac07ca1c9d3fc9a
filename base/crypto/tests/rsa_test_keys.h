// RSA keys made by OpenSSL for the tests, with their numbers as big-endian
// byte strings, and OpenSSL's raw operations on them as the reference.
#ifndef KV_CRYPTO_TESTS_RSA_TEST_KEYS_H
#define KV_CRYPTO_TESTS_RSA_TEST_KEYS_H

#include "kvbase.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

namespace kv::test {

using Bytes = std::vector<uint8_t>;

// Supplies RSA keys for tests in three forms: an OpenSSL key object, big-endian byte strings and
// the library's own key record. Generated keys pass through FromPkey, which takes over the OpenSSL
// object and reads its numbers at fixed widths, and Record copies those into the fields. The other
// direction, PkeyFromNumbers, builds an OpenSSL key from byte strings so that OpenSSL can work
// with it, and OpensslRaw gives the unpadded reference result.
struct PkeyFree {
    void operator()(EVP_PKEY *k) const { EVP_PKEY_free(k); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

struct RsaTestKey {
    PkeyPtr pkey;
    uint32_t modLen = 0;
    // n and d take modLen bytes, e takes 4 and the others half of modLen, padded with zeros in
    // front. An empty string means that the number could not be read.
    Bytes n, e, d, p, q, dp, dq, qinv;

    // The key as a record: e in 4 bytes, every number at its field.
    BlkAsymKeyTag Record() const
    {
        BlkAsymKeyTag rec;
        // Cleared first so that the part of a field behind a shorter number is zero. The numbers
        // start at the beginning of their fields, so the key size must be one the record can hold.
        std::memset(&rec, 0, sizeof(rec));
        rec.algorithm = KV_ASYM_ALG_RSA;
        rec.byteLen = modLen;
        BlkAsymRsaBody &b = rec.body.rsa;
        // The length counts leading zeros: 65537 is stored as 00 01 00 01 with length 4.
        b.pubExpLen = static_cast<uint32_t>(e.size());
        std::memcpy(b.pubExp, e.data(), e.size());
        std::memcpy(b.modulus, n.data(), n.size());
        std::memcpy(b.privExp, d.data(), d.size());
        std::memcpy(b.prime1, p.data(), p.size());
        std::memcpy(b.prime2, q.data(), q.size());
        std::memcpy(b.exponent1, dp.data(), dp.size());
        std::memcpy(b.exponent2, dq.data(), dq.size());
        std::memcpy(b.coefficient, qinv.data(), qinv.size());
        return rec;
    }
};

inline Bytes BnParam(EVP_PKEY *pkey, const char *name, size_t len)
{
    BIGNUM *bn = nullptr;
    Bytes out(len);
    // With bn null, OpenSSL allocates the number and it must be freed here. BN_bn2binpad fails
    // when the value needs more than len bytes, and the result is then empty rather than cut
    // short.
    if (EVP_PKEY_get_bn_param(pkey, name, &bn) != 1 ||
        BN_bn2binpad(bn, out.data(), static_cast<int>(len)) < 0)
        out.clear();
    BN_clear_free(bn);
    return out;
}

// Reads the numbers of an OpenSSL key; e is kept in 4 big-endian bytes.
inline RsaTestKey FromPkey(EVP_PKEY *pkey)
{
    RsaTestKey key;
    // Takes ownership, so the caller must not free pkey afterwards.
    key.pkey.reset(pkey);
    key.modLen = static_cast<uint32_t>(EVP_PKEY_get_size(pkey));
    // Assumes two primes of equal size: a 2048-bit key has 256 modulus bytes and 128 for each
    // prime and CRT value.
    const size_t half = key.modLen / 2;
    key.n = BnParam(pkey, OSSL_PKEY_PARAM_RSA_N, key.modLen);
    key.e = BnParam(pkey, OSSL_PKEY_PARAM_RSA_E, 4);
    key.d = BnParam(pkey, OSSL_PKEY_PARAM_RSA_D, key.modLen);
    key.p = BnParam(pkey, OSSL_PKEY_PARAM_RSA_FACTOR1, half);
    key.q = BnParam(pkey, OSSL_PKEY_PARAM_RSA_FACTOR2, half);
    key.dp = BnParam(pkey, OSSL_PKEY_PARAM_RSA_EXPONENT1, half);
    key.dq = BnParam(pkey, OSSL_PKEY_PARAM_RSA_EXPONENT2, half);
    key.qinv = BnParam(pkey, OSSL_PKEY_PARAM_RSA_COEFFICIENT1, half);
    return key;
}

// A fresh OpenSSL key of the given size and public exponent.
inline RsaTestKey MakeOpensslKey(unsigned bits, unsigned long e = 65537)
{
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
    EVP_PKEY *pkey = nullptr;
    BIGNUM *bnE = BN_new();
    BN_set_word(bnE, e);
    if (ctx && EVP_PKEY_keygen_init(ctx) == 1 &&
        EVP_PKEY_CTX_set_rsa_keygen_bits(ctx, static_cast<int>(bits)) == 1 &&
        EVP_PKEY_CTX_set1_rsa_keygen_pubexp(ctx, bnE) == 1)
        EVP_PKEY_generate(ctx, &pkey);
    // The set1 call copies the exponent, so this number still belongs to the function and is freed
    // on both paths.
    BN_free(bnE);
    EVP_PKEY_CTX_free(ctx);
    return FromPkey(pkey);
}

// An OpenSSL key built from our numbers (big-endian), for its checks.
inline PkeyPtr PkeyFromNumbers(const Bytes &n, const Bytes &e, const Bytes &d, const Bytes &p, const Bytes &q,
                               const Bytes &dp, const Bytes &dq, const Bytes &qinv)
{
    OSSL_PARAM_BLD *bld = OSSL_PARAM_BLD_new();
    // The builder keeps only references to the numbers until OSSL_PARAM_BLD_to_param copies them,
    // so they are collected here and freed at the end; freeing one inside push would leave a
    // dangling reference.
    std::vector<BIGNUM *> bns;
    auto push = [&](const char *name, const Bytes &v) {
        BIGNUM *bn = BN_bin2bn(v.data(), static_cast<int>(v.size()), nullptr);
        bns.push_back(bn);
        OSSL_PARAM_BLD_push_BN(bld, name, bn);
    };
    push(OSSL_PKEY_PARAM_RSA_N, n);
    push(OSSL_PKEY_PARAM_RSA_E, e);
    push(OSSL_PKEY_PARAM_RSA_D, d);
    push(OSSL_PKEY_PARAM_RSA_FACTOR1, p);
    push(OSSL_PKEY_PARAM_RSA_FACTOR2, q);
    push(OSSL_PKEY_PARAM_RSA_EXPONENT1, dp);
    push(OSSL_PKEY_PARAM_RSA_EXPONENT2, dq);
    push(OSSL_PKEY_PARAM_RSA_COEFFICIENT1, qinv);
    OSSL_PARAM *params = OSSL_PARAM_BLD_to_param(bld);
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
    EVP_PKEY *pkey = nullptr;
    if (ctx && EVP_PKEY_fromdata_init(ctx) == 1)
        EVP_PKEY_fromdata(ctx, &pkey, EVP_PKEY_KEYPAIR, params);
    EVP_PKEY_CTX_free(ctx);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(bld);
    for (BIGNUM *bn : bns)
        BN_clear_free(bn);
    // Null when OpenSSL could not build the key, so callers should test the pointer before use.
    return PkeyPtr(pkey);
}

// OpenSSL's raw (unpadded) RSA: encrypt = public, decrypt = private.
inline Bytes OpensslRaw(EVP_PKEY *pkey, const Bytes &in, bool privateOp)
{
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new(pkey, nullptr);
    Bytes out(static_cast<size_t>(EVP_PKEY_get_size(pkey)));
    size_t outLen = out.size();
    // Init has to come before the padding mode, which applies to the chosen operation. Without
    // padding the input should be as long as the modulus, with leading zeros if needed. A failure
    // at any step gives an empty result.
    bool ok = ctx && (privateOp ? EVP_PKEY_decrypt_init(ctx) : EVP_PKEY_encrypt_init(ctx)) == 1 &&
              EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_NO_PADDING) == 1 &&
              (privateOp ? EVP_PKEY_decrypt(ctx, out.data(), &outLen, in.data(), in.size())
                         : EVP_PKEY_encrypt(ctx, out.data(), &outLen, in.data(), in.size())) == 1;
    EVP_PKEY_CTX_free(ctx);
    if (!ok)
        return {};
    out.resize(outLen);
    return out;
}

} // namespace kv::test

#endif
