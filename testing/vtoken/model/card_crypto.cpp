// Digests, block ciphers and RSA of the card emulations.
#include "model/card_crypto.h"
#include "model/token_crypto.h"

#include "model/card_crypto_detail.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

namespace vt {

using namespace card_crypto;

namespace {

PkeyPtr RsaPublic(const Bytes &n, const Bytes &e)
{
    // The builder keeps pointers to these numbers and reads them only when FromParams converts it,
    // so both must stay alive until that call.
    BnPtr bn(Bn(n)), be(Bn(e));
    BldPtr bld(OSSL_PARAM_BLD_new());
    if (!bn || !be || !bld || BN_is_zero(bn.get()) ||
        !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, bn.get()) ||
        !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, be.get()))
        return nullptr;
    return FromParams("RSA", EVP_PKEY_PUBLIC_KEY, bld.get());
}

PkeyPtr RsaPrivate(const Bytes &der)
{
    const unsigned char *p = der.data();
    return PkeyPtr(d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(der.size())));
}

Bytes ToDer(EVP_PKEY *key)
{
    unsigned char *buf = nullptr;
    int len = i2d_PrivateKey(key, &buf);
    if (len <= 0)
        return {};
    Bytes out(buf, buf + len);
    // The buffer holds the private key in clear, so it is wiped as it is freed.
    OPENSSL_clear_free(buf, static_cast<size_t>(len));
    return out;
}

} // namespace

Bytes Digest(const char *name, const Bytes &data)
{
    MdPtr md(EVP_MD_fetch(nullptr, name, nullptr));
    // Sized for the largest digest and cut to the real length afterwards: SM3 leaves 32 of the 64
    // bytes.
    Bytes out(EVP_MAX_MD_SIZE);
    unsigned int len = 0;
    if (!md || EVP_Digest(data.data(), data.size(), out.data(), &len, md.get(), nullptr) <= 0)
        return {};
    out.resize(len);
    return out;
}

Bytes Hmac(const char *digest, const Bytes &key, const Bytes &data)
{
    Bytes out(EVP_MAX_MD_SIZE);
    size_t len = 0;
    if (!EVP_Q_mac(nullptr, "HMAC", nullptr, digest, nullptr, key.data(), key.size(), data.data(),
                   data.size(), out.data(), out.size(), &len))
        return {};
    out.resize(len);
    return out;
}

bool BlockCipher(const std::string &name, const Bytes &key, const Bytes &iv, const Bytes &in, bool encrypt,
                 Bytes &out)
{
    CipherPtr cipher(EVP_CIPHER_fetch(nullptr, name.c_str(), nullptr));
    CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
    if (!cipher || !ctx || key.size() != static_cast<size_t>(EVP_CIPHER_get_key_length(cipher.get())))
        return false;
    size_t block = static_cast<size_t>(EVP_CIPHER_get_block_size(cipher.get()));
    size_t ivLen = static_cast<size_t>(EVP_CIPHER_get_iv_length(cipher.get()));
    // ECB modes have an IV length of zero and ignore iv; a CBC mode needs it at exactly the
    // cipher's length. Empty input passes as zero blocks.
    if (in.size() % block != 0 || (ivLen > 0 && iv.size() != ivLen))
        return false;
    // Padding is on by default and must go off before data flows: encryption would otherwise add a
    // block, and decryption would check and strip the last one.
    if (EVP_CipherInit_ex2(ctx.get(), cipher.get(), key.data(), ivLen ? iv.data() : nullptr, encrypt ? 1 : 0,
                           nullptr) <= 0 ||
        EVP_CIPHER_CTX_set_padding(ctx.get(), 0) <= 0)
        return false;
    // One spare block beyond the input is room OpenSSL may ask for; the two counts then give the
    // true length, so 32 bytes in give 32 out.
    out.assign(in.size() + block, 0);
    int n1 = 0, n2 = 0;
    if ((!in.empty() &&
         EVP_CipherUpdate(ctx.get(), out.data(), &n1, in.data(), static_cast<int>(in.size())) <= 0) ||
        EVP_CipherFinal_ex(ctx.get(), out.data() + n1, &n2) <= 0)
        return false;
    out.resize(static_cast<size_t>(n1 + n2));
    return true;
}

bool CbcMac(const std::string &cbcName, const Bytes &key, const Bytes &iv, const Bytes &in, Bytes &out)
{
    Bytes all;
    if (in.empty() || !BlockCipher(cbcName, key, iv, in, true, all))
        return false;
    // A CBC IV is as long as one block, so its size selects the last block: with a 16-byte IV, 48
    // bytes of input give ciphertext bytes 32 to 47. Empty input was refused above as it has no
    // last block.
    out.assign(all.end() - static_cast<long>(iv.size()), all.end());
    return true;
}

