// The GM/T 0016 conversions the drivers use: algorithm check, key blobs and
// the ECC cipher blob, byte for byte.
#include "skf/skf_convert.h"

#include <gtest/gtest.h>
#include <string.h>
#include <vector>

namespace {

// Consecutive values make a copy that is shifted by a few bytes show up in a comparison. They wrap
// after 0xFF: 256 bytes from 0x10 end with 0x0F.
std::vector<uint8_t> Counting(size_t n, uint8_t start)
{
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; i++)
        v[i] = uint8_t(start + i);
    return v;
}

// Assembles the value byte by byte, so it needs no alignment and pins the stored order to
// little-endian on any host. Each byte is widened first, which keeps the shift by 24 out of signed
// int.
uint32_t Le32(const void *p)
{
    const uint8_t *b = static_cast<const uint8_t *>(p);
    return uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
}

// True for n = 0, which the 2048-bit cases rely on: they have no padding in front of the modulus.
bool AllZero(const uint8_t *p, size_t n)
{
    for (size_t i = 0; i < n; i++)
        if (p[i])
            return false;
    return true;
}

// Single listed values pass and come back as given. 0x401 joins two accepted values and is still
// refused, so the check is an exact match and not a bit test.
TEST(SkfConvert, CheckCipherTypePassesTheSixValuesOnly)
{
    struct Case {
        uint32_t alg;
        KvResult rc;
    } cases[] = {{1, 0},
                 {2, 0},
                 {4, 0},
                 {0x100, 0},
                 {0x200, 0},
                 {0x400, 0},
                 {0, KV_SAR_NOT_SUPPORTED},
                 {8, KV_SAR_NOT_SUPPORTED},
                 {0x20, KV_SAR_NOT_SUPPORTED},
                 {0x800, KV_SAR_NOT_SUPPORTED},
                 {0x401, KV_SAR_NOT_SUPPORTED}};
    for (const Case &c : cases) {
        // The marker shows that a refused call leaves the output alone.
        uint32_t out = 0xDEAD;
        EXPECT_EQ(c.rc, SkfCheckCipherType(c.alg, &out)) << c.alg;
        EXPECT_EQ(c.rc == 0 ? c.alg : 0xDEADu, out) << c.alg;
    }
    // The output pointer is optional.
    EXPECT_EQ(0u, SkfCheckCipherType(0x400, nullptr));
}

// Builds a record with an n-byte modulus from patterns, not a working key: the conversions copy
// numbers without checking how they relate. Modulus and private exponent start at different values
// and each CRT half has its own fill byte, so swapped fields are noticed.
BlkAsymKeyTag RsaKey(uint32_t n)
{
    BlkAsymKeyTag k;
    // BlobsReadBackIntoKeyRecords compares whole records, so unused bytes need a known value.
    memset(&k, 0, sizeof(k));
    k.algorithm = KV_ASYM_ALG_RSA;
    k.byteLen = n;
    k.body.rsa.pubExpLen = 3;
    k.body.rsa.pubExp[0] = 1, k.body.rsa.pubExp[1] = 0, k.body.rsa.pubExp[2] = 1;
    auto m = Counting(n, 0x10), d = Counting(n, 0x20);
    memcpy(k.body.rsa.modulus, m.data(), n);
    memcpy(k.body.rsa.privExp, d.data(), n);
    uint8_t *halves[] = {k.body.rsa.prime1, k.body.rsa.prime2, k.body.rsa.exponent1, k.body.rsa.exponent2,
                         k.body.rsa.coefficient};
    for (int i = 0; i < 5; i++)
        memset(halves[i], 0xA0 + i, n / 2);
    return k;
}

