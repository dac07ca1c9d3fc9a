// An SM2 key pair held by OpenSSL, the other side of the remote unblock in
// the tests: a test key of the key folder (CTRL_TEST_KEYS_DIR) or a new one,
// which opens the token's C1 C3 C2 texts and checks r || s signatures.
#pragma once

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <stdint.h>

#include <cstdio>
#include <string>
#include <vector>

namespace ctrltest {

using Bytes = std::vector<uint8_t>;

// One DER item; INTEGER values lose their leading zeros and get a sign byte.
inline void DerAppend(Bytes &out, uint8_t tag, Bytes v)
{
    if (tag == 0x02) {
        while (v.size() > 1 && v[0] == 0 && !(v[1] & 0x80))
            v.erase(v.begin());
        if (v[0] & 0x80)
            v.insert(v.begin(), 0);
    }
    out.push_back(tag);
    if (v.size() >= 0x100)
        out.insert(out.end(), {0x82, static_cast<uint8_t>(v.size() >> 8), static_cast<uint8_t>(v.size())});
    else if (v.size() >= 0x80)
        out.insert(out.end(), {0x81, static_cast<uint8_t>(v.size())});
    else
        out.push_back(static_cast<uint8_t>(v.size()));
    out.insert(out.end(), v.begin(), v.end());
}

// An SM2 key pair held by OpenSSL: a test key of the key folder or a new one.
struct Sm2Key {
    explicit Sm2Key(const char *file)
    {
        std::string path = std::string(CTRL_TEST_KEYS_DIR) + "/" + file;
        FILE *f = std::fopen(path.c_str(), "r");
        if (f) {
            key = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
            std::fclose(f);
        }
    }
    Sm2Key() : key(EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2")) {}
    ~Sm2Key() { EVP_PKEY_free(key); }
    Sm2Key(const Sm2Key &) = delete;
    Sm2Key &operator=(const Sm2Key &) = delete;

    Bytes Private() const
    {
        BIGNUM *bn = nullptr;
        Bytes d(32);
        if (EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_PRIV_KEY, &bn) > 0)
            BN_bn2binpad(bn, d.data(), 32);
        BN_clear_free(bn);
        return d;
    }
    Bytes PublicXy() const
    {
        uint8_t point[65] = {};
        size_t len = 0;
        EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, point, sizeof(point), &len);
        return len == 65 ? Bytes(point + 1, point + 65) : Bytes();
    }
    // A C1 (X || Y) || C3 || C2 ciphertext opened by OpenSSL; empty when it does not open.
    Bytes Decrypt(const Bytes &c) const
    {
        if (c.size() <= 96)
            return {};
        Bytes body, der;
        DerAppend(body, 0x02, Bytes(c.begin(), c.begin() + 32));
        DerAppend(body, 0x02, Bytes(c.begin() + 32, c.begin() + 64));
        DerAppend(body, 0x04, Bytes(c.begin() + 64, c.begin() + 96));
        DerAppend(body, 0x04, Bytes(c.begin() + 96, c.end()));
        DerAppend(der, 0x30, body);
        EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr);
        size_t len = der.size();
        Bytes out(len);
        bool ok = ctx && EVP_PKEY_decrypt_init(ctx) > 0 &&
                  EVP_PKEY_decrypt(ctx, out.data(), &len, der.data(), der.size()) > 0;
        EVP_PKEY_CTX_free(ctx);
        out.resize(ok ? len : 0);
        return out;
    }
    // OpenSSL's check of a 64-byte r || s signature (SM3, identity 1234567812345678).
    bool Verifies(const Bytes &message, const Bytes &rs) const
    {
        if (rs.size() != 64)
            return false;
        ECDSA_SIG *sig = ECDSA_SIG_new();
        ECDSA_SIG_set0(sig, BN_bin2bn(rs.data(), 32, nullptr), BN_bin2bn(rs.data() + 32, 32, nullptr));
        unsigned char *der = nullptr;
        int derLen = i2d_ECDSA_SIG(sig, &der);
        ECDSA_SIG_free(sig);
        EVP_MD_CTX *md = EVP_MD_CTX_new();
        EVP_PKEY_CTX *pctx = nullptr;
        static const char id[] = "1234567812345678";
        bool ok = derLen > 0 &&
                  EVP_DigestVerifyInit_ex(md, &pctx, "SM3", nullptr, nullptr, key, nullptr) > 0 &&
                  EVP_PKEY_CTX_set1_id(pctx, id, 16) > 0 &&
                  EVP_DigestVerify(md, der, static_cast<size_t>(derLen), message.data(), message.size()) == 1;
        EVP_MD_CTX_free(md);
        OPENSSL_free(der);
        return ok;
    }
    EVP_PKEY *key = nullptr;
};

} // namespace ctrltest
