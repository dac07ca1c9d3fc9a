// SM2 of the card emulations: key pairs, signatures, encryption in the
// C1 || C3 || C2 order, the Z value and the key exchange.
#include "model/card_crypto.h"

#include "model/card_crypto_detail.h"

#include <cstdio>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/obj_mac.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

namespace vt {

using namespace card_crypto;

namespace {

PkeyPtr Sm2Key(const Bytes &key, bool withPrivate)
{
    if (key.size() != (withPrivate ? 96u : 64u))
        return nullptr;
    Bytes point{0x04};
    point.insert(point.end(), key.end() - 64, key.end());
    BldPtr bld(OSSL_PARAM_BLD_new());
    BnPtr d(withPrivate ? Bn(Bytes(key.begin(), key.begin() + 32)) : nullptr);
    if (!bld || !OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, "SM2", 0) ||
        !OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()) ||
        (withPrivate && (!d || !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PRIV_KEY, d.get()))))
        return nullptr;
    return FromParams("SM2", withPrivate ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY, bld.get());
}

// DER pieces of the SM2 ciphertext structure {INTEGER x, INTEGER y, OCTET STRING hash, OCTET STRING c2}.
void DerLength(Bytes &out, size_t n)
{
    if (n < 0x80) {
        out.push_back(static_cast<uint8_t>(n));
    } else if (n < 0x100) {
        out.insert(out.end(), {0x81, static_cast<uint8_t>(n)});
    } else if (n < 0x10000) {
        out.insert(out.end(), {0x82, static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)});
    } else {
        out.insert(out.end(), {0x83, static_cast<uint8_t>(n >> 16), static_cast<uint8_t>(n >> 8),
                               static_cast<uint8_t>(n)});
    }
}

void DerItem(Bytes &out, uint8_t tag, const Bytes &value)
{
    out.push_back(tag);
    DerLength(out, value.size());
    out.insert(out.end(), value.begin(), value.end());
}

Bytes DerInteger(const Bytes &unsignedValue)
{
    size_t i = 0;
    while (i + 1 < unsignedValue.size() && unsignedValue[i] == 0)
        ++i;
    Bytes v(unsignedValue.begin() + static_cast<long>(i), unsignedValue.end());
    if (v.empty() || v[0] & 0x80)
        v.insert(v.begin(), 0);
    return v;
}

bool DerRead(const Bytes &in, size_t &at, uint8_t tag, Bytes &value)
{
    if (at + 2 > in.size() || in[at] != tag)
        return false;
    size_t n = in[at + 1];
    at += 2;
    if (n & 0x80) {
        size_t count = n & 0x7F;
        if (count == 0 || count > 3 || at + count > in.size())
            return false;
        n = 0;
        for (size_t i = 0; i < count; ++i)
            n = n << 8 | in[at++];
    }
    if (n > in.size() - at)
        return false;
    value.assign(in.begin() + static_cast<long>(at), in.begin() + static_cast<long>(at + n));
    at += n;
    return true;
}

Bytes Fixed32(const Bytes &integer)
{
    size_t i = 0;
    while (integer.size() - i > 32 && integer[i] == 0)
        ++i;
    Bytes v(integer.begin() + static_cast<long>(i), integer.end());
    if (v.size() > 32)
        return {};
    v.insert(v.begin(), 32 - v.size(), 0);
    return v;
}

Bytes Pad32(const BIGNUM *bn)
{
    Bytes out(32);
    if (BN_bn2binpad(bn, out.data(), 32) != 32)
        return {};
    return out;
}

PointPtr PointOf(const EC_GROUP *group, const Bytes &xy, BN_CTX *ctx)
{
    if (xy.size() != 64)
        return nullptr;
    PointPtr p(EC_POINT_new(group));
    BnPtr x(BN_bin2bn(xy.data(), 32, nullptr)), y(BN_bin2bn(xy.data() + 32, 32, nullptr));
    if (!p || !x || !y || !EC_POINT_set_affine_coordinates(group, p.get(), x.get(), y.get(), ctx) ||
        EC_POINT_is_on_curve(group, p.get(), ctx) != 1)
        return nullptr;
    return p;
}

