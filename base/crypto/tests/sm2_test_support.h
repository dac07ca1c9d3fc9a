// Shared by the SM2 and curve tests: fixed scalars through the test seam,
// OpenSSL keys built from our bytes, and the DER forms OpenSSL uses for SM2
// signatures and ciphertexts.
#ifndef KV_CRYPTO_TESTS_SM2_TEST_SUPPORT_H
#define KV_CRYPTO_TESTS_SM2_TEST_SUPPORT_H

#include "crypto/random_scalar.h"
#include "crypto_test_util.h"

#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <cstring>
#include <deque>
#include <memory>

namespace kvtest {

// Feeds the listed values, in order, as the next random scalars; cleared
// again when it goes out of scope.
class FixedScalars {
public:
    explicit FixedScalars(std::deque<Bytes> values) : values_(std::move(values))
    {
        kv::crypto::testing::SetScalarSource(&FixedScalars::Next, this);
    }
    ~FixedScalars() { kv::crypto::testing::ClearScalarSource(); }
    FixedScalars(const FixedScalars &) = delete;
    FixedScalars &operator=(const FixedScalars &) = delete;

private:
    static KvResult Next(void *context, uint8_t *out, size_t len)
    {
        auto *self = static_cast<FixedScalars *>(context);
        if (self->values_.empty())
            return KV_ERR_RANDOM;
        Bytes v = self->values_.front();
        self->values_.pop_front();
        if (v.size() != len)
            return KV_ERR_RANDOM;
        std::memcpy(out, v.data(), len);
        return KV_OK;
    }
    std::deque<Bytes> values_;
};

struct PkeyFree {
    void operator()(EVP_PKEY *p) const { EVP_PKEY_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// An OpenSSL key on a named group from our point (x || y) and optional d.
inline Pkey OsslKey(const char *groupName, const Bytes &point, const Bytes &d = Bytes())
{
    Bytes encoded;
    encoded.push_back(0x04);
    encoded.insert(encoded.end(), point.begin(), point.end());
    OSSL_PARAM_BLD *bld = OSSL_PARAM_BLD_new();
    BIGNUM *priv = d.empty() ? nullptr : BN_bin2bn(d.data(), static_cast<int>(d.size()), nullptr);
    OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, groupName, 0);
    OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, encoded.data(), encoded.size());
    if (priv)
        OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_PRIV_KEY, priv);
    OSSL_PARAM *params = OSSL_PARAM_BLD_to_param(bld);
    EVP_PKEY_CTX *ctx =
        EVP_PKEY_CTX_new_from_name(nullptr, std::strcmp(groupName, "SM2") ? "EC" : "SM2", nullptr);
    EVP_PKEY *key = nullptr;
    if (ctx && EVP_PKEY_fromdata_init(ctx) == 1)
        EVP_PKEY_fromdata(ctx, &key, priv ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY, params);
    EVP_PKEY_CTX_free(ctx);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(bld);
    BN_clear_free(priv);
    return Pkey(key);
}

// r || s (two halves of equal length) to DER and back.
inline Bytes SignatureToDer(const Bytes &rs)
{
    size_t half = rs.size() / 2;
    ECDSA_SIG *sig = ECDSA_SIG_new();
    ECDSA_SIG_set0(sig, BN_bin2bn(rs.data(), static_cast<int>(half), nullptr),
                   BN_bin2bn(rs.data() + half, static_cast<int>(half), nullptr));
    unsigned char *der = nullptr;
    int len = i2d_ECDSA_SIG(sig, &der);
    Bytes out(der, der + (len > 0 ? len : 0));
    OPENSSL_free(der);
    ECDSA_SIG_free(sig);
    return out;
}

inline Bytes SignatureFromDer(const Bytes &der, size_t half)
{
    const unsigned char *p = der.data();
    ECDSA_SIG *sig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der.size()));
    Bytes rs(2 * half);
    if (sig) {
        BN_bn2binpad(ECDSA_SIG_get0_r(sig), rs.data(), static_cast<int>(half));
        BN_bn2binpad(ECDSA_SIG_get0_s(sig), rs.data() + half, static_cast<int>(half));
    }
    ECDSA_SIG_free(sig);
    return rs;
}

// A digest context for OpenSSL signing or verifying with key; an SM2 key
// also carries the signer id when one is given.
struct OsslMdCtx {
    EVP_MD_CTX *md = EVP_MD_CTX_new();
    EVP_PKEY_CTX *pkey = nullptr;
    bool ok = true;
    OsslMdCtx(EVP_PKEY *key, const void *id, size_t idLen)
    {
        if (id == nullptr)
            return;
        pkey = EVP_PKEY_CTX_new(key, nullptr);
        if (EVP_PKEY_CTX_set1_id(pkey, id, idLen) == 1)
            EVP_MD_CTX_set_pkey_ctx(md, pkey);
        else
            ok = false;
    }
    ~OsslMdCtx()
    {
        EVP_MD_CTX_free(md);
        EVP_PKEY_CTX_free(pkey);
    }
    OsslMdCtx(const OsslMdCtx &) = delete;
    OsslMdCtx &operator=(const OsslMdCtx &) = delete;
};

