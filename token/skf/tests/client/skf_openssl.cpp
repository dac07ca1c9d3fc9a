/*
 * Does the host's share of the SKF tests with OpenSSL and translates between OpenSSL's forms and
 * the SKF blobs. Keys are made or rebuilt as EVP_PKEY objects held by OsslKey, and their numbers
 * are copied into big-endian, right-aligned blob fields or read back from them. SM2 ciphertexts
 * and signatures pass through a small DER reader and writer, because OpenSSL takes and returns
 * them as DER while the blobs hold fixed-width fields. Errors surface in two ways: some helpers
 * record a gtest failure and carry on, others just return an empty result, false or an OsslKey
 * around a null pointer, so callers must check those.
 */
#include "skf_openssl.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <gtest/gtest.h>
#include <string.h>

#include <algorithm>
#include <memory>

namespace skfclient {
namespace {

using namespace gmt;

// Lets PkeyCtx release its context on each early return below.
struct CtxFree {
    void operator()(EVP_PKEY_CTX *c) const { EVP_PKEY_CTX_free(c); }
};
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, CtxFree>;

// Reads a number of the key as exactly width big-endian bytes, padded with zeros in front. A
// number that needs more than width bytes counts as a failure, since BN_bn2binpad then returns -1.
// The failure is non-fatal and the caller still gets width bytes.
Bytes BnParam(EVP_PKEY *key, const char *name, size_t width)
{
    // Must start as null: that makes EVP_PKEY_get_bn_param allocate the number, which is then ours
    // to free.
    BIGNUM *bn = nullptr;
    Bytes out(width);
    if (EVP_PKEY_get_bn_param(key, name, &bn) != 1 || BN_bn2binpad(bn, out.data(), int(width)) != int(width))
        ADD_FAILURE() << "no parameter " << name;
    // Cleared before it is freed because the parameter may be a private one; null is accepted.
    BN_clear_free(bn);
    return out;
}

// Right-aligns value in a field of size bytes.
void PutRight(uint8_t *field, size_t size, const Bytes &value)
{
    // The value must not be longer than the field, or the offset below would wrap. A 32-byte value
    // in a 64-byte field lands at offset 32, behind 32 zero bytes.
    memset(field, 0, size);
    memcpy(field + size - value.size(), value.data(), value.size());
}

// A minimal DER writer for the SM2 ciphertext and signature structures.
void PutLength(Bytes &out, size_t len)
{
    // Uses the shortest length form, as DER demands: 70 becomes 46, 200 becomes 81 C8 and 300
    // becomes 82 01 2C. Two length bytes are the most written, so contents may have up to 65535
    // bytes.
    if (len < 0x80) {
        out.push_back(uint8_t(len));
    } else if (len < 0x100) {
        out.push_back(0x81);
        out.push_back(uint8_t(len));
    } else {
        out.push_back(0x82);
        out.push_back(uint8_t(len >> 8));
        out.push_back(uint8_t(len));
    }
}
void PutElement(Bytes &out, uint8_t tag, const Bytes &contents)
{
    out.push_back(tag);
    PutLength(out, contents.size());
    out.insert(out.end(), contents.begin(), contents.end());
}
// Contents of a DER INTEGER for an unsigned big-endian value of at least one byte. DER wants the
// shortest form, yet a set top bit would mean a negative number. So 00 00 8F is cut to 00 8F, 8F
// 01 grows to 00 8F 01, and an all-zero value shrinks to a single 00.
Bytes Integer(const uint8_t *value, size_t len)
{
    Bytes v(value, value + len);
    while (v.size() > 1 && v[0] == 0 && !(v[1] & 0x80))
        v.erase(v.begin());
    if (v[0] & 0x80)
        v.insert(v.begin(), 0);
    return v;
}
// Reads one element with the expected tag and moves at past it, so that successive calls walk
// through the members of a SEQUENCE. On failure contents is untouched, but at may already stand
// behind the tag and length, so a failed read can't be retried with another tag.
bool ReadElement(const uint8_t *&at, const uint8_t *end, uint8_t tag, Bytes *contents)
{
    if (end - at < 2 || at[0] != tag)
        return false;
    size_t len = at[1];
    at += 2;
    // Long form: the low seven bits count the length bytes that follow, so 82 01 2C gives 300. A
    // count of 0 is the indefinite form, which DER doesn't allow, and more than two bytes are
    // refused.
    if (len & 0x80) {
        size_t count = len & 0x7F;
        if (count == 0 || count > 2 || size_t(end - at) < count)
            return false;
        len = 0;
        while (count--)
            len = len << 8 | *at++;
    }
    // Compared as a remaining size, not as at + len, so that no pointer beyond the buffer is
    // formed.
    if (size_t(end - at) < len)
        return false;
    contents->assign(at, at + len);
    at += len;
    return true;
}
// An INTEGER's value as 32 bytes.
Bytes Fixed32(const Bytes &integer)
{
    // Undoes what Integer does: a 33-byte value with a leading sign byte 00 loses it, and a
    // 31-byte value gets one zero in front. A value with more than 32 significant bytes keeps its
    // longer size.
    Bytes v = integer;
    while (v.size() > 32 && v[0] == 0)
        v.erase(v.begin());
    Bytes out(32 - std::min<size_t>(32, v.size()), 0);
    out.insert(out.end(), v.begin(), v.end());
    return out;
}

// Wraps tag and contents pairs in a SEQUENCE, in the order given. The body is built first because
// its length has to precede it.
Bytes SequenceOf(const std::vector<std::pair<uint8_t, Bytes>> &items)
{
    Bytes body, out;
    for (const auto &item : items)
        PutElement(body, item.first, item.second);
    PutElement(out, 0x30, body);
    return out;
}

// One-shot encryption (enc 1) or decryption (enc 0). The key and iv sizes aren't checked here, so
// they must suit the named cipher. Any failed step records a test failure and gives an empty
// result.
Bytes RunCipher(const char *name, const Bytes &key, const Bytes &iv, const Bytes &in, bool padding, int enc)
{
    EVP_CIPHER *cipher = EVP_CIPHER_fetch(nullptr, name, nullptr);
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    // The spare 64 bytes leave room for the block that padding may add.
    Bytes out(in.size() + 64);
    int len = 0, total = 0;
    // The && chain stops at the first failure. An empty iv is passed as null, for modes such as
    // ECB that take none. With padding off, a block mode needs whole blocks of input, or the final
    // call fails.
    bool ok =
        cipher && ctx &&
        EVP_CipherInit_ex2(ctx, cipher, key.data(), iv.empty() ? nullptr : iv.data(), enc, nullptr) == 1 &&
        EVP_CIPHER_CTX_set_padding(ctx, padding ? 1 : 0) == 1 &&
        EVP_CipherUpdate(ctx, out.data(), &len, in.data(), int(in.size())) == 1;
    // len is reused by the final call, so the count from the update has to be saved first; it is
    // also the offset at which the final block is written.
    total = len;
    ok = ok && EVP_CipherFinal_ex(ctx, out.data() + total, &len) == 1;
    total += len;
    EVP_CIPHER_CTX_free(ctx);
    EVP_CIPHER_free(cipher);
    EXPECT_TRUE(ok) << name;
    out.resize(ok ? size_t(total) : 0);
    return out;
}

} // namespace

// Takes two digits at a time and ignores an odd last one: "0a1" gives the single byte 0A. A pair
// such as "zz" makes std::stoul throw.
Bytes FromHex(const std::string &hex)
{
    Bytes out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(uint8_t(std::stoul(hex.substr(i, 2), nullptr, 16)));
    return out;
}

std::string ToHex(const Bytes &bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (uint8_t b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

// Swapping hands the old key to other, whose destructor frees it, so neither key leaks or is freed
// twice, and self-assignment is harmless.
OsslKey &OsslKey::operator=(OsslKey &&other) noexcept
{
    std::swap(key_, other.key_);
    return *this;
}

OsslKey::~OsslKey() { EVP_PKEY_free(key_); }

// Records no test failure: if a step fails, key stays null and is wrapped as it is.
OsslKey NewSm2Key()
{
    PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "SM2", nullptr));
    EVP_PKEY *key = nullptr;
    if (ctx && EVP_PKEY_keygen_init(ctx.get()) == 1)
        EVP_PKEY_generate(ctx.get(), &key);
    return OsslKey(key);
}

Bytes Sm2PrivateScalar(const OsslKey &key) { return BnParam(key.get(), OSSL_PKEY_PARAM_PRIV_KEY, 32); }

// Expects the uncompressed form, 04 || x || y, and drops the leading 04. A compressed point has 33
// bytes and so fails the length check.
Bytes Sm2PublicXY(const OsslKey &key)
{
    uint8_t point[65];
    size_t len = 0;
    if (EVP_PKEY_get_octet_string_param(key.get(), OSSL_PKEY_PARAM_PUB_KEY, point, sizeof(point), &len) !=
            1 ||
        len != 65)
        ADD_FAILURE() << "no SM2 public point";
    return Bytes(point + 1, point + 65);
}

// The blob's coordinate fields have 64 bytes, twice what a 256-bit curve needs, so x and y each
// fill the last 32 bytes and the first 32 are zero.
ECCPUBLICKEYBLOB Sm2PublicBlob(const OsslKey &key)
{
    ECCPUBLICKEYBLOB blob = {};
    blob.BitLen = 256;
    Bytes xy = Sm2PublicXY(key);
    PutRight(blob.XCoordinate, 64, Bytes(xy.begin(), xy.begin() + 32));
    PutRight(blob.YCoordinate, 64, Bytes(xy.begin() + 32, xy.end()));
    return blob;
}

ECCPRIVATEKEYBLOB Sm2PrivateBlob(const OsslKey &key)
{
    ECCPRIVATEKEYBLOB blob = {};
    blob.BitLen = 256;
    PutRight(blob.PrivateKey, 64, Sm2PrivateScalar(key));
    return blob;
}

// Inverse of Sm2PublicBlob. It reads just the last 32 bytes of each coordinate and doesn't look at
// BitLen. The result holds a public key only, so it can encrypt and verify but not decrypt or
// sign.
OsslKey Sm2KeyFromBlob(const ECCPUBLICKEYBLOB &blob)
{
    uint8_t point[65];
    point[0] = 0x04;
    memcpy(point + 1, blob.XCoordinate + 32, 32);
    memcpy(point + 33, blob.YCoordinate + 32, 32);
    char group[] = "SM2";
    // The entries point into group and point without copying them, so both must live until
    // EVP_PKEY_fromdata has run. The length 0 for the group name means that it is measured with
    // strlen.
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, group, 0),
        OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, point, sizeof(point)),
        OSSL_PARAM_construct_end(),
    };
    PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "SM2", nullptr));
    EVP_PKEY *key = nullptr;
    if (ctx && EVP_PKEY_fromdata_init(ctx.get()) == 1)
        EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_PUBLIC_KEY, params);
    return OsslKey(key);
}

