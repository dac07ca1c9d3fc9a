/*
 * Raw RSA, SM2 point arithmetic and SM3, 3DES and SM4 for the token, over plain byte strings and
 * OpenSSL keys. Numbers cross the interface as fixed-width big-endian bytes and SM2 points as
 * 64-byte X || Y, so the output of one function fits the next: Sm2Ephemeral makes the scalar and
 * point that Sm2AgreePoint takes, and the resulting point, joined with Sm2Z values, can be fed to
 * Sm3Kdf. The functions keep no state between calls. Failure shows as false, a null key or an
 * empty byte string, and a key returned as a raw pointer belongs to the caller.
 */
#include "model/token_crypto.h"

#include "model/card_crypto_detail.h"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

namespace vt {

using namespace card_crypto;

bool RsaRawPublic(const Bytes &modulus, uint32_t exponent, const Bytes &block, Bytes &out)
{
    // With no padding, OpenSSL takes the block as one number of the modulus length, so the lengths
    // must match here; the caller does any padding first, for instance with Type1Block.
    if (modulus.empty() || block.size() != modulus.size())
        return false;
    BnPtr n(Bn(modulus));
    BnPtr e(BN_new());
    BldPtr bld(OSSL_PARAM_BLD_new());
    if (!n || !e || !bld || !BN_set_word(e.get(), exponent) || BN_is_zero(n.get()) ||
        !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, n.get()) ||
        !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, e.get()))
        return false;
    PkeyPtr key = FromParams("RSA", EVP_PKEY_PUBLIC_KEY, bld.get());
    if (!key)
        return false;
    PctxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
    size_t len = 0;
    // The call with a null output only asks for the length; the second call encrypts into the
    // buffer sized from it.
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

// block^d mod n without padding.
bool RsaRawPrivate(EVP_PKEY *key, const Bytes &block, Bytes &out)
{
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr);
    size_t len = static_cast<size_t>(EVP_PKEY_get_size(key));
    out.assign(len, 0);
    // len enters as the buffer size and must come back unchanged, so a true result means exactly
    // one modulus length of output. A null ctx stops the chain at once, and the free below accepts
    // null.
    bool ok = ctx && EVP_PKEY_decrypt_init(ctx) > 0 &&
              EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_NO_PADDING) > 0 &&
              EVP_PKEY_decrypt(ctx, out.data(), &len, block.data(), block.size()) > 0 && len == out.size();
    EVP_PKEY_CTX_free(ctx);
    return ok;
}

Bytes Sm2Point(EVP_PKEY *key)
{
    uint8_t buf[65];
    size_t len = 0;
    // The public key arrives uncompressed as 04 || X || Y, 65 bytes. A compressed key would have
    // 33 and ends in the empty result; the leading 04 is dropped on return.
    if (EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, buf, sizeof(buf), &len) != 1 ||
        len != 65)
        return {};
    return Bytes(buf + 1, buf + 65);
}

// r || s of an SM2 signature over the given digest (no identity value).
Bytes Sm2SignDigest(EVP_PKEY *key, const Bytes &digest)
{
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr);
    Bytes der(128);
    size_t len = der.size();
    Bytes out;
    // The digest is signed as it stands, so a caller who wants a standard SM2 signature must have
    // hashed the Z value in beforehand. OpenSSL returns DER, which is taken apart below.
    if (ctx && EVP_PKEY_sign_init(ctx) > 0 &&
        EVP_PKEY_sign(ctx, der.data(), &len, digest.data(), digest.size()) > 0) {
        // d2i_ECDSA_SIG moves the pointer it is given, so it gets a copy rather than the buffer's
        // own address.
        const uint8_t *p = der.data();
        ECDSA_SIG *sig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(len));
        if (sig) {
            // Both halves are padded on the left to 32 bytes. Without that, an r with a leading
            // zero byte would shift s away from offset 32.
            out.assign(64, 0);
            BN_bn2binpad(ECDSA_SIG_get0_r(sig), out.data(), 32);
            BN_bn2binpad(ECDSA_SIG_get0_s(sig), out.data() + 32, 32);
            ECDSA_SIG_free(sig);
        }
    }
    EVP_PKEY_CTX_free(ctx);
    return out;
}