TEST(SkfConvert, RsaBlobsRightAlignEveryNumber)
{
    for (uint32_t n : {128u, 256u}) {
        BlkAsymKeyTag key = RsaKey(n);
        // Filled with 0xEE so that zero padding counts only if the conversion wrote it.
        std::vector<uint8_t> blob(sizeof(SkfRsaPrivateBlob), 0xEE);
        ASSERT_EQ(0u, SkfKeyToBlob(&key, KV_SKF_BLOB_RSA, 1, blob.data()));
        const auto *b = reinterpret_cast<const SkfRsaPrivateBlob *>(blob.data());
        EXPECT_EQ(0x10000u, Le32(&b->pub.algId));
        EXPECT_EQ(n * 8, Le32(&b->pub.bitLen));
        // For n = 128 the first 128 bytes are padding and the modulus starts at 128; for n = 256
        // there is no padding and it starts at 0.
        EXPECT_TRUE(AllZero(b->pub.modulus, 256 - n));
        EXPECT_EQ(0, memcmp(b->pub.modulus + 256 - n, key.body.rsa.modulus, n));
        // The exponent is right-aligned too: 01 00 01 gets one zero byte in front of it.
        const uint8_t e[4] = {0, 1, 0, 1};
        EXPECT_EQ(0, memcmp(b->pub.publicExponent, e, 4));
        EXPECT_EQ(0, memcmp(b->privateExponent + 256 - n, key.body.rsa.privExp, n));
        const uint8_t *fields[] = {b->prime1, b->prime2, b->prime1Exponent, b->prime2Exponent,
                                   b->coefficient};
        for (int i = 0; i < 5; i++) {
            EXPECT_TRUE(AllZero(fields[i], 128 - n / 2));
            // Checks the last and first byte of each half. For n = 128 these are at 127 and 64,
            // for n = 256 at 127 and 0.
            EXPECT_EQ(0xA0 + i, fields[i][127]);
            EXPECT_EQ(0xA0 + i, fields[i][128 - n / 2]);
        }

        // The public blob is zeroed to its own size only.
        std::vector<uint8_t> pub(sizeof(SkfRsaPublicBlob) + 4, 0xEE);
        ASSERT_EQ(0u, SkfKeyToBlob(&key, KV_SKF_BLOB_RSA, 0, pub.data()));
        EXPECT_EQ(0, memcmp(pub.data(), blob.data(), sizeof(SkfRsaPublicBlob)));
        EXPECT_EQ(0xEE, pub[sizeof(SkfRsaPublicBlob)]);
    }
}

TEST(SkfConvert, Sm2BlobsPutCoordinatesInTheSecondHalf)
{
    BlkAsymKeyTag key;
    memset(&key, 0, sizeof(key));
    key.algorithm = KV_ASYM_ALG_SM2;
    key.byteLen = 32;
    memset(key.body.sm2.x, 0x11, 32), memset(key.body.sm2.y, 0x22, 32), memset(key.body.sm2.d, 0x33, 32);
    // Exact sizes: a 4-byte bit length plus two 64-byte fields is 132, plus one field is 68.
    std::vector<uint8_t> pub(132, 0xEE), priv(68, 0xEE);
    ASSERT_EQ(0u, SkfKeyToBlob(&key, KV_SKF_BLOB_SM2, 0, pub.data()));
    ASSERT_EQ(0u, SkfKeyToBlob(&key, KV_SKF_BLOB_SM2, 1, priv.data()));
    EXPECT_EQ(256u, Le32(pub.data()));
    EXPECT_TRUE(AllZero(pub.data() + 4, 32));
    // The x field spans bytes 4 to 67, so its 32-byte value starts at 4 + 32 = 36. The y field
    // starts at 68 and its value at 100.
    EXPECT_EQ(std::vector<uint8_t>(32, 0x11), std::vector<uint8_t>(pub.begin() + 36, pub.begin() + 68));
    EXPECT_TRUE(AllZero(pub.data() + 68, 32));
    EXPECT_EQ(std::vector<uint8_t>(32, 0x22), std::vector<uint8_t>(pub.begin() + 100, pub.end()));
    EXPECT_EQ(256u, Le32(priv.data()));
    EXPECT_TRUE(AllZero(priv.data() + 4, 32));
    EXPECT_EQ(std::vector<uint8_t>(32, 0x33), std::vector<uint8_t>(priv.begin() + 36, priv.end()));
}