// x̄ = 2^w + (x mod 2^w), w = 127 on the 256-bit curve.
BnPtr XBar(const Bytes &xy)
{
    BnPtr x(BN_bin2bn(xy.data(), 32, nullptr));
    if (!x || !BN_mask_bits(x.get(), 127) || !BN_set_bit(x.get(), 127))
        return nullptr;
    return x;
}

} // namespace

bool Sm2Generate(Bytes &key)
{
    PkeyPtr pkey(EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2"));
    BIGNUM *d = nullptr;
    Bytes point(65);
    size_t len = 0;
    if (!pkey || !EVP_PKEY_get_bn_param(pkey.get(), OSSL_PKEY_PARAM_PRIV_KEY, &d))
        return false;
    BnPtr hold(d);
    if (!EVP_PKEY_get_octet_string_param(pkey.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size(),
                                         &len) ||
        len != 65)
        return false;
    key.assign(32, 0);
    if (BN_bn2binpad(d, key.data(), 32) != 32)
        return false;
    key.insert(key.end(), point.begin() + 1, point.end());
    return true;
}

Bytes Sm2Public(const Bytes &key)
{
    return key.size() == 96 ? Bytes(key.begin() + 32, key.end()) : Bytes();
}

bool Sm2SignDigest(const Bytes &key, const Bytes &digest, Bytes &rs)
{
    PkeyPtr pkey = Sm2Key(key, true);
    PctxPtr ctx(pkey ? EVP_PKEY_CTX_new_from_pkey(nullptr, pkey.get(), nullptr) : nullptr);
    Bytes der(128);
    size_t len = der.size();
    if (!ctx || digest.size() != 32 || EVP_PKEY_sign_init(ctx.get()) <= 0 ||
        EVP_PKEY_sign(ctx.get(), der.data(), &len, digest.data(), digest.size()) <= 0)
        return false;
    const unsigned char *p = der.data();
    SigPtr sig(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(len)));
    if (!sig)
        return false;
    rs.assign(64, 0);
    return BN_bn2binpad(ECDSA_SIG_get0_r(sig.get()), rs.data(), 32) == 32 &&
           BN_bn2binpad(ECDSA_SIG_get0_s(sig.get()), rs.data() + 32, 32) == 32;
}

bool Sm2VerifyDigest(const Bytes &publicXY, const Bytes &digest, const Bytes &rs)
{
    PkeyPtr pkey = Sm2Key(publicXY, false);
    PctxPtr ctx(pkey ? EVP_PKEY_CTX_new_from_pkey(nullptr, pkey.get(), nullptr) : nullptr);
    if (!ctx || rs.size() != 64 || digest.size() != 32)
        return false;
    SigPtr sig(ECDSA_SIG_new());
    BIGNUM *r = BN_bin2bn(rs.data(), 32, nullptr), *s = BN_bin2bn(rs.data() + 32, 32, nullptr);
    if (!sig || !r || !s || !ECDSA_SIG_set0(sig.get(), r, s)) {
        BN_free(r);
        BN_free(s);
        return false;
    }
    unsigned char *der = nullptr;
    int len = i2d_ECDSA_SIG(sig.get(), &der);
    bool ok = len > 0 && EVP_PKEY_verify_init(ctx.get()) > 0 &&
              EVP_PKEY_verify(ctx.get(), der, static_cast<size_t>(len), digest.data(), digest.size()) == 1;
    OPENSSL_free(der);
    return ok;
}

bool Sm2Encrypt(const Bytes &publicXY, const Bytes &plain, Bytes &cipher)
{
    PkeyPtr pkey = Sm2Key(publicXY, false);
    PctxPtr ctx(pkey ? EVP_PKEY_CTX_new_from_pkey(nullptr, pkey.get(), nullptr) : nullptr);
    size_t len = 0;
    if (!ctx || plain.empty() || EVP_PKEY_encrypt_init(ctx.get()) <= 0 ||
        EVP_PKEY_encrypt(ctx.get(), nullptr, &len, plain.data(), plain.size()) <= 0)
        return false;
    Bytes der(len);
    if (EVP_PKEY_encrypt(ctx.get(), der.data(), &len, plain.data(), plain.size()) <= 0)
        return false;
    der.resize(len);
    size_t at = 0, inner = 0;
    Bytes seq, x, y, hash, c2;
    if (!DerRead(der, at, 0x30, seq) || !DerRead(seq, inner, 0x02, x) || !DerRead(seq, inner, 0x02, y) ||
        !DerRead(seq, inner, 0x04, hash) || !DerRead(seq, inner, 0x04, c2))
        return false;
    x = Fixed32(x);
    y = Fixed32(y);
    if (x.empty() || y.empty() || hash.size() != 32)
        return false;
    cipher = x;
    for (const Bytes *part : {&y, &hash, &c2})
        cipher.insert(cipher.end(), part->begin(), part->end());
    return true;
}