EVP_PKEY *RsaFromPrimes(const Bytes &pBytes, const Bytes &qBytes, uint32_t exponent)
{
    BnPtr p(Bn(pBytes)), q(Bn(qBytes));
    BnPtr n(BN_new()), e(BN_new()), d(BN_new()), p1(BN_new()), q1(BN_new()), phi(BN_new());
    BnPtr dp(BN_new()), dq(BN_new()), qinv(BN_new());
    BnCtxPtr bn(BN_CTX_new());
    // The chain runs in order, each value resting on the ones before. For p = 11, q = 3, e = 3: n
    // = 33, phi = 20, d = 7, dp = 7 mod 10 = 7, dq = 7 mod 2 = 1, qinv = 4, as 3 * 4 = 12 = 1 mod
    // 11. The inverse for d fails when e shares a factor with phi, and the one for qinv when p
    // equals q; both give null.
    if (!p || !q || !n || !e || !d || !p1 || !q1 || !phi || !dp || !dq || !qinv || !bn ||
        BN_is_zero(p.get()) || BN_is_zero(q.get()) || BN_is_one(p.get()) || BN_is_one(q.get()) ||
        !BN_set_word(e.get(), exponent) || !BN_mul(n.get(), p.get(), q.get(), bn.get()) ||
        !BN_sub(p1.get(), p.get(), BN_value_one()) || !BN_sub(q1.get(), q.get(), BN_value_one()) ||
        !BN_mul(phi.get(), p1.get(), q1.get(), bn.get()) ||
        !BN_mod_inverse(d.get(), e.get(), phi.get(), bn.get()) ||
        !BN_mod(dp.get(), d.get(), p1.get(), bn.get()) || !BN_mod(dq.get(), d.get(), q1.get(), bn.get()) ||
        !BN_mod_inverse(qinv.get(), q.get(), p.get(), bn.get()))
        return nullptr;
    BldPtr bld(OSSL_PARAM_BLD_new());
    if (!bld || !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, n.get()) ||
        !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, e.get()) ||
        !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_D, d.get()) ||
        !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_FACTOR1, p.get()) ||
        !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_FACTOR2, q.get()) ||
        !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_EXPONENT1, dp.get()) ||
        !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_EXPONENT2, dq.get()) ||
        !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_COEFFICIENT1, qinv.get()))
        return nullptr;
    // release() passes ownership out of the smart pointer, so the caller must free the key with
    // EVP_PKEY_free.
    return FromParams("RSA", EVP_PKEY_KEYPAIR, bld.get()).release();
}

EVP_PKEY *Sm2FromPrivate(const Bytes &dBytes)
{
    GroupPtr group(EC_GROUP_new_by_curve_name(NID_sm2));
    BnPtr d(Bn(dBytes));
    // d must lie from 1 to the group order minus 1. Zero would put the public point at infinity,
    // and a larger value would only repeat a smaller one.
    if (!group || !d || BN_is_zero(d.get()) || BN_cmp(d.get(), EC_GROUP_get0_order(group.get())) >= 0)
        return nullptr;
    PointPtr point(EC_POINT_new(group.get()));
    uint8_t pub[65];
    // d is passed in the generator's place, so this is d·G; the uncompressed encoding has to fill
    // all 65 bytes.
    if (!point || !EC_POINT_mul(group.get(), point.get(), d.get(), nullptr, nullptr, nullptr) ||
        EC_POINT_point2oct(group.get(), point.get(), POINT_CONVERSION_UNCOMPRESSED, pub, sizeof pub,
                           nullptr) != 65)
        return nullptr;
    BldPtr bld(OSSL_PARAM_BLD_new());
    if (!bld || !OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, "SM2", 0) ||
        !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PRIV_KEY, d.get()) ||
        !OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, pub, sizeof pub))
        return nullptr;
    return FromParams("SM2", EVP_PKEY_KEYPAIR, bld.get()).release();
}