// Encrypts with OpenSSL and repacks the DER result, a SEQUENCE of x, y, hash and cipher text, as
// an SKF blob. Any failure gives an empty result without a test failure.
Bytes Sm2EncryptToBlob(const OsslKey &key, const Bytes &plain)
{
    PkeyCtx ctx(EVP_PKEY_CTX_new(key.get(), nullptr));
    size_t derLen = 0;
    Bytes der;
    if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) != 1 ||
        EVP_PKEY_encrypt(ctx.get(), nullptr, &derLen, plain.data(), plain.size()) != 1)
        return {};
    der.resize(derLen);
    if (EVP_PKEY_encrypt(ctx.get(), der.data(), &derLen, plain.data(), plain.size()) != 1)
        return {};
    // The size from the first call is only an upper bound; the second call sets the real one.
    der.resize(derLen);
    const uint8_t *at = der.data(), *end = der.data() + der.size();
    Bytes seq, xi, yi, hash, c;
    if (!ReadElement(at, end, 0x30, &seq))
        return {};
    at = seq.data(), end = seq.data() + seq.size();
    // The order of the reads is the order of the members. The hash size is checked because 32
    // bytes are copied from it below.
    if (!ReadElement(at, end, 0x02, &xi) || !ReadElement(at, end, 0x02, &yi) ||
        !ReadElement(at, end, 0x04, &hash) || !ReadElement(at, end, 0x04, &c) || hash.size() != 32)
        return {};
    // The cipher text begins at offset 164: two coordinates of 64 bytes, a hash of 32 and a length
    // of 4. SM2 keeps the length of the message, so 16 plain bytes make a blob of 180.
    Bytes blob(164 + c.size(), 0);
    auto *b = reinterpret_cast<ECCCIPHERBLOB *>(blob.data());
    PutRight(b->XCoordinate, 64, Fixed32(xi));
    PutRight(b->YCoordinate, 64, Fixed32(yi));
    memcpy(b->HASH, hash.data(), 32);
    b->CipherLen = ULONG(c.size());
    memcpy(blob.data() + 164, c.data(), c.size());
    return blob;
}