bool Sm2Decrypt(const Bytes &key, const Bytes &cipher, Bytes &plain)
{
    if (cipher.size() <= 96)
        return false;
    Bytes body;
    DerItem(body, 0x02, DerInteger(Bytes(cipher.begin(), cipher.begin() + 32)));
    DerItem(body, 0x02, DerInteger(Bytes(cipher.begin() + 32, cipher.begin() + 64)));
    DerItem(body, 0x04, Bytes(cipher.begin() + 64, cipher.begin() + 96));
    DerItem(body, 0x04, Bytes(cipher.begin() + 96, cipher.end()));
    Bytes der;
    DerItem(der, 0x30, body);
    PkeyPtr pkey = Sm2Key(key, true);
    PctxPtr ctx(pkey ? EVP_PKEY_CTX_new_from_pkey(nullptr, pkey.get(), nullptr) : nullptr);
    size_t len = 0;
    if (!ctx || EVP_PKEY_decrypt_init(ctx.get()) <= 0 ||
        EVP_PKEY_decrypt(ctx.get(), nullptr, &len, der.data(), der.size()) <= 0)
        return false;
    plain.assign(len, 0);
    if (EVP_PKEY_decrypt(ctx.get(), plain.data(), &len, der.data(), der.size()) <= 0)
        return false;
    plain.resize(len);
    return true;
}

Bytes Sm2Z(const Bytes &publicXY, const Bytes &id)
{
    GroupPtr group(EC_GROUP_new_by_curve_name(NID_sm2));
    BnPtr p(BN_new()), a(BN_new()), b(BN_new()), gx(BN_new()), gy(BN_new());
    BnCtxPtr ctx(BN_CTX_new());
    if (!group || !p || !a || !b || !gx || !gy || !ctx || publicXY.size() != 64 || id.size() > 8191 ||
        !EC_GROUP_get_curve(group.get(), p.get(), a.get(), b.get(), ctx.get()) ||
        !EC_POINT_get_affine_coordinates(group.get(), EC_GROUP_get0_generator(group.get()), gx.get(),
                                         gy.get(), ctx.get()))
        return {};
    size_t bits = id.size() * 8;
    Bytes in{static_cast<uint8_t>(bits >> 8), static_cast<uint8_t>(bits)};
    in.insert(in.end(), id.begin(), id.end());
    for (const BIGNUM *v : {a.get(), b.get(), gx.get(), gy.get()}) {
        Bytes part = Pad32(v);
        in.insert(in.end(), part.begin(), part.end());
    }
    in.insert(in.end(), publicXY.begin(), publicXY.end());
    return Digest("SM3", in);
}