TEST(SkfConvert, KeyToBlobRefusesWhatItCannotHold)
{
    // 512 bytes is twice what the blob's 256-byte modulus field holds.
    BlkAsymKeyTag rsa4096 = RsaKey(512), rsa = RsaKey(128);
    // The 128-byte modulus would pass, so the exponent length is what gets refused: five bytes do
    // not go into the blob's four-byte field.
    rsa.body.rsa.pubExpLen = 5;
    BlkAsymKeyTag sm2;
    memset(&sm2, 0, sizeof(sm2));
    sm2.algorithm = KV_ASYM_ALG_SM2;
    // One byte more than an SM2 coordinate.
    sm2.byteLen = 33;
    std::vector<uint8_t> blob(sizeof(SkfRsaPrivateBlob));
    EXPECT_EQ(KV_SAR_INVALID_PARAM, SkfKeyToBlob(&rsa4096, KV_SKF_BLOB_RSA, 0, blob.data()));
    EXPECT_EQ(KV_SAR_INVALID_PARAM, SkfKeyToBlob(&rsa, KV_SKF_BLOB_RSA, 0, blob.data()));
    EXPECT_EQ(KV_SAR_INVALID_PARAM, SkfKeyToBlob(&sm2, KV_SKF_BLOB_SM2, 0, blob.data()));
    // 0x20200 is not one of the two blob ids the conversion takes.
    EXPECT_EQ(KV_SAR_INVALID_PARAM, SkfKeyToBlob(&rsa4096, 0x20200, 0, blob.data()));
    EXPECT_EQ(KV_SAR_INVALID_PARAM, SkfKeyToBlob(nullptr, KV_SKF_BLOB_SM2, 0, blob.data()));
    EXPECT_EQ(KV_SAR_INVALID_PARAM, SkfKeyToBlob(&rsa4096, KV_SKF_BLOB_SM2, 0, nullptr));
}

// Splits x, y, hash and cipher out of the raw bytes. The blob head is 64 + 64 + 32 + 4 = 164 bytes
// against 96 in the raw form, because each coordinate gains 32 bytes of padding and the cipher
// gets a length word.
TEST(SkfConvert, EccCipherBlobFromRawCiphertext)
{
    for (uint32_t c : {0u, 1u, 16u, 64u}) {
        // Starting at 1, even the longest input of 160 bytes contains no zero, so data cannot pass
        // for padding.
        std::vector<uint8_t> raw = Counting(96 + c, 1);
        // Eight spare bytes keep their 0xEE unless the conversion writes past the cipher.
        std::vector<uint8_t> blob(164 + c + 8, 0xEE);
        ASSERT_EQ(0u, SkfEccCipherToBlob(raw.data(), uint32_t(raw.size()),
                                         reinterpret_cast<SkfEccCipherBlob *>(blob.data())));
        EXPECT_TRUE(AllZero(blob.data(), 32));
        EXPECT_EQ(0, memcmp(blob.data() + 32, raw.data(), 32));
        EXPECT_TRUE(AllZero(blob.data() + 64, 32));
        EXPECT_EQ(0, memcmp(blob.data() + 96, raw.data() + 32, 32));
        EXPECT_EQ(0, memcmp(blob.data() + 128, raw.data() + 64, 32));
        EXPECT_EQ(c, Le32(blob.data() + 160));
        EXPECT_EQ(0, memcmp(blob.data() + 164, raw.data() + 96, c));
        // With an empty cipher the byte at 164 is zeroed all the same, so such a blob needs 165
        // bytes of room. With c above zero the first byte after the cipher stays untouched.
        EXPECT_EQ(c ? 0xEE : 0, blob[164 + c]) << "the cipher ends at its length";
        EXPECT_EQ(0xEE, blob[164 + c + 1]);
    }
    // One byte short of the 96 that x, y and hash take up.
    std::vector<uint8_t> raw(95, 1), blob(300);
    auto *b = reinterpret_cast<SkfEccCipherBlob *>(blob.data());
    EXPECT_EQ(KV_SAR_INVALID_PARAM, SkfEccCipherToBlob(raw.data(), 95, b));
    EXPECT_EQ(KV_SAR_INVALID_PARAM, SkfEccCipherToBlob(nullptr, 96, b));
    EXPECT_EQ(KV_SAR_INVALID_PARAM, SkfEccCipherToBlob(raw.data(), 96, nullptr));
}

