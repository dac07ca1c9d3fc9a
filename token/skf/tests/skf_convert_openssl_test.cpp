// The blob conversions against keys and ciphertext made by OpenSSL: every
// number lands in its GM/T 0016 field as OpenSSL has it, and comes back
// unchanged.
#include "skf/skf_convert.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>

#include <gtest/gtest.h>
#include <string.h>

#include <memory>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// ASSERT_* returns from the test body at once, so owning the key through this deleter is what
// releases it when a check fails halfway.
struct PkeyFree {
    void operator()(EVP_PKEY *k) const { EVP_PKEY_free(k); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// Reads one number of the key as exactly width big-endian bytes, with zeros in front when it is
// shorter. BN_bn2binpad fails when the number does not fit, so the width checks the size too.
Bytes Param(EVP_PKEY *key, const char *name, size_t width)
{
    BIGNUM *bn = nullptr;
    EXPECT_EQ(1, EVP_PKEY_get_bn_param(key, name, &bn)) << name;
    Bytes out(width);
    EXPECT_EQ(int(width), BN_bn2binpad(bn, out.data(), int(width))) << name;
    // Private numbers pass through here as well, so the BIGNUM is wiped before its memory is
    // released.
    BN_clear_free(bn);
    return out;
}

// The last n bytes of a field.
Bytes Right(const uint8_t *field, size_t size, size_t n) { return Bytes(field + size - n, field + size); }

// Looks at the size - n bytes in front of a right-aligned number. With n equal to size there are
// none and the answer is true. n must not exceed size: the subtraction is unsigned and would wrap.
bool ZeroBefore(const uint8_t *field, size_t size, size_t n)
{
    for (size_t i = 0; i < size - n; ++i)
        if (field[i])
            return false;
    return true;
}

class SkfConvertOpenSsl : public ::testing::TestWithParam<int> {};

TEST_P(SkfConvertOpenSsl, RsaKeyRoundTrip)
{
    const int bits = GetParam();
    Pkey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t(bits)));
    ASSERT_TRUE(key);
    // 1024 bits give n = 128 and half = 64; 2048 bits give 256 and 128.
    const size_t n = size_t(bits) / 8, half = n / 2;
    Bytes modulus = Param(key.get(), OSSL_PKEY_PARAM_RSA_N, n),
          d = Param(key.get(), OSSL_PKEY_PARAM_RSA_D, n);
    // OpenSSL's default exponent 65537 is 01 00 01, hence three bytes.
    Bytes e = Param(key.get(), OSSL_PKEY_PARAM_RSA_E, 3);
    // Index i must mean the same number here, in crtFields and in blobCrt, or the loops below
    // compare unrelated fields.
    const char *halves[] = {OSSL_PKEY_PARAM_RSA_FACTOR1, OSSL_PKEY_PARAM_RSA_FACTOR2,
                            OSSL_PKEY_PARAM_RSA_EXPONENT1, OSSL_PKEY_PARAM_RSA_EXPONENT2,
                            OSSL_PKEY_PARAM_RSA_COEFFICIENT1};
    Bytes crt[5];
    for (int i = 0; i < 5; ++i)
        crt[i] = Param(key.get(), halves[i], half);

    auto record = std::make_unique<BlkAsymKeyTag>();
    // The record is later compared whole with memcmp, so the bytes no number fills must be zero.
    memset(record.get(), 0, sizeof(*record));
    record->algorithm = 1;
    record->byteLen = uint32_t(n);
    BlkAsymRsaBody &r = record->body.rsa;
    r.pubExpLen = 3;
    memcpy(r.pubExp, e.data(), 3);
    // In the record a number starts at the first byte of its field; in the blob it ends at the
    // last byte. The conversion has to bridge that difference.
    memcpy(r.modulus, modulus.data(), n);
    memcpy(r.privExp, d.data(), n);
    uint8_t *crtFields[5] = {r.prime1, r.prime2, r.exponent1, r.exponent2, r.coefficient};
    for (int i = 0; i < 5; ++i)
        memcpy(crtFields[i], crt[i].data(), half);