bool Sm2DecryptBlob(const OsslKey &key, const Bytes &blob, Bytes *plain)
{
    // The header must be complete before CipherLen may be read. The sum below is done in size_t;
    // bytes after the cipher text are ignored.
    if (blob.size() < 164)
        return false;
    const auto *b = reinterpret_cast<const ECCCIPHERBLOB *>(blob.data());
    if (blob.size() < 164 + size_t(b->CipherLen))
        return false;
    // Rebuilds the DER form that Sm2EncryptToBlob takes apart. Integer is needed because the fixed
    // fields may have leading zeros or a set top bit.
    Bytes der = SequenceOf({{0x02, Integer(b->XCoordinate + 32, 32)},
                            {0x02, Integer(b->YCoordinate + 32, 32)},
                            {0x04, Bytes(b->HASH, b->HASH + 32)},
                            {0x04, Bytes(blob.begin() + 164, blob.begin() + 164 + b->CipherLen)}});
    PkeyCtx ctx(EVP_PKEY_CTX_new(key.get(), nullptr));
    size_t len = 0;
    if (!ctx || EVP_PKEY_decrypt_init(ctx.get()) != 1 ||
        EVP_PKEY_decrypt(ctx.get(), nullptr, &len, der.data(), der.size()) != 1)
        return false;
    // Sized to the upper bound first and cut to the real length after the second call. If that
    // call fails, plain has already been resized, so its contents count only when the result is
    // true.
    plain->resize(len);
    if (EVP_PKEY_decrypt(ctx.get(), plain->data(), &len, der.data(), der.size()) != 1)
        return false;
    plain->resize(len);
    return true;
}