// OpenSSL's DER signature over msg; empty when any step fails.
inline Bytes OsslSign(EVP_PKEY *key, const EVP_MD *digest, const Bytes &msg, const void *id = nullptr,
                      size_t idLen = 0)
{
    OsslMdCtx ctx(key, id, idLen);
    size_t derLen = 0;
    if (!ctx.ok || EVP_DigestSignInit(ctx.md, nullptr, digest, nullptr, key) != 1 ||
        EVP_DigestSign(ctx.md, nullptr, &derLen, msg.data(), msg.size()) != 1)
        return {};
    Bytes der(derLen);
    if (EVP_DigestSign(ctx.md, der.data(), &derLen, msg.data(), msg.size()) != 1)
        return {};
    der.resize(derLen);
    return der;
}

// Whether OpenSSL accepts the DER signature over msg.
inline bool OsslVerify(EVP_PKEY *key, const EVP_MD *digest, const Bytes &der, const Bytes &msg,
                       const void *id = nullptr, size_t idLen = 0)
{
    OsslMdCtx ctx(key, id, idLen);
    return ctx.ok && EVP_DigestVerifyInit(ctx.md, nullptr, digest, nullptr, key) == 1 &&
           EVP_DigestVerify(ctx.md, der.data(), der.size(), msg.data(), msg.size()) == 1;
}

// Minimal DER for the SM2 ciphertext SEQUENCE { x, y INTEGER, C3, C2 OCTET STRING }.
inline void DerLength(Bytes &out, size_t len)
{
    if (len < 0x80) {
        out.push_back(static_cast<uint8_t>(len));
    } else if (len < 0x100) {
        out.push_back(0x81);
        out.push_back(static_cast<uint8_t>(len));
    } else {
        out.push_back(0x82);
        out.push_back(static_cast<uint8_t>(len >> 8));
        out.push_back(static_cast<uint8_t>(len));
    }
}

inline void DerTlv(Bytes &out, uint8_t tag, const Bytes &value)
{
    out.push_back(tag);
    DerLength(out, value.size());
    out.insert(out.end(), value.begin(), value.end());
}

inline Bytes DerInteger(const uint8_t *be, size_t len)
{
    size_t skip = 0;
    while (skip + 1 < len && be[skip] == 0)
        ++skip;
    Bytes v;
    if (be[skip] & 0x80)
        v.push_back(0);
    v.insert(v.end(), be + skip, be + len);
    return v;
}

// C1 || C3 || C2 to OpenSSL's DER form.
inline Bytes CipherToDer(const Bytes &c)
{
    Bytes body;
    DerTlv(body, 0x02, DerInteger(c.data(), 32));
    DerTlv(body, 0x02, DerInteger(c.data() + 32, 32));
    DerTlv(body, 0x04, Bytes(c.begin() + 64, c.begin() + 96));
    DerTlv(body, 0x04, Bytes(c.begin() + 96, c.end()));
    Bytes out;
    DerTlv(out, 0x30, body);
    return out;
}

// OpenSSL's DER form to C1 || C3 || C2; empty on a parse failure.
inline Bytes CipherFromDer(const Bytes &der)
{
    size_t pos = 0;
    auto readTlv = [&](uint8_t tag, Bytes &value) {
        if (pos + 2 > der.size() || der[pos] != tag)
            return false;
        ++pos;
        size_t len = der[pos++];
        if (len & 0x80) {
            size_t n = len & 0x7F;
            len = 0;
            for (size_t i = 0; i < n; ++i)
                len = len << 8 | der[pos++];
        }
        if (pos + len > der.size())
            return false;
        value.assign(der.begin() + pos, der.begin() + pos + len);
        pos += len;
        return true;
    };
    Bytes seq, x, y, c3, c2;
    if (!readTlv(0x30, seq))
        return Bytes();
    pos -= seq.size();
    if (!readTlv(0x02, x) || !readTlv(0x02, y) || !readTlv(0x04, c3) || !readTlv(0x04, c2))
        return Bytes();
    auto fixed = [](const Bytes &v) {
        Bytes out(32, 0);
        size_t n = v.size() > 32 ? 32 : v.size();
        std::memcpy(out.data() + 32 - n, v.data() + v.size() - n, n);
        return out;
    };
    Bytes out = fixed(x);
    Bytes fy = fixed(y);
    out.insert(out.end(), fy.begin(), fy.end());
    out.insert(out.end(), c3.begin(), c3.end());
    out.insert(out.end(), c2.begin(), c2.end());
    return out;
}

} // namespace kvtest

#endif
