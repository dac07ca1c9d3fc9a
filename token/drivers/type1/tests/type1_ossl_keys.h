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

// SM2 encryption by OpenSSL under the public point X || Y, as the raw
// C1 || C3 || C2 (OpenSSL's order).
inline Bytes Sm2EncryptRaw(const Bytes &xy, const Bytes &plain)
{
    Pkey pub = Sm2Public(xy);
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, pub.get(), nullptr);
    size_t len = 0;
    Bytes der;
    bool ok = ctx && EVP_PKEY_encrypt_init(ctx) == 1 &&
              EVP_PKEY_encrypt(ctx, nullptr, &len, plain.data(), plain.size()) == 1;
    if (ok) {
        der.resize(len);
        ok = EVP_PKEY_encrypt(ctx, der.data(), &len, plain.data(), plain.size()) == 1;
        der.resize(ok ? len : 0);
    }
    EVP_PKEY_CTX_free(ctx);
    EXPECT_TRUE(ok);
    // SEQUENCE { INTEGER x, INTEGER y, OCTET STRING C3, OCTET STRING C2 }.
    size_t at = 0;
    auto take = [&](uint8_t tag) {
        Bytes v;
        if (at + 2 > der.size() || der[at] != tag)
            return v;
        size_t n = der[at + 1], head = 2;
        if (n & 0x80) {
            const size_t bytes = n & 0x7F;
            n = 0;
            for (size_t i = 0; i < bytes && at + 2 + i < der.size(); ++i)
                n = n << 8 | der[at + 2 + i];
            head += bytes;
        }
        if (tag == 0x30) {
            at += head;
            return Bytes{0};
        }
        if (at + head + n <= der.size())
            v.assign(der.begin() + (long)(at + head), der.begin() + (long)(at + head + n));
        at += head + n;
        return v;
    };
    auto fixed32 = [](Bytes v) {
        while (v.size() > 32 && v[0] == 0)
            v.erase(v.begin());
        v.insert(v.begin(), 32 - (v.size() < 32 ? v.size() : 32), 0);
        return v;
    };
    take(0x30);
    Bytes out = fixed32(take(0x02)), y = fixed32(take(0x02)), c3 = take(0x04), c2 = take(0x04);
    out.insert(out.end(), y.begin(), y.end());
    out.insert(out.end(), c3.begin(), c3.end());
    out.insert(out.end(), c2.begin(), c2.end());
    return out;
}

} // namespace t1ossl