// Signs the digest as given, with no hashing here, so a signature that covers the signer's Z needs
// it hashed in beforehand. On failure the blob comes back zeroed, together with a test failure.
ECCSIGNATUREBLOB Sm2SignDigest(const OsslKey &key, const Bytes &digest)
{
    ECCSIGNATUREBLOB out = {};
    PkeyCtx ctx(EVP_PKEY_CTX_new(key.get(), nullptr));
    // Ample: each INTEGER takes at most 2 + 33 bytes and the SEQUENCE header 2, 72 in all.
    Bytes der(128);
    size_t len = der.size();
    if (!ctx || EVP_PKEY_sign_init(ctx.get()) != 1 ||
        EVP_PKEY_sign(ctx.get(), der.data(), &len, digest.data(), digest.size()) != 1) {
        ADD_FAILURE() << "OpenSSL did not sign";
        return out;
    }
    const uint8_t *at = der.data(), *end = der.data() + len;
    Bytes seq, r, s;
    if (!ReadElement(at, end, 0x30, &seq)) {
        ADD_FAILURE() << "signature DER";
        return out;
    }
    at = seq.data(), end = seq.data() + seq.size();
    if (!ReadElement(at, end, 0x02, &r) || !ReadElement(at, end, 0x02, &s)) {
        ADD_FAILURE() << "signature DER";
        return out;
    }
    PutRight(out.r, 64, Fixed32(r));
    PutRight(out.s, 64, Fixed32(s));
    return out;
}

// A wrong signature and an OpenSSL error both give false, and no test failure is recorded, so a
// test can also expect a rejection. Only the last 32 bytes of r and s are used.
bool Sm2VerifyDigest(const OsslKey &key, const Bytes &digest, const ECCSIGNATUREBLOB &signature)
{
    Bytes der = SequenceOf({{0x02, Integer(signature.r + 32, 32)}, {0x02, Integer(signature.s + 32, 32)}});
    PkeyCtx ctx(EVP_PKEY_CTX_new(key.get(), nullptr));
    return ctx && EVP_PKEY_verify_init(ctx.get()) == 1 &&
           EVP_PKEY_verify(ctx.get(), der.data(), der.size(), digest.data(), digest.size()) == 1;
}

