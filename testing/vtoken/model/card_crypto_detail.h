// Ownership wrappers and key building shared by the card cryptography sources.
#pragma once

#include "model/bytes.h"

#include <memory>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

namespace vt {
namespace card_crypto {

// The free function is a template argument, so the deleter carries no state; a null pointer never
// reaches F from these wrappers, since unique_ptr skips the deleter for null.
template <typename T, void (*F)(T *)> struct Deleter {
    void operator()(T *p) const { F(p); }
};
using BnPtr = std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_free>>;
using BldPtr = std::unique_ptr<OSSL_PARAM_BLD, Deleter<OSSL_PARAM_BLD, OSSL_PARAM_BLD_free>>;
using ParamPtr = std::unique_ptr<OSSL_PARAM, Deleter<OSSL_PARAM, OSSL_PARAM_free>>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using PctxPtr = std::unique_ptr<EVP_PKEY_CTX, Deleter<EVP_PKEY_CTX, EVP_PKEY_CTX_free>>;
using CipherCtxPtr = std::unique_ptr<EVP_CIPHER_CTX, Deleter<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free>>;
using CipherPtr = std::unique_ptr<EVP_CIPHER, Deleter<EVP_CIPHER, EVP_CIPHER_free>>;
using MdPtr = std::unique_ptr<EVP_MD, Deleter<EVP_MD, EVP_MD_free>>;
using SigPtr = std::unique_ptr<ECDSA_SIG, Deleter<ECDSA_SIG, ECDSA_SIG_free>>;
using GroupPtr = std::unique_ptr<EC_GROUP, Deleter<EC_GROUP, EC_GROUP_free>>;
using PointPtr = std::unique_ptr<EC_POINT, Deleter<EC_POINT, EC_POINT_free>>;
using BnCtxPtr = std::unique_ptr<BN_CTX, Deleter<BN_CTX, BN_CTX_free>>;

// Reads b as an unsigned big-endian number; empty input gives zero. The caller owns the result,
// which is null when allocation fails.
inline BIGNUM *Bn(const Bytes &b) { return BN_bin2bn(b.data(), static_cast<int>(b.size()), nullptr); }

// A key from the parameters collected in bld (selection: public key or key pair).
inline PkeyPtr FromParams(const char *type, int selection, OSSL_PARAM_BLD *bld)
{
    // This conversion reads the numbers pushed into bld, so the caller must keep them alive up to
    // here; the new key holds its own copies and params can go on return.
    ParamPtr params(OSSL_PARAM_BLD_to_param(bld));
    PctxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr));
    EVP_PKEY *raw = nullptr;
    // raw is set only by a successful build, so the failure path has nothing to free.
    if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) <= 0 ||
        EVP_PKEY_fromdata(ctx.get(), &raw, selection, params.get()) <= 0)
        return nullptr;
    return PkeyPtr(raw);
}

} // namespace card_crypto
} // namespace vt