EVP_PKEY *GenerateRsa(unsigned bits)
{
    // The size travels through a variadic call that reads a size_t, so the cast is needed: a plain
    // unsigned could be read with the wrong width.
    return EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(bits));
}

EVP_PKEY *GenerateSm2() { return EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2"); }

Bytes KeyNumber(EVP_PKEY *key, const char *name, size_t width)
{
    BIGNUM *v = nullptr;
    Bytes out;
    // The width is checked before writing, so a value too long for it gives an empty result
    // instead of a cut number. A 31-byte value at width 32 gets one leading zero byte.
    if (EVP_PKEY_get_bn_param(key, name, &v) == 1 && BN_num_bytes(v) <= static_cast<int>(width)) {
        out.assign(width, 0);
        BN_bn2binpad(v, out.data(), static_cast<int>(width));
    }
    // OpenSSL allocated v, and it may hold a private number, so it is wiped as it is freed; null
    // is accepted when the lookup failed.
    BN_clear_free(v);
    return out;
}

EVP_PKEY *KeyFolderKey(const std::string &file)
{
    std::string path = std::string(VT_VENDOR_KEY_DIR) + "/" + file;
    FILE *f = fopen(path.c_str(), "r");
    if (!f)
        return nullptr;
    EVP_PKEY *key = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
    fclose(f);
    return key;
}

// For 2048 bits this reads pool_rsa2048.pem. The file is parsed anew on each call, so every caller
// gets a key object of its own to free.
EVP_PKEY *PoolRsaKey(unsigned bits) { return KeyFolderKey("pool_rsa" + std::to_string(bits) + ".pem"); }

Bytes Type1Block(size_t k, const Bytes &data)
{
    // The 11 bytes are the three fixed ones, 00 01 and the 00 separator, plus at least eight FF.
    // With k = 128 and 35 data bytes, FF fills offsets 2 to 91, the separator sits at 92 and the
    // data starts at 93.
    if (data.size() + 11 > k)
        return {};
    Bytes block(k, 0xFF);
    block[0] = 0;
    block[1] = 1;
    block[k - data.size() - 1] = 0;
    std::copy(data.begin(), data.end(), block.end() - static_cast<long>(data.size()));
    return block;
}

namespace {

GroupPtr Sm2Group() { return GroupPtr(EC_GROUP_new_by_curve_name(NID_sm2)); }

BnPtr BnOf(const Bytes &b) { return BnPtr(Bn(b)); }

PointPtr PointOf(const EC_GROUP *g, const Bytes &xy, BN_CTX *ctx)
{
    if (xy.size() != 64)
        return nullptr;
    PointPtr p(EC_POINT_new(g));
    BnPtr x = BnOf(Bytes(xy.begin(), xy.begin() + 32)), y = BnOf(Bytes(xy.begin() + 32, xy.end()));
    // A point off the curve is turned into null here, before any secret scalar is multiplied with
    // it; Sm2Multiply and Sm2AgreePoint rely on this for the peer's points.
    if (!p || !x || !y || !EC_POINT_set_affine_coordinates(g, p.get(), x.get(), y.get(), ctx) ||
        EC_POINT_is_on_curve(g, p.get(), ctx) != 1)
        return nullptr;
    return p;
}

bool XyOf(const EC_GROUP *g, const EC_POINT *p, BN_CTX *ctx, Bytes &xy)
{
    BnPtr x(BN_new()), y(BN_new());
    // The point at infinity has no affine coordinates, so a multiplication that ends there is
    // reported as failure by the callers.
    if (!x || !y || EC_POINT_is_at_infinity(g, p) ||
        !EC_POINT_get_affine_coordinates(g, p, x.get(), y.get(), ctx))
        return false;
    xy.assign(64, 0);
    return BN_bn2binpad(x.get(), xy.data(), 32) == 32 && BN_bn2binpad(y.get(), xy.data() + 32, 32) == 32;
}

// x̄ = 2^127 + (x mod 2^127).
BnPtr XBar(const Bytes &xy)
{
    BnPtr x = BnOf(Bytes(xy.begin(), xy.begin() + 32));
    // Masking leaves bits 0 to 126, and setting bit 127 then adds 2^127, so the result stays below
    // 2^128. For example, x = 2^200 + 5 becomes 2^127 + 5.
    if (!x || !BN_mask_bits(x.get(), 127) || !BN_set_bit(x.get(), 127))
        return nullptr;
    return x;
}

} // namespace

bool Sm2Multiply(const Bytes &d, const Bytes &xy, Bytes &out)
{
    GroupPtr g = Sm2Group();
    BnCtxPtr ctx(BN_CTX_new());
    if (!g || !ctx)
        return false;
    PointPtr p = PointOf(g.get(), xy, ctx.get());
    PointPtr r(EC_POINT_new(g.get()));
    BnPtr k = BnOf(d);
    // The generator's scalar is null, so only k·P is computed. d = 0 gives infinity and therefore
    // false.
    return p && r && k && EC_POINT_mul(g.get(), r.get(), nullptr, p.get(), k.get(), ctx.get()) &&
           XyOf(g.get(), r.get(), ctx.get(), out);
}

Bytes Sm2Z(const Bytes &id, const Bytes &xy)
{
    GroupPtr g = Sm2Group();
    BnCtxPtr ctx(BN_CTX_new());
    BnPtr p(BN_new()), a(BN_new()), b(BN_new());
    Bytes in, gxy, out;
    // The identity's length goes into 16 bits as a bit count: 8191 bytes make 65528, which fits,
    // while 8192 would make 65536 and wrap to 0.
    if (!g || !ctx || !p || !a || !b || id.size() > 8191 ||
        !EC_GROUP_get_curve(g.get(), p.get(), a.get(), b.get(), ctx.get()) ||
        !XyOf(g.get(), EC_GROUP_get0_generator(g.get()), ctx.get(), gxy))
        return {};
    // A 16-byte identity has 128 bits and is written as 00 80.
    size_t bits = id.size() * 8;
    in = {static_cast<uint8_t>(bits >> 8), static_cast<uint8_t>(bits)};
    in.insert(in.end(), id.begin(), id.end());
    Bytes ab(64);
    BN_bn2binpad(a.get(), ab.data(), 32);
    BN_bn2binpad(b.get(), ab.data() + 32, 32);
    in.insert(in.end(), ab.begin(), ab.end());
    in.insert(in.end(), gxy.begin(), gxy.end());
    in.insert(in.end(), xy.begin(), xy.end());
    return Sm3(in, out) ? out : Bytes();
}

Bytes Sm3Kdf(const Bytes &z, size_t length)
{
    Bytes out, block;
    // Each round hashes z with a 4-byte big-endian counter and adds 32 bytes. For length 48,
    // rounds 1 and 2 give 64 bytes and the resize drops the last 16.
    for (uint32_t counter = 1; out.size() < length; ++counter) {
        Bytes in = z;
        for (int shift = 24; shift >= 0; shift -= 8)
            in.push_back(static_cast<uint8_t>(counter >> shift));
        if (!Sm3(in, block))
            return {};
        out.insert(out.end(), block.begin(), block.end());
    }
    out.resize(length);
    return out;
}

bool Sm2Ephemeral(Bytes &r, Bytes &rxy)
{
    EVP_PKEY *key = GenerateSm2();
    if (!key)
        return false;
    r = KeyNumber(key, OSSL_PKEY_PARAM_PRIV_KEY, 32);
    rxy = Sm2Point(key);
    EVP_PKEY_free(key);
    // Both readers return empty on failure, so the sizes tell whether the key was read in full.
    return r.size() == 32 && rxy.size() == 64;
}

// d and r are this side's long-term and ephemeral scalars, while peerP and peerR are the other
// side's points. P + x̄(R)·R equals the peer's own t times G, so both sides reach the same V, the
// product of the two t values times G.
bool Sm2AgreePoint(const Bytes &d, const Bytes &r, const Bytes &ownR, const Bytes &peerP, const Bytes &peerR,
                   Bytes &v)
{
    GroupPtr g = Sm2Group();
    BnCtxPtr ctx(BN_CTX_new());
    if (!g || !ctx)
        return false;
    const BIGNUM *n = EC_GROUP_get0_order(g.get());
    BnPtr dBn = BnOf(d), rBn = BnOf(r), xOwn = XBar(ownR), xPeer = XBar(peerR), t(BN_new());
    PointPtr pPeer = PointOf(g.get(), peerP, ctx.get()), rPeer = PointOf(g.get(), peerR, ctx.get());
    PointPtr sum(EC_POINT_new(g.get())), out(EC_POINT_new(g.get()));
    // The null checks come first, and short-circuiting keeps the arithmetic from touching a
    // missing value. t is reduced mod n, which leaves V unchanged because n·G is infinity.
    if (!dBn || !rBn || !xOwn || !xPeer || !t || !pPeer || !rPeer || !sum || !out ||
        !BN_mod_mul(t.get(), xOwn.get(), rBn.get(), n, ctx.get()) ||
        !BN_mod_add(t.get(), t.get(), dBn.get(), n, ctx.get()) ||
        !EC_POINT_mul(g.get(), sum.get(), nullptr, rPeer.get(), xPeer.get(), ctx.get()) ||
        !EC_POINT_add(g.get(), sum.get(), sum.get(), pPeer.get(), ctx.get()) ||
        !EC_POINT_mul(g.get(), out.get(), nullptr, sum.get(), t.get(), ctx.get()))
        return false;
    return XyOf(g.get(), out.get(), ctx.get(), v);
}

namespace {

bool EcbNoPad(const char *name, size_t block, const Bytes &key16, const Bytes &in, bool encrypt, Bytes &out)
{
    if (key16.size() != 16 || in.size() % block != 0)
        return false;
    CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
    EVP_CIPHER *cipher = EVP_CIPHER_fetch(nullptr, name, nullptr);
    bool ok = ctx && cipher &&
              EVP_CipherInit_ex2(ctx.get(), cipher, key16.data(), nullptr, encrypt ? 1 : 0, nullptr) > 0 &&
              EVP_CIPHER_CTX_set_padding(ctx.get(), 0) > 0;
    // The context holds its own reference to the cipher after initialisation, so this one can go
    // before the data is processed.
    EVP_CIPHER_free(cipher);
    if (!ok)
        return false;
    out.assign(in.size() + 8, 0);
    int n1 = 0, n2 = 0;
    if (EVP_CipherUpdate(ctx.get(), out.data(), &n1, in.data(), static_cast<int>(in.size())) <= 0 ||
        EVP_CipherFinal_ex(ctx.get(), out.data() + n1, &n2) <= 0)
        return false;
    // The buffer was made larger than the input; the counts written by both calls set the true
    // length.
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
    // The 80 byte is added even to whole blocks, so data of different lengths cannot pad to the
    // same text: 8 bytes become 16, and empty data becomes one block.
    padded.push_back(0x80);
    while (padded.size() % 8 != 0)
        padded.push_back(0);
    // With K1 in both halves, encrypt, decrypt, encrypt collapses to one DES encryption under K1.
    Bytes single(key16.begin(), key16.begin() + 8);
    single.insert(single.end(), key16.begin(), key16.begin() + 8);
    Bytes chain = iv8, block(8), next;
    for (size_t at = 0; at < padded.size(); at += 8) {
        for (size_t i = 0; i < 8; ++i)
            block[i] = static_cast<uint8_t>(chain[i] ^ padded[at + i]);
        // Only the last block gets the full key. For 16 padded bytes, offset 0 uses single, as 8 <
        // 16, and offset 8 uses key16. A lone block goes straight to key16.
        if (!Des3Ecb(at + 8 < padded.size() ? single : key16, block, true, next))
            return false;
        chain = next;
    }
    out.assign(chain.begin(), chain.begin() + 4);
    return true;
}

} // namespace vt