    auto blob = std::make_unique<SkfRsaPrivateBlob>();
    // The third argument picks the blob: 1 for private, 0 for public.
    ASSERT_EQ(0u, SkfKeyToBlob(record.get(), KV_SKF_BLOB_RSA, 1, blob.get()));
    EXPECT_EQ(KV_SKF_BLOB_RSA, blob->pub.algId);
    EXPECT_EQ(uint32_t(bits), blob->pub.bitLen);
    // At 1024 bits the modulus takes bytes 128 to 255 of its field and bytes 0 to 127 must be
    // zero.
    EXPECT_EQ(modulus, Right(blob->pub.modulus, 256, n));
    EXPECT_TRUE(ZeroBefore(blob->pub.modulus, 256, n));
    EXPECT_EQ(e, Right(blob->pub.publicExponent, 4, 3));
    EXPECT_EQ(d, Right(blob->privateExponent, 256, n));
    const uint8_t *blobCrt[5] = {blob->prime1, blob->prime2, blob->prime1Exponent, blob->prime2Exponent,
                                 blob->coefficient};
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(crt[i], Right(blobCrt[i], 128, half)) << halves[i];
        EXPECT_TRUE(ZeroBefore(blobCrt[i], 128, half)) << halves[i];
    }

    auto back = std::make_unique<BlkAsymKeyTag>();
    ASSERT_EQ(0u, SkfBlobToKey(blob.get(), KV_SKF_BLOB_RSA, 1, back.get()));
    EXPECT_EQ(0, memcmp(record.get(), back.get(), sizeof(*record))) << "the record comes back unchanged";

    // The public blob alone.
    SkfRsaPublicBlob pub;
    ASSERT_EQ(0u, SkfKeyToBlob(record.get(), KV_SKF_BLOB_RSA, 0, &pub));
    EXPECT_EQ(0, memcmp(&pub, &blob->pub, sizeof(pub)));
    // back still holds the result of the private read, so only the public numbers are compared
    // from here on.
    ASSERT_EQ(0u, SkfBlobToKey(&pub, KV_SKF_BLOB_RSA, 0, back.get()));
    EXPECT_EQ(modulus, Bytes(back->body.rsa.modulus, back->body.rsa.modulus + n));
    EXPECT_EQ(e, Bytes(back->body.rsa.pubExp, back->body.rsa.pubExp + back->body.rsa.pubExpLen));
}

// 1024 bits leave half of each modulus and CRT field as padding; 2048 bits fill those fields
// completely.
INSTANTIATE_TEST_SUITE_P(Bits, SkfConvertOpenSsl, ::testing::Values(1024, 2048));

// Gives an empty Pkey when the context cannot be made or initialised, so callers must test the
// result before using it.
Pkey Sm2Key()
{
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new_from_name(nullptr, "SM2", nullptr);
    EVP_PKEY *key = nullptr;
    if (ctx && EVP_PKEY_keygen_init(ctx) == 1)
        EVP_PKEY_generate(ctx, &key);
    EVP_PKEY_CTX_free(ctx);
    return Pkey(key);
}

TEST(SkfConvertOpenSslSm2, KeyRoundTrip)
{
    Pkey key = Sm2Key();
    ASSERT_TRUE(key);
    Bytes d = Param(key.get(), OSSL_PKEY_PARAM_PRIV_KEY, 32);
    uint8_t point[65];
    size_t len = 0;
    ASSERT_EQ(
        1, EVP_PKEY_get_octet_string_param(key.get(), OSSL_PKEY_PARAM_PUB_KEY, point, sizeof(point), &len));
    ASSERT_EQ(65u, len);
    // 0x04 marks an uncompressed point: 1 + 32 + 32 bytes, with x at 1 to 32 and y at 33 to 64.
    ASSERT_EQ(0x04, point[0]);
    Bytes x(point + 1, point + 33), y(point + 33, point + 65);

    BlkAsymKeyTag record;
    memset(&record, 0, sizeof(record));
    record.algorithm = 2;
    record.byteLen = 32;
    memcpy(record.body.sm2.x, x.data(), 32);
    memcpy(record.body.sm2.y, y.data(), 32);
    memcpy(record.body.sm2.d, d.data(), 32);

    SkfEccPublicBlob pub;
    ASSERT_EQ(0u, SkfKeyToBlob(&record, KV_SKF_BLOB_SM2, 0, &pub));
    EXPECT_EQ(256u, pub.bitLen);
    EXPECT_EQ(x, Right(pub.x, 64, 32));
    EXPECT_EQ(y, Right(pub.y, 64, 32));
    EXPECT_TRUE(ZeroBefore(pub.x, 64, 32) && ZeroBefore(pub.y, 64, 32));
    // The private blob carries d without the point, so bringing back the full key takes both
    // blobs.
    SkfEccPrivateBlob priv;
    ASSERT_EQ(0u, SkfKeyToBlob(&record, KV_SKF_BLOB_SM2, 1, &priv));
    EXPECT_EQ(256u, priv.bitLen);
    EXPECT_EQ(d, Right(priv.d, 64, 32));

    BlkAsymKeyTag back;
    ASSERT_EQ(0u, SkfBlobToKey(&pub, KV_SKF_BLOB_SM2, 0, &back));
    EXPECT_EQ(x, Bytes(back.body.sm2.x, back.body.sm2.x + 32));
    EXPECT_EQ(y, Bytes(back.body.sm2.y, back.body.sm2.y + 32));
    ASSERT_EQ(0u, SkfBlobToKey(&priv, KV_SKF_BLOB_SM2, 1, &back));
    EXPECT_EQ(d, Bytes(back.body.sm2.d, back.body.sm2.d + 32));
}