bool Sm2Agree(const Bytes &own, const Bytes &ownTemp, const Bytes &peer, const Bytes &peerTemp,
              const Bytes &zSponsor, const Bytes &zResponder, size_t klen, Bytes &key)
{
    GroupPtr group(EC_GROUP_new_by_curve_name(NID_sm2));
    BnCtxPtr ctx(BN_CTX_new());
    if (!group || !ctx || own.size() != 96 || ownTemp.size() != 96 || klen == 0)
        return false;
    const BIGNUM *n = EC_GROUP_get0_order(group.get());
    PointPtr peerPoint = PointOf(group.get(), peer, ctx.get()),
             peerTempPoint = PointOf(group.get(), peerTemp, ctx.get());
    BnPtr d(BN_bin2bn(own.data(), 32, nullptr)), r(BN_bin2bn(ownTemp.data(), 32, nullptr));
    BnPtr ownBar = XBar(Bytes(ownTemp.begin() + 32, ownTemp.end())), peerBar = XBar(peerTemp), t(BN_new());
    PointPtr sum(EC_POINT_new(group.get())), shared(EC_POINT_new(group.get()));
    BnPtr x(BN_new()), y(BN_new());
    // t = (d + x̄own * r) mod n; shared = t * (Ppeer + x̄peer * Rpeer) (cofactor 1).
    if (!peerPoint || !peerTempPoint || !d || !r || !ownBar || !peerBar || !t || !sum || !shared || !x ||
        !y || !BN_mod_mul(t.get(), ownBar.get(), r.get(), n, ctx.get()) ||
        !BN_mod_add(t.get(), t.get(), d.get(), n, ctx.get()) ||
        !EC_POINT_mul(group.get(), sum.get(), nullptr, peerTempPoint.get(), peerBar.get(), ctx.get()) ||
        !EC_POINT_add(group.get(), sum.get(), sum.get(), peerPoint.get(), ctx.get()) ||
        !EC_POINT_mul(group.get(), shared.get(), nullptr, sum.get(), t.get(), ctx.get()) ||
        EC_POINT_is_at_infinity(group.get(), shared.get()) ||
        !EC_POINT_get_affine_coordinates(group.get(), shared.get(), x.get(), y.get(), ctx.get()))
        return false;
    Bytes z = Pad32(x.get()), yb = Pad32(y.get());
    z.insert(z.end(), yb.begin(), yb.end());
    z.insert(z.end(), zSponsor.begin(), zSponsor.end());
    z.insert(z.end(), zResponder.begin(), zResponder.end());
    key.clear();
    for (uint32_t counter = 1; key.size() < klen; ++counter) {
        Bytes block = z;
        for (int shift = 24; shift >= 0; shift -= 8)
            block.push_back(static_cast<uint8_t>(counter >> shift));
        Bytes h = Digest("SM3", block);
        if (h.empty())
            return false;
        key.insert(key.end(), h.begin(), h.end());
    }
    key.resize(klen);
    OPENSSL_cleanse(z.data(), z.size());
    return true;
}

bool Sm2FromPrivate(const Bytes &d, Bytes &key)
{
    GroupPtr group(EC_GROUP_new_by_curve_name(NID_sm2));
    BnCtxPtr ctx(BN_CTX_new());
    BnPtr bd(d.size() == 32 ? BN_bin2bn(d.data(), 32, nullptr) : nullptr), limit(BN_new()), x(BN_new()),
        y(BN_new());
    if (!group || !ctx || !bd || !limit || !x || !y || BN_is_zero(bd.get()) ||
        !BN_sub(limit.get(), EC_GROUP_get0_order(group.get()), BN_value_one()) ||
        BN_cmp(bd.get(), limit.get()) >= 0)
        return false;
    PointPtr p(EC_POINT_new(group.get()));
    if (!p || !EC_POINT_mul(group.get(), p.get(), bd.get(), nullptr, nullptr, ctx.get()) ||
        !EC_POINT_get_affine_coordinates(group.get(), p.get(), x.get(), y.get(), ctx.get()))
        return false;
    key = d;
    Bytes xb = Pad32(x.get()), yb = Pad32(y.get());
    key.insert(key.end(), xb.begin(), xb.end());
    key.insert(key.end(), yb.begin(), yb.end());
    return key.size() == 96;
}

Bytes Sm2KeyFromPem(const std::string &path)
{
    FILE *f = std::fopen(path.c_str(), "r");
    if (!f)
        return {};
    PkeyPtr key(PEM_read_PrivateKey(f, nullptr, nullptr, nullptr));
    std::fclose(f);
    BIGNUM *d = nullptr;
    if (!key || !EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_PRIV_KEY, &d))
        return {};
    BnPtr hold(d);
    Bytes pair;
    return Sm2FromPrivate(Pad32(d), pair) ? pair : Bytes();
}

Bytes Sm2MessageDigest(const Bytes &publicXY, const Bytes &message)
{
    static const char kDefaultId[] = "1234567812345678";
    Bytes in = Sm2Z(publicXY, Bytes(kDefaultId, kDefaultId + 16));
    if (in.empty())
        return {};
    in.insert(in.end(), message.begin(), message.end());
    return Digest("SM3", in);
}

} // namespace vt