// The SM2 identity hash: SM3 over the id's length in bits, the id, a, b, the base point and the
// public key. The length takes two bytes, so a 16-byte id starts with 00 80 and an id may have at
// most 8191 bytes. xy is the 64-byte form that Sm2PublicXY returns.
Bytes Sm2Z(const Bytes &xy, const std::string &id)
{
    EC_GROUP *group = EC_GROUP_new_by_curve_name(NID_sm2);
    BIGNUM *p = BN_new(), *a = BN_new(), *b = BN_new(), *gx = BN_new(), *gy = BN_new();
    Bytes input;
    size_t bits = id.size() * 8;
    input.push_back(uint8_t(bits >> 8));
    input.push_back(uint8_t(bits));
    input.insert(input.end(), id.begin(), id.end());
    bool ok = group && EC_GROUP_get_curve(group, p, a, b, nullptr) == 1 &&
              EC_POINT_get_affine_coordinates(group, EC_GROUP_get0_generator(group), gx, gy, nullptr) == 1;
    // The order is part of the hash's definition, and each number takes a full 32 bytes. The prime
    // p is fetched with the others but isn't hashed.
    for (BIGNUM *n : {a, b, gx, gy}) {
        uint8_t field[32];
        ok = ok && BN_bn2binpad(n, field, 32) == 32;
        input.insert(input.end(), field, field + 32);
    }
    input.insert(input.end(), xy.begin(), xy.end());
    for (BIGNUM *n : {p, a, b, gx, gy})
        BN_free(n);
    EC_GROUP_free(group);
    EXPECT_TRUE(ok) << "SM2 curve parameters";
    return Digest("SM3", input);
}

namespace {

// x~ = 2^w + (x mod 2^w), w = 127 for the 256-bit order of the SM2 curve.
bool ReducedX(const BIGNUM *x, BIGNUM *out)
{
    // The mask is skipped for numbers that already fit, because BN_mask_bits can report an error
    // for them. For x = 2^200 + 5 the low 127 bits are 5, and the result is 2^127 + 5. out may be
    // x itself, which Sm2AgreedKey relies on.
    return BN_copy(out, x) && (BN_num_bits(out) <= 127 || BN_mask_bits(out, 127) == 1) &&
           BN_set_bit(out, 127) == 1;
}

// A point of the curve from x || y; its x as a number when x is not null.
bool PointOf(const EC_GROUP *group, const Bytes &xy, EC_POINT *point, BIGNUM *x, BN_CTX *ctx)
{
    // xy must hold 64 bytes. Setting the coordinates fails for a point that isn't on the curve, so
    // a wrong peer key ends the agreement here.
    BIGNUM *px = BN_bin2bn(xy.data(), 32, nullptr), *py = BN_bin2bn(xy.data() + 32, 32, nullptr);
    bool ok = xy.size() == 64 && px && py &&
              EC_POINT_set_affine_coordinates(group, point, px, py, ctx) == 1 && (!x || BN_copy(x, px));
    BN_free(px);
    BN_free(py);
    return ok;
}

} // namespace

