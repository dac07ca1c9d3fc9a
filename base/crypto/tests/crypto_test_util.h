// Helpers shared by the cryptography tests: hex conversion, seeded random
// bytes and OpenSSL reference digests and ciphers.
#ifndef KV_CRYPTO_TESTS_CRYPTO_TEST_UTIL_H
#define KV_CRYPTO_TESTS_CRYPTO_TEST_UTIL_H

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/provider.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace kvtest {

using Bytes = std::vector<uint8_t>;

inline Bytes FromHex(const std::string &hex)
{
    Bytes out;
    std::string digits;
    for (char c : hex)
        if (c != ' ')
            digits += c;
    for (size_t i = 0; i + 1 < digits.size(); i += 2)
        out.push_back(static_cast<uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16)));
    return out;
}

inline std::string ToHex(const uint8_t *p, size_t n)
{
    static const char kDigits[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        s += kDigits[p[i] >> 4];
        s += kDigits[p[i] & 15];
    }
    return s;
}
inline std::string ToHex(const Bytes &b) { return ToHex(b.data(), b.size()); }

inline Bytes RandomBytes(std::mt19937 &rng, size_t n)
{
    Bytes out(n);
    for (auto &b : out)
        b = static_cast<uint8_t>(rng());
    return out;
}

// Makes the legacy algorithms (DES, RC2, RC4, RIPEMD-160) available next to
// the default ones; tests only.
inline void LoadLegacyProvider()
{
    struct Providers {
        OSSL_PROVIDER *def = OSSL_PROVIDER_load(nullptr, "default");
        OSSL_PROVIDER *legacy = OSSL_PROVIDER_load(nullptr, "legacy");
        ~Providers()
        {
            if (legacy != nullptr)
                OSSL_PROVIDER_unload(legacy);
            if (def != nullptr)
                OSSL_PROVIDER_unload(def);
        }
    };
    static Providers providers;
}

// Digest of data by an OpenSSL digest name ("SM3", "SHA256", ...).
inline Bytes OsslDigest(const char *name, const Bytes &data)
{
    LoadLegacyProvider();
    EVP_MD *md = EVP_MD_fetch(nullptr, name, nullptr);
    Bytes out(EVP_MAX_MD_SIZE);
    unsigned int len = 0;
    if (md == nullptr || EVP_Digest(data.data(), data.size(), out.data(), &len, md, nullptr) != 1)
        len = 0;
    EVP_MD_free(md);
    out.resize(len);
    return out;
}

// One-shot OpenSSL reference for a cipher by name ("SM4-CBC", "RC2-ECB", ...):
// the key length follows key (RC2 also takes its effective key bits when
// rc2Bits is set), an empty iv passes none, padding only when asked.
inline Bytes OsslCipher(const char *name, bool decrypt, const Bytes &key, const Bytes &iv, const Bytes &in,
                        bool padding = false, int rc2Bits = 0)
{
    LoadLegacyProvider();
    EVP_CIPHER *cipher = EVP_CIPHER_fetch(nullptr, name, nullptr);
    if (cipher == nullptr) {
        ADD_FAILURE() << "OpenSSL has no cipher " << name;
        return {};
    }
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    int enc = decrypt ? 0 : 1;
    EVP_CipherInit_ex2(ctx, cipher, nullptr, nullptr, enc, nullptr);
    size_t keyLen = key.size();
    unsigned int bits = static_cast<unsigned int>(rc2Bits);
    OSSL_PARAM params[3] = {OSSL_PARAM_construct_size_t(OSSL_CIPHER_PARAM_KEYLEN, &keyLen), OSSL_PARAM_END,
                            OSSL_PARAM_END};
    if (rc2Bits != 0)
        params[1] = OSSL_PARAM_construct_uint(OSSL_CIPHER_PARAM_RC2_KEYBITS, &bits);
    EVP_CIPHER_CTX_set_params(ctx, params);
    EVP_CipherInit_ex2(ctx, nullptr, key.data(), iv.empty() ? nullptr : iv.data(), enc, nullptr);
    EVP_CIPHER_CTX_set_padding(ctx, padding ? 1 : 0);
    Bytes out(in.size() + 32);
    int n = 0, m = 0;
    EVP_CipherUpdate(ctx, out.data(), &n, in.data(), static_cast<int>(in.size()));
    EVP_CipherFinal_ex(ctx, out.data() + n, &m);
    EVP_CIPHER_CTX_free(ctx);
    EVP_CIPHER_free(cipher);
    out.resize(static_cast<size_t>(n + m));
    return out;
}

} // namespace kvtest

#endif