// Both functions must accept and refuse the same ids, though SkfSgdSymmToKeyAlg gives back only
// the algorithm. The high bits matter: 0x00000101 is SM1 while 0x80000101 is DES.
TEST(SkfConvert, SymmetricIdsTakeFamilyAndModeFromTheirTables)
{
    struct Case {
        uint32_t sgd;
        KvResult rc;
        uint32_t alg, mode;
    } cases[] = {
        {0x00000401, 0, KV_SYMM_SM4, 0},          {0x00000410, 0, KV_SYMM_SM4, 4},
        {0x00000420, KV_SAR_NOT_SUPPORTED, 0, 0}, {0x00000101, 0, KV_SYMM_SM1, 0},
        {0x00000201, 0, KV_SYMM_SSF33, 0},        {0x00000001, 0, KV_SYMM_3DES_2KEY, 0},
        {0x80000101, 0, KV_SYMM_DES, 0},          {0x80000202, 0, KV_SYMM_3DES_2KEY, 1},
        {0x80000404, 0, KV_SYMM_3DES_3KEY, 2},    {0xF1000008, 0, KV_SYMM_DES, 8},
        {0xF2000002, 0, KV_SYMM_3DES_3KEY, 1},    {0x80000801, KV_SAR_NOT_SUPPORTED, 0, 0},
        {0x00000400, KV_SAR_NOT_SUPPORTED, 0, 0}, {0x00000403, KV_SAR_NOT_SUPPORTED, 0, 0},
    };
    for (const Case &c : cases) {
        uint32_t alg = 0xDEAD, mode = 0xDEAD, keyAlg = 0xDEAD;
        EXPECT_EQ(c.rc, SkfSgdSymmToSlot(c.sgd, &alg, &mode)) << std::hex << c.sgd;
        EXPECT_EQ(c.rc, SkfSgdSymmToKeyAlg(c.sgd, &keyAlg)) << std::hex << c.sgd;
        // For refused ids the table's zeros are fillers; what counts is that the outputs keep
        // their marker.
        if (c.rc == 0) {
            EXPECT_EQ(c.alg, alg) << std::hex << c.sgd;
            EXPECT_EQ(c.mode, mode) << std::hex << c.sgd;
            EXPECT_EQ(c.alg, keyAlg) << std::hex << c.sgd;
        } else {
            EXPECT_EQ(0xDEADu, alg);
            EXPECT_EQ(0xDEADu, mode);
        }
    }
    // Either output may be left out.
    EXPECT_EQ(0u, SkfSgdSymmToSlot(0x401, nullptr, nullptr));
}

TEST(SkfConvert, EnvelopeAndSignatureIds)
{
    struct Case {
        uint32_t sgd;
        KvResult rc;
        uint32_t out;
    } env[] = {{0x00000402, 0, 0x80000008},
               {0x00000401, 0, 8},
               {0x00000101, 0, 4},
               {0x00000201, 0, 3},
               {0x80000201, 0, 2},
               {0x80000402, 0, 0x80000001},
               {0x80000801, 0, 5},
               {0x80001001, 0, 6},
               {0x80002002, 0, 0x80000007},
               {0x80000101, KV_SAR_NOT_SUPPORTED, 0},
               {0x00000404, KV_SAR_NOT_SUPPORTED, 0}};
    for (const Case &c : env) {
        uint32_t out = 0xDEAD;
        EXPECT_EQ(c.rc, SkfSgdSymmToEnvAlg(c.sgd, &out)) << std::hex << c.sgd;
        EXPECT_EQ(c.rc ? 0xDEADu : c.out, out) << std::hex << c.sgd;
    }
    struct SignCase {
        uint32_t sgd;
        KvResult rc;
        uint32_t type, hash;
    } sign[] = {
        {0x00010002, 0, KV_ASYM_ALG_RSA, KV_HASH_SHA1}, {0x00010004, 0, KV_ASYM_ALG_RSA, KV_HASH_SHA256},
        {0x00020201, 0, KV_ASYM_ALG_SM2, KV_HASH_SM3},  {0x00010001, 0, KV_ASYM_ALG_RSA, KV_HASH_SM3},
        {0x00020100 | 1, KV_SAR_NOT_SUPPORTED, 0, 0},   {0x00010008, KV_SAR_NOT_SUPPORTED, 0, 0}};
    for (const SignCase &c : sign) {
        uint32_t type = 0xDEAD, hash = 0xDEAD;
        EXPECT_EQ(c.rc, SkfSgdSignAlgToSlot(c.sgd, &type, &hash)) << std::hex << c.sgd;
        if (c.rc == 0) {
            EXPECT_EQ(c.type, type);
            EXPECT_EQ(c.hash, hash);
        }
    }
}