// One side of the SM2 key exchange: d and r are its own long-term and temporary private scalars,
// rXY is the public point of r, and peerXY and peerRXY are the other side's points. Both sides
// must pass the sponsor's Z first, whatever their own role, or their keys differ. A failure gives
// an empty key and a test failure.
Bytes Sm2AgreedKey(const Bytes &d, const Bytes &r, const Bytes &rXY, const Bytes &peerXY,
                   const Bytes &peerRXY, const Bytes &zSponsor, const Bytes &zResponder, size_t length)
{
    EC_GROUP *group = EC_GROUP_new_by_curve_name(NID_sm2);
    BN_CTX *ctx = BN_CTX_new();
    EC_POINT *ownR = group ? EC_POINT_new(group) : nullptr, *peerP = group ? EC_POINT_new(group) : nullptr,
             *peerR = group ? EC_POINT_new(group) : nullptr, *u = group ? EC_POINT_new(group) : nullptr;
    BIGNUM *x1 = BN_new(), *x2 = BN_new(), *t = BN_new(), *bd = BN_bin2bn(d.data(), int(d.size()), nullptr),
           *br = BN_bin2bn(r.data(), int(r.size()), nullptr), *ux = BN_new(), *uy = BN_new();
    // Checks all allocations at once; the later steps hang on ok, so none of them touches a null
    // object.
    bool ok = ctx && ownR && peerP && peerR && u && x1 && x2 && t && bd && br && ux && uy &&
              PointOf(group, rXY, ownR, x1, ctx) && PointOf(group, peerXY, peerP, nullptr, ctx) &&
              PointOf(group, peerRXY, peerR, x2, ctx) && ReducedX(x1, x1) && ReducedX(x2, x2);
    // t = (d + x1~ r) mod n; U = [t](P + [x2~]R), the cofactor being 1.
    const BIGNUM *n = group ? EC_GROUP_get0_order(group) : nullptr;
    // u is reused as it grows: first [x2~]R, then with P added, then multiplied by t. The point at
    // infinity has no affine coordinates and is refused before they are read.
    ok = ok && BN_mod_mul(t, x1, br, n, ctx) == 1 && BN_mod_add(t, t, bd, n, ctx) == 1 &&
         EC_POINT_mul(group, u, nullptr, peerR, x2, ctx) == 1 && EC_POINT_add(group, u, u, peerP, ctx) == 1 &&
         EC_POINT_mul(group, u, nullptr, u, t, ctx) == 1 && EC_POINT_is_at_infinity(group, u) == 0 &&
         EC_POINT_get_affine_coordinates(group, u, ux, uy, ctx) == 1;
    Bytes seed(64);
    // Both coordinates are padded to 32 bytes; a dropped leading zero would change every hash
    // below.
    ok = ok && BN_bn2binpad(ux, seed.data(), 32) == 32 && BN_bn2binpad(uy, seed.data() + 32, 32) == 32;
    seed.insert(seed.end(), zSponsor.begin(), zSponsor.end());
    seed.insert(seed.end(), zResponder.begin(), zResponder.end());
    // KDF: SM3(seed || counter) for the counters 1, 2, ... (32-bit, big-endian).
    Bytes key;
    // Each round adds the 32 bytes of one SM3 hash, so a length of 48 takes two rounds, and the
    // resize below cuts the 64 bytes to 48.
    for (uint32_t counter = 1; ok && key.size() < length; ++counter) {
        Bytes block = seed;
        for (int shift = 24; shift >= 0; shift -= 8)
            block.push_back(uint8_t(counter >> shift));
        Bytes part = Digest("SM3", block);
        key.insert(key.end(), part.begin(), part.end());
    }
    key.resize(ok ? length : 0);
    // Cleared as well as freed, since the private scalars and the shared point are among them.
    for (BIGNUM *v : {x1, x2, t, bd, br, ux, uy})
        BN_clear_free(v);
    for (EC_POINT *p : {ownR, peerP, peerR, u})
        EC_POINT_free(p);
    BN_CTX_free(ctx);
    EC_GROUP_free(group);
    EXPECT_TRUE(ok) << "SM2 key agreement on the host";
    return key;
}

// The size_t cast matters: the bit count is a variadic argument, which isn't converted to the type
// that OpenSSL reads.
OsslKey NewRsaKey(int bits) { return OsslKey(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t(bits))); }

// The modulus sits at the end of a 256-byte field, so keys of up to 2048 bits fit. With 1024 bits
// it takes 128 bytes from offset 128. An exponent of 65537 is stored as 00 01 00 01.
RSAPUBLICKEYBLOB RsaPublicBlob(const OsslKey &key)
{
    RSAPUBLICKEYBLOB blob = {};
    int bits = EVP_PKEY_get_bits(key.get());
    blob.AlgID = SGD_RSA;
    blob.BitLen = ULONG(bits);
    PutRight(blob.Modulus, 256, BnParam(key.get(), OSSL_PKEY_PARAM_RSA_N, size_t(bits) / 8));
    PutRight(blob.PublicExponent, 4, BnParam(key.get(), OSSL_PKEY_PARAM_RSA_E, 4));
    return blob;
}

RSAPRIVATEKEYBLOB RsaPrivateBlob(const OsslKey &key)
{
    RSAPRIVATEKEYBLOB blob = {};
    RSAPUBLICKEYBLOB pub = RsaPublicBlob(key);
    // Relies on the private blob beginning with the same fields, in the same layout, as the whole
    // public blob.
    memcpy(&blob, &pub, sizeof(pub));
    // The primes, their exponents and the coefficient are half as long as the modulus: 128 bytes
    // each for 2048 bits.
    size_t n = pub.BitLen / 8, half = n / 2;
    PutRight(blob.PrivateExponent, 256, BnParam(key.get(), OSSL_PKEY_PARAM_RSA_D, n));
    PutRight(blob.Prime1, 128, BnParam(key.get(), OSSL_PKEY_PARAM_RSA_FACTOR1, half));
    PutRight(blob.Prime2, 128, BnParam(key.get(), OSSL_PKEY_PARAM_RSA_FACTOR2, half));
    PutRight(blob.Prime1Exponent, 128, BnParam(key.get(), OSSL_PKEY_PARAM_RSA_EXPONENT1, half));
    PutRight(blob.Prime2Exponent, 128, BnParam(key.get(), OSSL_PKEY_PARAM_RSA_EXPONENT2, half));
    PutRight(blob.Coefficient, 128, BnParam(key.get(), OSSL_PKEY_PARAM_RSA_COEFFICIENT1, half));
    return blob;
}

