// Host-side public-key steps for type-2 card tests, written directly on
// OpenSSL: RSA and SM2 keys of the host, verification of the card's
// signatures, and SM2 ciphertexts converted between OpenSSL's DER form and
// the card's C1 || C3 || C2.
#pragma once

#include "type2_host.h"

#include <openssl/asn1.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>

namespace vt {
namespace host {

// Owns the key it is given and frees it at the end of the scope. Copying is disabled because two
// owners would free the same key twice.
struct Key {
    explicit Key(EVP_PKEY *k) : pkey(k) {}
    ~Key() { EVP_PKEY_free(pkey); }
    Key(const Key &) = delete;
    Key &operator=(const Key &) = delete;
    EVP_PKEY *pkey;
};

// Big-endian with leading zeros up to width, since a BIGNUM does not keep them. If the key lacks
// the parameter, the result is width zero bytes.
inline Bytes BnBytes(EVP_PKEY *k, const char *name, size_t width)
{
    BIGNUM *bn = nullptr;
    Bytes out(width);
    if (EVP_PKEY_get_bn_param(k, name, &bn))
        BN_bn2binpad(bn, out.data(), static_cast<int>(width));
    BN_free(bn);
    return out;
}

// X || Y of an SM2 key.
inline Bytes Sm2Xy(EVP_PKEY *k)
{
    // An uncompressed point is 04 || X || Y, 1 + 32 + 32 bytes; the leading 04 is dropped on
    // return.
    Bytes point(65);
    size_t len = 0;
    EVP_PKEY_get_octet_string_param(k, OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size(), &len);
    return Bytes(point.begin() + 1, point.end());
}

// Builds a public key from the pushed parameters and consumes the builder, on failure as well. The
// caller owns the returned key, which is null if a step failed.
inline EVP_PKEY *FromParams(const char *type, OSSL_PARAM_BLD *bld)
{
    OSSL_PARAM *params = OSSL_PARAM_BLD_to_param(bld);
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr);
    EVP_PKEY *k = nullptr;
    if (!params || !ctx || EVP_PKEY_fromdata_init(ctx) <= 0 ||
        EVP_PKEY_fromdata(ctx, &k, EVP_PKEY_PUBLIC_KEY, params) <= 0)
        k = nullptr;
    EVP_PKEY_CTX_free(ctx);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(bld);
    return k;
}

inline EVP_PKEY *Sm2Public(const Bytes &xy)
{
    // Puts back the 04 that Sm2Xy strips. The builder keeps only a pointer to these bytes until
    // the parameters are built, so point has to live until FromParams returns.
    Bytes point = Cat({0x04}, xy);
    OSSL_PARAM_BLD *bld = OSSL_PARAM_BLD_new();
    OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, "SM2", 0);
    OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size());
    return FromParams("SM2", bld);
}

inline EVP_PKEY *RsaPublic(const Bytes &n, const Bytes &e)
{
    BIGNUM *bn = BN_bin2bn(n.data(), static_cast<int>(n.size()), nullptr);
    BIGNUM *be = BN_bin2bn(e.data(), static_cast<int>(e.size()), nullptr);
    OSSL_PARAM_BLD *bld = OSSL_PARAM_BLD_new();
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, bn);
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, be);
    EVP_PKEY *k = FromParams("RSA", bld);
    // The numbers may be freed only now, because the builder refers to them until FromParams has
    // converted it.
    BN_free(bn);
    BN_free(be);
    return k;
}

// r || s over the digest e as given.
inline bool Sm2Verify(const Bytes &xy, const Bytes &digest, const Bytes &rs)
{
    Key k(Sm2Public(xy));
    ECDSA_SIG *sig = ECDSA_SIG_new();
    // The signature object takes over both numbers, so freeing it frees them too. rs must hold at
    // least 64 bytes.
    ECDSA_SIG_set0(sig, BN_bin2bn(rs.data(), 32, nullptr), BN_bin2bn(rs.data() + 32, 32, nullptr));
    unsigned char *der = nullptr;
    // With a null der, OpenSSL allocates the buffer itself, hence the OPENSSL_free below.
    int len = i2d_ECDSA_SIG(sig, &der);
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, k.pkey, nullptr);
    bool ok = ctx && EVP_PKEY_verify_init(ctx) > 0 &&
              EVP_PKEY_verify(ctx, der, static_cast<size_t>(len), digest.data(), digest.size()) == 1;
    EVP_PKEY_CTX_free(ctx);
    OPENSSL_free(der);
    ECDSA_SIG_free(sig);
    return ok;
}