// One DER element: tag, then its contents.
bool ReadElement(const uint8_t *&at, const uint8_t *end, uint8_t tag, Bytes *contents)
{
    // Tag and first length byte must both be there before either is used. A false result can leave
    // at already advanced, so the caller has to stop there.
    if (end - at < 2 || at[0] != tag)
        return false;
    size_t len = at[1];
    at += 2;
    // Long form: the low seven bits count the length bytes that follow, so 81 80 means 128 and 82
    // 01 00 means 256. A count of zero, which is BER's indefinite length, or above two is refused.
    if (len & 0x80) {
        size_t count = len & 0x7F;
        if (count == 0 || count > 2 || size_t(end - at) < count)
            return false;
        len = 0;
        while (count--)
            len = len << 8 | *at++;
    }
    // Checked before the copy, so a length larger than the remaining input cannot read past end.
    if (size_t(end - at) < len)
        return false;
    contents->assign(at, at + len);
    at += len;
    return true;
}

// An INTEGER's value as 32 bytes.
Bytes Coordinate(const Bytes &integer)
{
    // A DER INTEGER is signed and minimal: a coordinate with its top bit set comes as 33 bytes
    // with a leading 00, a small one as fewer than 32. The first is stripped, the second padded.
    Bytes v = integer;
    while (v.size() > 32 && v[0] == 0)
        v.erase(v.begin());
    Bytes out(32 - std::min<size_t>(32, v.size()), 0);
    out.insert(out.end(), v.begin(), v.end());
    return out;
}

TEST(SkfConvertOpenSslSm2, CiphertextSurvivesBlobAndBack)
{
    Pkey key = Sm2Key();
    ASSERT_TRUE(key);
    const char message[] = "a session key travels as SM2 ciphertext";
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new(key.get(), nullptr);
    ASSERT_TRUE(ctx);
    ASSERT_EQ(1, EVP_PKEY_encrypt_init(ctx));
    size_t derLen = 0;
    // Without an output buffer the call reports an upper bound; the second call sets the real
    // size, to which der is then cut.
    ASSERT_EQ(1, EVP_PKEY_encrypt(ctx, nullptr, &derLen, reinterpret_cast<const uint8_t *>(message),
                                  sizeof(message) - 1));
    Bytes der(derLen);
    ASSERT_EQ(1, EVP_PKEY_encrypt(ctx, der.data(), &derLen, reinterpret_cast<const uint8_t *>(message),
                                  sizeof(message) - 1));
    EVP_PKEY_CTX_free(ctx);
    der.resize(derLen);

    // SEQUENCE { INTEGER x, INTEGER y, OCTET STRING hash, OCTET STRING C }.
    const uint8_t *at = der.data(), *end = der.data() + der.size();
    Bytes seq, xi, yi, hash, c;
    ASSERT_TRUE(ReadElement(at, end, 0x30, &seq));
    // The inner elements are read from seq's own buffer, so seq must stay unchanged until all four
    // are taken.
    at = seq.data(), end = seq.data() + seq.size();
    ASSERT_TRUE(ReadElement(at, end, 0x02, &xi) && ReadElement(at, end, 0x02, &yi) &&
                ReadElement(at, end, 0x04, &hash) && ReadElement(at, end, 0x04, &c));
    ASSERT_EQ(32u, hash.size());
    ASSERT_EQ(sizeof(message) - 1, c.size());
    // The raw form is x, y, hash and C end to end: 32 + 32 + 32 + 39 = 135 bytes for this message.
    Bytes raw = Coordinate(xi);
    Bytes y = Coordinate(yi);
    raw.insert(raw.end(), y.begin(), y.end());
    raw.insert(raw.end(), hash.begin(), hash.end());
    raw.insert(raw.end(), c.begin(), c.end());

    // Exactly 164 + CipherLen bytes, so AddressSanitizer sees any overrun.
    std::vector<uint8_t> storage(164 + c.size());
    auto *blob = reinterpret_cast<SkfEccCipherBlob *>(storage.data());
    ASSERT_EQ(0u, SkfEccCipherToBlob(raw.data(), uint32_t(raw.size()), blob));
    EXPECT_EQ(uint32_t(c.size()), blob->cipherLen);
    EXPECT_EQ(Coordinate(xi), Right(blob->x, 64, 32));
    EXPECT_EQ(y, Right(blob->y, 64, 32));
    EXPECT_EQ(hash, Bytes(blob->hash, blob->hash + 32));
    EXPECT_EQ(c, Bytes(storage.begin() + 164, storage.end()));

    uint32_t len = 0;
    // A null output asks for the length alone; the next call passes that length in as the buffer's
    // capacity.
    ASSERT_EQ(0u, SkfEccBlobToCipher(blob, nullptr, &len));
    EXPECT_EQ(raw.size(), len);
    Bytes back(len);
    ASSERT_EQ(0u, SkfEccBlobToCipher(blob, back.data(), &len));
    EXPECT_EQ(raw, back);
}

} // namespace
