// SM2 of the card emulations: key pairs, signatures, encryption in the
// C1 || C3 || C2 order, the Z value and the key exchange.
#include "model/card_crypto.h"
#include "model/token_crypto.h"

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
    // A key pair is d || X || Y and a public key X || Y, so in both forms the point is the last 64
    // bytes.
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
    // Short form below 128, else a count byte and the length in big-endian: 100 gives 64, 200
    // gives 81 C8, 300 gives 82 01 2C.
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
    // DER integers are signed and as short as possible: leading zeros go, except a last one, and a
    // set top bit gets a zero in front. 00 00 7F becomes 7F, 00 80 stays 00 80, and empty input
    // becomes 00.
    size_t i = 0;
    while (i + 1 < unsignedValue.size() && unsignedValue[i] == 0)
        ++i;
    Bytes v(unsignedValue.begin() + static_cast<long>(i), unsignedValue.end());
    if (v.empty() || v[0] & 0x80)
        v.insert(v.begin(), 0);
    return v;
}

// Reads one element at position at and moves at past it, so successive calls walk through a
// sequence. On failure value is untouched, but at may already have moved.
bool DerRead(const Bytes &in, size_t &at, uint8_t tag, Bytes &value)
{
    if (at + 2 > in.size() || in[at] != tag)
        return false;
    size_t n = in[at + 1];
    at += 2;
    if (n & 0x80) {
        // The low bits count the length bytes: 82 01 2C gives 300. Count zero is the indefinite
        // form, which DER does not allow.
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

// Turns a DER integer into exactly 32 bytes: a 33-byte value with its sign zero loses that byte, a
// 31-byte one gains a zero in front, and a larger number gives an empty result.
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

} // namespace

bool Sm2Generate(Bytes &key)
{
    PkeyPtr pkey(GenerateSm2());
    if (!pkey)
        return false;
    key = KeyNumber(pkey.get(), OSSL_PKEY_PARAM_PRIV_KEY, 32);
    Bytes point = Sm2Point(pkey.get());
    key.insert(key.end(), point.begin(), point.end());
    return key.size() == 96;
}

Bytes Sm2Public(const Bytes &key) { return key.size() == 96 ? Bytes(key.begin() + 32, key.end()) : Bytes(); }

bool Sm2SignDigest(const Bytes &key, const Bytes &digest, Bytes &rs)
{
    PkeyPtr pkey = Sm2Key(key, true);
    if (!pkey || digest.size() != 32)
        return false;
    rs = Sm2SignDigest(pkey.get(), digest);
    return rs.size() == 64;
}

bool Sm2VerifyDigest(const Bytes &publicXY, const Bytes &digest, const Bytes &rs)
{
    PkeyPtr pkey = Sm2Key(publicXY, false);
    PctxPtr ctx(pkey ? EVP_PKEY_CTX_new_from_pkey(nullptr, pkey.get(), nullptr) : nullptr);
    if (!ctx || rs.size() != 64 || digest.size() != 32)
        return false;
    SigPtr sig(ECDSA_SIG_new());
    // ECDSA_SIG_set0 takes over r and s when it succeeds, so they are plain pointers, freed by
    // hand only on failure.
    BIGNUM *r = BN_bin2bn(rs.data(), 32, nullptr), *s = BN_bin2bn(rs.data() + 32, 32, nullptr);
    if (!sig || !r || !s || !ECDSA_SIG_set0(sig.get(), r, s)) {
        BN_free(r);
        BN_free(s);
        return false;
    }
    unsigned char *der = nullptr;
    // OpenSSL verifies a DER signature, so r || s is wrapped first; the digest goes in as given,
    // without Z.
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
    // The first call gave an upper bound, since DER integers vary in length, so der is cut to what
    // was written.
    der.resize(len);
    size_t at = 0, inner = 0;
    Bytes seq, x, y, hash, c2;
    if (!DerRead(der, at, 0x30, seq) || !DerRead(seq, inner, 0x02, x) || !DerRead(seq, inner, 0x02, y) ||
        !DerRead(seq, inner, 0x04, hash) || !DerRead(seq, inner, 0x04, c2))
        return false;
    // x and y arrive without leading zeros or with a sign byte, and must be 32 bytes each for the
    // fixed offsets Sm2Decrypt relies on.
    x = Fixed32(x);
    y = Fixed32(y);
    if (x.empty() || y.empty() || hash.size() != 32)
        return false;
    cipher = x;
    // The result is 96 bytes longer than the plaintext: 5 bytes in, 101 out.
    for (const Bytes *part : {&y, &hash, &c2})
        cipher.insert(cipher.end(), part->begin(), part->end());
    return true;
}

bool Sm2Decrypt(const Bytes &key, const Bytes &cipher, Bytes &plain)
{
    // X, Y and the hash take 96 bytes, so at least one byte of C2 must follow.
    if (cipher.size() <= 96)
        return false;
    // Rebuilds the DER form OpenSSL reads; the body comes first because the sequence header states
    // its length.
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

bool Sm2Agree(const Bytes &own, const Bytes &ownTemp, const Bytes &peer, const Bytes &peerTemp,
              const Bytes &zSponsor, const Bytes &zResponder, size_t klen, Bytes &key)
{
    if (own.size() != 96 || ownTemp.size() != 96 || klen == 0)
        return false;
    // The shared point V = t·(Ppeer + x̄peer·Rpeer), then K = KDF(xV || yV || ZA || ZB).
    Bytes z;
    if (!Sm2AgreePoint(Bytes(own.begin(), own.begin() + 32), Bytes(ownTemp.begin(), ownTemp.begin() + 32),
                       Bytes(ownTemp.begin() + 32, ownTemp.end()), peer, peerTemp, z))
        return false;
    // Sponsor first, whichever side is calling: both parties must hash the same order to reach the
    // same key.
    z.insert(z.end(), zSponsor.begin(), zSponsor.end());
    z.insert(z.end(), zResponder.begin(), zResponder.end());
    key = Sm3Kdf(z, klen);
    // z still starts with the shared point, from which anyone knowing both Z values could derive
    // the key.
    OPENSSL_cleanse(z.data(), z.size());
    return key.size() == klen;
}

bool Sm2FromPrivate(const Bytes &d, Bytes &key)
{
    // A private value lies in [1, n - 2].
    GroupPtr group(EC_GROUP_new_by_curve_name(NID_sm2));
    BnPtr bd(d.size() == 32 ? BN_bin2bn(d.data(), 32, nullptr) : nullptr), limit(BN_new());
    // limit is n - 1, so n - 2 is the largest value accepted. Signing needs the inverse of 1 + d,
    // and d = n - 1 would make that sum zero modulo n.
    if (!group || !bd || !limit || !BN_sub(limit.get(), EC_GROUP_get0_order(group.get()), BN_value_one()) ||
        BN_cmp(bd.get(), limit.get()) >= 0)
        return false;
    PkeyPtr pkey(Sm2FromPrivate(d));
    if (!pkey)
        return false;
    key = d;
    Bytes point = Sm2Point(pkey.get());
    key.insert(key.end(), point.begin(), point.end());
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
    // Only d is taken from the file, padded to 32 bytes; the point is computed from it again. A
    // value of more than 32 bytes fails the padding and gives an empty result.
    Bytes pair, value(32);
    return BN_bn2binpad(d, value.data(), 32) == 32 && Sm2FromPrivate(value, pair) ? pair : Bytes();
}

Bytes Sm2MessageDigest(const Bytes &publicXY, const Bytes &message)
{
    static const char kDefaultId[] = "1234567812345678";
    // The 16 leaves out the string's closing zero, which must not enter Z.
    Bytes in = Sm2Z(Bytes(kDefaultId, kDefaultId + 16), publicXY);
    if (in.empty())
        return {};
    in.insert(in.end(), message.begin(), message.end());
    return Digest("SM3", in);
}

} // namespace vt