// OpenSSL's SM2 encryption (DER) turned into C1 (X || Y) || C3 || C2.
inline Bytes Sm2Encrypt(EVP_PKEY *k, const Bytes &plain)
{
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, k, nullptr);
    size_t len = 0;
    EVP_PKEY_encrypt_init(ctx);
    // Without an output buffer this call only reports an upper bound for the size. The second call
    // sets len to the real length, and the parser is given that rather than der.size().
    EVP_PKEY_encrypt(ctx, nullptr, &len, plain.data(), plain.size());
    Bytes der(len);
    EVP_PKEY_encrypt(ctx, der.data(), &len, plain.data(), plain.size());
    EVP_PKEY_CTX_free(ctx);
    const unsigned char *p = der.data();
    ASN1_SEQUENCE_ANY *seq = d2i_ASN1_SEQUENCE_ANY(nullptr, &p, static_cast<long>(len));
    Bytes out;
    // The sequence must hold four elements in this order: X, Y, the hash C3 and the cipher text
    // C2.
    if (!seq || sk_ASN1_TYPE_num(seq) != 4)
        return out;
    for (int i = 0; i < 4; ++i) {
        ASN1_TYPE *t = sk_ASN1_TYPE_value(seq, i);
        if (i < 2) {
            BIGNUM *bn = ASN1_INTEGER_to_BN(t->value.integer, nullptr);
            // A DER integer varies in length: it loses leading zeros and gains one when its top
            // bit is set. Padding to 32 bytes restores the fixed width that the card's layout
            // needs.
            Bytes v(32);
            BN_bn2binpad(bn, v.data(), 32);
            BN_free(bn);
            out = Cat(out, v);
        } else {
            out = Cat(out, Bytes(t->value.octet_string->data,
                                 t->value.octet_string->data + t->value.octet_string->length));
        }
    }
    sk_ASN1_TYPE_pop_free(seq, ASN1_TYPE_free);
    return out;
}

// Appends one DER element to out. The content may be at most 255 bytes, as the length is written
// in one byte, preceded by 0x81 from 128 on: 138 bytes of content are announced as 81 8A.
inline void DerAppend(Bytes &out, uint8_t tag, Bytes v)
{
    // A DER integer with its top bit set would read as negative, so a 32-byte coordinate starting
    // with 8F is written as 02 21 00 8F and so on. The content of an integer must not be empty.
    if (tag == 0x02 && (v[0] & 0x80))
        v.insert(v.begin(), 0);
    out.push_back(tag);
    if (v.size() >= 0x80)
        out.push_back(0x81);
    out.push_back(static_cast<uint8_t>(v.size()));
    out = Cat(out, v);
}

// C1 || C3 || C2 decrypted by OpenSSL.
inline Bytes Sm2Decrypt(EVP_PKEY *k, const Bytes &c)
{
    // c needs at least 96 bytes: 32 each for X, Y and C3, with the rest taken as C2. The inner
    // elements are built first because the outer sequence needs their total length.
    Bytes body;
    DerAppend(body, 0x02, Bytes(c.begin(), c.begin() + 32));
    DerAppend(body, 0x02, Bytes(c.begin() + 32, c.begin() + 64));
    DerAppend(body, 0x04, Bytes(c.begin() + 64, c.begin() + 96));
    DerAppend(body, 0x04, Bytes(c.begin() + 96, c.end()));
    Bytes der;
    DerAppend(der, 0x30, body);
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, k, nullptr);
    // The plain text is shorter than its DER cipher text, so this size is enough; the call then
    // sets len to the real length.
    size_t len = der.size();
    Bytes out(len);
    bool ok =
        EVP_PKEY_decrypt_init(ctx) > 0 && EVP_PKEY_decrypt(ctx, out.data(), &len, der.data(), der.size()) > 0;
    EVP_PKEY_CTX_free(ctx);
    out.resize(ok ? len : 0);
    return out;
}

// One routine for both directions, as only the init and the final call differ. The result is empty
// when OpenSSL reports an error.
inline Bytes RsaPkcs1(EVP_PKEY *k, const Bytes &in, bool encrypt)
{
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, k, nullptr);
    // Room for a modulus of up to 8192 bits; the resize at the end cuts it to the length OpenSSL
    // returns.
    size_t len = 1024;
    Bytes out(len);
    bool ok = (encrypt ? EVP_PKEY_encrypt_init(ctx) : EVP_PKEY_decrypt_init(ctx)) > 0 &&
              EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) > 0 &&
              (encrypt ? EVP_PKEY_encrypt(ctx, out.data(), &len, in.data(), in.size())
                       : EVP_PKEY_decrypt(ctx, out.data(), &len, in.data(), in.size())) > 0;
    EVP_PKEY_CTX_free(ctx);
    out.resize(ok ? len : 0);
    return out;
}

} // namespace host
} // namespace vt
