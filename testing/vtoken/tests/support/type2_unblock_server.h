// The remote-unblock server of type-2 card tests, on OpenSSL.
#pragma once

#include "model/type2_card.h"

#include <cstdio>
#include <string>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

namespace vt {

// The remote-unblock server: its test key pair signs SM3(Z || message) under the default identity.
// Another key file (the countersigning key) or a key of its own (taken over) signs the same way.
struct UnblockServer {
    explicit UnblockServer(const std::string &pemFile = Type2Card::DefaultServerKeyFile())
    {
        FILE *f = std::fopen(pemFile.c_str(), "r");
        if (f) {
            key = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
            std::fclose(f);
        }
    }
    explicit UnblockServer(EVP_PKEY *own) : key(own) {}
    UnblockServer(const UnblockServer &) = delete;
    UnblockServer &operator=(const UnblockServer &) = delete;
    ~UnblockServer() { EVP_PKEY_free(key); }
    Bytes Sign(const Bytes &message) const
    {
        EVP_MD_CTX *md = EVP_MD_CTX_new();
        EVP_PKEY_CTX *pctx = nullptr;
        Bytes der(80);
        size_t len = der.size();
        static const char id[] = "1234567812345678";
        bool ok = EVP_DigestSignInit_ex(md, &pctx, "SM3", nullptr, nullptr, key, nullptr) > 0 &&
                  EVP_PKEY_CTX_set1_id(pctx, id, 16) > 0 &&
                  EVP_DigestSign(md, der.data(), &len, message.data(), message.size()) > 0;
        EVP_MD_CTX_free(md);
        const unsigned char *p = der.data();
        ECDSA_SIG *sig = ok ? d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(len)) : nullptr;
        Bytes rs(64);
        if (sig) {
            BN_bn2binpad(ECDSA_SIG_get0_r(sig), rs.data(), 32);
            BN_bn2binpad(ECDSA_SIG_get0_s(sig), rs.data() + 32, 32);
        }
        ECDSA_SIG_free(sig);
        return rs;
    }
    EVP_PKEY *key = nullptr;
};

} // namespace vt