// Each function turns a word of capability bits into the OR of the matching ids, so one result can
// stand for several algorithms.
TEST(SkfConvert, CapabilityWords)
{
    struct Case {
        // The three functions share one signature, which lets a single table drive them all.
        uint32_t (*fn)(uint32_t);
        uint32_t bits, sgd;
    } cases[] = {
        {SkfSymCapToSgd, 0x40000, 0x00000401},
        {SkfSymCapToSgd, 0x4000F, 0x0000041F},
        {SkfSymCapToSgd, 0x30101, 0x80000103 | 0x00000303},
        {SkfSymCapToSgd, 0x0700, 0x80000701},
        {SkfSymCapToSgd, 0x000F, 0},
        {SkfAsymCapToSgd, 0x0F, 0x00030F00 | 0x00010000},
        {SkfAsymCapToSgd, 0x02, 0x00020300},
        {SkfHashCapToSgd, 0x26, 0x07},
        {SkfHashCapToSgd, 0x3F, 0x37},
        {SkfHashCapToSgd, 0x01, 0},
    };
    for (const Case &c : cases)
        EXPECT_EQ(c.sgd, c.fn(c.bits)) << std::hex << c.bits;
}

TEST(SkfConvert, BlobsReadBackIntoKeyRecords)
{
    for (uint32_t n : {128u, 256u}) {
        BlkAsymKeyTag key = RsaKey(n), back;
        std::vector<uint8_t> blob(sizeof(SkfRsaPrivateBlob));
        ASSERT_EQ(0u, SkfKeyToBlob(&key, KV_SKF_BLOB_RSA, 1, blob.data()));
        // With the target full of 0xEE, the whole-record comparison passes only if the conversion
        // also clears what it does not fill.
        memset(&back, 0xEE, sizeof(back));
        ASSERT_EQ(0u, SkfBlobToKey(blob.data(), KV_SKF_BLOB_RSA, 1, &back));
        EXPECT_EQ(0, memcmp(&key, &back, sizeof(key))) << n;
        // Reads the same blob as a public one, which works because a private blob begins with the
        // public part. back still holds the private exponent from the call before, and it must be
        // gone afterwards.
        ASSERT_EQ(0u, SkfBlobToKey(blob.data(), KV_SKF_BLOB_RSA, 0, &back));
        EXPECT_EQ(0, memcmp(key.body.rsa.modulus, back.body.rsa.modulus, n));
        EXPECT_TRUE(AllZero(back.body.rsa.privExp, sizeof(back.body.rsa.privExp)));
    }
    // A four-byte exponent field is read as its last three bytes.
    SkfRsaPublicBlob pub;
    memset(&pub, 0, sizeof(pub));
    // algId stays zero and the call still succeeds: the algorithm comes from the argument, not
    // from the blob.
    pub.bitLen = 1024;
    const uint8_t e4[4] = {0, 1, 0, 1}, e3[3] = {1, 0, 1};
    memcpy(pub.publicExponent, e4, 4);
    BlkAsymKeyTag k;
    ASSERT_EQ(0u, SkfBlobToKey(&pub, KV_SKF_BLOB_RSA, 0, &k));
    EXPECT_EQ(3u, k.body.rsa.pubExpLen);
    EXPECT_EQ(0, memcmp(k.body.rsa.pubExp, e3, 3));
    EXPECT_EQ(KV_ASYM_ALG_RSA, k.algorithm);
    EXPECT_EQ(128u, k.byteLen);

    BlkAsymKeyTag sm2, sm2back;
    memset(&sm2, 0, sizeof(sm2));
    sm2.algorithm = KV_ASYM_ALG_SM2;
    sm2.byteLen = 32;
    memset(sm2.body.sm2.x, 0x11, 32), memset(sm2.body.sm2.y, 0x22, 32), memset(sm2.body.sm2.d, 0x33, 32);
    SkfEccPublicBlob epub;
    SkfEccPrivateBlob epriv;
    ASSERT_EQ(0u, SkfKeyToBlob(&sm2, KV_SKF_BLOB_SM2, 0, &epub));
    ASSERT_EQ(0u, SkfKeyToBlob(&sm2, KV_SKF_BLOB_SM2, 1, &epriv));
    ASSERT_EQ(0u, SkfBlobToKey(&epub, KV_SKF_BLOB_SM2, 0, &sm2back));
    EXPECT_EQ(0, memcmp(sm2.body.sm2.x, sm2back.body.sm2.x, 64));
    ASSERT_EQ(0u, SkfBlobToKey(&epriv, KV_SKF_BLOB_SM2, 1, &sm2back));
    EXPECT_EQ(0, memcmp(sm2.body.sm2.d, sm2back.body.sm2.d, 32));
    EXPECT_EQ(KV_ASYM_ALG_SM2, sm2back.algorithm);
}

