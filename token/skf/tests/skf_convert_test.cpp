// The GM/T 0016 conversions the drivers use: algorithm check, key blobs and
// the ECC cipher blob, byte for byte.
#include "skf/skf_convert.h"

#include <gtest/gtest.h>
#include <string.h>
#include <vector>

namespace {

std::vector<uint8_t> Counting(size_t n, uint8_t start)
{
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; i++)
        v[i] = uint8_t(start + i);
    return v;
}

uint32_t Le32(const void *p)
{
    const uint8_t *b = static_cast<const uint8_t *>(p);
    return uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
}

bool AllZero(const uint8_t *p, size_t n)
{
    for (size_t i = 0; i < n; i++)
        if (p[i])
            return false;
    return true;
}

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
        uint32_t out = 0xDEAD;
        EXPECT_EQ(c.rc, SkfCheckCipherType(c.alg, &out)) << c.alg;
        EXPECT_EQ(c.rc == 0 ? c.alg : 0xDEADu, out) << c.alg;
    }
    EXPECT_EQ(0u, SkfCheckCipherType(0x400, nullptr));
}

BlkAsymKeyTag RsaKey(uint32_t n)
{
    BlkAsymKeyTag k;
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
        std::vector<uint8_t> blob(sizeof(SkfRsaPrivateBlob), 0xEE);
        ASSERT_EQ(0u, SkfKeyToBlob(&key, KV_SKF_BLOB_RSA, 1, blob.data()));
        const auto *b = reinterpret_cast<const SkfRsaPrivateBlob *>(blob.data());
        EXPECT_EQ(0x10000u, Le32(&b->pub.algId));
        EXPECT_EQ(n * 8, Le32(&b->pub.bitLen));
        EXPECT_TRUE(AllZero(b->pub.modulus, 256 - n));
        EXPECT_EQ(0, memcmp(b->pub.modulus + 256 - n, key.body.rsa.modulus, n));
        const uint8_t e[4] = {0, 1, 0, 1};
        EXPECT_EQ(0, memcmp(b->pub.publicExponent, e, 4));
        EXPECT_EQ(0, memcmp(b->privateExponent + 256 - n, key.body.rsa.privExp, n));
        const uint8_t *fields[] = {b->prime1, b->prime2, b->prime1Exponent, b->prime2Exponent,
                                   b->coefficient};
        for (int i = 0; i < 5; i++) {
            EXPECT_TRUE(AllZero(fields[i], 128 - n / 2));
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
    std::vector<uint8_t> pub(132, 0xEE), priv(68, 0xEE);
    ASSERT_EQ(0u, SkfKeyToBlob(&key, KV_SKF_BLOB_SM2, 0, pub.data()));
    ASSERT_EQ(0u, SkfKeyToBlob(&key, KV_SKF_BLOB_SM2, 1, priv.data()));
    EXPECT_EQ(256u, Le32(pub.data()));
    EXPECT_TRUE(AllZero(pub.data() + 4, 32));
    EXPECT_EQ(std::vector<uint8_t>(32, 0x11), std::vector<uint8_t>(pub.begin() + 36, pub.begin() + 68));
    EXPECT_TRUE(AllZero(pub.data() + 68, 32));
    EXPECT_EQ(std::vector<uint8_t>(32, 0x22), std::vector<uint8_t>(pub.begin() + 100, pub.end()));
    EXPECT_EQ(256u, Le32(priv.data()));
    EXPECT_TRUE(AllZero(priv.data() + 4, 32));
    EXPECT_EQ(std::vector<uint8_t>(32, 0x33), std::vector<uint8_t>(priv.begin() + 36, priv.end()));
}

TEST(SkfConvert, KeyToBlobRefusesWhatItCannotHold)
{
    BlkAsymKeyTag rsa4096 = RsaKey(512), rsa = RsaKey(128);
    rsa.body.rsa.pubExpLen = 5;
    BlkAsymKeyTag sm2;
    memset(&sm2, 0, sizeof(sm2));
    sm2.algorithm = KV_ASYM_ALG_SM2;
    sm2.byteLen = 33;
    std::vector<uint8_t> blob(sizeof(SkfRsaPrivateBlob));
    EXPECT_EQ(KV_SAR_INVALID_PARAM, SkfKeyToBlob(&rsa4096, KV_SKF_BLOB_RSA, 0, blob.data()));
    EXPECT_EQ(KV_SAR_INVALID_PARAM, SkfKeyToBlob(&rsa, KV_SKF_BLOB_RSA, 0, blob.data()));
    EXPECT_EQ(KV_SAR_INVALID_PARAM, SkfKeyToBlob(&sm2, KV_SKF_BLOB_SM2, 0, blob.data()));
    EXPECT_EQ(KV_SAR_INVALID_PARAM, SkfKeyToBlob(&rsa4096, 0x20200, 0, blob.data()));
    EXPECT_EQ(KV_SAR_INVALID_PARAM, SkfKeyToBlob(nullptr, KV_SKF_BLOB_SM2, 0, blob.data()));
    EXPECT_EQ(KV_SAR_INVALID_PARAM, SkfKeyToBlob(&rsa4096, KV_SKF_BLOB_SM2, 0, nullptr));
}

TEST(SkfConvert, EccCipherBlobFromRawCiphertext)
{
    for (uint32_t c : {0u, 1u, 16u, 64u}) {
        std::vector<uint8_t> raw = Counting(96 + c, 1);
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
        EXPECT_EQ(c ? 0xEE : 0, blob[164 + c]) << "the cipher ends at its length";
        EXPECT_EQ(0xEE, blob[164 + c + 1]);
    }
    std::vector<uint8_t> raw(95, 1), blob(300);
    auto *b = reinterpret_cast<SkfEccCipherBlob *>(blob.data());
    EXPECT_EQ(KV_SAR_INVALID_PARAM, SkfEccCipherToBlob(raw.data(), 95, b));
    EXPECT_EQ(KV_SAR_INVALID_PARAM, SkfEccCipherToBlob(nullptr, 96, b));
    EXPECT_EQ(KV_SAR_INVALID_PARAM, SkfEccCipherToBlob(raw.data(), 96, nullptr));
}

} // namespace
