// PKCS#1 v1.5 signature blocks: signatures byte-identical to OpenSSL's, and
// the strict check of KvRsaVerify and KvAsymVerifySignature.
#include "kvbase.h"
#include "rsa_test_keys.h"

#include <gtest/gtest.h>

namespace {

using kv::test::Bytes;
using kv::test::OpensslRaw;
using kv::test::RsaTestKey;

const RsaTestKey &Key()
{
    static RsaTestKey key = kv::test::MakeOpensslKey(2048);
    return key;
}

const Bytes kMessage = {'s', 'i', 'g', 'n', 'e', 'd', ' ', 'd', 'a', 't', 'a'};

Bytes Cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes &p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

Bytes Fill(size_t n, uint8_t v = 0xFF) { return Bytes(n, v); }

Bytes Digest(uint32_t hashId, const Bytes &msg)
{
    Bytes d(64);
    d.resize(KvHashData(hashId, msg.data(), static_cast<uint32_t>(msg.size()), d.data()));
    return d;
}

Bytes Prefix(uint32_t hashId)
{
    Bytes p(19);
    p.resize(KvHashGetOid(hashId, p.data()));
    return p;
}

Bytes OpensslSign(uint32_t hashId, const EVP_MD *md, const Bytes &digest)
{
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new(Key().pkey.get(), nullptr);
    Bytes sig(Key().modLen);
    size_t len = sig.size();
    bool ok = ctx && EVP_PKEY_sign_init(ctx) == 1 &&
              EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1 &&
              EVP_PKEY_CTX_set_signature_md(ctx, md) == 1 &&
              EVP_PKEY_sign(ctx, sig.data(), &len, digest.data(), digest.size()) == 1;
    EVP_PKEY_CTX_free(ctx);
    (void)hashId;
    return ok ? sig : Bytes{};
}

struct HashCase {
    const char *name;
    uint32_t hashId;
    const EVP_MD *(*md)();
};

const HashCase kHashes[] = {
    {"md5", KV_HASH_MD5, EVP_md5},
    {"sha1", KV_HASH_SHA1, EVP_sha1},
    {"sha256", KV_HASH_SHA256, EVP_sha256},
    {"sha384", KV_HASH_SHA384, EVP_sha384},
    {"sha512", KV_HASH_SHA512, EVP_sha512},
    {"sha3_224", KV_HASH_SHA3_224, EVP_sha3_224},
    {"sha3_256", KV_HASH_SHA3_256, EVP_sha3_256},
    {"sha3_384", KV_HASH_SHA3_384, EVP_sha3_384},
    {"sha3_512", KV_HASH_SHA3_512, EVP_sha3_512},
};

class RsaPkcs1Signatures : public ::testing::TestWithParam<HashCase> {};

TEST_P(RsaPkcs1Signatures, ByteIdenticalToOpensslAndVerified)
{
    const RsaTestKey &key = Key();
    const HashCase &c = GetParam();
    const BlkAsymKeyTag rec = key.Record();
    const Bytes digest = Digest(c.hashId, kMessage);
    const Bytes expected = OpensslSign(c.hashId, c.md(), digest);
    ASSERT_FALSE(expected.empty());

    Bytes sig(key.modLen);
    uint32_t sigLen = 0;
    ASSERT_EQ(KvRsaSign(&rec, c.hashId, digest.data(), sig.data(), &sigLen), KV_OK);
    EXPECT_EQ(sigLen, key.modLen);
    EXPECT_EQ(sig, expected);

    const uint32_t msgLen = static_cast<uint32_t>(kMessage.size());
    sigLen = key.modLen;
    ASSERT_EQ(KvRsaSignMsg(&rec, c.hashId, kMessage.data(), msgLen, sig.data(), &sigLen), KV_OK);
    EXPECT_EQ(sig, expected);
    sigLen = key.modLen;
    ASSERT_EQ(KvAsymSignMsg(&rec, c.hashId, kMessage.data(), msgLen, sig.data(), &sigLen), KV_OK);
    EXPECT_EQ(sig, expected);

    Bytes block(key.modLen), digestOut(digest.size());
    ASSERT_EQ(KvRsaGenSignData(key.modLen, c.hashId, kMessage.data(), msgLen, block.data(), digestOut.data()),
              KV_OK);
    EXPECT_EQ(digestOut, digest);
    EXPECT_EQ(block, OpensslRaw(key.pkey.get(), expected, false));

    // Both caller styles of KvRsaVerify, and the record's check.
    const Bytes info = Cat({Prefix(c.hashId), digest});
    EXPECT_EQ(KvRsaVerify(key.modLen, key.n.data(), key.e.data(), 4, digest.data(),
                          static_cast<uint32_t>(digest.size()), expected.data(), key.modLen),
              KV_OK);
    EXPECT_EQ(KvRsaVerify(key.modLen, key.n.data(), key.e.data(), 4, info.data(),
                          static_cast<uint32_t>(info.size()), expected.data(), key.modLen),
              KV_OK);
    EXPECT_EQ(KvAsymVerifySignature(&rec, c.hashId, digest.data(), expected.data(), key.modLen), KV_OK);
    EXPECT_EQ(
        KvAsymVerifySignatureMsg(&rec, 0, c.hashId, kMessage.data(), msgLen, expected.data(), key.modLen),
        KV_OK);
}

INSTANTIATE_TEST_SUITE_P(Hashes, RsaPkcs1Signatures, ::testing::ValuesIn(kHashes),
                         [](const ::testing::TestParamInfo<HashCase> &info) { return info.param.name; });

// OpenSSL refuses SM3 with RSA: recover the block with its raw public
// operation and compare it with the block it should be.
TEST(RsaPkcs1Sm3, BlockCarriesTheSm3DigestInfo)
{
    const RsaTestKey &key = Key();
    const BlkAsymKeyTag rec = key.Record();
    const Bytes digest = Digest(KV_HASH_SM3, kMessage);
    Bytes sig(key.modLen);
    ASSERT_EQ(KvRsaSign(&rec, KV_HASH_SM3, digest.data(), sig.data(), nullptr), KV_OK);
    const Bytes sm3Prefix = {0x30, 0x30, 0x30, 0x0C, 0x06, 0x08, 0x2A, 0x81, 0x1C,
                             0xCF, 0x55, 0x01, 0x83, 0x11, 0x05, 0x00, 0x04, 0x20};
    const Bytes expected = Cat({{0x00, 0x01}, Fill(key.modLen - 3 - 50), {0x00}, sm3Prefix, digest});
    EXPECT_EQ(OpensslRaw(key.pkey.get(), sig, false), expected);
}

// Blocks signed raw with OpenSSL, then checked by KvRsaVerify.
TEST(RsaVerifyStrict, ChecksEveryByteOfTheBlock)
{
    const RsaTestKey &key = Key();
    const uint32_t k = key.modLen;
    const Bytes d = Digest(KV_HASH_SHA256, kMessage);
    const Bytes info = Cat({Prefix(KV_HASH_SHA256), d});
    const Bytes junk = Fill(19, 0x5A);
    const Bytes odd = Fill(k - 10, 0x33); // tail after a 7-byte fill
    const Bytes odd8 = Fill(k - 11, 0x33);
    Bytes feRun = Cat({{0x00, 0x01}, Fill(k - 3 - info.size()), {0x00}, info});
    feRun[20] = 0xFE;
    struct Case {
        const char *name;
        Bytes block;
        Bytes data;
        KvResult expected;
    } cases[] = {
        {"DigestInfo block, bare digest given", Cat({{0, 1}, Fill(k - 3 - 51), {0}, info}), d, KV_OK},
        {"DigestInfo block, DigestInfo given", Cat({{0, 1}, Fill(k - 3 - 51), {0}, info}), info, KV_OK},
        {"bare digest block", Cat({{0, 1}, Fill(k - 3 - 32), {0}, d}), d, KV_OK},
        {"eight fill bytes", Cat({{0, 1}, Fill(8), {0}, odd8}), odd8, KV_OK},
        {"seven fill bytes", Cat({{0, 1}, Fill(7), {0}, odd}), odd, KV_ERR_VERIFY},
        {"a fill byte that is not 0xFF", feRun, d, KV_ERR_VERIFY},
        {"bytes between separator and digest", Cat({{0, 1}, Fill(k - 3 - 51), {0}, junk, d}), d,
         KV_ERR_VERIFY},
        {"prefix stating another length", Cat({{0, 1}, Fill(k - 3 - 47), {0}, Prefix(KV_HASH_SHA1), d}), d,
         KV_ERR_VERIFY},
        {"digest of other data", Cat({{0, 1}, Fill(k - 3 - 51), {0}, info}), Fill(32, 1), KV_ERR_VERIFY},
        {"block type 2", Cat({{0, 2}, Fill(k - 3 - 51), {0}, info}), d, KV_ERR_VERIFY},
        {"no separator", Cat({{0, 1}, Fill(k - 2 - 51), info}), d, KV_ERR_VERIFY},
        {"first byte not zero", Cat({{1, 1}, Fill(k - 3 - 51), {0}, info}), d, KV_ERR_VERIFY},
    };
    for (const Case &c : cases) {
        ASSERT_EQ(c.block.size(), k) << c.name;
        const Bytes sig = OpensslRaw(key.pkey.get(), c.block, true);
        ASSERT_EQ(sig.size(), k) << c.name;
        EXPECT_EQ(KvRsaVerify(k, key.n.data(), key.e.data(), 4, c.data.data(),
                              static_cast<uint32_t>(c.data.size()), sig.data(), k),
                  c.expected)
            << c.name;
    }
}

TEST(RsaVerifyStrict, RefusesSignaturesNotBelowNAndBadArguments)
{
    const RsaTestKey &key = Key();
    const uint32_t k = key.modLen;
    const Bytes d = Digest(KV_HASH_SHA256, kMessage);
    const BlkAsymKeyTag rec = key.Record();
    Bytes sig(k);
    ASSERT_EQ(KvRsaSign(&rec, KV_HASH_SHA256, d.data(), sig.data(), nullptr), KV_OK);
    // sig + n has the same value modulo n: only the range check refuses it.
    Bytes nPlusSig(k);
    unsigned carry = 0;
    for (size_t i = k; i-- > 0;) {
        unsigned s = key.n[i] + sig[i] + carry;
        nPlusSig[i] = static_cast<uint8_t>(s);
        carry = s >> 8;
    }
    const uint32_t dl = static_cast<uint32_t>(d.size());
    if (carry == 0) {
        EXPECT_EQ(KvRsaVerify(k, key.n.data(), key.e.data(), 4, d.data(), dl, nPlusSig.data(), k),
                  KV_ERR_VERIFY);
    }
    EXPECT_EQ(KvRsaVerify(k, key.n.data(), key.e.data(), 4, d.data(), dl, key.n.data(), k), KV_ERR_VERIFY);
    EXPECT_EQ(KvRsaVerify(k, key.n.data(), key.e.data(), 4, d.data(), dl, Fill(k).data(), k), KV_ERR_VERIFY);
    EXPECT_EQ(KvAsymVerifySignature(&rec, KV_HASH_SHA256, d.data(), key.n.data(), k), KV_ERR_VERIFY);

    const uint8_t e5[5] = {0, 0, 1, 0, 1};
    EXPECT_EQ(KvRsaVerify(k, key.n.data(), key.e.data(), 4, d.data(), dl, sig.data(), k - 1), KV_ERR_PARAM);
    EXPECT_EQ(KvRsaVerify(k, key.n.data(), key.e.data(), 4, Fill(k + 1).data(), k + 1, sig.data(), k),
              KV_ERR_PARAM);
    EXPECT_EQ(KvRsaVerify(k, key.n.data(), e5, 5, d.data(), dl, sig.data(), k), KV_ERR_PARAM);
    EXPECT_EQ(KvRsaVerify(384, key.n.data(), key.e.data(), 4, d.data(), dl, sig.data(), 384), KV_ERR_PARAM);
    EXPECT_EQ(KvRsaVerify(k, key.n.data(), key.e.data(), 4, d.data(), 0, sig.data(), k), KV_ERR_PARAM);
    EXPECT_EQ(KvRsaVerify(k, key.n.data(), key.e.data(), 4, d.data(), dl, sig.data(), k), KV_OK);
}

// The record's check compares all the data left in the block.
TEST(RsaAsymVerify, ComparesTheWholeDigestInfo)
{
    const RsaTestKey &key = Key();
    const uint32_t k = key.modLen;
    const BlkAsymKeyTag rec = key.Record();
    const Bytes d = Digest(KV_HASH_SHA256, kMessage);
    const Bytes md5sha1 = Cat({Digest(KV_HASH_MD5, kMessage), Digest(KV_HASH_SHA1, kMessage)});
    const Bytes bareSig = OpensslRaw(key.pkey.get(), Cat({{0, 1}, Fill(k - 3 - 32), {0}, d}), true);
    const Bytes tlsSig = OpensslRaw(key.pkey.get(), Cat({{0, 1}, Fill(k - 3 - 36), {0}, md5sha1}), true);
    const Bytes shortFill =
        OpensslRaw(key.pkey.get(),
                   Cat({{0, 1}, Fill(k - 3 - 51 - 4), {0}, Fill(4, 7), Prefix(KV_HASH_SHA256), d}), true);
    Bytes sha256Sig(k);
    ASSERT_EQ(KvRsaSign(&rec, KV_HASH_SHA256, d.data(), sha256Sig.data(), nullptr), KV_OK);
    const uint32_t ml = static_cast<uint32_t>(kMessage.size());

    EXPECT_EQ(KvAsymVerifySignature(&rec, KV_HASH_MD5_SHA1, md5sha1.data(), tlsSig.data(), k), KV_OK);
    EXPECT_EQ(KvAsymVerifySignatureMsg(&rec, 0, KV_HASH_MD5_SHA1, kMessage.data(), ml, tlsSig.data(), k),
              KV_OK);
    EXPECT_EQ(KvAsymVerifySignature(&rec, KV_HASH_SHA256, d.data(), bareSig.data(), k), KV_ERR_VERIFY);
    EXPECT_EQ(KvAsymVerifySignature(&rec, KV_HASH_SHA256, d.data(), shortFill.data(), k), KV_ERR_VERIFY);
    EXPECT_EQ(KvAsymVerifySignature(&rec, KV_HASH_SHA3_256, d.data(), sha256Sig.data(), k), KV_ERR_VERIFY);
    EXPECT_EQ(KvAsymVerifySignature(&rec, KV_HASH_RIPEMD160, d.data(), sha256Sig.data(), k), KV_ERR_PARAM);
    EXPECT_EQ(KvAsymVerifySignature(&rec, KV_HASH_SHA256, d.data(), sha256Sig.data(), k - 1), KV_ERR_PARAM);
    EXPECT_EQ(KvAsymVerifySignatureMsg(&rec, 0, KV_HASH_SHA256, kMessage.data(), ml - 1, sha256Sig.data(), k),
              KV_ERR_VERIFY);
}

TEST(RsaSignArguments, RefusedWithoutWriting)
{
    const RsaTestKey &key = Key();
    BlkAsymKeyTag rec = key.Record();
    const Bytes d = Digest(KV_HASH_SHA256, kMessage);
    Bytes sig(512, 0xC3);
    EXPECT_EQ(KvRsaSign(&rec, KV_HASH_RIPEMD160, d.data(), sig.data(), nullptr), KV_ERR_PARAM);
    EXPECT_EQ(KvRsaSign(&rec, KV_HASH_MD5_SHA1, d.data(), sig.data(), nullptr), KV_ERR_PARAM);
    EXPECT_EQ(KvRsaSign(&rec, KV_HASH_SHA256, nullptr, sig.data(), nullptr), KV_ERR_PARAM);
    uint32_t len = 10;
    EXPECT_EQ(KvRsaSignMsg(&rec, KV_HASH_SHA256, kMessage.data(), 11, sig.data(), &len),
              KV_ERR_BUFFER_TOO_SMALL);
    EXPECT_EQ(len, key.modLen);
    EXPECT_EQ(KvRsaSignMsg(&rec, KV_HASH_KECCAK_256, kMessage.data(), 11, sig.data(), &len), KV_ERR_PARAM);
    EXPECT_EQ(KvRsaGenSignData(384, KV_HASH_SHA256, kMessage.data(), 11, sig.data(), nullptr), KV_ERR_PARAM);
    EXPECT_EQ(KvRsaGenSignData(256, KV_HASH_RIPEMD160, kMessage.data(), 11, sig.data(), nullptr),
              KV_ERR_PARAM);
    EXPECT_EQ(sig, Bytes(512, 0xC3));
    // A record of another size than the three is refused by the signing.
    rec.byteLen = 96;
    EXPECT_EQ(KvRsaSign(&rec, KV_HASH_SHA256, d.data(), sig.data(), nullptr), KV_ERR_PARAM);
    EXPECT_EQ(sig, Bytes(512, 0xC3));
}

} // namespace