TEST(SkfConvert, BlobToKeyRefusesLengthsOutsideItsFields)
{
    // Blobs allocated to their exact size, so AddressSanitizer sees any read past them.
    struct Case {
        uint32_t alg, priv, bitLen;
        KvResult rc;
    } cases[] = {
        {KV_SKF_BLOB_RSA, 0, 0, KV_SAR_INVALID_PARAM},
        {KV_SKF_BLOB_RSA, 0, 7, KV_SAR_INVALID_PARAM},
        {KV_SKF_BLOB_RSA, 0, 2048, 0},
        {KV_SKF_BLOB_RSA, 0, 2056, KV_SAR_INVALID_PARAM},
        {KV_SKF_BLOB_RSA, 1, 2048, 0},
        {KV_SKF_BLOB_RSA, 1, 0xFFFFFFF8, KV_SAR_INVALID_PARAM},
        {KV_SKF_BLOB_SM2, 0, 256, 0},
        {KV_SKF_BLOB_SM2, 0, 264, KV_SAR_INVALID_PARAM},
        {KV_SKF_BLOB_SM2, 1, 256, 0},
        {KV_SKF_BLOB_SM2, 1, 512, KV_SAR_INVALID_PARAM},
        {0x20200, 0, 256, KV_SAR_INVALID_PARAM},
    };
    for (const Case &c : cases) {
        size_t size = c.alg == KV_SKF_BLOB_RSA
                          ? (c.priv ? sizeof(SkfRsaPrivateBlob) : sizeof(SkfRsaPublicBlob))
                          : (c.priv ? sizeof(SkfEccPrivateBlob) : sizeof(SkfEccPublicBlob));
        std::vector<uint8_t> blob(size, 0x5A);
        // The RSA blob has its four-byte algorithm id in front of the bit length; the ECC blobs
        // start with the bit length.
        size_t lenAt = c.alg == KV_SKF_BLOB_RSA ? 4 : 0;
        memcpy(blob.data() + lenAt, &c.bitLen, 4);
        BlkAsymKeyTag key;
        EXPECT_EQ(c.rc, SkfBlobToKey(blob.data(), c.alg, c.priv, &key))
            << std::hex << c.alg << " " << c.bitLen;
    }
    BlkAsymKeyTag key;
    EXPECT_EQ(KV_SAR_INVALID_PARAM, SkfBlobToKey(nullptr, KV_SKF_BLOB_SM2, 0, &key));
    SkfEccPublicBlob pub{};
    EXPECT_EQ(KV_SAR_INVALID_PARAM, SkfBlobToKey(&pub, KV_SKF_BLOB_SM2, 0, nullptr));
}

TEST(SkfConvert, EccCipherBlobBackToRawCiphertext)
{
    std::vector<uint8_t> raw = Counting(96 + 16, 1);
    std::vector<uint8_t> blob(164 + 16);
    auto *b = reinterpret_cast<SkfEccCipherBlob *>(blob.data());
    ASSERT_EQ(0u, SkfEccCipherToBlob(raw.data(), uint32_t(raw.size()), b));
    uint32_t len = 0;
    ASSERT_EQ(0u, SkfEccBlobToCipher(b, nullptr, &len));
    // 96 bytes of x, y and hash plus 16 of cipher.
    EXPECT_EQ(112u, len);
    std::vector<uint8_t> out(112, 0xEE);
    // On input the length is the buffer's capacity. One byte too few is refused, and the first
    // output byte is still untouched.
    len = 111;
    EXPECT_EQ(KV_SAR_BUFFER_TOO_SMALL, SkfEccBlobToCipher(b, out.data(), &len));
    EXPECT_EQ(0xEE, out[0]);
    len = 112;
    ASSERT_EQ(0u, SkfEccBlobToCipher(b, out.data(), &len));
    EXPECT_EQ(112u, len);
    EXPECT_EQ(raw, out);

    // A length whose sum with the head does not fit 32 bits is refused.
    uint32_t huge = 0xFFFFFFF0u;
    memcpy(blob.data() + 160, &huge, 4);
    EXPECT_EQ(KV_SAR_INVALID_PARAM, SkfEccBlobToCipher(b, nullptr, &len));
    EXPECT_EQ(KV_SAR_INVALID_PARAM, SkfEccBlobToCipher(nullptr, nullptr, &len));
    // The output may be null, the length pointer may not.
    EXPECT_EQ(KV_SAR_INVALID_PARAM, SkfEccBlobToCipher(b, nullptr, nullptr));
}

} // namespace