// Inverse of RsaPrivateBlob: BitLen tells how much of each right-aligned field to skip. With 1024
// bits, n is 128 and half is 64, so the modulus is read from offset 128 and the primes from offset
// 64.
OsslKey RsaKeyFromBlob(const RSAPRIVATEKEYBLOB &blob)
{
    size_t n = blob.BitLen / 8, half = n / 2;
    struct Field {
        const char *name;
        const uint8_t *bytes;
        size_t len;
    } fields[] = {
        {OSSL_PKEY_PARAM_RSA_N, blob.Modulus + 256 - n, n},
        {OSSL_PKEY_PARAM_RSA_E, blob.PublicExponent, 4},
        {OSSL_PKEY_PARAM_RSA_D, blob.PrivateExponent + 256 - n, n},
        {OSSL_PKEY_PARAM_RSA_FACTOR1, blob.Prime1 + 128 - half, half},
        {OSSL_PKEY_PARAM_RSA_FACTOR2, blob.Prime2 + 128 - half, half},
        {OSSL_PKEY_PARAM_RSA_EXPONENT1, blob.Prime1Exponent + 128 - half, half},
        {OSSL_PKEY_PARAM_RSA_EXPONENT2, blob.Prime2Exponent + 128 - half, half},
        {OSSL_PKEY_PARAM_RSA_COEFFICIENT1, blob.Coefficient + 128 - half, half},
    };
    OSSL_PARAM_BLD *bld = OSSL_PARAM_BLD_new();
    // The builder keeps only pointers to these numbers until OSSL_PARAM_BLD_to_param copies them,
    // so they are collected here and freed at the end.
    std::vector<BIGNUM *> numbers;
    for (const Field &f : fields) {
        numbers.push_back(BN_bin2bn(f.bytes, int(f.len), nullptr));
        OSSL_PARAM_BLD_push_BN(bld, f.name, numbers.back());
    }
    OSSL_PARAM *params = OSSL_PARAM_BLD_to_param(bld);
    PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
    EVP_PKEY *key = nullptr;
    if (ctx && params && EVP_PKEY_fromdata_init(ctx.get()) == 1)
        EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_KEYPAIR, params);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(bld);
    for (BIGNUM *bn : numbers)
        BN_clear_free(bn);
    return OsslKey(key);
}

namespace {

// RSA without padding, so the input must be as long as the modulus and smaller than it in value.
// OpenSSL's encrypt call serves as the public operation and its decrypt call as the private one.
Bytes RsaRaw(const OsslKey &key, const Bytes &in, bool publicOp)
{
    PkeyCtx ctx(EVP_PKEY_CTX_new(key.get(), nullptr));
    // Goes in as the size of the buffer and comes back as the number of bytes written.
    size_t len = size_t(EVP_PKEY_get_size(key.get()));
    Bytes out(len);
    bool ok = ctx && (publicOp ? EVP_PKEY_encrypt_init(ctx.get()) : EVP_PKEY_decrypt_init(ctx.get())) == 1 &&
              EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_NO_PADDING) == 1 &&
              (publicOp ? EVP_PKEY_encrypt(ctx.get(), out.data(), &len, in.data(), in.size())
                        : EVP_PKEY_decrypt(ctx.get(), out.data(), &len, in.data(), in.size())) == 1;
    EXPECT_TRUE(ok) << "OpenSSL raw RSA";
    out.resize(ok ? len : 0);
    return out;
}

} // namespace

Bytes RsaRawPublic(const OsslKey &key, const Bytes &in) { return RsaRaw(key, in, true); }
Bytes RsaRawPrivate(const OsslKey &key, const Bytes &in) { return RsaRaw(key, in, false); }

// A failure gives an empty result and no test failure, which looks the same as an empty message.
Bytes RsaDecryptPkcs1(const OsslKey &key, const Bytes &in)
{
    PkeyCtx ctx(EVP_PKEY_CTX_new(key.get(), nullptr));
    size_t len = size_t(EVP_PKEY_get_size(key.get()));
    Bytes out(len);
    bool ok = ctx && EVP_PKEY_decrypt_init(ctx.get()) == 1 &&
              EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) == 1 &&
              EVP_PKEY_decrypt(ctx.get(), out.data(), &len, in.data(), in.size()) == 1;
    out.resize(ok ? len : 0);
    return out;
}