bool SameBytes(const Bytes &a, const Bytes &b)
{
    // Lengths go first because the comparison reads a.size() bytes from both; its time does not
    // depend on where they differ.
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

Bytes CardRandom(size_t n)
{
    Bytes out(n);
    if (n > 0 && RAND_bytes(out.data(), static_cast<int>(n)) != 1)
        return {};
    return out;
}

bool RsaGenerate(unsigned bits, Bytes &der)
{
    PkeyPtr key(GenerateRsa(bits));
    if (!key)
        return false;
    der = ToDer(key.get());
    return !der.empty();
}

bool RsaPoolKey(unsigned bits, Bytes &der)
{
    PkeyPtr key(PoolRsaKey(bits));
    if (!key)
        return false;
    der = ToDer(key.get());
    return !der.empty();
}

bool RsaFromParts(const Bytes &n, const Bytes &e, const Bytes &d, const std::vector<Bytes> &crt, Bytes &der)
{
    // Same order as crt: p, q, dP, dQ, qInv; the loop below pairs them by index.
    static const char *const names[] = {OSSL_PKEY_PARAM_RSA_FACTOR1, OSSL_PKEY_PARAM_RSA_FACTOR2,
                                        OSSL_PKEY_PARAM_RSA_EXPONENT1, OSSL_PKEY_PARAM_RSA_EXPONENT2,
                                        OSSL_PKEY_PARAM_RSA_COEFFICIENT1};
    BnPtr bn(Bn(n)), be(Bn(e)), bd(Bn(d));
    BldPtr bld(OSSL_PARAM_BLD_new());
    if (crt.size() != 5 || !bn || !be || !bd || !bld ||
        !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, bn.get()) ||
        !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, be.get()) ||
        !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_D, bd.get()))
        return false;
    // Keeps the five numbers alive until FromParams has read them through the builder.
    std::vector<BnPtr> parts;
    for (size_t i = 0; i < 5; ++i) {
        parts.emplace_back(Bn(crt[i]));
        if (!parts.back() || !OSSL_PARAM_BLD_push_BN(bld.get(), names[i], parts.back().get()))
            return false;
    }
    PkeyPtr key = FromParams("RSA", EVP_PKEY_KEYPAIR, bld.get());
    // Parts that parse may still not belong together; the pairwise check is what ties the private
    // half to the public one.
    PctxPtr check(key ? EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr) : nullptr);
    if (!check || EVP_PKEY_pairwise_check(check.get()) != 1)
        return false;
    der = ToDer(key.get());
    return !der.empty();
}

bool RsaFromDer(const Bytes &in, Bytes &der)
{
    const unsigned char *p = in.data();
    PkeyPtr key(d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, static_cast<long>(in.size())));
    PctxPtr check(key ? EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr) : nullptr);
    if (!check || EVP_PKEY_pairwise_check(check.get()) != 1)
        return false;
    der = ToDer(key.get());
    return !der.empty();
}

bool RsaPublicParts(const Bytes &der, Bytes &n, Bytes &e)
{
    PkeyPtr key = RsaPrivate(der);
    BIGNUM *bn = nullptr, *be = nullptr;
    if (!key || !EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_RSA_N, &bn) ||
        !EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_RSA_E, &be)) {
        // bn is already allocated when only the exponent failed; freeing null is harmless in the
        // other cases.
        BN_free(bn);
        return false;
    }
    BnPtr hold(bn), holdE(be);
    // The modulus is padded to the key size, 256 bytes for 2048 bits, while the exponent takes its
    // shortest form: 65537 becomes 01 00 01.
    n.assign(static_cast<size_t>(EVP_PKEY_get_size(key.get())), 0);
    e.assign(static_cast<size_t>(BN_num_bytes(be)), 0);
    return BN_bn2binpad(bn, n.data(), static_cast<int>(n.size())) > 0 &&
           BN_bn2binpad(be, e.data(), static_cast<int>(e.size())) > 0;
}

bool RsaRawPrivate(const Bytes &der, const Bytes &block, Bytes &out)
{
    PkeyPtr key = RsaPrivate(der);
    // The inner call is the overload on a parsed key, not recursion; it is reached only with a
    // block exactly as long as the modulus.
    return key && block.size() == static_cast<size_t>(EVP_PKEY_get_size(key.get())) &&
           RsaRawPrivate(key.get(), block, out);
}

bool RsaPkcs1Encrypt(const Bytes &n, const Bytes &e, const Bytes &data, Bytes &out)
{
    PkeyPtr key = RsaPublic(n, e);
    PctxPtr ctx(key ? EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr) : nullptr);
    size_t len = 0;
    // The call without an output buffer only asks for the size; the real one below fails when data
    // exceeds the modulus length less 11 bytes.
    if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) <= 0 ||
        EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) <= 0 ||
        EVP_PKEY_encrypt(ctx.get(), nullptr, &len, data.data(), data.size()) <= 0)
        return false;
    out.assign(len, 0);
    if (EVP_PKEY_encrypt(ctx.get(), out.data(), &len, data.data(), data.size()) <= 0)
        return false;
    out.resize(len);
    return true;
}

bool RsaPkcs1Decrypt(const Bytes &der, const Bytes &data, Bytes &out)
{
    PkeyPtr key = RsaPrivate(der);
    PctxPtr ctx(key ? EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr) : nullptr);
    // The plaintext is shorter than the ciphertext, so the input length is enough room. out is
    // overwritten even when decryption fails, so it counts only on true.
    size_t len = data.size();
    out.assign(len, 0);
    if (!ctx || EVP_PKEY_decrypt_init(ctx.get()) <= 0 ||
        EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) <= 0 ||
        EVP_PKEY_decrypt(ctx.get(), out.data(), &len, data.data(), data.size()) <= 0)
        return false;
    out.resize(len);
    return true;
}

} // namespace vt
