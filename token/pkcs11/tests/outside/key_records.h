// OpenSSL keys as the base library's key records, for the outside-test
// helpers that hand keys to the token library or to the base library.
#pragma once

#include "kvslotapi.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <string.h>

// A key parameter big-endian into width bytes.
inline bool KeyNumber(EVP_PKEY *key, const char *name, uint8_t *to, size_t width)
{
    BIGNUM *bn = nullptr;
    if (EVP_PKEY_get_bn_param(key, name, &bn) != 1)
        return false;
    bool ok = BN_bn2binpad(bn, to, int(width)) == int(width);
    BN_free(bn);
    return ok;
}

// The public part always; the private parts when withPrivate is set.
inline bool RsaRecord(EVP_PKEY *key, BlkAsymKeyTag *r, bool withPrivate = true)
{
    const size_t n = size_t(EVP_PKEY_get_size(key)), h = n / 2;
    if (n > sizeof(r->body.rsa.modulus) || h > sizeof(r->body.rsa.prime1))
        return false;
    r->algorithm = KV_ASYM_ALG_RSA;
    r->byteLen = uint32_t(n);
    r->body.rsa.pubExpLen = 4;
    if (!KeyNumber(key, OSSL_PKEY_PARAM_RSA_E, r->body.rsa.pubExp, 4) ||
        !KeyNumber(key, OSSL_PKEY_PARAM_RSA_N, r->body.rsa.modulus, n))
        return false;
    return !withPrivate || (KeyNumber(key, OSSL_PKEY_PARAM_RSA_D, r->body.rsa.privExp, n) &&
                            KeyNumber(key, OSSL_PKEY_PARAM_RSA_FACTOR1, r->body.rsa.prime1, h) &&
                            KeyNumber(key, OSSL_PKEY_PARAM_RSA_FACTOR2, r->body.rsa.prime2, h) &&
                            KeyNumber(key, OSSL_PKEY_PARAM_RSA_EXPONENT1, r->body.rsa.exponent1, h) &&
                            KeyNumber(key, OSSL_PKEY_PARAM_RSA_EXPONENT2, r->body.rsa.exponent2, h) &&
                            KeyNumber(key, OSSL_PKEY_PARAM_RSA_COEFFICIENT1, r->body.rsa.coefficient, h));
}

inline bool Sm2Record(EVP_PKEY *key, BlkAsymKeyTag *r, bool withPrivate = true)
{
    uint8_t point[65];
    size_t length = 0;
    if (EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, point, sizeof(point), &length) != 1 ||
        length != 65)
        return false;
    r->algorithm = KV_ASYM_ALG_SM2;
    r->byteLen = 32;
    memcpy(r->body.sm2.x, point + 1, 32);
    memcpy(r->body.sm2.y, point + 33, 32);
    return !withPrivate || KeyNumber(key, OSSL_PKEY_PARAM_PRIV_KEY, r->body.sm2.d, 32);
}

// An RSA or SM2 key's record; false for other keys.
inline bool KeyRecord(EVP_PKEY *key, BlkAsymKeyTag *r, bool withPrivate = true)
{
    memset(r, 0, sizeof(*r));
    return key && (EVP_PKEY_is_a(key, "RSA") ? RsaRecord(key, r, withPrivate)
                                             : EVP_PKEY_is_a(key, "SM2") && Sm2Record(key, r, withPrivate));
}