// PKCS #1 padding takes at least 11 bytes, so a 2048-bit key accepts at most 245 bytes of input; a
// longer one gives an empty result.
Bytes RsaEncryptPkcs1(const OsslKey &key, const Bytes &in)
{
    PkeyCtx ctx(EVP_PKEY_CTX_new(key.get(), nullptr));
    size_t len = size_t(EVP_PKEY_get_size(key.get()));
    Bytes out(len);
    bool ok = ctx && EVP_PKEY_encrypt_init(ctx.get()) == 1 &&
              EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) == 1 &&
              EVP_PKEY_encrypt(ctx.get(), out.data(), &len, in.data(), in.size()) == 1;
    out.resize(ok ? len : 0);
    return out;
}

// Works like RsaKeyFromBlob with just the modulus and the public exponent, so the key serves only
// public operations.
OsslKey RsaKeyFromPublicBlob(const RSAPUBLICKEYBLOB &blob)
{
    size_t n = blob.BitLen / 8;
    BIGNUM *mod = BN_bin2bn(blob.Modulus + 256 - n, int(n), nullptr);
    BIGNUM *e = BN_bin2bn(blob.PublicExponent, 4, nullptr);
    OSSL_PARAM_BLD *bld = OSSL_PARAM_BLD_new();
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, mod);
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, e);
    OSSL_PARAM *params = OSSL_PARAM_BLD_to_param(bld);
    PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
    EVP_PKEY *key = nullptr;
    if (ctx && params && EVP_PKEY_fromdata_init(ctx.get()) == 1)
        EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_PUBLIC_KEY, params);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(bld);
    BN_free(mod);
    BN_free(e);
    return OsslKey(key);
}

Bytes RsaPrivateDer(const OsslKey &key)
{
    // Null makes i2d_PrivateKey allocate the buffer. It holds private key material, so it is wiped
    // when freed; a failed call leaves the result empty.
    unsigned char *der = nullptr;
    int len = i2d_PrivateKey(key.get(), &der);
    Bytes out;
    if (len > 0)
        out.assign(der, der + len);
    OPENSSL_clear_free(der, len > 0 ? size_t(len) : 0);
    return out;
}

// Takes a finished digest. Setting hashName makes OpenSSL also check the hash identifier inside
// the padding, so a signature made for another hash is refused. As in Sm2VerifyDigest, false
// covers errors too.
bool RsaVerifyDigest(const OsslKey &key, const char *hashName, const Bytes &digest, const Bytes &signature)
{
    PkeyCtx ctx(EVP_PKEY_CTX_new(key.get(), nullptr));
    EVP_MD *md = EVP_MD_fetch(nullptr, hashName, nullptr);
    bool ok =
        ctx && md && EVP_PKEY_verify_init(ctx.get()) == 1 &&
        EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) == 1 &&
        EVP_PKEY_CTX_set_signature_md(ctx.get(), md) == 1 &&
        EVP_PKEY_verify(ctx.get(), signature.data(), signature.size(), digest.data(), digest.size()) == 1;
    EVP_MD_free(md);
    return ok;
}

Bytes CipherEncrypt(const char *name, const Bytes &key, const Bytes &iv, const Bytes &in, bool padding)
{
    return RunCipher(name, key, iv, in, padding, 1);
}

// With padding on, a wrong key or damaged input will usually fail the padding check, which
// RunCipher records as a test failure.
Bytes CipherDecrypt(const char *name, const Bytes &key, const Bytes &iv, const Bytes &in, bool padding)
{
    return RunCipher(name, key, iv, in, padding, 0);
}

// Hashes into a buffer of the largest digest size and cuts it to the real one, 32 bytes for SM3. A
// name that OpenSSL can't fetch gives a test failure and an empty result.
Bytes Digest(const char *name, const Bytes &data)
{
    EVP_MD *md = EVP_MD_fetch(nullptr, name, nullptr);
    Bytes out(EVP_MAX_MD_SIZE);
    unsigned int len = 0;
    bool ok = md && EVP_Digest(data.data(), data.size(), out.data(), &len, md, nullptr) == 1;
    EVP_MD_free(md);
    EXPECT_TRUE(ok) << name;
    out.resize(ok ? len : 0);
    return out;
}

} // namespace skfclient
