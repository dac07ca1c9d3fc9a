// OpenSSL as the reference side of the type-1 key tests: keys and key records
// from and to OpenSSL, digests, SM2 signatures checked and block ciphers run
// by OpenSSL.
#pragma once

#include "kvtype1.h"

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <memory>
#include <vector>

namespace t1ossl {

using Bytes = std::vector<uint8_t>;
using Pkey = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
inline Pkey Own(EVP_PKEY *k) { return Pkey(k, EVP_PKEY_free); }

// A number of the key, big-endian in width bytes.
inline Bytes Num(EVP_PKEY *k, const char *name, size_t width)
{
    BIGNUM *bn = nullptr;
    Bytes out(width);
    EXPECT_EQ(1, EVP_PKEY_get_bn_param(k, name, &bn));
    BN_bn2binpad(bn, out.data(), (int)width);
    BN_free(bn);
    return out;
}

// X || Y of an SM2 key.
inline Bytes Sm2Point(EVP_PKEY *k)
{
    uint8_t pt[65];
    size_t len = 0;
    EXPECT_EQ(1, EVP_PKEY_get_octet_string_param(k, OSSL_PKEY_PARAM_PUB_KEY, pt, sizeof(pt), &len));
    return Bytes(pt + 1, pt + len);
}

// An SM2 public key of X || Y.
inline Pkey Sm2Public(const Bytes &xy)
{
    Bytes pt = {0x04};
    pt.insert(pt.end(), xy.begin(), xy.end());
    OSSL_PARAM_BLD *bld = OSSL_PARAM_BLD_new();
    OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, "SM2", 0);
    OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, pt.data(), pt.size());
    OSSL_PARAM *params = OSSL_PARAM_BLD_to_param(bld);
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new_from_name(nullptr, "SM2", nullptr);
    EVP_PKEY *key = nullptr;
    EXPECT_EQ(1, EVP_PKEY_fromdata_init(ctx));
    EXPECT_EQ(1, EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_PUBLIC_KEY, params));
    EVP_PKEY_CTX_free(ctx);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(bld);
    return Own(key);
}

// The SM2 key pair as a key record.
inline BlkAsymKeyTag Sm2Record(EVP_PKEY *k)
{
    BlkAsymKeyTag r = {};
    r.algorithm = KV_ASYM_ALG_SM2;
    r.byteLen = 32;
    Bytes xy = Sm2Point(k), d = Num(k, OSSL_PKEY_PARAM_PRIV_KEY, 32);
    memcpy(r.body.sm2.x, xy.data(), 32);
    memcpy(r.body.sm2.y, xy.data() + 32, 32);
    memcpy(r.body.sm2.d, d.data(), 32);
    return r;
}

inline Bytes Digest(const char *name, const Bytes &in)
{
    Bytes out(64);
    unsigned int len = 0;
    EVP_MD *md = EVP_MD_fetch(nullptr, name, nullptr);
    EXPECT_EQ(1, EVP_Digest(in.data(), in.size(), out.data(), &len, md, nullptr));
    EVP_MD_free(md);
    out.resize(len);
    return out;
}

// r || s of an SM2 signature in the DER form OpenSSL verifies.
inline Bytes Sm2SignatureDer(const Bytes &rs)
{
    ECDSA_SIG *sig = ECDSA_SIG_new();
    ECDSA_SIG_set0(sig, BN_bin2bn(rs.data(), 32, nullptr), BN_bin2bn(rs.data() + 32, 32, nullptr));
    uint8_t *der = nullptr;
    int derLen = i2d_ECDSA_SIG(sig, &der);
    Bytes out = derLen > 0 ? Bytes(der, der + derLen) : Bytes();
    OPENSSL_free(der);
    ECDSA_SIG_free(sig);
    return out;
}

// One whole encryption by OpenSSL; no iv for the modes without one.
inline Bytes OsslEncrypt(const char *name, const Bytes &key, const Bytes &iv, bool padding, const Bytes &in)
{
    EVP_CIPHER *cipher = EVP_CIPHER_fetch(nullptr, name, nullptr);
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    Bytes out(in.size() + 32);
    int n = 0, m = 0;
    bool ok = cipher && ctx &&
              EVP_EncryptInit_ex2(ctx, cipher, key.data(), iv.empty() ? nullptr : iv.data(), nullptr) > 0 &&
              EVP_CIPHER_CTX_set_padding(ctx, padding ? 1 : 0) > 0 &&
              EVP_EncryptUpdate(ctx, out.data(), &n, in.data(), (int)in.size()) > 0 &&
              EVP_EncryptFinal_ex(ctx, out.data() + n, &m) > 0;
    EVP_CIPHER_CTX_free(ctx);
    EVP_CIPHER_free(cipher);
    EXPECT_TRUE(ok);
    out.resize(ok ? (size_t)(n + m) : 0);
    return out;
}

} // namespace t1ossl
