// The host's 1024-bit RSA key for the key agreement of the type-1 HID
// transport: the setup frame carries 00 || modulus, and the token answers
// with the session key raw-encrypted under it.
#pragma once

#include "model/bytes.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

namespace vt {

struct HostRsaKey {
    HostRsaKey() : key(EVP_RSA_gen(1024)) {}
    ~HostRsaKey() { EVP_PKEY_free(key); }
    HostRsaKey(const HostRsaKey &) = delete;
    HostRsaKey &operator=(const HostRsaKey &) = delete;

    // The 128-byte big-endian modulus.
    Bytes Modulus() const
    {
        BIGNUM *n = nullptr;
        EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_N, &n);
        Bytes out(128);
        BN_bn2binpad(n, out.data(), 128);
        BN_free(n);
        return out;
    }
    // The payload of the setup frame: 00 || modulus.
    Bytes SetupPayload() const
    {
        Bytes out{0x00};
        Bytes n = Modulus();
        out.insert(out.end(), n.begin(), n.end());
        return out;
    }
    // Unpadded RSA decryption; empty when it fails.
    Bytes RawDecrypt(const Bytes &in) const
    {
        EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new(key, nullptr);
        size_t len = 128;
        Bytes out(128);
        bool ok = EVP_PKEY_decrypt_init(ctx) > 0 && EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_NO_PADDING) > 0 &&
                  EVP_PKEY_decrypt(ctx, out.data(), &len, in.data(), in.size()) > 0;
        EVP_PKEY_CTX_free(ctx);
        return ok ? out : Bytes();
    }

    EVP_PKEY *key;
};

} // namespace vt
