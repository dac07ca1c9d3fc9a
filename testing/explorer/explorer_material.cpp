/*
 * Builds the keys, certificates and wrapped key pairs that the explored changes write to a card,
 * and hands them out through M(). Make() works in dependency order: key pairs first, then
 * certificates over them, then the envelopes, which need both the pair they carry and the key they
 * are wrapped to. Except in the type 1 envelope, a fixed session key joins the two halves: one
 * half wraps it, the other is enciphered under it.
 */
#include "explorer_material.h"

#include "model/token_crypto.h"

#include "kvbase.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/x509.h>
#include <stddef.h>
#include <string.h>

#include <algorithm>
#include <vector>

namespace explorer {

namespace {

using namespace gmt;

// The null der makes i2d allocate the buffer; a failed encoding comes back as empty bytes.
Bytes NameDer(X509_NAME *name)
{
    unsigned char *der = nullptr;
    const int n = i2d_X509_NAME(name, &der);
    Bytes out(der, der + (n > 0 ? n : 0));
    OPENSSL_free(der);
    return out;
}

// A certificate of the subject key, signed by the issuer key.
Certificate MakeCertificate(EVP_PKEY *subjectKey, EVP_PKEY *issuerKey, const char *subject, long serial)
{
    X509 *x = X509_new();
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), serial);
    ASN1_TIME_set(X509_getm_notBefore(x), 1700000000);
    ASN1_TIME_set(X509_getm_notAfter(x), 1900000000);
    X509_set_pubkey(x, subjectKey);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(x), "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char *>(subject), -1, -1, 0);
    X509_NAME_add_entry_by_txt(X509_get_issuer_name(x), "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char *>("Explorer issuer"), -1, -1, 0);
    // Signing follows the last field set, because the signature covers them; changing x afterwards
    // would invalidate it.
    X509_sign(x, issuerKey, EVP_sha256());
    Certificate c;
    unsigned char *der = nullptr;
    const int n = i2d_X509(x, &der);
    c.der.assign(der, der + (n > 0 ? n : 0));
    OPENSSL_free(der);
    c.subject = NameDer(X509_get_subject_name(x));
    c.issuer = NameDer(X509_get_issuer_name(x));
    BIGNUM *bn = ASN1_INTEGER_to_BN(X509_get_serialNumber(x), nullptr);
    c.serial.resize(size_t(BN_num_bytes(bn)));
    BN_bn2bin(bn, c.serial.data());
    BN_free(bn);
    X509_free(x);
    return c;
}

// The bytes rise by 7 from 0x31 to 0x9A (0x31 + 7 * 15). Sixteen is the SM4 key size, and the
// constant value lets separate calls agree on the key.
Bytes SessionKey()
{
    Bytes k(16);
    for (size_t i = 0; i < k.size(); ++i)
        k[i] = uint8_t(0x31 + 7 * i);
    return k;
}

// An ENVELOPEDKEYBLOB of the exchange key pair: its private value under
// SM4-ECB with k, k SM2-encrypted to wrapTo.
Bytes Sm2Envelope(const OsslKey &exchange, const OsslKey &wrapTo)
{
    const Bytes k = SessionKey(), wrapped = skfclient::Sm2EncryptToBlob(wrapTo, k);
    const Bytes encrypted =
        skfclient::CipherEncrypt("SM4-ECB", k, Bytes(16, 0), skfclient::Sm2PrivateScalar(exchange), false);
    // The enciphered private value must be exactly 32 bytes, since the copy below takes that many;
    // otherwise the envelope is empty.
    if (wrapped.empty() || encrypted.size() != 32)
        return {};
    // The cipher blob is the structure's variable-length tail, so the size is its offset plus the
    // wrapped length, not sizeof.
    Bytes blob(offsetof(ENVELOPEDKEYBLOB, ECCCipherBlob) + wrapped.size(), 0);
    auto *env = reinterpret_cast<ENVELOPEDKEYBLOB *>(blob.data());
    env->Version = 1;
    env->ulSymmAlgID = SGD_SM4_ECB;
    env->ulBits = 256;
    // The field holds 64 bytes; a 256-bit value sits in its second half, after 32 bytes of the
    // zero fill.
    memcpy(env->cbEncryptedPriKey + 32, encrypted.data(), 32);
    env->PubKey = skfclient::Sm2PublicBlob(exchange);
    memcpy(blob.data() + offsetof(ENVELOPEDKEYBLOB, ECCCipherBlob), wrapped.data(), wrapped.size());
    return blob;
}

// The base library's key record of an OpenSSL RSA key.
BlkAsymKeyTag RsaRecord(EVP_PKEY *key, bool withPrivate)
{
    BlkAsymKeyTag r = {};
    const size_t n = size_t(EVP_PKEY_get_size(key)), h = n / 2;
    r.algorithm = KV_ASYM_ALG_RSA;
    r.byteLen = uint32_t(n);
    r.body.rsa.pubExpLen = 4;
    struct Part {
        const char *name;
        uint8_t *to;
        size_t width;
    };
    std::vector<Part> parts = {{OSSL_PKEY_PARAM_RSA_E, r.body.rsa.pubExp, 4},
                               {OSSL_PKEY_PARAM_RSA_N, r.body.rsa.modulus, n}};
    if (withPrivate)
        parts.insert(parts.end(), {{OSSL_PKEY_PARAM_RSA_D, r.body.rsa.privExp, n},
                                   {OSSL_PKEY_PARAM_RSA_FACTOR1, r.body.rsa.prime1, h},
                                   {OSSL_PKEY_PARAM_RSA_FACTOR2, r.body.rsa.prime2, h},
                                   {OSSL_PKEY_PARAM_RSA_EXPONENT1, r.body.rsa.exponent1, h},
                                   {OSSL_PKEY_PARAM_RSA_EXPONENT2, r.body.rsa.exponent2, h},
                                   {OSSL_PKEY_PARAM_RSA_COEFFICIENT1, r.body.rsa.coefficient, h}});
    for (const Part &p : parts) {
        const Bytes v = vt::KeyNumber(key, p.name, p.width);
        memcpy(p.to, v.data(), std::min(v.size(), p.width));
    }
    return r;
}

// The recipient's record has only public numbers, while the pair's has the private ones too, as
// they are what is carried. Any result but KV_OK gives empty bytes.
Bytes Type1Envelope(const OsslKey &pair, const OsslKey &to)
{
    const BlkAsymKeyTag recipient = RsaRecord(to.get(), false), keyPair = RsaRecord(pair.get(), true);
    uint8_t *envelope = nullptr;
    uint32_t length = 0;
    Bytes out;
    if (KvCfcaEnvelopData(&recipient, KV_SYMM_3DES_3KEY, &keyPair, &envelope, &length) == KV_OK)
        out.assign(envelope, envelope + length);
    KvMemFree(reinterpret_cast<void **>(&envelope));
    return out;
}

// Writes the low byte first: 0x10007 in 4 bytes becomes 07 00 01 00.
void PutWord(Bytes *out, uint32_t value, int bytes)
{
    for (int i = 0; i < bytes; ++i)
        out->push_back(uint8_t(value >> (8 * i)));
}

Bytes Type2Envelope(const OsslKey &pair, const OsslKey &to)
{
    constexpr uint32_t kEnvelopeSymmetric = 0x10007;
    const Bytes k = SessionKey();
    Bytes der = skfclient::RsaPrivateDer(pair);
    // ECB needs whole blocks: 1190 bytes grow to 1200, while 1200 stay 1200. The DER header gives
    // the real length, so a reader can tell the zeros from the key.
    der.resize((der.size() + 15) / 16 * 16, 0);
    const Bytes wrapped = skfclient::RsaEncryptPkcs1(to, k);
    const Bytes block = skfclient::CipherEncrypt("SM4-ECB", k, Bytes(16, 0), der, false);
    Bytes out;
    PutWord(&out, 1, 2);
    PutWord(&out, 1, 4);
    PutWord(&out, kEnvelopeSymmetric, 4);
    // The fields up to and including this length take 14 bytes. A 2048-bit recipient key gives 256
    // wrapped bytes, so the block's length starts at offset 270.
    PutWord(&out, uint32_t(wrapped.size()), 4);
    out.insert(out.end(), wrapped.begin(), wrapped.end());
    PutWord(&out, uint32_t(block.size()), 4);
    out.insert(out.end(), block.begin(), block.end());
    return out;
}

Material Make()
{
    Material m;
    m.rsa = OsslKey(vt::PoolRsaKey(1024));
    m.rsaSign = OsslKey(vt::PoolRsaKey(2048));
    m.sm2 = OsslKey(vt::GenerateSm2());
    m.sm2Other = OsslKey(vt::GenerateSm2());
    m.rsaOther = skfclient::NewRsaKey(1024);
    m.sm2Cert = MakeCertificate(m.sm2.get(), m.rsa.get(), "Explorer signature key", 11);
    m.otherCert = MakeCertificate(m.sm2.get(), m.rsa.get(), "Explorer other certificate", 12);
    m.rsaCert = MakeCertificate(m.rsa.get(), m.rsa.get(), "Explorer RSA key", 13);
    m.aes.resize(16);
    for (size_t i = 0; i < m.aes.size(); ++i)
        m.aes[i] = uint8_t(0xA0 + i);
    m.eccEnvelope = Sm2Envelope(m.sm2Other, m.sm2);
    // Wrapping and enciphering must share this k, or the unwrapped session key would not open the
    // private key.
    const Bytes k = SessionKey();
    m.rsaWrappedKey = skfclient::RsaEncryptPkcs1(m.rsaSign, k);
    m.rsaEncryptedKey =
        skfclient::CipherEncrypt("SM4-ECB", k, Bytes(16, 0), skfclient::RsaPrivateDer(m.rsaOther), true);
    m.rsaUnwrapped = skfclient::NewRsaKey(2048);
    m.type1Envelope = Type1Envelope(m.rsaUnwrapped, m.rsaSign);
    m.type2Envelope = Type2Envelope(m.rsaUnwrapped, m.rsaSign);
    return m;
}

} // namespace

// The local static is initialised once per process. Generated keys and encryption padding are
// random, so programs forked before the first call would each make different material.
const Material &M()
{
    static const Material material = Make();
    return material;
}

} // namespace explorer
