#include "model/token_crypto.h"

#include <memory>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>

namespace vt {

namespace {

template <typename T, void (*F)(T *)> struct Deleter {
    void operator()(T *p) const { F(p); }
};
using BnPtr = std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_free>>;
using BldPtr = std::unique_ptr<OSSL_PARAM_BLD, Deleter<OSSL_PARAM_BLD, OSSL_PARAM_BLD_free>>;
using ParamPtr = std::unique_ptr<OSSL_PARAM, Deleter<OSSL_PARAM, OSSL_PARAM_free>>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using PctxPtr = std::unique_ptr<EVP_PKEY_CTX, Deleter<EVP_PKEY_CTX, EVP_PKEY_CTX_free>>;
using CipherCtxPtr = std::unique_ptr<EVP_CIPHER_CTX, Deleter<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free>>;

} // namespace

bool RsaRawPublic(const Bytes &modulus, uint32_t exponent, const Bytes &block, Bytes &out)
{
    if (modulus.empty() || block.size() != modulus.size())
        return false;
    BnPtr n(BN_bin2bn(modulus.data(), static_cast<int>(modulus.size()), nullptr));
    BnPtr e(BN_new());
    BldPtr bld(OSSL_PARAM_BLD_new());
    if (!n || !e || !bld || !BN_set_word(e.get(), exponent) || BN_is_zero(n.get()) ||
        !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, n.get()) ||
        !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, e.get()))
        return false;
    ParamPtr params(OSSL_PARAM_BLD_to_param(bld.get()));
    PctxPtr fromData(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
    EVP_PKEY *raw = nullptr;
    if (!params || !fromData || EVP_PKEY_fromdata_init(fromData.get()) <= 0 ||
        EVP_PKEY_fromdata(fromData.get(), &raw, EVP_PKEY_PUBLIC_KEY, params.get()) <= 0)
        return false;
    PkeyPtr key(raw);
    PctxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
    size_t len = 0;
    if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) <= 0 ||
        EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_NO_PADDING) <= 0 ||
        EVP_PKEY_encrypt(ctx.get(), nullptr, &len, block.data(), block.size()) <= 0)
        return false;
    out.assign(len, 0);
    if (EVP_PKEY_encrypt(ctx.get(), out.data(), &len, block.data(), block.size()) <= 0)
        return false;
    out.resize(len);
    return true;
}

namespace {

bool EcbNoPad(const char *name, size_t block, const Bytes &key16, const Bytes &in, bool encrypt, Bytes &out)
{
    if (key16.size() != 16 || in.size() % block != 0)
        return false;
    CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
    EVP_CIPHER *cipher = EVP_CIPHER_fetch(nullptr, name, nullptr);
    bool ok = ctx && cipher && EVP_CipherInit_ex2(ctx.get(), cipher, key16.data(), nullptr, encrypt ? 1 : 0, nullptr) > 0 &&
              EVP_CIPHER_CTX_set_padding(ctx.get(), 0) > 0;
    EVP_CIPHER_free(cipher);
    if (!ok)
        return false;
    out.assign(in.size() + 8, 0);
    int n1 = 0, n2 = 0;
    if (EVP_CipherUpdate(ctx.get(), out.data(), &n1, in.data(), static_cast<int>(in.size())) <= 0 ||
        EVP_CipherFinal_ex(ctx.get(), out.data() + n1, &n2) <= 0)
        return false;
    out.resize(static_cast<size_t>(n1 + n2));
    return true;
}

} // namespace

bool Des3Ecb(const Bytes &key16, const Bytes &in, bool encrypt, Bytes &out)
{
    return EcbNoPad("DES-EDE-ECB", 8, key16, in, encrypt, out);
}

bool Sm4Ecb(const Bytes &key16, const Bytes &in, bool encrypt, Bytes &out)
{
    return EcbNoPad("SM4-ECB", 16, key16, in, encrypt, out);
}

bool Sm3(const Bytes &in, Bytes &out)
{
    EVP_MD *md = EVP_MD_fetch(nullptr, "SM3", nullptr);
    if (!md)
        return false;
    out.assign(32, 0);
    unsigned int n = 0;
    bool ok = EVP_Digest(in.data(), in.size(), out.data(), &n, md, nullptr) > 0 && n == 32;
    EVP_MD_free(md);
    return ok;
}

bool RetailMac4(const Bytes &key16, const Bytes &iv8, const Bytes &data, Bytes &out)
{
    if (key16.size() != 16 || iv8.size() != 8)
        return false;
    Bytes padded = data;
    padded.push_back(0x80);
    while (padded.size() % 8 != 0)
        padded.push_back(0);
    Bytes single(key16.begin(), key16.begin() + 8);
    single.insert(single.end(), key16.begin(), key16.begin() + 8);
    Bytes chain = iv8, block(8), next;
    for (size_t at = 0; at < padded.size(); at += 8) {
        for (size_t i = 0; i < 8; ++i)
            block[i] = static_cast<uint8_t>(chain[i] ^ padded[at + i]);
        if (!Des3Ecb(at + 8 < padded.size() ? single : key16, block, true, next))
            return false;
        chain = next;
    }
    out.assign(chain.begin(), chain.begin() + 4);
    return true;
}

} // namespace vt
